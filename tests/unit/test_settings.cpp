// Settings from the environment: one rule for every variable, and a program
// that stops at its start, naming the variable, when a number is no number.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"
#include "quorixlib/settings.hpp"

namespace {

using quorixlib::SettingError;
namespace settings = quorixlib::settings;

// Sets a variable for one scope and puts the old value back.
class Env {
 public:
  // Saves any existing value before changing it so the destructor can restore the environment; a
  // null value unsets the variable, which is how the table tests the unset case.
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was unset at construction, so destruction unsets it again instead of
  // setting it to an empty string.
  std::optional<std::string> old_;
};

TEST(Settings, UnsetOrEmptyMeansTheDefaultAndNumbersMustBeNumbers) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    std::string text;   // what text() gives
    long number;        // what number() gives; -1: SettingError
  } cases[] = {
      {"ZQ_TFTP_TIMEOUT_MS", nullptr, "5000", 5000},
      {"ZQ_TFTP_TIMEOUT_MS", "", "5000", 5000},
      {"ZQ_TFTP_TIMEOUT_MS", " 150 ", " 150 ", 150},
      {"ZQ_TFTP_TIMEOUT_MS", "abc", "abc", -1},
      {"ZQ_TFTP_TIMEOUT_MS", "150ms", "150ms", -1},
      {"ZQ_TFTP_TIMEOUT_MS", "0", "0", -1},
      {"ZQ_TFTP_TIMEOUT_MS", "99999999999999999999", "99999999999999999999", -1},
      {"ZQ_TFTP_RESENDS", "0", "0", 0},
      {"ZQ_TFTP_RESENDS", "-1", "-1", -1},
      {"ZQ_DEFAULT_USERNAME", "", "admin", -1},
      {"ZQ_DEFAULT_PASSWORD", "s3cret", "s3cret", -1},
      {"ZQ_FIRMWARE_SERVER", nullptr, "firmware.solvane.com", -1},
  };
  for (const auto& c : cases) {
    // Names the variable and its value in any failure, so the failing row of the table can be
    // identified.
    SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(unset)"));
    Env env(c.name, c.value);
    EXPECT_EQ(settings::text(c.name), c.text);
    // A non-negative expectation must equal the parsed value, and -1 means number() must throw
    // with the variable's name in its message: "0" is refused for the timeout but gives 0 for
    // resends.
    if (c.number >= 0) {
      EXPECT_EQ(settings::number(c.name), c.number);
    } else {
      try {
        settings::number(c.name);
        ADD_FAILURE() << "no error";
      } catch (const SettingError& error) {
        EXPECT_NE(std::string(error.what()).find(c.name), std::string::npos) << error.what();
      }
    }
  }
  // An unknown name is an error even from text(); it does not fall back to a default.
  EXPECT_THROW(settings::text("ZQ_NO_SUCH_SETTING"), SettingError);
}

TEST(Settings, AValueOfAnyBytesIsQuotedAsText) {
  Env env("ZQ_TFTP_RESENDS", "\xff\xfe" "12");
  try {
    settings::number("ZQ_TFTP_RESENDS");
    ADD_FAILURE() << "no error";
  } catch (const SettingError& error) {
    // The two leading bytes that are not valid UTF-8 each appear as U+FFFD before the digits, and
    // the whole value is quoted.
    EXPECT_EQ(std::string(error.what()),
              "The setting ZQ_TFTP_RESENDS must be a whole number from 0 to 1000, not \"\uFFFD\uFFFD" "12\"");
  }
}

TEST(Settings, ABadNumberStopsTheProgramAtItsStart) {
  for (const char* variable : {"ZQ_TFTP_TIMEOUT_MS=soon", "ZQ_TFTP_RESENDS=many"}) {
    SCOPED_TRACE(variable);
    // Going through env sets the variable for the child process only, and the 10 s limit keeps a
    // hang from stalling the suite.
    const auto result = zqtest::run_process({"env", variable, ZQTOOLS_BIN, "--version"}, std::chrono::seconds(10));
    EXPECT_EQ(result.exit_code, 1) << result.describe();
    EXPECT_EQ(result.out, "");
    // Takes the part before '=', e.g. "ZQ_TFTP_RESENDS" from "ZQ_TFTP_RESENDS=many".
    const std::string name = std::string(variable).substr(0, std::string(variable).find('='));
    EXPECT_TRUE(result.err.starts_with("error: The setting " + name + " must be a whole number")) << result.err;
  }
  // An empty value means the default, so the same start succeeds.
  const auto fine = zqtest::run_process({"env", "ZQ_TFTP_TIMEOUT_MS=", ZQTOOLS_BIN, "--version"},
                                        std::chrono::seconds(10));
  EXPECT_EQ(fine.exit_code, 0) << fine.describe();
}

}  // namespace
