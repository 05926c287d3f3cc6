/*
 * Polls a device after a flash until it answers with its versions, the deadline passes or the
 * cancel callback asks to stop, and reads its timing from two environment variables. verify_device
 * works out each probe's start time from the loop's start plus a multiple of the interval, capped
 * at the deadline. It sleeps until that time through wait_until, which notices a cancel within 50
 * ms, and returns on the first answer. back_message turns a back outcome into the line shown to
 * the user.
 */
#include "common/verify.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "quorixlib/requests.hpp"
#include "quorixlib/version_probe.hpp"

namespace zqtools {
namespace {

using Clock = std::chrono::steady_clock;

// Reads a whole number between `low` and `high` from an environment variable; unset or empty gives
// `fallback`. from_chars must consume all of the text, so "12ms", " 12" or "+12" throw, as does a
// value out of range, such as 0 when `low` is 1.
long setting(const char* name, long fallback, long low, long high) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  const std::string_view text(value);
  long number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || number < low || number > high)
    throw std::invalid_argument(
        fmt::format("{}: '{}' is not a whole number from {} to {}", name, text, low, high));
  return number;
}

// Sleeps until `until`, in short slices so that a cancel is noticed soon.
// False when cancelled.
bool wait_until(Clock::time_point until, const std::function<bool()>& cancel) {
  for (;;) {
    if (cancel && cancel()) return false;
    const auto now = Clock::now();
    if (now >= until) return true;
    // Each sleep lasts at most 50 ms: with 120 ms left it sleeps 50, then 50, then 20.
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

}  // namespace

VerifySettings VerifySettings::from_environment() {
  VerifySettings settings;
  settings.interval = std::chrono::milliseconds(
      setting("ZQ_VERIFY_INTERVAL_MS", static_cast<long>(settings.interval.count()), 1, 3'600'000));
  // The current member values serve as fallbacks, so unset variables keep 2000 ms and 90 s. With a
  // timeout of 0 the deadline equals the start, so exactly one probe is sent, at once.
  settings.timeout = std::chrono::seconds(setting(
      "ZQ_VERIFY_TIMEOUT_S",
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(settings.timeout).count()), 0, 3600));
  return settings;
}

VerifyOutcome verify_device(const VerifyTarget& target, const std::optional<std::string>& previous_version,
                            const VerifySettings& settings, const std::function<bool()>& cancel) {
  VerifyOutcome outcome;
  const auto start = Clock::now();
  const auto deadline = start + settings.timeout;
  // At least 1 ms, so that k * interval grows and the loop reaches the deadline even when the
  // interval is zero.
  const auto interval = std::max<Clock::duration>(settings.interval, std::chrono::milliseconds(1));
  const quorixlib::VersionOptions options{.port = quorixlib::requests::port_or_default(target.port, target.schema),
                                          .schema = target.schema,
                                          .username = target.username,
                                          .password = target.password,
                                          .with_info = false};
  // The first probe waits one interval too: a device may still answer for a
  // moment after it has taken its firmware, before it restarts. The last one
  // starts at the deadline; so the count is bounded as well as the time.
  for (Clock::rep k = 1;; ++k) {
    // Start times are counted from `start`, not from the end of the last probe, so a slow probe
    // does not shift the schedule. With 2000 ms and a 5 s timeout, probes start at 2, 4 and 5 s,
    // or as soon as an overrunning probe ends.
    const Clock::time_point next = std::min<Clock::time_point>(start + k * interval, deadline);
    if (!wait_until(next, cancel)) {
      outcome.kind = VerifyOutcome::Kind::canceled;
      return outcome;
    }
    ++outcome.probes;
    if (auto info = quorixlib::get_version(target.host, options)) {
      outcome.kind = VerifyOutcome::Kind::back;
      outcome.software_version = info->software_version().value_or("unknown");
      // Unchanged only when a version from before the flash is known and equals the one just
      // reported.
      outcome.unchanged = previous_version && *previous_version == outcome.software_version;
      return outcome;
    }
    // Checked after the probe, so the probe that starts at the deadline is still sent.
    if (next >= deadline) break;
  }
  outcome.kind = VerifyOutcome::Kind::no_answer;
  return outcome;
}

std::string back_message(const VerifyOutcome& outcome) {
  return "Device is back with software version " + outcome.software_version + (outcome.unchanged ? " (unchanged)" : "");
}

}  // namespace zqtools
