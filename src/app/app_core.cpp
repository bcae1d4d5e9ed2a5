#include "app/app_core.hpp"
#include "app/web_bridge.hpp"

#include <QMetaObject>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "app/commander_lines.hpp"
#include "engine_link/engine_adapters.hpp"
#include "commander/commander_process.hpp"
#include "commander/contract.hpp"
#include "desktop/auto_clicker.hpp"
#include "desktop/cq_caller.hpp"
#include "desktop/wsjtx_monitor.hpp"
#include "engine_link/udp_proxy.hpp"
#include "reporting/qrz_logbook.hpp"
#include "reporting/qrz_submitter.hpp"
#include "reporting/report_queue.hpp"
#include "reporting/wavelog_submitter.hpp"
#include "reporting/weblog_client.hpp"
#include "reporting/weblog_submitter.hpp"
#include "settings/app_settings.hpp"

namespace corvath::app {

using Core = Station::Core;

// ---------------------------------------------------------------- poster

void Core::enqueue(Posted item) const {
  std::lock_guard lock(post_mutex);
  if (!station) return;
  posted.push_back(std::move(item));
  if (drain_pending) return;
  drain_pending = true;
  Station* w = station;
  // Queued on the station: Qt discards the call if the station is destroyed before it runs, and
  // the station clears `station` under this lock before that, so no post can race its destruction.
  QMetaObject::invokeMethod(
      w, [w] { w->drain_posted(); }, Qt::QueuedConnection);
}

std::vector<Core::Posted> Core::take_posted() const {
  std::lock_guard lock(post_mutex);
  drain_pending = false;
  return std::exchange(posted, {});
}

void Core::post(std::function<void(Station&)> fn) const { enqueue(Posted{std::move(fn), {}, {}}); }

void Core::log(std::string_view tag, std::string_view msg) const {
  enqueue(Posted{{}, std::string(tag), std::string(msg)});
}

EventSink Core::sink() const {
  std::weak_ptr<const Core> weak = weak_from_this();
  return [weak](std::string_view tag, std::string_view msg) {
    if (auto core = weak.lock()) core->log(tag, msg);
  };
}

// ---------------------------------------------------------------- identity

Identity Core::identity() const {
  std::lock_guard lock(identity_mutex);
  return Identity{my_call, my_grid, user_comment, config_tx_power(cfg)};
}

void Core::set_config(EngineConfigPtr new_cfg) {
  auto [call, grid] = config_call_grid(new_cfg);
  std::lock_guard lock(identity_mutex);
  cfg = std::move(new_cfg);
  my_call = std::move(call);
  my_grid = std::move(grid);
}

std::string Core::engine_name() const {
  std::lock_guard lock(engine_mutex);
  return detected_engine_name.empty() ? std::string(engine_link::DEFAULT_ENGINE_ADAPTER.NAME) : detected_engine_name;
}

bool Core::set_detected_engine(const std::string& engine) {
  std::lock_guard lock(engine_mutex);
  if (engine == detected_engine_name) return false;
  detected_engine_name = engine;
  return true;
}

commander::AppPaths Core::paths() const { return commander::app_paths(); }

// ---------------------------------------------------------------- repeat guard

bool Core::accept_contact(const std::string& callsign) {
  const double now = std::chrono::duration<double>(clock->now().time_since_epoch()).count();
  std::lock_guard lock(guard_mutex);
  auto it = recently_submitted.find(callsign);
  const double last = it == recently_submitted.end() ? 0.0 : it->second;
  if (now - last < REPEAT_WINDOW_SECONDS) return false;
  recently_submitted[callsign] = now;
  ++contacts;
  return true;
}

int Core::contact_count() const {
  std::lock_guard lock(guard_mutex);
  return contacts;
}

// ---------------------------------------------------------------- run state

std::shared_ptr<engine_link::UDPProxy> Core::current_listener() const {
  std::lock_guard lock(run_mutex);
  return listener;
}

bool Core::is_running() const { return running.load(); }

std::shared_ptr<commander::CommanderProcess> Core::make_commander() {
  std::weak_ptr<Core> weak = weak_from_this();
  const std::uint64_t serial = ++commander_serial;
  // The stop waits on a real child process, so it keeps the real clock whatever clock the window
  // was given.
  auto launch = commander::CommanderLaunch::from_paths(commander::app_paths());
  launch.listen_port = options.ft8commander_port;
  return std::make_shared<commander::CommanderProcess>(
      [weak](const std::string& line) {
        if (auto core = weak.lock()) core->on_commander_line(line);
      },
      [weak, serial] {
        if (auto core = weak.lock()) core->on_commander_exit(serial);
      },
      std::move(launch));
}

void Core::stop_commander() {
  if (!commander) return;
  commander->stop();
  if (commander->port_left_in_use()) {
    const auto& l = commander->launch();
    log("warning", commander::port_still_in_use_text(l.listen_host, l.listen_port, l.port_release_timeout));
  }
}

std::shared_ptr<engine_link::UDPProxy> Core::make_proxy(const std::string& address, int port) {
  std::weak_ptr<Core> weak = weak_from_this();
  return std::make_shared<engine_link::UDPProxy>(
      address, port, options.ft8commander_port,
      [weak](engine_link::LoggedRecord rec) {
        if (auto core = weak.lock()) core->on_udp_logged(rec);
      },
      [weak, run = run_generation.load()](engine_link::StatusRecord rec) {
        if (auto core = weak.lock()) core->on_udp_status(rec, run);
      },
      sink(), clock);
}

// ---------------------------------------------------------------- pipeline

void Core::on_udp_logged(const engine_link::LoggedRecord& logged) {
  const std::string callsign = logged.dx_call.value_or("");
  // No DX call (empty or null): the engine logged nothing to count or upload, and nothing is wrong.
  if (callsign.empty()) return;
  if (!usable_callsign(callsign)) {
    refuse_callsign(callsign, engine_name());
    return;
  }
  if (!accept_contact(callsign)) return;
  if (web) web->on_contact(callsign, logged.dx_grid + "  " + logged.mode + "  " + engine_link::freq_to_mhz(logged.dial_freq) + " MHz");
  post([callsign](Station& app) {
    app.set_status_text("✅  Logged " + callsign);
    app.refresh_contact_counter();
  });
  log("logged", "✅ LOGGED: " + callsign + "  Grid:" + logged.dx_grid + "  " + logged.mode + "  " +
                    engine_link::freq_to_mhz(logged.dial_freq) + " MHz  RST:" + logged.rst_sent + "/" +
                    logged.rst_rcvd);
  enqueue_report(callsign, [logged](Core& core, bool offline) {
    const Identity id = core.identity();
    const auto auto_comment = core.auto_comment_for(auto_comment_input(logged), offline);
    const std::string comment = decide_comment(auto_comment, id.user_comment, logged.comments);
    return Built{contact_from_logged(logged, id, comment), id.my_call};
  });
}

void Core::on_commander_line(const std::string& line) {
  const CommanderLine c = classify_commander_line(line, engine_name());
  if (c.dropped) return;
  if (c.logged) submit_logged_contact(c.logged->callsign, c.logged->grid, c.logged->mode);
  if (c.status) {
    post([s = *c.status](Station& app) { app.set_status_text(s); });
  }
  log(c.tag, c.display);
}

void Core::submit_logged_contact(const std::string& callsign, const std::string& grid_from_stdout,
                                 const std::string& mode) {
  if (!usable_callsign(callsign)) {
    refuse_callsign(callsign, "FT8 engine");
    return;
  }
  if (!accept_contact(callsign)) return;
  if (web) web->on_contact(callsign, grid_from_stdout + "  " + mode);
  post([](Station& app) { app.refresh_contact_counter(); });
  // FT8Commander prints the line just before it stores the row: the look-up waits until a second
  // after the line, counted from its arrival, so a burst of lines waits that second once.
  const auto due = clock->steady_now() + std::chrono::seconds{1};
  enqueue_report(callsign, [callsign, grid_from_stdout, mode, due](Core& core, bool offline) {
    if (!offline) {
      const auto now = core.clock->steady_now();
      if (now < due) core.clock->sleep_for(due - now);
    }
    auto [row, reason] = query_logged_contact(core.paths().FT8_DB, callsign);
    (void)reason;  // the fallbacks below cover every reason
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(core.clock->now());
    const CommanderContact contact = commander_contact(callsign, grid_from_stdout, mode, row, now);
    const Identity id = core.identity();
    const auto auto_comment = core.auto_comment_for(auto_comment_input(contact), offline);
    const std::string comment = decide_comment(auto_comment, id.user_comment, std::nullopt);
    return Built{contact_from_commander(contact, id, comment), id.my_call};
  });
}

void Core::refuse_callsign(const std::string& callsign, const std::string& source) {
  log("error", "❌ Logged contact from " + source + " ignored: unusable callsign " + quoted_callsign(callsign) +
                   " (not counted or uploaded)");
}

void Core::enqueue_report(const std::string& callsign, BuildRecord build) {
  // Set by whichever half reaches the services first: a contact in hand when the window closes is
  // queued for QRZ, Wavelog/Cloudlog and the web log by the closing thread, and the worker then
  // leaves it alone.
  auto qrz_taken = std::make_shared<std::atomic<bool>>(false);
  auto core = shared_from_this();
  reporting::ReportQueue::Job job;
  job.run = [core, callsign, build, qrz_taken] {
    try {
      const Built built = build(*core, false);
      // The closing thread took the contact first: it keeps it for every service, the web log too.
      if (qrz_taken->exchange(true)) return;
      core->queue_for_qrz(built.record, callsign, built.my_call);
      core->queue_for_wavelog(built.record, callsign, built.my_call);
      core->report_contact(built.record, callsign);
    } catch (const std::exception& e) {
      core->log("error", "❌ Could not report " + callsign + ": " + e.what());
    }
  };
  job.abandon = [weak = std::weak_ptr<Core>(core), callsign, build, qrz_taken] {
    auto c = weak.lock();
    if (!c || qrz_taken->exchange(true)) return;
    try {
      const Built built = build(*c, true);
      c->queue_for_qrz(built.record, callsign, built.my_call);
      c->queue_for_wavelog(built.record, callsign, built.my_call);
      c->weblog_submitter->keep(built.record, callsign);
    } catch (const std::exception& e) {
      c->log("error", "❌ Could not keep " + callsign + " for QRZ: " + e.what());
    }
  };
  reports->post(std::move(job));
}

std::optional<std::string> Core::auto_comment_for(const AutoCommentInput& input, bool offline) const {
  if (!settings::get_auto_comment_enabled()) return std::nullopt;
  if (offline) return reporting::local_auto_comment(input);
  return weblog->build_auto_comment(input);
}

void Core::report_contact(const reporting::ContactRecord& record, const std::string& callsign) {
  weblog_submitter->report(record, callsign);
}

bool Core::goes_to_qrz() const {
  return settings::get_qrz_submit_enabled() && settings::get_qrz_key_state() != settings::QrzKeyState::none;
}

bool Core::goes_to_wavelog() const {
  return wavelog_submitter && settings::get_wavelog_enabled() &&
         settings::get_wavelog_key_state() != settings::QrzKeyState::none && !settings::get_wavelog_url().empty();
}

void Core::queue_for_qrz(const reporting::ContactRecord& record, const std::string& callsign, const std::string& my_call_fallback) {
  if (!settings::get_qrz_submit_enabled()) return;
  if (!goes_to_qrz()) {
    // Switched on without a key: the operator expects the contact at QRZ, so say it is not going.
    log("qrz", "⚠ QRZ: no API key configured — skipping " + callsign + " (enter the key in Settings)");
    return;
  }
  const std::string adif = reporting::build_adif_record(record, my_call_fallback);
  log("qrz", "📋 ADIF for QRZ (" + callsign + "): " + adif_preview(adif));
  qrz_submitter->submit(callsign, adif, record.qso_date.value_or(""), record.time_on.value_or(""));
}

void Core::queue_for_wavelog(const reporting::ContactRecord& record, const std::string& callsign,
                             const std::string& my_call_fallback) {
  if (!goes_to_wavelog()) return;
  wavelog_submitter->submit(callsign, reporting::build_adif_record(record, my_call_fallback),
                            record.qso_date.value_or(""), record.time_on.value_or(""));
}

bool Core::identity_updated() const {
  const std::uint64_t run = identity_run.load();
  return run != 0 && run == run_generation.load();
}

void Core::on_udp_status(const engine_link::StatusRecord& status, std::uint64_t run) {
  if (!status.engine.empty() && set_detected_engine(status.engine)) {
    post([](Station& app) { app.refresh_engine_indicator(); });
  }
  // A Status that reaches a stopped run's proxy is that run's business no more.
  if (status.de_call.empty() || run != run_generation.load() || identity_run.load() == run) return;
  {
    std::lock_guard lock(identity_mutex);
    if (status.de_call == my_call && status.de_grid == my_grid) {
      identity_run = run;
      return;
    }
  }
  if (std::string why; !config_update_identity(status.de_call, status.de_grid, &why)) {
    // Tried again on the next Status; the same failure is said once, not at every Status.
    bool fresh = false;
    {
      std::lock_guard lock(identity_mutex);
      fresh = why != identity_write_error;
      identity_write_error = why;
    }
    if (fresh) log("error", "❌ Could not write the callsign " + status.de_call + " into ft8ctrl.yaml: " + why);
    return;
  }
  {
    std::lock_guard lock(identity_mutex);
    identity_write_error.clear();
  }
  identity_run = run;
  {
    auto new_cfg = load_config();
    std::lock_guard lock(identity_mutex);
    my_call = status.de_call;
    my_grid = status.de_grid;
    cfg = std::move(new_cfg);
  }
  log("status", "⚙ Callsign detected: " + status.de_call + " / " + status.de_grid);
  post([](Station& app) { app.refresh_operator_label(); });

  std::lock_guard run_lock(run_mutex);
  // Only the run that handled the Status restarts its own FT8Commander.
  if (!running || !commander || run != run_generation.load()) return;
  log("status", "♻ Restarting FT8 engine with new callsign...");
  // The stop returns once the old one has ended and let go of its port (bounded).
  stop_commander();
  commander = make_commander();
  try {
    commander->start();
  } catch (const std::exception& e) {
    log("error", std::string("❌ FT8 engine restart failed: ") + e.what());
  }
}

namespace {

std::string end_text(const std::optional<int>& status) {
  if (!status) return {};
  if (*status < 0) return "ended by signal " + std::to_string(-*status);
  return "exit code " + std::to_string(*status);
}

}  // namespace

void Core::on_commander_exit(std::uint64_t serial) {
  // Not on the reader thread: a stop that waits for this reader must not wait for the decision.
  std::thread([core = shared_from_this(), serial] { core->after_commander_end(serial); }).detach();
}

void Core::after_commander_end(std::uint64_t serial) {
  std::unique_lock lock(run_mutex);
  // A stopped run, or an FT8Commander already replaced: nothing of this run to restart.
  if (!running || !commander || serial != commander_serial) return;
  const std::uint64_t run = run_generation.load();
  const commander::CommanderEnd end = commander->end_info();
  const std::string how = end_text(end.exit_status);
  auto last_lines = [&] {
    if (end.last_lines.empty()) return;
    log("error", "❌ The FT8 engine's last lines:");
    for (const std::string& line : end.last_lines) log("error", "    " + line);
  };
  // An error before it got as far as listening is one of its set-up (its configuration, a file,
  // the port): starting it again cannot mend that.
  if (!end.reached_running && end.startup_error) {
    log("error", "❌ FT8 engine stopped unexpectedly");
    log("error", "❌ FT8 engine not restarted: it stopped while starting, with an error a restart cannot mend: " +
                     *end.startup_error);
    last_lines();
    lock.unlock();
    stop_run_for_commander(run);
    return;
  }
  const auto now = clock->steady_now();
  std::erase_if(commander_restarts, [&](platform::Clock::steady_time t) { return now - t >= COMMANDER_RESTART_WINDOW; });
  if (commander_restarts.size() >= COMMANDER_RESTART_LIMIT) {
    log("error", "❌ FT8 engine stopped unexpectedly");
    log("error", "❌ FT8 engine stopped " + std::to_string(commander_restarts.size() + 1) +
                     " times within 10 minutes" + (how.empty() ? "" : " (last: " + how + ")") +
                     " — not restarted again");
    last_lines();
    lock.unlock();
    stop_run_for_commander(run);
    return;
  }
  const std::size_t nth = commander_restarts.size() + 1;
  const auto delay = COMMANDER_RESTART_DELAYS[nth - 1];
  commander_restarts.push_back(now + delay);
  log("warning", "⚠ FT8 engine stopped unexpectedly" + (how.empty() ? "" : " (" + how + ")") +
                     (delay.count() == 0 ? " — restarting it"
                                         : " — restarting it in " + std::to_string(delay.count()) + " s"));
  lock.unlock();
  if (delay.count() > 0) clock->sleep_for(delay);
  restart_commander(serial, run, nth);
}

void Core::restart_commander(std::uint64_t serial, std::uint64_t run, std::size_t nth) {
  {
    std::lock_guard lock(run_mutex);
    // STOP, a new run or the callsign's restart came first: they decide.
    if (!running || run != run_generation.load() || serial != commander_serial || !commander) return;
    stop_commander();  // reaps the old one and waits until its port is free
    commander = make_commander();
    try {
      commander->start();
      log("status", "🔄 FT8 engine restarted after it stopped unexpectedly (" + std::to_string(nth) + " of " +
                        std::to_string(COMMANDER_RESTART_LIMIT) + ")");
      return;
    } catch (const std::exception& e) {
      log("error", std::string("❌ FT8 engine restart failed: ") + e.what());
    }
  }
  stop_run_for_commander(run);
}

void Core::stop_run_for_commander(std::uint64_t run) {
  // (The operator's alert, once the station has alerts, is raised here: the run ends for good.)
  post([run](Station& app) {
    if (app.core()->run_generation.load() != run) return;  // the operator started another run
    app.set_status_text("❌  FT8 engine stopped");
    app.stop_run();
  });
}

}  // namespace corvath::app
