#pragma once
// The contact upload to the maker's web log (Farnsby), kept until it goes through. The first
// upload is made at once by the contact's report; when it fails in a way that trying again may
// mend (no connection, a time-out, a server error), the contact goes into a persisted upload
// queue of its own (upload_queue.hpp, weblog_pending.json) and is tried again after 5, 30, 120,
// 300 and then every 600 s, also by the next session, until it goes through; the enrichment then
// follows as after a first upload. A reply in which the service refused the contact is not tried
// again. Lines go to the feed with the tag "farnsby" (the first failure with "error").

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "platform/event_sink.hpp"
#include "reporting/contact_record.hpp"
#include "reporting/upload_queue.hpp"
#include "reporting/weblog_client.hpp"

namespace corvath::reporting {

inline constexpr std::string_view FARNSBY_TAG = "farnsby";

class WebLogSubmitter {
 public:
  static std::filesystem::path default_pending_file();  // user_data_dir() / "weblog_pending.json"

  // Reads the pending file (see UploadQueue) and starts its worker: the web log is not tied to a
  // run, so contacts kept from a failure are tried again whether the station runs or not.
  WebLogSubmitter(EventSink on_event, std::shared_ptr<const WebLogClient> client,
                  platform::ClockPtr clock = platform::system_clock(), std::filesystem::path pending_file = {});
  ~WebLogSubmitter();
  WebLogSubmitter(const WebLogSubmitter&) = delete;
  WebLogSubmitter& operator=(const WebLogSubmitter&) = delete;

  // Uploads the contact now, on the calling thread, and says how it went: success and the
  // enrichment, or the failure and, when it is kept for another try, when that comes.
  void report(const ContactRecord& record, const std::string& callsign);
  // Keeps the contact for the next session without trying now (the window is closing). Call
  // after stop().
  void keep(const ContactRecord& record, const std::string& callsign);
  // No upload starts from the queue any more; what it holds stays in its file.
  void stop();

  std::size_t queued() const;
  UploadCounts counts() const;
  const std::filesystem::path& pending_file() const;

  // How an upload counts: sent, tried again (retry when counted, network when the service was
  // not reached), or refused for good.
  static UploadOutcome outcome_of(const FarnsbyUpload& upload);
  // The record as kept in the pending file, and back.
  static std::string record_text(const ContactRecord& record);
  static std::optional<ContactRecord> record_from_text(const std::string& text);

 private:
  EventSink on_event_;
  std::shared_ptr<const WebLogClient> client_;
  std::unique_ptr<UploadQueue> queue_;
};

}  // namespace corvath::reporting
