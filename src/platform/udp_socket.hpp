#pragma once
// An IPv4 UDP socket with the few operations the relay needs: address reuse, bind, receive with a
// time-out, send, and a shutdown that another thread may call to make a blocked receive return at
// once. Errors come back as values, never as exceptions.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvath::platform {

// An IPv4 address and port, both in host byte order.
struct Ipv4Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;

  std::string address_text() const;  // "127.0.0.1"
  std::string to_string() const;     // "127.0.0.1:2237"
  bool operator==(const Ipv4Endpoint&) const = default;
};

inline constexpr std::uint32_t IPV4_LOOPBACK = 0x7F000001u;
inline constexpr std::uint32_t IPV4_ANY = 0;

// 127.0.0.0/8.
constexpr bool is_loopback_ipv4(std::uint32_t a) { return (a >> 24) == 127; }
// 224.0.0.0/4, the multicast groups.
constexpr bool is_multicast_ipv4(std::uint32_t a) { return (a >> 28) == 0xE; }

// Strict dotted IPv4 text: four decimal numbers 0..255 joined by dots, nothing else (no blanks,
// signs, host names, or leading zeros: "010" is octal 8 to the C library's inet_aton and
// getaddrinfo, decimal 10 to a reader, so it is refused rather than guessed).
std::optional<std::uint32_t> parse_ipv4_address(std::string_view text);
// The same rule with the reason: empty when `text` is such an address; otherwise one sentence for
// the operator saying what is wrong with it (e.g. "The number 010 has a leading zero, ...").
std::string ipv4_address_problem(std::string_view text);
// Strict "a.b.c.d:port" with the port a decimal number 1..65535.
std::optional<Ipv4Endpoint> parse_ipv4_endpoint(std::string_view text);

struct SocketError {
  enum class Kind {
    none,
    address_in_use,         // EADDRINUSE (98) / WSAEADDRINUSE (10048)
    address_not_available,  // EADDRNOTAVAIL (99) / WSAEADDRNOTAVAIL (10049)
    other,
  };
  Kind kind = Kind::none;
  int code = 0;         // errno / WSAGetLastError(); 0 when the failure has no system code
  std::string message;  // the system's description of the failure

  explicit operator bool() const { return kind != Kind::none; }
};

class UdpSocket {
 public:
  enum class RecvStatus {
    ok,         // a datagram arrived
    truncated,  // a datagram arrived but was longer than the buffer; its bytes are cut off
    timeout,    // nothing arrived within the receive time-out
    closed,     // shutdown() was called, or the socket is not open
    refused,    // connected socket: the peer's host said nobody listens there (ICMP port unreachable)
    error,      // any other failure
  };

  UdpSocket();
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Creates the socket. False (and `err` filled) when the system refuses.
  bool open(SocketError& err);
  bool is_open() const;
  // Lets several sockets bind one address and port. Only right for a multicast group, where every
  // listener receives its own copy; on a unicast port the last one bound would take the traffic.
  bool set_reuse_address(bool on, SocketError& err);
  // Makes sure no other program can bind this socket's port while it is open, even one that asks
  // for address reuse (Windows: SO_EXCLUSIVEADDRUSE; Linux: no SO_REUSEADDR, which already refuses
  // a second bind, and UDP has no TIME_WAIT, so the port is free again as soon as it is closed).
  bool set_exclusive_address(SocketError& err);
  // Binds to a dotted IPv4 address (or a host name that resolves to one) and port (0 = any free
  // port). Fills `err` with the kind of failure and the system's text.
  bool bind(std::string_view address, std::uint16_t port, SocketError& err);
  // Sends and receives only to and from `peer` from now on; a peer that is not listening then
  // shows as a failed send() or a `refused` receive.
  bool connect(const Ipv4Endpoint& peer, SocketError& err);
  // Windows reports an unreachable peer only when asked; a socket that wants to know (a connected
  // one) asks here. Linux always reports it on a connected socket.
  void set_report_unreachable(bool on);
  // Joins a multicast group on the interface with the given IPv4 address.
  bool join_multicast(std::uint32_t group, std::uint32_t interface_address, SocketError& err);
  // The interface multicast datagrams sent from this socket leave by (its IPv4 address).
  bool set_multicast_interface(std::uint32_t interface_address, SocketError& err);
  // Time-out for receive_from(); zero means wait for ever.
  bool set_receive_timeout(std::chrono::milliseconds timeout);
  // Asks for larger kernel buffers (best effort; the system may grant less).
  void set_buffer_sizes(int receive_bytes, int send_bytes);
  // The address and port the socket is bound to.
  Ipv4Endpoint local_endpoint() const;

  // Receives one datagram into buf[0..capacity). `size` is the number of bytes stored.
  RecvStatus receive_from(std::uint8_t* buf, std::size_t capacity, std::size_t& size, Ipv4Endpoint& from);
  // Sends one datagram; false when the system refuses or the socket is shut down.
  bool send_to(const std::uint8_t* data, std::size_t size, const Ipv4Endpoint& to);
  // Sends one datagram to the connected peer without ever waiting for buffer space (a full buffer
  // is a failure). False when it fails; `err`, when given, says why.
  bool send(const std::uint8_t* data, std::size_t size, SocketError* err = nullptr);

  // Safe to call from any thread while another thread is blocked in receive_from: that call
  // returns `closed` at once, and every later receive and send fails. The descriptor itself is
  // released by close() or the destructor, so no thread ever uses a reused descriptor.
  void shutdown();
  bool is_shut_down() const { return shut_.load(std::memory_order_acquire); }
  // Releases the descriptor (and with it the port). Only when no other thread uses the socket.
  void close();

  // Parses a dotted IPv4 address or resolves a host name to an IPv4 address (host byte order).
  static bool resolve(std::string_view address, std::uint32_t& out, SocketError& err);

 private:
#ifdef _WIN32
  using native_handle = std::uintptr_t;
#else
  using native_handle = int;
#endif
  native_handle handle_;
  std::atomic<bool> shut_{false};
};

// The system's description of an error code (strerror / FormatMessage).
std::string system_error_text(int code);

}  // namespace corvath::platform
