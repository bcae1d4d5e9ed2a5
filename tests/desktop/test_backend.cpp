// Backend selection, the per-thread COM scope, and the program's desktop features on a build
// without Win32 and without UI Automation.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/auto_clicker.hpp"
#include "desktop/cq_caller.hpp"
#include "desktop/desktop_setup.hpp"
#include "desktop/enable_tx.hpp"
#include "desktop/engine_windows.hpp"
#include "desktop/uia_tree_walk.hpp"
#include "desktop/wsjtx_monitor.hpp"
#include "fake_desktop.hpp"
#include "step_clock.hpp"

namespace corvath::desktop {
namespace {

using namespace std::chrono_literals;

TEST(Backend, ChosenOnceAndWithoutCapabilitiesOnThisBuild) {
  DesktopBackendPtr a = desktop_backend();
  DesktopBackendPtr b = desktop_backend();
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
#ifndef _WIN32
  // The suite runs without an X display (CI); with one, the Linux backend is X11.
  const char* display = std::getenv("DISPLAY");
  if (display && *display) {
    EXPECT_TRUE(a->name == "x11" || a->name == "x11+atspi" || a->name == "none") << a->name;
    return;
  }
  EXPECT_EQ(a->name, "none");
  EXPECT_FALSE(a->HAS_WIN32);
  EXPECT_FALSE(a->HAS_UIA);
  EXPECT_FALSE(a->windows);
  EXPECT_FALSE(a->automation);
#ifdef CORVATH_X11
  EXPECT_NE(a->windows_missing.find("no X11 display"), std::string::npos) << a->windows_missing;
#endif
#endif
}

class CountingCom : public ComRuntime {
 public:
  bool fail_init = false;
  bool fail_uninit = false;
  int inits = 0, uninits = 0;
  void initialize() override {
    if (fail_init) throw std::runtime_error("RPC_E_CHANGED_MODE");
    ++inits;
  }
  void uninitialize() override {
    ++uninits;
    if (fail_uninit) throw std::runtime_error("uninitialise failed");
  }
};

TEST(ComScope, PairsInitialiseWithUninitialiseOnlyAfterSuccess) {
  auto com = std::make_shared<CountingCom>();
  DesktopBackend backend;
  backend.com = com;
  {
    ComScope scope(backend);
    EXPECT_TRUE(scope.ok());
    EXPECT_EQ(com->inits, 1);
  }
  EXPECT_EQ(com->uninits, 1);

  com->fail_uninit = true;
  EXPECT_NO_THROW({ ComScope scope(backend); });
  EXPECT_EQ(com->uninits, 2);

  com->fail_init = true;
  {
    ComScope scope(backend);
    EXPECT_FALSE(scope.ok());
    EXPECT_EQ(scope.error(), "RPC_E_CHANGED_MODE");
  }
  EXPECT_EQ(com->uninits, 2);

  ComScope nothing(*none_backend());
  EXPECT_TRUE(nothing.ok());
}

TEST(NoneBackend, EveryFeatureDeclinesAndNothingIsDetected) {
  auto clock = std::make_shared<testing::StepClock>();
  DesktopBackendPtr none = none_backend();
  fake::EventLog log;

  EXPECT_EQ(is_wsjtx_running(*none), std::nullopt);
  EXPECT_EQ(find_wsjtx_main_window(*none, clock), nullptr);
  EXPECT_EQ(get_wsjtx_enable_tx_state(*none, clock), std::nullopt);
  EXPECT_EQ(set_wsjtx_enable_tx(true, *none, clock), (EnableTxResult{false, "no-window"}));
  UiaTreeWalk walk = walk_wsjtx_uia_tree(5, none, clock);
  auto row = walk.next();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->control_type, "ERROR");
  EXPECT_FALSE(walk.next());

  std::atomic<int> reports{0};
  WSJTXMonitor monitor(
      [&](bool connected, const std::string& engine) {
        EXPECT_FALSE(connected);
        EXPECT_EQ(engine, "WSJT-X");
        ++reports;
      },
      none, clock);
  monitor.start();
  ASSERT_TRUE(clock->run_for(30s));
  EXPECT_EQ(reports.load(), 1);
  monitor.stop();

  AutoClicker clicker(log.sink(), {}, none, clock);
  clicker.start();
  CQCaller cq(log.sink(), none, clock);
  cq.start(0);
  EXPECT_EQ(log.lines(), (std::vector<fake::EventLog::Line>{
                             {"warning", "⚠ Win32 window API not available"},
                             {"cq", "⚠ CQ calling needs UI Automation (not available in this build)"}}));
  EXPECT_FALSE(clicker.running());
  EXPECT_FALSE(cq.running());
  clock->advance(3s);
  EXPECT_TRUE(clock->settle(0));  // only the monitor ran, and it has ended
}

}  // namespace
}  // namespace corvath::desktop

namespace corvath::desktop {
namespace {

// The setup check's words name the desktop the program runs on.
TEST(SetupTexts, NameTheLinuxThingsOnLinuxAndTheWin32OnesOnWindows) {
  struct Row {
    const char* label;
    DesktopBackend backend;
    std::string issue, status;
  };
  DesktopBackend linux_full, linux_x11, linux_none, windows;
  linux_full.name = "x11+atspi";
  linux_full.HAS_WIN32 = linux_full.HAS_UIA = true;
  linux_x11.name = "x11";
  linux_x11.HAS_WIN32 = true;
  linux_x11.automation_missing = "the accessibility bus does not answer (x): install at-spi2-core and log in again";
  linux_none.name = "none";
  linux_none.windows_missing = "no X11 display (DISPLAY is not set): run the program in the X11 session";
  windows.name = "win32";
  const Row rows[] = {
      {"x11_atspi", linux_full, "",
       "✅ Accessibility (AT-SPI): available (popup auto-close via its OK button, CQ calling) — start the FT8 program "
       "with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 so it appears there"},
      {"x11_alone", linux_x11, "",
       "✅ Accessibility (AT-SPI): NOT AVAILABLE — the accessibility bus does not answer (x): install at-spi2-core "
       "and log in again; falling back to the Enter key, CQ calling is off"},
      {"no_display", linux_none,
       "X11 window access is not available (no X11 display (DISPLAY is not set): run the program in the X11 "
       "session) — engine detection, Log QSO auto-click and CQ calling are off",
       ""},
      {"windows", windows,
       "Win32 window access is not available (the Windows extension library for window access is not installed) — "
       "engine detection, Log QSO auto-click and CQ calling are off",
       "✅ UI Automation: NOT AVAILABLE — falling back to Win32 clicks"},
  };
  EXPECT_EQ(cq_unavailable_box(linux_x11, "JTDX").title, "Accessibility unavailable");
  EXPECT_EQ(cq_unavailable_box(linux_x11, "JTDX").body,
            "Calling CQ needs the accessibility bus (AT-SPI) to control JTDX's Enable Tx checkbox, and the "
            "accessibility bus does not answer (x): install at-spi2-core and log in again.\n\nOnce it runs, start "
            "JTDX with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.");
  EXPECT_EQ(cq_unavailable_box(windows, "JTDX").title, "UI Automation unavailable");
  EXPECT_EQ(diagnostic_unavailable_box(linux_x11, "JTDX").title, "Accessibility unavailable");
  EXPECT_EQ(diagnostic_unavailable_box(linux_x11, "JTDX").body,
            "The diagnostic reads JTDX's controls through the accessibility bus (AT-SPI), and the accessibility bus "
            "does not answer (x): install at-spi2-core and log in again.\nThe diagnostic can't run.");
  EXPECT_EQ(diagnostic_unavailable_box(windows, "JTDX").title, "UI Automation unavailable");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    if (!r.issue.empty()) {
      EXPECT_EQ(window_access_issue(r.backend), r.issue);
    }
    if (!r.status.empty()) {
      EXPECT_EQ(automation_status_line(r.backend), r.status);
    }
  }
}

TEST(SetupTexts, WarnsWhenTheFt8ProgramRunsButIsNotOnTheAccessibilityBus) {
  auto clock = std::make_shared<testing::StepClock>();
  auto desk = fake::FakeDesktop::create(clock);
  auto as_linux = [&] {
    auto b = std::make_shared<DesktopBackend>(*desk->backend());
    b->name = "x11+atspi";
    return b;
  };
  // Nothing running: nothing to say.
  EXPECT_EQ(engine_accessibility_warning(*as_linux(), clock), std::nullopt);
  // Running and on the bus: nothing to say.
  desk->add_engine_main_window();
  EXPECT_EQ(engine_accessibility_warning(*as_linux(), clock), std::nullopt);
  // Running without accessibility: its window is listed, its tree is not.
  auto desk2 = fake::FakeDesktop::create(clock);
  desk2->add_window("JTDX   v2.2.159");
  auto b = std::make_shared<DesktopBackend>(*desk2->backend());
  b->name = "x11+atspi";
  std::optional<std::string> warning;
  std::thread looker([&] { warning = engine_accessibility_warning(*b, clock); });
  ASSERT_TRUE(clock->settle(1));
  clock->advance(std::chrono::milliseconds{500});
  looker.join();
  EXPECT_EQ(warning, std::optional<std::string>(
                         "⚠ JTDX is running but not on the accessibility bus: close it and start it again with "
                         "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 (confirming Log QSO through its OK button and CQ calling "
                         "need it)"));
  // The same desktop seen from Windows: no such warning.
  EXPECT_EQ(engine_accessibility_warning(*desk2->backend(), clock), std::nullopt);
}

}  // namespace
}  // namespace corvath::desktop
