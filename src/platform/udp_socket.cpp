#include "platform/udp_socket.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace corvath::platform {

namespace {

#ifdef _WIN32
constexpr std::uintptr_t kInvalid = static_cast<std::uintptr_t>(INVALID_SOCKET);
int last_error() { return WSAGetLastError(); }
constexpr int kAddrInUse = WSAEADDRINUSE;         // 10048
constexpr int kAddrNotAvail = WSAEADDRNOTAVAIL;   // 10049

// Winsock must be started once per process before the first socket.
void ensure_winsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
constexpr int kInvalid = -1;
int last_error() { return errno; }
constexpr int kAddrInUse = EADDRINUSE;        // 98
constexpr int kAddrNotAvail = EADDRNOTAVAIL;  // 99
void ensure_winsock() {}
#endif

SocketError make_error(int code) {
  SocketError e;
  e.code = code;
  if (code == kAddrInUse) {
    e.kind = SocketError::Kind::address_in_use;
  } else if (code == kAddrNotAvail) {
    e.kind = SocketError::Kind::address_not_available;
  } else {
    e.kind = SocketError::Kind::other;
  }
  e.message = system_error_text(code);
  return e;
}

sockaddr_in to_sockaddr(const Ipv4Endpoint& ep) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ep.address);
  sa.sin_port = htons(ep.port);
  return sa;
}

}  // namespace

std::string system_error_text(int code) {
#ifdef _WIN32
  char buf[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buf, sizeof buf, nullptr);
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
#else
  char buf[256] = {};
  // GNU strerror_r returns the text (possibly not in buf); the XSI one returns an int.
  auto r = strerror_r(code, buf, sizeof buf);
  if constexpr (std::is_same_v<decltype(r), char*>) {
    return r ? std::string(r) : "error " + std::to_string(code);
  } else {
    return r == 0 ? std::string(buf) : "error " + std::to_string(code);
  }
#endif
}

namespace {

// A decimal number of one to `max_digits` digits, nothing else.
std::optional<std::uint32_t> strict_decimal(std::string_view t, std::size_t max_digits) {
  if (t.empty() || t.size() > max_digits) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

}  // namespace

namespace {

// One reading of the text: the address, or why there is none.
std::optional<std::uint32_t> read_ipv4(std::string_view text, std::string* why) {
  auto fail = [why](std::string reason) -> std::optional<std::uint32_t> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  if (text.empty()) return fail("The address is empty: write four numbers joined by dots, such as 127.0.0.1.");
  for (const char c : text) {
    if ((c >= '0' && c <= '9') || c == '.') continue;
    if (c == '+' || c == '-') return fail("It has a sign (" + std::string(1, c) + "): write only digits and dots.");
    if (c == ' ' || c == '\t') return fail("It has a blank in it: write only digits and dots.");
    if (c == ':') return fail("It has a colon: write only the IPv4 address, without a port (IPv6 is not supported).");
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      return fail("It is a name, not an address: write four numbers joined by dots, such as 127.0.0.1.");
    return fail("Only digits and dots belong in an address, such as 127.0.0.1.");
  }
  const auto parts = 1 + std::count(text.begin(), text.end(), '.');
  if (parts != 4)
    return fail(parts == 1 ? std::string("It is one number: an IPv4 address has four numbers joined by dots, such as "
                                         "127.0.0.1.")
                           : "It has " + std::to_string(parts) +
                                 " numbers: an IPv4 address has four numbers joined by dots, such as 127.0.0.1.");
  std::uint32_t a = 0;
  std::string_view rest = text;
  for (;;) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    if (part.empty()) return fail("It has an empty part: each of the four numbers sits between dots, such as 127.0.0.1.");
    if (part.size() > 1 && part.front() == '0')
      return fail("The number " + std::string(part) +
                  " has a leading zero, which some programs read as an octal number: write it without the zero.");
    const auto v = strict_decimal(part, 3);
    if (!v || *v > 255) return fail("The number " + std::string(part) + " is above 255.");
    a = (a << 8) | *v;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return a;
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4_address(std::string_view text) { return read_ipv4(text, nullptr); }

std::string ipv4_address_problem(std::string_view text) {
  std::string why;
  return read_ipv4(text, &why) ? std::string() : why;
}

std::optional<Ipv4Endpoint> parse_ipv4_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto a = parse_ipv4_address(text.substr(0, colon));
  const auto p = strict_decimal(text.substr(colon + 1), 5);
  if (!a || !p || *p < 1 || *p > 65535) return std::nullopt;
  return Ipv4Endpoint{*a, static_cast<std::uint16_t>(*p)};
}

std::string Ipv4Endpoint::address_text() const {
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string Ipv4Endpoint::to_string() const { return address_text() + ":" + std::to_string(port); }

bool is_own_ipv4_address(std::uint32_t address) {
  if (address == IPV4_ANY || is_loopback_ipv4(address)) return true;
  if (is_multicast_ipv4(address)) return false;
  // The system lets a socket bind exactly the addresses it delivers to itself (its interfaces'
  // addresses and their broadcast addresses), so a bind to port 0 asks it without sending a thing.
  UdpSocket probe;
  SocketError err;
  return probe.open(err) && probe.bind(Ipv4Endpoint{address, 0}.address_text(), 0, err);
}

UdpSocket::UdpSocket() : handle_(kInvalid) {}

UdpSocket::~UdpSocket() { close(); }

bool UdpSocket::open(SocketError& err) {
  ensure_winsock();
  if (handle_ != kInvalid) return true;
#ifdef _WIN32
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    err = make_error(last_error());
    return false;
  }
  readable_event_ = ::WSACreateEvent();
  shut_event_ = ::WSACreateEvent();
  if (readable_event_ == WSA_INVALID_EVENT || shut_event_ == WSA_INVALID_EVENT ||
      ::WSAEventSelect(s, readable_event_, FD_READ) != 0) {
    err = make_error(last_error());
    if (readable_event_ != WSA_INVALID_EVENT) ::WSACloseEvent(readable_event_);
    if (shut_event_ != WSA_INVALID_EVENT) ::WSACloseEvent(shut_event_);
    readable_event_ = shut_event_ = nullptr;
    ::closesocket(s);
    return false;
  }
  handle_ = static_cast<native_handle>(s);
  // Winsock reports an ICMP "port unreachable" for an earlier send as a failure of the next
  // receive, even on an unconnected socket; a relay whose peer is not up yet must not see that.
  BOOL report = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
#else
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s < 0) {
    err = make_error(last_error());
    return false;
  }
  handle_ = s;
#endif
  shut_.store(false, std::memory_order_release);
  return true;
}

bool UdpSocket::is_open() const { return handle_ != kInvalid; }

bool UdpSocket::set_reuse_address(bool on, SocketError& err) {
  int v = on ? 1 : 0;
  if (::setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&v), sizeof v) != 0) {
    err = make_error(last_error());
    return false;
  }
  return true;
}

bool UdpSocket::set_exclusive_address(SocketError& err) {
#ifdef _WIN32
  int v = 1;
  if (::setsockopt(handle_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&v), sizeof v) != 0) {
    err = make_error(last_error());
    return false;
  }
  return true;
#else
  return set_reuse_address(false, err);
#endif
}

bool UdpSocket::connect(const Ipv4Endpoint& peer, SocketError& err) {
  const sockaddr_in sa = to_sockaddr(peer);
  if (::connect(handle_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    err = make_error(last_error());
    return false;
  }
  return true;
}

void UdpSocket::set_report_unreachable(bool on) {
#ifdef _WIN32
  BOOL report = on ? TRUE : FALSE;
  DWORD returned = 0;
  ::WSAIoctl(static_cast<SOCKET>(handle_), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
             nullptr);
#else
  (void)on;
#endif
}

bool UdpSocket::join_multicast(std::uint32_t group, std::uint32_t interface_address, SocketError& err) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_interface.s_addr = htonl(interface_address);
  if (::setsockopt(handle_, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m), sizeof m) != 0) {
    err = make_error(last_error());
    return false;
  }
  return true;
}

bool UdpSocket::set_multicast_interface(std::uint32_t interface_address, SocketError& err) {
  in_addr a{};
  a.s_addr = htonl(interface_address);
  if (::setsockopt(handle_, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&a), sizeof a) != 0) {
    err = make_error(last_error());
    return false;
  }
  return true;
}

bool UdpSocket::resolve(std::string_view address, std::uint32_t& out, SocketError& err) {
  ensure_winsock();
  const std::string text(address);
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) == 1) {
    out = ntohl(a.s_addr);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(text.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    err.kind = SocketError::Kind::other;
    err.code = rc;
#ifdef _WIN32
    err.message = system_error_text(rc);
#else
    err.message = rc == EAI_SYSTEM ? system_error_text(errno) : std::string(::gai_strerror(rc));
#endif
    if (res) ::freeaddrinfo(res);
    return false;
  }
  out = ntohl(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(res);
  return true;
}

bool UdpSocket::bind(std::string_view address, std::uint16_t port, SocketError& err) {
  std::uint32_t addr = 0;
  if (!resolve(address, addr, err)) return false;
  const sockaddr_in sa = to_sockaddr({addr, port});
  if (::bind(handle_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    err = make_error(last_error());
#ifdef _WIN32
    // Winsock refuses a port that another socket holds exclusively, or that this socket asked to
    // share, with "access denied": for a bind that is the port being in use.
    if (err.code == WSAEACCES) err.kind = SocketError::Kind::address_in_use;
#endif
    return false;
  }
  return true;
}

bool UdpSocket::set_receive_timeout(std::chrono::milliseconds timeout) {
#ifdef _WIN32
  // The socket does not block (its events do the waiting), so the time-out is the wait's.
  if (handle_ == kInvalid || timeout.count() < 0) return false;
  receive_timeout_ = timeout;
  return true;
#else
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
#endif
}

void UdpSocket::set_buffer_sizes(int receive_bytes, int send_bytes) {
  if (receive_bytes > 0)
    ::setsockopt(handle_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_bytes), sizeof receive_bytes);
  if (send_bytes > 0)
    ::setsockopt(handle_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&send_bytes), sizeof send_bytes);
}

Ipv4Endpoint UdpSocket::local_endpoint() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

UdpSocket::RecvStatus UdpSocket::receive_from(std::uint8_t* buf, std::size_t capacity, std::size_t& size,
                                              Ipv4Endpoint& from) {
  size = 0;
  if (handle_ == kInvalid || is_shut_down()) return RecvStatus::closed;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
#ifdef _WIN32
  const auto deadline = std::chrono::steady_clock::now() + receive_timeout_;
  for (;;) {
    // Reset before the attempt: a datagram that comes after it sets the event again.
    ::WSAResetEvent(readable_event_);
    len = sizeof sa;
    const int n = ::recvfrom(handle_, reinterpret_cast<char*>(buf), static_cast<int>(capacity), 0,
                             reinterpret_cast<sockaddr*>(&sa), &len);
    if (is_shut_down()) return RecvStatus::closed;
    if (n != SOCKET_ERROR) {
      size = static_cast<std::size_t>(n);
      from = {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
      return RecvStatus::ok;
    }
    const int e = last_error();
    if (e == WSAECONNRESET) return RecvStatus::refused;
    if (e == WSAEMSGSIZE) {
      size = capacity;
      from = {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
      return RecvStatus::truncated;
    }
    if (e != WSAEWOULDBLOCK) return RecvStatus::error;
    DWORD wait = WSA_INFINITE;
    if (receive_timeout_.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return RecvStatus::timeout;
      wait = static_cast<DWORD>(left.count());
    }
    const WSAEVENT events[2] = {readable_event_, shut_event_};
    const DWORD r = ::WSAWaitForMultipleEvents(2, events, FALSE, wait, FALSE);
    if (r == WSA_WAIT_EVENT_0 + 1 || is_shut_down()) return RecvStatus::closed;
    if (r == WSA_WAIT_TIMEOUT) return RecvStatus::timeout;
    if (r != WSA_WAIT_EVENT_0) return RecvStatus::error;
  }
#else
  // MSG_TRUNC makes the call return the datagram's real length, so an oversize one is recognised.
  const ssize_t n = ::recvfrom(handle_, buf, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
  if (is_shut_down()) return RecvStatus::closed;
  if (n < 0) {
    const int e = last_error();
    if (e == EAGAIN || e == EWOULDBLOCK) return RecvStatus::timeout;
    if (e == ECONNREFUSED) return RecvStatus::refused;
    return e == EINTR ? RecvStatus::timeout : RecvStatus::error;
  }
  from = {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
  if (static_cast<std::size_t>(n) > capacity) {
    size = capacity;
    return RecvStatus::truncated;
  }
  size = static_cast<std::size_t>(n);
  return RecvStatus::ok;
#endif
}

UdpSocket::RecvStatus UdpSocket::receive_batch(Slot* slots, std::size_t count, std::size_t& got) {
  got = 0;
  if (count == 0) return RecvStatus::error;
#ifdef _WIN32
  // The first waits; the rest are what is already there (the socket itself never blocks).
  for (; got < count; ++got) {
    Slot& s = slots[got];
    s.truncated = false;
    RecvStatus rs;
    if (got == 0) {
      rs = receive_from(s.data, s.capacity, s.size, s.from);
    } else {
      sockaddr_in sa{};
      int len = sizeof sa;
      const int n = ::recvfrom(handle_, reinterpret_cast<char*>(s.data), static_cast<int>(s.capacity), 0,
                               reinterpret_cast<sockaddr*>(&sa), &len);
      if (n == SOCKET_ERROR && last_error() != WSAEMSGSIZE) break;
      s.size = n == SOCKET_ERROR ? s.capacity : static_cast<std::size_t>(n);
      s.from = {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
      rs = n == SOCKET_ERROR ? RecvStatus::truncated : RecvStatus::ok;
    }
    if (rs == RecvStatus::truncated) {
      s.truncated = true;
    } else if (rs != RecvStatus::ok) {
      if (got == 0) return rs;
      break;
    }
  }
  return RecvStatus::ok;
#else
  if (handle_ == kInvalid || is_shut_down()) return RecvStatus::closed;
  constexpr std::size_t MAX = 64;
  count = std::min(count, MAX);
  mmsghdr msgs[MAX];
  iovec iov[MAX];
  sockaddr_in addrs[MAX];
  std::memset(msgs, 0, sizeof(mmsghdr) * count);
  for (std::size_t i = 0; i < count; ++i) {
    iov[i] = {slots[i].data, slots[i].capacity};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
  }
  // MSG_WAITFORONE: the first waits (up to the receive time-out), the rest are taken if there.
  const int n = ::recvmmsg(handle_, msgs, static_cast<unsigned>(count), MSG_WAITFORONE | MSG_TRUNC, nullptr);
  if (is_shut_down()) return RecvStatus::closed;
  if (n < 0) {
    const int e = last_error();
    if (e == EAGAIN || e == EWOULDBLOCK) return RecvStatus::timeout;
    if (e == ECONNREFUSED) return RecvStatus::refused;
    return e == EINTR ? RecvStatus::timeout : RecvStatus::error;
  }
  if (n == 0) return RecvStatus::closed;
  for (int i = 0; i < n; ++i) {
    Slot& s = slots[i];
    const std::size_t len = msgs[i].msg_len;
    s.truncated = len > s.capacity || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC);
    s.size = std::min(len, s.capacity);
    s.from = {ntohl(addrs[i].sin_addr.s_addr), ntohs(addrs[i].sin_port)};
  }
  got = static_cast<std::size_t>(n);
  return RecvStatus::ok;
#endif
}

std::size_t UdpSocket::send_batch(const Slot* slots, std::size_t count, SocketError* err) {
  if (handle_ == kInvalid || is_shut_down()) {
    if (err && count) *err = SocketError{SocketError::Kind::other, 0, "socket closed"};
    return 0;
  }
#ifdef _WIN32
  for (std::size_t i = 0; i < count; ++i)
    if (!send(slots[i].data, slots[i].size, err)) return i;
  return count;
#else
  constexpr std::size_t MAX = 64;
  std::size_t done = 0;
  while (done < count) {
    const std::size_t part = std::min(count - done, MAX);
    mmsghdr msgs[MAX];
    iovec iov[MAX];
    std::memset(msgs, 0, sizeof(mmsghdr) * part);
    for (std::size_t i = 0; i < part; ++i) {
      iov[i] = {slots[done + i].data, slots[done + i].size};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(handle_, msgs, static_cast<unsigned>(part), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (err) *err = make_error(last_error());
      return done;
    }
    done += static_cast<std::size_t>(n);
    // Fewer than asked: the next one failed, and the next call says why.
    if (static_cast<std::size_t>(n) < part) {
      if (::send(handle_, slots[done].data, slots[done].size, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
        ++done;
        continue;
      }
      if (err) *err = make_error(last_error());
      return done;
    }
  }
  return count;
#endif
}

bool UdpSocket::send_to(const std::uint8_t* data, std::size_t size, const Ipv4Endpoint& to) {
  if (handle_ == kInvalid || is_shut_down()) return false;
  const sockaddr_in sa = to_sockaddr(to);
#ifdef _WIN32
  return ::sendto(handle_, reinterpret_cast<const char*>(data), static_cast<int>(size), 0,
                  reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != SOCKET_ERROR;
#else
  // MSG_NOSIGNAL: a send on a shut-down socket must fail, not raise SIGPIPE.
  return ::sendto(handle_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) >= 0;
#endif
}

bool UdpSocket::send(const std::uint8_t* data, std::size_t size, SocketError* err) {
  if (handle_ == kInvalid || is_shut_down()) {
    if (err) *err = SocketError{SocketError::Kind::other, 0, "socket closed"};
    return false;
  }
#ifdef _WIN32
  const bool ok = ::send(handle_, reinterpret_cast<const char*>(data), static_cast<int>(size), 0) != SOCKET_ERROR;
#else
  const bool ok = ::send(handle_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0;
#endif
  if (!ok && err) *err = make_error(last_error());
  return ok;
}

void UdpSocket::shutdown() {
  if (shut_.exchange(true, std::memory_order_acq_rel)) return;
  if (handle_ == kInvalid) return;
#ifdef _WIN32
  // Wakes a receive waiting on the events. The handle stays open (a closed handle number may be
  // reused by the next socket while another thread is still about to call it); close() releases it
  // once nobody uses the socket any more.
  ::WSASetEvent(shut_event_);
#else
  // On Linux this wakes every thread blocked in recvfrom on the socket (which then returns 0),
  // even for an unconnected datagram socket, where the call itself reports ENOTCONN.
  ::shutdown(handle_, SHUT_RDWR);
#endif
}

void UdpSocket::close() {
  if (handle_ == kInvalid) return;
#ifdef _WIN32
  shut_.store(true, std::memory_order_release);
  ::closesocket(static_cast<SOCKET>(handle_));
  ::WSACloseEvent(readable_event_);
  ::WSACloseEvent(shut_event_);
  readable_event_ = shut_event_ = nullptr;
#else
  ::close(handle_);
#endif
  handle_ = kInvalid;
  shut_.store(true, std::memory_order_release);
}

}  // namespace corvath::platform
