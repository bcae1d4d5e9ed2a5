#include "reporting/wavelog_client.hpp"

#include <algorithm>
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
    case HttpOutcome::connection_failed: {
      const std::string error = platform::to_lower_ascii(r.error);
      if (r.error_kind == "SSLCertVerificationError" || r.error_kind == "CurlError77") {
        if (error.find("subject name") != std::string::npos || error.find("does not match") != std::string::npos ||
            error.find("hostname") != std::string::npos)
          return "the server's certificate is made out to another name than the address in Settings — enter the "
                 "name the certificate is made out to";
        if (r.error_kind == "CurlError77")
          return "the certificate file chosen in Settings cannot be used (" + r.error + ")";
        return "the server's certificate is not one this computer trusts (a self-hosted server's own?) — choose "
               "that server's certificate file under \"Certificate\" (Wavelog / Cloudlog) in Settings";
      }
      return "no connection to the server";
    }
    default:
      return r.error_kind + ": " + r.error;
  }
}

Fields json_headers() {
  return {{"Content-Type", "application/json"},
          {"Accept", "application/json"},
          {"User-Agent", versioned_user_agent()}};
}

// The "reason" or the messages of an API answer in plain words, joined; empty when there are none.
std::string reason_of(const json& doc) {
  std::string out;
  auto add = [&](const json& v) {
    if (!v.is_string()) return;
    const std::string words = wavelog_plain_text(v.get<std::string>(), 400);
    if (!words.empty()) out += (out.empty() ? "" : "; ") + words;
  };
  if (!doc.is_object()) return out;
  for (const char* key : {"reason", "message"}) {
    auto it = doc.find(key);
    if (it != doc.end()) add(*it);
  }
  auto it = doc.find("messages");
  if (it != doc.end() && it->is_array())
    for (const auto& m : *it) add(m);
  return out;
}

// The JSON object the API answered. PHP may print notices (an HTML block) before it, as Cloudlog
// does on PHP 8.2 with every upload: then the document is the JSON that runs to the end.
std::optional<json> api_document(const std::string& body) {
  auto parse = [](std::string_view text) -> std::optional<json> {
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
  };
  if (auto doc = parse(body)) return doc;
  // Only after the last notice block: the JSON itself never holds "</div>".
  std::size_t from = 0;
  const std::string lower = platform::to_lower_ascii(body);
  if (const auto end = lower.rfind("</div>"); end != std::string::npos) from = end + 6;
  int tries = 0;
  for (std::size_t at = body.find('{', from); at != std::string::npos && tries < 64; at = body.find('{', at + 1), ++tries)
    if (auto doc = parse(std::string_view(body).substr(at))) return doc;
  return std::nullopt;
}

// The value of one field of an ADIF record as we wrote it (lengths in bytes); empty if absent.
std::string adif_field(std::string_view record, std::string_view name) {
  const std::string lower = platform::to_lower_ascii(record);
  const std::string tag = "<" + platform::to_lower_ascii(name) + ":";
  const auto at = lower.find(tag);
  if (at == std::string::npos) return {};
  const auto close = record.find('>', at);
  if (close == std::string_view::npos) return {};
  std::size_t len = 0;
  const auto digits = record.substr(at + tag.size(), close - at - tag.size());
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), len);
  if (ec != std::errc() || close + 1 + len > record.size()) return {};
  (void)ptr;
  return std::string(record.substr(close + 1, len));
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

// The station locations of a station_info answer; `readable` says whether it was a list at all.
std::vector<WavelogStation> read_stations(const std::string& body, bool* readable = nullptr) {
  std::vector<WavelogStation> out;
  if (readable) *readable = false;
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception&) {
    return out;
  }
  if (doc.is_object() && doc.contains("stations")) doc = doc["stations"];
  if (!doc.is_array()) return out;
  if (readable) *readable = true;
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

std::size_t utf8_chars(std::string_view bytes) {
  std::size_t n = 0;
  for (unsigned char c : bytes) n += (c & 0xC0) != 0x80;
  return n;
}

void append_entity(std::string& out, std::string_view name) {
  static const std::pair<std::string_view, std::string_view> named[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
  for (const auto& [n, v] : named)
    if (name == n) {
      out += v;
      return;
    }
  if (name.size() > 1 && name[0] == '#') {
    unsigned long cp = 0;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    if (ec == std::errc() && ptr == digits.data() + digits.size() && cp > 0 && cp <= 0x10FFFF &&
        (cp < 0xD800 || cp > 0xDFFF)) {
      if (cp < 0x80) out += static_cast<char>(cp);
      else if (cp < 0x800) out += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
      else if (cp < 0x10000)
        out += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                static_cast<char>(0x80 | (cp & 0x3F))};
      else
        out += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
      return;
    }
  }
  out += '&';
  out += name;
  out += ';';
}

}  // namespace

std::string wavelog_adif_field(std::string_view record, std::string_view name) { return adif_field(record, name); }

std::string wavelog_adif(std::string_view record) {
  std::string out;
  out.reserve(record.size());
  std::size_t pos = 0;
  while (pos < record.size()) {
    const auto open = record.find('<', pos);
    if (open == std::string_view::npos) {
      out += record.substr(pos);
      break;
    }
    out += record.substr(pos, open - pos);
    const auto close = record.find('>', open);
    if (close == std::string_view::npos) return std::string(record);
    const std::string_view tag = record.substr(open + 1, close - open - 1);
    const auto colon = tag.find(':');
    if (colon == std::string_view::npos) {  // <eor>, <eoh>
      out += record.substr(open, close - open + 1);
      pos = close + 1;
      continue;
    }
    const std::string_view spec = tag.substr(colon + 1);
    const auto type_colon = spec.find(':');
    const std::string_view digits = spec.substr(0, type_colon);
    std::size_t len = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), len);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || close + 1 + len > record.size())
      return std::string(record);
    const std::string_view value = record.substr(close + 1, len);
    out += '<';
    out += tag.substr(0, colon);
    out += ':';
    out += std::to_string(utf8_chars(value));
    if (type_colon != std::string_view::npos) out += spec.substr(type_colon);
    out += '>';
    out += value;
    pos = close + 1 + len;
  }
  return out;
}

std::string wavelog_plain_text(std::string_view html, std::size_t max_chars) {
  std::string text;
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      const auto close = html.find('>', i);
      if (close == std::string_view::npos) break;  // a cut-off tag: nothing of it is words
      const std::string name = platform::to_lower_ascii(html.substr(i + 1, std::min<std::size_t>(close - i - 1, 4)));
      if (name.rfind("br", 0) == 0 || name.rfind("/p", 0) == 0 || name.rfind("/div", 0) == 0 ||
          name.rfind("/li", 0) == 0 || name.rfind("/h", 0) == 0)
        text += '\n';
      i = close + 1;
    } else if (c == '&') {
      const auto semi = html.find(';', i);
      if (semi != std::string_view::npos && semi - i <= 10) {
        append_entity(text, html.substr(i + 1, semi - i - 1));
        i = semi + 1;
      } else {
        text += c;
        ++i;
      }
    } else {
      text += c;
      ++i;
    }
  }
  // Blanks folded; a break between words reads as ". " unless the phrase already ends in one.
  std::string out;
  bool blank = false, brk = false;
  for (char c : text) {
    const bool is_break = c == '\n';
    if (is_break || c == ' ' || c == '\t' || c == '\r') {
      blank = true;
      brk = brk || is_break;
      continue;
    }
    if (!out.empty() && blank) {
      const char last = out.back();
      if (brk && last != '.' && last != ':' && last != ';' && last != '!' && last != '?') out += '.';
      out += ' ';
    }
    blank = brk = false;
    out += c;
  }
  return platform::utf8_prefix(out, max_chars);
}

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
      out.message = "the server does not know this API key, or it is disabled — copy an active key from the web "
                    "log's API keys page";
      return out;
    case WavelogKeyCheck::Rights::read_only:
    case WavelogKeyCheck::Rights::read_write:
      break;
  }
  const HttpResult info = call(api, wavelog_call_url(api.base_url, "station_info/" + url_encode(key)));
  bool list_read = false;
  if (info.completed() && info.status >= 200 && info.status < 300) out.stations = read_stations(info.body, &list_read);
  const char* rights = out.rights == WavelogKeyCheck::Rights::read_only ? "read-only" : "read/write";
  if (!info.completed()) {
    out.message = "key valid, but the station list could not be read: " + platform::redact(transport_failure(info), key);
  } else if (!list_read) {
    out.message = "key valid, but the station list could not be read (HTTP " + std::to_string(info.status) +
                  (looks_like_html(info.body) ? ", a web page" : "") + " instead of the list)";
  } else if (out.stations.empty()) {
    out.message = "key valid, but the account has no station locations — create one in the web log first";
  } else {
    // Both servers take uploads with either kind of key.
    out.message = std::string("Key valid (") + rights + ") — " + std::to_string(out.stations.size()) +
                  " station location(s)";
  }
  return out;
}

namespace {

// The two callsigns of a contact the server refused for its station callsign: the contact's own
// (from the FT8 program) and station location `station_id`'s, as the server lists it.
std::string station_mismatch(const WavelogApi& api, const std::string& key, const std::string& station_id,
                             std::string_view record) {
  const std::string contact_call = adif_field(record, "station_callsign");
  std::string location_call, location_name;
  const HttpResult info = call(api, wavelog_call_url(api.base_url, "station_info/" + url_encode(key)));
  if (info.completed() && info.status >= 200 && info.status < 300)
    for (const auto& st : read_stations(info.body))
      if (st.id == station_id) {
        location_call = st.callsign;
        location_name = st.name;
      }
  std::string where = "station location " + station_id;
  if (!location_name.empty()) where += " \"" + location_name + "\"";
  const std::string theirs = location_call.empty() ? where + "'s callsign" : location_call + " (" + where + " in the web log)";
  const std::string ours = contact_call.empty() ? "the contact's station callsign" : "station callsign " + contact_call + " (the FT8 program's)";
  return "the server refused the contact: " + ours + " differs from " + theirs + " — choose a station location with " +
         (contact_call.empty() ? std::string("that callsign") : contact_call) +
         " in Settings, or correct the callsign in the FT8 program or in the web log's station location";
}

bool says_station_callsign(const std::string& reason) {
  const std::string lower = platform::to_lower_ascii(reason);
  return lower.find("wrong station callsign") != std::string::npos ||
         lower.find("station callsign does not match") != std::string::npos;
}

}  // namespace

UploadOutcome upload_to_wavelog(const WavelogApi& api, std::string_view api_key, std::string_view station_id_in,
                                std::string_view adif_record, WavelogReply* reply) {
  using Kind = UploadOutcome::Kind;
  const std::string key(platform::trim(api_key));
  const std::string station_id(platform::trim(station_id_in));
  if (const auto problem = wavelog_url_problem(api.base_url)) return {Kind::hold, "address not usable: " + *problem};
  if (station_id.empty()) return {Kind::hold, "no station location chosen — pick one in Settings after Test connection"};
  const std::string record = wavelog_adif(adif_record);
  json body = {{"key", key}, {"station_profile_id", station_id}, {"type", "adif"}, {"string", record}};
  HttpClient http(api.http);
  const HttpResult r = http.post_json(wavelog_call_url(api.base_url, "qso"),
                                      body.dump(-1, ' ', false, json::error_handler_t::replace), json_headers(),
                                      HttpTimeouts::each(api.timeout));
  if (!r.completed()) return {Kind::retry, platform::redact(transport_failure(r), key)};
  if (reply) {
    reply->status = r.status;
    reply->text = platform::redact(wavelog_plain_text(r.body, 200), key);
  }
  if (r.status >= 300 && r.status < 400) return {Kind::hold, redirect_text(r.status)};
  const std::optional<json> doc = api_document(r.body);
  if (!doc) {
    if (r.status >= 500) return {Kind::retry, "HTTP " + std::to_string(r.status) + " from the server"};
    if (looks_like_html(r.body)) return {Kind::retry, NOT_THE_API};
    return {Kind::retry, "the server's answer is not the API's (HTTP " + std::to_string(r.status) +
                             ") — check the address in Settings"};
  }
  const std::string reason = platform::redact(platform::utf8_prefix(reason_of(*doc), 200), key);
  if (reply && !reason.empty()) reply->text = reason;
  if (r.status >= 500) return {Kind::retry, "HTTP " + std::to_string(r.status) + " from the server"};
  const std::string status =
      doc->contains("status") && (*doc)["status"].is_string() ? platform::to_lower_ascii((*doc)["status"].get<std::string>()) : "";
  if (says_station_callsign(reason)) return {Kind::hold, station_mismatch(api, key, station_id, record)};
  if (says_duplicate(reason)) return {Kind::duplicate, reason};
  if (r.status >= 200 && r.status < 300) {
    auto number = [&](const char* name) -> std::optional<double> {
      auto it = doc->find(name);
      if (it == doc->end() || !it->is_number()) return std::nullopt;
      return it->get<double>();
    };
    const bool errors = number("adif_errors").value_or(0) > 0;
    // Cloudlog says how many it imported, and why not in "messages".
    const bool none_imported = number("imported_count").has_value() && *number("imported_count") <= 0;
    if (status == "failed" || status == "abort" || errors || none_imported)
      return {Kind::rejected, reason.empty() ? "the server did not store it" : "the server did not store it: " + reason};
    return {Kind::sent, "station " + station_id};
  }
  if (r.status == 401 || r.status == 403) {
    // The answer does not say whether the key or the station was refused: ask the server. Nothing
    // here is the contact's fault, so it waits for the settings to be mended.
    const WavelogKeyCheck check = check_wavelog_key(api, key);
    if (!check.reached) return {Kind::retry, "HTTP " + std::to_string(r.status) + " and the key check failed: " + check.message};
    if (check.rights == WavelogKeyCheck::Rights::read_write || check.rights == WavelogKeyCheck::Rights::read_only) {
      bool known = false;
      for (const auto& s : check.stations) known = known || s.id == station_id;
      if (!check.stations.empty() && !known)
        return {Kind::hold, "station location " + station_id +
                                " is not one of this account's — pick one again in Settings (Test connection)"};
      const std::string said = reason.empty() ? "HTTP " + std::to_string(r.status) : reason;
      if (check.stations.empty()) return {Kind::hold, "the server refused the upload (" + said + ") — " + check.message};
      return {Kind::hold, "the server refused the upload (" + said + ") although the key is valid and station location " +
                              station_id + " is the account's"};
    }
    return {Kind::hold, "the server refused the API key (unknown or disabled) — copy an active key from the web log's "
                        "API keys page into Settings"};
  }
  if (platform::to_lower_ascii(reason).find("station") != std::string::npos)
    return {Kind::hold, "station location " + station_id + " was refused (" + reason +
                            ") — pick one again in Settings (Test connection)"};
  return {Kind::rejected, reason.empty() ? "HTTP " + std::to_string(r.status) : reason};
}

}  // namespace corvath::reporting
