// The station page's server over real loopback HTTP: who gets in (the token, the Host and Origin
// checks, the pause after failures), what the controls do, and the bounds of the live feeds.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "web/access_token.hpp"
#include "web/station_web_server.hpp"
#include "web_test_client.hpp"

namespace {

using namespace std::chrono_literals;
using corvath::testing::bearer;
using corvath::testing::FeedReader;
using corvath::web::FeedLine;
using corvath::web::StationState;
using corvath::web::StationWebServer;

// Before main(), while this is the only thread: a network namespace of this program's own, with
// loopback up and a "LAN address" (10.77.0.2) of its own on it, when this user may make one. No
// traffic can leave it.
bool isolate_network_with_lan_address() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  bool up = false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
      up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(s);
  }
  return up && std::system("ip addr add 10.77.0.2/32 dev lo 2>/dev/null") == 0;
}
const bool g_lan_address = isolate_network_with_lan_address();

TEST(AccessToken, FreshTokensAreLongRandomAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string t = corvath::web::new_access_token();
    ASSERT_EQ(t.size(), corvath::web::TOKEN_BYTES * 2);
    ASSERT_GE(corvath::web::TOKEN_BYTES * 8, 128u);
    EXPECT_TRUE(corvath::web::is_well_formed_token(t)) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(AccessToken, MatchesOnlyTheWholeToken) {
  const std::string token = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string given;
    bool match;
  } cases[] = {
      {token, true},
      {token.substr(0, token.size() - 1), false},
      {token + "0", false},
      {token.substr(0, token.size() - 1) + "8", false},
      {"", false},
      {std::string(token.size(), '0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(corvath::web::token_matches(c.given, token), c.match) << c.given;
  EXPECT_FALSE(corvath::web::token_matches("", ""));  // no token stored lets nobody in
  EXPECT_FALSE(corvath::web::is_well_formed_token("0123"));
  EXPECT_FALSE(corvath::web::is_well_formed_token(std::string(40, 'G')));
}

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start_server(); }
  void TearDown() override {
    if (server_) server_->stop();
  }

  void start_server() {
    corvath::web::WebServerConfig cfg;
    cfg.address = "127.0.0.1";
    cfg.port = 0;
    cfg.token = token_;
    cfg.clock = clock_;
    corvath::web::WebActions actions;
    auto record = [this](const char* name) {
      return [this, name](const std::string& from) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::string(name) + " from " + from);
        return true;
      };
    };
    actions.start = record("start");
    actions.stop = record("stop");
    actions.call_cq = record("cq");
    server_ = std::make_unique<StationWebServer>(cfg, actions, [this](std::string_view tag, std::string_view msg) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(tag) + " " + std::string(msg));
    });
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(10s);
    return c;
  }
  httplib::Headers with_token(httplib::Headers extra = {}) const {
    httplib::Headers h = bearer(token_);
    h.insert(extra.begin(), extra.end());
    return h;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::string token_ = corvath::web::new_access_token();
  std::shared_ptr<corvath::platform::ManualClock> clock_ = std::make_shared<corvath::platform::ManualClock>();
  std::unique_ptr<StationWebServer> server_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> events_;
};

// Every data and control request without the right token: 401, an empty body, nothing done.
TEST_F(WebServerTest, RefusesEveryRequestWithoutTheRightToken) {
  struct Case {
    const char* method;
    const char* path;
    httplib::Headers headers;
  };
  const std::string wrong = corvath::web::new_access_token();
  const std::vector<Case> cases = {
      {"GET", "/api/state", {}},
      {"GET", "/api/events", {}},
      {"POST", "/api/stop", {}},
      {"POST", "/api/start", bearer(wrong)},
      {"POST", "/api/cq", {{"Authorization", token_}}},               // not as a bearer token
      {"POST", "/api/stop", {{"Authorization", "Basic " + token_}}},  // nor any other scheme
      {"POST", "/api/stop", {{"X-Token", token_}}},
  };
  for (const auto& c : cases) {
    // Keep under the pause: each case from a fresh address count.
    server_->stop();
    start_server();
    auto cli = client();
    auto res = std::string(c.method) == "GET" ? cli.Get(c.path, c.headers) : cli.Post(c.path, c.headers, "", "text/plain");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 401) << c.method << " " << c.path;
    EXPECT_TRUE(res->body.empty()) << res->body;
    EXPECT_FALSE(res->has_header("WWW-Authenticate"));
  }
  // A token in the address is never read.
  auto res = client().Post(("/api/stop?token=" + token_).c_str(), "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_TRUE(calls().empty());
}

TEST_F(WebServerTest, ThePageIsServedWithoutStationDataAndWithATightPolicy) {
  auto res = client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
  const std::string csp = res->get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("connect-src 'self'"), std::string::npos);
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(res->body.find(token_), std::string::npos);
  // Nothing outside is loaded: no script, style or font from another address.
  for (const char* outside : {"src=\"http", "href=\"http", "@import", "url(http", "//cdn"})
    EXPECT_EQ(res->body.find(outside), std::string::npos) << outside;
  EXPECT_NE(res->body.find("Authorization"), std::string::npos);  // the page sends the token as a header
}

// Host and Origin: only requests addressed to this page, from this page. No CORS at all.
TEST_F(WebServerTest, RefusesForeignHostAndOriginEvenWithTheToken) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{{"Host", "evil.example:" + port}}, 403},           // DNS rebinding: another name for this address
      {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Host", "127.0.0.1"}}, 403},
      {{{"Origin", "http://evil.example"}}, 403},           // a request from another site's page
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "https://127.0.0.1:" + port}}, 403},
      {{{"Origin", "http://127.0.0.1:" + port + ".evil.example"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},              // another port or subdomain of this site
      {{{"Sec-Fetch-Site", "Same-Site"}}, 403},
      {{{"Origin", "http://127.0.0.1:" + port}}, 202},       // the page itself
      {{{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, 202},
      {{{"Sec-Fetch-Site", "same-origin"}}, 202},
      {{{"Sec-Fetch-Site", "none"}}, 202},                  // typed into the address bar
      {{}, 202},                                             // no browser: the token decides
  };
  int accepted = 0;
  for (const auto& c : cases) {
    auto res = client().Post("/api/stop", with_token(c.headers), "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << (c.headers.empty() ? "" : c.headers.begin()->second);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    accepted += c.status == 202;
  }
  EXPECT_EQ(static_cast<int>(calls().size()), accepted);
  // A preflight (what another site's page must send first to use the header) is refused too.
  auto pre = client().Options("/api/stop", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 403);
  EXPECT_FALSE(pre->has_header("Access-Control-Allow-Origin"));
  // The page itself obeys the Host check as well (a rebinding page cannot read it either).
  auto page = client().Get("/", {{"Host", "evil.example:" + port}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  EXPECT_GT(server_->stats().foreign_refused, 0u);
}

TEST_F(WebServerTest, PausesAnAddressAfterRepeatedFailures) {
  const std::string wrong = corvath::web::new_access_token();
  for (int i = 0; i < StationWebServer::FAILURES_BEFORE_PAUSE; ++i) {
    auto res = client().Get("/api/state", bearer(wrong));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  // Now even the right token is refused, until the pause has passed.
  auto paused = client().Post("/api/stop", with_token(), "", "text/plain");
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status, 401);
  EXPECT_TRUE(calls().empty());
  clock_->advance(StationWebServer::PAUSE - 1s);
  EXPECT_EQ(client().Get("/api/state", with_token())->status, 401);
  clock_->advance(2s);
  EXPECT_EQ(client().Get("/api/state", with_token())->status, 200);
  // Said once in the feed, with the address; never the token.
  int said = 0;
  for (const auto& e : events()) {
    said += e.find("127.0.0.1") != std::string::npos;
    EXPECT_EQ(e.find(token_), std::string::npos);
    EXPECT_EQ(e.find(wrong), std::string::npos);
  }
  EXPECT_EQ(said, 1);
  // A success clears the count: four more failures do not pause again.
  for (int i = 0; i < StationWebServer::FAILURES_BEFORE_PAUSE - 1; ++i)
    EXPECT_EQ(client().Get("/api/state", bearer(wrong))->status, 401);
  EXPECT_EQ(client().Get("/api/state", with_token())->status, 200);
}

TEST_F(WebServerTest, ControlsArePostsThatReachTheActions) {
  for (const char* path : {"/api/start", "/api/stop", "/api/cq"}) {
    auto res = client().Post(path, with_token(), "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202) << path;
    EXPECT_TRUE(nlohmann::json::parse(res->body).at("accepted").get<bool>());
  }
  EXPECT_EQ(calls(), (std::vector<std::string>{"start from 127.0.0.1", "stop from 127.0.0.1", "cq from 127.0.0.1"}));
  // A link or an image cannot press a button: GET does nothing.
  auto get = client().Get("/api/stop", with_token());
  ASSERT_TRUE(get);
  EXPECT_NE(get->status, 202);
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(WebServerTest, StateAndFeedReachALiveClientInOrder) {
  StationState s;
  s.running = true;
  s.engine = "JTDX";
  s.engine_connected = true;
  s.qsos = 3;
  s.last_contacts = {{"12:00:05", "DL1ABC", "JO62  FT8"}};
  server_->publish_state(s);
  server_->publish_line(FeedLine{"12:00:00", "status", "#7a9ab5", "before the page opened"});

  auto state = client().Get("/api/state", with_token());
  ASSERT_TRUE(state);
  const auto j = nlohmann::json::parse(state->body);
  EXPECT_TRUE(j.at("running").get<bool>());
  EXPECT_EQ(j.at("engine"), "JTDX");
  EXPECT_EQ(j.at("qsos"), 3);
  EXPECT_EQ(j.at("last_contacts").at(0).at("callsign"), "DL1ABC");

  FeedReader reader(server_->port(), with_token());
  ASSERT_TRUE(reader.wait_for_text("before the page opened")) << reader.text();
  EXPECT_EQ(reader.status(), 200);
  server_->publish_line(FeedLine{"12:00:06", "logged", "#22c55e", "✅ LOGGED: DL1ABC\nsecond line"});
  ASSERT_TRUE(reader.wait_for_text("LOGGED")) << reader.text();
  const std::string t = reader.text();
  // The state comes first, then the backlog, then the new line; a line break stays inside its event.
  EXPECT_LT(t.find("event: state"), t.find("before the page opened"));
  EXPECT_LT(t.find("before the page opened"), t.find("LOGGED"));
  EXPECT_NE(t.find("DL1ABC\\nsecond line"), std::string::npos);
  EXPECT_NE(t.find("\"color\":\"#22c55e\""), std::string::npos);
  s.qsos = 4;
  server_->publish_state(s);
  ASSERT_TRUE(reader.wait_for_text("\"qsos\":4")) << reader.text();
}

TEST_F(WebServerTest, AtMostMaxClientsFeedsAtOnce) {
  std::vector<std::unique_ptr<FeedReader>> readers;
  for (std::size_t i = 0; i < StationWebServer::MAX_CLIENTS; ++i) {
    readers.push_back(std::make_unique<FeedReader>(server_->port(), with_token()));
    ASSERT_TRUE(readers.back()->wait_for_text("event: state"));
  }
  FeedReader extra(server_->port(), with_token());
  ASSERT_TRUE(extra.wait([](const std::string&, int status, bool) { return status != 0; }));
  EXPECT_EQ(extra.status(), 503);
  EXPECT_EQ(server_->stats().clients, StationWebServer::MAX_CLIENTS);
  // The controls still answer while every feed is taken.
  EXPECT_EQ(client().Post("/api/stop", with_token(), "", "text/plain")->status, 202);
  // One goes; once the server has noticed (on its next write to it), a new one gets its place.
  readers.erase(readers.begin());
  for (int i = 0; i < 200 && server_->stats().clients >= StationWebServer::MAX_CLIENTS; ++i) {
    server_->publish_line(FeedLine{"12:00:00", "status", "#7a9ab5", "wake"});
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_LT(server_->stats().clients, StationWebServer::MAX_CLIENTS);
  FeedReader again(server_->port(), with_token());
  ASSERT_TRUE(again.wait([](const std::string&, int status, bool) { return status != 0; }));
  EXPECT_EQ(again.status(), 200);
  EXPECT_EQ(server_->stats().clients_refused, 1u);
}

// A client that never reads: its queue fills, it is dropped, publishing never waits for it, and
// a good client beside it gets every line.
TEST_F(WebServerTest, AStuckClientIsDroppedAndNeverSlowsPublishing) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = "GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  for (int i = 0; i < 200 && server_->stats().clients < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->stats().clients, 1u);

  FeedReader good(server_->port(), with_token());
  ASSERT_TRUE(good.wait_for_text("event: state"));

  // 24 MB in bursts of 800 kB (each within one client's queue): far more than the socket
  // buffers hold. The good client reads each burst before the next.
  const std::string big(8000, 'x');
  const int bursts = 30, per_burst = 100;
  for (int b = 0; b < bursts; ++b) {
    for (int i = 0; i < per_burst; ++i) server_->publish_line(FeedLine{"12:00:00", "raw", "#475569", big});
    const std::string end = "end of burst " + std::to_string(b) + "\"";
    server_->publish_line(FeedLine{"12:00:01", "status", "#7a9ab5", end.substr(0, end.size() - 1)});
    ASSERT_TRUE(good.wait_for_text(end, 30s)) << b;
  }
  // The stuck one is dropped; the good one stays.
  EXPECT_TRUE(good.wait([&](const std::string&, int, bool) { return server_->stats().clients == 1; }, 30s));
  const auto st = server_->stats();
  EXPECT_EQ(st.clients_dropped, 1u);
  EXPECT_EQ(st.lines_published, static_cast<std::uint64_t>(bursts * (per_burst + 1)));
  server_->publish_line(FeedLine{"12:00:02", "status", "#7a9ab5", "still here"});
  EXPECT_TRUE(good.wait_for_text("still here"));
  // Stopping does not wait for the stuck socket either (its write times out; the socket stays open).
  server_->stop();
  EXPECT_FALSE(server_->running());
  ::close(fd);
}

TEST_F(WebServerTest, StopEndsLiveFeedsAndFreesThePort) {
  FeedReader reader(server_->port(), with_token());
  ASSERT_TRUE(reader.wait_for_text("event: state"));
  const int port = server_->port();
  server_->stop();
  EXPECT_TRUE(reader.wait([](const std::string&, int, bool ended) { return ended; }));
  EXPECT_FALSE(server_->running());
  // The same port can be taken again at once (a settings change restarts the server).
  corvath::web::WebServerConfig cfg;
  cfg.port = port;
  cfg.token = token_;
  StationWebServer again(cfg, {}, {});
  std::string error;
  EXPECT_TRUE(again.start(&error)) << error;
  // And a second server on a taken port says so.
  StationWebServer clash(cfg, {}, {});
  EXPECT_FALSE(clash.start(&error));
  EXPECT_NE(error.find(std::to_string(port)), std::string::npos) << error;
}


// Waits (real time, bounded) for a condition the server reaches on its own thread.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// --- raw connections from a chosen loopback address (127.0.0.0/8 is all this machine's) ---

int connect_from(const std::string& from, int port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// True once the server has closed the connection (end of stream), within `limit`; what came
// before the end is read and set aside.
bool closed_by_server(int fd, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

// Still open and quiet (no end of stream waiting to be read).
bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// One request from `from`; the whole answer (up to the end of its body, or of the connection).
std::string raw_exchange(const std::string& from, int port, const std::string& request) {
  const int fd = connect_from(from, port);
  if (fd < 0) return "no connection";
  std::string out;
  if (send_all(fd, request)) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 20000) > 0) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      const std::size_t head = out.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      const std::size_t cl = out.find("Content-Length: ");
      const std::size_t body = cl < head ? std::stoul(out.substr(cl + 16)) : 0;
      if (out.size() >= head + 4 + body) break;
    }
  }
  ::close(fd);
  return out;
}

int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// Sends one byte of a request header to each connection every `every` until told to stop (or a
// minute has passed, which no passing run comes near: then `ran_out` says so).
class Trickler {
 public:
  Trickler(std::vector<int> fds, std::chrono::milliseconds every) : fds_(std::move(fds)) {
    thread_ = std::thread([this, every] {
      const std::string header = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      std::size_t i = 0;
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      std::unique_lock lock(mutex_);
      while (!stop_) {
        if (std::chrono::steady_clock::now() >= give_up) {
          ran_out_ = true;
          return;
        }
        const char c = i < header.size() ? header[i] : 'x';
        ++i;
        for (int fd : fds_) ::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        changed_.wait_for(lock, every, [&] { return stop_; });
      }
    });
  }
  ~Trickler() {
    stop();
    for (int fd : fds_) ::close(fd);
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool ran_out() {
    std::lock_guard lock(mutex_);
    return ran_out_;
  }

 private:
  std::vector<int> fds_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool ran_out_ = false;
  std::thread thread_;
};

// Ten clients without a token that send their headers a byte at a time, for as long as they like:
// the page still answers at once, and stopping the server does not wait for them.
TEST_F(WebServerTest, SlowHeaderClientsHoldNoWorkerAndNeverDelayStop) {
  std::vector<int> slow;
  for (int i = 0; i < 10; ++i) {
    const int fd = connect_from("127.0.0.1", server_->port());  // the page's own address, as on loopback
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  Trickler trickle(slow, 1s);
  ASSERT_TRUE(wait_until([&] { return server_->stats().connections >= StationWebServer::MAX_CONNECTIONS_PER_ADDRESS; }, 20s));
  auto cli = client();
  cli.set_read_timeout(60s);
  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  auto state = cli.Get("/api/state", with_token());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_FALSE(trickle.ran_out()) << "the page was answered only once the slow clients gave up";
  server_->stop();
  EXPECT_FALSE(trickle.ran_out()) << "stop() waited for the slow clients";
  EXPECT_FALSE(server_->running());
}

// A request must be complete within HEADER_TIMEOUT of the connection (on the injected clock),
// however slowly its bytes keep coming; a complete one is answered.
TEST_F(WebServerTest, ARequestThatIsNotCompleteInTimeEndsItsConnection) {
  const int idle = connect_from("127.0.0.2", server_->port());
  const int slow = connect_from("127.0.0.3", server_->port());
  ASSERT_GE(idle, 0);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(send_all(slow, "GET / HTTP/1.1\r\nHost: " + host() + "\r\n"));
  ASSERT_TRUE(wait_until([&] { return server_->stats().connections == 2; }, 20s));
  clock_->advance(StationWebServer::HEADER_TIMEOUT - 1s);
  ASSERT_TRUE(send_all(slow, "X-More: 1\r\n"));  // still coming, still not complete
  std::this_thread::sleep_for(3 * StationWebServer::TICK);  // a few turns of the server's loop
  EXPECT_TRUE(still_open(idle));
  EXPECT_TRUE(still_open(slow));
  clock_->advance(2s);
  EXPECT_TRUE(closed_by_server(idle));
  EXPECT_TRUE(closed_by_server(slow));
  EXPECT_EQ(server_->stats().header_timeouts, 2u);
  ::close(idle);
  ::close(slow);
  // Nothing is held afterwards: the page answers.
  EXPECT_TRUE(wait_until([&] { return server_->stats().connections == 0; }, 20s));
  auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

// At the bounds (from one address, and in all) no more connections are open: a new one takes
// the place of the oldest that is still waiting for its request, which is closed at once, while
// live feeds and the other connections stay.
TEST_F(WebServerTest, ConnectionsBeyondTheBoundsAreClosedAtOnce) {
  std::vector<std::unique_ptr<FeedReader>> feeds;  // from 127.0.0.1: never given up for a newcomer
  for (std::size_t i = 0; i < StationWebServer::MAX_CLIENTS; ++i) {
    feeds.push_back(std::make_unique<FeedReader>(server_->port(), with_token()));
    ASSERT_TRUE(feeds.back()->wait_for_text("event: state"));
  }
  std::vector<int> same;
  for (std::size_t i = 0; i < StationWebServer::MAX_CONNECTIONS_PER_ADDRESS; ++i) {
    same.push_back(connect_from("127.0.0.2", server_->port()));
    ASSERT_GE(same.back(), 0);
    ASSERT_TRUE(wait_until([&] { return server_->stats().connections == feeds.size() + same.size(); }, 20s));
  }
  const int one_more = connect_from("127.0.0.2", server_->port());
  ASSERT_GE(one_more, 0);
  EXPECT_TRUE(closed_by_server(same[0])) << "the oldest idle connection from that address stayed";
  for (std::size_t i = 1; i < same.size(); ++i) EXPECT_TRUE(still_open(same[i])) << i;
  EXPECT_TRUE(still_open(one_more));
  // Counted by the server's loop just after it closed the one and took the other in.
  EXPECT_TRUE(wait_until([&] { return server_->stats().connections_refused == 1u; }, 20s))
      << server_->stats().connections_refused;
  EXPECT_TRUE(wait_until([&] { return server_->stats().connections == feeds.size() + same.size(); }, 20s))
      << server_->stats().connections;
  ::close(same[0]);
  same[0] = one_more;

  // Every place taken, from other addresses (one each): a newcomer takes the place of the oldest
  // waiting connection of the address that holds most (127.0.0.2), never a feed.
  std::vector<int> others;
  while (feeds.size() + same.size() + others.size() < StationWebServer::MAX_CONNECTIONS) {
    others.push_back(connect_from("127.0.1." + std::to_string(others.size() + 1), server_->port()));
    ASSERT_GE(others.back(), 0);
  }
  ASSERT_TRUE(wait_until([&] { return server_->stats().connections == StationWebServer::MAX_CONNECTIONS; }, 20s));
  const std::string answer = raw_exchange("127.0.2.1", server_->port(), "GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 200);
  EXPECT_TRUE(closed_by_server(same[1]));
  for (int fd : others) EXPECT_TRUE(still_open(fd));
  EXPECT_EQ(server_->stats().clients, StationWebServer::MAX_CLIENTS);
  EXPECT_LE(server_->stats().connections, StationWebServer::MAX_CONNECTIONS);
  for (int fd : same) ::close(fd);
  for (int fd : others) ::close(fd);
}

// "Authorization: Bearer <token>" as RFC 7235 and 6750 read it: the scheme in any case, one or
// more spaces, then exactly the token. Each case from an address of its own, so none pauses another.
TEST_F(WebServerTest, TheAuthorizationHeaderIsReadAsTheStandardSays) {
  struct Case {
    std::string value;
    int status;
  };
  const std::vector<Case> cases = {
      {"Bearer " + token_, 200},
      {"bearer " + token_, 200},
      {"BEARER " + token_, 200},
      {"bEaReR " + token_, 200},
      {"Bearer   " + token_, 200},
      {"Bearer " + token_ + "   ", 200},  // trailing white space is not part of a field value
      {"Bearer " + token_ + "0", 401},    // characters appended
      {"Bearer " + token_ + "x", 401},
      {"Bearer " + token_.substr(1), 401},
      {"Bearer " + token_ + " " + token_, 401},
      {"Bearer" + token_, 401},
      {"Bearer", 401},
      {"Bearer ", 401},
      {token_, 401},
      {"Basic " + token_, 401},
      {"Bearer\t" + token_, 401},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string from = "127.0.3." + std::to_string(++i);
    const std::string answer = raw_exchange(
        from, server_->port(), "GET /api/state HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: " + c.value + "\r\n\r\n");
    EXPECT_EQ(status_of(answer), c.status) << "'" << c.value << "'";
  }
  // Two Authorization fields: refused, whichever is right.
  const std::string two = raw_exchange("127.0.4.1", server_->port(),
                                       "GET /api/state HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " +
                                           token_ + "\r\nAuthorization: Bearer 0\r\n\r\n");
  EXPECT_EQ(status_of(two), 401);
}

TEST_F(WebServerTest, ARequestWithoutOneHostFieldIsRefused) {
  struct Case {
    std::string request;
    int status;
  };
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  const std::vector<Case> cases = {
      {"GET /api/state HTTP/1.1\r\n" + auth + "\r\n", 403},
      {"GET /api/state HTTP/1.0\r\n" + auth + "\r\n", 403},
      {"GET / HTTP/1.1\r\n\r\n", 403},
      {"GET /api/state HTTP/1.1\r\nHost: " + host() + "\r\nHost: " + host() + "\r\n" + auth + "\r\n", 403},
      {"GET /api/state HTTP/1.1\r\nHost: " + host() + "\r\n" + auth + "\r\n", 200},
      {"GET /api/state HTTP/1.1\r\nhost: " + host() + "\r\n" + auth + "\r\n", 200},  // field names in any case
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_of(raw_exchange("127.0.0.1", server_->port(), c.request)), c.status) << c.request;
}

// Failures count within FAILURE_WINDOW only: older ones are forgotten.
TEST_F(WebServerTest, FailuresOlderThanTheWindowExpire) {
  const std::string wrong = corvath::web::new_access_token();
  for (int i = 0; i < StationWebServer::FAILURES_BEFORE_PAUSE - 1; ++i)
    EXPECT_EQ(client().Get("/api/state", bearer(wrong))->status, 401);
  clock_->advance(StationWebServer::FAILURE_WINDOW + 1s);
  EXPECT_EQ(client().Get("/api/state", bearer(wrong))->status, 401);  // the first of a new count
  EXPECT_EQ(client().Get("/api/state", with_token())->status, 200);
  // Within the window they add up.
  for (int i = 0; i < StationWebServer::FAILURES_BEFORE_PAUSE - 1; ++i) {
    EXPECT_EQ(client().Get("/api/state", bearer(wrong))->status, 401);
    clock_->advance(StationWebServer::FAILURE_WINDOW / StationWebServer::FAILURES_BEFORE_PAUSE);
  }
  EXPECT_EQ(client().Get("/api/state", bearer(wrong))->status, 401);
  EXPECT_EQ(client().Get("/api/state", with_token())->status, 401);  // paused
}

// A wrong try during the pause starts it again; the feed line counts every request it saw.
TEST_F(WebServerTest, AWrongTryDuringThePauseKeepsItAndIsCounted) {
  const std::string wrong = corvath::web::new_access_token();
  for (int i = 0; i < StationWebServer::FAILURES_BEFORE_PAUSE; ++i)
    EXPECT_EQ(client().Get("/api/state", bearer(wrong))->status, 401);
  clock_->advance(StationWebServer::PAUSE - 1s);
  EXPECT_EQ(client().Get("/api/state", bearer(wrong))->status, 401);  // during the pause
  clock_->advance(2s);  // the first pause would be over now
  EXPECT_EQ(client().Get("/api/state", with_token())->status, 401);
  clock_->advance(StationWebServer::PAUSE);
  EXPECT_EQ(client().Get("/api/state", with_token())->status, 200);

  // After a pause has ended, one more wrong try starts the next: said with what was seen.
  for (int i = 0; i < StationWebServer::FAILURES_BEFORE_PAUSE; ++i)
    EXPECT_EQ(client().Get("/api/state", bearer(wrong))->status, 401);
  clock_->advance(StationWebServer::PAUSE + 1s);
  EXPECT_EQ(client().Get("/api/state", bearer(wrong))->status, 401);
  std::vector<std::string> said;
  for (const auto& e : events())
    if (e.find("without the right token") != std::string::npos) said.push_back(e);
  ASSERT_EQ(said.size(), 3u);
  EXPECT_NE(said[0].find(" 5 requests without the right token from 127.0.0.1"), std::string::npos) << said[0];
  EXPECT_NE(said[1].find(" 5 requests"), std::string::npos) << said[1];
  EXPECT_NE(said[2].find(" 6 requests"), std::string::npos) << said[2];
}

// A client that reads nothing is dropped when its queue passes CLIENT_QUEUE_BYTES (what the
// system's small send buffer holds aside), and its place is free at that moment.
TEST_F(WebServerTest, AStuckClientIsDroppedAtItsBoundAndItsPlaceIsFreeAtOnce) {
  std::vector<std::unique_ptr<FeedReader>> readers;
  for (std::size_t i = 0; i + 1 < StationWebServer::MAX_CLIENTS; ++i) {
    readers.push_back(std::make_unique<FeedReader>(server_->port(), with_token()));
    ASSERT_TRUE(readers.back()->wait_for_text("event: state"));
  }
  const int stuck = connect_from("127.0.0.2", server_->port(), 4096);
  ASSERT_GE(stuck, 0);
  ASSERT_TRUE(send_all(stuck, "GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token_ + "\r\n\r\n"));
  ASSERT_TRUE(wait_until([&] { return server_->stats().clients == StationWebServer::MAX_CLIENTS; }, 20s));
  readers.clear();  // the good readers go: only the stuck one is left to fill
  ASSERT_TRUE(wait_until([&] { return server_->stats().clients == 1; }, 20s));

  const std::string text(8000, 'x');
  std::size_t published = 0;
  while (server_->stats().clients_dropped == 0 && published < 16 * StationWebServer::CLIENT_QUEUE_BYTES) {
    server_->publish_line(FeedLine{"12:00:00", "raw", "#475569", text});
    published += text.size();
  }
  EXPECT_GT(published, StationWebServer::CLIENT_QUEUE_BYTES - StationWebServer::BACKLOG_LINES * text.size() / 4);
  EXPECT_LE(published, StationWebServer::CLIENT_QUEUE_BYTES + 1024 * 1024) << "dropped far beyond its bound";
  // Its place is free at once, before its socket is closed.
  EXPECT_EQ(server_->stats().clients, 0u);
  FeedReader next(server_->port(), with_token());
  ASSERT_TRUE(next.wait_for_text("event: state"));
  EXPECT_EQ(next.status(), 200);
  EXPECT_TRUE(closed_by_server(stuck));
  ::close(stuck);
}

// A page that reconnects says the last line it got and gets only the lines after it; one that
// names a line the server does not know is told to start over and gets the whole backlog.
TEST_F(WebServerTest, AReconnectingPageCatchesUpFromItsLastLine) {
  for (int i = 1; i <= 3; ++i) server_->publish_line(FeedLine{"12:00:00", "status", "#7a9ab5", "line " + std::to_string(i)});
  std::string id2;
  {
    FeedReader first(server_->port(), with_token());
    ASSERT_TRUE(first.wait_for_text("line 3"));
    const std::string t = first.text();
    EXPECT_NE(t.find("event: hello\ndata: {\"reset\":true}"), std::string::npos) << t;
    const std::size_t at = t.find("line 2");
    const std::size_t id = t.rfind("id: ", at);
    ASSERT_NE(id, std::string::npos) << t;
    id2 = t.substr(id + 4, t.find('\n', id) - id - 4);
  }
  server_->publish_line(FeedLine{"12:00:01", "status", "#7a9ab5", "line 4"});
  FeedReader again(server_->port(), with_token({{"Last-Event-ID", id2}}));
  ASSERT_TRUE(again.wait_for_text("line 4")) << again.text();
  std::string t = again.text();
  EXPECT_NE(t.find("event: hello\ndata: {\"reset\":false}"), std::string::npos) << t;
  EXPECT_EQ(t.find("line 1"), std::string::npos) << t;
  EXPECT_EQ(t.find("line 2"), std::string::npos) << t;
  EXPECT_NE(t.find("line 3"), std::string::npos) << t;
  EXPECT_LT(t.find("event: state"), t.find("line 3"));

  for (const std::string& unknown : std::vector<std::string>{"00000000-2", id2.substr(0, id2.find('-')) + "-99", "garbage"}) {
    FeedReader other(server_->port(), with_token({{"Last-Event-ID", unknown}}));
    ASSERT_TRUE(other.wait_for_text("line 4")) << unknown;
    const std::string o = other.text();
    EXPECT_NE(o.find("{\"reset\":true}"), std::string::npos) << unknown;
    EXPECT_NE(o.find("line 1"), std::string::npos) << unknown;
  }
}

// A live feed is told that the program is closing before its stream ends.
TEST_F(WebServerTest, StopTellsLiveFeedsTheProgramIsClosing) {
  FeedReader reader(server_->port(), with_token());
  ASSERT_TRUE(reader.wait_for_text("event: state"));
  server_->stop();
  ASSERT_TRUE(reader.wait([](const std::string&, int, bool ended) { return ended; }));
  EXPECT_NE(reader.text().find("event: bye\ndata: {\"reason\":\"closing\"}"), std::string::npos) << reader.text();
}

// Listening on the machine's network address (for a phone): the page answers there, under that
// name only.
TEST(WebServerLan, ListensOnANetworkAddressAndAnswersOnlyToItsName) {
  if (!g_lan_address) GTEST_SKIP() << "no network namespace of our own here (needs root)";
  corvath::web::WebServerConfig cfg;
  cfg.address = "10.77.0.2";
  cfg.port = 0;
  cfg.token = corvath::web::new_access_token();
  StationWebServer server(cfg, {}, {});
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  EXPECT_EQ(server.page_url(), "http://10.77.0.2:" + std::to_string(server.port()) + "/");
  httplib::Client cli("10.77.0.2", server.port());
  auto ok = cli.Get("/api/state", bearer(cfg.token));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // Named otherwise (even as this computer's loopback or "localhost"), it is refused.
  for (const std::string host : {"127.0.0.1", "localhost", "router.lan"}) {
    auto res = cli.Get("/api/state", {{"Authorization", "Bearer " + cfg.token}, {"Host", host + ":" + std::to_string(server.port())}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << host;
  }
  // Nothing listens on loopback for it.
  httplib::Client local("127.0.0.1", server.port());
  EXPECT_FALSE(local.Get("/"));
}

TEST(WebServerConfig, RefusesAddressesThatAreNotOneMachineAndAMissingToken) {
  for (const char* bad : {"0.0.0.0", "255.255.255.255", "224.0.0.1", "localhost", "192.168.1", "1.2.3.4.5", ""}) {
    corvath::web::WebServerConfig cfg;
    cfg.address = bad;
    cfg.port = 0;
    cfg.token = corvath::web::new_access_token();
    StationWebServer s(cfg, {}, {});
    std::string error;
    EXPECT_FALSE(s.start(&error)) << bad;
    EXPECT_FALSE(error.empty());
  }
  corvath::web::WebServerConfig cfg;
  cfg.port = 0;
  StationWebServer s(cfg, {}, {});
  std::string error;
  EXPECT_FALSE(s.start(&error));
  EXPECT_TRUE(StationWebServer::check_listen_address("192.168.1.20").empty());
  EXPECT_TRUE(StationWebServer::is_loopback("127.0.0.1"));
  EXPECT_FALSE(StationWebServer::is_loopback("10.0.0.2"));
}

}  // namespace
