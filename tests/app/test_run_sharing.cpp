// A run that shares the engine's traffic: the forwarding list from the settings file reaches the
// proxy (a hostile entry said once), the setup summary names the mode, and STOP writes one line of
// counters per target.

#include "app_fixture.hpp"
#include "fake_desktop.hpp"
#include "services_standin.hpp"
#include "settings/app_settings.hpp"
#include "support/udp_peer.hpp"
#include "support/wsjtx_messages.hpp"

namespace corvath::app::testing {
namespace {

using corvath::testing::free_udp_port;
using corvath::testing::UdpPeer;
namespace wsjtx = corvath::testing::wsjtx;

TEST(RunSharing, ForwardingListFromTheSettingsReachesTheProxyAndStopCountsPerTarget) {
  qt_app();
  Station station;
  const std::uint16_t port = free_udp_port();
  ASSERT_TRUE(settings::set_udp_port(static_cast<std::int64_t>(port)));
  UdpPeer gridtracker, jtalert;
  const std::string a = gridtracker.endpoint().to_string(), b = jtalert.endpoint().to_string();
  settings::Settings s = settings::load_corvath_settings();
  s["udp_forward"] = settings::Settings::array({a, "gridtracker.local:2237", b});
  ASSERT_TRUE(settings::save_corvath_settings(s));

  Recorder rec;
  auto clock = std::make_shared<platform::ManualClock>();
  auto desk = desktop::fake::FakeDesktop::create(clock);
  auto o = test_options(rec, corvath::standins::refused_base_url(), clock);
  o.desktop = desk->backend(true, true);
  auto app = std::make_unique<ui::MainWindow>(std::move(o));
  ASSERT_TRUE(pump_until([&] { return rec.has("Ready — click ▶ Start to begin"); })) << dump(rec);
  EXPECT_TRUE(rec.has("✅ UDP forwarding to " + a + ", " + b)) << dump(rec);
  EXPECT_LT(rec.index_of("✅ UDP forwarding to " + a + ", " + b), rec.index_of("Ready — click ▶ Start to begin"));

  rec.clear();
  app->start_run();
  ASSERT_TRUE(app->running());
  const std::string forwarding =
      "📡 Also forwarding the engine's datagrams to " + a + ", " + b + " (their answers go back to the engine)";
  ASSERT_TRUE(pump_until([&] { return rec.has(forwarding); })) << dump(rec);
  EXPECT_EQ(rec.tag_of(forwarding), "status");
  EXPECT_EQ(rec.count_prefix("⚠ udp_forward in "), 1) << dump(rec);

  UdpPeer engine;
  const wsjtx::Bytes hb = wsjtx::encode_heartbeat({.id = "JTDX"});
  ASSERT_TRUE(engine.send(hb, port));
  for (UdpPeer* target : {&gridtracker, &jtalert}) {
    auto got = target->receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, hb);
  }
  ASSERT_TRUE(pump_until([&] { return rec.has("📥 First Heartbeat packet received from JTDX"); }));

  app->stop_run();
  ASSERT_TRUE(pump_until([&] { return rec.has("Stopped"); }));
  const std::string line_a = "📡 Forwarded to " + a + ": 1 datagrams sent, 0 send errors, 0 answers relayed";
  EXPECT_EQ(rec.tag_of(line_a), "status") << dump(rec);
  EXPECT_LT(rec.index_of(line_a), rec.index_of("Stopped"));
  EXPECT_TRUE(rec.has("📡 Forwarded to " + b + ": 1 datagrams sent, 0 send errors, 0 answers relayed")) << dump(rec);
  app.reset();
}

}  // namespace
}  // namespace corvath::app::testing
