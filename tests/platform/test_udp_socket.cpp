// The relay's socket: bind failures must say which of the three kinds they are, a blocked receive
// must end as soon as another thread shuts the socket down, and a closed socket frees its port.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/udp_socket.hpp"
#include "support/udp_peer.hpp"

using corvath::platform::Ipv4Endpoint;
using corvath::platform::SocketError;
using corvath::platform::UdpSocket;
using corvath::testing::UdpPeer;
using namespace std::chrono_literals;

namespace {

UdpSocket::RecvStatus receive(UdpSocket& s, std::vector<std::uint8_t>& buf, std::size_t& n) {
  Ipv4Endpoint from;
  return s.receive_from(buf.data(), buf.size(), n, from);
}

}  // namespace

TEST(UdpSocket, SendsAndReceivesWithSenderAddress) {
  UdpPeer a, b;
  const std::vector<std::uint8_t> payload = {1, 2, 3, 0, 255};
  ASSERT_TRUE(a.send(payload, b.port()));
  auto got = b.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, payload);
  EXPECT_EQ(got->from, a.endpoint());
  EXPECT_EQ(got->from.to_string(), "127.0.0.1:" + std::to_string(a.port()));
}

TEST(UdpSocket, ReceiveTimesOut) {
  UdpSocket s;
  SocketError err;
  ASSERT_TRUE(s.open(err) && s.bind("127.0.0.1", 0, err));
  ASSERT_TRUE(s.set_receive_timeout(50ms));
  std::vector<std::uint8_t> buf(16);
  std::size_t n = 99;
  EXPECT_EQ(receive(s, buf, n), UdpSocket::RecvStatus::timeout);
  EXPECT_EQ(n, 0u);
}

TEST(UdpSocket, OversizeDatagramIsReportedTruncated) {
  UdpPeer a, b;
  ASSERT_TRUE(a.send(std::vector<std::uint8_t>(5000, 7), b.port()));
  std::vector<std::uint8_t> buf(4096);
  std::size_t n = 0;
  b.socket().set_receive_timeout(5s);
  EXPECT_EQ(receive(b.socket(), buf, n), UdpSocket::RecvStatus::truncated);
  EXPECT_EQ(n, 4096u);
  // The next datagram is whole again.
  ASSERT_TRUE(a.send({9}, b.port()));
  EXPECT_EQ(receive(b.socket(), buf, n), UdpSocket::RecvStatus::ok);
  EXPECT_EQ(n, 1u);
}

// A datagram of exactly the buffer's size is whole, not "truncated" (nor one byte short).
TEST(UdpSocket, DatagramExactlyFillingTheBufferIsReceivedWhole) {
  UdpPeer a, b;
  std::vector<std::uint8_t> payload(4096);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(a.send(payload, b.port()));
  std::vector<std::uint8_t> buf(4096);
  std::size_t n = 0;
  b.socket().set_receive_timeout(5s);
  EXPECT_EQ(receive(b.socket(), buf, n), UdpSocket::RecvStatus::ok);
  EXPECT_EQ(n, 4096u);
  EXPECT_EQ(buf, payload);
}

TEST(UdpSocket, ShutdownWakesABlockedReceiveAndStopsSends) {
  UdpSocket s;
  SocketError err;
  ASSERT_TRUE(s.open(err) && s.bind("127.0.0.1", 0, err));
  ASSERT_TRUE(s.set_receive_timeout(0ms));  // wait for ever
  std::promise<void> entering;
  auto result = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(64);
    std::size_t n = 0;
    entering.set_value();
    return receive(s, buf, n);
  });
  entering.get_future().wait();
  s.shutdown();
  // Without the wake-up the receive would never return; the bound only keeps a broken build from
  // hanging the suite.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), UdpSocket::RecvStatus::closed);
  EXPECT_FALSE(s.send_to(reinterpret_cast<const std::uint8_t*>("x"), 1, {corvath::platform::IPV4_LOOPBACK, 9}));
  std::vector<std::uint8_t> buf(4);
  std::size_t n = 0;
  EXPECT_EQ(receive(s, buf, n), UdpSocket::RecvStatus::closed);
}

TEST(UdpSocket, CloseFreesThePort) {
  std::uint16_t port = 0;
  {
    UdpSocket s;
    SocketError err;
    ASSERT_TRUE(s.open(err) && s.bind("127.0.0.1", 0, err));
    port = s.local_endpoint().port;
    EXPECT_FALSE(corvath::testing::udp_port_bindable(port));
    s.shutdown();
    s.close();
    EXPECT_TRUE(corvath::testing::udp_port_bindable(port));
  }
}

TEST(UdpSocket, AddressReuseLetsASecondReusingSocketBind) {
  UdpSocket a, b;
  SocketError err;
  ASSERT_TRUE(a.open(err) && a.set_reuse_address(true, err) && a.bind("127.0.0.1", 0, err));
  const auto port = a.local_endpoint().port;
  ASSERT_TRUE(b.open(err) && b.set_reuse_address(true, err));
  EXPECT_TRUE(b.bind("127.0.0.1", port, err)) << err.message;
}

TEST(UdpSocket, ExclusiveSocketRefusesEverySecondBindAndFreesThePortWhenClosed) {
  std::uint16_t port = 0;
  {
    UdpSocket a;
    SocketError err;
    ASSERT_TRUE(a.open(err) && a.set_exclusive_address(err) && a.bind("127.0.0.1", 0, err)) << err.message;
    port = a.local_endpoint().port;
    for (bool reuse : {false, true}) {
      UdpSocket b;
      ASSERT_TRUE(b.open(err) && b.set_reuse_address(reuse, err));
      EXPECT_FALSE(b.bind("127.0.0.1", port, err)) << "reuse " << reuse;
      EXPECT_EQ(err.kind, SocketError::Kind::address_in_use);
    }
  }
  // No waiting period after the close.
  EXPECT_TRUE(corvath::testing::udp_port_bindable(port));
}

struct BindFailureCase {
  const char* name;
  const char* address;
  bool hold_port;  // another socket holds the port exclusively
  SocketError::Kind kind;
  int linux_code;
};

class UdpSocketBindFailure : public ::testing::TestWithParam<BindFailureCase> {};

TEST_P(UdpSocketBindFailure, TellsTheKindAndTheSystemText) {
  const auto& c = GetParam();
  UdpPeer holder;  // bound without address reuse
  const std::uint16_t port = c.hold_port ? holder.port() : 0;
  UdpSocket s;
  SocketError err;
  ASSERT_TRUE(s.open(err));
  ASSERT_TRUE(s.set_reuse_address(true, err));
  EXPECT_FALSE(s.bind(c.address, port, err));
  EXPECT_EQ(err.kind, c.kind);
#ifndef _WIN32  // Winsock's codes differ (WSAEADDRINUSE, WSAEACCES, WSAEADDRNOTAVAIL)
  if (c.linux_code) {
    EXPECT_EQ(err.code, c.linux_code);
  }
#endif
  EXPECT_FALSE(err.message.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UdpSocketBindFailure,
    ::testing::Values(BindFailureCase{"in_use", "127.0.0.1", true, SocketError::Kind::address_in_use, 98},
                      BindFailureCase{"not_available", "10.9.9.9", false, SocketError::Kind::address_not_available, 99},
                      BindFailureCase{"bad_address", "256.1.1.1", false, SocketError::Kind::other, 0},
                      BindFailureCase{"unknown_host", "no-such-host.invalid", false, SocketError::Kind::other, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UdpSocket, SystemTextOfKnownCodes) {
  EXPECT_EQ(corvath::platform::system_error_text(98), "Address already in use");
  EXPECT_EQ(corvath::platform::system_error_text(99), "Cannot assign requested address");
}

TEST(UdpSocket, ResolvesLocalhost) {
  std::uint32_t a = 0;
  SocketError err;
  ASSERT_TRUE(UdpSocket::resolve("localhost", a, err)) << err.message;
  EXPECT_EQ(a, corvath::platform::IPV4_LOOPBACK);
}

namespace corvath::platform {
namespace {

// The one rule for an IPv4 address typed by the operator (the listening address, forwarding
// targets): four decimal numbers 0..255 joined by dots and nothing else, each refusal with its reason.
TEST(Ipv4Text, ExactlyDottedDecimalWithTheReasonForEveryRefusal) {
  struct Row {
    const char* text;
    std::optional<std::uint32_t> address;
    const char* reason;  // a part of the reason; empty when accepted
  };
  const Row rows[] = {
      {"127.0.0.1", 0x7F000001u, ""},
      {"0.0.0.0", 0u, ""},
      {"255.255.255.255", 0xFFFFFFFFu, ""},
      {"192.168.1.20", 0xC0A80114u, ""},
      {"10.0.0.100", 0x0A000064u, ""},
      {"127.0.0.010", std::nullopt, "The number 010 has a leading zero, which some programs read as an octal"},
      {"010.1.1.1", std::nullopt, "The number 010 has a leading zero"},
      {"127.0.0.00", std::nullopt, "The number 00 has a leading zero"},
      {"+127.0.0.1", std::nullopt, "It has a sign (+)"},
      {"127.0.0.-1", std::nullopt, "It has a sign (-)"},
      {" 127.0.0.1", std::nullopt, "It has a blank in it"},
      {"127.0.0.1\t", std::nullopt, "It has a blank in it"},
      {"localhost", std::nullopt, "It is a name, not an address"},
      {"0x7f.0.0.1", std::nullopt, "It is a name, not an address"},
      {"::1", std::nullopt, "It has a colon"},
      {"127.0.0.1:2237", std::nullopt, "It has a colon"},
      {"", std::nullopt, "The address is empty"},
      {"1.2.3", std::nullopt, "It has 3 numbers"},
      {"2130706433", std::nullopt, "It is one number"},
      {"1.2.3.4.5", std::nullopt, "It has 5 numbers"},
      {"1..2.3", std::nullopt, "It has an empty part"},
      {"1.2.3.", std::nullopt, "It has an empty part"},
      {".1.2.3", std::nullopt, "It has an empty part"},
      {"256.1.1.1", std::nullopt, "The number 256 is above 255"},
      {"1.2.3.1000", std::nullopt, "The number 1000 is above 255"},
      {"1.2.3.99999999999999999999", std::nullopt, "is above 255"},
      {"1.2.3.4/8", std::nullopt, "Only digits and dots"},
      {"１２７.0.0.1", std::nullopt, "Only digits and dots"},  // full-width digits
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parse_ipv4_address(r.text), r.address);
    const std::string why = ipv4_address_problem(r.text);
    if (r.address) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(r.reason), std::string::npos) << why;
    }
  }
  // A port after the same rule.
  EXPECT_FALSE(parse_ipv4_endpoint("127.0.0.010:2240"));
  EXPECT_EQ(parse_ipv4_endpoint("127.0.0.10:2240"), (Ipv4Endpoint{0x7F00000Au, 2240}));
}

}  // namespace
}  // namespace corvath::platform
