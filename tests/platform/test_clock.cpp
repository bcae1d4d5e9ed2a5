#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using corvath::platform::ManualClock;

TEST(ManualClock, SleeperWakesOnlyWhenTimePassesItsDeadline) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock->sleep_for(240s);
    woke = true;
  });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(239s);
  std::this_thread::sleep_for(20ms);  // give a wrongly woken thread a chance to show itself
  EXPECT_FALSE(woke);
  clock->advance(1s);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock->steady_now().time_since_epoch(), 240s);
}

TEST(ManualClock, AutoAdvanceMovesTimeBySleepLength) {
  ManualClock clock;
  clock.set_auto_advance(true);
  const auto start = clock.now();
  for (int i = 0; i < 24; ++i) clock.sleep_for(5s);
  EXPECT_EQ(clock.now() - start, 120s);
}
