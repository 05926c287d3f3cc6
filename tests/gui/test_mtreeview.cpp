// The sortable list: heading clicks, stable sorts, key conversions, rows
// rebuilt under a sort, right clicks and the selection.
#include <QHeaderView>
#include <QSignalSpy>
#include <QTest>

#include "gui_test.hpp"
#include "qtutils/widgets.hpp"

using qtutils::MTreeview;
using qtutils::Record;

namespace {

// Suffixes that the view adds to a heading's text to mark the sort direction.
const QString UP = QStringLiteral(" \u2191");
const QString DOWN = QStringLiteral(" \u2193");

// Builds one record whose three keys match the keys of the headings that make() sets.
Record rec(const QString& ip, const QString& name, int n = 0) {
  return {{"ip", ip}, {"name", name}, {"n", n}};
}

// Reads the records that displayed() returns, in order. The shown() helper below reads the texts
// of the widget's items instead.
QStringList column(const MTreeview& view, const QString& key) {
  QStringList out;
  for (const auto& r : view.displayed()) out << r.value(key).toString();
  return out;
}

// The texts the rows show in one column, top to bottom.
QStringList shown(const MTreeview& view, int col) {
  QStringList out;
  for (int i = 0; i < view.topLevelItemCount(); ++i) out << view.topLevelItem(i)->text(col);
  return out;
}

}  // namespace

class TestMTreeview : public QObject {
  Q_OBJECT

  std::unique_ptr<MTreeview> make(MTreeview::Options options = {}) {
    // Only the "ip" heading gets a width of 100 and an alignment; "name" and "n" give just a key
    // and a title.
    auto view = std::make_unique<MTreeview>(nullptr, std::move(options));
    view->set_headings({{"ip", "IP address", 100, Qt::AlignLeft, false}, {"name", "Name"}, {"n", "N"}});
    view->resize(400, 300);
    view->show();
    // qFatal rather than QVERIFY, because QVERIFY returns void and cannot be used in a function
    // that returns a pointer.
    if (!QTest::qWaitForWindowExposed(view.get())) qFatal("window not exposed");
    return view;
  }

  static void click_heading(MTreeview& view, int section) {
    auto* h = view.header();
    // Clicks the middle of the section in header viewport coordinates, which
    // sectionViewportPosition gives even after horizontal scrolling.
    const QPoint at(h->sectionViewportPosition(section) + h->sectionSize(section) / 2, h->height() / 2);
    QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, at);
  }

  static QPoint row_point(MTreeview& view, int row) {
    // Centre of the row in viewport coordinates, which is what a mouse click on the viewport
    // expects.
    return view.visualItemRect(view.topLevelItem(row)).center();
  }

 private slots:
  // Extra width goes first to a stretching column whose text is cut short,
  // then in equal shares; the columns never outgrow the view.
  void spare_width_goes_to_the_column_whose_text_is_cut() {
    auto view = make();
    const QString name = QStringLiteral("Energy-Meter Boiler Room North");
    view->add_items({rec("10.0.0.1", name, 1), rec("10.0.0.2", "x", 2)});
    const int text = QFontMetrics(view->font()).horizontalAdvance(name);
    // The width left over beside the first column, whose width is set to 100.
    const int spare = view->viewport()->width() - view->columnWidth(0);
    // Checks the test's premise: at 400 pixels the name and the N heading both fit in the spare
    // width.
    QVERIFY2(text + 8 < spare - 40, "the view is wide enough for the name and the N heading");
    QVERIFY(view->columnWidth(1) >= text + 8);
    QVERIFY(view->columnWidth(2) >= QFontMetrics(view->header()->font()).horizontalAdvance("N" + UP));
    // The three column widths add up exactly to the viewport width, with no gap and no overflow.
    QCOMPARE(view->columnWidth(0) + view->columnWidth(1) + view->columnWidth(2), view->viewport()->width());

    // Narrower than the texts: the name takes what is spare and no more.
    view->resize(250, 300);
    // Gives the view time to handle the resize before the widths are read.
    QTest::qWait(10);
    QVERIFY(view->columnWidth(1) < text + 8);
    QCOMPARE(view->columnWidth(0) + view->columnWidth(1) + view->columnWidth(2), view->viewport()->width());

    // Cleared, no text claims the spare width any more.
    view->resize(400, 300);
    view->clear();
    // Called explicitly after clear, so the widths are recomputed with no rows present.
    view->fit_columns();
    QVERIFY(view->columnWidth(1) < text + 8);
  }

  void heading_clicks_cycle_ascending_descending_unsorted() {
    auto view = make();
    // Names chosen so that a mix of capitals, small letters and embedded numbers shows a plain
    // character-code comparison.
    view->add_items({rec("1", "b"), rec("2", "C"), rec("3", "a"), rec("4", "Node10"), rec("5", "Node9")});
    const QStringList added{"b", "C", "a", "Node10", "Node9"};

    click_heading(*view, 1);
    QCOMPARE(view->sort_by, QString("name"));
    QCOMPARE(view->sort_order, QString("ascending"));
    QCOMPARE(view->headerItem()->text(1), "Name" + UP);
    // Character codes: capitals before small letters, Node10 before Node9.
    QCOMPARE(shown(*view, 1), (QStringList{"C", "Node10", "Node9", "a", "b"}));

    click_heading(*view, 1);
    QCOMPARE(view->sort_order, QString("descending"));
    QCOMPARE(view->headerItem()->text(1), "Name" + DOWN);
    // Descending is the exact reverse of the ascending order.
    QCOMPARE(shown(*view, 1), (QStringList{"b", "a", "Node9", "Node10", "C"}));

    click_heading(*view, 1);
    QCOMPARE(view->sort_by, QString());
    QCOMPARE(view->sort_order, QString());
    QCOMPARE(view->headerItem()->text(1), QString("Name"));
    QCOMPARE(shown(*view, 1), added);
    // The records keep their order of addition throughout.
    QStringList in_items;
    // Each entry of items keeps its record in the item member.
    for (const auto& e : view->items) in_items << e.item.value("name").toString();
    QCOMPARE(in_items, added);
  }

  void another_column_takes_over_the_arrow() {
    auto view = make();
    view->add_items({rec("3", "x", 2), rec("1", "z", 1), rec("2", "y", 3)});
    // Two sorts on one key step it to descending, the same way two heading clicks do.
    view->sort("name");
    view->sort("name");  // descending
    QCOMPARE(view->headerItem()->text(1), "Name" + DOWN);
    // A new key starts ascending, and the old heading loses its arrow.
    view->sort("ip");
    QCOMPARE(view->headerItem()->text(1), QString("Name"));
    QCOMPARE(view->headerItem()->text(0), "IP address" + UP);
    QCOMPARE(view->sort_by, QString("ip"));
    QCOMPARE(view->sort_order, QString("ascending"));
    QCOMPARE(shown(*view, 0), (QStringList{"1", "2", "3"}));
    // An unknown key is ignored and leaves the sort key, the order and the arrow as they were.
    view->sort("no-such-column");
    QCOMPARE(view->sort_by, QString("ip"));
    QCOMPARE(view->headerItem()->text(0), "IP address" + UP);
  }

  void equal_keys_keep_their_order_both_ways() {
    auto view = make();
    view->add_items({rec("a1", "x", 2), rec("b1", "x", 1), rec("a2", "x", 2), rec("b2", "x", 1), rec("a3", "x", 2)});
    // The a rows have n = 2 and the b rows have n = 1. Ascending puts the b rows first, each group
    // in the order it was added.
    view->sort("n");
    QCOMPARE(column(*view, "ip"), (QStringList{"b1", "b2", "a1", "a2", "a3"}));
    view->sort("n");
    // Descending keeps each group in the order it was added. It is a3, a2, a1, b2, b1 only if the
    // ascending list were simply reversed.
    QCOMPARE(column(*view, "ip"), (QStringList{"a1", "a2", "a3", "b1", "b2"}));
    // A new key starts ascending again. Every name is "x", so the rows stay in their order of
    // addition.
    view->sort("name");  // all keys equal
    QCOMPARE(column(*view, "ip"), (QStringList{"a1", "b1", "a2", "b2", "a3"}));
    view->sort("name");
    QCOMPARE(column(*view, "ip"), (QStringList{"a1", "b1", "a2", "b2", "a3"}));
  }

  void ip_conversion_orders_addresses_numerically_data() {
    QTest::addColumn<bool>("convert");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("address order") << true
                                   << QStringList{"10.0.0.2", "192.168.1.9", "192.168.1.10", "192.168.2.1", "n/a"};
    QTest::newRow("text order") << false
                                << QStringList{"10.0.0.2", "192.168.1.10", "192.168.1.9", "192.168.2.1", "n/a"};
  }
  void ip_conversion_orders_addresses_numerically() {
    QFETCH(bool, convert);
    QFETCH(QStringList, expected);
    MTreeview::Options options;
    // The cast is registered for the "ip" key only; other columns still sort as text.
    if (convert) options.sort_key_cast.insert("ip", &MTreeview::ip_address_key);
    auto view = make(std::move(options));
    view->add_items({rec("192.168.1.10", "a"), rec("n/a", "b"), rec("192.168.2.1", "c"), rec("192.168.1.9", "d"),
                     rec("10.0.0.2", "e")});
    view->sort("ip");
    QCOMPARE(shown(*view, 0), expected);
  }

  void restored_sort_shows_its_arrow_and_survives_a_filtered_rebuild() {
    MTreeview::Options options;
    options.sort_by = "ip";
    options.sort_order = "descending";
    options.sort_key_cast.insert("ip", &MTreeview::ip_address_key);
    auto view = make(std::move(options));
    // The sort key and order from the options already show an arrow before any rows exist.
    QCOMPARE(view->headerItem()->text(0), "IP address" + DOWN);
    const QList<Record> all{rec("10.0.0.9", "keep"), rec("10.0.0.10", "drop"), rec("10.0.0.100", "keep"),
                            rec("10.0.0.8", "keep")};
    view->add_items(all);
    // Applies the stored sort to the rows that were just added.
    view->sort_items();
    QCOMPARE(shown(*view, 0), (QStringList{"10.0.0.100", "10.0.0.10", "10.0.0.9", "10.0.0.8"}));

    view->topLevelItem(0)->setSelected(true);
    view->clear();
    // clear also drops the selection, so a stale selected item does not remain.
    QVERIFY(view->selectedItems().isEmpty());
    QCOMPARE(view->topLevelItemCount(), 0);
    QList<Record> subset;
    for (const auto& r : all)
      if (r.value("name") == "keep") subset << r;
    view->add_items(subset);
    // Rebuilt from the filtered subset under the same stored sort, the same way the full list was
    // built.
    view->sort_items();
    QCOMPARE(view->sort_by, QString("ip"));
    QCOMPARE(view->sort_order, QString("descending"));
    QCOMPARE(shown(*view, 0), (QStringList{"10.0.0.100", "10.0.0.9", "10.0.0.8"}));
    QCOMPARE(view->headerItem()->text(0), "IP address" + DOWN);
  }

  void ui_only_rows_have_no_record_and_outlive_clear() {
    auto view = make();
    view->add_item(rec("1", "real"));
    // The second argument true makes a ui-only row: it is shown, but no record is added to items.
    view->add_item(rec("2", "display"), true);
    QCOMPARE(view->items.size(), std::size_t{1});
    QCOMPARE(view->topLevelItemCount(), 2);
    view->clear();
    // Plain clear removes the record rows and keeps the ui-only row.
    QCOMPARE(shown(*view, 1), QStringList{"display"});
    view->topLevelItem(0)->setSelected(true);
    // Selecting a ui-only row gives no record.
    QVERIFY(!view->get_selected().has_value());

    // clear with ui_only removes the rows and keeps the records.
    view->add_items({rec("3", "a"), rec("4", "b")});
    view->clear(true);
    QCOMPARE(view->items.size(), std::size_t{2});
    // The ui-only row also survives clear(true); only the record rows leave the widget.
    QCOMPARE(shown(*view, 1), QStringList{"display"});
    view->add_item(rec("5", "shown only"), true);
    view->clear();
    // Plain clear empties the records but keeps both ui-only rows on screen.
    QVERIFY(view->items.empty());
    QCOMPARE(shown(*view, 1), (QStringList{"display", "shown only"}));
  }

  void right_click_reports_its_row_and_leaves_the_selection() {
    std::vector<std::pair<std::optional<Record>, QPoint>> calls;
    MTreeview::Options options;
    options.on_item_click = [&](const std::optional<Record>& r, const QPoint& at) { calls.emplace_back(r, at); };
    auto view = make(std::move(options));
    view->add_items({rec("1", "first"), rec("2", "second"), rec("3", "third")});
    QVERIFY(!view->get_selected().has_value());

    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, row_point(*view, 0));
    QCOMPARE(view->get_selected()->value("name").toString(), QString("first"));
    // The spy is created after the left click, so it counts only later selection changes.
    QSignalSpy selection(view->selectionModel(), &QItemSelectionModel::selectionChanged);

    const QPoint at = row_point(*view, 2);
    QTest::mouseClick(view->viewport(), Qt::RightButton, {}, at);
    QCOMPARE(calls.size(), std::size_t{1});
    QCOMPARE(calls[0].first->value("name").toString(), QString("third"));
    // The reported point is global, mapped from the viewport point that was clicked.
    QCOMPARE(calls[0].second, view->viewport()->mapToGlobal(at));
    // The record under a right click is kept in last_clicked_item, but the selection stays on the
    // left-clicked row.
    QCOMPARE(view->last_clicked_item->value("name").toString(), QString("third"));
    QCOMPARE(view->get_selected()->value("name").toString(), QString("first"));
    QCOMPARE(selection.count(), 0);

    // Below the last row there is nothing to report.
    QTest::mouseClick(view->viewport(), Qt::RightButton, {}, QPoint(5, view->viewport()->height() - 3));
    QCOMPARE(calls.size(), std::size_t{1});
  }

  void right_click_without_a_callback_changes_nothing() {
    auto view = make();
    view->add_items({rec("1", "first"), rec("2", "second")});
    QTest::mouseClick(view->viewport(), Qt::RightButton, {}, row_point(*view, 1));
    // With no on_item_click callback, a right click records no item and selects nothing.
    QVERIFY(!view->last_clicked_item.has_value());
    QVERIFY(view->selectedItems().isEmpty());
  }

  void sorting_keeps_the_selected_row_selected() {
    auto view = make();
    view->add_items({rec("1", "b"), rec("2", "a"), rec("3", "c")});
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, row_point(*view, 0));
    // Ascending order is a, b, c, so the selected "b" moves from row 0 to row 1.
    view->sort("name");
    QCOMPARE(view->get_selected()->value("name").toString(), QString("b"));
    QCOMPARE(view->selectedItems().size(), 1);
    // The selection follows the record to its new row rather than staying on row 0.
    QCOMPARE(view->selectedItems().front(), view->topLevelItem(1));
  }
};

ZQ_GUI_TEST(TestMTreeview, "test_mtreeview")
#include "test_mtreeview.moc"
