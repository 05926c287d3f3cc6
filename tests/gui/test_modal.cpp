// The blocking dialog: initial focus, Return and Escape, placement over its parent.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "gui_test.hpp"
#include "qtutils/widgets.hpp"
#include "when_open.hpp"

using qtutils::Modal;


class TestModal : public QObject {
  Q_OBJECT

 private slots:
  void focus_starts_on_the_default_and_return_presses_it() {
    QStringList pressed;
    // Returns a callback that records its name and closes the dialog only when asked. The pressed
    // list is captured by reference, while name and closes are captured by value because the outer
    // lambda's parameters are gone once it returns.
    auto action = [&](const QString& name, bool closes) {
      return [&pressed, name, closes](Modal& m) {
        pressed << name;
        if (closes) m.close();
      };
    };
    QString focused;
    // Registered before the constructor, because the constructor does not return until the dialog
    // has closed, so the checks have to run inside this callback.
    when_open<Modal>([&](Modal& m) {
      // If nothing had the focus, the name stays empty and the comparison below fails instead of
      // reading through a null pointer.
      focused = m.focusWidget() ? m.focusWidget()->objectName() : QString();
      QTest::keyClick(m.focusWidget(), Qt::Key_Return);
    });
    Modal modal(nullptr, QString("ZQTools"), "A new firmware is available.",
                {{"View changelog", action("changelog", false)},
                 {"Flash", action("flash", true), true},
                 {"Cancel", action("cancel", true)}});
    // The constructor has returned: the dialog was closed by the default action.
    QCOMPARE(focused, QString("action1"));
    // Only the default fired: "View changelog", which does not close, was never pressed.
    QCOMPARE(pressed, QStringList{"flash"});
    QVERIFY(!modal.isVisible());
    QCOMPARE(modal.findChild<QPushButton*>("action0")->text(), QString("View changelog"));
    QCOMPARE(modal.findChild<QPushButton*>("action2")->text(), QString("Cancel"));
    QCOMPARE(modal.windowTitle(), QString("ZQTools"));
  }

  void escape_closes_without_pressing_anything() {
    int pressed = 0;
    when_open<Modal>([](Modal& m) { QTest::keyClick(m.focusWidget(), Qt::Key_Escape); });
    // With no title given, Escape still closes the dialog, and the default's counter stays at
    // zero.
    Modal modal(nullptr, std::nullopt, "text", {{"Flash", [&](Modal&) { ++pressed; }, true}});
    QCOMPARE(pressed, 0);
    QVERIFY(!modal.isVisible());
  }

  void return_without_a_default_does_nothing() {
    int pressed = 0;
    bool open_after_return = false;
    when_open<Modal>([&](Modal& m) {
      // Without a default button, the dialog itself holds the focus, so Return reaches no button.
      QCOMPARE(m.focusWidget(), static_cast<QWidget*>(&m));
      QTest::keyClick(&m, Qt::Key_Return);
      // Lets any queued close run before the visibility check, so a late close would still be
      // caught.
      QTest::qWait(20);
      open_after_return = m.isVisible();
      // Tab moves the focus to a button; now Return presses it.
      QTest::keyClick(&m, Qt::Key_Tab);
      QTest::keyClick(m.focusWidget(), Qt::Key_Return);
    });
    Modal modal(nullptr, std::nullopt, "text",
                {{"One", [&](Modal& m) { ++pressed, m.close(); }}, {"Two", [&](Modal& m) { pressed += 10, m.close(); }}});
    QVERIFY(open_after_return);
    // The two buttons add different amounts, so exactly one press shows as 1 or 10; either button
    // may take the focus from Tab.
    QVERIFY(pressed == 1 || pressed == 10);
  }

  void placement_centres_the_size_over_the_parent_data() {
    QTest::addColumn<QRect>("parent");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("expected");
    // Each axis is parent origin plus half the spare room: x = 100 + (1048 - 400) / 2 = 424 and y
    // = 100 + (442 - 200) / 2 = 221.
    QTest::newRow("window at 100,100") << QRect(100, 100, 1048, 442) << QSize(400, 200) << QPoint(424, 221);
    // (1049 - 400) / 2 = 324.5 rounds to 324 and (443 - 200) / 2 = 121.5 rounds to 122, both to
    // the even neighbour.
    QTest::newRow("half pixels round to even") << QRect(0, 0, 1049, 443) << QSize(400, 200) << QPoint(324, 122);
    // Nothing is clamped: 10 + (200 - 400) / 2 = -90 and 10 + (100 - 200) / 2 = -40.
    QTest::newRow("parent smaller than dialog") << QRect(10, 10, 200, 100) << QSize(400, 200) << QPoint(-90, -40);
  }
  void placement_centres_the_size_over_the_parent() {
    QFETCH(QRect, parent);
    QFETCH(QSize, size);
    QFETCH(QPoint, expected);
    QCOMPARE(Modal::centred_position(parent, size), expected);
  }

  void opens_over_its_parent_within_its_size() {
    QWidget parent;
    parent.setGeometry(100, 100, 1048, 442);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QPoint at;
    QSize size;
    bool label_fits = false;
    bool has_icon = false;
    when_open<Modal>([&](Modal& m) {
      has_icon = !m.windowIcon().isNull();
      at = m.pos();
      size = m.size();
      auto* label = m.findChild<QLabel*>("text");
      // The label must stay within 350 pixels and be tall enough to show all of its wrapped text
      // at that width.
      label_fits = label->width() <= 400 - 50 && label->height() >= label->heightForWidth(label->width());
      m.close();
    });
    const QString long_text = QString("Firmware 2.7 is available for this device. ").repeated(4);
    // "Flash" is the default but has an empty callback; the when_open callback is what closes the
    // dialog.
    Modal modal(&parent, QString("ZQTools"), long_text, {{"Flash", {}, true}, {"Cancel", [](Modal& m) { m.close(); }}},
                Modal::Icon{"assets/icon.ico", "assets/icon.png"});
    QVERIFY(has_icon);
    // The shown dialog lands where the first placement row puts it, over a parent with the same
    // geometry.
    QCOMPARE(at, QPoint(424, 221));
    QVERIFY2(size.width() <= 400 && size.height() <= 200, qPrintable(QString("%1x%2").arg(size.width()).arg(size.height())));
    QVERIFY(label_fits);
  }
};

ZQ_GUI_TEST(TestModal, "test_modal")
#include "test_modal.moc"
