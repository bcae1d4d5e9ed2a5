#pragma once
// A manual clock that knows when the program's loops have come to rest. Time moves only when the
// test says so; each sleeper records its deadline, settle() waits (in real time, bounded) until the
// expected number of loops sleep with deadlines still ahead, and run_for() jumps from one wake-up to
// the next, letting the loops run between jumps. So a test steps minutes of loop time
// deterministically, in milliseconds. (platform::ManualClock cannot say whether a sleeper it has
// released has run yet, which is what stepping several waits in a row needs.)

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

#include "platform/clock.hpp"

namespace corvath::desktop::testing {

class StepClock final : public platform::Clock {
 public:
  explicit StepClock(wall_time start = wall_time{std::chrono::seconds{1'767'225'600}})  // 2026-01-01
      : start_wall_(start) {}

  wall_time now() const override;
  steady_time steady_now() const override;
  void sleep_for(duration d) override;

  // True once exactly `sleepers` threads sleep and none of them is due.
  bool settle(std::size_t sleepers, std::chrono::milliseconds limit = std::chrono::seconds{10});
  // Moves time forward by `d`, waking each sleeper at its own deadline in turn and waiting for the
  // `sleepers` loops to come to rest after each wake-up. False when they did not come to rest.
  bool run_for(duration d, std::size_t sleepers = 1);
  // Moves time forward at once, without waiting for anyone (for a step where loops come and go).
  void advance(duration d);
  // Time since the clock was made.
  duration elapsed() const;

 private:
  bool settled_locked(std::size_t sleepers) const;

  const wall_time start_wall_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  duration offset_{0};
  std::multiset<duration> pending_;  // deadlines of the sleepers, as offsets
};

}  // namespace corvath::desktop::testing
