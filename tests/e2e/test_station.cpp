// Whole-station runs, headless: the real main window and run control, the stand-in FT8 program
// (labelled JTDX), FT8Commander launched from the bundle, the web log and QRZ Logbook stand-ins on
// loopback. Each run is bounded; the FT8 program's cycles are sped up.

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "demo/demo_station.hpp"
#include "support/qt_environment.hpp"
#include "support/temp_env.hpp"
#include "support/udp_peer.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvath::demo::DemoStation;
using corvath::demo::StationOptions;
using corvath::standins::Service;


// Runs the event loop until `pred` holds or `limit` (real time) has passed.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// Keeps the event loop running for `d`: only where the test must see that nothing more happens.
void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

// Process ids of this process's children whose command line mentions `needle`.
std::vector<pid_t> children_running(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid() || state == 'Z') continue;
    std::ifstream cmd(entry.path() / "cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (cmdline.find(needle) != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

std::string yyyymmdd(std::int64_t julian_day) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{days{julian_day - 2440588}}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string hhmmss(std::uint32_t msecs) {
  const std::uint32_t s = msecs / 1000;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u%02u%02u", s / 3600, (s / 60) % 60, s % 60);
  return buf;
}

class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.engine_id = "JTDX";
    opts_.speed = 20;
    opts_.udp_port = corvath::testing::free_udp_port();
    do opts_.ft8commander_port = corvath::testing::free_udp_port();
    while (opts_.ft8commander_port == opts_.udp_port);
    opts_.install_dir = corvath::testing::binary_dir();
    opts_.check_updates = false;
    opts_.unattended = true;
    opts_.user_comment = "e2e run";
  }
  void TearDown() override {
    if (station_) {
      station_->close_window();
      pump_until([&] { return !station_->window() || !station_->window()->isVisible(); }, 10s);
      station_.reset();
    }
  }

  void open(bool with_engine = true) {
    station_ = std::make_unique<DemoStation>(opts_);
    std::string error;
    ASSERT_TRUE(station_->prepare(error)) << error;
    station_->open_window();
    if (with_engine) {
      ASSERT_TRUE(station_->start_engine(error)) << error;
    }
  }
  void require_bundle() {
    const fs::path bundle = opts_.install_dir / "bundle";
    if (!fs::exists(bundle / "FT8Commander" / "ft8ctrl.py") || !fs::exists(bundle / "python" / "bin" / "python3"))
      GTEST_SKIP() << "no FT8Commander bundle under " << bundle;
  }

  corvath::ui::MainWindow& win() { return *station_->window(); }

  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& [tag, msg] : station_->feed_lines()) n += msg.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool has(const std::string& prefix) const { return count(prefix) > 0; }
  // Index of the first line starting with `prefix` at or after `from`; -1 when none.
  int index_of(const std::string& prefix, int from = 0) const {
    const auto& lines = station_->feed_lines();
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
      if (lines[static_cast<std::size_t>(i)].second.rfind(prefix, 0) == 0) return i;
    return -1;
  }
  std::string feed_dump() const {
    std::string out = "feed:\n";
    for (const auto& [tag, msg] : station_->feed_lines()) out += "  [" + tag + "] " + msg + "\n";
    return out;
  }

  StationOptions opts_;
  std::unique_ptr<DemoStation> station_;
};

TEST_F(StationTest, JtdxRunReportsEveryContactOnceToTheWebLogAndQrz) {
  require_bundle();
  open();
  const auto t0 = std::chrono::steady_clock::now();
  win().toggle_start();
  ASSERT_TRUE(win().running()) << feed_dump();

  // The health check sees the FT8 program's datagrams, named by its own id.
  ASSERT_TRUE(pump_until([&] { return has("✅ JTDX UDP confirmed"); }, 15s)) << feed_dump();
  EXPECT_FALSE(has("❌ JTDX UDP not working"));

  // Let a few contacts happen, then silence the FT8 program and let the reports settle.
  constexpr std::size_t WANTED = 3;
  auto* engine = station_->engine();
  auto* services = station_->services();
  ASSERT_TRUE(pump_until([&] { return engine->stats().logged.size() >= WANTED; }, 150s))
      << "engine logged " << engine->stats().logged.size() << "\n" << feed_dump();
  engine->stop();
  ASSERT_TRUE(engine->wait_stopped(5s));
  const auto stats = engine->stats();
  const auto& logged = stats.logged;
  std::set<std::string> calls;
  for (const auto& q : logged) calls.insert(*q.dx_call);
  ASSERT_EQ(calls.size(), logged.size()) << "the stand-in worked a station twice";

  // Both sources speak of each contact: the QSO Logged record and FT8Commander's line.
  ASSERT_TRUE(pump_until(
      [&] {
        for (const auto& c : calls)
          if (!has("✅ LOGGED (engine): " + c + " ")) return false;
        return services->count(Service::upload) >= calls.size() && services->logbook().size() >= calls.size();
      },
      30s))
      << feed_dump();
  // FT8Commander's source would upload about a second after its line; give it the chance to
  // (wrongly) do so.
  pump_for(2500ms);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // FT8Commander's Reply reached the FT8 program under the program's own id.
  ASSERT_FALSE(stats.replies.empty());
  for (const auto& r : stats.replies) EXPECT_EQ(r.client_id, "JTDX") << r.message;
  int acted_on = 0;
  for (const auto& r : stats.replies) acted_on += r.accepted ? 1 : 0;
  EXPECT_GE(acted_on, static_cast<int>(logged.size()));

  // Counted once each. A contact nobody here made would mean another program on this machine sends
  // to this run's FT8Commander port.
  std::set<std::string> foreign;
  const std::regex engine_line(R"(^✅ LOGGED(?: \(engine\))?: (\S+) )");
  for (const auto& [tag, msg] : station_->feed_lines()) {
    std::smatch m;
    if (std::regex_search(msg, m, engine_line) && !calls.count(m[1].str())) foreign.insert(m[1].str());
  }
  EXPECT_TRUE(foreign.empty()) << foreign.size() << " contact(s) from outside this run (e.g. " << *foreign.begin()
                               << "): is another program sending to this run's FT8Commander port?";
  EXPECT_EQ(win().contacts(), static_cast<int>(logged.size())) << feed_dump();
  EXPECT_EQ(win().lbl_contacts()->text().toStdString(), "QSOs: " + std::to_string(logged.size()));
  for (const auto& c : calls) {
    EXPECT_EQ(count("✅ LOGGED: " + c + " "), 1) << c;
    EXPECT_EQ(count("✅ LOGGED (engine): " + c + " "), 1) << c;
    EXPECT_EQ(count("✅ " + c + " → Farnsby (contact_id:"), 1) << c;
  }

  // The web log got one upload per contact with the 14 fields, in order, right.
  const auto uploads = services->requests(Service::upload);
  ASSERT_EQ(uploads.size(), logged.size());
  const std::vector<std::string> names = {"operator", "callsign", "gridsquare", "my_gridsquare", "freq",
                                          "band", "mode", "rst_sent", "rst_rcvd", "qso_date",
                                          "time_on", "name", "comment", "tx_pwr"};
  for (const auto& q : logged) {
    const corvath::standins::RecordedRequest* up = nullptr;
    for (const auto& u : uploads)
      if (u.param("callsign") == *q.dx_call) up = &u;
    ASSERT_NE(up, nullptr) << "no upload for " << *q.dx_call;
    std::vector<std::string> got_names;
    for (const auto& [k, v] : up->params) got_names.push_back(k);
    EXPECT_EQ(got_names, names);
    const std::map<std::string, std::string> expected = {
        {"operator", "K1ABC"},
        {"callsign", *q.dx_call},
        {"gridsquare", *q.dx_grid},
        {"my_gridsquare", "FN42"},
        {"freq", "14.074"},
        {"band", "20m"},
        {"mode", "FT8"},
        {"rst_sent", *q.report_sent},
        {"rst_rcvd", *q.report_received},
        {"qso_date", yyyymmdd(q.date_time_on.julian_day)},
        {"time_on", hhmmss(q.date_time_on.msecs)},
        {"name", *q.name},
        {"comment", "e2e run"},
        {"tx_pwr", "30"},
    };
    for (const auto& [k, v] : expected) EXPECT_EQ(up->param(k), v) << *q.dx_call << " field " << k;
  }

  // The QRZ Logbook got each contact once, as ADIF.
  const auto book = services->logbook();
  ASSERT_EQ(book.size(), logged.size());
  for (const auto& q : logged) {
    int found = 0;
    for (const auto& e : book) {
      if (e.field("call") != *q.dx_call) continue;
      ++found;
      EXPECT_EQ(e.field("qso_date"), yyyymmdd(q.date_time_on.julian_day));
      EXPECT_EQ(e.field("time_on"), hhmmss(q.date_time_on.msecs));
      EXPECT_EQ(e.field("band"), "20m");
      EXPECT_EQ(e.field("mode"), "FT8");
      EXPECT_EQ(e.field("freq"), "14.074");
      EXPECT_EQ(e.field("gridsquare"), *q.dx_grid);
      EXPECT_EQ(e.field("station_callsign"), "K1ABC");
    }
    EXPECT_EQ(found, 1) << *q.dx_call;
    EXPECT_EQ(count("📋 ADIF for QRZ (" + *q.dx_call + "): <call:"), 1) << *q.dx_call;
  }
  for (const auto& r : services->requests(Service::qrz)) {
    if (r.param("ACTION") == "INSERT") {
      EXPECT_EQ(r.param("KEY"), opts_.qrz_key);
    }
  }

  // The callsign and grid from the Status message went into ft8ctrl.yaml, and FT8Commander was
  // restarted for it exactly once.
  const fs::path yaml = station_->data_dir() / "CorvathLumora" / "FT8Commander" / "ft8ctrl.yaml";
  const std::string text = corvath::testing::read_file(yaml);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"((^|\n)\s+my_call:\s*['"]?K1ABC['"]?\s*(\r?\n))"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"((^|\n)\s+my_grid:\s*['"]?FN42['"]?\s*(\r?\n))"))) << text;
  EXPECT_EQ(count("⚙ Callsign detected: K1ABC / FN42"), 1) << feed_dump();
  EXPECT_EQ(count("♻ Restarting FT8 engine with new callsign..."), 1);
  EXPECT_FALSE(has("❌ FT8 engine restart failed"));
  EXPECT_EQ(win().lbl_operator()->text().toStdString(), "Operator: K1ABC");
  EXPECT_FALSE(has("❌ FT8 engine stopped unexpectedly"));

  std::cout << "[ station  ] " << logged.size() << " contacts, " << uploads.size() << " web log uploads, "
            << book.size() << " QRZ inserts, " << stats.replies.size() << " replies, in " << seconds << " s"
            << std::endl;
  RecordProperty("contacts", static_cast<int>(logged.size()));
  RecordProperty("seconds", static_cast<int>(seconds));

  win().toggle_start();
  EXPECT_FALSE(win().running());
  EXPECT_EQ(win().btn_start()->text().toStdString(), "▶  START");
}

// Killed mid-run (a crash): FT8Commander is started again at once on its port and the station goes
// on making contacts, without START being pressed.
TEST_F(StationTest, FT8CommanderKilledMidRunIsRestartedAndContactsKeepComing) {
  require_bundle();
  open();
  win().toggle_start();
  ASSERT_TRUE(pump_until([&] { return has("✅ JTDX UDP confirmed"); }, 15s)) << feed_dump();
  // After the restart for the new callsign, with the run going.
  ASSERT_TRUE(pump_until([&] { return has("♻ Restarting FT8 engine with new callsign...") &&
                                      children_running("ft8ctrl.py").size() == 1; },
                         20s))
      << feed_dump();
  pump_for(500ms);
  const auto pids = children_running("ft8ctrl.py");
  ASSERT_EQ(pids.size(), 1u);
  const int before = static_cast<int>(station_->feed_lines().size());
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);

  const std::string restarted = "🔄 FT8 engine restarted after it stopped unexpectedly (1 of 3)";
  ASSERT_TRUE(pump_until([&] { return index_of(restarted, before) >= 0; }, 15s)) << feed_dump();
  const int said = index_of("⚠ FT8 engine stopped unexpectedly (ended by signal 9) — restarting it", before);
  ASSERT_GE(said, 0) << feed_dump();
  EXPECT_LT(said, index_of(restarted, before));
  // A new FT8Commander listens and calls, and contacts are logged again.
  const int after = index_of(restarted, before);
  ASSERT_TRUE(pump_until([&] {
    const auto lines = station_->feed_lines();
    for (std::size_t i = static_cast<std::size_t>(after); i < lines.size(); ++i)
      if (lines[i].second.rfind("✅ LOGGED (engine): ", 0) == 0) return true;
    return false;
  }, 60s)) << feed_dump();
  EXPECT_TRUE(win().running());
  EXPECT_FALSE(has("❌ FT8 engine stopped unexpectedly"));
  EXPECT_EQ(index_of("Stopped", before), -1) << feed_dump();
  const auto now_running = children_running("ft8ctrl.py");
  ASSERT_EQ(now_running.size(), 1u);
  EXPECT_NE(now_running[0], pids[0]);
  win().toggle_start();
  EXPECT_TRUE(children_running("ft8ctrl.py").empty());
}

TEST_F(StationTest, PortAlreadyInUseGivesTheProxyMessageAndNoRun) {
  // Someone else holds the listening port (no address reuse on their side).
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(opts_.udp_port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  open(/*with_engine=*/false);
  win().toggle_start();
  pump_until([&] { return has("❌ Failed to start UDP proxy"); }, 5s);
  ::close(holder);

  const std::string port = std::to_string(opts_.udp_port);
  const int in_use = index_of("❌ Port " + port + " is already in use.");
  const int failed = index_of("❌ Failed to start UDP proxy");
  ASSERT_GE(in_use, 0) << feed_dump();
  ASSERT_GE(failed, 0) << feed_dump();
  EXPECT_LT(in_use, failed);
  EXPECT_FALSE(win().running());
  EXPECT_EQ(win().btn_start()->text().toStdString(), "▶  START");
  EXPECT_FALSE(has("🚀 Starting Corvath Lumora..."));
  EXPECT_FALSE(has("🔍 Verifying"));
  EXPECT_TRUE(children_running("ft8ctrl.py").empty());
}

TEST_F(StationTest, MissingBundleGivesTheRedBanner) {
  corvath::testing::TempDir empty_install;
  opts_.install_dir = empty_install.path();
  open(/*with_engine=*/false);
  pump_for(200ms);

  const auto banners = win().visible_banners();
  ASSERT_FALSE(banners.empty());
  EXPECT_EQ(banners.front(), win().banner());
  const std::string text = win().banner_label()->text().toStdString();
  EXPECT_EQ(text.rfind("⚠ First-run setup issues:\n", 0), 0u) << text;
  EXPECT_NE(text.find("  • Bundled FT8Commander not found at "), std::string::npos) << text;
  EXPECT_NE(win().banner_label()->styleSheet().toLower().indexOf("#ef4444"), -1)
      << win().banner_label()->styleSheet().toStdString();
  // No ready summary under a provisioning failure.
  EXPECT_FALSE(has("✅ Corvath Lumora v"));
}

}  // namespace
