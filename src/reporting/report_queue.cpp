#include "reporting/report_queue.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace corvath::reporting {

struct ReportQueue::State {
  std::size_t max_workers = DEFAULT_WORKERS;
  EventSink on_event;
  Spawn spawn;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<ReportQueue::Job> queue;
  std::list<std::function<void()>> in_hand_abandon;  // one per job in hand
  std::size_t in_hand = 0;
  std::size_t workers = 0;  // alive
  std::size_t idle = 0;     // alive and waiting for a job
  bool closed = false;
  bool spawn_failing = false;

  void report(std::string_view tag, const std::string& msg) const {
    if (!on_event) return;
    try {
      on_event(tag, msg);
    } catch (...) {
    }
  }
};

namespace {

using State = ReportQueue::State;
using Job = ReportQueue::Job;

void run_quietly(const std::function<void()>& fn) {
  if (!fn) return;
  try {
    fn();
  } catch (...) {
    // A job reports its own failures; one that escapes must not end the worker.
  }
}

void worker_loop(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    state->changed.wait(lock, [&] { return state->closed || !state->queue.empty(); });
    --state->idle;
    if (state->closed) break;
    Job job = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->in_hand;
    const auto mine = state->in_hand_abandon.insert(state->in_hand_abandon.end(), std::move(job.abandon));
    lock.unlock();
    run_quietly(job.run);
    job = {};  // what the job holds is let go before the queue counts it done
    lock.lock();
    state->in_hand_abandon.erase(mine);
    --state->in_hand;
    state->changed.notify_all();
  }
  --state->workers;
  state->changed.notify_all();
}

void default_spawn(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// Starts a worker when a queued job finds none idle and the set is not full. Called with the
// lock held; the lock is let go around the start itself.
void add_worker_if_needed(const std::shared_ptr<State>& state, std::unique_lock<std::mutex>& lock) {
  if (state->closed || state->idle >= state->queue.size() || state->workers >= state->max_workers) return;
  ++state->workers;
  lock.unlock();
  std::string failure;
  try {
    state->spawn([state] { worker_loop(state); });
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  lock.lock();
  if (failure.empty()) {
    state->spawn_failing = false;
    return;
  }
  --state->workers;
  const bool first = !state->spawn_failing;
  state->spawn_failing = true;
  const std::size_t waiting = state->queue.size();
  const bool none_alive = state->workers == 0;
  if (!first) return;
  lock.unlock();
  state->report(tags::ERROR, "❌ Could not start a contact reporting thread: " + failure +
                                 (none_alive ? " — " + std::to_string(waiting) +
                                                   " contact(s) wait and are tried again with the next one"
                                             : ""));
  lock.lock();
}

}  // namespace

ReportQueue::ReportQueue(std::size_t workers, EventSink on_event, Spawn spawn) : state_(std::make_shared<State>()) {
  state_->max_workers = workers == 0 ? 1 : workers;
  state_->on_event = std::move(on_event);
  state_->spawn = spawn ? std::move(spawn) : Spawn(default_spawn);
}

ReportQueue::~ReportQueue() { close(); }

void ReportQueue::post(Job job) {
  std::unique_lock lock(state_->mutex);
  if (state_->closed) {
    lock.unlock();
    run_quietly(job.abandon);
    return;
  }
  state_->queue.push_back(std::move(job));
  state_->changed.notify_all();
  add_worker_if_needed(state_, lock);
}

std::size_t ReportQueue::outstanding() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size() + state_->in_hand;
}

std::size_t ReportQueue::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers;
}

bool ReportQueue::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->queue.empty() && state_->in_hand == 0; });
}

std::size_t ReportQueue::close() {
  std::vector<std::function<void()>> left;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return 0;
    state_->closed = true;
    for (auto& fn : state_->in_hand_abandon) left.push_back(fn);  // copied: the worker still holds its job
    for (Job& job : state_->queue) left.push_back(std::move(job.abandon));
    state_->queue.clear();
    state_->changed.notify_all();
  }
  for (auto& fn : left) run_quietly(fn);
  return left.size();
}

}  // namespace corvath::reporting
