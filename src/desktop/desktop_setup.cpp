#include "desktop/desktop_setup.hpp"

#include "desktop/engine_windows.hpp"

namespace corvath::desktop {

bool is_linux_desktop(const DesktopBackend& backend) {
  return backend.name.starts_with("x11") || !backend.windows_missing.empty();
}

std::string window_access_issue(const DesktopBackend& backend) {
  if (is_linux_desktop(backend)) {
    return "X11 window access is not available (" + backend.windows_missing +
           ") — engine detection, Log QSO auto-click and CQ calling are off";
  }
  return "Win32 window access is not available (the Windows extension library for window access is not "
         "installed) — engine detection, Log QSO auto-click and CQ calling are off";
}

std::string automation_status_line(const DesktopBackend& backend) {
  if (is_linux_desktop(backend)) {
    if (backend.HAS_UIA) {
      return "✅ Accessibility (AT-SPI): available (popup auto-close via its OK button, CQ calling) — start the FT8 "
             "program with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 so it appears there";
    }
    return "✅ Accessibility (AT-SPI): NOT AVAILABLE — " + backend.automation_missing +
           "; falling back to the Enter key, CQ calling is off";
  }
  // Where the platform has UI Automation but the client could not be made, the reason (the failing
  // call and its HRESULT) goes with the line, so a support request shows it.
  return std::string("✅ UI Automation: ") +
         (backend.HAS_UIA ? "available (popup auto-close via UIA)"
                          : "NOT AVAILABLE — falling back to Win32 clicks" +
                                (backend.uia_error.empty() ? "" : " (" + backend.uia_error + ")"));
}

SetupBox cq_unavailable_box(const DesktopBackend& backend, const std::string& engine) {
  if (is_linux_desktop(backend)) {
    return {"Accessibility unavailable",
            "Calling CQ needs the accessibility bus (AT-SPI) to control " + engine + "'s Enable Tx checkbox, and " +
                backend.automation_missing + ".\n\nOnce it runs, start " + engine +
                " with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1."};
  }
  return {"UI Automation unavailable",
          "Calling CQ requires UI Automation to control " + engine +
              "'s Enable Tx checkbox, and this Corvath build doesn't have it loaded.\n\nReinstall the latest "
              "Corvath from Lumora."};
}

SetupBox diagnostic_unavailable_box(const DesktopBackend& backend, const std::string& engine) {
  if (is_linux_desktop(backend)) {
    return {"Accessibility unavailable",
            "The diagnostic reads " + engine + "'s controls through the accessibility bus (AT-SPI), and " +
                (backend.automation_missing.empty() ? std::string("it is not available") : backend.automation_missing) +
                ".\nThe diagnostic can't run."};
  }
  return {"UI Automation unavailable", "This Corvath build doesn't have UI Automation loaded.\nThe diagnostic can't run."};
}

std::optional<std::string> engine_accessibility_warning(const DesktopBackend& backend,
                                                        const platform::ClockPtr& clock) {
  if (!is_linux_desktop(backend) || !backend.HAS_UIA) return std::nullopt;
  const std::optional<std::string> engine = is_wsjtx_running(backend);
  if (!engine || find_wsjtx_main_window(backend, clock)) return std::nullopt;
  return "⚠ " + *engine + " is running but not on the accessibility bus: close it and start it again with "
         "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 (confirming Log QSO through its OK button and CQ calling need it)";
}

}  // namespace corvath::desktop
