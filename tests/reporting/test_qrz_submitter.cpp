// The QRZ submitter's queue against the stand-in QRZ Logbook API, with retries driven by a manual
// clock: how often each kind of failure is tried, what the feed says, that the key never
// reaches the feed, and that unfinished contacts are kept in the pending contacts file and sent
// by the next submitter.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "feed_recorder.hpp"
#include "reporting/qrz_submitter.hpp"
#include "reporting/service_endpoints.hpp"
#include "platform/text.hpp"
#include "services_standin.hpp"
#include "settings/app_settings.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"

#ifdef _WIN32
#define NOGDI
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

using namespace corvath::reporting;
using corvath::platform::to_upper_ascii;
using corvath::platform::ManualClock;
using corvath::standins::Fault;
using corvath::standins::Service;
using corvath::standins::ServicesStandin;
using corvath::testing::FeedRecorder;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The callsigns and attempt counts in a pending contacts file, in order.
using OnDisk = std::vector<std::pair<std::string, int>>;

constexpr const char* kKey = "ABCD-1234-EF56-7890";

std::string adif_for(const std::string& call, const std::string& time_on) {
  ContactRecord c;
  c.callsign = call;
  c.qso_date = "20260101";
  c.time_on = time_on;
  c.band = "20m";
  c.mode = "FT8";
  return build_adif_record(c, "N0CALL");
}

class QrzSubmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(services.start(), 0);
    services.set_slow_delay(30s);
    make_submitter();
  }

  void TearDown() override {
    if (submitter) submitter->stop();
    // Whatever happened, the key never reached the feed nor the pending contacts file.
    for (const auto& [tag, message] : feed.lines()) {
      EXPECT_EQ(tag, "qrz");
      EXPECT_EQ(to_upper_ascii(message).find(kKey), std::string::npos) << message;
    }
    EXPECT_EQ(to_upper_ascii(corvath::testing::read_file(pending_path())).find(kKey), std::string::npos);
  }

  fs::path pending_path() const { return dir.path() / "qrz_pending.json"; }

  // The file as the next session would read it; every entry carries all five fields.
  OnDisk on_disk() const {
    const std::string bytes = corvath::testing::read_file(pending_path());
    OnDisk out;
    if (bytes.empty()) {
      ADD_FAILURE() << "no pending contacts file";
      return out;
    }
    const auto doc = nlohmann::json::parse(bytes);
    EXPECT_EQ(doc.at("version"), 1);
    for (const auto& e : doc.at("pending")) {
      EXPECT_EQ(e.size(), 5u) << e.dump();
      EXPECT_TRUE(e.at("qso_date").is_string() && e.at("time_on").is_string() && e.at("adif").is_string());
      out.emplace_back(e.at("callsign").get<std::string>(), e.at("attempts").get<int>());
    }
    return out;
  }

  // Replaces the submitter, as a new session of the program would: the old one is gone first.
  void make_submitter(std::chrono::milliseconds timeout = 1s) {
    submitter.reset();
    QrzApi api{ServiceEndpoints::all_at(services.base_url()).qrz_logbook_url, timeout, {}};
    QRZSubmitter::SettingsSource source{[this] {
                                          std::lock_guard lock(settings_mutex);
                                          return key;
                                        },
                                        [this] {
                                          std::lock_guard lock(settings_mutex);
                                          ++switch_reads;
                                          switch_read.notify_all();
                                          const bool on = enabled.load();
                                          if (on_switch_read) std::exchange(on_switch_read, nullptr)();
                                          return on;
                                        },
                                        [this] { return key_unreadable.load(); }};
    submitter = std::make_unique<QRZSubmitter>(feed.sink(), api, source, clock, pending_path());
  }

  // Waits (real time, at most 10 s) for something the worker does.
  static bool wait_until(const std::function<bool()>& cond) { return corvath::testing::wait_until(cond); }

  void set_key(std::string k) {
    std::lock_guard lock(settings_mutex);
    key = std::move(k);
  }

  // Moves the manual clock past the pending retry's delay once its sleeper is waiting, checking
  // that one second short of the delay it is still waiting.
  void pass_retry_delay(int seconds) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(std::chrono::seconds{seconds - 1});
    EXPECT_EQ(clock->sleepers(), 1u) << "retry came early";
    clock->advance(1s);
  }

  // A contact that succeeds, queued last: once its line is in, the worker has finished with
  // everything queued before it.
  void drain_with_marker(std::size_t lines_before) {
    services.push_faults(Service::qrz, {});
    submitter->submit("MARKER", adif_for("W1AW", "235900"), "20260101", "235900");
    ASSERT_TRUE(feed.wait_for_lines(lines_before + 1));
    EXPECT_EQ(feed.messages().back().rfind("✅ Logged to QRZ: MARKER", 0), 0u) << feed.messages().back();
  }

  ServicesStandin services;
  corvath::testing::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FeedRecorder feed;
  std::mutex settings_mutex;
  std::string key = kKey;
  std::atomic<bool> enabled{true};
  std::atomic<bool> key_unreadable{false};
  int switch_reads = 0;
  std::condition_variable switch_read;
  // Runs once, inside the next read of the switch, after the value was taken.
  std::function<void()> on_switch_read;
  std::unique_ptr<QRZSubmitter> submitter;
};

TEST_F(QrzSubmitterTest, SuccessReportsTheLogId) {
  submitter->start();
  submitter->submit("K1ABC", adif_for("K1ABC", "120000"), "20260101", "120000");
  ASSERT_TRUE(feed.wait_for_lines(1));
  EXPECT_EQ(feed.messages(), std::vector<std::string>{"✅ Logged to QRZ: K1ABC (LOGID 1000001)"});
  EXPECT_EQ(on_disk(), OnDisk{});
  const auto got = services.requests(Service::qrz);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].param("KEY"), kKey);
  EXPECT_EQ(got[0].param("ADIF"), adif_for("K1ABC", "120000"));
}

TEST_F(QrzSubmitterTest, OkWithoutLogIdReportsAQuestionMark) {
  services.set_fault(Service::qrz, Fault::qrz_ok_without_logid);
  submitter->start();
  submitter->submit("K1ABC", adif_for("K1ABC", "120000"), "20260101", "120000");
  ASSERT_TRUE(feed.wait_for_lines(1));
  EXPECT_EQ(feed.messages()[0], "✅ Logged to QRZ: K1ABC (LOGID ?)");
}

struct PassingFailure {
  const char* name;
  Fault fault;
  bool refuse;
  std::string reason;  // empty: the first 120 characters of the reply body
};

class QrzPassingFailureTest : public QrzSubmitterTest, public ::testing::WithParamInterface<PassingFailure> {};

TEST_P(QrzPassingFailureTest, IsTriedFourTimesAfter5_30And120Seconds) {
  const PassingFailure& c = GetParam();
  std::string reason = c.reason;
  if (reason.empty()) {
    services.push_faults(Service::update, {c.fault});
    reason = HttpClient().get(services.base_url() + "/lumora.json", {}, {}, HttpTimeouts::each(5s)).body.substr(0, 120);
    services.reset();
  }
  services.set_fault(Service::qrz, c.fault);
  if (c.refuse) {
    ASSERT_TRUE(services.set_refusing(true));
  }

  submitter->start();
  submitter->submit("K1ABC", adif_for("K1ABC", "120000"), "20260101", "120000");
  const std::string head = "⚠ QRZ submit failed for K1ABC: " + reason;
  ASSERT_TRUE(feed.wait_for_lines(1));
  EXPECT_EQ(feed.messages()[0], head + " — retry in 5s (1/4)");
  EXPECT_EQ(on_disk(), (OnDisk{{"K1ABC", 1}}));
  pass_retry_delay(5);
  ASSERT_TRUE(feed.wait_for_lines(2));
  EXPECT_EQ(feed.messages()[1], head + " — retry in 30s (2/4)");
  EXPECT_EQ(on_disk(), (OnDisk{{"K1ABC", 2}}));
  pass_retry_delay(30);
  ASSERT_TRUE(feed.wait_for_lines(3));
  EXPECT_EQ(feed.messages()[2], head + " — retry in 120s (3/4)");
  EXPECT_EQ(on_disk(), (OnDisk{{"K1ABC", 3}}));
  pass_retry_delay(120);
  ASSERT_TRUE(feed.wait_for_lines(4));
  EXPECT_EQ(feed.messages()[3], "⚠ QRZ submit failed for K1ABC after 4 attempts: " + reason);
  EXPECT_EQ(on_disk(), OnDisk{});  // given up, and said so: not carried into the next session

  // No fifth try.
  EXPECT_FALSE(clock->wait_for_sleepers(1, 200ms));
  if (c.refuse) {
    ASSERT_TRUE(services.set_refusing(false));
  } else {
    EXPECT_EQ(services.count(Service::qrz), 4u);
  }

  services.set_fault(Service::qrz, Fault::none);
  drain_with_marker(4);
  if (!c.refuse) {
    EXPECT_EQ(services.count(Service::qrz), 5u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, QrzPassingFailureTest,
    ::testing::Values(PassingFailure{"status_500", Fault::http_500, false, "HTTP 500"},
                      PassingFailure{"html_page", Fault::html_body, false, ""},
                      PassingFailure{"auth_without_reason", Fault::qrz_auth, false, "RESULT=AUTH"}),
    [](const auto& info) { return std::string(info.param.name); });

// QRZ out of reach for an hour (no connection, or no answer in time): no contact uses up its four
// tries or is given up. Only the first contact goes on trying, with the growing back-off; the
// others wait behind it, also those restored by a new session started during the outage, and each
// is sent once when QRZ is back.
struct Outage {
  const char* name;
  bool refuse;  // the port is closed; otherwise QRZ takes the request and never answers in time
  const char* reason;
  // What QRZ says of the first contact once it is back: a request given up on may still have
  // stored it (the stand-in stores a held request when it lets it go).
  const char* first_back;
};

class QrzOutageTest : public QrzSubmitterTest, public ::testing::WithParamInterface<Outage> {};

TEST_P(QrzOutageTest, AnHourWithoutQrzKeepsEveryContactAndSendsEachOnce) {
  const Outage& c = GetParam();
  if (c.refuse) {
    ASSERT_TRUE(services.set_refusing(true));
  } else {
    services.set_fault(Service::qrz, Fault::slow);
    make_submitter(200ms);
  }
  const std::vector<std::string> calls = {"AA1A", "BB2B", "CC3C"};
  for (const auto& call : calls) submitter->submit(call, adif_for(call, "120000"), "20260101", "120000");
  submitter->start();
  const std::string head = std::string("⚠ QRZ submit failed for AA1A: ") + c.reason + " — retry in ";
  const std::string tail = "s (QRZ cannot be reached; kept until it goes through, not counted against the 4 tries)";
  ASSERT_TRUE(feed.wait_for_lines(2));
  EXPECT_EQ(feed.messages()[0], head + "5" + tail);
  EXPECT_EQ(feed.messages()[1], "ℹ QRZ: 2 more contact(s) wait until QRZ can be reached");
  EXPECT_EQ(on_disk(), (OnDisk{{"AA1A", 0}, {"BB2B", 0}, {"CC3C", 0}}));

  // A new session during the outage: its restored contacts are not all tried against a network
  // that is down; the first one finds out, the others wait.
  submitter->stop();
  // The first session's retry ends into its own, stopped queue.
  clock->advance(5s);
  ASSERT_TRUE(wait_until([&] { return clock->sleepers() == 0; }));
  services.release_slow();
  make_submitter(c.refuse ? 1000ms : 200ms);
  submitter->start();
  ASSERT_TRUE(feed.wait_for_lines(5));
  EXPECT_EQ(feed.messages()[2], "ℹ QRZ: 3 contact(s) from the last session queued again");
  EXPECT_EQ(feed.messages()[3], head + "5" + tail);
  EXPECT_EQ(feed.messages()[4], "ℹ QRZ: 2 more contact(s) wait until QRZ can be reached");
  if (!c.refuse) {
    ASSERT_TRUE(services.wait_for(Service::qrz, 2));
    EXPECT_EQ(services.count(Service::qrz), 2u);  // one per session, the first contact each time
  }
  // More than an hour of program time: 5 + 30 + 120 + 300 s, then every 600 s. Each step is said;
  // at the longest delay the failures are said once an hour.
  int passed = 5;
  auto reads = [&] {
    std::lock_guard lock(settings_mutex);
    return switch_reads;
  };
  for (int delay : {5, 30, 120, 300, 600, 600, 600, 600, 600, 600}) {
    const int before = reads();
    pass_retry_delay(delay);
    passed += delay;
    ASSERT_TRUE(wait_until([&] { return reads() > before; })) << "after " << passed << " s";
    ASSERT_TRUE(clock->wait_for_sleepers(1)) << "after " << passed << " s";
    services.release_slow();  // the request given up on frees its server thread
  }
  EXPECT_GE(passed, 3600);
  const std::size_t lines = 10;
  ASSERT_TRUE(feed.wait_for_lines(lines));
  const auto said = feed.messages();
  ASSERT_EQ(said.size(), lines);
  EXPECT_EQ(said[5], head + "30" + tail);
  EXPECT_EQ(said[8], head + "600" + tail);
  EXPECT_EQ(said[9], head + "600" + tail);
  for (const auto& line : said) EXPECT_EQ(line.find("after 4 attempts"), std::string::npos) << line;
  EXPECT_EQ(on_disk(), (OnDisk{{"AA1A", 0}, {"BB2B", 0}, {"CC3C", 0}}));
  EXPECT_EQ(submitter->queued(), 2u);

  // QRZ is back: every contact goes through once, in order.
  if (c.refuse) {
    ASSERT_TRUE(services.set_refusing(false));
  } else {
    services.set_fault(Service::qrz, Fault::none);
  }
  const std::size_t before = c.refuse ? 0 : services.count(Service::qrz);
  clock->advance(600s);
  ASSERT_TRUE(wait_until([&] { return services.logbook().size() == 3; }));
  ASSERT_TRUE(feed.wait_for_lines(lines + 4));
  const auto end = feed.messages();
  EXPECT_EQ(std::vector<std::string>(end.begin() + static_cast<long>(lines), end.end()),
            (std::vector<std::string>{"✅ QRZ answers again — 2 contact(s) that waited for it are sent now",
                                      c.first_back, "✅ Logged to QRZ: BB2B (LOGID 1000002)",
                                      "✅ Logged to QRZ: CC3C (LOGID 1000003)"}));
  const auto book = services.logbook();
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(book[i].field("call"), calls[i]);
  if (!c.refuse) {
    EXPECT_EQ(services.count(Service::qrz), before + 3);
  }
  ASSERT_TRUE(wait_until([&] { return on_disk().empty(); }));
  EXPECT_EQ(submitter->counts().failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Outages, QrzOutageTest,
                         ::testing::Values(Outage{"refused", true, "no internet connection",
                                                  "✅ Logged to QRZ: AA1A (LOGID 1000001)"},
                                           Outage{"no_answer", false, "timeout (QRZ slow or unreachable)",
                                                  "ℹ QRZ: AA1A already in logbook (duplicate)"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QrzSubmitterTest, PassingFailureThenSuccessStopsRetrying) {
  services.push_faults(Service::qrz, {Fault::http_500, Fault::http_500});
  submitter->start();
  submitter->submit("K1ABC", adif_for("K1ABC", "120000"), "20260101", "120000");
  ASSERT_TRUE(feed.wait_for_lines(1));
  pass_retry_delay(5);
  ASSERT_TRUE(feed.wait_for_lines(2));
  pass_retry_delay(30);
  ASSERT_TRUE(feed.wait_for_lines(3));
  EXPECT_EQ(feed.messages(), (std::vector<std::string>{
                                 "⚠ QRZ submit failed for K1ABC: HTTP 500 — retry in 5s (1/4)",
                                 "⚠ QRZ submit failed for K1ABC: HTTP 500 — retry in 30s (2/4)",
                                 "✅ Logged to QRZ: K1ABC (LOGID 1000001)",
                             }));
  EXPECT_FALSE(clock->wait_for_sleepers(1, 200ms));
  EXPECT_EQ(services.count(Service::qrz), 3u);
}

struct PermanentFailure {
  const char* name;
  Fault fault;
  bool wrong_key;
  const char* message;
  const char* reason = "";  // the REASON QRZ gives, for Fault::qrz_reason
};

class QrzPermanentFailureTest : public QrzSubmitterTest, public ::testing::WithParamInterface<PermanentFailure> {};

TEST_P(QrzPermanentFailureTest, IsTriedOnce) {
  const PermanentFailure& c = GetParam();
  services.push_faults(Service::qrz, {c.fault});
  services.set_qrz_fail_reason(c.reason);
  if (c.wrong_key) {
    services.set_qrz_key("FFFF-FFFF-FFFF-FFFF");
  }
  submitter->start();
  submitter->submit("K1ABC", adif_for("K1ABC", "120000"), "20260101", "120000");
  ASSERT_TRUE(feed.wait_for_lines(1));
  EXPECT_EQ(feed.messages()[0], c.message);
  EXPECT_EQ(on_disk(), OnDisk{});
  if (c.wrong_key) {
    services.set_qrz_key(kKey);
  }
  drain_with_marker(1);
  EXPECT_FALSE(clock->wait_for_sleepers(1, 200ms));
  EXPECT_EQ(services.count(Service::qrz), 2u);  // the contact once, the marker once
}

INSTANTIATE_TEST_SUITE_P(
    Failures, QrzPermanentFailureTest,
    ::testing::Values(
        PermanentFailure{"duplicate", Fault::qrz_duplicate, false, "ℹ QRZ: K1ABC already in logbook (duplicate)"},
        PermanentFailure{"invalid_date", Fault::qrz_invalid_date, false,
                         "⚠ QRZ rejected K1ABC: QSO has an invalid date (no retry)"},
        PermanentFailure{"unknown_key", Fault::none, true, "⚠ QRZ rejected K1ABC: invalid key: not authorized (no retry)"},
        // Each permanent reason QRZ words differently, in any letter case.
        PermanentFailure{"already_exists", Fault::qrz_reason, false, "ℹ QRZ: K1ABC already in logbook (duplicate)",
                         "Unable to add QSO: record already exists"},
        PermanentFailure{"already_exists_capitals", Fault::qrz_reason, false,
                         "ℹ QRZ: K1ABC already in logbook (duplicate)", "QSO ALREADY EXISTS"},
        PermanentFailure{"bad_key", Fault::qrz_reason, false, "⚠ QRZ rejected K1ABC: Bad KEY (no retry)", "Bad KEY"},
        PermanentFailure{"not_authorized", Fault::qrz_reason, false,
                         "⚠ QRZ rejected K1ABC: user not authorized for this logbook (no retry)",
                         "user not authorized for this logbook"},
        PermanentFailure{"date_range", Fault::qrz_reason, false,
                         "⚠ QRZ rejected K1ABC: QSO outside the date range (no retry)", "QSO outside the date range"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QrzSubmitterTest, SameContactIsQueuedOnceEvenInALaterRun) {
  submitter->start();
  submitter->submit("K1ABC", adif_for("K1ABC", "120000"), "20260101", "120000");
  submitter->submit("K1ABC", adif_for("K1ABC", "120000"), "20260101", "120000");
  submitter->submit("K1ABC", adif_for("K1ABC", "121500"), "20260101", "121500");
  ASSERT_TRUE(feed.wait_for_lines(2));
  submitter->stop();
  submitter->start();
  submitter->submit("K1ABC", adif_for("K1ABC", "120000"), "20260101", "120000");
  drain_with_marker(2);
  EXPECT_EQ(feed.messages()[0], "✅ Logged to QRZ: K1ABC (LOGID 1000001)");
  EXPECT_EQ(feed.messages()[1], "✅ Logged to QRZ: K1ABC (LOGID 1000002)");
  EXPECT_EQ(services.count(Service::qrz), 3u);
}

TEST_F(QrzSubmitterTest, QueuedWhileStoppedIsSentInOrderAfterStart) {
  for (const char* call : {"AA1A", "BB2B", "CC3C"}) submitter->submit(call, adif_for(call, "120000"), "20260101", "120000");
  EXPECT_EQ(submitter->queued(), 3u);
  EXPECT_EQ(services.count(Service::qrz), 0u);
  submitter->start();
  ASSERT_TRUE(feed.wait_for_lines(3));
  const auto book = services.logbook();
  ASSERT_EQ(book.size(), 3u);
  EXPECT_EQ(book[0].field("call"), "AA1A");
  EXPECT_EQ(book[1].field("call"), "BB2B");
  EXPECT_EQ(book[2].field("call"), "CC3C");
}

TEST_F(QrzSubmitterTest, AMissingKeyIsReportedAndTheContactDropped) {
  set_key("");
  submitter->start();
  submitter->submit("NOKEY", adif_for("NOKEY", "120000"), "20260101", "120000");
  ASSERT_TRUE(feed.wait_for_lines(1));
  set_key(kKey);
  drain_with_marker(1);
  EXPECT_EQ(feed.messages()[0], "⚠ QRZ: no API key configured — skipping NOKEY");
  EXPECT_EQ(feed.size(), 2u);
  EXPECT_EQ(services.count(Service::qrz), 1u);  // only the marker
  EXPECT_EQ(on_disk(), OnDisk{});
}

// Contacts that cannot be sent for a reason the operator can mend are held back, said once, kept
// in the pending file, and sent once the settings are changed.
struct HoldCase {
  const char* name;
  bool off;         // submission switched off
  bool unreadable;  // a key is stored that this machine cannot open
  const char* said;
};

class QrzHoldTest : public QrzSubmitterTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(QrzHoldTest, ContactsWaitOnDiskAndAreSentOnceMended) {
  const HoldCase& c = GetParam();
  enabled = !c.off;
  if (c.unreadable) {
    set_key("");
    key_unreadable = true;
  }
  for (const char* call : {"AA1A", "BB2B"}) submitter->submit(call, adif_for(call, "120000"), "20260101", "120000");
  submitter->start();
  ASSERT_TRUE(feed.wait_for_lines(1));
  EXPECT_EQ(feed.messages()[0], c.said);
  // A contact that arrives later joins them without another line.
  submitter->submit("CC3C", adif_for("CC3C", "120000"), "20260101", "120000");
  {
    std::unique_lock lock(settings_mutex);
    ASSERT_TRUE(switch_read.wait_for(lock, 10s, [&] { return switch_reads >= 2; }));
  }
  ASSERT_TRUE(wait_until([&] { return submitter->held() == 3; }));
  EXPECT_EQ(feed.size(), 1u);
  EXPECT_EQ(services.count(Service::qrz), 0u);
  EXPECT_EQ(on_disk(), (OnDisk{{"AA1A", 0}, {"BB2B", 0}, {"CC3C", 0}}));

  // The next session still has them, and holds them back the same way.
  make_submitter();
  EXPECT_EQ(submitter->queued(), 3u);

  enabled = true;
  set_key(kKey);
  key_unreadable = false;
  submitter->settings_changed();
  submitter->start();
  ASSERT_TRUE(wait_until([&] { return services.logbook().size() == 3; }));
  const auto book = services.logbook();
  EXPECT_EQ(book[0].field("call"), "AA1A");
  EXPECT_EQ(book[1].field("call"), "BB2B");
  EXPECT_EQ(book[2].field("call"), "CC3C");
  // The hold line, the next session's "queued again" line and the three outcome lines are in (and
  // the worker is done with the feed) before the test ends.
  ASSERT_TRUE(feed.wait_for_lines(5));
  const auto said = feed.messages();
  EXPECT_EQ(said[1], "ℹ QRZ: 3 contact(s) from the last session queued again");
  EXPECT_EQ(said[4].rfind("✅ Logged to QRZ: CC3C", 0), 0u) << said[4];
  ASSERT_TRUE(wait_until([&] { return on_disk().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, QrzHoldTest,
    ::testing::Values(HoldCase{"SwitchedOff", true, false, "ℹ QRZ: 2 contact(s) wait for QRZ while submission is off"},
                      HoldCase{"KeyUnreadable", false, true,
                               "⚠ QRZ: the API key stored here cannot be read on this account or machine — enter "
                               "it again in Settings; 2 contact(s) wait for it"}),
    [](const auto& info) { return std::string(info.param.name); });

// The operator switches QRZ on and saves while the worker is between reading the switch (off)
// and holding the contact back: the contact must not wait for a release that already happened.
TEST_F(QrzSubmitterTest, SwitchedOnWhileAContactIsBeingHeldBackIsNotMissed) {
  enabled = false;
  on_switch_read = [this] {
    enabled = true;
    submitter->settings_changed();
  };
  submitter->start();
  submitter->submit("AA1A", adif_for("AA1A", "120000"), "20260101", "120000");
  ASSERT_TRUE(wait_until([&] { return services.logbook().size() == 1; }))
      << "held " << submitter->held() << ", feed: " << (feed.size() ? feed.messages()[0] : "");
  ASSERT_TRUE(feed.wait_for_lines(1));
  EXPECT_EQ(feed.messages()[0], "✅ Logged to QRZ: AA1A (LOGID 1000001)");
  EXPECT_EQ(submitter->held(), 0u);
  ASSERT_TRUE(wait_until([&] { return on_disk().empty(); }));
}

// Many contacts failing at once wait for their retries on one timer, not on a thread each, and
// are all sent once the service is back.
TEST_F(QrzSubmitterTest, ManyFailingContactsWaitOnOneRetryTimer) {
  services.set_fault(Service::qrz, Fault::http_500);
  submitter->start();
  constexpr int kContacts = 60;
  for (int i = 0; i < kContacts; ++i) {
    const std::string call = "K" + std::to_string(i) + "QQ";
    submitter->submit(call, adif_for(call, "120000"), "20260101", "120000");
  }
  ASSERT_TRUE(feed.wait_for_lines(kContacts));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(clock->sleepers(), 1u);
  services.set_fault(Service::qrz, Fault::none);
  clock->advance(5s);
  ASSERT_TRUE(wait_until([&] { return services.logbook().size() == kContacts; })) << services.logbook().size();
  EXPECT_EQ(services.logbook().front().field("call"), "K0QQ");
  EXPECT_EQ(services.logbook().back().field("call"), "K59QQ");
  ASSERT_TRUE(feed.wait_for_lines(2 * kContacts));
  ASSERT_TRUE(wait_until([&] { return on_disk().empty(); }));
}

// A contact waiting for its retry when the run stops is kept and sent after the next start
// (its attempts still count), rather than vanishing without a word.
TEST_F(QrzSubmitterTest, RetryPendingAtStopIsSentAfterTheNextStart) {
  services.push_faults(Service::qrz, {Fault::http_500});
  submitter->start();
  submitter->submit("K1ABC", adif_for("K1ABC", "120000"), "20260101", "120000");
  ASSERT_TRUE(feed.wait_for_lines(1));
  submitter->stop();
  pass_retry_delay(5);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (submitter->queued() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(submitter->queued(), 1u);
  EXPECT_EQ(services.count(Service::qrz), 1u);
  EXPECT_EQ(on_disk(), (OnDisk{{"K1ABC", 1}}));
  submitter->start();
  ASSERT_TRUE(feed.wait_for_lines(2));
  EXPECT_EQ(feed.messages()[1], "✅ Logged to QRZ: K1ABC (LOGID 1000001)");
  EXPECT_EQ(services.count(Service::qrz), 2u);
}

TEST_F(QrzSubmitterTest, QuickStopAndStartKeepsOneUploadAtATime) {
  services.set_fault(Service::qrz, Fault::slow);
  submitter->start();
  submitter->stop();
  submitter->start();
  submitter->submit("AA1A", adif_for("AA1A", "120000"), "20260101", "120000");
  submitter->submit("BB2B", adif_for("BB2B", "120000"), "20260101", "120000");
  ASSERT_TRUE(services.wait_for(Service::qrz, 1));
  EXPECT_FALSE(services.wait_for(Service::qrz, 2, 300ms)) << "two uploads in flight";
  services.set_fault(Service::qrz, Fault::none);
  services.release_slow();
  ASSERT_TRUE(feed.wait_for_lines(2));
  EXPECT_EQ(feed.messages()[0], "✅ Logged to QRZ: AA1A (LOGID 1000001)");
  EXPECT_EQ(feed.messages()[1], "✅ Logged to QRZ: BB2B (LOGID 1000002)");
}

TEST_F(QrzSubmitterTest, ReasonQuotingTheKeyIsReportedWithoutIt) {
  services.push_faults(Service::qrz, {Fault::qrz_echo_key});
  submitter->start();
  submitter->submit("K1ABC", adif_for("K1ABC", "120000"), "20260101", "120000");
  ASSERT_TRUE(feed.wait_for_lines(1));
  EXPECT_EQ(feed.messages()[0], "⚠ QRZ submit failed for K1ABC: temporary failure for key **** — retry in 5s (1/4)");
  pass_retry_delay(5);
  ASSERT_TRUE(feed.wait_for_lines(2));
  EXPECT_EQ(feed.messages()[1], "✅ Logged to QRZ: K1ABC (LOGID 1000001)");
}

TEST_F(QrzSubmitterTest, KeyTestAnswersOnItsOwnThread) {
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool success = false;
    std::string message, callsign, logname;
    std::thread::id thread;
  };
  auto ask = [&](const std::string& k) {
    auto a = std::make_shared<Answer>();
    submitter->test(k, [a](bool ok, const std::string& msg, const std::string& call, const std::string& log) {
      std::lock_guard lock(a->m);
      a->done = true;
      a->success = ok;
      a->message = msg;
      a->callsign = call;
      a->logname = log;
      a->thread = std::this_thread::get_id();
      a->cv.notify_all();
    });
    std::unique_lock lock(a->m);
    EXPECT_TRUE(a->cv.wait_for(lock, 20s, [&] { return a->done; }));
    return a;
  };
  services.set_qrz_owner("K1ABC", "Main log");
  const auto good = ask(" abcd-1234-ef56-7890 ");
  EXPECT_TRUE(good->success);
  EXPECT_EQ(good->message, "Key valid — logbook for K1ABC (Main log)");
  EXPECT_EQ(good->callsign, "K1ABC");
  EXPECT_EQ(good->logname, "Main log");
  EXPECT_NE(good->thread, std::this_thread::get_id());

  services.push_faults(Service::qrz, {Fault::qrz_echo_key});
  const auto bad = ask(kKey);
  EXPECT_FALSE(bad->success);
  EXPECT_EQ(bad->message, "temporary failure for key ****");
  EXPECT_EQ(bad->callsign, "");
  // The key test is no upload and writes nothing to the feed.
  EXPECT_EQ(feed.size(), 0u);
}

// The submitter reads the key and the switch from the application settings file.
TEST_F(QrzSubmitterTest, ReadsTheStoredKeyAndSwitch) {
  corvath::testing::TempLocalAppData appdata;
  ASSERT_TRUE(corvath::settings::set_qrz_api_key(" abcd-1234-ef56-7890 "));
  ASSERT_TRUE(corvath::settings::set_qrz_submit_enabled(true));
  QRZSubmitter stored(feed.sink(), QrzApi{ServiceEndpoints::all_at(services.base_url()).qrz_logbook_url, 1s, {}},
                      QRZSubmitter::SettingsSource::app_settings(), clock);
  stored.start();
  stored.submit("K1ABC", adif_for("K1ABC", "120000"), "20260101", "120000");
  ASSERT_TRUE(feed.wait_for_lines(1));
  stored.stop();
  EXPECT_EQ(feed.messages()[0], "✅ Logged to QRZ: K1ABC (LOGID 1000001)");
  EXPECT_EQ(services.requests(Service::qrz).at(0).param("KEY"), kKey);
  // The pending contacts file lives in the user data folder by default.
  const fs::path file = appdata.path() / "CorvathLumora" / "qrz_pending.json";
  EXPECT_EQ(stored.pending_file(), file);
  const std::string bytes = corvath::testing::read_file(file);
  EXPECT_EQ(nlohmann::json::parse(bytes).at("pending"), nlohmann::json::array());
}

// ---------------------------------------------------------------- the next session

// Contacts that could not be sent (waiting for a retry, or queued while stopped) outlive the
// submitter and are sent by the next one, in their order, exactly once each.
TEST_F(QrzSubmitterTest, UnsentContactsAreSentByTheNextSession) {
  services.set_fault(Service::qrz, Fault::http_500);
  submitter->start();
  submitter->submit("AA1A", adif_for("AA1A", "120000"), "20260101", "120000");
  submitter->submit("BB2B", adif_for("BB2B", "120000"), "20260101", "120000");
  ASSERT_TRUE(feed.wait_for_lines(2));
  submitter->stop();
  submitter->submit("CC3C", adif_for("CC3C", "120000"), "20260101", "120000");
  EXPECT_EQ(on_disk(), (OnDisk{{"AA1A", 1}, {"BB2B", 1}, {"CC3C", 0}}));

  make_submitter();
  services.set_fault(Service::qrz, Fault::none);
  ASSERT_TRUE(feed.wait_for_lines(3));
  EXPECT_EQ(feed.messages()[2], "ℹ QRZ: 3 contact(s) from the last session queued again");
  EXPECT_EQ(submitter->queued(), 3u);
  // A restored contact is still known: the pipeline repeating it does not queue it twice.
  submitter->submit("BB2B", adif_for("BB2B", "120000"), "20260101", "120000");
  EXPECT_EQ(submitter->queued(), 3u);

  submitter->start();
  ASSERT_TRUE(feed.wait_for_lines(6));
  const auto lines = feed.messages();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{"✅ Logged to QRZ: AA1A (LOGID 1000001)", "✅ Logged to QRZ: BB2B (LOGID 1000002)",
                                      "✅ Logged to QRZ: CC3C (LOGID 1000003)"}));
  EXPECT_EQ(services.count(Service::qrz), 5u);  // two refused by the first session
  const auto book = services.logbook();
  ASSERT_EQ(book.size(), 3u);
  EXPECT_EQ(book[0].field("call"), "AA1A");
  EXPECT_EQ(book[2].field("call"), "CC3C");
  EXPECT_EQ(on_disk(), OnDisk{});
  // The first session's retry sleepers end into their own, finished queue.
  clock->advance(5s);
  drain_with_marker(6);
  EXPECT_EQ(services.count(Service::qrz), 6u);
}

// The program ends while an upload is in flight and QRZ stores the contact anyway: the old
// submitter's late answer leaves the file alone, and the next session sends the contact once more,
// which QRZ answers as a duplicate.
TEST_F(QrzSubmitterTest, ContactInHandAtTheEndIsSentOnceMore) {
  services.push_faults(Service::qrz, {Fault::slow});
  make_submitter(20s);
  submitter->start();
  submitter->submit("K1ABC", adif_for("K1ABC", "120000"), "20260101", "120000");
  ASSERT_TRUE(services.wait_for(Service::qrz, 1));
  EXPECT_EQ(on_disk(), (OnDisk{{"K1ABC", 1}}));
  submitter.reset();
  services.release_slow();
  ASSERT_TRUE(feed.wait_for_lines(1));
  EXPECT_EQ(feed.messages()[0], "✅ Logged to QRZ: K1ABC (LOGID 1000001)");
  EXPECT_EQ(on_disk(), (OnDisk{{"K1ABC", 1}}));

  make_submitter();
  submitter->start();
  ASSERT_TRUE(feed.wait_for_lines(3));
  EXPECT_EQ(feed.messages()[1], "ℹ QRZ: 1 contact(s) from the last session queued again");
  EXPECT_EQ(feed.messages()[2], "ℹ QRZ: K1ABC already in logbook (duplicate)");
  EXPECT_EQ(services.count(Service::qrz), 2u);
  EXPECT_EQ(services.logbook().size(), 1u);
  EXPECT_EQ(on_disk(), OnDisk{});
}

// A contact whose last allowed upload was in hand still gets one, and only one, more.
TEST_F(QrzSubmitterTest, RestoredContactOnItsLastAttemptIsTriedOnceMore) {
  submitter.reset();
  corvath::testing::write_file(pending_path(), R"({"version": 1, "pending": [
      {"callsign": "K1ABC", "qso_date": "20260101", "time_on": "120000", "adif": ")" +
                                                   adif_for("K1ABC", "120000") + R"(", "attempts": 4}]})");
  services.set_fault(Service::qrz, Fault::http_500);
  make_submitter();
  submitter->start();
  ASSERT_TRUE(feed.wait_for_lines(2));
  EXPECT_EQ(feed.messages()[1], "⚠ QRZ submit failed for K1ABC after 4 attempts: HTTP 500");
  EXPECT_FALSE(clock->wait_for_sleepers(1, 200ms));
  EXPECT_EQ(services.count(Service::qrz), 1u);
  EXPECT_EQ(on_disk(), OnDisk{});
}

struct BrokenFile {
  const char* name;
  const char* content;  // nullptr: a folder stands where the file should be
  const char* message;  // the warning, or its beginning when it ends with "("
  bool older_broken_beside = false;
};

class QrzBrokenPendingFileTest : public QrzSubmitterTest, public ::testing::WithParamInterface<BrokenFile> {};

// A file that cannot be read is kept aside untouched and reported; the submitter starts empty
// and keeps new contacts in a fresh file.
TEST_P(QrzBrokenPendingFileTest, IsSetAsideAndReported) {
  const BrokenFile& c = GetParam();
  submitter.reset();
  const fs::path aside = pending_path().string() + (c.older_broken_beside ? ".broken.2" : ".broken");
  if (c.older_broken_beside) corvath::testing::write_file(pending_path().string() + ".broken", "older");
  if (c.content)
    corvath::testing::write_file(pending_path(), c.content);
  else
    fs::create_directory(pending_path());

  make_submitter();
  ASSERT_EQ(feed.size(), 1u);
  const std::string expected = c.message;
  if (expected.back() == '(') {
    EXPECT_EQ(feed.messages()[0].rfind(expected, 0), 0u) << feed.messages()[0];
  } else {
    EXPECT_EQ(feed.messages()[0], expected);
  }
  EXPECT_EQ(submitter->queued(), 0u);
  if (c.content) {
    EXPECT_EQ(corvath::testing::read_file(aside), c.content);
  } else {
    EXPECT_TRUE(fs::is_directory(aside));
  }
  if (c.older_broken_beside) {
    EXPECT_EQ(corvath::testing::read_file(pending_path().string() + ".broken"), "older");
  }

  submitter->submit("K1ABC", adif_for("K1ABC", "120000"), "20260101", "120000");
  EXPECT_EQ(on_disk(), (OnDisk{{"K1ABC", 0}}));
  submitter->start();
  ASSERT_TRUE(feed.wait_for_lines(2));
  EXPECT_EQ(feed.messages()[1], "✅ Logged to QRZ: K1ABC (LOGID 1000001)");
  EXPECT_EQ(on_disk(), OnDisk{});
  if (c.content) {
    EXPECT_EQ(corvath::testing::read_file(aside), c.content);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, QrzBrokenPendingFileTest,
    ::testing::Values(
        BrokenFile{"cut_off", R"({"version": 1, "pending": [{"callsign": "K1)",
                   "⚠ QRZ: could not read the pending contacts file: not valid JSON ("},
        BrokenFile{"empty", "", "⚠ QRZ: could not read the pending contacts file: not valid JSON ("},
        BrokenFile{"no_list", R"({"version": 1, "pending": {}})",
                   "⚠ QRZ: could not read the pending contacts file: no list of pending contacts in it"},
        BrokenFile{"incomplete_contact",
                   R"({"version": 1, "pending": [{"callsign": "K1ABC", "adif": "<eor>"}, {"callsign": 7, "adif": ""}]})",
                   "⚠ QRZ: could not read the pending contacts file: contact 2 in it is incomplete"},
        BrokenFile{"newer_version", R"({"version": 2, "pending": []})",
                   "⚠ QRZ: could not read the pending contacts file: unknown version 2"},
        BrokenFile{"folder", nullptr, "⚠ QRZ: could not read the pending contacts file: the file cannot be opened or read"},
        BrokenFile{"older_broken_beside", "garbage", "⚠ QRZ: could not read the pending contacts file: not valid JSON (",
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// A disk that refuses the file is reported once; the contacts are still sent from memory, and the
// file catches up as soon as it can be written again.
TEST_F(QrzSubmitterTest, PendingFileThatCannotBeWrittenIsReportedOnce) {
  {
    corvath::testing::FileSizeLimit full(16);
    submitter->submit("AA1A", adif_for("AA1A", "120000"), "20260101", "120000");
    submitter->submit("BB2B", adif_for("BB2B", "120000"), "20260101", "120000");
  }
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed.messages()[0].rfind("⚠ QRZ: could not save the pending contacts file: ", 0), 0u) << feed.messages()[0];
  EXPECT_FALSE(fs::exists(pending_path()));
  submitter->submit("CC3C", adif_for("CC3C", "120000"), "20260101", "120000");
  EXPECT_EQ(on_disk(), (OnDisk{{"AA1A", 0}, {"BB2B", 0}, {"CC3C", 0}}));
  // Writing works again, and the feed says so once.
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed.messages()[1], "✅ QRZ: the pending contacts file is saved again; every contact waiting is on disk");
  submitter->start();
  ASSERT_TRUE(feed.wait_for_lines(5));
  EXPECT_EQ(feed.messages()[4], "✅ Logged to QRZ: CC3C (LOGID 1000003)");
  EXPECT_EQ(on_disk(), OnDisk{});
  int saved_again = 0;
  for (const auto& m : feed.messages()) saved_again += m.find("saved again") != std::string::npos;
  EXPECT_EQ(saved_again, 1);
}

}  // namespace

namespace {

#ifdef _WIN32
// Holds the file open without sharing for its lifetime, as an antivirus or backup program does:
// opening it meanwhile ends in a sharing violation.
class FileHeldElsewhere {
 public:
  explicit FileHeldElsewhere(const fs::path& file)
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
#else
// Uses up this process's file descriptors for its lifetime (the soft limit lowered to what is open
// now and a few more, then taken), as a flood of connections does; everything is given back at
// the end.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    std::size_t open_now = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open_now;
    rlimit now = old_;
    now.rlim_cur = static_cast<rlim_t>(open_now + 8);
    ::setrlimit(RLIMIT_NOFILE, &now);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
  }
  ~DescriptorsUsedUp() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  rlimit old_{};
  std::vector<int> taken_;
};
#endif

}  // namespace

// A pending file that cannot be opened at start-up (no descriptor left; on Windows, another
// program holding it open without sharing) was never read: it is not
// broken. It stays where it is, untouched also by the contacts of this session, is read again
// after the delay, and its contacts are sent with this session's.
TEST_F(QrzSubmitterTest, PendingFileThatCannotBeOpenedNowIsLeftAndReadAgainLater) {
#if defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
  // UndefinedBehaviorSanitizer checks each virtual call's object through a pipe of its own, which
  // it cannot open while every descriptor is taken, and then reports a good object as broken.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
  submitter.reset();
  const std::string kept = R"({"version": 1, "pending": [
      {"callsign": "AA1A", "qso_date": "20260101", "time_on": "120000", "adif": ")" +
                           adif_for("AA1A", "120000") + R"(", "attempts": 1},
      {"callsign": "BB2B", "qso_date": "20260101", "time_on": "120000", "adif": ")" +
                           adif_for("BB2B", "120000") + R"(", "attempts": 0}]})";
  corvath::testing::write_file(pending_path(), kept);
  {
#ifdef _WIN32
    FileHeldElsewhere held(pending_path());
#else
    DescriptorsUsedUp flood;
#endif
    make_submitter();
  }
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed.messages()[0].rfind("⚠ QRZ: the pending contacts file cannot be read just now (", 0), 0u)
      << feed.messages()[0];
  EXPECT_NE(feed.messages()[0].find("); it is left as it is, its contacts are not lost, and it is read again after 5s"),
            std::string::npos)
      << feed.messages()[0];
  EXPECT_FALSE(fs::exists(pending_path().string() + ".broken"));
  EXPECT_EQ(corvath::testing::read_file(pending_path()), kept);

  // A contact of this session does not write over the file it could not read.
  submitter->submit("CC3C", adif_for("CC3C", "120000"), "20260101", "120000");
  EXPECT_EQ(corvath::testing::read_file(pending_path()), kept);

  EXPECT_EQ(feed.size(), 1u);

  // After the delay, the next contact has the file read first; a restored contact is then known,
  // so the pipeline repeating it does not queue it twice.
  clock->advance(5s);
  submitter->submit("BB2B", adif_for("BB2B", "120000"), "20260101", "120000");
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed.messages()[1],
            "ℹ QRZ: the pending contacts file could be read now; 2 contact(s) from the last session queued again");
  EXPECT_EQ(on_disk(), (OnDisk{{"AA1A", 1}, {"BB2B", 0}, {"CC3C", 0}}));
  EXPECT_EQ(submitter->queued(), 3u);
  submitter->start();
  ASSERT_TRUE(wait_until([&] { return services.logbook().size() == 3; }));
  const auto book = services.logbook();
  EXPECT_EQ(book[0].field("call"), "AA1A");
  EXPECT_EQ(book[1].field("call"), "BB2B");
  EXPECT_EQ(book[2].field("call"), "CC3C");
  ASSERT_TRUE(feed.wait_for_lines(5));
  ASSERT_TRUE(wait_until([&] { return on_disk().empty(); }));
  EXPECT_EQ(services.count(Service::qrz), 3u);
}

// A broken file that cannot be set aside (every name beside it taken) is never written over: the
// contacts of this session are sent from memory and the file stays as it was found.
TEST_F(QrzSubmitterTest, BrokenFileThatCannotBeSetAsideIsNeverOverwritten) {
  submitter.reset();
  corvath::testing::write_file(pending_path().string() + ".broken", "older");
  for (int n = 2; n <= 1000; ++n) corvath::testing::write_file(pending_path().string() + ".broken." + std::to_string(n), "older");
  const std::string broken = R"({"version": 1, "pending": [{"callsign": "K1)";
  corvath::testing::write_file(pending_path(), broken);
  make_submitter();
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed.messages()[1],
            "⚠ QRZ: could not set the pending contacts file aside (too many broken files beside it); contacts of this "
            "session are kept in memory only");
  submitter->submit("K1ABC", adif_for("K1ABC", "120000"), "20260101", "120000");
  EXPECT_EQ(corvath::testing::read_file(pending_path()), broken);
  submitter->start();
  ASSERT_TRUE(feed.wait_for_lines(3));
  EXPECT_EQ(feed.messages()[2], "✅ Logged to QRZ: K1ABC (LOGID 1000001)");
  EXPECT_EQ(corvath::testing::read_file(pending_path()), broken);
}

// The line that says contacts wait is written only once they are on disk: here the file could not
// be written when the contact was queued, and can be by the time it is held back.
TEST_F(QrzSubmitterTest, TheWaitLineComesOnlyOnceTheHeldContactIsOnDisk) {
  submitter.reset();
  const fs::path folder = dir.path() / "data";
  corvath::testing::write_file(folder, "a file where the folder should be");
  const fs::path file = folder / "qrz_pending.json";
  std::string on_disk_at_line;
  bool line_seen = false;
  auto sink = [&, inner = feed.sink()](std::string_view tag, std::string_view message) {
    if (message.find("contact(s) wait") != std::string_view::npos) {
      on_disk_at_line = corvath::testing::read_file(file);
      line_seen = true;
    }
    inner(tag, message);
  };
  QrzApi api{ServiceEndpoints::all_at(services.base_url()).qrz_logbook_url, 1s, {}};
  enabled = false;
  QRZSubmitter::SettingsSource source{[] { return std::string(kKey); },
                                      [this, folder] {
                                        // The disk can be written again by the time the contact is looked at.
                                        std::error_code ec;
                                        fs::remove(folder, ec);
                                        fs::create_directories(folder, ec);
                                        return enabled.load();
                                      },
                                      [] { return false; }};
  submitter = std::make_unique<QRZSubmitter>(sink, api, source, clock, file);
  submitter->submit("K1ABC", adif_for("K1ABC", "120000"), "20260101", "120000");
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed.messages()[0].rfind("⚠ QRZ: could not save the pending contacts file: ", 0), 0u);
  submitter->start();
  ASSERT_TRUE(wait_until([&] { return submitter->held() == 1; }));
  ASSERT_TRUE(wait_until([&] {
    const auto said = feed.messages();
    return std::find(said.begin(), said.end(), "ℹ QRZ: 1 contact(s) wait for QRZ while submission is off") != said.end();
  }));
  submitter->stop();
  ASSERT_TRUE(line_seen);
  EXPECT_NE(on_disk_at_line.find("\"K1ABC\""), std::string::npos) << on_disk_at_line;
  submitter.reset();
}
