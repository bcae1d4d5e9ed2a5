#include "app/ft8dunmarrow_app.hpp"

#include <QCloseEvent>
#include <QMetaObject>

namespace corvath::app {

struct FT8DunmarrowApp::Core {
  AppOptions options;
};

std::string_view tag_color(std::string_view) { return TEXT; }

FT8DunmarrowApp::FT8DunmarrowApp(AppOptions options, QWidget* parent)
    : QWidget(parent), core_(std::make_shared<Core>()) {
  core_->options = std::move(options);
}
FT8DunmarrowApp::~FT8DunmarrowApp() = default;

void FT8DunmarrowApp::log_message(std::string_view tag, std::string_view msg) {
  std::string t(tag), m(msg);
  post_to_ui([this, t, m] {
    if (core_->options.feed_observer) core_->options.feed_observer(t, m);
  });
}
EventSink FT8DunmarrowApp::event_sink() const {
  return [](std::string_view, std::string_view) {};
}
void FT8DunmarrowApp::post_to_ui(std::function<void()> fn) const {
  QMetaObject::invokeMethod(const_cast<FT8DunmarrowApp*>(this), std::move(fn), Qt::QueuedConnection);
}
void FT8DunmarrowApp::clear_feed() {}
void FT8DunmarrowApp::show_banner(const std::string&, std::string_view, bool) {}
void FT8DunmarrowApp::hide_banner() {}
void FT8DunmarrowApp::refresh_engine_indicator() {}
void FT8DunmarrowApp::toggle_start() {}
void FT8DunmarrowApp::toggle_cq() {}
void FT8DunmarrowApp::start_run() {}
void FT8DunmarrowApp::stop_run() {}
void FT8DunmarrowApp::check_setup() {}
void FT8DunmarrowApp::run_udp_health_check() {}
void FT8DunmarrowApp::on_health_check_result(bool, const std::string&) {}
void FT8DunmarrowApp::retry_health_check() {}
void FT8DunmarrowApp::on_settings_saved(bool) {}
void FT8DunmarrowApp::show_update_banner(const std::string&, const std::string&, const std::string&) {}
void FT8DunmarrowApp::hide_update_banner() {}
void FT8DunmarrowApp::download_update() {}
void FT8DunmarrowApp::dismiss_update() {}
void FT8DunmarrowApp::on_close() {}
std::string FT8DunmarrowApp::engine_name() const { return "WSJT-X"; }
void FT8DunmarrowApp::on_wsjtx_status(bool, const std::string&) {}
bool FT8DunmarrowApp::running() const { return false; }
int FT8DunmarrowApp::contacts() const { return 0; }
bool FT8DunmarrowApp::identity_updated() const { return false; }
std::string FT8DunmarrowApp::my_call() const { return {}; }
std::string FT8DunmarrowApp::my_grid() const { return {}; }
std::string FT8DunmarrowApp::user_comment() const { return {}; }
std::string FT8DunmarrowApp::detected_engine_name() const { return "WSJT-X"; }
std::optional<std::string> FT8DunmarrowApp::update_version_pending() const { return {}; }
std::optional<std::string> FT8DunmarrowApp::update_url_pending() const { return {}; }
std::vector<QWidget*> FT8DunmarrowApp::visible_banners() const { return {}; }
void FT8DunmarrowApp::closeEvent(QCloseEvent* event) { on_close(); event->accept(); }

}  // namespace corvath::app
