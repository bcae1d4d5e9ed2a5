#pragma once
// The program's one HTTP client. Each call is a single blocking request on the caller's thread
// (callers run it on a background thread), so a slow service never holds up the UI. The result
// tells a time-out, a failed connection and any other transport failure apart, because the
// operator-facing texts differ for each.
//
// Certificates and host names are always verified; no option turns that off. Redirects are not
// followed, so a request body (which may carry a credential) only ever goes to the address given.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.hpp"

namespace corvath::reporting {

// Ordered name/value pairs: query parameters, form fields or headers.
using Fields = std::vector<std::pair<std::string, std::string>>;

enum class HttpOutcome {
  completed,          // an HTTP reply arrived (any status)
  timeout,            // connecting or waiting for data took longer than allowed
  connection_failed,  // no connection: refused, unreachable, name not found, TLS handshake failed
  failed,             // any other transport failure (bad URL, protocol error, ...)
};

struct HttpTimeouts {
  std::chrono::milliseconds connect{15'000};
  // Longest silence while waiting for data (reply headers or body).
  std::chrono::milliseconds idle{15'000};
  // Upper bound for the whole exchange; zero means none.
  std::chrono::milliseconds total{0};

  // The same limit for connecting and for each wait for data.
  static HttpTimeouts each(std::chrono::milliseconds limit) { return {limit, limit, {}}; }
};

struct HttpResult {
  HttpOutcome outcome = HttpOutcome::failed;
  long status = 0;    // HTTP status when completed
  std::string body;   // reply body as received (bytes)
  std::string error_kind;  // short name of the transport failure, e.g. "CouldntConnect"
  std::string error;       // the transport's own error text

  bool completed() const { return outcome == HttpOutcome::completed; }
};

class HttpClient {
 public:
  // A reply body beyond this ends the request as a failure ("ReplyTooLarge"): every service the
  // program talks to answers in a few hundred bytes, and a reply that never ends (a broken proxy,
  // a wrong address serving a download) must not fill the memory of a program left running.
  static constexpr std::size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;

  struct Options {
    // Extra trusted certificates (PEM file); empty means the system's store only.
    std::string ca_file;
  };

  HttpClient() = default;
  explicit HttpClient(Options options) : options_(std::move(options)) {}

  // GET url with the query parameters appended (url-encoded, in order).
  HttpResult get(const std::string& url, const Fields& query, const Fields& headers,
                 const HttpTimeouts& timeouts) const;
  // POST the fields as application/x-www-form-urlencoded, in order.
  HttpResult post_form(const std::string& url, const Fields& fields, const Fields& headers,
                       const HttpTimeouts& timeouts) const;
  // POST a JSON text (Content-Type application/json unless the headers name one).
  HttpResult post_json(const std::string& url, const std::string& json, const Fields& headers,
                       const HttpTimeouts& timeouts) const;

 private:
  HttpResult perform(const std::string& method, const std::string& url, const std::string* body,
                     const std::string& default_content_type, const Fields& headers,
                     const HttpTimeouts& timeouts) const;

  Options options_;
};

// application/x-www-form-urlencoded form of the pairs ("a=1&b=x+y"), as browsers send it.
std::string url_encode_fields(const Fields& fields);
// Percent-encodes one name or value (blank as "+").
using platform::url_encode;
// Undoes url_encode: "+" is a blank, "%XX" a byte; a "%" not followed by two hex digits stays.
using platform::url_decode;

}  // namespace corvath::reporting
