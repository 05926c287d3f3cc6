// Turning discovery answer datagrams into device records.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorixlib/constants.hpp"
#include "quorixlib/discovery.hpp"

namespace {

using quorixlib::DeviceRecord;
using quorixlib::DiscoveryHandler;

const std::string kListener = "192.168.1.37";
const std::string kSender = "192.168.1.50";

// Every call passes kListener as the listening address, so tests vary only the datagram and, where
// needed, the sender; the sender becomes the record's ip_address.
std::optional<DeviceRecord> handle(const std::string& datagram, const std::string& sender = kSender) {
  return DiscoveryHandler::handle(datagram, sender, kListener);
}

TEST(DiscoveryHandler, FourLineAnswerGivesTheWholeRecord) {
  // The four-line form is name, MAC, software version and hardware version, and the trailing CR LF
  // does not add a fifth line.
  const auto record = handle("Office-1\r\n02-1A-2B-3C-4D-5E\r\n1.26\r\n3.5\r\n");
  ASSERT_TRUE(record);
  // Model, family and firmware fields come from the library's device table for hardware 3.5 and
  // software 1.26, and the MAC's hyphens become colons.
  const nlohmann::ordered_json expected = {
      {"ip_address", "192.168.1.50"},
      {"name", "Office-1"},
      {"mac_address", "02:1A:2B:3C:4D:5E"},
      {"software_version", "1.26"},
      {"hardware_version", "3.5"},
      {"model", "ZQ HW 3.5"},
      {"family", "ZQ"},
      {"fw_tag", "nb35"},
      {"fw_url", quorixlib::fw_url_for_tag("nb35")},
      {"fw_changelog", *quorixlib::get_device_info("3.5", "1.26").fw_changelog},
      {"fw_update_method", "TFTP"},
      {"extras", {{"number_of_outputs", 6}, {"number_of_digital_inputs", 4}}},
      {"local_address", kListener},
  };
  EXPECT_EQ(record->to_json(), expected);
  // The dumped text is compared as well, so the keys from to_json must appear in exactly this
  // order.
  EXPECT_EQ(record->to_json().dump(), expected.dump()) << "field order";
}

TEST(DiscoveryHandler, EveryLineBreakSeparatesLines) {
  // Each pair is a label and a break sequence. They cover the ASCII controls, the separators 0x1C
  // to 0x1E, and the multi-byte UTF-8 breaks NEL, LS and PS.
  const std::vector<std::pair<const char*, std::string>> breaks = {
      {"LF", "\n"},          {"CR", "\r"},          {"CR LF", "\r\n"},          {"VT", "\v"},
      {"FF", "\f"},          {"FS 0x1C", "\x1c"},   {"GS 0x1D", "\x1d"},        {"RS 0x1E", "\x1e"},
      {"NEL", "\xc2\x85"},   {"LS U+2028", "\xe2\x80\xa8"}, {"PS U+2029", "\xe2\x80\xa9"},
  };
  for (const auto& [label, br] : breaks) {
    // The label is attached to any failure inside this loop pass, so the failing break can be told
    // apart.
    SCOPED_TRACE(label);
    // No break follows the last field here, so the record's four fields end at the end of the
    // datagram.
    const auto record = handle("Office-1" + br + "02-1A-2B-3C-4D-5E" + br + "1.26" + br + "3.5");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "Office-1");
    EXPECT_EQ(record->mac_address, "02:1A:2B:3C:4D:5E");
    EXPECT_EQ(record->software_version, "1.26");
    EXPECT_EQ(record->hardware_version, "3.5");
    EXPECT_EQ(record->model, "ZQ HW 3.5");
  }
  // 0x1F and a lone 0x85 byte are not line breaks.
  const auto unit_separator = handle("A\x1f" "B\nM\n1.26\n3.5");
  ASSERT_TRUE(unit_separator);
  // 0x1F stays inside the first line, so the datagram still splits into four lines.
  EXPECT_EQ(unit_separator->name, "A\x1f" "B");
}

// Expected field values for one AnswerForms case; mac, sw and hw are compared with mac_address,
// software_version and hardware_version.
struct Expected {
  std::string name, mac, sw, hw, model, family;
};

struct HandlerCase {
  const char* label;
  std::string datagram;
  std::optional<Expected> expected;  // absent: no record
};

TEST(DiscoveryHandler, AnswerForms) {
  // Three-line answers drop the last character of the third line, even a multi-byte one, and take
  // the hardware version from the table. For example, "6.12a" plus NUL plus CR LF loses the
  // trailing CR LF, then the NUL, and leaves "6.12a" with hardware 2.0.
  const std::vector<HandlerCase> cases = {
      {"three lines: last character of the version dropped, hardware from the table",
       "Plug-2\r\n00-11-22-33-44-55\r\n6.12a" + std::string(1, '\0') + "\r\n",
       Expected{"Plug-2", "00:11:22:33:44:55", "6.12a", "2.0", "Plugrid v1 (ZQ2.0)", "PS"}},
      {"three lines, 6.15", "S\nM\n6.15X", Expected{"S", "M", "6.15", "2.5", "Plugrid v2 (ZQ2.5)", "PS"}},
      {"three lines, 3.02", "S\nM\n3.02!", Expected{"S", "M", "3.02", "2.5", "ZQ HW 2.5", "ZQ"}},
      {"three lines, dropped character is multi-byte", "S\nM\n3.18\xc3\xa9",
       Expected{"S", "M", "3.18", "2.0", "ZQ HW 2.0", "ZQ"}},
      {"three lines, version not in the table: empty hardware version", "S\nM\n1.60Z",
       Expected{"S", "M", "1.60", "", "?", "?"}},
      {"five lines read like three: lines four and five ignored", "N\nM\n3.18x\n9.9\nextra",
       Expected{"N", "M", "3.18", "2.0", "ZQ HW 2.0", "ZQ"}},
      {"four lines, unknown versions give the ? descriptor", "N\nM\n9.9\n7.0", Expected{"N", "M", "9.9", "7.0", "?", "?"}},
      {"empty lines between breaks count", "A\n\n1.26\n3.5", Expected{"A", "", "1.26", "3.5", "ZQ HW 3.5", "ZQ"}},
      {"surrounding ASCII white space is not part of the answer", " \t\r\n\v\fA\nM\n1.2mini\n4.0\r\n\v\f \t",
       Expected{"A", "M", "1.2mini", "4.0", "ZQ HW 4.0 mini", "ZQ"}},
      {"a final U+2028 ends the last line without adding one", "A\nM\n1.26\n3.5\xe2\x80\xa8",
       Expected{"A", "M", "1.26", "3.5", "ZQ HW 3.5", "ZQ"}},
      {"trailing separator 0x1C is not stripped: an empty third line", "A\nM\n\x1c", Expected{"A", "M", "", "", "?", "?"}},
      {"only '-' of the MAC changes", "A\naa-bB:cc-DD\n1.26\n3.5", Expected{"A", "aa:bB:cc:DD", "1.26", "3.5", "ZQ HW 3.5", "ZQ"}},
      {"valid multi-byte text is kept", "B\xc3\xbcro-\xce\xa9\nM\n1.5EM\n1.0",
       Expected{"B\xc3\xbcro-\xce\xa9", "M", "1.5EM", "1.0", "ZQ Energy Monitor", "EM"}},
      {"fewer than three lines", "Office-1\r\n02-1A-2B-3C-4D-5E\r\n", std::nullopt},
      {"one line", "Office-1", std::nullopt},
      {"empty datagram", "", std::nullopt},
      {"only white space", " \r\n\t\v\f ", std::nullopt},
      {"the request itself", std::string(quorixlib::ZQ_UDP_DISCOVERY_MSG), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto record = handle(c.datagram);
    // A record must exist exactly when the case expects one; cases without a record skip the field
    // checks.
    ASSERT_EQ(record.has_value(), c.expected.has_value());
    if (!record) continue;
    // The address always comes from the sender argument, never from the datagram.
    EXPECT_EQ(record->ip_address, kSender);
    EXPECT_EQ(record->name, c.expected->name);
    EXPECT_EQ(record->mac_address, c.expected->mac);
    EXPECT_EQ(record->software_version, c.expected->sw);
    EXPECT_EQ(record->hardware_version, c.expected->hw);
    EXPECT_EQ(record->model, c.expected->model);
    EXPECT_EQ(record->family, c.expected->family);
  }
}

// Versions 9.9 and 7.0 match no table entry, so the firmware fields stay empty and extras is an
// empty object.
TEST(DiscoveryHandler, UnknownDeviceCarriesTheEmptyDescriptor) {
  const auto record = handle("N\nM\n9.9\n7.0");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->fw_tag);
  EXPECT_FALSE(record->fw_url);
  EXPECT_FALSE(record->fw_changelog);
  EXPECT_FALSE(record->fw_update_method);
  EXPECT_EQ(record->extras, nlohmann::ordered_json::object());
}

TEST(DiscoveryHandler, InvalidUtf8IsLeftOut) {
  // Each name holds one kind of invalid UTF-8 between or after ASCII text. Its bytes are dropped,
  // leaving "Office" in every case.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"stray byte 0xFF", "Off\xff" "ice"},
      {"lone continuation byte", "Off\x80" "ice"},
      {"truncated sequence before an ASCII letter", "Off\xe2\x82" "ice"},
      {"overlong form of '/'", "Off\xc0\xaf" "ice"},
      {"surrogate U+D800", "Off\xed\xa0\x80" "ice"},
      {"above U+10FFFF", "Off\xf4\x90\x80\x80" "ice"},
      {"truncated at the end of the line", "Office\xf0\x9f\x98"},
  };
  for (const auto& [label, name] : cases) {
    SCOPED_TRACE(label);
    // A two-group MAC is accepted as it stands; only its hyphen is rewritten.
    const auto record = handle(name + "\n02-1A\n1.26\n3.5");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "Office");
    EXPECT_EQ(record->software_version, "1.26");
  }
  // A broken sequence does not swallow the line break that follows it.
  const auto record = handle("Office\xe2\x80\n02-1A\n1.26\n3.5");
  // The line break after the truncated sequence is still a break, so MAC and versions stay on
  // their own lines.
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, "Office");
  EXPECT_EQ(record->mac_address, "02:1A");
  EXPECT_EQ(record->hardware_version, "3.5");
}

TEST(DiscoveryHandler, OwnBroadcastIsIgnored) {
  const std::string answer = "Office-1\r\n02-1A-2B-3C-4D-5E\r\n1.26\r\n3.5\r\n";
  // A datagram whose sender is the listener's own address yields no record, while a neighbouring
  // address such as .38 does.
  EXPECT_FALSE(handle(answer, kListener));
  EXPECT_TRUE(handle(answer, "192.168.1.38"));
}

}  // namespace
