#include "services_standin.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#ifndef _WIN32
#define corvath_close_socket ::close
#endif

#include "platform/text.hpp"

namespace corvath::standins {

namespace {

using json = nlohmann::ordered_json;

const std::pair<Service, const char*> kServiceNames[] = {
    {Service::upload, "upload"}, {Service::enrich, "enrich"}, {Service::comment, "comment"},
    {Service::qrz, "qrz"},       {Service::update, "update"}, {Service::wavelog, "wavelog"},
};

const std::pair<Fault, const char*> kFaultNames[] = {
    {Fault::none, "none"},
    {Fault::http_500, "http_500"},
    {Fault::http_404, "http_404"},
    {Fault::html_body, "html"},
    {Fault::slow, "slow"},
    {Fault::success_false, "success_false"},
    {Fault::success_without_id, "success_without_id"},
    {Fault::id_without_success, "id_without_success"},
    {Fault::deep_json, "deep_json"},
    {Fault::empty_comment, "empty_comment"},
    {Fault::qrz_duplicate, "duplicate"},
    {Fault::qrz_invalid_date, "invalid_date"},
    {Fault::qrz_ok_without_logid, "ok_without_logid"},
    {Fault::qrz_auth, "auth"},
    {Fault::qrz_echo_key, "echo_key"},
    {Fault::qrz_reason, "reason"},
    {Fault::read_only_key, "read_only"},
    {Fault::redirect, "redirect"},
    {Fault::php_notice, "php_notice"},
    {Fault::not_imported, "not_imported"},
    {Fault::disabled_key, "disabled_key"},
    {Fault::wavelog_500, "wavelog_500"},
};

// The block PHP 8.2 prints for each deprecation notice in Cloudlog 2.8.16's upload, as it came.
const char* kPhpNotice =
    "<div style=\"border:1px solid #990000;padding-left:20px;margin:0 0 10px 0;\">\n\n<h4>A PHP Error was "
    "encountered</h4>\n\n<p>Severity: 8192</p>\n<p>Message:  trim(): Passing null to parameter #1 ($string) of "
    "type string is deprecated</p>\n<p>Filename: models/Logbook_model.php</p>\n<p>Line Number: 4686</p>\n\n</div>"
    "<div style=\"border:1px solid #990000;padding-left:20px;margin:0 0 10px 0;\">\n\n<h4>A PHP Error was "
    "encountered</h4>\n\n<p>Severity: 8192</p>\n<p>Message:  Creation of dynamic property CI_Cache::$file is "
    "deprecated</p>\n<p>Filename: libraries/Driver.php</p>\n<p>Line Number: 188</p>\n\n</div>";

// The form coding is the one the client uses (platform/text); its own tests pin it to fixed
// texts, so sharing it cannot hide the same fault on both sides.
Pairs parse_pairs(std::string_view text) {
  Pairs out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view piece = text.substr(pos, amp - pos);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(platform::url_decode(piece), "");
      else
        out.emplace_back(platform::url_decode(piece.substr(0, eq)), platform::url_decode(piece.substr(eq + 1)));
    }
    pos = amp + 1;
  }
  return out;
}

std::string reply_form(const Pairs& pairs) {
  std::string out;
  for (const auto& [n, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += n + "=" + platform::url_encode(v);
  }
  return out;
}

std::string first(const Pairs& pairs, const std::string& name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return {};
}

// Fields of one ADIF record: <name:len>value, lengths in bytes, up to <eor>.
Pairs parse_adif(std::string_view adif) {
  Pairs out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t lt = adif.find('<', pos);
    if (lt == std::string_view::npos) break;
    const std::size_t gt = adif.find('>', lt);
    if (gt == std::string_view::npos) break;
    const std::string tag(adif.substr(lt + 1, gt - lt - 1));
    if (platform::to_lower_ascii(tag) == "eor") break;
    const std::size_t colon = tag.find(':');
    if (colon == std::string::npos) {
      pos = gt + 1;
      continue;
    }
    std::size_t len = 0;
    try {
      len = std::stoul(tag.substr(colon + 1));
    } catch (...) {
      pos = gt + 1;
      continue;
    }
    out.emplace_back(platform::to_lower_ascii(tag.substr(0, colon)), std::string(adif.substr(gt + 1, len)));
    pos = gt + 1 + len;
  }
  return out;
}

// Code points of UTF-8 text, each as its bytes (what PHP's mb_substr(..., 1, "UTF-8") steps over).
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    n = std::min(n, text.size() - i);
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

bool valid_date(const std::string& d) {
  if (d.size() != 8) return false;
  for (char c : d)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  const int y = std::stoi(d.substr(0, 4)), m = std::stoi(d.substr(4, 2)), day = std::stoi(d.substr(6, 2));
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1900 || m < 1 || m > 12 || day < 1 || day > days[m - 1]) return false;
  if (m == 2 && day == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return false;
  return true;
}

bool valid_time(const std::string& t) {
  if (t.size() != 4 && t.size() != 6) return false;
  for (char c : t)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return std::stoi(t.substr(0, 2)) < 24 && std::stoi(t.substr(2, 2)) < 60 && (t.size() == 4 || std::stoi(t.substr(4, 2)) < 60);
}

bool looks_like_qrz_key(const std::string& k) {
  if (k.size() != 19) return false;
  for (std::size_t i = 0; i < k.size(); ++i) {
    if (i % 5 == 4) {
      if (k[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(k[i]))) {
      return false;
    }
  }
  return true;
}

std::string repeat_to(std::string unit, std::size_t n) {
  std::string out;
  while (out.size() < n) out += unit;
  return out;
}

}  // namespace

std::optional<Service> service_from_name(const std::string& name) {
  for (const auto& [s, n] : kServiceNames)
    if (name == n) return s;
  return std::nullopt;
}
std::optional<Fault> fault_from_name(const std::string& name) {
  for (const auto& [f, n] : kFaultNames)
    if (name == n) return f;
  return std::nullopt;
}
std::string service_name(Service s) {
  for (const auto& [x, n] : kServiceNames)
    if (x == s) return n;
  return "?";
}
std::string fault_name(Fault f) {
  for (const auto& [x, n] : kFaultNames)
    if (x == f) return n;
  return "?";
}

std::string RecordedRequest::param(const std::string& name) const { return first(params, name); }
bool RecordedRequest::has_param(const std::string& name) const {
  for (const auto& [n, v] : params)
    if (n == name) return true;
  return false;
}
std::string RecordedRequest::header(const std::string& name) const {
  const std::string want = platform::to_lower_ascii(name);
  for (const auto& [n, v] : headers)
    if (platform::to_lower_ascii(n) == want) return v;
  return {};
}
std::string LogbookEntry::field(const std::string& name) const { return first(adif, name); }
std::string WavelogEntry::field(const std::string& name) const { return first(fields, name); }

Pairs parse_adif_as_server(std::string_view whole, WavelogFlavor flavor) {
  // The API splits the string at <eor> and reads the first record.
  const std::string lower = platform::to_lower_ascii(whole);
  const auto eor = lower.find("<eor>");
  const std::vector<std::string> ch = characters(whole.substr(0, eor));
  const std::size_t length = ch.size();
  auto at = [&](std::size_t a) -> const std::string& {
    static const std::string none;
    return a < length ? ch[a] : none;
  };
  auto join = [&](std::size_t from, std::size_t n) {
    std::string v;
    for (std::size_t k = from; k < length && k < from + n; ++k) v += ch[k];
    return v;
  };
  Pairs out;
  auto put = [&](std::string name, std::string value) {
    for (auto& [n, v] : out)
      if (n == name) {
        v = std::move(value);
        return;
      }
    out.emplace_back(std::move(name), std::move(value));
  };
  for (std::size_t a = 0; a < length; ++a) {
    if (at(a) == "<") {
      std::string tag, len_str;
      ++a;
      while (a < length && at(a) != ":") tag += at(a++);
      if (a >= length) break;
      ++a;
      while (a < length && at(a) != ">" && at(a) != ":") len_str += at(a++);
      const bool digits = !len_str.empty() && len_str.size() < 9 &&
                          len_str.find_first_not_of("0123456789") == std::string::npos;
      if (flavor == WavelogFlavor::wavelog && !digits) continue;
      const std::size_t len = digits ? std::stoul(len_str) : 0;
      if (a < length && at(a) == ":")
        while (a < length && at(a) != ">") ++a;
      ++a;
      // Wavelog skips a value longer than what is left; Cloudlog takes what there is.
      if (flavor == WavelogFlavor::wavelog && a + len > length) break;
      put(platform::to_lower_ascii(tag), join(a, len));
      a += len;
      if (a == 0) break;
      --a;  // the loop steps on
    }
    if (at(a) == "#")
      while (a < length && at(a) != "\n") ++a;
  }
  return out;
}

std::string refused_base_url() {
  // Take a free port from the system without listening on it, then let it go: a connection
  // there is refused.
  int port = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
    corvath_close_socket(fd);
  }
  return "http://127.0.0.1:" + std::to_string(port);
}

struct ServicesStandin::Impl {
  mutable std::mutex m;
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> records;
  std::map<Service, Fault> standing;
  std::map<Service, std::deque<Fault>> oneshot;
  std::chrono::milliseconds slow_delay{30'000};
  std::uint64_t release_count = 0;
  bool stopping = false;

  std::string update_body = R"({"latest": "1.0.77", "notes": ""})";
  std::string qrz_key;
  std::string owner_call = "N0CALL";
  std::string qrz_fail_reason = "rejected";
  std::string owner_logname = "Station log";
  std::map<std::string, std::vector<LogbookEntry>> books;  // by key
  long next_logid = 1'000'001;
  long next_contact_id = 1;
  std::map<std::string, long> operator_ids;

  std::string wavelog_key = "wl-demo-key-0001";
  std::vector<WavelogStationInfo> wavelog_stations{{"1", "Home QTH", "K1ABC"}, {"2", "Portable", "K1ABC/P"}};
  std::vector<WavelogEntry> wavelog_book;
  WavelogFlavor wavelog_flavor = WavelogFlavor::wavelog;

  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  int port = -1;

  Fault take_fault(Service s) {
    std::lock_guard lock(m);
    auto& q = oneshot[s];
    if (!q.empty()) {
      const Fault f = q.front();
      q.pop_front();
      return f;
    }
    const auto it = standing.find(s);
    return it == standing.end() ? Fault::none : it->second;
  }

  void record(Service s, const httplib::Request& req, const Pairs& params) {
    RecordedRequest r{s, req.method, req.path, params, req.body, {}};
    for (const auto& [n, v] : req.headers) r.headers.emplace_back(n, v);
    std::lock_guard lock(m);
    records.push_back(std::move(r));
    releases_seen_on_arrival = release_count;
    changed.notify_all();
  }

  // A release counts from the moment the request was recorded: a test that sees the request
  // arrive and releases it at once must not lose that release to the handler not waiting yet.
  void hold_back() {
    std::unique_lock lock(m);
    const std::uint64_t seen = releases_seen_on_arrival;
    changed.wait_for(lock, slow_delay, [&] { return stopping || release_count != seen; });
  }

  // Each request is handled start to end on one server thread.
  static thread_local std::uint64_t releases_seen_on_arrival;

  // Faults every service shares. True when the reply is already made.
  bool common_fault(Fault f, httplib::Response& res) {
    switch (f) {
      case Fault::http_500:
        res.status = 500;
        res.set_content(repeat_to("Internal Server Error: the stand-in service was told to fail this request. ", 320),
                        "text/plain");
        return true;
      case Fault::http_404:
        res.status = 404;
        res.set_content("Not Found", "text/plain");
        return true;
      case Fault::html_body:
        res.status = 200;
        res.set_content(
            "<!DOCTYPE html>\n<html><head><title>Down for maintenance</title></head>\n<body><h1>Down for "
            "maintenance</h1>\n<p>" +
                repeat_to("The service is being updated and will be back shortly. ", 240) + "</p></body></html>\n",
            "text/html");
        return true;
      case Fault::slow:
        hold_back();
        return false;
      case Fault::redirect:
        res.status = 301;
        res.set_header("Location", "https://127.0.0.1/");
        res.set_content("<html><body><h1>301 Moved Permanently</h1></body></html>\n", "text/html");
        return true;
      default:
        return false;
    }
  }

  static Pairs request_params(const httplib::Request& req) {
    if (req.method == "GET") {
      const auto q = req.target.find('?');
      return q == std::string::npos ? Pairs{} : parse_pairs(std::string_view(req.target).substr(q + 1));
    }
    const std::string type = platform::to_lower_ascii(req.get_header_value("Content-Type"));
    if (type.find("application/x-www-form-urlencoded") != std::string::npos) return parse_pairs(req.body);
    return {};
  }

  void upload(const httplib::Request& req, httplib::Response& res) {
    const Pairs p = request_params(req);
    record(Service::upload, req, p);
    const Fault f = take_fault(Service::upload);
    if (common_fault(f, res)) return;
    if (f == Fault::deep_json) {
      constexpr std::size_t depth = 100'000;
      res.set_content(R"({"success": false, "contact_id": )" + std::string(depth, '[') + std::string(depth, ']') + "}",
                      "application/json");
      return;
    }
    json reply;
    if (f == Fault::success_false) {
      reply = {{"success", false}, {"contact_id", 0}, {"error", "contact rejected"}};
    } else if (f == Fault::success_without_id) {
      reply = {{"success", true}};
    } else if (f == Fault::id_without_success) {
      std::lock_guard lock(m);
      reply = {{"contact_id", next_contact_id++}, {"operator_id", 7000}};
    } else if (first(p, "callsign").empty()) {
      reply = {{"success", false}, {"error", "callsign missing"}};
    } else {
      std::lock_guard lock(m);
      const std::string op = first(p, "operator");
      auto [it, fresh] = operator_ids.emplace(op, 7000 + static_cast<long>(operator_ids.size()));
      (void)fresh;
      reply = {{"success", true}, {"contact_id", next_contact_id++}, {"operator_id", it->second}};
    }
    res.set_content(reply.dump(), "application/json");
  }

  void enrich(const httplib::Request& req, httplib::Response& res) {
    record(Service::enrich, req, {});
    if (common_fault(take_fault(Service::enrich), res)) return;
    const auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("contact_ids") || !body["contact_ids"].is_array()) {
      res.status = 400;
      res.set_content(R"({"ok": false, "error": "bad request"})", "application/json");
      return;
    }
    res.set_content(json{{"ok", true}, {"enriched", body["contact_ids"].size()}}.dump(), "application/json");
  }

  void comment(const httplib::Request& req, httplib::Response& res) {
    const Pairs p = request_params(req);
    record(Service::comment, req, p);
    const Fault f = take_fault(Service::comment);
    if (common_fault(f, res)) return;
    if (f == Fault::empty_comment) {
      res.set_content(R"({"ok": true, "comment": ""})", "application/json");
      return;
    }
    std::string text = first(p, "mode") + " " + first(p, "band") + " | " + first(p, "call");
    if (!first(p, "grid").empty()) text += " in " + first(p, "grid");
    text += " | Farnsby: band open";
    res.set_content(json{{"ok", true}, {"comment", text}}.dump(), "application/json");
  }

  void qrz(const httplib::Request& req, httplib::Response& res) {
    const Pairs p = request_params(req);
    record(Service::qrz, req, p);
    const Fault f = take_fault(Service::qrz);
    if (common_fault(f, res)) return;
    const std::string key = first(p, "KEY");
    const std::string action = first(p, "ACTION");
    auto reply = [&](const Pairs& pairs) { res.set_content(reply_form(pairs), "text/plain"); };

    if (f == Fault::qrz_auth) return reply({{"RESULT", "AUTH"}});
    if (f == Fault::qrz_echo_key) return reply({{"RESULT", "FAIL"}, {"REASON", "temporary failure for key " + key}});
    {
      std::lock_guard lock(m);
      const bool known = qrz_key.empty() ? looks_like_qrz_key(key) : key == qrz_key;
      if (!known) return reply({{"RESULT", "AUTH"}, {"REASON", "invalid key: not authorized"}});
    }
    if (action == "STATUS") {
      std::lock_guard lock(m);
      return reply({{"RESULT", "OK"},
                    {"CALLSIGN", owner_call},
                    {"LOGNAME", owner_logname},
                    {"COUNT", std::to_string(books[key].size())}});
    }
    if (action != "INSERT") return reply({{"RESULT", "FAIL"}, {"REASON", "invalid action"}});
    if (f == Fault::qrz_duplicate)
      return reply({{"RESULT", "FAIL"}, {"REASON", "Unable to add QSO to database: duplicate"}, {"EXTENDED", ""}});
    if (f == Fault::qrz_invalid_date) return reply({{"RESULT", "FAIL"}, {"REASON", "QSO has an invalid date"}});
    if (f == Fault::qrz_reason) {
      std::lock_guard lock(m);
      return reply({{"RESULT", "FAIL"}, {"REASON", qrz_fail_reason}});
    }

    LogbookEntry entry;
    entry.adif = parse_adif(first(p, "ADIF"));
    if (entry.field("call").empty()) return reply({{"RESULT", "FAIL"}, {"REASON", "missing call"}});
    if (!valid_date(entry.field("qso_date")) || !valid_time(entry.field("time_on")))
      return reply({{"RESULT", "FAIL"}, {"REASON", "invalid date or time"}});
    std::lock_guard lock(m);
    auto& book = books[key];
    for (const auto& e : book) {
      if (e.field("call") == entry.field("call") && e.field("qso_date") == entry.field("qso_date") &&
          e.field("time_on").substr(0, 4) == entry.field("time_on").substr(0, 4) &&
          platform::to_lower_ascii(e.field("band")) == platform::to_lower_ascii(entry.field("band")) &&
          e.field("mode") == entry.field("mode"))
        return reply({{"RESULT", "FAIL"}, {"REASON", "Unable to add QSO to database: duplicate"}, {"EXTENDED", ""}});
    }
    entry.logid = std::to_string(next_logid++);
    book.push_back(entry);
    if (f == Fault::qrz_ok_without_logid) return reply({{"RESULT", "OK"}, {"COUNT", "1"}});
    return reply({{"RESULT", "OK"}, {"LOGID", entry.logid}, {"COUNT", "1"}});
  }

  void update_feed(const httplib::Request& req, httplib::Response& res) {
    record(Service::update, req, request_params(req));
    if (common_fault(take_fault(Service::update), res)) return;
    std::lock_guard lock(m);
    res.set_content(update_body, "application/json");
  }

  // --- Wavelog/Cloudlog ---
  static void wavelog_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
  }

  // The key from the path's last part ("/api/auth/KEY"), decoded.
  static std::string key_in_path(const httplib::Request& req) {
    const std::string& path = req.path;
    std::string k = path.substr(path.find_last_of('/') + 1);
    return platform::url_decode(k);
  }

  // "rw", "r", or empty for a key it does not know (or a disabled one).
  std::string rights_of(const std::string& key, Fault f) {
    std::lock_guard lock(m);
    if (key.empty() || key != wavelog_key || f == Fault::disabled_key) return {};
    return f == Fault::read_only_key ? "r" : "rw";
  }

  // Both servers answer the key check in XML tags, whatever the request asks for.
  void wavelog_auth(const httplib::Request& req, httplib::Response& res) {
    record(Service::wavelog, req, {});
    const Fault f = take_fault(Service::wavelog);
    if (common_fault(f, res)) return;
    const std::string rights = rights_of(key_in_path(req), f);
    res.status = 200;
    if (rights.empty())
      return res.set_content("<auth><message>Key Invalid - either not found or disabled</message></auth>", "text/xml");
    res.set_content("<auth><status>Valid</status><rights>" + rights + "</rights></auth>", "text/xml");
  }

  void wavelog_station_info(const httplib::Request& req, httplib::Response& res) {
    record(Service::wavelog, req, {});
    const Fault f = take_fault(Service::wavelog);
    if (common_fault(f, res)) return;
    if (rights_of(key_in_path(req), f).empty())
      return wavelog_json(res, 401, {{"status", "failed"}, {"reason", "missing or wrong api key"}});
    json list = json::array();
    std::lock_guard lock(m);
    for (const auto& st : wavelog_stations)
      list.push_back({{"station_id", st.id},
                      {"station_profile_name", st.name},
                      {"station_gridsquare", "FN42"},
                      {"station_callsign", st.callsign},
                      {"station_active", &st == &wavelog_stations.front() ? "1" : "0"}});
    res.status = 200;
    res.set_content(list.dump(), "application/json");
  }

  // The answer to an upload, with PHP's notices before the JSON when the server prints them.
  void wavelog_answer(httplib::Response& res, int status, const json& body, bool notice) {
    res.status = status;
    res.set_content((notice ? std::string(kPhpNotice) : std::string()) +
                        body.dump(-1, ' ', false, json::error_handler_t::replace),
                    "application/json");
  }

  void wavelog_qso(const httplib::Request& req, httplib::Response& res) {
    record(Service::wavelog, req, {});
    const Fault f = take_fault(Service::wavelog);
    if (common_fault(f, res)) return;
    if (f == Fault::wavelog_500) {
      res.status = 500;
      return res.set_content(
          "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Database Error</title>\n"
          "</head>\n<body>\n\t<div id=\"container\">\n\t\t<h1>A Database Error Occurred</h1>\n\t\t<p>Error Number: "
          "1366</p><p>Incorrect integer value: '' for column `wavelog`.`TABLE_HRD_CONTACTS_V01`.`COL_K_INDEX` at row "
          "1</p>\n\t</div>\n</body>\n</html>",
          "text/html");
    }
    std::unique_lock lock(m);
    const WavelogFlavor flavor = wavelog_flavor;
    lock.unlock();
    const bool cloudlog = flavor == WavelogFlavor::cloudlog;
    // Cloudlog on PHP 8.2 prints its notices before every answer that got as far as the import.
    const bool notice = cloudlog || f == Fault::php_notice;
    json body;
    try {
      body = json::parse(req.body);
    } catch (const json::exception&) {
      return wavelog_json(res, 200, {{"status", "failed"}, {"reason", "wrong JSON"}});
    }
    auto text = [&](const char* k) {
      return body.is_object() && body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : std::string();
    };
    // Either kind of key may upload; an unknown or disabled one may not.
    if (rights_of(text("key"), f).empty())
      return wavelog_json(res, 401, {{"status", "failed"}, {"reason", cloudlog ? "missing api key" : "missing or wrong api key"}});
    const std::string station = text("station_profile_id");
    const std::string adif = text("string");
    lock.lock();
    const WavelogStationInfo* st = nullptr;
    for (const auto& s : wavelog_stations)
      if (s.id == station) st = &s;
    if (!st)
      return wavelog_json(res, 401, {{"status", "failed"}, {"reason", "station id does not belong to the API key owner."}});
    if (text("type") != "adif" || adif.empty()) return wavelog_json(res, 200, {{"status", "failed"}, {"reason", "nothing to import"}});
    WavelogEntry entry{station, adif, parse_adif_as_server(adif, flavor)};
    const std::string call = entry.field("call"), station_call = entry.field("station_callsign");
    const std::string when = entry.field("qso_date") + " " + entry.field("time_on");
    const std::string echo = cloudlog ? adif : "";
    if (!station_call.empty() && station_call != st->callsign) {
      if (cloudlog)
        return wavelog_json(res, 401, {{"status", "failed"},
                                       {"reason", "station callsign does not match station callsign in station profile."}});
      return wavelog_json(
          res, 400,
          {{"status", "abort"}, {"type", "adif"}, {"string", ""}, {"adif_count", 1}, {"adif_errors", 1},
           {"messages", json::array({"", "Wrong station callsign <b>" + station_call + "</b> while importing QSO with " +
                                             call + " for <b>" + st->callsign +
                                             "</b>: SKIPPED<br>Check <a target=\"_blank\" "
                                             "href=\"https://github.com/wavelog/Wavelog/wiki/ADIF-file-can't-be-imported\">"
                                             "Wavelog Wiki</a> for hints about errors in ADIF files.<br/>"})}});
    }
    bool dupe = f == Fault::qrz_duplicate;
    for (const auto& e : wavelog_book)
      dupe = dupe || (e.station_id == station && e.field("call") == call && e.field("qso_date") == entry.field("qso_date") &&
                      e.field("time_on") == entry.field("time_on") && e.field("band") == entry.field("band") &&
                      e.field("mode") == entry.field("mode"));
    if (dupe) {
      const std::string said = "Date/Time: " + when + " Callsign: " + call + " Band: " + entry.field("band");
      if (cloudlog)
        return wavelog_answer(res, 201,
                              {{"status", "created"}, {"type", "adif"}, {"string", echo}, {"imported_count", 0},
                               {"messages", json::array({said + "  Duplicate<br>"})}},
                              notice);
      return wavelog_answer(res, 400,
                            {{"status", "abort"}, {"type", "adif"}, {"string", ""}, {"adif_count", 1}, {"adif_errors", 1},
                             {"messages", json::array({"", said + " Duplicate for " + st->callsign + "<br><br/>"})}},
                            notice);
    }
    if (f == Fault::not_imported)
      return wavelog_answer(res, 201,
                            {{"status", "created"}, {"type", "adif"}, {"string", echo}, {"imported_count", 0},
                             {"messages", json::array({"Error QSO: Date: " + when + " Callsign: " + call +
                                                       " RX_PWR (x) is not a number<br>"})}},
                            notice);
    wavelog_book.push_back(std::move(entry));
    if (cloudlog)
      return wavelog_answer(res, 201,
                            {{"status", "created"}, {"type", "adif"}, {"string", echo}, {"imported_count", 1},
                             {"messages", json::array()}},
                            notice);
    wavelog_answer(res, 201,
                   {{"status", "created"}, {"type", "adif"}, {"string", ""}, {"adif_count", 1}, {"adif_errors", 0},
                    {"messages", json::array({""})}},
                   notice);
  }

  void home(const httplib::Request& req, httplib::Response& res) {
    record(Service::update, req, request_params(req));
    res.set_content("<!DOCTYPE html><html><head><title>Corvath Lumora</title></head><body><h1>Corvath Lumora</h1>"
                    "<p>Download the latest release here.</p></body></html>\n",
                    "text/html");
  }

  // Control endpoints for the executable: faults, the feed and a look at what arrived.
  void control_fault(const httplib::Request& req, httplib::Response& res) {
    const Pairs p = request_params(req);
    const auto s = service_from_name(first(p, "service"));
    const auto f = fault_from_name(first(p, "mode"));
    if (!s || !f) {
      res.status = 400;
      res.set_content("unknown service or mode\n", "text/plain");
      return;
    }
    const std::string times = first(p, "times");
    std::lock_guard lock(m);
    if (times.empty()) {
      standing[*s] = *f;
    } else {
      const int n = std::atoi(times.c_str());
      for (int i = 0; i < n; ++i) oneshot[*s].push_back(*f);
    }
    res.set_content("ok\n", "text/plain");
  }

  void control_requests(const httplib::Request& req, httplib::Response& res) {
    const Pairs p = request_params(req);
    const auto only = service_from_name(first(p, "service"));
    json out = json::array();
    std::lock_guard lock(m);
    for (const auto& r : records) {
      if (only && r.service != *only) continue;
      json params = json::array();
      for (const auto& [n, v] : r.params)
        params.push_back(json::array({n, n == "KEY" ? std::string("(hidden)") : v}));
      json item = {{"service", service_name(r.service)}, {"method", r.method}, {"params", params}};
      if (r.service == Service::wavelog) {
        // The key travels in the path and the body: neither is listed, the ADIF record is.
        const auto slash = r.path.find_last_of('/');
        const bool keyed = r.path.find("/api/auth/") != std::string::npos || r.path.find("/api/station_info/") != std::string::npos;
        item["path"] = keyed ? r.path.substr(0, slash + 1) + "(hidden)" : r.path;
        try {
          const json b = json::parse(r.body);
          if (b.is_object()) {
            if (b.contains("station_profile_id")) item["station_profile_id"] = b["station_profile_id"];
            if (b.contains("string")) item["adif"] = b["string"];
          }
        } catch (const json::exception&) {
        }
      } else {
        item["path"] = r.path;
      }
      out.push_back(std::move(item));
    }
    res.set_content(out.dump(2, ' ', false, json::error_handler_t::replace), "application/json");
  }
};

thread_local std::uint64_t ServicesStandin::Impl::releases_seen_on_arrival = 0;

ServicesStandin::ServicesStandin() : impl_(std::make_shared<Impl>()) {}

ServicesStandin::~ServicesStandin() { stop(); }

int ServicesStandin::start(int port) {
  stop();
  auto server = std::make_unique<httplib::Server>();
  std::weak_ptr<Impl> weak = impl_;
  auto route = [weak](void (Impl::*handler)(const httplib::Request&, httplib::Response&)) {
    return [weak, handler](const httplib::Request& req, httplib::Response& res) {
      if (auto impl = weak.lock()) ((*impl).*handler)(req, res);
    };
  };
  server->Post("/orbelle/insert_contact.php", route(&Impl::upload));
  server->Post("/farnsby_api/enrich_contacts.php", route(&Impl::enrich));
  server->Get("/orbelle/lumora_enrich.php", route(&Impl::comment));
  server->Post("/api", route(&Impl::qrz));
  server->Get("/lumora.json", route(&Impl::update_feed));
  server->Get("/", route(&Impl::home));
  for (const char* prefix : {"/wavelog", "/wavelog/index\\.php"}) {
    const std::string p = prefix;
    server->Post(p + "/api/qso/?", route(&Impl::wavelog_qso));
    server->Get(p + "/api/auth/[^/]+", route(&Impl::wavelog_auth));
    server->Post(p + "/api/auth/[^/]+", route(&Impl::wavelog_auth));
    server->Get(p + "/api/station_info/[^/]+", route(&Impl::wavelog_station_info));
    server->Post(p + "/api/station_info/[^/]+", route(&Impl::wavelog_station_info));
  }
  server->Post("/_control/fault", route(&Impl::control_fault));
  server->Get("/_control/requests", route(&Impl::control_requests));

  int bound;
  if (port == 0) {
    bound = server->bind_to_any_port("127.0.0.1");
  } else {
    bound = server->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (bound <= 0) return -1;
  {
    std::lock_guard lock(impl_->m);
    impl_->stopping = false;
  }
  httplib::Server* raw = server.get();
  impl_->listener = std::thread([raw] { raw->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs, so wait for it here.
  for (int i = 0; i < 5000 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{1});
  impl_->server = std::move(server);
  impl_->port = bound;
  return bound;
}

void ServicesStandin::stop() {
  if (!impl_->server) return;
  {
    std::lock_guard lock(impl_->m);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->server->stop();
  if (impl_->listener.joinable()) impl_->listener.join();
  impl_->server.reset();
}

int ServicesStandin::port() const { return impl_->port; }

std::string ServicesStandin::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

bool ServicesStandin::set_refusing(bool refusing) {
  if (refusing) {
    stop();
    return true;
  }
  if (impl_->server) return true;
  const int wanted = impl_->port;
  return start(wanted) == wanted;
}

void ServicesStandin::set_fault(Service s, Fault f) {
  std::lock_guard lock(impl_->m);
  impl_->standing[s] = f;
}

void ServicesStandin::push_faults(Service s, std::vector<Fault> faults) {
  std::lock_guard lock(impl_->m);
  for (Fault f : faults) impl_->oneshot[s].push_back(f);
}

void ServicesStandin::set_slow_delay(std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->m);
  impl_->slow_delay = d;
}

void ServicesStandin::release_slow() {
  std::lock_guard lock(impl_->m);
  ++impl_->release_count;
  impl_->changed.notify_all();
}

void ServicesStandin::set_update_feed_body(std::string json_body) {
  std::lock_guard lock(impl_->m);
  impl_->update_body = std::move(json_body);
}

void ServicesStandin::set_update_feed(const std::string& latest, const std::string& download_url,
                                      const std::string& notes) {
  json feed{{"latest", latest}};
  if (!download_url.empty()) feed["download_url"] = download_url;
  feed["notes"] = notes;
  set_update_feed_body(feed.dump());
}

void ServicesStandin::set_wavelog_key(std::string key) {
  std::lock_guard lock(impl_->m);
  impl_->wavelog_key = std::move(key);
}

void ServicesStandin::set_wavelog_stations(std::vector<WavelogStationInfo> stations) {
  std::lock_guard lock(impl_->m);
  impl_->wavelog_stations = std::move(stations);
}

void ServicesStandin::set_wavelog_flavor(WavelogFlavor flavor) {
  std::lock_guard lock(impl_->m);
  impl_->wavelog_flavor = flavor;
}

std::vector<WavelogEntry> ServicesStandin::wavelog_logbook() const {
  std::lock_guard lock(impl_->m);
  return impl_->wavelog_book;
}

std::string ServicesStandin::wavelog_base_url() const { return base_url() + "/wavelog"; }

void ServicesStandin::set_qrz_key(std::string key) {
  std::lock_guard lock(impl_->m);
  impl_->qrz_key = std::move(key);
}

void ServicesStandin::set_qrz_fail_reason(std::string reason) {
  std::lock_guard lock(impl_->m);
  impl_->qrz_fail_reason = std::move(reason);
}

void ServicesStandin::set_qrz_owner(std::string callsign, std::string logname) {
  std::lock_guard lock(impl_->m);
  impl_->owner_call = std::move(callsign);
  impl_->owner_logname = std::move(logname);
}

std::vector<RecordedRequest> ServicesStandin::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->records;
}

std::vector<RecordedRequest> ServicesStandin::requests(Service s) const {
  std::lock_guard lock(impl_->m);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->records)
    if (r.service == s) out.push_back(r);
  return out;
}

std::size_t ServicesStandin::count(Service s) const {
  std::lock_guard lock(impl_->m);
  std::size_t n = 0;
  for (const auto& r : impl_->records) n += r.service == s;
  return n;
}

bool ServicesStandin::wait_for(Service s, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->m);
  return impl_->changed.wait_for(lock, limit, [&] {
    std::size_t k = 0;
    for (const auto& r : impl_->records) k += r.service == s;
    return k >= n;
  });
}

std::vector<LogbookEntry> ServicesStandin::logbook() const {
  std::lock_guard lock(impl_->m);
  std::vector<LogbookEntry> out;
  for (const auto& [key, book] : impl_->books) out.insert(out.end(), book.begin(), book.end());
  return out;
}

void ServicesStandin::reset() {
  std::lock_guard lock(impl_->m);
  impl_->records.clear();
  impl_->books.clear();
  impl_->wavelog_book.clear();
  impl_->standing.clear();
  impl_->oneshot.clear();
}

}  // namespace corvath::standins
