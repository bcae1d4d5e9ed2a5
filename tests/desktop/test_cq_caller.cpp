// The CQ caller on the scripted desktop with a stepped clock: minutes of idle time in
// milliseconds, a contact's end told from the operator's hand, pause and resume, activator mode,
// and one acting loop after a quick stop and start.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "desktop/cq_caller.hpp"
#include "fake_desktop.hpp"
#include "step_clock.hpp"

namespace corvath::desktop {
namespace {

using namespace std::chrono_literals;
using fake::EngineSpec;
using fake::EngineWindow;
using fake::FakeDesktop;
using testing::StepClock;

const std::string PAUSED =
    "📢 CQ paused — Tx was turned off externally. Re-enable Tx or click our CQ button to resume.";
const std::string RESUMED = "📢 CQ resumed (Tx re-enabled)";
const std::string ACTIVATOR_ON = "📢 CQ calling: ON (activator mode — immediate)";

class CQCallerTest : public ::testing::Test {
 protected:
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  std::shared_ptr<FakeDesktop> desk = FakeDesktop::create(clock);
  fake::EventLog log;

  std::unique_ptr<CQCaller> make(bool uia = true) {
    return std::make_unique<CQCaller>(log.sink(), desk->backend(true, uia), clock);
  }
  std::vector<std::string> lines() const { return log.messages_with_tag(tags::CQ); }
  // Clock times of the simulated clicks on the box.
  std::vector<std::chrono::nanoseconds> clicks() const {
    std::vector<std::chrono::nanoseconds> out;
    for (const auto& a : desk->actions()) {
      if (a.what == "click Enable Tx") out.push_back(a.at.time_since_epoch());
    }
    return out;
  }
};

TEST_F(CQCallerTest, ActivatorModeSwitchesOnAtTheFirstPollAndAfterEveryContact) {
  EngineWindow e = desk->add_engine_main_window();
  auto cq = make();
  cq->start(0);
  ASSERT_TRUE(clock->run_for(6s));
  EXPECT_EQ(lines(), (std::vector<std::string>{ACTIVATOR_ON, "📢 CQ calling: Tx enabled (cycle #1, via uia-click)"}));
  EXPECT_EQ(clicks(), std::vector<std::chrono::nanoseconds>{5s});
  EXPECT_EQ(desk->enable_tx_on(e), true);

  // A contact: the engine turns Tx off itself after the Log QSO pop-up was confirmed.
  ASSERT_TRUE(clock->run_for(12s));
  cq->note_qso_logged();
  desk->set_enable_tx(e, false);
  ASSERT_TRUE(clock->run_for(5s));
  EXPECT_EQ(lines().back(), "📢 CQ calling: Tx enabled (cycle #2, via uia-click)");
  EXPECT_EQ(clicks().size(), 2u);
  EXPECT_FALSE(cq->paused_by_user());

  cq->stop();
  cq->stop();  // already off: no message
  EXPECT_EQ(lines().back(), "📢 CQ calling: OFF (was active for 2 CQ-enabled cycles)");
  EXPECT_EQ(lines().size(), 4u);
}

TEST_F(CQCallerTest, TwoMinutesIdleBeforeTheFirstCall) {
  desk->add_engine_main_window();
  auto cq = make();
  cq->start(2);
  cq->start(5);  // already on: nothing
  EXPECT_EQ(lines(), std::vector<std::string>{"📢 CQ calling: ON — will call CQ after 2 min idle"});
  EXPECT_EQ(cq->idle_threshold_minutes(), 2);
  ASSERT_TRUE(clock->run_for(119s));
  EXPECT_TRUE(clicks().empty());
  ASSERT_TRUE(clock->run_for(2s));
  EXPECT_EQ(clicks(), std::vector<std::chrono::nanoseconds>{120s});
  EXPECT_EQ(lines().back(), "📢 CQ calling: idle 2m0s — Tx enabled (via uia-click)");
  cq->stop();
  EXPECT_EQ(lines().back(), "📢 CQ calling: OFF (was active for 1 CQ-enabled cycle)");
}

TEST_F(CQCallerTest, AContactsEndRestartsTheIdleTime) {
  EngineWindow e = desk->add_engine_main_window(EngineSpec{.on = true});
  auto cq = make();
  cq->start(1);
  ASSERT_TRUE(clock->run_for(22s));  // polls at 5..20 see Tx on
  cq->note_qso_logged();
  desk->set_enable_tx(e, false);  // seen off at 25 s, 3 s after the close: not the operator
  ASSERT_TRUE(clock->run_for(60s));
  EXPECT_TRUE(clicks().empty());
  ASSERT_TRUE(clock->run_for(5s));  // the poll at 85 s is 60 s after the contact ended
  EXPECT_EQ(clicks(), std::vector<std::chrono::nanoseconds>{85s});
  EXPECT_EQ(lines().back(), "📢 CQ calling: idle 1m0s — Tx enabled (via uia-click)");
  cq->stop();
}

TEST_F(CQCallerTest, AnUnexplainedSwitchOffPausesUntilTxIsSeenOnAgain) {
  EngineWindow e = desk->add_engine_main_window(EngineSpec{.on = true});
  auto cq = make();
  cq->note_qso_logged();  // 35 s before the switch-off is seen: too long ago
  cq->start(0);
  ASSERT_TRUE(clock->run_for(31s));
  desk->set_enable_tx(e, false);
  ASSERT_TRUE(clock->run_for(5s));
  EXPECT_EQ(lines(), (std::vector<std::string>{ACTIVATOR_ON, PAUSED}));
  EXPECT_TRUE(cq->paused_by_user());
  ASSERT_TRUE(clock->run_for(60s));
  EXPECT_TRUE(clicks().empty());  // paused: no switch-on while Tx stays off
  EXPECT_EQ(lines().size(), 2u);

  desk->set_enable_tx(e, true);  // the operator switches Tx on again
  ASSERT_TRUE(clock->run_for(5s));
  EXPECT_EQ(lines().back(), RESUMED);
  EXPECT_FALSE(cq->paused_by_user());

  // Without the auto-clicker every end of a contact looks like the operator's hand.
  desk->set_enable_tx(e, false);
  ASSERT_TRUE(clock->run_for(5s));
  EXPECT_EQ(lines().back(), PAUSED);
  EXPECT_TRUE(clicks().empty());
  cq->stop();
  EXPECT_EQ(lines().back(), "📢 CQ calling: OFF (was active for 0 CQ-enabled cycles)");
}

TEST_F(CQCallerTest, UnreadablePollsChangeNothing) {
  auto cq = make();
  cq->start(0);
  // No engine: each poll's lookups wait 0.4 s and find nothing; nothing is reported.
  ASSERT_TRUE(clock->run_for(60s));
  EXPECT_EQ(lines(), std::vector<std::string>{ACTIVATOR_ON});
  // The engine comes back with Tx on, goes away, comes back with Tx off: the change is between the
  // two readable polls, so it pauses.
  EngineWindow e = desk->add_engine_main_window(EngineSpec{.on = true});
  ASSERT_TRUE(clock->run_for(6s));
  desk->close_window(e.hwnd);
  ASSERT_TRUE(clock->run_for(20s));
  EXPECT_EQ(lines(), std::vector<std::string>{ACTIVATOR_ON});
  desk->add_engine_main_window();
  ASSERT_TRUE(clock->run_for(6s));
  EXPECT_EQ(lines().back(), PAUSED);
  cq->stop();
}

// On Linux an engine started without accessibility is in the window list but not in the
// accessibility tree: CQ calling says so once (not at every poll), and again only after the engine
// has been readable in between. An engine that is simply closed stays silent.
TEST_F(CQCallerTest, OnLinuxAnEngineOffTheAccessibilityBusIsSaidOnce) {
  auto linux_desktop = std::make_shared<DesktopBackend>(*desk->backend());
  linux_desktop->name = "x11+atspi";
  CQCaller cq(log.sink(), linux_desktop, clock);
  cq.start(0);
  ASSERT_TRUE(clock->run_for(30s));
  EXPECT_EQ(lines(), std::vector<std::string>{ACTIVATOR_ON});  // no engine at all

  const std::string off_bus =
      "⚠ CQ: JTDX is running but not on the accessibility bus, so its Enable Tx can be neither read nor switched: "
      "close JTDX and start it again with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1";
  const WindowHandle plain = desk->add_window("JTDX  by HF community   v2.2.159");  // no automation element
  ASSERT_TRUE(clock->run_for(30s));
  EXPECT_EQ(lines(), (std::vector<std::string>{ACTIVATOR_ON, off_bus}));

  // Started again with accessibility: readable, Tx switched on; then once more without.
  desk->close_window(plain);
  fake::EngineSpec jtdx;
  jtdx.title = "JTDX  by HF community   v2.2.159";
  EngineWindow e = desk->add_engine_main_window(jtdx);
  ASSERT_TRUE(clock->run_for(6s));
  EXPECT_EQ(lines().back(), "📢 CQ calling: Tx enabled (cycle #1, via uia-click)");
  desk->close_window(e.hwnd);
  desk->add_window("JTDX  by HF community   v2.2.159");
  ASSERT_TRUE(clock->run_for(30s));
  cq.stop();
  const auto all = lines();
  EXPECT_EQ(std::count(all.begin(), all.end(), off_bus), 2);
  clock->advance(5s);  // the loop ends at its next wake-up
  ASSERT_TRUE(clock->settle(0));

  // Elsewhere (Windows) the same poll is silent.
  log.clear();
  CQCaller elsewhere(log.sink(), desk->backend(), clock);
  elsewhere.start(0);
  ASSERT_TRUE(clock->run_for(30s));
  elsewhere.stop();
  EXPECT_EQ(lines(), (std::vector<std::string>{ACTIVATOR_ON, "📢 CQ calling: OFF (was active for 0 CQ-enabled cycles)"}));
}

TEST_F(CQCallerTest, ARefusedClickIsNamedInTheFeed) {
  EngineWindow e = desk->add_engine_main_window(EngineSpec{.toggle_works = false});
  const std::string covered = "the point (294, 347) of the control is covered by window 9 'Notes' (class Notepad)";
  {
    auto lock = desk->lock();
    e.enable_tx->click_refused = covered;
  }
  auto cq = make();
  cq->start(0);
  ASSERT_TRUE(clock->run_for(6s));
  cq->stop();
  EXPECT_EQ(lines().at(1), "⚠ CQ: failed to enable Tx (all-failed) — no click was sent: " + covered);
}

TEST_F(CQCallerTest, FailuresAndTheToggleWarningAreReportedAtEveryPoll) {
  desk->add_engine_main_window(EngineSpec{.click_toggles = false, .toggle_works = false});
  auto cq = make();
  cq->start(0);
  ASSERT_TRUE(clock->run_for(15s));
  // Polls at 5, 10.9, ...: click (0.5 s), Toggle (0.4 s), then the next 5 s sleep.
  EXPECT_EQ(lines(), (std::vector<std::string>{ACTIVATOR_ON, "⚠ CQ: failed to enable Tx (all-failed)",
                                                "⚠ CQ: failed to enable Tx (all-failed)"}));
  EXPECT_EQ(clicks(), (std::vector<std::chrono::nanoseconds>{5s, 10900ms}));
  cq->stop();
  clock->advance(5s);
  ASSERT_TRUE(clock->settle(0));

  log.clear();
  auto d2 = FakeDesktop::create(clock);
  d2->add_engine_main_window(EngineSpec{.click_toggles = false});
  CQCaller toggler(log.sink(), d2->backend(), clock);
  toggler.start(0);
  ASSERT_TRUE(clock->run_for(6s));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         ACTIVATOR_ON, "📢 CQ calling: Tx enabled (cycle #1, via toggle-pattern-WARNING)",
                         "⚠ CQ: used TogglePattern fallback — if the radio doesn't key up, click the \"📋 Save "
                         "diagnostic\" button in Settings and contact support."}));
  toggler.stop();
}

TEST_F(CQCallerTest, StopAndStartWithinOnePollLeavesOneActingLoop) {
  desk->add_engine_main_window(EngineSpec{.click_toggles = false, .toggle_works = false});
  auto cq = make();
  cq->start(0);
  ASSERT_TRUE(clock->run_for(2s));
  cq->stop();
  cq->start(0);
  ASSERT_TRUE(clock->settle(2));
  clock->advance(3s);  // 5 s: the first loop wakes and ends without polling
  ASSERT_TRUE(clock->settle(1));
  EXPECT_TRUE(clicks().empty());
  ASSERT_TRUE(clock->run_for(20s));
  // Only the second loop's rhythm: 7, 12.9, 18.8, 24.7 (each failed switch-on takes 0.9 s).
  EXPECT_EQ(clicks(), (std::vector<std::chrono::nanoseconds>{7s, 12900ms, 18800ms, 24700ms}));
  const auto l = lines();
  EXPECT_EQ(std::count(l.begin(), l.end(), "⚠ CQ: failed to enable Tx (all-failed)"), 3);  // the 4th is under way
  cq->stop();
}

TEST_F(CQCallerTest, WithoutUiaItStaysOff) {
  desk->add_engine_main_window();
  auto cq = make(false);
  cq->start(0);
  EXPECT_EQ(lines(), std::vector<std::string>{"⚠ CQ calling needs UI Automation (not available in this build)"});
  EXPECT_FALSE(cq->running());
  EXPECT_TRUE(clock->settle(0));
  cq->stop();
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(CQCallerTest, ComFailureEndsTheThreadButTheFeatureStaysOn) {
  desk->add_engine_main_window();
  desk->fail_com_initialize("CO_E_INIT_TLS");
  auto cq = make();
  cq->start(-3);  // a negative threshold counts as 0
  EXPECT_TRUE(fake::eventually([&] { return lines().size() == 2; }));
  EXPECT_EQ(lines(), (std::vector<std::string>{ACTIVATOR_ON, "⚠ CQ: CoInitialize failed: CO_E_INIT_TLS"}));
  EXPECT_TRUE(clock->settle(0));
  EXPECT_TRUE(cq->running());
  cq->stop();
  EXPECT_EQ(lines().back(), "📢 CQ calling: OFF (was active for 0 CQ-enabled cycles)");
}

TEST_F(CQCallerTest, AFailureInsideAPollIsReportedAndPollingGoesOn) {
  EngineWindow e = desk->add_engine_main_window();
  std::atomic<int> refusals{1};
  auto sink = log.sink();
  CQCaller cq(
      [&](std::string_view tag, std::string_view message) {
        if (message.find("Tx enabled") != std::string_view::npos && refusals.fetch_sub(1) > 0) {
          throw std::runtime_error("feed refused");
        }
        sink(tag, message);
      },
      desk->backend(), clock);
  cq.start(0);
  ASSERT_TRUE(clock->run_for(6s));
  EXPECT_EQ(lines(), (std::vector<std::string>{ACTIVATOR_ON, "⚠ CQ loop exception: feed refused"}));
  cq.note_qso_logged();
  desk->set_enable_tx(e, false);
  ASSERT_TRUE(clock->run_for(5s));
  EXPECT_EQ(lines().back(), "📢 CQ calling: Tx enabled (cycle #2, via uia-click)");
  cq.stop();
}

}  // namespace
}  // namespace corvath::desktop
