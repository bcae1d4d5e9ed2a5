// WSJT-X's own reference server, udp_daemon (Debian package wsjtx), plays FT8Commander: a real
// protocol parser reads what the proxy forwards from a JTDX engine, and its answers must reach the
// engine with the JTDX id again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "proxy_rig.hpp"

extern char** environ;

namespace wsjtx = corvath::testing::wsjtx;
using corvath::testing::ProxyRig;
using namespace std::chrono_literals;

namespace {

constexpr const char* UDP_DAEMON = "/usr/bin/udp_daemon";

// udp_daemon as a child process whose output is read line by line.
class UdpDaemon {
 public:
  explicit UdpDaemon(std::uint16_t port) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    const std::string p = std::to_string(port);
    char* argv[] = {const_cast<char*>(UDP_DAEMON), const_cast<char*>("-p"), const_cast<char*>(p.c_str()), nullptr};
    std::vector<std::string> env_text = {"QT_QPA_PLATFORM=offscreen"};
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("QT_QPA_PLATFORM=")) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    if (::posix_spawn(&pid_, UDP_DAEMON, &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~UdpDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool running() const { return pid_ > 0; }

  // Reads output until a line containing `text` has been seen (or `limit` passes).
  bool wait_for_line(std::string_view text, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (seen(text)) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return seen(text);
    }
  }
  // Reads whatever output arrives within `limit`.
  void drain(std::chrono::milliseconds limit) {
    while (read_some(limit)) {
    }
  }
  const std::string& output() const { return text_; }

 private:
  bool seen(std::string_view text) const { return text_.find(text) != std::string::npos; }
  bool read_some(std::chrono::milliseconds limit) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

}  // namespace

TEST(UdpDaemonRelay, RealServerParsesRelabelledJtdxTrafficAndAnswersReachJtdx) {
  if (!std::filesystem::exists(UDP_DAEMON)) GTEST_SKIP() << "udp_daemon (Debian package wsjtx) is not installed";
  const std::uint16_t daemon_port = corvath::testing::free_udp_port();
  UdpDaemon daemon(daemon_port);
  ASSERT_TRUE(daemon.running());

  ProxyRig rig;
  rig.start(0, daemon_port);
  const std::string id = "JTDX";
  // udp_daemon binds its port shortly after it starts; heartbeats until it has seen one.
  bool discovered = false;
  for (int i = 0; i < 100 && !discovered; ++i) {
    ASSERT_TRUE(rig.engine.send(wsjtx::encode_heartbeat({.id = id, .version = "2.2.159"}), rig.port()));
    discovered = daemon.wait_for_line("Discovered WSJT-X instance: WSJT-X(", 100ms);
  }
  ASSERT_TRUE(discovered) << daemon.output();
  EXPECT_NE(daemon.output().find("v2.2.159"), std::string::npos) << daemon.output();

  wsjtx::StatusFields st{.id = id};
  st.dial_frequency = 7074000;
  st.de_call = "K1ABC";
  ASSERT_TRUE(rig.engine.send(wsjtx::encode_status(st), rig.port()));
  EXPECT_TRUE(daemon.wait_for_line("Dial frequency changed to 7074000")) << daemon.output();

  wsjtx::DecodeFields de{.id = id};
  de.time = wsjtx::qtime(12, 0, 15);
  de.message = "CQ DL1XYZ JO62";
  ASSERT_TRUE(rig.engine.send(wsjtx::encode_decode(de), rig.port()));
  EXPECT_TRUE(daemon.wait_for_line("WSJT-X(::ffff:127.0.0.1): Decoded CQ DL1XYZ JO62")) << daemon.output();

  wsjtx::QSOLoggedFields q{.id = id};
  q.dx_call = "DL1XYZ";
  q.tx_frequency = 7074000;
  ASSERT_TRUE(rig.engine.send(wsjtx::encode_qso_logged(q), rig.port()));
  EXPECT_TRUE(daemon.wait_for_line("Logged DL1XYZ grid: JO62 power: 50 sent: -10 recd: -12 freq: 7074000"))
      << daemon.output();
  ASSERT_EQ(rig.logged().size(), 1u);
  EXPECT_EQ(rig.logged()[0].band, "40m");

  // udp_daemon answers a new client (heartbeat, replay request); the engine sees only its own id.
  int answers = 0;
  while (auto d = rig.engine.receive(500ms)) {
    const auto h = wsjtx::decode_header(d->bytes);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->magic, wsjtx::MAGIC);
    EXPECT_EQ(h->id, id) << wsjtx::hex(d->bytes);
    ++answers;
  }
  EXPECT_GT(answers, 0);
  EXPECT_GT(rig.proxy().packets_seen(), 3u);
  EXPECT_EQ(rig.events.count("📤 First Heartbeat packet sent to JTDX"), 1u);
}
