// Backend selection, the per-thread COM scope, and the program's desktop features on a build
// without Win32 and without UI Automation.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/auto_clicker.hpp"
#include "desktop/cq_caller.hpp"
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
