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
//   is dropped at once and its place is free. Publishing a line only takes a short lock and never
//   waits for a client.
// - No client can hold the server or the program's resources: one thread serves every connection
//   with non-blocking sockets (no worker a slow client could keep), at most MAX_CONNECTIONS are
//   open at once and MAX_CONNECTIONS_PER_ADDRESS from one address (beyond them, a new connection
//   takes the place of the oldest one still waiting for its request, or is closed at once when
//   every place is busy), a request must bring its whole header within HEADER_TIMEOUT, and a refused request
//   (wrong token, foreign Host) ends its connection. So the station's own sockets and files never
//   run short because of the page, and stop() returns within a fraction of a second whatever the
//   clients do.
// - Each feed line has an id; a page that reconnects sends the last one it got (Last-Event-ID) and
//   gets only the lines after it. A page that missed lines the backlog no longer holds, or that
//   talks to a restarted server, is told to start its feed over.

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
  std::size_t clients = 0;           // live feeds attached now (a dropped one no longer counts)
  std::uint64_t clients_served = 0;  // live feeds ever attached
  std::uint64_t clients_dropped = 0;  // dropped for a full queue
  std::uint64_t clients_refused = 0;  // refused because MAX_CLIENTS were attached
  std::uint64_t auth_failures = 0;
  std::uint64_t foreign_refused = 0;  // wrong Host or Origin
  std::uint64_t lines_published = 0;
  std::size_t connections = 0;               // open connections now
  std::uint64_t connections_refused = 0;     // closed at the bounds: a new one, or the idle one it replaced
  std::uint64_t header_timeouts = 0;         // closed for not finishing a request in time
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
  // The longest the server's loop waits before it looks at its deadlines again.
  static constexpr std::chrono::milliseconds TICK{100};
  static constexpr std::chrono::seconds KEEPALIVE{15};
  // Open connections at most, in all and from one address (a phone's browser opens up to six to
  // one server).
  static constexpr std::size_t MAX_CONNECTIONS = 32;
  static constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 8;
  // From the connection (or the end of the previous answer on it) to the end of the request.
  static constexpr std::chrono::seconds HEADER_TIMEOUT{5};
  static constexpr std::size_t MAX_HEADER_BYTES = 8192;
  static constexpr std::size_t MAX_BODY_BYTES = 4096;

  StationWebServer(WebServerConfig config, WebActions actions, EventSink on_event);
  ~StationWebServer();
  StationWebServer(const StationWebServer&) = delete;
  StationWebServer& operator=(const StationWebServer&) = delete;

  // Binds and starts the server's threads. False, with the reason in `error` (and no thread
  // left running), when the address cannot be used or the port is taken.
  bool start(std::string* error = nullptr);
  // Ends every live feed and the server; returns once its thread is gone, which takes one turn of
  // its loop (a tenth of a second at most) whatever the clients do. Safe to call twice.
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
