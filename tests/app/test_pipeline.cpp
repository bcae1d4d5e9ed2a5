// The logged-contact pipeline end to end inside the window: the engine's QSO Logged datagrams and
// FT8Commander's printed lines (a real child process), the shared repeat guard, the contact
// record the web log stand-in receives, FT8Commander's database, the QRZ leg and the Status
// handling with FT8Commander's restart.

#include <sqlite3.h>

#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "app_fixture.hpp"
#include "app/app_core.hpp"
#include "engine_link/udp_proxy.hpp"
#include "fake_desktop.hpp"
#include "platform/secret_store.hpp"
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

const std::vector<std::string> FIELD_ORDER = {"operator", "callsign", "gridsquare", "my_gridsquare", "freq",
                                              "band",     "mode",     "rst_sent",   "rst_rcvd",      "qso_date",
                                              "time_on",  "name",     "comment",    "tx_pwr"};

std::vector<std::pair<std::string, std::string>> fields_of(const corvath::standins::RecordedRequest& r) {
  return {r.params.begin(), r.params.end()};
}

class PipelineTest : public ::testing::Test {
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

  // Starts a run and lets the health check confirm the engine.
  void start(const std::function<void(ui::MainWindowOptions&)>& tune = {}) {
    ui::MainWindowOptions o = test_options(rec, services.base_url(), clock);
    if (tune) tune(o);
    app = std::make_unique<ui::MainWindow>(std::move(o));
    app->start_run();
    ASSERT_TRUE(app->running());
    ASSERT_TRUE(pump_until([&] { return rec.has("🚀 Listening for WSJT-X — ready to make contacts"); }));
    send(wsjtx::encode_heartbeat({}));
    ASSERT_TRUE(pump_until([&] { return rec.has("📥 First Heartbeat packet received from WSJT-X"); }));
    ASSERT_TRUE(advance_until(*clock, [&] { return rec.has("✅ WSJT-X UDP confirmed"); }));
  }
  void send(const wsjtx::Bytes& datagram) { ASSERT_TRUE(engine.send(datagram, port)); }
  // Logs `calls` while every contact report is held at the comment service, then closes the
  // window with no time to finish them: what the close keeps and says is then left to check.
  void close_with_reports_held(const std::vector<std::string>& calls) {
    services.set_fault(Service::comment, corvath::standins::Fault::slow);  // held: the workers wait on it
    start([](ui::MainWindowOptions& o) {
      o.report_workers = 2;
      o.close_wait = 0ms;
    });
    if (HasFatalFailure()) return;
    for (const auto& call : calls) {
      wsjtx::QSOLoggedFields q;
      q.dx_call = call;
      send(wsjtx::encode_qso_logged(q));
    }
    ASSERT_TRUE(pump_until([&] { return rec.has_prefix("✅ LOGGED: " + calls.back()); }));
    ASSERT_TRUE(services.wait_for(Service::comment, 2));
    app->on_close();
    pump();
  }
  // FT8Commander prints a line; returns once the feed has it.
  void commander_prints(const std::string& line, const std::string& expect_in_feed) {
    const int before = rec.count(expect_in_feed);
    station->trigger(line + "\n");
    ASSERT_TRUE(pump_until([&] { return rec.count(expect_in_feed) > before; })) << expect_in_feed;
  }
  // Lets a contact worker past its one-second wait for FT8Commander's row, up to its upload.
  void release_worker() {
    const auto before = services.count(Service::upload);
    ASSERT_TRUE(advance_until(*clock, [&] { return services.count(Service::upload) > before; }));
  }

  corvath::standins::ServicesStandin services;
  std::unique_ptr<Station> station;
  std::uint16_t port = 0;
  Recorder rec;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::unique_ptr<ui::MainWindow> app;
  UdpPeer engine;
};

TEST_F(PipelineTest, QsoLoggedDatagramReachesTheWebLogWithAll14Fields) {
  start();
  wsjtx::QSOLoggedFields q;  // DL1XYZ JO62 14.074 MHz FT8 -10/-12 50 W, 2026-01-01 12:00:00, K1ABC FN42
  q.name = "Hans";
  send(wsjtx::encode_qso_logged(q));
  const std::string line = "✅ LOGGED: DL1XYZ  Grid:JO62  FT8  14.074 MHz  RST:-10/-12";
  ASSERT_TRUE(pump_until([&] { return rec.has(line); }));
  EXPECT_EQ(rec.tag_of(line), "logged");
  ASSERT_TRUE(pump_until([&] { return text(app->lbl_contacts()) == "QSOs: 1"; }));
  EXPECT_EQ(text(app->lbl_status()), "✅  Logged DL1XYZ");

  ASSERT_TRUE(services.wait_for(Service::upload, 1));
  const auto upload = services.requests(Service::upload).at(0);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"operator", "K1ABC"}, {"callsign", "DL1XYZ"}, {"gridsquare", "JO62"}, {"my_gridsquare", "FN42"},
      {"freq", "14.074"},    {"band", "20m"},        {"mode", "FT8"},       {"rst_sent", "-10"},
      {"rst_rcvd", "-12"},   {"qso_date", "20260101"}, {"time_on", "120000"}, {"name", "Hans"},
      {"comment", ""},       {"tx_pwr", "50"}};
  EXPECT_EQ(fields_of(upload), want);

  ASSERT_TRUE(pump_until([&] { return rec.has("✅ DL1XYZ → Farnsby (contact_id:1)"); }));
  EXPECT_EQ(rec.tag_of("✅ DL1XYZ → Farnsby (contact_id:1)"), "farnsby");
  // Both ids came back: the enrichment is asked for.
  ASSERT_TRUE(services.wait_for(Service::enrich, 1));
  const auto enrich = nlohmann::json::parse(services.requests(Service::enrich).at(0).body);
  EXPECT_EQ(enrich["contact_ids"], nlohmann::json::array({1}));
  EXPECT_EQ(enrich["batch_limit"], 1);
  // QRZ is off: no ADIF line.
  EXPECT_FALSE(rec.has_prefix("📋 ADIF for QRZ"));
}

TEST_F(PipelineTest, RepeatGuardCountsAContactOnceAcrossBothSources) {
  start();
  wsjtx::QSOLoggedFields q;
  send(wsjtx::encode_qso_logged(q));
  send(wsjtx::encode_qso_logged(q));  // a repeat within 15 s: no trace at all
  wsjtx::QSOLoggedFields other;
  other.dx_call = "JA1AAA";
  send(wsjtx::encode_qso_logged(other));
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("✅ LOGGED: JA1AAA"); }));
  EXPECT_EQ(rec.count_prefix("✅ LOGGED: DL1XYZ"), 1);
  ASSERT_TRUE(pump_until([&] { return text(app->lbl_contacts()) == "QSOs: 2"; }));

  // FT8Commander's own line for the same call a few seconds later: written, not counted.
  clock->advance(std::chrono::seconds{5});
  commander_prints("** Logged call: DL1XYZ, Grid: JO62, Mode: FT8", "✅ LOGGED (engine): DL1XYZ  Grid:JO62  FT8");
  EXPECT_EQ(rec.tag_of("✅ LOGGED (engine): DL1XYZ  Grid:JO62  FT8"), "logged");
  pump();
  EXPECT_EQ(app->contacts(), 2);
  EXPECT_EQ(text(app->lbl_contacts()), "QSOs: 2");
  // The guard turned it away before any worker started: nothing more will be uploaded.
  ASSERT_TRUE(services.wait_for(Service::upload, 2));
  EXPECT_EQ(services.count(Service::upload), 2u);

  // 15 s after the accepted contact the same call counts again, through either source.
  clock->advance(std::chrono::seconds{10});
  commander_prints("** Logged call: DL1XYZ, Grid: JO62, Mode: FT8", "✅ LOGGED (engine): DL1XYZ  Grid:JO62  FT8");
  release_worker();
  ASSERT_TRUE(services.wait_for(Service::upload, 3));
  EXPECT_EQ(app->contacts(), 3);
  ASSERT_TRUE(pump_until([&] { return text(app->lbl_contacts()) == "QSOs: 3"; }));
}

TEST_F(PipelineTest, FT8CommanderLineWithoutDatabaseUsesTheLineAndNow) {
  clock->advance(std::chrono::hours{7} + std::chrono::minutes{8} + std::chrono::seconds{9});
  start();
  commander_prints("** Logged call: VK2XX, Grid: QF56, Mode: FT4", "✅ LOGGED (engine): VK2XX  Grid:QF56  FT4");
  release_worker();
  ASSERT_TRUE(services.wait_for(Service::upload, 1));
  auto got = fields_of(services.requests(Service::upload).at(0));
  // The time is the clock's when the worker went on, a second (and a few steps) after the line.
  ASSERT_EQ(got.size(), 14u);
  EXPECT_GE(got[10].second, "070810");
  EXPECT_LE(got[10].second, "070812");
  got[10].second = "<now>";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"operator", ""},        {"callsign", "VK2XX"},  {"gridsquare", "QF56"}, {"my_gridsquare", ""},
      {"freq", ""},            {"band", ""},           {"mode", "FT4"},        {"rst_sent", ""},
      {"rst_rcvd", ""},        {"qso_date", "20260101"}, {"time_on", "<now>"}, {"name", ""},
      {"comment", ""},         {"tx_pwr", "30"}};
  EXPECT_EQ(got, want);
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

TEST_F(PipelineTest, FT8CommanderLineTakesTheNewestLoggedRowFromTheDatabase) {
  ASSERT_TRUE(settings::set_user_comment("73 from Hans"));
  start();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(station->paths().FT8_DB.string().c_str(), &db), SQLITE_OK);
  exec(db, "CREATE TABLE cqcalls (call TEXT, grid TEXT, frequency INTEGER, snr INTEGER, time TEXT, country TEXT, "
           "status INTEGER)");
  exec(db, "INSERT INTO cqcalls VALUES ('JA1AAA', 'PM95', 7074000, -7, '2026-03-04T05:06:07.123456', 'Japan', 2)");
  exec(db, "INSERT INTO cqcalls VALUES ('JA1AAA', 'PM00', 14074000, -1, '2026-03-01 01:01:01', 'Japan', 2)");
  exec(db, "INSERT INTO cqcalls VALUES ('JA1AAA', 'XX00', 21074000, -3, '2026-03-09 09:09:09', 'Japan', 1)");
  sqlite3_close(db);

  commander_prints("** Logged call: JA1AAA, Grid: , Mode: FT8", "✅ LOGGED (engine): JA1AAA  Grid:  FT8");
  release_worker();
  ASSERT_TRUE(services.wait_for(Service::upload, 1));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"operator", ""},          {"callsign", "JA1AAA"},  {"gridsquare", "PM95"}, {"my_gridsquare", ""},
      {"freq", "7.074"},         {"band", "40m"},         {"mode", "FT8"},        {"rst_sent", "-7"},
      {"rst_rcvd", "-7"},        {"qso_date", "20260304"}, {"time_on", "050607"}, {"name", ""},
      {"comment", "73 from Hans"}, {"tx_pwr", "30"}};
  EXPECT_EQ(fields_of(services.requests(Service::upload).at(0)), want);
}

TEST_F(PipelineTest, QrzLegQueuesTheAdifWhenEnabledWithAKey) {
  const std::string key = "ABCD-1234-ABCD-1234";
  ASSERT_TRUE(settings::set_qrz_submit_enabled(true));
  start();
  // Enabled without a key: nothing for QRZ.
  wsjtx::QSOLoggedFields first;
  first.dx_call = "W1AW";
  send(wsjtx::encode_qso_logged(first));
  ASSERT_TRUE(services.wait_for(Service::upload, 1));
  pump();
  EXPECT_FALSE(rec.has_prefix("📋 ADIF for QRZ"));

  ASSERT_TRUE(settings::set_qrz_api_key(key));
  send(wsjtx::encode_qso_logged(wsjtx::QSOLoggedFields{}));
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("📋 ADIF for QRZ (DL1XYZ): <call:6>DL1XYZ"); }));
  for (const auto& l : rec.lines())
    if (l.message.rfind("📋 ADIF for QRZ", 0) == 0) {
      EXPECT_EQ(l.tag, "qrz");
      EXPECT_EQ(l.message.find(key), std::string::npos);
    }
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("✅ Logged to QRZ: DL1XYZ (LOGID "); }));
  const auto book = services.logbook();
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].field("call"), "DL1XYZ");
  EXPECT_EQ(book[0].field("station_callsign"), "K1ABC");
  EXPECT_EQ(book[0].field("qso_date"), "20260101");
  EXPECT_EQ(book[0].field("time_on"), "120000");
  EXPECT_EQ(book[0].field("band"), "20m");
}

// The operator's own Wavelog/Cloudlog gets the same ADIF record as QRZ, and the counters beside
// the QSO count show both services.
TEST_F(PipelineTest, WavelogLegSendsTheSameAdifAsQrz) {
  ASSERT_TRUE(settings::set_qrz_submit_enabled(true));
  ASSERT_TRUE(settings::set_qrz_api_key("ABCD-1234-ABCD-1234"));
  ASSERT_TRUE(settings::set_wavelog_url(services.wavelog_base_url()));
  ASSERT_TRUE(settings::set_wavelog_api_key("wl-demo-key-0001"));
  ASSERT_TRUE(settings::set_wavelog_station("1", "Home QTH"));
  ASSERT_TRUE(settings::set_wavelog_enabled(true));
  start();
  send(wsjtx::encode_qso_logged(wsjtx::QSOLoggedFields{}));
  ASSERT_TRUE(pump_until([&] { return rec.has("✅ Logged to Wavelog/Cloudlog: DL1XYZ (station 1)"); }));
  EXPECT_EQ(rec.tag_of("✅ Logged to Wavelog/Cloudlog: DL1XYZ (station 1)"), "wavelog");
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("✅ Logged to QRZ: DL1XYZ (LOGID "); }));
  const auto wavelog = services.wavelog_logbook();
  ASSERT_EQ(wavelog.size(), 1u);
  ASSERT_EQ(services.requests(Service::qrz).size(), 1u);
  EXPECT_EQ(wavelog[0].adif, services.requests(Service::qrz)[0].param("ADIF"));
  EXPECT_EQ(wavelog[0].station_id, "1");
  ASSERT_TRUE(pump_until([&] {
    return text(app->lbl_uploads()) ==
           "QRZ: 1 sent, 0 queued, 0 failed  ·  Wavelog/Cloudlog: 1 sent, 0 queued, 0 failed";
  })) << text(app->lbl_uploads());
}

TEST_F(PipelineTest, StatusWritesTheCallsignOnceAndRestartsFT8Commander) {
  start();
  wsjtx::StatusFields s;
  s.id = "JTDX";
  s.de_call = "K1ABC";
  s.de_grid = "FN42";
  send(wsjtx::encode_status(s));
  ASSERT_TRUE(pump_until([&] { return rec.has("⚙ Callsign detected: K1ABC / FN42"); }));
  ASSERT_TRUE(pump_until([&] { return rec.count("🚀 Listening for JTDX — ready to make contacts") == 1; }));
  EXPECT_TRUE(rec.has("♻ Restarting FT8 engine with new callsign..."));
  EXPECT_EQ(app->engine_name(), "JTDX");
  EXPECT_EQ(text(app->lbl_engine()), "JTDX: not detected");
  EXPECT_EQ(text(app->lbl_operator()), "Operator: K1ABC");
  EXPECT_EQ(fg(app->lbl_operator()), ACCENT);
  EXPECT_TRUE(app->identity_updated());
  EXPECT_EQ(app->my_call(), "K1ABC");
  const std::string yaml = corvath::testing::read_file(station->paths().FT8_CONFIG);
  const std::string eol(commander::platform_line_break());
  EXPECT_NE(yaml.find("  my_call: K1ABC" + eol), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("  my_grid: FN42" + eol), std::string::npos) << yaml;

  // Later Status records of the run change nothing.
  s.de_call = "K1XYZ";
  send(wsjtx::encode_status(s));
  send(wsjtx::encode_qso_logged(wsjtx::QSOLoggedFields{}));  // a marker behind it on the same thread
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("✅ LOGGED: DL1XYZ"); }));
  EXPECT_EQ(rec.count_prefix("⚙ Callsign detected"), 1);
  EXPECT_EQ(rec.count("♻ Restarting FT8 engine with new callsign..."), 1);
  EXPECT_EQ(app->my_call(), "K1ABC");

  // A new run with the same identity as the configuration: handled without a write or restart.
  app->stop_run();
  app->start_run();
  rec.clear();
  s.de_call = "K1ABC";
  send(wsjtx::encode_status(s));
  send(wsjtx::encode_qso_logged(wsjtx::QSOLoggedFields{}));
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("📥 First WSLogged packet"); }));
  pump();
  EXPECT_FALSE(rec.has_prefix("⚙ Callsign detected"));
  EXPECT_FALSE(rec.has("♻ Restarting FT8 engine with new callsign..."));
  EXPECT_TRUE(app->identity_updated());
}

// A Status that a stopped run's proxy receives late is not the new run's: the new run still
// handles the operator's identity (writes it, restarts FT8Commander) on its own first Status.
TEST_F(PipelineTest, IdentityHandledByAStoppedRunsLateThreadDoesNotCountForTheNextRun) {
  start();
  const int stale_port = free_udp_port();
  auto stale = app->core()->make_proxy("127.0.0.1", stale_port);  // a proxy of this first run
  ASSERT_TRUE(stale->start());
  app->stop_run();
  app->start_run();
  ASSERT_TRUE(app->running());
  rec.clear();

  wsjtx::StatusFields s;
  s.de_call = "K1ABC";
  s.de_grid = "FN42";
  ASSERT_TRUE(engine.send(wsjtx::encode_status(s), stale_port));
  ASSERT_TRUE(engine.send(wsjtx::encode_qso_logged(wsjtx::QSOLoggedFields{}), stale_port));  // a marker behind it
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("✅ LOGGED: DL1XYZ"); })) << dump(rec);
  EXPECT_FALSE(app->identity_updated());
  EXPECT_FALSE(rec.has_prefix("⚙ Callsign detected")) << dump(rec);
  EXPECT_FALSE(rec.has("♻ Restarting FT8 engine with new callsign..."));
  stale->stop();

  send(wsjtx::encode_status(s));
  ASSERT_TRUE(pump_until([&] { return rec.has("⚙ Callsign detected: K1ABC / FN42"); })) << dump(rec);
  ASSERT_TRUE(pump_until([&] { return rec.has("♻ Restarting FT8 engine with new callsign..."); }));
  EXPECT_TRUE(app->identity_updated());
  app->stop_run();
  EXPECT_FALSE(app->identity_updated());
}

TEST_F(PipelineTest, AutomaticCommentJoinsTheOperatorsComment) {
  ASSERT_TRUE(settings::set_auto_comment_enabled(true));
  ASSERT_TRUE(settings::set_user_comment("73 Hans"));
  start();
  wsjtx::QSOLoggedFields q;
  q.comments = "typed in Log QSO";  // not used while automatic comments are on
  send(wsjtx::encode_qso_logged(q));
  ASSERT_TRUE(services.wait_for(Service::upload, 1));
  const auto comment_req = services.requests(Service::comment).at(0);
  EXPECT_EQ(comment_req.param("call"), "DL1XYZ");
  EXPECT_EQ(comment_req.param("freq"), "14.074");
  EXPECT_EQ(services.requests(Service::upload).at(0).param("comment"),
            "73 Hans | FT8 20m | DL1XYZ in JO62 | Farnsby: band open");

  // The service answering with nothing: the comment built locally takes its place.
  services.set_fault(Service::comment, corvath::standins::Fault::empty_comment);
  clock->advance(std::chrono::seconds{20});
  send(wsjtx::encode_qso_logged(q));
  ASSERT_TRUE(services.wait_for(Service::upload, 2));
  EXPECT_EQ(services.requests(Service::upload).at(1).param("comment"), "73 Hans | FT8 20m | SNR -12 rcvd/-10 sent");
}

TEST_F(PipelineTest, EngineCommentIsSentWhenNothingElseIs) {
  start();
  wsjtx::QSOLoggedFields q;
  q.comments = "typed in Log QSO";
  send(wsjtx::encode_qso_logged(q));
  ASSERT_TRUE(services.wait_for(Service::upload, 1));
  EXPECT_EQ(services.requests(Service::upload).at(0).param("comment"), "typed in Log QSO");
  EXPECT_EQ(services.count(Service::comment), 0u);
}

TEST_F(PipelineTest, FailedRestartAfterACallsignChangeLeavesTheRunActive) {
  start();
  fs::remove(station->paths().FT8_SCRIPT);
  wsjtx::StatusFields s;
  s.de_call = "K1ABC";
  s.de_grid = "FN42";
  send(wsjtx::encode_status(s));
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("❌ FT8 engine restart failed: "); }));
  for (const auto& l : rec.lines())
    if (l.message.rfind("❌ FT8 engine restart failed: ", 0) == 0) {
      EXPECT_EQ(l.tag, "error");
      EXPECT_NE(l.message.find("FT8 engine not found at:"), std::string::npos) << l.message;
    }
  EXPECT_TRUE(app->running());
  EXPECT_FALSE(rec.has("❌ FT8 engine stopped unexpectedly"));
  // The relay goes on: contacts are still counted and reported.
  send(wsjtx::encode_qso_logged(wsjtx::QSOLoggedFields{}));
  ASSERT_TRUE(services.wait_for(Service::upload, 1));
  app->stop_run();
  EXPECT_FALSE(app->running());
}

// Callsigns off the wire that no station has: not counted, not uploaded, one error line each
// showing what came, quoted. A record without a DX call (empty or null) is ignored without a line.
TEST_F(PipelineTest, QsoLoggedWithAnUnusableCallsignIsRefusedWithOneErrorLine) {
  start();
  for (const std::optional<std::string>& none : {std::optional<std::string>{}, std::optional<std::string>("")}) {
    wsjtx::QSOLoggedFields q;
    q.dx_call = none;
    send(wsjtx::encode_qso_logged(q));
  }
  const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
      {"   ", "\"   \""},
      {"DL1 XYZ", "\"DL1 XYZ\""},
      {"DL1XYZ\n", "\"DL1XYZ\\x0a\""},
      {std::string("K1\x07" "ABC"), "\"K1\\x07ABC\""},
      {"<call:5>", "\"<call:5>\""},
      {"K1ABC>", "\"K1ABC>\""},
      {"EOR:", "\"EOR:\""},
  };
  for (const auto& [call, shown] : rows) {
    wsjtx::QSOLoggedFields q;
    q.dx_call = call;
    send(wsjtx::encode_qso_logged(q));
  }
  send(wsjtx::encode_qso_logged(wsjtx::QSOLoggedFields{}));  // a marker behind them
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("✅ LOGGED: DL1XYZ"); }));
  for (const auto& [call, shown] : rows) {
    const std::string line = "❌ Logged contact from WSJT-X ignored: unusable callsign " + shown + " (not counted or uploaded)";
    EXPECT_TRUE(rec.has(line)) << line << "\n" << dump(rec);
    EXPECT_EQ(rec.tag_of(line), "error");
  }
  EXPECT_EQ(rec.count_prefix("❌ Logged contact from WSJT-X ignored"), static_cast<int>(rows.size()));
  EXPECT_FALSE(rec.has("❌ Logged contact from WSJT-X ignored: unusable callsign \"\" (not counted or uploaded)"));
  EXPECT_EQ(rec.count_prefix("✅ LOGGED: "), 1);
  EXPECT_EQ(app->contacts(), 1);
  ASSERT_TRUE(services.wait_for(Service::upload, 1));
  // FT8Commander's line is held to the same rule.
  commander_prints("** Logged call: <b>K1ABC</b>, Grid: FN42, Mode: FT8",
                   "❌ Logged contact from FT8 engine ignored: unusable callsign \"<b>K1ABC</b>\" (not counted or "
                   "uploaded)");
  pump();
  EXPECT_EQ(app->contacts(), 1);
  EXPECT_EQ(services.count(Service::upload), 1u);
  EXPECT_EQ(services.requests(Service::upload).at(0).param("callsign"), "DL1XYZ");
}

TEST_F(PipelineTest, UploadFailureIsReportedAndQrzStillRuns) {
  services.set_fault(Service::upload, corvath::standins::Fault::http_500);
  ASSERT_TRUE(settings::set_qrz_submit_enabled(true));
  ASSERT_TRUE(settings::set_qrz_api_key("ABCD-1234-ABCD-1234"));
  start();
  send(wsjtx::encode_qso_logged(wsjtx::QSOLoggedFields{}));
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("❌ Submit FAILED for DL1XYZ: HTTP 500: "); }));
  for (const auto& l : rec.lines())
    if (l.message.rfind("❌ Submit FAILED", 0) == 0) {
      EXPECT_EQ(l.tag, "error");
    }
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("✅ Logged to QRZ: DL1XYZ"); }));
}

std::vector<std::string> pending_callsigns(const fs::path& file) {
  std::vector<std::string> out;
  if (!fs::exists(file)) return out;
  const auto doc = nlohmann::json::parse(corvath::testing::read_file(file));
  for (const auto& p : doc["pending"]) out.push_back(p["callsign"].get<std::string>());
  return out;
}

// A web log that fails for a while (a network blip, a server restart): the first failure is said as
// always, and the contact is kept and sent by a later try with the same fields, then enriched.
TEST_F(PipelineTest, WebLogFailureIsKeptAndSentByALaterTry) {
  services.set_fault(Service::upload, corvath::standins::Fault::http_500);
  start();
  send(wsjtx::encode_qso_logged(wsjtx::QSOLoggedFields{}));
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("❌ Submit FAILED for DL1XYZ: HTTP 500: "); }));
  ASSERT_TRUE(pump_until([&] { return rec.has("↻ Farnsby: DL1XYZ is kept and tried again in 5s (kept until it goes through)"); }))
      << dump(rec);
  services.set_fault(Service::upload, corvath::standins::Fault::none);
  const std::string sent = "✅ DL1XYZ → Farnsby (contact_id:1) — went through on a later try";
  ASSERT_TRUE(advance_until(*clock, [&] { return rec.has(sent); })) << dump(rec);
  EXPECT_EQ(rec.tag_of(sent), "farnsby");
  const auto uploads = services.requests(Service::upload);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(fields_of(uploads[1]), fields_of(uploads[0]));
  ASSERT_TRUE(services.wait_for(Service::enrich, 1));
  EXPECT_EQ(nlohmann::json::parse(services.requests(Service::enrich).at(0).body)["contact_ids"],
            nlohmann::json::array({1}));
  ASSERT_TRUE(pump_until([&] { return pending_callsigns(station->paths().USER_DATA_DIR / "weblog_pending.json").empty(); }));
}

// Threads of this process now.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}


TEST_F(PipelineTest, BurstOf3000LoggedCallLinesIsReportedWholeOnAFewThreads) {
  start();
  const std::size_t threads_before = thread_count();
  std::string burst;
  for (int i = 0; i < 3000; ++i) burst += "** Logged call: K" + std::to_string(i) + "ZZ, Grid: FN42, Mode: FT8\n";
  station->trigger(burst);
  std::size_t most_threads = threads_before;
  ASSERT_TRUE(advance_until(
      *clock,
      [&] {
        most_threads = std::max(most_threads, thread_count());
        return services.count(Service::upload) >= 3000;
      },
      120s))
      << services.count(Service::upload) << " uploads";
  EXPECT_EQ(app->contacts(), 3000);
  // The four report workers (and the stand-in's own server threads), never one per contact.
  EXPECT_LT(most_threads, threads_before + 40) << "threads before: " << threads_before;
  std::set<std::string> calls;
  for (const auto& r : services.requests(Service::upload)) calls.insert(r.param("callsign"));
  EXPECT_EQ(calls.size(), 3000u);
  EXPECT_FALSE(rec.has_prefix("❌ Could not report"));
}

TEST_F(PipelineTest, ClosingWaitsForTheReportsStillInHandAndSaysHowMany) {
  start([](ui::MainWindowOptions& o) { o.report_workers = 1; });
  services.push_faults(Service::upload, {corvath::standins::Fault::slow});
  for (const char* call : {"DL1AAA", "DL2BBB", "DL3CCC"}) {
    wsjtx::QSOLoggedFields q;
    q.dx_call = call;
    send(wsjtx::encode_qso_logged(q));
  }
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("✅ LOGGED: DL3CCC"); }));
  ASSERT_TRUE(services.wait_for(Service::upload, 1));
  std::string status_while_closing;
  // Runs inside the closing wait, which keeps the window's events going.
  QTimer::singleShot(0, [&] {
    status_while_closing = text(app->lbl_status());
    services.release_slow();
  });
  app->on_close();
  EXPECT_EQ(status_while_closing, "⏳ Finishing 3 contact report(s) before closing...");
  EXPECT_EQ(services.count(Service::upload), 3u);
  EXPECT_FALSE(rec.has_prefix("⚠ Closing:"));
}

TEST_F(PipelineTest, ReportsUnfinishedAtTheCloseLimitStayInTheQrzPendingFile) {
  ASSERT_TRUE(settings::set_qrz_submit_enabled(true));
  ASSERT_TRUE(settings::set_qrz_api_key("ABCD-1234-ABCD-1234"));
  ASSERT_TRUE(settings::set_auto_comment_enabled(true));
  const std::vector<std::string> calls = {"DL1AAA", "DL2BBB", "DL3CCC", "DL4DDD"};
  close_with_reports_held(calls);
  if (HasFatalFailure()) return;
  const fs::path pending = station->paths().USER_DATA_DIR / "qrz_pending.json";
  auto got = pending_callsigns(pending);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, calls) << dump(rec);
  EXPECT_TRUE(rec.has("⚠ Closing: 4 contact report(s) not finished in time; kept in the web log queue and in the "
                      "QRZ queue for the next session"))
      << dump(rec);
  services.release_slow();
  services.set_fault(Service::comment, corvath::standins::Fault::none);
}

// The closing line names the queue of each service that keeps the unfinished contacts, and only
// those: a service switched on without a key keeps nothing and is not named.
struct ClosingCase {
  const char* name;
  bool qrz_on;
  bool qrz_key;
  bool wavelog_on;
  const char* said;  // what follows "not finished in time"
};

void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.name; }

class ClosingQueuesTest : public PipelineTest, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(ClosingQueuesTest, TheClosingLineNamesEachQueueThatKeepsTheContacts) {
  const ClosingCase& c = GetParam();
  ASSERT_TRUE(settings::set_qrz_submit_enabled(c.qrz_on));
  if (c.qrz_key) {
    ASSERT_TRUE(settings::set_qrz_api_key("ABCD-1234-ABCD-1234"));
  }
  if (c.wavelog_on) {
    ASSERT_TRUE(settings::set_wavelog_url(services.wavelog_base_url()));
    ASSERT_TRUE(settings::set_wavelog_api_key("wl-demo-key-0001"));
    ASSERT_TRUE(settings::set_wavelog_station("1", "Home QTH"));
    ASSERT_TRUE(settings::set_wavelog_enabled(true));
  }
  ASSERT_TRUE(settings::set_auto_comment_enabled(true));
  const std::vector<std::string> calls = {"DL1AAA", "DL2BBB", "DL3CCC"};
  close_with_reports_held(calls);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(rec.has(std::string("⚠ Closing: 3 contact report(s) not finished in time") + c.said)) << dump(rec);
  const fs::path dir = station->paths().USER_DATA_DIR;
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const bool qrz_keeps = c.qrz_on && c.qrz_key;
  EXPECT_EQ(sorted(pending_callsigns(dir / "qrz_pending.json")), qrz_keeps ? calls : std::vector<std::string>{});
  EXPECT_EQ(sorted(pending_callsigns(dir / "wavelog_pending.json")),
            c.wavelog_on ? calls : std::vector<std::string>{});
  // The web log has not had them either: they wait in its queue, whatever else is switched on.
  EXPECT_EQ(sorted(pending_callsigns(dir / "weblog_pending.json")), calls);
  services.release_slow();
  services.set_fault(Service::comment, corvath::standins::Fault::none);
}

INSTANTIATE_TEST_SUITE_P(
    Services, ClosingQueuesTest,
    ::testing::Values(
        ClosingCase{"QrzOnly", true, true, false, "; kept in the web log queue and in the QRZ queue for the next session"},
        ClosingCase{"WavelogOnly", false, false, true,
                    "; kept in the web log queue and in the Wavelog/Cloudlog queue for the next session"},
        ClosingCase{"Both", true, true, true,
                    "; kept in the web log queue, in the QRZ queue and in the Wavelog/Cloudlog queue for the next "
                    "session"},
        ClosingCase{"QrzOnWithoutAKeyAndWavelog", true, false, true,
                    "; kept in the web log queue and in the Wavelog/Cloudlog queue for the next session"},
        ClosingCase{"Neither", false, false, false, "; kept in the web log queue for the next session"}),
    [](const auto& info) { return std::string(info.param.name); });

// A contact left by the last session in the QRZ pending file.
void write_pending(const fs::path& file, const std::string& call) {
  nlohmann::ordered_json doc = {
      {"version", 1},
      {"pending", nlohmann::ordered_json::array({{{"callsign", call},
                                                   {"qso_date", "20260101"},
                                                   {"time_on", "120000"},
                                                   {"adif", "<call:" + std::to_string(call.size()) + ">" + call +
                                                                "<qso_date:8>20260101<time_on:6>120000<band:3>20m"
                                                                "<mode:3>FT8<eor>"},
                                                   {"attempts", 0}}})}};
  fs::create_directories(file.parent_path());
  corvath::testing::write_file(file, doc.dump(2));
}

// The QRZ worker belongs to the run, not to the program: a contact the last session left waits
// while the window is open without a run and goes out once START is pressed.
TEST_F(PipelineTest, TheQrzWorkerRunsOnlyWhileARunIsActive) {
  ASSERT_TRUE(settings::set_qrz_api_key("ABCD-1234-ABCD-1234"));
  ASSERT_TRUE(settings::set_qrz_submit_enabled(true));
  const fs::path pending = station->paths().USER_DATA_DIR / "qrz_pending.json";
  write_pending(pending, "JA1OLD");
  app = std::make_unique<ui::MainWindow>(test_options(rec, services.base_url(), clock));
  for (int i = 0; i < 60; ++i) {
    clock->advance(std::chrono::seconds{1});
    pump();
  }
  EXPECT_EQ(services.count(Service::qrz), 0u) << dump(rec);
  EXPECT_EQ(pending_callsigns(pending), std::vector<std::string>{"JA1OLD"});

  app->start_run();
  ASSERT_TRUE(app->running());
  ASSERT_TRUE(advance_until(*clock, [&] { return rec.has_prefix("✅ Logged to QRZ: JA1OLD"); })) << dump(rec);
  EXPECT_EQ(services.count(Service::qrz), 1u);
  app->stop_run();
}

TEST_F(PipelineTest, QrzSwitchedOffKeepsThePendingContactsAndSendsThemWhenOnAgain) {
  ASSERT_TRUE(settings::set_qrz_api_key("ABCD-1234-ABCD-1234"));
  ASSERT_TRUE(settings::set_qrz_submit_enabled(false));
  const fs::path pending = station->paths().USER_DATA_DIR / "qrz_pending.json";
  write_pending(pending, "JA1OLD");
  start();
  ASSERT_TRUE(pump_until([&] { return rec.has("ℹ QRZ: 1 contact(s) wait for QRZ while submission is off"); }))
      << dump(rec);
  EXPECT_EQ(pending_callsigns(pending), std::vector<std::string>{"JA1OLD"});
  EXPECT_EQ(services.count(Service::qrz), 0u);

  // Switched on again in Settings: the run restarts and the contact goes out.
  ASSERT_TRUE(settings::set_qrz_submit_enabled(true));
  app->on_settings_saved();
  ASSERT_TRUE(advance_until(*clock, [&] { return rec.has_prefix("✅ Logged to QRZ: JA1OLD"); })) << dump(rec);
  ASSERT_EQ(services.logbook().size(), 1u);
  EXPECT_EQ(services.logbook()[0].field("call"), "JA1OLD");
  EXPECT_TRUE(pending_callsigns(pending).empty());
}

TEST_F(PipelineTest, QrzSwitchedOnWithoutAKeySaysEachContactIsSkipped) {
  ASSERT_TRUE(settings::set_qrz_submit_enabled(true));
  start();
  send(wsjtx::encode_qso_logged(wsjtx::QSOLoggedFields{}));
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("⚠ QRZ: no API key configured — skipping DL1XYZ"); })) << dump(rec);
  EXPECT_EQ(rec.tag_of("⚠ QRZ: no API key configured — skipping DL1XYZ (enter the key in Settings)"), "qrz");
  EXPECT_EQ(services.count(Service::qrz), 0u);
}

// The stored key was protected on another machine (a copied user data folder, a new computer).
class UnreadableKeyTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    ASSERT_TRUE(settings::set_qrz_api_key("ABCD-1234-ABCD-1234"));
    ASSERT_TRUE(settings::set_qrz_submit_enabled(true));
    corvath::testing::write_file(other_id.path() / "machine-id", "0123456789abcdef0123456789abcdef\n");
    platform::set_default_machine_id_files({other_id.path() / "machine-id"});
    ASSERT_EQ(settings::get_qrz_key_state(), settings::QrzKeyState::unreadable);
  }
  void TearDown() override {
    PipelineTest::TearDown();
    platform::set_default_machine_id_files({});
  }
  corvath::testing::TempDir other_id;
};

TEST_F(UnreadableKeyTest, ContactsAreKeptUntilTheKeyIsEnteredAgainThenSent) {
  start();
  EXPECT_TRUE(rec.has(QRZ_KEY_UNREADABLE_TEXT)) << dump(rec);
  EXPECT_EQ(rec.tag_of(QRZ_KEY_UNREADABLE_TEXT), "warning");
  send(wsjtx::encode_qso_logged(wsjtx::QSOLoggedFields{}));
  ASSERT_TRUE(pump_until([&] { return rec.has_prefix("📋 ADIF for QRZ (DL1XYZ): "); })) << dump(rec);
  ASSERT_TRUE(pump_until([&] {
    return rec.has("⚠ QRZ: the API key stored here cannot be read on this account or machine — enter it again in "
                   "Settings; 1 contact(s) wait for it");
  })) << dump(rec);
  EXPECT_FALSE(rec.has_prefix("⚠ QRZ: no API key configured"));
  const fs::path pending = station->paths().USER_DATA_DIR / "qrz_pending.json";
  EXPECT_EQ(pending_callsigns(pending), std::vector<std::string>{"DL1XYZ"});
  EXPECT_EQ(services.count(Service::qrz), 0u);

  // Entered again on this machine: sent.
  ASSERT_TRUE(settings::set_qrz_api_key("ABCD-1234-ABCD-1234"));
  app->on_settings_saved();
  ASSERT_TRUE(advance_until(*clock, [&] { return rec.has_prefix("✅ Logged to QRZ: DL1XYZ"); })) << dump(rec);
  EXPECT_TRUE(pending_callsigns(pending).empty());
}

// The Wavelog/Cloudlog key protected on another machine is said at start-up like the QRZ key, and
// its contacts wait for it.
TEST_F(PipelineTest, AnUnreadableWavelogKeyIsSaidAtStartUpAndItsContactsWait) {
  ASSERT_TRUE(settings::set_wavelog_url(services.wavelog_base_url()));
  ASSERT_TRUE(settings::set_wavelog_api_key("wl-demo-key-0001"));
  ASSERT_TRUE(settings::set_wavelog_station("1", "Home QTH"));
  ASSERT_TRUE(settings::set_wavelog_enabled(true));
  corvath::testing::TempDir other_id;
  corvath::testing::write_file(other_id.path() / "machine-id", "0123456789abcdef0123456789abcdef\n");
  platform::set_default_machine_id_files({other_id.path() / "machine-id"});
  struct Restore {
    ~Restore() { platform::set_default_machine_id_files({}); }
  } restore;
  ASSERT_EQ(settings::get_wavelog_key_state(), settings::QrzKeyState::unreadable);
  start();
  EXPECT_EQ(rec.count(std::string(WAVELOG_KEY_UNREADABLE_TEXT)), 1) << dump(rec);
  EXPECT_EQ(rec.tag_of(WAVELOG_KEY_UNREADABLE_TEXT), "warning");
  EXPECT_FALSE(rec.has(QRZ_KEY_UNREADABLE_TEXT)) << "no QRZ key is stored: nothing to say about it";
  send(wsjtx::encode_qso_logged(wsjtx::QSOLoggedFields{}));
  ASSERT_TRUE(pump_until([&] {
    return rec.has("⚠ Wavelog/Cloudlog: the API key stored here cannot be read on this account or machine — enter "
                   "it again in Settings; 1 contact(s) wait for it");
  })) << dump(rec);
  EXPECT_TRUE(services.wavelog_logbook().empty());
  app.reset();
}

TEST_F(UnreadableKeyTest, TheReadySummarySaysTheKeyMustBeEnteredAgain) {
  auto desk = desktop::fake::FakeDesktop::create(clock);
  ui::MainWindowOptions o = test_options(rec, services.base_url(), clock);
  o.desktop = desk->backend(true, true);
  app = std::make_unique<ui::MainWindow>(std::move(o));
  pump();
  const int summary = rec.index_of("⚠ QRZ Logbook: the key stored here cannot be read — enter it again in Settings");
  ASSERT_GE(summary, 0) << dump(rec);
  EXPECT_LT(summary, rec.index_of("Ready — click ▶ Start to begin"));
}

}  // namespace
}  // namespace corvath::app::testing
