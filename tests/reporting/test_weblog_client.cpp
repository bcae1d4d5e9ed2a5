// The web log client against the stand-in web log service: what the upload, the enrichment and
// the automatic comment send, and the text every failure ends in.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/text.hpp"
#include "reporting/weblog_client.hpp"
#include "services_standin.hpp"
#include "support/comma_locale.hpp"
#include "support/sample_contact.hpp"

using namespace corvath::reporting;
using corvath::platform::utf8_prefix;
using corvath::standins::Fault;
using corvath::standins::Service;
using corvath::standins::ServicesStandin;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

ContactRecord sample_contact() {
  ContactRecord c = corvath::testing::sample_contact();
  c.name = std::nullopt;  // left out of the form
  c.comment = "Café 73";
  return c;
}

class WebLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(services.start(), 0);
    services.set_slow_delay(30s);
  }
  WebLogClient client(std::chrono::milliseconds upload_timeout = 5s) const {
    return WebLogClient(ServiceEndpoints::all_at(services.base_url()), WebLogTimeouts{upload_timeout, 5s});
  }
  // The body the service sends for a fault, fetched directly.
  std::string body_for(Fault f) {
    services.push_faults(Service::upload, {f});
    return HttpClient().post_form(ServiceEndpoints::all_at(services.base_url()).farnsby_url(), {}, {},
                                  HttpTimeouts::each(5s)).body;
  }

  ServicesStandin services;
};

TEST_F(WebLogTest, UploadPostsTheRecordInOrderWithTheServiceHeaders) {
  const FarnsbyUpload u = client().upload_contact(sample_contact());
  ASSERT_TRUE(u.ok) << u.error.value_or("");
  EXPECT_EQ(u.contact_id, json(1));
  EXPECT_EQ(u.operator_id, json(7000));
  EXPECT_FALSE(u.error);

  const auto got = services.requests(Service::upload);
  ASSERT_EQ(got.size(), 1u);
  const Fields expected = {{"operator", "N0CALL"}, {"callsign", "K1ABC"},  {"gridsquare", "FN42"},
                           {"my_gridsquare", "EM10"}, {"freq", "14.074"},  {"band", "20m"},
                           {"mode", "FT8"},         {"rst_sent", "-12"},   {"rst_rcvd", "-05"},
                           {"qso_date", "20260101"}, {"time_on", "120000"}, {"comment", "Café 73"},
                           {"tx_pwr", "30"}};
  EXPECT_EQ(got[0].params, expected);
  EXPECT_EQ(got[0].path, "/orbelle/insert_contact.php");
  EXPECT_EQ(got[0].header("User-Agent"), "CorvathLumora/1.0");
  EXPECT_EQ(got[0].header("Origin"), services.base_url());
  EXPECT_EQ(got[0].header("Referer"), services.base_url() + "/");
}

TEST_F(WebLogTest, ProductionOriginIsHttpsWithoutTrailingSlash) {
  const Fields h = WebLogClient(ServiceEndpoints::production()).headers();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[1].first, "Origin");
  EXPECT_EQ(h[1].second.rfind("https://", 0), 0u);
  EXPECT_NE(h[1].second.back(), '/');
  EXPECT_EQ(h[2].second, h[1].second + "/");
}

TEST_F(WebLogTest, UploadFailuresEndInTheirTexts) {
  const std::string page500 = body_for(Fault::http_500);
  const std::string html = body_for(Fault::html_body);
  ASSERT_GT(page500.size(), 200u);
  ASSERT_GT(html.size(), 200u);

  struct Case {
    const char* name;
    Fault fault;
    bool refused;
    std::function<void(const FarnsbyUpload&)> check;
  };
  const std::vector<Case> cases = {
      {"status 500", Fault::http_500, false,
       [&](const FarnsbyUpload& u) { EXPECT_EQ(u.error, "HTTP 500: " + page500.substr(0, 200)); }},
      {"html page", Fault::html_body, false,
       [&](const FarnsbyUpload& u) {
         ASSERT_TRUE(u.error);
         EXPECT_EQ(u.error->rfind("JSON parse error: ", 0), 0u) << *u.error;
         const std::string tail = ". Body: " + html.substr(0, 200);
         ASSERT_GE(u.error->size(), tail.size());
         EXPECT_EQ(u.error->substr(u.error->size() - tail.size()), tail);
       }},
      {"success false, id 0", Fault::success_false, false,
       [](const FarnsbyUpload& u) {
         EXPECT_EQ(u.error, std::string("API returned: ") + R"({"contact_id":0,"error":"contact rejected","success":false})");
       }},
      {"nested 100,000 deep", Fault::deep_json, false,
       [](const FarnsbyUpload& u) {
         ASSERT_TRUE(u.error);
         EXPECT_EQ(u.error->rfind("JSON parse error: reply nested deeper than 64 levels. Body: ", 0), 0u)
             << u.error->substr(0, 120);
       }},
      {"slow reply", Fault::slow, false,
       [](const FarnsbyUpload& u) {
         ASSERT_TRUE(u.error);
         EXPECT_EQ(u.error->rfind("Request error: ", 0), 0u) << *u.error;
       }},
      {"refused", Fault::none, true,
       [](const FarnsbyUpload& u) {
         ASSERT_TRUE(u.error);
         EXPECT_EQ(u.error->rfind("Request error: ", 0), 0u) << *u.error;
         EXPECT_GT(u.error->size(), std::string("Request error: ").size());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.set_fault(Service::upload, c.fault);
    const WebLogClient wl = c.refused ? WebLogClient(ServiceEndpoints::all_at(corvath::standins::refused_base_url()))
                                      : client(1s);
    const FarnsbyUpload u = wl.upload_contact(sample_contact());
    EXPECT_FALSE(u.ok);
    EXPECT_TRUE(u.contact_id.is_null());
    EXPECT_TRUE(u.operator_id.is_null());
    c.check(u);
  }
}

TEST_F(WebLogTest, SuccessWithoutContactIdCountsAsSuccessWithNullIds) {
  services.set_fault(Service::upload, Fault::success_without_id);
  const FarnsbyUpload u = client().upload_contact(sample_contact());
  EXPECT_TRUE(u.ok);
  EXPECT_TRUE(u.contact_id.is_null());
  EXPECT_TRUE(u.operator_id.is_null());
  EXPECT_FALSE(u.error);
}

// A reply that names the stored contact but leaves out "success" is an accepted upload.
TEST_F(WebLogTest, ContactIdWithoutSuccessCountsAsAcceptedWithItsIds) {
  services.set_fault(Service::upload, Fault::id_without_success);
  const FarnsbyUpload u = client().upload_contact(sample_contact());
  EXPECT_TRUE(u.ok);
  EXPECT_EQ(u.contact_id, json(1));
  EXPECT_EQ(u.operator_id, json(7000));
  EXPECT_FALSE(u.error);
}

TEST_F(WebLogTest, SubmitReportsExactlyOnceFromItsOwnThread) {
  struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    bool ok = false;
    std::thread::id thread;
    std::optional<std::string> error;
    json cid;
  };
  auto run = [&](const WebLogClient& wl) {
    auto out = std::make_shared<Outcome>();
    wl.submit_to_farnsby(sample_contact(), [out](bool ok, const json& cid, const json&, const std::optional<std::string>& err) {
      std::lock_guard lock(out->m);
      ++out->calls;
      out->ok = ok;
      out->cid = cid;
      out->error = err;
      out->thread = std::this_thread::get_id();
      out->cv.notify_all();
    });
    std::unique_lock lock(out->m);
    EXPECT_TRUE(out->cv.wait_for(lock, 20s, [&] { return out->calls > 0; }));
    return out;
  };
  auto good = run(client());
  EXPECT_TRUE(good->ok);
  EXPECT_EQ(good->cid, json(1));
  EXPECT_NE(good->thread, std::this_thread::get_id());

  auto bad = run(WebLogClient(ServiceEndpoints::all_at(corvath::standins::refused_base_url())));
  EXPECT_FALSE(bad->ok);
  ASSERT_TRUE(bad->error);
  EXPECT_EQ(bad->error->rfind("Request error: ", 0), 0u);

  // A later second call would show up here.
  std::lock_guard a(good->m), b(bad->m);
  EXPECT_EQ(good->calls, 1);
  EXPECT_EQ(bad->calls, 1);
}

TEST_F(WebLogTest, EnrichmentSendsTheIdsUnchangedInType) {
  const WebLogClient wl = client();
  wl.enrich_contact(json(7000), json(1));
  ASSERT_TRUE(services.wait_for(Service::enrich, 1));
  EXPECT_TRUE(wl.enrich_contact_now(json("op-7"), json("c-1")).completed());

  const auto got = services.requests(Service::enrich);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, R"({"operator_id":7000,"contact_ids":[1],"batch_limit":1})");
  EXPECT_EQ(got[1].body, R"({"operator_id":"op-7","contact_ids":["c-1"],"batch_limit":1})");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("User-Agent"), "CorvathLumora/1.0");
  EXPECT_EQ(got[0].header("Origin"), services.base_url());
  EXPECT_EQ(got[0].header("Referer"), services.base_url() + "/");
}

LoggedContact logged_20m() {
  LoggedContact l;
  l.dx_call = "K1ABC";
  l.dx_grid = "FN42";
  l.dial_freq = 14'074'000;
  l.band = "20m";
  l.mode = "FT8";
  l.rst_sent = "-12";
  l.rst_rcvd = "-05";
  return l;
}

TEST_F(WebLogTest, AutoCommentAsksWithTheContactAndUsesTheServiceComment) {
  const std::string comment = client().build_auto_comment(logged_20m());
  EXPECT_EQ(comment, "FT8 20m | K1ABC in FN42 | Farnsby: band open");

  LoggedContact bare;  // no frequency, no mode
  bare.dx_call = "W1AW";
  (void)client().build_auto_comment(bare);

  const auto got = services.requests(Service::comment);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].params, (Fields{{"call", "K1ABC"}, {"grid", "FN42"}, {"freq", "14.074"}, {"band", "20m"},
                                   {"snr_r", "-05"}, {"snr_s", "-12"}, {"mode", "FT8"}}));
  EXPECT_EQ(got[1].params, (Fields{{"call", "W1AW"}, {"grid", ""}, {"freq", "0.000"}, {"band", ""},
                                   {"snr_r", ""}, {"snr_s", ""}, {"mode", "FT8"}}));
  // The comment request carries no headers of the program's own.
  EXPECT_EQ(got[0].header("Origin"), "");
  EXPECT_EQ(got[0].header("Referer"), "");
}

// The GUI runs under the user's locale; a decimal comma there must not reach the service.
TEST_F(WebLogTest, AutoCommentAsksWithAPointUnderACommaLocale) {
  corvath::testing::CommaLocale locale;
  ASSERT_TRUE(locale.active()) << locale.problem();
  LoggedContact l = logged_20m();
  l.dial_freq = 7074500;
  (void)client().build_auto_comment(l);
  const auto got = services.requests(Service::comment);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].params[2], (std::pair<std::string, std::string>{"freq", "7.074"}));
}

TEST_F(WebLogTest, AutoCommentFallsBackToTheLocalCommentOnEveryFailure) {
  const std::string local = "FT8 20m | SNR -05 rcvd/-12 sent";
  for (Fault f : {Fault::empty_comment, Fault::http_500, Fault::http_404, Fault::html_body, Fault::slow}) {
    SCOPED_TRACE(corvath::standins::fault_name(f));
    services.set_fault(Service::comment, f);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client().build_auto_comment(logged_20m(), 800ms), local);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  const WebLogClient offline(ServiceEndpoints::all_at(corvath::standins::refused_base_url()));
  EXPECT_EQ(offline.build_auto_comment(logged_20m()), local);
}

TEST(LocalAutoComment, BuildsHeadAndSignalParts) {
  struct Case {
    std::optional<std::string> mode, band, rcvd, sent;
    const char* expected;
  };
  const Case cases[] = {
      {"FT8", "20m", "-05", "-12", "FT8 20m | SNR -05 rcvd/-12 sent"},
      {"FT8", "20m", std::nullopt, "-12", "FT8 20m | SNR -12 sent"},
      {"FT8", "20m", "-05", "", "FT8 20m | SNR -05 rcvd"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "FT8"},
      {"", "40m", "", "", "FT8 40m"},
      {"FT4", "", "+03", "-01", "FT4 | SNR +03 rcvd/-01 sent"},
  };
  for (const Case& c : cases) {
    LoggedContact l;
    l.mode = c.mode;
    l.band = c.band;
    l.rst_rcvd = c.rcvd;
    l.rst_sent = c.sent;
    EXPECT_EQ(local_auto_comment(l), c.expected);
  }
}

TEST(ReplyExcerpt, CutsAtCharactersAndMendsBrokenBytes) {
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "é";
  std::string first200;
  for (int i = 0; i < 200; ++i) first200 += "é";
  EXPECT_EQ(utf8_prefix(accents, 200), first200);
  EXPECT_EQ(utf8_prefix("ab\xff\xc3", 10), "ab\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_prefix("short", 200), "short");
}

TEST(JsonTruthy, FollowsTheJsonSense) {
  for (const json& v : {json(nullptr), json(false), json(0), json(0.0), json(""), json::array(), json::object()})
    EXPECT_FALSE(json_truthy(v)) << v.dump();
  for (const json& v : {json(true), json(1), json(-1), json(0.5), json("0"), json::array({0}), json({{"a", 0}})})
    EXPECT_TRUE(json_truthy(v)) << v.dump();
}

}  // namespace
