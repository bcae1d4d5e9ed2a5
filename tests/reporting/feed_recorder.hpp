#pragma once
// Collects the (tag, message) lines a component writes to the feed, from any thread, and lets a
// test wait until a given number of lines has arrived.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/event_sink.hpp"

namespace corvath::testing {

class FeedRecorder {
 public:
  EventSink sink() {
    return [this](std::string_view tag, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(std::string(tag), std::string(message));
      changed_.notify_all();
    };
  }

  bool wait_for_lines(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds{20}) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
  }

  std::vector<std::pair<std::string, std::string>> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [tag, message] : lines_) out.push_back(message);
    return out;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

}  // namespace corvath::testing
