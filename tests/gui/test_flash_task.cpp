// Flash tasks and their rows without a device: numbering, details, the finish rules, what the
// progress reports do to the bar, the status colours and the boxes.
#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "gui_test.hpp"
#include "gui/flash_task.hpp"
#include "gui/styles.hpp"

using zqtools::gui::FlashTask;
using zqtools::gui::FlashTaskUI;

namespace {

// The message boxes that are open now (the row's boxes do not block).
QList<QMessageBox*> open_boxes() {
  // Only visible boxes count, so a box that close_open_boxes has already closed drops out of the
  // list even while it still exists as a top-level widget.
  QList<QMessageBox*> boxes;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) boxes << box;
  return boxes;
}

void close_open_boxes() {
  // The events processed after closing let each box's close handling run before the next check
  // looks at the open boxes again.
  for (QMessageBox* box : open_boxes()) box->close();
  QApplication::processEvents();
}

// A FlashTaskUI on a fresh frame and grid with its own task. The member order matters: inner, grid
// and styles are built before task and ui because members initialise in declaration order and the
// FlashTaskUI constructor takes all three. The grid is parented to inner, so the frame deletes it.
struct Row {
  QFrame inner;
  QGridLayout* grid = new QGridLayout(&inner);
  zqtools::gui::Styles styles;
  std::shared_ptr<FlashTask> task;
  FlashTaskUI* ui;
  explicit Row(const QString& host = "192.168.1.100", const QString& file = "/fw/firmware.bin")
      : task(std::make_shared<FlashTask>(host, file)), ui(new FlashTaskUI(&inner, grid, task, styles)) {
    // Starting the flash here puts every row in its pending state: busy bar (maximum 0) and an
    // enabled cancel button, as the progress test checks.
    ui->start_flash();
  }
  QString status() const { return ui->status_label->text(); }
  // QColor::name() gives "#rrggbb", the form the tests compare against the style colours.
  QString colour() const { return ui->status_label->palette().color(QPalette::WindowText).name(); }
};

}  // namespace

class TestFlashTask : public QObject {
  Q_OBJECT

 private slots:
  void numbers_descriptions_and_details() {
    FlashTask first("192.168.1.100", "/fw/firmware.bin");
    FlashTask second("10.0.0.7:8080", "relative/other.bin");
    // Each new FlashTask takes the next index. The description and the id show index + 1, so
    // numbering is 1-based while index itself is not.
    QCOMPARE(second.index, first.index + 1);
    // Only the file's base name appears after the em dash; the folder part of the path is dropped.
    QCOMPARE(first.description(),
             QString("#%1. 192.168.1.100 \u2014 firmware.bin").arg(first.index + 1));
    QCOMPARE(second.description(), QString("#%1. 10.0.0.7:8080 \u2014 other.bin").arg(second.index + 1));
    // The host, the creation time in seconds and the task number.
    const QStringList id = QString::fromStdString(first.id).split('_');
    QCOMPARE(id.size(), 3);
    QCOMPARE(id[0], QString("192.168.1.100"));
    // toLongLong returns 0 for text that is not a number, so this also fails when the middle part
    // is not numeric.
    QVERIFY(id[1].toLongLong() > 1700000000);
    QCOMPARE(id[2], QString::number(first.index + 1));

    QCOMPARE(first.details_text(), QString());
    int updates = 0;
    std::vector<bool> finishes;
    first.bind_update([&](FlashTask&) { ++updates; });
    first.bind_finish([&](FlashTask& task, bool result) {
      QVERIFY(!task.active);
      finishes.push_back(result);
    });
    first.append_details("Preparing device for flashing...");
    first.set_progress(1, 2, 50.0, "packet");
    first.finish(false);
    // append_details, set_progress and finish each call the update callback once, hence 3.
    QCOMPARE(updates, 3);
    QCOMPARE(finishes, std::vector<bool>{false});
    // finish(false) adds the failure line as its own numbered entry, with level ERROR.
    QCOMPARE(first.details_text(), QString("1. Preparing device for flashing...\n2. Firmware flashing failed."));
    QCOMPARE(first.details.back().level, QString("ERROR"));

    // A cancelled task gets no final entry, whatever the result.
    second.cancel();
    QVERIFY(second.is_canceled());
    // After cancel, finish adds no entry even with a true result, so "User canceled task" stays
    // the only line.
    second.finish(true);
    QCOMPARE(second.details_text(), QString("1. User canceled task"));
  }

  void progress_reports_and_the_bar_data() {
    QTest::addColumn<QString>("unit");
    // The list is flat: reports {1, 2, 3, 2} means done 1 of 2, then done 3 of 2.
    QTest::addColumn<QList<quint64>>("reports");  // done, total pairs
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("maximum");
    QTest::newRow("first TFTP block switches the bar") << "packet" << QList<quint64>{1, 4} << "Packet 1/4 (25.0 %)"
                                                       << 1 << 4;
    QTest::newRow("extra block of a 512 x N file changes nothing")
        << "packet" << QList<quint64>{1, 2, 2, 2, 3, 2} << "Packet 2/2 (100.0 %)" << 2 << 2;
    QTest::newRow("first HTTP report (done 0) switches the bar")
        << "B" << QList<quint64>{0, 2048} << "Uploaded 0/2 kB (0.0 %)" << 0 << 2048;
    QTest::newRow("kB rounded half to even") << "B" << QList<quint64>{0, 5120, 2560, 5120}
                                             << "Uploaded 2/5 kB (50.0 %)" << 2560 << 5120;
  }
  void progress_reports_and_the_bar() {
    QFETCH(QString, unit);
    QFETCH(QList<quint64>, reports);
    QFETCH(QString, status);
    QFETCH(int, value);
    QFETCH(int, maximum);
    Row row;
    QVERIFY(row.ui->indeterminate());
    QCOMPARE(row.ui->progress_bar->maximum(), 0);  // Qt's busy bar
    QVERIFY(row.ui->cancel_button->isEnabled());
    for (int i = 0; i < reports.size(); i += 2) {
      // The percent is worked out here as a caller would, e.g. 1 of 4 gives 25.0.
      const double percent = 100.0 * double(reports[i]) / double(reports[i + 1]);
      row.task->set_progress(reports[i], reports[i + 1], percent, unit.toStdString());
    }
    QVERIFY(!row.ui->indeterminate());
    // Once any report has come, the transfer is under way and cancel is disabled.
    QVERIFY(!row.ui->cancel_button->isEnabled());
    QCOMPARE(row.status(), status);
    QCOMPARE(row.colour(), QString("#717171"));
    QCOMPARE(row.ui->progress_bar->maximum(), maximum);
    QCOMPARE(row.ui->progress_bar->value(), value);
  }

  void finishing_colours_and_dialogs() {
    // Success: green final message, then an information box naming the task.
    {
      Row row;
      row.task->append_details("Uploaded firmware in 0.1s with avg speed of 80 kbps.");
      QCOMPARE(row.status(), QString("Uploaded firmware in 0.1s with avg speed of 80 kbps."));
      row.task->finish(true);
      QCOMPARE(row.status(), QString("Firmware successfully flashed."));
      QCOMPARE(row.colour(), QString("#47984a"));
      QVERIFY(!row.ui->cancel_button->isEnabled());
      // No report ever came: the bar ends empty rather than busy.
      QVERIFY(!row.ui->indeterminate());
      QCOMPARE(row.ui->progress_bar->maximum(), 100);
      QCOMPARE(row.ui->progress_bar->value(), 0);
      // The result box comes on the event loop's next turn.
      QTRY_COMPARE(open_boxes().size(), 1);
      const auto boxes = open_boxes();
      QCOMPARE(boxes[0]->windowTitle(), QString("ZQTools"));
      QCOMPARE(boxes[0]->icon(), QMessageBox::Information);
      QCOMPARE(boxes[0]->text(), "Firmware successfully flashed.\n\n(" + row.task->description() + ")");
      close_open_boxes();
    }
    // A run that logged nothing fails with one numbered line in red, in an error box.
    {
      Row row;
      row.task->finish(false);
      QCOMPARE(row.colour(), QString("#ef2c1e"));
      QCOMPARE(row.task->details_text(), QString("1. Firmware flashing failed."));
      QTRY_COMPARE(open_boxes().size(), 1);
      QCOMPARE(open_boxes()[0]->icon(), QMessageBox::Critical);
      close_open_boxes();
    }
    // Cancelled: grey last message, no dialog, whatever the result.
    {
      Row row;
      // Clicking cancel sets the status at once and disables the button. Later detail entries
      // still replace the status text.
      row.ui->cancel_button->click();
      QVERIFY(!row.ui->cancel_button->isEnabled());
      QCOMPARE(row.status(), QString("User canceled task"));
      row.task->append_details("Canceled flashing");
      row.task->finish(false);
      QCOMPARE(row.status(), QString("Canceled flashing"));
      QCOMPARE(row.colour(), QString("#717171"));
      // The wait gives a posted result box the chance to appear, so the empty check below means
      // none was queued.
      QTest::qWait(50);
      QVERIFY(open_boxes().isEmpty());
    }
  }

  void details_box_and_the_check_after_the_flash() {
    Row row;
    row.ui->details_button->click();
    // No QTRY here: the details box is shown directly by the click and does not block.
    QCOMPARE(open_boxes().size(), 1);
    QCOMPARE(open_boxes()[0]->windowTitle(), QString("ZQTools - Flash task details"));
    QCOMPARE(open_boxes()[0]->text(), QString("No additional details."));
    close_open_boxes();

    row.task->append_details("Preparing device for flashing...");
    row.task->finish(true);
    QTRY_COMPARE(open_boxes().size(), 1);
    close_open_boxes();
    // The check starts after the run has ended, so active stays false while the status reads
    // "Checking device...".
    row.task->begin_check();
    QCOMPARE(row.status(), QString("Checking device..."));
    QVERIFY(!row.task->active);
    // The row shows the short form; the whole message is its tool tip and the detail.
    row.task->end_check("Device did not answer after the flash", "WARNING", "No answer after the flash");
    QCOMPARE(row.status(), QString("No answer after the flash"));
    QCOMPARE(row.ui->status_label->toolTip(), QString("Device did not answer after the flash"));
    QCOMPARE(row.colour(), QString("#b36b00"));
    row.ui->details_button->click();
    QCOMPARE(open_boxes()[0]->text(), QString("1. Preparing device for flashing...\n2. Firmware successfully "
                                              "flashed.\n3. Device did not answer after the flash"));
    close_open_boxes();
  }

  void rows_stand_in_creation_order() {
    Row row;
    const int index = row.task->index;
    // Each task owns three grid rows starting at index * 3, so rows of later tasks always sit
    // below earlier ones.
    QCOMPARE(row.grid->itemAtPosition(index * 3, 0)->widget(), row.ui->description_label);
    QCOMPARE(row.grid->itemAtPosition(index * 3 + 1, 0)->widget(), row.ui->status_label);
    QCOMPARE(row.status(), QString("Pending"));
    // The bar spans the task's first two grid rows; the separator the third, across all columns.
    int r = 0, c = 0, rows = 0, columns = 0;
    // The bar and the separator sit inside wrapper widgets, so their grid positions are looked up
    // through parentWidget().
    row.grid->getItemPosition(row.grid->indexOf(row.ui->progress_bar->parentWidget()), &r, &c, &rows, &columns);
    QCOMPARE(QList<int>({r, c, rows, columns}), QList<int>({index * 3, 1, 2, 1}));
    row.grid->getItemPosition(row.grid->indexOf(row.ui->separator->parentWidget()), &r, &c, &rows, &columns);
    QCOMPARE(QList<int>({r, c, rows, columns}), QList<int>({index * 3 + 2, 0, 1, 3}));
  }
};

ZQ_GUI_TEST(TestFlashTask, "test_flash_task")
#include "test_flash_task.moc"
