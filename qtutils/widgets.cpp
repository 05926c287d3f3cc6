#include "qtutils/widgets.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "qtutils/utils.hpp"


namespace qtutils {

namespace {

// Numbers compare as numbers, everything else by its text (character codes).
// Room around a cell's or heading's text.
constexpr int CELL_PADDING = 8;

int compare_values(const QVariant& a, const QVariant& b) {
  auto numeric = [](const QVariant& v) {
    switch (v.typeId()) {
      case QMetaType::Int:
      case QMetaType::UInt:
      case QMetaType::LongLong:
      case QMetaType::ULongLong:
      case QMetaType::Double:
      case QMetaType::Float:
        return true;
      default:
        return false;
    }
  };
  if (numeric(a) && numeric(b)) {
    if (a.typeId() == QMetaType::ULongLong || b.typeId() == QMetaType::ULongLong ||
        a.typeId() == QMetaType::LongLong || b.typeId() == QMetaType::LongLong) {
      const auto x = a.toLongLong(), y = b.toLongLong();
      return x < y ? -1 : (y < x ? 1 : 0);
    }
    const double x = a.toDouble(), y = b.toDouble();
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  return QString::compare(a.toString(), b.toString(), Qt::CaseSensitive);
}

}  // namespace

// ---------------------------------------------------------------- MTreeview

const QMap<QString, MTreeview::OrderOption>& MTreeview::SORT_ORDER_OPTIONS() {
  static const QMap<QString, OrderOption> options{
      {QStringLiteral("ascending"), {QStringLiteral("descending"), QStringLiteral(" \u2191")}},
      {QStringLiteral("descending"), {QString(), QStringLiteral(" \u2193")}},
      {QString(), {QStringLiteral("ascending"), QString()}},
  };
  return options;
}

MTreeview::MTreeview(QWidget* parent, Options options)
    : QTreeWidget(parent),
      sort_by(std::move(options.sort_by)),
      sort_order(std::move(options.sort_order)),
      sort_key_cast(std::move(options.sort_key_cast)),
      on_item_click(std::move(options.on_item_click)) {
  // Sorting is ours (stable, three-state, with key conversions), not the view's.
  setSortingEnabled(false);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  header()->setSectionsClickable(true);
  header()->setSortIndicatorShown(false);
  header()->setStretchLastSection(false);
  connect(header(), &QHeaderView::sectionClicked, this, [this](int section) {
    if (section >= 0 && section < static_cast<int>(headings.size())) sort(headings[section].name);
  });
}

QVariant MTreeview::ip_address_key(const QVariant& value) {
  const QString text = value.toString();
  const auto parts = QStringView(text).split(u'.');
  if (parts.size() == 4) {
    qulonglong number = 0;
    bool valid = true;
    for (const auto& part : parts) {
      bool ok = false;
      const uint byte = part.toUInt(&ok);
      if (!ok || byte > 255 || part.isEmpty() || part.size() > 3) {
        valid = false;
        break;
      }
      number = number * 256 + byte;
    }
    if (valid) return QVariant::fromValue(number);
  }
  // Not an address: after every address, ordered by text among themselves.
  return QStringLiteral("\uffff") + text;
}

int MTreeview::column_of(const QString& name) const {
  for (std::size_t i = 0; i < headings.size(); ++i)
    if (headings[i].name == name) return static_cast<int>(i);
  return -1;
}

const MTreeview::Entry* MTreeview::entry(const QString& id) const {
  const auto found = index_.constFind(id);
  return found == index_.cend() ? nullptr : &items[*found];
}

QString MTreeview::heading_text(const QString& name) const {
  const int column = column_of(name);
  return column < 0 ? QString() : headerItem()->text(column);
}

void MTreeview::set_headings(const std::vector<Heading>& specs) {
  headings = specs;
  text_widths_.assign(headings.size(), 0);
  setColumnCount(static_cast<int>(headings.size()));
  auto* head = headerItem();
  for (std::size_t i = 0; i < headings.size(); ++i) {
    const auto& h = headings[i];
    const int column = static_cast<int>(i);
    QString text = h.text;
    if (h.name == sort_by && !sort_order.isEmpty()) text += SORT_ORDER_OPTIONS().value(sort_order).suffix;
    head->setText(column, text);
    head->setTextAlignment(column, h.anchor | Qt::AlignVCenter);
    header()->setSectionResizeMode(column, QHeaderView::Interactive);
  }
  fit_columns();
}

void MTreeview::fit_columns() {
  const QFontMetrics metrics(header()->font());
  std::vector<int> widths(headings.size(), 0);
  int used = 0;
  int stretching = 0;
  for (std::size_t i = 0; i < headings.size(); ++i) {
    if (isColumnHidden(static_cast<int>(i))) continue;
    const int heading = metrics.horizontalAdvance(headings[i].text + SORT_ORDER_OPTIONS().value("ascending").suffix);
    widths[i] = std::max(headings[i].width, heading + CELL_PADDING);
    used += widths[i];
    if (headings[i].stretch) ++stretching;
  }
  int extra = std::max(0, viewport()->width() - used);
  // A name cut short while a version column has room to spare helps nobody:
  // the columns whose texts do not fit get the extra width first.
  std::vector<int> missing(headings.size(), 0);
  long long all_missing = 0;
  for (std::size_t i = 0; i < headings.size(); ++i) {
    if (isColumnHidden(static_cast<int>(i)) || !headings[i].stretch || i >= text_widths_.size()) continue;
    missing[i] = std::max(0, text_widths_[i] + CELL_PADDING - widths[i]);
    all_missing += missing[i];
  }
  if (all_missing > 0) {
    const int given = static_cast<int>(std::min<long long>(extra, all_missing));
    int left = given;
    for (std::size_t i = 0; i < headings.size() && left > 0; ++i) {
      const int share = static_cast<int>(std::min<long long>(left, missing[i] * given / all_missing + 1));
      const int taken = std::min(share, missing[i]);
      widths[i] += taken;
      left -= taken;
    }
    extra -= given - left;
  }
  for (std::size_t i = 0; i < headings.size(); ++i) {
    if (isColumnHidden(static_cast<int>(i))) continue;
    if (headings[i].stretch && stretching > 0) {
      const int share = extra / stretching--;
      widths[i] += share;
      extra -= share;
    }
    setColumnWidth(static_cast<int>(i), widths[i]);
  }
}

void MTreeview::resizeEvent(QResizeEvent* event) {
  QTreeWidget::resizeEvent(event);
  fit_columns();
}

void MTreeview::add_item(const Record& item, bool ui_only) {
  add_items({item}, ui_only);
}

void MTreeview::add_items(const QList<Record>& records, bool ui_only) {
  // One insertion for the whole batch: adding rows one by one costs a model
  // update each, which shows with hundreds of rows.
  QList<QTreeWidgetItem*> rows;
  rows.reserve(records.size());
  const QFontMetrics metrics(font());
  bool wider = false;
  text_widths_.resize(headings.size(), 0);
  for (const auto& record : records) {
    const QString id = QString::number(next_id_++);
    if (!ui_only) {
      index_.insert(id, items.size());
      items.push_back({id, record});
    }
    auto* row = new QTreeWidgetItem;
    row->setData(0, Qt::UserRole, id);
    for (std::size_t i = 0; i < headings.size(); ++i) {
      const int column = static_cast<int>(i);
      const QString text = record.value(headings[i].name).toString();
      row->setText(column, text);
      row->setToolTip(column, text);  // the whole text where the column cuts it short
      row->setTextAlignment(column, headings[i].anchor | Qt::AlignVCenter);
      if (!ui_only && headings[i].stretch) {
        const int width = metrics.horizontalAdvance(text);
        if (width > text_widths_[i]) {
          text_widths_[i] = width;
          wider = true;
        }
      }
    }
    rows_.insert(id, row);
    rows.push_back(row);
  }
  addTopLevelItems(rows);
  if (wider) fit_columns();
}

void MTreeview::clear(bool ui_only) {
  if (items.empty()) return;
  clearSelection();
  const bool only_records =
      rows_.size() == static_cast<qsizetype>(items.size()) &&
      std::all_of(items.begin(), items.end(), [this](const Entry& e) { return rows_.contains(e.id); });
  if (only_records) {
    // Every row is a record's: take them all at once rather than one by one.
    qDeleteAll(invisibleRootItem()->takeChildren());
    rows_.clear();
  } else {
    for (const auto& e : items) delete rows_.take(e.id);
  }
  if (!ui_only) {
    items.clear();
    index_.clear();
    text_widths_.assign(headings.size(), 0);
  }
}

std::optional<Record> MTreeview::get_selected() const {
  const auto selected = selectedItems();
  if (selected.isEmpty()) return std::nullopt;
  const auto* e = entry(selected.front()->data(0, Qt::UserRole).toString());
  if (!e) return std::nullopt;
  return e->item;
}

QList<Record> MTreeview::displayed() const {
  QList<Record> records;
  for (int i = 0; i < topLevelItemCount(); ++i) {
    const auto* e = entry(topLevelItem(i)->data(0, Qt::UserRole).toString());
    if (e) records.push_back(e->item);
  }
  return records;
}

void MTreeview::sort_items() {
  std::vector<const Entry*> order;
  order.reserve(items.size());
  for (const auto& e : items) order.push_back(&e);

  if (sort_by.isEmpty() || sort_order.isEmpty()) {
    sort_by.clear();
  } else {
    const auto cast = sort_key_cast.value(sort_by);
    std::vector<std::pair<QVariant, const Entry*>> keyed;
    keyed.reserve(order.size());
    for (const auto* e : order) {
      const QVariant value = e->item.value(sort_by);
      keyed.emplace_back(cast ? cast(value) : value, e);
    }
    // Both directions are stable: equal keys keep their order of addition.
    const bool descending = sort_order == QLatin1String("descending");
    std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
      const int c = compare_values(a.first, b.first);
      return descending ? c > 0 : c < 0;
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
  }

  // Re-lay all rows in one go: the records' rows first, in order, then rows
  // added with ui_only, which have no record, in their current order.
  QTreeWidgetItem* const current = currentItem();
  const auto selected = selectedItems();
  QList<QTreeWidgetItem*> all = invisibleRootItem()->takeChildren();
  QList<QTreeWidgetItem*> laid;
  laid.reserve(all.size());
  for (const auto* e : order) laid.push_back(rows_.value(e->id));
  for (auto* row : all)
    if (!entry(row->data(0, Qt::UserRole).toString())) laid.push_back(row);
  addTopLevelItems(laid);
  // Moving rows is not a change of selection.
  const QSignalBlocker block(selectionModel());
  if (current) setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
  for (auto* row : selected) row->setSelected(true);
}

void MTreeview::sort(const QString& name) {
  const int column = column_of(name);
  if (column < 0) return;
  QString order;
  if (name == sort_by) {
    order = SORT_ORDER_OPTIONS().value(sort_order).next;
  } else if (sort_by.isEmpty()) {
    order = QStringLiteral("ascending");
  } else {
    const int previous = column_of(sort_by);
    if (previous >= 0) {
      QString text = headerItem()->text(previous);
      text.chop(2);
      headerItem()->setText(previous, text);
    }
    order = QStringLiteral("ascending");
  }
  sort_by = name;
  sort_order = order;
  if (order.isEmpty()) sort_by.clear();
  sort_items();
  headerItem()->setText(column, headings[column].text + SORT_ORDER_OPTIONS().value(order).suffix);
}

void MTreeview::_on_item_click(const QString& id, const QPoint& global_pos) {
  if (!on_item_click) return;
  const auto* e = entry(id);
  last_clicked_item = e ? std::optional<Record>(e->item) : std::nullopt;
  on_item_click(last_clicked_item, global_pos);
}

void MTreeview::mousePressEvent(QMouseEvent* event) {
  // A right click reports its row and leaves the selection as it is.
  if (event->button() == Qt::RightButton) {
    if (auto* row = itemAt(event->position().toPoint()))
      _on_item_click(row->data(0, Qt::UserRole).toString(), event->globalPosition().toPoint());
    event->accept();
    return;
  }
  QTreeWidget::mousePressEvent(event);
}

void MTreeview::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) {
    event->accept();
    return;
  }
  QTreeWidget::mouseDoubleClickEvent(event);
}

void MTreeview::contextMenuEvent(QContextMenuEvent* event) {
  // The menu key acts on the current row, so the menu is reachable without a mouse.
  if (event->reason() == QContextMenuEvent::Keyboard) {
    if (auto* row = currentItem()) {
      const QRect rect = visualItemRect(row);
      _on_item_click(row->data(0, Qt::UserRole).toString(), viewport()->mapToGlobal(rect.bottomLeft()));
    }
  }
  event->accept();
}

// ---------------------------------------------------------------- Modal

QPoint Modal::centred_position(const QRect& parent_geometry, QSize size) {
  // Half-way positions round to the even pixel.
  const double x = parent_geometry.x() + (parent_geometry.width() - size.width()) / 2.0;
  const double y = parent_geometry.y() + (parent_geometry.height() - size.height()) / 2.0;
  return {static_cast<int>(std::nearbyint(x)), static_cast<int>(std::nearbyint(y))};
}

Modal::Modal(QWidget* parent, const std::optional<QString>& title, const QString& text,
             const std::vector<Action>& actions, const std::optional<Icon>& icon, QSize size)
    : QDialog(parent), actions_(actions) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  // Without a visible parent the dialog stands alone rather than above it.
  if (parent && !parent->isVisible()) setParent(nullptr, windowFlags());
  if (title) setWindowTitle(*title);
  setMaximumSize(size);
  setFocusPolicy(Qt::StrongFocus);

  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->setSizeConstraint(QLayout::SetFixedSize);  // not resizable; sized by content

  auto* body = new QFrame(this);
  body->setObjectName(QStringLiteral("body"));
  body->setAutoFillBackground(true);
  QPalette white = body->palette();
  white.setColor(QPalette::Window, Qt::white);
  body->setPalette(white);
  auto* body_layout = new QVBoxLayout(body);
  body_layout->setContentsMargins(25, 10, 25, 10);
  auto* label = new QLabel(text, body);
  label->setObjectName(QStringLiteral("text"));
  // The text may hold what a user typed (a host name): never read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label->setWordWrap(true);
  // Wrap at the dialog's width less the body's padding; shorter texts keep their width.
  const int wrap = std::max(1, size.width() - 50);
  const QFontMetrics metrics(label->font());
  int natural = 0;
  for (const auto& line : text.split(u'\n')) natural = std::max(natural, metrics.horizontalAdvance(line));
  label->setFixedWidth(std::min(natural + 1, wrap));
  body_layout->addWidget(label);
  layout->addWidget(body, 0, 0);
  layout->setRowStretch(0, 1);

  auto* box = new QFrame(this);
  auto* box_layout = new QHBoxLayout(box);
  box_layout->setContentsMargins(10, 10, 10, 10);
  box_layout->setSpacing(10);  // 5 pixels on each side of every button
  box_layout->addStretch(1);
  QWidget* initial_focus = this;
  for (std::size_t i = 0; i < actions_.size(); ++i) {
    auto* button = new QPushButton(actions_[i].text, box);
    button->setObjectName(QStringLiteral("action%1").arg(i));
    // Return is ours (the focused button), not the dialog's default button.
    button->setAutoDefault(false);
    button->setDefault(false);
    connect(button, &QPushButton::clicked, this, [this, i] {
      if (actions_[i].command) actions_[i].command(*this);
    });
    box_layout->addWidget(button);
    if (actions_[i].is_default) initial_focus = button;
  }
  layout->addWidget(box, 1, 0, Qt::AlignRight | Qt::AlignBottom);

  if (parentWidget()) {
    auto* p = parentWidget()->window();
    move(centred_position(QRect(p->mapToGlobal(QPoint(0, 0)), p->size()), size));
  }
  if (icon) set_icon(this, icon->first, icon->second.isEmpty() ? std::nullopt : std::optional<QString>(icon->second));

  setWindowModality(Qt::ApplicationModal);
  initial_focus->setFocus(Qt::OtherFocusReason);
  exec();
}

void Modal::run_focused_action() {
  auto* focused = focusWidget();
  if (!focused || focused == this) return;
  if (!focused->objectName().contains(QLatin1String("action"))) return;
  if (auto* button = qobject_cast<QPushButton*>(focused)) button->click();
}

void Modal::hide() {
  QDialog::hide();
  QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void Modal::close() {
  if (auto* p = parentWidget()) p->window()->activateWindow();
  done(QDialog::Rejected);
}

void Modal::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      run_focused_action();
      event->accept();
      return;
    case Qt::Key_Escape:
      close();
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void Modal::closeEvent(QCloseEvent* event) {
  // The window's close button.
  if (auto* p = parentWidget()) p->window()->activateWindow();
  QDialog::closeEvent(event);
}

// ---------------------------------------------------------------- ScrollablePanel

ScrollablePanel::ScrollablePanel(QWidget* master) : QFrame(master) {
  setFrameShape(QFrame::NoFrame);
  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(0, 5, 0, 5);
  layout->setSpacing(0);

  canvas = new QScrollArea(this);
  canvas->setFrameShape(QFrame::NoFrame);
  canvas->setFocusPolicy(Qt::NoFocus);
  canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The inner frame always spans the visible width; its height is its content's.
  canvas->setWidgetResizable(true);
  scrollbar = canvas->verticalScrollBar();

  scrollable_frame = new QFrame;
  scrollable_frame->setObjectName(QStringLiteral("scrollable_frame"));
  grid = new QGridLayout(scrollable_frame);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setAlignment(Qt::AlignTop);
  canvas->setWidget(scrollable_frame);
  layout->addWidget(canvas, 0, 0);
  layout->setRowStretch(0, 1);
  layout->setColumnStretch(0, 1);

  // Wheel events over the inner frame and its rows reach the viewport; the
  // panel under the pointer is the one that scrolls.
  canvas->viewport()->installEventFilter(this);
}

bool ScrollablePanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == canvas->viewport() && event->type() == QEvent::Wheel) {
    _on_mousewheel(static_cast<QWheelEvent*>(event));
    return true;
  }
  if (watched == canvas->viewport() && event->type() == QEvent::Resize) {
    // One scroll unit is a tenth of the visible height.
    scrollbar->setSingleStep(std::max(1, canvas->viewport()->height() / 10));
  }
  return QFrame::eventFilter(watched, event);
}

void ScrollablePanel::_on_mousewheel(QWheelEvent* event) {
  event->accept();
  if (scrollbar->maximum() <= scrollbar->minimum()) {  // everything is visible
    wheel_gathered_ = 0;
    return;
  }
  // One notch (120) is one step. Touchpads and fine wheels send small deltas: they are added
  // up, one step per 120 gathered. A turn the other way starts afresh. Positive deltas scroll up.
  const int delta = event->angleDelta().y();
  if ((delta > 0 && wheel_gathered_ < 0) || (delta < 0 && wheel_gathered_ > 0)) wheel_gathered_ = 0;
  wheel_gathered_ += delta;
  const int step = -(wheel_gathered_ / 120);
  wheel_gathered_ %= 120;
  if (step != 0) scrollbar->setValue(scrollbar->value() + step * scrollbar->singleStep());
}

bool ScrollablePanel::is_scrolled_to_bottom() const {
  return scrollbar->value() >= scrollbar->maximum();
}

void ScrollablePanel::scroll_to_bottom() {
  // New rows may not be laid out yet; settle the inner frame first so the
  // end of the content is known.
  grid->activate();
  QEvent layout_request(QEvent::LayoutRequest);
  QApplication::sendEvent(canvas, &layout_request);
  if (!is_scrolled_to_bottom()) scrollbar->setValue(scrollbar->maximum());
}

}  // namespace qtutils

// The meta-object code of the header's classes, compiled with this file.
#include "moc_widgets.cpp"
