#pragma once
// Confirms the engine's "Log QSO" pop-up so an unattended station does not stall on it. Every pass
// (0.5 s) looks for a visible top-level window whose title ends with "Log QSO" and tries, in order,
// UI Automation, a posted click on a Win32 OK child and the Enter key, each proven by the pop-up's
// disappearance. The Enter key is sent only once the pop-up is confirmed as the foreground window,
// so it can never land in whatever window the operator is typing in. Every confirmed close is reported to the feed (tag "autoclicker") and to
// `on_qso_logged` (the CQ caller's note_qso_logged).

#include <chrono>
#include <functional>
#include <memory>

#include "desktop/desktop_backend.hpp"
#include "platform/clock.hpp"
#include "platform/event_sink.hpp"

namespace corvath::desktop {

class AutoClicker {
 public:
  static constexpr std::chrono::milliseconds LOOP_PAUSE{500};
  static constexpr std::chrono::milliseconds MIN_GAP_AFTER_CLOSE{1500};
  static constexpr std::chrono::milliseconds OK_SEARCH_WAIT{500};
  static constexpr std::chrono::milliseconds OK_SEARCH_INTERVAL{100};
  static constexpr int OK_SEARCH_DEPTH = 3;
  static constexpr std::chrono::milliseconds SETTLE_BEFORE_GONE_TEST{400};
  static constexpr std::chrono::milliseconds PAUSE_AFTER_CLOSE{500};
  static constexpr std::chrono::milliseconds FOREGROUND_SETTLE{100};
  static constexpr std::chrono::milliseconds PRESS_RELEASE_GAP{50};
  // A pop-up that resists this many attempts in a row is then attempted less often: first after
  // BACKOFF_FIRST, doubling up to BACKOFF_MAX, so a stuck pop-up does not flood the feed nor keep
  // reaching for the keyboard every second.
  static constexpr int BACKOFF_AFTER_FAILURES = 3;
  static constexpr std::chrono::milliseconds BACKOFF_FIRST{1500};
  static constexpr std::chrono::milliseconds BACKOFF_MAX{30000};

  AutoClicker(EventSink on_event, std::function<void()> on_qso_logged = {},
              DesktopBackendPtr backend = desktop_backend(), platform::ClockPtr clock = platform::system_clock());
  ~AutoClicker();
  AutoClicker(const AutoClicker&) = delete;
  AutoClicker& operator=(const AutoClicker&) = delete;

  // Without the Win32 window functions: a warning and nothing else. Otherwise starts the watch
  // thread and reports "🖱️ Auto-clicker active". Does nothing while already running.
  void start();
  // The watch loop ends after the pass in progress; does not wait.
  void stop();
  bool running() const;
  // Confirmed closes by this object.
  int clicks() const;

  // One confirmation attempt on one pop-up (normally run by the watch thread); true when the pop-up
  // was seen to close.
  bool _click_ok(WindowHandle hwnd);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvath::desktop
