/*
 * Checks the plain table that zqtools::device_table builds from DeviceRecords, and the top-level
 * cli's answer to an unknown or empty command. The table tests compare whole lines: a header, a
 * rule of dashes and '|' separators, then one row per record, each cell padded to its column's
 * width. A value longer than its column is printed whole and pushes the rest of its row right.
 * Widths are counted in characters, not UTF-8 bytes. The command test calls cli directly and
 * captures both streams.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "quorixlib/discovery.hpp"

namespace {

// Fills only the seven fields the table prints.
quorixlib::DeviceRecord record(std::string ip, std::string name, std::string mac, std::string hw, std::string sw,
                               std::string family, std::string model) {
  quorixlib::DeviceRecord r;
  r.ip_address = ip;
  r.name = name;
  r.mac_address = mac;
  r.hardware_version = hw;
  r.software_version = sw;
  r.family = family;
  r.model = model;
  return r;
}

// Splits on '\n'; getline drops the final newline, so no empty last entry appears.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(DeviceTable, EmptyTableIsHeaderAndRule) {
  auto table = zqtools::device_table({});
  EXPECT_EQ(table,
            "IP address     |Name                |MAC                 |HW   |SW             |Family    |Model      "
            "         \n"
            "---------------|--------------------|--------------------|-----|---------------|----------|-----------"
            "---------\n");
  // Widths 15+20+20+5+15+10+20 = 105, plus 6 separators = 111 characters.
  for (const auto& line : lines(table)) EXPECT_EQ(line.size(), 111u);
}

TEST(DeviceTable, RowsArePaddedNeverCut) {
  auto table = zqtools::device_table({
      record("192.168.1.50", "Office-1", "02:1A:2B:3C:4D:5E", "3.5", "1.26", "ZQ", "ZQ HW 3.5"),
      record("192.168.1.51", "A-name-of-25-characters!!", "02:1A:2B:3C:4D:5F", "", "6.13", "?", "?"),
  });
  auto rows = lines(table);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2],
            "192.168.1.50   |Office-1            |02:1A:2B:3C:4D:5E   |3.5  |1.26           |ZQ        |ZQ HW 3.5 "
            "          ");
  // Long name printed whole: the line is five characters longer; empty HW is five blanks.
  EXPECT_EQ(rows[3],
            "192.168.1.51   |A-name-of-25-characters!!|02:1A:2B:3C:4D:5F   |     |6.13           |?         |?    "
            "               ");
  // The 25-character name overflows its 20-wide column by 5.
  EXPECT_EQ(rows[3].size(), rows[0].size() + 5);
}

TEST(DeviceTable, WidthsCountCharactersNotBytes) {
  auto rows = lines(zqtools::device_table({
      record("192.168.1.52", "Biuro-\u0141\u00f3d\u017a", "02:1A:2B:3C:4D:60", "3.5", "1.26", "ZQ", "ZQ HW 3.5"),
      record("192.168.1.53", "\u6e29\u5ea6\u8a08", "02:1A:2B:3C:4D:61", "4.0", "1.2", "ZQ", "ZQ HW 4.0"),
  }));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2], "192.168.1.52   |Biuro-\u0141\u00f3d\u017a          |02:1A:2B:3C:4D:60   |3.5  |1.26           |ZQ        "
                     "|ZQ HW 3.5           ");
  // The column separators stand where the header's do.
  for (const auto& row : {rows[2], rows[3]}) {
    std::u32string wide;
    // Keeps one 'x' or '|' per character by skipping UTF-8 continuation bytes (10xxxxxx), so the
    // comparison with the header checks that separators align by character.
    for (std::size_t i = 0; i < row.size(); ++i)
      if ((static_cast<unsigned char>(row[i]) & 0xC0) != 0x80) wide.push_back(row[i] == '|' ? U'|' : U'x');
    std::u32string header;
    for (char c : rows[0]) header.push_back(c == '|' ? U'|' : U'x');
    EXPECT_EQ(wide, header) << row;
  }
}

}  // namespace

namespace {

TEST(CommandGroup, UnknownOrEmptyCommandIsAUsageError) {
  for (const char* word : {"bogus", ""}) {
    const char* argv[] = {"zqtools", word};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // argc is 2, so the command word is the only argument; status 2 and the usage text on stderr
    // are expected.
    int status = zqtools::cli(2, argv);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("No such command '" + std::string(word) + "'"), std::string::npos) << err;
    EXPECT_NE(err.find("Discover Voravarud in networks."), std::string::npos) << err;
  }
}

}  // namespace
