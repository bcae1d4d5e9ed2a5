#include "desktop/enable_tx.hpp"

#include <mutex>

#include "desktop/engine_windows.hpp"
#include "engine_link/engine_adapters.hpp"
#include "platform/text.hpp"

namespace corvath::desktop {

namespace {

using std::chrono::milliseconds;

// MSHV has no "Enable Tx" box: its transmission is switched by the push button "AUTO IS OFF",
// which reads "AUTO IS ON" while it transmits (the message selected among Tx1 to Tx7, its CQ by
// default), and a click switches it like the operator's.
constexpr std::string_view MSHV_TX_OFF = "AUTO IS OFF";
constexpr std::string_view MSHV_TX_ON = "AUTO IS ON";

// The control that switches the engine's transmission: the "Enable Tx" check box, or MSHV's
// button.
struct TxSwitch {
  ElementPtr element;
  bool mshv_button = false;
  explicit operator bool() const { return element != nullptr; }
};

// MSHV's button once found: a walk of MSHV's tree takes half a minute on the accessibility bus (its
// decode lists show every cell), far longer than the CQ caller's poll. It is used again while it
// still answers with one of its two labels; otherwise it is looked for afresh.
struct CachedButton {
  const DesktopBackend* backend = nullptr;
  ElementPtr element;
};
std::mutex cache_mutex;
CachedButton& cached_button() {
  static CachedButton& cache = *new CachedButton();  // used by detached threads up to the exit
  return cache;
}

bool is_mshv_tx_label(const std::string& name) { return name == MSHV_TX_OFF || name == MSHV_TX_ON; }

// Nothing without the box or the button; a failure of the search propagates.
TxSwitch find_enable_tx(const DesktopBackend& backend, const ElementPtr& main_window, platform::Clock& clock) {
  DescendantQuery query;
  query.type = ControlType::CheckBox;
  query.name_matches = [](const std::string& name) { return name == "Enable Tx"; };
  query.max_depth = 4;
  query.wait = milliseconds{300};
  query.interval = milliseconds{100};
  // A walk of the engine's tree is slow (MSHV's has some 500 controls): one walk for the control
  // of the engine that owns the window.
  if (engine_link::MshvAdapter.matches_window_title(main_window->name())) {
    ElementPtr known;
    {
      std::lock_guard lock(cache_mutex);
      if (cached_button().backend == &backend) known = cached_button().element;
    }
    try {
      if (known && is_mshv_tx_label(known->name())) return {known, true};
    } catch (...) {
      // Gone (MSHV restarted): looked for again.
    }
    query.type = ControlType::Button;
    query.name_matches = is_mshv_tx_label;
    // Not into its decode lists, whose every cell is a control of its own.
    query.descend = [](AutomationElement& e) {
      if (e.control_type() != ControlType::Unknown) return true;
      const std::string kind = e.control_type_name();
      return kind != "table" && kind != "tree table" && kind != "list" && kind != "tree";
    };
    ElementPtr button = find_descendant(main_window, query, clock);
    std::lock_guard lock(cache_mutex);
    cached_button() = {&backend, button};
    if (button) return {button, true};
    return {};
  }
  if (ElementPtr box = find_descendant(main_window, query, clock)) return {box, false};
  return {};
}

std::optional<bool> read_state(const TxSwitch& tx) {
  AutomationElement& box = *tx.element;
  if (tx.mshv_button) {
    try {
      const std::string name = box.name();
      if (name == MSHV_TX_ON) return true;
      if (name == MSHV_TX_OFF) return false;
      return std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
  }
  try {
    if (auto toggle = box.toggle_pattern()) return toggle->toggle_state() == ToggleState::On;
  } catch (...) {
    // Fall through to the Selection pattern.
  }
  try {
    auto selection = box.selection_item_pattern();
    if (!selection) return false;
    return selection->is_selected();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<bool> get_wsjtx_enable_tx_state(const DesktopBackend& backend, const platform::ClockPtr& clock) {
  try {
    ElementPtr main_window = find_wsjtx_main_window(backend, clock);
    if (!main_window) return std::nullopt;
    const TxSwitch tx = find_enable_tx(backend, main_window, *clock);
    if (!tx) return std::nullopt;
    return read_state(tx);
  } catch (...) {
    return std::nullopt;
  }
}

EnableTxResult set_wsjtx_enable_tx(bool on, const DesktopBackend& backend, const platform::ClockPtr& clock) {
  try {
    ElementPtr main_window = find_wsjtx_main_window(backend, clock);
    if (!main_window) return {false, "no-window"};
    const TxSwitch tx = find_enable_tx(backend, main_window, *clock);
    if (!tx) return {false, "no-checkbox"};
    const ElementPtr& box = tx.element;

    auto reached = [&] { return get_wsjtx_enable_tx_state(backend, clock) == on; };
    if (reached()) return {true, "already-set"};

    std::string click_refused;
    try {
      box->click();
      clock->sleep_for(milliseconds{500});
      if (reached()) return {true, "uia-click"};
    } catch (const ClickRefused& refused) {
      click_refused = refused.what();
    } catch (...) {
    }

    try {
      const WindowHandle handle = box->native_window_handle();
      if (handle != 0 && backend.HAS_WIN32 && backend.windows) {
        backend.windows->post_message(handle, WM_LBUTTONDOWN, 1, 0);
        clock->sleep_for(milliseconds{50});
        backend.windows->post_message(handle, WM_LBUTTONUP, 0, 0);
        clock->sleep_for(milliseconds{500});
        if (reached()) return {true, "win32-postmessage", click_refused};
      }
    } catch (...) {
    }

    try {
      // A push button has no Toggle pattern of its own.
      if (auto toggle = tx.mshv_button ? nullptr : box->toggle_pattern()) {
        toggle->toggle();
        clock->sleep_for(milliseconds{400});
        if (reached()) return {true, "toggle-pattern-WARNING", click_refused};
      }
    } catch (...) {
    }

    return {false, "all-failed", click_refused};
  } catch (...) {
    return {false, "exception:" + platform::current_error_kind()};
  }
}

}  // namespace corvath::desktop
