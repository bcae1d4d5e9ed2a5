#pragma once
// Uploads logged contacts to the operator's own Wavelog or Cloudlog through the persisted upload
// queue (upload_queue.hpp), beside the QRZ Logbook and with the same ADIF record: one at a time,
// repeats dropped, the server's duplicate answer counted as done, passing failures retried after
// 5, 30, 120, 300 and then every 600 s until they go through (a self-hosted server may be down for
// hours; a contact is never given up), contacts held back while the settings need mending (a
// refused key, a station location that is not the account's or whose callsign is not the
// contact's), every outcome in the feed with
// the tag "wavelog", a server that keeps answering with an error for one contact said so once,
// unfinished contacts kept in wavelog_pending.json for the next session.
// Address, key and station are read afresh for every contact; the key never reaches the feed.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.hpp"
#include "platform/event_sink.hpp"
#include "reporting/upload_queue.hpp"
#include "reporting/wavelog_client.hpp"

namespace corvath::reporting {

inline constexpr std::string_view WAVELOG_TAG = "wavelog";

class WavelogSubmitter {
 public:
  struct SettingsSource {
    std::function<bool()> enabled;
    std::function<std::string()> base_url;
    std::function<std::string()> api_key;
    std::function<bool()> key_unreadable;
    std::function<std::string()> station_id;
    // The certificate file the operator trusts for this server; missing or empty: the system's.
    std::function<std::string()> ca_file;

    static SettingsSource app_settings();
  };

  using TestCallback = std::function<void(const WavelogKeyCheck& result)>;

  static std::filesystem::path default_pending_file();  // user_data_dir() / "wavelog_pending.json"

  // `api` gives the time-out and TLS options; its base address is read from the settings.
  WavelogSubmitter(EventSink on_event, WavelogApi api, SettingsSource settings,
                   platform::ClockPtr clock = platform::system_clock(), std::filesystem::path pending_file = {});
  ~WavelogSubmitter();
  WavelogSubmitter(const WavelogSubmitter&) = delete;
  WavelogSubmitter& operator=(const WavelogSubmitter&) = delete;

  void start();
  void stop();
  void settings_changed();
  bool running() const;
  void submit(std::string callsign, std::string adif_record, std::string qso_date = "", std::string time_on = "");

  // Checks the key and lists the station locations at `base_url` on a new background thread;
  // the callback runs there, once.
  void test(std::string base_url, std::string api_key, TestCallback callback) const;
  // The same with the certificate file the operator chose (empty: the system's trusted ones).
  void test(std::string base_url, std::string api_key, std::string ca_file, TestCallback callback) const;

  // After this many server errors in a row for one contact the feed says once that the server
  // keeps refusing it (the contact stays queued).
  static constexpr int SERVER_ERRORS_SAID = 5;

  std::size_t queued() const;
  std::size_t held() const;
  UploadCounts counts() const;
  const std::filesystem::path& pending_file() const;

 private:
  WavelogApi api_;
  std::unique_ptr<UploadQueue> queue_;
};

}  // namespace corvath::reporting
