// Certificates are always checked: an HTTPS server whose certificate is not trusted, or is made
// out to another name, is a failed connection; the same server is reached once its certificate
// is trusted.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

#include "reporting/http_client.hpp"
#include "support/temp_env.hpp"

using namespace corvath::reporting;
using namespace std::chrono_literals;

namespace {

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT

// A self-signed certificate made out to `san` ("IP:127.0.0.1" or "DNS:other.example").
bool make_certificate(const std::filesystem::path& dir, const std::string& san) {
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=corvath-test"
                          " -addext subjectAltName=" + san + " -keyout '" + (dir / "key.pem").string() + "' -out '" +
                          (dir / "cert.pem").string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& dir)
      : server_((dir / "cert.pem").c_str(), (dir / "key.pem").c_str()) {
    server_.Get("/lumora.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"latest":"1.0.77"})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/lumora.json"; }

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
};

struct TlsCase {
  const char* name;
  const char* san;
  bool trust_certificate;
  HttpOutcome expected;
};

class HttpTlsTest : public ::testing::TestWithParam<TlsCase> {};

TEST_P(HttpTlsTest, VerifiesPeerAndHostName) {
  const TlsCase& c = GetParam();
  corvath::testing::TempDir dir;
  ASSERT_TRUE(make_certificate(dir.path(), c.san));
  TlsServer server(dir.path());
  HttpClient::Options options;
  if (c.trust_certificate) options.ca_file = (dir.path() / "cert.pem").string();
  const HttpResult r = HttpClient(options).get(server.url(), {}, {}, HttpTimeouts::each(10s));
  EXPECT_EQ(r.outcome, c.expected) << r.error_kind << ": " << r.error;
  if (c.expected == HttpOutcome::completed) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"latest":"1.0.77"})");
  }
}

INSTANTIATE_TEST_SUITE_P(Certificates, HttpTlsTest,
                         ::testing::Values(TlsCase{"untrusted", "IP:127.0.0.1", false, HttpOutcome::connection_failed},
                                           TlsCase{"wrong_name", "DNS:other.example", true, HttpOutcome::connection_failed},
                                           TlsCase{"trusted", "IP:127.0.0.1", true, HttpOutcome::completed}),
                         [](const auto& info) { return std::string(info.param.name); });

#else
TEST(HttpTls, NeedsOpenSsl) { GTEST_SKIP() << "built without OpenSSL"; }
#endif

}  // namespace
