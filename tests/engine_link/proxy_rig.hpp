#pragma once
// A UDPProxy between two real loopback peers: `engine` plays the engine program, `commander`
// plays FT8Commander. Events and records the proxy hands out are recorded for the test.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_link/udp_proxy.hpp"
#include "platform/clock.hpp"
#include "support/udp_peer.hpp"
#include "support/wsjtx_messages.hpp"

namespace corvath::testing {

struct Event {
  std::string tag;
  std::string message;
  bool operator==(const Event&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) { return os << e.tag << ": " << e.message; }

class EventLog {
 public:
  EventSink sink() {
    return [this](std::string_view tag, std::string_view message) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(tag), std::string(message)});
      changed_.notify_all();
    };
  }
  std::vector<Event> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> since(std::size_t first) const {
    std::lock_guard lock(mutex_);
    if (first >= events_.size()) return {};
    return {events_.begin() + static_cast<std::ptrdiff_t>(first), events_.end()};
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  std::size_t count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.message == message;
    return n;
  }
  std::size_t count_containing(std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.message.find(part) != std::string::npos;
    return n;
  }
  bool wait_for_size(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds{10}) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// Waits (polling; for state that has no notification of its own) until `pred` holds.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds{10}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
  return true;
}

class ProxyRig {
 public:
  explicit ProxyRig(platform::ClockPtr clock = std::make_shared<platform::ManualClock>()) : clock_(std::move(clock)) {}
  // The proxy's threads call back into this object: let them all end before it goes.
  ~ProxyRig() { stop_and_wait(); }

  // Stops the proxy and waits until all three of its threads have ended.
  bool stop_and_wait() {
    if (!proxy_) return true;
    proxy_->stop();
    // A watchdog asleep on the manual clock wakes only when the clock moves.
    return eventually([&] {
      if (auto* manual = manual_clock()) manual->advance(engine_link::WATCHDOG_STEP);
      return proxy_->active_threads() == 0;
    });
  }

  // Starts a proxy on a free port of 127.0.0.1 that forwards to `commander` (or to
  // `forward_port`, where some other program plays FT8Commander).
  void start(std::uint16_t listen_port = 0, std::uint16_t forward_port = 0) {
    port_ = listen_port ? listen_port : free_udp_port();
    proxy_ = std::make_unique<engine_link::UDPProxy>(
        listen_address, port_, forward_port ? forward_port : commander.port(),
        [this](engine_link::LoggedRecord r) {
          if (throw_in_callbacks) throw std::runtime_error("callback failed");
          std::lock_guard lock(mutex_);
          logged_.push_back(std::move(r));
        },
        [this](engine_link::StatusRecord r) {
          if (throw_in_callbacks) throw std::runtime_error("callback failed");
          std::lock_guard lock(mutex_);
          statuses_.push_back(std::move(r));
        },
        events.sink(), clock_);
    proxy_->set_forward_targets(forward_targets);
    proxy_->set_multicast_interfaces(multicast_interfaces);
    ASSERT_TRUE(proxy_->start());
  }

  // Sends from the engine and returns what reaches FT8Commander (nothing within `limit`: none).
  std::optional<Datagram> to_commander(const wsjtx::Bytes& b, std::chrono::milliseconds limit = std::chrono::seconds{5}) {
    return to_commander_from(engine, b, limit);
  }
  std::optional<Datagram> to_commander_from(UdpPeer& sender, const wsjtx::Bytes& b,
                                            std::chrono::milliseconds limit = std::chrono::seconds{5}) {
    EXPECT_TRUE(sender.send(b, port_));
    auto got = commander.receive(limit);
    if (got) commander_reply_to_ = got->from;
    return got;
  }
  // Sends from FT8Commander to the proxy (to where its datagrams come from) and returns what
  // reaches `receiver` (the engine unless told otherwise).
  std::optional<Datagram> to_engine(const wsjtx::Bytes& b, UdpPeer* receiver = nullptr,
                                    std::chrono::milliseconds limit = std::chrono::seconds{5}) {
    send_from_commander(b);
    return (receiver ? *receiver : engine).receive(limit);
  }
  void send_from_commander(const wsjtx::Bytes& b) {
    const platform::Ipv4Endpoint to =
        commander_reply_to_.port ? commander_reply_to_ : proxy_->ft8cmd_endpoint();
    EXPECT_TRUE(commander.send_to(b, to));
  }

  std::vector<engine_link::LoggedRecord> logged() const {
    std::lock_guard lock(mutex_);
    return logged_;
  }
  std::vector<engine_link::StatusRecord> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

  engine_link::UDPProxy& proxy() { return *proxy_; }
  std::uint16_t port() const { return port_; }
  platform::ManualClock* manual_clock() { return dynamic_cast<platform::ManualClock*>(clock_.get()); }

  // Where the proxy listens (set before start()).
  std::string listen_address = "127.0.0.1";
  std::vector<platform::Ipv4Endpoint> forward_targets;
  std::vector<std::uint32_t> multicast_interfaces;
  UdpPeer commander;
  UdpPeer engine;
  EventLog events;
  std::atomic<bool> throw_in_callbacks{false};

 private:
  platform::ClockPtr clock_;
  std::unique_ptr<engine_link::UDPProxy> proxy_;
  std::uint16_t port_ = 0;
  platform::Ipv4Endpoint commander_reply_to_;
  mutable std::mutex mutex_;
  std::vector<engine_link::LoggedRecord> logged_;
  std::vector<engine_link::StatusRecord> statuses_;
};

}  // namespace corvath::testing
