// The run: START and STOP in their fixed order, the UDP health check after a start, and the CQ
// caller's switch.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "app/app_core.hpp"
#include "app/config_access.hpp"
#include "app/station.hpp"
#include "commander/commander_process.hpp"
#include "desktop/auto_clicker.hpp"
#include "desktop/cq_caller.hpp"
#include "desktop/desktop_setup.hpp"
#include "engine_link/udp_proxy.hpp"
#include "reporting/qrz_submitter.hpp"
#include "reporting/wavelog_submitter.hpp"
#include "settings/app_settings.hpp"

namespace corvath::app {

namespace {
constexpr int HEALTH_CHECK_SECONDS = 10;
constexpr std::chrono::milliseconds HEALTH_POLL{500};
}  // namespace

void Station::toggle_start() {
  if (running()) stop_run();
  else start_run();
}

void Station::start_run() {
  Core& c = *core_;
  // Once the closing steps ran, nothing starts again: a run now would outlive the window.
  if (closed_steps_done_) return;
  std::optional<std::string> launch_failure;
  {
    std::lock_guard lock(c.run_mutex);
    if (c.running) return;
    ++c.run_generation;

    // 1. The CQ caller object (the CQ button starts it).
    if (!c.cq_caller) c.cq_caller = std::make_shared<desktop::CQCaller>(c.sink(), c.desktop, c.clock);
    // 2. The QRZ worker (and the Wavelog/Cloudlog one). A failed start leaves each as it found it.
    const bool qrz_was_running = c.qrz_submitter->running();
    const bool wavelog_was_running = c.wavelog_submitter->running();
    c.qrz_submitter->start();
    c.wavelog_submitter->start();
    // 3. The Log QSO auto-clicker, when ticked.
    if (view_ && view_->autoclicker_wanted()) {
      std::weak_ptr<desktop::CQCaller> cq = c.cq_caller;
      c.autoclicker = std::make_shared<desktop::AutoClicker>(
          c.sink(),
          [cq] {
            if (auto caller = cq.lock()) caller->note_qso_logged();
          },
          c.desktop, c.clock);
      c.autoclicker->start();
    }
    // 4. FT8Commander's port.
    if (std::string why; !config_ensure_port(c.options.ft8commander_port, &why))
      c.log("warning", "⚠ Could not set ft8ctrl.yaml wsjt_port to " + std::to_string(c.options.ft8commander_port) +
                         ": " + why);
    // 5. The listen address and port.
    const std::string addr = settings::get_udp_address();
    const int port = settings::get_udp_port();
    if (port != settings::DEFAULT_WSJTX_UDP_PORT || addr != settings::DEFAULT_UDP_ADDRESS)
      c.log("status", "⚙ Using custom UDP binding: " + addr + ":" + std::to_string(port) + " (default is " +
                          settings::DEFAULT_UDP_ADDRESS + ":" + std::to_string(settings::DEFAULT_WSJTX_UDP_PORT) + ")");
    // 6. The proxy.
    auto undo_started = [&c, qrz_was_running, wavelog_was_running] {
      if (c.autoclicker) {
        c.autoclicker->stop();
        c.autoclicker.reset();
      }
      if (!qrz_was_running) c.qrz_submitter->stop();
      if (!wavelog_was_running) c.wavelog_submitter->stop();
    };
    c.listener = c.make_proxy(addr, port);
    {
      std::string forward_warning, interfaces_warning;
      c.listener->configure_sharing(settings::get_udp_forward(&forward_warning),
                                    settings::get_udp_multicast_interfaces(&interfaces_warning));
      for (const std::string* w : {&forward_warning, &interfaces_warning})
        if (!w->empty()) c.log("warning", *w);
    }
    if (!c.listener->start()) {
      c.log("error", "❌ Failed to start UDP proxy");
      c.listener.reset();
      undo_started();
      return;
    }
    // 7. FT8Commander, with a fresh count of its restarts.
    c.commander_restarts.clear();
    c.commander = c.make_commander();
    try {
      c.commander->start();
    } catch (const std::exception& e) {
      launch_failure = e.what();
    }
    if (launch_failure) {
      c.commander.reset();
      undo_started();
      c.listener->stop();
      c.listener.reset();
    } else {
      // 8-9. The run is active.
      c.running = true;
      set_start_appearance(true);
      c.log("status", "🚀 Starting Corvath Lumora...");
    }
  }
  if (launch_failure) {
    // Shown outside the run-state lock: the box runs its own event loop.
    if (view_) view_->show_box(MessageKind::error, "FT8 engine not found", *launch_failure);
    return;
  }
  // 10. The health check.
  run_udp_health_check();
}

void Station::stop_run() {
  Core& c = *core_;
  {
    std::lock_guard lock(c.run_mutex);
    if (c.cq_caller && c.cq_caller->running()) {
      c.cq_caller->stop();
      set_cq_appearance(false);
    }
    if (c.commander) {
      // Returns once it has ended and let go of its port (bounded), so a START right after finds
      // the port free.
      c.stop_commander();
      c.commander.reset();
    }
    if (c.autoclicker) {
      c.autoclicker->stop();
      c.autoclicker.reset();
    }
    if (c.listener) {
      c.listener->stop();
      for (const std::string& line : c.listener->forward_summary_lines()) c.log("status", line);
      c.listener.reset();
    }
    c.qrz_submitter->stop();
    c.wavelog_submitter->stop();
    c.running = false;
    // A new run number: whatever a thread of the stopped run still does, it does for that run.
    ++c.run_generation;
  }
  set_start_appearance(false);
  set_status_text("⏸  Stopped");
  log_message("status", "Stopped");
}

void Station::run_udp_health_check() {
  auto proxy = core_->current_listener();
  if (!proxy) return;
  const std::string engine = engine_name();
  log_message("status", "🔍 Verifying " + engine + " UDP (10s)...");
  const std::uint64_t start_count = proxy->packets_seen();
  const auto deadline = core_->clock->steady_now() + std::chrono::seconds{HEALTH_CHECK_SECONDS};
  std::thread([core = core_, start_count, deadline, engine] {
    while (core->clock->steady_now() < deadline) {
      // Whichever proxy is current: after a quick stop and start the new one's datagrams count.
      auto current = core->current_listener();
      if (current && current->packets_seen() > start_count) {
        core->post([](Station& station) { station.on_health_check_result(true, ""); });
        return;
      }
      core->clock->sleep_for(HEALTH_POLL);
    }
    core->post([engine](Station& station) {
      station.on_health_check_result(false, "No " + engine + " UDP packets received within 10s");
    });
  }).detach();
}

void Station::on_health_check_result(bool success, const std::string& error) {
  const std::string engine = engine_name();
  if (success) {
    log_message("status", "✅ " + engine + " UDP confirmed");
    if (view_) view_->hide_banner();
  } else {
    log_message("error", "❌ " + engine + " UDP not working: " + error);
    if (view_)
      view_->show_banner("⚠ " + engine + " is not sending UDP packets to Corvath.\n  Open " + engine +
                             " → File → Settings → Reporting tab\n  Enable UDP Server: 127.0.0.1   Port: 2237",
                         YELLOW, true);
  }
}

void Station::retry_health_check() {
  if (view_) view_->hide_banner();
  run_udp_health_check();
}

void Station::toggle_cq() {
  Core& c = *core_;
  std::shared_ptr<desktop::CQCaller> cq;
  bool is_running = false;
  {
    std::lock_guard lock(c.run_mutex);
    if (!c.cq_caller) c.cq_caller = std::make_shared<desktop::CQCaller>(c.sink(), c.desktop, c.clock);
    cq = c.cq_caller;
    is_running = c.running;
  }
  const std::string engine = engine_name();
  if (!cq->running()) {
    if (!is_running) {
      if (view_)
        view_->show_box(MessageKind::warning, "Corvath not started",
                        "Press ▶ START first so Corvath is proxying " + engine +
                            " traffic.\n\nCQ calling coordinates with the running engine — it doesn't make sense to "
                            "call CQ without the rest of Corvath being active.");
      return;
    }
    if (!c.desktop->HAS_UIA) {
      const desktop::SetupBox box = desktop::cq_unavailable_box(*c.desktop, engine);
      if (view_) view_->show_box(MessageKind::error, box.title, box.body);
      return;
    }
    cq->start(settings::get_cq_idle_threshold());
    set_cq_appearance(true);
  } else {
    cq->stop();
    set_cq_appearance(false);
  }
}

}  // namespace corvath::app
