// The HTTP client against real loopback servers: what it sends, and how each way a request can
// end is told apart.

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "reporting/http_client.hpp"
#include "services_standin.hpp"

using namespace corvath::reporting;
using corvath::standins::Fault;
using corvath::standins::Service;
using corvath::standins::ServicesStandin;
using namespace std::chrono_literals;

namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(services.start(), 0);
    services.set_slow_delay(30s);
  }
  std::string url(const std::string& path) const { return services.base_url() + path; }

  ServicesStandin services;
  HttpClient http;
};

TEST_F(HttpClientTest, FormFieldsArriveDecodedInOrderWithTheHeaders) {
  const Fields fields = {{"callsign", "K1ABC"},     {"comment", "a&b=c x+y 100%"}, {"name", "Café ☕"},
                         {"empty", ""},             {"callsign", "second value"},  {"sp ace", "line\nbreak"}};
  const HttpResult r = http.post_form(url("/orbelle/insert_contact.php"), fields, {{"User-Agent", "UA/1"}, {"X-Extra", "yes"}},
                                      HttpTimeouts::each(5s));
  ASSERT_TRUE(r.completed()) << r.error;
  EXPECT_EQ(r.status, 200);
  const auto got = services.requests(Service::upload);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].params, fields);
  EXPECT_EQ(got[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got[0].header("User-Agent"), "UA/1");
  EXPECT_EQ(got[0].header("X-Extra"), "yes");
  EXPECT_EQ(got[0].header("Expect"), "");
}

TEST_F(HttpClientTest, QueryIsAppendedEncodedAndJoinsAQueryAlreadyInTheAddress) {
  const Fields query = {{"call", "K1ABC/P"}, {"freq", "14.074"}, {"mode", "FT8 & more"}};
  ASSERT_TRUE(http.get(url("/orbelle/lumora_enrich.php"), query, {}, HttpTimeouts::each(5s)).completed());
  ASSERT_TRUE(http.get(url("/orbelle/lumora_enrich.php?first=1"), query, {}, HttpTimeouts::each(5s)).completed());
  const auto got = services.requests(Service::comment);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].params, query);
  Fields with_first = {{"first", "1"}};
  with_first.insert(with_first.end(), query.begin(), query.end());
  EXPECT_EQ(got[1].params, with_first);
}

TEST_F(HttpClientTest, JsonBodyIsSentAsIsWithItsContentType) {
  const std::string body = R"({"operator_id":7,"contact_ids":["x"],"batch_limit":1})";
  const HttpResult r = http.post_json(url("/farnsby_api/enrich_contacts.php"), body, {}, HttpTimeouts::each(5s));
  ASSERT_TRUE(r.completed());
  EXPECT_EQ(r.status, 200);
  const auto got = services.requests(Service::enrich);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
}

TEST_F(HttpClientTest, ServerErrorIsAReplyNotATransportFailure) {
  services.set_fault(Service::update, Fault::http_500);
  const HttpResult r = http.get(url("/lumora.json"), {}, {}, HttpTimeouts::each(5s));
  EXPECT_EQ(r.outcome, HttpOutcome::completed);
  EXPECT_EQ(r.status, 500);
  EXPECT_GT(r.body.size(), 200u);
}

struct FailureCase {
  const char* name;
  std::string (*address)(const ServicesStandin&);
  HttpTimeouts timeouts;
  HttpOutcome expected;
};

class HttpFailureTest : public HttpClientTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HttpFailureTest, EndsInItsOwnOutcome) {
  services.set_fault(Service::update, Fault::slow);
  const FailureCase& c = GetParam();
  const auto started = std::chrono::steady_clock::now();
  const HttpResult r = http.get(c.address(services), {}, {}, c.timeouts);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.outcome, c.expected) << r.error_kind << ": " << r.error;
  EXPECT_FALSE(r.error_kind.empty());
  EXPECT_FALSE(r.error.empty());
  // Every failure comes back well before the held-back reply would have.
  EXPECT_LT(took, 10s);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, HttpFailureTest,
    ::testing::Values(
        FailureCase{"refused", [](const ServicesStandin&) { return corvath::standins::refused_base_url() + "/lumora.json"; },
                    HttpTimeouts::each(5s), HttpOutcome::connection_failed},
        FailureCase{"unknown_host", [](const ServicesStandin&) { return std::string("http://no-such-host.invalid/lumora.json"); },
                    HttpTimeouts::each(5s), HttpOutcome::connection_failed},
        FailureCase{"tls_to_plain_port",
                    [](const ServicesStandin& s) { return "https://127.0.0.1:" + std::to_string(s.port()) + "/lumora.json"; },
                    HttpTimeouts::each(5s), HttpOutcome::connection_failed},
        FailureCase{"silent_server_idle_limit", [](const ServicesStandin& s) { return s.base_url() + "/lumora.json"; },
                    HttpTimeouts{5s, 1s, 0ms}, HttpOutcome::timeout},
        FailureCase{"silent_server_total_limit", [](const ServicesStandin& s) { return s.base_url() + "/lumora.json"; },
                    HttpTimeouts{5s, 20s, 700ms}, HttpOutcome::timeout},
        FailureCase{"malformed_url", [](const ServicesStandin&) { return std::string("http://[::1/lumora.json"); },
                    HttpTimeouts::each(5s), HttpOutcome::failed},
        FailureCase{"other_scheme", [](const ServicesStandin& s) { return "ftp://127.0.0.1:" + std::to_string(s.port()) + "/"; },
                    HttpTimeouts::each(5s), HttpOutcome::failed}),
    [](const auto& info) { return std::string(info.param.name); });

// A redirect is handed back, never followed: a request body (which may hold a key) goes only to
// the address it was meant for.
TEST(HttpClientRedirect, IsNotFollowed) {
  httplib::Server server;
  std::atomic<int> elsewhere{0};
  server.Post("/api", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/elsewhere");
  });
  server.Post("/elsewhere", [&](const httplib::Request&, httplib::Response&) { ++elsewhere; });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  const HttpResult r = HttpClient().post_form("http://127.0.0.1:" + std::to_string(port) + "/api", {{"KEY", "secret"}}, {},
                                              HttpTimeouts::each(5s));
  server.stop();
  t.join();
  EXPECT_TRUE(r.completed());
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(elsewhere.load(), 0);
}

// A listening socket whose accept queue is full drops new connection requests, so connecting
// there hangs until the connect limit.
TEST(HttpClientConnect, HangingConnectEndsAtTheConnectLimitAsATimeout) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(s, F_SETFL, O_NONBLOCK);
    (void)::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(s);
  }
  const HttpResult r = HttpClient().get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {}, {},
                                        HttpTimeouts{700ms, 20s, 0ms});
  for (int s : fillers) ::close(s);
  ::close(listener);
  EXPECT_EQ(r.outcome, HttpOutcome::timeout) << r.error_kind << ": " << r.error;
}

// A reply that never ends is cut off once it passes the size limit, instead of filling the
// memory; one of exactly the limit still arrives whole.
TEST(HttpClientSize, EndlessReplyEndsAtTheLimitAndOneAtTheLimitArrives) {
  httplib::Server server;
  server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      const std::string block(64 * 1024, 'z');
      return sink.write(block.data(), block.size());
    });
  });
  server.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(HttpClient::MAX_REPLY_BYTES, 'y'), "application/octet-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  const HttpResult endless = HttpClient().get(base + "/endless", {}, {}, HttpTimeouts::each(10s));
  EXPECT_EQ(endless.outcome, HttpOutcome::failed);
  EXPECT_EQ(endless.error_kind, "ReplyTooLarge");
  EXPECT_EQ(endless.error, "reply larger than 16 MiB");
  EXPECT_TRUE(endless.body.empty());

  const HttpResult exact = HttpClient().get(base + "/exact", {}, {}, HttpTimeouts::each(10s));
  EXPECT_EQ(exact.outcome, HttpOutcome::completed) << exact.error;
  EXPECT_EQ(exact.body.size(), HttpClient::MAX_REPLY_BYTES);
  server.stop();
  t.join();
}

// The idle limit is per wait: a reply that keeps trickling in is not cut off, however long it
// takes as a whole.
TEST(HttpClientIdle, TricklingReplyIsNotCutOff) {
  httplib::Server server;
  server.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [n = 0](size_t, httplib::DataSink& sink) mutable {
      if (n++ == 6) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(400ms);
      sink.write("x", 1);
      return true;
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const HttpResult r = HttpClient().get("http://127.0.0.1:" + std::to_string(port) + "/trickle", {}, {},
                                        HttpTimeouts{5s, 1500ms, 0ms});
  server.stop();
  t.join();
  EXPECT_EQ(r.outcome, HttpOutcome::completed) << r.error;
  EXPECT_EQ(r.body, "xxxxxx");
}

TEST_F(HttpClientTest, ManyThreadsAtOnceEachGetTheirOwnReply) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const HttpResult r = http.post_form(url("/orbelle/insert_contact.php"), {{"callsign", "T" + std::to_string(i)}}, {},
                                          HttpTimeouts::each(10s));
      if (r.completed() && r.status == 200 && r.body.find("\"success\":true") != std::string::npos) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
  EXPECT_EQ(services.count(Service::upload), static_cast<std::size_t>(kThreads));
}

TEST(UrlEncoding, RoundTripsEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(url_decode(url_encode(all)), all);
  EXPECT_EQ(url_encode("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(url_decode("100%+sure%zz%4"), "100% sure%zz%4");
}

}  // namespace
