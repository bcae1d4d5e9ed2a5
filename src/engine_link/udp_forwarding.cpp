#include "engine_link/udp_forwarding.hpp"

#include <algorithm>
#include <cstring>

namespace corvath::engine_link {

using platform::Ipv4Endpoint;
using platform::SocketError;
using platform::UdpSocket;

std::string forward_summary_line(const ForwardStats& s) {
  return "📡 Forwarded to " + s.target.to_string() + ": " + std::to_string(s.sent) + " datagrams sent, " +
         std::to_string(s.send_errors) + " send errors, " + std::to_string(s.answers_relayed) + " answers relayed" +
         (s.skipped_while_down ? ", " + std::to_string(s.skipped_while_down) + " skipped while it was down" : "") +
         (s.dropped_queue_full
              ? ", " + std::to_string(s.dropped_queue_full) + " dropped because the forwarding queue was full"
              : "");
}

void count_not_forwarded(const std::vector<std::shared_ptr<ForwardTarget>>& targets,
                         std::chrono::steady_clock::time_point now, bool queue_full) {
  for (const auto& t : targets) {
    if (queue_full && !t->idle(now))
      t->count_queue_full();
    else
      t->count_skipped();
  }
}

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

}  // namespace

std::vector<std::string> sharing_summary_lines(std::string_view listen_address, int listen_port,
                                               const std::vector<std::string>& forward_targets,
                                               const std::vector<std::string>& multicast_interfaces) {
  std::vector<std::string> out;
  const auto group = platform::parse_ipv4_address(listen_address);
  if (group && platform::is_multicast_ipv4(*group))
    out.push_back("✅ UDP mode: multicast group " + std::string(listen_address) + ":" + std::to_string(listen_port) +
                  " on " + (multicast_interfaces.empty() ? std::string("127.0.0.1") : joined(multicast_interfaces)) +
                  ", shared with the other listeners");
  if (!forward_targets.empty())
    out.push_back("✅ UDP forwarding to " + joined(forward_targets));
  return out;
}

std::string forward_target_refusal(const Ipv4Endpoint& target, std::uint16_t listen_port) {
  const std::string where = target.to_string();
  if (platform::is_multicast_ipv4(target.address) || target.address == 0xFFFFFFFFu)
    return "❌ Not forwarding to " + where +
           ": a multicast group or broadcast address is not one program, and the datagrams would come back to "
           "this program as well. Give the program's own IPv4 address and port";
  if (target.port == listen_port && platform::is_own_ipv4_address(target.address))
    return "❌ Not forwarding to " + where +
           ": it is this computer itself on the port this program listens on for the FT8 program, so every datagram "
           "would come straight back and be forwarded again. Give the other program a port of its own";
  return {};
}

ForwardQueue::ForwardQueue(std::size_t slot_bytes)
    : slot_bytes_(slot_bytes), storage_(slot_bytes * FORWARD_QUEUE_SLOTS), sizes_(FORWARD_QUEUE_SLOTS) {}

bool ForwardQueue::push(const std::uint8_t* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  if (closed_ || count_ == FORWARD_QUEUE_SLOTS) return false;
  const std::size_t slot = (head_ + count_) % FORWARD_QUEUE_SLOTS;
  size = std::min(size, slot_bytes_);
  std::memcpy(storage_.data() + slot * slot_bytes_, data, size);
  sizes_[slot] = size;
  ++count_;
  ++unannounced_;
  return true;
}

void ForwardQueue::wake() {
  {
    std::lock_guard lock(mutex_);
    unannounced_ = 0;
    woken_ = true;
  }
  ready_.notify_one();
}

bool ForwardQueue::take(std::vector<UdpSocket::Slot>& out) {
  out.clear();
  std::unique_lock lock(mutex_);
  // What came in while the last lot was being sent is taken at once; otherwise wait to be woken.
  if (count_ == taken_) {
    woken_ = false;
    ready_.wait(lock, [&] { return woken_ || closed_; });
  }
  if (closed_) return false;
  for (std::size_t i = taken_; i < count_; ++i) {
    const std::size_t slot = (head_ + i) % FORWARD_QUEUE_SLOTS;
    UdpSocket::Slot s;
    s.data = storage_.data() + slot * slot_bytes_;
    s.size = sizes_[slot];
    out.push_back(s);
  }
  taken_ = count_;
  return true;
}

void ForwardQueue::release(std::size_t n) {
  std::lock_guard lock(mutex_);
  n = std::min(n, taken_);
  head_ = (head_ + n) % FORWARD_QUEUE_SLOTS;
  count_ -= n;
  taken_ -= n;
}

void ForwardQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::shared_ptr<UdpSocket> ForwardTarget::open_socket(const Ipv4Endpoint& target, std::uint32_t listen_address,
                                                      SocketError& err) {
  auto sock = std::make_shared<UdpSocket>();
  std::uint32_t local = platform::IPV4_ANY;
  if (platform::is_loopback_ipv4(target.address)) {
    local = platform::IPV4_LOOPBACK;
  } else if (listen_address != platform::IPV4_ANY && !platform::is_loopback_ipv4(listen_address) &&
             !platform::is_multicast_ipv4(listen_address)) {
    local = listen_address;
  }
  if (!sock->open(err) || !sock->bind(Ipv4Endpoint{local, 0}.address_text(), 0, err) || !sock->connect(target, err))
    return nullptr;
  sock->set_report_unreachable(true);
  sock->set_buffer_sizes(1024 * 1024, 1024 * 1024);
  return sock;
}

void ForwardTarget::forward(UdpSocket& sock, const UdpSocket::Slot* datagrams, std::size_t count, steady_time now,
                            const EventSink& report) {
  std::size_t i = 0;
  while (i < count) {
    std::size_t take = count - i;
    if (down_.load(std::memory_order_acquire)) {
      if (now.time_since_epoch().count() < next_probe_.load(std::memory_order_acquire)) {
        skipped_.fetch_add(count - i, std::memory_order_relaxed);
        return;
      }
      // One datagram to see whether the target is back; the rest wait for the answer.
      next_probe_.store((now + FORWARD_PROBE_EVERY).time_since_epoch().count(), std::memory_order_release);
      take = 1;
    } else {
      next_probe_.store(std::numeric_limits<steady_time::rep>::min(), std::memory_order_release);
    }
    SocketError err;
    const std::size_t sent = sock.send_batch(datagrams + i, take, &err);
    i += sent;
    if (sent) {
      sent_.fetch_add(sent, std::memory_order_relaxed);
      // A failed target is back once sends keep going through with no failure noted in between (an
      // unreachable peer makes every other send fail, or the answer thread see the refusal).
      const std::uint64_t failures = failures_noted_.load(std::memory_order_acquire);
      if (failures != failures_at_last_send_ || !clean_since_) {
        failures_at_last_send_ = failures;
        clean_since_ = now;
      } else if (down_.load(std::memory_order_acquire) && now - *clean_since_ >= FORWARD_BACK_AFTER) {
        note_alive(report);
      }
    }
    if (sent == take) continue;
    if (sock.is_shut_down()) return;  // the run is stopping: not the target's fault
    // datagrams[i] failed: said (once), counted, and the next look is a probe's interval away (a
    // target that has just refused a datagram is not asked again at once with the next one).
    note_failure(err.message, report);
    next_probe_.store((now + FORWARD_PROBE_EVERY).time_since_epoch().count(), std::memory_order_release);
    failures_at_last_send_ = failures_noted_.load(std::memory_order_acquire);
    clean_since_.reset();
    ++i;
  }
}

void ForwardTarget::note_failure(std::string_view reason, const EventSink& report) {
  send_errors_.fetch_add(1, std::memory_order_relaxed);
  failures_noted_.fetch_add(1, std::memory_order_acq_rel);
  if (down_.exchange(true, std::memory_order_acq_rel)) return;
  if (warned_.exchange(true, std::memory_order_acq_rel)) return;
  if (report)
    report(tags::WARNING, "⚠ Forwarding to " + target_.to_string() + " failed (" + std::string(reason) +
                              ") — is the program there running? FT8Commander is not affected; this is said once "
                              "per run");
}

void ForwardTarget::note_alive(const EventSink& report) {
  if (!down_.exchange(false, std::memory_order_acq_rel)) return;
  if (!warned_.load(std::memory_order_acquire) || announced_back_.exchange(true, std::memory_order_acq_rel)) return;
  if (report) report(tags::STATUS, "✅ Forwarding to " + target_.to_string() + " works again");
}

ForwardStats ForwardTarget::stats() const {
  return {target_, sent_.load(), send_errors_.load(), answers_.load(), skipped_.load(), queue_full_.load()};
}

}  // namespace corvath::engine_link
