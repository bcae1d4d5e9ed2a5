#pragma once
// The Microsoft UI Automation client behind `Automation` (Windows builds only), and the control
// type names it shows in the tree walk.
//
// One client per thread: COM objects belong to the apartment of the thread that made them, so
// the client is created when a thread initialises COM through this backend's ComRuntime (which
// every thread that uses UI Automation does, through ComScope) and released before that thread
// uninitialises COM. Elements are used on the thread that found them.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "desktop/desktop_backend.hpp"

namespace corvath::desktop {

// The client's name of a UI Automation control type id ("ButtonControl" for 50000), empty for an
// id it does not know.
std::string uia_control_type_name(int control_type_id);

// How long the client waits for a provider to hand out an element (IUIAutomation2's connection
// time-out), which bounds every lookup that is not given a wait of its own.
inline constexpr std::chrono::milliseconds UIA_GLOBAL_SEARCH_TIMEOUT{500};
// How long the client waits for a provider to finish one call once connected (IUIAutomation2's
// transaction time-out; 20 s by default): a hung engine then costs a lookup this much per call,
// never the thread.
inline constexpr std::chrono::milliseconds UIA_TRANSACTION_TIMEOUT{2000};

#ifdef _WIN32
struct UiaClientSetup {
  AutomationPtr automation;         // null when no client could be created and configured
  std::shared_ptr<ComRuntime> com;  // COM per thread, with this thread's client when there is one
  // Why there is no client, with the failing call and its HRESULT, e.g.
  // "CoCreateInstance(CUIAutomation) failed (HRESULT 0x80040154)"; empty with a client.
  std::string error;
};

// Creates a client once on the calling thread (inside a COM scope of its own) to find out whether
// UI Automation can be used here; the result's `com` then gives every thread its own client.
UiaClientSetup make_uia_client();

// The time-outs the calling thread's client works with, read back from it; nothing without a
// client on this thread (COM not initialised through this backend, or no UI Automation here).
struct UiaTimeouts {
  std::chrono::milliseconds connection{0};
  std::chrono::milliseconds transaction{0};
};
std::optional<UiaTimeouts> uia_client_timeouts();
#endif

}  // namespace corvath::desktop
