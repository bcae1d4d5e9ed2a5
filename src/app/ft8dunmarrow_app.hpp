#pragma once
// The application object: the one main window, the event feed every component reports to, run
// control (START/STOP with its health check), the logged-contact pipeline and the update check.
//
// Threading: the object itself lives on the user-interface thread. Everything a background thread
// needs sits in a shared core (held by shared_ptr by every thread that uses it), and every widget
// change or feed line from another thread goes through post_to_ui(). A thread that outlives the
// window finds the poster disconnected and its posts are dropped.

#include <QWidget>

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

#include "commander/yaml_doc.hpp"
#include "platform/clock.hpp"
#include "platform/event_sink.hpp"
#include "ui/message_boxes.hpp"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QHBoxLayout;
class QVBoxLayout;

namespace corvath::reporting {
struct ServiceEndpoints;
}
namespace corvath::desktop {
struct DesktopBackend;
}
namespace corvath::ui {
class SettingsWindow;
}

namespace corvath::app {

inline constexpr std::string_view APP_NAME = "Corvath Lumora";
inline constexpr std::string_view APP_TITLE = "🤖 Corvath Lumora";
inline constexpr std::string_view APP_SUBTITLE = "by Farnsby";
inline constexpr std::string_view VERSION = "1.0.77";

// Palette.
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

// info, warning, error, and question (a yes/no box whose answer is the seam's return value).
using MessageKind = ui::BoxKind;

// The start-up warning when the stored QRZ key cannot be opened on this account or machine.
inline constexpr std::string_view QRZ_KEY_UNREADABLE_TEXT =
    "⚠ The QRZ Logbook key stored here cannot be read on this account or machine (it was saved by "
    "another user or computer) — enter it again in Settings. Contacts are kept for QRZ until then.";
// The same for the stored Wavelog/Cloudlog key.
inline constexpr std::string_view WAVELOG_KEY_UNREADABLE_TEXT =
    "⚠ The Wavelog/Cloudlog key stored here cannot be read on this account or machine (it was saved by "
    "another user or computer) — enter it again in Settings. Contacts are kept for Wavelog/Cloudlog until then.";

struct AppOptions {
  // Base addresses of the web log, QRZ and update services. Null: the production defaults.
  std::shared_ptr<const reporting::ServiceEndpoints> endpoints;
  // Folder that holds bundle/ (and the icon/logo). Empty: the folder of the running executable.
  std::filesystem::path install_dir;
  // Every "now" and every wait (health check, update delay, database wait). Null: system clock.
  platform::ClockPtr clock;
  // Called on the user-interface thread for every feed line, after it has been appended, with
  // the line's tag and message (the time stamp not included).
  std::function<void(std::string_view tag, std::string_view message)> feed_observer;
  // Modal message boxes and questions, of this window and of the settings window. Empty: real
  // boxes. Tests capture them here (ui::BoxRecorder records them and sets the next answer).
  ui::BoxSeam message_box;
  // Opens an address in the default web browser. Empty: QDesktopServices::openUrl. Only http and
  // https addresses ever reach it.
  std::function<void(const std::string& url)> open_url;
  // Opens a file (the engine UI diagnostic) with the desktop's program for it. Empty:
  // QDesktopServices::openUrl.
  std::function<void(const std::filesystem::path& file)> open_file;
  // The settings (" ⚙ ") and help (" ? ") buttons. Empty: they open the settings window
  // (open_settings()) and the help window of the ui library.
  std::function<void(QWidget* parent)> open_settings;
  std::function<void(QWidget* parent)> open_help;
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

class FT8DunmarrowApp : public QWidget {
  Q_OBJECT

 public:
  explicit FT8DunmarrowApp(AppOptions options = {}, QWidget* parent = nullptr);
  ~FT8DunmarrowApp() override;

  FT8DunmarrowApp(const FT8DunmarrowApp&) = delete;
  FT8DunmarrowApp& operator=(const FT8DunmarrowApp&) = delete;

  // --- feed (any thread) ---
  void log_message(std::string_view tag, std::string_view msg);
  void on_event(std::string_view tag, std::string_view msg) { log_message(tag, msg); }
  // A sink that stays safe to call after the window is gone (posts are then dropped).
  EventSink event_sink() const;
  // Runs fn on the user-interface thread, queued behind everything posted before.
  void post_to_ui(std::function<void()> fn) const;

  // --- user-interface thread ---
  void clear_feed();
  void show_banner(const std::string& msg, std::string_view color, bool show_retry = false);
  void hide_banner();
  void refresh_engine_indicator();
  void toggle_start();
  void toggle_cq();
  void start_run();   // the run start, in its fixed order, undone on failure
  void stop_run();    // the run stop; safe when nothing runs
  void check_setup();
  void run_udp_health_check();
  void on_health_check_result(bool success, const std::string& error);
  void retry_health_check();
  // Called by the settings window after a successful save with the configuration it saved.
  void on_settings_saved(const commander::YamlValue& new_cfg, bool udp_changed = false);
  // The same with the saved ft8ctrl.yaml read back from the file.
  void on_settings_saved(bool udp_changed = false);
  void show_update_banner(const std::string& version, const std::string& url, const std::string& notes);
  void hide_update_banner();
  void download_update();
  void dismiss_update();
  void on_close();  // closing steps; the window is then closed
  // The settings button's work: reloads ft8ctrl.yaml, then opens the settings window, which hands
  // a successful save to on_settings_saved.
  ui::SettingsWindow* open_settings();

  // --- any thread ---
  std::string engine_name() const;
  void on_wsjtx_status(bool connected, const std::string& engine);

  // --- state, for the settings window, the demo and tests ---
  bool running() const;
  int contacts() const;
  bool identity_updated() const;
  std::string my_call() const;
  std::string my_grid() const;
  std::string user_comment() const;
  std::string detected_engine_name() const;
  // A copy of the current FT8Commander configuration (ft8ctrl.yaml as last loaded or saved).
  commander::YamlValue config() const;
  std::optional<std::string> update_version_pending() const;
  std::optional<std::string> update_url_pending() const;

  // --- widgets other parts read or change ---
  QPlainTextEdit* feed() const { return feed_; }
  QLabel* lbl_status() const { return lbl_status_; }
  QLabel* lbl_contacts() const { return lbl_contacts_; }
  // "QRZ: 3 sent, 1 queued, 0 failed · Wavelog/Cloudlog: …" for the services in use.
  QLabel* lbl_uploads() const { return lbl_uploads_; }
  void refresh_upload_counters();
  QLabel* lbl_operator() const { return lbl_operator_; }
  QLabel* lbl_engine() const { return lbl_engine_; }
  QWidget* engine_dot() const { return engine_dot_; }
  QPushButton* btn_start() const { return btn_start_; }
  QPushButton* btn_cq() const { return btn_cq_; }
  QPushButton* btn_clear() const { return btn_clear_; }
  QPushButton* btn_settings() const { return btn_settings_; }
  QPushButton* btn_help() const { return btn_help_; }
  QCheckBox* chk_autoclicker() const { return chk_autoclicker_; }
  QWidget* banner() const { return banner_; }
  QLabel* banner_label() const { return banner_label_; }
  QPushButton* btn_retry() const { return btn_retry_; }
  QWidget* update_banner() const { return update_banner_; }
  QLabel* update_label() const { return update_label_; }
  QPushButton* btn_download() const { return btn_download_; }
  QPushButton* btn_dismiss() const { return btn_dismiss_; }
  // The banners currently shown, top to bottom.
  std::vector<QWidget*> visible_banners() const;

  struct Core;  // shared with background threads; defined in app_core.hpp
  // The shared core, for tests that stand in for a component of a run (e.g. a proxy a stopped
  // run left behind).
  const std::shared_ptr<Core>& core() const { return core_; }

 signals:
  // The window has run its closing steps and is closing; main() ends the program on it, even
  // while a help window is still open.
  void closed();

 protected:
  void closeEvent(class QCloseEvent* event) override;

 private:
  void build_window();
  void append_feed_line(const std::string& tag, const std::string& msg);
  // Runs everything posted so far, in order (the one queued call behind post_to_ui).
  void drain_posted();
  void append_feed_lines(const std::vector<std::pair<std::string, std::string>>& lines);
  void set_status_text(const std::string& text);
  void refresh_contact_counter();
  void refresh_operator_label();
  void closing_steps(bool interactive);
  // Waits (bounded) for the contact reports still outstanding, then keeps what is left for QRZ.
  void finish_reports(bool interactive);
  void set_engine_indicator(bool connected);
  void set_start_appearance(bool running);
  void set_cq_appearance(bool on);
  void place_banner(QWidget* banner);

  std::shared_ptr<Core> core_;

  QVBoxLayout* root_layout_ = nullptr;
  QPlainTextEdit* feed_ = nullptr;
  std::size_t feed_lines_past_cap_ = 0;
  QLabel* lbl_status_ = nullptr;
  QLabel* lbl_contacts_ = nullptr;
  QLabel* lbl_uploads_ = nullptr;
  QLabel* lbl_operator_ = nullptr;
  QLabel* lbl_engine_ = nullptr;
  QWidget* engine_dot_ = nullptr;
  QPushButton* btn_start_ = nullptr;
  QPushButton* btn_cq_ = nullptr;
  QPushButton* btn_clear_ = nullptr;
  QPushButton* btn_settings_ = nullptr;
  QPushButton* btn_help_ = nullptr;
  QCheckBox* chk_autoclicker_ = nullptr;
  QWidget* banner_ = nullptr;
  QLabel* banner_label_ = nullptr;
  QPushButton* btn_retry_ = nullptr;
  QHBoxLayout* banner_layout_ = nullptr;
  QWidget* update_banner_ = nullptr;
  QLabel* update_label_ = nullptr;
  QPushButton* btn_download_ = nullptr;
  QPushButton* btn_dismiss_ = nullptr;
  bool closing_ = false;
  bool closed_steps_done_ = false;
  std::optional<std::string> update_version_pending_;
  std::optional<std::string> update_url_pending_;
};

}  // namespace corvath::app
