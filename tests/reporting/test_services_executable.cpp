// The corvath-services executable as the demo runs it: a real child process that prints its
// address, serves the update feed and the QRZ API, and takes faults over its control endpoint.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/child_process.hpp"
#include "reporting/http_client.hpp"
#include "reporting/qrz_logbook.hpp"
#include "reporting/service_endpoints.hpp"
#include "support/temp_env.hpp"

using namespace corvath::reporting;
using namespace std::chrono_literals;

namespace {

class ServicesProcess {
 public:
  explicit ServicesProcess(std::vector<std::string> args) {
    corvath::platform::ChildOptions options;
    options.program = corvath::testing::binary_dir() / "corvath-services";
    options.args = std::move(args);
    child_ = std::make_unique<corvath::platform::ChildProcess>(options);
    if (auto line = child_->read_line()) base_ = *line;
  }
  ~ServicesProcess() {
    child_->terminate();
    if (!child_->wait_for(5s)) child_->kill();
  }
  const std::string& base() const { return base_; }
  corvath::platform::ChildProcess& child() { return *child_; }

 private:
  std::unique_ptr<corvath::platform::ChildProcess> child_;
  std::string base_;
};

TEST(ServicesExecutable, ServesTheFeedAndTakesFaultsOverControl) {
  ServicesProcess svc({"--port", "0", "--latest", "1.0.78", "--notes", "Bug fixes", "--qrz-owner", "K1ABC"});
  ASSERT_EQ(svc.base().rfind("http://127.0.0.1:", 0), 0u) << svc.base();
  const ServiceEndpoints ep = ServiceEndpoints::all_at(svc.base());
  const HttpClient http;

  const HttpResult feed = http.get(ep.update_check_url(), {}, {{"User-Agent", versioned_user_agent()}}, HttpTimeouts::each(8s));
  ASSERT_TRUE(feed.completed()) << feed.error;
  EXPECT_EQ(feed.status, 200);
  const auto doc = nlohmann::json::parse(feed.body);
  EXPECT_EQ(doc.at("latest"), "1.0.78");
  EXPECT_EQ(doc.at("notes"), "Bug fixes");
  EXPECT_EQ(http.get(ep.update_download_url() + "/", {}, {}, HttpTimeouts::each(5s)).status, 200);

  const QrzApi api{ep.qrz_logbook_url, 5s, {}};
  EXPECT_EQ(check_qrz_key(api, "ABCD-1234-EF56-7890").message, "Key valid — logbook for K1ABC (K1ABC logbook)");

  ASSERT_EQ(http.post_form(svc.base() + "/_control/fault", {{"service", "update"}, {"mode", "http_404"}}, {},
                           HttpTimeouts::each(5s)).status,
            200);
  EXPECT_EQ(http.get(ep.update_check_url(), {}, {}, HttpTimeouts::each(5s)).status, 404);
  ASSERT_EQ(http.post_form(svc.base() + "/_control/fault", {{"service", "qrz"}, {"mode", "duplicate"}, {"times", "1"}}, {},
                           HttpTimeouts::each(5s)).status,
            200);
  EXPECT_EQ(submit_qso_to_qrz(api, "<call:5>K1ABC<qso_date:8>20260101<time_on:4>1200<eor>", "ABCD-1234-EF56-7890").info,
            "Unable to add QSO to database: duplicate");
  EXPECT_TRUE(submit_qso_to_qrz(api, "<call:5>K1ABC<qso_date:8>20260101<time_on:4>1200<eor>", "ABCD-1234-EF56-7890").success);

  // The list of what arrived never shows a key.
  const HttpResult seen = http.get(svc.base() + "/_control/requests", {{"service", "qrz"}}, {}, HttpTimeouts::each(5s));
  ASSERT_EQ(seen.status, 200);
  EXPECT_EQ(nlohmann::json::parse(seen.body).size(), 3u);
  EXPECT_EQ(seen.body.find("ABCD-1234"), std::string::npos);

  // It ends when asked to.
  ASSERT_TRUE(svc.child().terminate());
  EXPECT_EQ(svc.child().wait_for(5s), 0);
}

TEST(ServicesExecutable, RejectsUnknownOptions) {
  ServicesProcess svc({"--fault", "qrz=nonsense"});
  EXPECT_EQ(svc.child().wait_for(5s), 2);
}

}  // namespace
