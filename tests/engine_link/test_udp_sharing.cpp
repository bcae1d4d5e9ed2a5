// Sharing the engine's traffic with the operator's other programs (JTAlert, GridTracker, loggers):
// a forwarding list, and listening on a multicast group beside them. Real loopback sockets.
#include <gtest/gtest.h>

#include <unistd.h>

#include "engine_link/udp_proxy.hpp"
#include "proxy_rig.hpp"

namespace el = corvath::engine_link;
namespace wsjtx = corvath::testing::wsjtx;
using corvath::platform::IPV4_LOOPBACK;
using corvath::platform::Ipv4Endpoint;
using corvath::platform::SocketError;
using corvath::platform::UdpSocket;
using corvath::testing::eventually;
using corvath::testing::ProxyRig;
using corvath::testing::UdpPeer;
using wsjtx::Bytes;
using namespace std::chrono_literals;

namespace {

// What the engine sends in these tests: every kind, a foreign one, and a full FT8 cycle's burst.
std::vector<Bytes> engine_traffic(const std::string& id) {
  std::vector<Bytes> out = {wsjtx::encode_heartbeat({.id = id}), wsjtx::encode_status({.id = id}),
                            wsjtx::encode_qso_logged({.id = id}), wsjtx::encode_message({.type = 77, .id = id}, {1, 2}),
                            wsjtx::bytes_of("not a protocol datagram")};
  for (int i = 0; i < 200; ++i) {
    wsjtx::DecodeFields d{.id = id};
    d.message = "CQ K" + std::to_string(i) + "ABC FN42";
    out.push_back(wsjtx::encode_decode(d));
  }
  return out;
}

std::size_t warnings_about(const corvath::testing::EventLog& events, const Ipv4Endpoint& target) {
  return events.count_containing("⚠ Forwarding to " + target.to_string() + " failed (");
}

}  // namespace

TEST(UdpForwarding, EveryTargetGetsTheEngineDatagramsAsSentAndItsAnswersReachTheEngine) {
  ProxyRig rig;
  UdpPeer a, b, c;
  rig.forward_targets = {a.endpoint(), b.endpoint(), c.endpoint()};
  rig.start();
  const std::string to = a.endpoint().to_string() + ", " + b.endpoint().to_string() + ", " + c.endpoint().to_string();
  EXPECT_EQ(rig.events.count("📡 Also forwarding the engine's datagrams to " + to +
                             " (their answers go back to the engine)"),
            1u);
  EXPECT_EQ(rig.proxy().active_threads(), 7);  // the relays, the watchdog, the forwarder, 3 answer threads

  const auto traffic = engine_traffic("JTDX");
  for (const Bytes& d : traffic) ASSERT_TRUE(rig.engine.send(d, rig.port()));
  std::vector<Ipv4Endpoint> answer_to;
  for (UdpPeer* target : {&a, &b, &c}) {
    for (std::size_t i = 0; i < traffic.size(); ++i) {
      auto got = target->receive();
      ASSERT_TRUE(got) << i;
      ASSERT_EQ(got->bytes, traffic[i]) << i;  // the engine's own id, byte for byte, in order
      if (i == 0) answer_to.push_back(got->from);
    }
  }
  // FT8Commander still gets every one, relabelled.
  for (std::size_t i = 0; i < traffic.size(); ++i) {
    auto got = rig.commander.receive();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->bytes, el::rewrite_packet_client_id(traffic[i], "WSJT-X")) << i;
  }
  // Each target has a socket of its own.
  EXPECT_NE(answer_to[0], answer_to[1]);
  EXPECT_NE(answer_to[1], answer_to[2]);

  // What a target sends back reaches the engine unchanged, from the port the engine sends to.
  const std::vector<Bytes> answers = {wsjtx::encode_reply({.id = "JTDX", .message = "CQ K7ABC FN42"}),
                                      wsjtx::encode_message({.type = 8, .id = "JTDX"}, {1}),
                                      wsjtx::encode_message({.type = 13, .id = "GridTracker"}, {9, 9, 9})};
  UdpPeer* targets[] = {&a, &b, &c};
  for (std::size_t k = 0; k < answers.size(); ++k) {
    ASSERT_TRUE(targets[k]->send_to(answers[k], answer_to[k]));
    auto back = rig.engine.receive();
    ASSERT_TRUE(back) << k;
    EXPECT_EQ(back->bytes, answers[k]) << k;
    EXPECT_EQ(back->from.port, rig.port());
  }
  EXPECT_EQ(rig.proxy().replies_sent(), 0u);  // FT8Commander's own count is not touched

  ASSERT_TRUE(rig.stop_and_wait());
  const auto lines = rig.proxy().forward_summary_lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string n = std::to_string(traffic.size());
  EXPECT_EQ(lines[0], "📡 Forwarded to " + a.endpoint().to_string() + ": " + n + " datagrams sent, 0 send errors, 1 answers relayed");
  EXPECT_EQ(lines[2], "📡 Forwarded to " + c.endpoint().to_string() + ": " + n + " datagrams sent, 0 send errors, 1 answers relayed");
  EXPECT_EQ(rig.events.count_containing("⚠"), 0u);
}

TEST(UdpForwarding, DuplicatesAndTargetsBeyondTheLimitAreLeftOut) {
  ProxyRig rig;
  UdpPeer a;
  std::vector<Ipv4Endpoint> many = {a.endpoint(), a.endpoint()};
  for (std::uint16_t p = 1; p < 40; ++p) many.push_back({IPV4_LOOPBACK, static_cast<std::uint16_t>(a.port() + p)});
  rig.forward_targets = many;
  rig.start();
  const auto stats = rig.proxy().forward_stats();
  ASSERT_EQ(stats.size(), el::MAX_FORWARD_TARGETS);
  EXPECT_EQ(stats[0].target, a.endpoint());
  EXPECT_EQ(stats[1].target.port, a.port() + 1);
}

// A target that is not there: FT8Commander and the other targets get everything, the dead one is
// said once, and once it is back that is said once too.
struct BackCase {
  const char* name;
  bool answers;  // back because it answers; else because sends keep going through
};

class DeadTarget : public ::testing::TestWithParam<BackCase> {};

TEST_P(DeadTarget, CostsTheOthersNothingAndIsSaidOnceThenBackOnce) {
  ProxyRig rig;
  UdpPeer live;
  const Ipv4Endpoint dead{IPV4_LOOPBACK, corvath::testing::free_udp_port()};
  rig.forward_targets = {dead, live.endpoint()};
  rig.start();

  const auto traffic = engine_traffic("WSJT-X");
  for (const Bytes& d : traffic) ASSERT_TRUE(rig.engine.send(d, rig.port()));
  for (std::size_t i = 0; i < traffic.size(); ++i) {
    auto to_commander = rig.commander.receive();
    ASSERT_TRUE(to_commander) << i;
    EXPECT_EQ(to_commander->bytes, traffic[i]);
    auto to_live = live.receive();
    ASSERT_TRUE(to_live) << i;
    EXPECT_EQ(to_live->bytes, traffic[i]);
  }
  ASSERT_TRUE(eventually([&] { return warnings_about(rig.events, dead) == 1; }));
  EXPECT_EQ(rig.events.count_containing("⚠"), 1u);
  // Counted just after the send, so a moment after the datagram arrived.
  ASSERT_TRUE(eventually([&] { return rig.proxy().forward_stats()[1].sent == traffic.size(); }));
  const auto stats = rig.proxy().forward_stats();
  EXPECT_GT(stats[0].send_errors, 0u);
  // Once known to be down, it is not sent to again until the next look (the clock stands still).
  // What went out before the system reported the refusal depends on how soon the report comes
  // back (later under a sanitizer): a few datagrams, never a real share of the traffic.
  EXPECT_GT(stats[0].skipped_while_down, traffic.size() - 9)
      << stats[0].sent << " sent, " << stats[0].send_errors << " send errors, " << stats[0].dropped_queue_full
      << " lost to a full queue";
  EXPECT_LE(stats[0].sent + stats[0].skipped_while_down, traffic.size());
  EXPECT_EQ(stats[1].send_errors, 0u);

  // The program comes up on its port.
  UdpPeer revived(dead.port);
  const std::string back = "✅ Forwarding to " + dead.to_string() + " works again";
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(rig.engine.send(wsjtx::encode_heartbeat({}), rig.port()));
    auto got = revived.receive(200ms);
    if (GetParam().answers && got) {
      EXPECT_TRUE(revived.send_to(wsjtx::encode_reply({}), got->from));
    }
    // A target that is down only gets a datagram now and then, to see whether it is back.
    rig.manual_clock()->advance(el::FORWARD_BACK_AFTER);
    return rig.events.count(back) == 1;
  }));
  if (GetParam().answers) {
    ASSERT_TRUE(rig.engine.receive());
  }
  // Gone again: nothing more is said in this run.
  revived.socket().close();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(rig.to_commander(wsjtx::encode_decode({})));
  EXPECT_EQ(warnings_about(rig.events, dead), 1u);
  EXPECT_EQ(rig.events.count(back), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeadTarget,
                         ::testing::Values(BackCase{"answers", true}, BackCase{"keeps_receiving", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- multicast

namespace {

// A group of this process's own, so parallel test runs do not hear each other.
std::string test_group() {
  const auto pid = static_cast<unsigned>(::getpid());
  return "239.255." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF);
}

}  // namespace

TEST(UdpMulticast, ProxyAndAnotherListenerBothGetEveryDatagramAndNoThirdProgramStealsThePort) {
  ProxyRig rig;
  rig.listen_address = test_group();
  const std::uint16_t port = corvath::testing::free_udp_port();
  rig.start(port);
  EXPECT_TRUE(rig.proxy().multicast());
  EXPECT_EQ(rig.events.count("📡 Multicast mode: joined group " + rig.listen_address +
                             " on 127.0.0.1; the port is shared with the other listeners, replies go to the engine "
                             "by unicast"),
            1u);
  const std::uint32_t group = *corvath::platform::parse_ipv4_address(rig.listen_address);

  // Another program on the same group and port, as GridTracker would listen.
  UdpSocket other;
  SocketError err;
  ASSERT_TRUE(other.open(err) && other.set_reuse_address(true, err) && other.bind("0.0.0.0", port, err)) << err.message;
  ASSERT_TRUE(other.join_multicast(group, IPV4_LOOPBACK, err)) << err.message;
  other.set_receive_timeout(5s);
  other.set_buffer_sizes(4 << 20, 4 << 20);

  // A program that wants the port for itself cannot have it.
  for (const std::string& address : {rig.listen_address, std::string("0.0.0.0")}) {
    UdpSocket thief;
    ASSERT_TRUE(thief.open(err));
    EXPECT_FALSE(thief.bind(address, port, err)) << address;
  }

  // The engine sends to the group on the loopback interface.
  ASSERT_TRUE(rig.engine.socket().set_multicast_interface(IPV4_LOOPBACK, err)) << err.message;
  const auto traffic = engine_traffic("WSJT-X");
  for (const Bytes& d : traffic) ASSERT_TRUE(rig.engine.send_to(d, {group, port}));
  std::vector<std::uint8_t> buf(4096);
  for (std::size_t i = 0; i < traffic.size(); ++i) {
    auto got = rig.commander.receive();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->bytes, traffic[i]) << i;
    std::size_t n = 0;
    Ipv4Endpoint from;
    ASSERT_EQ(other.receive_from(buf.data(), buf.size(), n, from), UdpSocket::RecvStatus::ok) << i;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), traffic[i]) << i;
  }
  EXPECT_EQ(rig.proxy().packets_seen(), traffic.size() - 1);

  // FT8Commander's reply goes to the engine's own address.
  const Bytes reply = wsjtx::encode_reply({});
  auto back = rig.to_engine(reply);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, reply);
  EXPECT_EQ(back->from.port, port);
}

TEST(UdpMulticast, AnInterfaceThatCannotJoinIsReported) {
  corvath::testing::EventLog events;
  el::UDPProxy proxy(test_group(), corvath::testing::free_udp_port(), 2238, nullptr, nullptr, events.sink());
  proxy.set_multicast_interfaces({*corvath::platform::parse_ipv4_address("10.9.9.9")});
  EXPECT_FALSE(proxy.start());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events.all()[0].message.starts_with("❌ Could not join multicast group " + test_group() + " on 10.9.9.9: "))
      << events.all()[0].message;
  EXPECT_EQ(proxy.active_threads(), 0);
}
