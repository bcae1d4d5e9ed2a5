#include "demo/demo_station.hpp"

#include <QLabel>
#include <QTimer>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>

#include "commander/user_data.hpp"
#include "platform/user_paths.hpp"
#include "reporting/service_endpoints.hpp"
#include "settings/app_settings.hpp"

namespace corvath::demo {

namespace fs = std::filesystem;

std::string utc_hhmmss() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

namespace {

fs::path executable_dir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : self.parent_path();
}

}  // namespace

DemoStation::DemoStation(StationOptions options) : opt_(std::move(options)) {}

DemoStation::~DemoStation() {
  stop_engine();
  window_.reset();
  if (services_) services_->stop();
  if (previous_localappdata_) {
    ::setenv("LOCALAPPDATA", previous_localappdata_->c_str(), 1);
  } else if (!data_dir_.empty()) {
    ::unsetenv("LOCALAPPDATA");
  }
  if (owns_data_dir_ && !opt_.keep_data) {
    std::error_code ec;
    fs::remove_all(data_dir_, ec);
  }
}

fs::path DemoStation::install_dir() const {
  return opt_.install_dir.empty() ? executable_dir() : opt_.install_dir;
}

int DemoStation::udp_port() const { return settings::get_udp_port(); }

std::string DemoStation::services_url() const {
  return services_ ? services_->base_url() : opt_.services_url;
}

bool DemoStation::prepare(std::string& error) {
  if (const char* old = std::getenv("LOCALAPPDATA")) previous_localappdata_ = old;
  if (opt_.data_dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "corvath-demo-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      error = "cannot create a temporary folder under " + fs::temp_directory_path().string();
      return false;
    }
    data_dir_ = pattern;
    owns_data_dir_ = true;
  } else {
    data_dir_ = fs::absolute(opt_.data_dir);
    std::error_code ec;
    fs::create_directories(data_dir_, ec);
    if (ec) {
      error = "cannot create " + data_dir_.string() + ": " + ec.message();
      return false;
    }
  }
  ::setenv("LOCALAPPDATA", data_dir_.string().c_str(), 1);
  lock_.emplace(app::InstanceLock::acquire(platform::user_data_dir()));
  if (lock_->outcome() == app::InstanceLock::Outcome::already_running) {
    error = lock_->refusal_text();
    return false;
  }

  // The station's settings, written the way the settings window would.
  bool ok = true;
  if (opt_.udp_port > 0) ok = settings::set_udp_port(opt_.udp_port) && ok;
  ok = settings::set_user_comment(opt_.user_comment) && ok;
  ok = settings::set_auto_comment_enabled(opt_.auto_comment) && ok;
  if (opt_.qrz) {
    ok = settings::set_qrz_api_key(opt_.qrz_key) && ok;
    ok = settings::set_qrz_submit_enabled(true) && ok;
  } else {
    ok = settings::set_qrz_submit_enabled(false) && ok;
  }
  ok = settings::set_wavelog_enabled(opt_.wavelog) && ok;
  if (opt_.wavelog) {
    ok = settings::set_wavelog_api_key(opt_.wavelog_key) && ok;
    ok = settings::set_wavelog_station("1", "Home QTH") && ok;
  }
  if (!ok) {
    error = "cannot write the settings file " + settings::settings_path().string();
    return false;
  }

  if (opt_.services_url.empty()) {
    services_ = std::make_unique<standins::ServicesStandin>();
    if (services_->start(0) < 0) {
      error = "cannot start the stand-in services on 127.0.0.1";
      services_.reset();
      return false;
    }
    if (opt_.qrz) services_->set_qrz_key(opt_.qrz_key);
    services_->set_wavelog_key(opt_.wavelog_key);
    services_->set_qrz_owner(opt_.de_call, "Demo Operator");
    if (!opt_.update_version.empty())
      services_->set_update_feed(opt_.update_version, services_->base_url() + "/download",
                                 "A newer demo release");
  }
  // The web log's address is known only once the services run.
  if (opt_.wavelog && !settings::set_wavelog_url(services_url() + "/wavelog")) {
    error = "cannot write the settings file " + settings::settings_path().string();
    return false;
  }
  return true;
}

ui::MainWindow& DemoStation::open_window() {
  ui::MainWindowOptions o;
  o.endpoints = std::make_shared<const reporting::ServiceEndpoints>(
      reporting::ServiceEndpoints::all_at(services_url()));
  o.install_dir = install_dir();
  o.check_updates = opt_.check_updates;
  o.holds_instance_lock = lock_ && lock_->outcome() == app::InstanceLock::Outcome::acquired;
  if (lock_ && !o.holds_instance_lock) o.startup_warnings.push_back(app::lock_failure_text(*lock_));
  if (opt_.ft8commander_port > 0) o.ft8commander_port = opt_.ft8commander_port;
  const bool print = opt_.print_feed;
  o.feed_observer = [this, print](std::string_view tag, std::string_view message) {
    if (opt_.keep_feed) feed_.emplace_back(std::string(tag), std::string(message));
    if (opt_.feed_tap) opt_.feed_tap(tag, message);
    if (print) {
      std::cout << utc_hhmmss() << " [" << tag << "] " << message << std::endl;
    }
  };
  if (opt_.unattended) {
    o.message_box = [](app::MessageKind kind, const std::string& title, const std::string& body) {
      const char* k = kind == app::MessageKind::error ? "error" : kind == app::MessageKind::warning ? "warning" : "info";
      std::cout << utc_hhmmss() << " [message box: " << k << "] " << title << ": " << body << std::endl;
    };
    o.open_url = [](const std::string& url) {
      std::cout << utc_hhmmss() << " [browser] would open " << url << std::endl;
    };
  }
  window_ = std::make_unique<ui::MainWindow>(std::move(o));
  window_->show();
  if (print) {
    // Banners are not feed lines; with nobody looking at the window, say when one appears.
    auto* poll = new QTimer(window_.get());
    QObject::connect(poll, &QTimer::timeout, window_.get(), [this] {
      std::vector<std::string> now;
      for (QWidget* b : window_->visible_banners()) {
        if (b == window_->banner())
          now.push_back("[banner] " + window_->banner_label()->text().trimmed().toStdString());
        if (b == window_->update_banner())
          now.push_back("[update banner] " + window_->update_label()->text().trimmed().toStdString());
      }
      for (const auto& line : now)
        if (std::find(banners_shown_.begin(), banners_shown_.end(), line) == banners_shown_.end())
          std::cout << utc_hhmmss() << " " << line << std::endl;
      banners_shown_ = now;
    });
    poll->start(250);
  }
  return *window_;
}

void DemoStation::close_window() {
  if (window_) window_->close();
}

bool DemoStation::start_engine(std::string& error) {
  if (opt_.engine == "none") return true;
  if (opt_.engine != "builtin") {
    error = "unknown engine \"" + opt_.engine + "\" (builtin or none)";
    return false;
  }
  standins::EngineOptions e;
  std::string address = settings::get_udp_address();
  // A station listening on every interface is reached on loopback.
  if (address == "0.0.0.0") address = "127.0.0.1";
  e.server_host = address;
  e.server_port = static_cast<std::uint16_t>(settings::get_udp_port());
  e.client_id = opt_.engine_id;
  e.de_call = opt_.de_call;
  e.de_grid = opt_.de_grid;
  e.comments = opt_.engine_comment;
  e.speed = opt_.speed;
  e.answer_probability = opt_.answer_rate;
  e.seed = opt_.seed;
  if (opt_.print_engine) {
    e.on_event = [](std::string_view what) { std::cout << utc_hhmmss() << " [engine] " << what << std::endl; };
  }
  engine_ = std::make_unique<standins::StandinEngine>(e);
  if (!engine_->start()) {
    error = "stand-in engine: " + engine_->last_error();
    engine_.reset();
    return false;
  }
  return true;
}

void DemoStation::stop_engine() {
  if (engine_) engine_->stop();
}

std::string DemoStation::summary() const {
  std::ostringstream out;
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  out << "Demo finished after " << static_cast<int>(secs + 0.5) << " s";
  if (window_) out << ": " << window_->contacts() << " contacts counted";
  out << "\n";
  if (engine_) {
    const auto st = engine_->stats();
    int accepted = 0;
    for (const auto& r : st.replies) accepted += r.accepted ? 1 : 0;
    out << "  engine (" << opt_.engine_id << "): " << st.cycles << " cycles, " << st.decodes << " decodes, "
        << st.replies.size() << " replies (" << accepted << " acted on), " << st.logged.size()
        << " contacts logged\n";
  }
  if (services_) {
    out << "  web log: " << services_->count(standins::Service::upload) << " uploads, "
        << services_->count(standins::Service::enrich) << " enrichments; QRZ Logbook: "
        << services_->logbook().size() << " contacts\n";
    const auto wavelog = services_->wavelog_logbook();
    out << "  Wavelog/Cloudlog stand-in: " << wavelog.size() << " contacts\n";
    if (!wavelog.empty())
      out << "  first ADIF it got (station " << wavelog.front().station_id << "): " << wavelog.front().adif << "\n";
  }
  out << "  user data folder: " << data_dir_.string();
  if (owns_data_dir_ && !opt_.keep_data) out << " (removed)";
  return out.str();
}

}  // namespace corvath::demo
