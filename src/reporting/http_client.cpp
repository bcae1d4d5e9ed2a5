#include "reporting/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/text.hpp"

namespace corvath::reporting {

namespace {

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  bool too_large = false;
  std::chrono::milliseconds idle_limit{0};
  bool connected = false;
  curl_off_t last_bytes = -1;
  std::chrono::steady_clock::time_point last_activity{};
  bool idle_expired = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Returning less than was given aborts the transfer.
  if (n > HttpClient::MAX_REPLY_BYTES - t->body.size()) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Called once the connection (TLS included) is up and the request is about to go out: from here
// on the idle limit applies; before, the connect limit does.
int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_activity = std::chrono::steady_clock::now();
  t->last_bytes = -1;
  return CURL_PREREQFUNC_OK;
}

// Measures how long the transfer has been silent. Returning non-zero aborts the transfer.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* t = static_cast<Transfer*>(user);
  if (t->idle_limit.count() <= 0 || !t->connected) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (dlnow + ulnow != t->last_bytes) {
    t->last_bytes = dlnow + ulnow;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity > t->idle_limit) {
    t->idle_expired = true;
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return "UnsupportedProtocol";
    case CURLE_URL_MALFORMAT: return "InvalidURL";
    case CURLE_COULDNT_RESOLVE_PROXY: return "ProxyError";
    case CURLE_COULDNT_RESOLVE_HOST: return "NameResolutionError";
    case CURLE_COULDNT_CONNECT: return "ConnectionError";
    case CURLE_WEIRD_SERVER_REPLY: return "ProtocolError";
    case CURLE_HTTP2: return "ProtocolError";
    case CURLE_PARTIAL_FILE: return "IncompleteRead";
    case CURLE_OPERATION_TIMEDOUT: return "Timeout";
    case CURLE_SSL_CONNECT_ERROR: return "SSLError";
    case CURLE_PEER_FAILED_VERIFICATION: return "SSLCertVerificationError";
    case CURLE_GOT_NOTHING: return "RemoteDisconnected";
    case CURLE_SEND_ERROR: return "SendError";
    case CURLE_RECV_ERROR: return "ReceiveError";
    case CURLE_TOO_MANY_REDIRECTS: return "TooManyRedirects";
    case CURLE_BAD_CONTENT_ENCODING: return "ContentDecodingError";
    case CURLE_OUT_OF_MEMORY: return "OutOfMemory";
    default: return "CurlError" + std::to_string(static_cast<int>(code));
  }
}

HttpOutcome outcome_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpOutcome::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return HttpOutcome::connection_failed;
    default:
      return HttpOutcome::failed;
  }
}

bool has_header(const Fields& headers, std::string_view name) {
  const std::string wanted = platform::to_lower_ascii(name);
  for (const auto& [n, v] : headers)
    if (platform::to_lower_ascii(n) == wanted) return true;
  return false;
}

long clamp_ms(std::chrono::milliseconds ms) { return ms.count() > 0 ? static_cast<long>(ms.count()) : 0L; }

}  // namespace

std::string url_encode_fields(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += url_encode(name);
    out.push_back('=');
    out += url_encode(value);
  }
  return out;
}

HttpResult HttpClient::get(const std::string& url, const Fields& query, const Fields& headers,
                           const HttpTimeouts& timeouts) const {
  std::string full = url;
  if (!query.empty()) {
    const auto hash = full.find('#');
    std::string fragment;
    if (hash != std::string::npos) {
      fragment = full.substr(hash);
      full.resize(hash);
    }
    full += (full.find('?') == std::string::npos) ? '?' : '&';
    full += url_encode_fields(query);
    full += fragment;
  }
  return perform("GET", full, nullptr, {}, headers, timeouts);
}

HttpResult HttpClient::post_form(const std::string& url, const Fields& fields, const Fields& headers,
                                 const HttpTimeouts& timeouts) const {
  const std::string body = url_encode_fields(fields);
  return perform("POST", url, &body, "application/x-www-form-urlencoded", headers, timeouts);
}

HttpResult HttpClient::post_json(const std::string& url, const std::string& json, const Fields& headers,
                                 const HttpTimeouts& timeouts) const {
  return perform("POST", url, &json, "application/json", headers, timeouts);
}

HttpResult HttpClient::perform(const std::string& method, const std::string& url, const std::string* body,
                               const std::string& default_content_type, const Fields& headers,
                               const HttpTimeouts& timeouts) const {
  ensure_curl_initialised();
  HttpResult result;
  // Everything the handle points at is declared before it, so it outlives the handle.
  Transfer transfer;
  transfer.idle_limit = timeouts.idle;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    result.outcome = HttpOutcome::failed;
    result.error_kind = "OutOfMemory";
    result.error = "cannot create an HTTP request";
    return result;
  }
  CURL* c = curl.get();

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(timeouts.connect));
  if (timeouts.total.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, clamp_ms(timeouts.total));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &transfer);

  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [name, value] : headers) append(name + ": " + value);
  if (!default_content_type.empty() && !has_header(headers, "Content-Type"))
    append("Content-Type: " + default_content_type);
  // Send the body at once instead of waiting for a "100 Continue" first.
  if (body) append("Expect:");
  header_list.reset(list);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) {
    result.outcome = HttpOutcome::completed;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    result.body = std::move(transfer.body);
    return result;
  }
  if (code == CURLE_WRITE_ERROR && transfer.too_large) {
    result.outcome = HttpOutcome::failed;
    result.error_kind = "ReplyTooLarge";
    result.error = "reply larger than " + std::to_string(HttpClient::MAX_REPLY_BYTES / (1024 * 1024)) + " MiB";
    return result;
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.idle_expired) {
    result.outcome = HttpOutcome::timeout;
    result.error_kind = "ReadTimeout";
    result.error = "no data received for " + std::to_string(timeouts.idle.count()) + " ms";
    return result;
  }
  result.outcome = outcome_of(code);
  result.error_kind = code == CURLE_OPERATION_TIMEDOUT ? "Timeout" : kind_of(code);
  result.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  return result;
}

}  // namespace corvath::reporting
