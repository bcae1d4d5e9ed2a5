#pragma once
// One program the proxy shares the engine's traffic with (JTAlert, GridTracker, a logger): its own
// socket, connected to the program, so that what the program answers is told apart from every
// other program's answers and a program that is not there shows as a refused send. A target never
// holds up the relay to FT8Commander: sends never wait, failures only count and are said once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_sink.hpp"
#include "platform/udp_socket.hpp"

namespace corvath::engine_link {

// At most this many forwarding targets per run.
inline constexpr std::size_t MAX_FORWARD_TARGETS = 16;
// A target that failed counts as back once its sends have gone through without a single error for
// this long (or at once when it answers).
inline constexpr std::chrono::seconds FORWARD_BACK_AFTER{2};
// While a target is down it gets one datagram this often (to see whether it is back), so a dead
// target costs the relay next to nothing; the others are skipped.
inline constexpr std::chrono::seconds FORWARD_PROBE_EVERY{1};

struct ForwardStats {
  platform::Ipv4Endpoint target;
  std::uint64_t sent = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t answers_relayed = 0;
  std::uint64_t skipped_while_down = 0;
  // Wanted by the target but not forwarded: the queue to the forwarding thread had no room.
  std::uint64_t dropped_queue_full = 0;
};

// "📡 Forwarded to 127.0.0.1:2240: 12 datagrams sent, 0 send errors, 3 answers relayed", plus
// ", N skipped while it was down" and ", N dropped because the forwarding queue was full" when
// there were such.
std::string forward_summary_line(const ForwardStats& s);

// The setup summary's lines on sharing: which mode the listening address gives (multicast group
// and its interfaces) and where datagrams are forwarded; none for a plain unicast relay.
std::vector<std::string> sharing_summary_lines(std::string_view listen_address, int listen_port,
                                               const std::vector<std::string>& forward_targets,
                                               const std::vector<std::string>& multicast_interfaces);

// Why a forwarding target cannot be used at all, or empty when it can: a multicast group or a
// broadcast address (not one program), or this computer itself on the port the proxy listens on
// (`listen_port`), which is the proxy: every datagram would come straight back to it.
std::string forward_target_refusal(const platform::Ipv4Endpoint& target, std::uint16_t listen_port);

// Datagrams on their way from the inbound relay to the forwarding thread: a fixed ring of
// FORWARD_QUEUE_SLOTS datagrams, allocated once, only when there are targets.
//
// The inbound relay hands a datagram over after FT8Commander has its copy, and does not wake the
// forwarding thread then: a wake-up at that moment would cost FT8Commander's side its CPU (the
// system tends to run the woken thread, and the answer FT8Commander is about to send, where the
// waker is) and hold up its answer for the sake of a logger. It wakes the forwarding thread once
// the engine has gone quiet for FORWARD_QUIET, or at once when the ring is filling up.
inline constexpr std::size_t FORWARD_QUEUE_SLOTS = 256;
inline constexpr std::chrono::milliseconds FORWARD_QUIET{2};
// Datagrams not yet announced, or the age of the oldest, at which the inbound relay wakes the
// forwarding thread without waiting for the engine to go quiet (a steady stream).
inline constexpr std::size_t FORWARD_WAKE_AT = FORWARD_QUEUE_SLOTS / 4;
inline constexpr std::chrono::milliseconds FORWARD_WAKE_AFTER{20};

class ForwardTarget;

// Counts a datagram that was not handed to the forwarding thread, for each target, by why: a
// target that is down between two looks skipped it; one that wanted it lost it to a full queue
// (`queue_full`) — not the same thing, and the summary says which.
void count_not_forwarded(const std::vector<std::shared_ptr<ForwardTarget>>& targets,
                         std::chrono::steady_clock::time_point now, bool queue_full);

class ForwardQueue {
 public:
  explicit ForwardQueue(std::size_t slot_bytes);
  // Inbound relay: copies the datagram into the ring; false when the ring is full or closed (it is
  // then not forwarded). Wakes nobody.
  bool push(const std::uint8_t* data, std::size_t size);
  // Inbound relay: datagrams pushed since the last wake().
  std::size_t unannounced() const { return unannounced_; }
  // Inbound relay: lets the forwarding thread take what has been pushed.
  void wake();
  // Forwarding thread: waits until woken (or closed), then fills `out` with every datagram in the
  // ring; they stay valid until release(). Once woken it takes what else came in without waiting
  // again. False once closed.
  bool take(std::vector<platform::UdpSocket::Slot>& out);
  void release(std::size_t count);
  void close();

 private:
  std::size_t slot_bytes_;
  std::vector<std::uint8_t> storage_;
  std::vector<std::size_t> sizes_;
  std::size_t head_ = 0, count_ = 0, taken_ = 0;
  std::size_t unannounced_ = 0;  // the inbound relay's own count
  bool woken_ = false;
  bool closed_ = false;
  std::mutex mutex_;
  std::condition_variable ready_;
};

class ForwardTarget {
 public:
  using steady_time = std::chrono::steady_clock::time_point;

  explicit ForwardTarget(platform::Ipv4Endpoint target) : target_(target) {}
  ForwardTarget(const ForwardTarget&) = delete;
  ForwardTarget& operator=(const ForwardTarget&) = delete;

  // Opens the target's socket: on 127.0.0.1 for a target on this computer, else on
  // `listen_address` when that is one interface's address, else on all interfaces; then connects it
  // to the target. Null (and `err`) when the system refuses.
  static std::shared_ptr<platform::UdpSocket> open_socket(const platform::Ipv4Endpoint& target,
                                                          std::uint32_t listen_address, platform::SocketError& err);
  const platform::Ipv4Endpoint& endpoint() const { return target_; }

  // Sends engine datagrams as they are on the target's socket, in order, in as few system calls as
  // the system allows. Only the forwarding thread calls this.
  void forward(platform::UdpSocket& sock, const platform::UdpSocket::Slot* datagrams, std::size_t count,
               steady_time now, const EventSink& report);
  // Any thread: a datagram for the target was not delivered (a refused send or receive, or no
  // socket at all), or the target answered.
  void note_failure(std::string_view reason, const EventSink& report);
  void note_alive(const EventSink& report);
  void count_answer() { answers_.fetch_add(1, std::memory_order_relaxed); }
  // A datagram skipped while the target was down between two looks.
  void count_skipped() { skipped_.fetch_add(1, std::memory_order_relaxed); }
  // A datagram the target wanted but the queue to the forwarding thread had no room for.
  void count_queue_full() { queue_full_.fetch_add(1, std::memory_order_relaxed); }
  // Any thread: true while the target is down and its next look is not due, so a datagram for it
  // alone need not even be handed to the forwarding thread.
  bool idle(steady_time now) const {
    return down_.load(std::memory_order_acquire) &&
           now.time_since_epoch().count() < next_probe_.load(std::memory_order_acquire);
  }
  // The target has no socket at all: it stays down and wants nothing for the rest of the run.
  void retire() { next_probe_.store(std::numeric_limits<steady_time::rep>::max(), std::memory_order_release); }

  ForwardStats stats() const;

 private:
  platform::Ipv4Endpoint target_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> send_errors_{0};
  std::atomic<std::uint64_t> answers_{0};
  std::atomic<std::uint64_t> skipped_{0};
  std::atomic<std::uint64_t> queue_full_{0};
  std::atomic<std::uint64_t> failures_noted_{0};  // by either thread; lets the sender see news
  std::atomic<bool> down_{false};
  std::atomic<bool> warned_{false};
  std::atomic<bool> announced_back_{false};
  // The inbound relay's own view, for telling when a failed target is back.
  std::uint64_t failures_at_last_send_ = 0;
  std::optional<steady_time> clean_since_;
  // While down: when the next datagram goes out to see whether the target is back.
  std::atomic<steady_time::rep> next_probe_{std::numeric_limits<steady_time::rep>::min()};
};

}  // namespace corvath::engine_link
