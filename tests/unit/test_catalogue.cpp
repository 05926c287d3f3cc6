#include <gtest/gtest.h>

#include <cctype>

#include <optional>
#include <string>

#include "quorixlib/constants.hpp"
#include "quorixlib/models.hpp"

using quorixlib::DEVICE_MODELS;
using quorixlib::detect_version;
using quorixlib::get_device_info;
using quorixlib::get_device_info_dict;
using quorixlib::Version;

namespace {

struct IdentCase {
  Version hw;
  Version sw;
  std::string model;
};

class Identification : public ::testing::TestWithParam<IdentCase> {};

TEST_P(Identification, FirstMatchingRuleNamesTheModel) {
  const auto& c = GetParam();
  EXPECT_EQ(get_device_info(c.hw, c.sw).model, c.model)
      << "hw=" << c.hw.value_or("<absent>") << " sw=" << c.sw.value_or("<absent>");
}

const std::nullopt_t absent = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Catalogue, Identification,
    ::testing::Values(
        // Second generation: list order decides 2.0 + 6.15.
        IdentCase{"2.0", "6.15", "Plugrid v2 (ZQ2.5)"}, IdentCase{"2.5", "6.15", "Plugrid v2 (ZQ2.5)"},
        IdentCase{"2.5", "3.02", "ZQ HW 2.5"}, IdentCase{"2.0", "6.12a", "Plugrid v1 (ZQ2.0)"},
        IdentCase{"2.0", "6.00", "Plugrid v1 (ZQ2.0)"}, IdentCase{"2.0", "3.18", "ZQ HW 2.0"},
        IdentCase{"2.0", absent, "ZQ HW 2.0"}, IdentCase{"2.5", absent, "ZQ HW 2.5"},
        // Third generation: text-order ranges, case-sensitive suffixes.
        IdentCase{"3.0", "anything", "ZQ HW 3.0"}, IdentCase{"3.0", absent, "ZQ HW 3.0"},
        IdentCase{"3.10", "1.60", "?"}, IdentCase{"3.9", "1.60ps", "Plugrid v2 (ZQ3.5)"},
        IdentCase{"3.95", "1.60", "ZQ HW 3.9"}, IdentCase{"3.5", "1.50dcdc", "Converter DC/DC"},
        IdentCase{"3.5", "1.50PS", "ZQ HW 3.5"}, IdentCase{"3.55", "1.50", "ZQ HW 3.5"},
        IdentCase{"3.5", absent, "?"}, IdentCase{"3.9", absent, "?"},
        IdentCase{"4", "1.0", "ZQ HW 3.9"},
        // Fourth generation and the ESP32 devices.
        IdentCase{"4.0", "1.2mini", "ZQ HW 4.0 mini"}, IdentCase{"4.1", "1.2mini", "ZQ HW 4.0 mini"},
        IdentCase{"4.0", "1.2", "ZQ HW 4.0"}, IdentCase{"4.1", "1.2", "?"}, IdentCase{"4.0", absent, "?"},
        IdentCase{"1.0", "1.5EM", "ZQ Energy Monitor"}, IdentCase{"1.1", "1.5ovPDU", "ovPDU"},
        IdentCase{"1.0", "1.5ovPDU", "ovPDU"}, IdentCase{"1.1", "1.5EM", "?"},
        // Absent or empty versions fit nothing.
        IdentCase{absent, absent, "?"}, IdentCase{absent, "6.15", "?"}, IdentCase{"", "", "?"}),
    // Test names from the versions: "hw3_5_sw1_50PS", "hwabsent_sw6_15".
    [](const ::testing::TestParamInfo<IdentCase>& info) {
      auto word = [](const std::optional<std::string>& version) {
        if (!version) return std::string("absent");
        if (version->empty()) return std::string("empty");
        std::string text = *version;
        for (char& c : text)
          if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return text;
      };
      return "hw" + word(info.param.hw) + "_sw" + word(info.param.sw);
    });

TEST(Catalogue, ListsThirteenModelsInIdentificationOrder) {
  const char* expected[] = {"ZQ_EM",    "ZQ_HW_40_mini", "OVPDU",       "ZQ_HW_40",      "ZQ_HW_39",
                            "ZQ_HW_35", "ZQ_HW_35_PS",   "ZQ_HW_35_DCDC", "ZQ_HW_30",    "ZQ_HW_25",
                            "ZQ_HW_25_PS", "ZQ_HW_20",   "ZQ_HW_20_PS"};
  ASSERT_EQ(DEVICE_MODELS().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(DEVICE_MODELS()[i].class_name, expected[i]);
}

TEST(Catalogue, TaggedModelsHaveUrlAndPageUntaggedHaveNeither) {
  for (const auto& entry : DEVICE_MODELS()) {
    const auto& info = entry.info;
    SCOPED_TRACE(info.model);
    EXPECT_TRUE(info.fw_update_method.has_value());
    if (info.fw_tag) {
      EXPECT_EQ(info.fw_url, quorixlib::fw_url_for_tag(*info.fw_tag));
      EXPECT_TRUE(info.fw_url->starts_with("https://"));
      EXPECT_TRUE(info.fw_url->ends_with("/firmware/" + *info.fw_tag + "/latest/"));
      EXPECT_TRUE(info.fw_changelog.has_value());
    } else {
      EXPECT_FALSE(info.fw_url.has_value());
      EXPECT_FALSE(info.fw_changelog.has_value());
    }
  }
  EXPECT_EQ(get_device_info("3.9", "1.0").fw_changelog, get_device_info("3.5", "1.0").fw_changelog);
  EXPECT_NE(get_device_info("3.0", "1.0").fw_changelog, get_device_info("3.5", "1.0").fw_changelog);
}

TEST(Catalogue, UnknownDescriptorHasOnlyQuestionMarks) {
  auto map = get_device_info_dict(std::nullopt, std::nullopt);
  EXPECT_EQ(map.dump(),
            R"({"model":"?","family":"?","fw_tag":null,"fw_url":null,"fw_changelog":null,)"
            R"("fw_update_method":null,"extras":{}})");
}

TEST(Catalogue, MapFormIsAnOrderedCopy) {
  auto map = get_device_info_dict("3.0", "1.0");
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "family", "fw_tag", "fw_url", "fw_changelog",
                                            "fw_update_method", "extras"}));
  EXPECT_EQ(map["family"], "ZQ");
  EXPECT_EQ(map["fw_update_method"], "TFTP");
  EXPECT_EQ(map["fw_tag"], "nb30");
  EXPECT_TRUE(map["fw_url"].get<std::string>().ends_with("/firmware/nb30/latest/"));
  EXPECT_EQ(map["extras"].dump(), R"({"number_of_outputs":6,"number_of_digital_inputs":4})");

  map["extras"]["number_of_outputs"] = 99;
  map["model"] = "changed";
  const auto& shared = get_device_info("3.0", "1.0");
  EXPECT_EQ(shared.model, "ZQ HW 3.0");
  EXPECT_EQ(shared.extras["number_of_outputs"], 6);
}

TEST(Catalogue, EnumerationsAreTheirTexts) {
  using quorixlib::DeviceFamily;
  EXPECT_TRUE(DeviceFamily::OVPDU == "ovPDU");
  EXPECT_EQ(quorixlib::to_string(DeviceFamily::DCDC), "DCDC");
  EXPECT_EQ(get_device_info("1.1", "2ovPDU").family, "ovPDU");
  EXPECT_TRUE(quorixlib::FWUpdateMethod::HTTP == "HTTP");
}

TEST(DetectVersion, SecondGenerationTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"6.12a", "2.0"}, {"6.10", "2.0"}, {"6.1", "2.0"},  {"6.100", "2.0"}, {"6.15", "2.5"}, {"3.1", "2.0"},
      {"3.10", "2.0"},  {"3.02", "2.5"}, {"2.01", "2.5"}, {"2.0", "2.0"},   {"6.13", ""},    {"10.5", ""},
      {"v6.12", ""},    {"", ""},        {"6.", ""},      {"6.15\n", "2.5"}, {"6.15\nx", ""}, {"1.26", ""}};
  for (auto [text, hw] : cases) EXPECT_EQ(detect_version(text), hw) << "version text: '" << text << "'";
}

}  // namespace
