#pragma once
// The one main window: header with the engine indicator and the settings and help buttons, the
// message and update banners, the auto-clicker option, the status row with the counters, the
// event feed and the START / CQ / Clear buttons. It shows what the station (app::Station) tells
// it and hands the operator's clicks to it; the station itself holds no widget.

#include <QWidget>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/station.hpp"
#include "ui/message_boxes.hpp"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QHBoxLayout;
class QVBoxLayout;

namespace corvath::ui {

class SettingsWindow;

// The station's options and the window's own.
struct MainWindowOptions : app::StationOptions {
  // Modal message boxes and questions, of this window and of the settings window. Empty: real
  // boxes. Tests capture them here (ui::BoxRecorder records them and sets the next answer).
  BoxSeam message_box;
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
};

class MainWindow : public QWidget, private app::StationView {
  Q_OBJECT

 public:
  // The window over a station of its own, built from the options.
  explicit MainWindow(MainWindowOptions options = {}, QWidget* parent = nullptr);
  // The window over a station built by the caller, which must outlive the window.
  MainWindow(std::shared_ptr<app::Station> station, MainWindowOptions options, QWidget* parent = nullptr);
  ~MainWindow() override;

  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  app::Station& station() const { return *station_; }

  // --- the station's operations, as the buttons reach them ---
  void log_message(std::string_view tag, std::string_view msg) { station_->log_message(tag, msg); }
  void on_event(std::string_view tag, std::string_view msg) { station_->log_message(tag, msg); }
  EventSink event_sink() const { return station_->event_sink(); }
  void post_to_ui(std::function<void()> fn) const { station_->post_to_ui(std::move(fn)); }
  void refresh_engine_indicator() { station_->refresh_engine_indicator(); }
  void toggle_start() { station_->toggle_start(); }
  void toggle_cq() { station_->toggle_cq(); }
  void start_run() { station_->start_run(); }
  void stop_run() { station_->stop_run(); }
  void check_setup() { station_->check_setup(); }
  void run_udp_health_check() { station_->run_udp_health_check(); }
  void on_health_check_result(bool success, const std::string& error) {
    station_->on_health_check_result(success, error);
  }
  void retry_health_check() { station_->retry_health_check(); }
  void on_settings_saved(const commander::YamlValue& new_cfg, bool udp_changed = false) {
    station_->on_settings_saved(new_cfg, udp_changed);
  }
  void on_settings_saved(bool udp_changed = false) { station_->on_settings_saved(udp_changed); }
  void show_update_banner(const std::string& version, const std::string& url, const std::string& notes) {
    station_->show_update_banner(version, url, notes);
  }
  void download_update();
  void dismiss_update() { station_->dismiss_update(); }
  std::string engine_name() const { return station_->engine_name(); }
  void on_wsjtx_status(bool connected, const std::string& engine) { station_->on_wsjtx_status(connected, engine); }
  bool running() const { return station_->running(); }
  int contacts() const { return station_->contacts(); }
  bool identity_updated() const { return station_->identity_updated(); }
  std::string my_call() const { return station_->my_call(); }
  std::string my_grid() const { return station_->my_grid(); }
  std::string user_comment() const { return station_->user_comment(); }
  std::string detected_engine_name() const { return station_->detected_engine_name(); }
  commander::YamlValue config() const { return station_->config(); }
  std::optional<std::string> update_version_pending() const { return station_->update_version_pending(); }
  std::optional<std::string> update_url_pending() const { return station_->update_url_pending(); }
  const std::shared_ptr<app::Station::Core>& core() const { return station_->core(); }

  // --- user-interface thread ---
  void clear_feed();
  void show_banner(const std::string& msg, std::string_view color, bool show_retry = false) override;
  void hide_banner() override;
  void hide_update_banner() override;
  void on_close();  // closing steps; the window is then closed
  // The settings button's work: reloads ft8ctrl.yaml, then opens the settings window, which hands
  // a successful save to on_settings_saved.
  SettingsWindow* open_settings();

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

 signals:
  // The window has run its closing steps and is closing; main() ends the program on it, even
  // while a help window is still open.
  void closed();

 protected:
  void closeEvent(class QCloseEvent* event) override;

 private:
  void build_window();
  void place_banner(QWidget* banner);

  // app::StationView
  void show_feed_lines(const std::string& stamp, const FeedLines& lines) override;
  void show_status(const std::string& text) override;
  void show_contact_count(int contacts) override;
  void show_operator(const std::string& my_call, const std::string& engine) override;
  void show_engine(const std::string& engine, bool connected) override;
  void show_running(bool running) override;
  void show_cq(bool on) override;
  void show_update_banner(const std::string& text) override;
  bool show_box(app::MessageKind kind, const std::string& title, const std::string& body) override;
  bool autoclicker_wanted() const override;

  MainWindowOptions options_;
  std::shared_ptr<app::Station> station_;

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
};

}  // namespace corvath::ui
