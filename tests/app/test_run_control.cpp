// START and STOP: the start order and its undo paths, the stop order, the UDP health check with
// Retry, the CQ button, saved settings and closing. Real sockets, a real FT8Commander child (a
// script of our own in the installation folder) and a manual clock for the health check.

#include <QCheckBox>
#include <QScrollBar>

#include "app_fixture.hpp"
#include "app/app_core.hpp"
#include "commander/commander_process.hpp"
#include "platform/child_process.hpp"
#include "reporting/qrz_submitter.hpp"
#include "reporting/wavelog_submitter.hpp"
#include "desktop/desktop_setup.hpp"
#include "fake_desktop.hpp"
#include "services_standin.hpp"
#include "platform/user_paths.hpp"
#include "settings/app_settings.hpp"
#include "platform/udp_socket.hpp"
#include "support/udp_peer.hpp"
#include "support/wsjtx_messages.hpp"

namespace corvath::app::testing {
namespace {

using corvath::testing::free_udp_port;
using corvath::testing::udp_port_bindable;
using corvath::testing::UdpPeer;
namespace wsjtx = corvath::testing::wsjtx;

class RunControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    station = std::make_unique<Station>();
    // A port of our own, so parallel test runs never meet on 2237.
    port = free_udp_port();
    ASSERT_TRUE(settings::set_udp_port(static_cast<std::int64_t>(port)));
  }
  void TearDown() override {
    app.reset();
    station.reset();
  }
  void make(ui::MainWindowOptions o) {
    app = std::make_unique<ui::MainWindow>(std::move(o));
    pump();
  }
  void make() { make(test_options(rec, corvath::standins::refused_base_url(), clock)); }
  std::string custom_binding_line() const {
    return "⚙ Using custom UDP binding: 127.0.0.1:" + std::to_string(port) + " (default is 127.0.0.1:2237)";
  }
  std::string health_banner() const {
    return "⚠ WSJT-X is not sending UDP packets to Corvath.\n  Open WSJT-X → File → Settings → Reporting tab\n"
           "  Enable UDP Server: 127.0.0.1   Port: 2237";
  }
  // A datagram from the engine; returns once the proxy has counted it (its first-seen notice).
  void send_heartbeat() {
    UdpPeer engine;
    ASSERT_TRUE(engine.send(wsjtx::encode_heartbeat({}), port));
    ASSERT_TRUE(pump_until([&] { return rec.has("📥 First Heartbeat packet received from WSJT-X"); }));
  }
  // Waits until the health check's poller and the proxy's watchdog both sleep on the clock, so
  // the next advance is seen by the poller (and not slipped in between its look and its sleep).
  void settle() { ASSERT_TRUE(clock->wait_for_sleepers(2)); }
  // After a stop: lets the stopped proxy's watchdog see the stop and end, so that the sleepers
  // counted later are only those of the new run.
  void retire_sleepers() {
    ASSERT_TRUE(pump_until([&] {
      if (clock->sleepers() == 0) return true;
      clock->advance(std::chrono::seconds{2});
      return false;
    }));
  }
  // Moves the clock on in small steps until `cond` holds: a poller that read the time just before
  // an advance and went to sleep just after it is woken by the next step.
  bool advance_until(const std::function<bool()>& cond) { return testing::advance_until(*clock, cond); }

  std::unique_ptr<Station> station;
  std::uint16_t port = 0;
  Recorder rec;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::unique_ptr<ui::MainWindow> app;
};

TEST_F(RunControlTest, StartRunsInOrderAndStopUndoesEverything) {
  make();
  rec.clear();
  app->btn_start()->click();
  ASSERT_TRUE(app->running());
  EXPECT_EQ(text(app->btn_start()), "⏹  STOP");
  EXPECT_EQ(bg(app->btn_start()), RED);
  EXPECT_EQ(app->btn_start()->property("hover_bg").toString().toStdString(), "#dc2626");
  ASSERT_TRUE(pump_until([&] { return rec.has("🔍 Verifying WSJT-X UDP (10s)..."); }));

  const int binding = rec.index_of(custom_binding_line());
  const int listening = rec.index_of("📡 UDP proxy listening on 127.0.0.1:" + std::to_string(port) +
                                     " → forwarding to FT8 engine on " +
                                     std::to_string(test_options(rec, "").ft8commander_port));
  const int starting = rec.index_of("🚀 Starting Corvath Lumora...");
  const int verifying = rec.index_of("🔍 Verifying WSJT-X UDP (10s)...");
  EXPECT_LE(0, binding);
  EXPECT_LT(binding, listening);
  EXPECT_LT(listening, starting);
  EXPECT_LT(starting, verifying);
  EXPECT_FALSE(rec.has_prefix("⚠ Could not set ft8ctrl.yaml wsjt_port"));
  EXPECT_FALSE(udp_port_bindable(port));

  // FT8Commander runs: its "running" line reaches the feed and the status line.
  ASSERT_TRUE(pump_until([&] { return rec.has("🚀 Listening for WSJT-X — ready to make contacts"); }));
  EXPECT_EQ(rec.tag_of("🚀 Listening for WSJT-X — ready to make contacts"), "status");
  EXPECT_EQ(text(app->lbl_status()), "🚀  Listening for WSJT-X");

  app->btn_start()->click();
  EXPECT_FALSE(app->running());
  EXPECT_EQ(text(app->btn_start()), "▶  START");
  EXPECT_EQ(bg(app->btn_start()), GREEN);
  EXPECT_EQ(text(app->lbl_status()), "⏸  Stopped");
  ASSERT_TRUE(pump_until([&] { return rec.has("Stopped"); }));
  EXPECT_EQ(rec.tag_of("Stopped"), "status");
  // The stop is not an unexpected end, and the port is free again.
  EXPECT_FALSE(rec.has("❌ FT8 engine stopped unexpectedly"));
  EXPECT_TRUE(pump_until([&] { return udp_port_bindable(port); }));

  // A run can be started again (the tests never bind the default port 2237, which a station
  // or another test on this machine may hold).
  rec.clear();
  app->start_run();
  EXPECT_TRUE(app->running());
  ASSERT_TRUE(pump_until([&] { return rec.has("🚀 Starting Corvath Lumora..."); }));
  app->stop_run();
}

TEST_F(RunControlTest, PortInUseGivesTheProxysMessageAndNoRun) {
  UdpPeer squatter(port);
  make();
  rec.clear();
  app->btn_start()->click();
  EXPECT_FALSE(app->running());
  EXPECT_EQ(text(app->btn_start()), "▶  START");
  ASSERT_TRUE(pump_until([&] { return rec.has("❌ Failed to start UDP proxy"); }));
  const std::string in_use = "❌ Port " + std::to_string(port) +
                             " is already in use. The usual culprits are JTAlert, GridTracker, or another copy of "
                             "Corvath. Close them and try again — or change the port in ⚙ Settings → Advanced.";
  EXPECT_EQ(rec.tag_of(in_use), "error");
  EXPECT_EQ(rec.tag_of("❌ Failed to start UDP proxy"), "error");
  EXPECT_LT(rec.index_of(in_use), rec.index_of("❌ Failed to start UDP proxy"));
  EXPECT_FALSE(rec.has("🚀 Starting Corvath Lumora..."));
  EXPECT_FALSE(rec.has_prefix("🔍 Verifying"));
  EXPECT_TRUE(rec.boxes().empty());
  // With the port free, the next START works.
  squatter.socket().close();
  app->start_run();
  EXPECT_TRUE(app->running());
}

// A start that fails, at the proxy or at FT8Commander's launch, leaves no auto-clicker behind: a
// Log QSO pop-up that comes up afterwards is not touched.
TEST_F(RunControlTest, FailedStartLeavesNoAutoClickerRunning) {
  auto squatter = std::make_unique<UdpPeer>(port);
  auto desk = desktop::fake::FakeDesktop::create(clock);
  auto o = test_options(rec, corvath::standins::refused_base_url(), clock);
  o.desktop = desk->backend(true, true);
  make(std::move(o));
  for (const std::string cause : {"port_in_use", "ft8commander_missing"}) {
    SCOPED_TRACE(cause);
    rec.clear();
    if (cause == "ft8commander_missing") {
      squatter.reset();
      fs::remove(station->paths().FT8_SCRIPT);
    }
    app->start_run();
    EXPECT_FALSE(app->running());
    const std::string failed = cause == "port_in_use" ? "❌ Failed to start UDP proxy" : "";
    if (!failed.empty()) {
      ASSERT_TRUE(pump_until([&] { return rec.has(failed); }));
      EXPECT_LT(rec.index_of("🖱️ Auto-clicker active"), rec.index_of(failed));
    } else {
      ASSERT_EQ(rec.boxes().size(), 1u);
      EXPECT_EQ(rec.boxes()[0].title, "FT8 engine not found");
      ASSERT_TRUE(pump_until([&] { return rec.has("🖱️ Auto-clicker active"); }));
    }
    desktop::fake::PopupSpec spec;
    spec.closes_on_invoke = true;
    const desktop::fake::Popup popup = desk->add_log_qso_popup(spec);
    desk->clear_actions();
    for (int i = 0; i < 30; ++i) {
      clock->advance(std::chrono::milliseconds{100});
      pump();
    }
    EXPECT_TRUE(desk->exists(popup.hwnd));
    EXPECT_TRUE(desk->action_texts().empty());
    EXPECT_FALSE(rec.has_prefix("✅ Log QSO auto-confirmed"));
    desk->close_window(popup.hwnd);
  }
}

TEST_F(RunControlTest, MissingFT8CommanderShowsTheBoxAndUndoesTheStart) {
  make();
  fs::remove(station->paths().FT8_SCRIPT);
  rec.clear();
  app->btn_start()->click();
  EXPECT_FALSE(app->running());
  EXPECT_EQ(text(app->btn_start()), "▶  START");
  auto boxes = rec.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, MessageKind::error);
  EXPECT_EQ(boxes[0].title, "FT8 engine not found");
  EXPECT_EQ(boxes[0].body, commander::script_not_found_text(station->paths().FT8_SCRIPT));
  // The proxy was started, then stopped and released.
  EXPECT_TRUE(pump_until([&] { return udp_port_bindable(port); }));
  pump();
  EXPECT_FALSE(rec.has("🚀 Starting Corvath Lumora..."));
  EXPECT_FALSE(rec.has_prefix("🔍 Verifying"));
}

TEST_F(RunControlTest, HealthCheckConfirmsFailsAndRetries) {
  make();
  // Success: a datagram from the engine within the window.
  app->start_run();
  ASSERT_TRUE(pump_until([&] { return rec.has("🔍 Verifying WSJT-X UDP (10s)..."); }));
  send_heartbeat();
  ASSERT_TRUE(advance_until([&] { return rec.has("✅ WSJT-X UDP confirmed"); }));
  EXPECT_EQ(rec.tag_of("✅ WSJT-X UDP confirmed"), "status");
  EXPECT_TRUE(app->banner()->isHidden());
  app->stop_run();
  retire_sleepers();

  // Failure: nothing for 10 s of clock time.
  rec.clear();
  app->start_run();
  ASSERT_TRUE(pump_until([&] { return rec.has("🔍 Verifying WSJT-X UDP (10s)..."); }));
  settle();
  clock->advance(std::chrono::milliseconds{9500});
  settle();
  pump();
  EXPECT_FALSE(rec.has_prefix("❌ WSJT-X UDP not working"));
  const std::string failed = "❌ WSJT-X UDP not working: No WSJT-X UDP packets received within 10s";
  ASSERT_TRUE(advance_until([&] { return rec.has(failed); })) << dump(rec);
  EXPECT_EQ(rec.tag_of(failed), "error");
  ASSERT_FALSE(app->banner()->isHidden());
  EXPECT_EQ(text(app->banner_label()), health_banner());
  EXPECT_EQ(bg(app->banner()->findChild<QFrame*>("message_banner_frame")), YELLOW);
  EXPECT_FALSE(app->btn_retry()->isHidden());
  EXPECT_TRUE(app->running());  // the run stays active

  // Retry with the engine still silent: hidden at once, the same banner again after 10 s.
  rec.clear();
  app->btn_retry()->click();
  EXPECT_TRUE(app->banner()->isHidden());
  ASSERT_TRUE(pump_until([&] { return rec.has("🔍 Verifying WSJT-X UDP (10s)..."); }));
  settle();
  clock->advance(std::chrono::seconds{9});
  pump();
  EXPECT_FALSE(rec.has(failed));
  ASSERT_TRUE(advance_until([&] { return rec.has(failed); }));
  EXPECT_FALSE(app->banner()->isHidden());

  // Retry, then the engine speaks: confirmed and the banner goes.
  rec.clear();
  app->btn_retry()->click();
  ASSERT_TRUE(pump_until([&] { return rec.has("🔍 Verifying WSJT-X UDP (10s)..."); }));
  send_heartbeat();
  ASSERT_TRUE(advance_until([&] { return rec.has("✅ WSJT-X UDP confirmed"); }));
  EXPECT_TRUE(app->banner()->isHidden());
}

// The engine program can change while the check runs (JTDX started in place of WSJT-X): the line
// and the banner name the engine known at the result, the reason the one the check began with.
TEST_F(RunControlTest, HealthCheckFailureNamesTheEngineOfNowAndTheReasonOfItsStart) {
  auto desk = desktop::fake::FakeDesktop::create(clock);
  auto o = test_options(rec, corvath::standins::refused_base_url(), clock);
  o.desktop = desk->backend(true, true);
  o.start_presence_monitor = true;
  make(std::move(o));
  app->chk_autoclicker()->setChecked(false);
  app->start_run();
  ASSERT_TRUE(pump_until([&] { return rec.has("🔍 Verifying WSJT-X UDP (10s)..."); }));
  desktop::fake::EngineSpec jtdx;
  jtdx.title = "JTDX  by HF community   v2.2.159";
  desk->add_engine_main_window(jtdx);
  ASSERT_TRUE(advance_until([&] { return text(app->lbl_engine()) == "JTDX: connected"; })) << text(app->lbl_engine());
  const std::string failed = "❌ JTDX UDP not working: No WSJT-X UDP packets received within 10s";
  ASSERT_TRUE(advance_until([&] { return rec.has(failed); })) << dump(rec);
  EXPECT_EQ(text(app->banner_label()),
            "⚠ JTDX is not sending UDP packets to Corvath.\n  Open JTDX → File → Settings → Reporting tab\n"
            "  Enable UDP Server: 127.0.0.1   Port: 2237");
  app->stop_run();
}

// Only a binding that differs from 127.0.0.1:2237 is announced, with the values in use. The default
// port is held here for the whole case, so the start stops at the proxy and this test never takes
// the port a station on this machine may use.
TEST_F(RunControlTest, OnlyACustomBindingIsAnnouncedWithItsValues) {
  {
    platform::UdpSocket holder;
    platform::SocketError err;
    (void)(holder.open(err) && holder.bind("127.0.0.1", settings::DEFAULT_WSJTX_UDP_PORT, err));  // or someone has it
    ASSERT_TRUE(settings::set_udp_port(settings::DEFAULT_WSJTX_UDP_PORT));
    make();
    rec.clear();
    app->start_run();
    ASSERT_TRUE(pump_until([&] { return rec.has("❌ Failed to start UDP proxy"); })) << dump(rec);
    EXPECT_FALSE(rec.has_prefix("⚙ Using custom UDP binding")) << dump(rec);
    app.reset();
  }
  ASSERT_TRUE(settings::set_udp_port(static_cast<std::int64_t>(port)));
  ASSERT_TRUE(settings::set_udp_address("0.0.0.0"));
  make();
  rec.clear();
  app->start_run();
  ASSERT_TRUE(app->running());
  ASSERT_TRUE(pump_until([&] { return rec.has("🚀 Starting Corvath Lumora..."); }));
  const std::string line =
      "⚙ Using custom UDP binding: 0.0.0.0:" + std::to_string(port) + " (default is 127.0.0.1:2237)";
  EXPECT_EQ(rec.count(line), 1) << dump(rec);
  EXPECT_EQ(rec.tag_of(line), "status");
  app->stop_run();
}

TEST_F(RunControlTest, AutoClickerOnlyWhenTicked) {
  auto desk = desktop::fake::FakeDesktop::create(clock);
  auto o = test_options(rec, corvath::standins::refused_base_url(), clock);
  o.desktop = desk->backend(true, true);
  make(std::move(o));
  rec.clear();
  app->start_run();
  ASSERT_TRUE(pump_until([&] { return rec.has("🚀 Starting Corvath Lumora..."); }));
  EXPECT_TRUE(rec.has("🖱️ Auto-clicker active"));
  app->stop_run();

  rec.clear();
  app->chk_autoclicker()->setChecked(false);
  app->start_run();
  ASSERT_TRUE(pump_until([&] { return rec.has("🚀 Starting Corvath Lumora..."); }));
  for (const auto& l : rec.lines()) EXPECT_EQ(l.message.find("Auto-clicker"), std::string::npos) << l.message;
}

TEST_F(RunControlTest, CQButton) {
  // Before START: the box, and the button stays OFF.
  make();
  app->btn_cq()->click();
  auto boxes = rec.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, MessageKind::warning);
  EXPECT_EQ(boxes[0].title, "Corvath not started");
  EXPECT_EQ(boxes[0].body,
            "Press ▶ START first so Corvath is proxying WSJT-X traffic.\n\nCQ calling coordinates with the running "
            "engine — it doesn't make sense to call CQ without the rest of Corvath being active.");
  EXPECT_EQ(text(app->btn_cq()), "📢  CQ when idle: OFF");

  // Running, without UI Automation: the other box.
  rec.clear();
  app->start_run();
  app->btn_cq()->click();
  boxes = rec.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, MessageKind::error);
  // The platform's own words (on Linux they name the accessibility bus; both forms are held by the
  // desktop tests).
  const desktop::SetupBox expected = desktop::cq_unavailable_box(*desktop::desktop_backend(), "WSJT-X");
  EXPECT_EQ(boxes[0].title, expected.title);
  EXPECT_EQ(boxes[0].body, expected.body);
  EXPECT_EQ(text(app->btn_cq()), "📢  CQ when idle: OFF");
  app->stop_run();
  app.reset();

  // With UI Automation: ON, OFF, and a stop turns it OFF.
  rec.clear();
  auto desk = desktop::fake::FakeDesktop::create(clock);
  desk->add_engine_main_window();
  auto o = test_options(rec, corvath::standins::refused_base_url(), clock);
  o.desktop = desk->backend(true, true);
  make(std::move(o));
  app->chk_autoclicker()->setChecked(false);
  app->start_run();
  app->btn_cq()->click();
  EXPECT_TRUE(rec.boxes().empty());
  EXPECT_EQ(text(app->btn_cq()), "📢  CQ when idle: ON");
  EXPECT_EQ(bg(app->btn_cq()), GREEN);
  app->btn_cq()->click();
  EXPECT_EQ(text(app->btn_cq()), "📢  CQ when idle: OFF");
  app->btn_cq()->click();
  EXPECT_EQ(text(app->btn_cq()), "📢  CQ when idle: ON");
  app->stop_run();
  EXPECT_EQ(text(app->btn_cq()), "📢  CQ when idle: OFF");
  EXPECT_EQ(bg(app->btn_cq()), PANEL);
  // A new start leaves it off.
  app->start_run();
  EXPECT_EQ(text(app->btn_cq()), "📢  CQ when idle: OFF");
}

TEST_F(RunControlTest, SettingsSavedWhileRunningRestartsTheRun) {
  make();
  app->start_run();
  ASSERT_TRUE(pump_until([&] { return rec.has("🚀 Starting Corvath Lumora..."); }));
  // Health check poller and watchdog asleep; the delayed start will be the third sleeper.
  settle();
  rec.clear();
  app->on_settings_saved(/*udp_changed=*/true);
  EXPECT_FALSE(app->running());
  ASSERT_TRUE(pump_until([&] { return rec.has("Stopped"); }));
  const int saved = rec.index_of("⚙ Settings saved");
  const int applying = rec.index_of("♻ Applying new settings — restarting engine...");
  EXPECT_LE(0, saved);
  EXPECT_LT(saved, applying);
  EXPECT_LT(applying, rec.index_of("Stopped"));
  EXPECT_FALSE(rec.has_prefix("⚙ New UDP settings"));
  // The new start comes 600 ms later.
  ASSERT_TRUE(clock->wait_for_sleepers(3));
  clock->advance(std::chrono::milliseconds{599});
  pump();
  EXPECT_FALSE(app->running());
  ASSERT_TRUE(advance_until([&] { return app->running(); }));
  EXPECT_TRUE(pump_until([&] { return rec.has("🚀 Starting Corvath Lumora..."); }));
  EXPECT_EQ(text(app->btn_cq()), "📢  CQ when idle: OFF");
  // The check of the stopped run was not cancelled: the new proxy's first datagram ends it with
  // success, as it ends the new run's own check.
  send_heartbeat();
  ASSERT_TRUE(advance_until([&] { return rec.count("✅ WSJT-X UDP confirmed") == 2; })) << dump(rec);
  EXPECT_FALSE(rec.has_prefix("❌ WSJT-X UDP not working"));
}

// The start that follows saved settings is cancelled by what happens in its 600 ms: closing the
// window (nothing may start after the close), or the operator's own START and STOP.
TEST_F(RunControlTest, RestartAfterSavedSettingsIsCancelledByCloseOrStop) {
  for (const std::string how : {"close", "start_stop"}) {
    SCOPED_TRACE(how);
    app.reset();
    clock = std::make_shared<platform::ManualClock>();
    make();
    app->show();
    app->start_run();
    ASSERT_TRUE(pump_until([&] { return rec.has("🚀 Starting Corvath Lumora..."); }));
    settle();
    app->on_settings_saved(false);
    ASSERT_TRUE(pump_until([&] { return rec.has("Stopped"); }));
    ASSERT_TRUE(clock->wait_for_sleepers(3));  // health check, watchdog, the delayed start
    if (how == "close") {
      app->close();
    } else {
      app->start_run();
      ASSERT_TRUE(app->running());
      app->stop_run();
    }
    pump();  // the lines of what was just done
    rec.clear();
    // The stopped run's health check runs on to its deadline, 10 s on, and its line is posted long
    // after the delayed start would have been: once it is in the feed, that start has had its turn.
    ASSERT_TRUE(advance_until([&] { return rec.has_prefix("❌ WSJT-X UDP not working"); })) << dump(rec);
    pump();
    EXPECT_FALSE(app->running());
    EXPECT_FALSE(rec.has("🚀 Starting Corvath Lumora...")) << dump(rec);
    EXPECT_TRUE(pump_until([&] { return udp_port_bindable(port); })) << "no proxy of a new run";
  }
}

// Before every run FT8Commander's port is written into ft8ctrl.yaml; when that cannot be done the
// run starts anyway, with a line that names the file's problem.
TEST_F(RunControlTest, StartWritesFT8CommandersPortAndGoesOnWhenItCannot) {
  make();
  const int ft8_port = test_options(rec, "").ft8commander_port;
  app->start_run();
  ASSERT_TRUE(app->running());
  EXPECT_NE(corvath::testing::read_file(station->paths().FT8_CONFIG).find("  wsjt_port: " + std::to_string(ft8_port) +
                                                                                std::string(commander::platform_line_break())),
            std::string::npos);
  app->stop_run();
  ASSERT_TRUE(pump_until([&] { return udp_port_bindable(port); }));

  corvath::testing::write_file(station->paths().FT8_CONFIG, "ft8ctrl:\n  my_call: ''\n");
  rec.clear();
  app->start_run();
  EXPECT_TRUE(app->running());
  const std::string line = "⚠ Could not set ft8ctrl.yaml wsjt_port to " + std::to_string(ft8_port) + ": " +
                           platform::path_to_utf8(station->paths().FT8_CONFIG) + " has no wsjt_port line";
  ASSERT_TRUE(pump_until([&] { return rec.has("🚀 Starting Corvath Lumora..."); }));
  EXPECT_EQ(rec.tag_of(line), "warning") << dump(rec);
  EXPECT_EQ(corvath::testing::read_file(station->paths().FT8_CONFIG), "ft8ctrl:\n  my_call: ''\n");
}

// A launch the system refuses for another reason than a missing file (here: an interpreter that
// may not be run) is shown and undone like a missing FT8Commander.
TEST_F(RunControlTest, OtherLaunchFailureIsShownAndUndone) {
  make();
  const fs::path python = station->paths().BUNDLED_PYTHON;
  fs::remove(python);
  corvath::testing::write_file(python, "not a program");
  fs::permissions(python, fs::perms::owner_read | fs::perms::owner_write);
  rec.clear();
  app->start_run();
  EXPECT_FALSE(app->running());
  EXPECT_EQ(text(app->btn_start()), "▶  START");
  const auto boxes = rec.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, MessageKind::error);
  EXPECT_EQ(boxes[0].title, "FT8 engine not found");
  EXPECT_FALSE(boxes[0].body.empty());
  EXPECT_TRUE(pump_until([&] { return udp_port_bindable(port); }));
  pump();
  EXPECT_FALSE(rec.has("🚀 Starting Corvath Lumora..."));
}

TEST_F(RunControlTest, SettingsSavedWhileIdleAnnouncesANewBinding) {
  make();
  rec.clear();
  ASSERT_TRUE(settings::set_udp_address("0.0.0.0"));
  app->on_settings_saved(true);
  pump_until([&] { return rec.lines().size() >= 2; });
  EXPECT_EQ(rec.lines().at(0).message, "⚙ Settings saved");
  EXPECT_EQ(rec.lines().at(1).message,
            "⚙ New UDP settings will be used next time you click Start: 0.0.0.0:" + std::to_string(port));
  rec.clear();
  app->on_settings_saved(false);
  pump_until([&] { return !rec.lines().empty(); });
  pump();
  EXPECT_EQ(rec.lines().size(), 1u);
  EXPECT_FALSE(app->running());

  // The saved configuration's callsign is the operator's at once.
  EXPECT_EQ(text(app->lbl_operator()), "Operator: (waiting for WSJT-X)");
  commander::YamlValue cfg = app->config();
  commander::YamlValue* section = cfg.find("ft8ctrl");
  ASSERT_NE(section, nullptr);
  section->set("my_call", commander::YamlValue("K1ABC"));
  app->on_settings_saved(cfg, false);
  EXPECT_EQ(app->my_call(), "K1ABC");
  EXPECT_EQ(text(app->lbl_operator()), "Operator: K1ABC");
  EXPECT_EQ(fg(app->lbl_operator()), ACCENT);
}

// An FT8Commander that listens on `port` like the real one and says what it receives; each start
// is numbered (started_<n> in the user data folder), and number n ends with exit code 3 once the
// file exit_<n> appears there.
std::string numbered_commander_script(int port) {
  return "import os, select, socket, sys, time\n"
         "here = os.path.dirname(os.path.abspath(__file__))\n"
         "top = os.path.dirname(here)\n"
         "n = 0\n"
         "while os.path.exists(os.path.join(top, 'started_%d' % n)):\n"
         "    n += 1\n"
         "open(os.path.join(top, 'started_%d' % n), 'w').close()\n"
         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "s.bind(('127.0.0.1', " + std::to_string(port) + "))\n"
         "print('12:00:00 - ft8ctrl  411:MainThread - ft8ctl running, listening on 127.0.0.1', flush=True)\n"
         "print('engine %d up' % n, flush=True)\n"
         "while True:\n"
         "    r, _, _ = select.select([s], [], [], 0.02)\n"
         "    if r:\n"
         "        data, _ = s.recvfrom(65535)\n"
         "        print('engine %d got %d bytes' % (n, len(data)), flush=True)\n"
         "    if os.path.exists(os.path.join(top, 'exit_%d' % n)):\n"
         "        print('CRITICAL engine %d gave up' % n, flush=True)\n"
         "        sys.exit(3)\n";
}

class CommanderRestartTest : public RunControlTest {
 protected:
  void SetUp() override {
    RunControlTest::SetUp();
    station.reset();  // one station at a time: each owns LOCALAPPDATA and the install folder
    station = std::make_unique<Station>(numbered_commander_script(test_options(rec, "").ft8commander_port));
    ASSERT_TRUE(settings::set_udp_port(static_cast<std::int64_t>(port)));
  }
  // Starts a run whose health check is already confirmed, so its lines never come between.
  void start_confirmed() {
    make();
    app->start_run();
    ASSERT_TRUE(app->running());
    ASSERT_TRUE(pump_until([&] { return rec.has("engine 0 up"); })) << dump(rec);
    send_heartbeat();
    ASSERT_TRUE(advance_until([&] { return rec.has("✅ WSJT-X UDP confirmed"); }));
  }
  fs::path data_file(const std::string& name) const { return station->paths().USER_DATA_DIR / name; }
  void end_engine(int n) { corvath::testing::write_file(data_file("exit_" + std::to_string(n)), ""); }
  std::string restarted(int n) const {
    return "🔄 FT8 engine restarted after it stopped unexpectedly (" + std::to_string(n) + " of 3)";
  }
  std::int64_t commander_pid() const {
    std::lock_guard lock(app->core()->run_mutex);
    return app->core()->commander ? app->core()->commander->pid() : -1;
  }
};

// Killed during a run (as by a crash or the task manager): started again at once, and the relay
// goes on to the new one without START being pressed.
TEST_F(CommanderRestartTest, KilledDuringARunIsRestartedAtOnceAndTheRelayGoesOn) {
  start_confirmed();
  const std::int64_t pid = commander_pid();
  const auto started = platform::process_start_time(pid);
  ASSERT_TRUE(started);
  rec.clear();
  ASSERT_TRUE(platform::end_process_if_same(pid, *started));
  ASSERT_TRUE(pump_until([&] { return rec.has(restarted(1)); })) << dump(rec);
  ASSERT_TRUE(pump_until([&] { return rec.has("engine 1 up"); })) << dump(rec);
  // The end is said with how it came, before the restart. What the old FT8Commander printed just
  // before it ended may still come first (its output is read on its own thread).
  std::vector<FeedLine> lines;
  for (const auto& l : rec.lines())
    if (l.tag != "raw") lines.push_back(l);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].tag, "warning");
  EXPECT_EQ(lines[0].message.rfind("⚠ FT8 engine stopped unexpectedly (", 0), 0u) << dump(rec);
  EXPECT_NE(lines[0].message.find(") — restarting it"), std::string::npos) << dump(rec);
#ifndef _WIN32
  EXPECT_EQ(lines[0].message, "⚠ FT8 engine stopped unexpectedly (ended by signal 9) — restarting it");
#endif
  EXPECT_LT(rec.index_of(lines[0].message), rec.index_of(restarted(1)));
  EXPECT_EQ(rec.tag_of(restarted(1)), "status");
  EXPECT_TRUE(app->running());
  EXPECT_EQ(text(app->btn_start()), "⏹  STOP");
  EXPECT_FALSE(rec.has("❌ FT8 engine stopped unexpectedly"));
  EXPECT_FALSE(rec.has("Stopped"));
  // The engine's datagrams reach the new FT8Commander through the same proxy.
  UdpPeer engine;
  ASSERT_TRUE(engine.send(wsjtx::encode_heartbeat({}), port));
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("engine 1 got "); })) << dump(rec);
  wsjtx::QSOLoggedFields q;
  q.dx_call = "DL1XYZ";
  ASSERT_TRUE(engine.send(wsjtx::encode_qso_logged(q), port));
  ASSERT_TRUE(pump_until([&] { return text(app->lbl_contacts()) == "QSOs: 1"; })) << dump(rec);
  app->stop_run();
  EXPECT_FALSE(rec.has("❌ FT8 engine stopped unexpectedly"));
}

// Ending again and again: at once, then after 10 s, then after 30 s; the fourth end within ten
// minutes stops the run, with the lines FT8Commander printed last.
TEST_F(CommanderRestartTest, EndingFourTimesInTenMinutesStopsTheRunWithItsLastLines) {
  start_confirmed();
  end_engine(0);
  ASSERT_TRUE(pump_until([&] { return rec.has(restarted(1)) && rec.has("engine 1 up"); })) << dump(rec);
  EXPECT_TRUE(rec.has("⚠ FT8 engine stopped unexpectedly (exit code 3) — restarting it"));

  end_engine(1);
  ASSERT_TRUE(pump_until([&] { return rec.has("⚠ FT8 engine stopped unexpectedly (exit code 3) — restarting it in 10 s"); }))
      << dump(rec);
  clock->advance(std::chrono::seconds{5});
  pump();
  EXPECT_FALSE(rec.has(restarted(2))) << "restarted before its delay";
  EXPECT_FALSE(fs::exists(data_file("started_2")));
  ASSERT_TRUE(advance_until([&] { return rec.has(restarted(2)); })) << dump(rec);
  ASSERT_TRUE(pump_until([&] { return rec.has("engine 2 up"); })) << dump(rec);

  end_engine(2);
  ASSERT_TRUE(pump_until([&] { return rec.has("⚠ FT8 engine stopped unexpectedly (exit code 3) — restarting it in 30 s"); }))
      << dump(rec);
  clock->advance(std::chrono::seconds{20});
  pump();
  EXPECT_FALSE(rec.has(restarted(3))) << "restarted before its delay";
  ASSERT_TRUE(advance_until([&] { return rec.has(restarted(3)); })) << dump(rec);
  ASSERT_TRUE(pump_until([&] { return rec.has("engine 3 up"); })) << dump(rec);
  EXPECT_TRUE(app->running());

  end_engine(3);
  ASSERT_TRUE(pump_until([&] { return rec.has("Stopped"); })) << dump(rec);
  const int died = rec.index_of("❌ FT8 engine stopped unexpectedly");
  const std::string given_up = "❌ FT8 engine stopped 4 times within 10 minutes (last: exit code 3) — not restarted again";
  const int last = rec.index_of("❌ The FT8 engine's last lines:");
  EXPECT_EQ(rec.tag_of("❌ FT8 engine stopped unexpectedly"), "error");
  EXPECT_LE(0, died);
  EXPECT_LT(died, rec.index_of(given_up)) << dump(rec);
  EXPECT_LT(rec.index_of(given_up), last) << dump(rec);
  EXPECT_EQ(rec.index_of("    engine 3 up"), last + 2) << dump(rec);
  EXPECT_EQ(rec.index_of("    CRITICAL engine 3 gave up"), last + 3) << dump(rec);
  EXPECT_LT(last + 3, rec.index_of("Stopped"));
  EXPECT_EQ(rec.tag_of("    CRITICAL engine 3 gave up"), "error");
  EXPECT_FALSE(app->running());
  EXPECT_EQ(text(app->btn_start()), "▶  START");
  EXPECT_EQ(text(app->lbl_status()), "⏸  Stopped");
  EXPECT_FALSE(rec.has(restarted(4)));
  // No fifth start, however long one waits.
  for (int i = 0; i < 20; ++i) {
    clock->advance(std::chrono::seconds{10});
    pump();
  }
  EXPECT_FALSE(fs::exists(data_file("started_4")));
  EXPECT_TRUE(pump_until([&] { return udp_port_bindable(port); }));
}

// Ends ten minutes apart never use up the restarts: each is restarted at once.
TEST_F(CommanderRestartTest, EndsMoreThanTenMinutesApartAreEachRestartedAtOnce) {
  start_confirmed();
  for (int n = 0; n < 5; ++n) {
    SCOPED_TRACE(n);
    end_engine(n);
    ASSERT_TRUE(pump_until([&] { return rec.has("engine " + std::to_string(n + 1) + " up"); })) << dump(rec);
    clock->advance(std::chrono::minutes{10});
  }
  EXPECT_EQ(rec.count(restarted(1)), 5) << dump(rec);
  EXPECT_FALSE(rec.has_prefix("⚠ FT8 engine stopped unexpectedly (exit code 3) — restarting it in"));
  EXPECT_TRUE(app->running());
}

// A STOP while a restart waits for its delay: the run stays stopped.
TEST_F(CommanderRestartTest, StopDuringTheDelayCancelsTheRestart) {
  start_confirmed();
  end_engine(0);
  ASSERT_TRUE(pump_until([&] { return rec.has("engine 1 up"); })) << dump(rec);
  end_engine(1);
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("⚠ FT8 engine stopped unexpectedly (exit code 3) — restarting it in 10 s"); }));
  app->stop_run();
  for (int i = 0; i < 30; ++i) {
    clock->advance(std::chrono::seconds{1});
    pump();
  }
  EXPECT_FALSE(app->running());
  EXPECT_FALSE(rec.has(restarted(2)));
  EXPECT_FALSE(fs::exists(data_file("started_2")));
}

// The restart for the operator's callsign waits until the old FT8Commander's port is free: here
// its port is held by a process it started, which outlives it until the test lets it go (as the
// interpreter behind python.exe does under wine). Started at once, the new one could not listen.
TEST_F(RunControlTest, CallsignRestartWaitsUntilTheOldFT8CommandersPortIsFree) {
  const std::string ft8_port = std::to_string(test_options(rec, "").ft8commander_port);
  station.reset();
  station = std::make_unique<Station>(
      "import os, subprocess, sys, time\n"
      "here = os.path.dirname(os.path.abspath(__file__))\n"
      "top = os.path.dirname(here)\n"
      "n = 0\n"
      "while os.path.exists(os.path.join(top, 'started_%d' % n)):\n"
      "    n += 1\n"
      "probe = __import__('socket').socket(2, 2)\n"
      "try:\n"
      "    probe.bind(('127.0.0.1', " + ft8_port + "))\n"
      "    seen = 'free'\n"
      "except OSError:\n"
      "    seen = 'taken'\n"
      "probe.close()\n"
      "open(os.path.join(top, 'port_at_start_%d' % n), 'w').write(seen)\n"
      "open(os.path.join(top, 'started_%d' % n), 'w').close()\n"
      "holder = '''import os, socket, sys, time\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "try:\n"
      "    s.bind(('127.0.0.1', " + ft8_port + "))\n"
      "except OSError as e:\n"
      "    open(os.path.join(%r, 'refused_%d'), 'w').write(str(e))\n"
      "    sys.exit(1)\n"
      "open(os.path.join(%r, 'bound_%d'), 'w').close()\n"
      "end = time.time() + 60\n"
      "while time.time() < end and not os.path.exists(os.path.join(%r, 'release_%d')):\n"
      "    time.sleep(0.01)\n''' % (top, n, top, n, top, n)\n"
      "subprocess.Popen([sys.executable, '-c', holder], start_new_session=True, stdin=subprocess.DEVNULL,\n"
      "                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
      "while True:\n"
      "    if os.path.exists(os.path.join(top, 'bound_%d' % n)):\n"
      "        print('ft8ctl running', flush=True)\n"
      "        print('engine %d up' % n, flush=True)\n"
      "        break\n"
      "    if os.path.exists(os.path.join(top, 'refused_%d' % n)):\n"
      "        print('ERROR: Cannot listen on 127.0.0.1:" + ft8_port + ": Address already in use', flush=True)\n"
      "        sys.exit(1)\n"
      "    time.sleep(0.01)\n"
      "while True:\n"
      "    time.sleep(1)\n");
  ASSERT_TRUE(settings::set_udp_port(static_cast<std::int64_t>(port)));
  const fs::path top = station->paths().USER_DATA_DIR;
  struct ReleaseAll {
    fs::path top;
    ~ReleaseAll() {
      for (int n = 0; n < 4; ++n) corvath::testing::write_file(top / ("release_" + std::to_string(n)), "");
    }
  } release_all{top};
  make();
  app->start_run();
  ASSERT_TRUE(pump_until([&] { return rec.has("engine 0 up"); })) << dump(rec);
  std::int64_t old_pid = -1;
  {
    std::lock_guard lock(app->core()->run_mutex);
    old_pid = app->core()->commander->pid();
  }
  // The pid file names the FT8Commander launched last.
  const fs::path pid_file = top / commander::COMMANDER_PID_FILE_NAME;
  auto launched_pid = [&]() -> std::int64_t {
    const auto text = platform::read_file_bytes(pid_file);
    return text ? std::atoll(text->c_str()) : -1;
  };
  ASSERT_EQ(launched_pid(), old_pid);
  wsjtx::StatusFields s;
  s.de_call = "K1ABC";
  s.de_grid = "FN42";
  UdpPeer engine;
  ASSERT_TRUE(engine.send(wsjtx::encode_status(s), port));
  ASSERT_TRUE(pump_until([&] { return rec.has("♻ Restarting FT8 engine with new callsign..."); })) << dump(rec);
  // The old FT8Commander has ended; its port is still taken, so no new one is launched yet.
  ASSERT_TRUE(pump_until([&] { return !platform::process_start_time(old_pid); })) << "the old one did not end";
  // (Only here does the test wait to see that something does not happen: a new FT8Commander
  // launched at once, as before, starts within this time.)
  pump_until([&] { return fs::exists(top / "started_1"); }, 500ms);
  const std::int64_t now_pid = launched_pid();
  EXPECT_TRUE(now_pid == -1 || now_pid == old_pid) << "launched while the old one's port was taken: " << now_pid;
  EXPECT_FALSE(fs::exists(top / "started_1")) << dump(rec);
  corvath::testing::write_file(top / "release_0", "");
  ASSERT_TRUE(pump_until([&] { return rec.has("engine 1 up") || fs::exists(top / "refused_1"); })) << dump(rec);
  EXPECT_TRUE(rec.has("engine 1 up")) << dump(rec);
  EXPECT_EQ(corvath::testing::read_file(top / "port_at_start_1"), "free") << "the new one met the old one's port taken";
  EXPECT_FALSE(rec.has_prefix("❌ ERROR: Cannot listen")) << dump(rec);
  EXPECT_FALSE(rec.has_prefix("⚠ FT8 engine port")) << dump(rec);
  EXPECT_FALSE(rec.has("❌ FT8 engine stopped unexpectedly"));
  EXPECT_TRUE(app->running());
  corvath::testing::write_file(top / "release_1", "");
  app->stop_run();
}

// An FT8Commander that ends while starting, with an error of its own set-up (its configuration):
// no restart, since none could mend it; the run stops and says why, with its lines.
TEST_F(RunControlTest, FT8CommanderEndingWithAConfigurationErrorIsNotRestarted) {
  station.reset();
  station = std::make_unique<Station>(
      "import os, sys\n"
      "here = os.path.dirname(os.path.abspath(__file__))\n"
      "n = 0\n"
      "while os.path.exists(os.path.join(os.path.dirname(here), 'started_%d' % n)):\n"
      "    n += 1\n"
      "open(os.path.join(os.path.dirname(here), 'started_%d' % n), 'w').close()\n"
      "print('12:00:00 - ft8ctrl  383:MainThread - ERROR: ft8ctrl.yaml has no ft8ctrl section', flush=True)\n"
      "sys.exit(1)\n");
  ASSERT_TRUE(settings::set_udp_port(static_cast<std::int64_t>(port)));
  make();
  app->start_run();
  ASSERT_TRUE(pump_until([&] { return rec.has("Stopped"); })) << dump(rec);
  const std::string why =
      "❌ FT8 engine not restarted: it stopped while starting, with an error a restart cannot mend: ERROR: "
      "ft8ctrl.yaml has no ft8ctrl section";
  EXPECT_LT(rec.index_of("❌ FT8 engine stopped unexpectedly"), rec.index_of(why)) << dump(rec);
  EXPECT_EQ(rec.tag_of(why), "error");
  EXPECT_LT(rec.index_of(why), rec.index_of("❌ The FT8 engine's last lines:"));
  EXPECT_TRUE(rec.has("    12:00:00 - ft8ctrl  383:MainThread - ERROR: ft8ctrl.yaml has no ft8ctrl section"));
  EXPECT_LT(rec.index_of(why), rec.index_of("Stopped"));
  EXPECT_FALSE(rec.has_prefix("🔄 FT8 engine restarted"));
  EXPECT_FALSE(rec.has_prefix("⚠ FT8 engine stopped unexpectedly"));
  EXPECT_FALSE(app->running());
  EXPECT_EQ(text(app->lbl_status()), "⏸  Stopped");
  for (int i = 0; i < 10; ++i) {
    clock->advance(std::chrono::seconds{10});
    pump();
  }
  EXPECT_TRUE(fs::exists(station->paths().USER_DATA_DIR / "started_0"));
  EXPECT_FALSE(fs::exists(station->paths().USER_DATA_DIR / "started_1"));
}

// A START that fails at the proxy's bind leaves the QRZ and Wavelog/Cloudlog workers as they
// were: stopped ones are stopped again (they would otherwise upload with no run), and one that
// was running is not stopped by the undo.
TEST_F(RunControlTest, StartFailingAtTheProxyLeavesTheUploadWorkersAsTheyWere) {
  UdpPeer squatter(port);
  make();
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "running before" : "stopped before");
    if (before) {
      app->station().qrz_submitter()->start();
      app->station().wavelog_submitter()->start();
    }
    ASSERT_EQ(app->station().qrz_submitter()->running(), before);
    ASSERT_EQ(app->station().wavelog_submitter()->running(), before);
    rec.clear();
    app->start_run();
    ASSERT_TRUE(pump_until([&] { return rec.has("❌ Failed to start UDP proxy"); }));
    EXPECT_FALSE(app->running());
    EXPECT_EQ(app->station().qrz_submitter()->running(), before);
    EXPECT_EQ(app->station().wavelog_submitter()->running(), before);
  }
  app->station().qrz_submitter()->stop();
  app->station().wavelog_submitter()->stop();
}

// A stop ends FT8Commander before it lets the listening port go: FT8Commander, as it is asked to
// end, finds the proxy still on the port; once the stop has returned, the port is free.
TEST_F(RunControlTest, StopEndsFT8CommanderWhileTheProxyStillHoldsThePort) {
  station.reset();  // one station at a time: each owns LOCALAPPDATA and the install folder
  station = std::make_unique<Station>(
      "import os, signal, socket, sys, time\n"
      "here = os.path.dirname(os.path.abspath(__file__))\n"
      "def on_term(*_):\n"
      "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "    try:\n"
      "        s.bind(('127.0.0.1', " + std::to_string(port) + "))\n"
      "        seen = 'free'\n"
      "    except OSError:\n"
      "        seen = 'held'\n"
      "    with open(os.path.join(os.path.dirname(here), 'port_at_end.txt'), 'w') as f:\n"
      "        f.write(seen)\n"
      "    sys.exit(0)\n"
      "signal.signal(signal.SIGTERM, on_term)\n"
      "print('ft8ctl running', flush=True)\n"
      "while True:\n"
      "    time.sleep(0.05)\n");
  ASSERT_TRUE(settings::set_udp_port(static_cast<std::int64_t>(port)));
  make();
  app->start_run();
  ASSERT_TRUE(app->running());
  ASSERT_TRUE(pump_until([&] { return rec.has("🚀 Listening for WSJT-X — ready to make contacts"); }));
  app->stop_run();
  const fs::path seen = station->paths().USER_DATA_DIR / "port_at_end.txt";
  ASSERT_TRUE(fs::exists(seen)) << "FT8Commander was asked to end before the stop returned";
  EXPECT_EQ(corvath::testing::read_file(seen), "held");
  EXPECT_TRUE(pump_until([&] { return udp_port_bindable(port); }));
}

// The counter belongs to the program, not to a run.
TEST_F(RunControlTest, ContactCounterSurvivesStopAndStart) {
  make();
  app->start_run();
  ASSERT_TRUE(app->running());
  wsjtx::QSOLoggedFields q;
  q.dx_call = "DL1XYZ";
  UdpPeer engine;
  ASSERT_TRUE(engine.send(wsjtx::encode_qso_logged(q), port));
  ASSERT_TRUE(pump_until([&] { return text(app->lbl_contacts()) == "QSOs: 1"; })) << dump(rec);
  app->stop_run();
  app->start_run();
  ASSERT_TRUE(app->running());
  pump();
  EXPECT_EQ(app->contacts(), 1);
  EXPECT_EQ(text(app->lbl_contacts()), "QSOs: 1");
}

// Closing while idle still runs the stop sequence before the window goes.
TEST_F(RunControlTest, ClosingWhileIdleRunsTheStopSequence) {
  make();
  app->show();
  ASSERT_EQ(text(app->lbl_status()), "⏸  Stopped — click Start to begin");
  int closed = 0;
  QObject::connect(app.get(), &ui::MainWindow::closed, [&] { ++closed; });
  app->close();
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(text(app->lbl_status()), "⏸  Stopped");
  EXPECT_EQ(text(app->btn_start()), "▶  START");
  // Nothing starts after the close.
  app->start_run();
  EXPECT_FALSE(app->running());
}

// The presence monitor runs from the construction until the close, and not after it.
TEST_F(RunControlTest, PresenceMonitorRunsUntilTheClose) {
  auto desk = desktop::fake::FakeDesktop::create(clock);
  const desktop::fake::EngineWindow engine = desk->add_engine_main_window();
  auto o = test_options(rec, corvath::standins::refused_base_url(), clock);
  o.desktop = desk->backend(true, true);
  o.start_presence_monitor = true;
  make(std::move(o));
  app->show();
  ASSERT_TRUE(advance_until([&] { return text(app->lbl_engine()) == "WSJT-X: connected"; })) << text(app->lbl_engine());
  app->close();
  desk->close_window(engine.hwnd);
  for (int i = 0; i < 100; ++i) {
    clock->advance(std::chrono::milliseconds{100});
    pump();
  }
  EXPECT_EQ(text(app->lbl_engine()), "WSJT-X: connected") << "nobody looks any more";
}

TEST_F(RunControlTest, ClosingTheWindowStopsTheRun) {
  make();
  app->show();
  int closed = 0;
  QObject::connect(app.get(), &ui::MainWindow::closed, [&] { ++closed; });
  app->start_run();
  ASSERT_TRUE(app->running());
  app->close();
  EXPECT_FALSE(app->running());
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(pump_until([&] { return udp_port_bindable(port); }));
}

}  // namespace
}  // namespace corvath::app::testing
