// The settings window opened from the real main window: the settings button reloads
// ft8ctrl.yaml first, a Save restarts a running station on the new port, the manual update check
// and the diagnostic go through the program's own wiring, and every control of the main,
// settings and help windows can be found and driven by a screen reader.

#include "support/qt_environment.hpp"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "app/app_fixture.hpp"
#include "commander/engine_config.hpp"
#include "commander/targeting.hpp"
#include "fake_desktop.hpp"
#include "services_standin.hpp"
#include "settings/app_settings.hpp"
#include "support/udp_peer.hpp"
#include "support/wsjtx_messages.hpp"
#include "ui/help_window.hpp"
#include "ui/searchable_check_list.hpp"
#include "ui/settings/settings_window.hpp"

namespace corvath::app::testing {
namespace {

using corvath::testing::free_udp_port;
using corvath::testing::udp_port_bindable;
using ui::SettingsWindow;

class SettingsFromMainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    station = std::make_unique<Station>();
    port = free_udp_port();
    ASSERT_TRUE(settings::set_udp_port(static_cast<std::int64_t>(port)));
    ASSERT_GT(services.start(0), 0);
  }
  void TearDown() override {
    services.release_slow();
    app.reset();
    pump();
    station.reset();
  }
  ui::MainWindowOptions options() {
    ui::MainWindowOptions o = test_options(rec, services.base_url(), clock);
    o.message_box = boxes.seam();
    o.open_file = [this](const fs::path& p) { opened.push_back(p); };
    return o;
  }
  void make(ui::MainWindowOptions o) {
    app = std::make_unique<ui::MainWindow>(std::move(o));
    pump();
  }
  SettingsWindow* click_settings() {
    app->btn_settings()->click();
    pump();
    const auto w = app->findChildren<SettingsWindow*>();
    return w.size() == 1 ? w.front() : nullptr;
  }

  std::unique_ptr<Station> station;
  std::uint16_t port = 0;
  standins::ServicesStandin services;
  Recorder rec;
  ui::BoxRecorder boxes;
  std::vector<fs::path> opened;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::unique_ptr<ui::MainWindow> app;
};

TEST_F(SettingsFromMainWindow, ButtonReloadsTheFileAndSaveRestartsTheRunOnTheNewPort) {
  make(options());
  app->start_run();
  ASSERT_TRUE(pump_until([&] { return rec.has("🚀 Starting Corvath Lumora..."); })) << dump(rec);
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  EXPECT_FALSE(udp_port_bindable(port));
  // Changed on disk behind the program's back: the window shows the file, not the old copy.
  const fs::path yaml = commander::app_paths().FT8_CONFIG;
  auto on_disk = commander::load_ft8_config(yaml);
  commander::set_tx_power(on_disk, 77);
  ASSERT_TRUE(commander::save_ft8_config(yaml, on_disk));
  SettingsWindow* w = click_settings();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->entry_tx_power()->text().toStdString(), "77");
  const std::uint16_t new_port = free_udp_port();
  w->entry_udp_port()->setText(QString::number(new_port));
  w->entry_tx_power()->setText("88");
  rec.clear();
  w->btn_save()->click();
  pump();
  EXPECT_TRUE(app->findChildren<SettingsWindow*>().empty());
  EXPECT_EQ(rec.index_of("⚙ Save clicked, persisting…"), 0) << dump(rec);
  EXPECT_LT(rec.index_of("⚙ Save clicked, persisting…"), rec.index_of("⚙ Settings saved"));
  EXPECT_LT(rec.index_of("⚙ Settings saved"), rec.index_of("♻ Applying new settings — restarting engine..."));
  EXPECT_EQ(commander::get_tx_power(app->config()), 88);
  EXPECT_EQ(settings::get_udp_port(), new_port);
  ASSERT_TRUE(clock->wait_for_sleepers(3));
  ASSERT_TRUE(advance_until(*clock, [&] { return app->running(); }));
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("📡 UDP proxy listening on 127.0.0.1:" + std::to_string(new_port)); }))
      << dump(rec);
  EXPECT_FALSE(udp_port_bindable(new_port));
  EXPECT_TRUE(pump_until([&] { return udp_port_bindable(port); })) << "the old port is free again";
}

TEST_F(SettingsFromMainWindow, AForwardingTargetAddedWhileRunningGetsTheEngineTrafficAfterTheRestart) {
  make(options());
  app->start_run();
  ASSERT_TRUE(pump_until([&] { return rec.has("🚀 Starting Corvath Lumora..."); })) << dump(rec);
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  corvath::testing::UdpPeer gridtracker;
  SettingsWindow* w = click_settings();
  ASSERT_NE(w, nullptr);
  w->entry_udp_forward()->setText(QString::fromStdString(gridtracker.endpoint().to_string()));
  w->btn_add_forward()->click();
  ASSERT_TRUE(boxes.boxes().empty()) << boxes.boxes()[0].text;
  w->btn_save()->click();
  pump();
  ASSERT_TRUE(clock->wait_for_sleepers(3));
  ASSERT_TRUE(advance_until(*clock, [&] { return app->running(); }));
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("📡 Also forwarding the engine's datagrams to " +
                                                     gridtracker.endpoint().to_string()); }))
      << dump(rec);
  corvath::testing::UdpPeer engine;
  const auto hb = corvath::testing::wsjtx::encode_heartbeat({.id = "WSJT-X"});
  ASSERT_TRUE(engine.send(hb, port));
  const auto got = gridtracker.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, hb);
}

TEST_F(SettingsFromMainWindow, ManualUpdateCheckAgainstTheFeed) {
  make(options());
  services.set_update_feed("1.0.78", services.base_url() + "/download", "Faster decoding");
  SettingsWindow* w = click_settings();
  ASSERT_NE(w, nullptr);
  w->btn_check_updates()->click();
  ASSERT_TRUE(pump_until([&] { return !boxes.boxes().empty(); }));
  EXPECT_EQ(boxes.boxes()[0].title, "Update available");
  EXPECT_EQ(boxes.boxes()[0].text,
            "Corvath Lumora v1.0.78 is available.\n\nFaster decoding\n\nClick OK to open the download page.");
  EXPECT_EQ(rec.urls(), std::vector<std::string>{services.base_url() + "/download"});
  services.set_update_feed("1.0.77");
  w->btn_check_updates()->click();
  ASSERT_TRUE(pump_until([&] { return boxes.boxes().size() == 2; }));
  EXPECT_EQ(boxes.boxes()[1].title, "No update available");
  EXPECT_EQ(boxes.boxes()[1].text, "You're running the latest version (v1.0.77).");
}

TEST_F(SettingsFromMainWindow, ManualUpdateCheckShowsAReleaseWhoseBannerWasDismissed) {
  ASSERT_TRUE(settings::set_dismissed_update("1.0.78"));
  make(options());
  services.set_update_feed("1.0.78", services.base_url() + "/download", "Faster decoding");
  SettingsWindow* w = click_settings();
  ASSERT_NE(w, nullptr);
  w->btn_check_updates()->click();
  ASSERT_TRUE(pump_until([&] { return !boxes.boxes().empty(); }));
  EXPECT_EQ(boxes.boxes()[0].title, "Update available");
  EXPECT_EQ(boxes.boxes()[0].text,
            "Corvath Lumora v1.0.78 is available.\n\nFaster decoding\n\nClick OK to open the download page.");
  EXPECT_EQ(settings::get_dismissed_update(), "1.0.78") << "the launch check stays quiet about it";
}

TEST_F(SettingsFromMainWindow, ClosingBothWindowsWhileACheckIsInFlightShowsNoBox) {
  make(options());
  services.set_slow_delay(std::chrono::seconds{60});
  services.set_fault(standins::Service::update, standins::Fault::slow);
  SettingsWindow* w = click_settings();
  ASSERT_NE(w, nullptr);
  w->btn_check_updates()->click();
  ASSERT_TRUE(services.wait_for(standins::Service::update, 1));
  app->close();
  app.reset();
  services.release_slow();
  pump_until([] { return false; }, 300ms);
  EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(SettingsFromMainWindow, DiagnosticWritesTheFileAndOffersToOpenIt) {
  auto desk = desktop::fake::FakeDesktop::create(clock);
  ui::MainWindowOptions o = options();
  o.desktop = desk->backend(true, true);
  make(std::move(o));
  SettingsWindow* w = click_settings();
  ASSERT_NE(w, nullptr);
  boxes.answer_next(true);
  w->btn_diagnostic()->click();
  ASSERT_TRUE(advance_until(*clock, [&] { return !boxes.boxes().empty(); }));
  const fs::path file = commander::app_paths().USER_DATA_DIR / "wsjtx_uia_tree.txt";
  const auto b = boxes.boxes()[0];
  EXPECT_EQ(b.kind, ui::BoxKind::question);
  EXPECT_EQ(b.title, "Diagnostic saved");
  EXPECT_EQ(b.text, "Saved 1 controls to:\n" + file.string() + "\n\nOpen the file now?");
  EXPECT_TRUE(fs::is_regular_file(file));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], file);
}

TEST_F(SettingsFromMainWindow, IconAndLogoMadeByTheBuildAreShown) {
  const fs::path built = corvath::testing::binary_dir();
  if (!fs::exists(built / "ft8dunmarrow.ico")) GTEST_SKIP() << "this build made no icon (rsvg-convert, icotool)";
  for (const char* name : {"ft8dunmarrow.ico", "ft8dunmarrow_256.png"})
    fs::copy_file(built / name, station->install_dir() / name);
  make(options());
  EXPECT_FALSE(app->windowIcon().isNull());
  EXPECT_FALSE(app->windowIcon().availableSizes().isEmpty()) << "Qt reads the ICO";
  auto* logo = app->findChild<QLabel*>("logo");
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->pixmap().size(), QSize(32, 32));
  SettingsWindow* w = click_settings();
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->windowIcon().isNull());
}

// ---------------------------------------------------------------- accessibility

bool is_control(QWidget* w) {
  return qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) ||
         qobject_cast<QAbstractItemView*>(w) || qobject_cast<QPlainTextEdit*>(w);
}
std::string accessible_name(QWidget* w) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  return a ? a->text(QAccessible::Name).toStdString() : std::string();
}
bool has_letter(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return std::isalpha(c); });
}
// Every control under `root` that a screen reader cannot name.
std::vector<std::string> unnamed(QWidget* root) {
  std::vector<std::string> out;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!is_control(w)) continue;
    if (!has_letter(accessible_name(w)))
      out.push_back(std::string(w->metaObject()->className()) + " '" + w->objectName().toStdString() + "' named '" +
                    accessible_name(w) + "'");
  }
  return out;
}

TEST_F(SettingsFromMainWindow, EveryControlOfTheThreeWindowsHasAName) {
  make(options());
  EXPECT_EQ(unnamed(app.get()), std::vector<std::string>{});
  EXPECT_EQ(accessible_name(app->btn_settings()), "Settings");
  EXPECT_EQ(accessible_name(app->btn_help()), "Help");
  EXPECT_EQ(accessible_name(app->engine_dot()), "Engine presence");
  EXPECT_EQ(accessible_name(app->feed()), "Live Activity");
  auto* help = ui::show_help_window(app.get());
  EXPECT_EQ(unnamed(help), std::vector<std::string>{});
  help->close();
  settings::set_qrz_api_key("AB12-CD34-EF56-7890");
  SettingsWindow* w = click_settings();
  ASSERT_NE(w, nullptr);
  // Every mode panel, one after the other.
  for (const auto& m : commander::SELECTOR_MODES) {
    ASSERT_TRUE(w->set_mode_label(QString::fromUtf8(m.label.data(), static_cast<int>(m.label.size()))));
    EXPECT_EQ(unnamed(w), std::vector<std::string>{}) << m.label;
  }
  EXPECT_EQ(accessible_name(w->entry_tx_power()), "TX Power");
  EXPECT_EQ(accessible_name(w->entry_qrz_key()), "QRZ API key");
  // The stored key is not read out: the entry's value is the mask.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(w->entry_qrz_key())->text(QAccessible::Value).toStdString(),
            SettingsWindow::QRZ_KEY_MASK);
  w->set_mode_label("Only call specific countries");
  EXPECT_EQ(accessible_name(w->var_countries()->search()), "Search countries");
}

TEST_F(SettingsFromMainWindow, TheWindowCanBeDrivenThroughAccessibilityActions) {
  make(options());
  SettingsWindow* w = click_settings();
  ASSERT_NE(w, nullptr);
  QPointer<SettingsWindow> alive = w;
  // Type into a field and press Save the way an assistive technology does.
  QAccessibleInterface* comment = QAccessible::queryAccessibleInterface(w->entry_comment());
  ASSERT_NE(comment, nullptr);
  ASSERT_NE(comment->editableTextInterface(), nullptr);
  comment->editableTextInterface()->insertText(0, QString::fromUtf8("73 from a screen reader"));
  QAccessibleInterface* save = QAccessible::queryAccessibleInterface(w->btn_save());
  ASSERT_NE(save->actionInterface(), nullptr);
  EXPECT_EQ(save->text(QAccessible::Name).toStdString(), "Save");
  save->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  // The press is an animated click: it lands once its short timer runs.
  EXPECT_TRUE(pump_until([&] { return !alive; }));
  EXPECT_EQ(settings::get_user_comment(), "73 from a screen reader");
}

}  // namespace
}  // namespace corvath::app::testing
