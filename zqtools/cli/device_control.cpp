/*
 * Adds the status and set commands, which act on a device through the model object that probing
 * yields. set turns its operation word and arguments into an Operation closure before any network
 * traffic, so usage errors exit 2 with nothing sent. Only then is the device identified and the
 * closure run on its model. Both commands print the resulting JSON document, either as aligned
 * name-value lines or as indented JSON, and escape device text so it stays on its line.
 */
#include "cli/device_control.hpp"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/device_access.hpp"
#include "quorixlib/exceptions.hpp"
#include "quorixlib/models.hpp"
#include "quorixlib/text.hpp"
#include "quorixlib/version_probe.hpp"

namespace zqtools {
namespace {

using J = nlohmann::ordered_json;

// A usage error: exit status 2, nothing sent.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Device text stays on its line: controls and stray bytes are escaped.
std::string value_text(const J& value) {
  if (value.is_string()) return quorixlib::text::escaped(value.get_ref<const std::string&>());
  // Non-strings are dumped compactly, and invalid UTF-8 inside them is replaced rather than thrown
  // on.
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// How a command-line argument is read.
enum class Kind { whole, fractional, text };

// Text is returned as it is. Otherwise a whole int64 is tried first, then, for fractional kinds, a
// fixed-notation double. Example: "1.5" stops the integer parse after "1", so Kind::whole refuses
// it and Kind::fractional returns 1.5. "1e3" is refused by both because fixed takes no exponent,
// and "-2" is whole.
J number_of(const std::string& text, Kind kind, std::string_view what) {
  // Escaped once up front, so every error message shows the text on one line.
  const std::string shown = quorixlib::text::escaped(text);
  if (kind == Kind::text) return text;
  std::int64_t whole = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), whole);
  if (error == std::errc() && end == text.data() + text.size()) return whole;
  if (kind == Kind::fractional) {
    double fractional = 0;
    auto [fend, ferror] =
        std::from_chars(text.data(), text.data() + text.size(), fractional, std::chars_format::fixed);
    // from_chars takes "inf" and "nan" too; no command can write them.
    if (ferror == std::errc() && fend == text.data() + text.size() && std::isfinite(fractional)) return fractional;
    throw UsageError(fmt::format("{} must be a number: '{}'", what, shown));
  }
  // An integer too big for int64 gets the range in its message. For fractional kinds it has
  // already been read as a double above.
  if (error == std::errc::result_out_of_range && end == text.data() + text.size())
    throw UsageError(fmt::format("{} must be a whole number from {} to {}: '{}'", what,
                                 std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                 shown));
  throw UsageError(fmt::format("{} must be a whole number: '{}'", what, shown));
}

// A number, or a comma-separated list of them.
J argument(const std::string& text, Kind kind, std::string_view what) {
  // Example: "0,3" gives [0, 3]. For numeric kinds an empty piece, as in "1,,2" or "1,", is parsed
  // as "" and refused.
  if (text.find(',') == std::string::npos) return number_of(text, kind, what);
  J list = J::array();
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    // For the last piece comma is npos, and substr clamps the length to the rest of the text.
    list.push_back(number_of(text.substr(start, comma - start), kind, what));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return list;
}

struct DeviceArgs {
  std::string host;
  DeviceAccess access;
  bool json = false;
};

// The device's model object, made by probing; absent after a message on stderr.
std::shared_ptr<quorixlib::DeviceModel> model_of(const DeviceArgs& args) {
  std::string problem;
  // with_device asks for the model object. A missing or null one means the versions matched no
  // model, and this is reported as probe reports it.
  const auto info = identify_device(args.host, args.access, problem, true);
  if (!info) {
    std::cerr << "error: " << problem << std::endl;
    return nullptr;
  }
  if (!info->device_model || !*info->device_model) {
    auto version = [](const J& v) {
      return v.is_string() ? quorixlib::text::escaped(v.get_ref<const std::string&>()) : std::string("absent");
    };
    std::cerr << "error: the device at " << args.host << " answered, but its versions (hardware "
              << version(info->data["hardware_version"]) << ", software " << version(info->data["software_version"])
              << ") fit no known model" << std::endl;
    return nullptr;
  }
  return *info->device_model;
}

// Returns 1 when there is no model, the read throws, or no document could be used. Otherwise it
// prints the merged document and returns 0. The library's flag is the inverse of
// --keep-device-keys.
int status_command(const DeviceArgs& args, bool keep_device_keys) {
  auto model = model_of(args);
  if (!model) return 1;
  std::vector<quorixlib::DocumentReport> report;
  J document;
  try {
    document = model->get_all(!keep_device_keys, &report);
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << std::endl;
    return 1;
  }
  // The library reads an answer that holds no document as an empty one; the
  // user is told which documents gave nothing, and a read that got nothing
  // at all is no success.
  std::size_t usable = 0;
  for (const auto& read : report) {
    if (read.problem.empty()) {
      ++usable;
    } else {
      std::cerr << "warning: could not use " << quorixlib::text::escaped(read.path) << ": " << read.problem << "\n";
    }
  }
  if (usable == 0) {
    std::cerr << "error: the device at " << args.host << " answered no document that could be used" << std::endl;
    return 1;
  }
  std::cout << document_text(document, args.json) << std::flush;
  return 0;
}

struct SetArgs {
  DeviceArgs device;
  std::string operation;
  std::vector<std::string> arguments;
};

// What `set` does once the model object exists. ds_id is the one operation
// that prints a text instead of a document.
struct Operation {
  std::function<J(quorixlib::DeviceModel&)> run;
  // Set only for ds-id, whose answer is an ID string or null rather than a document.
  bool ds_id = false;
};

// Checks the argument count and reads each argument, throwing UsageError on bad input. The
// closures it returns capture the parsed JSON by value. Example: "out 0,3 1,0" gives index [0,3]
// and value [1,0], while "out 0 1,0" is refused because one index takes one value.
Operation parse_operation(const SetArgs& args) {
  const auto& a = args.arguments;
  const auto& op = args.operation;
  auto need = [&](std::size_t least, std::size_t most, std::string_view usage) {
    if (a.size() < least || a.size() > most) throw UsageError(fmt::format("usage: set HOST {}", usage));
  };
  auto index = [&] { return argument(a[0], Kind::whole, "INDEX"); };
  auto value = [&](Kind kind) { return argument(a[1], kind, "VALUE"); };
  // One index takes one value; a list of values goes with a list of indices.
  auto one_each = [&](const J& i, std::initializer_list<std::pair<const J*, std::string_view>> values) {
    if (i.is_array()) return;
    for (const auto& [v, name] : values)
      if (v->is_array())
        throw UsageError(fmt::format("one INDEX takes one {}, not the list {}", name,
                                     v->dump(-1, ' ', false, J::error_handler_t::replace)));
  };

  if (op == "out" || op == "pwm") {
    need(1, 2, op + " INDEX [VALUE]");
    // With no VALUE, null is passed, which the help describes as a toggle.
    J i = index(), v = a.size() > 1 ? value(Kind::whole) : J(nullptr);
    one_each(i, {{&v, "VALUE"}});
    if (op == "pwm") return {[i, v](auto& m) { return m.set_pwm(i, v); }};
    return {[i, v](auto& m) {
      // The device's own negation is learned from a read, or the command
      // would switch a negated device the wrong way.
      if (m.get_class().supplies(quorixlib::Hook::set_out)) m.get_all();
      return m.set_out(i, v);
    }};
  }
  if (op == "duty" || op == "freq" || op == "var") {
    need(2, 2, op + " INDEX VALUE");
    // duty alone accepts fractional values; freq and var must be whole numbers.
    J i = index(), v = value(op == "duty" ? Kind::fractional : Kind::whole);
    one_each(i, {{&v, "VALUE"}});
    if (op == "duty") {
      // Refused here, before the device is even asked what it is.
      try {
        quorixlib::check_pwm_duty(v);
      } catch (const quorixlib::QuorixValueError& error) {
        throw UsageError(error.what());
      }
    }
    if (op == "duty") return {[i, v](auto& m) { return m.set_pwm_duty(i, v); }};
    if (op == "freq") return {[i, v](auto& m) { return m.set_pwm_freq(i, v); }};
    return {[i, v](auto& m) { return m.set_var(i, v); }};
  }
  if (op == "ds") {
    need(2, 2, "ds INDEX ID");
    // The ID is read as text, or as a list of texts when it has commas, and the library checks it
    // before any device is contacted.
    J i = index(), id = argument(a[1], Kind::text, "ID");
    one_each(i, {{&id, "ID"}});
    try {
      quorixlib::check_ds_id(id);
    } catch (const quorixlib::QuorixValueError& error) {
      throw UsageError(error.what());
    }
    return {[i, id](auto& m) { return m.set_ds(i, id); }};
  }
  if (op == "analog") {
    need(2, 4, "analog INDEX SENSOR [CALIBRATION [MULTIPLIER]]");
    J i = index(), sensor = argument(a[1], Kind::whole, "SENSOR");
    // A missing CALIBRATION or MULTIPLIER is passed on as null.
    J calibration = a.size() > 2 ? argument(a[2], Kind::whole, "CALIBRATION") : J(nullptr);
    J multiplier = a.size() > 3 ? argument(a[3], Kind::fractional, "MULTIPLIER") : J(nullptr);
    one_each(i, {{&sensor, "SENSOR"}, {&calibration, "CALIBRATION"}, {&multiplier, "MULTIPLIER"}});
    return {[=](auto& m) { return m.set_analog_input(i, sensor, calibration, multiplier); }};
  }
  if (op == "level") {
    need(1, 1, "level VALUE");
    J v = argument(a[0], Kind::fractional, "VALUE");
    if (v.is_array()) throw UsageError(fmt::format("level takes one VALUE, not the list {}", a[0]));
    return {[v](auto& m) { return m.set_out_level(v); }};
  }
  if (op == "restart" || op == "reset-defaults" || op == "ds-id") {
    // These take no arguments, so need(0, 0) refuses any extra word.
    need(0, 0, op);
    if (op == "restart") return {[](auto& m) { return m.restart(); }};
    if (op == "reset-defaults") return {[](auto& m) { return m.reset_to_defaults(); }};
    return {[](auto& m) {
              auto id = m.get_ds_id();
              // An absent ID becomes null, which set_command reports as no new sensor found.
              return id ? J(*id) : J(nullptr);
            },
            true};
  }
  throw UsageError(fmt::format("unknown operation '{}' (out, pwm, duty, freq, var, ds, analog, level, restart, "
                               "reset-defaults, ds-id)",
                               op));
}

// Usage errors from parsing and QuorixValueError from the model exit 2. A failed identification or
// any other error exits 1.
int set_command(const SetArgs& args) {
  Operation operation;
  try {
    operation = parse_operation(args);
  } catch (const UsageError& error) {
    std::cerr << "error: " << error.what() << std::endl;
    return 2;
  }
  auto model = model_of(args.device);
  if (!model) return 1;
  J result;
  try {
    result = operation.run(*model);
  } catch (const quorixlib::QuorixValueError& error) {
    // A value this device's command cannot carry: refused before it was sent.
    std::cerr << "error: " << error.what() << std::endl;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << std::endl;
    return 1;
  }
  // ds-id prints the bare ID on one line instead of a document.
  if (operation.ds_id) {
    if (result.is_null()) {
      std::cerr << "error: no new DS sensor found" << std::endl;
      return 1;
    }
    std::cout << quorixlib::text::escaped(result.get_ref<const std::string&>()) << std::endl;
    return 0;
  }
  std::cout << document_text(result, args.device.json) << std::flush;
  return 0;
}

void add_common_options(CLI::App& command, DeviceArgs& args) {
  command.add_option("host", args.host, "Host (IP, domain, or URL) of the device")->required();
  add_device_access_options(command, args.access);
  command.add_flag("--json", args.json, "Print the document as one JSON object");
}

}  // namespace

// Text mode aligns the values after the longest escaped name, measured in code points. Example:
// names "a" and "temp" give width 4, so "a" is followed by 5 spaces and "temp" by 2.
std::string document_text(const J& document, bool json) {
  if (json) return document.dump(2, ' ', false, J::error_handler_t::replace) + "\n";
  std::size_t width = 0;
  for (const auto& [name, value] : document.items())
    width = std::max(width, quorixlib::text::code_points(quorixlib::text::escaped(name)));
  std::string text;
  for (const auto& [name, value] : document.items()) {
    const std::string shown = quorixlib::text::escaped(name);
    text += shown + std::string(width - quorixlib::text::code_points(shown) + 2, ' ') + value_text(value) + "\n";
  }
  return text;
}

// Options bind into structs held by shared_ptrs that the callbacks capture, which keeps them alive
// as long as the app. Each callback resolves the host after parsing, so a URL's scheme or port is
// checked against explicit options. Its ValidationError surfaces through app.parse as a usage
// error.
void add_device_control_commands(CLI::App& app, int& status) {
  struct StatusArgs {
    DeviceArgs device;
    bool keep_device_keys = false;
  };
  auto status_args = std::make_shared<StatusArgs>();
  auto* status_cmd = app.add_subcommand("status", "Read everything a device reports, under the library's names.");
  add_common_options(*status_cmd, status_args->device);
  status_cmd->add_flag("--keep-device-keys", status_args->keep_device_keys,
                       "Keep the device's own keys beside the unified names");
  status_cmd->callback([status_args, &status] {
    status_args->device.host = resolve_host(status_args->device.host, "HOST", status_args->device.access);
    status = status_command(status_args->device, status_args->keep_device_keys);
  });

  auto args = std::make_shared<SetArgs>();
  SetArgs& set_args = *args;
  auto* set_cmd = app.add_subcommand(
      "set", "Switch a device: out, pwm, duty, freq, var, ds, analog, level, restart, reset-defaults, ds-id.");
  set_cmd->add_option("host", set_args.device.host, "Host (IP, domain, or URL) of the device")->required();
  set_cmd->add_option("operation", set_args.operation,
                      "out INDEX [VALUE] | pwm INDEX [VALUE] | duty INDEX VALUE | freq INDEX VALUE | var INDEX VALUE "
                      "| ds INDEX ID | analog INDEX SENSOR [CALIBRATION [MULTIPLIER]] | level VALUE | restart | "
                      "reset-defaults | ds-id")
      ->required();
  // Takes every word after the operation; parse_operation checks how many there are.
  set_cmd->add_option("arguments", set_args.arguments,
                      "INDEX and VALUE: a number or a comma-separated list (out 0,3 1,0); no VALUE toggles");
  add_device_access_options(*set_cmd, set_args.device.access);
  set_cmd->add_flag("--json", set_args.device.json, "Print the answer as one JSON object");
  set_cmd->callback([args, &status] {
    args->device.host = resolve_host(args->device.host, "HOST", args->device.access);
    status = set_command(*args);
  });
}

}  // namespace zqtools
