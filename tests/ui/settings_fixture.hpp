#pragma once
// The settings window under test: a temporary LOCALAPPDATA with a real ft8ctrl.yaml and settings
// file, an owner window standing in for the main window, every box recorded through the box
// seam, the feed and the save callback recorded.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QWindow>
#include <QKeyEvent>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commander/engine_config.hpp"
#include "commander/reference_lists.hpp"
#include "commander/targeting.hpp"
#include "commander/user_data.hpp"
#include "settings/app_settings.hpp"
#include "support/temp_env.hpp"
#include "ui/message_boxes.hpp"
#include "ui/searchable_check_list.hpp"
#include "ui/settings/settings_window.hpp"
#include "ui/ui_style.hpp"
#include <nlohmann/json.hpp>

namespace corvath::ui::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commander::YamlValue;

inline std::string text(const QLabel* l) { return l->text().toStdString(); }
inline std::string text(const QLineEdit* e) { return e->text().toStdString(); }
inline std::string text(const QAbstractButton* b) { return b->text().toStdString(); }

inline void pump() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
// Runs the event loop until `cond` holds (at most `limit` of real time).
inline bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The first ft8ctrl.yaml of every test: an operator, the usual tuning values, "Any".
inline constexpr const char* BASE_YAML =
    "ft8ctrl:\n"
    "  my_call: K1ABC\n"
    "  my_grid: FN42\n"
    "  wsjt_port: 2238\n"
    "  tx_power: 30\n"
    "  tx_retries: 5\n"
    "  retry_time: 6\n"
    "  follow_frequency: false\n"
    "  call_selector:\n"
    "  - Any\n"
    "Any:\n"
    "  min_snr: -21\n"
    "  max_snr: 3\n"
    "BlackList:\n"
    "- XX0XXX\n"
    "- YY0YYY\n";

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    yaml_path = commander::app_paths().FT8_CONFIG;
    fs::create_directories(yaml_path.parent_path());
    write_yaml(BASE_YAML);
    owner = std::make_unique<QWidget>();
    owner->resize(880, 700);
    owner->show();
  }
  void TearDown() override {
    owner.reset();
    pump();
  }

  void write_yaml(const std::string& text) {
    corvath::testing::write_file(yaml_path, text);
    cfg = commander::load_ft8_config(yaml_path);
  }
  YamlValue reload_yaml() const { return commander::load_ft8_config(yaml_path); }

  SettingsHost host() {
    SettingsHost h;
    h.config = [this] { return cfg; };
    h.engine_name = [this] { return engine; };
    h.log_message = [this](std::string_view tag, std::string_view msg) {
      feed.emplace_back(std::string(tag), std::string(msg));
    };
    h.version = "1.0.77";
    h.boxes = boxes.seam();
    h.open_url = [this](const std::string& url) { urls.push_back(url); };
    h.open_file = [this](const fs::path& p) { files.push_back(p); };
    if (!entities.empty()) h.dxcc_entities = [this]() -> const std::vector<std::string>& { return entities; };
    return h;
  }
  // Opens a window; a successful Save stores its configuration where the next opening reads it,
  // as the main window does.
  SettingsWindow* open(SettingsHost h) {
    auto* w = new SettingsWindow(owner.get(), std::move(h), [this](const YamlValue& saved, bool udp_changed) {
      saves.emplace_back(saved, udp_changed);
      cfg = saved;
    });
    pump();
    return w;
  }
  SettingsWindow* open() { return open(host()); }

  bool feed_has(const std::string& msg) const {
    for (const auto& [tag, m] : feed)
      if (m == msg) return true;
    return false;
  }

  corvath::testing::TempLocalAppData lad;
  fs::path yaml_path;
  YamlValue cfg;
  std::string engine = "WSJT-X";
  std::vector<std::string> entities;  // empty: the process-wide list
  std::unique_ptr<QWidget> owner;
  BoxRecorder boxes;
  std::vector<std::pair<std::string, std::string>> feed;
  std::vector<std::pair<YamlValue, bool>> saves;
  std::vector<std::string> urls;
  std::vector<fs::path> files;
};

}  // namespace corvath::ui::testing
