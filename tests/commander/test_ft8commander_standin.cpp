// The stand-in FT8Commander of the build's bundle, started through CommanderProcess exactly as a
// run starts it and fed real WSJT-X datagrams over loopback.

#include <sqlite3.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commander/commander_process.hpp"
#include "commander/contract.hpp"
#include "commander/reference_lists.hpp"
#include "commander/user_data.hpp"
#include "support/temp_env.hpp"
#include "support/udp_peer.hpp"
#include "support/wsjtx_messages.hpp"

using namespace corvath::commander;
using namespace corvath::testing;
namespace fs = std::filesystem;
namespace wj = corvath::testing::wsjtx;

namespace {

fs::path bundle_dir() { return binary_dir() / "bundle"; }
fs::path bundle_python() { return bundle_dir() / "python" / "bin" / "python3"; }

struct Lines {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  int exits = 0;

  // Waits for a line containing `needle`; returns it.
  std::optional<std::string> wait_for(std::string_view needle, std::chrono::seconds limit = std::chrono::seconds{15}) {
    std::unique_lock lock(m);
    std::optional<std::string> hit;
    cv.wait_for(lock, limit, [&] {
      for (const auto& l : lines) {
        if (l.find(needle) != std::string::npos) {
          hit = l;
          return true;
        }
      }
      return false;
    });
    return hit;
  }
  bool wait_exit(std::chrono::seconds limit = std::chrono::seconds{15}) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return exits > 0; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(m);
    return lines;
  }
};

std::string base_config(const fs::path& db, const std::string& selector, const std::string& sections,
                        const std::string& extra_main = "", const std::string& blacklist = "  - XX0XXX\n  - YY0YYY\n",
                        int port = 0) {
  return "ft8ctrl:\n"
         "  my_call: K9ME\n"
         "  my_grid: EN52\n"
         "  db_name: " + db.generic_string() + "\n"
         "  wsjt_ip: 127.0.0.1\n"
         "  wsjt_port: " + std::to_string(port) + "\n"
         "  follow_frequency: false\n"
         "  retry_time: 60\n"
         "  tx_power: 30\n" + extra_main +
         "  call_selector:\n"
         "  - " + selector + "\n"
         "BlackList:\n" + blacklist + sections;
}

// One stand-in FT8Commander in a working copy of its own, and the engine program's socket.
class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(bundle_python())) << "the build makes " << bundle_python() << " (target ft8commander_bundle)";
    ASSERT_TRUE(fs::exists(bundle_dir() / "FT8Commander" / "ft8ctrl.py"));
    fs::copy(bundle_dir() / "FT8Commander", work(), fs::copy_options::recursive);
  }
  void TearDown() override {
    if (proc_) proc_->stop();
  }
  fs::path work() const { return dir_.path() / "FT8Commander"; }
  fs::path db() const { return dir_.path() / "ft8ctl.sql"; }

  CommanderLaunch launch() const {
    CommanderLaunch l;
    l.python = bundle_python();
    l.commander_dir = work();
    return l;
  }

  void start_process() {
    proc_ = std::make_unique<CommanderProcess>(
        [out = out_](const std::string& line) {
          std::lock_guard lock(out->m);
          out->lines.push_back(line);
          out->cv.notify_all();
        },
        [out = out_] {
          std::lock_guard lock(out->m);
          ++out->exits;
          out->cv.notify_all();
        },
        launch());
    proc_->start();
  }

  // Starts it with `config` and returns the port it listens on.
  void start(const std::string& config) {
    write_file(work() / "ft8ctrl.yaml", config);
    start_process();
    auto running = out_->wait_for("ft8ctl running");
    ASSERT_TRUE(running) << ::testing::PrintToString(out_->snapshot());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*running, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) << *running;
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  void send(const wj::Bytes& b) { ASSERT_TRUE(engine_.send(b, port_)); }
  void status(bool tx_enabled, const std::string& id = "WSJT-X") {
    wj::StatusFields s;
    s.id = id;
    s.tx_enabled = tx_enabled;
    s.de_call = "K9ME";
    send(wj::encode_status(s));
  }
  void cq(const std::string& message, int snr, std::uint32_t period, const std::string& id = "WSJT-X",
          bool is_new = true) {
    wj::DecodeFields d;
    d.id = id;
    d.is_new = is_new;
    d.time = period;
    d.snr = snr;
    d.message = message;
    send(wj::encode_decode(d));
  }

  // The next datagram of type `type` the stand-in sends to the engine.
  std::optional<wj::Bytes> next_of_type(std::uint32_t type, std::chrono::seconds limit = std::chrono::seconds{10}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto d = engine_.receive(std::chrono::milliseconds{500});
      if (!d) continue;
      auto h = wj::decode_header(d->bytes);
      if (h && h->type == type) return d->bytes;
    }
    return std::nullopt;
  }
  std::optional<wj::ReplyFields> next_reply() {
    auto b = next_of_type(wj::Reply);
    if (!b) return std::nullopt;
    return wj::decode_reply(*b);
  }

  TempDir dir_;
  // Shared with the callbacks: a line already printed may still be delivered after stop().
  std::shared_ptr<Lines> out_ = std::make_shared<Lines>();
  std::unique_ptr<CommanderProcess> proc_;
  UdpPeer engine_;
  std::uint16_t port_ = 0;
};

const std::string ANY = "Any:\n  min_snr: -21\n  max_snr: 3\n  lotw_users_only: false\n";

struct DbRow {
  std::string call, grid, time, country;
  long long frequency = 0, snr = 0;
};

// The pipeline's own lookup: read-only, the logged row of a callsign.
std::optional<DbRow> logged_row(const fs::path& db, const std::string& call) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return std::nullopt;
  }
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  std::optional<DbRow> row;
  if (sqlite3_prepare_v2(h,
                         "SELECT call, grid, frequency, snr, time, country FROM cqcalls WHERE call = ? AND "
                         "status = 2 ORDER BY time DESC LIMIT 1",
                         -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, call.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
      auto text = [&](int i) {
        auto* p = sqlite3_column_text(st, i);
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
      };
      row = DbRow{text(0), text(1), text(4), text(5), sqlite3_column_int64(st, 2), sqlite3_column_int64(st, 3)};
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return row;
}

long long count_rows(const fs::path& db, const std::string& where) {
  sqlite3* h = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    std::string sql = "SELECT COUNT(*) FROM cqcalls WHERE " + where;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return n;
}

std::vector<std::string> groups(std::string_view key, const std::string& line) {
  std::smatch m;
  std::vector<std::string> out;
  if (std::regex_search(line, m, *log_pattern(key))) {
    for (std::size_t i = 1; i < m.size(); ++i) out.push_back(m[i]);
  }
  return out;
}

}  // namespace

TEST_F(StandinTest, AnswersACqWithAReplyLogsTheContactAndEndsCleanlyOnStop) {
  start(base_config(db(), "Any", ANY));
  status(false);
  wj::DecodeFields d;
  d.time = wj::qtime(12, 0, 15);
  d.snr = -5;
  d.delta_time = 0.3;
  d.delta_frequency = 1523;
  d.message = "CQ K1ABC FN42";
  send(wj::encode_decode(d));

  auto reply = next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, "WSJT-X");
  EXPECT_EQ(reply->message, "CQ K1ABC FN42");
  EXPECT_EQ(reply->time, d.time);
  EXPECT_EQ(reply->snr, -5);
  EXPECT_DOUBLE_EQ(reply->delta_time, 0.3);
  EXPECT_EQ(reply->delta_frequency, 1523u);
  EXPECT_EQ(reply->mode, "~");

  auto calling = out_->wait_for("Calling: ");
  ASSERT_TRUE(calling);
  EXPECT_THAT(groups(log_keys::CALLING, *calling), ::testing::ElementsAre("K1ABC", "FN42", "United States", "-5"));

  wj::QSOLoggedFields q;
  q.dx_call = "K1ABC";
  q.dx_grid = "FN42";
  q.tx_frequency = 14075523;
  q.report_sent = "-05";
  q.date_time_on = wj::utc(2026, 3, 4, 5, 6, 7);
  send(wj::encode_qso_logged(q));
  auto logged = out_->wait_for("Logged call");
  ASSERT_TRUE(logged);
  EXPECT_THAT(groups(log_keys::LOGGED, *logged), ::testing::ElementsAre("K1ABC", "FN42", "FT8"));
  // The row is stored before the line is printed, so the pipeline's lookup finds it.
  auto row = logged_row(db(), "K1ABC");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->grid, "FN42");
  EXPECT_EQ(row->frequency, 14075523);
  EXPECT_EQ(row->snr, -5);
  EXPECT_EQ(row->time, "2026-03-04 05:06:07");
  EXPECT_EQ(row->country, "United States");

  // Every line carries the prefix the application strips; the start-up chatter is routine.
  auto lines = out_->snapshot();
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, line_prefix_pattern())) << l;
  for (auto marker : {"BlackList:", "Blacklist:", "Call selector:", "Database:", "Database Insert thread",
                      "Using DXCC cache"}) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(marker) != std::string::npos && is_routine_line(l);
    })) << marker;
  }
  for (const auto& l : lines) {
    EXPECT_FALSE(std::regex_search(l, *log_pattern(log_keys::ERROR))) << l;
    EXPECT_FALSE(std::regex_search(l, *log_pattern(log_keys::WARNING))) << l;
  }

  proc_->stop();
  EXPECT_TRUE(out_->wait_for("ft8ctl stopped")) << "terminate is handled, not a crash";
  EXPECT_EQ(out_->exits, 0);
}

TEST_F(StandinTest, PicksNobodyWhileTxIsEnabledNorFromReplayedDecodes) {
  start(base_config(db(), "Any", ANY));
  status(true);
  cq("CQ K1ABC FN42", 0, 1000);
  cq("CQ K2ABC FN42", 0, 1000);
  status(false);
  cq("CQ K5ABC EM12", 0, 16000, "WSJT-X", /*is_new=*/false);
  cq("CQ DL1XYZ JO62", -15, 16000);
  auto reply = next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message, "CQ DL1XYZ JO62");
}

// Any value the protocol can carry is taken: each odd contact is logged and the run goes on.
TEST_F(StandinTest, OddNumbersInQsoLoggedAreTakenAndTheRunGoesOn) {
  start(base_config(db(), "Any", ANY));
  struct Row {
    const char* call;
    std::uint64_t tx_frequency;
    const char* report_sent;
    std::int64_t julian_day;
    std::uint32_t msecs;
  };
  const Row rows[] = {
      {"K1AAA", 18446744073709551615u, "-10", 2461041, 0},         // 2^64-1 Hz
      {"K1AAB", 9223372036854775808u, "-10", 2461041, 0},          // 2^63 Hz: just past SQLite's INTEGER
      {"K1AAC", 14074000, "99999999999999999999999", 2461041, 0},  // a report no INTEGER holds
      {"K1AAD", 14074000, "-10", INT64_MAX, 4294967295u},         // a date no calendar holds
      {"K1AAE", 14074000, "-10", INT64_MIN, 0},
  };
  for (const Row& r : rows) {
    wj::QSOLoggedFields q;
    q.dx_call = r.call;
    q.tx_frequency = r.tx_frequency;
    q.report_sent = r.report_sent;
    q.date_time_on = {r.julian_day, r.msecs, 1, 0};
    q.date_time_off = q.date_time_on;
    send(wj::encode_qso_logged(q));
    EXPECT_TRUE(out_->wait_for(std::string("Logged call: ") + r.call)) << r.call;
  }
  // A Status with the largest dial frequency, then a decode stored with it.
  wj::StatusFields st;
  st.dial_frequency = 18446744073709551615u;
  send(wj::encode_status(st));
  cq("CQ DL1XYZ JO62", -15, 16000);
  EXPECT_TRUE(next_reply());

  wj::QSOLoggedFields normal;
  normal.dx_call = "K1ABC";
  send(wj::encode_qso_logged(normal));
  ASSERT_TRUE(out_->wait_for("Logged call: K1ABC"));
  EXPECT_EQ(count_rows(db(), "status = 2"), 6);
  EXPECT_EQ(out_->exits, 0);
  for (const auto& l : out_->snapshot()) EXPECT_FALSE(std::regex_search(l, *log_pattern(log_keys::ERROR))) << l;
}

TEST_F(StandinTest, AcceptsOnlyClientIdsBeginningWithWsjt) {
  start(base_config(db(), "Any", ANY));
  cq("CQ K1ABC FN42", 0, 1000, "JTDX");
  wj::QSOLoggedFields jtdx;
  jtdx.id = "JTDX";
  jtdx.dx_call = "W1AW";
  send(wj::encode_qso_logged(jtdx));
  cq("CQ DL1XYZ JO62", -15, 16000, "WSJT-X - rig 2");
  auto reply = next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message, "CQ DL1XYZ JO62");
  EXPECT_EQ(reply->id, "WSJT-X - rig 2");
  auto warning = out_->wait_for("JTDX");
  ASSERT_TRUE(warning);
  EXPECT_TRUE(std::regex_search(*warning, *log_pattern(log_keys::WARNING))) << *warning;

  wj::QSOLoggedFields ok;
  ok.dx_call = "DL1XYZ";
  send(wj::encode_qso_logged(ok));
  ASSERT_TRUE(out_->wait_for("Logged call: DL1XYZ"));
  EXPECT_EQ(count_rows(db(), "status = 2"), 1);
  EXPECT_EQ(count_rows(db(), "call = 'W1AW'"), 0);
}

TEST_F(StandinTest, RetriesACallAtMostTxRetriesTimesThenMovesOn) {
  start(base_config(db(), "Any", ANY, "  tx_retries: 2\n"));
  for (std::uint32_t period = 1; period <= 2; ++period) {
    cq("CQ K1ABC FN42", 0, period * 15000);
    auto reply = next_reply();
    ASSERT_TRUE(reply) << period;
    EXPECT_EQ(reply->message, "CQ K1ABC FN42");
  }
  // Third period: K1ABC is still the loudest, but has had its two calls.
  cq("CQ K1ABC FN42", 0, 45000);
  cq("CQ DL1XYZ JO62", -18, 45000);
  auto reply = next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message, "CQ DL1XYZ JO62");
  // And within retry_time it is not tried again.
  cq("CQ K1ABC FN42", 0, 60000);
  cq("CQ JA1ABC PM95", -19, 60000);
  reply = next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message, "CQ JA1ABC PM95");
}

TEST_F(StandinTest, StopsTransmittingWhenTheCalledStationAnswersSomeoneElse) {
  start(base_config(db(), "Any", ANY));
  cq("CQ K1ABC FN42", 0, 15000);
  ASSERT_TRUE(next_reply());
  status(true);
  cq("W2XYZ K1ABC -07", 0, 30000);
  auto halt = next_of_type(wj::HaltTx);
  ASSERT_TRUE(halt);
  auto line = out_->wait_for("Stop Transmit");
  ASSERT_TRUE(line);
  EXPECT_THAT(groups(log_keys::STOP_TX, *line), ::testing::ElementsAre("K1ABC", "W2XYZ"));
}

// ---- the selectors -----------------------------------------------------------------------------

struct SelectorCase {
  const char* name;
  std::string selector;
  std::string section;  // YAML of the selector's section
  std::vector<std::pair<std::string, int>> cqs;  // message, SNR; all in one period
  std::string expected;                          // the CQ message answered
  std::string blacklist = "  - XX0XXX\n  - YY0YYY\n";
  std::string lotw_users = "";
  bool dxcc_us_worked = false;

  SelectorCase with_blacklist(std::string b) const { auto c = *this; c.blacklist = std::move(b); return c; }
  SelectorCase with_lotw_users(std::string u) const { auto c = *this; c.lotw_users = std::move(u); return c; }
  SelectorCase with_us_worked() const { auto c = *this; c.dxcc_us_worked = true; return c; }
};

SelectorCase sel(const char* name, std::string selector, std::string section,
                 std::vector<std::pair<std::string, int>> cqs, std::string expected) {
  SelectorCase c;
  c.name = name;
  c.selector = std::move(selector);
  c.section = std::move(section);
  c.cqs = std::move(cqs);
  c.expected = std::move(expected);
  return c;
}

class StandinSelector : public StandinTest, public ::testing::WithParamInterface<SelectorCase> {};

// In every case the one station that passes is the weakest, so a rule that is ignored shows.
TEST_P(StandinSelector, AnswersOnlyTheStationThatPassesTheActiveSelector) {
  const auto& c = GetParam();
  if (!c.lotw_users.empty()) write_file(work() / "lotw_users.txt", c.lotw_users);
  if (c.dxcc_us_worked) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE cqcalls (call TEXT, grid TEXT, frequency INTEGER, snr INTEGER, time TEXT, "
                           "country TEXT, status INTEGER);"
                           "INSERT INTO cqcalls VALUES ('W1AW', 'FN31', 14074000, -3, '2026-01-01 00:00:00', "
                           "'United States', 2);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
  }
  start(base_config(db(), c.selector, c.section, "", c.blacklist));
  for (const auto& [message, snr] : c.cqs) cq(message, snr, 15000);
  auto reply = next_reply();
  ASSERT_TRUE(reply) << ::testing::PrintToString(out_->snapshot());
  EXPECT_EQ(reply->message, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandinSelector,
    ::testing::Values(
        sel("any_snr_range", "Any", "Any:\n  min_snr: -15\n  max_snr: 0\n",
                     {{"CQ K1ABC FN42", -20}, {"CQ K2ABC FN42", 5}, {"CQ K3ABC FN42", -12}}, "CQ K3ABC FN42"),
        sel("blacklist", "Any", ANY, {{"CQ K1ABC FN42", 0}, {"CQ K3ABC FN42", -12}}, "CQ K3ABC FN42")
            .with_blacklist("  - XX0XXX\n  - K1ABC\n"),
        sel("callsign_regexp", "CallSign", "CallSign:\n  regexp: ^K\n",
                     {{"CQ DL1XYZ JO62", 0}, {"CQ K1ABC FN42", -15}}, "CQ K1ABC FN42"),
        sel("callsign_reverse", "CallSign", "CallSign:\n  regexp: ^K\n  reverse: true\n",
                     {{"CQ K1ABC FN42", 0}, {"CQ DL1XYZ JO62", -15}}, "CQ DL1XYZ JO62"),
        sel("grid_regexp", "Grid", "Grid:\n  regexp: ^JO\n",
                     {{"CQ K1ABC FN42", 0}, {"CQ W1AW", 0}, {"CQ DL1XYZ JO62", -15}}, "CQ DL1XYZ JO62"),
        sel("grid_reverse", "Grid", "Grid:\n  regexp: ^FN\n  reverse: true\n",
                     {{"CQ K1ABC FN42", 0}, {"CQ DL1XYZ JO62", -15}}, "CQ DL1XYZ JO62"),
        sel("country", "Country", "Country:\n  list:\n  - Japan\n",
                     {{"CQ K1ABC FN42", 0}, {"CQ ZZ9ZZ", 0}, {"CQ JA1ABC PM95", -15}}, "CQ JA1ABC PM95"),
        sel("country_reverse", "Country", "Country:\n  list:\n  - United States\n  reverse: true\n",
                     {{"CQ K1ABC FN42", 0}, {"CQ JA1ABC PM95", -15}}, "CQ JA1ABC PM95"),
        sel("continent", "Continent", "Continent:\n  list:\n  - OC\n",
                     {{"CQ DL1XYZ JO62", 0}, {"CQ VK2ABC QF56", -15}}, "CQ VK2ABC QF56"),
        sel("continent_reverse", "Continent", "Continent:\n  list:\n  - EU\n  - NA\n  reverse: true\n",
                     {{"CQ DL1XYZ JO62", 0}, {"CQ K1ABC FN42", 0}, {"CQ ZS6ABC KG33", -15}}, "CQ ZS6ABC KG33"),
        sel("cq_zone", "CQZone", "CQZone:\n  list:\n  - 25\n",
                     {{"CQ K1ABC FN42", 0}, {"CQ JA1ABC PM95", -15}}, "CQ JA1ABC PM95"),
        sel("cq_zone_reverse", "CQZone", "CQZone:\n  list:\n  - 5\n  reverse: true\n",
                     {{"CQ K1ABC FN42", 0}, {"CQ JA1ABC PM95", -15}}, "CQ JA1ABC PM95"),
        sel("itu_zone", "ITUZone", "ITUZone:\n  list:\n  - 28\n",
                     {{"CQ K1ABC FN42", 0}, {"CQ DL1XYZ JO62", -15}}, "CQ DL1XYZ JO62"),
        sel("extra_tag", "Extra", "Extra:\n  list:\n  - POTA\n  - SOTA\n",
                     {{"CQ DX K1ABC FN42", 0}, {"CQ K2ABC FN42", -3}, {"CQ POTA DL1XYZ JO62", -15}},
                     "CQ POTA DL1XYZ JO62"),
        sel("lotw_only", "Any", "Any:\n  lotw_users_only: true\n",
                     {{"CQ K1ABC FN42", 0}, {"CQ DL1XYZ JO62", -15}}, "CQ DL1XYZ JO62")
            .with_lotw_users("DL1XYZ\n"),
        sel("dxcc100_worked_count", "DXCC100", "DXCC100:\n  worked_count: 1\n",
                     {{"CQ K1ABC FN42", 0}, {"CQ JA1ABC PM95", -15}}, "CQ JA1ABC PM95")
            .with_us_worked()),
    [](const auto& info) { return std::string(info.param.name); });

// ---- refusals ----------------------------------------------------------------------------------

TEST_F(StandinTest, BadConfigurationEndsWithAnErrorLine) {
  UdpPeer taken;
  struct Case {
    const char* name;
    std::string config;
    std::string needle;
  };
  const std::vector<Case> cases = {
      {"one_blacklist_entry", base_config(db(), "Any", ANY, "", "  - XX0XXX\n"), "BlackList"},
      {"no_blacklist", "ft8ctrl:\n  wsjt_port: 0\n", "BlackList"},
      {"broken_yaml", "ft8ctrl: [\n", "Cannot read"},
      {"unknown_selector", base_config(db(), "Nobody", ANY), "Nobody"},
      {"port_taken", base_config(db(), "Any", ANY, "", "  - XX0XXX\n  - YY0YYY\n", taken.port()), "Cannot listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(out_->m);
      out_->lines.clear();
      out_->exits = 0;
    }
    write_file(work() / "ft8ctrl.yaml", c.config);
    start_process();
    ASSERT_TRUE(out_->wait_exit());
    auto lines = out_->snapshot();
    auto error = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return std::regex_search(l, *log_pattern(log_keys::ERROR)) && !is_routine_line(l);
    });
    ASSERT_NE(error, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_NE(error->find(c.needle), std::string::npos) << *error;
    EXPECT_EQ(out_->wait_for("ft8ctl running", std::chrono::seconds{0}), std::nullopt);
    proc_->stop();
  }
}

// ---- with the program's own provisioning -------------------------------------------------------

TEST_F(StandinTest, RunsWithTheProvisionedWorkingCopyAndDefaultConfiguration) {
  TempLocalAppData appdata;
  AppPaths paths = make_app_paths(binary_dir(), appdata.path() / "CorvathLumora");
  ASSERT_EQ(ensure_user_data_ready(paths), std::vector<std::string>{});
  // The default configuration as written, but on a free port so tests can run side by side.
  std::string config = read_file(paths.FT8_CONFIG);
  auto at = config.find("wsjt_port: 2238");
  ASSERT_NE(at, std::string::npos) << config;
  config.replace(at, 15, "wsjt_port: 0");
  write_file(paths.FT8_CONFIG, config);

  proc_ = std::make_unique<CommanderProcess>(
      [out = out_](const std::string& line) {
        std::lock_guard lock(out->m);
        out->lines.push_back(line);
        out->cv.notify_all();
      },
      [] {}, CommanderLaunch::from_paths(paths));
  proc_->start();
  auto running = out_->wait_for("ft8ctl running");
  ASSERT_TRUE(running) << ::testing::PrintToString(out_->snapshot());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*running, m, std::regex(R"(:(\d+)$)")));
  port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  status(false);  // my_call is empty in the default file: taken from the engine's Status
  cq("CQ K9ME EN52", 0, 15000);
  cq("CQ DL1XYZ JO62", -10, 15000);
  auto reply = next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message, "CQ DL1XYZ JO62") << "never calls the operator's own callsign";

  // The entity names come from this FT8Commander's own DXEntity package, not the fallback.
  EntityQuery q = EntityQuery::from_paths(paths);
  auto names = query_dxcc_entities(q);
  ASSERT_TRUE(names);
  EXPECT_TRUE(std::is_sorted(names->begin(), names->end()));
  for (auto n : DXCC_ENTITIES_FALLBACK) EXPECT_TRUE(std::binary_search(names->begin(), names->end(), std::string(n))) << n;
  EXPECT_TRUE(std::binary_search(names->begin(), names->end(), std::string("Croatia")));
}

TEST(StandinEntityList, TheProcessWideListComesFromTheInstalledFT8CommanderAndIsKept) {
  ASSERT_TRUE(fs::exists(bundle_python()));
  TempLocalAppData appdata;
  set_install_dir(binary_dir());
  ASSERT_EQ(ensure_user_data_ready(), std::vector<std::string>{});
  const auto& first = get_dxcc_entities();
  // Later calls return the very same kept list, without a child, whatever happens to the files.
  fs::remove_all(app_paths().FT8_COMMANDER_DIR);
  const auto& second = get_dxcc_entities();
  set_install_dir({});
  EXPECT_EQ(&first, &second);
  EXPECT_TRUE(std::binary_search(first.begin(), first.end(), std::string("Croatia"))) << "not the fallback";
  EXPECT_GT(first.size(), DXCC_ENTITIES_FALLBACK.size());
}
