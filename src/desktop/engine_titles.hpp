#pragma once
// Which engine program owns a window title, from the engine adapter registry's title rules:
// WSJT-X, JTDX and MSHV, tried in that order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvath::desktop {

// The display name of the first engine whose main window title test accepts `title` (trimmed, begins
// with the engine's title prefix, contains neither "Wide Graph" nor "Log QSO"), or nothing.
std::optional<std::string> engine_name_for_window_title(std::string_view title);

// The main window title prefixes in registry order.
std::vector<std::string> engine_window_title_prefixes();

// The title suffix of every engine's Log QSO pop-up.
inline constexpr std::string_view POPUP_TITLE_SUFFIX = "Log QSO";

// Stands for the engine wherever none has been detected.
inline constexpr std::string_view DEFAULT_ENGINE_NAME = "WSJT-X";

}  // namespace corvath::desktop
