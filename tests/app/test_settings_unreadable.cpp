// A settings file that cannot be read for a while (here a folder stands in its place, as when
// every descriptor is in use or a backup program holds it) does not switch QRZ and
// Wavelog/Cloudlog off: the contacts logged meanwhile still go to both, and the feed says what
// could not be read.

#include <filesystem>

#include "app_fixture.hpp"
#include "platform/user_paths.hpp"
#include "services_standin.hpp"
#include "settings/app_settings.hpp"
#include "support/udp_peer.hpp"
#include "support/wsjtx_messages.hpp"

namespace corvath::app::testing {
namespace {

using corvath::standins::Service;
using corvath::testing::free_udp_port;
using corvath::testing::UdpPeer;
namespace wsjtx = corvath::testing::wsjtx;

class SettingsUnreadableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    ASSERT_GT(services.start(), 0);
    station = std::make_unique<Station>(script_on_triggers());
    port = free_udp_port();
    ASSERT_TRUE(settings::set_udp_port(static_cast<std::int64_t>(port)));
  }
  void TearDown() override {
    app.reset();
    station.reset();
  }
  void start() {
    app = std::make_unique<ui::MainWindow>(test_options(rec, services.base_url(), clock));
    app->start_run();
    ASSERT_TRUE(app->running());
    ASSERT_TRUE(pump_until([&] { return rec.has("🚀 Listening for WSJT-X — ready to make contacts"); }));
    ASSERT_TRUE(engine.send(wsjtx::encode_heartbeat({}), port));
    ASSERT_TRUE(pump_until([&] { return rec.has("📥 First Heartbeat packet received from WSJT-X"); }));
    ASSERT_TRUE(advance_until(*clock, [&] { return rec.has("✅ WSJT-X UDP confirmed"); }));
  }

  corvath::standins::ServicesStandin services;
  std::unique_ptr<Station> station;
  std::uint16_t port = 0;
  Recorder rec;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::unique_ptr<ui::MainWindow> app;
  UdpPeer engine;
};

TEST_F(SettingsUnreadableTest, ContactsLoggedWhileTheFileCannotBeReadStillGoToQrzAndWavelog) {
  ASSERT_TRUE(settings::set_qrz_submit_enabled(true));
  ASSERT_TRUE(settings::set_qrz_api_key("ABCD-1234-ABCD-1234"));
  ASSERT_TRUE(settings::set_wavelog_url(services.wavelog_base_url()));
  ASSERT_TRUE(settings::set_wavelog_api_key("wl-demo-key-0001"));
  ASSERT_TRUE(settings::set_wavelog_station("1", "Home QTH"));
  ASSERT_TRUE(settings::set_wavelog_enabled(true));
  start();
  if (HasFatalFailure()) return;

  const std::filesystem::path file = settings::settings_path();
  const std::filesystem::path away = file.string() + ".away";
  std::filesystem::rename(file, away);
  std::filesystem::create_directory(file);
  const std::vector<std::string> calls = {"W1AW", "K2XYZ", "DL1XYZ"};
  for (const std::string& call : calls) {
    wsjtx::QSOLoggedFields q;
    q.dx_call = call;
    ASSERT_TRUE(engine.send(wsjtx::encode_qso_logged(q), port));
    ASSERT_TRUE(pump_until([&] { return rec.has_prefix("📋 ADIF for QRZ (" + call + "): "); })) << dump(rec);
  }
  const std::string shown = platform::path_to_utf8(file);
  EXPECT_EQ(rec.count("⚠ Settings file " + shown +
                      " cannot be read just now (it is not a regular file): going on with the settings read last, "
                      "until it can be read again"),
            1)
      << dump(rec);
  EXPECT_FALSE(rec.has_prefix("⚠ QRZ: no API key configured")) << dump(rec);

  std::filesystem::remove(file);
  std::filesystem::rename(away, file);
  for (const std::string& call : calls) {
    ASSERT_TRUE(pump_until([&] { return rec.has_prefix("✅ Logged to QRZ: " + call + " (LOGID "); })) << dump(rec);
    ASSERT_TRUE(pump_until([&] { return rec.has("✅ Logged to Wavelog/Cloudlog: " + call + " (station 1)"); }))
        << dump(rec);
  }
  EXPECT_EQ(services.logbook().size(), calls.size());
  EXPECT_EQ(services.wavelog_logbook().size(), calls.size());
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".broken"));
}

}  // namespace
}  // namespace corvath::app::testing
