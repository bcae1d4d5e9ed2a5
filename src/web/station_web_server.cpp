#include "web/station_web_server.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "web/access_token.hpp"
#include "web/web_page.hpp"

namespace corvath::web {

namespace {

using json = nlohmann::json;
using steady_time = platform::Clock::steady_time;

// ---------------------------------------------------------------- sockets, on both systems
#ifdef _WIN32
using sock_t = SOCKET;
const sock_t BAD_SOCKET = INVALID_SOCKET;
using pollfd_t = WSAPOLLFD;
void close_socket(sock_t s) { ::closesocket(s); }
int poll_sockets(pollfd_t* fds, std::size_t n, int ms) { return ::WSAPoll(fds, static_cast<ULONG>(n), ms); }
bool would_block() {
  const int e = ::WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR;
}
bool out_of_descriptors() {
  const int e = ::WSAGetLastError();
  return e == WSAEMFILE || e == WSAENOBUFS;
}
bool set_nonblocking(sock_t s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}
constexpr int SEND_FLAGS = 0;
void start_winsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
using sock_t = int;
constexpr sock_t BAD_SOCKET = -1;
using pollfd_t = ::pollfd;
void close_socket(sock_t s) { ::close(s); }
int poll_sockets(pollfd_t* fds, std::size_t n, int ms) { return ::poll(fds, static_cast<nfds_t>(n), ms); }
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
bool out_of_descriptors() { return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM; }
bool set_nonblocking(sock_t s) {
  const int flags = ::fcntl(s, F_GETFL, 0);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
void start_winsock() {}
#endif

// A non-blocking send: bytes sent, 0 when the socket takes nothing now, -1 when it is gone.
long send_some(sock_t s, const char* data, std::size_t n) {
  const auto r = ::send(s, data, static_cast<int>(std::min<std::size_t>(n, 1 << 20)), SEND_FLAGS);
  if (r >= 0) return static_cast<long>(r);
  return would_block() ? 0 : -1;
}

// ---------------------------------------------------------------- text
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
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

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string sse(const char* event, const json& data) {
  // dump() escapes line breaks, so one data: line always holds the whole event.
  return std::string("event: ") + event + "\ndata: " + dump(data) + "\n\n";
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

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// One request as it came: the method, the path (without the query) and the header fields.
struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string remote_addr;
  bool keep_alive = true;

  std::size_t count(const std::string& name) const {
    return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }));
  }
  const std::string* get(const std::string& name) const {
    for (const auto& h : headers)
      if (h.first == name) return &h.second;
    return nullptr;
  }
};

// The request in `head` (the text before the blank line). False when it is not HTTP/1.x.
bool parse_request(const std::string& head, Request& req) {
  std::size_t pos = head.find("\r\n");
  const std::string line = head.substr(0, pos);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  if (target.empty() || target[0] != '/') return false;
  req.path = target.substr(0, target.find('?'));
  while (pos != std::string::npos) {
    const std::size_t from = pos + 2;
    pos = head.find("\r\n", from);
    const std::string field = head.substr(from, pos == std::string::npos ? std::string::npos : pos - from);
    if (field.empty()) continue;
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos || colon == 0 || field[0] == ' ' || field[0] == '\t') return false;
    req.headers.emplace_back(lower(field.substr(0, colon)), trim(std::string_view(field).substr(colon + 1)));
  }
  const std::string* conn = req.get("connection");
  const std::string c = conn ? lower(*conn) : std::string();
  req.keep_alive = version == "HTTP/1.1" ? c.find("close") == std::string::npos : c.find("keep-alive") != std::string::npos;
  return true;
}

// The credentials of "Authorization: Bearer <token>": the scheme in any case, then one or more
// spaces; empty for any other scheme.
std::string bearer_token(const std::string* value) {
  if (!value) return {};
  const std::string& v = *value;
  const std::string scheme = "bearer";
  if (v.size() <= scheme.size() || lower(v.substr(0, scheme.size())) != scheme || v[scheme.size()] != ' ') return {};
  std::size_t i = scheme.size();
  while (i < v.size() && v[i] == ' ') ++i;
  return v.substr(i);
}

std::string new_epoch() {
  std::random_device rd;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) out += HEX[rd() & 0xf];
  return out;
}

}  // namespace

struct StationWebServer::Shared {
  WebServerConfig config;
  WebActions actions;
  EventSink on_event;
  platform::ClockPtr clock;
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> stop_asked{false};
  int bound_port = 0;
  std::vector<std::string> allowed_hosts;  // "host:port", lower case
  sock_t listener = BAD_SOCKET;
  sock_t wake_socket = BAD_SOCKET;  // a UDP socket connected to itself: one byte wakes the loop
  const std::string epoch = new_epoch();

  // A live feed: what is still to be sent to it. Publishing appends under the lock; the loop
  // sends from the front.
  struct Client {
    std::deque<std::string> queue;
    std::size_t front_sent = 0;  // bytes of queue.front() already sent
    std::size_t queued_bytes = 0;
    bool state_dirty = true;
    bool dropped = false;
  };

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Client>> clients;
  struct BacklogLine {
    std::uint64_t seq;
    std::string event;
  };
  std::deque<BacklogLine> backlog;
  std::uint64_t next_seq = 1;
  StationState state;
  std::string state_event;  // state formatted once per change
  WebServerStats stats;

  struct Failures {
    std::deque<steady_time> times;  // within FAILURE_WINDOW, bounded
    steady_time last{};
  };
  std::map<std::string, Failures> failures;  // by client address, bounded

  void say(std::string_view tag, const std::string& msg) const {
    if (on_event) on_event(tag, msg);
  }

  // Under `mutex` (stop() closes the socket under it).
  void wake_locked() const {
    if (wake_socket == BAD_SOCKET) return;
    const char b = 1;
    (void)::send(wake_socket, &b, 1, SEND_FLAGS);
  }

  // --- checks ---
  bool host_allowed(const std::string& host) const {
    const std::string h = lower(host);
    return std::find(allowed_hosts.begin(), allowed_hosts.end(), h) != allowed_hosts.end();
  }

  // Host and Origin: the request must be addressed to this page and come from it.
  bool foreign(const Request& req) {
    bool bad = req.count("host") != 1 || !host_allowed(*req.get("host"));
    if (!bad && req.get("origin")) {
      const std::string origin = lower(*req.get("origin"));
      const std::string prefix = "http://";
      bad = req.count("origin") != 1 || origin.rfind(prefix, 0) != 0 || !host_allowed(origin.substr(prefix.size()));
    }
    if (!bad && req.get("sec-fetch-site")) {
      const std::string site = lower(*req.get("sec-fetch-site"));
      bad = site == "cross-site" || site == "same-site";
    }
    if (bad) {
      std::lock_guard lock(mutex);
      ++stats.foreign_refused;
    }
    return bad;
  }

  // True when the request carries the token and its address is not paused.
  bool authorised(const Request& req) {
    const auto now = clock->steady_now();
    const std::string& from = req.remote_addr;
    const bool ok = req.count("authorization") == 1 && token_matches(bearer_token(req.get("authorization")), config.token);
    std::size_t seen = 0;
    {
      std::lock_guard lock(mutex);
      auto it = failures.find(from);
      if (it != failures.end()) {
        Failures& f = it->second;
        while (!f.times.empty() && now - f.times.front() > FAILURE_WINDOW) f.times.pop_front();
        const bool paused = f.times.size() >= static_cast<std::size_t>(FAILURES_BEFORE_PAUSE) && now - f.last < PAUSE;
        if (paused) {
          ++stats.auth_failures;
          if (!ok) {
            // Every wrong try during the pause starts it again, and counts.
            f.last = now;
            f.times.push_back(now);
            if (f.times.size() > 1000) f.times.pop_front();
          }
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
      if (f.times.size() > 1000) f.times.pop_front();
      if (f.times.size() >= static_cast<std::size_t>(FAILURES_BEFORE_PAUSE)) seen = f.times.size();
    }
    if (seen > 0)
      say("warning", "⚠ Web page: " + std::to_string(seen) + " requests without the right token from " + from +
                         " within " + std::to_string(FAILURE_WINDOW.count()) + " s — that address is refused for " +
                         std::to_string(PAUSE.count()) + " s");
    return false;
  }

  // --- live feeds ---
  void push_locked(const std::string& event) {
    bool dropped_one = false;
    for (auto& c : clients) {
      if (c->dropped) continue;
      if (c->queue.size() >= CLIENT_QUEUE_EVENTS || c->queued_bytes + event.size() > CLIENT_QUEUE_BYTES) {
        c->dropped = true;
        c->queue.clear();
        c->queued_bytes = 0;
        ++stats.clients_dropped;
        dropped_one = true;
        continue;
      }
      c->queue.push_back(event);
      c->queued_bytes += event.size();
    }
    if (dropped_one) {
      // The place is free at once; the loop closes the socket on its next turn.
      clients.erase(std::remove_if(clients.begin(), clients.end(), [](const auto& c) { return c->dropped; }), clients.end());
      wake_locked();
    }
  }

  // --- the loop's connections (only the loop thread touches them) ---
  struct Conn {
    sock_t fd = BAD_SOCKET;
    std::string addr;
    std::string in;
    std::string out;
    std::size_t out_sent = 0;
    enum class Phase { reading, writing, feed } phase = Phase::reading;
    steady_time deadline{};       // reading: the request must be complete by then
    std::uint64_t since = 0;      // reading: the order in which connections began to wait
    steady_time last_progress{};  // writing and feeds: the last time the socket took bytes
    steady_time last_write{};     // feeds: for the keep-alive comment
    bool blocked = false;         // feeds: the socket took less than there was to send
    bool close_after = false;
    bool peer_done = false;       // the client has ended its side: nothing more to read
    int requests = 0;
    std::shared_ptr<Client> client;
  };
  std::list<Conn> conns;
  std::uint64_t waits = 0;
  std::map<std::string, std::size_t> per_address;

  std::string response(int status, const std::string& content_type, const std::string& body, bool keep_alive,
                       const std::vector<std::pair<std::string, std::string>>& extra = {}) const {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    if (!content_type.empty()) r += "Content-Type: " + content_type + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n"
         "Cache-Control: no-store\r\n";
    for (const auto& [k, v] : extra) r += k + ": " + v + "\r\n";
    r += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return r + body;
  }

  void answer(Conn& c, int status, const std::string& type, const std::string& body, bool keep_alive,
              const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    // A refused request ends its connection: whoever has no token holds nothing here.
    keep_alive = keep_alive && status < 400 && c.requests < 100;
    c.out = response(status, type, body, keep_alive, extra);
    c.out_sent = 0;
    c.close_after = !keep_alive;
    c.phase = Conn::Phase::writing;
    c.last_progress = clock->steady_now();
  }

  void serve(Conn& c, const Request& req) {
    ++c.requests;
    // No CORS: a preflight is a cross-origin request, and none is allowed.
    if (req.method == "OPTIONS" || foreign(req)) return answer(c, 403, "", "", false);
    if (req.path != "/" && !authorised(req)) return answer(c, 401, "", "", false);
    const bool get = req.method == "GET";
    const bool post = req.method == "POST";
    if (req.path == "/") {
      if (!get) return answer(c, 405, "", "", false);
      return answer(c, 200, "text/html; charset=utf-8", std::string(web_page_html()), req.keep_alive,
                    {{"Content-Security-Policy",
                      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                      "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"}});
    }
    if (req.path == "/api/state") {
      if (!get) return answer(c, 405, "", "", false);
      std::string body;
      {
        std::lock_guard lock(mutex);
        body = dump(state_json(state));
      }
      return answer(c, 200, "application/json", body, req.keep_alive);
    }
    std::function<bool(const std::string&)> WebActions::*member = nullptr;
    const char* name = "";
    if (req.path == "/api/start") member = &WebActions::start, name = "start";
    if (req.path == "/api/stop") member = &WebActions::stop, name = "stop";
    if (req.path == "/api/cq") member = &WebActions::call_cq, name = "cq";
    if (member) {
      if (!post) return answer(c, 405, "", "", false);
      const auto& fn = actions.*member;
      const bool accepted = fn && fn(req.remote_addr);
      return answer(c, accepted ? 202 : 409, "application/json", json{{"action", name}, {"accepted", accepted}}.dump(),
                    req.keep_alive);
    }
    if (req.path == "/api/events") {
      if (!get) return answer(c, 405, "", "", false);
      return attach(c, req);
    }
    return answer(c, 404, "", "", false);
  }

  // The live feed: the state, then the lines after the one the page got last (or all the backlog,
  // with "start over"), then every new line.
  void attach(Conn& c, const Request& req) {
    std::optional<std::uint64_t> after;
    if (const std::string* last = req.get("last-event-id")) {
      const std::string prefix = epoch + "-";
      if (last->rfind(prefix, 0) == 0 && last->size() > prefix.size() && last->size() - prefix.size() <= 18 &&
          last->find_first_not_of("0123456789", prefix.size()) == std::string::npos)
        after = std::stoull(last->substr(prefix.size()));
    }
    auto client = std::make_shared<Client>();
    {
      std::lock_guard lock(mutex);
      if (clients.size() >= MAX_CLIENTS) {
        ++stats.clients_refused;
        // Said in the body, so the page can tell this from a program that is closing.
        return answer(c, 503, "application/json", R"({"reason":"busy"})", false, {{"Retry-After", "10"}});
      }
      // Caught up when the page's last line is still in the backlog (or is the newest line).
      const std::uint64_t oldest = backlog.empty() ? next_seq : backlog.front().seq;
      const bool resume = after && *after + 1 >= oldest && *after < next_seq;
      // "hello" says whether the page's feed goes on or starts over; the state comes next.
      client->queue.push_back(sse("hello", {{"reset", !resume}}));
      client->queue.push_back(state_event);
      client->state_dirty = false;
      for (const auto& l : backlog) {
        if (resume && l.seq <= *after) continue;
        client->queue.push_back(l.event);
      }
      for (const auto& e : client->queue) client->queued_bytes += e.size();
      clients.push_back(client);
      ++stats.clients_served;
    }
    c.out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Content-Type-Options: nosniff\r\n"
            "Referrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\nCache-Control: no-store\r\n"
            "X-Accel-Buffering: no\r\nConnection: close\r\n\r\n";
    c.out_sent = 0;
    c.phase = Conn::Phase::feed;
    // A small, fixed send buffer: what a slow page has not taken stays in its queue, where the
    // bound is ours, and not in the system's buffer, which may grow to megabytes.
    int sndbuf = 64 * 1024;
    ::setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sndbuf), sizeof sndbuf);
    c.client = client;
    c.last_progress = c.last_write = clock->steady_now();
  }

  // What the request in c.in asks, once it is all there. False when the connection must end now.
  bool take_request(Conn& c) {
    const std::size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.in.size() > MAX_HEADER_BYTES) answer(c, 431, "", "", false);
      return true;
    }
    if (end > MAX_HEADER_BYTES) {
      answer(c, 431, "", "", false);
      return true;
    }
    Request req;
    req.remote_addr = c.addr;
    if (!parse_request(c.in.substr(0, end), req) || req.get("transfer-encoding")) {
      answer(c, 400, "", "", false);
      return true;
    }
    std::size_t body = 0;
    if (const std::string* cl = req.get("content-length")) {
      if (cl->empty() || cl->size() > 9 || cl->find_first_not_of("0123456789") != std::string::npos ||
          req.count("content-length") != 1) {
        answer(c, 400, "", "", false);
        return true;
      }
      body = std::stoul(*cl);
      if (body > MAX_BODY_BYTES) {
        answer(c, 413, "", "", false);
        return true;
      }
    }
    if (c.in.size() < end + 4 + body) return true;  // the body is still coming (within the deadline)
    c.in.erase(0, end + 4 + body);                   // no control takes a body: it is read and set aside
    serve(c, req);
    return true;
  }

  void close_conn(std::list<Conn>::iterator it) {
    if (it->client) {
      std::lock_guard lock(mutex);
      it->client->dropped = true;
      clients.erase(std::remove(clients.begin(), clients.end(), it->client), clients.end());
    }
    close_socket(it->fd);
    auto pa = per_address.find(it->addr);
    if (pa != per_address.end() && --pa->second == 0) per_address.erase(pa);
    conns.erase(it);
    std::lock_guard lock(mutex);
    stats.connections = conns.size();
  }

  // At the bound, a new connection takes the place of the oldest one that has not brought a whole
  // request (from `from`; at the bound in all, from the address that holds most): a page's request
  // comes in one piece at once, so what waits there is idle or slow, and a client that holds its
  // connections open that way cannot keep the operator's page out. False when every place does
  // something (then the new one is refused).
  bool evict_idle(const std::string* from) {
    std::size_t most = 0;
    if (!from)
      for (const auto& c : conns)
        if (c.phase == Conn::Phase::reading) most = std::max(most, per_address[c.addr]);
    auto oldest = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      if (it->phase != Conn::Phase::reading) continue;
      if (from ? it->addr != *from : per_address[it->addr] != most) continue;
      if (oldest == conns.end() || it->since < oldest->since) oldest = it;
    }
    if (oldest == conns.end()) return false;
    close_conn(oldest);
    std::lock_guard lock(mutex);
    ++stats.connections_refused;
    return true;
  }

  void accept_new(steady_time now, steady_time& accept_paused_until) {
    for (int i = 0; i < 64; ++i) {
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
#if defined(_WIN32)
      const sock_t fd = ::accept(listener, reinterpret_cast<sockaddr*>(&addr), &len);
#else
      const sock_t fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
#endif
      if (fd == BAD_SOCKET) {
        // Out of descriptors (the program's own use, not ours): look again a little later rather
        // than spin on a listener that stays readable.
        if (out_of_descriptors()) accept_paused_until = now + std::chrono::milliseconds{200};
        return;
      }
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
      const std::string from = text;
      const auto pa = per_address.find(from);
      const std::size_t from_here = pa == per_address.end() ? 0 : pa->second;
      bool room = true;
      if (from_here >= MAX_CONNECTIONS_PER_ADDRESS) room = evict_idle(&from);
      else if (conns.size() >= MAX_CONNECTIONS) room = evict_idle(nullptr);
      if (!room || !set_nonblocking(fd)) {
        close_socket(fd);
        std::lock_guard lock(mutex);
        ++stats.connections_refused;
        continue;
      }
      Conn c;
      c.fd = fd;
      c.addr = from;
      c.deadline = now + HEADER_TIMEOUT;
      c.since = ++waits;
      conns.push_back(std::move(c));
      ++per_address[from];
      std::lock_guard lock(mutex);
      stats.connections = conns.size();
    }
  }

  // Sends what the feed has queued, as much as the socket takes now. False when the socket is gone.
  bool send_feed(Conn& c, steady_time now) {
    if (c.out_sent < c.out.size()) {  // the answer's head first
      const long n = send_some(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent);
      if (n < 0) return false;
      if (n > 0 || !c.blocked) c.last_progress = now;
      c.out_sent += static_cast<std::size_t>(n);
      c.blocked = c.out_sent < c.out.size();
      if (c.blocked) return true;
    }
    std::lock_guard lock(mutex);
    Client& cl = *c.client;
    if (cl.dropped) return false;
    if (cl.state_dirty) {
      // The state goes before the lines still waiting, so a page sees the run state first.
      cl.queue.insert(cl.front_sent > 0 && !cl.queue.empty() ? std::next(cl.queue.begin()) : cl.queue.begin(), state_event);
      cl.queued_bytes += state_event.size();
      cl.state_dirty = false;
    }
    while (!cl.queue.empty()) {
      // Up to 64 kB per send: small events go out together.
      std::string chunk = cl.queue.front().substr(cl.front_sent);
      for (auto it = std::next(cl.queue.begin()); it != cl.queue.end() && chunk.size() < 65536; ++it) chunk += *it;
      const long n = send_some(c.fd, chunk.data(), chunk.size());
      if (n < 0) return false;
      if (n == 0) {
        // Full: from now on the write is timed (or, blocked already, since its last progress).
        if (!c.blocked) c.last_progress = now;
        c.blocked = true;
        break;
      }
      c.last_progress = c.last_write = now;
      std::size_t left = static_cast<std::size_t>(n);
      cl.queued_bytes -= left;
      while (left > 0) {
        const std::size_t rest = cl.queue.front().size() - cl.front_sent;
        if (left >= rest) {
          left -= rest;
          cl.queue.pop_front();
          cl.front_sent = 0;
        } else {
          cl.front_sent += left;
          left = 0;
        }
      }
      if (static_cast<std::size_t>(n) < chunk.size()) {
        c.blocked = true;
        break;
      }
    }
    if (cl.queue.empty()) c.blocked = false;
    return true;
  }

  bool feed_has_output(const Conn& c) {
    if (c.out_sent < c.out.size()) return true;
    std::lock_guard lock(mutex);
    return c.client->state_dirty || !c.client->queue.empty() || c.client->dropped;
  }

  void loop() {
    steady_time accept_paused_until{};
    std::vector<pollfd_t> fds;
    std::vector<std::list<Conn>::iterator> order;
    while (!stop_asked) {
      const auto now = clock->steady_now();
      // Deadlines: a request that is not complete in time, a write that makes no progress.
      for (auto it = conns.begin(); it != conns.end();) {
        auto next = std::next(it);
        bool end = false;
        if (it->phase == Conn::Phase::reading && now >= it->deadline) {
          end = true;
          std::lock_guard lock(mutex);
          ++stats.header_timeouts;
        } else if (it->phase == Conn::Phase::writing && now - it->last_progress > WRITE_TIMEOUT) {
          end = true;
        } else if (it->phase == Conn::Phase::feed) {
          std::lock_guard lock(mutex);
          Client& cl = *it->client;
          const bool pending = !cl.queue.empty() || cl.state_dirty || it->out_sent < it->out.size();
          if (cl.dropped) {
            end = true;  // already counted when its queue overflowed
          } else if (!pending) {
            if (now - it->last_write >= KEEPALIVE) {
              cl.queue.push_back(": keep-alive\n\n");
              cl.queued_bytes += cl.queue.back().size();
            }
          } else if (it->blocked && now - it->last_progress > WRITE_TIMEOUT) {
            cl.dropped = true;
            ++stats.clients_dropped;
            end = true;
          }
        }
        if (end) close_conn(it);
        it = next;
      }
      fds.clear();
      order.clear();
      fds.push_back(pollfd_t{wake_socket, POLLIN, 0});
      const bool listening = now >= accept_paused_until;
      fds.push_back(pollfd_t{listening ? listener : BAD_SOCKET, static_cast<short>(listening ? POLLIN : 0), 0});
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        short events = it->peer_done ? 0 : POLLIN;
        if (it->phase == Conn::Phase::writing || (it->phase == Conn::Phase::feed && feed_has_output(*it))) events |= POLLOUT;
        fds.push_back(pollfd_t{it->fd, events, 0});
        order.push_back(it);
      }
      const int ready = poll_sockets(fds.data(), fds.size(), static_cast<int>(TICK.count()));
      if (stop_asked) break;
      if (ready < 0) std::this_thread::sleep_for(std::chrono::milliseconds{10});
      if (ready <= 0) continue;
      const auto then = clock->steady_now();
      if (fds[0].revents & POLLIN) {
        char buf[256];
        while (::recv(wake_socket, buf, sizeof buf, 0) > 0) {
        }
      }
      for (std::size_t i = 0; i < order.size(); ++i) {
        auto it = order[i];
        Conn& c = *it;
        const short re = fds[i + 2].revents;
        bool end = false;
        if (re & POLLIN) {
          char buf[4096];
          const auto n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n == 0 && c.phase == Conn::Phase::writing) {
            c.close_after = true;  // the client has said all it will: its answer still goes out
            c.peer_done = true;
          } else if (n == 0 || (n < 0 && !would_block())) {
            end = true;
          } else if (n > 0 && c.phase == Conn::Phase::reading) {
            c.in.append(buf, static_cast<std::size_t>(n));
            end = !take_request(c);
          } else if (n > 0 && c.phase == Conn::Phase::writing) {
            // A next request while this answer goes out: kept for after it, within bounds.
            if (c.in.size() + static_cast<std::size_t>(n) > MAX_HEADER_BYTES + MAX_BODY_BYTES) end = true;
            else c.in.append(buf, static_cast<std::size_t>(n));
          }
          // A feed's client has nothing to say: what it sends is not read further.
        } else if (re & (POLLERR | POLLHUP | POLLNVAL)) {
          end = true;
        }
        // An answer goes out at once, as far as the socket takes it.
        if (!end && c.phase == Conn::Phase::writing) {
          const long n = send_some(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent);
          if (n < 0) end = true;
          else if (n > 0) c.last_progress = then;
          c.out_sent += static_cast<std::size_t>(std::max(0L, n));
          if (!end && c.out_sent == c.out.size()) {
            if (c.close_after) {
              end = true;
            } else {
              c.out.clear();
              c.out_sent = 0;
              c.phase = Conn::Phase::reading;
              c.deadline = then + HEADER_TIMEOUT;
              c.since = ++waits;
              end = !take_request(c);
            }
          }
        }
        if (!end && c.phase == Conn::Phase::feed && (re & POLLOUT)) end = !send_feed(c, then);
        if (end) close_conn(it);
      }
      // New connections last: one may take the place of a connection the loop above still held.
      if (listening && (fds[1].revents & POLLIN)) accept_new(then, accept_paused_until);
    }
    // Closing: each live feed is told why its stream ends (as far as its socket takes it now).
    const std::string bye = sse("bye", {{"reason", "closing"}});
    for (auto& c : conns)
      if (c.phase == Conn::Phase::feed && c.out_sent == c.out.size()) (void)send_some(c.fd, bye.data(), bye.size());
    while (!conns.empty()) close_conn(conns.begin());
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
  start_winsock();

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(s.config.port));
  ::inet_pton(AF_INET, s.config.address.c_str(), &addr.sin_addr);
  const std::string where = s.config.port == 0 ? s.config.address : s.config.address + ":" + std::to_string(s.config.port);
  const sock_t l = ::socket(AF_INET, SOCK_STREAM, 0);
  if (l == BAD_SOCKET) return fail("cannot listen on " + where + " (no socket)");
  int yes = 1;
#ifdef _WIN32
  // Windows' SO_REUSEADDR would let another program take the port: exclusive use instead (a
  // closed listener's port is free again at once there anyway).
  ::setsockopt(l, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
  // SO_REUSEADDR only (a quick restart after a settings change rebinds the port), never
  // SO_REUSEPORT: no other program may bind the same port and take the page's requests.
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  ::fcntl(l, F_SETFD, FD_CLOEXEC);
#endif
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 64) != 0 || !set_nonblocking(l)) {
    close_socket(l);
    if (s.config.port == 0) return fail("cannot listen on " + s.config.address);
    return fail("cannot listen on " + where + " (the port is taken, or the address is not one of this computer's)");
  }
  socklen_t len = sizeof addr;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  s.bound_port = ntohs(addr.sin_port);

  // The loop's wake-up: a UDP socket on loopback, connected to itself.
  const sock_t w = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in wa{};
  wa.sin_family = AF_INET;
  wa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t wl = sizeof wa;
  if (w == BAD_SOCKET || ::bind(w, reinterpret_cast<sockaddr*>(&wa), sizeof wa) != 0 ||
      ::getsockname(w, reinterpret_cast<sockaddr*>(&wa), &wl) != 0 ||
      ::connect(w, reinterpret_cast<sockaddr*>(&wa), sizeof wa) != 0 || !set_nonblocking(w)) {
    if (w != BAD_SOCKET) close_socket(w);
    close_socket(l);
    return fail("cannot listen on " + where + " (no loopback socket for the server's own use)");
  }
#ifndef _WIN32
  ::fcntl(w, F_SETFD, FD_CLOEXEC);
#endif
  s.listener = l;
  s.wake_socket = w;

  const std::string port_text = std::to_string(s.bound_port);
  s.allowed_hosts = {lower(s.config.address) + ":" + port_text};
  if (is_loopback(s.config.address)) s.allowed_hosts.push_back("localhost:" + port_text);
  s.stop_asked = false;
  s.running = true;
  s.thread = std::thread([sh = shared_] { sh->loop(); });
  return true;
}

void StationWebServer::stop() {
  Shared& s = *shared_;
  if (!s.running.exchange(false)) return;
  s.stop_asked = true;
  {
    std::lock_guard lock(s.mutex);
    s.wake_locked();
  }
  if (s.thread.joinable()) s.thread.join();
  close_socket(s.listener);
  s.listener = BAD_SOCKET;
  std::lock_guard lock(s.mutex);
  close_socket(s.wake_socket);
  s.wake_socket = BAD_SOCKET;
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
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    const std::uint64_t seq = s.next_seq++;
    // The id lets a page that reconnects say which line it got last.
    std::string event = "id: " + s.epoch + "-" + std::to_string(seq) + "\n" + sse("feed", line_json(line));
    ++s.stats.lines_published;
    s.push_locked(event);
    s.backlog.push_back({seq, std::move(event)});
    while (s.backlog.size() > BACKLOG_LINES) s.backlog.pop_front();
    s.wake_locked();
  }
}

void StationWebServer::publish_state(StationState state) {
  std::string event = sse("state", state_json(state));
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    s.state = std::move(state);
    s.state_event = std::move(event);
    for (auto& c : s.clients) c->state_dirty = true;
    s.wake_locked();
  }
}

int StationWebServer::port() const { return shared_->bound_port; }

std::string StationWebServer::page_url() const {
  return "http://" + shared_->config.address + ":" + std::to_string(shared_->bound_port) + "/";
}

WebServerStats StationWebServer::stats() const {
  std::lock_guard lock(shared_->mutex);
  WebServerStats out = shared_->stats;
  out.clients = shared_->clients.size();
  return out;
}

}  // namespace corvath::web
