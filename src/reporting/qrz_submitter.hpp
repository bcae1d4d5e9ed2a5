#pragma once
// Uploads logged contacts to the QRZ Logbook through the persisted upload queue (upload_queue.hpp):
// one at a time, repeats dropped, passing failures retried after 5, 30 and 120 s and given up
// after the fourth attempt, a QRZ that cannot be reached at all waited for as long as it takes
// (the other contacts wait behind the one that finds out when it is back), every outcome in the feed with the tag "qrz", unfinished contacts
// kept in qrz_pending.json for the next session. The API key is read afresh for every contact and
// never appears in a feed line or the file.

#include <array>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/event_sink.hpp"
#include "reporting/qrz_logbook.hpp"
#include "reporting/upload_queue.hpp"

namespace corvath::reporting {

class QRZSubmitter {
 public:
  static constexpr std::array<std::string_view, 7> PERMANENT_FAILURES = {
      "bad key", "invalid key", "not authorized", "duplicate", "already exists", "invalid date", "date range"};
  static constexpr std::array<int, 3> RETRY_DELAYS_SEC = {5, 30, 120};
  static constexpr int MAX_ATTEMPTS = static_cast<int>(RETRY_DELAYS_SEC.size()) + 1;
  // While QRZ cannot be reached at all (no connection, time-out): tried again after these delays,
  // the last repeating, until it goes through; these tries do not count against MAX_ATTEMPTS.
  static constexpr std::array<int, 5> NETWORK_DELAYS_SEC = {5, 30, 120, 300, 600};

  // How the submitter reads the operator's settings; all are called for every contact, on the
  // worker thread. Missing functions read as "no key", "off" and "nothing unreadable".
  struct SettingsSource {
    std::function<std::string()> api_key;
    std::function<bool()> submit_enabled;
    // True when a key is stored but cannot be read on this account or machine (api_key() is
    // then empty): the contacts wait for a readable key instead of being dropped.
    std::function<bool()> key_unreadable;

    // The stored key and switch of the application settings file.
    static SettingsSource app_settings();
  };

  // callback(success, message, callsign, logname), once, on the test's own thread.
  using TestCallback =
      std::function<void(bool success, const std::string& message, const std::string& callsign,
                         const std::string& logname)>;

  // user_data_dir() / "qrz_pending.json".
  static std::filesystem::path default_pending_file();

  // Reads the pending contacts file (`pending_file`, empty for default_pending_file()) and queues
  // its contacts again, reporting how many; a file that cannot be read or understood is renamed
  // to "<name>.broken" and reported, and the submitter starts empty.
  QRZSubmitter(EventSink on_event, QrzApi api, SettingsSource settings,
               platform::ClockPtr clock = platform::system_clock(), std::filesystem::path pending_file = {});
  // Stops, and leaves the pending contacts file as it is: an upload still in hand is sent again by
  // the next session.
  ~QRZSubmitter();
  QRZSubmitter(const QRZSubmitter&) = delete;
  QRZSubmitter& operator=(const QRZSubmitter&) = delete;

  // Contacts held back (submission off, or a stored key that cannot be read) are queued again.
  void start();
  // Returns at once; the worker ends after the item in hand. Queued items wait for the next start.
  void stop();
  // The operator changed the settings: contacts held back are queued again and the switch and
  // key are read afresh for them.
  void settings_changed();
  bool running() const;

  // Queues a contact unless one with the same callsign, date and time was queued before by this
  // submitter. Never blocks on the network; allowed while stopped.
  void submit(std::string callsign, std::string adif_record, std::string qso_date = "", std::string time_on = "");

  // Checks a key on a new background thread and returns at once.
  void test(std::string api_key, TestCallback callback) const;

  // Number of contacts waiting in the queue (not counting one in hand, waiting for a retry or
  // held back).
  std::size_t queued() const;
  // Contacts held back while submission is off or the stored key cannot be read; they stay in
  // the pending contacts file.
  std::size_t held() const;

  UploadCounts counts() const;

  const std::filesystem::path& pending_file() const;

  // How one QRZ reply counts for the queue (exposed for the tests of its classification).
  static UploadOutcome outcome_of(const QrzInsertResult& result);

 private:
  QrzApi api_;
  std::unique_ptr<UploadQueue> queue_;
};

}  // namespace corvath::reporting
