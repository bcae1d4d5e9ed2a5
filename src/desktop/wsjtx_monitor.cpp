#include "desktop/wsjtx_monitor.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include "desktop/engine_titles.hpp"
#include "desktop/engine_windows.hpp"

namespace corvath::desktop {

struct WSJTXMonitor::State {
  StatusCallback on_status_change;
  DesktopBackendPtr backend;
  platform::ClockPtr clock;
  std::atomic<bool> running{false};
  // Each start begins a new generation; a loop whose generation is no longer current ends, so a
  // stop followed quickly by a start never leaves two loops polling.
  std::atomic<unsigned> generation{0};

  bool current(unsigned gen) const { return running.load() && generation.load() == gen; }
};

WSJTXMonitor::WSJTXMonitor(StatusCallback on_status_change, DesktopBackendPtr backend, platform::ClockPtr clock)
    : state_(std::make_shared<State>()) {
  state_->on_status_change = std::move(on_status_change);
  state_->backend = backend ? std::move(backend) : none_backend();
  state_->clock = clock ? std::move(clock) : platform::system_clock();
}

WSJTXMonitor::~WSJTXMonitor() { stop(); }

void WSJTXMonitor::start() {
  if (state_->running.exchange(true)) return;
  const unsigned gen = ++state_->generation;
  std::thread([state = state_, gen] {
    // Outer: nothing reported yet, so the first poll always reports.
    std::optional<std::optional<std::string>> last_engine;
    while (state->current(gen)) {
      try {
        std::optional<std::string> engine = is_wsjtx_running(*state->backend);
        if (!last_engine || *last_engine != engine) {
          last_engine = engine;
          if (state->on_status_change) {
            state->on_status_change(engine.has_value(), engine ? *engine : std::string(DEFAULT_ENGINE_NAME));
          }
        }
      } catch (...) {
        // A failing receiver must not end the monitor; the next poll tries again.
      }
      state->clock->sleep_for(POLL_INTERVAL);
    }
  }).detach();
}

void WSJTXMonitor::stop() { state_->running.store(false); }

bool WSJTXMonitor::running() const { return state_->running.load(); }

}  // namespace corvath::desktop
