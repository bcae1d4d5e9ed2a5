#include "step_clock.hpp"

namespace corvath::desktop::testing {

void StepClock::sleep_for(duration d) {
  const steady_time deadline = manual_->steady_now() + (d > duration::zero() ? d : duration::zero());
  std::multiset<steady_time>::iterator entry;
  {
    std::lock_guard lock(mutex_);
    entry = pending_.insert(deadline);
  }
  changed_.notify_all();
  // The deadline is fixed when the sleep begins, whenever the ManualClock wait itself starts.
  for (steady_time t = manual_->steady_now(); t < deadline; t = manual_->steady_now()) {
    manual_->sleep_for(deadline - t);
  }
  {
    std::lock_guard lock(mutex_);
    pending_.erase(entry);
  }
  changed_.notify_all();
}

bool StepClock::settled_locked(std::size_t sleepers) const {
  if (pending_.size() != sleepers) return false;
  return pending_.empty() || *pending_.begin() > manual_->steady_now();
}

bool StepClock::settle(std::size_t sleepers, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  while (!settled_locked(sleepers)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    changed_.wait_for(lock, std::chrono::milliseconds{1});
  }
  return true;
}

bool StepClock::run_for(duration d, std::size_t sleepers) {
  const steady_time target = steady_now() + d;
  for (;;) {
    if (!settle(sleepers)) return false;
    steady_time next = target;
    bool none = false;
    {
      std::lock_guard lock(mutex_);
      none = pending_.empty();
      if (!none) next = *pending_.begin();
    }
    const steady_time now = steady_now();
    if (none || next > target) {
      if (target > now) manual_->advance(target - now);
      return settle(sleepers);
    }
    manual_->advance(next - now);
  }
}

}  // namespace corvath::desktop::testing
