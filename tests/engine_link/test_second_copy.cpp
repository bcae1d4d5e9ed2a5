// Two copies of the whole program (the demo build, each with its own user data folder) started on
// one listening port: the second must say the port is taken and start no run, while the first
// keeps the port and relays on.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "support/temp_env.hpp"
#include "support/udp_peer.hpp"
#include "support/wsjtx_messages.hpp"

namespace {

namespace fs = std::filesystem;
using corvath::platform::ChildOptions;
using corvath::platform::ChildProcess;
using corvath::testing::free_udp_port;

ChildOptions demo(std::uint16_t port, std::uint16_t commander_port, int seconds) {
  ChildOptions o;
  o.program = corvath::testing::binary_dir() / "corvath-demo";
  o.args = {"--headless", "--start", "--feed", "--engine", "none", "--no-update-check", "--no-qrz",
            "--seconds", std::to_string(seconds), "--port", std::to_string(port),
            "--ft8commander-port", std::to_string(commander_port)};
  o.stderr_mode = corvath::platform::StderrMode::Discard;
  return o;
}

// Reads lines until one contains `part` (returned) or the output ends (nothing).
std::optional<std::string> read_until(ChildProcess& p, const std::string& part, std::vector<std::string>& seen) {
  while (auto line = p.read_line()) {
    seen.push_back(*line);
    if (line->find(part) != std::string::npos) return line;
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(SecondCopy, ADemoProgramOnAPortInUseSaysSoAndTheFirstKeepsRelaying) {
  const fs::path exe = corvath::testing::binary_dir() / "corvath-demo";
  const fs::path bundle = corvath::testing::binary_dir() / "bundle" / "FT8Commander" / "ft8ctrl.py";
  if (!fs::exists(exe) || !fs::exists(bundle)) GTEST_SKIP() << "no demo program or FT8Commander bundle";

  const std::uint16_t port = free_udp_port();
  std::uint16_t c1 = free_udp_port(), c2 = free_udp_port();
  while (c1 == port) c1 = free_udp_port();
  while (c2 == port || c2 == c1) c2 = free_udp_port();

  ChildProcess first(demo(port, c1, 60));
  std::vector<std::string> first_lines;
  ASSERT_TRUE(read_until(first, "📡 UDP proxy listening on 127.0.0.1:" + std::to_string(port), first_lines))
      << joined(first_lines);

  ChildProcess second(demo(port, c2, 2));
  std::vector<std::string> second_lines;
  read_until(second, "\x01 never printed", second_lines);
  second.wait_for(std::chrono::seconds{30});
  const std::string out = joined(second_lines);
  EXPECT_NE(out.find("[error] ❌ Port " + std::to_string(port) + " is already in use."), std::string::npos) << out;
  EXPECT_NE(out.find("[error] ❌ Failed to start UDP proxy"), std::string::npos) << out;
  EXPECT_EQ(out.find("🚀 Starting Corvath Lumora"), std::string::npos) << out;

  // The first copy still owns the port: the engine's datagrams reach it.
  corvath::testing::UdpPeer engine;
  ASSERT_TRUE(engine.send(corvath::testing::wsjtx::encode_heartbeat({.id = "WSJT-X"}), port));
  EXPECT_TRUE(read_until(first, "✅ WSJT-X UDP confirmed", first_lines)) << joined(first_lines);
  first.terminate();
  first.wait_for(std::chrono::seconds{30});
}

}  // namespace
