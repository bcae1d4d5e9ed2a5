#pragma once
// The engine's "Enable Tx" check box: reading it, and setting it so that the engine acts as if the
// operator had clicked it. WSJT-X and JTDX name the control alike; MSHV switches its transmission
// with a push button instead, "AUTO IS OFF" / "AUTO IS ON", read from its label and switched by
// the same click. Call on a thread that has initialised COM.

#include <optional>
#include <string>

#include "desktop/desktop_backend.hpp"
#include "platform/clock.hpp"

namespace corvath::desktop {

// On, off, or nothing when unreadable for any reason (no engine, no check box, no usable pattern).
// Every read looks the window (up to 0.4 s) and the control (up to 0.3 s) up afresh.
std::optional<bool> get_wsjtx_enable_tx_state(const DesktopBackend& backend = *desktop_backend(),
                                              const platform::ClockPtr& clock = platform::system_clock());

struct EnableTxResult {
  EnableTxResult() = default;
  EnableTxResult(bool success_, std::string method_, std::string click_refused_ = {})
      : success(success_), method(std::move(method_)), click_refused(std::move(click_refused_)) {}

  bool success = false;
  // "no-window", "no-checkbox", "already-set", "uia-click", "win32-postmessage",
  // "toggle-pattern-WARNING", "all-failed" or "exception:{kind}".
  std::string method;
  // Why the simulated click was not sent (another window covered the box), when that happened;
  // the methods after it were still tried.
  std::string click_refused;
  bool operator==(const EnableTxResult&) const = default;
};

// Tries a simulated click, then posted mouse messages to the control's own window, then the Toggle
// pattern (which may change the box without making the engine transmit, hence the "WARNING" in its
// method), each proven by reading the state back.
EnableTxResult set_wsjtx_enable_tx(bool on, const DesktopBackend& backend = *desktop_backend(),
                                   const platform::ClockPtr& clock = platform::system_clock());

}  // namespace corvath::desktop
