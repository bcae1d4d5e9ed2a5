#include "desktop/enable_tx.hpp"

#include "desktop/engine_windows.hpp"
#include "platform/text.hpp"

namespace corvath::desktop {

namespace {

using std::chrono::milliseconds;

// Null without a main window or without the box; a failure of the search propagates.
ElementPtr find_enable_tx(const ElementPtr& main_window, platform::Clock& clock) {
  DescendantQuery query;
  query.type = ControlType::CheckBox;
  query.name_matches = [](const std::string& name) { return name == "Enable Tx"; };
  query.max_depth = 4;
  query.wait = milliseconds{300};
  query.interval = milliseconds{100};
  return find_descendant(main_window, query, clock);
}

std::optional<bool> read_state(AutomationElement& box) {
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
    ElementPtr box = find_enable_tx(main_window, *clock);
    if (!box) return std::nullopt;
    return read_state(*box);
  } catch (...) {
    return std::nullopt;
  }
}

EnableTxResult set_wsjtx_enable_tx(bool on, const DesktopBackend& backend, const platform::ClockPtr& clock) {
  try {
    ElementPtr main_window = find_wsjtx_main_window(backend, clock);
    if (!main_window) return {false, "no-window"};
    ElementPtr box = find_enable_tx(main_window, *clock);
    if (!box) return {false, "no-checkbox"};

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
      if (auto toggle = box->toggle_pattern()) {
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
