#pragma once
// The Win32 window functions as a WindowSystem (Windows builds only).

#include "desktop/window_system.hpp"
#include "desktop/desktop_backend.hpp"

namespace corvath::desktop {

#ifdef _WIN32
// EnumWindows, EnumChildWindows, GetWindowTextW, IsWindow, IsWindowVisible, SetForegroundWindow,
// PostMessageW and keybd_event; texts converted between UTF-16 and UTF-8.
WindowSystemPtr make_win32_window_system();
// CoInitializeEx (apartment-threaded) / CoUninitialize.
std::shared_ptr<ComRuntime> make_win32_com_runtime();
#endif

}  // namespace corvath::desktop
