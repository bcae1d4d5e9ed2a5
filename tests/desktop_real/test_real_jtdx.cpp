// The desktop automation against the real JTDX 2.2.159 on a private X11 desktop (Xvfb, openbox, the
// accessibility bus), as against WSJT-X: the presence monitor names it, the main window lookup
// takes its main window (not its Wide Graph nor its "JTDX v2.2.159 - Log QSO" pop-up, whose titles
// begin with its name too), the auto-clicker confirms its real Log QSO pop-up and its QSO Logged
// reaches the proxy, is counted and goes on to FT8Commander relabelled "WSJT-X", and the CQ caller
// switches its Enable Tx on for real (its next Status says so). Each test brings its own desktop up.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>

#include <signal.h>

#include "desktop/auto_clicker.hpp"
#include "desktop/cq_caller.hpp"
#include "desktop/enable_tx.hpp"
#include "desktop/engine_windows.hpp"
#include "desktop/wsjtx_monitor.hpp"
#include "real_wsjtx.hpp"
#include "relay.hpp"

namespace corvath::desktop {
namespace {

using namespace std::chrono_literals;
using corvath::testing::FT8Program;
using corvath::testing::Feed;
using corvath::testing::RealWsjtx;
using corvath::testing::Relay;
using corvath::testing::StatusHead;
using SteadyClock = std::chrono::steady_clock;

std::chrono::milliseconds since(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t);
}

const char* const JTDX_MAIN_TITLE =
    "JTDX  by HF community                                         v2.2.159 , derivative work based on WSJT-X by K1JT";

class RealJtdxTest : public ::testing::Test {
 protected:
  static inline std::unique_ptr<RealWsjtx> desk;
  static inline DesktopBackendPtr backend;
  static inline std::uint16_t port = 0;
  static inline std::string skip_reason;
  static inline SteadyClock::time_point started;

  static void SetUpTestSuite() {
    if (desk || !skip_reason.empty()) return;
    const auto missing = RealWsjtx::missing_programs(FT8Program::jtdx);
    if (!missing.empty()) {
      skip_reason = "not installed:";
      for (const auto& m : missing) skip_reason += " " + m;
      skip_reason += " (make deps installs them)";
      return;
    }
    started = SteadyClock::now();
    for (int attempt = 0; attempt < 3 && (!desk || !desk->ok()); ++attempt) {
      port = corvath::testing::free_udp_port();
      desk = std::make_unique<RealWsjtx>(port, true, true, FT8Program::jtdx);
    }
    for (const auto& [name, time] : desk->step_times()) std::cout << "[bring-up] " << name << ": " << time.count() << " ms\n";
    if (!desk->ok()) return;
    desk->apply_env();
    backend = select_linux_backend();
    if (backend->windows) {
      const auto mapped = SteadyClock::now();
      corvath::testing::wait_until([] { return is_wsjtx_running(*backend).has_value(); }, 10s);
      std::cout << "[bring-up] main window listed: " << since(mapped).count() << " ms\n";
    }
    // JTDX joins the accessibility bus a moment after its window is up.
    const auto listed = SteadyClock::now();
    if (backend->HAS_UIA) {
      corvath::testing::wait_until(
          [] { return find_wsjtx_main_window(*backend, platform::system_clock()) != nullptr; }, 10s);
      std::cout << "[bring-up] main window on the accessibility bus: " << since(listed).count() << " ms\n";
    }
  }

 public:
  static void end_desktop() {
    backend.reset();
    desk.reset();
  }

  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    ASSERT_TRUE(desk && desk->ok()) << (desk ? desk->error() : "no desktop");
    ASSERT_TRUE(backend);
    ASSERT_EQ(backend->name, "x11+atspi") << backend->automation_missing;
    step_start = SteadyClock::now();
  }

  void TearDown() override {
    std::cout << "[step] " << ::testing::UnitTest::GetInstance()->current_test_info()->name() << ": "
              << since(step_start).count() << " ms (" << since(started).count() << " ms with the bring-up)\n";
  }

  SteadyClock::time_point step_start;
};

// The container of the "DX Call" button holds two unnamed entries: DX Grid first, then DX Call.
ElementPtr dx_call_entry(const ElementPtr& from, int depth = 0) {
  if (!from || depth > 8) return nullptr;
  const std::vector<ElementPtr> kids = from->children();
  bool has_button = false;
  std::vector<ElementPtr> entries;
  for (const ElementPtr& k : kids) {
    const ControlType type = k->control_type();
    if (type == ControlType::Button && k->name() == "DX Call") has_button = true;
    if (type == ControlType::Edit && k->name().empty()) entries.push_back(k);
  }
  if (has_button && entries.size() >= 2) return entries[1];
  for (const ElementPtr& k : kids) {
    if (ElementPtr found = dx_call_entry(k, depth + 1)) return found;
  }
  return nullptr;
}

TEST_F(RealJtdxTest, ThePresenceMonitorNamesJtdxAndTheLookupTakesItsMainWindow) {
  const auto report = corvath::testing::first_presence_report(backend);
  ASSERT_TRUE(report) << "no presence report within 5 s";
  EXPECT_EQ(*report, (std::pair<bool, std::string>{true, "JTDX"}));
  // Its Wide Graph ("JTDX - Wide Graph") is open beside it.
  bool wide_graph = false;
  backend->windows->enum_windows([&](WindowHandle w) {
    wide_graph |= backend->windows->window_text(w) == "JTDX - Wide Graph";
    return true;
  });
  EXPECT_TRUE(wide_graph);
  ElementPtr main_window = find_wsjtx_main_window(*backend, platform::system_clock());
  ASSERT_TRUE(main_window);
  EXPECT_EQ(main_window->name(), JTDX_MAIN_TITLE);
}

TEST_F(RealJtdxTest, TheAutoClickerConfirmsItsLogQsoPopupAndTheContactIsCounted) {
  Feed feed;
  Relay relay(port, feed.sink());
  ASSERT_TRUE(relay.proxy->start());
  std::atomic<int> confirmed{0};
  AutoClicker clicker(feed.sink(), [&] { ++confirmed; }, backend);

  // The operator types the DX Call into its entry; JTDX's next Status carries it.
  ElementPtr main_window = find_wsjtx_main_window(*backend, platform::system_clock());
  ASSERT_TRUE(main_window);
  ElementPtr entry = dx_call_entry(main_window);
  ASSERT_TRUE(entry);
  entry->click();
  ASSERT_TRUE(desk->type_text("K9XYZ"));
  const auto typed = relay.status_head_where([](const StatusHead& s) { return s.dx_call == "K9XYZ"; }, 5s);
  ASSERT_TRUE(typed) << feed.text();
  EXPECT_EQ(typed->id, "WSJT-X");  // relabelled on its way to FT8Commander

  DescendantQuery query;
  query.type = ControlType::Button;
  query.name_matches = [](const std::string& n) { return n == "Log QSO"; };
  query.max_depth = 6;
  ElementPtr log_button = find_descendant(main_window, query, *platform::system_clock());
  ASSERT_TRUE(log_button);
  ASSERT_TRUE(log_button->invoke_pattern());
  clicker.start();
  const auto pressed = SteadyClock::now();
  log_button->invoke_pattern()->invoke();

  // The pop-up ("JTDX v2.2.159 - Log QSO") appears and the auto-clicker presses its OK button.
  WindowSystem& ws = *backend->windows;
  WindowHandle popup = 0;
  std::string popup_title;
  corvath::testing::wait_until(
      [&] {
        ws.enum_windows([&](WindowHandle w) {
          if (ws.is_window_visible(w) && ws.window_text(w).ends_with("Log QSO")) {
            popup = w;
            popup_title = ws.window_text(w);
          }
          return popup == 0;
        });
        return popup != 0 || confirmed.load() > 0;
      },
      5s);
  ASSERT_TRUE(corvath::testing::wait_until([&] { return confirmed.load() > 0; }, 8s)) << feed.text();
  clicker.stop();
  std::cout << "[step] pop-up '" << popup_title << "' confirmed " << since(pressed).count()
            << " ms after Log QSO was pressed\n";
  if (popup) {
    EXPECT_EQ(popup_title, "JTDX v2.2.159 - Log QSO");
    EXPECT_FALSE(ws.is_window(popup) && ws.is_window_visible(popup));
  }
  EXPECT_EQ(clicker.clicks(), 1);
  EXPECT_NE(feed.text().find("✅ Log QSO auto-confirmed via UIA (1 total)"), std::string::npos) << feed.text();

  // JTDX's QSO Logged reaches the proxy and is counted, and goes on to FT8Commander as WSJT-X's.
  ASSERT_TRUE(corvath::testing::wait_until([&] { return relay.logged.load() > 0; }, 5s)) << feed.text();
  {
    std::lock_guard lock(relay.mutex);
    EXPECT_EQ(relay.logged.load(), 1);
    EXPECT_EQ(relay.last_logged->dx_call, std::optional<std::string>("K9XYZ"));
    EXPECT_EQ(relay.last_logged->my_call, "K1ABC");
  }
  const auto relayed = relay.relayed(corvath::testing::wsjtx::QSOLogged, 3s);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->id, std::optional<std::string>("WSJT-X"));
}

TEST_F(RealJtdxTest, TheCqCallerSwitchesEnableTxOnForReal) {
  Feed feed;
  Relay relay(port, feed.sink());
  ASSERT_TRUE(relay.proxy->start());
  ASSERT_EQ(get_wsjtx_enable_tx_state(*backend), std::optional<bool>(false));
  // Without a sound card JTDX drops Enable Tx again as soon as it starts transmitting, which it
  // does in its Tx periods (":15" and ":45", "TX 15/45"), even late into one. The CQ caller is
  // started so that its click (5 s later) lands early in a receive period (":00" or ":30"), and the
  // read-back 0.5 s after the click still sees the box on.
  const auto before_wait = SteadyClock::now();
  ASSERT_TRUE(corvath::testing::wait_until(
      [] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        const auto click_at = (ms + 5000) % 15000;
        const bool receive_period = (ms + 5000) % 30000 < 15000;
        return receive_period && click_at >= 500 && click_at <= 12500;
      },
      31s));
  std::cout << "[step] waited " << since(before_wait).count() << " ms for a receive period\n";
  CQCaller cq(feed.sink(), backend);
  const auto start = SteadyClock::now();
  cq.start(0);
  const auto on = relay.status_head_where([](const StatusHead& s) { return s.tx_enabled; }, 12s);
  const auto switched = since(start);
  corvath::testing::wait_until([&] { return cq.times_enabled() > 0; }, 3s);
  cq.stop();
  ASSERT_TRUE(on) << feed.text();
  std::cout << "[step] JTDX's Enable Tx on, seen in a Status " << switched.count() << " ms after the CQ caller started\n";
  EXPECT_EQ(get_wsjtx_enable_tx_state(*backend), std::optional<bool>(true));
  EXPECT_NE(feed.text().find("📢 CQ calling: Tx enabled (cycle #1, via uia-click)"), std::string::npos) << feed.text();

  // And off again (by a click, or by JTDX itself if its period began meanwhile).
  const EnableTxResult off = set_wsjtx_enable_tx(false, *backend);
  EXPECT_TRUE(off.success) << off.method;
  EXPECT_TRUE(off.method == "uia-click" || off.method == "already-set") << off.method;
  EXPECT_TRUE(relay.status_head_where([](const StatusHead& s) { return !s.tx_enabled; }, 5s));
  EXPECT_EQ(get_wsjtx_enable_tx_state(*backend), std::optional<bool>(false));
}

// JTDX takes no notice of the protocol's Close message; ended by process id, it leaves its decoder
// (jtdxjt9) behind, which goes by process id too.
TEST_F(RealJtdxTest, JtdxEndsByProcessIdAndLeavesNothingBehind) {
  const auto pid = desk->wsjtx_pid();
  ASSERT_FALSE(desk->leftover_processes().empty());  // jtdxjt9 runs
  EXPECT_FALSE(desk->close_wsjtx());
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
  std::vector<std::string> left;
  corvath::testing::wait_until([&] { return (left = desk->leftover_processes()).empty(); }, 3s);
  EXPECT_TRUE(left.empty()) << left.front();
}

class EndDesktop : public ::testing::Environment {
 public:
  void TearDown() override { RealJtdxTest::end_desktop(); }
};
const auto* const end_desktop = ::testing::AddGlobalTestEnvironment(new EndDesktop);

}  // namespace
}  // namespace corvath::desktop
