#pragma once
// The Win32 window functions as a WindowSystem (Windows builds only).

#include <optional>
#include <string>

#include "desktop/window_system.hpp"
#include "desktop/desktop_backend.hpp"

namespace corvath::desktop {

#ifdef _WIN32
// EnumWindows, EnumChildWindows, GetWindowTextW, IsWindow, IsWindowVisible, SetForegroundWindow,
// PostMessageW and keybd_event; texts converted between UTF-16 and UTF-8.
WindowSystemPtr make_win32_window_system();
// CoInitializeEx (apartment-threaded) / CoUninitialize.
std::shared_ptr<ComRuntime> make_win32_com_runtime();

// Whether a click at the screen point (x, y) would reach `window`'s top-level window: the window
// under the point (WindowFromPoint) must have the same root (GetAncestor GA_ROOT). Nothing when it
// would; otherwise the reason, naming the window in the way. Coordinates are in the calling
// thread's DPI units.
std::optional<std::string> click_point_refusal(WindowHandle window, int x, int y);
#endif

}  // namespace corvath::desktop
