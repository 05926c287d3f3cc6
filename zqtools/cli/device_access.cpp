/*
 * Holds what the commands share for reaching a device: the default login from settings, the port
 * validator, the -P/-s/-u/-p options, the reading of a host text and the identifying probe.
 * add_device_access_options stores the port and schema options in DeviceAccess. That lets
 * resolve_host, run after parsing, tell typed values from defaults. identify_device turns a failed
 * probe into one message, built from the attempts the library records.
 */
#include "cli/device_access.hpp"

#include "quorixlib/settings.hpp"

#include <fmt/format.h>

#include "common/address.hpp"
#include "quorixlib/exceptions.hpp"

namespace zqtools {

std::string default_device_username() { return quorixlib::settings::text("ZQ_DEFAULT_USERNAME"); }

std::string default_device_password() { return quorixlib::settings::text("ZQ_DEFAULT_PASSWORD"); }

const CLI::Validator& port_number() {
  // Built once and returned by reference for every port option. At most five digits keeps stoi
  // from overflowing. "0", "70000", "+80" and "" all end as 0 or out of range and are refused.
  static const CLI::Validator validator(
      [](std::string& value) -> std::string {
        const bool digits = !value.empty() && value.size() <= 5 &&
                            value.find_first_not_of("0123456789") == std::string::npos;
        const int number = digits ? std::stoi(value) : 0;
        if (number < 1 || number > 65535) return fmt::format("\"{}\" is not a port number (1 to 65535)", value);
        return {};
      },
      "PORT");
  return validator;
}

void add_device_access_options(CLI::App& command, DeviceAccess& access) {
  access.port_option = command.add_option("-P,--port", access.port, "Port to access device (HTTP/HTTPS)")
                           ->check(port_number())
                           ->capture_default_str();
  access.schema_option = command.add_option("-s,--schema", access.schema, "Schema to access device (HTTP/HTTPS)")
                             ->check(CLI::IsMember({"http", "https"}))
                             ->capture_default_str();
  command.add_option("-u,--username", access.username, "Username to access device page")->capture_default_str();
  // No capture_default_str here, so the default password never shows in the help.
  command.add_option("-p,--password", access.password, "Password to access device page");
}

std::string resolve_host(const std::string& text, const std::string& option, DeviceAccess& access) {
  // Each refusal throws, so the code after a refuse call runs only on accepted input.
  auto refuse = [&](const std::string& why) { throw CLI::ValidationError(option, why); };
  Address address;
  try {
    address = parse_address(text);
  } catch (const AddressError& error) {
    refuse(error.what());
  }
  if (!address.host) refuse(fmt::format("\"{}\" names no host", text));
  // A host that still contains ':' after parsing is treated as an IPv6 literal.
  if (address.host->find(':') != std::string::npos)
    refuse(fmt::format("{} is an IPv6 address; the devices are reached over IPv4 only (an IPv4 address or a "
                       "host name, e.g. 192.168.1.100)",
                       *address.host));
  // A text with "://" sets the scheme and the port (written, or the scheme's
  // own); "host:port" sets the port. A bare host leaves both to the options
  // (port 80 by default, also with --schema https).
  const bool has_scheme = text.find("://") != std::string::npos;
  if (has_scheme) {
    if (address.schema != "http" && address.schema != "https")
      refuse(fmt::format("the scheme \"{}\" is not supported (http or https)", address.schema));
    if (access.schema_option && access.schema_option->count() > 0 && access.schema != address.schema)
      refuse(fmt::format("\"{}\" means scheme {}, but --schema says {}", text, address.schema, access.schema));
    access.schema = address.schema;
  }
  if (has_scheme || text.find(':') != std::string::npos) {
    if (*address.port < 1) refuse(fmt::format("the port {} is not a port number (1 to 65535)", *address.port));
    if (access.port_option && access.port_option->count() > 0 && access.port != *address.port)
      refuse(fmt::format("\"{}\" means port {}, but --port says {}", text, *address.port, access.port));
    access.port = *address.port;
  }
  return *address.host;
}

namespace {

// The error with the failure behind it, unless the message already holds it.
std::string error_text(const quorixlib::ProbeAttempt& attempt) {
  // Example: error "timeout" with detail "connection refused" gives "timeout (connection
  // refused)". A detail the error already contains is not repeated.
  if (!attempt.error) return "answered";
  if (attempt.detail && !attempt.detail->empty() && attempt.error->find(*attempt.detail) == std::string::npos)
    return fmt::format("{} ({})", *attempt.error, *attempt.detail);
  return *attempt.error;
}

}  // namespace

// Several attempts read "tried http port 80 PATH: ERROR; then https port 443 PATH: ERROR", in
// vector order.
std::string describe_probe_failure(const std::vector<quorixlib::ProbeAttempt>& attempts) {
  if (attempts.empty()) return "no answer";
  if (attempts.size() == 1) return error_text(attempts.front());
  std::vector<std::string> tried;
  for (const auto& attempt : attempts)
    tried.push_back(fmt::format("{} port {} {}: {}", attempt.schema, attempt.port, attempt.path, error_text(attempt)));
  return fmt::format("tried {}", fmt::join(tried, "; then "));
}

std::optional<quorixlib::VersionInfo> identify_device(const std::string& host, const DeviceAccess& access,
                                                      std::string& problem, bool with_device) {
  std::vector<quorixlib::ProbeAttempt> attempts;
  std::optional<quorixlib::VersionInfo> info;
  try {
    // silent keeps the library quiet. The attempts it records build the message when no answer
    // comes back.
    info = quorixlib::get_version(host, {.port = access.port,
                                         .schema = access.schema,
                                         .username = access.username,
                                         .password = access.password,
                                         .with_device = with_device,
                                         .silent = true,
                                         .attempts = &attempts});
  } catch (const std::exception& error) {
    problem = fmt::format("cannot identify the device at {}: {}", host, error.what());
    return std::nullopt;
  }
  if (!info) problem = fmt::format("cannot identify the device at {}: {}", host, describe_probe_failure(attempts));
  return info;
}

}  // namespace zqtools
