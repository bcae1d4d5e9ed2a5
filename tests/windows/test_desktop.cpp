// The desktop automation on Windows for real: the Win32 window functions against wsjtx-win32's
// windows, the presence monitor, the Log QSO auto-clicker's Win32 strategies proven by the gone
// test, and the UI Automation client (which wine 8.0 does not have: there it must be reported
// unavailable with its HRESULT while everything else carries on).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/auto_clicker.hpp"
#include "desktop/desktop_backend.hpp"
#include "desktop/enable_tx.hpp"
#include "desktop/engine_windows.hpp"
#include "desktop/uia_automation.hpp"
#include "desktop/uia_diagnostic.hpp"
#include "desktop/uia_tree_walk.hpp"
#include "desktop/wsjtx_monitor.hpp"
#include "platform/clock.hpp"
#include "win_support.hpp"

namespace corvath::desktop {
namespace {

using namespace std::chrono_literals;
using wintest::start_wsjtx_win32;

// Feed lines and other calls from the program's threads, waited for with a bound.
template <class T>
class Recorder {
 public:
  void add(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  std::vector<T> all() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const T& item : items_) {
        if (pred(item)) return true;
      }
      return false;
    });
  }
  bool wait_for_size(std::size_t n, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return items_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

struct Line {
  std::string tag;
  std::string message;
};

// The feed is shared with the sink, so a watch loop still finishing its pass after the test has
// stopped it writes into a live object.
using Feed = std::shared_ptr<Recorder<Line>>;

EventSink sink_for(const Feed& feed) {
  return [feed](std::string_view tag, std::string_view message) {
    feed->add({std::string(tag), std::string(message)});
  };
}

std::string lines_text(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& l : lines) out += "  [" + l.tag + "] " + l.message + "\n";
  return out;
}

std::string uia_skip_reason(const DesktopBackend& backend) {
  return "no UI Automation client here (" + backend.uia_error +
         "): the UI Automation calls run only on Windows itself";
}

// ------------------------------------------------------------------------ the backend

TEST(WindowsBackend, HasWin32AndSaysWhyUiAutomationIsMissing) {
  DesktopBackendPtr backend = desktop_backend();
  ASSERT_TRUE(backend);
  EXPECT_TRUE(backend->HAS_WIN32);
  ASSERT_TRUE(backend->windows);
  ASSERT_TRUE(backend->com);
  if (backend->HAS_UIA) {
    EXPECT_EQ(backend->name, "win32+uia");
    EXPECT_TRUE(backend->automation);
    EXPECT_EQ(backend->uia_error, "");
    return;
  }
  EXPECT_EQ(backend->name, "win32");
  EXPECT_FALSE(backend->automation);
  std::string wine;
  if (wintest::under_wine(&wine)) {
    // wine 8 registers no CUIAutomation class; wine 10 has the client but leaves its connection
    // time-out unimplemented (and the control view and the patterns with it), so the backend does
    // without it there too. A wine not listed here is news: the UiaClient tests say what it has.
    const std::string major = wine.substr(0, wine.find('.'));
    if (major == "8") {
      EXPECT_EQ(backend->uia_error, "CoCreateInstance(CUIAutomation) failed (HRESULT 0x80040154)") << "wine " << wine;
    } else if (major == "10") {
      EXPECT_EQ(backend->uia_error, "IUIAutomation2::put_ConnectionTimeout failed (HRESULT 0x80004001)")
          << "wine " << wine;
    } else {
      EXPECT_NE(backend->uia_error.find("HRESULT 0x"), std::string::npos) << "wine " << wine << ": " << backend->uia_error;
    }
  } else {
    EXPECT_NE(backend->uia_error.find("HRESULT 0x"), std::string::npos) << backend->uia_error;
  }
}

// Every thread makes its own client inside its COM scope; where there is none, each thread gets
// the same clean failure, and a second probe changes nothing.
TEST(WindowsBackend, ClientProbeIsPerThreadAndRepeatable) {
  const UiaClientSetup here = make_uia_client();
  std::vector<UiaClientSetup> others(3);
  std::vector<std::thread> threads;
  for (auto& setup : others) threads.emplace_back([&setup] { setup = make_uia_client(); });
  for (auto& t : threads) t.join();
  for (const auto& setup : others) {
    EXPECT_EQ(static_cast<bool>(setup.automation), static_cast<bool>(here.automation));
    EXPECT_EQ(setup.error, here.error);
    EXPECT_TRUE(setup.com);
  }
}

TEST(WindowsBackend, ComScopeInitialisesEachThread) {
  DesktopBackendPtr backend = desktop_backend();
  std::vector<std::string> errors(4, "not run");
  std::vector<std::thread> threads;
  for (auto& error : errors) {
    threads.emplace_back([&] {
      ComScope outer(*backend);
      ComScope inner(*backend);  // nested on the same thread: S_FALSE, still fine
      error = outer.ok() && inner.ok() ? "" : outer.error() + inner.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& error : errors) EXPECT_EQ(error, "");
}

// Without a client the UI Automation features decline as on any build without it.
TEST(WindowsBackend, WithoutUiAutomationTheFeaturesDecline) {
  DesktopBackendPtr backend = desktop_backend();
  if (backend->HAS_UIA) GTEST_SKIP() << "this Windows has a UI Automation client; see the UiAutomation tests";
  auto windows = start_wsjtx_win32({});
  ComScope com(*backend);
  EXPECT_FALSE(find_wsjtx_main_window(*backend));
  EXPECT_EQ(get_wsjtx_enable_tx_state(*backend), std::nullopt);
  EXPECT_EQ(set_wsjtx_enable_tx(true, *backend), (EnableTxResult{false, "no-window"}));
  UiaTreeWalk walk = walk_wsjtx_uia_tree(5, backend);
  EXPECT_EQ(walk.next(), (TreeRow{0, "ERROR", UIA_UNAVAILABLE_ROW_TEXT, ""}));
  EXPECT_EQ(walk.next(), std::nullopt);
  wintest::TempDir dir;
  const DiagnosticResult diag = write_wsjtx_diagnostic(dir.path() / "wsjtx_uia_tree.txt", "WSJT-X", "1.0.77", backend);
  EXPECT_FALSE(diag.ok);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "wsjtx_uia_tree.txt"));
}

// ------------------------------------------------------------------------ Win32 windows

TEST(Win32Windows, SeesTheEngineWindowsAndTheirControls) {
  DesktopBackendPtr backend = desktop_backend();
  WindowSystem& ws = *backend->windows;
  auto w = start_wsjtx_win32({"--popup"});
  ASSERT_NE(w.popup, 0u);
  EXPECT_EQ(ws.window_text(w.main_window), "WSJT-X   v2.6.1   by K1JT et al.");
  EXPECT_EQ(ws.window_text(w.popup), "WSJT-X - Log QSO");
  EXPECT_TRUE(ws.is_window(w.popup));
  EXPECT_TRUE(ws.is_window_visible(w.popup));

  bool main_listed = false, popup_listed = false;
  ws.enum_windows([&](WindowHandle h) {
    main_listed |= h == w.main_window;
    popup_listed |= h == w.popup;
    return true;
  });
  EXPECT_TRUE(main_listed);
  EXPECT_TRUE(popup_listed);

  std::vector<std::string> main_children, popup_children;
  ws.enum_child_windows(w.main_window, [&](WindowHandle h) {
    main_children.push_back(ws.window_text(h));
    return true;
  });
  ws.enum_child_windows(w.popup, [&](WindowHandle h) {
    popup_children.push_back(ws.window_text(h));
    return true;
  });
  EXPECT_EQ(main_children, std::vector<std::string>{"Enable Tx"});
  EXPECT_EQ(popup_children, std::vector<std::string>{"OK"});
  EXPECT_EQ(is_wsjtx_running(*backend), std::optional<std::string>("WSJT-X"));

  // SetForegroundWindow / GetForegroundWindow, as the Enter strategy relies on. The window of
  // another process comes forward a moment after the request, as the strategy's settle allows.
  auto comes_forward = [&](WindowHandle window) {
    EXPECT_TRUE(ws.set_foreground_window(window));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ws.foreground_window() != window && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return ws.foreground_window() == window;
  };
  EXPECT_TRUE(comes_forward(w.popup));
  EXPECT_TRUE(comes_forward(w.main_window));
}

// The presence monitor on the real window list: the first poll reports the running engine, the
// next poll after it has gone reports it missing. Its 3 s pause runs on a manual clock.
TEST(Win32Windows, PresenceMonitorSeesTheEngineComeAndGo) {
  DesktopBackendPtr backend = desktop_backend();
  ASSERT_EQ(is_wsjtx_running(*backend), std::nullopt) << "another engine window is open in this session";
  auto w = start_wsjtx_win32({});
  auto clock = std::make_shared<platform::ManualClock>();
  Recorder<std::pair<bool, std::string>> calls;
  WSJTXMonitor monitor([&](bool connected, const std::string& engine) { calls.add({connected, engine}); }, backend,
                       clock);
  monitor.start();
  ASSERT_TRUE(calls.wait_for_size(1));
  EXPECT_EQ(calls.all().front(), std::make_pair(true, std::string("WSJT-X")));
  ASSERT_TRUE(clock->wait_for_sleepers(1));

  ASSERT_TRUE(w.program->process().kill());
  ASSERT_TRUE(w.program->process().wait_for(10s).has_value());
  clock->advance(WSJTXMonitor::POLL_INTERVAL);
  ASSERT_TRUE(calls.wait_for_size(2));
  EXPECT_EQ(calls.all().at(1), std::make_pair(false, std::string("WSJT-X")));
  monitor.stop();
  clock->advance(WSJTXMonitor::POLL_INTERVAL);
}

// The watch loop on the real desktop. Its pauses are real time on purpose: they are what the
// engine (here another process) gets to act on the posted click before the gone test.
class AutoClickerOnWindows : public ::testing::Test {
 protected:
  void run(const std::vector<std::string>& args, const std::string& expected_success,
           const std::string& helper_saw) {
    DesktopBackendPtr backend = desktop_backend();
    auto w = start_wsjtx_win32(args);
    ASSERT_NE(w.popup, 0u);
    auto feed = std::make_shared<Recorder<Line>>();
    std::atomic<int> logged{0};
    AutoClicker clicker(sink_for(feed), [&] { ++logged; }, backend, platform::system_clock());
    clicker.start();
    const bool confirmed = feed->wait_for([&](const Line& l) { return l.message == expected_success; }, 20s);
    clicker.stop();
    ASSERT_TRUE(confirmed) << lines_text(feed->all());
    const std::vector<Line> lines = feed->all();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front().tag, "status");
    EXPECT_EQ(lines.front().message, "🖱️ Auto-clicker active");
    EXPECT_EQ(lines.at(1).tag, "autoclicker");
    EXPECT_EQ(lines.at(1).message, "🎯 Popup matched: 'WSJT-X - Log QSO' hwnd=" + std::to_string(w.popup));
    // The gone test saw it: the handle names no window any more.
    EXPECT_FALSE(backend->windows->is_window(w.popup));
    EXPECT_TRUE(w.program->wait_line(helper_saw).has_value());
    EXPECT_EQ(clicker.clicks(), 1);
    // Called 0.5 s after the success line, on the watch thread; waited for, so the thread never
    // outlives what it reports to.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (logged.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(logged.load(), 1);
    for (const Line& l : lines) EXPECT_EQ(l.message.find("❌"), std::string::npos) << l.message;
    lines_seen = lines;
  }
  std::vector<Line> lines_seen;
};

TEST_F(AutoClickerOnWindows, ConfirmsThePopupThroughItsOkButton) {
  run({"--popup"}, "✅ Log QSO auto-confirmed via Win32-PostMessage (1 total)", "ok pressed");
}

TEST_F(AutoClickerOnWindows, PressesEnterWhenThePopupHasNoOkWindow) {
  run({"--popup-without-ok"}, "✅ Log QSO auto-confirmed via Win32-ENTER (1 total)", "enter pressed");
  bool warned = false;
  for (const Line& l : lines_seen) {
    warned |= l.message ==
              "⚠ Win32 fallback: no OK child button (Qt hides its widgets from EnumChildWindows). "
              "Trying ENTER-key strategy.";
  }
  EXPECT_TRUE(warned);
}

// A pop-up that ignores both its OK button and Enter: every strategy is tried and the failure
// line names the real handles; nothing counts as confirmed.
TEST(AutoClickerOnWindowsStuck, ReportsAPopupThatWillNotClose) {
  DesktopBackendPtr backend = desktop_backend();
  auto w = start_wsjtx_win32({"--popup-stuck"});
  ASSERT_NE(w.ok_button, 0u);
  auto feed = std::make_shared<Recorder<Line>>();
  AutoClicker clicker(sink_for(feed), {}, backend, platform::system_clock());
  clicker.start();
  const std::string failed = std::string("❌ All click strategies failed. UIA available: ") +
                             (backend->HAS_UIA ? "True" : "False") + ". Popup hwnd=" + std::to_string(w.popup) +
                             " OK hwnd=" + std::to_string(w.ok_button);
  const bool reported = feed->wait_for([&](const Line& l) { return l.message == failed; }, 20s);
  clicker.stop();
  ASSERT_TRUE(reported) << lines_text(feed->all());
  EXPECT_EQ(clicker.clicks(), 0);
  EXPECT_TRUE(backend->windows->is_window(w.popup));
  EXPECT_TRUE(w.program->wait_line("ignored").has_value());  // the click did reach it
  for (const Line& l : feed->all()) EXPECT_EQ(l.message.find("✅ Log QSO"), std::string::npos) << l.message;
}

// ------------------------------------------------------------------------ UI Automation
// These run where a client exists (Windows itself); under wine 8.0 they are skipped with the
// client's failure as the reason.

TEST(UiAutomation, FindsTheMainWindowAndReadsAndSetsEnableTx) {
  DesktopBackendPtr backend = desktop_backend();
  if (!backend->HAS_UIA) GTEST_SKIP() << uia_skip_reason(*backend);
  auto w = start_wsjtx_win32({});
  ComScope com(*backend);
  ASSERT_TRUE(com.ok()) << com.error();
  ElementPtr main_window = find_wsjtx_main_window(*backend);
  ASSERT_TRUE(main_window);
  EXPECT_EQ(main_window->name(), "WSJT-X   v2.6.1   by K1JT et al.");
  EXPECT_EQ(main_window->native_window_handle(), w.main_window);
  EXPECT_EQ(main_window->control_type_name(), "WindowControl");
  EXPECT_EQ(get_wsjtx_enable_tx_state(*backend), std::optional<bool>(false));
  const EnableTxResult on = set_wsjtx_enable_tx(true, *backend);
  EXPECT_TRUE(on.success) << on.method;
  EXPECT_EQ(get_wsjtx_enable_tx_state(*backend), std::optional<bool>(true));
  EXPECT_TRUE(w.program->wait_line("enable tx on").has_value());
}

TEST(UiAutomation, WalksTheMainWindowTree) {
  DesktopBackendPtr backend = desktop_backend();
  if (!backend->HAS_UIA) GTEST_SKIP() << uia_skip_reason(*backend);
  auto w = start_wsjtx_win32({});
  ComScope com(*backend);
  UiaTreeWalk walk = walk_wsjtx_uia_tree(5, backend);
  std::vector<TreeRow> rows;
  while (auto row = walk.next()) rows.push_back(*row);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().depth, 0);
  EXPECT_EQ(rows.front().control_type, "WindowControl");
  bool box = false;
  for (const TreeRow& r : rows) box |= r.control_type == "CheckBoxControl" && r.name == "Enable Tx";
  EXPECT_TRUE(box);
}

TEST(UiAutomation, AutoClickerConfirmsThroughInvoke) {
  DesktopBackendPtr backend = desktop_backend();
  if (!backend->HAS_UIA) GTEST_SKIP() << uia_skip_reason(*backend);
  auto w = start_wsjtx_win32({"--popup"});
  auto feed = std::make_shared<Recorder<Line>>();
  AutoClicker clicker(sink_for(feed), {}, backend, platform::system_clock());
  clicker.start();
  const bool confirmed = feed->wait_for(
      [](const Line& l) { return l.message == "✅ Log QSO auto-confirmed via UIA (1 total)"; }, 20s);
  clicker.stop();
  EXPECT_TRUE(confirmed) << lines_text(feed->all());
  EXPECT_FALSE(backend->windows->is_window(w.popup));
}

}  // namespace
}  // namespace corvath::desktop
