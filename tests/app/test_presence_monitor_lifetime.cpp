// The presence monitor's life in the application: started at start-up, whether or not a run is
// active, so the indicator follows the engine from the first moment; stopped when the window
// closes, after which it polls no more.

#include <thread>

#include "app_fixture.hpp"
#include "fake_desktop.hpp"
#include "services_standin.hpp"

namespace corvath::app::testing {
namespace {

using namespace std::chrono_literals;

TEST(PresenceMonitorLifetime, RunsFromStartUpWithoutARunAndEndsWhenTheWindowCloses) {
  qt_app();
  Station station;
  Recorder rec;
  auto clock = std::make_shared<platform::ManualClock>();
  auto desk = desktop::fake::FakeDesktop::create(clock);
  const desktop::WindowHandle jtdx = desk->add_window("JTDX  v2.2.159");
  ui::MainWindowOptions o = test_options(rec, corvath::standins::refused_base_url(), clock);
  o.desktop = desk->backend();
  o.start_presence_monitor = true;
  auto app = std::make_unique<ui::MainWindow>(std::move(o));
  ASSERT_TRUE(pump_until([&] { return text(app->lbl_engine()) == "JTDX: connected"; })) << text(app->lbl_engine());
  EXPECT_FALSE(app->running());
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // the monitor, between two polls

  // The engine goes: the next poll, 3 s later, says so.
  desk->close_window(jtdx);
  clock->advance(3s);
  ASSERT_TRUE(pump_until([&] { return text(app->lbl_engine()) == "WSJT-X: not detected"; })) << text(app->lbl_engine());
  ASSERT_TRUE(clock->wait_for_sleepers(1));

  // Closed: the loop wakes once more, sees the stop and ends without polling or sleeping again.
  app->on_close();
  pump();
  clock->advance(3s);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (clock->sleepers() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
}  // namespace corvath::app::testing
