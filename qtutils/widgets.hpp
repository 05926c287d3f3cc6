#pragma once
// Reusable widgets: a sortable multi-column list of records (MTreeview), a
// small blocking dialog with a row of buttons (Modal) and a vertically
// scrollable container (ScrollablePanel).
#include <QDialog>
#include <QFrame>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSize>
#include <QString>
#include <QTreeWidget>
#include <QVariant>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QGridLayout;
class QScrollArea;
class QScrollBar;
class QWheelEvent;

namespace qtutils {

// One row of an MTreeview: column name -> value.
using Record = QVariantMap;

class MTreeview : public QTreeWidget {
  Q_OBJECT

 public:
  struct Heading {
    QString name;  // column name, also the record key it shows
    QString text;  // heading text
    int width = 50;
    Qt::Alignment anchor = Qt::AlignHCenter;  // cell alignment
    bool stretch = true;                      // takes a share of extra width
  };
  struct Entry {
    QString id;
    Record item;
  };
  struct OrderOption {
    QString next;
    QString suffix;
  };
  using SortKeyCast = std::function<QVariant(const QVariant&)>;
  // Called on a right click on a row with its record (absent for a row added
  // with ui_only) and the pointer's position on the screen.
  using ItemClick = std::function<void(const std::optional<Record>&, const QPoint& global_pos)>;

  struct Options {
    QString sort_by;
    QString sort_order;
    QMap<QString, SortKeyCast> sort_key_cast;
    ItemClick on_item_click;
  };

  // "ascending" -> "descending" -> "" -> "ascending", with the heading suffixes.
  static const QMap<QString, OrderOption>& SORT_ORDER_OPTIONS();

  explicit MTreeview(QWidget* parent = nullptr, Options options = {});

  void set_headings(const std::vector<Heading>& headings);
  void add_item(const Record& item, bool ui_only = false);
  void add_items(const QList<Record>& items, bool ui_only = false);
  void clear(bool ui_only = false);
  std::optional<Record> get_selected() const;
  void sort_items();
  void sort(const QString& name);

  // Orders IPv4 address texts by their numeric value (texts that are no
  // address sort after every address, among themselves as texts).
  static QVariant ip_address_key(const QVariant& value);

  QString sort_by;
  QString sort_order;
  QMap<QString, SortKeyCast> sort_key_cast;
  ItemClick on_item_click;
  std::vector<Heading> headings;
  std::vector<Entry> items;
  std::optional<Record> last_clicked_item;

  // The heading text shown for a column (with its order suffix).
  QString heading_text(const QString& name) const;
  // The row widget item of a record id, or null.
  QTreeWidgetItem* row(const QString& id) const { return rows_.value(id, nullptr); }
  // The records in the order the rows stand in.
  QList<Record> displayed() const;
  // Gives every shown column its width, at least enough for its heading with
  // an order arrow. Extra width goes to the stretching columns: first to those
  // whose longest text does not fit yet, then in equal shares.
  void fit_columns();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _on_item_click(const QString& id, const QPoint& global_pos);
  int column_of(const QString& name) const;
  const Entry* entry(const QString& id) const;

  QHash<QString, QTreeWidgetItem*> rows_;  // every row by id, ui_only rows included
  QHash<QString, std::size_t> index_;      // position in items by id
  quint64 next_id_ = 1;
  std::vector<int> text_widths_;  // per column: the widest text of any record, in pixels
};

class Modal : public QDialog {
  Q_OBJECT

 public:
  struct Action {
    QString text;
    std::function<void(Modal&)> command;
    bool is_default = false;
  };
  // Icon file and alternative PNG picture, as for set_icon.
  using Icon = std::pair<QString, QString>;

  // Shows the dialog and returns once it has been closed.
  Modal(QWidget* parent, const std::optional<QString>& title = std::nullopt, const QString& text = {},
        const std::vector<Action>& actions = {}, const std::optional<Icon>& icon = std::nullopt,
        QSize size = QSize(400, 200));

  // Where a dialog of `size` stands over `parent`: centred, rounded half to even.
  static QPoint centred_position(const QRect& parent_geometry, QSize size);

  void run_focused_action();
  void hide();
  // Returns the focus to the parent window and ends the dialog.
  void close();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  std::vector<Action> actions_;
};

class ScrollablePanel : public QFrame {
  Q_OBJECT

 public:
  explicit ScrollablePanel(QWidget* master = nullptr);

  bool is_scrolled_to_bottom() const;
  void scroll_to_bottom();

  QScrollArea* canvas;
  QScrollBar* scrollbar;
  QFrame* scrollable_frame;
  // The caller's grid inside scrollable_frame (rows stay at the top).
  QGridLayout* grid;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _on_mousewheel(QWheelEvent* event);

  int wheel_gathered_ = 0;  // wheel delta not yet turned into steps
};

}  // namespace qtutils
