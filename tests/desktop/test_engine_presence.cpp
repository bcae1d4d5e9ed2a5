// Engine detection over the window list, the main window lookup in the automation tree, and the
// presence monitor's reports as engines come and go.

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/engine_windows.hpp"
#include "desktop/wsjtx_monitor.hpp"
#include "fake_desktop.hpp"
#include "step_clock.hpp"

namespace corvath::desktop {
namespace {

using namespace std::chrono_literals;
using fake::FakeDesktop;
using testing::StepClock;

struct PresenceCase {
  const char* label;
  std::vector<std::pair<std::string, bool>> windows;  // title, visible
  std::optional<std::string> expected;
  std::optional<int> unreadable_window;  // index of a window whose title read fails
  std::optional<int> enumeration_fails_after;
};

class PresenceTest : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(PresenceTest, NamesTheFirstEngineMainWindow) {
  const PresenceCase& c = GetParam();
  auto clock = std::make_shared<StepClock>();
  auto desk = FakeDesktop::create(clock);
  std::vector<WindowHandle> handles;
  for (const auto& [title, visible] : c.windows) handles.push_back(desk->add_window(title, visible));
  if (c.unreadable_window) {
    auto lock = desk->lock();
    desk->window(handles[*c.unreadable_window]).failing.insert("text");
  }
  desk->fail_enumeration_after(c.enumeration_fails_after);
  EXPECT_EQ(is_wsjtx_running(*desk->backend()), c.expected);
  // Without the Win32 window functions nothing is ever detected.
  EXPECT_EQ(is_wsjtx_running(*desk->backend(false, true)), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Titles, PresenceTest,
    ::testing::Values(
        PresenceCase{"nothing", {}, std::nullopt, std::nullopt, std::nullopt},
        PresenceCase{"wsjtx_version", {{"WSJT-X   v2.6.1   by K1JT et al.", true}}, "WSJT-X", std::nullopt, std::nullopt},
        PresenceCase{"mshv_leading_blanks", {{"   MSHV 2.69", true}}, "MSHV", std::nullopt, std::nullopt},
        PresenceCase{"jtdx_alone", {{"JTDX", true}}, "JTDX", std::nullopt, std::nullopt},
        PresenceCase{"hidden_counts", {{"JTDX v2.2.159", false}}, "JTDX", std::nullopt, std::nullopt},
        PresenceCase{"wide_graph_only", {{"JTDX - Wide Graph", true}}, std::nullopt, std::nullopt, std::nullopt},
        PresenceCase{"log_qso_only", {{"WSJT-X - Log QSO", true}}, std::nullopt, std::nullopt, std::nullopt},
        PresenceCase{"lower_case", {{"wsjt-x v2.6.1", true}}, std::nullopt, std::nullopt, std::nullopt},
        PresenceCase{"first_decides",
                     {{"Notepad", true}, {"JTDX - Wide Graph", true}, {"JTDX v2.2", true}, {"WSJT-X v2.6", true}},
                     "JTDX", std::nullopt, std::nullopt},
        PresenceCase{"unreadable_window_skipped", {{"JTDX v2.2", true}, {"WSJT-X v2.6", true}}, "WSJT-X", 0, std::nullopt},
        PresenceCase{"enumeration_failure_keeps_found",
                     {{"JTDX v2.2", true}, {"Notepad", true}, {"WSJT-X v2.6", true}},
                     "JTDX",
                     std::nullopt,
                     2},
        PresenceCase{"enumeration_failure_before_any",
                     {{"WSJT-X v2.6", true}},
                     std::nullopt,
                     std::nullopt,
                     0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MainWindowLookup, NeedsWhiteSpaceAfterThePrefixAndAWindowWithinTwoLevels) {
  // Single-threaded: every wait of the lookup simply moves the time on.
  auto clock = std::make_shared<platform::ManualClock>();
  clock->set_auto_advance(true);
  auto desk = FakeDesktop::create(clock);
  auto backend = desk->backend();

  // Titled exactly "WSJT-X": detected by the window list, not found in the automation tree.
  WindowHandle bare = desk->add_window("WSJT-X");
  desk->attach_element(bare, ControlType::Window, "WSJT-X");
  // A pane named like an engine is not a window.
  WindowHandle pane = desk->add_window("MSHV 2.69");
  desk->attach_element(pane, ControlType::Pane, "MSHV 2.69");
  EXPECT_EQ(is_wsjtx_running(*backend), "WSJT-X");

  EXPECT_EQ(find_wsjtx_main_window(*backend, clock), nullptr);

  // A JTDX window nested one level down (depth 2) is found; one nested deeper is not.
  WindowHandle host = desk->add_window("Qt host");
  auto host_el = desk->attach_element(host, ControlType::Pane, "Qt host");
  auto deep = host_el->add(ControlType::Pane, "inner")->add(ControlType::Window, "JTDX v2.2.159");
  EXPECT_EQ(find_wsjtx_main_window(*backend, clock), nullptr);
  auto nested = host_el->add(ControlType::Window, "JTDX\tv2.2.159");
  EXPECT_EQ(find_wsjtx_main_window(*backend, clock), nested);

  EXPECT_EQ(find_wsjtx_main_window(*desk->backend(true, false), clock), nullptr);
  {
    auto lock = desk->lock();
    desk->root()->failing.insert("children");
  }
  EXPECT_EQ(find_wsjtx_main_window(*backend, clock), nullptr);
}

// The engine's other windows carry its name as well, and may come first in the automation tree:
// the Wide Graph, the Log QSO pop-up (JTDX's title has the version in it, "JTDX v2.2.159 - Log
// QSO"); and another program's window may begin with an engine's name. Only the Qt main window is
// taken, whatever comes before it.
TEST(MainWindowLookup, TakesTheQtMainWindowAndNoneOfTheEnginesOtherWindows) {
  auto clock = std::make_shared<platform::ManualClock>();
  clock->set_auto_advance(true);
  auto desk = FakeDesktop::create(clock);
  auto backend = desk->backend();
  const std::pair<const char*, const char*> before[] = {
      {"JTDX - Wide Graph", fake::QT_WINDOW_CLASS},
      {"WSJT-X - Wide Graph", "Qt5QWindowIcon"},
      {"JTDX v2.2.159 - Log QSO", fake::QT_WINDOW_CLASS},
      {"WSJT-X notes.txt - Notepad", "Notepad"},
      {"WSJT-X User Guide - Mozilla Firefox", "MozillaWindowClass"},
  };
  for (const auto& [title, window_class] : before) {
    const WindowHandle w = desk->add_window(title);
    {
      auto lock = desk->lock();
      desk->window(w).window_class = window_class;
    }
    desk->attach_element(w, ControlType::Window, title);
  }
  EXPECT_EQ(find_wsjtx_main_window(*backend, clock), nullptr);
  fake::EngineSpec jtdx;
  jtdx.title = "JTDX  by HF community                                         v2.2.159 , derivative work based on WSJT-X by K1JT";
  auto engine = desk->add_engine_main_window(jtdx);
  EXPECT_EQ(find_wsjtx_main_window(*backend, clock), engine.window);

  // Where the window system names no class (the accessibility bus), the title decides; a class
  // that cannot be read does not hide the main window.
  {
    auto lock = desk->lock();
    desk->window(engine.hwnd).window_class.clear();
  }
  EXPECT_EQ(find_wsjtx_main_window(*backend, clock), engine.window);
  {
    auto lock = desk->lock();
    desk->window(engine.hwnd).failing.insert("class");
  }
  EXPECT_EQ(find_wsjtx_main_window(*backend, clock), engine.window);
}

// The expression comes from the registry's prefixes: each engine's main window is found.
TEST(MainWindowLookup, FindsTheMainWindowOfEachEngine) {
  for (const char* title : {"WSJT-X   v2.6.1   by K1JT et al.", "JTDX  by HF community   v2.2.159", "MSHV 2.69 by LZ2HV"}) {
    auto clock = std::make_shared<platform::ManualClock>();
    clock->set_auto_advance(true);
    auto desk = FakeDesktop::create(clock);
    fake::EngineSpec spec;
    spec.title = title;
    auto engine = desk->add_engine_main_window(spec);
    EXPECT_EQ(find_wsjtx_main_window(*desk->backend(), clock), engine.window) << title;
  }
}

TEST(MainWindowLookup, KnowsQtWindowClasses) {
  for (const char* yes : {"Qt5QWindowIcon", "Qt5152QWindowIcon", "Qt662QWindowIcon", "Qt5152QWindowToolSaveBits"}) {
    EXPECT_TRUE(is_qt_window_class(yes)) << yes;
  }
  for (const char* no : {"", "Qt", "QtX", "Qt5152", "QWindowIcon", "Notepad", "MozillaWindowClass", "Qt5152Foo"}) {
    EXPECT_FALSE(is_qt_window_class(no)) << no;
  }
}

TEST(MainWindowLookup, WaitsUpToFourTenthsOfASecondForTheWindow) {
  auto clock = std::make_shared<StepClock>();
  auto desk = FakeDesktop::create(clock);
  auto backend = desk->backend();

  // Never appears: gives up after 0.4 s of clock time.
  auto none = std::async(std::launch::async, [&] {
    auto found = find_wsjtx_main_window(*backend, clock);
    return std::make_pair(found, clock->elapsed());
  });
  ASSERT_TRUE(clock->settle(1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(clock->run_for(100ms, 1));
  clock->advance(100ms);
  auto [element, at] = none.get();
  EXPECT_EQ(element, nullptr);
  EXPECT_EQ(at, 400ms);

  // Appears while the lookup waits: found at the next re-check.
  const auto started = clock->elapsed();
  auto found = std::async(std::launch::async, [&] {
    auto element = find_wsjtx_main_window(*backend, clock);
    return std::make_pair(element, clock->elapsed() - started);
  });
  ASSERT_TRUE(clock->settle(1));
  ASSERT_TRUE(clock->run_for(250ms, 1));
  auto engine = desk->add_engine_main_window();
  clock->advance(50ms);
  auto [late, after] = found.get();
  EXPECT_EQ(late, engine.window);
  EXPECT_EQ(after, 300ms);
}

// The monitor's reports, stepped through the clock.
class MonitorTest : public ::testing::Test {
 protected:
  struct Call {
    bool connected;
    std::string engine;
    bool operator==(const Call&) const = default;
  };

  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  std::shared_ptr<FakeDesktop> desk = FakeDesktop::create(clock);
  std::mutex mutex;
  std::vector<Call> calls;

  WSJTXMonitor::StatusCallback recorder() {
    return [this](bool connected, const std::string& engine) {
      std::lock_guard lock(mutex);
      calls.push_back({connected, engine});
    };
  }
  std::vector<Call> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

TEST_F(MonitorTest, ReportsTheFirstPollAndThenOnlyChanges) {
  WSJTXMonitor monitor(recorder(), desk->backend(), clock);
  monitor.start();
  ASSERT_TRUE(clock->settle(1));
  EXPECT_EQ(seen(), (std::vector<Call>{{false, "WSJT-X"}}));
  ASSERT_TRUE(clock->run_for(30s));
  EXPECT_EQ(seen().size(), 1u);

  // JTDX appears: one report within 3 s.
  WindowHandle jtdx = desk->add_window("JTDX  v2.2.159");
  ASSERT_TRUE(clock->run_for(3s));
  EXPECT_EQ(seen().back(), (Call{true, "JTDX"}));
  EXPECT_EQ(seen().size(), 2u);

  // JTDX replaced by WSJT-X between two polls: one report, nothing for the moment in between.
  desk->close_window(jtdx);
  WindowHandle wsjtx = desk->add_window("WSJT-X   v2.6.1");
  ASSERT_TRUE(clock->run_for(3s));
  EXPECT_EQ(seen().size(), 3u);
  EXPECT_EQ(seen().back(), (Call{true, "WSJT-X"}));

  // A waterfall window alone is not an engine.
  desk->close_window(wsjtx);
  desk->add_window("WSJT-X - Wide Graph");
  ASSERT_TRUE(clock->run_for(6s));
  EXPECT_EQ(seen(), (std::vector<Call>{{false, "WSJT-X"}, {true, "JTDX"}, {true, "WSJT-X"}, {false, "WSJT-X"}}));

  monitor.stop();
  desk->add_window("MSHV 2.69");
  clock->advance(3s);  // the loop wakes, sees the stop and ends without polling
  ASSERT_TRUE(clock->settle(0));
  EXPECT_EQ(seen().size(), 4u);
}

TEST_F(MonitorTest, WithoutWin32ReportsNotDetectedOnce) {
  desk->add_window("WSJT-X   v2.6.1");
  WSJTXMonitor monitor(recorder(), desk->backend(false, false), clock);
  monitor.start();
  ASSERT_TRUE(clock->run_for(12s));
  EXPECT_EQ(seen(), (std::vector<Call>{{false, "WSJT-X"}}));
  monitor.stop();
}

TEST_F(MonitorTest, AFailingReceiverDoesNotEndTheLoop) {
  int n = 0;
  WSJTXMonitor monitor(
      [&](bool connected, const std::string& engine) {
        recorder()(connected, engine);
        if (++n == 1) throw std::runtime_error("receiver broke");
      },
      desk->backend(), clock);
  monitor.start();
  ASSERT_TRUE(clock->settle(1));
  desk->add_window("MSHV 2.69");
  ASSERT_TRUE(clock->run_for(3s));
  EXPECT_EQ(seen(), (std::vector<Call>{{false, "WSJT-X"}, {true, "MSHV"}}));
  monitor.stop();
}

TEST_F(MonitorTest, StopAndStartWithinOnePeriodLeavesOneLoop) {
  WSJTXMonitor monitor(recorder(), desk->backend(), clock);
  monitor.start();
  ASSERT_TRUE(clock->settle(1));
  monitor.stop();
  monitor.start();
  monitor.start();  // a second start while running does nothing
  ASSERT_TRUE(clock->settle(2));
  EXPECT_EQ(seen().size(), 2u);  // each start reports its first poll
  clock->advance(3s);             // the old loop wakes and ends; the new one polls
  ASSERT_TRUE(clock->settle(1));
  desk->add_window("JTDX v2.2");
  ASSERT_TRUE(clock->run_for(9s));
  EXPECT_EQ(seen(), (std::vector<Call>{{false, "WSJT-X"}, {false, "WSJT-X"}, {true, "JTDX"}}));
  monitor.stop();
}

}  // namespace
}  // namespace corvath::desktop
