#include "reporting/qrz_submitter.hpp"

#include <exception>
#include <thread>
#include <vector>

#include "platform/user_paths.hpp"
#include "platform/text.hpp"
#include "settings/app_settings.hpp"

namespace corvath::reporting {

namespace {

constexpr const char* PENDING_FILE_NAME = "qrz_pending.json";

bool permanent(const std::string& reason) {
  const std::string lower = platform::to_lower_ascii(reason);
  for (std::string_view p : QRZSubmitter::PERMANENT_FAILURES)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace

UploadOutcome QRZSubmitter::outcome_of(const QrzInsertResult& result) {
  using Kind = UploadOutcome::Kind;
  if (result.success) return {Kind::sent, "LOGID " + result.info};
  // A contact is never given up for a network outage: it waits until QRZ can be reached.
  if (result.unreached) return {Kind::network, result.info};
  if (!permanent(result.info)) return {Kind::retry, result.info};
  const std::string lower = platform::to_lower_ascii(result.info);
  if (lower.find("duplicate") != std::string::npos || lower.find("already exists") != std::string::npos)
    return {Kind::duplicate, result.info};
  return {Kind::rejected, result.info};
}

std::filesystem::path QRZSubmitter::default_pending_file() { return platform::user_data_dir() / PENDING_FILE_NAME; }

QRZSubmitter::SettingsSource QRZSubmitter::SettingsSource::app_settings() {
  return {[] { return settings::get_qrz_api_key(); }, [] { return settings::get_qrz_submit_enabled(); },
          [] { return settings::get_qrz_key_state() == settings::QrzKeyState::unreadable; }};
}

QRZSubmitter::QRZSubmitter(EventSink on_event, QrzApi api, SettingsSource settings, platform::ClockPtr clock,
                           std::filesystem::path pending_file)
    : api_(std::move(api)) {
  UploadQueue::Service service;
  service.tag = std::string(tags::QRZ);
  service.name = "QRZ";
  service.retry_delays.assign(RETRY_DELAYS_SEC.begin(), RETRY_DELAYS_SEC.end());
  service.max_attempts = MAX_ATTEMPTS;
  service.network_delays.assign(NETWORK_DELAYS_SEC.begin(), NETWORK_DELAYS_SEC.end());
  service.settings = {std::move(settings.api_key), std::move(settings.submit_enabled),
                      std::move(settings.key_unreadable)};
  service.upload = [api = api_](const std::string& adif, const std::string& key) {
    QrzInsertResult result;
    try {
      result = submit_qso_to_qrz(api, adif, key);
    } catch (const std::exception& e) {
      result = {false, platform::redact(std::string("error: ") + e.what(), key)};
    }
    return outcome_of(result);
  };
  queue_ = std::make_unique<UploadQueue>(std::move(on_event), std::move(service),
                                         pending_file.empty() ? default_pending_file() : std::move(pending_file),
                                         std::move(clock));
}

QRZSubmitter::~QRZSubmitter() = default;

void QRZSubmitter::start() { queue_->start(); }
void QRZSubmitter::stop() { queue_->stop(); }
bool QRZSubmitter::running() const { return queue_->running(); }
void QRZSubmitter::settings_changed() { queue_->settings_changed(); }
std::size_t QRZSubmitter::held() const { return queue_->held(); }
std::size_t QRZSubmitter::queued() const { return queue_->queued(); }
UploadCounts QRZSubmitter::counts() const { return queue_->counts(); }
const std::filesystem::path& QRZSubmitter::pending_file() const { return queue_->pending_file(); }

void QRZSubmitter::submit(std::string callsign, std::string adif_record, std::string qso_date, std::string time_on) {
  queue_->submit(std::move(callsign), std::move(adif_record), std::move(qso_date), std::move(time_on));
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
    std::thread([api = api_, key = std::move(api_key), finish] {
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

}  // namespace corvath::reporting
