#include "desktop/desktop_backend.hpp"

#include <exception>

#include "desktop/uia_automation.hpp"
#include "desktop/win32_window_system.hpp"

namespace corvath::desktop {

DesktopBackendPtr none_backend() {
  auto backend = std::make_shared<DesktopBackend>();
  backend->name = "none";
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
