// What the forwarding summary says about datagrams that never reached a target: skipped while
// the target was down, or lost because the queue to the forwarding thread was full; and how often a
// target that is down is looked at again (one datagram a second, not one with every burst). Real
// loopback sockets; the time is handed to the target, so no test waits for it.

#include <gtest/gtest.h>

#include "engine_link/udp_forwarding.hpp"
#include "engine_link/udp_proxy.hpp"
#include "proxy_rig.hpp"

using namespace corvath::engine_link;
using namespace std::chrono_literals;
using corvath::platform::IPV4_LOOPBACK;
using corvath::platform::Ipv4Endpoint;
using corvath::platform::SocketError;
using corvath::platform::UdpSocket;
using corvath::testing::eventually;
using corvath::testing::EventLog;
using corvath::testing::ProxyRig;
using corvath::testing::UdpPeer;
namespace wsjtx = corvath::testing::wsjtx;

namespace {

// A burst of `n` engine datagrams, each saying which burst and which place it has.
class Burst {
 public:
  // `oversized`: the place of a datagram too long for UDP, which every system refuses to send.
  Burst(int burst, int n, int oversized = -1) {
    for (int i = 0; i < n; ++i) {
      bytes_.push_back(wsjtx::bytes_of("burst " + std::to_string(burst) + " #" + std::to_string(i)));
      if (i == oversized) bytes_.back().resize(70000, 'x');
    }
    for (auto& b : bytes_) slots_.push_back(UdpSocket::Slot{b.data(), 0, b.size(), {}, false});
  }
  const UdpSocket::Slot* data() const { return slots_.data(); }
  std::size_t size() const { return slots_.size(); }

 private:
  std::vector<wsjtx::Bytes> bytes_;
  std::vector<UdpSocket::Slot> slots_;
};

std::shared_ptr<UdpSocket> socket_to(const Ipv4Endpoint& target) {
  SocketError err;
  auto sock = ForwardTarget::open_socket(target, IPV4_LOOPBACK, err);
  EXPECT_TRUE(sock) << err.message;
  return sock;
}

// A target noted down gets the first datagram of a burst as a look, and then nothing until a
// second has passed, however many bursts come meanwhile; every datagram it did not get is counted,
// and the closing line says how many. Once its looks have gone through for FORWARD_BACK_AFTER it
// counts as back and gets whole bursts again.
TEST(ForwardProbe, ADownTargetGetsOneLookASecondNotOneWithEveryBurst) {
  UdpPeer program;
  const auto sock = socket_to(program.endpoint());
  ASSERT_TRUE(sock);
  ForwardTarget target(program.endpoint());
  EventLog events;
  target.note_failure("Connection refused", events.sink());
  const auto t0 = std::chrono::steady_clock::now();

  struct Step {
    std::chrono::milliseconds at;
    std::size_t sent;  // of its burst of 5
  };
  // The look at exactly one second is due (not a moment later); the one at two seconds finds the
  // target answering for FORWARD_BACK_AFTER, so the whole burst goes.
  const std::vector<Step> steps = {{0ms, 1},    {1ms, 0},    {250ms, 0},  {999ms, 0}, {1000ms, 1},
                                   {1001ms, 0}, {1500ms, 0}, {1999ms, 0}, {2000ms, 5}, {2001ms, 5}};
  static_assert(FORWARD_PROBE_EVERY == 1s && FORWARD_BACK_AFTER == 2s, "the steps are laid out for these");
  std::uint64_t sent = 0, skipped = 0;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE("burst at +" + std::to_string(steps[k].at.count()) + " ms");
    const Burst burst(static_cast<int>(k), 5);
    target.forward(*sock, burst.data(), burst.size(), t0 + steps[k].at, events.sink());
    sent += steps[k].sent;
    skipped += burst.size() - steps[k].sent;
    EXPECT_EQ(target.stats().sent, sent);
    EXPECT_EQ(target.stats().skipped_while_down, skipped);
    // What went out is the burst's first datagram for a look, the whole burst once back.
    for (std::size_t i = 0; i < steps[k].sent; ++i) {
      auto got = program.receive();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->bytes, wsjtx::bytes_of("burst " + std::to_string(k) + " #" + std::to_string(i)));
    }
  }
  EXPECT_EQ(events.count("✅ Forwarding to " + program.endpoint().to_string() + " works again"), 1u);
  EXPECT_EQ(forward_summary_line(target.stats()),
            "📡 Forwarded to " + program.endpoint().to_string() + ": 12 datagrams sent, 1 send errors, 0 answers "
            "relayed, 38 skipped while it was down");
}

// A datagram the system refuses to send marks the target down: the rest of that burst is not
// tried at once (a target that has just failed is not asked again with the next datagram), and the
// next look is a second later.
TEST(ForwardProbe, AfterAFailedSendTheRestOfTheBurstWaitsForTheNextLook) {
  UdpPeer program;
  const auto sock = socket_to(program.endpoint());
  ASSERT_TRUE(sock);
  ForwardTarget target(program.endpoint());
  EventLog events;
  const auto t0 = std::chrono::steady_clock::now();
  const Burst first(0, 5, /*oversized=*/2);
  target.forward(*sock, first.data(), first.size(), t0, events.sink());
  EXPECT_EQ(target.stats().sent, 2u);
  EXPECT_EQ(target.stats().send_errors, 1u);
  EXPECT_EQ(target.stats().skipped_while_down, 2u);
  EXPECT_EQ(events.count_containing("⚠ Forwarding to " + program.endpoint().to_string() + " failed ("), 1u);
  const Burst same_second(1, 3);
  target.forward(*sock, same_second.data(), same_second.size(), t0 + 999ms, events.sink());
  const Burst next_second(2, 3);
  target.forward(*sock, next_second.data(), next_second.size(), t0 + 1000ms, events.sink());
  EXPECT_EQ(target.stats().sent, 3u);
  EXPECT_EQ(target.stats().skipped_while_down, 2u + 3u + 2u);
  // In order, what reached the program: the two before the refusal, then the look.
  for (const char* expected : {"burst 0 #0", "burst 0 #1", "burst 2 #0"}) {
    auto got = program.receive();
    ASSERT_TRUE(got) << expected;
    EXPECT_EQ(got->bytes, wsjtx::bytes_of(expected));
  }
}

// A program that is not there refuses a datagram; from then on bursts do not reach it (nor fail
// against it) until its next look a second later, which is one datagram.
TEST(ForwardProbe, ARefusingTargetIsNotAskedAgainUntilItsNextLook) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows reports a port that refused a datagram to the next receive, not to a send";
#endif
  const Ipv4Endpoint nobody{IPV4_LOOPBACK, corvath::testing::free_udp_port()};
  const auto sock = socket_to(nobody);
  ASSERT_TRUE(sock);
  ForwardTarget target(nobody);
  EventLog events;
  const auto t0 = std::chrono::steady_clock::now();
  // How many datagrams of the first bursts go out before the refusal comes back is the system's
  // business; the same moment is handed in until it has.
  int bursts = 0;
  std::uint64_t offered = 0;
  while (target.stats().send_errors == 0 && bursts < 200) {
    const Burst burst(bursts++, 5);
    target.forward(*sock, burst.data(), burst.size(), t0, events.sink());
    offered += burst.size();
  }
  ASSERT_EQ(target.stats().send_errors, 1u) << "refused after " << bursts << " bursts";
  EXPECT_EQ(events.count_containing("⚠ Forwarding to " + nobody.to_string() + " failed ("), 1u);
  auto accounted = [&] {
    const ForwardStats s = target.stats();
    return s.sent + s.send_errors + s.skipped_while_down;
  };
  EXPECT_EQ(accounted(), offered) << "every datagram is sent, refused or counted as skipped";
  const ForwardStats at_refusal = target.stats();
  for (auto at : {0ms, 10ms, 500ms, 999ms}) {
    const Burst burst(bursts++, 5);
    target.forward(*sock, burst.data(), burst.size(), t0 + at, events.sink());
    offered += burst.size();
  }
  EXPECT_EQ(target.stats().sent + target.stats().send_errors, at_refusal.sent + at_refusal.send_errors)
      << "no datagram went out before the next look was due";
  EXPECT_EQ(accounted(), offered);
  const Burst look(bursts++, 5);
  target.forward(*sock, look.data(), look.size(), t0 + 1000ms, events.sink());
  offered += look.size();
  EXPECT_EQ(target.stats().sent + target.stats().send_errors, at_refusal.sent + at_refusal.send_errors + 1)
      << "one datagram for the look";
  EXPECT_EQ(accounted(), offered);
  EXPECT_EQ(events.count_containing("⚠ Forwarding to "), 1u) << "said once";
}

// Through the proxy: a target that is not there, bursts from the engine while the clock stands
// still and then moves a second at a time. The other target gets everything; the dead one gets one
// look a second, and the closing line says how many datagrams it missed.
TEST(ForwardProbe, TheClosingLineSaysHowManyDatagramsADownTargetMissed) {
  ProxyRig rig;
  UdpPeer live;
  const Ipv4Endpoint dead{IPV4_LOOPBACK, corvath::testing::free_udp_port()};
  // The dead one first: each lot is done with it before the live one gets it, so the live one's
  // count says when the dead one's counts are complete.
  rig.forward_targets = {dead, live.endpoint()};
  rig.start();
  constexpr int BURST = 20;
  std::uint64_t sent_by_engine = 0;
  auto dead_stats = [&] { return rig.proxy().forward_stats()[0]; };
  auto burst = [&] {
    for (int i = 0; i < BURST; ++i) {
      wsjtx::DecodeFields d;
      d.message = "CQ K" + std::to_string(sent_by_engine) + "ABC FN42";
      ASSERT_TRUE(rig.engine.send(wsjtx::encode_decode(d), rig.port()));
      ++sent_by_engine;
    }
    for (int i = 0; i < BURST; ++i) ASSERT_TRUE(rig.commander.receive()) << i;
    ASSERT_TRUE(eventually([&] { return rig.proxy().forward_stats()[1].sent == sent_by_engine; }));
  };
  // Until the refusal is known, with the clock standing still; then one burst more, which at most
  // holds the look a refusal noted by the answer side leaves due.
  for (int tries = 0; dead_stats().send_errors == 0; ++tries) {
    ASSERT_LT(tries, 100) << "the dead target never refused";
    burst();
    if (HasFatalFailure()) return;
  }
  burst();
  if (HasFatalFailure()) return;
  const ForwardStats settled = dead_stats();
  // Ten more bursts in the same second: none of it reaches the dead target.
  for (int i = 0; i < 10; ++i) {
    burst();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(dead_stats().sent, settled.sent);
  EXPECT_EQ(dead_stats().skipped_while_down, settled.skipped_while_down + 10 * BURST);
  // A burst in each of three seconds: one look each, the rest of the burst missed.
  for (int second = 1; second <= 3; ++second) {
    const std::uint64_t errors_before = dead_stats().send_errors;
    rig.manual_clock()->advance(FORWARD_PROBE_EVERY);
    burst();
    if (HasFatalFailure()) return;
    EXPECT_EQ(dead_stats().skipped_while_down, settled.skipped_while_down + 10 * BURST + second * (BURST - 1))
        << second << " s";
    // The look is refused (by the send or, a moment later, by the answer side) before the next.
    ASSERT_TRUE(eventually([&] { return dead_stats().send_errors > errors_before; }));
  }
  ASSERT_TRUE(rig.stop_and_wait());
  const std::vector<ForwardStats> stats = rig.proxy().forward_stats();
  const ForwardStats& d = stats[0];
  EXPECT_EQ(d.skipped_while_down, settled.skipped_while_down + 10 * BURST + 3 * (BURST - 1));
  EXPECT_EQ(d.dropped_queue_full, 0u);
  // A look that went out and was refused afterwards counts as sent and as a send error.
  EXPECT_LE(d.sent + d.skipped_while_down, sent_by_engine);
  EXPECT_GE(d.sent + d.send_errors + d.skipped_while_down, sent_by_engine);
  EXPECT_EQ(stats[1].sent, sent_by_engine);
  const std::vector<std::string> lines = rig.proxy().forward_summary_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "📡 Forwarded to " + dead.to_string() + ": " + std::to_string(d.sent) + " datagrams sent, " +
                          std::to_string(d.send_errors) + " send errors, 0 answers relayed, " +
                          std::to_string(d.skipped_while_down) + " skipped while it was down");
  EXPECT_EQ(lines[1], "📡 Forwarded to " + live.endpoint().to_string() + ": " + std::to_string(sent_by_engine) +
                          " datagrams sent, 0 send errors, 0 answers relayed");
}

TEST(ForwardCounts, AFullQueueIsNotCountedAsTheTargetBeingDown) {
  const auto up = std::make_shared<ForwardTarget>(Ipv4Endpoint{0x7F000001u, 2240});
  const auto down = std::make_shared<ForwardTarget>(Ipv4Endpoint{0x7F000001u, 2241});
  const auto now = std::chrono::steady_clock::now();
  down->note_failure("connection refused", {});
  down->retire();  // down, and no look due: it wants nothing
  const std::vector<std::shared_ptr<ForwardTarget>> both{up, down};

  for (int i = 0; i < 3; ++i) count_not_forwarded(both, now, true);
  count_not_forwarded(both, now, false);

  EXPECT_EQ(up->stats().dropped_queue_full, 3u);
  EXPECT_EQ(up->stats().skipped_while_down, 1u);
  EXPECT_EQ(down->stats().dropped_queue_full, 0u);
  EXPECT_EQ(down->stats().skipped_while_down, 4u);
  EXPECT_EQ(forward_summary_line(up->stats()),
            "📡 Forwarded to 127.0.0.1:2240: 0 datagrams sent, 0 send errors, 0 answers relayed, 1 skipped while it "
            "was down, 3 dropped because the forwarding queue was full");
  EXPECT_EQ(forward_summary_line(down->stats()),
            "📡 Forwarded to 127.0.0.1:2241: 0 datagrams sent, 1 send errors, 0 answers relayed, 4 skipped while it "
            "was down");
}

}  // namespace
