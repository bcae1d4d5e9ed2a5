#include "reporting/qrz_submitter.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "reporting/text_util.hpp"
#include "settings/app_settings.hpp"

namespace corvath::reporting {

namespace {
struct Item {
  std::string fingerprint;
  std::string callsign;
  std::string adif;
  int attempts = 0;
};
}  // namespace

struct QRZSubmitter::State {
  EventSink on_event;
  QrzApi api;
  SettingsSource settings;
  platform::ClockPtr clock;

  std::atomic<bool> running{false};
  mutable std::mutex queue_lock;
  std::condition_variable queue_cv;
  std::deque<Item> queue;
  std::unordered_set<std::string> submitted_fingerprints;
  // Bumped by every start, so a worker left over from an earlier run ends instead of running
  // beside the new one.
  std::uint64_t generation = 0;

  void report(const std::string& message) const {
    if (!on_event) return;
    try {
      on_event(tags::QRZ, message);
    } catch (...) {
    }
  }

  std::string read_key() const {
    try {
      return settings.api_key ? settings.api_key() : std::string();
    } catch (...) {
      return {};
    }
  }

  bool read_enabled() const {
    try {
      return settings.submit_enabled ? settings.submit_enabled() : false;
    } catch (...) {
      return false;
    }
  }

  void requeue(Item item) {
    std::lock_guard lock(queue_lock);
    queue.push_back(std::move(item));
    queue_cv.notify_one();
  }
};

namespace {

using State = QRZSubmitter::State;

bool permanent(const std::string& reason) {
  const std::string lower = to_lower_ascii(reason);
  for (std::string_view p : QRZSubmitter::PERMANENT_FAILURES)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

void schedule_retry(const std::shared_ptr<State>& state, Item item, int delay_sec) {
  try {
    std::thread([state, item, delay_sec]() mutable {
      state->clock->sleep_for(std::chrono::seconds{delay_sec});
      // Back in the queue even when the run was stopped meanwhile: the contact then waits for the
      // next start like every other queued contact, instead of being lost without a word.
      state->requeue(std::move(item));
    }).detach();
  } catch (const std::exception&) {
    state->requeue(std::move(item));
  }
}

void process(const std::shared_ptr<State>& state, Item item) {
  const std::string key = state->read_key();
  if (key.empty()) {
    state->report("⚠ QRZ: no API key configured — skipping " + item.callsign);
    return;
  }
  if (!state->read_enabled()) return;

  const int attempt = item.attempts + 1;
  QrzInsertResult result;
  try {
    result = submit_qso_to_qrz(state->api, item.adif, key);
  } catch (const std::exception& e) {
    result = {false, redact(std::string("error: ") + e.what(), key)};
  }
  const std::string& info = result.info;
  if (result.success) {
    state->report("✅ Logged to QRZ: " + item.callsign + " (LOGID " + info + ")");
    return;
  }
  if (permanent(info)) {
    const std::string lower = to_lower_ascii(info);
    if (lower.find("duplicate") != std::string::npos || lower.find("already exists") != std::string::npos)
      state->report("ℹ QRZ: " + item.callsign + " already in logbook (duplicate)");
    else
      state->report("⚠ QRZ rejected " + item.callsign + ": " + info + " (no retry)");
    return;
  }
  const int max_attempts = QRZSubmitter::MAX_ATTEMPTS;
  if (attempt < max_attempts) {
    const int delay = QRZSubmitter::RETRY_DELAYS_SEC[static_cast<std::size_t>(attempt - 1)];
    state->report("⚠ QRZ submit failed for " + item.callsign + ": " + info + " — retry in " + std::to_string(delay) +
                  "s (" + std::to_string(attempt) + "/" + std::to_string(max_attempts) + ")");
    item.attempts = attempt;
    schedule_retry(state, std::move(item), delay);
    return;
  }
  state->report("⚠ QRZ submit failed for " + item.callsign + " after " + std::to_string(max_attempts) +
                " attempts: " + info);
}

void worker(std::shared_ptr<State> state, std::uint64_t generation) {
  while (state->running) {
    Item item;
    {
      std::unique_lock lock(state->queue_lock);
      while (state->running && state->generation == generation && state->queue.empty())
        state->queue_cv.wait_for(lock, std::chrono::seconds{2});
      if (!state->running || state->generation != generation) return;
      item = std::move(state->queue.front());
      state->queue.pop_front();
    }
    process(state, std::move(item));
  }
}

}  // namespace

QRZSubmitter::SettingsSource QRZSubmitter::SettingsSource::app_settings() {
  return {[] { return settings::get_qrz_api_key(); }, [] { return settings::get_qrz_submit_enabled(); }};
}

QRZSubmitter::QRZSubmitter(EventSink on_event, QrzApi api, SettingsSource settings, platform::ClockPtr clock)
    : state_(std::make_shared<State>()) {
  state_->on_event = std::move(on_event);
  state_->api = std::move(api);
  state_->settings = std::move(settings);
  state_->clock = clock ? std::move(clock) : platform::system_clock();
}

QRZSubmitter::~QRZSubmitter() { stop(); }

void QRZSubmitter::start() {
  std::uint64_t generation;
  {
    std::lock_guard lock(state_->queue_lock);
    if (state_->running) return;
    state_->running = true;
    generation = ++state_->generation;
  }
  try {
    std::thread(worker, state_, generation).detach();
  } catch (const std::exception& e) {
    state_->running = false;
    state_->report(std::string("❌ QRZ worker could not start: ") + e.what());
  }
}

void QRZSubmitter::stop() {
  std::lock_guard lock(state_->queue_lock);
  state_->running = false;
  state_->queue_cv.notify_all();
}

bool QRZSubmitter::running() const { return state_->running; }

void QRZSubmitter::submit(std::string callsign, std::string adif_record, std::string qso_date, std::string time_on) {
  std::string fingerprint = callsign + "|" + qso_date + "|" + time_on;
  std::lock_guard lock(state_->queue_lock);
  if (!state_->submitted_fingerprints.insert(fingerprint).second) return;
  state_->queue.push_back(Item{std::move(fingerprint), std::move(callsign), std::move(adif_record), 0});
  state_->queue_cv.notify_one();
}

void QRZSubmitter::test(std::string api_key, TestCallback callback) const {
  auto finish = [callback](const QrzKeyStatus& s) {
    if (!callback) return;
    try {
      callback(s.success, s.message, s.callsign, s.logname);
    } catch (...) {
    }
  };
  try {
    std::thread([api = state_->api, key = std::move(api_key), finish] {
      QrzKeyStatus s;
      try {
        s = check_qrz_key(api, key);
      } catch (const std::exception& e) {
        s = {false, std::string("error: ") + e.what(), {}, {}};
      }
      finish(s);
    }).detach();
  } catch (const std::exception& e) {
    finish({false, std::string("error: ") + e.what(), {}, {}});
  }
}

std::size_t QRZSubmitter::queued() const {
  std::lock_guard lock(state_->queue_lock);
  return state_->queue.size();
}

}  // namespace corvath::reporting
