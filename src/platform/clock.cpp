#include "platform/clock.hpp"

#include <thread>

namespace corvath::platform {

namespace {
class SystemClock final : public Clock {
 public:
  wall_time now() const override { return std::chrono::system_clock::now(); }
  steady_time steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(duration d) override {
    if (d > duration::zero()) std::this_thread::sleep_for(d);
  }
};
}  // namespace

ClockPtr system_clock() {
  static const ClockPtr clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(wall_time start) : start_wall_(start), start_steady_(steady_time{}) {}

Clock::wall_time ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return start_wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

Clock::steady_time ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return start_steady_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset_);
}

void ManualClock::sleep_for(duration d) {
  std::unique_lock lock(mutex_);
  if (auto_advance_) {
    if (d > duration::zero()) offset_ += d;
    changed_.notify_all();
    lock.unlock();
    std::this_thread::yield();
    return;
  }
  const duration deadline = offset_ + (d > duration::zero() ? d : duration::zero());
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return offset_ >= deadline || auto_advance_; });
  --sleepers_;
  changed_.notify_all();
}

void ManualClock::advance(duration d) {
  std::lock_guard lock(mutex_);
  if (d > duration::zero()) offset_ += d;
  changed_.notify_all();
}

void ManualClock::set_auto_advance(bool on) {
  std::lock_guard lock(mutex_);
  auto_advance_ = on;
  changed_.notify_all();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

}  // namespace corvath::platform
