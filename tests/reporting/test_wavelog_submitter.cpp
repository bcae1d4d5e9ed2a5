// Uploads to the operator's own Wavelog or Cloudlog against the stand-in over real HTTP on
// 127.0.0.1, retries driven by a manual clock: the main path, each fault the server can show, a
// new session taking over contacts still queued, the key check and the address rules.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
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

constexpr const char* kKey = "wl-demo-key-0001";
constexpr const char* kName = "Wavelog/Cloudlog";

std::string adif_for(const std::string& call, const std::string& time_on = "120000") {
  ContactRecord c;
  c.callsign = call;
  c.qso_date = "20260101";
  c.time_on = time_on;
  c.band = "20m";
  c.mode = "FT8";
  c.freq = "14.074";
  return build_adif_record(c, "K1ABC");
}

using corvath::testing::wait_until;

class WavelogSubmitterTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_GT(services.start(), 0);
    services.set_slow_delay(30s);
    url = services.wavelog_base_url();
    make_submitter();
  }

  void TearDown() override {
    if (submitter) submitter->stop();
    for (const auto& [tag, message] : feed.lines()) {
      EXPECT_EQ(tag, "wavelog");
      EXPECT_EQ(message.find(kKey), std::string::npos) << message;
    }
    EXPECT_EQ(corvath::testing::read_file(pending_path()).find(kKey), std::string::npos);
  }

  fs::path pending_path() const { return dir.path() / "wavelog_pending.json"; }

  std::vector<std::string> pending_calls() const {
    std::vector<std::string> out;
    const std::string bytes = corvath::testing::read_file(pending_path());
    if (bytes.empty()) return out;
    const auto doc = nlohmann::json::parse(bytes);
    for (const auto& e : doc.at("pending")) out.push_back(e.at("callsign").get<std::string>());
    return out;
  }

  void make_submitter() {
    submitter.reset();
    WavelogApi api;
    api.timeout = 500ms;
    WavelogSubmitter::SettingsSource source{[] { return true; },
                                            [this] {
                                              std::lock_guard lock(m);
                                              return url;
                                            },
                                            [this] {
                                              std::lock_guard lock(m);
                                              return key;
                                            },
                                            [] { return false; },
                                            [this] {
                                              std::lock_guard lock(m);
                                              return station;
                                            },
                                            [this] {
                                              std::lock_guard lock(m);
                                              return ca_file;
                                            }};
    submitter = std::make_unique<WavelogSubmitter>(feed.sink(), api, source, clock, pending_path());
  }

  void set(std::string& field, std::string value) {
    std::lock_guard lock(m);
    field = std::move(value);
  }

  std::vector<std::string> logbook_calls() const {
    std::vector<std::string> out;
    for (const auto& e : services.wavelog_logbook()) out.push_back(e.field("call"));
    return out;
  }

  ServicesStandin services;
  corvath::testing::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FeedRecorder feed;
  std::mutex m;
  std::string url, key = kKey, station = "1", ca_file;
  std::unique_ptr<WavelogSubmitter> submitter;
};

// Each form of the base address an operator may enter reaches the same API, with the JSON body
// the API documents and the ADIF record as it was given.
class WavelogBaseFormTest : public WavelogSubmitterTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WavelogBaseFormTest, ContactsArriveOnceWithTheDocumentedBody) {
  const std::string suffix = GetParam();
  set(url, services.wavelog_base_url() + suffix);
  submitter->start();
  submitter->submit("AA1A", adif_for("AA1A"), "20260101", "120000");
  submitter->submit("AA1A", adif_for("AA1A"), "20260101", "120000");  // the same contact again
  submitter->submit("BB2B", adif_for("BB2B"), "20260101", "120000");
  ASSERT_TRUE(feed.wait_for_lines(2));
  EXPECT_EQ(feed.messages()[0], std::string("✅ Logged to ") + kName + ": AA1A (station 1)");
  EXPECT_EQ(feed.messages()[1], std::string("✅ Logged to ") + kName + ": BB2B (station 1)");
  EXPECT_EQ(logbook_calls(), (std::vector<std::string>{"AA1A", "BB2B"}));
  const auto reqs = services.requests(Service::wavelog);
  ASSERT_EQ(reqs.size(), 2u);
  const bool index_php = suffix.find("index.php") != std::string::npos;
  EXPECT_EQ(reqs[0].path, index_php ? "/wavelog/index.php/api/qso" : "/wavelog/api/qso");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  const auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body, (nlohmann::json{{"key", kKey}, {"station_profile_id", "1"}, {"type", "adif"},
                                  {"string", adif_for("AA1A")}}));
  EXPECT_EQ(services.wavelog_logbook()[0].adif.substr(services.wavelog_logbook()[0].adif.size() - 5), "<eor>");
  const UploadCounts counts = submitter->counts();
  EXPECT_EQ(counts.sent, 2u);
  EXPECT_EQ(counts.waiting, 0u);
  ASSERT_TRUE(wait_until([&] { return pending_calls().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Forms, WavelogBaseFormTest,
                         ::testing::Values("", "/", "/index.php", "/index.php/", "/api", "/api/qso"));

// The faults a self-hosted server shows. Passing ones are retried and the contact then arrives;
// a read-only key and a wrong station hold the contact until the settings change; a duplicate
// answer is done.
struct FaultCase {
  const char* name;
  std::function<void(WavelogSubmitterTest&)> cause;
  std::string first_line;
  enum { retried, held, done } then;
  std::function<void(WavelogSubmitterTest&)> mend;
};

class WavelogFaultTest : public WavelogSubmitterTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(WavelogFaultTest, IsSaidPlainlyAndTheContactIsNeverLost) {
  const FaultCase& c = GetParam();
  c.cause(*this);
  submitter->start();
  submitter->submit("AA1A", adif_for("AA1A"), "20260101", "120000");
  ASSERT_TRUE(feed.wait_for_lines(1));
  EXPECT_EQ(feed.messages()[0], std::string(c.first_line)) << c.name;
  if (c.then == FaultCase::done) {
    EXPECT_EQ(submitter->counts().duplicates, 1u);
    EXPECT_TRUE(logbook_calls().empty());
    ASSERT_TRUE(wait_until([&] { return pending_calls().empty(); }));
    return;
  }
  // Still kept for the next session while it waits.
  EXPECT_EQ(pending_calls(), std::vector<std::string>{"AA1A"});
  EXPECT_EQ(submitter->counts().waiting, 1u);
  c.mend(*this);
  if (c.then == FaultCase::retried) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(5s);
  } else {
    ASSERT_TRUE(wait_until([&] { return submitter->held() == 1; }));
    submitter->settings_changed();
  }
  ASSERT_TRUE(feed.wait_for_lines(2));
  // The slow answer was stored all the same once the server went on: the retry is then answered
  // as a duplicate, which counts as done.
  const std::string second = std::string(c.name) == "slow" ? std::string("ℹ ") + kName + ": AA1A already in logbook (duplicate)"
                                                           : std::string("✅ Logged to ") + kName + ": AA1A";
  EXPECT_EQ(feed.messages()[1].rfind(second, 0), 0u) << feed.messages()[1];
  EXPECT_EQ(logbook_calls(), std::vector<std::string>{"AA1A"});
  ASSERT_TRUE(wait_until([&] { return pending_calls().empty(); }));
}

const std::string kRetry = " — retry in 5s (attempt 1, kept until it goes through)";
const std::string kFailed = std::string("⚠ ") + kName + " submit failed for AA1A: ";
const std::string kWait = " — 1 contact(s) wait until the settings are changed";

INSTANTIATE_TEST_SUITE_P(
    Faults, WavelogFaultTest,
    ::testing::Values(
        FaultCase{"down", [](auto& t) { ASSERT_TRUE(t.services.set_refusing(true)); },
                  kFailed + "no connection to the server" + kRetry, FaultCase::retried,
                  [](auto& t) { ASSERT_TRUE(t.services.set_refusing(false)); }},
        FaultCase{"slow", [](auto& t) { t.services.push_faults(Service::wavelog, {Fault::slow}); },
                  kFailed + "timeout — the server is not responding" + kRetry, FaultCase::retried,
                  [](auto& t) {
                    // The held request must be stored before the retry is let go; otherwise the
                    // retry can overtake it and is stored first.
                    t.services.release_slow();
                    ASSERT_TRUE(wait_until([&] { return t.logbook_calls().size() == 1; }));
                  }},
        FaultCase{"http_500", [](auto& t) { t.services.push_faults(Service::wavelog, {Fault::http_500}); },
                  kFailed + "HTTP 500 from the server" + kRetry, FaultCase::retried, [](auto&) {}},
        FaultCase{"html", [](auto& t) { t.services.push_faults(Service::wavelog, {Fault::html_body}); },
                  kFailed +
                      "the server answered with a web page instead of the API (a login page or a proxy error?) — "
                      "check the address in Settings" + kRetry,
                  FaultCase::retried, [](auto&) {}},
        FaultCase{"wrong_station", [](auto& t) { t.set(t.station, "9"); },
                  std::string("⚠ ") + kName +
                      ": station location 9 is not one of this account's — pick one again in Settings (Test "
                      "connection)" + kWait,
                  FaultCase::held, [](auto& t) { t.set(t.station, "1"); }},
        FaultCase{"redirect", [](auto& t) { t.services.set_fault(Service::wavelog, Fault::redirect); },
                  std::string("⚠ ") + kName +
                      ": the server redirects this address elsewhere (HTTP 301) — enter the address it redirects to "
                      "in Settings (https:// instead of http://?)" + kWait,
                  FaultCase::held, [](auto& t) { t.services.set_fault(Service::wavelog, Fault::none); }},
        FaultCase{"duplicate", [](auto& t) { t.services.push_faults(Service::wavelog, {Fault::qrz_duplicate}); },
                  std::string("ℹ ") + kName + ": AA1A already in logbook (duplicate)", FaultCase::done, [](auto&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The server is down for a while and the program is closed with contacts still queued: the next
// session sends every one of them once, none twice, none lost.
TEST_F(WavelogSubmitterTest, ContactsQueuedAtTheEndAreSentOnceByTheNextSession) {
  ASSERT_TRUE(services.set_refusing(true));
  submitter->start();
  for (const char* call : {"AA1A", "BB2B", "CC3C"}) submitter->submit(call, adif_for(call), "20260101", "120000");
  ASSERT_TRUE(feed.wait_for_lines(3));  // each tried once, each waiting for its retry
  EXPECT_EQ(pending_calls(), (std::vector<std::string>{"AA1A", "BB2B", "CC3C"}));

  make_submitter();  // the program ends and starts again
  ASSERT_TRUE(feed.wait_for_lines(4));
  EXPECT_EQ(feed.messages()[3], std::string("ℹ ") + kName + ": 3 contact(s) from the last session queued again");
  ASSERT_TRUE(services.set_refusing(false));
  submitter->start();
  // A contact logged in the new session joins them; one from the old one offered again is a repeat.
  submitter->submit("DD4D", adif_for("DD4D"), "20260101", "120000");
  submitter->submit("BB2B", adif_for("BB2B"), "20260101", "120000");
  ASSERT_TRUE(wait_until([&] { return logbook_calls().size() == 4; }));
  EXPECT_EQ(logbook_calls(), (std::vector<std::string>{"AA1A", "BB2B", "CC3C", "DD4D"}));
  // Three retry lines, the "queued again" line and four sent lines: the worker is done with the feed.
  ASSERT_TRUE(feed.wait_for_lines(8));
  EXPECT_EQ(feed.messages()[7], std::string("✅ Logged to ") + kName + ": DD4D (station 1)");
  ASSERT_TRUE(wait_until([&] { return pending_calls().empty(); }));
  EXPECT_EQ(services.requests(Service::wavelog).size(), 4u);
}

// The key check behind "Test connection": what the operator is told for each kind of answer.
struct KeyCase {
  const char* name;
  std::function<void(ServicesStandin&)> cause;
  std::string key;
  WavelogKeyCheck::Rights rights;
  std::size_t stations;
  std::string message;
};

class WavelogKeyTest : public WavelogSubmitterTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(WavelogKeyTest, SaysWhatTheServerAnswered) {
  const KeyCase& c = GetParam();
  c.cause(services);
  std::promise<WavelogKeyCheck> done;
  submitter->test(url, c.key, [&](const WavelogKeyCheck& r) { done.set_value(r); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  const WavelogKeyCheck r = f.get();
  EXPECT_EQ(r.rights, c.rights);
  EXPECT_EQ(r.stations.size(), c.stations);
  EXPECT_EQ(r.message, c.message);
  EXPECT_EQ(r.message.find(kKey), std::string::npos);
  if (c.rights == WavelogKeyCheck::Rights::read_write || c.rights == WavelogKeyCheck::Rights::read_only) {
    EXPECT_EQ(r.stations[0].id, "1");
    EXPECT_EQ(r.stations[0].name, "Home QTH");
    EXPECT_TRUE(r.stations[0].active);
    EXPECT_TRUE(r.ok());
  } else {
    EXPECT_FALSE(r.ok());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WavelogKeyTest,
    ::testing::Values(
        KeyCase{"ReadWrite", [](auto&) {}, kKey, WavelogKeyCheck::Rights::read_write, 2,
                "Key valid (read/write) — 2 station location(s)"},
        // Both servers take uploads with a read-only key.
        KeyCase{"ReadOnly", [](auto& s) { s.set_fault(Service::wavelog, Fault::read_only_key); }, kKey,
                WavelogKeyCheck::Rights::read_only, 2, "Key valid (read-only) — 2 station location(s)"},
        KeyCase{"Unknown", [](auto&) {}, "wl-not-this-one", WavelogKeyCheck::Rights::invalid, 0,
                "the server does not know this API key, or it is disabled — copy an active key from the web log's API "
                "keys page"},
        KeyCase{"Disabled", [](auto& s) { s.set_fault(Service::wavelog, Fault::disabled_key); }, kKey,
                WavelogKeyCheck::Rights::invalid, 0,
                "the server does not know this API key, or it is disabled — copy an active key from the web log's API "
                "keys page"},
        KeyCase{"Html", [](auto& s) { s.set_fault(Service::wavelog, Fault::html_body); }, kKey,
                WavelogKeyCheck::Rights::unknown, 0,
                "the server answered with a web page instead of the API (a login page or a proxy error?) — check "
                "the address in Settings"},
        KeyCase{"Down", [](auto& s) { ASSERT_TRUE(s.set_refusing(true)); }, kKey, WavelogKeyCheck::Rights::unknown, 0,
                "no connection to the server"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WavelogAddress, HttpsOrAPlainAddressOnThisComputerOrAPrivateNetwork) {
  const std::map<std::string, bool> usable = {
      {"https://log.example.com", true},          {"https://log.example.com/wavelog/", true},
      {"http://127.0.0.1:8086", true},            {"http://localhost/cloudlog/index.php", true},
      {"http://192.168.1.20/wavelog", true},      {"http://10.0.0.5", true},
      {"http://172.20.1.1:8080", true},           {"http://[::1]:8080", true},
      {"http://[fd12::5]/log", true},             {"http://172.32.0.1", false},
      {"http://log.example.com", false},          {"http://0177.0.0.1", false},
      {"http://192.168.1.20.example.com", false}, {"ftp://192.168.1.20", false},
      {"192.168.1.20", false},                    {"", false},
      {"https://user:pw@log.example.com", false}, {"https://log.example.com/a b", false},
  };
  for (const auto& [address, ok] : usable)
    EXPECT_EQ(!wavelog_url_problem(address).has_value(), ok) << address;
  EXPECT_EQ(*wavelog_url_problem("http://log.example.com"),
            "plain http:// is only allowed to this computer or a private-network address (10.x, 172.16-31.x, "
            "192.168.x); use https:// for log.example.com");
  EXPECT_EQ(wavelog_call_url("https://log.example.com/", "qso"), "https://log.example.com/api/qso");
  EXPECT_EQ(wavelog_call_url("http://10.0.0.5/cloudlog/index.php/", "auth/K"), "http://10.0.0.5/cloudlog/index.php/api/auth/K");
  EXPECT_EQ(wavelog_call_url(" https://log.example.com/api/qso ", "qso"), "https://log.example.com/api/qso");
}

// What Wavelog 2.0.5 and Cloudlog 2.8.16 answer, as the stand-in answers in each server's manner:
// each is said in the feed as what it is, nothing the server did not store is shown as logged,
// and a contact the settings keep out waits for them to change.
struct ServerCase {
  const char* name;
  corvath::standins::WavelogFlavor flavor;
  std::function<void(WavelogSubmitterTest&)> cause;
  std::string record;  // the ADIF record sent for AA1A
  std::string first_line;
  enum { logged, duplicate, rejected, held } then;
};

class WavelogServerAnswerTest : public WavelogSubmitterTest, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(WavelogServerAnswerTest, IsSaidAsWhatTheServerDid) {
  const ServerCase& c = GetParam();
  services.set_wavelog_flavor(c.flavor);
  c.cause(*this);
  submitter->start();
  submitter->submit("AA1A", c.record, "20260101", "120000");
  ASSERT_TRUE(feed.wait_for_lines(1));
  EXPECT_EQ(feed.messages()[0], c.first_line) << c.name;
  // One request for the upload, and the key and station checks behind a refusal: never a retry.
  const UploadCounts counts = submitter->counts();
  switch (c.then) {
    case ServerCase::logged:
      EXPECT_EQ(counts.sent, 1u);
      EXPECT_EQ(logbook_calls(), std::vector<std::string>{"AA1A"});
      break;
    case ServerCase::duplicate:
      EXPECT_EQ(counts.duplicates, 1u);
      break;
    case ServerCase::rejected:
      EXPECT_EQ(counts.sent, 0u);
      EXPECT_EQ(counts.failed, 1u);
      break;
    case ServerCase::held:
      EXPECT_EQ(counts.sent, 0u);
      EXPECT_EQ(counts.failed, 0u);
      ASSERT_TRUE(wait_until([&] { return submitter->held() == 1; }));
      EXPECT_EQ(pending_calls(), std::vector<std::string>{"AA1A"});
      return;
  }
  ASSERT_TRUE(wait_until([&] { return pending_calls().empty(); }));
  EXPECT_EQ(services.requests(Service::wavelog).size(), 1u);
}

std::string record_with(const std::string& station_call, const std::string& name = "", const std::string& comment = "",
                        const std::string& time_on = "120000") {
  ContactRecord c;
  c.callsign = "AA1A";
  c.qso_date = "20260101";
  c.time_on = time_on;
  c.band = "20m";
  c.mode = "FT8";
  c.freq = "14.074";
  c.operator_ = station_call;
  if (!name.empty()) c.name = name;
  if (!comment.empty()) c.comment = comment;
  return build_adif_record(c, station_call);
}

using corvath::standins::WavelogFlavor;
const std::string kLogged = std::string("✅ Logged to ") + kName + ": AA1A (station 1)";
const std::string kHeld = " — 1 contact(s) wait until the settings are changed";
const std::string kMismatch =
    std::string("⚠ ") + kName +
    ": the server refused the contact: station callsign W1XYZ (the FT8 program's) differs from K1ABC (station "
    "location 1 \"Home QTH\" in the web log) — choose a station location with W1XYZ in Settings, or correct the "
    "callsign in the FT8 program or in the web log's station location" + kHeld;

INSTANTIATE_TEST_SUITE_P(
    Servers, WavelogServerAnswerTest,
    ::testing::Values(
        ServerCase{"wavelog_created", WavelogFlavor::wavelog, [](auto&) {}, record_with("K1ABC"), kLogged,
                   ServerCase::logged},
        // Cloudlog on PHP 8.2 prints deprecation notices as HTML before the JSON of every 201.
        ServerCase{"cloudlog_created_after_php_notices", WavelogFlavor::cloudlog, [](auto&) {}, record_with("K1ABC"),
                   kLogged, ServerCase::logged},
        ServerCase{"wavelog_php_notice", WavelogFlavor::wavelog,
                   [](auto& t) { t.services.push_faults(Service::wavelog, {Fault::php_notice}); }, record_with("K1ABC"),
                   kLogged, ServerCase::logged},
        ServerCase{"wavelog_duplicate_400", WavelogFlavor::wavelog,
                   [](auto& t) { t.services.push_faults(Service::wavelog, {Fault::qrz_duplicate}); },
                   record_with("K1ABC"), std::string("ℹ ") + kName + ": AA1A already in logbook (duplicate)",
                   ServerCase::duplicate},
        ServerCase{"cloudlog_duplicate_201", WavelogFlavor::cloudlog,
                   [](auto& t) { t.services.push_faults(Service::wavelog, {Fault::qrz_duplicate}); },
                   record_with("K1ABC"), std::string("ℹ ") + kName + ": AA1A already in logbook (duplicate)",
                   ServerCase::duplicate},
        // 201 with imported_count 0: not logged, and the server's reason in plain words.
        ServerCase{"cloudlog_not_imported", WavelogFlavor::cloudlog,
                   [](auto& t) { t.services.push_faults(Service::wavelog, {Fault::not_imported}); },
                   record_with("K1ABC"),
                   std::string("⚠ ") + kName +
                       " rejected AA1A: the server did not store it: Error QSO: Date: 20260101 120000 Callsign: AA1A "
                       "RX_PWR (x) is not a number (no retry)",
                   ServerCase::rejected},
        ServerCase{"wavelog_wrong_station_callsign", WavelogFlavor::wavelog, [](auto&) {}, record_with("W1XYZ"),
                   kMismatch, ServerCase::held},
        ServerCase{"cloudlog_wrong_station_callsign", WavelogFlavor::cloudlog, [](auto&) {}, record_with("W1XYZ"),
                   kMismatch, ServerCase::held},
        // The account lists no station location: held, not given up.
        ServerCase{"no_station_locations", WavelogFlavor::cloudlog, [](auto& t) { t.services.set_wavelog_stations({}); },
                   record_with("K1ABC"),
                   std::string("⚠ ") + kName +
                       ": the server refused the upload (station id does not belong to the API key owner.) — key "
                       "valid, but the account has no station locations — create one in the web log first" + kHeld,
                   ServerCase::held},
        // The station list cannot be read (answered with a page, not the API's list).
        ServerCase{"station_list_unreadable", WavelogFlavor::cloudlog,
                   [](auto& t) {
                     t.services.set_wavelog_stations({});
                     t.services.push_faults(Service::wavelog, {Fault::none, Fault::none, Fault::html_body});
                   },
                   record_with("K1ABC"),
                   std::string("⚠ ") + kName +
                       ": the server refused the upload (station id does not belong to the API key owner.) — key "
                       "valid, but the station list could not be read (HTTP 200, a web page instead of the list)" + kHeld,
                   ServerCase::held},
        // Both servers take uploads with a read-only key.
        ServerCase{"wavelog_read_only_key", WavelogFlavor::wavelog,
                   [](auto& t) { t.services.set_fault(Service::wavelog, Fault::read_only_key); }, record_with("K1ABC"),
                   kLogged, ServerCase::logged},
        ServerCase{"cloudlog_read_only_key", WavelogFlavor::cloudlog,
                   [](auto& t) { t.services.set_fault(Service::wavelog, Fault::read_only_key); }, record_with("K1ABC"),
                   kLogged, ServerCase::logged},
        ServerCase{"disabled_key", WavelogFlavor::wavelog,
                   [](auto& t) { t.services.set_fault(Service::wavelog, Fault::disabled_key); }, record_with("K1ABC"),
                   std::string("⚠ ") + kName +
                       ": the server refused the API key (unknown or disabled) — copy an active key from the web log's "
                       "API keys page into Settings" + kHeld,
                   ServerCase::held}),
    [](const auto& info) { return std::string(info.param.name); });

// Names and comments in accents reach both servers whole: the lengths are counted as their ADIF
// parsers count them (characters), and what each stored is read back as its parser reads it.
class WavelogTextTest : public WavelogSubmitterTest, public ::testing::WithParamInterface<WavelogFlavor> {};

TEST_P(WavelogTextTest, NonAsciiTextIsStoredWhole) {
  services.set_wavelog_flavor(GetParam());
  submitter->start();
  submitter->submit("AA1A", record_with("K1ABC", "", "73 Grüße aus Köln"), "20260101", "120000");
  submitter->submit("AA1A", record_with("K1ABC", "José", "73 Grüße", "120100"), "20260101", "120100");
  submitter->submit("AA1A", record_with("K1ABC", "Søren 日本 📡", "ok", "120200"), "20260101", "120200");
  ASSERT_TRUE(feed.wait_for_lines(3));
  const auto book = services.wavelog_logbook();
  ASSERT_EQ(book.size(), 3u);
  EXPECT_EQ(book[0].field("comment"), "73 Grüße aus Köln");
  EXPECT_EQ(book[1].field("name"), "José");
  EXPECT_EQ(book[1].field("comment"), "73 Grüße");
  EXPECT_EQ(book[2].field("name"), "Søren 日本 📡");
  EXPECT_EQ(book[2].field("comment"), "ok");
  EXPECT_EQ(book[2].field("station_callsign"), "K1ABC");
}

INSTANTIATE_TEST_SUITE_P(Servers, WavelogTextTest, ::testing::Values(WavelogFlavor::wavelog, WavelogFlavor::cloudlog),
                         [](const auto& info) { return info.param == WavelogFlavor::wavelog ? "wavelog" : "cloudlog"; });

// The servers' own ADIF parsers read byte-counted lengths wrongly exactly as the real ones did
// (Wavelog drops a last field that looks too long, both take "José<" for a 5-byte name), and
// the record as it is sent to them reads right.
TEST(WavelogAdif, LengthsAreCountedAsTheServersCountThem) {
  const std::string bytes = "<call:4>AA1A<name:5>José<comment:10>73 Grüße<eor>";
  using corvath::standins::parse_adif_as_server;
  const auto wl = parse_adif_as_server(bytes, WavelogFlavor::wavelog);
  const auto cl = parse_adif_as_server(bytes, WavelogFlavor::cloudlog);
  auto field = [](const corvath::standins::Pairs& p, const std::string& n) {
    for (const auto& [k, v] : p)
      if (k == n) return v;
    return std::string("(absent)");
  };
  EXPECT_EQ(field(wl, "name"), "José<");
  EXPECT_EQ(field(wl, "comment"), "(absent)");
  EXPECT_EQ(field(cl, "name"), "José<");
  const auto last = parse_adif_as_server("<call:4>AA1A<comment:20>73 Grüße aus Köln<eor>", WavelogFlavor::wavelog);
  EXPECT_EQ(field(last, "comment"), "(absent)");
  EXPECT_EQ(field(parse_adif_as_server("<call:4>AA1A<comment:20>73 Grüße aus Köln<eor>", WavelogFlavor::cloudlog), "comment"),
            "73 Grüße aus Köln");

  EXPECT_EQ(wavelog_adif(bytes), "<call:4>AA1A<name:4>José<comment:8>73 Grüße<eor>");
  EXPECT_EQ(wavelog_adif("<call:4>AA1A<name:11:S>Søren 📡<eor>"), "<call:4>AA1A<name:7:S>Søren 📡<eor>");
  EXPECT_EQ(wavelog_adif("<call:4>AA1A<eor>"), "<call:4>AA1A<eor>");
  EXPECT_EQ(wavelog_adif("<call:9>AA1A<eor>"), "<call:9>AA1A<eor>");  // not ours: sent as it is
  for (const auto flavor : {WavelogFlavor::wavelog, WavelogFlavor::cloudlog}) {
    const auto p = parse_adif_as_server(wavelog_adif(bytes), flavor);
    EXPECT_EQ(field(p, "name"), "José");
    EXPECT_EQ(field(p, "comment"), "73 Grüße");
  }
}

TEST(WavelogText, ServerMarkupReadsAsPlainWords) {
  const std::map<std::string, std::string> cases = {
      {"Wrong station callsign <b>W1XYZ</b> while importing QSO with G1CCC for <b>K1ABC</b>: SKIPPED<br>Check <a "
       "target=\"_blank\" href=\"https://github.com/wavelog/Wavelog/wiki/ADIF-file-can't-be-imported\">Wavelog Wiki</a> "
       "for hints about errors in ADIF files.<br/>",
       "Wrong station callsign W1XYZ while importing QSO with G1CCC for K1ABC: SKIPPED. Check Wavelog Wiki for hints "
       "about errors in ADIF files."},
      {"Date/Time: 2027-01-02 12:00:00 Callsign: DL1AB Band: 20m Duplicate for K1ABC<br><br/>",
       "Date/Time: 2027-01-02 12:00:00 Callsign: DL1AB Band: 20m Duplicate for K1ABC"},
      {"Wrong station callsign <b>&quot;W1XYZ&quot;</b> for <b>K1ABC</b> : SKIPPED", "Wrong station callsign \"W1XYZ\" for K1ABC : SKIPPED"},
      {"caf&eacute; &amp; &#252;&#x1F4E1; &lt;ok&gt;", "caf&eacute; & ü📡 <ok>"},
      {"cut in the middle <a target=\"_bl", "cut in the middle"},
      {"", ""},
  };
  for (const auto& [html, plain] : cases) EXPECT_EQ(wavelog_plain_text(html), plain) << html;
  EXPECT_EQ(wavelog_plain_text(std::string(300, 'x')).size(), 200u);
}

// A server that answers an error for one contact every time: after a few attempts the feed says
// once that it keeps refusing this contact, and why in the server's words; it stays queued.
TEST_F(WavelogSubmitterTest, AServerThatKeepsRefusingOneContactIsSaidOnceAndTheContactStays) {
  services.set_fault(Service::wavelog, Fault::wavelog_500);
  submitter->start();
  submitter->submit("AA1A", adif_for("AA1A"), "20260101", "120000");
  const int said_at = WavelogSubmitter::SERVER_ERRORS_SAID;
  for (int attempt = 1; attempt <= said_at + 2; ++attempt) {
    ASSERT_TRUE(services.wait_for(Service::wavelog, static_cast<std::size_t>(attempt)));
    ASSERT_TRUE(clock->wait_for_sleepers(1)) << attempt;
    if (attempt < said_at + 2) clock->advance(600s);
  }
  const auto lines = feed.messages();
  std::size_t keeps = 0;
  for (const auto& l : lines) keeps += l.find("keeps refusing") != std::string::npos;
  EXPECT_EQ(keeps, 1u);
  // The queue's own line for each attempt, and one more after the fifth.
  ASSERT_GE(lines.size(), static_cast<std::size_t>(said_at + 1));
  EXPECT_EQ(lines[static_cast<std::size_t>(said_at - 1)],
            std::string("⚠ ") + kName +
                " keeps refusing AA1A: HTTP 500 at each of the last 5 attempts (\"Database Error. A Database Error "
                "Occurred. Error Number: 1366. Incorrect integer value: '' for column "
                "`wavelog`.`TABLE_HRD_CONTACTS_V01`.`COL_K_INDEX` at row 1\") — the contact stays queued and is tried "
                "again every 10 minutes; the web log's own error log says why");
  EXPECT_EQ(lines[static_cast<std::size_t>(said_at)],
            kFailed + "HTTP 500 from the server — retry in 600s (attempt 5, kept until it goes through)");
  EXPECT_EQ(pending_calls(), std::vector<std::string>{"AA1A"});
  services.set_fault(Service::wavelog, Fault::none);
  clock->advance(600s);
  ASSERT_TRUE(wait_until([&] { return logbook_calls().size() == 1; }));
  ASSERT_TRUE(wait_until([&] { return pending_calls().empty(); }));
}

}  // namespace
