// The scrollable panel: wheel steps, content that fits, the inner frame's
// width, following the bottom, and which of two panels the wheel scrolls.
#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

#include "gui_test.hpp"
#include "qtutils/widgets.hpp"

using qtutils::ScrollablePanel;

namespace {

void add_rows(ScrollablePanel& panel, int n) {
  for (int i = 0; i < n; ++i) {
    const int row = panel.grid->rowCount();
    auto* label = new QLabel(QString("Task %1").arg(row), panel.scrollable_frame);
    label->setMinimumHeight(30);
    panel.grid->addWidget(label, row, 0);
  }
}

// A wheel turn at a point of `top`, delivered the way the window system
// delivers it: to the widget under the pointer, then up to its parents.
void wheel(QWidget& top, QPoint at, int delta) {
  QWidget* target = top.childAt(at);
  if (!target) target = &top;
  const QPoint local = target->mapFrom(&top, at);
  QWheelEvent event(local, top.mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QSpontaneKeyEvent::setSpontaneous(&event);
  qApp->notify(target, &event);
}

QPoint centre_of(QWidget& top, QWidget& w) { return w.mapTo(&top, w.rect().center()); }

}  // namespace

class TestScrollablePanel : public QObject {
  Q_OBJECT

 private slots:
  void content_that_fits_ignores_the_wheel() {
    QWidget top;
    auto* layout = new QVBoxLayout(&top);
    auto* panel = new ScrollablePanel(&top);
    layout->addWidget(panel);
    add_rows(*panel, 2);
    top.resize(300, 400);
    top.show();
    QVERIFY(QTest::qWaitForWindowExposed(&top));
    QVERIFY(panel->is_scrolled_to_bottom());
    wheel(top, centre_of(top, *panel), -120);
    QCOMPARE(panel->scrollbar->value(), 0);
    QVERIFY(panel->is_scrolled_to_bottom());
    // The inner frame spans the visible width.
    QCOMPARE(panel->scrollable_frame->width(), panel->canvas->viewport()->width());
    top.resize(500, 400);
    QTRY_COMPARE(panel->scrollable_frame->width(), panel->canvas->viewport()->width());
  }

  // Wheel events one after the other, and the units they scroll in all. Touchpads and fine
  // wheels send deltas below a notch's 120: they add up.
  void wheel_notches_scroll_whole_units_data() {
    QTest::addColumn<QList<int>>("deltas");
    QTest::addColumn<int>("units");
    QTest::newRow("one notch up") << QList<int>{120} << -1;
    QTest::newRow("two notches down") << QList<int>{-240} << 2;
    QTest::newRow("less than a notch") << QList<int>{60} << 0;
    QTest::newRow("one and a half notches") << QList<int>{-180} << 1;
    QTest::newRow("touchpad: three thirds of a notch") << QList<int>{40, 40, 40} << -1;
    QTest::newRow("fine wheel: eight quarter notches down") << QList<int>{-30, -30, -30, -30, -30, -30, -30, -30} << 2;
    QTest::newRow("what is left counts towards the next step") << QList<int>{-180, -60} << 2;
    QTest::newRow("a turn back starts afresh") << QList<int>{-100, 100, 20} << -1;
  }
  void wheel_notches_scroll_whole_units() {
    QFETCH(QList<int>, deltas);
    QFETCH(int, units);
    QWidget top;
    auto* layout = new QVBoxLayout(&top);
    auto* panel = new ScrollablePanel(&top);
    layout->addWidget(panel);
    add_rows(*panel, 40);
    top.resize(300, 300);
    top.show();
    QVERIFY(QTest::qWaitForWindowExposed(&top));
    QTRY_VERIFY(panel->scrollbar->maximum() > 0);
    QVERIFY(!panel->is_scrolled_to_bottom());
    const int unit = panel->scrollbar->singleStep();
    QVERIFY(unit > 1);
    panel->scrollbar->setValue(5 * unit);
    // Over a row of the inner frame: the row passes the wheel on to the panel.
    const QPoint over_row = centre_of(top, *panel->canvas->viewport());
    QVERIFY(qobject_cast<QLabel*>(top.childAt(over_row)));
    for (const int delta : deltas) wheel(top, over_row, delta);
    QCOMPARE(panel->scrollbar->value(), (5 + units) * unit);
  }

  void two_panels_scroll_only_the_one_under_the_pointer() {
    QWidget top;
    auto* layout = new QVBoxLayout(&top);
    auto* a = new ScrollablePanel(&top);
    auto* gap = new QLabel("between", &top);
    gap->setMinimumHeight(40);
    auto* b = new ScrollablePanel(&top);
    layout->addWidget(a);
    layout->addWidget(gap);
    layout->addWidget(b);
    add_rows(*a, 30);
    add_rows(*b, 30);
    top.resize(300, 500);
    top.show();
    QVERIFY(QTest::qWaitForWindowExposed(&top));
    QTRY_VERIFY(a->scrollbar->maximum() > 0 && b->scrollbar->maximum() > 0);

    wheel(top, centre_of(top, *a), -120);
    QCOMPARE(a->scrollbar->value(), a->scrollbar->singleStep());
    QCOMPARE(b->scrollbar->value(), 0);
    wheel(top, centre_of(top, *b), -240);
    QCOMPARE(a->scrollbar->value(), a->scrollbar->singleStep());
    QCOMPARE(b->scrollbar->value(), 2 * b->scrollbar->singleStep());
    wheel(top, centre_of(top, *gap), 120);
    QCOMPARE(a->scrollbar->value(), a->scrollbar->singleStep());
    QCOMPARE(b->scrollbar->value(), 2 * b->scrollbar->singleStep());
  }

  void new_rows_are_followed_only_from_the_bottom() {
    QWidget top;
    auto* layout = new QVBoxLayout(&top);
    auto* panel = new ScrollablePanel(&top);
    layout->addWidget(panel);
    top.resize(300, 300);
    top.show();
    QVERIFY(QTest::qWaitForWindowExposed(&top));

    // The way the flasher adds its rows: ask first, follow when idle.
    auto add_followed = [&] {
      const bool was_at_bottom = panel->is_scrolled_to_bottom();
      add_rows(*panel, 1);
      if (was_at_bottom) QTimer::singleShot(0, panel, [panel] { panel->scroll_to_bottom(); });
      QTest::qWait(20);
    };
    for (int i = 0; i < 30; ++i) add_followed();
    QVERIFY(panel->scrollbar->maximum() > 0);
    QCOMPARE(panel->scrollbar->value(), panel->scrollbar->maximum());
    QVERIFY(panel->is_scrolled_to_bottom());

    // Scrolled up by the user: new rows do not pull the view down.
    panel->scrollbar->setValue(0);
    add_followed();
    add_followed();
    QCOMPARE(panel->scrollbar->value(), 0);
    QVERIFY(!panel->is_scrolled_to_bottom());
    panel->scroll_to_bottom();
    QVERIFY(panel->is_scrolled_to_bottom());
  }
};

ZQ_GUI_TEST(TestScrollablePanel, "test_scrollable_panel")
#include "test_scrollable_panel.moc"
