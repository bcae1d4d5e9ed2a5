// The station page's server over real loopback HTTP: who gets in (the token, the Host and Origin
// checks, the pause after failures), what the controls do, and the bounds of the live feeds.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
      {{{"Origin", "http://127.0.0.1:" + port}}, 202},       // the page itself
      {{{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, 202},
      {{{"Sec-Fetch-Site", "same-origin"}}, 202},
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
  // One goes; a new one gets its place.
  readers.front()->stop();
  server_->publish_line(FeedLine{"12:00:00", "status", "#7a9ab5", "wake"});
  readers.erase(readers.begin());
  FeedReader again(server_->port(), with_token());
  for (int i = 0; i < 100 && again.status() != 200; ++i) {
    // The server notices the closed feed on its next write.
    server_->publish_line(FeedLine{"12:00:00", "status", "#7a9ab5", "wake"});
    again.wait([](const std::string&, int status, bool) { return status != 0; }, 100ms);
  }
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
