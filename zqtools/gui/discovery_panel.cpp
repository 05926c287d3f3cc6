/*
 * Runs device discovery off the event loop and lists the found devices, then acts on one of them.
 * A run starts on the app's executor and its result comes back through the completion gate to
 * finish_discovery, which replaces items. filter_items is the only path by which rows reach the
 * tree: the constructor, every filter change and every finished run go through it, and it rebuilds
 * the enabled state of the three action buttons. The buttons act on the selected row and the
 * context menu on the last clicked row, and both reach the same helpers and the device views'
 * show_device. While a run is going, the disabled discovery button both refuses a second run and
 * keeps the dot animation alive.
 */
#include "gui/discovery_panel.hpp"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <exception>

#include "gui/device_view.hpp"
#include "gui/scheduler_turns.hpp"
#include "gui/title.hpp"
#include "gui/window.hpp"

namespace zqtools::gui {

namespace {

// The idle text is restored by finish_discovery; the running text gets up to three dots from
// discovery_progress.
const QString IDLE_TEXT = QStringLiteral("Discover solvane devices");
const QString RUNNING_TEXT = QStringLiteral("Discovering solvane devices");
const QString NO_DEVICES = QStringLiteral("No devices found.");
// Column id of the "Found on" column, which is the sixth heading, index 5, the literal used with
// setColumnHidden and isColumnHidden below; moving that heading means changing every 5.
const QString FOUND_ON = QStringLiteral("local_address");

// The columns the filter searches, and the settings may name as sort column.
const char* const FILTER_COLUMNS[] = {"ip_address", "name", "mac_address", "family", "version"};

QString text_of(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

Discovery::Discovery(ZQTools& app, QWidget* parent) : QWidget(parent), app_(app) {
  setObjectName(QStringLiteral("discovery"));

  qtutils::MTreeview::Options options;
  // The saved sort column and order from the settings; sort_column and sort_order below hand back
  // what is to be saved.
  options.sort_by = text_of(app_.config["discovery_sort_by"].get<std::string>());
  options.sort_order = text_of(app_.config["discovery_sort_order"].get<std::string>());
  // Both address columns sort through MTreeview's ip_address_key rather than as plain text.
  options.sort_key_cast.insert(QStringLiteral("ip_address"), &qtutils::MTreeview::ip_address_key);
  options.sort_key_cast.insert(FOUND_ON, &qtutils::MTreeview::ip_address_key);
  tree = new qtutils::MTreeview(this, std::move(options));
  tree->setObjectName(QStringLiteral("tree"));
  tree->setAccessibleName(tr("Devices found"));
  tree->setSelectionMode(QAbstractItemView::SingleSelection);
  tree->setSelectionBehavior(QAbstractItemView::SelectRows);
  tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  tree->setAllColumnsShowFocus(true);
  // A MAC address and a version text are never cut short in this font.
  const QFontMetrics metrics(tree->font());
  // The sample text plus 8 pixels of padding, but never under 120 pixels; the version column below
  // works the same way with a floor of 50.
  const int mac_width = std::max(120, metrics.horizontalAdvance(QStringLiteral("0A:0B:0C:0D:0E:0F")) + 8);
  const int version_width = std::max(50, metrics.horizontalAdvance(QStringLiteral("HW 3.5 | SW 1.5EM")) + 8);
  tree->set_headings({
      {QStringLiteral("ip_address"), tr("IP address"), 100, Qt::AlignLeft, false},
      {QStringLiteral("name"), tr("Name"), 50, Qt::AlignLeft, true},
      {QStringLiteral("mac_address"), tr("MAC address"), mac_width, Qt::AlignLeft, false},
      {QStringLiteral("family"), tr("Device"), 50, Qt::AlignLeft, false},
      {QStringLiteral("version"), tr("Version"), version_width, Qt::AlignLeft, true},
      // Which of this computer's addresses the answer came in on: useful with
      // several networks, off by default (the header's menu shows it).
      {FOUND_ON, tr("Found on"), 100, Qt::AlignLeft, false},
  });
  tree->setColumnHidden(5, true);
  tree->header()->setContextMenuPolicy(Qt::CustomContextMenu);
  // A menu on the column headers with one checkable entry. It is built on the stack and run with
  // exec, so it lives exactly as long as it is open.
  connect(tree->header(), &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu columns(this);
    QAction* found_on = columns.addAction(tr("Show \"Found on\" column"));
    found_on->setCheckable(true);
    found_on->setChecked(!tree->isColumnHidden(5));
    connect(found_on, &QAction::toggled, this, &Discovery::show_found_on);
    columns.exec(tree->header()->mapToGlobal(at));
  });
  // Clicks go to on_item_click, which opens the row menu; the selection model's signal only
  // updates the buttons.
  tree->on_item_click = [this](const std::optional<qtutils::Record>& row, const QPoint& at) { on_item_click(row, at); };
  connect(tree->selectionModel(), &QItemSelectionModel::selectionChanged, this, &Discovery::on_tree_selection);

  btn_discovery = new QPushButton(app_.images[QStringLiteral("searchengin")], IDLE_TEXT, this);
  btn_discovery->setObjectName(QStringLiteral("btn_discovery"));
  connect(btn_discovery, &QPushButton::clicked, this, &Discovery::start_discovery);

  lbl_filter = new QLabel(tr("Filter / Search:"), this);
  lbl_filter->setObjectName(QStringLiteral("lbl_filter"));
  inp_filter = new QLineEdit(this);
  inp_filter->setObjectName(QStringLiteral("inp_filter"));
  inp_filter->setClearButtonEnabled(true);
  lbl_filter->setBuddy(inp_filter);
  // The filter text is restored from the settings before the field is filled, so the first rows
  // are already filtered by it.
  filter.set(text_of(app_.config["discovery_filter"].get<std::string>()));
  inp_filter->setText(filter.get());
  // The field and the ObservableText feed each other. The check below only writes the field when
  // its text differs, which stops the loop and keeps the cursor while typing.
  connect(inp_filter, &QLineEdit::textChanged, &filter, &ObservableText::set);
  connect(&filter, &ObservableText::changed, this, [this](const QString& text) {
    if (inp_filter->text() != text) inp_filter->setText(text);
    filter_items();
  });

  btn_browser = new QPushButton(app_.images[QStringLiteral("globe")], tr("Open web interface"), this);
  btn_browser->setObjectName(QStringLiteral("btn_browser"));
  // The three row buttons start disabled; on_tree_selection enables them once a row is selected.
  btn_browser->setEnabled(false);
  connect(btn_browser, &QPushButton::clicked, this, &Discovery::open_browser);
  btn_flash = new QPushButton(app_.images[QStringLiteral("copy")], tr("Load IP into Flasher"), this);
  btn_flash->setObjectName(QStringLiteral("btn_flash"));
  btn_flash->setEnabled(false);
  connect(btn_flash, &QPushButton::clicked, this, &Discovery::open_flash);
  btn_show_device = new QPushButton(device_view_icon(), tr("Show device"), this);
  btn_show_device->setObjectName(QStringLiteral("btn_show_device"));
  btn_show_device->setEnabled(false);
  connect(btn_show_device, &QPushButton::clicked, this, &Discovery::show_device);
  // Activating a row (a double-click, or Return on the selected one) opens its view too.
  connect(tree, &QTreeWidget::itemActivated, this, &Discovery::show_device);

  auto* grid = new QGridLayout(this);
  // The panel's own margin of 5 pixels plus each control's 5, as on the flasher's side.
  grid->setContentsMargins(10, 10, 10, 10);
  grid->setSpacing(10);  // 5 pixels around every control
  // Six grid columns. The buttons take two each, and the filter label takes column 0 with the
  // field in 1 to 5.
  grid->addWidget(btn_discovery, 0, 0, 1, 6);
  grid->addWidget(lbl_filter, 1, 0);
  grid->addWidget(inp_filter, 1, 1, 1, 5);
  // The list's own scroll bar stands in the sixth column, touching the list.
  grid->addWidget(tree, 2, 0, 1, 6);
  grid->addWidget(btn_browser, 3, 0, 1, 2);
  grid->addWidget(btn_flash, 3, 2, 1, 2);
  grid->addWidget(btn_show_device, 3, 4, 1, 2);
  // Only the middle columns 1 to 4 stretch, each at least 45 pixels wide; columns 0 and 5 keep
  // their natural width.
  for (int column = 1; column <= 4; ++column) {
    grid->setColumnStretch(column, 1);
    grid->setColumnMinimumWidth(column, 45);
  }
  grid->setRowStretch(2, 1);

  menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("menu"));
  menu->setTearOffEnabled(false);
  // A disabled action used as the menu's heading; on_item_click sets it to the clicked row's name
  // and address.
  menu_title = menu->addAction(QString());
  menu_title->setEnabled(false);
  menu->addSeparator();
  // Each entry carries its key as object name and calls menu_command with that key.
  auto add = [this](const char* image, const QString& text, const QString& key) {
    QAction* action = menu->addAction(app_.images[QString::fromLatin1(image)], text);
    action->setObjectName(key);
    connect(action, &QAction::triggered, this, [this, key] { menu_command(key); });
  };
  add("globe", tr("Open web interface"), QStringLiteral("open_browser"));
  add("copy", tr("Load IP into Flasher"), QStringLiteral("copy_ip_flash"));
  // Added by hand because its icon comes from device_view_icon, not from app_.images.
  QAction* show_device_entry = menu->addAction(device_view_icon(), tr("Show device"));
  show_device_entry->setObjectName(QStringLiteral("show_device"));
  connect(show_device_entry, &QAction::triggered, this, [this] { menu_command(QStringLiteral("show_device")); });
  menu->addSeparator();
  add("clipboard", tr("Copy IP address"), QStringLiteral("copy_ip"));
  add("clipboard", tr("Copy MAC address"), QStringLiteral("copy_mac"));

  // The list starts empty; a restored filter and sort apply to the first run's rows.
  filter_items();
}

// A sort by "Found on" is given back as "" so it is not saved.
QString Discovery::sort_column() const { return tree->sort_by == FOUND_ON ? QString() : tree->sort_by; }

QString Discovery::sort_order() const { return tree->sort_by == FOUND_ON ? QString() : tree->sort_order; }

// Besides the list's columns, the row keeps model, hardware_version and software_version for
// discovered(), which passes them to the device view.
qtutils::Record Discovery::row_of(const quorixlib::DeviceRecord& record) {
  qtutils::Record row;
  row.insert(QStringLiteral("ip_address"), text_of(record.ip_address));
  row.insert(QStringLiteral("name"), text_of(record.name));
  row.insert(QStringLiteral("mac_address"), text_of(record.mac_address));
  row.insert(QStringLiteral("software_version"), text_of(record.software_version));
  row.insert(QStringLiteral("hardware_version"), text_of(record.hardware_version));
  row.insert(QStringLiteral("model"), text_of(record.model));
  row.insert(QStringLiteral("local_address"), text_of(record.local_address));
  // For example hardware "3.5" and software "1.5EM" give "HW 3.5 | SW 1.5EM".
  row.insert(QStringLiteral("version"), QStringLiteral("HW %1 | SW %2")
                                            .arg(text_of(record.hardware_version), text_of(record.software_version)));
  // An empty family shows as "?".
  row.insert(QStringLiteral("family"), record.family.empty() ? QStringLiteral("?") : text_of(record.family));
  return row;
}

void Discovery::show_found_on(bool show) {
  tree->setColumnHidden(5, !show);
  // The widths are refitted after the column's visibility changes.
  tree->fit_columns();
  // A sort by a column that cannot be seen would puzzle; hiding it ends that sort.
  if (!show && tree->sort_by == FOUND_ON) {
    // Each call to sort with the current column changes its order. A second call is made only when
    // the first still left the sort on "Found on".
    tree->sort(FOUND_ON);
    if (tree->sort_by == FOUND_ON) tree->sort(FOUND_ON);
  }
}

void Discovery::start_discovery() {
  // Returns at once while a run is going: the disabled button is the only mark of a running
  // discovery.
  if (!btn_discovery->isEnabled()) return;
  btn_discovery->setEnabled(false);
  // Step 0 shows the running text with no dots and starts the animation.
  discovery_progress(0);

  // The worker holds only a guarded pointer. The posted job checks it on the event loop, so a
  // deleted panel is never touched.
  QPointer<Discovery> panel(this);
  app_.executor.start([panel, gate = app_.completions] {
    request_usual_turns();
    DiscoveryResult result;
    try {
      result.records = quorixlib::run_discovery();
      // An empty result counts as an error only when there are no local addresses to search at
      // all. Otherwise it is just an empty list.
      if (result.records.empty() && quorixlib::get_ips().empty())
        result.error = tr("No local network with a gateway was found to search.");
    } catch (const std::exception& error) {
      // Any failure turns into an error text, so a result is posted in every case and the button
      // is re-enabled.
      result.error = QString::fromUtf8(error.what());
    } catch (...) {
      result.error = tr("Discovery failed for an unknown reason.");
    }
    // Handed to the event loop; dropped once the window has begun to close.
    gate->post([panel, result = std::move(result)] {
      if (panel) panel->finish_discovery(result);
    });
  });
}

void Discovery::discovery_progress(int step) {
  // The chain of timers ends once finish_discovery has enabled the button again.
  if (btn_discovery->isEnabled()) return;
  // step % 4 dots, padded to three characters so the text keeps its width: step 1 gives ". ", step
  // 3 gives "..." and step 4 gives no dots again.
  btn_discovery->setText(RUNNING_TEXT + QString(step % 4, u'.').leftJustified(3, u' '));
  QTimer::singleShot(200, this, [this, step] { discovery_progress(step + 1); });
}

void Discovery::finish_discovery(const DiscoveryResult& result) {
  // The new run's rows replace the old ones entirely, in the order the run returned them.
  items.clear();
  items.reserve(static_cast<qsizetype>(result.records.size()));
  for (const auto& record : result.records) items.push_back(row_of(record));
  filter_items();
  btn_discovery->setText(IDLE_TEXT);
  btn_discovery->setEnabled(true);
  emit discovery_finished();
  // The warning comes only when the run found nothing; the reason line is added only when an error
  // text came with it.
  if (items.isEmpty()) warn_no_devices(result.error);
}

void Discovery::warn_no_devices(const QString& reason) {
  // Not blocking: the window stays responsive and a test can read the box.
  auto* box = new QMessageBox(QMessageBox::Warning, app_title(), NO_DEVICES, QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("no_devices"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  if (!reason.isEmpty()) box->setInformativeText(tr("Discovery failed: %1").arg(reason));
  box->open();
}

bool Discovery::filter_item(const qtutils::Record& row, const QString& text) {
  // An empty filter shows every row.
  if (text.isEmpty()) return true;
  // Only the columns in FILTER_COLUMNS are searched: "0a:0b" matches a MAC address, but the model
  // and the "Found on" address never match.
  for (const char* column : FILTER_COLUMNS)
    if (row.value(QLatin1String(column)).toString().contains(text, Qt::CaseInsensitive)) return true;
  return false;
}

void Discovery::filter_items() {
  const QString text = filter.get().toLower();
  QList<qtutils::Record> shown;
  shown.reserve(items.size());
  for (const auto& row : items)
    if (filter_item(row, text)) shown.push_back(row);
  // Updates stay off while the rows are cleared, added and sorted, so the list is painted once.
  tree->setUpdatesEnabled(false);
  tree->clear();
  tree->add_items(shown);
  tree->sort_items();
  tree->setUpdatesEnabled(true);
  // Clearing emptied the selection.
  on_tree_selection();
}

void Discovery::on_tree_selection() {
  // Each of the three buttons follows whether a row is selected.
  const bool selected = tree->get_selected().has_value();
  btn_browser->setEnabled(selected);
  btn_flash->setEnabled(selected);
  btn_show_device->setEnabled(selected);
}

void Discovery::open_url(const QString& ip_address) {
  // Always opened under http, whatever the device serves.
  QDesktopServices::openUrl(QUrl(QStringLiteral("http://%1").arg(ip_address)));
}

void Discovery::copy_text(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Cleared first, then set to the text.
  clipboard->clear();
  clipboard->setText(text);
}

void Discovery::open_browser() {
  if (const auto row = tree->get_selected()) open_url(row->value(QStringLiteral("ip_address")).toString());
}

void Discovery::open_flash() {
  // Puts the address into the flasher's Host value; the flasher reacts to that value, not to this
  // panel.
  if (const auto row = tree->get_selected()) app_.vars.ip_address.set(row->value(QStringLiteral("ip_address")).toString());
}

namespace {

// What the list knows of the device in `row`.
Discovered discovered(const qtutils::Record& row) {
  return {row.value(QStringLiteral("name")).toString(), row.value(QStringLiteral("model")).toString(),
          row.value(QStringLiteral("hardware_version")).toString(),
          row.value(QStringLiteral("software_version")).toString()};
}

}  // namespace

void Discovery::show_device() {
  // Nothing happens with no selection. The view gets the row's address and what discovery knew of
  // it.
  if (const auto row = tree->get_selected())
    app_.device_views->show_device(row->value(QStringLiteral("ip_address")).toString(), discovered(*row));
}

void Discovery::on_item_click(const std::optional<qtutils::Record>& row, const QPoint& global_pos) {
  // A click on no row opens no menu.
  if (!row) return;
  menu_title->setText(row->value(QStringLiteral("name")).toString() + u'@' +
                      row->value(QStringLiteral("ip_address")).toString());
  show_menu(global_pos);
}

// popup does not block, unlike the header menu's exec.
void Discovery::show_menu(const QPoint& global_pos) { menu->popup(global_pos); }

void Discovery::menu_command(const QString& action) {
  // Acts on the row the tree last recorded as clicked, not on the selection, and does nothing when
  // there is none. Unknown keys do nothing either.
  const auto& row = tree->last_clicked_item;
  if (!row) return;
  const QString ip = row->value(QStringLiteral("ip_address")).toString();
  if (action == QLatin1String("open_browser")) {
    open_url(ip);
  } else if (action == QLatin1String("copy_ip_flash")) {
    app_.vars.ip_address.set(ip);
  } else if (action == QLatin1String("show_device")) {
    app_.device_views->show_device(ip, discovered(*row));
  } else if (action == QLatin1String("copy_ip")) {
    copy_text(ip);
  } else if (action == QLatin1String("copy_mac")) {
    copy_text(row->value(QStringLiteral("mac_address")).toString());
  }
}

}  // namespace zqtools::gui

// The meta-object code of the header's classes, compiled with this file.
#include "moc_discovery_panel.cpp"
