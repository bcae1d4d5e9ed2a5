// Uploads to a real Wavelog or Cloudlog the operator runs: three contacts (one with non-ASCII text,
// one with a name and a comment in accents, one whose station callsign is not the station
// location's), each outcome printed as the feed says it. Skipped unless CORVATH_REAL_WAVELOG names
// the server as "BASE_URL|API_KEY|STATION_ID|STATION_CALL[|CA_FILE]"; CORVATH_REAL_WAVELOG_TIME
// (HHMMSS, default 120000) and CORVATH_REAL_WAVELOG_DATE (YYYYMMDD) tell one run from the next.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "feed_recorder.hpp"
#include "reporting/qrz_logbook.hpp"
#include "reporting/wavelog_submitter.hpp"
#include "support/temp_env.hpp"

using namespace corvath::reporting;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

TEST(WavelogRealServer, UploadsAndSaysWhatTheServerStored) {
  const char* spec = std::getenv("CORVATH_REAL_WAVELOG");
  if (!spec || !*spec) GTEST_SKIP() << "CORVATH_REAL_WAVELOG not set";
  const auto parts = split(spec, '|');
  ASSERT_GE(parts.size(), 4u) << "BASE_URL|API_KEY|STATION_ID|STATION_CALL[|CA_FILE]";
  const std::string url = parts[0], key = parts[1], station = parts[2], call = parts[3];
  const std::string ca = parts.size() > 4 ? parts[4] : "";
  const std::string date = env_or("CORVATH_REAL_WAVELOG_DATE", "20270102");
  const std::string time_on = env_or("CORVATH_REAL_WAVELOG_TIME", "120000");

  corvath::testing::TempDir dir;
  corvath::testing::FeedRecorder feed;
  WavelogApi api;
  api.timeout = 20s;
  WavelogSubmitter::SettingsSource source{[] { return true; }, [url] { return url; }, [key] { return key; },
                                          [] { return false; }, [station] { return station; }, [ca] { return ca; }};
  WavelogSubmitter submitter(feed.sink(), api, source, corvath::platform::system_clock(),
                             dir.path() / "wavelog_pending.json");
  submitter.start();

  auto contact = [&](const std::string& dx, const std::string& station_call) {
    ContactRecord c;
    c.callsign = dx;
    c.qso_date = date;
    c.time_on = time_on;
    c.band = "20m";
    c.mode = "FT8";
    c.freq = "14.074";
    c.rst_sent = "-10";
    c.rst_rcvd = "-12";
    c.operator_ = station_call;
    return c;
  };
  ContactRecord a = contact("DL1AAA", call);
  a.comment = "73 Grüße aus Köln";
  ContactRecord b = contact("EA1BBB", call);
  b.name = "José";
  b.comment = "73 Grüße";
  ContactRecord w = contact("G1CCC", "W1XYZ");
  for (const ContactRecord* c : {&a, &b, &w}) {
    const std::string adif = build_adif_record(*c, call);
    std::printf("sent: %s\n", adif.c_str());
    submitter.submit(*c->callsign, adif, date, time_on);
  }
  // One line for each contact at least; a retried one is given up here after its first attempt.
  feed.wait_for_lines(3, 60s);
  submitter.stop();
  for (const auto& m : feed.messages()) std::printf("feed: %s\n", m.c_str());
}

}  // namespace
