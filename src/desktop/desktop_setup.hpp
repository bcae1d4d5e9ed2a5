#pragma once
// The setup check's words for the desktop the program runs on: on Linux they name X11, the
// accessibility bus (AT-SPI) and what the operator sets up; on Windows the Win32 window functions
// and UI Automation.

#include <optional>
#include <string>

#include "desktop/desktop_backend.hpp"
#include "platform/clock.hpp"

namespace corvath::desktop {

// True for the Linux backends (X11, or "none" because no X11 display opened).
bool is_linux_desktop(const DesktopBackend& backend);
// The setup issue shown when window access is missing (HAS_WIN32 false).
std::string window_access_issue(const DesktopBackend& backend);
// The ready summary's line about the automation client.
std::string automation_status_line(const DesktopBackend& backend);
struct SetupBox {
  std::string title;
  std::string body;
};
// The error box of the CQ button when the automation client is missing.
SetupBox cq_unavailable_box(const DesktopBackend& backend, const std::string& engine);
// The error box of the engine UI diagnostic when the automation client is missing.
SetupBox diagnostic_unavailable_box(const DesktopBackend& backend, const std::string& engine);

// On Linux with the accessibility bus: a warning when the FT8 program runs but is not on the bus
// (it was started without accessibility), with the one thing to do. Looks the window up (up to
// 0.4 s).
std::optional<std::string> engine_accessibility_warning(const DesktopBackend& backend,
                                                        const platform::ClockPtr& clock = platform::system_clock());

}  // namespace corvath::desktop
