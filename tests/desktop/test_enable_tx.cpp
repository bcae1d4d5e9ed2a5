// The Enable Tx box (reading, setting with its three methods), the automation tree walk and the
// diagnostic file, on the scripted desktop. Single-threaded: every wait simply moves the clock on.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/enable_tx.hpp"
#include "desktop/uia_diagnostic.hpp"
#include "desktop/uia_tree_walk.hpp"
#include "fake_desktop.hpp"
#include "platform/user_paths.hpp"
#include "support/temp_env.hpp"

namespace corvath::desktop {
namespace {

using namespace std::chrono_literals;
using fake::EngineSpec;
using fake::EngineWindow;
using fake::FakeDesktop;

struct Desk {
  std::shared_ptr<platform::ManualClock> clock = [] {
    auto c = std::make_shared<platform::ManualClock>();
    c->set_auto_advance(true);
    return c;
  }();
  std::shared_ptr<FakeDesktop> desk = FakeDesktop::create(clock);
  std::chrono::nanoseconds elapsed() const { return clock->steady_now().time_since_epoch(); }
};

EngineSpec engine(std::function<void(EngineSpec&)> edit) {
  EngineSpec s;
  edit(s);
  return s;
}

struct SetCase {
  const char* label;
  std::optional<EngineSpec> engine;  // none: no engine running
  bool request = true;
  std::set<std::string> box_faults;
  EnableTxResult expected;
  std::vector<std::string> actions;  // "$B" = the box's own window
  std::optional<bool> final_state;
  std::chrono::milliseconds waited{0};  // clock time spent in the methods' pauses
};

const SetCase SET_CASES[] = {
    {"no_engine", std::nullopt, true, {}, {false, "no-window"}, {}, std::nullopt, 400ms},
    {"no_checkbox", engine([](EngineSpec& s) { s.has_checkbox = false; }), true, {}, {false, "no-checkbox"}, {},
     std::nullopt, 300ms},
    {"already_on", engine([](EngineSpec& s) { s.on = true; }), true, {}, {true, "already-set"}, {}, true, 0ms},
    {"already_off", engine([](EngineSpec&) {}), false, {}, {true, "already-set"}, {}, false, 0ms},
    {"click", engine([](EngineSpec&) {}), true, {}, {true, "uia-click"}, {"click Enable Tx"}, true, 500ms},
    {"click_switches_off", engine([](EngineSpec& s) { s.on = true; }), false, {}, {true, "uia-click"},
     {"click Enable Tx"}, false, 500ms},
    {"posted_messages",
     engine([](EngineSpec& s) {
       s.click_toggles = false;
       s.checkbox_hwnd = true;
     }),
     true, {}, {true, "win32-postmessage"},
     {"click Enable Tx", "post $B WM_LBUTTONDOWN 1 0", "post $B WM_LBUTTONUP 0 0"}, true, 1050ms},
    {"no_handle_toggle_pattern", engine([](EngineSpec& s) { s.click_toggles = false; }), true, {},
     {true, "toggle-pattern-WARNING"}, {"click Enable Tx", "toggle Enable Tx"}, true, 900ms},
    {"failing_click_then_toggle", engine([](EngineSpec&) {}), true, {"click"}, {true, "toggle-pattern-WARNING"},
     {"click Enable Tx", "toggle Enable Tx"}, true, 400ms},
    {"nothing_works",
     engine([](EngineSpec& s) {
       s.click_toggles = false;
       s.checkbox_hwnd = true;
       s.post_toggles = false;
       s.toggle_works = false;
     }),
     true, {}, {false, "all-failed"},
     {"click Enable Tx", "post $B WM_LBUTTONDOWN 1 0", "post $B WM_LBUTTONUP 0 0", "toggle Enable Tx"}, false,
     1450ms},
    {"no_toggle_pattern_read_by_selection",
     engine([](EngineSpec& s) {
       s.toggle_pattern = false;
       s.selection_pattern = true;
     }),
     true, {}, {true, "uia-click"}, {"click Enable Tx"}, true, 500ms},
    {"unreadable_box_tries_every_method",
     engine([](EngineSpec& s) {
       s.click_toggles = false;
       s.toggle_works = false;
       s.selection_pattern = true;
     }),
     true, {"toggle_state", "is_selected"}, {false, "all-failed"}, {"click Enable Tx", "toggle Enable Tx"}, false,
     900ms},
};

class SetEnableTxTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetEnableTxTest, MethodsInOrder) {
  const SetCase& c = GetParam();
  Desk d;
  std::optional<EngineWindow> e;
  if (c.engine) {
    e = d.desk->add_engine_main_window(*c.engine);
    auto lock = d.desk->lock();
    if (e->enable_tx) e->enable_tx->failing = c.box_faults;
  }
  EXPECT_EQ(set_wsjtx_enable_tx(c.request, *d.desk->backend(), d.clock), c.expected);
  std::vector<std::string> actions;
  for (std::string a : c.actions) {
    if (auto at = a.find("$B"); at != std::string::npos) a.replace(at, 2, std::to_string(e->enable_tx_hwnd));
    actions.push_back(a);
  }
  EXPECT_EQ(d.desk->action_texts(), actions);
  if (e) {
    EXPECT_EQ(d.desk->enable_tx_on(*e), c.final_state);
  }
  EXPECT_EQ(d.elapsed(), c.waited);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetEnableTxTest, ::testing::ValuesIn(SET_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SetEnableTx, AFailureOutsideTheMethodsNamesItsKind) {
  Desk d;
  EngineWindow e = d.desk->add_engine_main_window();
  {
    auto lock = d.desk->lock();
    e.window->kids.front()->failing.insert("children");  // the box search cannot list the window
  }
  EXPECT_EQ(set_wsjtx_enable_tx(true, *d.desk->backend(), d.clock), (EnableTxResult{false, "exception:runtime_error"}));
  EXPECT_EQ(get_wsjtx_enable_tx_state(*d.desk->backend(), d.clock), std::nullopt);
}

// A window on top of the box: the click is not sent (it would land in that window); the methods
// after it still run, and the result says why the click was left out.
TEST(SetEnableTx, ARefusedClickIsNotSentAndSaysWhy) {
  const std::string covered = "the point (294, 347) of the control is covered by window 9 'Notes' (class Notepad)";
  for (const bool post_works : {true, false}) {
    Desk d;
    EngineWindow e = d.desk->add_engine_main_window(engine([&](EngineSpec& s) {
      s.checkbox_hwnd = true;
      s.post_toggles = post_works;
      s.toggle_works = false;
    }));
    {
      auto lock = d.desk->lock();
      e.enable_tx->click_refused = covered;
    }
    const EnableTxResult r = set_wsjtx_enable_tx(true, *d.desk->backend(), d.clock);
    EXPECT_EQ(r, post_works ? EnableTxResult(true, "win32-postmessage", covered)
                            : EnableTxResult(false, "all-failed", covered));
    const auto actions = d.desk->action_texts();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "click Enable Tx"), 0);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "click refused Enable Tx"), 1);
  }
}

TEST(SetEnableTx, TheBoxIsLookedForFourLevelsDeep) {
  for (int depth : {4, 5}) {
    SCOPED_TRACE(depth);
    Desk d;
    WindowHandle h = d.desk->add_window("JTDX v2.2.159");
    auto parent = d.desk->attach_element(h, ControlType::Window, "JTDX v2.2.159");
    for (int level = 1; level < depth; ++level) parent = parent->add(ControlType::Pane, "");
    auto box = parent->add(ControlType::CheckBox, "Enable Tx");
    box->offers_toggle = true;
    box->on_click = [](fake::FakeElement& b) { b.state = ToggleState::On; };
    EXPECT_EQ(set_wsjtx_enable_tx(true, *d.desk->backend(), d.clock).method, depth == 4 ? "uia-click" : "no-checkbox");
  }
}

// MSHV has no Enable Tx box: its push button reads "AUTO IS OFF" and, once clicked, "AUTO IS ON".
// It is found once and used again while it still carries one of the two labels.
TEST(SetEnableTx, MshvIsSwitchedByItsAutoButton) {
  Desk d;
  WindowHandle h = d.desk->add_window("MSHV 14 MHz version 2.76.7");
  auto main_window = d.desk->attach_element(h, ControlType::Window, "MSHV 14 MHz version 2.76.7");
  auto panel = main_window->add(ControlType::Pane, "")->add(ControlType::Pane, "");
  // A box of that name elsewhere in MSHV's window is not its transmit switch.
  panel->add(ControlType::CheckBox, "Enable Tx")->offers_toggle = true;
  auto button = panel->add(ControlType::Button, "AUTO IS OFF");
  button->offers_toggle = true;  // a state that says nothing: the label does
  int clicks = 0;
  button->on_click = [&](fake::FakeElement& b) {
    ++clicks;
    b.label = b.label == "AUTO IS OFF" ? "AUTO IS ON" : "AUTO IS OFF";
  };
  auto backend = d.desk->backend();
  EXPECT_EQ(get_wsjtx_enable_tx_state(*backend, d.clock), std::optional<bool>(false));
  EXPECT_EQ(set_wsjtx_enable_tx(true, *backend, d.clock), (EnableTxResult{true, "uia-click"}));
  EXPECT_EQ(get_wsjtx_enable_tx_state(*backend, d.clock), std::optional<bool>(true));
  EXPECT_EQ(set_wsjtx_enable_tx(true, *backend, d.clock), (EnableTxResult{true, "already-set"}));
  EXPECT_EQ(set_wsjtx_enable_tx(false, *backend, d.clock), (EnableTxResult{true, "uia-click"}));
  EXPECT_EQ(clicks, 2);

  // A click that changes nothing: no Toggle pattern for a push button, so all failed.
  {
    auto lock = d.desk->lock();
    button->on_click = [](fake::FakeElement&) {};
  }
  EXPECT_EQ(set_wsjtx_enable_tx(true, *backend, d.clock), (EnableTxResult{false, "all-failed"}));
  const auto actions = d.desk->action_texts();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "toggle AUTO IS OFF"), 0);

  // The button gone (the kept one answers with another label): looked for again, and without it
  // the state is unreadable.
  {
    auto lock = d.desk->lock();
    button->label = "TUNE";
  }
  EXPECT_EQ(get_wsjtx_enable_tx_state(*backend, d.clock), std::nullopt);
  EXPECT_EQ(set_wsjtx_enable_tx(true, *backend, d.clock).method, "no-checkbox");
  {
    auto lock = d.desk->lock();
    panel->add(ControlType::Button, "AUTO IS ON");
  }
  EXPECT_EQ(get_wsjtx_enable_tx_state(*backend, d.clock), std::optional<bool>(true));
}

TEST(GetEnableTx, ReadsToggleThenSelection) {
  struct ReadCase {
    const char* label;
    std::function<void(fake::FakeElement&)> edit;
    std::optional<bool> expected;
  };
  const ReadCase cases[] = {
      {"toggle_on", [](fake::FakeElement& b) { b.state = ToggleState::On; }, true},
      {"toggle_off", [](fake::FakeElement& b) { b.state = ToggleState::Off; }, false},
      {"indeterminate", [](fake::FakeElement& b) { b.state = ToggleState::Indeterminate; }, false},
      {"toggle_fails_selection_on",
       [](fake::FakeElement& b) {
         b.failing.insert("toggle_state");
         b.offers_selection = true;
         b.selected = true;
       },
       true},
      {"no_patterns", [](fake::FakeElement& b) { b.offers_toggle = false; }, false},
      {"both_fail",
       [](fake::FakeElement& b) {
         b.failing = {"toggle_pattern", "selection_item_pattern"};
       },
       std::nullopt},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.label);
    Desk d;
    EngineWindow e = d.desk->add_engine_main_window();
    {
      auto lock = d.desk->lock();
      c.edit(*e.enable_tx);
    }
    EXPECT_EQ(get_wsjtx_enable_tx_state(*d.desk->backend(), d.clock), c.expected);
    EXPECT_EQ(get_wsjtx_enable_tx_state(*d.desk->backend(true, false), d.clock), std::nullopt);
  }
  Desk none;
  EXPECT_EQ(get_wsjtx_enable_tx_state(*none.desk->backend(), none.clock), std::nullopt);
  EXPECT_EQ(get_wsjtx_enable_tx_state(*none_backend(), none.clock), std::nullopt);
  EXPECT_EQ(set_wsjtx_enable_tx(true, *none_backend(), none.clock), (EnableTxResult{false, "no-window"}));
}

// A small engine window whose every row is known.
struct SmallTree {
  Desk d;
  fake::FakeElementPtr window, a, a1, broken, b;
  SmallTree() {
    WindowHandle h = d.desk->add_window("JTDX  v2.2.159");
    window = d.desk->attach_element(h, ControlType::Window, "JTDX  v2.2.159");
    window->auto_id = "MainWindow";
    a = window->add(ControlType::Pane, "");
    a1 = a->add(ControlType::CheckBox, "Enable Tx");
    a1->auto_id = "autoButton";
    broken = a->add(ControlType::Button, "Halt Tx");
    broken->failing.insert("name");
    broken->add(ControlType::Text, "never listed");
    b = window->add(ControlType::Text, std::string(60, 'x'));
    b->type_name.clear();
    b->failing.insert("automation_id");
  }
};

std::vector<TreeRow> collect(UiaTreeWalk walk) {
  std::vector<TreeRow> rows;
  while (auto row = walk.next()) rows.push_back(*row);
  return rows;
}

TEST(TreeWalk, PreOrderWithDepthsAndFailuresAsRows) {
  SmallTree t;
  EXPECT_EQ(collect(walk_wsjtx_uia_tree(5, t.d.desk->backend(), t.d.clock)),
            (std::vector<TreeRow>{{0, "WindowControl", "JTDX  v2.2.159", "MainWindow"},
                                  {1, "PaneControl", "", ""},
                                  {2, "CheckBoxControl", "Enable Tx", "autoButton"},
                                  {2, "EXCEPTION", "fake name failed", ""},
                                  {1, "?", std::string(60, 'x'), ""}}));
  EXPECT_EQ(collect(walk_wsjtx_uia_tree(1, t.d.desk->backend(), t.d.clock)).size(), 3u);
  {
    auto lock = t.d.desk->lock();
    t.a->failing.insert("children");
  }
  EXPECT_EQ(collect(walk_wsjtx_uia_tree(5, t.d.desk->backend(), t.d.clock)).size(), 3u);
}

TEST(TreeWalk, SingleErrorRowWithoutUiaOrWindow) {
  Desk d;
  EXPECT_EQ(collect(walk_wsjtx_uia_tree(5, d.desk->backend(), d.clock)),
            (std::vector<TreeRow>{
                {0, "ERROR", "WSJT-X main window not found (is WSJT-X running and visible?)", ""}}));
  d.desk->add_engine_main_window();
  EXPECT_EQ(collect(walk_wsjtx_uia_tree(5, d.desk->backend(true, false), d.clock)),
            (std::vector<TreeRow>{{0, "ERROR", UIA_UNAVAILABLE_ROW_TEXT, ""}}));
}

TEST(Diagnostic, TimestampForm) {
  using namespace std::chrono;
  const auto base = sys_days{2025y / 1 / 2} + 3h + 4min + 5s;
  EXPECT_EQ(iso_utc_timestamp(base + 678901us), "2025-01-02T03:04:05.678901+00:00");
  EXPECT_EQ(iso_utc_timestamp(base), "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(iso_utc_timestamp(base + 1us), "2025-01-02T03:04:05.000001+00:00");
}

std::string lines_joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string rule() {
  std::string r;
  for (int i = 0; i < 72; ++i) r += "─";
  return r;
}

TEST(Diagnostic, WritesTheTreeAsText) {
  SmallTree t;
  t.a1->label = "Énable Tx";  // non-ASCII names pad by characters
  auto deep = t.a1;
  for (int depth = 3; depth <= 7; ++depth) deep = deep->add(ControlType::Group, "level " + std::to_string(depth));
  ::corvath::testing::TempDir dir;
  // A user folder with non-ASCII letters: the file is made there and named in UTF-8.
  const auto file = ::corvath::platform::path_from_utf8(::corvath::platform::path_to_utf8(dir.path()) +
                                                        "/Zoë Ärger/CorvathLumora/wsjtx_uia_tree.txt");
  const DiagnosticResult r = write_wsjtx_diagnostic(file, "JTDX", "1.0.77", t.d.desk->backend(), t.d.clock);
  ASSERT_TRUE(r.ok) << r.info;
  EXPECT_EQ(r.count, 9);
  EXPECT_EQ(r.info, ::corvath::platform::path_to_utf8(dir.path()) + "/Zoë Ärger/CorvathLumora/wsjtx_uia_tree.txt");
  const std::string pad44(44, ' ');
  EXPECT_EQ(::corvath::testing::read_file(file),
            lines_joined({
                "JTDX UIA tree diagnostic",
                "Generated: 2026-01-01T00:00:00+00:00",
                "Corvath v1.0.77",
                "",
                "Format: <depth> | <ControlType> | <Name> | <AutomationId>",
                rule(),
                " 0 | WindowControl  | JTDX  v2.2.159" + std::string(36, ' ') + " | MainWindow",
                " 1   | PaneControl    | <no name>" + std::string(41, ' ') + " | <no id>",
                " 2     | CheckBoxControl | Énable Tx" + std::string(41, ' ') + " | autoButton",
                " 3       | GroupControl   | level 3" + std::string(43, ' ') + " | <no id>",
                " 4         | GroupControl   | level 4" + std::string(43, ' ') + " | <no id>",
                " 5           | GroupControl   | level 5" + std::string(43, ' ') + " | <no id>",
                " 6             | GroupControl   | level 6" + std::string(43, ' ') + " | <no id>",
                " 2     | EXCEPTION      | fake name failed" + std::string(34, ' ') + " | <no id>",
                " 1   | ?              | " + std::string(50, 'x') + " | <no id>",
                "",
                "Total controls: 9",
            }));
}

TEST(Diagnostic, NoEngineGivesOneErrorRowAndNoUiaWritesNothing) {
  Desk d;
  ::corvath::testing::TempDir dir;
  const auto file = dir.path() / "wsjtx_uia_tree.txt";
  const DiagnosticResult r = write_wsjtx_diagnostic(file, "WSJT-X", "1.0.77", d.desk->backend(), d.clock);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.count, 1);
  const std::string text = ::corvath::testing::read_file(file);
  const std::string row =
      std::string(" 0 | ERROR          | ") + std::string(NO_MAIN_WINDOW_ROW_TEXT).substr(0, 50) + " | <no id>";
  EXPECT_NE(text.find("\n" + row + "\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n\nTotal controls: 1"));

  const auto other = dir.path() / "other.txt";
  const DiagnosticResult no_uia = write_wsjtx_diagnostic(other, "WSJT-X", "1.0.77", none_backend(), d.clock);
  EXPECT_FALSE(no_uia.ok);
  EXPECT_FALSE(std::filesystem::exists(other));

  // A folder in the way of the file: a failure with its text, not an exception.
  std::filesystem::create_directories(dir.path() / "blocked" / "wsjtx_uia_tree.txt");
  const DiagnosticResult blocked =
      write_wsjtx_diagnostic(dir.path() / "blocked" / "wsjtx_uia_tree.txt", "WSJT-X", "1.0.77", d.desk->backend(), d.clock);
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.count, 0);
  EXPECT_FALSE(blocked.info.empty());
}

TEST(Diagnostic, RunsOnItsOwnThreadAndReportsOnce) {
  Desk d;
  d.desk->add_engine_main_window();
  ::corvath::testing::TempDir dir;
  const auto file = dir.path() / "CorvathLumora" / "wsjtx_uia_tree.txt";
  std::mutex mutex;
  std::vector<DiagnosticResult> results;
  start_wsjtx_diagnostic(file, "WSJT-X", "1.0.77",
                         [&](const DiagnosticResult& r) {
                           std::lock_guard lock(mutex);
                           results.push_back(r);
                         },
                         d.desk->backend(), d.clock);
  ASSERT_TRUE(fake::eventually([&] {
    std::lock_guard lock(mutex);
    return !results.empty();
  }));
  std::lock_guard lock(mutex);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok);
  EXPECT_EQ(results[0].count, 8);  // the fake engine window's controls
  EXPECT_TRUE(::corvath::testing::read_file(file).ends_with("Total controls: 8"));
  EXPECT_TRUE(fake::eventually([&] { return d.desk->com_uninitialized() == 1; }));
}

}  // namespace
}  // namespace corvath::desktop
