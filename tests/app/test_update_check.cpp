// The update check: version comparison, the feed read over real HTTP from the stand-in, and the
// main window's banner with Download and Dismiss.

#include "app/update_check.hpp"

#include <condition_variable>

#include "app_fixture.hpp"
#include "reporting/http_client.hpp"
#include "services_standin.hpp"
#include "settings/app_settings.hpp"

namespace corvath::app::testing {
namespace {

using corvath::standins::Fault;
using corvath::standins::Service;

TEST(Versions, ParseAndCompare) {
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(version_tuple("1.0.77"), (V{1, 0, 77}));
  EXPECT_EQ(version_tuple(" 2.1 "), (V{2, 1}));
  for (const char* bad : {"", "1..2", "1.0.78-rc1", "v1.0", "1.0.", ".1", "1.x", "1 .0"})
    EXPECT_EQ(version_tuple(bad), (V{0, 0, 0})) << bad;

  struct Case {
    const char* remote;
    const char* local;
    bool newer;
  };
  const Case cases[] = {{"1.0.78", "1.0.77", true},  {"1.0.77", "1.0.77", false}, {"1.0.76", "1.0.77", false},
                        {"1.1", "1.0.77", true},     {"1.0", "1.0.0", false},     {"1.0.0", "1.0", true},
                        {"1.0.78-rc1", "1.0.77", false}, {"garbage", "0.0.0", false}, {"2", "1.99.99", true},
                        {"1.0.100", "1.0.99", true}};
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
}

TEST(Versions, OnlyWebAddressesCount) {
  for (const char* ok : {"https://example.org/", "http://127.0.0.1:8080/dl", "HTTPS://Example.org"})
    EXPECT_TRUE(is_web_url(ok)) << ok;
  for (const char* bad : {"", "javascript:alert(1)", "file:///etc/passwd", "https://", "https:///path",
                          "ftp://example.org", "https://exa mple.org", "C:\\setup.exe", "//example.org"})
    EXPECT_FALSE(is_web_url(bad)) << bad;
}

// One check against the stand-in, on this thread.
struct Outcome {
  std::optional<std::string> version, url, notes, reason;
};

class UpdateFeedTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(services.start(), 0); }
  UpdateCheckConfig config(const std::string& base) {
    UpdateCheckConfig c;
    auto ep = reporting::ServiceEndpoints::all_at(base);
    c.check_url = ep.update_check_url();
    c.download_url = ep.update_download_url();
    c.local_version = "1.0.77";
    c.http_get = [](const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                    std::chrono::milliseconds timeout) {
      auto r = reporting::HttpClient{}.get(url, {}, headers, reporting::HttpTimeouts::each(timeout));
      return HttpGetResult{r.completed(), r.status, r.body, r.error};
    };
    c.dismissed_version = [this] { return dismissed; };
    return c;
  }
  Outcome check(const std::string& base = "") {
    Outcome o;
    run_update_check(
        config(base.empty() ? services.base_url() : base),
        [&](const std::string& v, const std::string& u, const std::string& n) {
          o.version = v;
          o.url = u;
          o.notes = n;
        },
        [&](const std::string& r) { o.reason = r; });
    return o;
  }
  corvath::standins::ServicesStandin services;
  std::string dismissed;
};

TEST_F(UpdateFeedTest, AnnouncesOnlyANewerUndismissedRelease) {
  services.set_update_feed("1.0.77");
  EXPECT_EQ(check().reason, "running latest");
  const auto req = services.requests(Service::update).at(0);
  EXPECT_EQ(req.path, "/lumora.json");
  EXPECT_EQ(req.header("User-Agent"), "CorvathLumora/1.0.77");

  services.set_update_feed("1.0.78", "https://downloads.example.org/1.0.78", "  Faster uploads  ");
  auto o = check();
  EXPECT_EQ(o.version, "1.0.78");
  EXPECT_EQ(o.url, "https://downloads.example.org/1.0.78");
  EXPECT_EQ(o.notes, "Faster uploads");
  EXPECT_FALSE(o.reason);

  dismissed = "1.0.78";
  EXPECT_EQ(check().reason, "dismissed by user");
  services.set_update_feed("1.0.79");
  o = check();
  EXPECT_EQ(o.version, "1.0.79");
  EXPECT_EQ(o.url, reporting::ServiceEndpoints::all_at(services.base_url()).update_download_url());
  EXPECT_EQ(o.notes, "");

  services.set_update_feed("1.0.78-rc1");
  EXPECT_EQ(check().reason, "running latest");

  // The dismissed release is compared as a version, not as text, across digit counts.
  dismissed = "1.0.99";
  services.set_update_feed("1.0.100");
  EXPECT_EQ(check().version, "1.0.100");
  dismissed = "1.0.100";
  services.set_update_feed("1.0.99");
  EXPECT_EQ(check().reason, "dismissed by user");
}

TEST_F(UpdateFeedTest, ADownloadAddressThatIsNotAWebAddressIsReplaced) {
  for (const char* url : {"javascript:alert(1)", "file:///C:/Windows/System32/calc.exe", "  "}) {
    services.set_update_feed_body(nlohmann::json{{"latest", "1.0.80"}, {"download_url", url}}.dump());
    auto o = check();
    ASSERT_TRUE(o.version) << url;
    EXPECT_EQ(o.url, reporting::ServiceEndpoints::all_at(services.base_url()).update_download_url());
  }
}

TEST_F(UpdateFeedTest, FailuresBecomeReasons) {
  services.set_fault(Service::update, Fault::http_404);
  EXPECT_EQ(check().reason, "HTTP 404");
  services.set_fault(Service::update, Fault::html_body);
  EXPECT_EQ(check().reason.value_or("").rfind("network: ", 0), 0u);
  services.set_fault(Service::update, Fault::none);

  const std::pair<const char*, const char*> bodies[] = {
      {R"({"notes": "x"})", "no 'latest' field"},
      {R"({"latest": null})", "no 'latest' field"},
      {R"({"latest": "   "})", "no 'latest' field"},
      {R"([1, 2])", "network: "},
      {R"({"latest": 178})", "network: "},
      {R"({"latest": "1.0.78", "notes": ["a"]})", "network: "},
  };
  for (const auto& [body, reason] : bodies) {
    services.set_update_feed_body(body);
    const auto got = check().reason.value_or("<announced>");
    EXPECT_EQ(got.rfind(reason, 0), 0u) << body << " -> " << got;
  }
  EXPECT_EQ(check(corvath::standins::refused_base_url()).reason.value_or("").rfind("network: ", 0), 0u);
}

class UpdateBannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    ASSERT_GT(services.start(), 0);
  }
  // A window whose launch check runs against the stand-in; waits through the 5 s delay on the
  // manual clock until the check has answered.
  std::unique_ptr<ui::MainWindow> launch(const std::function<bool()>& answered) {
    auto o = test_options(rec, services.base_url(), clock);
    o.check_updates = true;
    auto app = std::make_unique<ui::MainWindow>(std::move(o));
    EXPECT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(std::chrono::seconds{4});
    pump();
    EXPECT_EQ(services.count(Service::update), requests_before);
    clock->advance(std::chrono::seconds{1});
    EXPECT_TRUE(services.wait_for(Service::update, ++requests_before));
    EXPECT_TRUE(pump_until(answered));
    return app;
  }
  Station station;
  corvath::standins::ServicesStandin services;
  Recorder rec;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::size_t requests_before = 0;
};

TEST_F(UpdateBannerTest, BannerDownloadDismissAndTheNextLaunch) {
  services.set_update_feed("1.0.78", "https://downloads.example.org/get", "Faster uploads");
  const std::string available = "⬆ Update available: v1.0.78 — see Lumora";
  auto app = launch([&] { return rec.has(available); });
  EXPECT_EQ(rec.tag_of(available), "status");
  ASSERT_FALSE(app->update_banner()->isHidden());
  EXPECT_EQ(text(app->update_label()),
            "⬆ Corvath Lumora v1.0.78 is available (you're on v1.0.77) — Faster uploads");
  EXPECT_FALSE(app->btn_download()->isHidden());
  EXPECT_FALSE(app->btn_dismiss()->isHidden());
  EXPECT_EQ(app->update_version_pending(), "1.0.78");

  app->btn_download()->click();
  EXPECT_EQ(rec.urls(), std::vector<std::string>{"https://downloads.example.org/get"});
  EXPECT_TRUE(app->update_banner()->isHidden());
  // The announcement stays pending; Dismiss stores it.
  app->btn_dismiss()->click();
  pump_until([&] { return rec.has_prefix("⬆ Update v1.0.78 dismissed"); });
  EXPECT_TRUE(rec.has("⬆ Update v1.0.78 dismissed (will not show again unless a newer version appears)"));
  EXPECT_EQ(settings::get_dismissed_update(), "1.0.78");
  app.reset();

  // Next launch: the dismissed release gives the warning line instead of the banner.
  rec.clear();
  const std::string dismissed = "⚠ Update check failed: dismissed by user";
  app = launch([&] { return rec.has(dismissed); });
  EXPECT_EQ(rec.tag_of(dismissed), "warning");
  EXPECT_TRUE(app->update_banner()->isHidden());
  app.reset();

  // A newer release is announced again, here without notes and without an address.
  rec.clear();
  services.set_update_feed("1.0.79");
  app = launch([&] { return rec.has("⬆ Update available: v1.0.79 — see Lumora"); });
  EXPECT_EQ(text(app->update_label()), "⬆ Corvath Lumora v1.0.79 is available (you're on v1.0.77)");
  app->download_update();
  EXPECT_EQ(rec.urls().back(), reporting::ServiceEndpoints::all_at(services.base_url()).update_download_url());
}

TEST_F(UpdateBannerTest, RunningLatestIsSilent) {
  services.set_update_feed("1.0.77");
  auto app = launch([&] { return services.count(Service::update) == 1; });
  pump();
  EXPECT_FALSE(rec.has_prefix("⚠ Update check failed"));
  EXPECT_FALSE(rec.has_prefix("⬆"));
  EXPECT_TRUE(app->update_banner()->isHidden());
}

TEST_F(UpdateBannerTest, FailureWritesOneWarning) {
  services.set_fault(Service::update, Fault::http_404);
  auto app = launch([&] { return rec.has("⚠ Update check failed: HTTP 404"); });
  EXPECT_EQ(rec.count_prefix("⚠ Update check failed"), 1);
}

}  // namespace
}  // namespace corvath::app::testing
