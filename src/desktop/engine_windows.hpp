#pragma once
// Finding the engine program on the desktop: whether one runs (and which), and its main window's
// automation element, on which the Enable Tx control and the UI diagnostic rest.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/desktop_backend.hpp"
#include "platform/clock.hpp"

namespace corvath::desktop {

// The display name of the engine whose main window is among the top-level windows (the first one
// in the system's order decides), or nothing. Hidden and minimised main windows count. Nothing
// without the Win32 window functions.
std::optional<std::string> is_wsjtx_running(const DesktopBackend& backend = *desktop_backend());

// A Qt top-level window class ("Qt5QWindowIcon", "Qt5152QWindowIcon", ...).
bool is_qt_window_class(std::string_view window_class);

// Whether a top-level window is an engine's main window: its title is an engine title prefix
// followed by white space, it is none of the engine's other windows (no "Wide Graph", no "Log QSO"),
// and its window class, when known (not empty), is a Qt one.
bool is_engine_main_window(const std::string& title, const std::string& window_class);

// The first Window element, at most two levels below the desktop, that is an engine's main window
// (is_engine_main_window, with the class of the element's own window when it has one); looked for
// up to 0.4 s (every 0.1 s). Null when there is none, without UI Automation, or on any failure. Call
// on a thread that has initialised COM.
ElementPtr find_wsjtx_main_window(const DesktopBackend& backend = *desktop_backend(),
                                  const platform::ClockPtr& clock = platform::system_clock());

}  // namespace corvath::desktop
