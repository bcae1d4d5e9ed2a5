// The desktop automation against the real WSJT-X 2.6.1 on a private X11 desktop (Xvfb, openbox, the
// accessibility bus): the presence monitor sees it, the CQ caller switches its Enable Tx on for
// real (WSJT-X's next Status says so), the auto-clicker confirms a real Log QSO pop-up and WSJT-X's
// QSO Logged reaches the proxy, and the diagnostic writes its tree. One bring-up serves the suite;
// the steps run in order on it.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "desktop/auto_clicker.hpp"
#include "desktop/cq_caller.hpp"
#include "desktop/enable_tx.hpp"
#include "desktop/engine_windows.hpp"
#include "desktop/uia_diagnostic.hpp"
#include "desktop/wsjtx_monitor.hpp"
#include "desktop/x11_window_system.hpp"
#include "engine_link/udp_proxy.hpp"
#include "real_wsjtx.hpp"
#include "relay.hpp"
#include "support/udp_peer.hpp"
#include "support/wsjtx_messages.hpp"

namespace corvath::desktop {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using corvath::testing::RealWsjtx;
using corvath::testing::UdpPeer;
using corvath::testing::Feed;
using corvath::testing::Relay;

std::chrono::milliseconds since(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t);
}


class RealWsjtxTest : public ::testing::Test {
 protected:
  static inline std::unique_ptr<RealWsjtx> desk;
  static inline DesktopBackendPtr backend;
  static inline std::uint16_t port = 0;
  static inline std::string skip_reason;
  static inline SteadyClock::time_point started;

  static void SetUpTestSuite() {
    if (desk || !skip_reason.empty()) return;  // one bring-up for every suite of this file
    const auto missing = RealWsjtx::missing_programs();
    if (!missing.empty()) {
      skip_reason = "not installed:";
      for (const auto& m : missing) skip_reason += " " + m;
      skip_reason += " (make deps installs them)";
      return;
    }
    started = SteadyClock::now();
    // A port found free can be taken by another test process before WSJT-X's listener binds it:
    // then another port.
    for (int attempt = 0; attempt < 3 && (!desk || !desk->ok()); ++attempt) {
      port = corvath::testing::free_udp_port();
      desk = std::make_unique<RealWsjtx>(port);
    }
    for (const auto& [name, time] : desk->step_times()) std::cout << "[bring-up] " << name << ": " << time.count() << " ms\n";
    if (!desk->ok()) return;
    desk->apply_env();
    const auto chosen = SteadyClock::now();
    backend = select_linux_backend();
    std::cout << "[bring-up] backend " << backend->name << ": " << since(chosen).count() << " ms\n";
    // WSJT-X speaks on UDP before its main window is mapped.
    const auto mapped = SteadyClock::now();
    if (backend->windows) {
      corvath::testing::wait_until([] { return is_wsjtx_running(*backend).has_value(); }, 10s);
      std::cout << "[bring-up] main window listed: " << since(mapped).count() << " ms\n";
    }
  }

  // The desktop lives until the process ends (the last step closes WSJT-X); see the environment
  // below.
  static void TearDownTestSuite() {}

 public:
  static void end_desktop() {
    backend.reset();
    desk.reset();
  }

  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    ASSERT_TRUE(desk && desk->ok()) << (desk ? desk->error() : "no desktop");
    ASSERT_TRUE(backend);
    step_start = SteadyClock::now();
  }

  void TearDown() override {
    std::cout << "[step] " << ::testing::UnitTest::GetInstance()->current_test_info()->name() << ": "
              << since(step_start).count() << " ms\n";
  }

  SteadyClock::time_point step_start;
};

TEST_F(RealWsjtxTest, TheBackendIsX11WithAtSpiAndThePresenceMonitorReportsWsjtx) {
  EXPECT_EQ(backend->name, "x11+atspi") << backend->automation_missing;
  EXPECT_TRUE(backend->HAS_WIN32);
  EXPECT_TRUE(backend->HAS_UIA);  // the accessibility bus answers
  const auto report = corvath::testing::first_presence_report(backend);
  ASSERT_TRUE(report) << "no presence report within 5 s";
  EXPECT_EQ(*report, (std::pair<bool, std::string>{true, "WSJT-X"}));
}

TEST_F(RealWsjtxTest, TheAutoClickerConfirmsARealLogQsoPopupByKeyboardAndTheContactReachesTheProxy) {
  Feed feed;
  Relay relay(port, feed.sink());
  ASSERT_TRUE(relay.proxy->start());
  std::atomic<int> confirmed{0};
  // The X11-only backend (no accessibility bus): the keyboard strategy.
  auto x11_only = std::make_shared<DesktopBackend>(*backend);
  x11_only->name = "x11";
  x11_only->HAS_UIA = false;
  x11_only->automation.reset();
  AutoClicker clicker(feed.sink(), [&] { ++confirmed; }, x11_only);

  // The DX Call goes in as a Configure message; WSJT-X answers with a Status through the proxy,
  // which so learns WSJT-X's address.
  corvath::testing::wsjtx::ConfigureFields configure;
  configure.dx_call = "K9XYZ";
  configure.dx_grid = "EN52";
  ASSERT_TRUE(desk->wsjtx_endpoint());
  UdpPeer sender;
  ASSERT_TRUE(sender.send_to(corvath::testing::wsjtx::encode_configure(configure), *desk->wsjtx_endpoint()));
  ASSERT_TRUE(relay.status_where([](const auto& s) { return s.dx_call == "K9XYZ"; }, 5s)) << feed.text();

  // The operator's "Log QSO" (Alt+Q) on the main window opens the pop-up.
  WindowSystem& ws = *backend->windows;
  WindowHandle main_window = 0;
  ws.enum_windows([&](WindowHandle w) {
    if (ws.window_text(w) == "WSJT-X   v2.6.1   by K1JT et al.") main_window = w;
    return main_window == 0;
  });
  ASSERT_NE(main_window, 0u);
  auto& x11 = dynamic_cast<X11WindowSystem&>(ws);
  ASSERT_TRUE(x11.activate(main_window, 2s));
  clicker.start();
  const auto pressed = SteadyClock::now();
  ASSERT_TRUE(desk->press_keys("alt+q"));
  WindowHandle popup = 0;
  auto find_popup = [&] {
    ws.enum_windows([&](WindowHandle w) {
      if (ws.is_window_visible(w) && ws.window_text(w).ends_with("Log QSO")) popup = w;
      return popup == 0;
    });
    return popup != 0 || confirmed.load() > 0;
  };
  ASSERT_TRUE(corvath::testing::wait_until(find_popup, 5s)) << feed.text();
  const auto appeared_at = SteadyClock::now();
  ASSERT_TRUE(corvath::testing::wait_until([&] { return confirmed.load() > 0; }, 8s)) << feed.text();
  const auto confirmed_after = since(appeared_at);
  clicker.stop();
  std::cout << "[step] pop-up appeared "
            << std::chrono::duration_cast<std::chrono::milliseconds>(appeared_at - pressed).count()
            << " ms after Alt+Q; confirmed " << confirmed_after.count() << " ms after it appeared\n";
  if (popup) {
    EXPECT_FALSE(ws.is_window(popup) && ws.is_window_visible(popup));  // the gone test holds
  }
  EXPECT_EQ(clicker.clicks(), 1);
  EXPECT_NE(feed.text().find("✅ Log QSO auto-confirmed via Win32-ENTER (1 total)"), std::string::npos) << feed.text();

  // WSJT-X's QSO Logged reaches the proxy's port and is counted.
  ASSERT_TRUE(corvath::testing::wait_until([&] { return relay.logged.load() > 0; }, 5s)) << feed.text();
  std::lock_guard lock(relay.mutex);
  EXPECT_EQ(relay.last_logged->dx_call, std::optional<std::string>("K9XYZ"));
}

// The last step, after every other suite of this file.
class RealWsjtxClosingTest : public RealWsjtxTest {};

// The steps below need WSJT-X on the accessibility bus.
class RealWsjtxAccessibleTest : public RealWsjtxTest {
 protected:
  void SetUp() override {
    RealWsjtxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static const bool registered = corvath::testing::wait_until(
        [] { return find_wsjtx_main_window(*backend, platform::system_clock()) != nullptr; }, 8s);
    if (!registered) {
      GTEST_SKIP() << "WSJT-X did not appear on the accessibility bus of this desktop (the bus answers, its "
                      "registry lists no application): the accessibility steps cannot run";
    }
  }
};

TEST_F(RealWsjtxAccessibleTest, TheCqCallerSwitchesEnableTxOnForReal) {
  Feed feed;
  Relay relay(port, feed.sink());
  ASSERT_TRUE(relay.proxy->start());
  // WSJT-X sends to the proxy only once it has something to say; a Status follows any change, and
  // the relay learns WSJT-X's address from it.
  ASSERT_EQ(get_wsjtx_enable_tx_state(*backend), std::optional<bool>(false));
  CQCaller cq(feed.sink(), backend);
  const auto start = SteadyClock::now();
  cq.start(0);
  auto status = relay.status_where([](const auto& s) { return s.tx_enabled; }, 12s);
  const auto switched = since(start);
  // The caller reports once its read-back has confirmed the switch, 0.5 s after the click.
  corvath::testing::wait_until([&] { return cq.times_enabled() > 0; }, 3s);
  cq.stop();
  ASSERT_TRUE(status) << feed.text();
  std::cout << "[step] Enable Tx on, seen in a Status " << switched.count() << " ms after the CQ caller started\n";
  EXPECT_EQ(get_wsjtx_enable_tx_state(*backend), std::optional<bool>(true));
  EXPECT_NE(feed.text().find("📢 CQ calling: Tx enabled (cycle #1, via uia-click)"), std::string::npos) << feed.text();

  // And off again, by the same real click, so the next steps start from a quiet station. (A modal
  // alert of WSJT-X, such as "No audio output device configured." when Tx starts, would hold the
  // click back: the window list then shows it.)
  const EnableTxResult off = set_wsjtx_enable_tx(false, *backend);
  EXPECT_EQ(off, (EnableTxResult{true, "uia-click"}));
  if (!off.success) {
    backend->windows->enum_windows([&](WindowHandle w) {
      std::cout << "  window " << w << " '" << backend->windows->window_text(w) << "'\n";
      return true;
    });
  }
  EXPECT_TRUE(relay.status_where([](const auto& s) { return !s.tx_enabled; }, 5s));
}

TEST_F(RealWsjtxAccessibleTest, TheAutoClickerConfirmsARealLogQsoPopupThroughItsOkButton) {
  Feed feed;
  Relay relay(port, feed.sink());
  ASSERT_TRUE(relay.proxy->start());
  std::atomic<int> confirmed{0};
  AutoClicker clicker(feed.sink(), [&] { ++confirmed; }, backend);

  // The DX Call goes in as FT8Commander would put it: a Configure message through the proxy (the
  // relay knows WSJT-X's address once a datagram has come from it, so ask for a Status first).
  ASSERT_TRUE(set_wsjtx_enable_tx(true, *backend).success);
  ASSERT_TRUE(relay.status_where([](const auto& s) { return s.tx_enabled; }, 5s));
  ASSERT_TRUE(set_wsjtx_enable_tx(false, *backend).success);
  corvath::testing::wsjtx::ConfigureFields configure;
  configure.dx_call = "K9XYZ";
  configure.dx_grid = "EN52";
  ASSERT_TRUE(relay.to_wsjtx(corvath::testing::wsjtx::encode_configure(configure)));
  ASSERT_TRUE(relay.status_where([](const auto& s) { return s.dx_call == "K9XYZ"; }, 5s));

  ElementPtr main_window = find_wsjtx_main_window(*backend, platform::system_clock());
  ASSERT_TRUE(main_window);
  DescendantQuery query;
  query.type = ControlType::Button;
  query.name_matches = [](const std::string& n) { return n == "Log QSO"; };
  query.max_depth = 5;
  ElementPtr log_button = find_descendant(main_window, query, *platform::system_clock());
  ASSERT_TRUE(log_button);
  ASSERT_TRUE(log_button->invoke_pattern());

  clicker.start();
  log_button->invoke_pattern()->invoke();
  // The pop-up appears; the auto-clicker confirms it and the gone test holds.
  WindowSystem& ws = *backend->windows;
  WindowHandle popup = 0;
  auto find_popup = [&] {
    popup = 0;
    ws.enum_windows([&](WindowHandle w) {
      if (ws.is_window_visible(w) && ws.window_text(w).ends_with("Log QSO")) popup = w;
      return popup == 0;
    });
    return popup != 0;
  };
  const auto pressed = SteadyClock::now();
  const bool appeared = corvath::testing::wait_until(find_popup, 5s);
  const auto appeared_at = SteadyClock::now();
  ASSERT_TRUE(appeared || confirmed.load() > 0) << feed.text();
  ASSERT_TRUE(corvath::testing::wait_until([&] { return confirmed.load() > 0; }, 8s)) << feed.text();
  const auto confirmed_after = since(appeared_at);
  clicker.stop();
  std::cout << "[step] pop-up appeared " << std::chrono::duration_cast<std::chrono::milliseconds>(appeared_at - pressed).count()
            << " ms after Log QSO; confirmed " << confirmed_after.count() << " ms after it appeared\n";
  if (popup) {
    EXPECT_FALSE(ws.is_window(popup) && ws.is_window_visible(popup));
  }
  EXPECT_EQ(clicker.clicks(), 1);
  EXPECT_NE(feed.text().find("✅ Log QSO auto-confirmed via UIA (1 total)"), std::string::npos) << feed.text();

  // WSJT-X's QSO Logged reaches the proxy's port and is counted.
  ASSERT_TRUE(corvath::testing::wait_until([&] { return relay.logged.load() > 0; }, 5s)) << feed.text();
  std::lock_guard lock(relay.mutex);
  EXPECT_EQ(relay.last_logged->dx_call, std::optional<std::string>("K9XYZ"));
  EXPECT_EQ(relay.last_logged->my_call, "K1ABC");
}

TEST_F(RealWsjtxAccessibleTest, TheDiagnosticWritesTheTree) {
  const auto file = std::filesystem::path(desk->env().at("HOME")) / "wsjtx_uia_tree.txt";
  const DiagnosticResult result = write_wsjtx_diagnostic(file, "WSJT-X", "1.0.77", backend);
  ASSERT_TRUE(result.ok) << result.info;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::cout << "[step] diagnostic: " << result.count << " controls\n";
  if (std::getenv("CORVATH_SHOW_TREE")) std::cout << text.str() << "\n";
  EXPECT_GT(result.count, 100);
  EXPECT_NE(text.str().find("| check box      | Enable Tx"), std::string::npos);
  EXPECT_NE(text.str().find("| push button    | Log QSO"), std::string::npos);
  EXPECT_NE(text.str().find("Total controls: " + std::to_string(result.count)), std::string::npos);
}

TEST_F(RealWsjtxAccessibleTest, AHungWsjtxNeitherHoldsTheLoopsNorStaysUnreadable) {
  // A stopped WSJT-X answers nothing on the accessibility bus: every read gives up (the X server
  // still answers for its windows), and once it runs again the reads work again.
  const auto pid = static_cast<pid_t>(desk->wsjtx_pid());
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto stopped = SteadyClock::now();
  const std::optional<bool> while_hung = get_wsjtx_enable_tx_state(*backend);
  const auto read_took = since(stopped);
  const std::optional<std::string> presence = is_wsjtx_running(*backend);
  ::kill(pid, SIGCONT);
  std::cout << "[step] Enable Tx read of a stopped WSJT-X gave up after " << read_took.count() << " ms\n";
  EXPECT_EQ(while_hung, std::nullopt);
  EXPECT_EQ(presence, std::optional<std::string>("WSJT-X"));
  EXPECT_TRUE(corvath::testing::wait_until(
      [&] { return get_wsjtx_enable_tx_state(*backend).has_value(); }, 10s));
}

TEST_F(RealWsjtxClosingTest, WsjtxClosesOnTheProtocolsCloseMessage) {
  const auto pid = desk->wsjtx_pid();
  EXPECT_TRUE(desk->close_wsjtx());
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
  std::cout << "[total] " << since(started).count() << " ms\n";
}

class EndDesktop : public ::testing::Environment {
 public:
  void TearDown() override { RealWsjtxTest::end_desktop(); }
};
const auto* const end_desktop = ::testing::AddGlobalTestEnvironment(new EndDesktop);

}  // namespace
}  // namespace corvath::desktop
