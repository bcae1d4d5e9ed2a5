#pragma once
// A scripted desktop for the desktop automation: top-level and child windows, an automation tree,
// a Log QSO pop-up with its OK button and an engine main window with its "Enable Tx" check box.
// Each reacts to clicks, posted messages, keys and patterns as the test scripts it (or refuses to,
// or fails), and windows vanish on cue. Every action the program takes is logged with its time, so
// tests can check order and timing.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop_backend.hpp"
#include "platform/clock.hpp"
#include "platform/event_sink.hpp"

namespace corvath::desktop::fake {

using steady_time = platform::Clock::steady_time;

// Shared by the desktop and every element: one lock, the clock and the action log.
struct Core {
  platform::ClockPtr clock;
  mutable std::recursive_mutex mutex;
  struct Action {
    steady_time at;
    std::string what;
  };
  std::vector<Action> actions;
  void log(std::string what) { actions.push_back({clock->steady_now(), std::move(what)}); }
};

class FakeElement;
using FakeElementPtr = std::shared_ptr<FakeElement>;

// One control. Tests change its fields while holding FakeDesktop::lock().
class FakeElement final : public AutomationElement,
                          public InvokePattern,
                          public TogglePattern,
                          public SelectionItemPattern,
                          public std::enable_shared_from_this<FakeElement> {
 public:
  FakeElement(std::shared_ptr<Core> core, ControlType type, std::string name);

  ControlType type;
  std::string type_name;  // defaults from the type ("ButtonControl", ...)
  std::string label;      // its Name
  std::string auto_id;    // its AutomationId
  WindowHandle hwnd = 0;
  std::vector<FakeElementPtr> kids;
  bool offers_invoke = false;
  bool offers_toggle = false;
  bool offers_selection = false;
  ToggleState state = ToggleState::Off;
  bool selected = false;
  // Reactions to the program's actions.
  std::function<void(FakeElement&)> on_invoke, on_click, on_toggle;
  // Names of the calls that throw: "control_type", "control_type_name", "name", "automation_id",
  // "children", "invoke", "click", "toggle_state", "toggle", "is_selected", "invoke_pattern",
  // "toggle_pattern", "selection_item_pattern".
  std::set<std::string> failing;
  // When set, click() refuses with this text (another window covers the control).
  std::optional<std::string> click_refused;

  FakeElementPtr add(ControlType child_type, std::string child_name);

  ControlType control_type() override;
  std::string control_type_name() override;
  std::string name() override;
  std::string automation_id() override;
  WindowHandle native_window_handle() override;
  std::vector<ElementPtr> children() override;
  std::shared_ptr<InvokePattern> invoke_pattern() override;
  std::shared_ptr<TogglePattern> toggle_pattern() override;
  std::shared_ptr<SelectionItemPattern> selection_item_pattern() override;
  void click() override;
  void invoke() override;
  ToggleState toggle_state() override;
  void toggle() override;
  bool is_selected() override;

 private:
  void fail_if(const char* call) const;
  std::shared_ptr<Core> core_;
};

struct FakeWindow {
  WindowHandle hwnd = 0;
  WindowHandle parent = 0;  // 0: top-level
  std::string title;
  std::string window_class;  // GetClassName; empty: the window system names none
  bool visible = true;
  bool alive = true;
  std::optional<steady_time> closes_at;
  // "text", "class", "visible", "is_window", "post", "foreground": calls on this window that throw.
  std::set<std::string> failing;
  std::function<void(unsigned message, std::uintptr_t wparam, std::intptr_t lparam)> on_post;
  std::function<void(std::uint8_t vk, std::uint32_t flags)> on_key;  // while in the foreground
  FakeElementPtr element;                                             // its automation element
};

// The window class of every engine window here: a Qt 5.15.2 top-level window, as WSJT-X 2.6's.
inline constexpr const char* QT_WINDOW_CLASS = "Qt5152QWindowIcon";

struct PopupSpec {
  std::string title = "WSJT-X - Log QSO";
  bool visible = true;
  bool uia_element = true;    // the automation client knows the pop-up
  bool uia_ok_button = true;  // ... and finds an OK button in it
  std::string ok_name = "OK";  // the confirming button's name (MSHV's ADD TO LOG: "Add QSO")
  bool ok_invoke = true;      // the OK button offers Invoke
  bool win32_ok_child = false;
  std::string ok_child_text = "OK";
  // Which actions close it.
  bool closes_on_invoke = false;
  bool closes_on_uia_click = false;
  bool closes_on_posted_click = false;
  bool closes_on_enter = false;
  // When set, a closing action takes effect this much later.
  std::chrono::milliseconds close_delay{0};
};

struct Popup {
  WindowHandle hwnd = 0;
  WindowHandle ok_child = 0;
  FakeElementPtr element;
  FakeElementPtr ok_button;
};

struct EngineSpec {
  std::string title = "WSJT-X   v2.6.1   by K1JT et al.";
  bool has_checkbox = true;
  bool on = false;
  bool checkbox_hwnd = false;  // the box has a native window of its own
  bool click_toggles = true;   // a simulated click flips it
  bool post_toggles = true;    // posted mouse messages flip it
  bool toggle_pattern = true;  // offers the Toggle pattern
  bool toggle_works = true;    // ... and Toggle flips it
  bool selection_pattern = false;
};

struct EngineWindow {
  WindowHandle hwnd = 0;
  FakeElementPtr window;
  FakeElementPtr enable_tx;  // null without a box
  WindowHandle enable_tx_hwnd = 0;
};

class FakeDesktop : public std::enable_shared_from_this<FakeDesktop> {
 public:
  static std::shared_ptr<FakeDesktop> create(platform::ClockPtr clock);
  explicit FakeDesktop(platform::ClockPtr clock);

  // A backend on this desktop with the given capabilities.
  DesktopBackendPtr backend(bool win32 = true, bool uia = true);

  std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(core_->mutex); }

  // Windows, in enumeration order (new ones come last).
  WindowHandle add_window(std::string title, bool visible = true, WindowHandle parent = 0);
  FakeWindow& window(WindowHandle hwnd);  // hold lock() while using it
  void close_window(WindowHandle hwnd);
  void close_window_after(WindowHandle hwnd, std::chrono::milliseconds delay);
  bool exists(WindowHandle hwnd) const;
  WindowHandle foreground() const;
  // The operator (or the system) puts this window in the foreground.
  void set_foreground(WindowHandle hwnd);
  // SetForegroundWindow changes nothing while refused; it then returns `claims_success`.
  void refuse_foreground(bool refused, bool claims_success = false);
  // The enumeration throws after visiting this many windows.
  void fail_enumeration_after(std::optional<int> visited);

  // The automation tree.
  FakeElementPtr root() const { return root_; }
  FakeElementPtr attach_element(WindowHandle hwnd, ControlType type, std::string name);

  Popup add_log_qso_popup(const PopupSpec& spec = {});
  EngineWindow add_engine_main_window(const EngineSpec& spec = {});
  std::optional<bool> enable_tx_on(const EngineWindow& engine) const;
  void set_enable_tx(const EngineWindow& engine, bool on);

  // COM for the loop threads.
  void fail_com_initialize(std::optional<std::string> error);
  int com_initialized() const;
  int com_uninitialized() const;

  std::vector<Core::Action> actions() const;
  std::vector<std::string> action_texts() const;
  void clear_actions();

  // Used by the backend adapters.
  void apply_due_locked();
  std::shared_ptr<Core> core() const { return core_; }

 private:
  friend class FakeWindowSystem;
  friend class FakeAutomation;
  friend class FakeCom;

  std::shared_ptr<Core> core_;
  FakeElementPtr root_;
  std::vector<FakeWindow> windows_;
  WindowHandle next_handle_ = 0x10010;
  WindowHandle foreground_ = 0;
  bool foreground_refused_ = false;
  bool refusal_claims_success_ = false;
  std::optional<int> fail_enum_after_;
  std::optional<std::string> com_failure_;
  int com_init_ = 0;
  int com_uninit_ = 0;
};

// Waits (in real time, bounded) until `condition` holds, for effects a finishing thread leaves
// after its last sleep.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds{10});

// Collects feed lines from any thread.
class EventLog {
 public:
  struct Line {
    std::string tag;
    std::string message;
    bool operator==(const Line&) const = default;
  };
  EventSink sink();
  std::vector<Line> lines() const;
  std::vector<std::string> messages() const;
  std::vector<std::string> messages_with_tag(std::string_view tag) const;
  void clear();

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<Line> lines;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace corvath::desktop::fake
