#pragma once
// The part of the station that background threads use: the poster to the
// user-interface thread, the identity values, the repeat guard and counter, the run state with
// its component handles, and the logged-contact pipeline. Held by shared_ptr by every thread
// that uses it, so a late thread never touches a destroyed object; the station itself is reached
// only through post(), which drops the work once the station is gone.

#include <QPointer>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/config_access.hpp"
#include "app/contact_builder.hpp"
#include "app/station.hpp"
#include "commander/user_data.hpp"
#include "desktop/desktop_backend.hpp"
#include "engine_link/message_codec.hpp"
#include "platform/clock.hpp"
#include "platform/event_sink.hpp"
#include "reporting/service_endpoints.hpp"

namespace corvath::engine_link {
class UDPProxy;
}
namespace corvath::commander {
class CommanderProcess;
}
namespace corvath::desktop {
class AutoClicker;
class CQCaller;
class WSJTXMonitor;
}  // namespace corvath::desktop
namespace corvath::reporting {
class QRZSubmitter;
class WavelogSubmitter;
class ReportQueue;
class WebLogClient;
class WebLogSubmitter;
}  // namespace corvath::reporting

namespace corvath::app {

class WebBridge;

inline constexpr double REPEAT_WINDOW_SECONDS = 15.0;

// FT8Commander ending on its own during a run is started again: at once the first time, then
// after these delays, at most this many times within the window; one more end within the window
// stops the run.
inline constexpr std::size_t COMMANDER_RESTART_LIMIT = 3;
inline constexpr std::chrono::minutes COMMANDER_RESTART_WINDOW{10};
inline constexpr std::array<std::chrono::seconds, COMMANDER_RESTART_LIMIT> COMMANDER_RESTART_DELAYS = {
    std::chrono::seconds{0}, std::chrono::seconds{10}, std::chrono::seconds{30}};

struct Station::Core : std::enable_shared_from_this<Station::Core> {
  StationOptions options;
  platform::ClockPtr clock;
  desktop::DesktopBackendPtr desktop;
  reporting::ServiceEndpoints endpoints;
  std::shared_ptr<reporting::WebLogClient> weblog;
  // The web log upload, with the contacts kept from a failed upload until they go through.
  std::shared_ptr<reporting::WebLogSubmitter> weblog_submitter;
  // Every accepted contact is reported through this queue by a few workers, in arrival order.
  std::shared_ptr<reporting::ReportQueue> reports;

  // --- poster ---
  // Work for the user-interface thread waits in one queue, in the order it was posted; one queued
  // call on the station drains it. Feed lines that follow each other in the queue are written in
  // one go, so a burst of lines costs one layout pass and one scroll, not one per line.
  struct Posted {
    std::function<void(Station&)> fn;  // empty for a feed line
    std::string tag;
    std::string msg;
  };
  mutable std::mutex post_mutex;
  Station* station = nullptr;  // cleared by the station's destructor
  mutable std::vector<Posted> posted;
  mutable bool drain_pending = false;
  void post(std::function<void(Station&)> fn) const;
  void log(std::string_view tag, std::string_view msg) const;
  void enqueue(Posted item) const;
  std::vector<Posted> take_posted() const;
  EventSink sink() const;  // safe after the core's owner is gone (holds the core weakly)

  // --- identity: replaced whole under one lock, copied by the workers ---
  mutable std::mutex identity_mutex;
  std::string identity_write_error;  // the last failure to write the identity, said once
  EngineConfigPtr cfg;
  std::string my_call;
  std::string my_grid;
  std::string user_comment;
  Identity identity() const;
  void set_config(EngineConfigPtr new_cfg);  // cfg, my_call, my_grid from the configuration

  mutable std::mutex engine_mutex;
  std::string detected_engine_name = "WSJT-X";
  std::string engine_name() const;
  bool set_detected_engine(const std::string& engine);  // true when it changed

  // --- repeat guard and counter: one lock for both contact sources ---
  mutable std::mutex guard_mutex;
  std::unordered_map<std::string, double> recently_submitted;
  int contacts = 0;
  // True when the contact counts (the guard recorded it and the counter went up).
  bool accept_contact(const std::string& callsign);
  int contact_count() const;

  // --- run state and component handles: one run-state lock ---
  mutable std::recursive_mutex run_mutex;
  // Written under run_mutex; read without it, so that the window and the web page never wait
  // for a start, stop or FT8Commander restart that holds the lock for seconds.
  std::atomic<bool> running{false};
  std::shared_ptr<engine_link::UDPProxy> listener;
  std::shared_ptr<commander::CommanderProcess> commander;
  std::shared_ptr<desktop::AutoClicker> autoclicker;
  std::shared_ptr<desktop::CQCaller> cq_caller;
  std::shared_ptr<reporting::QRZSubmitter> qrz_submitter;
  std::shared_ptr<reporting::WavelogSubmitter> wavelog_submitter;  // the operator's own Wavelog/Cloudlog
  std::shared_ptr<desktop::WSJTXMonitor> wsjtx_monitor;
  // The station's web page; set once at construction, before any thread that reads it.
  std::shared_ptr<WebBridge> web;
  // Every start and every stop begins a new run number; a proxy and its threads keep the number of
  // the run that made them, so a late thread of a stopped run is known as such.
  std::atomic<std::uint64_t> run_generation{0};
  // The run whose operator identity has been handled (0: none). The flag belongs to a run: a Status
  // handled by a stopped run's late thread can never mark the next run as done.
  std::atomic<std::uint64_t> identity_run{0};
  bool identity_updated() const;
  std::shared_ptr<engine_link::UDPProxy> current_listener() const;
  bool is_running() const;
  // Which FT8Commander `commander` is (each make_commander() gives the next number), and when this
  // run restarted it after it ended on its own; both under the run-state lock.
  std::uint64_t commander_serial = 0;
  std::vector<platform::Clock::steady_time> commander_restarts;
  // Stops `commander` (the caller holds the run-state lock); says so when its port stayed taken.
  void stop_commander();

  // --- pipeline (background threads) ---
  // A new FT8Commander for `commander` (the caller holds the run-state lock).
  std::shared_ptr<commander::CommanderProcess> make_commander();
  // A proxy of the current run.
  std::shared_ptr<engine_link::UDPProxy> make_proxy(const std::string& address, int port);
  void on_udp_logged(const engine_link::LoggedRecord& logged);
  void on_udp_status(const engine_link::StatusRecord& status, std::uint64_t run);
  void on_commander_line(const std::string& line);
  void submit_logged_contact(const std::string& callsign, const std::string& grid_from_stdout, const std::string& mode);
  // FT8Commander number `serial` ended on its own (its reader thread): decided on a thread of its own.
  void on_commander_exit(std::uint64_t serial);
  // Restart it (after its delay), or stop the run when it cannot run or keeps ending.
  void after_commander_end(std::uint64_t serial);
  void restart_commander(std::uint64_t serial, std::uint64_t run, std::size_t nth);
  // The run is given up for FT8Commander: the status line, then the stop (of that run only).
  void stop_run_for_commander(std::uint64_t run);
  // One error line for a logged contact whose callsign is not usable (it is neither counted nor
  // reported).
  void refuse_callsign(const std::string& callsign, const std::string& source);
  // Builds one contact's record; `offline`: the window is closing, so no network and no waiting
  // (the automatic comment is built locally).
  struct Built {
    reporting::ContactRecord record;
    std::string my_call;
  };
  using BuildRecord = std::function<Built(Core& core, bool offline)>;
  // Queues the report of an accepted contact: QRZ first (it keeps the contact on disk), then the
  // web log. When the window closes first, the contact still reaches the QRZ queue.
  void enqueue_report(const std::string& callsign, BuildRecord build);
  // The web log leg, on the report worker: the upload, then the enrichment.
  void report_contact(const reporting::ContactRecord& record, const std::string& callsign);
  // Whether a logged contact is queued for each service now (a stored key this machine cannot
  // open still counts: the contact waits until the key is entered again).
  bool goes_to_qrz() const;
  bool goes_to_wavelog() const;
  // The QRZ leg: queues the ADIF record when submission is on and a key is stored.
  void queue_for_qrz(const reporting::ContactRecord& record, const std::string& callsign, const std::string& my_call_fallback);
  // The Wavelog/Cloudlog leg: the same ADIF record, when that upload is on and set up.
  void queue_for_wavelog(const reporting::ContactRecord& record, const std::string& callsign, const std::string& my_call_fallback);
  std::optional<std::string> auto_comment_for(const AutoCommentInput& input, bool offline = false) const;

  commander::AppPaths paths() const;
};

}  // namespace corvath::app
