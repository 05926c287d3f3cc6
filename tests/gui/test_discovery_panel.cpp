// The discovery panel with given results: rows and their display fields,
// filtering, sorting, the buttons and the menu, and the sort and filter kept
// in the settings at close.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "gui_test.hpp"
#include "gui/discovery_panel.hpp"
#include "gui/window.hpp"

using zqtools::gui::Discovery;
using zqtools::gui::DiscoveryResult;
using zqtools::gui::ZQTools;

namespace {

quorixlib::DeviceRecord device(const std::string& ip, const std::string& name, const std::string& mac,
                               const std::string& hw, const std::string& sw, const std::string& family) {
  quorixlib::DeviceRecord r;
  r.ip_address = ip;
  r.name = name;
  r.mac_address = mac;
  r.hardware_version = hw;
  r.software_version = sw;
  r.family = family;
  r.model = family;
  r.local_address = "192.168.1.2";
  return r;
}

// Four records chosen for edge cases: addresses ending 9, 10 and 100, which sort in a different
// order as text than as numbers; a lower-case MAC; an empty hardware version; and family "?". The
// empty second member means the run reports no error.
DiscoveryResult fleet() {
  return {{device("192.168.1.10", "Office-1", "02:1A:2B:3C:4D:5E", "3.5", "1.26", "ZQ"),
           device("192.168.1.9", "Plug-2", "02:1A:2B:3C:4D:5F", "2.0", "6.12a", "PS"),
           device("192.168.1.100", "Monitor", "02:1a:2b:3c:4d:60", "1.0", "1.5EM", "EM"),
           device("10.0.0.7", "Mystery", "02:1A:2B:3C:4D:62", "", "9.9", "?")},
          {}};
}

// Reads the rows actually present in the tree, in display order. The filter tests depend on
// filtered-out rows being removed rather than hidden, because hidden items would still be counted
// here.
QStringList shown(const Discovery& panel, int column) {
  QStringList out;
  for (int i = 0; i < panel.tree->topLevelItemCount(); ++i) out << panel.tree->topLevelItem(i)->text(column);
  return out;
}

// Opens URLs for the panel instead of a browser.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  // Holds each URL handed over, in the order it was opened.
  QList<QUrl> urls;
 public slots:
  // This must stay a slot, because setUrlHandler invokes it by the name "open".
  void open(const QUrl& url) { urls << url; }
};

}  // namespace

// Each private slot runs as one test case, and cleanup runs after every case.
class TestDiscoveryPanel : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> home;
  // Owns the window under test. The panel pointer below points into it and is stale once the
  // window is reset.
  std::unique_ptr<ZQTools> window;
  Discovery* panel = nullptr;

  // The old window is destroyed before its home directory is replaced. The environment variable
  // and the optional settings file must both exist before ZQTools is constructed, so that the new
  // window reads from the new directory. An empty string writes no file.
  void open(const std::string& settings = {}) {
    window.reset();
    home = std::make_unique<QTemporaryDir>();
    qputenv("ZQTOOLS_HOME", home->path().toUtf8());
    if (!settings.empty()) std::ofstream(home->filePath("settings.json").toStdString()) << settings;
    window = std::make_unique<ZQTools>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    panel = window->discovery;
  }

  // Returns the row's centre in viewport coordinates, which is what a mouse click on the viewport
  // expects.
  QPoint row_point(int row) { return panel->tree->visualItemRect(panel->tree->topLevelItem(row)).center(); }

 private slots:
  void cleanup() {
    if (window) window->close();
    window.reset();
  }

  void rows_show_the_records_with_their_display_fields() {
    open();
    // Before any run the tree is empty, and both action buttons stay disabled until a row is
    // selected.
    QCOMPARE(panel->tree->topLevelItemCount(), 0);
    QVERIFY(!panel->btn_browser->isEnabled());
    QVERIFY(!panel->btn_flash->isEnabled());
    panel->finish_discovery(fleet());
    QCOMPARE(shown(*panel, 0), (QStringList{"192.168.1.10", "192.168.1.9", "192.168.1.100", "10.0.0.7"}));
    QCOMPARE(shown(*panel, 1), (QStringList{"Office-1", "Plug-2", "Monitor", "Mystery"}));
    QCOMPARE(shown(*panel, 3), (QStringList{"ZQ", "PS", "EM", "?"}));
    // No hardware version: two blanks between "HW" and "|".
    QCOMPARE(shown(*panel, 4), (QStringList{"HW 3.5 | SW 1.26", "HW 2.0 | SW 6.12a", "HW 1.0 | SW 1.5EM", "HW  | SW 9.9"}));
    QCOMPARE(panel->tree->headerItem()->text(5), QString("Found on"));
    // The "Found on" column is hidden by default but is still filled with each record's local
    // address.
    QVERIFY(panel->tree->isColumnHidden(5));
    QCOMPARE(panel->tree->topLevelItem(0)->text(5), QString("192.168.1.2"));
    // A successful run that returns records opens no message box.
    QVERIFY(window->findChildren<QMessageBox*>().isEmpty());

    // Sorted by IP address, numerically.
    panel->tree->sort("ip_address");
    QCOMPARE(shown(*panel, 0), (QStringList{"10.0.0.7", "192.168.1.9", "192.168.1.10", "192.168.1.100"}));

    // A later run replaces every row.
    panel->finish_discovery({{device("10.0.0.8", "Newcomer", "02:00:00:00:00:01", "4.0", "1.0", "ZQ")}, {}});
    QCOMPARE(shown(*panel, 1), QStringList{"Newcomer"});
  }

  void filter_matches_any_column_ignoring_case_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("family in lower case") << "zq" << QStringList{"Office-1"};
    // The filter ignores case: "4d:5" matches 4D:5E and 4D:5F but not Monitor's 4d:60.
    QTest::newRow("MAC digits in lower case") << "4d:5" << QStringList{"Office-1", "Plug-2"};
    QTest::newRow("part of an address") << "168.1.1" << QStringList{"Office-1", "Monitor"};
    QTest::newRow("version text") << "sw 1." << QStringList{"Office-1", "Monitor"};
    QTest::newRow("unknown family") << "?" << QStringList{"Mystery"};
    QTest::newRow("nothing matches") << "xyz" << QStringList{};
    QTest::newRow("empty text") << "" << QStringList{"Office-1", "Plug-2", "Monitor", "Mystery"};
  }
  // Every data row gets a new window, so no filter text carries over from the previous row.
  void filter_matches_any_column_ignoring_case() {
    QFETCH(QString, text);
    QFETCH(QStringList, names);
    open();
    panel->finish_discovery(fleet());
    panel->inp_filter->setText(text);
    QCOMPARE(shown(*panel, 1), names);
  }

  void buttons_follow_the_selection_and_act_on_it() {
    open();
    UrlCatcher catcher;
    // The handler must be removed at the end, before the local catcher is destroyed.
    QDesktopServices::setUrlHandler("http", &catcher, "open");
    panel->finish_discovery(fleet());
    // Row 1 in discovery order is Plug-2 at 192.168.1.9.
    QTest::mouseClick(panel->tree->viewport(), Qt::LeftButton, {}, row_point(1));
    QVERIFY(panel->btn_browser->isEnabled());
    QVERIFY(panel->btn_flash->isEnabled());
    // The username is set first to show that "Load IP into Flasher" changes only the IP address.
    window->vars.username.set("someone");
    QTest::mouseClick(panel->btn_flash, Qt::LeftButton);
    QCOMPARE(window->vars.ip_address.get(), QString("192.168.1.9"));
    QCOMPARE(window->vars.username.get(), QString("someone"));
    QTest::mouseClick(panel->btn_browser, Qt::LeftButton);
    QCOMPARE(catcher.urls, QList<QUrl>{QUrl("http://192.168.1.9")});
    // A filter keystroke rebuilds the list: the selection and the buttons go.
    QTest::keyClicks(panel->inp_filter, "o");
    QVERIFY(!panel->btn_browser->isEnabled());
    QVERIFY(!panel->btn_flash->isEnabled());
    QDesktopServices::unsetUrlHandler("http");
  }

  void menu_acts_on_the_right_clicked_row_not_the_selected_one() {
    open();
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("http", &catcher, "open");
    panel->finish_discovery(fleet());
    QTest::mouseClick(panel->tree->viewport(), Qt::LeftButton, {}, row_point(0));
    QTest::mouseClick(panel->tree->viewport(), Qt::RightButton, {}, row_point(2));
    // The check polls, because the menu becomes visible only after events are processed.
    QTRY_VERIFY(panel->menu->isVisible());
    QCOMPARE(panel->menu_title->text(), QString("Monitor@192.168.1.100"));
    QCOMPARE(panel->tree->get_selected()->value("name").toString(), QString("Office-1"));
    QStringList entries;
    // Separators are recorded as "---" so that the whole menu layout can be compared in one step.
    for (auto* action : panel->menu->actions()) entries << (action->isSeparator() ? "---" : action->text());
    QCOMPARE(entries, (QStringList{"Monitor@192.168.1.100", "---", "Open web interface", "Load IP into Flasher",
                                   "Show device", "---", "Copy IP address", "Copy MAC address"}));
    panel->menu->findChild<QAction*>("copy_mac")->trigger();
    panel->menu->hide();
    // The MAC is copied exactly as stored, in lower case.
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("02:1a:2b:3c:4d:60"));
    panel->menu->findChild<QAction*>("copy_ip")->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("192.168.1.100"));
    panel->menu->findChild<QAction*>("copy_ip_flash")->trigger();
    QCOMPARE(window->vars.ip_address.get(), QString("192.168.1.100"));
    panel->menu->findChild<QAction*>("open_browser")->trigger();
    QCOMPARE(catcher.urls, QList<QUrl>{QUrl("http://192.168.1.100")});
    QCOMPARE(panel->tree->get_selected()->value("name").toString(), QString("Office-1"));
    QDesktopServices::unsetUrlHandler("http");
  }

  // An empty error leaves the informative text empty. A non-empty error appears after the prefix
  // "Discovery failed: ".
  void a_failed_run_warns_with_its_reason_and_returns_to_idle_data() {
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("detail");
    QTest::newRow("nothing answered") << "" << "";
    QTest::newRow("listener failed") << "Cannot bind 10.1.2.3:30403: Address already in use"
                                     << "Discovery failed: Cannot bind 10.1.2.3:30403: Address already in use";
  }
  void a_failed_run_warns_with_its_reason_and_returns_to_idle() {
    QFETCH(QString, error);
    QFETCH(QString, detail);
    open();
    panel->finish_discovery(fleet());
    panel->btn_discovery->setEnabled(false);  // as while a run lasts
    // A failed run with no records also clears the rows left over from the earlier run.
    panel->finish_discovery({{}, error});
    QCOMPARE(panel->tree->topLevelItemCount(), 0);
    QVERIFY(panel->btn_discovery->isEnabled());
    QCOMPARE(panel->btn_discovery->text(), QString("Discover solvane devices"));
    auto* box = window->findChild<QMessageBox*>("no_devices");
    QVERIFY(box);
    QTRY_VERIFY(box->isVisible());
    QCOMPARE(box->windowTitle(), QString("ZQTools"));
    QCOMPARE(box->text(), QString("No devices found."));
    QCOMPARE(box->informativeText(), detail);
    QCOMPARE(box->icon(), QMessageBox::Warning);
    box->close();
  }

  void sort_and_filter_come_from_the_settings_and_go_back_at_close() {
    // The settings seed a descending sort on IP address, shown as a down arrow in the header, plus
    // the filter "1.1".
    open(R"({"discovery_sort_by": "ip_address", "discovery_sort_order": "descending", "discovery_filter": "1.1"})");
    QCOMPARE(panel->inp_filter->text(), QString("1.1"));
    QCOMPARE(panel->tree->headerItem()->text(0), QString("IP address \u2193"));
    panel->finish_discovery(fleet());
    // Only .10 and .100 contain "1.1". Sorted numerically in descending order, they show as 100
    // and then 10.
    QCOMPARE(shown(*panel, 0), (QStringList{"192.168.1.100", "192.168.1.10"}));
    // Typing and clearing keep the sort.
    QTest::keyClick(panel->inp_filter, Qt::Key_Backspace);
    QTest::keyClick(panel->inp_filter, Qt::Key_Backspace);
    QTest::keyClick(panel->inp_filter, Qt::Key_Backspace);
    QCOMPARE(shown(*panel, 0), (QStringList{"192.168.1.100", "192.168.1.10", "192.168.1.9", "10.0.0.7"}));

    QTest::keyClicks(panel->inp_filter, "PLUG");
    auto* header = panel->tree->header();
    // The click lands 5 pixels inside the Name section. A newly chosen column starts in ascending
    // order, and the arrow is removed from the IP column.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(1) + 5, header->height() / 2));
    QCOMPARE(panel->tree->headerItem()->text(0), QString("IP address"));
    QCOMPARE(panel->tree->headerItem()->text(1), QString("Name \u2191"));
    const QString file = home->filePath("settings.json");
    // Closing the window is what writes settings.json, so the file is read only after this call.
    QVERIFY(window->close());
    std::ifstream in(file.toStdString());
    QVERIFY(in.good());
    const auto saved = nlohmann::json::parse(in);
    QCOMPARE(saved["discovery_sort_by"].get<std::string>(), std::string("name"));
    QCOMPARE(saved["discovery_sort_order"].get<std::string>(), std::string("ascending"));
    QCOMPARE(saved["discovery_filter"].get<std::string>(), std::string("PLUG"));
  }

  void found_on_column_is_offered_and_its_sort_is_not_kept() {
    open();
    panel->finish_discovery(fleet());
    panel->show_found_on(true);
    QVERIFY(!panel->tree->isColumnHidden(5));
    // Sorting on the "Found on" column reports an empty sort column and order, so this sort is
    // never kept in the settings.
    panel->tree->sort("local_address");
    QCOMPARE(panel->sort_column(), QString());
    QCOMPARE(panel->sort_order(), QString());
    // Hiding the column again also clears the tree's sort, while the header keeps its label.
    panel->show_found_on(false);
    QVERIFY(panel->tree->isColumnHidden(5));
    QCOMPARE(panel->tree->sort_by, QString());
    QCOMPARE(panel->tree->headerItem()->text(5), QString("Found on"));
  }
};

ZQ_GUI_TEST(TestDiscoveryPanel, "test_discovery_panel")
#include "test_discovery_panel.moc"
