// Start-up as the operator meets it after something went wrong: a settings file that cannot be
// used, a copy that could not take the one-copy lock, and closing during the settings restart.
// Real files in a temporary LOCALAPPDATA, real child processes, a manual clock.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_fixture.hpp"
#include "commander/commander_process.hpp"
#include "platform/child_process.hpp"
#include "platform/user_paths.hpp"
#include "services_standin.hpp"
#include "settings/app_settings.hpp"
#include "support/udp_peer.hpp"

namespace corvath::app::testing {
namespace {

class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override { qt_app(); }
  void TearDown() override {
    app.reset();
    station.reset();
  }
  void make(ui::MainWindowOptions o) {
    app = std::make_unique<ui::MainWindow>(std::move(o));
    pump();
  }
  ui::MainWindowOptions options() { return test_options(rec, corvath::standins::refused_base_url(), clock); }

  std::unique_ptr<Station> station = std::make_unique<Station>();
  Recorder rec;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::unique_ptr<ui::MainWindow> app;
};

// The warning that the settings file was kept aside is in the feed the operator sees, with the
// other start-up lines, and the file's content is still there under its new name.
TEST_F(StartUpTest, BrokenSettingsFileIsNamedInTheFeed) {
  const fs::path file = settings::settings_path();
  const std::string shown = platform::path_to_utf8(file);
  fs::create_directories(file.parent_path());
  corvath::testing::write_file(file, "{\"user_comment\": \"73\", \"qrz_api_key\": \"sbx1:kept\"");  // cut short
  make(options());
  const std::string expected =
      "⚠ Settings file " + shown + " was not valid JSON: kept as " + shown + ".broken; settings start again from their defaults";
  ASSERT_TRUE(pump_until([&] { return rec.has(expected); })) << dump(rec);
  pump();
  EXPECT_EQ(rec.count(expected), 1) << dump(rec);
  EXPECT_EQ(rec.tag_of(expected), "warning");
  bool in_widget = false;
  for (const std::string& line : feed_lines(app->feed())) in_widget |= line.find(expected) != std::string::npos;
  EXPECT_TRUE(in_widget) << "the line is in the feed widget, not only passed to the observer";
  EXPECT_EQ(corvath::testing::read_file(file.string() + ".broken"),
            "{\"user_comment\": \"73\", \"qrz_api_key\": \"sbx1:kept\"");
}

// A setter that finds the broken file before any window exists (as the demo station writes its
// settings first) keeps it aside; its warning waits and reaches the feed once it is up.
TEST_F(StartUpTest, SettingsWarningFromBeforeTheWindowReachesTheFeed) {
  {
    // An earlier window on this account: its feed is gone with it.
    Recorder earlier;
    auto first = std::make_unique<ui::MainWindow>(test_options(earlier, corvath::standins::refused_base_url(), clock));
    pump();
  }
  const fs::path file = settings::settings_path();
  const std::string shown = platform::path_to_utf8(file);
  corvath::testing::write_file(file, "[not an object]");
  ASSERT_TRUE(settings::set_user_comment("73"));
  make(options());
  const std::string expected =
      "⚠ Settings file " + shown + " was not valid JSON: kept as " + shown + ".broken; settings start again from their defaults";
  ASSERT_TRUE(pump_until([&] { return rec.has(expected); }, 3s)) << dump(rec);
  EXPECT_EQ(rec.count(expected), 1);
  EXPECT_EQ(corvath::testing::read_file(file.string() + ".broken"), "[not an object]");
  EXPECT_EQ(app->user_comment(), "73");
}

// A copy that could not take the one-copy lock says so in the feed, and leaves the FT8Commander
// recorded in the folder alone: it may belong to the copy that is running.
TEST_F(StartUpTest, WithoutTheLockNothingOfTheFolderIsTouched) {
  const commander::AppPaths paths = station->paths();
  fs::create_directories(paths.USER_DATA_DIR);
  // The other copy's FT8Commander, recorded as an older version wrote it (no owner in it).
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::optional<std::uint64_t> started;
  for (int i = 0; i < 2000 && !started; ++i) started = platform::process_start_time(other);
  ASSERT_TRUE(started);
  const fs::path pid_file = paths.USER_DATA_DIR / commander::COMMANDER_PID_FILE_NAME;
  const std::string record = std::to_string(other) + " " + std::to_string(*started) + "\n";
  corvath::testing::write_file(pid_file, record);
  const fs::path in_flight = paths.USER_DATA_DIR / "qrz_pending.json.tmp-0123456789abcdef";
  corvath::testing::write_file(in_flight, "being written");

  ui::MainWindowOptions o = options();
  o.holds_instance_lock = false;
  o.startup_warnings.push_back("⚠ Could not take the one-copy lock (test); running without it");
  make(std::move(o));
  ASSERT_TRUE(pump_until([&] { return rec.has("⚠ Could not take the one-copy lock (test); running without it"); }))
      << dump(rec);
  EXPECT_EQ(rec.tag_of("⚠ Could not take the one-copy lock (test); running without it"), "warning");
  EXPECT_FALSE(rec.has_prefix("⚠ Ended an FT8 engine")) << dump(rec);
  int st = 0;
  EXPECT_EQ(::waitpid(other, &st, WNOHANG), 0) << "the other copy's FT8Commander still runs";
  EXPECT_EQ(corvath::testing::read_file(pid_file), record);
  EXPECT_TRUE(fs::exists(in_flight));
  ::kill(other, SIGKILL);
  ::waitpid(other, &st, 0);
}

}  // namespace
}  // namespace corvath::app::testing
