#pragma once
// The engine's controls through the Linux accessibility tree (AT-SPI, libatspi), in the terms of
// the Automation interface: roles become control types (push button = Button, check box =
// CheckBox, frame and dialog = Window), the Press action is Invoke, and the checked state is the
// read-back of a check box.
//
// A check box is never switched through the accessibility Toggle action: WSJT-X flips the box's
// state for it but does not transmit, since it acts only on clicks. click() is a real XTest click
// at the control's centre, sent only after the control's window has been confirmed as the active
// one (or, when the control has no position, focus plus an XTest space).
//
// libatspi is not thread-safe: every call runs on one thread of this backend, and each caller waits
// for its answer at most CALL_TIMEOUT, so a hung or busy FT8 program (its GUI still starting blocks
// the bus for about 0.4 s) never holds a loop of the program for long.

#include <chrono>
#include <memory>
#include <string>

#include "desktop/automation.hpp"
#include "desktop/x11_window_system.hpp"

namespace corvath::desktop {

inline constexpr std::chrono::milliseconds ATSPI_CALL_TIMEOUT{1500};

// The automation client on the accessibility bus; null (with `error` set) when the bus does not
// answer. Keys and clicks go through `x11`.
AutomationPtr open_atspi_automation(X11WindowSystemPtr x11, std::string* error = nullptr);

}  // namespace corvath::desktop
