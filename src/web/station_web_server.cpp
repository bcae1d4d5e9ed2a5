#include "web/station_web_server.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "web/access_token.hpp"
#include "web/web_page.hpp"

namespace corvath::web {

namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<std::array<int, 4>> parse_ipv4(const std::string& a) {
  std::array<int, 4> parts{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= a.size() || a[pos] < '0' || a[pos] > '9') return std::nullopt;
    int v = 0;
    std::size_t digits = 0;
    while (pos < a.size() && a[pos] >= '0' && a[pos] <= '9') {
      v = v * 10 + (a[pos] - '0');
      if (++digits > 3 || v > 255) return std::nullopt;
      ++pos;
    }
    parts[static_cast<std::size_t>(i)] = v;
    if (i < 3) {
      if (pos >= a.size() || a[pos] != '.') return std::nullopt;
      ++pos;
    }
  }
  if (pos != a.size()) return std::nullopt;
  return parts;
}

std::string sse(const char* event, const json& data) {
  // dump() escapes line breaks, so one data: line always holds the whole event.
  return std::string("event: ") + event + "\ndata: " +
         data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

json state_json(const StationState& s) {
  json contacts = json::array();
  for (const auto& c : s.last_contacts) contacts.push_back({{"time", c.time}, {"callsign", c.callsign}, {"detail", c.detail}});
  return {{"running", s.running},   {"status", s.status}, {"engine", s.engine},
          {"engine_connected", s.engine_connected}, {"qsos", s.qsos}, {"cq_on", s.cq_on},
          {"last_contacts", contacts}};
}

json line_json(const FeedLine& l) {
  return {{"time", l.time}, {"tag", l.tag}, {"color", l.color}, {"text", l.text}};
}

}  // namespace

struct StationWebServer::Shared {
  WebServerConfig config;
  WebActions actions;
  EventSink on_event;
  platform::ClockPtr clock;
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> running{false};
  int bound_port = 0;
  std::vector<std::string> allowed_hosts;  // "host:port", lower case

  struct Client {
    std::deque<std::string> queue;
    std::size_t queued_bytes = 0;
    bool state_dirty = true;
    bool dropped = false;
    steady::time_point last_write = steady::now();
  };

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::vector<std::shared_ptr<Client>> clients;
  std::deque<std::string> backlog;  // formatted feed events
  StationState state;
  std::string state_event;  // state formatted once per change
  WebServerStats stats;

  struct Failures {
    std::deque<platform::Clock::steady_time> times;
    platform::Clock::steady_time last{};
  };
  std::map<std::string, Failures> failures;  // by client address, bounded

  void say(std::string_view tag, const std::string& msg) const {
    if (on_event) on_event(tag, msg);
  }

  // --- checks ---
  bool host_allowed(const std::string& host) const {
    const std::string h = lower(host);
    return std::find(allowed_hosts.begin(), allowed_hosts.end(), h) != allowed_hosts.end();
  }

  // Host and Origin: the request must be addressed to this page and come from it.
  bool foreign(const httplib::Request& req) {
    bool bad = false;
    if (!req.has_header("Host") || !host_allowed(req.get_header_value("Host"))) bad = true;
    if (!bad && req.has_header("Origin")) {
      const std::string origin = lower(req.get_header_value("Origin"));
      const std::string prefix = "http://";
      bad = origin.rfind(prefix, 0) != 0 || !host_allowed(origin.substr(prefix.size()));
    }
    if (!bad && req.has_header("Sec-Fetch-Site")) {
      const std::string site = lower(req.get_header_value("Sec-Fetch-Site"));
      bad = site == "cross-site" || site == "same-site";
    }
    if (bad) {
      std::lock_guard lock(mutex);
      ++stats.foreign_refused;
    }
    return bad;
  }

  // True when the request carries the token and its address is not paused.
  bool authorised(const httplib::Request& req) {
    const auto now = clock->steady_now();
    const std::string from = req.remote_addr;
    std::string given;
    if (req.has_header("Authorization")) {
      const std::string v = req.get_header_value("Authorization");
      const std::string bearer = "Bearer ";
      if (v.size() > bearer.size() && v.compare(0, bearer.size(), bearer) == 0) given = v.substr(bearer.size());
    }
    const bool ok = token_matches(given, config.token);
    bool pause_begins = false;
    {
      std::lock_guard lock(mutex);
      auto it = failures.find(from);
      if (it != failures.end()) {
        Failures& f = it->second;
        while (!f.times.empty() && now - f.times.front() > FAILURE_WINDOW) f.times.pop_front();
        const bool paused = static_cast<int>(f.times.size()) >= FAILURES_BEFORE_PAUSE && now - f.last < PAUSE;
        if (paused) {
          ++stats.auth_failures;
          if (!ok) f.last = now;  // every wrong try during the pause starts it again
          return false;
        }
        if (ok) {
          failures.erase(it);
          return true;
        }
      }
      if (ok) return true;
      ++stats.auth_failures;
      if (failures.size() >= 256 && failures.find(from) == failures.end()) {
        // Bounded: forget the address whose last failure is oldest.
        auto oldest = std::min_element(failures.begin(), failures.end(),
                                       [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
        failures.erase(oldest);
      }
      Failures& f = failures[from];
      f.times.push_back(now);
      f.last = now;
      while (f.times.size() > static_cast<std::size_t>(FAILURES_BEFORE_PAUSE)) f.times.pop_front();
      pause_begins = static_cast<int>(f.times.size()) == FAILURES_BEFORE_PAUSE;
    }
    if (pause_begins)
      say("warning", "⚠ Web page: " + std::to_string(FAILURES_BEFORE_PAUSE) + " requests without the right token from " +
                         from + " — that address is refused for " + std::to_string(PAUSE.count()) + " s");
    return false;
  }

  static void refuse(httplib::Response& res, int status) {
    res.status = status;
    res.body.clear();  // no detail; no-store comes with the default headers
  }

  // --- live feeds ---
  void push_locked(const std::string& event) {
    for (auto& c : clients) {
      if (c->dropped) continue;
      if (c->queue.size() >= CLIENT_QUEUE_EVENTS || c->queued_bytes + event.size() > CLIENT_QUEUE_BYTES) {
        c->dropped = true;
        c->queue.clear();
        c->queued_bytes = 0;
        ++stats.clients_dropped;
        continue;
      }
      c->queue.push_back(event);
      c->queued_bytes += event.size();
    }
  }
};

StationWebServer::StationWebServer(WebServerConfig config, WebActions actions, EventSink on_event)
    : shared_(std::make_shared<Shared>()) {
  shared_->config = std::move(config);
  shared_->actions = std::move(actions);
  shared_->on_event = std::move(on_event);
  shared_->clock = shared_->config.clock ? shared_->config.clock : platform::system_clock();
  shared_->state_event = sse("state", state_json(shared_->state));
}

StationWebServer::~StationWebServer() { stop(); }

std::string StationWebServer::check_listen_address(const std::string& address) {
  const auto p = parse_ipv4(address);
  if (!p) return "'" + address + "' is not a dotted IPv4 address such as 127.0.0.1 or 192.168.1.20.";
  const auto& a = *p;
  if (a[0] == 0) return "The page must listen on one address of this computer, not " + address + ".";
  if (a[0] >= 224) return address + " is a multicast or broadcast address, not one of this computer's.";
  return {};
}

bool StationWebServer::is_loopback(const std::string& address) {
  const auto p = parse_ipv4(address);
  return p && (*p)[0] == 127;
}

bool StationWebServer::start(std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  Shared& s = *shared_;
  if (s.running) return true;
  if (std::string why = check_listen_address(s.config.address); !why.empty()) return fail(why);
  if (!is_well_formed_token(s.config.token)) return fail("there is no access token");

  httplib::Server& svr = s.server;
  svr.new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
  svr.set_keep_alive_max_count(100);
  svr.set_keep_alive_timeout(5);
  svr.set_read_timeout(5, 0);
  svr.set_write_timeout(WRITE_TIMEOUT);
  svr.set_payload_max_length(4096);
  // SO_REUSEADDR only (a quick restart after a settings change rebinds the port), never
  // SO_REUSEPORT: no other program may bind the same port and take the page's requests.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  });
  svr.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                           {"Referrer-Policy", "no-referrer"},
                           {"X-Frame-Options", "DENY"},
                           {"Cache-Control", "no-store"}});

  std::weak_ptr<Shared> weak = shared_;
  svr.set_pre_routing_handler([weak](const httplib::Request& req, httplib::Response& res) {
    auto sh = weak.lock();
    if (!sh) return httplib::Server::HandlerResponse::Handled;
    // No CORS: a preflight is a cross-origin request, and none is allowed.
    if (req.method == "OPTIONS" || sh->foreign(req)) {
      Shared::refuse(res, 403);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path != "/" && !sh->authorised(req)) {
      Shared::refuse(res, 401);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                   "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.set_content(std::string(web_page_html()), "text/html; charset=utf-8");
  });

  svr.Get("/api/state", [weak](const httplib::Request&, httplib::Response& res) {
    auto sh = weak.lock();
    if (!sh) return;
    std::string body;
    {
      std::lock_guard lock(sh->mutex);
      body = state_json(sh->state).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    res.set_content(body, "application/json");
  });

  auto action = [weak](const char* name, std::function<bool(const std::string&)> WebActions::*member) {
    return [weak, name, member](const httplib::Request& req, httplib::Response& res) {
      auto sh = weak.lock();
      if (!sh) return;
      const auto& fn = sh->actions.*member;
      const bool accepted = fn && fn(req.remote_addr);
      res.status = accepted ? 202 : 409;
      res.set_content(json{{"action", name}, {"accepted", accepted}}.dump(), "application/json");
    };
  };
  svr.Post("/api/start", action("start", &WebActions::start));
  svr.Post("/api/stop", action("stop", &WebActions::stop));
  svr.Post("/api/cq", action("cq", &WebActions::call_cq));

  svr.Get("/api/events", [weak](const httplib::Request&, httplib::Response& res) {
    auto sh = weak.lock();
    if (!sh) return;
    auto client = std::make_shared<Shared::Client>();
    {
      std::lock_guard lock(sh->mutex);
      // A dropped client no longer takes a place, even while its worker still waits out a write.
      const auto attached = std::count_if(sh->clients.begin(), sh->clients.end(), [](const auto& c) { return !c->dropped; });
      if (sh->stopping || static_cast<std::size_t>(attached) >= MAX_CLIENTS) {
        ++sh->stats.clients_refused;
        Shared::refuse(res, 503);
        res.set_header("Retry-After", "10");
        return;
      }
      for (const auto& e : sh->backlog) {
        client->queue.push_back(e);
        client->queued_bytes += e.size();
      }
      sh->clients.push_back(client);
      ++sh->stats.clients_served;
    }
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [weak, client](std::size_t, httplib::DataSink& sink) {
          auto sh = weak.lock();
          if (!sh) return false;
          std::string out;
          {
            std::unique_lock lock(sh->mutex);
            sh->changed.wait_for(lock, std::chrono::seconds{1}, [&] {
              return sh->stopping || client->dropped || client->state_dirty || !client->queue.empty();
            });
            if (sh->stopping || client->dropped) return false;
            // The state first, so a page sees the run state before the lines about it.
            if (client->state_dirty) out += sh->state_event;
            client->state_dirty = false;
            for (auto& e : client->queue) out += e;
            client->queue.clear();
            client->queued_bytes = 0;
          }
          const auto now = steady::now();
          if (out.empty()) {
            if (now - client->last_write < KEEPALIVE) return true;
            out = ": keep-alive\n\n";
          }
          client->last_write = now;
          return sink.write(out.data(), out.size());
        },
        [weak, client](bool) {
          if (auto sh = weak.lock()) {
            std::lock_guard lock(sh->mutex);
            sh->clients.erase(std::remove(sh->clients.begin(), sh->clients.end(), client), sh->clients.end());
          }
        });
  });

  if (s.config.port == 0) {
    const int port = svr.bind_to_any_port(s.config.address);
    if (port <= 0) return fail("cannot listen on " + s.config.address);
    s.bound_port = port;
  } else {
    if (!svr.bind_to_port(s.config.address, s.config.port))
      return fail("cannot listen on " + s.config.address + ":" + std::to_string(s.config.port) +
                  " (the port is taken, or the address is not one of this computer's)");
    s.bound_port = s.config.port;
  }
  const std::string port_text = std::to_string(s.bound_port);
  s.allowed_hosts = {lower(s.config.address) + ":" + port_text};
  if (is_loopback(s.config.address)) s.allowed_hosts.push_back("localhost:" + port_text);
  {
    std::lock_guard lock(s.mutex);
    s.stopping = false;
  }
  s.running = true;
  s.thread = std::thread([sh = shared_] { sh->server.listen_after_bind(); });
  // stop() only reaches a server whose loop has begun: wait (briefly) until it has.
  for (int i = 0; i < 500 && !s.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{2});
  return true;
}

void StationWebServer::stop() {
  Shared& s = *shared_;
  if (!s.running.exchange(false)) return;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.changed.notify_all();
  s.server.stop();
  if (s.thread.joinable()) s.thread.join();
  std::lock_guard lock(s.mutex);
  s.clients.clear();
}

bool StationWebServer::running() const { return shared_->running; }

void StationWebServer::publish_line(FeedLine line) {
  if (line.text.size() > MAX_LINE_BYTES) {
    std::size_t cut = MAX_LINE_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(line.text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    line.text.resize(cut);
    line.text += " …";
  }
  const std::string event = sse("feed", line_json(line));
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    ++s.stats.lines_published;
    s.backlog.push_back(event);
    while (s.backlog.size() > BACKLOG_LINES) s.backlog.pop_front();
    s.push_locked(event);
  }
  s.changed.notify_all();
}

void StationWebServer::publish_state(StationState state) {
  std::string event = sse("state", state_json(state));
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    s.state = std::move(state);
    s.state_event = std::move(event);
    for (auto& c : s.clients) c->state_dirty = true;
  }
  s.changed.notify_all();
}

int StationWebServer::port() const { return shared_->bound_port; }

std::string StationWebServer::page_url() const {
  return "http://" + shared_->config.address + ":" + std::to_string(shared_->bound_port) + "/";
}

WebServerStats StationWebServer::stats() const {
  std::lock_guard lock(shared_->mutex);
  WebServerStats out = shared_->stats;
  out.clients = static_cast<std::size_t>(std::count_if(shared_->clients.begin(), shared_->clients.end(),
                                                       [](const auto& c) { return !c->dropped; }));
  return out;
}

}  // namespace corvath::web
