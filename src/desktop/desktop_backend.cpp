#include "desktop/desktop_backend.hpp"

#include <exception>

#include "desktop/atspi_automation.hpp"
#include "desktop/uia_automation.hpp"
#include "desktop/win32_window_system.hpp"
#include "desktop/x11_window_system.hpp"

namespace corvath::desktop {

DesktopBackendPtr none_backend() {
  auto backend = std::make_shared<DesktopBackend>();
  backend->name = "none";
  return backend;
}

DesktopBackendPtr select_linux_backend() {
  std::string why;
  X11WindowSystemPtr x11 = open_x11_window_system({}, &why);
  if (!x11) {
    auto backend = std::make_shared<DesktopBackend>();
    backend->name = "none";
    backend->windows_missing = "no X11 display (" + why +
                               "): run the program in the X11 session (on Wayland, under XWayland) that shows the "
                               "FT8 program";
    backend->automation_missing = "needs an X11 display first";
    return backend;
  }
  auto backend = std::make_shared<DesktopBackend>();
  backend->name = "x11";
  backend->HAS_WIN32 = true;
  backend->windows = x11;
  if (AutomationPtr automation = open_atspi_automation(x11, &why)) {
    backend->name = "x11+atspi";
    backend->HAS_UIA = true;
    backend->automation = std::move(automation);
    // The session's org.a11y.Status is not touched: a running Qt 5 program (WSJT-X 2.6) reads it
    // once at its start and never again, so switching it on here would not bring an FT8 program
    // that is already running onto the bus; it has to be started with
    // QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.
  } else {
    backend->automation_missing = "the accessibility bus does not answer (" + why +
                                  "): install at-spi2-core and log in again";
  }
  return backend;
}

DesktopBackendPtr select_backend() {
#ifdef _WIN32
  // The Win32 window functions are always there on Windows. UI Automation is used when a client
  // can be created and configured here; otherwise HAS_UIA stays false with the reason kept, the
  // auto-clicker uses its Win32 strategies, and the Enable Tx control, the CQ caller and the
  // diagnostic decline.
  auto backend = std::make_shared<DesktopBackend>();
  backend->HAS_WIN32 = true;
  backend->windows = make_win32_window_system();
  UiaClientSetup uia = make_uia_client();
  if (uia.automation) {
    backend->name = "win32+uia";
    backend->HAS_UIA = true;
    backend->automation = std::move(uia.automation);
    backend->com = std::move(uia.com);
  } else {
    backend->name = "win32";
    backend->uia_error = std::move(uia.error);
    backend->com = make_win32_com_runtime();
  }
  return backend;
#elif defined(CORVATH_X11)
  return select_linux_backend();
#else
  // No native backend on this platform: the program runs without desktop automation, which shows
  // the engine as not detected and leaves everything else working.
  return none_backend();
#endif
}

DesktopBackendPtr desktop_backend() {
  static const DesktopBackendPtr chosen = select_backend();
  return chosen;
}

ComScope::ComScope(const DesktopBackend& backend) : com_(backend.com) {
  if (!com_) return;
  try {
    com_->initialize();
    initialised_ = true;
  } catch (const std::exception& e) {
    ok_ = false;
    error_ = e.what();
  } catch (...) {
    ok_ = false;
    error_ = "unknown error";
  }
}

ComScope::~ComScope() {
  if (!initialised_) return;
  try {
    com_->uninitialize();
  } catch (...) {
  }
}

}  // namespace corvath::desktop
