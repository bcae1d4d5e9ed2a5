// What the forwarding summary says about datagrams that never reached a target: skipped while
// the target was down, or lost because the queue to the forwarding thread was full.

#include <gtest/gtest.h>

#include "engine_link/udp_forwarding.hpp"

using namespace corvath::engine_link;
using corvath::platform::Ipv4Endpoint;

namespace {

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
