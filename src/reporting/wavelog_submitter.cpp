#include "reporting/wavelog_submitter.hpp"

#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "platform/user_paths.hpp"
#include "platform/text.hpp"
#include "settings/app_settings.hpp"

namespace corvath::reporting {

namespace {
template <typename T>
T read_quietly(const std::function<T()>& fn) {
  try {
    return fn ? fn() : T{};
  } catch (...) {
    return T{};
  }
}
}  // namespace

std::filesystem::path WavelogSubmitter::default_pending_file() {
  return platform::user_data_dir() / "wavelog_pending.json";
}

WavelogSubmitter::SettingsSource WavelogSubmitter::SettingsSource::app_settings() {
  return {[] { return settings::get_wavelog_enabled(); }, [] { return settings::get_wavelog_url(); },
          [] { return settings::get_wavelog_api_key(); },
          [] { return settings::get_wavelog_key_state() == settings::QrzKeyState::unreadable; },
          [] { return settings::get_wavelog_station_id(); }, [] { return settings::get_wavelog_ca_file(); }};
}

WavelogSubmitter::WavelogSubmitter(EventSink on_event, WavelogApi api, SettingsSource settings,
                                   platform::ClockPtr clock, std::filesystem::path pending_file)
    : api_(std::move(api)) {
  UploadQueue::Service service;
  service.tag = std::string(WAVELOG_TAG);
  service.name = "Wavelog/Cloudlog";
  service.retry_delays = {5, 30, 120, 300, 600};
  service.max_attempts = 0;
  service.settings = {settings.api_key, settings.enabled, settings.key_unreadable};
  // Server errors in a row per contact (by its record), for the one line that says the server keeps
  // refusing it. Only the worker thread uploads; the lock is for safety's sake.
  struct ServerErrors {
    std::mutex lock;
    std::map<std::string, int> in_a_row;
  };
  auto errors = std::make_shared<ServerErrors>();
  service.upload = [api = api_, base = settings.base_url, station = settings.station_id, ca = settings.ca_file,
                    errors, feed = on_event](const std::string& adif, const std::string& key) {
    WavelogApi call = api;
    call.base_url = read_quietly(base);
    if (const std::string file = read_quietly(ca); !file.empty()) call.http.ca_file = file;
    WavelogReply reply;
    UploadOutcome out = upload_to_wavelog(call, key, read_quietly(station), adif, &reply);
    int n = 0;
    {
      std::lock_guard lock(errors->lock);
      if (out.kind != UploadOutcome::Kind::retry || reply.status < 500) {
        errors->in_a_row.erase(adif);
        return out;
      }
      n = ++errors->in_a_row[adif];
    }
    // Said on its own line, once: the queue's retry lines grow rare once the delays are at their
    // longest, and this one must not be among those left unsaid.
    if (n == SERVER_ERRORS_SAID && feed) {
      try {
        feed(WAVELOG_TAG, "⚠ Wavelog/Cloudlog keeps refusing " + wavelog_adif_field(adif, "call") + ": HTTP " +
                              std::to_string(reply.status) + " at each of the last " + std::to_string(n) +
                              " attempts" + (reply.text.empty() ? std::string() : " (\"" + reply.text + "\")") +
                              " — the contact stays queued and is tried again every 10 minutes; the web log's own "
                              "error log says why");
      } catch (...) {
      }
    }
    return out;
  };
  queue_ = std::make_unique<UploadQueue>(std::move(on_event), std::move(service),
                                         pending_file.empty() ? default_pending_file() : std::move(pending_file),
                                         std::move(clock));
}

WavelogSubmitter::~WavelogSubmitter() = default;

void WavelogSubmitter::start() { queue_->start(); }
void WavelogSubmitter::stop() { queue_->stop(); }
void WavelogSubmitter::settings_changed() { queue_->settings_changed(); }
bool WavelogSubmitter::running() const { return queue_->running(); }
std::size_t WavelogSubmitter::queued() const { return queue_->queued(); }
std::size_t WavelogSubmitter::held() const { return queue_->held(); }
UploadCounts WavelogSubmitter::counts() const { return queue_->counts(); }
const std::filesystem::path& WavelogSubmitter::pending_file() const { return queue_->pending_file(); }

void WavelogSubmitter::submit(std::string callsign, std::string adif_record, std::string qso_date,
                              std::string time_on) {
  queue_->submit(std::move(callsign), std::move(adif_record), std::move(qso_date), std::move(time_on));
}

void WavelogSubmitter::test(std::string base_url, std::string api_key, TestCallback callback) const {
  test(std::move(base_url), std::move(api_key), api_.http.ca_file, std::move(callback));
}

void WavelogSubmitter::test(std::string base_url, std::string api_key, std::string ca_file,
                            TestCallback callback) const {
  auto finish = [callback](const WavelogKeyCheck& r) {
    if (!callback) return;
    try {
      callback(r);
    } catch (...) {
    }
  };
  WavelogApi api = api_;
  api.base_url = std::move(base_url);
  api.http.ca_file = std::move(ca_file);
  try {
    std::thread([api, key = std::move(api_key), finish] {
      WavelogKeyCheck r;
      try {
        r = check_wavelog_key(api, key);
      } catch (const std::exception& e) {
        r.message = platform::redact(std::string("error: ") + e.what(), key);
      }
      finish(r);
    }).detach();
  } catch (const std::exception& e) {
    WavelogKeyCheck r;
    r.message = std::string("error: ") + e.what();
    finish(r);
  }
}

}  // namespace corvath::reporting
