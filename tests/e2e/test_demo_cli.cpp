// The demo program as `make demo ARGS='--headless --start --feed --seconds N'` runs it: a child
// process, its feed on standard output, its summary at the end.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_env.hpp"
#include "support/udp_peer.hpp"

namespace {

namespace fs = std::filesystem;

struct DemoRun {
  int status = -1;
  std::vector<std::string> lines;
};

DemoRun run_demo(const std::string& args) {
  const fs::path exe = corvath::testing::binary_dir() / "corvath-demo";
  DemoRun r;
  // Standard error is left out unless the arguments send it along ("2>&1").
  const std::string cmd = "'" + exe.string() + "' " + args + (args.find("2>&1") == std::string::npos ? " 2>/dev/null" : "");
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[8192];
  std::string pending;
  while (std::fgets(buf, sizeof buf, p)) {
    pending += buf;
    if (!pending.empty() && pending.back() == '\n') {
      pending.pop_back();
      r.lines.push_back(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) r.lines.push_back(pending);
  r.status = ::pclose(p);
  return r;
}

bool any_line(const DemoRun& r, const std::regex& re) {
  for (const auto& l : r.lines)
    if (std::regex_search(l, re)) return true;
  return false;
}

std::string dump(const DemoRun& r) {
  std::string out;
  for (const auto& l : r.lines) out += l + "\n";
  return out;
}

TEST(DemoProgram, HeadlessStartFeedRunsABoundedStationAndSummarises) {
  const fs::path bundle = corvath::testing::binary_dir() / "bundle" / "FT8Commander" / "ft8ctrl.py";
  if (!fs::exists(bundle)) GTEST_SKIP() << "no FT8Commander bundle at " << bundle;
  // Ports of its own, so a station running on this machine (or another test) cannot get in the way.
  const int port = corvath::testing::free_udp_port();
  int commander_port;
  do commander_port = corvath::testing::free_udp_port();
  while (commander_port == port);
  const DemoRun r = run_demo("--headless --start --feed --seconds 15 --engine-id MSHV --speed 20 --no-update-check --port " +
                             std::to_string(port) + " --ft8commander-port " + std::to_string(commander_port));
  ASSERT_TRUE(WIFEXITED(r.status)) << dump(r);
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << dump(r);

  // Every feed line is "HH:MM:SS [tag] message".
  const std::regex feed_line(R"(^\d{2}:\d{2}:\d{2} \[([a-z]+)\] )");
  int feed_lines = 0;
  for (const auto& l : r.lines) feed_lines += std::regex_search(l, feed_line) ? 1 : 0;
  EXPECT_GT(feed_lines, 10) << dump(r);

  EXPECT_TRUE(any_line(r, std::regex(R"(^\d{2}:\d{2}:\d{2} \[status\] 🚀 Starting Corvath Lumora\.\.\.$)"))) << dump(r);
  EXPECT_TRUE(any_line(r, std::regex(R"(\[status\] ✅ MSHV UDP confirmed$)"))) << dump(r);
  EXPECT_TRUE(any_line(r, std::regex(R"(\[logged\] ✅ LOGGED: [A-Z0-9]+  Grid:)"))) << dump(r);
  EXPECT_TRUE(any_line(r, std::regex(R"(\[farnsby\] ✅ [A-Z0-9]+ → Farnsby \(contact_id:)"))) << dump(r);
  EXPECT_TRUE(any_line(r, std::regex(R"(\[qrz\] 📋 ADIF for QRZ)"))) << dump(r);
  // The run is stopped by the closing steps before the program ends.
  EXPECT_TRUE(any_line(r, std::regex(R"(\[status\] Stopped$)"))) << dump(r);
  EXPECT_TRUE(any_line(r, std::regex(R"(^Demo finished after \d+ s: [1-9]\d* contacts counted$)"))) << dump(r);
  EXPECT_TRUE(any_line(r, std::regex(R"(web log: [1-9]\d* uploads)"))) << dump(r);
  // The temporary user data folder is gone afterwards.
  std::smatch m;
  for (const auto& l : r.lines) {
    if (std::regex_search(l, m, std::regex(R"(user data folder: (\S+) \(removed\))"))) {
      EXPECT_FALSE(fs::exists(m[1].str()));
    }
  }
}

// Every file under a folder with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    out[e.path().string()] = {corvath::testing::read_file(e.path()), e.last_write_time()};
  }
  return out;
}

TEST(DemoProgram, ASecondCopyOnTheSameUserDataFolderSaysSoAndTouchesNothing) {
  corvath::testing::TempDir data;
  const fs::path exe = corvath::testing::binary_dir() / "corvath-demo";
  const int port = corvath::testing::free_udp_port();
  // The first copy: a window with no FT8 program, open for a while.
  // `exec`: the shell's pid is the demo's, so the test can end it the way an operator would.
  const std::string first_cmd = "echo $$; exec '" + exe.string() + "' --headless --engine none --no-update-check --seconds 30 --port " +
                                std::to_string(port) + " --data '" + data.path().string() + "' 2>&1";
  FILE* first = ::popen(first_cmd.c_str(), "r");
  ASSERT_NE(first, nullptr);
  char buf[8192];
  ASSERT_TRUE(std::fgets(buf, sizeof buf, first));
  const pid_t first_pid = static_cast<pid_t>(std::stol(buf));
  bool up = false;
  while (!up && std::fgets(buf, sizeof buf, first)) up = std::string(buf).find("no built-in FT8 program") != std::string::npos;
  ASSERT_TRUE(up);
  const auto before = snapshot(data.path());
  ASSERT_FALSE(before.empty());

  const DemoRun second = run_demo("--headless --engine none --no-update-check --seconds 5 --port " +
                                  std::to_string(port) + " --data '" + data.path().string() + "' --feed 2>&1");
  ASSERT_TRUE(WIFEXITED(second.status)) << dump(second);
  EXPECT_NE(WEXITSTATUS(second.status), 0) << dump(second);
  ASSERT_FALSE(second.lines.empty());
  EXPECT_EQ(second.lines[0].rfind("corvath-demo: Corvath Lumora is already running.", 0), 0u) << dump(second);
  EXPECT_TRUE(any_line(second, std::regex("Another copy is using the user data folder " + data.path().string() +
                                          "/CorvathLumora")))
      << dump(second);
  // No window, no feed, and every file of the first copy exactly as it was.
  EXPECT_FALSE(any_line(second, std::regex(R"(\[status\])"))) << dump(second);
  EXPECT_EQ(snapshot(data.path()), before);

  // The first copy went on undisturbed; once it has ended the folder is free again.
  ::kill(first_pid, SIGTERM);
  const int first_status = ::pclose(first);
  EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0) << first_status;
  const DemoRun third = run_demo("--headless --engine none --no-update-check --seconds 1 --port " +
                                 std::to_string(port) + " --data '" + data.path().string() + "'");
  ASSERT_TRUE(WIFEXITED(third.status)) << dump(third);
  EXPECT_EQ(WEXITSTATUS(third.status), 0) << dump(third);
}

TEST(DemoProgram, BadOptionsAreRefusedWithUsage) {
  for (const char* args : {"--engine elsewhere", "--speed 0", "--port 70000", "--no-such-option"}) {
    const DemoRun r = run_demo(std::string("--headless ") + args);
    ASSERT_TRUE(WIFEXITED(r.status)) << args;
    EXPECT_EQ(WEXITSTATUS(r.status), 2) << args;
  }
}

}  // namespace
