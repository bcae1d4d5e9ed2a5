#pragma once
// The engine program's windows, seen through the operating system's window list: the Win32 calls
// the desktop automation needs, and nothing more. A backend implements this on a real window
// system; the tests drive a scripted desktop of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvath::desktop {

// A window handle as a number (an HWND on Windows); 0 names no window.
using WindowHandle = std::uintptr_t;

inline constexpr unsigned WM_LBUTTONDOWN = 0x0201;
inline constexpr unsigned WM_LBUTTONUP = 0x0202;
inline constexpr std::uint8_t VK_RETURN = 13;
inline constexpr std::uint32_t KEYEVENTF_KEYUP = 2;

// Every call may throw (std::exception) when the system refuses it; callers decide what a failure
// means for them.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // EnumWindows: calls `visit` for each top-level window in the system's order until it returns
  // false.
  virtual void enum_windows(const std::function<bool(WindowHandle)>& visit) = 0;
  // EnumChildWindows: every child window of `parent`, at any depth, until `visit` returns false.
  virtual void enum_child_windows(WindowHandle parent, const std::function<bool(WindowHandle)>& visit) = 0;
  // GetWindowText (UTF-8).
  virtual std::string window_text(WindowHandle window) = 0;
  // GetClassName (UTF-8): the window class the program registered, e.g. "Qt5152QWindowIcon" for a
  // Qt 5.15.2 top-level window. Empty when the window system has no such thing.
  virtual std::string window_class(WindowHandle window) {
    (void)window;
    return {};
  }
  // IsWindow.
  virtual bool is_window(WindowHandle window) = 0;
  // IsWindowVisible.
  virtual bool is_window_visible(WindowHandle window) = 0;
  // SetForegroundWindow: a request the system may refuse or ignore, so its result proves nothing.
  virtual bool set_foreground_window(WindowHandle window) = 0;
  // GetForegroundWindow: the top-level window that receives keystrokes now, 0 when none. Keys are
  // sent only after this has named the intended window.
  virtual WindowHandle foreground_window() = 0;
  // PostMessage.
  virtual bool post_message(WindowHandle window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam) = 0;
  // keybd_event: synthesises a key press or release for the window that has the keyboard focus.
  virtual void keybd_event(std::uint8_t virtual_key, std::uint8_t scan_code, std::uint32_t flags) = 0;
};

using WindowSystemPtr = std::shared_ptr<WindowSystem>;

}  // namespace corvath::desktop
