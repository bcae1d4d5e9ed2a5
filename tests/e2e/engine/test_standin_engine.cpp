// The stand-in FT8 program over a real loopback socket, on the manual clock: what it sends each
// cycle, how it works a station after a Reply, and what it ignores.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <vector>

#include "engine_link/message_codec.hpp"
#include "platform/clock.hpp"
#include "standins/engine/standin_engine.hpp"
#include "support/wsjtx_messages.hpp"

namespace {

using namespace std::chrono_literals;
using corvath::platform::ManualClock;
using corvath::standins::EngineOptions;
using corvath::standins::StandinEngine;
namespace wsjtx = corvath::testing::wsjtx;

// The UDP server the engine sends to, as the proxy would be: it answers to the sender's address.
class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Server() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

  // Next datagram within `limit` (real time), remembering its sender.
  std::optional<wsjtx::Bytes> receive(std::chrono::milliseconds limit = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(65536);
    socklen_t len = sizeof peer_;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer_), &len);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // Datagrams until one satisfies `done` (included), or nothing comes for `limit`.
  std::vector<wsjtx::Bytes> receive_until(const std::function<bool(const wsjtx::Bytes&)>& done,
                                          std::chrono::milliseconds limit = 5s) {
    std::vector<wsjtx::Bytes> out;
    while (auto d = receive(limit)) {
      out.push_back(*d);
      if (done(*d)) break;
    }
    return out;
  }
  void reply(const wsjtx::Bytes& datagram) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in peer_{};
};

std::uint32_t type_of(const wsjtx::Bytes& d) { return wsjtx::decode_header(d)->type; }
bool is_type(const wsjtx::Bytes& d, std::uint32_t t) { return type_of(d) == t; }

std::vector<wsjtx::DecodeFields> decodes_in(const std::vector<wsjtx::Bytes>& ds) {
  std::vector<wsjtx::DecodeFields> out;
  for (const auto& d : ds)
    if (auto f = wsjtx::decode_decode(d)) out.push_back(*f);
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  void start(std::string id = "WSJT-X", double speed = 1.0, double answer = 1.0) {
    EngineOptions o;
    o.server_port = server_.port();
    o.client_id = std::move(id);
    o.speed = speed;
    o.answer_probability = answer;
    o.clock = clock_;
    o.seed = 7;
    engine_ = std::make_unique<StandinEngine>(o);
    ASSERT_TRUE(engine_->start()) << engine_->last_error();
  }
  // The first cycle, sent at once at start: up to and including its last CQ decode.
  std::vector<wsjtx::Bytes> first_cycle() {
    auto got = server_.receive_until([](const wsjtx::Bytes& d) { return is_type(d, wsjtx::Status); });
    // The decodes follow the Status: once the engine sleeps they are all in the socket buffer.
    EXPECT_TRUE(clock_->wait_for_sleepers(1));
    while (auto d = server_.receive(50ms)) got.push_back(*d);
    return got;
  }
  // Moves the clock one cycle on and collects that cycle's datagrams.
  std::vector<wsjtx::Bytes> next_cycle(std::chrono::milliseconds period = 15s) {
    EXPECT_TRUE(clock_->wait_for_sleepers(1));
    const int before = engine_->stats().cycles;
    clock_->advance(period);
    EXPECT_TRUE(engine_->wait_for([&](const auto& s) { return s.cycles > before; }, 5s));
    EXPECT_TRUE(clock_->wait_for_sleepers(1));
    std::vector<wsjtx::Bytes> got;
    while (auto d = server_.receive(50ms)) got.push_back(*d);
    return got;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Server server_;
  std::unique_ptr<StandinEngine> engine_;
};

class EngineIdTest : public EngineTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(EngineIdTest, EveryCycleSendsHeartbeatStatusAndCqDecodesUnderItsClientId) {
  const std::string id = GetParam();
  start(id);
  const auto cycle = first_cycle();
  ASSERT_GE(cycle.size(), 4u);

  auto hb = wsjtx::decode_heartbeat(cycle[0]);
  ASSERT_TRUE(hb) << "the cycle opens with a Heartbeat";
  EXPECT_EQ(hb->id, id);
  EXPECT_EQ(hb->version, corvath::standins::engine_version_for(id));

  // The Status as the application itself reads it.
  std::optional<corvath::engine_link::StatusRecord> status;
  for (const auto& d : cycle)
    if (is_type(d, wsjtx::Status)) status = corvath::engine_link::decode_status_packet(d);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->de_call, "K1ABC");
  EXPECT_EQ(status->de_grid, "FN42");
  EXPECT_EQ(status->engine, id);

  const auto decodes = decodes_in(cycle);
  ASSERT_GE(decodes.size(), 2u);
  const std::regex cq(R"(^CQ (DX |EU |NA |POTA )?[A-Z0-9]{3,7} [A-R]{2}[0-9]{2}$)");
  for (const auto& d : decodes) {
    EXPECT_EQ(d.id, id);
    EXPECT_TRUE(std::regex_match(*d.message, cq)) << *d.message;
    EXPECT_GE(d.snr, -24);
    EXPECT_LE(d.snr, 20);
    EXPECT_EQ(d.time % 15000, 0u) << "decodes carry the start of their 15 s period";
  }
  for (const auto& d : cycle) EXPECT_EQ(corvath::engine_link::read_packet_client_id(d), id);
}

INSTANTIATE_TEST_SUITE_P(Ids, EngineIdTest, ::testing::Values("WSJT-X", "JTDX", "MSHV"));

TEST_F(EngineTest, ReplyToACqIsWorkedOverThreeCyclesAndLoggedWithEveryField) {
  start("JTDX");
  const auto first = decodes_in(first_cycle());
  ASSERT_FALSE(first.empty());
  const wsjtx::DecodeFields cq = first.front();
  const auto start_time = clock_->now();

  wsjtx::ReplyFields r;
  r.id = "JTDX";
  r.time = cq.time;
  r.snr = cq.snr;
  r.delta_time = cq.delta_time;
  r.delta_frequency = cq.delta_frequency;
  r.mode = cq.mode;
  r.message = cq.message;
  server_.reply(wsjtx::encode_reply(r));

  // At once: a Status naming the station being called, Tx enabled.
  auto st = server_.receive_until([](const wsjtx::Bytes& d) { return is_type(d, wsjtx::Status); });
  ASSERT_FALSE(st.empty());
  auto calling = wsjtx::decode_status(st.back());
  ASSERT_TRUE(calling);
  const std::string words = *cq.message;
  const std::string dx_grid = words.substr(words.rfind(' ') + 1);
  const std::string rest = words.substr(0, words.rfind(' '));
  const std::string dx_call = rest.substr(rest.rfind(' ') + 1);
  EXPECT_EQ(calling->dx_call, dx_call);
  EXPECT_EQ(calling->dx_grid, dx_grid);
  EXPECT_TRUE(calling->tx_enabled);
  char report[8];
  std::snprintf(report, sizeof report, "%+03d", cq.snr);
  EXPECT_EQ(calling->report, report);

  // Cycle 2: transmitting our call. Cycle 3: the station's report of us. Cycle 4: RR73 and the log.
  auto c2 = next_cycle();
  bool transmitting = false;
  for (const auto& d : c2)
    if (auto s = wsjtx::decode_status(d)) transmitting = transmitting || s->transmitting;
  EXPECT_TRUE(transmitting);

  auto c3 = next_cycle();
  std::string their_report;
  for (const auto& d : decodes_in(c3))
    if (d.message->starts_with("K1ABC " + dx_call + " ")) their_report = d.message->substr(d.message->rfind(' ') + 1);
  ASSERT_FALSE(their_report.empty()) << "no answer decoded";

  auto c4 = next_cycle();
  bool rr73 = false;
  std::optional<wsjtx::QSOLoggedFields> logged;
  std::optional<wsjtx::StatusFields> after;
  for (const auto& d : c4) {
    if (auto f = wsjtx::decode_decode(d); f && *f->message == "K1ABC " + dx_call + " RR73") rr73 = true;
    if (auto q = wsjtx::decode_qso_logged(d)) logged = q;
    if (logged)
      if (auto s = wsjtx::decode_status(d)) after = s;
  }
  EXPECT_TRUE(rr73);
  ASSERT_TRUE(logged) << "no QSO Logged";
  EXPECT_EQ(logged->id, "JTDX");
  EXPECT_EQ(logged->dx_call, dx_call);
  EXPECT_EQ(logged->dx_grid, dx_grid);
  EXPECT_EQ(logged->tx_frequency, 14074000u);
  EXPECT_EQ(logged->mode, "FT8");
  EXPECT_EQ(logged->report_sent, report);
  EXPECT_EQ(logged->report_received, their_report);
  EXPECT_EQ(logged->tx_power, "30");
  EXPECT_FALSE(logged->name->empty());
  EXPECT_EQ(logged->my_call, "K1ABC");
  EXPECT_EQ(logged->my_grid, "FN42");
  EXPECT_EQ(logged->date_time_on.timespec, 1);
  const auto ms_on = logged->date_time_on.julian_day * 86'400'000 + logged->date_time_on.msecs;
  const auto ms_off = logged->date_time_off.julian_day * 86'400'000 + logged->date_time_off.msecs;
  EXPECT_EQ(ms_off - ms_on, 45'000) << "three cycles from the Reply to the log";
  const auto expect_on = std::chrono::duration_cast<std::chrono::milliseconds>(start_time.time_since_epoch()).count() +
                         2440588LL * 86'400'000;
  EXPECT_EQ(ms_on, expect_on);

  // The application's own decoder reads the same contact.
  for (const auto& d : c4)
    if (auto rec = corvath::engine_link::decode_logged_packet(d)) {
      EXPECT_EQ(rec->dx_call, dx_call);
      EXPECT_EQ(rec->band, "20m");
      EXPECT_EQ(rec->my_call, "K1ABC");
    }

  ASSERT_TRUE(after);
  EXPECT_FALSE(after->tx_enabled);
  EXPECT_EQ(after->dx_call, "");

  const auto stats = engine_->stats();
  ASSERT_EQ(stats.logged.size(), 1u);
  EXPECT_EQ(stats.logged[0], *logged);
  ASSERT_EQ(stats.replies.size(), 1u);
  EXPECT_TRUE(stats.replies[0].accepted);
  EXPECT_EQ(stats.replies[0].client_id, "JTDX");

  // The station just worked is not heard calling CQ again right away.
  for (int i = 0; i < 3; ++i)
    for (const auto& d : decodes_in(next_cycle())) EXPECT_NE(*d.message, *cq.message);
}

TEST_F(EngineTest, RepliesForAnotherIdWhileBusyOrHaltedLeaveNoContact) {
  start("JTDX");
  const auto first = decodes_in(first_cycle());
  ASSERT_GE(first.size(), 2u);
  wsjtx::ReplyFields r;
  r.message = first[0].message;
  r.snr = first[0].snr;

  r.id = "WSJT-X";  // not restored to the engine's own id on the way back
  server_.reply(wsjtx::encode_reply(r));
  ASSERT_TRUE(engine_->wait_for([](const auto& s) { return s.replies.size() == 1; }, 5s));
  EXPECT_FALSE(engine_->stats().replies[0].accepted);

  r.id = "JTDX";
  server_.reply(wsjtx::encode_reply(r));
  ASSERT_TRUE(engine_->wait_for([](const auto& s) { return s.replies.size() == 2; }, 5s));
  EXPECT_TRUE(engine_->stats().replies[1].accepted);
  r.message = first[1].message;  // a second station while the first is being worked
  server_.reply(wsjtx::encode_reply(r));
  ASSERT_TRUE(engine_->wait_for([](const auto& s) { return s.replies.size() == 3; }, 5s));
  EXPECT_FALSE(engine_->stats().replies[2].accepted);

  next_cycle();
  wsjtx::Header halt;
  halt.type = wsjtx::HaltTx;
  halt.id = "JTDX";
  server_.reply(wsjtx::encode_message(halt, {1}));
  auto st = server_.receive_until([](const wsjtx::Bytes& d) {
    auto s = wsjtx::decode_status(d);
    return s && !s->tx_enabled;
  });
  ASSERT_FALSE(st.empty());
  for (int i = 0; i < 4; ++i)
    for (const auto& d : next_cycle()) EXPECT_FALSE(is_type(d, wsjtx::QSOLogged));
  EXPECT_TRUE(engine_->stats().logged.empty());

  // Stopped, the engine's threads end at their next wake-up and nothing more is sent.
  engine_->stop();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(15s);
  EXPECT_TRUE(engine_->wait_stopped(5s));
  EXPECT_FALSE(server_.receive(50ms));
}

TEST_F(EngineTest, StationThatNeverAnswersIsGivenUp) {
  start("MSHV", 1.0, /*answer=*/0.0);
  const auto first = decodes_in(first_cycle());
  ASSERT_FALSE(first.empty());
  wsjtx::ReplyFields r;
  r.id = "MSHV";
  r.message = first[0].message;
  server_.reply(wsjtx::encode_reply(r));
  ASSERT_TRUE(engine_->wait_for([](const auto& s) { return s.replies.size() == 1; }, 5s));
  bool gave_up = false;
  for (int i = 0; i < 6 && !gave_up; ++i)
    for (const auto& d : next_cycle())
      if (auto s = wsjtx::decode_status(d); s && i > 0 && !s->tx_enabled) gave_up = true;
  EXPECT_TRUE(gave_up);
  EXPECT_TRUE(engine_->stats().logged.empty());
}

TEST_F(EngineTest, SpeedFactorShortensTheCycleButNotThePeriodStamps) {
  start("WSJT-X", 10.0);
  const auto first = decodes_in(first_cycle());
  ASSERT_FALSE(first.empty());
  const auto second = decodes_in(next_cycle(1500ms));  // 15 s / 10
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(engine_->stats().cycles, 2);
  EXPECT_EQ((second[0].time + 86'400'000 - first[0].time) % 86'400'000, 15000u);
}

TEST(Engine, BadServerAddressIsRefusedWithAReason) {
  EngineOptions o;
  o.server_host = "localhost:x";
  StandinEngine e(o);
  EXPECT_FALSE(e.start());
  EXPECT_NE(e.last_error().find("localhost:x"), std::string::npos);
}

}  // namespace
