// Contacts held back for the operator (a station location the server refuses) against the
// Wavelog/Cloudlog stand-in over real HTTP, retries driven by a manual clock: a hold is not an
// attempt, so Save after Save does not add up attempts, and the first failure after the mend
// waits the first delay of the back-off.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "feed_recorder.hpp"
#include "reporting/qrz_logbook.hpp"
#include "reporting/wavelog_submitter.hpp"
#include "services_standin.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"

using namespace corvath::reporting;
using corvath::platform::ManualClock;
using corvath::standins::Fault;
using corvath::standins::Service;
using corvath::standins::ServicesStandin;
using corvath::testing::FeedRecorder;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using corvath::testing::wait_until;

std::string adif_for(const std::string& call) {
  ContactRecord c;
  c.callsign = call;
  c.qso_date = "20260101";
  c.time_on = "120000";
  c.band = "20m";
  c.mode = "FT8";
  // The stand-in checks the station callsign against the station location, as the servers do.
  return build_adif_record(c, "K1ABC");
}

TEST(UploadQueueHold, SavesDoNotAddAttemptsAndTheFirstFailureAfterTheMendWaitsTheFirstDelay) {
  ServicesStandin services;
  ASSERT_GT(services.start(), 0);
  corvath::testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  FeedRecorder feed;  // outlives the submitter below
  std::mutex m;
  std::string station = "9";  // not a station location of this account
  WavelogApi api;
  api.timeout = 2s;
  WavelogSubmitter::SettingsSource source{[] { return true; }, [&] { return services.wavelog_base_url(); },
                                          [] { return std::string("wl-demo-key-0001"); }, [] { return false; },
                                          [&] {
                                            std::lock_guard lock(m);
                                            return station;
                                          },
                                          [] { return std::string(); }};
  const fs::path file = dir.path() / "wavelog_pending.json";
  auto attempts_on_disk = [&] {
    const auto doc = nlohmann::json::parse(corvath::testing::read_file(file));
    return doc.at("pending").at(0).at("attempts").get<int>();
  };
  WavelogSubmitter submitter(feed.sink(), api, source, clock, file);
  submitter.submit("AA1A", adif_for("AA1A"), "20260101", "120000");
  submitter.start();
  ASSERT_TRUE(wait_until([&] { return submitter.held() == 1; }));
  const std::size_t asked = services.count(Service::wavelog);
  EXPECT_GT(asked, 0u);
  EXPECT_EQ(attempts_on_disk(), 0);

  // The operator saves the settings three times without mending the station: each Save has the
  // server asked again, and not one counts as an attempt.
  for (int save = 1; save <= 3; ++save) {
    const std::size_t before = services.count(Service::wavelog);
    submitter.settings_changed();
    ASSERT_TRUE(wait_until([&] { return services.count(Service::wavelog) > before && submitter.held() == 1; }))
        << "save " << save;
    EXPECT_EQ(attempts_on_disk(), 0) << "save " << save;
  }

  // Mended, but the server fails this time: the first failure waits the first delay.
  services.set_fault(Service::wavelog, Fault::http_500);
  {
    std::lock_guard lock(m);
    station = "1";
  }
  submitter.settings_changed();
  std::string failed;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& line : feed.messages())
      if (line.find("submit failed for AA1A") != std::string::npos) failed = line;
    return !failed.empty();
  }));
  EXPECT_NE(failed.find("— retry in 5s (attempt 1, kept until it goes through)"), std::string::npos) << failed;
  EXPECT_EQ(attempts_on_disk(), 1);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(4s);
  EXPECT_EQ(clock->sleepers(), 1u) << "retry came early";
  services.set_fault(Service::wavelog, Fault::none);
  clock->advance(1s);
  ASSERT_TRUE(wait_until([&] { return services.wavelog_logbook().size() == 1; }));
  // Its line is the worker's last word to the feed, which must outlive it.
  ASSERT_TRUE(wait_until([&] {
    const auto said = feed.messages();
    return !said.empty() && said.back().find("Logged to Wavelog/Cloudlog: AA1A") != std::string::npos;
  }));
  submitter.stop();
}

}  // namespace
