#include "desktop/desktop_backend.hpp"

#include <exception>

#include "desktop/win32_window_system.hpp"

namespace corvath::desktop {

DesktopBackendPtr none_backend() {
  auto backend = std::make_shared<DesktopBackend>();
  backend->name = "none";
  return backend;
}

DesktopBackendPtr select_backend() {
#ifdef _WIN32
  // The Win32 window functions are always there on Windows. A UI Automation client is not built
  // yet, so HAS_UIA stays false: the auto-clicker uses its Win32 strategies, and the Enable Tx
  // control, the CQ caller and the diagnostic decline.
  auto backend = std::make_shared<DesktopBackend>();
  backend->name = "win32";
  backend->HAS_WIN32 = true;
  backend->windows = make_win32_window_system();
  backend->com = make_win32_com_runtime();
  return backend;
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
