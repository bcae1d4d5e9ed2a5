// A forwarding target that is this computer itself, on the port the proxy listens on, is the proxy:
// every datagram would come straight back, be forwarded again, and take FT8Commander's replies away
// from the engine. The list refuses such a target (the settings check and the proxy at start), and
// a datagram that still comes back from one of the proxy's own sockets is never taken for the
// engine's.
//
// The cases with a LAN address of this computer need one that nobody else can reach:
// own_address_netns.sh runs this program inside a network namespace of its own with 10.99.0.1 on a
// veth pair there and names it in CORVATH_TEST_OWN_LAN_ADDRESS. Run plainly, those cases skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "engine_link/udp_proxy.hpp"
#include "proxy_rig.hpp"
#include "settings/app_settings.hpp"

namespace el = corvath::engine_link;
namespace settings = corvath::settings;
namespace wsjtx = corvath::testing::wsjtx;
using corvath::platform::Ipv4Endpoint;
using corvath::testing::ProxyRig;
using corvath::testing::UdpPeer;
using namespace std::chrono_literals;

namespace {

// The namespace's own LAN address, when this program runs in one.
std::optional<std::string> own_lan_address() {
  const char* a = std::getenv("CORVATH_TEST_OWN_LAN_ADDRESS");
  if (!a || !*a) return std::nullopt;
  return std::string(a);
}

// Datagrams reaching `peer` until none has come for `quiet` (at most `cap`, so a loop that never
// goes quiet still ends the count).
std::size_t count_until_quiet(UdpPeer& peer, std::chrono::milliseconds quiet = 300ms, std::size_t cap = 5000) {
  std::size_t n = 0;
  while (n < cap && peer.receive(quiet)) ++n;
  return n;
}

struct LoopCase {
  const char* name;
  const char* address;  // the target's
  const char* listen_address;
  const char* engine_address;  // where the engine program sends from
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

// "lan" stands for the namespace's own LAN address.
std::string resolved(const char* text) { return std::string(text) == "lan" ? *own_lan_address() : text; }

// The engine program on an address of this computer (ProxyRig's own engine is on 127.0.0.1 only):
// with the engine on the LAN address, the looped datagrams come from the engine's host and would
// pass for its own.
struct Engine {
  corvath::platform::UdpSocket sock;
  Ipv4Endpoint at;
  explicit Engine(const std::string& address) {
    corvath::platform::SocketError err;
    EXPECT_TRUE(sock.open(err) && sock.bind(address, 0, err)) << address << ": " << err.message;
    at = {*corvath::platform::parse_ipv4_address(address), sock.local_endpoint().port};
  }
  bool send(const wsjtx::Bytes& b, const Ipv4Endpoint& to) { return sock.send_to(b.data(), b.size(), to); }
};

class ForwardingToItself : public ::testing::TestWithParam<LoopCase> {
 protected:
  void SetUp() override {
    if (std::string(GetParam().address) == "lan" && !own_lan_address())
      GTEST_SKIP() << "needs a LAN address of its own: run through own_address_netns.sh (a network namespace)";
  }
};

}  // namespace

// The proxy on every interface (or on one address) and a target that is this computer's own
// address on the same port: refused at start with a line saying why, while the other target and
// FT8Commander get each datagram exactly once and the engine keeps its replies.
TEST_P(ForwardingToItself, IsRefusedAtStartAndNothingLoops) {
  const LoopCase& c = GetParam();
  ProxyRig rig;
  UdpPeer other;
  rig.listen_address = resolved(c.listen_address);
  const std::uint16_t port = corvath::testing::free_udp_port();
  const auto self = corvath::platform::parse_ipv4_address(resolved(c.address));
  ASSERT_TRUE(self);
  rig.forward_targets = {Ipv4Endpoint{*self, port}, other.endpoint()};
  rig.start(port);

  const std::string target = Ipv4Endpoint{*self, port}.to_string();
  EXPECT_EQ(rig.events.count_containing("❌ Not forwarding to " + target + ": it is this computer itself on the port"), 1u);
  EXPECT_EQ(rig.events.count_containing("📡 Also forwarding the engine's datagrams to " + other.endpoint().to_string() +
                                        " (their answers go back to the engine)"),
            1u);

  const auto listen = corvath::platform::parse_ipv4_address(rig.listen_address);
  ASSERT_TRUE(listen);
  const Ipv4Endpoint proxy_at{*listen ? *listen : corvath::platform::IPV4_LOOPBACK, port};
  Engine engine(resolved(c.engine_address));
  ASSERT_TRUE(engine.send(wsjtx::encode_heartbeat({.id = "WSJT-X"}), proxy_at));
  EXPECT_EQ(count_until_quiet(rig.commander), 1u);
  EXPECT_EQ(count_until_quiet(other), 1u);
  EXPECT_EQ(rig.proxy().packets_seen(), 1u);
  EXPECT_EQ(rig.proxy().wsjtx_addr(), engine.at);
  ASSERT_EQ(rig.proxy().forward_stats().size(), 1u);
  EXPECT_EQ(rig.proxy().forward_stats()[0].target, other.endpoint());
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ForwardingToItself,
    ::testing::Values(LoopCase{"LoopbackOtherThan127001", "127.0.0.2", "0.0.0.0", "127.0.0.1"},
                      LoopCase{"LanAddressWithProxyOnAllInterfaces", "lan", "0.0.0.0", "lan"},
                      LoopCase{"LanAddressWithProxyOnThatAddress", "lan", "lan", "lan"},
                      LoopCase{"LanAddressWithTheEngineOnLoopback", "lan", "0.0.0.0", "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The forwarding list as the settings window and START check it: an address of this computer on
// the listening port is refused, whatever the listening address, with a sentence saying why; the
// same address on another port is another program and fine.
TEST(ForwardingToItselfSettings, AnAddressOfThisComputerOnTheListeningPortIsRefused) {
  struct Row {
    std::string entry;
    const char* listen;
    bool ok;
  };
  std::vector<Row> rows = {
      {"127.0.0.2:2237", "0.0.0.0", false},
      {"127.0.0.1:2237", "127.0.0.1", false},
      {"127.0.0.2:2240", "0.0.0.0", true},
  };
  if (const auto lan = own_lan_address()) {
    rows.push_back({*lan + ":2237", "0.0.0.0", false});
    rows.push_back({*lan + ":2237", "127.0.0.1", false});
    rows.push_back({*lan + ":2237", "239.255.0.1", false});
    rows.push_back({*lan + ":2240", "0.0.0.0", true});
  }
  for (const Row& r : rows) {
    const settings::UdpForwardCheck c = settings::check_udp_forward_entry(r.entry, r.listen, 2237);
    EXPECT_EQ(c.ok(), r.ok) << r.entry << " with the proxy on " << r.listen << ": " << c.error;
    if (!r.ok) {
      EXPECT_NE(c.error.find("is where this program itself listens"), std::string::npos) << c.error;
    }
  }
  if (!own_lan_address()) GTEST_SKIP() << "the LAN address rows need own_address_netns.sh (a network namespace)";
}

// An address this computer takes on after START (a new lease, a VPN coming up): the target was
// another machine when it was checked and is the proxy now. What comes back from the proxy's own
// forwarding socket is dropped and said once; FT8Commander and the engine see nothing of it.
TEST(ForwardingToItselfLater, WhatComesBackFromTheProxysOwnSocketIsNeverTheEngines) {
  const auto lan = own_lan_address();
  if (!lan) GTEST_SKIP() << "needs a network namespace of its own: run through own_address_netns.sh";
  const auto base = corvath::platform::parse_ipv4_address(*lan);
  ASSERT_TRUE(base);
  const Ipv4Endpoint later_own{*base + 1, 0};  // on the namespace's LAN, not yet this computer's
  ProxyRig rig;
  rig.listen_address = "0.0.0.0";
  const std::uint16_t port = corvath::testing::free_udp_port();
  rig.forward_targets = {Ipv4Endpoint{later_own.address, port}};
  rig.start(port);
  ASSERT_EQ(rig.events.count_containing("❌ Not forwarding to"), 0u);

  const std::string add = "ip addr add " + later_own.address_text() + "/32 dev lo";
  const std::string del = "ip addr del " + later_own.address_text() + "/32 dev lo";
  ASSERT_EQ(std::system(add.c_str()), 0) << add;
  Engine engine(*lan);
  ASSERT_TRUE(engine.send(wsjtx::encode_heartbeat({.id = "WSJT-X"}), {*base, port}));
  ASSERT_TRUE(engine.send(wsjtx::encode_status({.id = "WSJT-X"}), {*base, port}));
  const std::size_t at_commander = count_until_quiet(rig.commander);
  std::system(del.c_str());

  EXPECT_EQ(at_commander, 2u);
  EXPECT_EQ(rig.proxy().packets_seen(), 2u);
  EXPECT_EQ(rig.proxy().wsjtx_addr(), engine.at);
  EXPECT_GE(rig.proxy().own_dropped(), 2u);  // each forwarded copy came back once
  EXPECT_EQ(rig.events.count_containing("came back from this program's own forwarding socket"), 1u);
}

// A multicast group as a forwarding target is not one program: every member socket on this
// computer would get the copy back, the proxy's own listening socket on that group included, and
// the copy would be forwarded again without end. Refused at start; the engine's datagram reaches
// FT8Commander once.
TEST(ForwardingToAGroup, IsRefusedAtStartAndNothingLoops) {
  const auto pid = static_cast<unsigned>(::getpid());
  const std::string group_text = "239.254." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF);
  const std::uint32_t group = *corvath::platform::parse_ipv4_address(group_text);
  ProxyRig rig;
  rig.listen_address = group_text;
  const std::uint16_t port = corvath::testing::free_udp_port();
  const Ipv4Endpoint target{group, port};
  rig.forward_targets = {target};
  rig.start(port);
  EXPECT_EQ(rig.events.count_containing("❌ Not forwarding to " + target.to_string() + ": a multicast group"), 1u);
  EXPECT_TRUE(rig.proxy().forward_stats().empty());

  corvath::platform::SocketError err;
  ASSERT_TRUE(rig.engine.socket().set_multicast_interface(corvath::platform::IPV4_LOOPBACK, err)) << err.message;
  ASSERT_TRUE(rig.engine.send_to(wsjtx::encode_heartbeat({.id = "WSJT-X"}), target));
  EXPECT_EQ(count_until_quiet(rig.commander), 1u);
  EXPECT_EQ(rig.proxy().packets_seen(), 1u);
}
