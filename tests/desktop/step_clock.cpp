#include "step_clock.hpp"

namespace corvath::desktop::testing {

StepClock::wall_time StepClock::now() const {
  std::lock_guard lock(mutex_);
  return start_wall_ + std::chrono::duration_cast<wall_time::duration>(offset_);
}

StepClock::steady_time StepClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_time{} + std::chrono::duration_cast<steady_time::duration>(offset_);
}

StepClock::duration StepClock::elapsed() const {
  std::lock_guard lock(mutex_);
  return offset_;
}

void StepClock::sleep_for(duration d) {
  std::unique_lock lock(mutex_);
  const duration deadline = offset_ + (d > duration::zero() ? d : duration::zero());
  auto entry = pending_.insert(deadline);
  changed_.notify_all();
  changed_.wait(lock, [&] { return offset_ >= deadline; });
  pending_.erase(entry);
  changed_.notify_all();
}

void StepClock::advance(duration d) {
  std::lock_guard lock(mutex_);
  if (d > duration::zero()) offset_ += d;
  changed_.notify_all();
}

bool StepClock::settled_locked(std::size_t sleepers) const {
  return pending_.size() == sleepers && (pending_.empty() || *pending_.begin() > offset_);
}

bool StepClock::settle(std::size_t sleepers, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return settled_locked(sleepers); });
}

bool StepClock::run_for(duration d, std::size_t sleepers) {
  duration target;
  {
    std::lock_guard lock(mutex_);
    target = offset_ + d;
  }
  for (;;) {
    if (!settle(sleepers)) return false;
    std::lock_guard lock(mutex_);
    if (pending_.empty() || *pending_.begin() > target) {
      if (target > offset_) offset_ = target;
      changed_.notify_all();
      break;
    }
    offset_ = *pending_.begin();
    changed_.notify_all();
  }
  return settle(sleepers);
}

}  // namespace corvath::desktop::testing
