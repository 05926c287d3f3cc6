#pragma once
// Shared by the blocking and the asynchronous form of the HTTP client.
#include <curl/curl.h>

#include <exception>
#include <functional>
#include <string>

#include "quorixlib/requests.hpp"

namespace quorixlib::requests::detail {

// libcurl's process-wide set-up, done once from whichever thread comes first.
void global_init();

// The URL as it may appear in a log: without user information and without
// its query, which can carry keys (the bootloader's enable command does).
std::string loggable_url(std::string_view url);

// One attempt of one request on one easy handle: the options given to
// libcurl and what comes back.
struct Transfer {
  explicit Transfer(CURL* easy) : easy(easy) {}
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy;
  Response response;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* header_list = nullptr;
  BodySource* source = nullptr;
  std::exception_ptr source_error;
  // Called once, when the headers of the final response (not an interim or
  // a redirect) have arrived.
  std::function<void()> on_final_headers;
  bool final_headers_seen = false;
};

// Sets the options both forms share: method, URL, authentication, body,
// headers, verification, redirects, and the callbacks that collect the answer.
void prepare(Transfer& transfer, const std::string& method, const std::string& url, const Parameters& parameters,
             const Body& body, const std::optional<Headers>& headers);

// Reads status, final URL and headers of the final response after a transfer.
void collect(Transfer& transfer);

// Redirects are followed here rather than by libcurl, so that each step can
// decide whether the Basic credentials go along.
inline constexpr int kMaxRedirects = 30;
struct Redirect {
  std::string url;
  std::string method;
  bool keep_body;  // false when the method changed to GET
};
// The redirect that a finished transfer asks for (301, 302, 303, 307 or 308
// with a Location), if any. 303 turns any method but HEAD into GET; 301 and
// 302 turn POST into GET; 307 and 308 keep method and body.
std::optional<Redirect> redirect_of(const Transfer& transfer, const std::string& method);
// Whether Basic credentials may follow a redirect from `from` to `to`: to the
// same scheme, host and port, or from http on port 80 to https on port 443 of
// the same host (devices that force HTTPS). Any other change drops them.
bool credentials_follow(std::string_view from, std::string_view to);

// The host of an absolute URL as written (an IPv6 address without its
// brackets), or empty; and whether it is an IPv4 or IPv6 address.
std::string_view url_host(std::string_view url);
bool is_numeric_host(std::string_view host);

// Classifies a libcurl result for the given form.
TransferFailure failure_of(const Transfer& transfer, CURLcode code, Form form, bool read_wait_expired = false);
// The failure for a status of 400 and above.
TransferFailure status_failure(const Response& response);

// Which failures are worth another attempt.
bool retryable(const TransferFailure& failure, Form form);

// The media type of a content-type value, without parameters, in lower case;
// and its charset parameter, if any.
std::string media_type(const std::string& content_type);
std::optional<std::string> charset_of(const std::string& content_type);

// The encoding named in an XML declaration at the start of a body whose
// declaration is ASCII text (UTF-8 or an 8-bit encoding); absent when none.
std::optional<std::string> declared_xml_encoding(std::string_view body);
// Encodings the XML parser decodes by itself.
bool xml_encoding_is_native(std::string_view name);

// Bytes in the given charset to UTF-8 text; throws std::runtime_error when the
// charset is unknown or the bytes are not valid in it.
std::string decode_text(std::string_view bytes, const std::string& charset);

}  // namespace quorixlib::requests::detail
