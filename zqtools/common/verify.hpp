#pragma once
// The check after a flash: a flashed device restarts, so it is asked for its
// versions again and again until it answers or the time is up. Shared by the
// `flash --verify` command and the window's flash tasks; Qt-free.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace zqtools {

struct VerifySettings {
  std::chrono::milliseconds interval{2000};  // between the starts of two probes
  std::chrono::milliseconds timeout{90000};  // no probe starts after this

  // ZQ_VERIFY_INTERVAL_MS (1 to 3600000) and ZQ_VERIFY_TIMEOUT_S (0 to 3600);
  // unset or empty means the default. Throws std::invalid_argument naming the
  // variable when a value is not such a number.
  static VerifySettings from_environment();
};

// Where the device is asked, as for the flash.
struct VerifyTarget {
  std::string host;
  std::optional<int> port = 80;
  std::string schema = "http";
  std::string username;
  std::string password;
};

struct VerifyOutcome {
  enum class Kind { back, no_answer, canceled };
  Kind kind = Kind::no_answer;
  std::string software_version;  // when back; "unknown" if the device names none
  bool unchanged = false;        // back with the version it had before the flash
  int probes = 0;                // how many probes were sent

  bool back() const { return kind == Kind::back; }
};

// Probes the target with get_version until it answers: one probe every
// interval, the first after one interval, the last when the timeout has passed
// (a probe under way then is still awaited). `previous_version` is what the
// device reported before its flash (absent if it did not answer then).
// `cancel` is asked between probes and while waiting (every 50 ms at most).
VerifyOutcome verify_device(const VerifyTarget& target, const std::optional<std::string>& previous_version,
                            const VerifySettings& settings = VerifySettings::from_environment(),
                            const std::function<bool()>& cancel = {});

// "Device is back with software version X", with " (unchanged)" when X is the
// version it had before.
std::string back_message(const VerifyOutcome& outcome);
inline constexpr const char* NO_ANSWER_MESSAGE = "Device did not answer after the flash";
inline constexpr const char* CHECKING_MESSAGE = "Checking device...";

}  // namespace zqtools
