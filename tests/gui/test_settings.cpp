// The settings file through the real window: what a start reads, what a close writes, and
// that what was written comes back unchanged at the next start.
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui_test.hpp"
#include "gui/discovery_panel.hpp"
#include "gui/window.hpp"
#include "when_open.hpp"

using zqtools::gui::ZQTools;
namespace fs = std::filesystem;

namespace {

// Each search resumes just past the text that was put in, so the replacement is never searched
// again; for example, replacing "a" by "aa" in "ab" gives "aab" and stops.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Returns nullopt when the file cannot be opened, which the tests treat as "no settings file".
// Binary mode keeps the bytes exact, so line endings are compared as written.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parent folders are made first, so a nested path works in a fresh temporary folder. The stream is
// a temporary, so it is flushed and closed by the end of the statement.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The text without its closing "\n}", so that members can follow.
std::string without_close(const std::string& text) { return text.substr(0, text.size() - 2); }

// Text that the window writes for the default settings.
const char* const DEFAULT_FILE = R"({
  "ip_address": "192.168.1.100",
  "username": "admin",
  "firmwares": [],
  "firmware": "",
  "discovery_sort_by": "",
  "discovery_sort_order": "",
  "discovery_filter": "",
  "geometry": "1048x442+175+175",
  "logging_level": "INFO"
})";

struct Start {
  QString ip_address, username, password, firmware;
  QStringList firmwares;
  QString geometry;
};

// One row of the round-trip table. A null check_start or change is skipped, and change runs on the
// open window just before it closes.
struct Case {
  const char* name;
  // The file before the start ({dir} stands for a folder with a.bin and b.bin); none if absent.
  std::optional<std::string> before;
  // What the window shows after the start; unchecked fields left empty.
  std::function<void(const ZQTools&, const QString& dir)> check_start;
  std::function<void(ZQTools&, const QString& dir)> change;
  // The file after the close ({dir} as above); absent means: not touched (or still absent).
  std::optional<std::string> after;
};

// Built once on first use, so the data function and the test function index the same vector, and
// each name becomes a row name.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"no file, nothing changed: no file written", std::nullopt,
       [](const ZQTools& w, const QString&) {
         // With no file, every field takes its default. The password has a default here even
         // though a written file never holds one.
         QCOMPARE(w.vars.ip_address.get(), QString("192.168.1.100"));
         QCOMPARE(w.vars.username.get(), QString("admin"));
         QCOMPARE(w.vars.password.get(), QString("vorpa"));
         QCOMPARE(w.vars.firmware.get(), QString());
         QCOMPARE(w.vars.firmwares, QStringList());
         QCOMPARE(w.geometry_text(), QString("1048x442+175+175"));
       },
       nullptr, std::nullopt},
      {"no file, host changed: the whole file, password left out", std::nullopt, nullptr,
       [](ZQTools& w, const QString&) {
         // The password changes too, yet the expected text is the default file with only the host
         // replaced, so the password must never reach the file.
         w.vars.ip_address.set("10.1.2.3");
         w.vars.password.set("changed");
       },
       replace_all(DEFAULT_FILE, "192.168.1.100", "10.1.2.3")},
      {"file as written before, nothing changed: untouched", DEFAULT_FILE, nullptr, nullptr, std::nullopt},
      {"only the password changed: nothing written", DEFAULT_FILE, nullptr,
       [](ZQTools& w, const QString&) { w.vars.password.set("other"); }, std::nullopt},
      {"password from an old file is used but never written",
       R"({"ip_address": "10.0.0.9", "password": "s3cret"})",
       [](const ZQTools& w, const QString&) { QCOMPARE(w.vars.password.get(), QString("s3cret")); },
       [](ZQTools& w, const QString&) { w.vars.username.set("root"); },
       replace_all(replace_all(DEFAULT_FILE, "192.168.1.100", "10.0.0.9"), "\"admin\"", "\"root\"")},
      {"unknown keys kept, after the known ones, in the file's order",
       R"({"zz_last": {"nested": [1, 2.5, null]}, "geometry": "1048x442+175+175", "aa_first": true, "logging_level": "INFO"})",
       nullptr, [](ZQTools& w, const QString&) { w.discovery->filter.set("zq"); },
       without_close(replace_all(DEFAULT_FILE, R"("discovery_filter": "",)", R"("discovery_filter": "zq",)")) +
           R"(,
  "zz_last": {
    "nested": [
      1,
      2.5,
      null
    ]
  },
  "aa_first": true
})"},
      {"deleted firmware dropped at start, kept in the file until another change",
       R"({"firmware": "{dir}/gone.bin", "firmwares": ["{dir}/a.bin", "{dir}/gone.bin", "{dir}/b.bin", "{dir}/a.bin"]})",
       [](const ZQTools& w, const QString& dir) {
         // The selection named a missing file and is cleared. The list drops only the missing
         // entry and keeps the duplicate a.bin in its place, and because nothing else changed the
         // file keeps gone.bin.
         QCOMPARE(w.vars.firmware.get(), QString());
         QCOMPARE(w.vars.firmwares, (QStringList{dir + "/a.bin", dir + "/b.bin", dir + "/a.bin"}));
       },
       nullptr, std::nullopt},
      {"firmware list and selection written one entry per line",
       std::nullopt, nullptr,
       [](ZQTools& w, const QString& dir) {
         // The selection goes through set, while the list is assigned directly as a plain member.
         w.vars.firmware.set(dir + "/b.bin");
         w.vars.firmwares = {dir + "/a.bin", dir + "/b.bin"};
       },
       replace_all(replace_all(DEFAULT_FILE, R"("firmwares": [],)", R"("firmwares": [
    "{dir}/a.bin",
    "{dir}/b.bin"
  ],)"),
                   R"("firmware": "",)", R"("firmware": "{dir}/b.bin",)")},
      {"non-ASCII path written as \\u escapes", std::nullopt, nullptr,
       [](ZQTools& w, const QString& dir) { w.vars.firmware.set(dir + QString::fromUtf8("/fïrmwäre€.bin")); },
       replace_all(DEFAULT_FILE, R"("firmware": "",)", R"("firmware": "{dir}/f\u00efrmw\u00e4re\u20ac.bin",)")},
      {"corrupted file: defaults in force, file left alone", std::string(R"({"ip_address": "10.0.0.1", )"),
       [](const ZQTools& w, const QString&) { QCOMPARE(w.vars.ip_address.get(), QString("192.168.1.100")); },
       nullptr, std::nullopt},
      {"not an object: defaults in force, replaced at the next write", std::string(R"(["ip_address"])"), nullptr,
       [](ZQTools& w, const QString&) { w.vars.username.set("u"); },
       replace_all(DEFAULT_FILE, "\"admin\"", "\"u\"")},
      {"wrong types fall back per key, the rest applies",
       R"({"ip_address": 5, "username": "root", "firmwares": "{dir}/a.bin", "firmware": ["{dir}/a.bin"],
           "discovery_sort_by": "colour", "discovery_sort_order": "sideways", "discovery_filter": null,
           "geometry": 1048, "logging_level": 3, "password": false})",
       [](const ZQTools& w, const QString&) {
         // A number where a string belongs falls back to the default for that key alone, while
         // "root" still applies and "colour" or "sideways", which name no column or order, leave
         // the sort empty.
         QCOMPARE(w.vars.ip_address.get(), QString("192.168.1.100"));
         QCOMPARE(w.vars.username.get(), QString("root"));
         QCOMPARE(w.vars.password.get(), QString("vorpa"));
         QCOMPARE(w.vars.firmwares, QStringList());
         QCOMPARE(w.vars.firmware.get(), QString());
         QCOMPARE(w.discovery->sort_column(), QString());
         QCOMPARE(w.discovery->sort_order(), QString());
         QCOMPARE(w.geometry_text(), QString("1048x442+175+175"));
       },
       [](ZQTools& w, const QString&) { w.vars.ip_address.set("10.9.9.9"); },
       replace_all(replace_all(DEFAULT_FILE, "192.168.1.100", "10.9.9.9"), "\"admin\"", "\"root\"")},
      {"sort column and order that name a column are kept", R"({"discovery_sort_by": "ip_address", "discovery_sort_order": "descending"})",
       [](const ZQTools& w, const QString&) {
         // Unlike "colour" above, values that name a real column and order survive the start.
         QCOMPARE(w.discovery->sort_column(), QString("ip_address"));
         QCOMPARE(w.discovery->sort_order(), QString("descending"));
       },
       nullptr, std::nullopt},
      {"a geometry that no monitor shows is replaced by the default", R"({"geometry": "1048x442+5000+5000"})",
       [](const ZQTools& w, const QString&) { QCOMPARE(w.geometry_text(), QString("1048x442+175+175")); }, nullptr,
       DEFAULT_FILE},
      {"a moved and resized window keeps its place", std::nullopt, nullptr,
       [](ZQTools& w, const QString&) {
         // The written geometry takes the form WIDTHxHEIGHT+X+Y, so this case expects
         // "1200x500+20+30".
         w.resize(1200, 500);
         w.move(20, 30);
       },
       replace_all(DEFAULT_FILE, "1048x442+175+175", "1200x500+20+30")},
  };
  return all;
}

}  // namespace

class TestSettings : public QObject {
  Q_OBJECT

 private slots:
  // Only the index is carried in the row, and the test function looks its Case up in cases().
  void round_trip_data() {
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < cases().size(); ++i) QTest::newRow(cases()[i].name) << static_cast<int>(i);
  }

  void round_trip() {
    QFETCH(int, index);
    const Case& c = cases()[static_cast<std::size_t>(index)];
    // Two folders per row: home receives settings.json, and firmwares is the real path that
    // replaces {dir}.
    QTemporaryDir home;
    QTemporaryDir firmwares;
    // Must be set before the window is built, so that window and any later start read and write
    // the temporary home.
    qputenv("ZQTOOLS_HOME", home.path().toUtf8());
    const std::string dir = firmwares.path().toStdString();
    write_file(fs::path(dir) / "a.bin", "a");
    write_file(fs::path(dir) / "b.bin", "b");
    // The non-ASCII name exists on disk so the escape case can select a real file.
    write_file(fs::path(dir) / "fïrmwäre€.bin", "c");
    const fs::path file = fs::path(home.path().toStdString()) / "settings.json";
    if (c.before) write_file(file, replace_all(*c.before, "{dir}", dir));
    // Content and modification time are taken before the start, so "untouched" can be checked by
    // bytes and by time. A rewrite with the same bytes would still change the time.
    const auto before = read_file(file);
    const auto stamp = before ? std::optional(fs::last_write_time(file)) : std::nullopt;

    {
      // The window lives in its own block, so it is destroyed before the file is read back.
      ZQTools window;
      window.show();
      // Waiting for exposure lets the geometry checks see a placed, sized window.
      QVERIFY(QTest::qWaitForWindowExposed(&window));
      if (c.check_start) c.check_start(window, firmwares.path());
      // A failing QCOMPARE inside the lambda returns only from the lambda, so the test stops here
      // itself rather than going on to change and close.
      if (QTest::currentTestFailed()) return;
      if (c.change) c.change(window, firmwares.path());
      // on_destroy returns true when the close goes ahead, and this is where the settings are
      // written.
      QVERIFY(window.on_destroy());
      QVERIFY(!window.isVisible());
    }

    const auto after = read_file(file);
    // With no expected text, the bytes must match the earlier read, which also keeps an absent
    // file absent because both sides are nullopt.
    if (!c.after) {
      QCOMPARE(after, before);
      if (stamp) QCOMPARE(fs::last_write_time(file), *stamp);
      return;
    }
    QVERIFY(after.has_value());
    // Compared as QString so a mismatch prints both texts.
    QCOMPARE(QString::fromStdString(*after), QString::fromStdString(replace_all(*c.after, "{dir}", dir)));
    for (const char ch : *after) QVERIFY2(static_cast<unsigned char>(ch) < 0x80, "the file holds only ASCII");
    // No temporary file is left beside it.
    QCOMPARE(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    // What was written is what the next start holds, and closing that start unchanged writes nothing.
    const auto written_at = fs::last_write_time(file);
    {
      // A second start on the same home loads what was just written. Closing it unchanged must
      // leave both bytes and time as they were.
      ZQTools again;
      again.show();
      QVERIFY(QTest::qWaitForWindowExposed(&again));
      QVERIFY(again.on_destroy());
    }
    QCOMPARE(read_file(file), after);
    QCOMPARE(fs::last_write_time(file), written_at);
  }

  // Settings that cannot be written, whoever runs the test: before the window goes, a box
  // names the file and the reason; the window closes all the same.
  void unwritable_file_is_told_and_still_closes_data() {
    // Relative to the temporary base. In the first row, home sits under "plain", which is a
    // regular file.
    QTest::addColumn<QString>("home");    // under the temporary folder
    // Made before the start. In the second row this puts a folder where settings.json would go.
    QTest::addColumn<QString>("folder");  // made there first
    // The errno whose strerror text the box detail must contain.
    QTest::addColumn<int>("error");
    QTest::newRow("its folder's parent is a file") << "plain/home" << "" << ENOTDIR;
    QTest::newRow("a folder stands in its place") << "home" << "home/settings.json" << EISDIR;
  }
  void unwritable_file_is_told_and_still_closes() {
    QFETCH(QString, home);
    QFETCH(QString, folder);
    QFETCH(int, error);
    QTemporaryDir base;
    const fs::path root(base.path().toStdString());
    // Written in every row, but only the first row's home path runs through it, giving ENOTDIR.
    write_file(root / "plain", "x");
    if (!folder.isEmpty()) fs::create_directories(root / folder.toStdString());
    const fs::path file = root / home.toStdString() / "settings.json";
    qputenv("ZQTOOLS_HOME", QString::fromStdString((root / home.toStdString()).string()).toUtf8());
    ZQTools window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // A change is needed, or the close would not try to write at all.
    window.vars.ip_address.set("10.0.0.2");
    QString title, text, detail;
    bool window_still_there = false;
    // The callback records the box's title, text and detail, and whether the main window was still
    // visible while the box was open. It then accepts the box so the modal call returns.
    when_open<QMessageBox>([&](QMessageBox& box) {
      title = box.windowTitle();
      text = box.text();
      detail = box.informativeText();
      window_still_there = window.isVisible();
      box.accept();
    });
    // The failed write is reported, yet on_destroy still returns true and the window closes.
    QVERIFY(window.on_destroy());
    QCOMPARE(title, QString("ZQTools"));
    QCOMPARE(text, QString("The settings could not be saved."));
    QVERIFY2(detail.contains(QString::fromStdString(file.string())), qPrintable(detail));
    QVERIFY2(detail.contains(QString::fromUtf8(std::strerror(error))), qPrintable(detail));
    QVERIFY(window_still_there);
    QVERIFY(!window.isVisible());
    // Nothing may be left as a regular file at the failed path.
    QVERIFY(!fs::is_regular_file(file));
  }

  // close() sends the same close event a window manager would, and the settings must be saved just
  // as by on_destroy.
  void a_close_request_from_the_window_manager_takes_the_same_path() {
    QTemporaryDir home;
    qputenv("ZQTOOLS_HOME", home.path().toUtf8());
    {
      ZQTools window;
      window.show();
      QVERIFY(QTest::qWaitForWindowExposed(&window));
      window.vars.username.set("closer");
      // close() returns true only when the close event was accepted.
      QVERIFY(window.close());
      QVERIFY(!window.isVisible());
    }
    const auto text = read_file(fs::path(home.path().toStdString()) / "settings.json");
    QVERIFY(text.has_value());
    // The key is searched in the written layout, with one space after the colon as in
    // DEFAULT_FILE.
    QVERIFY(text->find(R"("username": "closer")") != std::string::npos);
  }
};

ZQ_GUI_TEST(TestSettings, "test_settings")
#include "test_settings.moc"
