// The station page in a real browser: Debian's chromium, headless, at a phone's width, against a
// whole demo station (the stand-in FT8 program, FT8Commander from the bundle, the services on
// loopback). The page sees contacts arrive over its live feed, a request without the token and
// one from another site are refused, and its STOP stops the station.
//
// The program runs in a network namespace of its own when it may make one (root): there the only
// network is its own loopback, so neither the station nor the browser can reach anything else.

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "app/app_core.hpp"
#include "app/web_bridge.hpp"
#include "demo/demo_station.hpp"
#include "headless_browser.hpp"
#include "settings/app_settings.hpp"
#include "support/qt_environment.hpp"
#include "support/temp_env.hpp"
#include "support/udp_peer.hpp"
#include "web/access_token.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvath::demo::DemoStation;
using corvath::testing::HeadlessBrowser;

// Before main(), while this is the only thread: a network namespace with loopback up, or the
// machine's own network (loopback only is used either way) when that is not allowed here.
bool isolate_network() {
  const int old = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (::unshare(CLONE_NEWNET) != 0) {
    if (old >= 0) ::close(old);
    return false;
  }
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
  if (!up && old >= 0) ::setns(old, CLONE_NEWNET);
  if (old >= 0) ::close(old);
  return up;
}
const bool g_own_network = isolate_network();

int free_tcp_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// Runs a browser step on a thread of its own while this (the user-interface) thread keeps the
// window's event loop going, so the page's buttons reach the station.
template <typename F>
auto in_browser(F step, std::chrono::milliseconds limit = 200s) {
  auto fut = std::async(std::launch::async, std::move(step));
  pump_until([&] { return fut.wait_for(0s) == std::future_status::ready; }, limit);
  return fut.get();
}

class BrowserPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (HeadlessBrowser::find_chromium().empty()) GTEST_SKIP() << "chromium is not installed";
    opts_.engine_id = "JTDX";
    opts_.speed = 20;
    opts_.udp_port = corvath::testing::free_udp_port();
    do opts_.ft8commander_port = corvath::testing::free_udp_port();
    while (opts_.ft8commander_port == opts_.udp_port);
    opts_.install_dir = corvath::testing::binary_dir();
    opts_.check_updates = false;
    opts_.unattended = true;
    const fs::path bundle = opts_.install_dir / "bundle";
    if (!fs::exists(bundle / "FT8Commander" / "ft8ctrl.py")) GTEST_SKIP() << "no FT8Commander bundle";
    std::cout << "network: " << (g_own_network ? "a namespace of its own (loopback only)" : "the machine's loopback")
              << "\n";
  }
  void TearDown() override {
    browser_.close();
    if (station_) {
      station_->close_window();
      pump_until([&] { return !station_->window() || !station_->window()->isVisible(); }, 10s);
      station_.reset();
    }
  }
  bool has(const std::string& prefix) const {
    for (const auto& [tag, msg] : station_->feed_lines())
      if (msg.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::string feed_dump() const {
    std::string out = "feed:\n";
    for (const auto& [tag, msg] : station_->feed_lines()) out += "  [" + tag + "] " + msg + "\n";
    return out;
  }

  corvath::demo::StationOptions opts_;
  std::unique_ptr<DemoStation> station_;
  HeadlessBrowser browser_;
};

TEST_F(BrowserPageTest, APhoneWatchesContactsArriveAndStopsTheStation) {
  station_ = std::make_unique<DemoStation>(opts_);
  std::string error;
  ASSERT_TRUE(station_->prepare(error)) << error;
  // The operator has turned the page on (its settings, as the settings window stores them).
  const int port = free_tcp_port();
  const std::string token = corvath::web::new_access_token();
  ASSERT_TRUE(corvath::settings::set_web_enabled(true));
  ASSERT_TRUE(corvath::settings::set_web_port(port));
  ASSERT_TRUE(corvath::settings::set_web_token(token));
  auto& win = station_->open_window();
  ASSERT_TRUE(station_->start_engine(error)) << error;
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  ASSERT_TRUE(pump_until([&] { return has("🌐 Web page on " + base); }, 10s)) << feed_dump();
  win.start_run();
  ASSERT_TRUE(win.running()) << feed_dump();

  ASSERT_TRUE(browser_.launch(&error)) << error;
  // A phone: 390 x 844 CSS pixels.
  ASSERT_TRUE(browser_.open(base + "#token=" + token, 390, 844, true, &error)) << error;
  ASSERT_TRUE(in_browser([&] { return browser_.wait_until("document.getElementById('conn').textContent === 'live'", 30s); }))
      << browser_.evaluate("document.body.innerText").value_or("").dump();
  // The token left the address bar at once.
  EXPECT_EQ(browser_.evaluate("location.href").value_or(""), base);

  // Contacts arrive over the live feed: the list, the counter and a green "logged" line.
  ASSERT_TRUE(in_browser([&] {
    return browser_.wait_until("document.querySelectorAll('#contacts .c').length >= 1 && "
                               "document.querySelector('#feed div[data-tag=logged]') !== null", 180s);
  })) << feed_dump();
  const auto page = in_browser([&] {
    return browser_.evaluate(
        "({run: document.getElementById('run').textContent,"
        "  qsos: document.getElementById('qsos').textContent,"
        "  contact: document.querySelector('#contacts .c').textContent,"
        "  logged: document.querySelector('#feed div[data-tag=logged]').textContent,"
        "  loggedColour: getComputedStyle(document.querySelector('#feed div[data-tag=logged] span:last-child')).color,"
        "  errorColours: [...document.querySelectorAll('#feed div[data-tag=status] span:last-child')].slice(0, 1)"
        "                 .map(s => getComputedStyle(s).color),"
        "  lines: corvathPage.lines, width: document.documentElement.clientWidth,"
        "  overflow: document.documentElement.scrollWidth > document.documentElement.clientWidth})");
  });
  ASSERT_TRUE(page.has_value());
  std::cout << "page: " << page->dump() << "\n";
  EXPECT_EQ((*page)["run"], "▶ Running");
  EXPECT_NE((*page)["qsos"].get<std::string>(), "QSOs: 0");
  EXPECT_NE((*page)["logged"].get<std::string>().find("LOGGED"), std::string::npos);
  EXPECT_EQ((*page)["loggedColour"], "rgb(34, 197, 94)");         // GREEN, as in the window
  EXPECT_EQ((*page)["errorColours"][0], "rgb(122, 154, 181)");   // "status": MUTED
  EXPECT_EQ((*page)["width"], 390);
  EXPECT_FALSE((*page)["overflow"].get<bool>()) << "the page is wider than the phone";

  if (const char* shot = std::getenv("CORVATH_WEB_SCREENSHOT")) {
    ASSERT_TRUE(in_browser([&] {
      std::string e;
      const bool ok = browser_.screenshot(shot, &e);
      if (!ok) std::cerr << e << "\n";
      return ok;
    }));
    std::cout << "screenshot: " << shot << "\n";
  }

  // Refused: the page's own address without the token...
  const auto no_token = in_browser([&] {
    return browser_.evaluate("Promise.all([fetch('/api/state').then(r => r.status),"
                             " fetch('/api/stop', {method: 'POST'}).then(r => r.status)])");
  });
  ASSERT_TRUE(no_token.has_value());
  EXPECT_EQ(*no_token, nlohmann::json::parse("[401, 401]"));
  // ...and another site's page, even one that knows the token: the preflight its header needs is
  // refused, and a plain POST (no header) is refused for its Origin.
  httplib::Server other;
  other.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!DOCTYPE html><title>another site</title><p>another site</p>", "text/html");
  });
  const int other_port = other.bind_to_any_port("127.0.0.1");
  std::thread other_thread([&] { other.listen_after_bind(); });
  const auto web = win.core()->web->server();
  ASSERT_TRUE(web);
  const auto foreign_before = web->stats().foreign_refused;
  const auto cross = in_browser([&]() -> std::optional<nlohmann::json> {
    std::string e;
    if (!browser_.navigate("http://127.0.0.1:" + std::to_string(other_port) + "/", &e)) return std::nullopt;
    if (!browser_.wait_until("document.title === 'another site'", 20s)) return std::nullopt;
    return browser_.evaluate(
        "Promise.all([fetch('" + base + "api/stop', {method: 'POST', headers: {Authorization: 'Bearer " + token +
        "'}}).then(r => 'answered ' + r.status, e => 'blocked'),"
        " fetch('" + base + "api/stop', {method: 'POST', mode: 'no-cors'}).then(r => r.type, e => 'blocked')])");
  });
  other.stop();
  other_thread.join();
  ASSERT_TRUE(cross.has_value());
  EXPECT_EQ(*cross, nlohmann::json::parse(R"(["blocked", "opaque"])"));
  EXPECT_GT(web->stats().foreign_refused, foreign_before);  // what reached the server was refused
  pump_until([] { return false; }, 500ms);
  EXPECT_TRUE(win.running()) << "another site's page stopped the station\n" << feed_dump();

  // The answers as any client sees them.
  {
    httplib::Client cli("127.0.0.1", port);
    auto a = cli.Post("/api/stop", "", "text/plain");
    auto b = cli.Post("/api/stop", {{"Authorization", "Bearer " + token}, {"Origin", "http://evil.example"}}, "", "text/plain");
    auto c = cli.Get("/api/state", {{"Authorization", "Bearer " + token}, {"Host", "rebound.example:" + std::to_string(port)}});
    ASSERT_TRUE(a && b && c);
    std::cout << "refusal: POST /api/stop without token -> " << a->status << " (" << a->body.size() << " bytes)\n"
              << "refusal: POST /api/stop, token, Origin: http://evil.example -> " << b->status << "\n"
              << "refusal: GET /api/state, token, Host: rebound.example -> " << c->status << "\n";
    EXPECT_EQ(a->status, 401);
    EXPECT_EQ(b->status, 403);
    EXPECT_EQ(c->status, 403);
  }
  pump_until([] { return false; }, 300ms);
  ASSERT_TRUE(win.running()) << feed_dump();

  // Back to the station's page (the tab still holds the token), and STOP.
  ASSERT_TRUE(in_browser([&] {
    std::string e;
    return browser_.navigate(base, &e) &&
           browser_.wait_until("document.getElementById('conn').textContent === 'live' && "
                               "!document.getElementById('btn-stop').disabled", 30s);
  }));
  ASSERT_TRUE(in_browser([&] {
    browser_.evaluate("document.getElementById('btn-stop').click(), true");
    return browser_.wait_until("document.getElementById('run').textContent === '⏸ Stopped'", 60s);
  })) << feed_dump();
  EXPECT_FALSE(win.running());
  EXPECT_TRUE(has("🌐 Web page (127.0.0.1): STOP")) << feed_dump();
  EXPECT_TRUE(has("Stopped"));
  const auto after = in_browser([&] {
    return browser_.evaluate("({start: document.getElementById('btn-start').disabled,"
                             "  stop: document.getElementById('btn-stop').disabled})");
  });
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, nlohmann::json::parse(R"({"start": false, "stop": true})"));
}

// The page against the real server, without a station: after its connection is cut (the phone's
// network goes and comes back) it catches up from its last line and shows no line twice; when the
// program closes, it says so.
TEST(BrowserPageFeed, AReconnectCatchesUpAndClosingIsSaid) {
  if (HeadlessBrowser::find_chromium().empty()) GTEST_SKIP() << "chromium is not installed";
  corvath::web::WebServerConfig cfg;
  cfg.port = 0;
  cfg.token = corvath::web::new_access_token();
  corvath::web::StationWebServer server(cfg, {}, {});
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  for (int i = 1; i <= 161; ++i) server.publish_line({"12:00:00", "status", "#7a9ab5", "line " + std::to_string(i)});
  HeadlessBrowser browser;
  ASSERT_TRUE(browser.launch(&error)) << error;
  ASSERT_TRUE(browser.open(server.page_url() + "#token=" + cfg.token, 390, 844, true, &error)) << error;
  const std::string lines = "document.querySelectorAll('#feed div').length";
  ASSERT_TRUE(browser.wait_until("document.getElementById('conn').textContent === 'live' && " + lines + " === 161", 30s))
      << browser.evaluate(lines).value_or("").dump();

  // The connection goes and the phone's network comes back ("online"): the page connects again
  // at once and asks for what came after its last line. (Chromium's offline emulation keeps a
  // stream that is under way, so the event is given to the page directly.)
  server.publish_line({"12:00:01", "status", "#7a9ab5", "while away"});
  ASSERT_TRUE(browser.wait_until("document.getElementById('feed').textContent.includes('while away')", 30s));
  browser.evaluate("window.dispatchEvent(new Event('online')), true");
  ASSERT_TRUE(browser.wait_until("document.getElementById('conn').textContent === 'live' && corvathPage.connects >= 2", 30s))
      << browser.evaluate("JSON.stringify([document.getElementById('conn').textContent, corvathPage])").value_or("").dump();
  server.publish_line({"12:00:02", "status", "#7a9ab5", "after the cut"});
  ASSERT_TRUE(browser.wait_until("document.getElementById('feed').textContent.includes('after the cut')", 30s));
  const auto shown = browser.evaluate("[...document.querySelectorAll('#feed div span:last-child')].map(s => s.textContent)");
  ASSERT_TRUE(shown.has_value());
  std::cout << "feed lines after the cut: " << shown->size() << "\n";
  ASSERT_EQ(shown->size(), 163u) << "the backlog came again";
  EXPECT_EQ((*shown)[0], "line 1");
  EXPECT_EQ((*shown)[160], "line 161");
  EXPECT_EQ((*shown)[161], "while away");
  EXPECT_EQ((*shown)[162], "after the cut");
  EXPECT_EQ(server.stats().clients_served, 2u);

  server.stop();
  EXPECT_TRUE(browser.wait_until(
      "document.getElementById('conn').textContent === 'the station program is closing — retrying'", 30s))
      << browser.evaluate("document.getElementById('conn').textContent").value_or("").dump();
}

}  // namespace
