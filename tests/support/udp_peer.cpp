#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

namespace corvath::testing {

UdpPeer::UdpPeer(std::uint16_t port) {
  platform::SocketError err;
  if (!sock_.open(err) || !sock_.bind("127.0.0.1", port, err)) {
    ADD_FAILURE() << "cannot bind 127.0.0.1:" << port << ": " << err.message;
    return;
  }
  sock_.set_buffer_sizes(4 * 1024 * 1024, 4 * 1024 * 1024);
  port_ = sock_.local_endpoint().port;
}

bool UdpPeer::send(const wsjtx::Bytes& bytes, std::uint16_t to_port) {
  return send_to(bytes, {platform::IPV4_LOOPBACK, to_port});
}

bool UdpPeer::send_to(const wsjtx::Bytes& bytes, const platform::Ipv4Endpoint& to) {
  return sock_.send_to(bytes.data(), bytes.size(), to);
}

std::optional<Datagram> UdpPeer::receive(std::chrono::milliseconds limit) {
  if (limit != timeout_) {
    sock_.set_receive_timeout(limit);
    timeout_ = limit;
  }
  Datagram d;
  d.bytes.resize(65536);
  std::size_t n = 0;
  const auto rs = sock_.receive_from(d.bytes.data(), d.bytes.size(), n, d.from);
  if (rs != platform::UdpSocket::RecvStatus::ok) return std::nullopt;
  d.bytes.resize(n);
  return d;
}

std::uint16_t free_udp_port() {
  platform::UdpSocket s;
  platform::SocketError err;
  if (!s.open(err) || !s.bind("127.0.0.1", 0, err)) return 0;
  return s.local_endpoint().port;
}

bool udp_port_bindable(std::uint16_t port, const char* address) {
  platform::UdpSocket s;
  platform::SocketError err;
  return s.open(err) && s.bind(address, port, err);
}

int open_descriptor_count() {
#ifdef _WIN32
  DWORD handles = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handles);
  return static_cast<int>(handles);
#else
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
#endif
}

}  // namespace corvath::testing
