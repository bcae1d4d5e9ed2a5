// A self-hosted Wavelog behind HTTPS with its own certificate: the feed says the certificate is not
// trusted (not "no connection"), and once the operator trusts that server's certificate file the
// waiting contact goes through. Verification is never switched off.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "feed_recorder.hpp"
#include "reporting/qrz_logbook.hpp"
#include "reporting/wavelog_submitter.hpp"
#include "support/temp_env.hpp"

using namespace corvath::reporting;
using namespace std::chrono_literals;

namespace {

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT

// Runs the openssl command-line tool through the shell and leaves key.pem and cert.pem in `dir`.
// The result is false when the tool is absent or exits with an error, as its own output is
// discarded.
bool make_certificate(const std::filesystem::path& dir) {
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=wavelog-test"
                          " -addext subjectAltName=IP:127.0.0.1 -keyout '" + (dir / "key.pem").string() + "' -out '" +
                          (dir / "cert.pem").string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Answers api/qso as Wavelog does and counts what it stored.
class WavelogOverTls {
 public:
  explicit WavelogOverTls(const std::filesystem::path& dir)
      : server_((dir / "cert.pem").c_str(), (dir / "key.pem").c_str()) {
    server_.Post("/api/qso", [this](const httplib::Request&, httplib::Response& res) {
      {
        // Handlers run on the server's threads while the test thread reads the count through
        // stored().
        std::lock_guard lock(m_);
        ++stored_;
      }
      res.status = 201;
      res.set_content(R"({"status":"created","type":"adif","string":"","adif_count":1,"adif_errors":0,"messages":[""]})",
                      "application/json");
    });
    // Binding comes before the thread starts, so port_ is settled by the time url() can be called.
    // The constructor then returns only once the server is running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~WavelogOverTls() {
    // stop() makes listen_after_bind() return; without it join() would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int stored() const {
    std::lock_guard lock(m_);
    return stored_;
  }

 private:
  httplib::SSLServer server_;
  mutable std::mutex m_;
  int stored_ = 0;
  int port_ = -1;
  std::thread thread_;
};

TEST(WavelogTls, AnUntrustedCertificateIsSaidAndTrustingItsFileLetsTheContactThrough) {
  corvath::testing::TempDir dir;
  ASSERT_TRUE(make_certificate(dir.path()));
  WavelogOverTls server(dir.path());
  corvath::testing::FeedRecorder feed;
  auto clock = std::make_shared<corvath::platform::ManualClock>();
  // Guards ca_file, which the test changes while the submitter may be asking for it from another
  // thread.
  std::mutex m;
  std::string ca_file;
  WavelogApi api;
  api.timeout = 10s;
  // Settings are handed over as callbacks, so a path set later reaches the running submitter
  // without a restart.
  WavelogSubmitter::SettingsSource source{[] { return true; }, [&] { return server.url(); },
                                          [] { return std::string("wl-key"); }, [] { return false; },
                                          [] { return std::string("1"); },
                                          [&] {
                                            std::lock_guard lock(m);
                                            return ca_file;
                                          }};
  WavelogSubmitter submitter(feed.sink(), api, source, clock, dir.path() / "wavelog_pending.json");
  submitter.start();
  ContactRecord c;
  c.callsign = "AA1A";
  c.qso_date = "20260101";
  c.time_on = "120000";
  c.band = "20m";
  c.mode = "FT8";
  submitter.submit("AA1A", build_adif_record(c, "N0CALL"), "20260101", "120000");
  ASSERT_TRUE(feed.wait_for_lines(1));
  EXPECT_EQ(feed.messages()[0],
            "⚠ Wavelog/Cloudlog submit failed for AA1A: the server's certificate is not one this computer trusts (a "
            "self-hosted server's own?) — choose that server's certificate file under \"Certificate\" (Wavelog / Cloudlog) in "
            "Settings — retry in 5s (attempt 1, kept until it goes through)");
  // The handshake failed, so the POST never reached the handler.
  EXPECT_EQ(server.stored(), 0);

  // The Test connection button says the same.
  std::promise<WavelogKeyCheck> checked;
  submitter.test(server.url(), "wl-key", "", [&](const WavelogKeyCheck& r) { checked.set_value(r); });
  auto f = checked.get_future();
  // Waits in real time, since the manual clock does not drive the TLS exchange; 20 s leaves room
  // beyond the 10 s in api.timeout.
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get().message, "the server's certificate is not one this computer trusts (a self-hosted server's own?) — "
                             "choose that server's certificate file under \"Certificate\" (Wavelog / Cloudlog) in Settings");

  {
    // The path must be in place before the clock moves, or the retry would meet the same refusal.
    std::lock_guard lock(m);
    ca_file = (dir.path() / "cert.pem").string();
  }
  // Advancing before the retry is asleep on the clock could leave it waiting for a later moment
  // that never comes. The 5 s matches the delay announced in the first line.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(5s);
  ASSERT_TRUE(feed.wait_for_lines(2));
  EXPECT_EQ(feed.messages()[1], "✅ Logged to Wavelog/Cloudlog: AA1A (station 1)");
  EXPECT_EQ(server.stored(), 1);
  submitter.stop();
}

#else
TEST(WavelogTls, NeedsOpenSsl) { GTEST_SKIP() << "built without OpenSSL"; }
#endif

}  // namespace
