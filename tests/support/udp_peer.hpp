#pragma once
// A UDP endpoint on 127.0.0.1 for tests and benchmarks: the engine program or FT8Commander as seen
// from the relay. Real sockets, bounded waits.

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/udp_socket.hpp"
#include "support/wsjtx_messages.hpp"

namespace corvath::testing {

struct Datagram {
  wsjtx::Bytes bytes;
  platform::Ipv4Endpoint from;
};

class UdpPeer {
 public:
  // Binds 127.0.0.1:`port` (0 = a free port chosen by the system). Fails the test if it cannot.
  explicit UdpPeer(std::uint16_t port = 0);
  std::uint16_t port() const { return port_; }
  platform::Ipv4Endpoint endpoint() const { return {platform::IPV4_LOOPBACK, port_}; }
  bool send(const wsjtx::Bytes& bytes, std::uint16_t to_port);
  bool send_to(const wsjtx::Bytes& bytes, const platform::Ipv4Endpoint& to);
  // The next datagram, or nothing when none arrives within `limit`.
  std::optional<Datagram> receive(std::chrono::milliseconds limit = std::chrono::seconds{5});
  platform::UdpSocket& socket() { return sock_; }

 private:
  platform::UdpSocket sock_;
  std::uint16_t port_ = 0;
  std::chrono::milliseconds timeout_{-1};
};

// A port that was free a moment ago (bound to port 0, read back, released).
std::uint16_t free_udp_port();
// True when 127.0.0.1:`port` (or `address`:`port`) can be bound right now without address reuse,
// i.e. no other socket holds it.
bool udp_port_bindable(std::uint16_t port, const char* address = "127.0.0.1");
// Open file descriptors of this process (Linux: entries of /proc/self/fd).
int open_descriptor_count();

}  // namespace corvath::testing
