#pragma once
// The station's own small web page: an HTTP server on one address of this computer that shows the
// run state, the engine's presence, the contact count, the last contacts and the live feed, and
// takes START, STOP and "Call CQ now" from a phone on the home network.
//
// Safe by default:
// - Every data and control request carries the access token in the Authorization header
//   ("Bearer <token>"), never in the address; the live feed is read with fetch() and that header
//   (an EventSource cannot send headers), so the token never lands in a URL, a log or the
//   browser's history. The page itself (static text, no station data) is served to anyone who
//   passes the Host check; the link the settings window shows carries the token after "#", which
//   browsers never send.
// - A wrong or missing token gets 401 with an empty body. After FAILURES_BEFORE_PAUSE failures
//   within FAILURE_WINDOW from one address, that address gets 401 for every request (the right
//   token included) until PAUSE has passed since its last failure.
// - The Host header must name the listening address and port (or localhost on loopback), which
//   defeats DNS rebinding; a request whose Origin is not this page's own, or that a browser marks
//   as cross-site, is refused with 403; there are no CORS headers, so no other page can read or
//   send anything.
// - At most MAX_CLIENTS live feeds at once; each has a queue of at most CLIENT_QUEUE_EVENTS events
//   and CLIENT_QUEUE_BYTES bytes. A client whose queue is full (it reads too slowly or not at all)
//   is dropped. Publishing a line only takes a short lock and never waits for a client.
// - The server runs on threads of its own (one listening thread and a fixed pool of workers).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/event_sink.hpp"

namespace corvath::web {

inline constexpr const char* DEFAULT_WEB_ADDRESS = "127.0.0.1";
inline constexpr int DEFAULT_WEB_PORT = 8073;

struct FeedLine {
  std::string time;   // "HH:MM:SS" (UTC), as the window shows it
  std::string tag;    // the feed tag ("logged", "error", ...)
  std::string color;  // the tag's colour in the window ("#22c55e")
  std::string text;
};

struct ContactLine {
  std::string time;  // "HH:MM:SS" UTC
  std::string callsign;
  std::string detail;  // grid, mode, band as known
};

struct StationState {
  bool running = false;
  std::string status;  // the window's status line
  std::string engine = "WSJT-X";
  bool engine_connected = false;
  int qsos = 0;
  bool cq_on = false;
  std::vector<ContactLine> last_contacts;  // newest first
};

// The controls. Each runs on a server thread, must return at once (post the work to the
// user-interface thread) and says whether the request was taken. `from` is the client's address.
struct WebActions {
  std::function<bool(const std::string& from)> start;
  std::function<bool(const std::string& from)> stop;
  std::function<bool(const std::string& from)> call_cq;
};

struct WebServerConfig {
  std::string address = DEFAULT_WEB_ADDRESS;  // one address of this computer (not 0.0.0.0)
  int port = DEFAULT_WEB_PORT;                // 0: any free port (tests)
  std::string token;
  platform::ClockPtr clock;  // the failure pause; null: the system clock
};

struct WebServerStats {
  std::size_t clients = 0;           // live feeds attached now
  std::uint64_t clients_served = 0;  // live feeds ever attached
  std::uint64_t clients_dropped = 0;  // dropped for a full queue
  std::uint64_t clients_refused = 0;  // refused because MAX_CLIENTS were attached
  std::uint64_t auth_failures = 0;
  std::uint64_t foreign_refused = 0;  // wrong Host or Origin
  std::uint64_t lines_published = 0;
};

class StationWebServer {
 public:
  static constexpr std::size_t MAX_CLIENTS = 4;
  static constexpr std::size_t CLIENT_QUEUE_EVENTS = 2048;
  static constexpr std::size_t CLIENT_QUEUE_BYTES = 2 << 20;
  // Feed lines a newly attached page gets first.
  static constexpr std::size_t BACKLOG_LINES = 200;
  // Longest feed line sent, in bytes (the window cuts its lines long before this).
  static constexpr std::size_t MAX_LINE_BYTES = 16 * 1024;
  static constexpr int FAILURES_BEFORE_PAUSE = 5;
  static constexpr std::chrono::seconds FAILURE_WINDOW{60};
  static constexpr std::chrono::seconds PAUSE{30};
  // A write that cannot go on for this long ends the client's connection.
  static constexpr std::chrono::seconds WRITE_TIMEOUT{3};
  static constexpr std::chrono::seconds KEEPALIVE{15};
  // Workers: one per live feed, plus some for page loads and the buttons.
  static constexpr std::size_t WORKER_THREADS = MAX_CLIENTS + 4;

  StationWebServer(WebServerConfig config, WebActions actions, EventSink on_event);
  ~StationWebServer();
  StationWebServer(const StationWebServer&) = delete;
  StationWebServer& operator=(const StationWebServer&) = delete;

  // Binds and starts the server's threads. False, with the reason in `error` (and no thread
  // left running), when the address cannot be used or the port is taken.
  bool start(std::string* error = nullptr);
  // Ends every live feed and the server; returns once its threads are gone (at most about
  // WRITE_TIMEOUT when a client is stuck in a write). Safe to call twice.
  void stop();
  bool running() const;

  // Any thread; never waits for a client.
  void publish_line(FeedLine line);
  void publish_state(StationState state);

  int port() const;                // the bound port (after start)
  std::string page_url() const;    // "http://address:port/"
  WebServerStats stats() const;

  // Checks an address as a place to listen: a dotted IPv4 address of one machine (not 0.0.0.0, a
  // broadcast or a multicast group). Empty when fine, else one sentence.
  static std::string check_listen_address(const std::string& address);
  static bool is_loopback(const std::string& address);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvath::web
