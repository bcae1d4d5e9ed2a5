// The Log QSO auto-clicker on the scripted desktop: which strategy closes which pop-up, with which
// feed lines in which order, the pass rhythm and the gap after a success, and a loop that never ends
// on a failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "desktop/auto_clicker.hpp"
#include "fake_desktop.hpp"
#include "step_clock.hpp"

namespace corvath::desktop {
namespace {

using namespace std::chrono_literals;
using fake::FakeDesktop;
using fake::Popup;
using fake::PopupSpec;
using testing::StepClock;

const std::string NO_UIA_OK = "⚠ UIA: Log QSO dialog found but no OK button child in UIA tree";
const std::string NO_WIN32_OK =
    "⚠ Win32 fallback: no OK child button (Qt hides its widgets from EnumChildWindows). Trying ENTER-key strategy.";

class ClickerFixture {
 public:
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  std::shared_ptr<FakeDesktop> desk = FakeDesktop::create(clock);
  fake::EventLog log;
  std::atomic<int> logged{0};

  std::unique_ptr<AutoClicker> make(bool win32 = true, bool uia = true) {
    return std::make_unique<AutoClicker>(log.sink(), [this] { ++logged; }, desk->backend(win32, uia), clock);
  }
  std::vector<std::string> clicker_lines() const { return log.messages_with_tag(tags::AUTOCLICKER); }
};

std::string matched(const Popup& p, const std::string& title = "WSJT-X - Log QSO") {
  return "🎯 Popup matched: '" + title + "' hwnd=" + std::to_string(p.hwnd);
}
std::string all_failed(const Popup& p, bool uia, WindowHandle ok = 0) {
  return std::string("❌ All click strategies failed. UIA available: ") + (uia ? "True" : "False") +
         ". Popup hwnd=" + std::to_string(p.hwnd) + " OK hwnd=" + (ok ? std::to_string(ok) : "None");
}

// One pop-up, one attempt: the strategy that closes it and the feed lines of the attempt.
struct StrategyCase {
  const char* label;
  PopupSpec spec;
  bool uia = true;
  // Faults: on the pop-up's element ("children"), on its OK button ("invoke"), on the OK child
  // window ("post").
  std::set<std::string> popup_element_faults, ok_button_faults, ok_child_faults;
  // Expected lines after the "matched" line; "$FAILED" stands for the all-failed line.
  std::vector<std::string> lines;
  bool closed = true;
  std::vector<std::string> actions;  // "$H" = pop-up, "$OK" = OK child
  // The system keeps the keyboard on another window (and says it did as asked).
  bool foreground_refused = false;
};

PopupSpec spec(std::function<void(PopupSpec&)> edit) {
  PopupSpec s;
  edit(s);
  return s;
}

const StrategyCase STRATEGY_CASES[] = {
    {"uia_invoke",
     spec([](PopupSpec& s) { s.closes_on_invoke = true; }),
     true, {}, {}, {},
     {"✅ Log QSO auto-confirmed via UIA (1 total)"},
     true,
     {"invoke OK"}},
    {"uia_click_when_no_invoke_pattern",
     spec([](PopupSpec& s) {
       s.ok_invoke = false;
       s.closes_on_uia_click = true;
     }),
     true, {}, {}, {},
     {"✅ Log QSO auto-confirmed via UIA (1 total)"},
     true,
     {"click OK"}},
    {"uia_click_when_invoke_fails",
     spec([](PopupSpec& s) { s.closes_on_uia_click = true; }),
     true, {}, {"invoke"}, {},
     {"✅ Log QSO auto-confirmed via UIA (1 total)"},
     true,
     {"invoke OK", "click OK"}},
    {"pressed_but_stays_then_posted_click",
     spec([](PopupSpec& s) {
       s.win32_ok_child = true;
       s.closes_on_posted_click = true;
     }),
     true, {}, {}, {},
     {"✅ Log QSO auto-confirmed via Win32-PostMessage (1 total)"},
     true,
     {"invoke OK", "foreground $H", "post $OK WM_LBUTTONDOWN 0 0", "post $OK WM_LBUTTONUP 0 0"}},
    {"amp_ok_child_without_uia_element",
     spec([](PopupSpec& s) {
       s.uia_element = false;
       s.win32_ok_child = true;
       s.ok_child_text = " &OK ";
       s.closes_on_posted_click = true;
     }),
     true, {}, {}, {},
     {"✅ Log QSO auto-confirmed via Win32-PostMessage (1 total)"},
     true,
     {"foreground $H", "post $OK WM_LBUTTONDOWN 0 0", "post $OK WM_LBUTTONUP 0 0"}},
    {"qt_popup_enter_key",
     spec([](PopupSpec& s) {
       s.uia_ok_button = false;
       s.closes_on_enter = true;
     }),
     true, {}, {}, {},
     {NO_UIA_OK, NO_WIN32_OK, "✅ Log QSO auto-confirmed via Win32-ENTER (1 total)"},
     true,
     {"foreground $H", "key 13 0 0", "key 13 0 2"}},
    {"without_uia_enter_key",
     spec([](PopupSpec& s) { s.closes_on_enter = true; }),
     false, {}, {}, {},
     {NO_WIN32_OK, "✅ Log QSO auto-confirmed via Win32-ENTER (1 total)"},
     true,
     {"foreground $H", "key 13 0 0", "key 13 0 2"}},
    {"uia_error_then_enter",
     spec([](PopupSpec& s) { s.closes_on_enter = true; }),
     true, {"children"}, {}, {},
     {"⚠ UIA strategy error: fake children failed", NO_WIN32_OK, "✅ Log QSO auto-confirmed via Win32-ENTER (1 total)"},
     true,
     {"foreground $H", "key 13 0 0", "key 13 0 2"}},
    {"post_error_then_enter",
     spec([](PopupSpec& s) {
       s.uia_element = false;
       s.win32_ok_child = true;
       s.closes_on_posted_click = true;
       s.closes_on_enter = true;
     }),
     true, {}, {}, {"post"},
     {"⚠ Strategy 1 error: fake post failed", "✅ Log QSO auto-confirmed via Win32-ENTER (1 total)"},
     true,
     {"foreground $H", "post $OK WM_LBUTTONDOWN 0 0", "foreground $H", "key 13 0 0", "key 13 0 2"}},
    {"closes_late_credited_to_enter",
     spec([](PopupSpec& s) {
       s.closes_on_invoke = true;
       s.close_delay = 900ms;  // after the UIA gone test, before the Enter strategy's
     }),
     true, {}, {}, {},
     {NO_WIN32_OK, "✅ Log QSO auto-confirmed via Win32-ENTER (1 total)"},
     true,
     {"invoke OK", "foreground $H", "key 13 0 0", "key 13 0 2"}},
    {"resists_everything",
     spec([](PopupSpec&) {}),
     true, {}, {}, {},
     {NO_WIN32_OK, "$FAILED"},
     false,
     {"invoke OK", "foreground $H", "key 13 0 0", "key 13 0 2"}},
    {"enter_not_sent_when_foreground_refused",
     spec([](PopupSpec& s) {
       s.uia_ok_button = false;
       s.closes_on_enter = true;
     }),
     true, {}, {}, {},
     {NO_UIA_OK, NO_WIN32_OK, "$FAILED"},
     false,
     {"foreground $H"},
     true},
    {"posted_click_still_works_when_foreground_refused",
     spec([](PopupSpec& s) {
       s.uia_element = false;
       s.win32_ok_child = true;
       s.closes_on_posted_click = true;
     }),
     true, {}, {}, {},
     {"✅ Log QSO auto-confirmed via Win32-PostMessage (1 total)"},
     true,
     {"foreground $H", "post $OK WM_LBUTTONDOWN 0 0", "post $OK WM_LBUTTONUP 0 0"},
     true},
    {"resists_with_ok_child",
     spec([](PopupSpec& s) { s.win32_ok_child = true; }),
     false, {}, {}, {},
     {"$FAILED"},
     false,
     {"foreground $H", "post $OK WM_LBUTTONDOWN 0 0", "post $OK WM_LBUTTONUP 0 0", "foreground $H", "key 13 0 0",
      "key 13 0 2"}},
};

class StrategyTest : public ::testing::TestWithParam<StrategyCase>, public ClickerFixture {};

TEST_P(StrategyTest, OneAttempt) {
  const StrategyCase& c = GetParam();
  Popup popup = desk->add_log_qso_popup(c.spec);
  if (c.foreground_refused) desk->refuse_foreground(true, true);
  {
    auto lock = desk->lock();
    if (popup.element) popup.element->failing = c.popup_element_faults;
    if (popup.ok_button) popup.ok_button->failing = c.ok_button_faults;
    if (popup.ok_child) desk->window(popup.ok_child).failing = c.ok_child_faults;
  }
  auto clicker = make(true, c.uia);
  clicker->start();
  // One attempt takes under 2 s; the next pass would start 0.5 s after it.
  ASSERT_TRUE(clock->run_for(2s));
  clicker->stop();

  std::vector<std::string> expected{matched(popup)};
  for (const std::string& line : c.lines) {
    expected.push_back(line == "$FAILED" ? all_failed(popup, c.uia, popup.ok_child) : line);
  }
  std::vector<std::string> lines = clicker_lines();
  ASSERT_GE(lines.size(), expected.size());
  lines.resize(expected.size());
  EXPECT_EQ(lines, expected);

  std::vector<std::string> actions;
  for (const std::string& a : c.actions) {
    std::string s = a;
    if (auto at = s.find("$H"); at != std::string::npos) s.replace(at, 2, std::to_string(popup.hwnd));
    if (auto at = s.find("$OK"); at != std::string::npos) s.replace(at, 3, std::to_string(popup.ok_child));
    actions.push_back(s);
  }
  std::vector<std::string> seen = desk->action_texts();
  if (!c.closed) seen.resize(std::min(seen.size(), actions.size()));  // later passes repeat them
  EXPECT_EQ(seen, actions);
  EXPECT_EQ(desk->exists(popup.hwnd), !c.closed);
  EXPECT_EQ(clicker->clicks(), c.closed ? 1 : 0);
  EXPECT_EQ(logged.load(), c.closed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Strategies, StrategyTest, ::testing::ValuesIn(STRATEGY_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

class AutoClickerTest : public ::testing::Test, public ClickerFixture {};

TEST_F(AutoClickerTest, MatchesVisibleTitlesEndingWithLogQso) {
  struct TitleCase {
    std::string title;
    bool visible;
    bool attempted;
  };
  const TitleCase cases[] = {
      {"WSJT-X - Log QSO", true, true},     {"  JTDX - Log QSO  ", true, true},
      {"Log QSO", true, true},              {"WSJT-X - Log QSO details", true, false},
      {"Log QSO", false, false},            {"WSJT-X   v2.6.1", true, false},
  };
  for (const TitleCase& c : cases) {
    SCOPED_TRACE(c.title);
    ClickerFixture f;
    PopupSpec s;
    s.title = c.title;
    s.visible = c.visible;
    s.closes_on_invoke = true;
    Popup p = f.desk->add_log_qso_popup(s);
    auto clicker = f.make();
    clicker->start();
    ASSERT_TRUE(f.clock->run_for(1s));
    clicker->stop();
    const auto lines = f.clicker_lines();
    if (c.attempted) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front(), matched(p, std::string(c.title.substr(c.title.find_first_not_of(' '),
                                                                    c.title.find_last_not_of(' ') -
                                                                        c.title.find_first_not_of(' ') + 1))));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// MSHV asks with its own dialog, "ADD TO LOG", confirmed by its "Add QSO" button. Its Enter key
// may press Cancel, so without the button the dialog is left and the failure said.
TEST_F(AutoClickerTest, MshvsAddToLogDialogIsConfirmedByItsAddQsoButtonAndNeverByEnter) {
  {
    ClickerFixture f;
    PopupSpec s;
    s.title = "ADD TO LOG";
    s.ok_name = "Add QSO";
    s.closes_on_invoke = true;
    Popup p = f.desk->add_log_qso_popup(s);
    auto clicker = f.make();
    clicker->start();
    ASSERT_TRUE(f.clock->run_for(1s));
    clicker->stop();
    EXPECT_EQ(f.clicker_lines(),
              (std::vector<std::string>{matched(p, "ADD TO LOG"), "✅ Log QSO auto-confirmed via UIA (1 total)"}));
    EXPECT_EQ(f.desk->action_texts(), std::vector<std::string>{"invoke Add QSO"});
    EXPECT_EQ(f.logged.load(), 1);
  }
  for (bool uia : {true, false}) {
    SCOPED_TRACE(uia);
    ClickerFixture f;
    PopupSpec s;
    s.title = "ADD TO LOG";
    s.ok_name = "Add QSO";
    s.uia_ok_button = false;
    s.closes_on_enter = true;  // as Cancel would close it
    Popup p = f.desk->add_log_qso_popup(s);
    auto clicker = f.make(true, uia);
    clicker->start();
    ASSERT_TRUE(f.clock->run_for(1500ms));
    clicker->stop();
    std::vector<std::string> expected{matched(p, "ADD TO LOG")};
    if (uia) expected.push_back("⚠ UIA: ADD TO LOG dialog found but no Add QSO button child in UIA tree");
    expected.insert(expected.end(), {NO_WIN32_OK, "⚠ No ENTER-key strategy for ADD TO LOG: the key may press its Cancel button.",
                                     all_failed(p, uia)});
    auto lines = f.clicker_lines();
    ASSERT_GE(lines.size(), expected.size());
    lines.resize(expected.size());  // the first attempt; later ones repeat it
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(f.desk->exists(p.hwnd));
    EXPECT_EQ(f.logged.load(), 0);
    for (const std::string& a : f.desk->action_texts()) EXPECT_EQ(a.find("key"), std::string::npos) << a;
  }
}

// MSHV's duplicate warning is a question for the operator: said once while it is open, never
// attempted, said again when it comes back.
TEST_F(AutoClickerTest, MshvsDuplicateWarningIsSaidOnceAndNeverConfirmed) {
  PopupSpec s;
  s.title = "  MSHV Log Warning  ";
  s.closes_on_invoke = true;
  s.closes_on_enter = true;
  Popup first = desk->add_log_qso_popup(s);
  auto clicker = make();
  clicker->start();
  ASSERT_TRUE(clock->run_for(3s));
  const auto warnings = log.messages_with_tag(tags::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("⚠ MSHV Log Warning: ")) << warnings[0];
  EXPECT_TRUE(clicker_lines().empty());
  EXPECT_TRUE(desk->action_texts().empty());
  EXPECT_TRUE(desk->exists(first.hwnd));
  {
    auto lock = desk->lock();
    desk->close_window(first.hwnd);
  }
  ASSERT_TRUE(clock->run_for(1s));
  desk->add_log_qso_popup(s);
  ASSERT_TRUE(clock->run_for(1s));
  clicker->stop();
  EXPECT_EQ(log.messages_with_tag(tags::WARNING).size(), 2u);
  EXPECT_EQ(clicker->clicks(), 0);
}

TEST_F(AutoClickerTest, LastMatchFirstAndTheGapAfterASuccess) {
  PopupSpec a;
  a.closes_on_invoke = true;
  PopupSpec b = a;
  b.title = "JTDX - Log QSO";
  Popup first = desk->add_log_qso_popup(a);
  Popup second = desk->add_log_qso_popup(b);
  auto clicker = make();
  clicker->start();
  EXPECT_EQ(log.messages_with_tag(tags::STATUS), std::vector<std::string>{"🖱️ Auto-clicker active"});
  ASSERT_TRUE(clock->run_for(5s));
  clicker->stop();

  EXPECT_EQ(clicker_lines(), (std::vector<std::string>{matched(second, "JTDX - Log QSO"),
                                                        "✅ Log QSO auto-confirmed via UIA (1 total)", matched(first),
                                                        "✅ Log QSO auto-confirmed via UIA (2 total)"}));
  // First attempt at 0; success after the 0.4 s settle, on_qso_logged 0.5 s later; the pass at
  // 1.4 s is inside the 1.5 s gap and leaves the other pop-up; the pass at 1.9 s takes it.
  const auto actions = desk->actions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].at.time_since_epoch(), 0s);
  EXPECT_EQ(actions[1].at.time_since_epoch(), 1900ms);
  EXPECT_EQ(logged.load(), 2);
  EXPECT_EQ(clicker->clicks(), 2);
}

TEST_F(AutoClickerTest, WaitsAndPausesAsTimed) {
  PopupSpec s;
  s.uia_ok_button = false;  // the OK search waits its full 0.5 s
  s.win32_ok_child = true;
  s.closes_on_posted_click = true;
  Popup p = desk->add_log_qso_popup(s);
  std::vector<std::chrono::nanoseconds> logged_at;
  AutoClicker clicker(
      log.sink(), [&] { logged_at.push_back(clock->elapsed()); }, desk->backend(), clock);
  clicker.start();
  ASSERT_TRUE(clock->run_for(3s));
  clicker.stop();
  const auto actions = desk->actions();
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].what, "foreground " + std::to_string(p.hwnd));
  EXPECT_EQ(actions[0].at.time_since_epoch(), 500ms);
  EXPECT_EQ(actions[1].at.time_since_epoch(), 600ms);  // after the 0.1 s foreground settle
  EXPECT_EQ(actions[2].at.time_since_epoch(), 650ms);  // 0.05 s press-to-release
  // Gone test 0.4 s later, then 0.5 s before the CQ caller hears of it.
  EXPECT_EQ(logged_at, std::vector<std::chrono::nanoseconds>{1550ms});
}

const std::string NO_STRATEGY_BACKOFF =
    "⚠ Log QSO pop-up not confirmed after 3 attempts: no strategy closed it. Trying again less often (every 1.5 s, "
    "slowing to every 30 s).";

TEST_F(AutoClickerTest, AResistingPopupIsAttemptedOnEveryPassThenLessOften) {
  Popup p = desk->add_log_qso_popup(spec([](PopupSpec& s) { s.uia_ok_button = false; }));
  auto clicker = make();
  clicker->start();
  // An attempt: 0.5 s OK search, 0.55 s Enter strategy; then the 0.5 s pause. Attempts at 0, 1.55
  // and 3.1 s; the third ends at 4.15 s and the next waits 1.5 s, to 5.65 s; the fourth ends at
  // 6.7 s and the fifth would wait 3 s.
  ASSERT_TRUE(clock->run_for(7s));
  clicker->stop();
  const std::vector<std::string> one{matched(p), NO_UIA_OK, NO_WIN32_OK, all_failed(p, true)};
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) {
    expected.insert(expected.end(), one.begin(), one.end());
    if (i == 2) expected.push_back(NO_STRATEGY_BACKOFF);
  }
  EXPECT_EQ(clicker_lines(), expected);
  std::vector<std::chrono::nanoseconds> keys;
  for (const auto& a : desk->actions()) {
    if (a.what == "key 13 0 0") keys.push_back(a.at.time_since_epoch());
  }
  EXPECT_EQ(keys, (std::vector<std::chrono::nanoseconds>{600ms, 2150ms, 3700ms, 6250ms}));
  EXPECT_EQ(clicker->clicks(), 0);
  EXPECT_EQ(logged.load(), 0);
}

TEST_F(AutoClickerTest, NoGapAfterAFailedAttemptUntilTheBackOff) {
  // Without UI Automation an attempt on a Qt pop-up takes 0.55 s, so passes come every 1.05 s, well
  // inside the 1.5 s that only a success imposes; after the third failure the back-off begins.
  Popup p = desk->add_log_qso_popup();
  auto clicker = make(true, false);
  clicker->start();
  ASSERT_TRUE(clock->run_for(4200ms));
  clicker->stop();
  std::vector<std::chrono::nanoseconds> attempts;
  for (const auto& a : desk->actions()) {
    if (a.what == "foreground " + std::to_string(p.hwnd)) attempts.push_back(a.at.time_since_epoch());
  }
  EXPECT_EQ(attempts, (std::vector<std::chrono::nanoseconds>{0ms, 1050ms, 2100ms, 4150ms}));
  const auto lines = clicker_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), all_failed(p, false)), 3);  // the 4th is under way
}

TEST_F(AutoClickerTest, KeysNeverReachTheOperatorsWindowWhileThePopupIsNotForeground) {
  // The operator types in another program; the system refuses the pop-up the foreground and says
  // it did as asked. No Enter may reach the operator's window, the attempts back off (doubling up to
  // 30 s) with one line that says why, and once the pop-up can come forward it is confirmed.
  std::vector<std::uint8_t> operator_keys;
  const WindowHandle editor = desk->add_window("Notes - typing a letter");
  {
    auto lock = desk->lock();
    desk->window(editor).on_key = [&](std::uint8_t vk, std::uint32_t) { operator_keys.push_back(vk); };
  }
  desk->set_foreground(editor);
  desk->refuse_foreground(true, true);
  Popup p = desk->add_log_qso_popup(spec([](PopupSpec& s) { s.closes_on_enter = true; }));
  auto clicker = make(true, false);
  clicker->start();
  // An attempt ends after the 0.1 s foreground settle; passes follow 0.5 s later. Attempts at 0,
  // 0.6, 1.2; then waits of 1.5, 3, 6, 12, 24, 30, 30 s after each attempt's end.
  ASSERT_TRUE(clock->run_for(110s));
  std::vector<std::chrono::nanoseconds> attempts;
  for (const auto& a : desk->actions()) {
    EXPECT_NE(a.what.substr(0, 4), "key ") << a.what;
    if (a.what == "foreground " + std::to_string(p.hwnd)) attempts.push_back(a.at.time_since_epoch());
  }
  EXPECT_EQ(attempts, (std::vector<std::chrono::nanoseconds>{0ms, 600ms, 1200ms, 2800ms, 5900ms, 12000ms,
                                                              24100ms, 48200ms, 78300ms, 108400ms}));
  EXPECT_TRUE(operator_keys.empty());
  const auto lines = clicker_lines();
  const std::string why = "⚠ Log QSO pop-up not confirmed after 3 attempts: it could not be made the foreground "
                          "window (the keyboard stayed with window " +
                          std::to_string(editor) +
                          "), so no key was sent to it. Trying again less often (every 1.5 s, slowing to every 30 s).";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), why), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), all_failed(p, false)), 10);

  desk->refuse_foreground(false);
  ASSERT_TRUE(clock->run_for(31s));
  clicker->stop();
  EXPECT_FALSE(desk->exists(p.hwnd));
  EXPECT_EQ(clicker->clicks(), 1);
  EXPECT_EQ(clicker_lines().back(), "✅ Log QSO auto-confirmed via Win32-ENTER (1 total)");
  EXPECT_TRUE(operator_keys.empty());
}

// The OK button without Invoke, and a window on top of it: no click is sent (it would land in
// that window), the reason goes to the feed, and the Win32 strategies follow.
TEST_F(AutoClickerTest, ARefusedUiaClickIsSaidAndTheWin32StrategiesFollow) {
  Popup p = desk->add_log_qso_popup(spec([](PopupSpec& s) {
    s.ok_invoke = false;
    s.closes_on_uia_click = true;
    s.closes_on_enter = true;
  }));
  const std::string covered = "the point (250, 259) of the control is covered by window 7 'Notes' (class Notepad)";
  {
    auto lock = desk->lock();
    p.ok_button->click_refused = covered;
  }
  desk->set_foreground(p.hwnd);
  auto clicker = make();
  clicker->start();
  ASSERT_TRUE(clock->run_for(2s));
  clicker->stop();
  EXPECT_EQ(clicker_lines(), (std::vector<std::string>{matched(p), "⚠ UIA: no click on OK: " + covered, NO_WIN32_OK,
                                                      "✅ Log QSO auto-confirmed via Win32-ENTER (1 total)"}));
  const auto actions = desk->action_texts();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "click OK"), 0);
}

TEST_F(AutoClickerTest, AForegroundChangeEndsTheBackOffWait) {
  // The operator types in another program, so the pop-up cannot come forward and the attempts back
  // off. When the operator switches to another window (here the engine's), the pop-up is attempted
  // at the next pass, not after the wait that had built up; a failure then restarts the back-off at
  // its first step, and the back-off line is not repeated.
  const WindowHandle editor = desk->add_window("Notes - typing a letter");
  const WindowHandle engine = desk->add_window("WSJT-X   v2.6.1   by K1JT et al.");
  desk->set_foreground(editor);
  desk->refuse_foreground(true, true);
  Popup p = desk->add_log_qso_popup(spec([](PopupSpec& s) { s.closes_on_enter = true; }));
  auto clicker = make(true, false);
  clicker->start();
  // Attempts at 0, 0.6, 1.2, 2.8, 5.9 and 12.0 s; the next would wait until 24.1 s.
  ASSERT_TRUE(clock->run_for(13s));
  desk->set_foreground(engine);  // still refused for the pop-up
  const auto switched = clock->elapsed();
  ASSERT_TRUE(clock->run_for(3s));
  std::vector<std::chrono::nanoseconds> after;
  for (const auto& a : desk->actions()) {
    if (a.what == "foreground " + std::to_string(p.hwnd) && a.at.time_since_epoch() > switched) {
      after.push_back(a.at.time_since_epoch() - switched);
    }
  }
  // At the next pass (within 0.5 s), then 1.5 s after that attempt's end.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_LE(after[0], 500ms);
  EXPECT_EQ(after[1] - after[0], 1600ms);
  const auto lines = clicker_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("less often") != std::string::npos; }), 1);

  // And once the system lets the pop-up come forward, a switch confirms it at once.
  desk->refuse_foreground(false);
  desk->set_foreground(editor);
  ASSERT_TRUE(clock->run_for(1s));
  clicker->stop();
  EXPECT_FALSE(desk->exists(p.hwnd));
  EXPECT_EQ(clicker->clicks(), 1);
}

TEST_F(AutoClickerTest, TheBackOffEndsWhenThePopupIsGone) {
  Popup p = desk->add_log_qso_popup();
  auto clicker = make(true, false);
  clicker->start();
  ASSERT_TRUE(clock->run_for(3s));  // three failures: the back-off has begun
  desk->close_window(p.hwnd);       // the operator confirms it by hand
  ASSERT_TRUE(clock->run_for(1s));
  Popup next = desk->add_log_qso_popup(spec([](PopupSpec& s) { s.closes_on_enter = true; }));
  const auto added = clock->elapsed();
  ASSERT_TRUE(clock->run_for(1s));
  clicker->stop();
  EXPECT_FALSE(desk->exists(next.hwnd));
  // Attempted at the next pass, not after a back-off carried over from the old pop-up.
  const auto actions = desk->actions();
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back().what, "key 13 0 2");
  EXPECT_LE(actions.back().at.time_since_epoch() - added, 700ms);
}

TEST_F(AutoClickerTest, WithoutWin32OnlyWarns) {
  desk->add_log_qso_popup(spec([](PopupSpec& s) { s.closes_on_invoke = true; }));
  auto clicker = make(false, true);
  clicker->start();
  EXPECT_EQ(log.lines(), (std::vector<fake::EventLog::Line>{{"warning", "⚠ Win32 window API not available"}}));
  EXPECT_FALSE(clicker->running());
  EXPECT_TRUE(clock->settle(0));
  EXPECT_EQ(desk->com_initialized(), 0);
}

TEST_F(AutoClickerTest, ComFailureIsReportedOnlyWithUiaAndTheLoopGoesOn) {
  for (bool uia : {true, false}) {
    SCOPED_TRACE(uia);
    ClickerFixture f;
    f.desk->fail_com_initialize("CO_E_NOTINITIALIZED");
    f.desk->add_log_qso_popup(spec([](PopupSpec& s) { s.closes_on_enter = true; }));
    auto clicker = f.make(true, uia);
    clicker->start();
    ASSERT_TRUE(f.clock->run_for(3s));
    clicker->stop();
    const auto lines = f.clicker_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front() == "⚠ CoInitialize failed (UIA may not work): CO_E_NOTINITIALIZED", uia);
    EXPECT_EQ(lines.back(), "✅ Log QSO auto-confirmed via Win32-ENTER (1 total)");
    EXPECT_EQ(f.desk->com_uninitialized(), 0);  // never initialised, so never uninitialised
  }
}

TEST_F(AutoClickerTest, AFailureInAPassIsReportedAndTheNextPassFollows) {
  Popup p = desk->add_log_qso_popup(spec([](PopupSpec& s) { s.closes_on_invoke = true; }));
  std::atomic<int> refusals{1};
  auto sink = log.sink();
  AutoClicker clicker(
      [&](std::string_view tag, std::string_view message) {
        if (message.starts_with("🎯") && refusals.fetch_sub(1) > 0) throw std::runtime_error("feed refused");
        sink(tag, message);
      },
      [] { throw std::runtime_error("CQ caller broke"); }, desk->backend(), clock);
  clicker.start();
  ASSERT_TRUE(clock->run_for(3s));
  clicker.stop();
  EXPECT_EQ(clicker_lines(), (std::vector<std::string>{"⚠ _watch_loop exception: feed refused", matched(p),
                                                        "✅ Log QSO auto-confirmed via UIA (1 total)"}));
  // The failing on_qso_logged was ignored and the loop kept its rhythm; after the stop it ends at
  // its next wake-up and gives COM back.
  clock->advance(1s);
  ASSERT_TRUE(clock->settle(0));
  EXPECT_EQ(desk->com_initialized(), 1);
  EXPECT_TRUE(fake::eventually([&] { return desk->com_uninitialized() == 1; }));
}

}  // namespace
}  // namespace corvath::desktop
