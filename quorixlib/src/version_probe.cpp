/*
 * Finds out what hardware and software versions a device at a host reports, asking at most two
 * paths in turn. Both get_version and its coroutine twin first ask the second-generation path with
 * the caller's scheme and port. After a request error, second_attempt picks one further path,
 * scheme and port from the kind of error, and that answer is final. Each attempt is appended
 * through note to the caller's attempts list when one is given. build_result turns the answer into
 * a VersionInfo whose JSON holds the versions and network details used, plus, on request, device
 * info and a device model.
 */
#include "quorixlib/version_probe.hpp"

#include <fmt/format.h>

#include "quorixlib/exceptions.hpp"
#include "quorixlib/models.hpp"
#include "quorixlib/parsers.hpp"

namespace quorixlib {
namespace {

using J = nlohmann::ordered_json;

// The path asked first; the two below are reached only as the second attempt.
constexpr const char* kSecondGenPath = "/st2.xml";
constexpr const char* kThirdGenPath = "/xml/stat.xml";
constexpr const char* kFourthGenPath = "/api/v1/read/set/?generalConfig";

// One request to try: the path plus the scheme and port it is sent with.
struct Attempt {
  std::string path;
  std::string schema;
  int port;
};

// The one further request that the first request's failure points to, or
// nothing when that failure cannot be helped by another path. Non-request
// errors pass unchanged. The SSL error is a connection error too, so it is
// tested before its parent.
std::optional<Attempt> second_attempt(std::exception_ptr failure, const VersionOptions& options) {
  try {
    std::rethrow_exception(failure);
  } catch (const QuorixRequestNotFound&) {
    return Attempt{kThirdGenPath, options.schema, options.port};
  } catch (const QuorixRequestInternalServerError&) {
    return Attempt{kFourthGenPath, options.schema, options.port};
  } catch (const QuorixRequestSSLError&) {
    return Attempt{kThirdGenPath, "https", 443};
  } catch (const QuorixRequestConnectionError&) {
    return Attempt{kFourthGenPath, "https", 443};
  } catch (const QuorixRequestTimeout&) {
    return Attempt{kFourthGenPath, "https", 443};
  } catch (const QuorixRequestError&) {
    if (options.silent) return std::nullopt;
    throw;
  }
}

// Only a JSON string counts as a version; null, numbers and any other kind give an empty Version.
Version as_text(const J& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

VersionInfo build_result(const requests::QuorixResponse& answer, std::string_view host, int port,
                         const VersionOptions& options, requests::AsyncSession* session = nullptr) {
  VersionInfo info;
  // With no parsed body the parser is handed JSON null. Indexing the non-const result below gives
  // null for a version missing from an object, so both keys are written into data either way.
  J versions = parse_version(answer.parsed ? *answer.parsed : J(nullptr));
  info.data["hardware_version"] = versions["hardware_version"];
  info.data["software_version"] = versions["software_version"];

  const auto& url = answer._response.url;
  J network = J::object();
  network["host"] = std::string(host);
  network["schema"] = url.substr(0, url.find(':'));
  // The port of the attempt that answered, so 443 after a connection error or time-out, whatever
  // options.port was.
  network["port"] = port;
  network["username"] = options.username;
  network["password"] = options.password;
  info.data["network_info"] = std::move(network);

  if (options.with_info) {
    // A version that is not a text (a JSON number) identifies no model.
    // Named, so that it outlives the loop over its items.
    const J descriptor = get_device_info_dict(info.hardware_version(), info.software_version());
    for (auto& [key, value] : descriptor.items()) info.data[key] = value;
  }
  // The model is built with the scheme stored just above, so it reaches the device the way the
  // probe did; the async path also passes its session.
  if (options.with_device) {
    std::shared_ptr<DeviceModel> model =
        get_device(info.hardware_version(), info.software_version(), std::string(host),
                   info.data["network_info"]["schema"].get<std::string>(), port, options.username, options.password,
                   session);
    info.device_model = std::move(model);
  }
  return info;
}

requests::RequestOptions blocking_options(const Attempt& attempt, const VersionOptions& options, bool silent) {
  return {.schema = attempt.schema,
          .port = attempt.port,
          .username = options.username,
          .password = options.password,
          .silent = silent};
}

requests::AsyncRequestOptions async_options(const Attempt& attempt, const VersionOptions& options,
                                            requests::AsyncSession* session, bool silent) {
  return {.schema = attempt.schema,
          .port = attempt.port,
          .username = options.username,
          .password = options.password,
          .session = session,
          .silent = silent};
}

// Does nothing unless the caller supplied an attempts list. A null failure records the attempt
// with no error. A QuorixError contributes its message and, when its cause is a standard
// exception, that cause's what() as detail; a cause of any other type leaves detail empty.
void note(const VersionOptions& options, const Attempt& attempt, std::exception_ptr failure) {
  if (!options.attempts) return;
  std::optional<std::string> error, detail;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const QuorixError& e) {
      error = e.message();
      if (e.cause()) {
        try {
          std::rethrow_exception(e.cause());
        } catch (const std::exception& cause) {
          detail = cause.what();
        } catch (...) {
        }
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  options.attempts->push_back({attempt.schema, attempt.port, attempt.path, std::move(error), std::move(detail)});
}

}  // namespace

// A missing key reads as JSON null through value(), so an absent version gives an empty Version
// rather than an exception.
Version VersionInfo::hardware_version() const { return as_text(data.value("hardware_version", J())); }
Version VersionInfo::software_version() const { return as_text(data.value("software_version", J())); }
// Unlike the version accessors, a key that is absent throws QuorixDocumentError naming the key.
const nlohmann::ordered_json& VersionInfo::operator[](std::string_view key) const {
  auto it = data.find(key);
  if (it == data.end()) throw QuorixDocumentError(fmt::format("The version information has no \"{}\"", key));
  return *it;
}

// Throws QuorixDocumentError unless network_info is an object holding a string schema.
std::string VersionInfo::schema() const {
  const auto* network = data.contains("network_info") ? &data["network_info"] : nullptr;
  if (!network || !network->is_object() || !network->contains("schema") || !(*network)["schema"].is_string())
    throw QuorixDocumentError("The version information has no scheme in \"network_info\"");
  return (*network)["schema"].get<std::string>();
}

int VersionInfo::port() const {
  const auto* network = data.contains("network_info") ? &data["network_info"] : nullptr;
  if (!network || !network->is_object() || !network->contains("port") || !(*network)["port"].is_number_integer())
    throw QuorixDocumentError("The version information has no port in \"network_info\"");
  const auto& port = (*network)["port"];
  // Unsigned JSON integers are checked without going through int64, where a value above that range
  // would not convert. Signed ones must lie in 0..65535. So 443 passes, while -1 and 70000 both
  // throw before the narrowing get<int>.
  if (port.is_number_unsigned() ? port.get<std::uint64_t>() > 65535 : (port.get<std::int64_t>() < 0 || port.get<std::int64_t>() > 65535))
    throw QuorixDocumentError("The version information has no port in \"network_info\"");
  return port.get<int>();
}

// Returns nullopt only when options.silent is set and the probe gave up. Otherwise a failure that
// no second path can help, or a failed second request, propagates to the caller.
std::optional<VersionInfo> get_version(std::string_view host, const VersionOptions& options) {
  const Attempt first{kSecondGenPath, options.schema, options.port};
  std::exception_ptr failure;
  try {
    // The first request always raises, so its failure can choose the next path.
    auto answer = requests::get(host, first.path, blocking_options(first, options, false));
    note(options, first, nullptr);
    return build_result(*answer, host, first.port, options);
  } catch (const QuorixRequestError&) {
    failure = std::current_exception();
  }
  note(options, first, failure);
  // For a request error with no second path, this rethrows it when not silent.
  auto second = second_attempt(failure, options);
  if (!second) return std::nullopt;
  std::optional<requests::QuorixResponse> answer;
  try {
    // Not silent here, so that the failure can be noted; silence is applied below.
    answer = requests::get(host, second->path, blocking_options(*second, options, false));
  } catch (const QuorixRequestError&) {
    note(options, *second, std::current_exception());
    if (options.silent) return std::nullopt;
    throw;
  }
  note(options, *second, nullptr);
  return build_result(*answer, host, second->port, options);
}

// The same two-step probe as get_version, awaiting each request; the session is handed to both
// requests and to the device model.
asio::awaitable<std::optional<VersionInfo>> async_get_version(std::string host, VersionOptions options,
                                                              requests::AsyncSession* session) {
  const Attempt first{kSecondGenPath, options.schema, options.port};
  std::exception_ptr failure;
  try {
    auto answer = co_await requests::async_get(host, first.path, async_options(first, options, session, false));
    note(options, first, nullptr);
    co_return build_result(*answer, host, first.port, options, session);
  } catch (const QuorixRequestError&) {
    failure = std::current_exception();
  }
  note(options, first, failure);
  auto second = second_attempt(failure, options);
  if (!second) co_return std::nullopt;
  std::optional<requests::QuorixResponse> answer;
  // The second failure is held and noted after the try, then either swallowed when silent or
  // rethrown unchanged.
  std::exception_ptr second_failure;
  try {
    answer = co_await requests::async_get(host, second->path, async_options(*second, options, session, false));
  } catch (const QuorixRequestError&) {
    second_failure = std::current_exception();
  }
  note(options, *second, second_failure);
  if (second_failure) {
    if (options.silent) co_return std::nullopt;
    std::rethrow_exception(second_failure);
  }
  co_return build_result(*answer, host, second->port, options, session);
}

}  // namespace quorixlib
