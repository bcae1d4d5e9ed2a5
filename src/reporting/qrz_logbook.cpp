#include "reporting/qrz_logbook.hpp"

#include "reporting/service_endpoints.hpp"
#include "platform/text.hpp"

namespace corvath::reporting {

namespace {

Fields qrz_headers() {
  return {{"User-Agent", versioned_user_agent()}, {"Content-Type", "application/x-www-form-urlencoded"}};
}

const std::string* find(const std::map<std::string, std::string>& m, const char* key) {
  const auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string result_word(const std::map<std::string, std::string>& reply) {
  const std::string* v = find(reply, "STATUS");
  if (!v) v = find(reply, "RESULT");
  return v ? platform::to_upper_ascii(*v) : std::string();
}

}  // namespace

std::string build_adif_record(const ContactRecord& p, std::string_view my_call_fallback) {
  std::optional<std::string> station = p.operator_;
  if (!station || station->empty()) station = std::string(my_call_fallback);
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"call", &p.callsign},      {"qso_date", &p.qso_date},
      {"time_on", &p.time_on},    {"band", &p.band},
      {"mode", &p.mode},          {"freq", &p.freq},
      {"rst_sent", &p.rst_sent},  {"rst_rcvd", &p.rst_rcvd},
      {"gridsquare", &p.gridsquare}, {"my_gridsquare", &p.my_gridsquare},
      {"station_callsign", &station}, {"operator", &station},
      {"tx_pwr", &p.tx_pwr},      {"name", &p.name},
      {"comment", &p.comment},
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!*value) continue;
    const std::string_view v = platform::trim(**value);
    if (v.empty()) continue;
    out += '<';
    out += name;
    out += ':';
    out += std::to_string(v.size());
    out += '>';
    out += v;
  }
  out += "<eor>";
  return out;
}

std::optional<std::map<std::string, std::string>> parse_qrz_reply(std::string_view body) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t amp = body.find('&', pos);
    if (amp == std::string_view::npos) amp = body.size();
    const std::string_view pair = body.substr(pos, amp - pos);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      std::string name = url_decode(pair.substr(0, eq));
      std::string value = url_decode(pair.substr(eq + 1));
      if (!platform::is_valid_utf8(name) || !platform::is_valid_utf8(value)) return std::nullopt;
      if (!value.empty()) out.emplace(std::move(name), std::move(value));  // emplace keeps the first
    }
    pos = amp + 1;
  }
  return out;
}

QrzInsertResult submit_qso_to_qrz(const QrzApi& api, std::string_view adif_record, std::string_view api_key) {
  if (api_key.empty()) return {false, "no API key configured"};
  if (adif_record.empty()) return {false, "empty ADIF record"};
  const HttpClient http(api.http);
  const HttpResult r = http.post_form(
      api.endpoint, {{"KEY", std::string(api_key)}, {"ACTION", "INSERT"}, {"ADIF", std::string(adif_record)}},
      qrz_headers(), HttpTimeouts::each(api.timeout));
  // A reply may quote what it was sent; the key never leaves this function in a text.
  const auto clean = [&](std::string s) { return platform::redact(s, api_key); };
  switch (r.outcome) {
    case HttpOutcome::timeout: return {false, "timeout (QRZ slow or unreachable)", true};
    case HttpOutcome::connection_failed: return {false, "no internet connection", true};
    case HttpOutcome::failed: return {false, clean(r.error_kind + ": " + r.error)};
    case HttpOutcome::completed: break;
  }
  if (r.status != 200) return {false, "HTTP " + std::to_string(r.status)};
  const auto reply = parse_qrz_reply(r.body);
  if (!reply) return {false, "malformed response (not UTF-8 text)"};
  if (result_word(*reply) == "OK") {
    const std::string* logid = find(*reply, "LOGID");
    return {true, logid ? clean(*logid) : std::string("?")};
  }
  std::string reason;
  if (const std::string* v = find(*reply, "REASON"))
    reason = *v;
  else if (const std::string* e = find(*reply, "EXTENDED"))
    reason = *e;
  else
    reason = platform::utf8_prefix(r.body, 120);
  if (reason.empty()) reason = "unknown failure";
  return {false, clean(reason)};
}

QrzKeyStatus check_qrz_key(const QrzApi& api, std::string_view api_key) {
  const std::string key = platform::to_upper_ascii(platform::trim(api_key));
  if (key.empty()) return {false, "no API key configured", {}, {}};
  const HttpClient http(api.http);
  const HttpResult r = http.post_form(api.endpoint, {{"KEY", key}, {"ACTION", "STATUS"}}, qrz_headers(),
                                      HttpTimeouts::each(api.timeout));
  const auto clean = [&](std::string s) { return platform::redact(s, key); };
  switch (r.outcome) {
    case HttpOutcome::timeout: return {false, "timeout — QRZ not responding", {}, {}};
    case HttpOutcome::connection_failed: return {false, "no internet connection", {}, {}};
    case HttpOutcome::failed: return {false, clean(r.error_kind + ": " + r.error), {}, {}};
    case HttpOutcome::completed: break;
  }
  if (r.status != 200) return {false, "HTTP " + std::to_string(r.status) + " from QRZ", {}, {}};
  const auto reply = parse_qrz_reply(r.body);
  if (!reply) return {false, "malformed response (not UTF-8 text)", {}, {}};
  if (result_word(*reply) == "OK") {
    QrzKeyStatus s;
    s.success = true;
    if (const std::string* c = find(*reply, "CALLSIGN")) s.callsign = clean(*c);
    if (const std::string* l = find(*reply, "LOGNAME"))
      s.logname = clean(*l);
    else if (const std::string* b = find(*reply, "LOGBOOK_NAME"))
      s.logname = clean(*b);
    s.message = "Key valid";
    if (!s.callsign.empty()) s.message += " — logbook for " + s.callsign;
    if (!s.logname.empty()) s.message += " (" + s.logname + ")";
    return s;
  }
  const std::string* reason = find(*reply, "REASON");
  return {false, reason ? clean(*reason) : std::string("rejected"), {}, {}};
}

}  // namespace corvath::reporting
