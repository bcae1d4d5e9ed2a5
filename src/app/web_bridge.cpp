#include "app/web_bridge.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/app_core.hpp"
#include "desktop/cq_caller.hpp"
#include "desktop/enable_tx.hpp"
#include "settings/app_settings.hpp"
#include "web/access_token.hpp"

namespace corvath::app {

namespace {

std::string utc_now_hhmmss(const platform::Clock& clock) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(clock.now());
  const hh_mm_ss hms{secs - floor<days>(secs)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

bool same_state(const web::StationState& a, const web::StationState& b) {
  return a.running == b.running && a.status == b.status && a.engine == b.engine &&
         a.engine_connected == b.engine_connected && a.qsos == b.qsos && a.cq_on == b.cq_on;
}

}  // namespace

WebBridge::WebBridge(std::weak_ptr<Station::Core> core) : core_(std::move(core)) {}

WebBridge::~WebBridge() { stop(); }

web::WebActions WebBridge::actions() {
  std::weak_ptr<Station::Core> weak = core_;
  std::weak_ptr<WebBridge> self = weak_from_this();
  web::WebActions a;
  a.start = [weak](const std::string& from) {
    auto core = weak.lock();
    if (!core) return false;
    core->post([from](Station& app) {
      app.log_message("status", "🌐 Web page (" + from + "): START");
      app.start_run();
    });
    return true;
  };
  a.stop = [weak](const std::string& from) {
    auto core = weak.lock();
    if (!core) return false;
    core->post([from](Station& app) {
      app.log_message("status", "🌐 Web page (" + from + "): STOP");
      app.stop_run();
    });
    return true;
  };
  a.call_cq = [weak, self](const std::string& from) {
    auto core = weak.lock();
    auto bridge = self.lock();
    if (!core || !bridge) return false;
    if (!core->is_running() || !core->desktop->HAS_UIA || bridge->cq_now_busy_.exchange(true)) {
      const bool busy = core->is_running() && core->desktop->HAS_UIA;
      core->log("cq", busy ? "📢 Call CQ now (web page, " + from + "): already under way"
                : !core->is_running()
                    ? "⚠ Call CQ now (web page, " + from + "): press ▶ START first"
                    : "⚠ Call CQ now (web page, " + from + "): UI Automation is not available, so " +
                          core->engine_name() + "'s Enable Tx cannot be switched on");
      return false;
    }
    core->log("cq", "📢 Call CQ now (web page, " + from + ")");
    // The switch looks the engine's window up (up to about a second): on a thread of its own.
    std::thread([core, bridge] {
      {
        desktop::ComScope com(*core->desktop);
        if (!com.ok()) {
          core->log("cq", "⚠ CQ: CoInitialize failed: " + com.error());
        } else {
          const desktop::EnableTxResult r = desktop::set_wsjtx_enable_tx(true, *core->desktop, core->clock);
          core->log("cq", r.success ? "📢 CQ now: Tx enabled (via " + r.method + ")"
                                    : "⚠ CQ now: failed to enable Tx (" + r.method + ")");
        }
      }
      bridge->cq_now_busy_ = false;
    }).detach();
    return true;
  };
  return a;
}

void WebBridge::apply_settings(Station& app) {
  const bool enabled = settings::get_web_enabled();
  std::shared_ptr<web::StationWebServer> old;
  if (!enabled) {
    {
      std::lock_guard lock(mutex_);
      old = std::move(server_);
      config_key_.clear();
    }
    if (old) {
      old->stop();
      app.log_message("status", "🌐 Web page: off");
    }
    return;
  }
  std::string token = settings::get_web_token();
  if (!web::is_well_formed_token(token)) {
    token = web::new_access_token();
    if (!settings::set_web_token(token)) {
      app.log_message("error", "❌ Web page: the access token could not be stored, so the page stays off");
      return;
    }
  }
  web::WebServerConfig cfg;
  cfg.address = settings::get_web_address();
  cfg.port = settings::get_web_port();
  cfg.token = token;
  if (auto core = core_.lock()) cfg.clock = core->clock;
  const std::string key = cfg.address + "\n" + std::to_string(cfg.port) + "\n" + cfg.token;
  {
    std::lock_guard lock(mutex_);
    if (server_ && key == config_key_) return;  // running as asked
    old = std::move(server_);
    config_key_.clear();
  }
  if (old) old->stop();
  auto server = std::make_shared<web::StationWebServer>(cfg, actions(), app.event_sink());
  std::string error;
  if (!server->start(&error)) {
    app.log_message("error", "❌ Web page could not start: " + error);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    server_ = server;
    config_key_ = key;
    publish_locked();
  }
  app.log_message("status", "🌐 Web page on " + server->page_url() +
                                " — open it with the link in Settings (it carries the access token)");
  if (!web::StationWebServer::is_loopback(cfg.address))
    app.log_message("warning", "⚠ Web page: reachable from other devices on the network at " + cfg.address +
                                   "; anyone with the link can stop the station");
  sync(app);
}

void WebBridge::stop() {
  std::shared_ptr<web::StationWebServer> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(server_);
    config_key_.clear();
  }
  if (old) old->stop();
}

void WebBridge::on_feed_lines(Station& app, const std::string& stamp,
                              const std::vector<std::pair<std::string, std::string>>& lines) {
  std::shared_ptr<web::StationWebServer> server = this->server();
  if (!server) return;
  for (const auto& [tag, text] : lines)
    server->publish_line(web::FeedLine{stamp, tag, std::string(tag_color(tag)), text});
  sync(app);
}

void WebBridge::sync(Station& app) {
  if (!server()) return;
  web::StationState s;
  s.running = app.running();
  s.status = app.status_text();
  s.engine = app.engine_name();
  s.engine_connected = app.engine_connected();
  s.qsos = app.contacts();
  if (auto core = core_.lock()) {
    std::lock_guard lock(core->run_mutex);
    s.cq_on = core->cq_caller && core->cq_caller->running();
  }
  std::lock_guard lock(mutex_);
  if (same_state(s, state_)) return;
  s.last_contacts = std::move(state_.last_contacts);
  state_ = std::move(s);
  publish_locked();
}

void WebBridge::on_contact(const std::string& callsign, const std::string& detail) {
  auto core = core_.lock();
  const std::string time = core ? utc_now_hhmmss(*core->clock) : std::string();
  std::lock_guard lock(mutex_);
  contacts_.push_front(web::ContactLine{time, callsign, detail});
  while (contacts_.size() > LAST_CONTACTS) contacts_.pop_back();
  publish_locked();
}

void WebBridge::publish_locked() {
  if (!server_) return;
  web::StationState s = state_;
  s.last_contacts.assign(contacts_.begin(), contacts_.end());
  server_->publish_state(std::move(s));
}

std::string WebBridge::page_url() const {
  std::lock_guard lock(mutex_);
  return server_ ? server_->page_url() : std::string();
}

std::shared_ptr<web::StationWebServer> WebBridge::server() const {
  std::lock_guard lock(mutex_);
  return server_;
}

}  // namespace corvath::app
