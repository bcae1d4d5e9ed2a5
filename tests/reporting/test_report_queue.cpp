// The contact reporting queue: arrival order, a fixed number of threads however many jobs come,
// a worker that cannot be started, and closing with jobs queued and in hand.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "feed_recorder.hpp"
#include "reporting/report_queue.hpp"

namespace corvath::reporting {
namespace {

using namespace std::chrono_literals;

// Holds every job that waits on it until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock l(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_for_waiting(int n) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

TEST(ReportQueue, OneWorkerRunsJobsInArrivalOrder) {
  ReportQueue q(1);
  std::mutex m;
  std::vector<int> order;
  for (int i = 0; i < 500; ++i)
    q.post({[&, i] {
              std::lock_guard l(m);
              order.push_back(i);
            },
            {}});
  ASSERT_TRUE(q.wait_idle(20s));
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(ReportQueue, ABurstUsesTheFixedWorkersAndIsWorkedOffWhole) {
  ReportQueue q(4);
  Gate gate;
  std::atomic<int> done{0};
  std::mutex m;
  std::vector<int> started;
  for (int i = 0; i < 3000; ++i)
    q.post({[&, i] {
              {
                std::lock_guard l(m);
                started.push_back(i);
              }
              gate.wait();
              ++done;
            },
            {}});
  ASSERT_TRUE(gate.wait_for_waiting(4));
  EXPECT_EQ(q.threads(), 4u);
  EXPECT_EQ(q.outstanding(), 3000u);
  gate.open();
  ASSERT_TRUE(q.wait_idle(30s));
  EXPECT_EQ(done.load(), 3000);
  EXPECT_EQ(q.threads(), 4u);
  EXPECT_EQ(started.size(), 3000u);
}

TEST(ReportQueue, AWorkerThatCannotStartIsReportedOnceAndItsJobsWait) {
  corvath::testing::FeedRecorder feed;
  std::atomic<bool> failing{true};
  ReportQueue q(2, feed.sink(), [&](std::function<void()> body) {
    if (failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  });
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) q.post({[&] { ++done; }, {}});
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed.lines()[0].first, "error");
  EXPECT_EQ(feed.lines()[0].second.rfind("❌ Could not start a contact reporting thread: ", 0), 0u)
      << feed.lines()[0].second;
  EXPECT_NE(feed.lines()[0].second.find("1 contact(s) wait"), std::string::npos) << feed.lines()[0].second;
  EXPECT_EQ(q.outstanding(), 3u);
  EXPECT_EQ(done.load(), 0);

  failing = false;
  q.post({[&] { ++done; }, {}});
  ASSERT_TRUE(q.wait_idle(10s));
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(feed.size(), 1u);
}

TEST(ReportQueue, CloseAbandonsEveryJobNotFinishedAndRunsNoMore) {
  ReportQueue q(1);
  Gate gate;
  std::mutex m;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard l(m);
    events.push_back(std::move(e));
  };
  q.post({[&] {
            gate.wait();
            note("ran A");
          },
          [&] { note("abandoned A"); }});
  q.post({[&] { note("ran B"); }, [&] { note("abandoned B"); }});
  q.post({[&] { note("ran C"); }, [&] { note("abandoned C"); }});
  ASSERT_TRUE(gate.wait_for_waiting(1));
  EXPECT_EQ(q.close(), 3u);
  EXPECT_EQ(q.close(), 0u);
  q.post({[&] { note("ran D"); }, [&] { note("abandoned D"); }});
  gate.open();
  ASSERT_TRUE(q.wait_idle(10s));
  std::lock_guard l(m);
  EXPECT_EQ(events, (std::vector<std::string>{"abandoned A", "abandoned B", "abandoned C", "abandoned D", "ran A"}));
}

}  // namespace
}  // namespace corvath::reporting
