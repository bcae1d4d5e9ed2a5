// A settings file that cannot be read for a while (here a link to a folder stands in its place on
// Linux, and on Windows another program holds it open without sharing, as a backup program or an
// antivirus does) does not switch QRZ and
// Wavelog/Cloudlog off: the contacts logged meanwhile still go to both, and the feed says what
// could not be read.

#include <filesystem>
#include <optional>

#include "app_fixture.hpp"
#include "platform/user_paths.hpp"
#include "services_standin.hpp"
#include "settings/app_settings.hpp"
#include "support/udp_peer.hpp"
#include "support/wsjtx_messages.hpp"

#ifdef _WIN32
#define NOGDI
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace corvath::app::testing {
namespace {

using corvath::standins::Service;
using corvath::testing::free_udp_port;
using corvath::testing::UdpPeer;
namespace wsjtx = corvath::testing::wsjtx;

#ifdef _WIN32
// Holds the file open without sharing for its lifetime: opening it meanwhile ends in a sharing
// violation.
class FileHeldElsewhere {
 public:
  explicit FileHeldElsewhere(const std::filesystem::path& file)
      : handle_(CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
  }
  ~FileHeldElsewhere() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  FileHeldElsewhere(const FileHeldElsewhere&) = delete;
  FileHeldElsewhere& operator=(const FileHeldElsewhere&) = delete;

 private:
  HANDLE handle_;
};
#endif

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

  // The file comes back in one step (a rename over the link, the other program's handle closed):
  // a moment with no file at all would read as a new installation's defaults, which is another case.
  const std::filesystem::path file = settings::settings_path();
#ifdef _WIN32
  std::optional<FileHeldElsewhere> held;
  held.emplace(file);
#else
  const std::filesystem::path away = file.string() + ".away";
  const std::filesystem::path folder = file.string() + ".folder";
  std::filesystem::rename(file, away);
  std::filesystem::create_directory(folder);
  std::filesystem::create_directory_symlink(folder, file);
#endif
  const std::vector<std::string> calls = {"W1AW", "K2XYZ", "DL1XYZ"};
  for (const std::string& call : calls) {
    wsjtx::QSOLoggedFields q;
    q.dx_call = call;
    ASSERT_TRUE(engine.send(wsjtx::encode_qso_logged(q), port));
    ASSERT_TRUE(pump_until([&] { return rec.has_prefix("📋 ADIF for QRZ (" + call + "): "); })) << dump(rec);
  }
  const std::string shown = platform::path_to_utf8(file);
  std::size_t told = 0;
  for (const auto& line : rec.lines())
    told += line.message.rfind("⚠ Settings file " + shown + " cannot be read just now (", 0) == 0 &&
            line.message.find("): going on with the settings read last, until it can be read again") !=
                std::string::npos;
  EXPECT_EQ(told, 1u) << dump(rec);
#ifndef _WIN32
  EXPECT_TRUE(rec.has("⚠ Settings file " + shown +
                      " cannot be read just now (it is not a regular file): going on with the settings read last, "
                      "until it can be read again"))
      << dump(rec);
#endif
  EXPECT_FALSE(rec.has_prefix("⚠ QRZ: no API key configured")) << dump(rec);

#ifdef _WIN32
  held.reset();
#else
  std::filesystem::rename(away, file);
  std::filesystem::remove(folder);
#endif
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
