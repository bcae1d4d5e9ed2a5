#pragma once
// Waits for a condition another thread makes true (a worker's upload, a server's answer), looking
// every 2 ms; false once the time is up, so a test fails with its own message instead of hanging.

#include <chrono>
#include <functional>
#include <thread>

namespace corvath::testing {

inline bool wait_until(const std::function<bool()>& cond,
                       std::chrono::steady_clock::duration timeout = std::chrono::seconds{10}) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds{2});
  }
  return true;
}

}  // namespace corvath::testing
