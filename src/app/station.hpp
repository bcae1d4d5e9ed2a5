#pragma once
// The station: run control (START/STOP with its health check), the logged-contact pipeline, the
// feed every component reports to, the presence monitor and the update check, without a widget.
// What it shows goes through a StationView (the main window in ui/); what the operator does
// comes back as calls on the station.
//
// Threading: the object itself lives on the user-interface thread. Everything a background thread
// needs sits in a shared core (held by shared_ptr by every thread that uses it), and every view
// change or feed line from another thread goes through post_to_ui(). A thread that outlives the
// station finds the poster disconnected and its posts are dropped.

#include <QObject>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/message_kind.hpp"
#include "commander/yaml_doc.hpp"
#include "platform/clock.hpp"
#include "platform/event_sink.hpp"

namespace corvath::reporting {
struct ServiceEndpoints;
class QRZSubmitter;
class WavelogSubmitter;
}  // namespace corvath::reporting
namespace corvath::desktop {
struct DesktopBackend;
struct DiagnosticResult;
}  // namespace corvath::desktop

namespace corvath::app {

inline constexpr std::string_view APP_NAME = "Corvath Lumora";
inline constexpr std::string_view APP_TITLE = "🤖 Corvath Lumora";
inline constexpr std::string_view APP_SUBTITLE = "by Farnsby";
inline constexpr std::string_view VERSION = "1.0.77";

// Palette. The station picks the colour of what it reports (a red setup banner, a yellow UDP
// warning); the windows draw with the same colours.
inline constexpr std::string_view BG = "#0d1b2a";
inline constexpr std::string_view PANEL = "#1a2e45";
inline constexpr std::string_view ACCENT = "#7ec8f7";
inline constexpr std::string_view GREEN = "#22c55e";
inline constexpr std::string_view RED = "#ef4444";
inline constexpr std::string_view TEXT = "#e0f0ff";
inline constexpr std::string_view MUTED = "#7a9ab5";
inline constexpr std::string_view YELLOW = "#f59e0b";

// Text colour of a feed tag; TEXT for a tag without a colour of its own (e.g. "cq").
std::string_view tag_color(std::string_view tag);

// The feed lays each line out whole, in time that grows much faster than its length: one line of
// a million characters (a dump that FT8Commander printed) would freeze the window for most of a
// minute. Each line of a message is therefore shown up to this many characters, then
// " … (+N characters)".
inline constexpr std::size_t FEED_LINE_MAX_CHARS = 4000;
// The feed keeps the most recent lines only: a program left running for days, or a flood of
// lines, cannot grow it (and the program's memory) without end.
inline constexpr int FEED_MAX_LINES = 50'000;
// Lines written to the feed in one edit of its document (a burst is written in such lots).
inline constexpr std::size_t FEED_EDIT_LINES = 1000;
// Lines written past the cap between two returns of the memory they freed to the system.
inline constexpr std::size_t FEED_TRIM_LINES = 1000;
// The message as the feed shows it: every line longer than FEED_LINE_MAX_CHARS cut as above.
std::string feed_display_text(std::string_view msg);

// The start-up warning when the stored QRZ key cannot be opened on this account or machine.
inline constexpr std::string_view QRZ_KEY_UNREADABLE_TEXT =
    "⚠ The QRZ Logbook key stored here cannot be read on this account or machine (it was saved by "
    "another user or computer) — enter it again in Settings. Contacts are kept for QRZ until then.";
// The same for the stored Wavelog/Cloudlog key.
inline constexpr std::string_view WAVELOG_KEY_UNREADABLE_TEXT =
    "⚠ The Wavelog/Cloudlog key stored here cannot be read on this account or machine (it was saved by "
    "another user or computer) — enter it again in Settings. Contacts are kept for Wavelog/Cloudlog until then.";

// The stopped station's status line, before the first START.
inline constexpr std::string_view INITIAL_STATUS_TEXT = "⏸  Stopped — click Start to begin";

struct StationOptions {
  // Base addresses of the web log, QRZ and update services. Null: the production defaults.
  std::shared_ptr<const reporting::ServiceEndpoints> endpoints;
  // Folder that holds bundle/ (and the icon/logo). Empty: the folder of the running executable.
  std::filesystem::path install_dir;
  // Every "now" and every wait (health check, update delay, database wait). Null: system clock.
  platform::ClockPtr clock;
  // Called on the user-interface thread for every feed line, after it has been appended, with
  // the line's tag and message (the time stamp not included).
  std::function<void(std::string_view tag, std::string_view message)> feed_observer;
  // The launch update check (5 s after the window is built).
  bool check_updates = true;
  double update_check_delay_seconds = 5.0;
  // The presence monitor started at construction.
  bool start_presence_monitor = true;
  // FT8Commander's UDP port on 127.0.0.1: written into ft8ctrl.yaml before every run and the
  // proxy's forwarding target. Tests move it off 2238 so they never meet a real FT8Commander.
  int ft8commander_port = 2238;
  // Lines the feed keeps; older ones are dropped from the top.
  int feed_max_lines = FEED_MAX_LINES;
  // Worker threads that report logged contacts (a burst waits its turn in one queue).
  std::size_t report_workers = 4;
  // Closing waits at most this long (real time: the reports wait on real networks) for the
  // contact reports still queued or in hand; what is left then is kept for QRZ.
  std::chrono::milliseconds close_wait{20'000};
  // Window system and UI Automation. Null: the platform's backend (none on Linux).
  std::shared_ptr<const desktop::DesktopBackend> desktop;
  // Whether this process holds the one-copy lock on the user data folder. Without it another
  // copy may be running there, so nothing a crashed session seems to have left behind (its
  // FT8Commander, half-written files) is touched.
  bool holds_instance_lock = true;
  // Warnings from before the window existed (main's lock failure); shown in the feed once it is up.
  std::vector<std::string> startup_warnings;
};

// What the station shows, and the one thing it reads back (the auto-clicker option). Called on
// the user-interface thread only.
class StationView {
 public:
  using FeedLines = std::vector<std::pair<std::string, std::string>>;  // tag, shown text

  virtual ~StationView() = default;
  // Lines as the feed shows them (already cut by feed_display_text), with their time stamp.
  virtual void show_feed_lines(const std::string& stamp, const FeedLines& lines) = 0;
  virtual void show_status(const std::string& text) = 0;
  virtual void show_contact_count(int contacts) = 0;
  virtual void show_operator(const std::string& my_call, const std::string& engine) = 0;
  virtual void show_engine(const std::string& engine, bool connected) = 0;
  virtual void show_running(bool running) = 0;
  virtual void show_cq(bool on) = 0;
  virtual void show_banner(const std::string& msg, std::string_view color, bool show_retry) = 0;
  virtual void hide_banner() = 0;
  virtual void show_update_banner(const std::string& text) = 0;
  virtual void hide_update_banner() = 0;
  // A modal box (or question: the answer is the return value).
  virtual bool show_box(MessageKind kind, const std::string& title, const std::string& body) = 0;
  // Whether the "Auto-click Log QSO popup" option is ticked.
  virtual bool autoclicker_wanted() const = 0;
};

class Station : public QObject {
  Q_OBJECT

 public:
  // Start-up up to the window: the QRZ submitter, the user data folder, FT8Commander's
  // configuration and the operator's identity. The rest waits for attach().
  explicit Station(StationOptions options = {}, QObject* parent = nullptr);
  ~Station() override;

  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // The rest of start-up, once the view is there: the warnings kept so far, the setup banner or
  // the ready summary, the web page, the presence monitor and the update check. The view must
  // outlive the station or be detached first.
  void attach(StationView* view);
  void detach();

  const StationOptions& options() const;

  // --- feed (any thread) ---
  void log_message(std::string_view tag, std::string_view msg);
  void on_event(std::string_view tag, std::string_view msg) { log_message(tag, msg); }
  // A sink that stays safe to call after the station is gone (posts are then dropped).
  EventSink event_sink() const;
  // Runs fn on the user-interface thread, queued behind everything posted before.
  void post_to_ui(std::function<void()> fn) const;

  // --- user-interface thread ---
  void refresh_engine_indicator();
  void toggle_start();
  void toggle_cq();
  void start_run();  // the run start, in its fixed order, undone on failure
  void stop_run();   // the run stop; safe when nothing runs
  void check_setup();
  void run_udp_health_check();
  void on_health_check_result(bool success, const std::string& error);
  void retry_health_check();
  // After a successful save of the settings window, with the configuration it saved.
  void on_settings_saved(const commander::YamlValue& new_cfg, bool udp_changed = false);
  // The same with the saved ft8ctrl.yaml read back from the file.
  void on_settings_saved(bool udp_changed = false);
  void show_update_banner(const std::string& version, const std::string& url, const std::string& notes);
  // The address the Download button opens (a web address), or empty.
  std::string download_url() const;
  void dismiss_update();
  // The closing steps (once): the web page, the presence monitor and the run stop, then the
  // contact reports still outstanding. `interactive`: the window is still painted meanwhile.
  void closing_steps(bool interactive);
  // Reloads ft8ctrl.yaml (changed by hand or by FT8Commander since it was last read).
  void reload_config();
  // "QRZ: 3 sent, 1 queued, 0 failed · Wavelog/Cloudlog: …" for the services in use.
  std::string upload_counters_text() const;

  // --- any thread ---
  std::string engine_name() const;
  void on_wsjtx_status(bool connected, const std::string& engine);
  // Asks the update server now (the operator's question: a dismissed release counts too).
  void check_for_updates_now(std::function<void(const std::string&, const std::string&, const std::string&)> found,
                             std::function<void(const std::string&)> none) const;
  // The engine UI diagnostic, written to wsjtx_uia_tree.txt in the user data folder.
  void start_diagnostic(std::string engine, std::function<void(const desktop::DiagnosticResult&)> done) const;

  // --- state, for the windows, the demo and tests ---
  bool running() const;
  int contacts() const;
  bool identity_updated() const;
  std::string my_call() const;
  std::string my_grid() const;
  std::string user_comment() const;
  std::string detected_engine_name() const;
  // A copy of the current FT8Commander configuration (ft8ctrl.yaml as last loaded or saved).
  commander::YamlValue config() const;
  std::optional<std::string> update_version_pending() const { return update_version_pending_; }
  std::optional<std::string> update_url_pending() const { return update_url_pending_; }
  // What the status line and the engine indicator show now.
  const std::string& status_text() const { return status_text_; }
  bool engine_connected() const { return engine_connected_; }
  const std::shared_ptr<const desktop::DesktopBackend>& desktop() const;
  const std::shared_ptr<reporting::QRZSubmitter>& qrz_submitter() const;
  const std::shared_ptr<reporting::WavelogSubmitter>& wavelog_submitter() const;

  struct Core;  // shared with background threads; defined in app_core.hpp
  // The shared core, for tests that stand in for a component of a run (e.g. a proxy a stopped
  // run left behind).
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  friend struct Core;
  // Runs everything posted so far, in order (the one queued call behind post_to_ui).
  void drain_posted();
  void append_feed_lines(const std::vector<std::pair<std::string, std::string>>& lines);
  void set_status_text(const std::string& text);
  void refresh_contact_counter();
  void refresh_operator_label();
  void set_engine_indicator(bool connected);
  void set_start_appearance(bool running);
  void set_cq_appearance(bool on);
  // Waits (bounded) for the contact reports still outstanding, then keeps what is left for QRZ.
  void finish_reports(bool interactive);

  std::shared_ptr<Core> core_;
  StationView* view_ = nullptr;
  std::vector<std::string> startup_warnings_;
  std::vector<std::string> setup_errors_;
  std::string status_text_{INITIAL_STATUS_TEXT};
  bool engine_connected_ = false;
  bool closed_steps_done_ = false;
  std::optional<std::string> update_version_pending_;
  std::optional<std::string> update_url_pending_;
};

}  // namespace corvath::app
