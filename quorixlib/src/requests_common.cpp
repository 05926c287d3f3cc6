// The parts of the HTTP client that both forms share: parameters, the error
// mapping, content handling, bodies and the libcurl options.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "quorixlib/constants.hpp"
#include "quorixlib/text.hpp"
#include "quorixlib/version.hpp"
#include "requests_internal.hpp"

namespace quorixlib::requests {

// ---------------------------------------------------------------------------
// Bodies

FileBody::FileBody(const std::filesystem::path& path) : path_(path) {
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  }
  std::error_code ec;
  // The size comes from the file system rather than from reading. The non-throwing overload lets
  // the handle be closed before throwing, because a constructor that throws never runs its
  // destructor.
  size_ = std::filesystem::file_size(path, ec);
  if (ec) {
    std::fclose(file_);
    throw std::system_error(ec, "cannot read the size of " + path.string());
  }
}

FileBody::~FileBody() {
  if (file_ != nullptr) std::fclose(file_);
}

// A short read is normal at end of file and returns the count so far, 0 once the file is
// exhausted. Only a short read with the stream's error flag set throws.
std::size_t FileBody::read(char* buffer, std::size_t n) {
  std::size_t got = std::fread(buffer, 1, n, file_);
  if (got < n && std::ferror(file_)) {
    throw std::system_error(errno, std::generic_category(), "cannot read " + path_.string());
  }
  return got;
}

// fseeko takes an off_t rather than a long. The clearerr afterwards drops the end-of-file and
// error flags, so a read after rewinding is not mistaken for an earlier failure by the ferror
// check in read.
void FileBody::seek(std::uint64_t offset) {
  if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot seek in " + path_.string());
  }
  std::clearerr(file_);
}

// ---------------------------------------------------------------------------
// Responses

std::optional<std::string> Response::header(std::string_view name) const {
  // Names match case-insensitively and the first match in stored order wins, so a repeated header
  // yields its first value; an absent one gives nullopt.
  for (const auto& [key, value] : headers) {
    if (text::iequals(key, name)) return value;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Parameters

Parameters _parse_parameters(std::string_view host, const std::optional<std::string>& path, std::string_view schema,
                             int port, const std::optional<std::string>& username,
                             const std::optional<std::string>& password, std::optional<double> timeout,
                             std::optional<int> retries, std::optional<bool> verify) {
  Parameters result;
  bool whole_url = !path && (host.starts_with("http://") || host.starts_with("https://"));
  if (whole_url) {
    // Addresses outside the devices (the firmware server) are always checked.
    result.url = std::string(host);
    // The caller's verify argument plays no part here.
    result.verify = true;
  } else {
    result.url = fmt::format("{}://{}:{}{}", schema, host, port, path.value_or(""));
    // Devices serve HTTPS with certificates of their own making.
    result.verify = verify.value_or(schema != "https");
  }
  // An empty or missing username sends no credentials at all, even with a password; a missing
  // password becomes empty.
  if (username && !username->empty()) result.auth.emplace(*username, password.value_or(""));
  result.timeout = timeout.value_or(DEFAULT_TIMEOUT);
  result.retries = retries.value_or(DEFAULT_RETRIES);
  return result;
}

// ---------------------------------------------------------------------------
// Failures

TransferFailure::TransferFailure(Kind kind, const std::string& text, int curl_code, long status)
    : std::runtime_error(text), kind_(kind), curl_code_(curl_code), status_(status) {}

// Always throws. It rethrows the captured failure to sort it, and passes the library's own errors
// through unchanged. It maps each transfer failure kind, and for HTTP failures the status, to a
// library error that keeps the original as its cause. Read time-outs, unclassified failures and
// any other exception end as the generic error at the bottom.
void _handle_errors(std::exception_ptr failure) {
  using Kind = TransferFailure::Kind;
  try {
    std::rethrow_exception(failure);
  } catch (const QuorixError&) {
    throw;
  } catch (const TransferFailure& f) {
    switch (f.kind()) {
      case Kind::connect_timeout:
      case Kind::total_timeout:
        throw QuorixRequestTimeout("Timed out", failure);
      case Kind::tls:
      case Kind::certificate:
        throw QuorixRequestSSLError("SSL error", failure);
      case Kind::connection:
        throw QuorixRequestConnectionError(fmt::format("Connection error ({})", f.what()), failure);
      case Kind::invalid_url:
        throw QuorixRequestError("Invalid URL", failure);
      case Kind::http_status:
        switch (f.status()) {
          case 401: throw QuorixRequestUnauthenticated("Authentication error", failure);
          case 404: throw QuorixRequestNotFound("Not found", failure);
          case 500: throw QuorixRequestInternalServerError("Server error", failure);
          // Any other status, such as 403 or 503, becomes the general HTTP error with its number
          // in the message.
          default: throw QuorixRequestHTTPError(fmt::format("HTTP {} error", f.status()), failure);
        }
      // A read time-out is not reported as a time-out here; it falls through to the generic error
      // below.
      case Kind::read_timeout:
      case Kind::other:
        break;
    }
  } catch (...) {
  }
  throw QuorixRequestError("Unexpected request error", failure);
}

// ---------------------------------------------------------------------------
// Content

namespace {

// The encoding of a JSON text told from its first bytes (BOM or the places
// of its zero bytes); JSON text starts with two ASCII characters.
std::string json_encoding(std::string_view bytes) {
  // Positions past the end read as 0xFF, which none of the checks below accepts, so short input
  // cannot match a BOM or a zero pattern by accident.
  auto at = [&](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0xFFu; };
  // The UTF-32 check comes first because the little-endian UTF-32 BOM FF FE 00 00 also begins with
  // the UTF-16 BOM FF FE.
  if (bytes.size() >= 4 && ((at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) ||
                            (at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF))) {
    return "UTF-32";
  }
  if (bytes.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return "UTF-8";
  if (bytes.size() >= 2 && ((at(0) == 0xFF && at(1) == 0xFE) || (at(0) == 0xFE && at(1) == 0xFF))) return "UTF-16";
  // Without a BOM, fewer than four bytes cannot show a zero pattern, so they default to UTF-8.
  if (bytes.size() < 4) return "UTF-8";
  // Since the first two characters are ASCII, the zero bytes give the form away. In UTF-16BE '{"'
  // is 00 7B 00 22, with zeros at 0 and 2. In UTF-32LE '{' is 7B 00 00 00, with zeros at 1, 2 and
  // 3.
  int zeros = 0;
  for (std::size_t i = 0; i < 4; ++i) zeros += at(i) == 0;
  if (zeros == 2 && at(0) == 0 && at(2) == 0) return "UTF-16BE";
  if (zeros == 2 && at(1) == 0 && at(3) == 0) return "UTF-16LE";
  if (zeros == 3 && at(0) == 0 && at(1) == 0 && at(2) == 0) return "UTF-32BE";
  if (zeros == 3 && at(1) == 0 && at(2) == 0 && at(3) == 0) return "UTF-32LE";
  // Any other pattern, including none or one zero byte, is taken as UTF-8 and left to the parser.
  return "UTF-8";
}

// Deeper documents are refused: copying or destroying one recurses once per
// level, and no device or server answer comes near this.
constexpr int kMaxJsonDepth = 64;

// Throws when arrays and objects nest deeper than kMaxJsonDepth. Brackets
// inside strings do not count; malformed text is left to the parser.
void check_json_depth(std::string_view text) {
  // One counter rises at each opening bracket outside strings and falls at each closing one, so
  // [[{}]] peaks at 3.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string, and an
      // escaped backslash does not escape the quote after it.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Throws as soon as level 65 opens, before the parser sees the text: 64 nested arrays pass
      // and 65 do not.
      if (++depth > kMaxJsonDepth) throw std::runtime_error("JSON: nested deeper than " + std::to_string(kMaxJsonDepth));
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

nlohmann::ordered_json parse_json(std::string_view body, Form form) {
  // Only the blocking form looks for other encodings; the other form always hands the body to the
  // parser as UTF-8.
  if (form == Form::blocking) {
    std::string encoding = json_encoding(body);
    if (encoding != "UTF-8") {
      // Converting to UTF-8 first means the depth check and the parser both see single-byte
      // brackets and quotes; a failed conversion throws.
      const std::string text = detail::decode_text(body, encoding);
      check_json_depth(text);
      return nlohmann::ordered_json::parse(text);
    }
  }
  check_json_depth(body);
  return nlohmann::ordered_json::parse(body);
}

// Device text as valid UTF-8: what does not decode becomes U+FFFD, so later
// JSON output of the document never fails on it.
std::string device_text(std::string_view raw) { return text::valid_utf8(raw, text::InvalidUtf8::replace); }

// The root's direct children as name -> text before their first sub-element;
// null when there is no such text. A later child replaces an earlier one.
nlohmann::ordered_json parse_xml(std::string_view body, Form form) {
  pugi::xml_document document;
  // The blocking form lets pugixml detect the encoding; the other form always loads the bytes as
  // UTF-8.
  auto encoding = form == Form::blocking ? pugi::encoding_auto : pugi::encoding_utf8;
  // Holds the converted text while body points into it, so it must live past the load_buffer call.
  std::string converted;
  if (form == Form::blocking) {
    // pugixml knows UTF-8, UTF-16/32 and Latin-1 by itself; any other
    // declared encoding (windows-1250, ISO-8859-2, ...) is converted first.
    if (auto declared = detail::declared_xml_encoding(body); declared && !detail::xml_encoding_is_native(*declared)) {
      converted = detail::decode_text(body, *declared);
      body = converted;
      encoding = pugi::encoding_utf8;
    }
  }
  pugi::xml_parse_result result =
      document.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata, encoding);
  // _handle_content turns this into a "Cannot parse response" error with this one as its cause.
  if (!result) throw std::runtime_error(fmt::format("XML: {} at offset {}", result.description(), result.offset));
  int elements = 0;
  // Text or CDATA at the top level is refused, and exactly one element must be present; two
  // sibling roots count 2 and throw.
  for (pugi::xml_node node : document.children()) {
    if (node.type() == pugi::node_element) ++elements;
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      throw std::runtime_error("XML: text outside the document element");
    }
  }
  if (elements != 1) throw std::runtime_error("XML: not exactly one document element");

  nlohmann::ordered_json parsed = nlohmann::ordered_json::object();
  // The ordered object finds a name by walking its members; a hash index
  // keeps a document of a few hundred elements linear.
  auto& members = parsed.get_ref<nlohmann::ordered_json::object_t&>();
  std::unordered_map<std::string, std::size_t> member_at;
  // Growing would copy every name: a member's name is const, so it cannot move.
  // A little room is left for what a reading adds (its ping time).
  std::size_t children = 0;
  // Counts only element children, the same ones the loop below keeps; with repeated names this is
  // an upper bound on the members.
  for (pugi::xml_node child : document.document_element().children()) children += child.type() == pugi::node_element;
  members.reserve(children + 4);
  member_at.reserve(children);
  for (pugi::xml_node child : document.document_element().children()) {
    if (child.type() != pugi::node_element) continue;
    std::optional<std::string> text;
    // Joins every text and CDATA piece before the child's first sub-element.
    // <a>1<![CDATA[2]]>3<b/>4</a> gives "123", and <a><b/>x</a> gives null.
    for (pugi::xml_node part : child.children()) {
      if (part.type() == pugi::node_element) break;
      if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) {
        text = text.value_or("") + part.value();
      }
    }
    // An element with no text node, such as <a/>, becomes null rather than an empty string.
    nlohmann::ordered_json value = text ? nlohmann::ordered_json(device_text(*text)) : nlohmann::ordered_json(nullptr);
    std::string name = device_text(child.name());
    // The index maps each name to its member's position. A repeated name overwrites the value in
    // place and keeps its first position: <r><a>1</a><b>2</b><a>3</a></r> gives {"a":"3","b":"2"}.
    auto [at, added] = member_at.try_emplace(name, members.size());
    if (added) members.emplace_back(std::move(name), std::move(value));
    else (members.begin() + static_cast<std::ptrdiff_t>(at->second))->second = std::move(value);
  }
  return parsed;
}

}  // namespace

// Parses by exact media type. JSON and XML become a document, HTML an empty object, and any other
// or missing type leaves parsed empty. A value with parameters or capitals, such as
// "application/json; charset=utf-8", matches nothing; media_type yields the bare lower-case form.
QuorixResponse _handle_content(const std::optional<std::string>& content_type, std::string_view body,
                               Response response, Form form) {
  std::optional<nlohmann::ordered_json> parsed;
  if (content_type) {
    try {
      if (*content_type == "application/json") {
        parsed = parse_json(body, form);
      } else if (*content_type == "text/html") {
        parsed = nlohmann::ordered_json::object();
      } else if (*content_type == "text/xml") {
        parsed = parse_xml(body, form);
      }
    } catch (const std::exception&) {
      throw QuorixRequestError("Cannot parse response", std::current_exception());
    }
  }
  QuorixResponse result;
  result._response = std::move(response);
  result.parsed = std::move(parsed);
  // Timing is copied only when the response carries it; otherwise elapsed and ping keep their
  // defaults.
  if (result._response.elapsed) {
    result.elapsed = result._response.elapsed;
    // The elapsed value times 1000, rounded to three decimals: 0.0123456 gives round(12345.6) /
    // 1000 = 12.346.
    result.ping = std::round(*result.elapsed * 1000.0 * 1000.0) / 1000.0;
  }
  return result;
}

// ---------------------------------------------------------------------------
// libcurl

namespace detail {

std::string loggable_url(std::string_view url) {
  std::string shown(url.substr(0, url.find_first_of("?#")));
  if (shown.size() < url.size()) shown += "?...";
  auto authority = shown.find("://");
  if (authority != std::string::npos) {
    authority += 3;
    auto at = shown.find('@', authority);
    // An @ counts only before the first slash after the scheme, so one in the path stays; with no
    // slash, find gives npos and any @ counts.
    if (at != std::string::npos && at < shown.find('/', authority)) shown.erase(authority, at + 1 - authority);
  }
  return shown;
}

void global_init() {
  static std::once_flag once;
  // call_once runs curl_global_init a single time however many threads call this, with later
  // callers waiting until it has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Frees the extra request headers that prepare appended; the easy handle is not released here.
Transfer::~Transfer() { curl_slist_free_all(header_list); }

namespace {

// libcurl may call this many times per response. Returning any count other than the full size
// makes libcurl abort with a write error.
size_t write_body(char* data, size_t size, size_t count, void* userp) {
  auto* transfer = static_cast<Transfer*>(userp);
  transfer->response.content.append(data, size * count);
  return size * count;
}

// Called for every header line of every response in the exchange, including 1xx answers and
// redirects. on_final_headers fires once, at the blank line ending the first block that is neither
// 1xx nor a redirect with a Location.
size_t header_line(char* data, size_t size, size_t count, void* userp) {
  auto* transfer = static_cast<Transfer*>(userp);
  std::size_t length = size * count;
  // A lone "\r\n" or "\n" ends a header block; no header line starts with either.
  bool blank = length == 0 || data[0] == '\r' || data[0] == '\n';
  if (blank && transfer->on_final_headers && !transfer->final_headers_seen) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    curl_header* location = nullptr;
    bool interim = status >= 100 && status < 200;
    // A 3xx without a Location header, such as 304, counts as final, because no further response
    // follows it.
    bool redirect = status >= 300 && status < 400 &&
                    curl_easy_header(transfer->easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK;
    if (!interim && !redirect) {
      transfer->final_headers_seen = true;
      transfer->on_final_headers();
    }
  }
  return length;
}

// An exception must not cross libcurl's C frames, so it is stored for failure_of, and the abort
// code stops the transfer.
size_t read_body(char* buffer, size_t size, size_t count, void* userp) {
  auto* transfer = static_cast<Transfer*>(userp);
  try {
    return transfer->source->read(buffer, size * count);
  } catch (...) {
    transfer->source_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// libcurl rewinds the body itself when it must send it again (a 307/308
// redirect, a connection that was found closed on reuse).
int seek_body(void* userp, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(userp);
  // Only absolute positions are handled, which is how libcurl rewinds; CANTSEEK lets libcurl try
  // other means or fail.
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  try {
    transfer->source->seek(static_cast<std::uint64_t>(offset));
    return CURL_SEEKFUNC_OK;
  } catch (...) {
    transfer->source_error = std::current_exception();
    return CURL_SEEKFUNC_FAIL;
  }
}

// Reuses Response::header's case-insensitive lookup by copying the headers into a throwaway
// response, so a caller's "content-type" counts as Content-Type.
bool has_header(const std::optional<Headers>& headers, std::string_view name) {
  if (!headers) return false;
  Response probe;
  for (const auto& [key, value] : *headers) probe.headers.emplace_back(key, value);
  return probe.header(name).has_value();
}

}  // namespace

std::string_view url_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string_view{} : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

bool is_numeric_host(std::string_view host) {
  char text[INET6_ADDRSTRLEN] = {};
  if (host.empty() || host.size() >= sizeof text) return false;
  host.copy(text, host.size());
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, text, address) == 1 || inet_pton(AF_INET6, text, address) == 1;
}

// Configures the transfer's easy handle: target, protocol limits, TLS checks, credentials,
// callbacks that collect into t, body, method and headers. libcurl copies string options such as
// the URL. The POSTFIELDS data, the error buffer, t and the header list are used in place, so they
// must outlive the transfer.
void prepare(Transfer& t, const std::string& method, const std::string& url, const Parameters& parameters,
             const Body& body, const std::optional<Headers>& headers) {
  CURL* h = t.easy;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // An address needs no lookup and never goes stale. Without this, every
  // transfer walks the whole name cache to expire entries, which costs as
  // much as the request itself once a service talks to a thousand devices.
  if (is_numeric_host(url_host(url))) curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, -1L);
  // NOSIGNAL keeps libcurl from using signals for its time-outs, which matters when several
  // threads run transfers.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Any other scheme, in the request or in a redirect, fails as an unsupported protocol, which
  // failure_of maps to invalid_url.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The devices speak HTTP/1.1 only.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Redirects are followed by the callers, one transfer per step (redirect_of).
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Formatted once, on first use, and shared by all transfers.
  static const std::string user_agent = fmt::format("quorixlib/{}", quorixlib::VERSION);
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  // Documents of a few kilobytes on a local network gain nothing from
  // compression, and packing and unpacking them costs both ends more than
  // the rest of a request (a small device most of all), so ask for them as
  // they are. A compressed answer all the same is still decoded.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "identity");
  // Peer and host-name checks go together: with verify false neither the chain nor the name is
  // checked, and 2 is the value that makes libcurl match the name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, parameters.verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, parameters.verify ? 2L : 0L);
  // Verification never switches off for a private authority: it is trusted instead.
  if (parameters.verify && !ca_bundle().empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_bundle().c_str());
  // With Basic as the only allowed scheme, credentials go out with the first request instead of
  // after a 401 challenge.
  if (parameters.auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, parameters.auth->first.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, parameters.auth->second.c_str());
  }
  // On failure libcurl writes its detailed message here, and failure_of prefers it to the generic
  // text for the code.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  // Text and byte bodies are sent from memory as they are; a source is streamed through read_body.
  bool has_body = !std::holds_alternative<std::monostate>(body);
  if (const auto* text = std::get_if<std::string>(&body)) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, text->data());
  } else if (const auto* bytes = std::get_if<Bytes>(&body)) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes->data());
  } else if (auto* const* source = std::get_if<BodySource*>(&body)) {
    t.source = *source;
    // Rewinding first lets one source be sent again by a later transfer, such as a redirect step
    // that keeps its body.
    t.source->seek(0);
    // A known size makes libcurl send Content-Length rather than chunked encoding. The method is
    // renamed below when it is not POST.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.source->size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_body);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    // Bigger blocks than the default 64 KiB halve the calls for large uploads.
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
  }
  // With a body, libcurl is already set to POST, so PUT and the like only rename it. A bodiless
  // POST sends Content-Length 0, and HEAD asks for headers only so no body is awaited. Other
  // bodiless methods, such as DELETE, are just renamed.
  if (has_body) {
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Small embedded servers often do not know "Expect: 100-continue".
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  // A body goes out as it is; libcurl would otherwise label it a form.
  if (has_body && !has_header(headers, "Content-Type")) {
    // A header with nothing after the colon removes the one libcurl would add.
    t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  }
  if (headers) {
    for (const auto& [name, value] : *headers) {
      // "Name;" is libcurl's form for sending an empty value, since "Name:" would remove the
      // header instead: {"X-Token", ""} becomes "X-Token;".
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
  }
  // Each append's result is kept because the first append creates the list. The Transfer
  // destructor frees it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.header_list);
}

// Headers come from libcurl's store for the last request (-1), so those of interim or earlier
// responses are left out. Repeats keep their order, and Response::header picks the first.
void collect(Transfer& t) {
  Response& r = t.response;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &r.status_code);
  char* url = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
  if (url != nullptr) r.url = url;
  r.headers.clear();
  curl_header* previous = nullptr;
  while (curl_header* h = curl_easy_nextheader(t.easy, CURLH_HEADER, -1, previous)) {
    r.headers.emplace_back(h->name, h->value);
    previous = h;
  }
}

// Callers follow redirects one transfer at a time. Only 301, 302, 303, 307 and 308 with a Location
// count, and libcurl gives that URL already resolved against the request.
std::optional<Redirect> redirect_of(const Transfer& t, const std::string& method) {
  const long status = t.response.status_code;
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
  char* location = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) return std::nullopt;
  Redirect next{location, method, true};
  // 303 turns any method but HEAD into a bodiless GET, and 301 or 302 do so only for POST. A PUT
  // answered with 302 is repeated as PUT with its body; 307 and 308 keep method and body.
  if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
    next.method = "GET";
    next.keep_body = false;
  }
  return next;
}

namespace {

// The parts of a URL compared to decide whether credentials may follow a redirect.
struct Origin {
  std::string scheme, host;
  long port = 0;
};

std::optional<Origin> origin_of(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parts(curl_url(), &curl_url_cleanup);
  // libcurl's own parser reads the URL, so the origin is what a transfer would use; a URL it
  // rejects gives no origin.
  if (!parts || curl_url_set(parts.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parts.get(), which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{text::to_lower(*scheme), text::to_lower(*host), std::strtol(port->c_str(), nullptr, 10)};
}

}  // namespace

bool credentials_follow(std::string_view from, std::string_view to) {
  const auto a = origin_of(from);
  const auto b = origin_of(to);
  if (!a || !b || a->host != b->host) return false;
  if (a->scheme == b->scheme && a->port == b->port) return true;
  return a->scheme == "http" && a->port == 80 && b->scheme == "https" && b->port == 443;
}

// An error stored by a body callback wins, since the code then only says the transfer was aborted.
// Otherwise the kind depends on the form: a libcurl time-out is a connect time-out when blocking
// and a total time-out otherwise, and verification failures are tls or certificate.
TransferFailure failure_of(const Transfer& t, CURLcode code, Form form, bool read_wait_expired) {
  using Kind = TransferFailure::Kind;
  std::string text = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  if (t.source_error) {
    try {
      std::rethrow_exception(t.source_error);
    } catch (const std::exception& e) {
      // The stored exception's own message replaces libcurl's, such as the path and reason of a
      // failed file read.
      text = e.what();
    } catch (...) {
    }
    return TransferFailure(Kind::other, text, code);
  }
  bool blocking = form == Form::blocking;
  Kind kind = Kind::other;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = blocking ? Kind::connect_timeout : Kind::total_timeout;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      // An abort from a callback is a read time-out only when the caller reports that its read
      // wait expired; any other abort stays unclassified.
      if (read_wait_expired) {
        kind = Kind::read_timeout;
        text = "no data within the read time-out";
      }
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      kind = blocking ? Kind::tls : Kind::certificate;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      kind = blocking ? Kind::tls : Kind::connection;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      kind = Kind::connection;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      kind = Kind::invalid_url;
      break;
    default:
      break;
  }
  return TransferFailure(kind, text, code);
}

// Carries the status for _handle_errors to map, with 0 as the libcurl code, since the transfer
// itself succeeded.
TransferFailure status_failure(const Response& response) {
  return TransferFailure(TransferFailure::Kind::http_status,
                         fmt::format("status {} for {}", response.status_code, response.url), 0, response.status_code);
}

// The blocking form retries only connect and read time-outs. The other form retries total
// time-outs, certificate and connection failures. tls, invalid URL and HTTP status failures are
// never retried.
bool retryable(const TransferFailure& failure, Form form) {
  using Kind = TransferFailure::Kind;
  Kind kind = failure.kind();
  if (form == Form::blocking) return kind == Kind::connect_timeout || kind == Kind::read_timeout;
  return kind == Kind::total_timeout || kind == Kind::certificate || kind == Kind::connection;
}

namespace {
std::string trimmed(std::string_view value) { return std::string(text::trim(value, " \t")); }
}  // namespace

std::string media_type(const std::string& content_type) {
  // The part before the first semicolon, trimmed and lower-cased: " Text/XML; charset=ISO-8859-2"
  // gives "text/xml".
  return text::to_lower(trimmed(std::string_view(content_type).substr(0, content_type.find(';'))));
}

// Returns the first charset parameter with a non-empty value, its name matched in any case and one
// pair of double quotes removed: "text/xml; Charset=\"utf-8\"" gives utf-8. Parameters without '='
// or with an empty value are passed over.
std::optional<std::string> charset_of(const std::string& content_type) {
  std::string_view rest(content_type);
  auto semicolon = rest.find(';');
  while (semicolon != std::string_view::npos) {
    rest.remove_prefix(semicolon + 1);
    semicolon = rest.find(';');
    std::string parameter = trimmed(rest.substr(0, semicolon));
    auto equals = parameter.find('=');
    if (equals == std::string::npos) continue;
    if (text::to_lower(trimmed(std::string_view(parameter).substr(0, equals))) != "charset") continue;
    std::string value = trimmed(std::string_view(parameter).substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// Reads the encoding from an XML declaration at the very start, after an optional UTF-8 BOM.
// '<?xml' must be followed by whitespace, so <?xml-stylesheet does not count.
// encoding='windows-1250' gives windows-1250; an unquoted, empty or unclosed value gives nothing.
std::optional<std::string> declared_xml_encoding(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (!body.starts_with("<?xml") || body.size() < 6 || text::kAsciiSpace.find(body[5]) == std::string_view::npos)
    return std::nullopt;
  const auto end = body.find("?>");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view declaration = body.substr(0, end);
  const auto key = declaration.find("encoding");
  if (key == std::string_view::npos) return std::nullopt;
  std::string_view rest = text::trim(declaration.substr(key + 8), text::kAsciiSpace);
  if (!rest.starts_with('=')) return std::nullopt;
  rest = text::trim(rest.substr(1), text::kAsciiSpace);
  if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) return std::nullopt;
  // The quote that opens the value must also close it.
  const auto close = rest.find(rest[0], 1);
  if (close == std::string_view::npos || close == 1) return std::nullopt;
  return std::string(rest.substr(1, close - 1));
}

bool xml_encoding_is_native(std::string_view name) {
  // Compared after lower-casing, so "UTF-8" matches; names not listed take the iconv path in
  // parse_xml.
  const std::string lower = text::to_lower(name);
  for (std::string_view native : {"utf-8", "utf8", "utf-16", "utf-16le", "utf-16be", "utf-32", "utf-32le", "utf-32be",
                                  "ucs-2", "ucs-4"})
    if (lower == native) return true;
  return false;
}

// The output buffer starts at 1.5 times the input plus 16 bytes, so 100 bytes start with 166. It
// doubles whenever iconv reports E2BIG, and conversion resumes where it stopped. Any other error
// closes the descriptor and throws.
std::string decode_text(std::string_view bytes, const std::string& charset) {
  // Nearly every device speaks UTF-8: checking it is all that iconv would
  // do, at a fraction of the cost. Anything else, and a body that is not
  // valid UTF-8, goes through iconv for its conversion and its error.
  if ((text::iequals(charset, "utf-8") || text::iequals(charset, "utf8")) && text::is_valid_utf8(bytes))
    return std::string(bytes);
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  // iconv_open reports an unknown name with (iconv_t)-1 rather than null.
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("unknown charset " + charset);
  std::string out(bytes.size() + bytes.size() / 2 + 16, '\0');
  // iconv's interface takes a non-const input pointer but does not write through it.
  char* in_ptr = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::size_t used = 0;
  for (;;) {
    char* out_ptr = out.data() + used;
    std::size_t out_left = out.size() - used;
    std::size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    // The bytes written so far are kept in used, and out_ptr is rebuilt from it each time, because
    // a resize may move the buffer.
    used = out.size() - out_left;
    // Any result other than (size_t)-1 means all input was converted; irreversible conversions
    // counted in it are accepted.
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    iconv_close(cd);
    // bytes.size() - in_left is how far iconv got: the offset of the first byte it could not
    // convert, or of an incomplete sequence at the end.
    throw std::runtime_error(fmt::format("the body is not valid {} at byte {}", charset,
                                         bytes.size() - in_left));
  }
  iconv_close(cd);
  // Trims the unused room, leaving exactly the converted bytes.
  out.resize(used);
  return out;
}

}  // namespace detail
}  // namespace quorixlib::requests
