#pragma once
// The left half of the window: finds the devices on the local networks, lists
// them, and acts on one of them (web interface, clipboard, flasher's Host).
#include <optional>
#include <string>
#include <vector>

#include <QList>
#include <QPoint>
#include <QString>
#include <QWidget>

#include "gui/form_values.hpp"
#include "qtutils/widgets.hpp"
#include "quorixlib/discovery.hpp"

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;

namespace zqtools::gui {

class ZQTools;

// What a discovery job hands back to the event loop.
struct DiscoveryResult {
  std::vector<quorixlib::DeviceRecord> records;
  // Why the run failed or could not search anything; empty when it ran.
  QString error;
};

class Discovery : public QWidget {
  Q_OBJECT

 public:
  Discovery(ZQTools& app, QWidget* parent = nullptr);

  // The list's sort column id ("" for none) and order ("", "ascending",
  // "descending"), as the settings keep them. A sort by the extra "Found on"
  // column lasts for the session only and is kept as "".
  QString sort_column() const;
  QString sort_order() const;
  // The filter field's text.
  ObservableText filter;

  void start_discovery();
  void discovery_progress(int step);
  void finish_discovery(const DiscoveryResult& result);
  void filter_items();
  static bool filter_item(const qtutils::Record& row, const QString& text);
  void on_tree_selection();
  void open_browser();
  void open_flash();
  // Opens (or raises) the device view of the selected row.
  void show_device();
  void on_item_click(const std::optional<qtutils::Record>& row, const QPoint& global_pos);
  void show_menu(const QPoint& global_pos);
  void menu_command(const QString& action);

  // A discovery's record as a row of the list: the record's fields and the
  // display fields "version" and "family".
  static qtutils::Record row_of(const quorixlib::DeviceRecord& record);
  // Shows or hides the extra "Found on" column (hidden at start).
  void show_found_on(bool show);

  // The rows of the last discovery, in the order the run returned them.
  QList<qtutils::Record> items;

  qtutils::MTreeview* tree = nullptr;
  QPushButton* btn_discovery = nullptr;
  QLabel* lbl_filter = nullptr;
  QLineEdit* inp_filter = nullptr;
  QPushButton* btn_browser = nullptr;
  QPushButton* btn_flash = nullptr;
  QPushButton* btn_show_device = nullptr;
  QMenu* menu = nullptr;
  QAction* menu_title = nullptr;

 signals:
  // After finish_discovery has taken a run's result.
  void discovery_finished();

 private:
  void open_url(const QString& ip_address);
  void copy_text(const QString& text);
  void warn_no_devices(const QString& reason);

  ZQTools& app_;
};

}  // namespace zqtools::gui
