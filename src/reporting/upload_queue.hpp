#pragma once
// The persisted upload queue behind every logbook service a contact is sent to (the QRZ Logbook,
// the operator's own Wavelog or Cloudlog): one worker uploads one contact at a time, repeats of
// the same contact are dropped, passing failures are retried after growing delays (one timer
// thread per delay at most, however many contacts fail), and every outcome is said in the feed
// under the service's tag. The service itself only answers "how did this one upload go".
//
// A service that cannot be reached at all (no connection, no answer in time) is waited for as
// long as it takes, and such a try never counts against the attempts: the contact that found it
// out of reach goes on trying with the back-off, and every other contact waits behind it (also
// those of a new session, after the first has found the network down again) until the service
// answers; then they go, in order.
//
// Every contact not yet finished (queued, in hand, waiting for a retry, or held back while the
// service is switched off, its key cannot be read here, or the server refuses the settings) is
// also kept in a small JSON file of its own per service, so a contact survives the program
// ending or crashing and is sent by the next session:
//   {"version": 1, "pending": [{"callsign": "K1ABC", "qso_date": "20260101", "time_on": "120000",
//                               "adif": "<call:5>K1ABC...<eor>", "attempts": 1}, ...]}
// in queue order. `attempts` counts the uploads begun, the one in hand included, so a contact
// that was in flight when the program died is sent once more (the server then answers a
// duplicate if it had arrived). The file never holds the API key.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/event_sink.hpp"

namespace corvath::reporting {

// How one upload went, as the service tells it.
struct UploadOutcome {
  enum class Kind {
    sent,       // stored; `info` is shown in brackets after the callsign ("LOGID 123")
    duplicate,  // the server already has it: done
    rejected,   // refused for good (a bad record): dropped, `info` says why
    retry,      // a passing failure (a server error, an answer retrying may mend): tried again
                // later, counted against the attempts
    network,    // the service could not be reached at all (no connection, time-out, name not
                // found): tried again with the back-off until it goes through, never counted
                // against the attempts; the other contacts wait until it is reached again
    hold,       // the settings must change first (a read-only key, a wrong station): the
                // contacts wait, `info` says what to change; said once per stretch
  };
  Kind kind = Kind::retry;
  std::string info;
};

struct UploadCounts {
  std::uint64_t sent = 0;        // stored, this session
  std::uint64_t duplicates = 0;  // the server had them already
  std::uint64_t failed = 0;      // dropped: rejected, given up, no key
  std::size_t waiting = 0;       // not finished (queued, in hand, waiting for a retry, held back)
};

class UploadQueue {
 public:
  // How the queue reads the operator's settings; all are called for every contact, on the worker
  // thread. Missing functions read as "no key", "off" and "nothing unreadable".
  struct SettingsSource {
    std::function<std::string()> api_key;
    std::function<bool()> submit_enabled;
    // True when a key is stored but cannot be read on this account or machine (api_key() is
    // then empty): the contacts wait for a readable key instead of being dropped.
    std::function<bool()> key_unreadable;
  };

  struct Service {
    std::string tag;   // feed tag, e.g. "qrz"
    std::string name;  // as the feed names the service, e.g. "QRZ"
    // Delays between attempts, in seconds; entry n follows attempt n+1.
    std::vector<int> retry_delays{5, 30, 120};
    // Attempts before a contact is given up; 0: never, the last delay repeats.
    int max_attempts = 4;
    // Delays while the service cannot be reached, by failures in a row; empty: retry_delays.
    std::vector<int> network_delays;
    // The service takes contacts without a key (the key and its checks are skipped).
    bool keyless = false;
    // The name of a contact's record in the pending contacts file.
    std::string payload_key = "adif";
    // The line said for a contact that went through, in place of "✅ Logged to {name}: ...".
    std::function<std::string(const std::string& callsign, const UploadOutcome& outcome, int attempt)> sent_line;
    // Runs on the worker once a contact that went through is off the file and said (a follow-up
    // request the service wants then).
    std::function<void(const UploadOutcome& outcome)> after_sent;
    // One upload; runs on the worker thread and never throws out (a throw counts as a retry).
    std::function<UploadOutcome(const std::string& adif, const std::string& api_key)> upload;
    SettingsSource settings;
  };

  // Reads the pending contacts file and queues its contacts again, reporting how many. A file that
  // was read and is not a pending contacts file is renamed to "<name>.broken" and reported, and the
  // queue starts empty. A file that cannot be opened or read just now (no descriptor left, another
  // program holding it) is left as it is, never written over, and read again later; its contacts
  // are queued then.
  UploadQueue(EventSink on_event, Service service, std::filesystem::path pending_file,
              platform::ClockPtr clock = platform::system_clock());
  // Stops, and leaves the pending contacts file as it is: an upload still in hand is sent again by
  // the next session.
  ~UploadQueue();
  UploadQueue(const UploadQueue&) = delete;
  UploadQueue& operator=(const UploadQueue&) = delete;

  // Contacts held back are queued again.
  void start();
  // Returns at once; the worker ends after the item in hand. Queued items wait for the next start.
  void stop();
  // The operator changed the settings: contacts held back are queued again and the settings are
  // read afresh for them (also for a contact whose check is in progress right now).
  void settings_changed();
  bool running() const;

  // Queues a contact unless one with the same callsign, date and time was queued before by this
  // queue. Never blocks on the network; allowed while stopped.
  void submit(std::string callsign, std::string adif_record, std::string qso_date = "", std::string time_on = "");
  // Queues a contact whose first upload, made by the caller, failed with `first` (retry or
  // network): it is kept on disk and tried again after the first delay, as if the queue had made
  // that upload. Returns that delay in seconds, 0 when the contact waits with the others until the
  // service can be reached, nothing when it was not queued (another kind, or queued before).
  std::optional<int> submit_after_failure(std::string callsign, std::string record, std::string qso_date, std::string time_on,
                            UploadOutcome::Kind first);
  // The caller reached the service on its own: contacts waiting for it to be reached go now.
  void reachable();

  // Contacts waiting in the queue, also those waiting for the service to be reached (not counting
  // one in hand, waiting for a retry or held back).
  std::size_t queued() const;
  // Contacts held back until the settings change.
  std::size_t held() const;
  UploadCounts counts() const;

  const std::filesystem::path& pending_file() const;
  const std::string& name() const;

  struct State;  // shared with the worker and retry threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvath::reporting
