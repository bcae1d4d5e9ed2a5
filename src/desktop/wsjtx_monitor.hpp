#pragma once
// Engine presence monitor: polls the window list every 3 s for the whole life of the program and
// tells the main window when the detected engine changes (and once at the first poll).

#include <functional>
#include <memory>
#include <string>

#include "desktop/desktop_backend.hpp"
#include "platform/clock.hpp"

namespace corvath::desktop {

class WSJTXMonitor {
 public:
  // (connected, engine name or "WSJT-X" when none is detected); called on the monitor's thread.
  using StatusCallback = std::function<void(bool connected, const std::string& engine)>;

  static constexpr std::chrono::seconds POLL_INTERVAL{3};

  explicit WSJTXMonitor(StatusCallback on_status_change, DesktopBackendPtr backend = desktop_backend(),
                        platform::ClockPtr clock = platform::system_clock());
  ~WSJTXMonitor();
  WSJTXMonitor(const WSJTXMonitor&) = delete;
  WSJTXMonitor& operator=(const WSJTXMonitor&) = delete;

  // Starts polling; the first poll reports at once. Does nothing while already running.
  void start();
  // Ends polling after the current sleep; does not wait.
  void stop();
  bool running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvath::desktop
