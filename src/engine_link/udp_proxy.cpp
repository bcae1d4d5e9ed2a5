#include "engine_link/udp_proxy.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "commander/contract.hpp"

namespace corvath::engine_link {

using platform::Ipv4Endpoint;
using platform::SocketError;
using platform::UdpSocket;

namespace {

// Set in every thread a proxy starts, so stop() called from one of them does not wait for itself.
thread_local bool in_proxy_thread = false;

// How long stop() waits for the relays to let go of the sockets.
constexpr std::chrono::milliseconds STOP_RELEASE_LIMIT{1000};

// The engine's id as the outbound relay needs it: the id, and whether replies must carry it (it
// is not one FT8Commander accepts, so the inbound relay replaced it).
struct EngineId {
  std::string id;
  bool translated = false;
};

// Sender address published as one 64-bit word: bit 48 set when valid, then address and port.
constexpr std::uint64_t ADDR_VALID = std::uint64_t{1} << 48;
std::uint64_t pack(const Ipv4Endpoint& ep) {
  return ADDR_VALID | (std::uint64_t{ep.address} << 16) | ep.port;
}
Ipv4Endpoint unpack(std::uint64_t v) {
  return {static_cast<std::uint32_t>(v >> 16), static_cast<std::uint16_t>(v & 0xFFFF)};
}

// Message types announced in one direction. Each type the protocol defines is announced once; any
// other number gets one notice for all of them, so a flood of invented types costs one line and no
// memory at all.
class TypeSet {
 public:
  static_assert(WSJTX_PACKET_TYPE_NAMES.size() <= 64);
  // True when `type` is to be announced now (and is marked as announced).
  bool insert(std::uint32_t type) {
    if (type >= WSJTX_PACKET_TYPE_NAMES.size()) return !std::exchange(unknown_announced_, true);
    const std::uint64_t bit = std::uint64_t{1} << type;
    if (mask_ & bit) return false;
    mask_ |= bit;
    return true;
  }

 private:
  std::uint64_t mask_ = 0;
  bool unknown_announced_ = false;
};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::string watchdog_warning(std::uint64_t decodes) {
  std::string m = "⚠ " + std::to_string(decodes) + " decodes forwarded in " + std::to_string(CHECK_AFTER_SEC / 60) +
                  " min but the FT8 engine has not picked a single station to call. Likely causes:\n";
  m += "  • Who-to-Call filter matches nothing (country/zone/grid list too narrow)\n";
  m += "  • SNR range excludes everything (loud stations above Max SNR are skipped too)\n";
  m += "  • \"LOTW users only\" is on and nothing qualifies\n";
  m += "  • Enable Tx is already ON in the engine — it waits while Tx is enabled\n";
  m += "Check ⚙ Settings → Who to Call, or switch to \"Call anyone in range\" to confirm the pipeline works.";
  return m;
}

}  // namespace

struct UDPProxy::State {
  std::string listen_address;
  int listen_port;
  int forward_port;
  LoggedCallback on_logged;
  StatusCallback on_status;
  EventSink on_event;
  platform::ClockPtr clock;

  std::atomic<bool> started{false};
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> packets_seen{0};
  std::atomic<std::uint64_t> decodes_seen{0};
  std::atomic<std::uint64_t> replies_sent{0};
  std::atomic<std::uint64_t> unaddressed_dropped{0};
  std::atomic<std::uint64_t> foreign_dropped{0};
  std::atomic<std::uint64_t> own_dropped{0};
  std::atomic<std::uint64_t> wsjtx_addr{0};
  std::atomic<bool> watchdog_fired{false};
  std::atomic<bool> watchdog_finished{false};
  std::atomic<int> active_threads{0};

  // original_engine_id: written by the inbound relay, read by the outbound relay. The generation
  // lets the reader notice a change with one atomic load per datagram.
  mutable std::mutex id_mutex;
  std::shared_ptr<const EngineId> engine_id;
  std::atomic<std::uint64_t> id_generation{0};

  // Sharing: set before start, fixed once started.
  std::vector<Ipv4Endpoint> forward_endpoints;
  std::vector<std::uint32_t> multicast_interfaces;
  std::vector<std::shared_ptr<ForwardTarget>> targets;
  std::atomic<bool> multicast{false};

  // Held here only so stop() can shut them down; each relay thread holds its own references, and
  // the last one to let go closes the descriptor.
  std::mutex socket_mutex;
  std::shared_ptr<UdpSocket> wsjtx_sock;
  std::shared_ptr<UdpSocket> ft8cmd_sock;
  std::vector<std::shared_ptr<UdpSocket>> target_socks;
  std::shared_ptr<ForwardQueue> forward_queue;
  Ipv4Endpoint listen_ep;
  Ipv4Endpoint ft8cmd_ep;

  void report(std::string_view tag, std::string_view message) const {
    if (on_event) on_event(tag, message);
  }

  void publish_engine_id(std::string id, bool translated) {
    auto next = std::make_shared<const EngineId>(EngineId{std::move(id), translated});
    {
      std::lock_guard lock(id_mutex);
      engine_id = std::move(next);
    }
    id_generation.fetch_add(1, std::memory_order_release);
  }

  std::shared_ptr<const EngineId> current_engine_id() const {
    std::lock_guard lock(id_mutex);
    return engine_id;
  }

  void pause() { clock->sleep_for(FAILURE_PAUSE); }
};

namespace {

using State = UDPProxy::State;

// Counts a proxy thread out when it ends, however it ends.
struct ThreadExit {
  State& st;
  ~ThreadExit() { st.active_threads.fetch_sub(1, std::memory_order_acq_rel); }
};

enum class Next { datagram, again, stop };

// One receive of a relay loop. A receive error pauses briefly so a failing socket cannot spin the
// thread; a datagram longer than the buffer would arrive cut off, and relaying half a message would
// only confuse the other side, so it is dropped.
Next receive_next(State& st, UdpSocket& sock, std::vector<std::uint8_t>& buf, std::size_t& n, Ipv4Endpoint& from) {
  switch (sock.receive_from(buf.data(), buf.size(), n, from)) {
    case UdpSocket::RecvStatus::closed:
      return Next::stop;
    case UdpSocket::RecvStatus::error:
      if (st.running.load()) st.pause();
      return Next::again;
    case UdpSocket::RecvStatus::timeout:
    case UdpSocket::RecvStatus::truncated:
    case UdpSocket::RecvStatus::refused:
      return Next::again;
    case UdpSocket::RecvStatus::ok:
      break;
  }
  return Next::datagram;
}

using TargetLink = std::pair<std::shared_ptr<ForwardTarget>, std::shared_ptr<UdpSocket>>;

// Datagrams the inbound relay takes from its socket in one call when several are waiting (the
// burst at the end of an FT8 cycle); one at a time otherwise.
constexpr std::size_t INBOUND_BATCH = 32;

// Tells the proxy's own datagrams from the engine's: the ports its sending sockets are bound to,
// and which addresses are this computer's (looked up once per address, only for a datagram from
// one of those ports).
class OwnSockets {
 public:
  explicit OwnSockets(std::vector<std::uint16_t> ports) : ports_(std::move(ports)) {}
  bool sent_by_us(const Ipv4Endpoint& from) {
    if (std::find(ports_.begin(), ports_.end(), from.port) == ports_.end()) return false;
    if (std::find(own_.begin(), own_.end(), from.address) != own_.end()) return true;
    if (!platform::is_own_ipv4_address(from.address)) return false;
    if (own_.size() < 16) own_.push_back(from.address);
    return true;
  }

 private:
  std::vector<std::uint16_t> ports_;
  std::vector<std::uint32_t> own_;
};

// Engine to FT8Commander (and to every forwarding target).
void wsjtx_to_ft8cmd(std::shared_ptr<State> st, std::shared_ptr<UdpSocket> wsjtx_sock,
                     std::shared_ptr<UdpSocket> ft8cmd_sock, std::shared_ptr<ForwardQueue> forward,
                     std::vector<std::uint16_t> own_ports) {
  ThreadExit counted{*st};
  const Ipv4Endpoint ft8cmd{platform::IPV4_LOOPBACK, static_cast<std::uint16_t>(st->forward_port)};
  // One buffer for the whole batch.
  std::vector<std::uint8_t> storage(DATAGRAM_BUFFER_BYTES * INBOUND_BATCH);
  std::vector<UdpSocket::Slot> slots(INBOUND_BATCH);
  for (std::size_t i = 0; i < INBOUND_BATCH; ++i) {
    slots[i].data = storage.data() + i * DATAGRAM_BUFFER_BYTES;
    slots[i].capacity = DATAGRAM_BUFFER_BYTES;
  }
  // The forwarding thread has datagrams it has not been woken for since this time.
  bool unannounced = false;
  std::chrono::steady_clock::time_point unannounced_since;
  OwnSockets own(std::move(own_ports));
  bool announced_own = false;
  Bytes rewritten;
  rewritten.reserve(DATAGRAM_BUFFER_BYTES + 64);

  // Used by this thread only.
  std::optional<std::string> engine_id;  // this thread's copy of original_engine_id
  bool translate = false;
  std::vector<std::uint8_t> engine_id_raw;  // its bytes as last received, to skip decoding it again
  bool announced_translation = false;
  bool logged_first_schema = false;
  TypeSet first_seen_inbound;
  std::uint64_t last_addr = 0;
  // The host the engine's id was captured from; from then on it is the only peer on this side.
  std::optional<std::uint32_t> engine_host;
  bool announced_foreign = false;

  while (st->running.load(std::memory_order_acquire)) {
    // Datagrams handed to the forwarding thread are announced once the engine has gone quiet
    // (FT8Commander's answer is on its way by then), so no wake-up ever lands between
    // FT8Commander's copy and its answer. The receive's own time-out tells: it is FORWARD_QUIET
    // while there is something to announce.
    auto announce = [&] {
      forward->wake();
      unannounced = false;
      wsjtx_sock->set_receive_timeout(RECEIVE_TIMEOUT);
    };
    std::size_t got = 0;
    const auto rs = wsjtx_sock->receive_batch(slots.data(), slots.size(), got);
    if (rs == UdpSocket::RecvStatus::closed) return;
    if (rs != UdpSocket::RecvStatus::ok) {
      if (unannounced) announce();
      if (rs == UdpSocket::RecvStatus::error && st->running.load()) st->pause();
      continue;
    }
    for (std::size_t k = 0; k < got; ++k) {
      // A datagram longer than the buffer arrived cut off; relaying half a message would only
      // confuse the other side.
      if (slots[k].truncated) continue;
      const std::uint8_t* buf = slots[k].data;
      const std::size_t n = slots[k].size;
      const Ipv4Endpoint from = slots[k].from;
      try {
        // A datagram from one of this program's own sending sockets is its own forwarded copy come
        // back (a target that turned out to be this computer): relaying it again would loop, and
        // taking it for the engine's would send FT8Commander's replies to ourselves.
        if (own.sent_by_us(from)) {
          st->own_dropped.fetch_add(1, std::memory_order_relaxed);
          if (!announced_own) {
            announced_own = true;
            st->report(tags::WARNING, "⚠ Dropping datagrams that came back from this program's own forwarding socket (" +
                                          from.to_string() +
                                          ") — a forwarding target is this computer itself; check the forwarding list");
          }
          continue;
        }
        // Once the engine is known, another machine must not be able to log contacts, change the
        // operator's callsign, steer FT8Commander or receive its replies: its datagrams are dropped.
        if (engine_host && from.address != *engine_host) {
          st->foreign_dropped.fetch_add(1, std::memory_order_relaxed);
          if (!announced_foreign) {
            announced_foreign = true;
            st->report(tags::WARNING, "⚠ Ignoring UDP datagrams from " + from.address_text() + " — only " +
                                          normalize_engine_id(*engine_id) + " at " +
                                          Ipv4Endpoint{*engine_host, 0}.address_text() +
                                          " is listened to; datagrams from other hosts are dropped for this run");
          }
          continue;
        }
        const ByteView dgram(buf, n);
        // The sender of a protocol datagram becomes the reply address, so an engine that restarts on
        // a new port gets FT8Commander's answers at once. Something that is not the protocol (a
        // scanner, a stray tool on this computer) only does while nothing better is known: otherwise
        // it would take FT8Commander's replies away from the engine for as long as it keeps sending.
        const std::uint64_t addr = pack(from);
        if (addr != last_addr && (last_addr == 0 || has_ws_magic(dgram))) {
          st->wsjtx_addr.store(addr, std::memory_order_release);
          last_addr = addr;
        }

        if (has_ws_magic(dgram)) {
          st->packets_seen.fetch_add(1, std::memory_order_relaxed);

          if (const auto id_bytes = packet_client_id_bytes(dgram);
              id_bytes && !std::equal(id_bytes->begin(), id_bytes->end(), engine_id_raw.begin(), engine_id_raw.end())) {
            engine_id_raw.assign(id_bytes->begin(), id_bytes->end());
            std::string id = utf8_with_replacement(*id_bytes);
            if (!engine_id || *engine_id != id) {
              const bool first = !engine_id;
              if (first) engine_host = from.address;
              engine_id = id;
              translate = !commander::is_accepted_client_id(id);
              st->publish_engine_id(id, translate);
              if (first) st->report(tags::STATUS, "🆔 Engine id captured: '" + id + "'");
              if (!announced_translation && translate) {
                announced_translation = true;
                st->report(tags::STATUS,
                           "🔀 Translating UDP id: '" + id + "' ↔ 'WSJT-X' (so FT8Commander accepts the packets)");
              }
            }
          }

          if (!logged_first_schema) {
            logged_first_schema = true;
            if (const auto head = read_header(dgram))
              st->report(tags::STATUS, "📊 Engine UDP protocol schema: " + std::to_string(head->schema));
          }

          if (n >= SHEAD::SIZE) {
            const std::uint32_t type = be32(buf + 8);
            if (first_seen_inbound.insert(type)) {
              const std::string engine = engine_id ? normalize_engine_id(*engine_id) : std::string("engine");
              st->report(tags::STATUS, "📥 First " + packet_type_name(type) + " packet received from " + engine);
            }
            if (type == msg_type::DECODE) {
              st->decodes_seen.fetch_add(1, std::memory_order_relaxed);
            } else if (type == msg_type::STATUS) {
              if (auto rec = decode_status_packet(dgram); rec && !rec->de_call.empty() && st->on_status)
                st->on_status(std::move(*rec));
            } else if (type == msg_type::QSO_LOGGED) {
              if (auto rec = decode_logged_packet(dgram); rec && st->on_logged) st->on_logged(std::move(*rec));
            }
          }
        }

        // The id was captured above, so even the first datagram of JTDX or MSHV arrives relabelled.
        if (engine_id && translate &&
            rewrite_packet_client_id_into(dgram, commander::TRANSLATED_CLIENT_ID, rewritten)) {
          ft8cmd_sock->send_to(rewritten.data(), rewritten.size(), ft8cmd);
        } else {
          ft8cmd_sock->send_to(buf, n, ft8cmd);
        }
        // FT8Commander first: the other programs get the datagram as the engine sent it, after
        // it, from the forwarding thread.
        if (forward) {
          const auto now = st->clock->steady_now();
          const bool wanted = std::any_of(st->targets.begin(), st->targets.end(),
                                          [&](const auto& t) { return !t->idle(now); });
          // Nobody wants it (every target is down between two looks), or no room: none gets it.
          if (!wanted) {
            count_not_forwarded(st->targets, now, false);
          } else if (!forward->push(buf, n)) {
            count_not_forwarded(st->targets, now, true);
          } else if (!std::exchange(unannounced, true)) {
            unannounced_since = std::chrono::steady_clock::now();
            wsjtx_sock->set_receive_timeout(FORWARD_QUIET);
          }
        }
      } catch (...) {
        // A failing callback (or anything else) costs this datagram only.
        if (st->running.load()) st->pause();
      }
    }
    // A steady stream never goes quiet: the forwarding thread is woken anyway before the ring
    // fills or the copies grow old.
    if (unannounced && (forward->unannounced() >= FORWARD_WAKE_AT ||
                        std::chrono::steady_clock::now() - unannounced_since >= FORWARD_WAKE_AFTER))
      announce();
  }
}

// FT8Commander to engine.
void ft8cmd_to_wsjtx(std::shared_ptr<State> st, std::shared_ptr<UdpSocket> wsjtx_sock,
                     std::shared_ptr<UdpSocket> ft8cmd_sock) {
  ThreadExit counted{*st};
  std::vector<std::uint8_t> buf(DATAGRAM_BUFFER_BYTES);
  Bytes rewritten;
  rewritten.reserve(DATAGRAM_BUFFER_BYTES + 64);
  TypeSet first_seen_outbound;  // used by this thread only
  std::uint64_t seen_generation = 0;
  std::shared_ptr<const EngineId> engine_id;

  while (st->running.load(std::memory_order_acquire)) {
    std::size_t n = 0;
    Ipv4Endpoint from;
    const Next next = receive_next(*st, *ft8cmd_sock, buf, n, from);
    if (next == Next::stop) break;
    if (next == Next::again) continue;

    // Nothing has come from the engine yet: there is nowhere to send this.
    const std::uint64_t addr = st->wsjtx_addr.load(std::memory_order_acquire);
    if (!(addr & ADDR_VALID)) {
      st->unaddressed_dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }

    try {
      if (const std::uint64_t g = st->id_generation.load(std::memory_order_acquire); g != seen_generation) {
        engine_id = st->current_engine_id();
        seen_generation = g;
      }
      const ByteView dgram(buf.data(), n);
      // Counted and announced before the send, so a failed send still counts.
      try {
        if (n >= SHEAD::SIZE && has_ws_magic(dgram)) {
          const std::uint32_t type = be32(buf.data() + 8);
          if (type == msg_type::REPLY) st->replies_sent.fetch_add(1, std::memory_order_relaxed);
          if (first_seen_outbound.insert(type)) {
            const std::string engine = engine_id ? normalize_engine_id(engine_id->id) : std::string("engine");
            st->report(tags::STATUS, "📤 First " + packet_type_name(type) + " packet sent to " + engine);
          }
        }
      } catch (...) {
      }

      const Ipv4Endpoint to = unpack(addr);
      if (engine_id && engine_id->translated && rewrite_packet_client_id_into(dgram, engine_id->id, rewritten)) {
        wsjtx_sock->send_to(rewritten.data(), rewritten.size(), to);
      } else {
        wsjtx_sock->send_to(buf.data(), n, to);
      }
    } catch (...) {
      if (st->running.load()) st->pause();
    }
  }
}

// The engine's datagrams to every forwarding target, in arrival order, each lot in one system
// call per target where the system allows.
void forward_to_targets(std::shared_ptr<State> st, std::shared_ptr<ForwardQueue> queue,
                        std::vector<TargetLink> targets) {
  ThreadExit counted{*st};
  std::vector<UdpSocket::Slot> lot;
  lot.reserve(FORWARD_QUEUE_SLOTS);
  while (queue->take(lot)) {
    const auto now = st->clock->steady_now();
    for (auto& [target, sock] : targets) {
      try {
        target->forward(*sock, lot.data(), lot.size(), now, st->on_event);
      } catch (...) {
        // A failing event sink costs this lot only.
      }
    }
    queue->release(lot.size());
  }
}

// One forwarding target to the engine: its answers (Reply, Halt Tx, Free Text, ...) go back to the
// engine unchanged, from the listening socket, as if they came from this program.
void target_to_wsjtx(std::shared_ptr<State> st, std::shared_ptr<ForwardTarget> target,
                     std::shared_ptr<UdpSocket> target_sock, std::shared_ptr<UdpSocket> wsjtx_sock) {
  ThreadExit counted{*st};
  std::vector<std::uint8_t> buf(DATAGRAM_BUFFER_BYTES);
  while (st->running.load(std::memory_order_acquire)) {
    std::size_t n = 0;
    Ipv4Endpoint from;
    try {
      const auto rs = target_sock->receive_from(buf.data(), buf.size(), n, from);
      if (rs == UdpSocket::RecvStatus::closed) break;
      if (rs == UdpSocket::RecvStatus::refused) {
        target->note_failure("port unreachable", st->on_event);
        continue;
      }
      if (rs == UdpSocket::RecvStatus::error) {
        if (st->running.load()) st->pause();
        continue;
      }
      if (rs != UdpSocket::RecvStatus::ok) continue;
      target->note_alive(st->on_event);
      const std::uint64_t addr = st->wsjtx_addr.load(std::memory_order_acquire);
      if (!(addr & ADDR_VALID)) continue;  // the engine has not spoken yet
      wsjtx_sock->send_to(buf.data(), n, unpack(addr));
      target->count_answer();
    } catch (...) {
      if (st->running.load()) st->pause();
    }
  }
}

void no_reply_watchdog(std::shared_ptr<State> st) {
  ThreadExit counted{*st};
  const auto deadline = st->clock->steady_now() + std::chrono::seconds{CHECK_AFTER_SEC};
  try {
    bool replied = false;
    while (st->running.load() && st->clock->steady_now() < deadline) {
      if (st->replies_sent.load() > 0) {
        replied = true;
        break;
      }
      st->clock->sleep_for(WATCHDOG_STEP);
    }
    // One look only: too few decodes at the deadline means nothing is said for the rest of the run.
    if (!replied && st->running.load() && !st->watchdog_fired.load()) {
      const std::uint64_t decodes = st->decodes_seen.load();
      if (st->replies_sent.load() == 0 && decodes >= MIN_DECODES) {
        st->watchdog_fired.store(true);
        st->report(tags::WARNING, watchdog_warning(decodes));
      }
    }
  } catch (...) {
  }
  st->watchdog_finished.store(true, std::memory_order_release);
}

std::string bind_failure_message(const State& st, const SocketError& err) {
  const std::string port = std::to_string(st.listen_port);
  switch (err.kind) {
    case SocketError::Kind::address_in_use:
      return "❌ Port " + port +
             " is already in use. The usual culprits are JTAlert, GridTracker, or another copy of Corvath. Close them "
             "and try again — or change the port in ⚙ Settings → Advanced.";
    case SocketError::Kind::address_not_available:
      return "❌ Cannot bind to address '" + st.listen_address +
             "' — this PC has no such interface. Try 127.0.0.1 (local only) or 0.0.0.0 (all interfaces) in ⚙ "
             "Settings → Advanced.";
    default:
      return "❌ Could not bind UDP " + st.listen_address + ":" + port + ": " + err.message;
  }
}

}  // namespace

UDPProxy::UDPProxy(std::string listen_address, int listen_port, int forward_port, LoggedCallback on_logged,
                   StatusCallback on_status, EventSink on_event, platform::ClockPtr clock)
    : state_(std::make_shared<State>()) {
  state_->listen_address = std::move(listen_address);
  state_->listen_port = listen_port;
  state_->forward_port = forward_port;
  state_->on_logged = std::move(on_logged);
  state_->on_status = std::move(on_status);
  state_->on_event = std::move(on_event);
  state_->clock = clock ? std::move(clock) : platform::system_clock();
}

UDPProxy::~UDPProxy() { stop(); }

bool UDPProxy::start() {
  State& st = *state_;
  if (st.started.exchange(true)) return st.running.load();

  auto fail = [&](const SocketError& err, std::shared_ptr<UdpSocket>& a, std::shared_ptr<UdpSocket>& b) {
    // Closed before the report, so the port is free by the time anyone reads the message.
    if (a) a->close();
    if (b) b->close();
    try {
      st.report(tags::ERROR, bind_failure_message(st, err));
    } catch (...) {
    }
    return false;
  };

  std::shared_ptr<UdpSocket> wsjtx_sock, ft8cmd_sock;
  SocketError err;
  if (st.listen_port < 0 || st.listen_port > 65535 || st.forward_port < 1 || st.forward_port > 65535) {
    err.kind = SocketError::Kind::other;
    err.message = "port must be 0-65535";
    return fail(err, wsjtx_sock, ft8cmd_sock);
  }

  std::uint32_t listen_addr = 0;
  const bool multicast = UdpSocket::resolve(st.listen_address, listen_addr, err) &&
                         platform::is_multicast_ipv4(listen_addr);
  wsjtx_sock = std::make_shared<UdpSocket>();
  if (multicast) {
    // A multicast group is shared: every listener on the port gets its own copy, so address reuse
    // is right here (and only here). Windows cannot bind a group address; Linux binds it, so only
    // the group's datagrams arrive.
#ifdef _WIN32
    const std::string bind_to = "0.0.0.0";
#else
    const std::string& bind_to = st.listen_address;
#endif
    if (!wsjtx_sock->open(err) || !wsjtx_sock->set_reuse_address(true, err) ||
        !wsjtx_sock->bind(bind_to, static_cast<std::uint16_t>(st.listen_port), err))
      return fail(err, wsjtx_sock, ft8cmd_sock);
    std::vector<std::uint32_t> interfaces = st.multicast_interfaces;
    if (interfaces.empty()) interfaces.push_back(platform::IPV4_LOOPBACK);
    for (const std::uint32_t itf : interfaces) {
      if (!wsjtx_sock->join_multicast(listen_addr, itf, err)) {
        wsjtx_sock->close();
        try {
          st.report(tags::ERROR, "❌ Could not join multicast group " + st.listen_address + " on " +
                                     Ipv4Endpoint{itf, 0}.address_text() + ": " + err.message);
        } catch (...) {
        }
        return false;
      }
    }
  } else {
    // Exclusive, so a second copy of this program (or any other) cannot bind the port and take the
    // engine's datagrams; it gets "already in use" instead.
    if (!wsjtx_sock->open(err) || !wsjtx_sock->set_exclusive_address(err) ||
        !wsjtx_sock->bind(st.listen_address, static_cast<std::uint16_t>(st.listen_port), err))
      return fail(err, wsjtx_sock, ft8cmd_sock);
  }
  ft8cmd_sock = std::make_shared<UdpSocket>();
  if (!ft8cmd_sock->open(err) || !ft8cmd_sock->bind(commander::FT8CMD_HOST, 0, err))
    return fail(err, wsjtx_sock, ft8cmd_sock);
  for (auto* s : {wsjtx_sock.get(), ft8cmd_sock.get()}) {
    s->set_receive_timeout(RECEIVE_TIMEOUT);
    s->set_buffer_sizes(SOCKET_BUFFER_BYTES, SOCKET_BUFFER_BYTES);
  }

  // Forwarding targets. One that cannot be opened is said like one that is down; the run goes on.
  std::vector<TargetLink> links;
  std::vector<std::shared_ptr<ForwardTarget>> targets;
  const std::uint16_t bound_port = wsjtx_sock->local_endpoint().port;
  for (const Ipv4Endpoint& ep : st.forward_endpoints) {
    // A target that is the proxy itself (or every program at once) is left out, said at START.
    if (const std::string why = forward_target_refusal(ep, bound_port); !why.empty()) {
      try {
        st.report(tags::ERROR, why);
      } catch (...) {
      }
      continue;
    }
    auto target = std::make_shared<ForwardTarget>(ep);
    targets.push_back(target);
    SocketError terr;
    if (auto sock = ForwardTarget::open_socket(ep, multicast ? platform::IPV4_ANY : listen_addr, terr)) {
      sock->set_receive_timeout(RECEIVE_TIMEOUT);
      links.emplace_back(target, std::move(sock));
    } else {
      target->retire();
      try {
        target->note_failure(terr.message, st.on_event);
      } catch (...) {
      }
    }
  }

  {
    std::lock_guard lock(st.socket_mutex);
    st.wsjtx_sock = wsjtx_sock;
    st.ft8cmd_sock = ft8cmd_sock;
    for (const auto& link : links) st.target_socks.push_back(link.second);
    st.targets = std::move(targets);
    st.listen_ep = wsjtx_sock->local_endpoint();
    st.ft8cmd_ep = ft8cmd_sock->local_endpoint();
  }
  st.multicast.store(multicast);
  st.running.store(true, std::memory_order_release);
  try {
    // Counted in before each thread exists, so active_threads() never reads 0 while one starts.
    auto spawn = [&](auto&& fn, auto&&... args) {
      st.active_threads.fetch_add(1);
      try {
        std::thread([fn, ... args = std::forward<decltype(args)>(args)]() mutable {
          in_proxy_thread = true;
          fn(std::move(args)...);
        }).detach();
      } catch (...) {
        st.active_threads.fetch_sub(1);
        throw;
      }
    };
    // What comes from these ports on this computer is the proxy's own traffic, never the engine's.
    std::vector<std::uint16_t> own_ports{st.ft8cmd_ep.port};
    for (const auto& link : links) own_ports.push_back(link.second->local_endpoint().port);
    std::shared_ptr<ForwardQueue> queue;
    if (!links.empty()) {
      queue = std::make_shared<ForwardQueue>(DATAGRAM_BUFFER_BYTES);
      {
        std::lock_guard lock(st.socket_mutex);
        st.forward_queue = queue;
      }
      spawn(forward_to_targets, state_, queue, links);
    }
    spawn(wsjtx_to_ft8cmd, state_, wsjtx_sock, ft8cmd_sock, queue, own_ports);
    spawn(ft8cmd_to_wsjtx, state_, wsjtx_sock, ft8cmd_sock);
    spawn(no_reply_watchdog, state_);
    for (const auto& [target, sock] : links) spawn(target_to_wsjtx, state_, target, sock, wsjtx_sock);
  } catch (const std::exception& e) {
    // The system refused a thread: undo everything, as for a failed bind.
    stop();
    err.kind = SocketError::Kind::other;
    err.message = e.what();
    try {
      st.report(tags::ERROR, bind_failure_message(st, err));
    } catch (...) {
    }
    return false;
  }

  try {
    st.report(tags::STATUS, "📡 UDP proxy listening on " + st.listen_address + ":" + std::to_string(st.listen_port) +
                                " → forwarding to FT8 engine on " + std::to_string(st.forward_port));
    if (multicast) {
      std::string on;
      for (const std::uint32_t itf : st.multicast_interfaces.empty() ? std::vector<std::uint32_t>{platform::IPV4_LOOPBACK}
                                                                    : st.multicast_interfaces)
        on += (on.empty() ? "" : ", ") + Ipv4Endpoint{itf, 0}.address_text();
      st.report(tags::STATUS, "📡 Multicast mode: joined group " + st.listen_address + " on " + on +
                                  "; the port is shared with the other listeners, replies go to the engine by unicast");
    }
    if (!st.targets.empty()) {
      std::string to;
      for (const auto& t : st.targets) to += (to.empty() ? "" : ", ") + t->endpoint().to_string();
      st.report(tags::STATUS, "📡 Also forwarding the engine's datagrams to " + to +
                                  " (their answers go back to the engine)");
    }
  } catch (...) {
  }
  return true;
}

void UDPProxy::stop() {
  State& st = *state_;
  st.running.store(false, std::memory_order_release);
  std::shared_ptr<UdpSocket> a, b;
  std::vector<std::shared_ptr<UdpSocket>> targets;
  {
    std::lock_guard lock(st.socket_mutex);
    a = std::move(st.wsjtx_sock);
    b = std::move(st.ft8cmd_sock);
    targets = std::move(st.target_socks);
    if (st.forward_queue) st.forward_queue->close();
  }
  // Shutting down wakes every relay at once; they drop their references and the last one closes
  // the descriptor, so no thread ever touches a released socket.
  if (a) a->shutdown();
  if (b) b->shutdown();
  for (const auto& t : targets) t->shutdown();
  // The listening port is bound exclusively, so a run started right after this stop (a restart
  // after Save) can only bind it once the descriptor is closed. The woken relays let go within
  // microseconds; wait for that here, bounded, so the port is free when stop() returns. A proxy
  // thread stopping its own proxy must not wait for itself.
  if (in_proxy_thread) return;
  const auto limit = std::chrono::steady_clock::now() + STOP_RELEASE_LIMIT;
  while ((a.use_count() > 1 || b.use_count() > 1) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  // Dropping the last references here closes both sockets.
}

void UDPProxy::set_forward_targets(std::vector<Ipv4Endpoint> targets) {
  if (state_->started.load()) return;
  std::vector<Ipv4Endpoint> kept;
  for (const Ipv4Endpoint& t : targets) {
    if (kept.size() == MAX_FORWARD_TARGETS) break;
    if (std::find(kept.begin(), kept.end(), t) == kept.end()) kept.push_back(t);
  }
  state_->forward_endpoints = std::move(kept);
}

void UDPProxy::set_multicast_interfaces(std::vector<std::uint32_t> interface_addresses) {
  if (state_->started.load()) return;
  state_->multicast_interfaces = std::move(interface_addresses);
}

void UDPProxy::configure_sharing(const std::vector<std::string>& forward_targets,
                                 const std::vector<std::string>& multicast_interfaces) {
  std::vector<Ipv4Endpoint> targets;
  for (const auto& t : forward_targets)
    if (auto ep = platform::parse_ipv4_endpoint(t)) targets.push_back(*ep);
  std::vector<std::uint32_t> interfaces;
  for (const auto& i : multicast_interfaces)
    if (auto a = platform::parse_ipv4_address(i)) interfaces.push_back(*a);
  set_forward_targets(std::move(targets));
  set_multicast_interfaces(std::move(interfaces));
}

bool UDPProxy::multicast() const { return state_->multicast.load(); }

std::vector<ForwardStats> UDPProxy::forward_stats() const {
  std::vector<ForwardStats> out;
  if (!state_->started.load()) return out;
  std::lock_guard lock(state_->socket_mutex);
  for (const auto& t : state_->targets) out.push_back(t->stats());
  return out;
}

std::vector<std::string> UDPProxy::forward_summary_lines() const {
  std::vector<std::string> out;
  for (const ForwardStats& s : forward_stats()) out.push_back(forward_summary_line(s));
  return out;
}

bool UDPProxy::running() const { return state_->running.load(); }
std::uint64_t UDPProxy::packets_seen() const { return state_->packets_seen.load(); }
std::uint64_t UDPProxy::decodes_seen() const { return state_->decodes_seen.load(); }
std::uint64_t UDPProxy::replies_sent() const { return state_->replies_sent.load(); }
std::uint64_t UDPProxy::unaddressed_dropped() const { return state_->unaddressed_dropped.load(); }
std::uint64_t UDPProxy::foreign_dropped() const { return state_->foreign_dropped.load(); }
std::uint64_t UDPProxy::own_dropped() const { return state_->own_dropped.load(); }

std::optional<std::string> UDPProxy::original_engine_id() const {
  if (auto id = state_->current_engine_id()) return id->id;
  return std::nullopt;
}

std::optional<Ipv4Endpoint> UDPProxy::wsjtx_addr() const {
  const std::uint64_t v = state_->wsjtx_addr.load();
  if (!(v & ADDR_VALID)) return std::nullopt;
  return unpack(v);
}

bool UDPProxy::watchdog_fired() const { return state_->watchdog_fired.load(); }
bool UDPProxy::watchdog_finished() const { return state_->watchdog_finished.load(); }
int UDPProxy::active_threads() const { return state_->active_threads.load(); }
const std::string& UDPProxy::listen_address() const { return state_->listen_address; }
int UDPProxy::listen_port() const { return state_->listen_port; }
int UDPProxy::forward_port() const { return state_->forward_port; }

platform::Ipv4Endpoint UDPProxy::listen_endpoint() const {
  std::lock_guard lock(state_->socket_mutex);
  return state_->listen_ep;
}

platform::Ipv4Endpoint UDPProxy::ft8cmd_endpoint() const {
  std::lock_guard lock(state_->socket_mutex);
  return state_->ft8cmd_ep;
}

}  // namespace corvath::engine_link
