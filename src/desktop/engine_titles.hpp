#pragma once
// The engine adapter registry's window rules, in the terms the desktop automation uses.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_link/engine_adapters.hpp"

namespace corvath::desktop {

// The display name of the first engine whose main window title test accepts `title` (trimmed, begins
// with the engine's title prefix, contains neither "Wide Graph" nor "Log QSO"), or nothing.
std::optional<std::string> engine_name_for_window_title(std::string_view title);

// The main window title prefixes in registry order.
std::vector<std::string> engine_window_title_prefixes();

// The title suffix of every engine's Log QSO pop-up.
inline constexpr std::string_view POPUP_TITLE_SUFFIX = engine_link::DEFAULT_ENGINE_ADAPTER.POPUP_TITLE_SUFFIX;

// A pop-up that asks the operator to log a finished contact, and what confirms it.
struct LogPopup {
  std::string_view confirm_button;  // the name of the button that logs the contact
  bool enter_confirms;              // whether the Enter key presses that button
};

// MSHV asks with a dialog of its own, "ADD TO LOG" ("Add QSO" / "Cancel"), where WSJT-X and JTDX
// show a pop-up whose title ends with POPUP_TITLE_SUFFIX ("OK"). Its buttons are no default
// buttons: the Enter key goes to whichever has the focus, Cancel too, so it is not used there.
inline constexpr std::string_view MSHV_LOG_POPUP_TITLE = "ADD TO LOG";

// The log pop-up a top-level window title (trimmed) names, or nothing.
std::optional<LogPopup> log_popup_for_title(std::string_view title);

// MSHV's warning that a station about to be called is in its log already ("  MSHV Log Warning  ",
// OK / Cancel). It is modal and holds the station until the operator answers; it is a question for
// the operator, never confirmed automatically.
inline constexpr std::string_view MSHV_DUPLICATE_WARNING_TITLE = "MSHV Log Warning";
// Whether a top-level window title (trimmed) is that warning.
bool is_duplicate_warning_title(std::string_view title);

// Stands for the engine wherever none has been detected.
inline constexpr std::string_view DEFAULT_ENGINE_NAME = engine_link::DEFAULT_ENGINE_ADAPTER.NAME;

}  // namespace corvath::desktop
