#pragma once
// Every "now" and every wait in the program goes through a Clock, so tests can run minutes of
// program time in milliseconds with a ManualClock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace corvath::platform {

class Clock {
 public:
  using wall_time = std::chrono::system_clock::time_point;
  using steady_time = std::chrono::steady_clock::time_point;
  using duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  // Wall-clock time (UTC), for time stamps and contact dates.
  virtual wall_time now() const = 0;
  // Monotonic time, for deadlines and intervals.
  virtual steady_time steady_now() const = 0;
  virtual void sleep_for(duration d) = 0;
};

using ClockPtr = std::shared_ptr<Clock>;

// The real clock; one shared instance.
ClockPtr system_clock();

// A clock that only moves when told to. Sleepers block until advance() carries the time past their
// deadline. In auto-advance mode every sleep_for moves the time forward by its own length and
// returns at once, which suits single-threaded loops under test.
class ManualClock : public Clock {
 public:
  explicit ManualClock(wall_time start = wall_time{std::chrono::seconds{1'767'225'600}});  // 2026-01-01

  wall_time now() const override;
  steady_time steady_now() const override;
  void sleep_for(duration d) override;

  void advance(duration d);
  void set_auto_advance(bool on);
  // Number of threads currently blocked in sleep_for.
  std::size_t sleepers() const;
  // Waits (in real time, at most `limit`) until at least `n` threads sleep. True when they do.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds{10}) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  wall_time start_wall_;
  steady_time start_steady_;
  duration offset_{0};
  std::size_t sleepers_ = 0;
  bool auto_advance_ = false;
};

}  // namespace corvath::platform
