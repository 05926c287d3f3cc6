#include "gui/window.hpp"

#include <atomic>
#include <iostream>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <QOperatingSystemVersion>
#include <QPalette>
#include <QSysInfo>
#include <QUrl>

#include "cli/app.hpp"
#include "gui/title.hpp"
#include "common/paths.hpp"
#include "gui/device_view.hpp"
#include "gui/discovery_panel.hpp"
#include "gui/flash_task.hpp"
#include "gui/flasher_panel.hpp"
#include "gui/library_logging.hpp"
#include "gui/scheduler_turns.hpp"
#include "qtutils/utils.hpp"
#include "quorixlib/constants.hpp"

namespace zqtools::gui {

const char* const FLASHING_IN_PROGRESS =
    "Flashing in progress\n"
    "\n"
    "One or more devices are currently being flashed.\n"
    "Closing the application now may interrupt the process and could lead to firmware corruption or an unusable "
    "device.\n"
    "\n"
    "It is strongly recommended to wait until all flashing operations are finished before closing the application.";

namespace {

// Set when a window went while work of its background pool still ran.
std::atomic<bool> work_left{false};

// Whether `widget` is one of `window`'s own windows (a box or dialog opened over it).
bool opened_over(const QWidget* widget, const QWidget* window) {
  for (const QWidget* up = widget->parentWidget(); up != nullptr; up = up->parentWidget())
    if (up == window) return true;
  return false;
}

const char* const AUTHOR = "solvane <support@solvane.com>";

const char* const LICENSE_TEXT =
    "Copyright (c) solvane. All rights reserved.\n"
    "\n"
    "%1 is provided to owners of solvane devices free of charge. You may install and use %1 on any "
    "number of computers to discover, identify and update the firmware of your own devices.\n"
    "\n"
    "You may not sell the program, nor distribute modified copies of it under its name.\n"
    "\n"
    "The program is provided \"as is\", without warranty of any kind, express or implied, including the "
    "warranties of merchantability and fitness for a particular purpose. Flashing firmware can leave a "
    "device unusable; in no event shall the authors be liable for any claim, damages or other liability "
    "arising from the use of the program.";

// Pictures shown beside button and menu texts, by key.
const char* const IMAGE_KEYS[] = {"cloud-arrow-down", "copy", "download", "folder-open",
                                  "globe", "searchengin", "clipboard"};

QString text_of(const Settings& value) { return QString::fromStdString(value.get<std::string>()); }

}  // namespace

ZQTools::ZQTools(QWidget* parent) : QMainWindow(parent), config_file_(CONFIG_FILE()) {
  // Constructed on the event loop's thread, which must not stand still under load.
  request_short_turns();
  setWindowTitle(app_title());
  auto* frame = new QWidget(this);
  frame->setObjectName("frame");
  auto* grid = new QGridLayout(frame);
  grid->setContentsMargins(5, 5, 5, 5);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 0);
  grid->setColumnStretch(2, 1);
  grid->setRowStretch(0, 1);
  setCentralWidget(frame);
  setMinimumSize(WINDOW_WIDTH_MIN, WINDOW_HEIGHT_MIN);

  // Flash runs wait mostly on the network, so the pool allows many at once besides a discovery.
  executor.setMaxThreadCount(32);
  background = new QThreadPool;
  background->setMaxThreadCount(16);
  completions = std::make_shared<CompletionGate>(this);
  for (const char* key : IMAGE_KEYS) {
    // The double-size picture serves screens at 2x whatever scale the program started with.
    QIcon icon(qtutils::resource_path(QStringLiteral("assets/%1.png").arg(key)));
    icon.addFile(qtutils::resource_path(QStringLiteral("assets/%1@2x.png").arg(key)));
    images.emplace(key, icon);
  }

  read_config();
  init_logging();
  define_styles();
  add_menu();
  create_widgets();
  qtutils::set_icon(this, "assets/icon.ico", QStringLiteral("assets/icon.png"));
  pump_.setSingleShot(true);
  connect(&pump_, &QTimer::timeout, this, [this] { check_queue(true); });
  check_queue();
}

ZQTools::~ZQTools() {
  stop_background_work();
  executor.waitForDone();
  // A lookup or a check may wait on the network for several time-outs: it is left to end on its
  // own (what it hands back is dropped), and its pool with it.
  if (background->waitForDone(0))
    delete background;
  else
    work_left = true;
  // Records logged after the window is gone have nowhere to go.
  route_library_logs(nullptr);
}

void ZQTools::read_config() {
  config = read_settings(config_file_);
  vars.ip_address.set(text_of(config["ip_address"]));
  vars.username.set(text_of(config["username"]));
  vars.password.set(text_of(config["password"]));
  vars.firmware.set(text_of(config["firmware"]));
  vars.firmwares.clear();
  for (const auto& path : config["firmwares"]) vars.firmwares.append(text_of(path));
  apply_geometry(qtutils::ensure_geometry_visible(text_of(config["geometry"]), DEFAULT_GEOMETRY));
}

void ZQTools::write_config() {
  Settings current = config;
  current["ip_address"] = vars.ip_address.get().toStdString();
  current["username"] = vars.username.get().toStdString();
  current["firmware"] = vars.firmware.get().toStdString();
  Settings firmwares = Settings::array();
  for (const QString& path : vars.firmwares) firmwares.push_back(path.toStdString());
  current["firmwares"] = std::move(firmwares);
  current["discovery_sort_by"] = discovery->sort_column().toStdString();
  current["discovery_sort_order"] = discovery->sort_order().toStdString();
  current["discovery_filter"] = discovery->filter.get().toStdString();
  current["geometry"] = geometry_text().toStdString();
  if (!settings_differ(config, current)) return;
  write_settings(config_file_, current);
}

QString ZQTools::geometry_text() const {
  // The frame's position and the content's size, as the settings have always held them.
  return qtutils::format_geometry({width(), height(), pos().x(), pos().y()});
}

void ZQTools::apply_geometry(const QString& text) {
  qtutils::Geometry geometry;
  try {
    geometry = qtutils::parse_geometry(text);
  } catch (const std::exception&) {
    geometry = qtutils::parse_geometry(DEFAULT_GEOMETRY);
  }
  resize(geometry.width, geometry.height);
  move(geometry.x, geometry.y);
}

void ZQTools::init_logging() {
  log_queue = std::make_shared<LogQueue>();
  auto sink = std::make_shared<QueueSink>(log_queue);
  route_library_logs(sink);
  const std::string level_name = config["logging_level"].get<std::string>();
  bool known = true;
  set_library_log_level(level_from_name(level_name, &known));
  if (!known) std::cerr << "zqtools: unknown logging_level \"" << level_name << "\" in the settings; using INFO\n";
  // The HTTP and TFTP clients' own records describe requests and packets, not the flash: they
  // carry no task id, so no task ever shows them.
  sink->attach(FlashTaskFilter{}, client_logger_names());
  limit_client_logs();
}

void ZQTools::check_queue(bool periodic) {
  for (auto records = log_queue->take_all(); !records.empty(); records = log_queue->take_all()) {
    for (const LogRecord& record : records) {
      if (record.level < spdlog::level::info || !record.flash_task_id || record.flash_task_id->empty()) continue;
      for (const auto& task : flash->flash_tasks) {
        if (task->id == *record.flash_task_id) {
          task->append_details(QString::fromStdString(record.message), QString());
          break;
        }
      }
    }
  }
  if (periodic && !closing_) pump_.start(50);
}

bool ZQTools::run_flash_task(const FlashTask& task, const std::string& firmware_path, const std::string& host,
                             std::optional<int> port, const std::string& schema, const std::string& username,
                             const std::string& password, quorixlib::ProgressCallback callback_progress,
                             quorixlib::CancelCallback callback_cancel,
                             std::optional<quorixlib::VersionInfo>* probed) {
  FlashTaskScope scope(task.id);
  return quorixlib::run_flash(firmware_path, host, port, schema, username, password, std::move(callback_progress),
                              std::move(callback_cancel), probed);
}

void ZQTools::define_styles() {
  const bool on_windows = QSysInfo::productType() == QLatin1String("windows");
  styles = gui::define_styles(on_windows, on_windows ? QSysInfo::kernelVersion().toStdString() : std::string());
  // A palette colour keeps the style's own button shape; a style sheet would redraw buttons flat.
  QPalette palette = QApplication::palette();
  palette.setColor(QPalette::Disabled, QPalette::Button, styles.disabled_button);
  QApplication::setPalette(palette);
}

void ZQTools::add_menu() {
  QMenu* file = menuBar()->addMenu(tr("&File"));
  file->setTearOffEnabled(false);
  QAction* preferences = file->addAction(tr("Preferences"));
  preferences->setEnabled(false);
  file->addSeparator();
  connect(file->addAction(tr("Exit")), &QAction::triggered, this, [this] { on_destroy(); });

  QMenu* help = menuBar()->addMenu(tr("&Help"));
  help->setTearOffEnabled(false);
  connect(help->addAction(tr("View license")), &QAction::triggered, this, &ZQTools::show_license);
  help->addSeparator();
  connect(help->addAction(tr("Check for updates")), &QAction::triggered, this, &ZQTools::check_for_updates);
  help->addSeparator();
  connect(help->addAction(tr("About")), &QAction::triggered, this, &ZQTools::show_about);
}

void ZQTools::create_widgets() {
  auto* grid = static_cast<QGridLayout*>(centralWidget()->layout());
  device_views = new DeviceViews(*this, this);
  discovery = new Discovery(*this, centralWidget());
  auto* separator = new QFrame(centralWidget());
  separator->setFrameShape(QFrame::VLine);
  separator->setFrameShadow(QFrame::Sunken);
  flash = new FlasherFrame(*this, centralWidget());
  grid->addWidget(discovery, 0, 0);
  grid->addWidget(separator, 0, 1);
  grid->addWidget(flash, 0, 2);
  connect(flash, &FlasherFrame::flash_tasks_changed, device_views, &DeviceViews::update_flashes);
}

void ZQTools::show_license() {
  QMessageBox box(QMessageBox::Information, app_title(), tr("%1 license agreement:").arg(app_title()), QMessageBox::Ok, this);
  box.setInformativeText(QString::fromUtf8(LICENSE_TEXT).arg(app_title()));
  box.exec();
}

void ZQTools::show_about() {
  QMessageBox box(QMessageBox::Information, app_title(), app_title(), QMessageBox::Ok, this);
  box.setInformativeText(QStringLiteral("Version: %1\nAuthor: %2\n")
                             .arg(QString::fromUtf8(APP_VERSION.data(), APP_VERSION.size()), AUTHOR));
  // The box takes its width from the short main text; the author line should not wrap.
  box.setStyleSheet(QStringLiteral("QLabel#qt_msgbox_informativelabel { min-width: 260px; }"));
  box.exec();
}

void ZQTools::check_for_updates() {
  QDesktopServices::openUrl(QUrl(QString::fromStdString(quorixlib::maker_website() + "/zqtools/")));
}

bool ZQTools::background_work_left() { return work_left; }

void ZQTools::stop_background_work() {
  if (closing_) return;
  closing_ = true;
  completions->shut();
  pump_.stop();
  // Device views stop their reads at once; no device is waited for.
  if (device_views) device_views->close_all();
  // Devices still awaited after their flash are not worth keeping the window open for.
  if (flash) flash->cancel_checks();
  discard_result_boxes();
  // Boxes and dialogs over the window are windows of their own: they go with it.
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget != this && widget->isVisible() && opened_over(widget, this)) widget->hide();
  emit closing();
}

void ZQTools::save_settings() {
  try {
    write_config();
  } catch (const std::exception& error) {
    // The window closes all the same; the user learns before it goes that the settings were
    // not kept, and why.
    std::cerr << "zqtools: " << error.what() << std::endl;
    QString reason = QString::fromUtf8(error.what());
    if (!reason.isEmpty()) reason[0] = reason[0].toUpper();
    QMessageBox box(QMessageBox::Warning, app_title(), tr("The settings could not be saved."), QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("settings_not_saved"));
    box.setInformativeText(
        tr("Settings file: %1\n%2").arg(QString::fromStdString(config_file_.string()), reason));
    box.exec();
  }
}

bool ZQTools::prepare_close() {
  if (closing_) return true;
  for (const auto& task : flash->flash_tasks) {
    if (task->active) {
      QMessageBox::warning(this, app_title(), QString::fromUtf8(FLASHING_IN_PROGRESS));
      return false;
    }
  }
  // No flash runs: nothing else is waited for. A discovery still running ends within its time
  // limit after the window has gone (the destructor waits for it).
  stop_background_work();
  save_settings();
  return true;
}

bool ZQTools::on_destroy() {
  if (!prepare_close()) return false;
  close();
  return true;
}

void ZQTools::closeEvent(QCloseEvent* event) {
  if (prepare_close()) {
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace zqtools::gui

// The meta-object code of the header's classes, compiled with this file.
#include "moc_window.cpp"
