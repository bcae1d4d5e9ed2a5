#pragma once
// The desktop the program runs on: the window system, the automation client, and the two
// capability flags every desktop operation consults. One backend is chosen at start-up and stays
// fixed for the life of the program; with both flags false nothing is ever detected and every
// desktop feature declines politely while the rest of the program works.

#include <memory>
#include <string>

#include "desktop/automation.hpp"
#include "desktop/window_system.hpp"

namespace corvath::desktop {

// Per-thread COM apartment (CoInitialize / CoUninitialize on Windows).
class ComRuntime {
 public:
  virtual ~ComRuntime() = default;
  virtual void initialize() = 0;  // throws std::exception on failure
  virtual void uninitialize() = 0;
};

struct DesktopBackend {
  std::string name;                  // "none", "fake", ...
  bool HAS_WIN32 = false;            // the Win32 window functions can be used
  bool HAS_UIA = false;              // a UI Automation client is loaded and configured
  WindowSystemPtr windows;           // set when HAS_WIN32
  AutomationPtr automation;          // set when HAS_UIA
  std::shared_ptr<ComRuntime> com;   // null: nothing to initialise on this platform
  // Why HAS_UIA is false where the platform has UI Automation: the failing call and its HRESULT.
  // Empty when it is true, and on a platform without UI Automation.
  std::string uia_error;
  // Why a capability is missing on this desktop, in the operator's terms (empty when present or
  // when the platform has no such thing to set up).
  std::string windows_missing;
  std::string automation_missing;
};

using DesktopBackendPtr = std::shared_ptr<const DesktopBackend>;

// A backend without Win32 and without UI Automation.
DesktopBackendPtr none_backend();

// The best backend this build and platform offer: on Windows the Win32 window functions; on Linux
// X11 with AT-SPI when the accessibility bus answers, X11 alone (keyboard strategies only) when it
// does not, and "none" without a display. Builds without a native backend get "none".
DesktopBackendPtr select_backend();

// The Linux choice of select_backend(), on the display named by DISPLAY.
DesktopBackendPtr select_linux_backend();

// The program's backend: select_backend() on first use, the same object ever after.
DesktopBackendPtr desktop_backend();

// COM initialised for the current thread for this object's lifetime. A failure is kept (ok() false,
// error() its text); the matching uninitialise happens only after a successful initialise, and a
// failure there is ignored.
class ComScope {
 public:
  explicit ComScope(const DesktopBackend& backend);
  ~ComScope();
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  std::shared_ptr<ComRuntime> com_;
  bool ok_ = true;
  bool initialised_ = false;
  std::string error_;
};

}  // namespace corvath::desktop
