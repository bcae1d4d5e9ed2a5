#include "reporting/upload_queue.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/keep_aside.hpp"
#include "platform/user_paths.hpp"

namespace corvath::reporting {

namespace {
struct Item {
  std::string fingerprint;
  std::string callsign;
  std::string adif;
  int attempts = 0;
  // Failures in a row to reach the service at all; this item then finds out when it is back.
  int unreached = 0;
};

// One contact not finished yet, as kept in the pending contacts file.
struct Pending {
  std::string fingerprint;
  std::string callsign;
  std::string adif;
  std::string qso_date;
  std::string time_on;
  int attempts = 0;  // uploads begun, the one in hand included
};

// The whole pending set at one moment; a newer one always replaces an older one on disk.
struct Snapshot {
  std::uint64_t version = 0;
  std::string bytes;
};

constexpr int PENDING_FILE_VERSION = 1;

std::string fingerprint_of(const std::string& callsign, const std::string& qso_date, const std::string& time_on) {
  return callsign + "|" + qso_date + "|" + time_on;
}
}  // namespace

struct UploadQueue::State {
  EventSink on_event;
  Service service;
  platform::ClockPtr clock;

  std::atomic<bool> running{false};
  mutable std::mutex queue_lock;
  std::condition_variable queue_cv;
  std::deque<Item> queue;
  // Waiting for a retry, by when it is due, and the wake-up times of the running retry timers.
  std::multimap<platform::Clock::steady_time, Item> retries;
  std::multiset<platform::Clock::steady_time> retry_timers;
  // Held back, in queue order, with why ("" when nothing is); queued again by start() and
  // settings_changed().
  std::deque<Item> held;
  std::string hold;
  // The last upload found the service out of reach: one contact (the one that found it) goes on
  // trying with the back-off, and the others wait here, in order, until it gets through.
  bool unreachable = false;
  std::deque<Item> parked;
  bool parked_said = false;  // this stretch's "contacts wait" line is out
  // Bumped whenever the held contacts are let go. A worker notes it when it takes an item, before
  // it reads the settings; if it has moved on by the time the worker would hold the item back,
  // the settings changed in between and the item goes back to the queue instead of waiting for a
  // release that has already happened.
  std::uint64_t release_epoch = 0;
  std::unordered_set<std::string> submitted_fingerprints;
  // Bumped by every start, so a worker left over from an earlier run ends instead of running
  // beside the new one.
  std::uint64_t generation = 0;
  UploadCounts counts;

  // Every contact not finished, in the order queued (under queue_lock), and the number of its
  // changes so far.
  std::vector<Pending> pending;
  std::uint64_t pending_version = 0;

  // The file and what was last written to it (under file_lock). `file_closed`: the object was
  // destroyed (a late thread must not touch a file the next queue owns) or a broken file could
  // not be set aside (it must not be overwritten).
  std::filesystem::path pending_path;
  std::mutex file_lock;
  std::uint64_t written_version = 0;
  bool file_closed = false;
  bool write_failing = false;
  // A file is there that could not be read just now: it still holds contacts, so it is not written
  // until it has been read and its contacts are queued (this session's are kept in memory).
  bool file_unread = false;
  std::atomic<bool> unread_hint{false};  // file_unread, for a look without the lock
  platform::Clock::steady_time reread_due{};
  int reread_tries = 0;

  const std::string& name() const { return service.name; }

  void report(const std::string& message) const {
    if (!on_event) return;
    try {
      on_event(service.tag, message);
    } catch (...) {
    }
  }

  std::string read_key() const {
    try {
      return service.settings.api_key ? service.settings.api_key() : std::string();
    } catch (...) {
      return {};
    }
  }

  bool read_enabled() const {
    try {
      return service.settings.submit_enabled ? service.settings.submit_enabled() : false;
    } catch (...) {
      return false;
    }
  }

  bool read_key_unreadable() const {
    try {
      return service.settings.key_unreadable ? service.settings.key_unreadable() : false;
    } catch (...) {
      return false;
    }
  }

  // Holds the item back, with everything queued behind it (the same would befall each of them),
  // and says so once per stretch. The items stay in the pending file. `seen` is the release
  // epoch the worker noted before it read the settings that led here.
  void hold_back(Item item, const std::string& why, std::uint64_t seen) {
    std::size_t waiting = 0;
    bool first = false;
    Snapshot snap;
    {
      std::lock_guard lock(queue_lock);
      if (seen != release_epoch) {
        // The settings changed while this item was being looked at: look again.
        queue.push_front(std::move(item));
        queue_cv.notify_one();
        return;
      }
      held.push_back(std::move(item));
      while (!queue.empty()) {
        held.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      first = hold != why;
      hold = why;
      waiting = held.size();
      if (first) snap = snapshot_locked();
    }
    if (!first) return;
    // The submitting thread may not have written its snapshot yet; the line below promises the
    // contacts are on disk, so make sure they are.
    persist(snap);
    const std::string n = std::to_string(waiting);
    if (why == "off")
      report("ℹ " + name() + ": " + n + " contact(s) wait for " + name() + " while submission is off");
    else if (why == "key_unreadable")
      report("⚠ " + name() +
             ": the API key stored here cannot be read on this account or machine — enter it again in "
             "Settings; " + n + " contact(s) wait for it");
    else
      report("⚠ " + name() + ": " + why + " — " + n + " contact(s) wait until the settings are changed");
  }

  // Held items go back to the front of the queue, in their order. Call with queue_lock held.
  void release_held_locked() {
    ++release_epoch;
    while (!held.empty()) {
      queue.push_front(std::move(held.back()));
      held.pop_back();
    }
    hold.clear();
    queue_cv.notify_all();
  }

  // The pending set as file bytes; call with queue_lock held, after changing `pending`.
  Snapshot snapshot_locked() {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Pending& p : pending)
      list.push_back({{"callsign", p.callsign},
                      {"qso_date", p.qso_date},
                      {"time_on", p.time_on},
                      {service.payload_key, p.adif},
                      {"attempts", p.attempts}});
    nlohmann::ordered_json doc = {{"version", PENDING_FILE_VERSION}, {"pending", std::move(list)}};
    // ASCII with \u escapes; a byte that is not UTF-8 becomes U+FFFD in the file only, so a
    // stray byte can never keep the other contacts from being saved.
    return {++pending_version, doc.dump(2, ' ', true, nlohmann::json::error_handler_t::replace) + "\n"};
  }

  // Writes a snapshot unless a newer one is on disk already. Called without queue_lock, so a slow
  // disk never holds up submit() or the worker for longer than its own write.
  void persist(const Snapshot& snap) {
    std::string error;
    bool recovered = false;
    {
      std::lock_guard lock(file_lock);
      if (file_closed || file_unread || snap.version <= written_version) return;
      if (write_locked(snap, &error)) {
        if (!write_failing) return;
        write_failing = false;
        recovered = true;
      } else if (write_failing) {
        // Once per failing stretch: the contacts are still held in memory, and a line per change
        // would bury the feed.
        return;
      } else {
        write_failing = true;
      }
    }
    if (recovered)
      report("✅ " + name() + ": the pending contacts file is saved again; every contact waiting is on disk");
    else
      report("⚠ " + name() + ": could not save the pending contacts file: " + (error.empty() ? "write failed" : error));
  }

  // Writes the snapshot; call with file_lock held.
  bool write_locked(const Snapshot& snap, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(pending_path.parent_path(), ec);
    bool ok = false;
    try {
      ok = platform::write_file_atomically(pending_path, snap.bytes, error);
    } catch (const std::exception& e) {
      *error = e.what();
    }
    if (ok) written_version = snap.version;
    return ok;
  }

  // The contact is finished (sent, rejected, dropped or given up): off the file, and counted.
  void finish(const std::string& fingerprint, std::uint64_t UploadCounts::* counter) {
    Snapshot snap;
    {
      std::lock_guard lock(queue_lock);
      std::erase_if(pending, [&](const Pending& p) { return p.fingerprint == fingerprint; });
      ++(counts.*counter);
      snap = snapshot_locked();
    }
    persist(snap);
  }

  // An upload of the contact is about to begin: counted on disk first, so the attempts carry over
  // a crash in the middle of it and the next session goes on from there.
  void begin_attempt(const std::string& fingerprint, int attempt) {
    Snapshot snap;
    {
      std::lock_guard lock(queue_lock);
      for (Pending& p : pending)
        if (p.fingerprint == fingerprint) p.attempts = attempt;
      snap = snapshot_locked();
    }
    persist(snap);
  }

  int delay_after(int attempt) const { return nth_delay(service.retry_delays, attempt); }
  int delay_unreached(int failures) const {
    return nth_delay(service.network_delays.empty() ? service.retry_delays : service.network_delays, failures);
  }
  static int nth_delay(const std::vector<int>& d, int n) {
    if (d.empty()) return 60;
    return d[std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 1) - 1), d.size() - 1)];
  }

  // The service answered (or the contact that was finding out is done without an upload): the
  // contacts waiting for it go back to the front of the queue, in order. The number let go, or
  // nothing when the service was not out of reach.
  std::optional<std::size_t> end_unreachable() {
    std::lock_guard lock(queue_lock);
    if (!unreachable) return std::nullopt;
    unreachable = false;
    const std::size_t n = parked.size();
    while (!parked.empty()) {
      queue.push_front(std::move(parked.back()));
      parked.pop_back();
    }
    queue_cv.notify_all();
    return n;
  }

  void say_answers_again(std::optional<std::size_t> released) const {
    if (!released) return;
    report("✅ " + name() + " answers again" +
           (*released ? " — " + std::to_string(*released) + " contact(s) that waited for it are sent now" : ""));
  }
};

namespace {

using State = UploadQueue::State;

void reread_if_due(State& state, bool now);

// Retries wait in one list ordered by when they are due, and a timer thread sleeps until the
// earliest. A new timer starts only for a retry due before every running timer's wake-up; a timer
// that wakes hands what is due back to the queue and goes on to the next retry unless another
// timer will wake first. Each delay is handed out in queue order, so at most one timer per delay
// is ever alive, however many contacts fail at once.
void retry_timer(std::shared_ptr<State> state, platform::Clock::steady_time target) {
  for (;;) {
    const auto now = state->clock->steady_now();
    if (target > now) state->clock->sleep_for(target - now);
    std::lock_guard lock(state->queue_lock);
    state->retry_timers.erase(state->retry_timers.find(target));
    const auto due_by = state->clock->steady_now();
    while (!state->retries.empty() && state->retries.begin()->first <= due_by) {
      // Back in the queue even when the run was stopped meanwhile: the contact then waits for the
      // next start like every other queued contact, instead of being lost without a word.
      state->queue.push_back(std::move(state->retries.begin()->second));
      state->retries.erase(state->retries.begin());
      state->queue_cv.notify_one();
    }
    if (state->retries.empty()) return;
    const auto next = state->retries.begin()->first;
    if (!state->retry_timers.empty() && *state->retry_timers.begin() <= next) return;
    target = next;
    state->retry_timers.insert(target);
  }
}

void schedule_retry(const std::shared_ptr<State>& state, Item item, int delay_sec) {
  const auto due = state->clock->steady_now() + std::chrono::seconds{delay_sec};
  {
    std::lock_guard lock(state->queue_lock);
    state->retries.emplace(due, std::move(item));
    if (!state->retry_timers.empty() && *state->retry_timers.begin() <= due) return;
    state->retry_timers.insert(due);
  }
  try {
    std::thread(retry_timer, state, due).detach();
  } catch (const std::exception&) {
    // No timer thread: the retries go back to the queue now rather than wait for nobody.
    std::lock_guard lock(state->queue_lock);
    state->retry_timers.erase(state->retry_timers.find(due));
    if (!state->retry_timers.empty()) return;
    for (auto& [when, waiting] : state->retries) state->queue.push_back(std::move(waiting));
    state->retries.clear();
    state->queue_cv.notify_one();
  }
}

void process(const std::shared_ptr<State>& state, Item item, std::uint64_t epoch) {
  const std::string& name = state->name();
  // The contact that was finding out whether the service is back, done without an upload: the
  // others waiting for it must not wait for nobody.
  const bool finding_out = item.unreached > 0;
  auto done_without_upload = [&] {
    if (finding_out) (void)state->end_unreachable();
  };
  // The file is brought up to date before each feed line, so whoever reads a line can rely on it.
  // Switched off: kept (on disk too) until it is switched on again, never deleted unsaid.
  if (!state->service.keyless && !state->read_enabled()) {
    done_without_upload();
    state->hold_back(std::move(item), "off", epoch);
    return;
  }
  const std::string key = state->service.keyless ? std::string() : state->read_key();
  if (!state->service.keyless && key.empty()) {
    done_without_upload();
    // A key that is stored but cannot be opened here is not "no key": the operator entered one,
    // so the contacts wait until it is entered again.
    if (state->read_key_unreadable()) {
      state->hold_back(std::move(item), "key_unreadable", epoch);
      return;
    }
    state->finish(item.fingerprint, &UploadCounts::failed);
    state->report("⚠ " + name + ": no API key configured — skipping " + item.callsign);
    return;
  }

  const int attempt = item.attempts + 1;
  state->begin_attempt(item.fingerprint, attempt);
  UploadOutcome result;
  try {
    if (state->service.upload) result = state->service.upload(item.adif, key);
    else result = {UploadOutcome::Kind::retry, "no upload for this service"};
  } catch (const std::exception& e) {
    result = {UploadOutcome::Kind::retry, std::string("error: ") + e.what()};
  } catch (...) {
    result = {UploadOutcome::Kind::retry, "error: unknown"};
  }
  const std::string& info = result.info;
  if (result.kind == UploadOutcome::Kind::network) {
    // Not an attempt that counts: the contact never reached the service.
    item.attempts = attempt - 1;
    state->begin_attempt(item.fingerprint, item.attempts);
    ++item.unreached;
    const int delay = state->delay_unreached(item.unreached);
    bool began = false;
    std::size_t waiting = 0;
    {
      std::lock_guard lock(state->queue_lock);
      began = !state->unreachable;
      state->unreachable = true;
      while (!state->queue.empty()) {
        state->parked.push_back(std::move(state->queue.front()));
        state->queue.pop_front();
      }
      waiting = state->parked.size();
      if (began) state->parked_said = waiting > 0;
    }
    const std::string callsign = item.callsign;
    const int n = item.unreached;
    // Waiting for its retry before the line says so.
    schedule_retry(state, std::move(item), delay);
    const int max_attempts = state->service.max_attempts;
    // Said at each step of the back-off, then once an hour at its longest delay.
    const auto& steps = state->service.network_delays.empty() ? state->service.retry_delays
                                                              : state->service.network_delays;
    const int last = static_cast<int>(steps.size());
    if (n <= last || (n - last) % 6 == 0)
      state->report("⚠ " + name + " submit failed for " + callsign + ": " + info + " — retry in " +
                    std::to_string(delay) + "s (" + name + " cannot be reached; kept until it goes through" +
                    (max_attempts > 0 ? ", not counted against the " + std::to_string(max_attempts) + " tries" : "") +
                    ")");
    if (began && waiting > 0)
      state->report("ℹ " + name + ": " + std::to_string(waiting) + " more contact(s) wait until " + name +
                    " can be reached");
    return;
  }
  // The service answered: whatever waited for it goes on.
  item.unreached = 0;
  state->say_answers_again(state->end_unreachable());
  switch (result.kind) {
    case UploadOutcome::Kind::sent:
      state->finish(item.fingerprint, &UploadCounts::sent);
      if (state->service.sent_line)
        state->report(state->service.sent_line(item.callsign, result, attempt));
      else
        state->report("✅ Logged to " + name + ": " + item.callsign + (info.empty() ? "" : " (" + info + ")"));
      if (state->service.after_sent) {
        try {
          state->service.after_sent(result);
        } catch (...) {
        }
      }
      return;
    case UploadOutcome::Kind::duplicate:
      state->finish(item.fingerprint, &UploadCounts::duplicates);
      state->report("ℹ " + name + ": " + item.callsign + " already in logbook (duplicate)");
      return;
    case UploadOutcome::Kind::rejected:
      state->finish(item.fingerprint, &UploadCounts::failed);
      state->report("⚠ " + name + " rejected " + item.callsign + ": " + info + " (no retry)");
      return;
    case UploadOutcome::Kind::hold:
      // Not an attempt that counts against the contact: nothing can go through until the
      // operator mends the settings.
      item.attempts = attempt - 1;
      state->begin_attempt(item.fingerprint, item.attempts);
      state->hold_back(std::move(item), info, epoch);
      return;
    case UploadOutcome::Kind::retry:
    case UploadOutcome::Kind::network:
      break;
  }
  const int max_attempts = state->service.max_attempts;
  if (max_attempts <= 0 || attempt < max_attempts) {
    const int delay = state->delay_after(attempt);
    const std::string count = max_attempts > 0
                                  ? std::to_string(attempt) + "/" + std::to_string(max_attempts)
                                  : "attempt " + std::to_string(attempt) + ", kept until it goes through";
    // A contact kept until it goes through may wait for hours while a server is down: once the
    // delays have reached their longest, its failures are said once an hour, not every time.
    const std::size_t steps = state->service.retry_delays.size();
    const bool said = max_attempts > 0 || static_cast<std::size_t>(attempt) <= steps ||
                      (static_cast<std::size_t>(attempt) - steps) % 6 == 0;
    // Waiting for its retry before the line says so.
    const std::string callsign = item.callsign;
    item.attempts = attempt;
    schedule_retry(state, std::move(item), delay);
    if (said)
      state->report("⚠ " + name + " submit failed for " + callsign + ": " + info + " — retry in " +
                    std::to_string(delay) + "s (" + count + ")");
    return;
  }
  state->finish(item.fingerprint, &UploadCounts::failed);
  state->report("⚠ " + name + " submit failed for " + item.callsign + " after " + std::to_string(max_attempts) +
                " attempts: " + info);
}

void worker(std::shared_ptr<State> state, std::uint64_t generation) {
  while (state->running) {
    Item item;
    std::uint64_t epoch = 0;
    {
      std::unique_lock lock(state->queue_lock);
      while (state->running && state->generation == generation && state->queue.empty()) {
        state->queue_cv.wait_for(lock, std::chrono::seconds{2});
        if (state->unread_hint) {
          lock.unlock();
          reread_if_due(*state, false);
          lock.lock();
        }
      }
      if (!state->running || state->generation != generation) return;
      item = std::move(state->queue.front());
      state->queue.pop_front();
      epoch = state->release_epoch;
      // While the service cannot be reached, only the contact finding out when it is back is tried.
      if (state->unreachable && item.unreached == 0) {
        state->parked.push_back(std::move(item));
        if (state->parked_said) continue;
        state->parked_said = true;
        const std::size_t waiting = state->parked.size();
        lock.unlock();
        state->report("ℹ " + state->name() + ": " + std::to_string(waiting) + " more contact(s) wait until " +
                      state->name() + " can be reached");
        continue;
      }
    }
    process(state, std::move(item), epoch);
  }
}

// Reads the pending contacts file. Nothing when it does not exist; the reason when it exists but
// cannot be read or is not a pending contacts file.
struct Loaded {
  std::vector<Pending> pending;
  std::optional<std::string> error;
  // The error says the file could not be opened or read just now: it is left where it is.
  bool unreadable = false;
};

Loaded load_pending(const std::filesystem::path& path, int max_attempts, const std::string& payload_key) {
  Loaded out;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return out;
  if (ec) {
    out.error = ec.message();
    out.unreadable = true;
    return out;
  }
  // Only a file can hold contacts; anything else standing there is set aside.
  const auto target = std::filesystem::status(path, ec);
  if (!ec && target.type() != std::filesystem::file_type::regular) {
    out.error = "the file cannot be opened or read";
    return out;
  }
  std::string why;
  const std::optional<std::string> bytes = platform::read_file_bytes(path, &why);
  if (!bytes) {
    // Out of descriptors, or another program (an antivirus, a backup) holding the file: it was
    // never read, so nothing says it is broken.
    out.error = why.empty() ? "the file cannot be opened or read" : why;
    out.unreadable = true;
    return out;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*bytes);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracketed id says nothing to an operator.
    if (!what.empty() && what.front() == '[') {
      const auto close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    out.error = "not valid JSON (" + what + ")";
    return out;
  }
  if (!doc.is_object() || !doc.contains("pending") || !doc["pending"].is_array()) {
    out.error = "no list of pending contacts in it";
    return out;
  }
  if (doc.contains("version") && doc["version"] != PENDING_FILE_VERSION) {
    out.error = "unknown version " + doc["version"].dump();
    return out;
  }
  auto text = [](const nlohmann::json& entry, const char* name) -> std::optional<std::string> {
    if (!entry.contains(name)) return std::string();
    const auto& v = entry[name];
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  };
  std::unordered_set<std::string> seen;
  std::size_t number = 0;
  for (const auto& entry : doc["pending"]) {
    ++number;
    const auto bad = [&] {
      out.pending.clear();
      out.error = "contact " + std::to_string(number) + " in it is incomplete";
      return out;
    };
    if (!entry.is_object() || !entry.contains("callsign") || !entry.contains(payload_key)) return bad();
    const auto callsign = text(entry, "callsign");
    const auto adif = text(entry, payload_key.c_str());
    const auto qso_date = text(entry, "qso_date");
    const auto time_on = text(entry, "time_on");
    if (!callsign || !adif || !qso_date || !time_on) return bad();
    int attempts = 0;
    if (entry.contains("attempts")) {
      const auto& a = entry["attempts"];
      if (!a.is_number_integer() || a.get<long long>() < 0) return bad();
      // A contact whose last upload was in hand when the program ended gets one more, even if that
      // was its last allowed try: its outcome was never seen.
      const long long cap = max_attempts > 0 ? max_attempts - 1 : 1'000'000;
      attempts = static_cast<int>(std::min<long long>(a.get<long long>(), cap));
    }
    std::string fingerprint = fingerprint_of(*callsign, *qso_date, *time_on);
    if (!seen.insert(fingerprint).second) continue;
    out.pending.push_back(Pending{std::move(fingerprint), *callsign, *adif, *qso_date, *time_on, attempts});
  }
  return out;
}

constexpr int REREAD_DELAYS_SEC[] = {5, 30, 120, 300, 600};

Loaded read_pending(const State& state) {
  try {
    return load_pending(state.pending_path, state.service.max_attempts, state.service.payload_key);
  } catch (const std::exception& e) {
    Loaded out;
    out.error = e.what();
    return out;
  }
}

// A file that was read and is not ours to use: renamed aside, never written over.
void set_broken_aside(State& state, const std::string& why) {
  const std::string& name = state.name();
  state.report("⚠ " + name + ": could not read the pending contacts file: " + why);
  std::string error;
  if (!platform::keep_aside_as_broken(state.pending_path, &error)) {
    std::lock_guard lock(state.file_lock);
    state.file_closed = true;
    state.report("⚠ " + name + ": could not set the pending contacts file aside (" + error +
                 "); contacts of this session are kept in memory only");
  }
}

// Queues the contacts read from the file ahead of this session's (they are older), leaving out
// any this queue has already. Returns how many were queued.
std::size_t restore(State& state, std::vector<Pending> loaded) {
  std::lock_guard lock(state.queue_lock);
  std::vector<Pending> fresh;
  for (Pending& p : loaded)
    if (state.submitted_fingerprints.insert(p.fingerprint).second) fresh.push_back(std::move(p));
  for (auto it = fresh.rbegin(); it != fresh.rend(); ++it)
    state.queue.push_front(Item{it->fingerprint, it->callsign, it->adif, it->attempts});
  state.pending.insert(state.pending.begin(), std::make_move_iterator(fresh.begin()),
                       std::make_move_iterator(fresh.end()));
  state.queue_cv.notify_all();
  return fresh.size();
}

// The file could not be read at start-up: it is read again when the delay is over (the next
// contact, START, or the worker's next look notices), until it can be or is found broken; its
// contacts are then queued ahead of this session's and the file is written again. Under file_lock
// throughout, so nothing writes the file meanwhile and one thread reads it at a time.
void reread_if_due(State& state, bool now) {
  if (!state.unread_hint) return;
  std::string report_line, aside_line, save_error;
  {
    std::unique_lock flock(state.file_lock);
    if (!state.file_unread || state.file_closed) return;
    if (!now && state.clock->steady_now() < state.reread_due) return;
    Loaded loaded = read_pending(state);
    if (loaded.unreadable) {
      if (now) return;  // an extra look; the back-off goes on as it was
      const int n = static_cast<int>(std::size(REREAD_DELAYS_SEC));
      state.reread_tries = std::min(state.reread_tries + 1, n);
      state.reread_due = state.clock->steady_now() + std::chrono::seconds{REREAD_DELAYS_SEC[state.reread_tries - 1]};
      return;
    }
    state.file_unread = false;
    state.unread_hint = false;
    const std::string& name = state.name();
    if (loaded.error) {
      report_line = "⚠ " + name + ": could not read the pending contacts file: " + *loaded.error;
      std::string error;
      if (!platform::keep_aside_as_broken(state.pending_path, &error)) {
        state.file_closed = true;
        aside_line = "⚠ " + name + ": could not set the pending contacts file aside (" + error +
                     "); contacts of this session are kept in memory only";
      }
    } else {
      const std::size_t restored = restore(state, std::move(loaded.pending));
      report_line = "ℹ " + name + ": the pending contacts file could be read now; " + std::to_string(restored) +
                    " contact(s) from the last session queued again";
    }
    if (!state.file_closed) {
      Snapshot snap;
      {
        std::lock_guard lock(state.queue_lock);
        snap = state.snapshot_locked();
      }
      if (!state.write_locked(snap, &save_error)) {
        state.write_failing = true;
        if (save_error.empty()) save_error = "write failed";
      }
    }
  }
  state.report(report_line);
  if (!aside_line.empty()) state.report(aside_line);
  if (!save_error.empty()) state.report("⚠ " + state.name() + ": could not save the pending contacts file: " + save_error);
}

}  // namespace

UploadQueue::UploadQueue(EventSink on_event, Service service, std::filesystem::path pending_file,
                         platform::ClockPtr clock)
    : state_(std::make_shared<State>()) {
  state_->on_event = std::move(on_event);
  state_->service = std::move(service);
  state_->clock = clock ? std::move(clock) : platform::system_clock();
  state_->pending_path = std::move(pending_file);

  // Read here rather than at start(): a contact submitted before the first start must already be
  // recognised as a repeat of a restored one, and must not rewrite the file without them.
  Loaded loaded = read_pending(*state_);
  const std::string& name = state_->name();
  if (loaded.unreadable) {
    state_->file_unread = true;
    state_->unread_hint = true;
    state_->reread_tries = 1;
    state_->reread_due = state_->clock->steady_now() + std::chrono::seconds{REREAD_DELAYS_SEC[0]};
    state_->report("⚠ " + name + ": the pending contacts file cannot be read just now (" + *loaded.error +
                   "); it is left as it is, its contacts are not lost, and it is read again after " +
                   std::to_string(REREAD_DELAYS_SEC[0]) + "s");
    return;
  }
  if (loaded.error) {
    set_broken_aside(*state_, *loaded.error);
    return;
  }
  const std::size_t restored = restore(*state_, std::move(loaded.pending));
  if (restored > 0)
    state_->report("ℹ " + name + ": " + std::to_string(restored) + " contact(s) from the last session queued again");
}

UploadQueue::~UploadQueue() {
  stop();
  // From here on the file belongs to the next queue; what is still in hand stays on it.
  std::lock_guard lock(state_->file_lock);
  state_->file_closed = true;
}

void UploadQueue::start() {
  std::uint64_t generation;
  {
    std::lock_guard lock(state_->queue_lock);
    if (state_->running) return;
    state_->running = true;
    generation = ++state_->generation;
    state_->release_held_locked();
  }
  // A pending file that could not be read at start-up is tried again now, before any upload.
  reread_if_due(*state_, true);
  try {
    std::thread(worker, state_, generation).detach();
  } catch (const std::exception& e) {
    state_->running = false;
    state_->report("❌ " + state_->name() + " worker could not start: " + e.what());
  }
}

void UploadQueue::stop() {
  std::lock_guard lock(state_->queue_lock);
  state_->running = false;
  state_->queue_cv.notify_all();
}

bool UploadQueue::running() const { return state_->running; }

void UploadQueue::settings_changed() {
  std::lock_guard lock(state_->queue_lock);
  state_->release_held_locked();
}

std::size_t UploadQueue::held() const {
  std::lock_guard lock(state_->queue_lock);
  return state_->held.size();
}

UploadCounts UploadQueue::counts() const {
  std::lock_guard lock(state_->queue_lock);
  UploadCounts c = state_->counts;
  c.waiting = state_->pending.size();
  return c;
}

void UploadQueue::submit(std::string callsign, std::string adif_record, std::string qso_date, std::string time_on) {
  reread_if_due(*state_, false);
  std::string fingerprint = fingerprint_of(callsign, qso_date, time_on);
  Snapshot snap;
  {
    std::lock_guard lock(state_->queue_lock);
    if (!state_->submitted_fingerprints.insert(fingerprint).second) return;
    state_->pending.push_back(Pending{fingerprint, callsign, adif_record, std::move(qso_date), std::move(time_on), 0});
    snap = state_->snapshot_locked();
    state_->queue.push_back(Item{std::move(fingerprint), std::move(callsign), std::move(adif_record), 0});
    state_->queue_cv.notify_one();
  }
  state_->persist(snap);
}

std::size_t UploadQueue::queued() const {
  std::lock_guard lock(state_->queue_lock);
  return state_->queue.size() + state_->parked.size();
}

std::optional<int> UploadQueue::submit_after_failure(std::string callsign, std::string record, std::string qso_date,
                                       std::string time_on, UploadOutcome::Kind first) {
  using Kind = UploadOutcome::Kind;
  if (first != Kind::retry && first != Kind::network) return std::nullopt;
  std::string fingerprint = fingerprint_of(callsign, qso_date, time_on);
  Item item{fingerprint, callsign, record, first == Kind::retry ? 1 : 0, first == Kind::network ? 1 : 0};
  const int delay = first == Kind::retry ? state_->delay_after(1) : state_->delay_unreached(1);
  Snapshot snap;
  bool parked = false;
  {
    std::lock_guard lock(state_->queue_lock);
    if (!state_->submitted_fingerprints.insert(fingerprint).second) return std::nullopt;
    state_->pending.push_back(
        Pending{fingerprint, std::move(callsign), std::move(record), std::move(qso_date), std::move(time_on), item.attempts});
    snap = state_->snapshot_locked();
    // The queue already waits for the service to be reached: this one waits with the others.
    // Otherwise this one finds out when it is back, and the others wait behind it.
    if (first == Kind::network && !state_->unreachable) {
      state_->unreachable = true;
    } else if (state_->unreachable) {
      item.unreached = 0;
      state_->parked.push_back(std::move(item));
      parked = true;
    }
  }
  state_->persist(snap);
  if (parked) return 0;
  schedule_retry(state_, std::move(item), delay);
  return delay;
}

void UploadQueue::reachable() { state_->say_answers_again(state_->end_unreachable()); }

const std::filesystem::path& UploadQueue::pending_file() const { return state_->pending_path; }

const std::string& UploadQueue::name() const { return state_->service.name; }

}  // namespace corvath::reporting
