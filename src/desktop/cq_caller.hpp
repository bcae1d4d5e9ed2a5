#pragma once
// "CQ when idle": watches the engine's Enable Tx box every 5 s and switches it on once transmission
// has been off for the idle threshold (0 minutes: at every poll that finds it off). An on-to-off
// change within 30 s of a confirmed Log QSO close is a contact's normal end and restarts the idle
// time; any other switch-off is the operator's hand, and the caller pauses until Tx is seen on again.
// Every message has the tag "cq".

#include <chrono>
#include <memory>

#include "desktop/desktop_backend.hpp"
#include "platform/clock.hpp"
#include "platform/event_sink.hpp"

namespace corvath::desktop {

class CQCaller {
 public:
  static constexpr std::chrono::seconds POLL_INTERVAL_SEC{5};
  static constexpr std::chrono::seconds QSO_GRACE_WINDOW_SEC{30};

  explicit CQCaller(EventSink on_event, DesktopBackendPtr backend = desktop_backend(),
                    platform::ClockPtr clock = platform::system_clock());
  ~CQCaller();
  CQCaller(const CQCaller&) = delete;
  CQCaller& operator=(const CQCaller&) = delete;

  // Turns the feature on (no-op while on). Refuses with a message without UI Automation.
  void start(int idle_threshold_minutes);
  // Turns it off (no-op while off); never touches the engine's Tx state.
  void stop();
  // Records a confirmed Log QSO close now; safe from any thread (the auto-clicker's).
  void note_qso_logged();

  bool running() const;
  int idle_threshold_minutes() const;
  // Successful switch-ons since the last start.
  int times_enabled() const;
  bool paused_by_user() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvath::desktop
