#pragma once
// UDPProxy relays the WSJT-X UDP protocol between the operator's engine program and FT8Commander,
// in both directions. On the way it counts the engine's datagrams, hands decoded Status and QSO
// Logged records to the caller, presents JTDX and MSHV to FT8Commander as "WSJT-X" (and gives
// replies the engine's own id back), announces the first datagram of each kind, and warns once
// when the band is busy but FT8Commander has picked nobody to call. Once the engine's id has been
// captured, its host is the only peer on the engine side: datagrams from other hosts are dropped.
//
// One object per run: start() once, stop() once; every notice appears at most once per object.
// Three detached threads (inbound relay, outbound relay, no-reply watchdog) share the proxy's state
// by shared_ptr, so they may outlive the object safely.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_link/message_codec.hpp"
#include "engine_link/udp_forwarding.hpp"
#include "platform/clock.hpp"
#include "platform/event_sink.hpp"
#include "platform/udp_socket.hpp"

namespace corvath::engine_link {

// Called on the inbound relay thread before the datagram is forwarded: return promptly and post
// any user-interface work elsewhere. The record belongs to the receiver.
using LoggedCallback = std::function<void(LoggedRecord record)>;
using StatusCallback = std::function<void(StatusRecord record)>;

inline constexpr std::size_t DATAGRAM_BUFFER_BYTES = 4096;
inline constexpr std::chrono::milliseconds RECEIVE_TIMEOUT{500};
inline constexpr std::chrono::milliseconds FAILURE_PAUSE{100};
inline constexpr int CHECK_AFTER_SEC = 240;      // the watchdog looks once, this long after start
inline constexpr std::uint64_t MIN_DECODES = 40;  // decodes that make the band "clearly active"
inline constexpr std::chrono::seconds WATCHDOG_STEP{2};
// Kernel buffer asked for on both sockets, so a burst at the end of an FT8 cycle is not dropped
// while a relay thread is busy.
inline constexpr int SOCKET_BUFFER_BYTES = 4 * 1024 * 1024;

class UDPProxy {
 public:
  // Stores the arguments; opens nothing. `forward_port` is FT8Commander's port on 127.0.0.1.
  UDPProxy(std::string listen_address, int listen_port, int forward_port, LoggedCallback on_logged,
           StatusCallback on_status, EventSink on_event, platform::ClockPtr clock = platform::system_clock());
  ~UDPProxy();  // stops the proxy
  UDPProxy(const UDPProxy&) = delete;
  UDPProxy& operator=(const UDPProxy&) = delete;

  // Sharing the engine with other programs; both are set before start() and keep the plain relay
  // when left empty.
  // Every datagram from the engine also goes, unchanged, to each of these targets (up to
  // MAX_FORWARD_TARGETS; duplicates and the rest are ignored), and what a target answers goes back
  // to the engine unchanged. A target that is this computer on the listening port (the proxy
  // itself), a multicast group or a broadcast address is refused at start, with a line saying so.
  void set_forward_targets(std::vector<platform::Ipv4Endpoint> targets);
  // When the listening address is a multicast group: the interfaces (their IPv4 addresses) to join
  // it on; empty means the loopback interface.
  void set_multicast_interfaces(std::vector<std::uint32_t> interface_addresses);
  // Both from their stored texts ("a.b.c.d:port" targets, "a.b.c.d" interfaces); texts that do not
  // read as such are left out.
  void configure_sharing(const std::vector<std::string>& forward_targets,
                         const std::vector<std::string>& multicast_interfaces);

  // Binds both sockets and starts the three threads. False, after reporting why, when a socket
  // cannot be opened or bound; nothing is left open then. A proxy starts at most once.
  bool start();
  // Clears `running` and shuts both sockets down; returns at once. Blocked receives return at once,
  // so both ports are free within moments; the watchdog ends within WATCHDOG_STEP.
  void stop();

  bool running() const;
  // Protocol datagrams received from the engine (readable from any thread).
  std::uint64_t packets_seen() const;
  // Decode messages received from the engine.
  std::uint64_t decodes_seen() const;
  // Reply messages received from FT8Commander for the engine.
  std::uint64_t replies_sent() const;
  // Datagrams from FT8Commander dropped because the engine had not sent anything yet.
  std::uint64_t unaddressed_dropped() const;
  // Datagrams dropped because they came from another host than the one the engine's id was
  // captured from.
  std::uint64_t foreign_dropped() const;
  // Datagrams dropped because they came from one of the proxy's own sockets (a forwarded copy that
  // came back).
  std::uint64_t own_dropped() const;
  // The engine's client id as last captured.
  std::optional<std::string> original_engine_id() const;
  // Sender of the last datagram from the engine side.
  std::optional<platform::Ipv4Endpoint> wsjtx_addr() const;
  bool watchdog_fired() const;
  // True once the watchdog thread has ended (with or without a warning).
  bool watchdog_finished() const;
  // True when the listening address is a multicast group (known once started).
  bool multicast() const;
  // Per forwarding target: datagrams sent, send errors, answers relayed to the engine.
  std::vector<ForwardStats> forward_stats() const;
  // One feed line per forwarding target with its counters (none without targets).
  std::vector<std::string> forward_summary_lines() const;
  // Proxy threads still running (3 while running, plus with forwarding targets one forwarding
  // thread and one answer thread per target; 0 once all have ended after stop()).
  int active_threads() const;

  const std::string& listen_address() const;
  int listen_port() const;
  int forward_port() const;
  // Where the sockets were bound by a successful start (the engine-side port is the real one when
  // 0 was asked for); empty endpoints before that and after a failed start.
  platform::Ipv4Endpoint listen_endpoint() const;
  platform::Ipv4Endpoint ft8cmd_endpoint() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvath::engine_link
