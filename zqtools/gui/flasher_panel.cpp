#include "gui/flasher_panel.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <QComboBox>
#include <QDesktopServices>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include "common/address.hpp"
#include "gui/host_field.hpp"
#include "common/paths.hpp"
#include "gui/device_view.hpp"
#include "gui/scheduler_turns.hpp"
#include "gui/title.hpp"
#include "gui/window.hpp"
#include "qtutils/utils.hpp"
#include "qtutils/widgets.hpp"
#include "quorixlib/flash.hpp"

namespace zqtools::gui {
namespace {

const QString FIRMWARE_REQUIRED = QStringLiteral("The form is invalid - The Firmware file field is required.");
const QString ALREADY_FLASHING =
    QStringLiteral("The device is already being flashed - try again after it is finished.");

QString text_of(const nlohmann::ordered_json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return QStringLiteral("?");
  return QString::fromStdString(it->is_string() ? it->get<std::string>() : it->dump());
}

// The calling pool thread runs below the window's thread while it flashes: many lock-step
// transfers at once keep every core busy, and the rows must still be redrawn at once.
class BackgroundPriority {
 public:
  BackgroundPriority() {
#ifdef __linux__
    // Per thread on Linux, where Qt's thread priorities do nothing for ordinary threads.
    tid_ = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, tid_);
    if (errno == 0 && ::setpriority(PRIO_PROCESS, tid_, std::min(nice + kLower, 19)) == 0) previous_ = nice;
#else
    previous_ = QThread::currentThread()->priority();
    QThread::currentThread()->setPriority(QThread::LowPriority);
#endif
  }
  ~BackgroundPriority() {
    if (!previous_) return;
#ifdef __linux__
    // Without the right to raise priority again the thread stays lower until the pool retires it.
    ::setpriority(PRIO_PROCESS, tid_, *previous_);
#else
    QThread::currentThread()->setPriority(static_cast<QThread::Priority>(*previous_));
#endif
  }
  BackgroundPriority(const BackgroundPriority&) = delete;
  BackgroundPriority& operator=(const BackgroundPriority&) = delete;

 private:
  static constexpr int kLower = 10;
#ifdef __linux__
  id_t tid_ = 0;
#endif
  std::optional<int> previous_;
};

QLabel* form_label(const QString& text, QWidget* buddy, QWidget* parent, bool first) {
  auto* label = new QLabel(text, parent);
  label->setBuddy(buddy);
  // A little air above each label groups it with the field below it.
  label->setContentsMargins(0, first ? 0 : 4, 0, 0);
  return label;
}

// An entry that shows a form value and writes the user's edits back to it.
void bind(QLineEdit* entry, ObservableText& value) {
  entry->setText(value.get());
  QObject::connect(entry, &QLineEdit::textEdited, &value, &ObservableText::set);
  QObject::connect(&value, &ObservableText::changed, entry, [entry](const QString& text) {
    if (entry->text() != text) entry->setText(text);
  });
}

}  // namespace

FlasherFrame::FlasherFrame(ZQTools& app, QWidget* parent)
    : QWidget(parent), app_(app), completions_(app.completions) {
  setObjectName("flash");
  auto* grid = new QGridLayout(this);
  // The panel's own margin of 5 pixels plus each control's 5.
  grid->setContentsMargins(10, 10, 10, 10);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(2);
  for (int column = 1; column <= 4; ++column) {
    grid->setColumnStretch(column, 1);
    grid->setColumnMinimumWidth(column, 45);
  }

  inp_ip = new QLineEdit(this);
  inp_ip->setObjectName("inp_ip");
  lbl_ip = form_label(tr("Host (IP, domain, or URL)"), inp_ip, this, true);
  inp_username = new QLineEdit(this);
  inp_username->setObjectName("inp_username");
  lbl_username = form_label(tr("Username"), inp_username, this, false);
  inp_password = new QLineEdit(this);
  inp_password->setObjectName("inp_password");
  inp_password->setEchoMode(QLineEdit::Password);
  lbl_password = form_label(tr("Password"), inp_password, this, false);

  cmb_firmware = new QComboBox(this);
  cmb_firmware->setObjectName("cmb_firmware");
  // Read-only, yet able to show a chosen file that is not (yet) among the choices.
  cmb_firmware->setEditable(true);
  cmb_firmware->lineEdit()->setReadOnly(true);
  cmb_firmware->setInsertPolicy(QComboBox::NoInsert);
  // Long paths must not widen the panel.
  cmb_firmware->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  cmb_firmware->setMinimumContentsLength(10);
  lbl_firmware = form_label(tr("Firmware file"), cmb_firmware, this, false);

  btn_firmware_select = new QPushButton(app.images["folder-open"], tr("Browse..."), this);
  btn_firmware_select->setObjectName("btn_firmware_select");
  btn_get_latest_firmware =
      new QPushButton(app.images["cloud-arrow-down"], tr("Download && flash latest firmware"), this);
  btn_get_latest_firmware->setObjectName("btn_get_latest_firmware");
  btn_flash = new QPushButton(app.images["download"], tr("Flash selected firmware"), this);
  btn_flash->setObjectName("btn_flash");

  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);

  tasks_panel = new qtutils::ScrollablePanel(this);
  tasks_panel->setObjectName("tasks_panel");
  tasks_panel->grid->setColumnStretch(0, 1);
  tasks_panel->grid->setColumnStretch(1, 3);
  tasks_panel->grid->setColumnMinimumWidth(1, 200);
  tasks_panel->grid->setColumnStretch(2, 0);
  tasks_panel->grid->setVerticalSpacing(0);

  const auto bottom = Qt::AlignLeft | Qt::AlignBottom;
  grid->addWidget(lbl_ip, 0, 0, 1, 6, bottom);
  grid->addWidget(inp_ip, 1, 0, 1, 5);
  btn_show_device = new QPushButton(device_view_icon(), tr("Show device"), this);
  btn_show_device->setObjectName("btn_show_device");
  grid->addWidget(btn_show_device, 1, 5);
  setTabOrder(inp_ip, btn_show_device);  // Tab from the Host field reaches it
  connect(btn_show_device, &QPushButton::clicked, this, [this] { app_.device_views->show_device(inp_ip->text()); });
  grid->addWidget(lbl_username, 2, 0, 1, 6, bottom);
  grid->addWidget(inp_username, 3, 0, 1, 6);
  grid->addWidget(lbl_password, 4, 0, 1, 6, bottom);
  grid->addWidget(inp_password, 5, 0, 1, 6);
  grid->addWidget(lbl_firmware, 6, 0, 1, 6, bottom);
  grid->addWidget(cmb_firmware, 7, 0, 1, 5);
  grid->addWidget(btn_firmware_select, 7, 5);
  grid->addWidget(btn_get_latest_firmware, 8, 0, 1, 3);
  grid->addWidget(btn_flash, 8, 3, 1, 3);
  grid->setRowMinimumHeight(8, btn_flash->sizeHint().height() + 8);
  grid->addWidget(line, 9, 0, 1, 6);
  grid->setRowMinimumHeight(9, 20);  // 10 pixels above and below the line
  grid->addWidget(tasks_panel, 10, 0, 1, 6);
  for (int row = 0; row < 10; ++row) grid->setRowStretch(row, 0);
  grid->setRowStretch(10, 1);

  bind(inp_ip, app.vars.ip_address);
  bind(inp_username, app.vars.username);
  bind(inp_password, app.vars.password);
  cmb_firmware->addItems(app.vars.firmwares);
  const auto show_firmware = [this](const QString& path) {
    cmb_firmware->setEditText(path);
    cmb_firmware->setToolTip(path);
    cmb_firmware->lineEdit()->end(false);  // the file name is the part that tells files apart
  };
  show_firmware(app.vars.firmware.get());
  connect(&app.vars.firmware, &ObservableText::changed, this, show_firmware);
  connect(cmb_firmware, &QComboBox::activated, this, [this](int index) {
    app_.vars.firmware.set(cmb_firmware->itemText(index));
    // Once the choice is shown, its text is not left marked.
    QTimer::singleShot(0, this, [this] { cmb_firmware->lineEdit()->deselect(); });
  });

  tasks_panel->scrollable_frame->installEventFilter(this);

  connect(btn_firmware_select, &QPushButton::clicked, this, &FlasherFrame::select_local_file);
  connect(btn_get_latest_firmware, &QPushButton::clicked, this, &FlasherFrame::get_latest_firmware);
  connect(btn_flash, &QPushButton::clicked, this, [this] { start_flash(); });
}

bool FlasherFrame::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tasks_panel->scrollable_frame && event->type() == QEvent::Resize) fit_label_column();
  return QWidget::eventFilter(watched, event);
}

void FlasherFrame::fit_label_column(const FlashTaskUI* changed) {
  // Stretch shares alone would give the labels a quarter of the bars' width however short the
  // list is, and cut "#1. 192.168.1.100 — firmware.bin" to "#1. 192.16…". The widest text seen
  // is kept, so that the bars do not jump as texts change; a changed row only adds its own.
  const auto fit = [this](const FlashTaskUI* row) {
    label_width_ = std::max({label_width_, row->description_label->sizeHint().width(),
                             row->status_label->sizeHint().width()});
    buttons_width_ = std::max({buttons_width_, row->cancel_button->sizeHint().width(),
                               row->details_button->sizeHint().width()});
  };
  if (changed)
    fit(changed);
  else
    for (const FlashTaskUI* row : task_rows) fit(row);
  QGridLayout* grid = tasks_panel->grid;
  const QMargins margins = grid->contentsMargins();
  const int room = tasks_panel->scrollable_frame->width() - margins.left() - margins.right() -
                   2 * grid->horizontalSpacing() - grid->columnMinimumWidth(1) - (buttons_width_ + 10);
  const int width = std::clamp(label_width_, 0, std::max(room, 0));
  if (width != grid->columnMinimumWidth(0)) grid->setColumnMinimumWidth(0, width);
}

FlasherFrame::Variables FlasherFrame::get_variables() const {
  return {app_.vars.ip_address.get(), app_.vars.username.get(), app_.vars.password.get(), app_.vars.firmware.get()};
}

void FlasherFrame::error_box(const QString& title, const QString& message) {
  // Not modal to the loop: flash rows keep moving while the user reads it.
  auto* box = new QMessageBox(QMessageBox::Critical, title, message, QMessageBox::Ok, window());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->open();
}

void FlasherFrame::start_flash() {
  const Variables form = get_variables();
  start_flash(Device{form.ip_address, form.username, form.password}, form.firmware);
}

void FlasherFrame::start_flash(const Device& device, const QString& firmware_path) {
  if (device.host.isEmpty()) return error_box(app_title(), HOST_REQUIRED);
  if (firmware_path.isEmpty()) return error_box(app_title(), FIRMWARE_REQUIRED);
  // One device however its address is written (10.0.0.5, http://10.0.0.5, 10.0.0.5:80), as the
  // device views tell devices apart; a text that is no address is compared as it stands.
  const auto key = DeviceViews::key_of(device.host);
  for (const auto& task : flash_tasks)
    if (task->active && (task->host == device.host || (key && DeviceViews::key_of(task->host) == key)))
      return error_box(app_title(), ALREADY_FLASHING);

  const bool at_bottom = tasks_panel->is_scrolled_to_bottom();
  auto task = std::make_shared<FlashTask>(device.host, firmware_path);
  auto* row = new FlashTaskUI(tasks_panel->scrollable_frame, tasks_panel->grid, task, app_.styles);
  flash_tasks.push_back(task);
  task_rows.push_back(row);
  // The row's texts change as the run goes on.
  task->bind_update([this, row](FlashTask&) { fit_label_column(row); });
  task->bind_finish([this](FlashTask&, bool) { emit flash_tasks_changed(); });
  emit flash_tasks_changed();
  fit_label_column(row);
  if (at_bottom) QTimer::singleShot(0, tasks_panel, [panel = tasks_panel] { panel->scroll_to_bottom(); });
  row->start_flash();

  auto finished = run_with_after(_finish_cb(task));
  Address address;
  if (auto problem = address_problem(device.host, address)) {
    // The job cannot start: the task ends as failed, through the same completion.
    finished(JobResult{.result = false, .error = problem->toStdString()});
    return;
  }
  JobResult job;
  job.target = VerifyTarget{*address.host, address.port, address.schema, device.username.toStdString(),
                            device.password.toStdString()};
  const ProgressRelay progress = progress_relay(task);
  const quorixlib::CancelCallback cancel = [flag = task->cancel_flag()] { return flag->load(); };
  const std::string firmware = firmware_path.toStdString();
  app_.executor.start([task, job, firmware, progress, cancel, finished]() mutable {
    request_usual_turns();
    const BackgroundPriority lower;
    std::optional<quorixlib::VersionInfo> probed;
    try {
      job.result = ZQTools::run_flash_task(*task, firmware, job.target.host, job.target.port, job.target.schema,
                                           job.target.username, job.target.password, progress.report, cancel,
                                           &probed);
    } catch (const std::exception& error) {
      job.error = error.what();
    } catch (...) {
      job.error = "Unexpected error";
    }
    if (probed) job.previous_version = probed->software_version();
    // Posted after every progress report of the run, so it is taken after them.
    progress.flush();
    finished(job);
  });
}

FlasherFrame::ProgressRelay FlasherFrame::progress_relay(std::shared_ptr<FlashTask> task) {
  using Clock = std::chrono::steady_clock;
  // Ordinary reports closer together than this are not worth a redraw of their own.
  static constexpr auto kGap = std::chrono::milliseconds(20);
  struct Waiting {
    std::mutex mutex;
    std::optional<FlashProgress> report;  // the newest ordinary report not yet shown
    bool posted = false;                  // a take is on its way to the event loop
    Clock::time_point last_post;
  };
  auto waiting = std::make_shared<Waiting>();
  auto deliver = run_with_after([task](const FlashProgress& p) { task->set_progress(p.done, p.total, p.percent, p.unit); });
  auto take = run_with_after([task, waiting] {
    std::optional<FlashProgress> report;
    {
      std::lock_guard lock(waiting->mutex);
      report.swap(waiting->report);
      waiting->posted = false;
    }
    if (report) task->set_progress(report->done, report->total, report->percent, report->unit);
  });
  ProgressRelay relay;
  relay.report = [waiting, deliver, take](std::uint64_t done, std::uint64_t total, double percent,
                                          const std::string& unit) {
    FlashProgress report{done, total, percent, unit};
    const auto now = Clock::now();
    std::unique_lock lock(waiting->mutex);
    if (done <= 1 || done >= total) {
      // Shown as made; posted after any take on its way, so the order stays as made.
      waiting->report.reset();
      waiting->last_post = now;
      lock.unlock();
      deliver(report);
      return;
    }
    waiting->report = std::move(report);
    if (waiting->posted || now - waiting->last_post < kGap) return;
    waiting->posted = true;
    waiting->last_post = now;
    lock.unlock();
    take();
  };
  relay.flush = [waiting, take] {
    std::unique_lock lock(waiting->mutex);
    if (!waiting->report || waiting->posted) return;
    waiting->posted = true;
    lock.unlock();
    take();
  };
  return relay;
}

std::function<void(const FlasherFrame::JobResult&)> FlasherFrame::_finish_cb(std::shared_ptr<FlashTask> task) {
  return [this, task](const JobResult& job) {
    // Every message of the run reaches the details before the final entry.
    app_.check_queue(false);
    if (job.error) task->append_details(QString::fromStdString(*job.error));
    if (job.result) update_firmwares(task->firmware_path);
    task->finish(job.result);
    if (job.result) start_check(task, job);
  };
}

void FlasherFrame::start_check(const std::shared_ptr<FlashTask>& task, const JobResult& job) {
  VerifySettings settings;
  try {
    settings = VerifySettings::from_environment();
  } catch (const std::invalid_argument& error) {
    task->append_details(QStringLiteral("Cannot check the device: %1").arg(QString::fromUtf8(error.what())),
                         QStringLiteral("WARNING"), QStringLiteral("Cannot check the device"));
    return;
  }
  task->begin_check();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  check_cancels_.push_back(stop);
  // The row's status is narrow: it says the same in fewer words, and the whole message is its
  // tool tip and stays in the details.
  auto done = run_with_after([task](const VerifyOutcome& outcome) {
    switch (outcome.kind) {
      case VerifyOutcome::Kind::back:
        task->end_check(QString::fromStdString(back_message(outcome)), QStringLiteral("SUCCESS"),
                        QStringLiteral("Back, SW %1%2")
                            .arg(QString::fromStdString(outcome.software_version),
                                 outcome.unchanged ? QStringLiteral(" (unchanged)") : QString()));
        break;
      case VerifyOutcome::Kind::no_answer:
        task->end_check(QString::fromUtf8(NO_ANSWER_MESSAGE), QStringLiteral("WARNING"),
                        QStringLiteral("No answer after the flash"));
        break;
      case VerifyOutcome::Kind::canceled:
        task->end_check(QStringLiteral("Stopped checking the device"), QString(), QStringLiteral("Check stopped"));
        break;
    }
  });
  // Probes wait on the network: the close does not wait for them.
  app_.background->start([target = job.target, previous = job.previous_version, settings, stop, done] {
    request_usual_turns();
    done(verify_device(target, previous, settings, [stop] { return stop->load(); }));
  });
}

void FlasherFrame::cancel_checks() {
  for (const auto& stop : check_cancels_) stop->store(true);
}

void FlasherFrame::update_firmwares(const QString& path) {
  if (app_.vars.firmwares.contains(path)) return;
  app_.vars.firmwares.append(path);
  cmb_firmware->clear();
  cmb_firmware->addItems(app_.vars.firmwares);
  cmb_firmware->setEditText(app_.vars.firmware.get());
  cmb_firmware->lineEdit()->end(false);
}

void FlasherFrame::select_local_file() {
  const QString path = qtutils::select_location(app_.vars.firmware.get(), true, this);
  if (!path.isEmpty()) app_.vars.firmware.set(QFileInfo(path).absoluteFilePath());
}

void FlasherFrame::set_firmware_and_flash(qtutils::Modal& dialog, const QString& path, const Device& device) {
  dialog.close();
  app_.vars.firmware.set(path);
  start_flash(device, path);
}

void FlasherFrame::get_latest_firmware() {
  const QString title = QStringLiteral("%1 - Flasher").arg(app_title());
  const Variables form = get_variables();
  if (form.ip_address.isEmpty()) return error_box(app_title(), HOST_REQUIRED);
  Address address;
  if (auto problem = address_problem(form.ip_address, address)) return error_box(title, *problem);
  // The form stays editable while the lookup runs: the firmware it finds is for this device,
  // and only this device may receive it.
  const Device device{form.ip_address, form.username, form.password};

  // The lookup waits on the network for up to several time-outs: it runs on a pool that the
  // close does not wait for, and the button says what is going on meanwhile.
  // The shorter text keeps the button's width, so the buttons beside it do not move.
  const QString idle_text = btn_get_latest_firmware->text();
  const int idle_minimum = btn_get_latest_firmware->minimumWidth();
  btn_get_latest_firmware->setMinimumWidth(btn_get_latest_firmware->width());
  btn_get_latest_firmware->setEnabled(false);
  btn_get_latest_firmware->setText(tr("Looking up firmware..."));
  auto done = run_with_after([this, title, idle_text, idle_minimum, device](const LatestOutcome& outcome) {
    btn_get_latest_firmware->setText(idle_text);
    btn_get_latest_firmware->setMinimumWidth(idle_minimum);
    btn_get_latest_firmware->setEnabled(true);
    show_latest_firmware(title, outcome, device);
  });
  app_.background->start([address, username = device.username.toStdString(),
                          password = device.password.toStdString(), directory = FIRMWARES_DIR(), done] {
    request_usual_turns();
    LatestOutcome outcome;
    try {
      outcome.lookup = quorixlib::get_latest_firmware(*address.host, address.port, address.schema, username, password,
                                                      directory);
    } catch (const std::exception& error) {
      outcome.error = error.what();
    }
    done(outcome);
  });
}

void FlasherFrame::show_latest_firmware(const QString& title, const LatestOutcome& outcome, const Device& device) {
  if (outcome.error)
    return error_box(title, QStringLiteral("The latest firmware could not be fetched: %1")
                                .arg(QString::fromStdString(*outcome.error)));
  if (!outcome.lookup.ok) return error_box(title, QString::fromStdString(outcome.lookup.message));

  const auto& record = outcome.lookup.value.data;
  // The dialog says which device it is about: the Host field may name another one by now.
  const QString text =
      QStringLiteral("A stable firmware version %1 is available for %2 (HW %3, SW %4).\nDevice: %5\n\n"
                     "Before flashing, review the changelog to check whether device settings may require "
                     "adjustments afterwards.")
          .arg(text_of(record, "new_sw"), text_of(record, "model"), text_of(record, "hardware_version"),
               text_of(record, "software_version"), device.host);
  const QString path = text_of(record, "path");
  const QString changelog = record.contains("fw_changelog") && record["fw_changelog"].is_string()
                                ? QString::fromStdString(record["fw_changelog"].get<std::string>())
                                : QString();
  std::vector<qtutils::Modal::Action> actions{
      {tr("View changelog"),
       [changelog](qtutils::Modal&) {
         if (!changelog.isEmpty()) QDesktopServices::openUrl(QUrl(changelog));
       }},
      {tr("Flash"), [this, path, device](qtutils::Modal& dialog) { set_firmware_and_flash(dialog, path, device); },
       true},
      {tr("Cancel"), [](qtutils::Modal& dialog) { dialog.close(); }},
  };
  qtutils::Modal(window(), title, text, actions,
                 qtutils::Modal::Icon{qtutils::resource_path("assets/icon.ico"),
                                      qtutils::resource_path("assets/icon.png")});
}

}  // namespace zqtools::gui

// The meta-object code of the header's classes, compiled with this file.
#include "moc_flasher_panel.cpp"
