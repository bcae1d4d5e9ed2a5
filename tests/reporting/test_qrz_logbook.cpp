// ADIF records, QRZ's reply form, and the insert and key-status calls against the stand-in QRZ
// Logbook API in each of its fault modes.

#include <gtest/gtest.h>

#include "reporting/qrz_logbook.hpp"
#include "reporting/service_endpoints.hpp"
#include "services_standin.hpp"
#include "support/sample_contact.hpp"

using namespace corvath::reporting;
using corvath::standins::Fault;
using corvath::standins::Service;
using corvath::standins::ServicesStandin;
using namespace std::chrono_literals;

namespace {

constexpr const char* kKey = "ABCD-1234-EF56-7890";

ContactRecord contact() {
  ContactRecord c = corvath::testing::sample_contact();
  c.name = "Bob";
  c.comment = "73";
  return c;
}

TEST(AdifRecord, FieldsInOrderWithByteLengths) {
  EXPECT_EQ(build_adif_record(contact()),
            "<call:5>K1ABC<qso_date:8>20260101<time_on:6>120000<band:3>20m<mode:3>FT8<freq:6>14.074"
            "<rst_sent:3>-12<rst_rcvd:3>-05<gridsquare:4>FN42<my_gridsquare:4>EM10<station_callsign:6>N0CALL"
            "<operator:6>N0CALL<tx_pwr:2>30<name:3>Bob<comment:2>73<eor>");
}

TEST(AdifRecord, TrimsSkipsBlanksAndCountsUtf8Bytes) {
  struct Case {
    const char* name;
    std::function<void(ContactRecord&)> edit;
    std::string fallback;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"accented comment", [](ContactRecord& c) { c.comment = "Café"; }, "", "<comment:5>Café<eor>"},
      {"emoji name", [](ContactRecord& c) { c.name = "73 ☕"; }, "", "<name:6>73 ☕<eor>"},
      {"grid with blanks", [](ContactRecord& c) { c.gridsquare = " EL59 "; }, "", "<gridsquare:4>EL59<eor>"},
      {"blank-only field left out", [](ContactRecord& c) { c.gridsquare = "   "; c.mode = "FT8"; }, "", "<mode:3>FT8<eor>"},
      {"empty operator uses the fallback", [](ContactRecord& c) { c.operator_ = ""; }, "W9XYZ",
       "<station_callsign:5>W9XYZ<operator:5>W9XYZ<eor>"},
      {"absent operator uses the fallback", [](ContactRecord&) {}, "W9XYZ", "<station_callsign:5>W9XYZ<operator:5>W9XYZ<eor>"},
      {"operator wins over the fallback", [](ContactRecord& c) { c.operator_ = "N0CALL"; }, "W9XYZ",
       "<station_callsign:6>N0CALL<operator:6>N0CALL<eor>"},
      {"nothing at all", [](ContactRecord&) {}, "", "<eor>"},
  };
  for (const Case& c : cases) {
    ContactRecord r;  // all fields absent
    c.edit(r);
    EXPECT_EQ(build_adif_record(r, c.fallback), c.expected) << c.name;
  }
}

TEST(QrzReplyForm, DecodesAndKeepsTheFirstNonEmptyValue) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* body;
    Map expected;
  };
  const Case cases[] = {
      {"RESULT=OK&LOGID=123456&COUNT=1", {{"RESULT", "OK"}, {"LOGID", "123456"}, {"COUNT", "1"}}},
      {"RESULT=FAIL&REASON=Unable+to+add+QSO%3A+duplicate&EXTENDED=",
       {{"RESULT", "FAIL"}, {"REASON", "Unable to add QSO: duplicate"}}},
      {"RESULT=OK&RESULT=FAIL", {{"RESULT", "OK"}}},
      {"LOGID=&LOGID=7", {{"LOGID", "7"}}},
      {"<html><body>oops</body></html>", {}},
      {"A=1&&B&C=3", {{"A", "1"}, {"C", "3"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_qrz_reply(c.body);
    ASSERT_TRUE(parsed) << c.body;
    EXPECT_EQ(*parsed, c.expected) << c.body;
  }
  EXPECT_FALSE(parse_qrz_reply("RESULT=%FF%FE"));
}

class QrzApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(services.start(), 0);
    services.set_slow_delay(30s);
  }
  QrzApi api() const { return QrzApi{ServiceEndpoints::all_at(services.base_url()).qrz_logbook_url, 1s, {}}; }
  QrzApi offline() const { return QrzApi{corvath::standins::refused_base_url() + "/api", 1s, {}}; }

  ServicesStandin services;
};

TEST_F(QrzApiTest, InsertSendsKeyActionAndRecordToTheQrzEndpoint) {
  const std::string adif = build_adif_record(contact());
  const QrzInsertResult r = submit_qso_to_qrz(api(), adif, kKey);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.info, "1000001");
  const auto got = services.requests(Service::qrz);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api");
  EXPECT_EQ(got[0].params, (corvath::standins::Pairs{{"KEY", kKey}, {"ACTION", "INSERT"}, {"ADIF", adif}}));
  EXPECT_EQ(got[0].header("User-Agent"), "CorvathLumora/" + app_version());
  EXPECT_EQ(got[0].header("Content-Type"), "application/x-www-form-urlencoded");
  ASSERT_EQ(services.logbook().size(), 1u);
  EXPECT_EQ(services.logbook()[0].field("comment"), "73");
  // Nothing else heard from the key.
  EXPECT_EQ(services.count(Service::upload) + services.count(Service::comment) + services.count(Service::update), 0u);
}

TEST_F(QrzApiTest, InsertOutcomes) {
  const std::string html = [&] {
    services.push_faults(Service::update, {Fault::html_body});
    return HttpClient().get(services.base_url() + "/lumora.json", {}, {}, HttpTimeouts::each(5s)).body;
  }();
  struct Case {
    const char* name;
    Fault fault;
    bool use_offline;
    bool success;
    std::string info;
  };
  const std::vector<Case> cases = {
      {"ok without LOGID", Fault::qrz_ok_without_logid, false, true, "?"},
      {"duplicate", Fault::qrz_duplicate, false, false, "Unable to add QSO to database: duplicate"},
      {"invalid date", Fault::qrz_invalid_date, false, false, "QSO has an invalid date"},
      {"status 500", Fault::http_500, false, false, "HTTP 500"},
      {"html page", Fault::html_body, false, false, html.substr(0, 120)},
      {"AUTH without reason", Fault::qrz_auth, false, false, "RESULT=AUTH"},
      {"reason quoting the key", Fault::qrz_echo_key, false, false, "temporary failure for key ****"},
      {"slow", Fault::slow, false, false, "timeout (QRZ slow or unreachable)"},
      {"refused", Fault::none, true, false, "no internet connection"},
  };
  int minute = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.set_fault(Service::qrz, c.fault);
    ContactRecord rec = contact();
    rec.time_on = "12" + std::to_string(10 + minute++) + "00";  // a new contact each time
    const QrzInsertResult r = submit_qso_to_qrz(c.use_offline ? offline() : api(), build_adif_record(rec), kKey);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.info, c.info);
  }
}

TEST_F(QrzApiTest, LogbookRejectsARepeatAndABadDateOnItsOwn) {
  const std::string adif = build_adif_record(contact());
  ASSERT_TRUE(submit_qso_to_qrz(api(), adif, kKey).success);
  EXPECT_EQ(submit_qso_to_qrz(api(), adif, kKey).info, "Unable to add QSO to database: duplicate");
  ContactRecord bad = contact();
  bad.qso_date = "20260231";
  EXPECT_EQ(submit_qso_to_qrz(api(), build_adif_record(bad), kKey).info, "invalid date or time");
  services.set_qrz_key("FFFF-FFFF-FFFF-FFFF");
  EXPECT_EQ(submit_qso_to_qrz(api(), adif, kKey).info, "invalid key: not authorized");
}

TEST_F(QrzApiTest, NothingIsSentWithoutKeyOrRecord) {
  EXPECT_EQ(submit_qso_to_qrz(api(), "<call:5>K1ABC<eor>", "").info, "no API key configured");
  EXPECT_EQ(submit_qso_to_qrz(api(), "", kKey).info, "empty ADIF record");
  EXPECT_EQ(services.count(Service::qrz), 0u);
}

TEST_F(QrzApiTest, KeyStatusOutcomes) {
  struct Case {
    const char* name;
    Fault fault;
    bool use_offline;
    std::string owner_call, owner_log;
    bool success;
    std::string message, callsign, logname;
  };
  const std::vector<Case> cases = {
      {"valid with owner", Fault::none, false, "K1ABC", "Main log", true, "Key valid — logbook for K1ABC (Main log)",
       "K1ABC", "Main log"},
      {"valid, callsign only", Fault::none, false, "K1ABC", "", true, "Key valid — logbook for K1ABC", "K1ABC", ""},
      {"valid, nothing named", Fault::none, false, "", "", true, "Key valid", "", ""},
      {"AUTH without reason", Fault::qrz_auth, false, "K1ABC", "x", false, "rejected", "", ""},
      {"reason quoting the key", Fault::qrz_echo_key, false, "K1ABC", "x", false, "temporary failure for key ****", "", ""},
      {"status 500", Fault::http_500, false, "K1ABC", "x", false, "HTTP 500 from QRZ", "", ""},
      {"slow", Fault::slow, false, "K1ABC", "x", false, "timeout — QRZ not responding", "", ""},
      {"refused", Fault::none, true, "K1ABC", "x", false, "no internet connection", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.set_fault(Service::qrz, c.fault);
    services.set_qrz_owner(c.owner_call, c.owner_log);
    const QrzKeyStatus s = check_qrz_key(c.use_offline ? offline() : api(), "  abcd-1234-ef56-7890 ");
    EXPECT_EQ(s.success, c.success);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.callsign, c.callsign);
    EXPECT_EQ(s.logname, c.logname);
  }
  // The key went out trimmed and in upper case, with the STATUS action.
  const auto got = services.requests(Service::qrz);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].params, (corvath::standins::Pairs{{"KEY", kKey}, {"ACTION", "STATUS"}}));
}

TEST_F(QrzApiTest, KeyStatusOfAnUnknownKeyGivesQrzReason) {
  services.set_qrz_key("FFFF-FFFF-FFFF-FFFF");
  const QrzKeyStatus s = check_qrz_key(api(), kKey);
  EXPECT_FALSE(s.success);
  EXPECT_EQ(s.message, "invalid key: not authorized");
}

// A release build sets the real hosts through CMake cache variables; the program uses exactly
// what the build tree was configured with.
TEST(ServiceEndpointsDefaults, ProductionAddressesAreTheBuildSettings) {
  const auto origin = [](std::string s) {  // an origin is kept without its trailing slash
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  const ServiceEndpoints p = ServiceEndpoints::production();
  EXPECT_EQ(p.weblog_origin, origin(CONFIGURED_WEBLOG_ORIGIN));
  EXPECT_EQ(p.qrz_logbook_url, CONFIGURED_QRZ_LOGBOOK_URL);
  EXPECT_EQ(p.update_origin, origin(CONFIGURED_UPDATE_ORIGIN));
  EXPECT_EQ(p.farnsby_url(), origin(CONFIGURED_WEBLOG_ORIGIN) + "/orbelle/insert_contact.php");
  EXPECT_EQ(p.update_check_url(), origin(CONFIGURED_UPDATE_ORIGIN) + "/lumora.json");
}

TEST(ServiceEndpointsDefaults, QrzIsHttpsAtQrzAndTheMakersHostsAreReservedNames) {
  if (std::string(CONFIGURED_WEBLOG_ORIGIN) != "https://farnsby.example")
    GTEST_SKIP() << "this build tree was configured with other service addresses";
  const ServiceEndpoints p = ServiceEndpoints::production();
  EXPECT_EQ(p.qrz_logbook_url, "https://logbook.qrz.com/api");
  EXPECT_EQ(p.farnsby_url(), "https://farnsby.example/orbelle/insert_contact.php");
  EXPECT_EQ(p.farnsby_enrich_url(), "https://farnsby.example/farnsby_api/enrich_contacts.php");
  EXPECT_EQ(p.auto_comment_url(), "https://farnsby.example/orbelle/lumora_enrich.php");
  EXPECT_EQ(p.update_check_url().rfind("https://", 0), 0u);
  EXPECT_EQ(p.update_check_url(), p.update_download_url() + "/lumora.json");
  const ServiceEndpoints t = ServiceEndpoints::all_at("http://127.0.0.1:9/");
  EXPECT_EQ(t.qrz_logbook_url, "http://127.0.0.1:9/api");
  EXPECT_EQ(t.update_check_url(), "http://127.0.0.1:9/lumora.json");
}

}  // namespace
