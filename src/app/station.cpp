#include "app/station.hpp"

#include <QCoreApplication>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/app_core.hpp"
#include "app/update_check.hpp"
#include "app/web_bridge.hpp"
#include "commander/commander_process.hpp"
#include "commander/user_data.hpp"
#include "desktop/desktop_setup.hpp"
#include "desktop/uia_diagnostic.hpp"
#include "desktop/wsjtx_monitor.hpp"
#include "engine_link/udp_proxy.hpp"
#include "platform/text.hpp"
#include "platform/user_paths.hpp"
#include "reporting/http_client.hpp"
#include "reporting/qrz_submitter.hpp"
#include "reporting/report_queue.hpp"
#include "reporting/wavelog_submitter.hpp"
#include "reporting/weblog_client.hpp"
#include "reporting/weblog_submitter.hpp"
#include "settings/app_settings.hpp"

namespace corvath::app {

namespace {

constexpr std::chrono::milliseconds RESTART_DELAY{600};

std::string utc_hhmmss(platform::Clock::wall_time t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const hh_mm_ss hms{secs - floor<days>(secs)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

reporting::HttpTimeouts each(std::chrono::milliseconds t) { return reporting::HttpTimeouts::each(t); }

UpdateCheckConfig update_check_config(const Station::Core& c) {
  UpdateCheckConfig uc;
  uc.check_url = c.endpoints.update_check_url();
  uc.download_url = c.endpoints.update_download_url();
  uc.local_version = std::string(VERSION);
  uc.clock = c.clock;
  uc.http_get = [](const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                   std::chrono::milliseconds timeout) {
    reporting::HttpClient http;
    auto r = http.get(url, {}, headers, each(timeout));
    HttpGetResult out;
    out.transport_ok = r.completed();
    out.status = r.status;
    out.body = std::move(r.body);
    out.error = r.error_kind.empty() ? r.error : r.error_kind + ": " + r.error;
    return out;
  };
  uc.dismissed_version = [] { return settings::get_dismissed_update(); };
  return uc;
}

}  // namespace

std::string_view tag_color(std::string_view tag) {
  if (tag == "time") return MUTED;
  if (tag == "calling") return ACCENT;
  if (tag == "logged") return GREEN;
  if (tag == "farnsby") return "#4ade80";
  if (tag == "qrz") return "#c084fc";
  if (tag == "wavelog") return "#38bdf8";
  if (tag == "autoclicker") return YELLOW;
  if (tag == "error") return RED;
  if (tag == "warning") return YELLOW;
  if (tag == "status") return MUTED;
  if (tag == "raw") return "#475569";
  return TEXT;
}

// ====================================================================== construction

Station::Station(StationOptions options, QObject* parent) : QObject(parent), core_(std::make_shared<Core>()) {
  Core& c = *core_;
  c.options = std::move(options);
  c.clock = c.options.clock ? c.options.clock : platform::system_clock();
  c.desktop = c.options.desktop ? c.options.desktop : desktop::desktop_backend();
  c.endpoints = c.options.endpoints ? *c.options.endpoints : reporting::ServiceEndpoints::production();
  c.weblog = std::make_shared<reporting::WebLogClient>(c.endpoints);
  c.reports = std::make_shared<reporting::ReportQueue>(c.options.report_workers, c.sink());
  if (!c.options.install_dir.empty()) commander::set_install_dir(c.options.install_dir);
  c.weblog_submitter = std::make_shared<reporting::WebLogSubmitter>(c.sink(), c.weblog, c.clock);
  {
    std::lock_guard lock(c.post_mutex);
    c.station = this;
  }

  // 1. The QRZ submitter, not started.
  reporting::QrzApi qrz_api;
  qrz_api.endpoint = c.endpoints.qrz_logbook_url;
  c.qrz_submitter = std::make_shared<reporting::QRZSubmitter>(
      c.sink(), qrz_api, reporting::QRZSubmitter::SettingsSource::app_settings(), c.clock);
  c.wavelog_submitter = std::make_shared<reporting::WavelogSubmitter>(
      c.sink(), reporting::WavelogApi{}, reporting::WavelogSubmitter::SettingsSource::app_settings(), c.clock);

  // 2. The user data folder, after what a crashed session left behind (its FT8Commander, half
  // written temporary files) is cleared away.
  // What start-up has to warn about is kept until the feed is there to show it.
  startup_warnings_ = c.options.startup_warnings;
  for (std::string& line : commander::recover_after_unclean_exit(commander::app_paths(), c.options.holds_instance_lock))
    startup_warnings_.push_back(std::move(line));
  // A settings file that cannot be used is kept aside before any setter could overwrite it.
  if (auto warning = settings::keep_broken_settings_aside()) startup_warnings_.push_back(std::move(*warning));
  {
    std::weak_ptr<Core> weak = core_;
    settings::set_settings_warning_reporter([weak](const std::string& line) {
      if (auto core = weak.lock()) core->log("warning", line);
    });
  }
  setup_errors_ = commander::ensure_user_data_ready();

  // 3-4. FT8Commander's configuration, the operator's identity and comment.
  {
    std::string config_error;
    c.set_config(load_config_at_startup(&config_error));
    if (!config_error.empty())
      c.log("error", "❌ FT8Commander's configuration could not be read or written: " + config_error +
                         " — its settings are shown empty until it is mended");
  }
  {
    std::lock_guard lock(c.identity_mutex);
    c.user_comment = settings::get_user_comment();
  }
}

void Station::attach(StationView* view) {
  Core& c = *core_;
  view_ = view;
  // 5. The window is there: what it shows so far, then the warnings kept until now.
  refresh_operator_label();
  for (const std::string& line : startup_warnings_) log_message("warning", line);
  startup_warnings_.clear();
  if (settings::get_qrz_key_state() == settings::QrzKeyState::unreadable)
    log_message("warning", std::string(QRZ_KEY_UNREADABLE_TEXT));
  if (settings::get_wavelog_key_state() == settings::QrzKeyState::unreadable)
    log_message("warning", std::string(WAVELOG_KEY_UNREADABLE_TEXT));

  // 6. Setup issues, or the ready summary.
  if (!setup_errors_.empty()) {
    std::string msg = "⚠ First-run setup issues:\n";
    for (const auto& e : setup_errors_) msg += "  • " + e + "\n";
    if (view_) view_->show_banner(msg, RED, false);
  } else {
    check_setup();
  }

  // The station's web page, when the operator has turned it on; its state follows the station.
  c.web = std::make_shared<WebBridge>(core_);
  c.web->apply_settings(*this);
  auto* web_sync = new QTimer(this);
  connect(web_sync, &QTimer::timeout, this, [this] { core_->web->sync(*this); });
  web_sync->start(1000);

  // 7. The presence monitor.
  if (c.options.start_presence_monitor) {
    std::weak_ptr<Core> weak = core_;
    c.wsjtx_monitor = std::make_shared<desktop::WSJTXMonitor>(
        [weak](bool connected, const std::string& engine) {
          auto core = weak.lock();
          if (!core) return;
          if (!engine.empty()) core->set_detected_engine(engine);
          core->post([connected](Station& station) { station.set_engine_indicator(connected); });
        },
        c.desktop, c.clock);
    c.wsjtx_monitor->start();
  }

  // 8. The launch update check.
  if (c.options.check_updates) {
    UpdateCheckConfig uc = update_check_config(c);
    std::weak_ptr<Core> weak = core_;
    check_for_updates(
        std::move(uc),
        [weak](const std::string& version, const std::string& url, const std::string& notes) {
          if (auto core = weak.lock()) {
            core->post([version, url, notes](Station& station) { station.show_update_banner(version, url, notes); });
          }
        },
        [weak](const std::string& reason) {
          if (reason == "running latest") return;
          if (auto core = weak.lock()) core->log("warning", "⚠ Update check failed: " + reason);
        },
        c.options.update_check_delay_seconds);
  }
}

void Station::detach() { view_ = nullptr; }

Station::~Station() {
  closing_steps(false);
  // Settings warnings said from now on wait for the next station's feed.
  settings::set_settings_warning_reporter({});
  std::lock_guard lock(core_->post_mutex);
  core_->station = nullptr;
}

const StationOptions& Station::options() const { return core_->options; }

// ====================================================================== feed

void Station::post_to_ui(std::function<void()> fn) const {
  core_->post([fn = std::move(fn)](Station&) { fn(); });
}

void Station::log_message(std::string_view tag, std::string_view msg) { core_->log(tag, msg); }

EventSink Station::event_sink() const { return core_->sink(); }

std::string feed_display_text(std::string_view msg) {
  // Never more characters than bytes: the usual short message needs no look at its lines.
  if (msg.size() <= FEED_LINE_MAX_CHARS) return std::string(msg);
  std::string out;
  out.reserve(std::min(msg.size(), FEED_LINE_MAX_CHARS * 4 + 64));
  for (;;) {
    const std::size_t nl = msg.find('\n');
    const std::string_view line = msg.substr(0, nl);
    const std::size_t chars = platform::utf8_length(line);
    if (chars <= FEED_LINE_MAX_CHARS) {
      out += line;
    } else {
      out += platform::utf8_cut(line, FEED_LINE_MAX_CHARS);
      out += " … (+" + std::to_string(chars - FEED_LINE_MAX_CHARS) + " characters)";
    }
    if (nl == std::string_view::npos) return out;
    out += '\n';
    msg.remove_prefix(nl + 1);
  }
}

void Station::append_feed_lines(const std::vector<std::pair<std::string, std::string>>& lines) {
  if (lines.empty()) return;
  StationView::FeedLines shown;
  shown.reserve(lines.size());
  for (const auto& [tag, msg] : lines) shown.emplace_back(tag, feed_display_text(msg));
  if (view_) view_->show_feed_lines(utc_hhmmss(core_->clock->now()), shown);
  if (core_->options.feed_observer)
    for (const auto& [tag, text] : shown) core_->options.feed_observer(tag, text);
  if (core_->web) core_->web->on_feed_lines(*this, utc_hhmmss(core_->clock->now()), shown);
}

void Station::drain_posted() {
  std::vector<Core::Posted> items = core_->take_posted();
  std::vector<std::pair<std::string, std::string>> lines;
  for (auto& item : items) {
    if (!item.fn) {
      lines.emplace_back(std::move(item.tag), std::move(item.msg));
      continue;
    }
    append_feed_lines(lines);
    lines.clear();
    item.fn(*this);
  }
  append_feed_lines(lines);
}

// ====================================================================== indicator, labels

std::string Station::engine_name() const { return core_->engine_name(); }

std::string Station::detected_engine_name() const {
  std::lock_guard lock(core_->engine_mutex);
  return core_->detected_engine_name;
}

void Station::on_wsjtx_status(bool connected, const std::string& engine) {
  if (!engine.empty()) core_->set_detected_engine(engine);
  core_->post([connected](Station& station) { station.set_engine_indicator(connected); });
}

void Station::set_engine_indicator(bool connected) {
  engine_connected_ = connected;
  if (view_) view_->show_engine(engine_name(), connected);
}

void Station::refresh_engine_indicator() {
  if (view_) view_->show_engine(engine_name(), engine_connected_);
}

void Station::refresh_operator_label() {
  if (view_) view_->show_operator(my_call(), engine_name());
}

void Station::set_status_text(const std::string& text) {
  // Kept as the status line holds it: text that is not valid UTF-8 (a callsign off the network)
  // reads back repaired, so the web page is never handed bytes its JSON cannot carry.
  status_text_ = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdString();
  if (view_) view_->show_status(text);
}

void Station::refresh_contact_counter() {
  if (view_) view_->show_contact_count(core_->contact_count());
}

std::string Station::upload_counters_text() const {
  auto part = [](const std::string& name, const reporting::UploadCounts& n) {
    return name + ": " + std::to_string(n.sent + n.duplicates) + " sent, " + std::to_string(n.waiting) + " queued, " +
           std::to_string(n.failed) + " failed";
  };
  std::string text;
  const reporting::UploadCounts qrz = core_->qrz_submitter->counts();
  if (settings::get_qrz_submit_enabled() || qrz.sent + qrz.duplicates + qrz.failed + qrz.waiting > 0)
    text = part("QRZ", qrz);
  if (core_->wavelog_submitter) {
    const reporting::UploadCounts wl = core_->wavelog_submitter->counts();
    if (settings::get_wavelog_enabled() || wl.sent + wl.duplicates + wl.failed + wl.waiting > 0)
      text += (text.empty() ? "" : "  ·  ") + part("Wavelog/Cloudlog", wl);
  }
  return text;
}

void Station::set_start_appearance(bool is_running) {
  if (view_) view_->show_running(is_running);
}

void Station::set_cq_appearance(bool on) {
  if (view_) view_->show_cq(on);
}

// ====================================================================== state

bool Station::running() const { return core_->is_running(); }
int Station::contacts() const { return core_->contact_count(); }
bool Station::identity_updated() const { return core_->identity_updated(); }
std::string Station::my_call() const { return core_->identity().my_call; }
std::string Station::my_grid() const { return core_->identity().my_grid; }
std::string Station::user_comment() const { return core_->identity().user_comment; }
commander::YamlValue Station::config() const {
  std::lock_guard lock(core_->identity_mutex);
  return config_value(core_->cfg);
}
const std::shared_ptr<const desktop::DesktopBackend>& Station::desktop() const { return core_->desktop; }
const std::shared_ptr<reporting::QRZSubmitter>& Station::qrz_submitter() const { return core_->qrz_submitter; }
const std::shared_ptr<reporting::WavelogSubmitter>& Station::wavelog_submitter() const {
  return core_->wavelog_submitter;
}

// ====================================================================== setup check

void Station::check_setup() {
  const auto paths = commander::app_paths();
  std::error_code ec;
  std::vector<std::string> issues;
  if (!std::filesystem::exists(paths.BUNDLED_PYTHON, ec))
    issues.push_back("Bundled Python missing: " + platform::path_to_utf8(paths.BUNDLED_PYTHON));
  if (!std::filesystem::exists(paths.FT8_SCRIPT, ec))
    issues.push_back("FT8 engine missing: " + platform::path_to_utf8(paths.FT8_SCRIPT));
  if (!core_->desktop->HAS_WIN32) issues.push_back(desktop::window_access_issue(*core_->desktop));
  if (!issues.empty()) {
    std::string msg = "⚠ Setup issues:\n";
    for (const auto& i : issues) msg += "  • " + i + "\n";
    if (view_) view_->show_banner(msg, RED, false);
    return;
  }
  const Identity id = core_->identity();
  log_message("status", "✅ Corvath Lumora v" + std::string(VERSION) + " ready");
  log_message("status", "✅ Bundled Python: Loaded");
  log_message("status", "✅ FT8 engine: Loaded");
  const std::string origin = commander::installed_engine_origin(paths);
  log_message("status", "ℹ FT8 engine installed: " + (origin.empty() ? std::string("not recorded in this installation") : origin));
  log_message("status", desktop::automation_status_line(*core_->desktop));
  if (auto warning = desktop::engine_accessibility_warning(*core_->desktop)) log_message("warning", *warning);
  if (settings::get_qrz_key_state() == settings::QrzKeyState::unreadable)
    log_message("status", "⚠ QRZ Logbook: the key stored here cannot be read — enter it again in Settings");
  if (!id.my_call.empty())
    log_message("status", "✅ Operator: " + id.my_call + "  Grid: " + id.my_grid);
  else
    log_message("status", "ℹ Callsign will be detected from " + engine_name());
  for (const std::string& line :
       engine_link::sharing_summary_lines(settings::get_udp_address(), settings::get_udp_port(),
                                          settings::get_udp_forward(), settings::get_udp_multicast_interfaces()))
    log_message("status", line);
  std::string rule;
  for (int i = 0; i < 60; ++i) rule += "─";
  log_message("status", rule);
  log_message("status", "Ready — click ▶ Start to begin");
}

// ====================================================================== settings

void Station::reload_config() { core_->set_config(load_config()); }

void Station::on_settings_saved(bool udp_changed) { on_settings_saved(config_value(load_config()), udp_changed); }

void Station::on_settings_saved(const commander::YamlValue& new_cfg, bool udp_changed) {
  Core& c = *core_;
  // A key entered again, or QRZ switched back on, frees the contacts held back for it.
  c.qrz_submitter->settings_changed();
  c.wavelog_submitter->settings_changed();
  c.set_config(make_config(new_cfg));
  {
    std::lock_guard lock(c.identity_mutex);
    c.user_comment = settings::get_user_comment();
  }
  refresh_operator_label();
  log_message("status", "⚙ Settings saved");
  if (c.web) c.web->apply_settings(*this);
  if (running()) {
    log_message("status", "♻ Applying new settings — restarting engine...");
    stop_run();
    // The new start comes 600 ms later on this thread; the wait goes through the clock. Closing
    // the window, or a START or STOP meanwhile, begins another run number and so cancels it.
    const std::uint64_t stopped_run = c.run_generation.load();
    std::thread([core = core_, stopped_run] {
      core->clock->sleep_for(RESTART_DELAY);
      core->post([stopped_run](Station& station) {
        if (station.core_->run_generation.load() == stopped_run) station.start_run();
      });
    }).detach();
  } else if (udp_changed) {
    log_message("status", "⚙ New UDP settings will be used next time you click Start: " + settings::get_udp_address() +
                              ":" + std::to_string(settings::get_udp_port()));
  }
}

void Station::check_for_updates_now(
    std::function<void(const std::string&, const std::string&, const std::string&)> found,
    std::function<void(const std::string&)> none) const {
  // The operator asked: the answer is what the feed says, also for a release whose banner was
  // dismissed (dismissing only quiets the banner at launch).
  UpdateCheckConfig uc = update_check_config(*core_);
  uc.dismissed_version = nullptr;
  check_for_updates(std::move(uc), std::move(found), std::move(none), 0.0);
}

void Station::start_diagnostic(std::string engine, std::function<void(const desktop::DiagnosticResult&)> done) const {
  desktop::start_wsjtx_diagnostic(core_->paths().USER_DATA_DIR / "wsjtx_uia_tree.txt", std::move(engine),
                                  std::string(VERSION), std::move(done), core_->desktop, core_->clock);
}

// ====================================================================== update banner

void Station::show_update_banner(const std::string& version, const std::string& url, const std::string& notes) {
  // Safe from any thread while the station lives: the work is done on the user-interface thread.
  core_->post([version, url, notes](Station& station) {
    station.update_version_pending_ = version;
    station.update_url_pending_ = url;
    std::string text = "⬆ Corvath Lumora v" + version + " is available (you're on v" + std::string(VERSION) + ")";
    if (!notes.empty()) text += " — " + notes;
    if (station.view_) station.view_->show_update_banner(text);
    station.log_message("status", "⬆ Update available: v" + version + " — see Lumora");
  });
}

std::string Station::download_url() const {
  std::string url = update_url_pending_.value_or("");
  if (url.empty()) url = core_->endpoints.update_download_url();
  // Only a web address reaches the browser.
  return is_web_url(url) ? url : std::string();
}

void Station::dismiss_update() {
  if (update_version_pending_) {
    settings::set_dismissed_update(*update_version_pending_);
    log_message("status", "⬆ Update v" + *update_version_pending_ +
                              " dismissed (will not show again unless a newer version appears)");
  }
  if (view_) view_->hide_update_banner();
}

// ====================================================================== closing

void Station::closing_steps(bool interactive) {
  if (closed_steps_done_) return;
  closed_steps_done_ = true;
  // The run first: nothing the page or its clients do may keep the station transmitting.
  stop_run();
  if (core_->web) core_->web->stop();
  if (core_->wsjtx_monitor) core_->wsjtx_monitor->stop();
  finish_reports(interactive);
}

void Station::finish_reports(bool interactive) {
  reporting::ReportQueue& q = *core_->reports;
  const auto deadline = std::chrono::steady_clock::now() + core_->options.close_wait;
  std::size_t shown = 0;
  for (;;) {
    const std::size_t n = q.outstanding();
    if (n == 0 || std::chrono::steady_clock::now() >= deadline) break;
    if (interactive) {
      if (n != shown) {
        shown = n;
        set_status_text("⏳ Finishing " + std::to_string(n) + " contact report(s) before closing...");
      }
      // The window keeps painting (and the reports' feed lines keep coming) while it waits.
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    q.wait_idle(std::min<std::chrono::milliseconds>(std::chrono::milliseconds{50},
                                                    std::chrono::duration_cast<std::chrono::milliseconds>(left)));
  }
  // Where the abandoned contacts go: the queue of each service they would have been sent to (the
  // same rules as a finished report), so the line names every queue that keeps them and no other.
  const bool to_qrz = core_->goes_to_qrz();
  const bool to_wavelog = core_->goes_to_wavelog();
  // Contacts the web log has not taken yet stay in its queue's file for the next session.
  core_->weblog_submitter->stop();
  const std::size_t kept = q.close();
  if (kept > 0) {
    std::string where = "; kept in the web log queue";
    if (to_qrz && to_wavelog)
      where += ", in the QRZ queue and in the Wavelog/Cloudlog queue";
    else if (to_qrz)
      where += " and in the QRZ queue";
    else if (to_wavelog)
      where += " and in the Wavelog/Cloudlog queue";
    where += " for the next session";
    log_message("warning",
                "⚠ Closing: " + std::to_string(kept) + " contact report(s) not finished in time" + where);
  }
}

}  // namespace corvath::app
