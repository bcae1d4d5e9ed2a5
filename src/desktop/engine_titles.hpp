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

// Stands for the engine wherever none has been detected.
inline constexpr std::string_view DEFAULT_ENGINE_NAME = engine_link::DEFAULT_ENGINE_ADAPTER.NAME;

}  // namespace corvath::desktop
