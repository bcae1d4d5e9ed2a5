#pragma once
// What the real-desktop tests share: the feed of the program's components, and the UDP proxy
// between the real FT8 program and a stand-in FT8Commander port.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/wsjtx_monitor.hpp"
#include "engine_link/udp_proxy.hpp"
#include "platform/event_sink.hpp"
#include "real_wsjtx.hpp"
#include "support/udp_peer.hpp"
#include "support/wsjtx_messages.hpp"

namespace corvath::testing {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The presence monitor's first report on this desktop (connected, engine name); nullopt when it
// gave none within 5 s.
inline std::optional<std::pair<bool, std::string>> first_presence_report(const desktop::DesktopBackendPtr& backend) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::pair<bool, std::string>> first;
  desktop::WSJTXMonitor monitor(
      [&](bool connected, const std::string& engine) {
        std::lock_guard lock(m);
        if (!first) first.emplace(connected, engine);
        cv.notify_all();
      },
      backend);
  monitor.start();
  {
    std::unique_lock lock(m);
    cv.wait_for(lock, 5s, [&] { return first.has_value(); });
  }
  monitor.stop();
  std::lock_guard lock(m);
  return first;
}

// Feed lines from any thread.
struct Feed {
  std::mutex mutex;
  std::vector<std::string> lines;
  corvath::EventSink sink() {
    return [this](std::string_view tag, std::string_view message) {
      std::lock_guard lock(mutex);
      lines.push_back(std::string(tag) + ": " + std::string(message));
    };
  }
  std::string text() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// The first fields of a Status, which every program sends alike (JTDX's Status ends before
// WSJT-X's later fields, so the full decoder refuses it).
struct StatusHead {
  std::string id;
  std::string dx_call;
  bool tx_enabled = false;
};

inline std::optional<StatusHead> decode_status_head(const wsjtx::Bytes& d) {
  std::size_t at = 0;
  auto u32 = [&](std::uint32_t& v) {
    if (at + 4 > d.size()) return false;
    v = (std::uint32_t(d[at]) << 24) | (std::uint32_t(d[at + 1]) << 16) | (std::uint32_t(d[at + 2]) << 8) | d[at + 3];
    at += 4;
    return true;
  };
  auto utf8 = [&](std::string& out) {
    std::uint32_t n = 0;
    if (!u32(n)) return false;
    if (n == 0xFFFFFFFFu) return true;  // null
    if (at + n > d.size()) return false;
    out.assign(reinterpret_cast<const char*>(d.data()) + at, n);
    at += n;
    return true;
  };
  std::uint32_t magic = 0, schema = 0, type = 0, hi = 0, lo = 0;
  StatusHead h;
  std::string mode, report, tx_mode;
  if (!u32(magic) || !u32(schema) || !u32(type) || magic != wsjtx::MAGIC || type != wsjtx::Status) return std::nullopt;
  if (!utf8(h.id) || !u32(hi) || !u32(lo) || !utf8(mode) || !utf8(h.dx_call) || !utf8(report) || !utf8(tx_mode)) {
    return std::nullopt;
  }
  if (at + 1 > d.size()) return std::nullopt;
  h.tx_enabled = d[at] != 0;
  return h;
}

// The proxy between the FT8 program and a stand-in FT8Commander port, for the steps that need the
// program's datagrams.
struct Relay {
  UdpPeer commander;
  std::atomic<int> logged{0};
  std::optional<engine_link::LoggedRecord> last_logged;
  std::mutex mutex;
  std::unique_ptr<engine_link::UDPProxy> proxy;

  explicit Relay(std::uint16_t port, EventSink feed) {
    proxy = std::make_unique<engine_link::UDPProxy>(
        "127.0.0.1", port, commander.port(),
        [this](engine_link::LoggedRecord r) {
          std::lock_guard lock(mutex);
          last_logged = std::move(r);
          ++logged;
        },
        [](engine_link::StatusRecord) {}, std::move(feed));
  }
  ~Relay() {
    proxy->stop();
    // The port must be free again for the next step (and for the Close at the end).
    wait_until([&] { return udp_port_bindable(static_cast<std::uint16_t>(proxy->listen_port())); }, 3s);
  }
  // Waits for a Status from WSJT-X, relayed to the commander side, that satisfies `want`.
  std::optional<wsjtx::StatusFields> status_where(
      const std::function<bool(const wsjtx::StatusFields&)>& want, std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline) {
      auto d = commander.receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()) + 1ms);
      if (!d) break;
      auto h = wsjtx::decode_header(d->bytes);
      if (!h || h->type != wsjtx::Status) continue;
      if (auto s = wsjtx::decode_status(d->bytes); s && want(*s)) return s;
    }
    return std::nullopt;
  }
  // Waits for a Status (of any program) relayed to the commander side whose first fields satisfy
  // `want`.
  std::optional<StatusHead> status_head_where(const std::function<bool(const StatusHead&)>& want,
                                              std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline) {
      auto d = commander.receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()) + 1ms);
      if (!d) break;
      if (auto s = decode_status_head(d->bytes); s && want(*s)) return s;
    }
    return std::nullopt;
  }
  // The header of the next datagram of `type` relayed to the commander side (the id there is
  // always "WSJT-X", whichever program sent it).
  std::optional<wsjtx::Header> relayed(std::uint32_t type, std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline) {
      auto d = commander.receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()) + 1ms);
      if (!d) break;
      if (auto h = wsjtx::decode_header(d->bytes); h && h->type == type) return h;
    }
    return std::nullopt;
  }
  // Sends a datagram to WSJT-X the way FT8Commander does: to the proxy, which relays it.
  bool to_wsjtx(const wsjtx::Bytes& bytes) { return commander.send_to(bytes, proxy->ft8cmd_endpoint()); }
};
}  // namespace corvath::testing
