#pragma once
// The work queue behind contact reporting: jobs wait in one queue, in arrival order, and a small
// fixed set of worker threads takes them one at a time. However many contacts arrive at once, the
// number of threads stays at most `workers`; a burst waits its turn and is never dropped.
//
// Each job has two halves: `run`, the whole report, on a worker; and `abandon`, what must not be
// lost when the queue is closed before the job has finished (e.g. keep the contact for the next
// session), run on the closing thread. A job still in hand at close() gets its `abandon` while
// its `run` goes on, so a job with both halves makes them agree (a flag of its own). Nothing
// raises out of either half.
//
// A worker thread that cannot be started is reported once per failing stretch; its jobs stay
// queued and the next post tries again (or close() abandons them).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/event_sink.hpp"

namespace corvath::reporting {

class ReportQueue {
 public:
  struct Job {
    std::function<void()> run;
    std::function<void()> abandon;
  };
  // Starts one detached thread running `body`; throws (like std::thread) when it cannot.
  using Spawn = std::function<void(std::function<void()> body)>;

  static constexpr std::size_t DEFAULT_WORKERS = 4;

  explicit ReportQueue(std::size_t workers = DEFAULT_WORKERS, EventSink on_event = {}, Spawn spawn = {});
  // Closes the queue (abandoning what is still queued) without waiting for jobs in hand.
  ~ReportQueue();
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  // Queues a job; never blocks on the job. After close() the job is abandoned at once, here.
  void post(Job job);

  // Jobs queued or in hand.
  std::size_t outstanding() const;
  // Worker threads alive.
  std::size_t threads() const;
  // Waits at most `limit` (real time: the jobs wait on real networks and files) until nothing is
  // outstanding. True when nothing is.
  bool wait_idle(std::chrono::milliseconds limit) const;
  // No job starts any more; every job not finished is abandoned here: those in hand first (they
  // run on to their end), then those queued, in order. Returns the number abandoned.
  std::size_t close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvath::reporting
