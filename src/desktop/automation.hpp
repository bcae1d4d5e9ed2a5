#pragma once
// The engine program's controls, seen through an accessibility tree in the terms of Microsoft UI
// Automation: elements with a control type, a name and an automation id, their children, and the
// Invoke, Toggle and SelectionItem patterns. A backend implements this on a real automation client;
// the tests drive a scripted desktop of their own.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/window_system.hpp"
#include "platform/clock.hpp"

namespace corvath::desktop {

// The control types the desktop automation looks for (UI Automation's control type ids).
enum class ControlType : int {
  Unknown = 0,
  Button = 50000,
  CheckBox = 50002,
  Edit = 50004,
  Group = 50026,
  Pane = 50033,
  Text = 50020,
  Window = 50032,
};

enum class ToggleState : int { Off = 0, On = 1, Indeterminate = 2 };

class InvokePattern {
 public:
  virtual ~InvokePattern() = default;
  virtual void invoke() = 0;
};

class TogglePattern {
 public:
  virtual ~TogglePattern() = default;
  virtual ToggleState toggle_state() = 0;
  virtual void toggle() = 0;
};

class SelectionItemPattern {
 public:
  virtual ~SelectionItemPattern() = default;
  virtual bool is_selected() = 0;
};

// Thrown by AutomationElement::click() when it sent no click because the click could have reached
// another window than the control's: another window covers the point, or the control's window
// could not be made the active one. The text says which window was in the way.
class ClickRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AutomationElement;
using ElementPtr = std::shared_ptr<AutomationElement>;

// One control. Every call may throw (std::exception) when the client or the control refuses it.
class AutomationElement {
 public:
  virtual ~AutomationElement() = default;

  virtual ControlType control_type() = 0;
  // The client's own name for the control type (e.g. "ButtonControl"); empty when it has none.
  virtual std::string control_type_name() = 0;
  virtual std::string name() = 0;
  virtual std::string automation_id() = 0;
  // The control's own native window, 0 when it has none (Qt widgets mostly have none).
  virtual WindowHandle native_window_handle() = 0;
  // Direct children in the order the client lists them.
  virtual std::vector<ElementPtr> children() = 0;

  // The patterns, or null when the control does not offer them.
  virtual std::shared_ptr<InvokePattern> invoke_pattern() = 0;
  virtual std::shared_ptr<TogglePattern> toggle_pattern() = 0;
  virtual std::shared_ptr<SelectionItemPattern> selection_item_pattern() = 0;

  // A simulated mouse click at the control's centre: no pointer animation, no wait afterwards.
  // Sent only where it reaches the control's own window; otherwise ClickRefused.
  virtual void click() = 0;
};

// The automation client. A real backend sets the client's global search time-out to 0.5 s when it
// is created, which bounds every implicit lookup that is not given a wait of its own.
class Automation {
 public:
  virtual ~Automation() = default;
  // The element of a window handle, null when the client knows none.
  virtual ElementPtr element_from_handle(WindowHandle window) = 0;
  // The desktop: the parent of every top-level window.
  virtual ElementPtr root() = 0;
};

using AutomationPtr = std::shared_ptr<Automation>;

struct DescendantQuery {
  ControlType type = ControlType::Unknown;
  std::function<bool(const std::string& name)> name_matches;  // null matches any name
  // A further test of a control whose type and name match; null accepts it. May throw (a failure of
  // the client), which propagates like any other.
  std::function<bool(AutomationElement& element, const std::string& name)> accept;
  // Whether to search below a control (whatever its type); null searches below every control.
  std::function<bool(AutomationElement& element)> descend;
  int max_depth = 1;                                           // 1 = direct children only
  std::chrono::milliseconds wait{0};                           // keep searching this long
  std::chrono::milliseconds interval{100};                     // between searches
};

// The first descendant of `from` in tree order (depth first, pre-order, `from` itself excluded)
// within `max_depth` levels whose type and name match; the search is repeated every `interval`
// through `clock` until `wait` has passed. Null when none appeared. A failure of the client
// propagates.
ElementPtr find_descendant(const ElementPtr& from, const DescendantQuery& query, platform::Clock& clock);

}  // namespace corvath::desktop
