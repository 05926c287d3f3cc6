/*
 * Implements the `latest` command: it identifies a device, asks the firmware server for the newest
 * firmware of its model through the device's fw_url, and downloads that file into a firmware
 * folder unless the device already runs it or a newer one. fetch_firmware_file does the download
 * step and reuses a file of the same name already in the folder. Every failure goes through fail,
 * which prints it on stderr and gives exit status 1. A run that decides not to download still ends
 * with 0.
 */
#include "cli/latest.hpp"

#include <cctype>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "cli/app.hpp"
#include "cli/device_access.hpp"
#include "cli/version_order.hpp"
#include "common/paths.hpp"
#include "quorixlib/constants.hpp"
#include "quorixlib/firmware.hpp"
#include "quorixlib/settings.hpp"
#include "quorixlib/text.hpp"

namespace zqtools {

// The local name comes from the address alone, so two addresses naming the same file share one
// local copy. A file already at that path is returned as it is, without being checked or
// downloaded again.
std::optional<std::filesystem::path> fetch_firmware_file(const std::string& url,
                                                        const std::filesystem::path& directory,
                                                        std::string& problem, bool* reused) {
  namespace fs = std::filesystem;
  const auto file_name = quorixlib::firmware_file_name(url);
  if (!file_name) {
    problem = fmt::format("{}: the download address names no file: {}", quorixlib::DOWNLOAD_FAILED_MESSAGE,
                          quorixlib::text::escaped(url));
    return std::nullopt;
  }
  const fs::path path = directory / *file_name;
  // reused is set before any download, so it is true only when the path already held a regular
  // file.
  if (reused) *reused = fs::is_regular_file(path);
  if (fs::is_regular_file(path)) return path;
  std::error_code error;
  // create_directories gives no error when the folder already exists, so only a real failure stops
  // here.
  fs::create_directories(directory, error);
  if (error) {
    problem = fmt::format("cannot create the firmware folder {}: {}", directory.string(), error.message());
    return std::nullopt;
  }
  // A false result of download_firmware gets the generic download message. A thrown system_error
  // is reported with its error code's message, and any other exception with its what().
  try {
    if (quorixlib::download_firmware(url, path)) return path;
    problem = fmt::format("{}: the download of {} failed (see the warning above)", quorixlib::DOWNLOAD_FAILED_MESSAGE,
                          quorixlib::text::escaped(url));
  } catch (const std::system_error& e) {
    problem = fmt::format("cannot write the firmware file {}: {}", path.string(), e.code().message());
  } catch (const std::exception& e) {
    problem = fmt::format("cannot write the firmware file {}: {}", path.string(), e.what());
  }
  return std::nullopt;
}

namespace {

namespace fs = std::filesystem;

struct LatestArgs {
  std::string host_text;
  DeviceAccess access;
  std::string directory;
  bool force = false;
};

// A text of the device or the server, escaped so that it stays on its line.
std::string text_of(const nlohmann::ordered_json& value) {
  // Anything but a string, such as null from a missing key or a number, shows as "?".
  return value.is_string() ? quorixlib::text::escaped(value.get_ref<const std::string&>()) : std::string("?");
}

int fail(const std::string& message) {
  std::cerr << "error: " << message << std::endl;
  return 1;
}

// The firmware server's failure, with the trust settings that explain an SSL error.
std::string server_failure(const std::string& message) {
  std::string text = "the firmware server failed: " + message;
  // The bundle is named only for SSL errors, and only when a CA bundle is configured.
  if (message.starts_with("SSL error") && !quorixlib::ca_bundle().empty())
    text += fmt::format(" (its certificate was checked against ZQ_CA_BUNDLE={})", quorixlib::ca_bundle());
  return text;
}

int latest(const LatestArgs& args, const std::string& host) {
  // A CA file that is not there would only show later as an "SSL error".
  if (const auto& bundle = quorixlib::ca_bundle(); !bundle.empty() && !fs::is_regular_file(bundle))
    return fail(fmt::format("ZQ_CA_BUNDLE names no file: {}", bundle));

  std::string problem;
  // When identify_device returns nothing it has filled problem. The same string is later handed to
  // fetch_firmware_file for its own problem.
  auto info = identify_device(host, args.access, problem);
  if (!info) return fail(problem);
  auto& data = info->data;

  std::optional<std::string> fw_url;
  // A fw_url that is present but not a string counts as absent.
  if (auto it = data.find("fw_url"); it != data.end() && it->is_string()) fw_url = it->get<std::string>();
  if (!fw_url) {
    // A model without firmware on the server: the library's message says where to look.
    return fail(quorixlib::check_for_latest_firmware(std::nullopt).message);
  }
  auto record = quorixlib::check_for_latest_firmware(fw_url);
  if (!record) return fail(server_failure(record.message));
  // operator[] on a missing key adds a null here, which text_of shows as "?".
  const std::string new_sw = text_of(record.value["name"]);
  const std::string current = text_of(data["software_version"]);

  // Only an older current version goes on to the download; any other order stops here unless
  // --force is given. When up_to_date holds, the verdict says the device runs the latest, adding
  // "or a newer one" for newer. Otherwise unclear_versions_reason explains it, with its first
  // letter raised to start the sentence.
  if (const VersionOrder order = order_versions(current, new_sw); order != VersionOrder::older && !args.force) {
    std::string verdict;
    if (up_to_date(order)) {
      verdict = std::string("The device already runs the latest firmware") +
                (order == VersionOrder::newer ? " or a newer one" : "");
    } else {
      verdict = unclear_versions_reason(current, new_sw);
      verdict[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(verdict[0])));
    }
    std::cout << "Model:            " << text_of(data["model"]) << "\n"
              << "Current version:  " << current << "\n"
              << "Latest version:   " << new_sw << "\n"
              << verdict << "; nothing was downloaded (--force downloads it anyway)." << std::endl;
    return 0;
  }

  const std::string url = record.value["url"].get<std::string>();
  // An empty --dir means the default FIRMWARES_DIR().
  const fs::path directory = args.directory.empty() ? FIRMWARES_DIR() : fs::path(args.directory);
  bool reused = false;
  const auto path = fetch_firmware_file(url, directory, problem, &reused);
  if (!path) return fail(problem);
  std::cout << "Model:            " << text_of(data["model"]) << "\n"
            << "Current version:  " << current << "\n"
            << "New version:      " << new_sw << "\n"
            << "Firmware file:    " << path->string() << std::endl;
  // The reuse note goes to stderr, so stdout keeps only the result lines.
  if (reused) std::cerr << "The firmware file was already downloaded; it is used as it is." << std::endl;
  return 0;
}

}  // namespace

// args is a shared_ptr held by the callback, so the parsed values outlive this function until
// CLI11 runs the callback after parsing.
void add_latest_command(CLI::App& app, int& status) {
  auto args = std::make_shared<LatestArgs>();
  auto* cmd = app.add_subcommand(
      "latest", "Download the latest firmware for a device; `flash -f FILE` then puts it on the device.");
  cmd->add_option("host", args->host_text, "Host (IP, domain, or URL) of the device")->required();
  add_device_access_options(*cmd, args->access);
  cmd->add_option("--dir", args->directory,
                  "Firmware directory; a file already there is used without downloading it again (default: "
                  "firmwares in the program's base directory)");
  cmd->add_flag("--force", args->force,
                "Download the latest firmware also when the device already runs it or a newer one");
  cmd->callback([args, &status] {
    const std::string host = resolve_host(args->host_text, "HOST", args->access);
    status = latest(*args, host);
  });
}

}  // namespace zqtools
