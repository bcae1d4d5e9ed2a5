#include "desktop/desktop_backend.hpp"

#include <exception>

namespace corvath::desktop {

DesktopBackendPtr none_backend() {
  auto backend = std::make_shared<DesktopBackend>();
  backend->name = "none";
  return backend;
}

DesktopBackendPtr select_backend() {
  // No native backend is built yet: on every platform the program runs without desktop automation,
  // which shows the engine as not detected and leaves everything else working.
  return none_backend();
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
