#pragma once
// A ManualClock that knows when the program's loops have come to rest. Each sleeper records its
// deadline; settle() waits (in real time, bounded) until the expected number of loops sleep with
// deadlines still ahead, and run_for() jumps from one wake-up to the next, letting the loops run
// between jumps. So a test steps minutes of loop time deterministically, in milliseconds.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

#include "platform/clock.hpp"

namespace corvath::desktop::testing {

class StepClock final : public platform::Clock {
 public:
  StepClock() : manual_(std::make_shared<platform::ManualClock>()) {}

  wall_time now() const override { return manual_->now(); }
  steady_time steady_now() const override { return manual_->steady_now(); }
  void sleep_for(duration d) override;

  // True once exactly `sleepers` threads sleep and none of them is due.
  bool settle(std::size_t sleepers, std::chrono::milliseconds limit = std::chrono::seconds{10});
  // Moves time forward by `d`, waking each sleeper at its own deadline in turn and waiting for the
  // `sleepers` loops to come to rest after each wake-up. False when they did not come to rest.
  bool run_for(duration d, std::size_t sleepers = 1);
  // Moves time forward at once, without waiting for anyone (for a step where loops come and go).
  void advance(duration d) { manual_->advance(d); }
  // Time since the clock was made.
  duration elapsed() const { return steady_now() - steady_time{}; }

 private:
  bool settled_locked(std::size_t sleepers) const;

  std::shared_ptr<platform::ManualClock> manual_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::multiset<steady_time> pending_;
};

}  // namespace corvath::desktop::testing
