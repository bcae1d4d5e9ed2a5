#pragma once
// The X11 desktop as a WindowSystem (Linux builds with xcb): the top-level windows from the window
// manager's client list (or, without a window manager, the root's viewable children), their titles
// and visibility, the active window, and keys and clicks through the XTest extension, which X
// clients cannot tell from the operator's own (a synthetic XSendEvent key is ignored by Qt).
//
// Every request waits for its reply at most CALL_TIMEOUT: a stalled X server or a slow client never
// holds a loop of the program longer than that. All requests share one connection under one lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desktop/window_system.hpp"

namespace corvath::desktop {

// The Windows virtual keys this backend can type.
inline constexpr std::uint8_t VK_SPACE = 0x20;

class X11WindowSystem : public WindowSystem {
 public:
  static constexpr std::chrono::milliseconds CALL_TIMEOUT{500};

  // The process that owns a top-level window (_NET_WM_PID), when it says.
  virtual std::optional<std::uint32_t> window_pid(WindowHandle window) = 0;
  // An XTest click of the left button at a point of the screen (root coordinates).
  virtual void click_at(int x, int y) = 0;
  // Asks for `window` to become active and waits up to `wait` until the system names it the
  // foreground window; true once it has.
  virtual bool activate(WindowHandle window, std::chrono::milliseconds wait) = 0;
  // True when a window manager runs (it then keeps _NET_CLIENT_LIST and _NET_ACTIVE_WINDOW).
  virtual bool has_window_manager() = 0;
};

using X11WindowSystemPtr = std::shared_ptr<X11WindowSystem>;

// Opens the display named by DISPLAY (or `display`); null when none opens within `wait` or the
// XTest extension is missing. Sets `error` to the reason.
X11WindowSystemPtr open_x11_window_system(const std::string& display = {}, std::string* error = nullptr,
                                          std::chrono::milliseconds wait = std::chrono::seconds{2});

}  // namespace corvath::desktop
