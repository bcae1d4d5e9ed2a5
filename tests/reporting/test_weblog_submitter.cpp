// The web log upload kept until it goes through, against the stand-in web log over real HTTP on
// 127.0.0.1, retries driven by a manual clock: the first failure is said as before and the contact
// is kept; a failure that trying again may mend (no connection, a server error) is tried again with
// the back-off, also by the next session, and the enrichment follows a late success as a first
// one; a reply in which the service refused the contact is not tried again.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "feed_recorder.hpp"
#include "reporting/weblog_submitter.hpp"
#include "services_standin.hpp"
#include "support/sample_contact.hpp"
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

ContactRecord contact(const std::string& call) {
  ContactRecord c = corvath::testing::sample_contact();
  c.callsign = call;
  c.comment = "73 Grüße";
  return c;
}

class WebLogSubmitterTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_GT(services.start(), 0);
    services.set_slow_delay(30s);
    make_submitter();
  }

  void make_submitter() {
    submitter.reset();
    auto client = std::make_shared<WebLogClient>(ServiceEndpoints::all_at(services.base_url()),
                                                 WebLogTimeouts{1s, 5s});
    submitter = std::make_unique<WebLogSubmitter>(feed.sink(), client, clock, pending_path());
  }

  fs::path pending_path() const { return dir.path() / "weblog_pending.json"; }

  std::vector<std::string> pending_calls() const {
    std::vector<std::string> out;
    const std::string bytes = corvath::testing::read_file(pending_path());
    if (bytes.empty()) return out;
    const auto doc = nlohmann::json::parse(bytes);
    for (const auto& e : doc.at("pending")) out.push_back(e.at("callsign").get<std::string>());
    return out;
  }

  void pass(int seconds) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(std::chrono::seconds{seconds - 1});
    EXPECT_EQ(clock->sleepers(), 1u) << "retry came early";
    clock->advance(1s);
  }

  ServicesStandin services;
  corvath::testing::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FeedRecorder feed;
  std::unique_ptr<WebLogSubmitter> submitter;
};

// A failure that trying again may mend: the first failure is said as it always was, the contact is
// kept on disk, tried again after 5 s and then 30 s, and once it goes through the service gets the
// same record and the enrichment follows with the ids of that late reply.
struct Passing {
  const char* name;
  std::function<void(WebLogSubmitterTest&)> cause;
  std::function<void(WebLogSubmitterTest&)> mend;
  const char* first_failure;  // the beginning of the first "❌ Submit FAILED" line's error
  const char* then;           // the beginning of the second try's failure line
  bool back_line;             // the service was out of reach: its return is said
};

void PrintTo(const Passing& c, std::ostream* os) { *os << c.name; }

class WebLogPassingFailureTest : public WebLogSubmitterTest, public ::testing::WithParamInterface<Passing> {};

TEST_P(WebLogPassingFailureTest, IsKeptAndTriedAgainUntilItGoesThroughThenEnriched) {
  const Passing& c = GetParam();
  c.cause(*this);
  submitter->report(contact("DL1XYZ"), "DL1XYZ");
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed.lines()[0].first, "error");
  EXPECT_EQ(feed.messages()[0].rfind(std::string("❌ Submit FAILED for DL1XYZ: ") + c.first_failure, 0), 0u)
      << feed.messages()[0];
  EXPECT_EQ(feed.messages()[1], "↻ Farnsby: DL1XYZ is kept and tried again in 5s (kept until it goes through)");
  EXPECT_EQ(pending_calls(), std::vector<std::string>{"DL1XYZ"});

  pass(5);
  ASSERT_TRUE(feed.wait_for_lines(3));
  EXPECT_EQ(feed.messages()[2].rfind(std::string("⚠ Farnsby submit failed for DL1XYZ: ") + c.then, 0), 0u)
      << feed.messages()[2];
  EXPECT_NE(feed.messages()[2].find("— retry in 30s ("), std::string::npos) << feed.messages()[2];
  EXPECT_EQ(pending_calls(), std::vector<std::string>{"DL1XYZ"});

  c.mend(*this);
  const std::size_t uploads = services.count(Service::upload);
  pass(30);
  const std::size_t at = c.back_line ? 4 : 3;
  ASSERT_TRUE(feed.wait_for_lines(at + 1));
  if (c.back_line) {
    EXPECT_EQ(feed.messages()[3], "✅ Farnsby answers again");
  }
  EXPECT_EQ(feed.messages()[at], "✅ DL1XYZ → Farnsby (contact_id:1) — went through on a later try");
  EXPECT_EQ(feed.lines()[at].first, "farnsby");
  EXPECT_EQ(feed.size(), at + 1);
  ASSERT_TRUE(services.wait_for(Service::enrich, 1));
  const auto enrich = nlohmann::json::parse(services.requests(Service::enrich).at(0).body);
  EXPECT_EQ(enrich.at("contact_ids"), nlohmann::json::array({1}));
  EXPECT_EQ(enrich.at("operator_id"), 7000);
  const auto got = services.requests(Service::upload);
  ASSERT_EQ(got.size(), uploads + 1);
  EXPECT_EQ(got.back().param("callsign"), "DL1XYZ");
  EXPECT_EQ(got.back().param("comment"), "73 Grüße");
  ASSERT_TRUE(wait_until([&] { return pending_calls().empty(); }));
  EXPECT_FALSE(clock->wait_for_sleepers(1, 200ms));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, WebLogPassingFailureTest,
    ::testing::Values(
        Passing{"server_error", [](WebLogSubmitterTest& t) { t.services.set_fault(Service::upload, Fault::http_500); },
                [](WebLogSubmitterTest& t) { t.services.set_fault(Service::upload, Fault::none); }, "HTTP 500: ",
                "HTTP 500: ", false},
        Passing{"no_connection", [](WebLogSubmitterTest& t) { ASSERT_TRUE(t.services.set_refusing(true)); },
                [](WebLogSubmitterTest& t) { ASSERT_TRUE(t.services.set_refusing(false)); }, "Request error: ",
                "Request error: ", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply in which the service refused the contact, or said something else than success: said as
// before, not tried again, and not kept.
struct Refusal {
  const char* name;
  Fault fault;
  const char* error;  // the beginning of the error text
};

class WebLogRefusalTest : public WebLogSubmitterTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(WebLogRefusalTest, IsNotTriedAgain) {
  const Refusal& c = GetParam();
  services.set_fault(Service::upload, c.fault);
  submitter->report(contact("DL1XYZ"), "DL1XYZ");
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed.messages()[0].rfind(std::string("❌ Submit FAILED for DL1XYZ: ") + c.error, 0), 0u)
      << feed.messages()[0];
  EXPECT_TRUE(pending_calls().empty());
  EXPECT_FALSE(clock->wait_for_sleepers(1, 200ms));
  EXPECT_EQ(services.count(Service::upload), 1u);
  EXPECT_EQ(submitter->counts().waiting, 0u);
}

INSTANTIATE_TEST_SUITE_P(Replies, WebLogRefusalTest,
                         ::testing::Values(Refusal{"success_false", Fault::success_false, "API returned: "},
                                           Refusal{"not_found", Fault::http_404, "HTTP 404: "},
                                           Refusal{"html_page", Fault::html_body, "JSON parse error: "}),
                         [](const auto& info) { return std::string(info.param.name); });

// The program ends while contacts wait: the next session has them and sends each once; a contact
// that went through at once leaves nothing behind.
TEST_F(WebLogSubmitterTest, KeptContactsAreSentOnceByTheNextSession) {
  submitter->report(contact("AA1A"), "AA1A");
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed.messages()[0], "✅ AA1A → Farnsby (contact_id:1)");
  EXPECT_TRUE(pending_calls().empty());
  ASSERT_TRUE(services.set_refusing(true));
  submitter->report(contact("BB2B"), "BB2B");
  submitter->report(contact("CC3C"), "CC3C");
  EXPECT_EQ(pending_calls(), (std::vector<std::string>{"BB2B", "CC3C"}));
  submitter.reset();
  ASSERT_TRUE(services.set_refusing(false));

  // The earlier session's timer ends into its own, finished queue.
  clock->advance(5s);
  ASSERT_TRUE(wait_until([&] { return clock->sleepers() == 0; }));
  const std::size_t before = feed.size();
  make_submitter();
  ASSERT_TRUE(services.wait_for(Service::upload, 3));
  ASSERT_TRUE(feed.wait_for_lines(before + 3));
  const auto said = feed.messages();
  EXPECT_EQ(said[before], "ℹ Farnsby: 2 contact(s) from the last session queued again");
  EXPECT_EQ(said[before + 1], "✅ BB2B → Farnsby (contact_id:2) — went through on a later try");
  EXPECT_EQ(said[before + 2], "✅ CC3C → Farnsby (contact_id:3) — went through on a later try");
  ASSERT_TRUE(wait_until([&] { return pending_calls().empty(); }));
  ASSERT_TRUE(services.wait_for(Service::enrich, 3));
  EXPECT_EQ(services.count(Service::upload), 3u);
}

// While the web log cannot be reached, a contact whose own upload failed waits with the one
// already finding out, and a later upload that goes through lets them all go at once.
TEST_F(WebLogSubmitterTest, AnUploadThatGoesThroughLetsTheWaitingContactsGo) {
  ASSERT_TRUE(services.set_refusing(true));
  submitter->report(contact("AA1A"), "AA1A");
  pass(5);
  ASSERT_TRUE(feed.wait_for_lines(3));
  EXPECT_EQ(feed.messages()[2].rfind("⚠ Farnsby submit failed for AA1A: Request error: ", 0), 0u) << feed.messages()[2];
  EXPECT_NE(feed.messages()[2].find("— retry in 30s (Farnsby cannot be reached; kept until it goes through)"),
            std::string::npos)
      << feed.messages()[2];
  submitter->report(contact("BB2B"), "BB2B");
  ASSERT_TRUE(feed.wait_for_lines(5));
  EXPECT_EQ(feed.messages()[4],
            "↻ Farnsby: BB2B is kept and sent once Farnsby can be reached, with the contacts waiting for it");
  ASSERT_TRUE(services.set_refusing(false));
  submitter->report(contact("CC3C"), "CC3C");
  ASSERT_TRUE(feed.wait_for_lines(8));
  const auto said = feed.messages();
  EXPECT_EQ(said[5], "✅ CC3C → Farnsby (contact_id:1)");
  EXPECT_EQ(said[6], "✅ Farnsby answers again — 1 contact(s) that waited for it are sent now");
  EXPECT_EQ(said[7], "✅ BB2B → Farnsby (contact_id:2) — went through on a later try");
  // AA1A goes at its own time.
  pass(30);
  ASSERT_TRUE(feed.wait_for_lines(9));
  EXPECT_EQ(feed.messages()[8], "✅ AA1A → Farnsby (contact_id:3) — went through on a later try");
  ASSERT_TRUE(wait_until([&] { return pending_calls().empty(); }));
}

TEST(WebLogRecordText, RoundTripsEveryFieldAndLeavesOutTheAbsentOnes) {
  ContactRecord c = corvath::testing::sample_contact();
  c.name = std::nullopt;
  c.comment = "Grüße \"73\"";
  const auto back = WebLogSubmitter::record_from_text(WebLogSubmitter::record_text(c));
  ASSERT_TRUE(back);
  for (std::size_t i = 0; i < c.fields().size(); ++i) {
    EXPECT_EQ(*back->fields()[i].second, *c.fields()[i].second) << c.fields()[i].first;
  }
  EXPECT_FALSE(WebLogSubmitter::record_from_text("[]"));
  EXPECT_FALSE(WebLogSubmitter::record_from_text(R"({"callsign": 5})"));
}

}  // namespace
