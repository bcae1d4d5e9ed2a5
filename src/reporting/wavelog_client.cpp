#include "reporting/wavelog_client.hpp"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "reporting/service_endpoints.hpp"
#include "platform/text.hpp"

namespace corvath::reporting {

namespace {

using json = nlohmann::json;

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string rest;    // ":port/path", as given
};

std::optional<UrlParts> split_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts p;
  p.scheme = platform::to_lower_ascii(url.substr(0, sep));
  std::string_view after = url.substr(sep + 3);
  const auto end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  p.rest = end == std::string_view::npos ? std::string() : std::string(after.substr(end));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no user:password@ in it
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = platform::to_lower_ascii(authority.substr(1, close - 1));
    p.rest = std::string(authority.substr(close + 1)) + p.rest;
  } else {
    const auto colon = authority.find(':');
    p.host = platform::to_lower_ascii(authority.substr(0, colon));
    if (colon != std::string_view::npos) p.rest = std::string(authority.substr(colon)) + p.rest;
  }
  if (p.host.empty()) return std::nullopt;
  return p;
}

// Exactly four dotted decimal parts 0-255, no signs, blanks or leading zeros.
std::optional<std::array<int, 4>> strict_ipv4(std::string_view host) {
  std::array<int, 4> out{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    const auto dot = host.find('.', pos);
    const std::string_view part = host.substr(pos, i == 3 ? std::string_view::npos : dot - pos);
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    int v = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || ptr != part.data() + part.size() || v > 255) return std::nullopt;
    out[static_cast<std::size_t>(i)] = v;
    pos = dot + 1;
  }
  return out;
}

bool local_or_private(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  if (const auto a = strict_ipv4(host)) {
    const int b0 = (*a)[0], b1 = (*a)[1];
    return b0 == 127 || b0 == 10 || (b0 == 172 && b1 >= 16 && b1 <= 31) || (b0 == 192 && b1 == 168);
  }
  // IPv6 unique local addresses (fc00::/7).
  return host.find(':') != std::string::npos && host.size() >= 2 && (host.rfind("fc", 0) == 0 || host.rfind("fd", 0) == 0);
}

std::string trimmed_base(std::string_view base) {
  std::string b(platform::trim(base));
  while (!b.empty() && b.back() == '/') b.pop_back();
  // An address pasted with the API part on it still names the same server.
  for (std::string_view tail : {"/api/qso", "/api"}) {
    if (b.size() >= tail.size() && platform::to_lower_ascii(b.substr(b.size() - tail.size())) == tail) {
      b.resize(b.size() - tail.size());
      while (!b.empty() && b.back() == '/') b.pop_back();
      break;
    }
  }
  return b;
}

bool looks_like_html(std::string_view body) {
  const std::string head = platform::to_lower_ascii(platform::trim(body.substr(0, 512)));
  return !head.empty() && head.front() == '<' &&
         (head.find("<html") != std::string::npos || head.find("<!doctype html") != std::string::npos ||
          head.find("<head") != std::string::npos || head.find("<body") != std::string::npos);
}

// Redirects are never followed (the key is in every request); the operator enters where it points.
std::string redirect_text(long status) {
  return "the server redirects this address elsewhere (HTTP " + std::to_string(status) +
         ") — enter the address it redirects to in Settings (https:// instead of http://?)";
}

const char* NOT_THE_API =
    "the server answered with a web page instead of the API (a login page or a proxy error?) — check the "
    "address in Settings";

std::string transport_failure(const HttpResult& r) {
  switch (r.outcome) {
    case HttpOutcome::timeout:
      return "timeout — the server is not responding";
    case HttpOutcome::connection_failed:
      return "no connection to the server";
    default:
      return r.error_kind + ": " + r.error;
  }
}

Fields json_headers() {
  return {{"Content-Type", "application/json"},
          {"Accept", "application/json"},
          {"User-Agent", versioned_user_agent()}};
}

// The "reason" or the messages of an API answer, joined; empty when there are none.
std::string reason_of(const json& doc) {
  std::string out;
  if (!doc.is_object()) return out;
  for (const char* key : {"reason", "message"}) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) out += (out.empty() ? "" : "; ") + it->get<std::string>();
  }
  auto it = doc.find("messages");
  if (it != doc.end() && it->is_array())
    for (const auto& m : *it)
      if (m.is_string()) out += (out.empty() ? "" : "; ") + m.get<std::string>();
  return out;
}

bool says_duplicate(const std::string& text) {
  const std::string lower = platform::to_lower_ascii(text);
  return lower.find("duplicate") != std::string::npos || lower.find("dupe") != std::string::npos;
}

HttpResult call(const WavelogApi& api, const std::string& url) {
  HttpClient http(api.http);
  return http.get(url, {}, json_headers(), HttpTimeouts::each(api.timeout));
}

// auth/KEY: {"status": "valid", "rights": "rw"} (JSON), or the same in XML tags.
void read_rights(const HttpResult& r, WavelogKeyCheck& out) {
  const std::string lower = platform::to_lower_ascii(r.body);
  std::string rights, status;
  try {
    const json doc = json::parse(r.body);
    if (doc.is_object()) {
      if (doc.contains("rights") && doc["rights"].is_string()) rights = platform::to_lower_ascii(doc["rights"].get<std::string>());
      if (doc.contains("status") && doc["status"].is_string()) status = platform::to_lower_ascii(doc["status"].get<std::string>());
      out.reached = true;
    }
  } catch (const json::exception&) {
    auto tag = [&](const std::string& name) {
      const auto open = lower.find("<" + name + ">");
      const auto close = lower.find("</" + name + ">");
      if (open == std::string::npos || close == std::string::npos || close < open) return std::string();
      return std::string(platform::trim(std::string_view(lower).substr(open + name.size() + 2, close - open - name.size() - 2)));
    };
    rights = tag("rights");
    status = tag("status");
    out.reached = !rights.empty() || !status.empty() || lower.find("<auth>") != std::string::npos;
  }
  if (rights == "rw") out.rights = WavelogKeyCheck::Rights::read_write;
  else if (rights == "r") out.rights = WavelogKeyCheck::Rights::read_only;
  else if (out.reached && (r.status == 401 || r.status == 403 || status.find("invalid") != std::string::npos ||
                           lower.find("invalid") != std::string::npos))
    out.rights = WavelogKeyCheck::Rights::invalid;
}

std::vector<WavelogStation> read_stations(const std::string& body) {
  std::vector<WavelogStation> out;
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception&) {
    return out;
  }
  if (doc.is_object() && doc.contains("stations")) doc = doc["stations"];
  if (!doc.is_array()) return out;
  auto text = [](const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return std::string();
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    return std::string();
  };
  for (const auto& s : doc) {
    if (!s.is_object() || out.size() >= 500) continue;
    WavelogStation st{text(s, "station_id"), text(s, "station_profile_name"), text(s, "station_callsign"),
                      text(s, "station_gridsquare"), text(s, "station_active") == "1"};
    if (!st.id.empty()) out.push_back(std::move(st));
  }
  return out;
}

}  // namespace

std::optional<std::string> wavelog_url_problem(std::string_view base_url) {
  const std::string base = trimmed_base(base_url);
  if (base.empty()) return "no address entered";
  const auto parts = split_url(base);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http"))
    return "the address must start with https:// (for example https://log.example.com)";
  for (char c : base)
    if (static_cast<unsigned char>(c) <= ' ') return "the address must not hold blanks";
  if (parts->scheme == "http" && !local_or_private(parts->host))
    return "plain http:// is only allowed to this computer or a private-network address (10.x, 172.16-31.x, "
           "192.168.x); use https:// for " + parts->host;
  return std::nullopt;
}

std::string wavelog_call_url(std::string_view base_url, std::string_view api_call) {
  return trimmed_base(base_url) + "/api/" + std::string(api_call);
}

WavelogKeyCheck check_wavelog_key(const WavelogApi& api, std::string_view api_key) {
  WavelogKeyCheck out;
  const std::string key(platform::trim(api_key));
  if (const auto problem = wavelog_url_problem(api.base_url)) {
    out.message = "Address not usable: " + *problem;
    return out;
  }
  if (key.empty()) {
    out.message = "No API key entered";
    return out;
  }
  const HttpResult auth = call(api, wavelog_call_url(api.base_url, "auth/" + url_encode(key)));
  if (!auth.completed()) {
    out.message = platform::redact(transport_failure(auth), key);
    return out;
  }
  if (auth.status >= 300 && auth.status < 400) {
    out.message = redirect_text(auth.status);
    return out;
  }
  if (looks_like_html(auth.body)) {
    out.message = NOT_THE_API;
    return out;
  }
  read_rights(auth, out);
  if (!out.reached) {
    out.message = "the server's answer is not the API's (HTTP " + std::to_string(auth.status) +
                  ") — check the address in Settings";
    return out;
  }
  switch (out.rights) {
    case WavelogKeyCheck::Rights::invalid:
    case WavelogKeyCheck::Rights::unknown:
      out.message = "the server does not know this API key — copy it again from the web log's API keys page";
      return out;
    case WavelogKeyCheck::Rights::read_only:
      out.message = "this API key is read-only — uploading needs a read/write key (create one on the web log's "
                    "API keys page)";
      break;
    case WavelogKeyCheck::Rights::read_write:
      break;
  }
  const HttpResult info = call(api, wavelog_call_url(api.base_url, "station_info/" + url_encode(key)));
  if (info.completed() && info.status >= 200 && info.status < 300) out.stations = read_stations(info.body);
  if (out.rights == WavelogKeyCheck::Rights::read_only) return out;
  if (!info.completed()) {
    out.message = "key valid, but the station list could not be read: " + platform::redact(transport_failure(info), key);
  } else if (out.stations.empty()) {
    out.message = "key valid, but the account has no station locations — create one in the web log first";
  } else {
    out.message = "Key valid (read/write) — " + std::to_string(out.stations.size()) + " station location(s)";
  }
  return out;
}

UploadOutcome upload_to_wavelog(const WavelogApi& api, std::string_view api_key, std::string_view station_id,
                                std::string_view adif_record) {
  using Kind = UploadOutcome::Kind;
  const std::string key(platform::trim(api_key));
  if (const auto problem = wavelog_url_problem(api.base_url)) return {Kind::hold, "address not usable: " + *problem};
  if (std::string(platform::trim(station_id)).empty())
    return {Kind::hold, "no station location chosen — pick one in Settings after Test connection"};
  json body = {{"key", key}, {"station_profile_id", std::string(platform::trim(station_id))}, {"type", "adif"},
               {"string", std::string(adif_record)}};
  HttpClient http(api.http);
  const HttpResult r = http.post_json(wavelog_call_url(api.base_url, "qso"),
                                      body.dump(-1, ' ', false, json::error_handler_t::replace), json_headers(),
                                      HttpTimeouts::each(api.timeout));
  if (!r.completed()) return {Kind::retry, platform::redact(transport_failure(r), key)};
  if (r.status >= 300 && r.status < 400) return {Kind::hold, redirect_text(r.status)};
  if (looks_like_html(r.body)) return {Kind::retry, NOT_THE_API};
  if (r.status >= 500) return {Kind::retry, "HTTP " + std::to_string(r.status) + " from the server"};
  json doc;
  bool parsed = false;
  try {
    doc = json::parse(r.body);
    parsed = doc.is_object();
  } catch (const json::exception&) {
  }
  const std::string reason = parsed ? platform::redact(platform::utf8_prefix(reason_of(doc), 200), key) : std::string();
  const std::string status =
      parsed && doc.contains("status") && doc["status"].is_string() ? platform::to_lower_ascii(doc["status"].get<std::string>()) : "";
  if (says_duplicate(reason)) return {Kind::duplicate, reason};
  if (r.status >= 200 && r.status < 300 && parsed) {
    const bool errors = doc.contains("adif_errors") && doc["adif_errors"].is_number() && doc["adif_errors"].get<double>() > 0;
    if (status == "failed" || status == "abort" || errors)
      return {Kind::rejected, reason.empty() ? "the server did not store it" : reason};
    return {Kind::sent, "station " + std::string(platform::trim(station_id))};
  }
  if (!parsed)
    return {Kind::retry, "the server's answer is not the API's (HTTP " + std::to_string(r.status) +
                             ") — check the address in Settings"};
  if (r.status == 401 || r.status == 403) {
    // The answer does not say whether the key is unknown or only read-only: ask the server.
    const WavelogKeyCheck check = check_wavelog_key(api, key);
    if (check.reached && check.rights == WavelogKeyCheck::Rights::read_only)
      return {Kind::hold, "the API key is read-only — uploading needs a read/write key (create one on the web "
                          "log's API keys page and enter it in Settings)"};
    if (check.reached && check.rights == WavelogKeyCheck::Rights::read_write) {
      bool known = false;
      for (const auto& s : check.stations) known = known || s.id == std::string(platform::trim(station_id));
      if (!check.stations.empty() && !known)
        return {Kind::hold, "station location " + std::string(platform::trim(station_id)) +
                                " is not one of this account's — pick one again in Settings (Test connection)"};
      return {Kind::rejected, reason.empty() ? "HTTP " + std::to_string(r.status) : reason};
    }
    if (!check.reached) return {Kind::retry, "HTTP " + std::to_string(r.status) + " and the key check failed: " + check.message};
    return {Kind::hold, "the server refused the API key — copy it again from the web log's API keys page into Settings"};
  }
  if (platform::to_lower_ascii(reason).find("station") != std::string::npos)
    return {Kind::hold, "station location " + std::string(platform::trim(station_id)) + " was refused (" + reason +
                            ") — pick one again in Settings (Test connection)"};
  return {Kind::rejected, reason.empty() ? "HTTP " + std::to_string(r.status) : reason};
}

}  // namespace corvath::reporting
