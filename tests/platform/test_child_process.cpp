#include "platform/child_process.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_env.hpp"

using namespace corvath::platform;
using ::testing::ElementsAre;
using ::testing::Contains;
using ::testing::Not;

namespace {

ChildOptions sh(const std::string& script, std::vector<std::string> extra = {}) {
  ChildOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script, "sh"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  return o;
}

std::vector<std::string> all_lines(ChildProcess& p) {
  std::vector<std::string> out;
  while (auto line = p.read_line()) out.push_back(*line);
  return out;
}

}  // namespace

// ---- line splitting --------------------------------------------------------------------------

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;  // including the unterminated rest, if any
};

class LineSplitterTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterTest, SplitsAtEveryKindOfLineBreak) {
  LineSplitter s;
  std::vector<std::string> out;
  for (const auto& c : GetParam().chunks) s.feed(c, out);
  if (auto rest = s.finish()) out.push_back(*rest);
  EXPECT_EQ(out, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitterTest,
    ::testing::Values(
        SplitCase{"lf", {"a\nb\n"}, {"a", "b"}},
        SplitCase{"crlf", {"a\r\nb\r\n"}, {"a", "b"}},
        SplitCase{"cr_only", {"a\rb\r"}, {"a", "b"}},
        SplitCase{"mixed", {"a\rb\nc\r\nd"}, {"a", "b", "c", "d"}},
        SplitCase{"crlf_split_across_chunks", {"a\r", "\nb\r", "", "\n"}, {"a", "b"}},
        SplitCase{"cr_then_text_in_next_chunk", {"a\r", "b\n"}, {"a", "b"}},
        SplitCase{"empty_lines_kept", {"\n\r\n\r"}, {"", "", ""}},
        SplitCase{"cr_cr_is_two_breaks", {"a\r\rb"}, {"a", "", "b"}},
        SplitCase{"no_break_at_end", {"tail"}, {"tail"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- launching -------------------------------------------------------------------------------

TEST(ChildProcess, ArgumentsReachTheChildVerbatimWithoutAShell) {
  ChildProcess p(sh(R"(for a in "$@"; do printf '[%s]\n' "$a"; done)",
                    {"two words", "$HOME", "\"quoted\"", "a;b|c", ""}));
  EXPECT_THAT(all_lines(p), ElementsAre("[two words]", "[$HOME]", "[\"quoted\"]", "[a;b|c]", "[]"));
  EXPECT_EQ(p.wait_for(std::chrono::seconds{10}), 0);
}

TEST(ChildProcess, WorkingDirectoryAndEnvironment) {
  corvath::testing::TempDir dir;
  setenv("CORVATH_TEST_KEEP", "kept", 1);
  setenv("CORVATH_TEST_DROP", "dropped", 1);
  auto o = sh(R"(pwd; echo "set=$CORVATH_TEST_SET"; echo "keep=$CORVATH_TEST_KEEP"; echo "drop=${CORVATH_TEST_DROP-unset}")");
  o.working_dir = dir.path();
  o.env_set = {{"CORVATH_TEST_SET", "a b=c"}, {"CORVATH_TEST_KEEP", "replaced"}};
  o.env_unset = {"CORVATH_TEST_DROP"};
  ChildProcess p(o);
  auto lines = all_lines(p);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(std::filesystem::canonical(lines[0]), std::filesystem::canonical(dir.path()));
  EXPECT_EQ(lines[1], "set=a b=c");
  EXPECT_EQ(lines[2], "keep=replaced");
  EXPECT_EQ(lines[3], "drop=unset");
  // The parent's own environment is untouched.
  EXPECT_STREQ(getenv("CORVATH_TEST_DROP"), "dropped");
  unsetenv("CORVATH_TEST_KEEP");
  unsetenv("CORVATH_TEST_DROP");
}

TEST(ChildProcess, StandardErrorJoinsOutputInOrderOrIsDiscarded) {
  const std::string script = "echo one; echo two >&2; echo three";
  {
    ChildProcess p(sh(script));
    EXPECT_THAT(all_lines(p), ElementsAre("one", "two", "three"));
  }
  auto o = sh(script);
  o.stderr_mode = StderrMode::Discard;
  ChildProcess p(o);
  EXPECT_THAT(all_lines(p), ElementsAre("one", "three"));
}

TEST(ChildProcess, ExitCodesAndSignals) {
  ChildProcess exits7(sh("exit 7"));
  EXPECT_EQ(exits7.wait_for(std::chrono::seconds{10}), 7);
  EXPECT_EQ(exits7.try_wait(), 7);  // stays known after reaping
  EXPECT_FALSE(exits7.terminate()) << "a reaped child is never signalled";
  EXPECT_FALSE(exits7.kill());

  ChildProcess crashes(sh("kill -SEGV $$"));
  EXPECT_EQ(crashes.wait_for(std::chrono::seconds{10}), -SIGSEGV);
}

TEST(ChildProcess, MissingProgramOrFolderIsNotFound) {
  ChildOptions o;
  o.program = "/nonexistent/corvath/python3";
  try {
    ChildProcess p(o);
    FAIL() << "launched a missing program";
  } catch (const ChildLaunchError& e) {
    EXPECT_TRUE(e.not_found()) << e.what();
  }
  auto o2 = sh("true");
  o2.working_dir = "/nonexistent/corvath/folder";
  try {
    ChildProcess p(o2);
    FAIL() << "launched into a missing folder";
  } catch (const ChildLaunchError& e) {
    EXPECT_TRUE(e.not_found()) << e.what();
  }
}

TEST(ChildProcess, TerminateEndsAChildAndKillEndsOneThatIgnoresIt) {
  ChildProcess polite(sh("echo ready; exec sleep 600"));
  ASSERT_EQ(polite.read_line(), "ready");
  EXPECT_TRUE(polite.terminate());
  EXPECT_EQ(polite.wait_for(std::chrono::seconds{10}), -SIGTERM);

  ChildProcess stubborn(sh("trap '' TERM; echo ready; while :; do sleep 1; done"));
  ASSERT_EQ(stubborn.read_line(), "ready");
  EXPECT_TRUE(stubborn.terminate());
  // The wait's time passes on a manual clock: no real second is spent.
  ManualClock clock;
  clock.set_auto_advance(true);
  const auto before = clock.steady_now();
  EXPECT_EQ(stubborn.wait_for(std::chrono::seconds{3}, clock), std::nullopt);
  EXPECT_GE(clock.steady_now() - before, std::chrono::seconds{3});
  EXPECT_TRUE(stubborn.kill());
  EXPECT_EQ(stubborn.wait_for(std::chrono::seconds{10}), -SIGKILL);
}

TEST(ChildProcess, OutputEndsWithUnterminatedLastLineAndStaysEnded) {
  ChildProcess p(sh("printf 'a\\r\\nb\\rc'"));
  EXPECT_THAT(all_lines(p), ElementsAre("a", "b", "c"));
  EXPECT_EQ(p.read_line(), std::nullopt);
  std::string more;
  EXPECT_EQ(p.read_some(more, std::chrono::milliseconds{0}), ChildProcess::ReadResult::End);
}

TEST(ChildProcess, ReadSomeTimesOutOnSilenceAndReturnsData) {
  ChildProcess p(sh("read x; echo got"));  // stdin is the null device: read returns at once
  std::string out;
  for (int i = 0; i < 1000 && out.find('\n') == std::string::npos; ++i) {
    if (p.read_some(out, std::chrono::milliseconds{50}) == ChildProcess::ReadResult::End) break;
  }
  EXPECT_EQ(out, "got\n");

  ChildProcess silent(sh("exec sleep 600"));
  std::string none;
  EXPECT_EQ(silent.read_some(none, std::chrono::milliseconds{0}), ChildProcess::ReadResult::Timeout);
  EXPECT_TRUE(none.empty());
}

TEST(ChildProcess, NoDescriptorOfTheParentLeaksIntoTheChild) {
  // A descriptor opened without close-on-exec, as another library in the process might.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 100), 100);
  ::close(fd);
  ChildOptions o;
  o.program = "/bin/ls";
  o.args = {"/proc/self/fd"};
  ChildProcess p(o);
  auto lines = all_lines(p);
  ::close(100);
  // 0, 1, 2 and the folder ls itself opened to list them.
  EXPECT_THAT(lines, Not(Contains("100")));
  EXPECT_LE(lines.size(), 4u) << ::testing::PrintToString(lines);
}

TEST(ChildProcess, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    ChildProcess p(sh("exec sleep 600"));
    pid = static_cast<pid_t>(p.pid());
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  // The reaper runs on its own thread; wait (bounded) until the id is gone.
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  EXPECT_TRUE(gone);
}

TEST(ChildProcess, ReadingOnOneThreadWhileAnotherStopsTheChild) {
  ChildProcess p(sh("i=0; while :; do echo line$i; i=$((i+1)); done"));
  std::atomic<std::size_t> count{0};
  std::thread reader([&] {
    while (p.read_line()) ++count;
  });
  while (count <= 100 && !p.try_wait()) std::this_thread::yield();  // output flows
  EXPECT_TRUE(p.terminate());
  EXPECT_EQ(p.wait_for(std::chrono::seconds{10}), -SIGTERM);
  reader.join();
  EXPECT_GT(count, 100u);
}

// ---- bounded lines ------------------------------------------------------------------------------

TEST(LineSplitterLimit, CutsALongLineOnceAndDropsItsRest) {
  const std::string cut(LineSplitter::LINE_CUT_MARK);
  struct Row {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {{"abcd\n"}, {"abcd"}},                                  // exactly the limit: whole
      {{"abcdefgh\nxy\n"}, {"abcd", cut, "xy"}},               // cut, rest dropped to its end
      {{"ab", "cd", "ef", "gh", "\r\n", "z"}, {"abcd", cut, "z"}},  // across chunks, CR LF ends it
      {{"abcde"}, {"abcd", cut}},                               // cut without a line break
      {{"abcdefgh\n\nq\n"}, {"abcd", cut, "", "q"}},            // the next empty line is kept
  };
  for (const Row& r : rows) {
    LineSplitter s(4);
    std::vector<std::string> out;
    for (const auto& c : r.chunks) s.feed(c, out);
    if (auto rest = s.finish()) out.push_back(*rest);
    EXPECT_EQ(out, r.lines) << ::testing::PrintToString(r.chunks);
  }
}

TEST(ChildProcess, EndlessLineIsCutAtOneMebibyte) {
  // 8 MiB without a line break, then one more line.
  ChildProcess p(sh("head -c 8388608 /dev/zero | tr '\\0' x; echo; echo after"));
  std::vector<std::size_t> sizes;
  std::vector<std::string> short_lines;
  while (auto line = p.read_line()) {
    sizes.push_back(line->size());
    if (line->size() < 100) short_lines.push_back(*line);
  }
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], LineSplitter::DEFAULT_MAX_LINE_BYTES);
  EXPECT_THAT(short_lines, ElementsAre(std::string(LineSplitter::LINE_CUT_MARK), "after"));
}

// ---- a child never outlives the program --------------------------------------------------------

namespace {

// Makes this test process the reaper of orphaned descendants, so a grandchild whose parent died
// is ours to wait for (and its end is seen as it happens, not as a zombie under init).
void become_subreaper() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

// Waits (bounded, 20 s) for a descendant to end; its wait status, or nullopt when it did not.
std::optional<int> reap(pid_t pid) {
  for (int i = 0; i < 4000; ++i) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    if (r < 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  return std::nullopt;
}

}  // namespace

TEST(ChildProcess, DiesWhenTheProgramIsKilled) {
  become_subreaper();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The "program": a process of its own that starts a child, as the application does, and is then
  // killed with SIGKILL (nothing of it runs any more: no destructor, no handler).
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(report[0]);
    auto* child = new ChildProcess(sh("exec sleep 60"));
    const pid_t pid = static_cast<pid_t>(child->pid());
    if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_TRUE(reap(program));

  const auto status = reap(child);  // reparented to this process
  ASSERT_TRUE(status) << "the child outlived the program that started it";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST(ChildProcess, StartedFromAThreadThatEndedItKeepsRunning) {
  // The kernel's parent-death signal follows the thread that forked; a run's short-lived thread
  // ending must not end FT8Commander.
  std::unique_ptr<ChildProcess> p;
  std::thread([&] { p = std::make_unique<ChildProcess>(sh("echo ready; exec sleep 60")); }).join();
  ASSERT_EQ(p->read_line(), "ready");
  EXPECT_EQ(p->try_wait(), std::nullopt);
  EXPECT_TRUE(p->terminate());
  EXPECT_EQ(p->wait_for(std::chrono::seconds{10}), -SIGTERM);
}

TEST(ChildProcess, StopEndsWhatTheChildStartedAndSoDoesItsOwnEnd) {
  become_subreaper();
  // Stopped: the grandchild in its process group ends with it.
  ChildProcess stopped(sh("sleep 60 & echo $!; wait"));
  const auto first = stopped.read_line();
  ASSERT_TRUE(first);
  const pid_t grandchild = static_cast<pid_t>(std::stol(*first));
  EXPECT_TRUE(stopped.terminate());
  EXPECT_TRUE(stopped.wait_for(std::chrono::seconds{10}));
  const auto g = reap(grandchild);
  ASSERT_TRUE(g) << "the grandchild outlived the stop";
  EXPECT_TRUE(WIFSIGNALED(*g));

  // Ended on its own, leaving a grandchild that holds the output open: once the end is seen,
  // the grandchild is ended too and the output closes.
  ChildProcess ended(sh("sleep 60 & echo $!"));
  const auto line = ended.read_line();
  ASSERT_TRUE(line);
  const pid_t left = static_cast<pid_t>(std::stol(*line));
  EXPECT_TRUE(ended.wait_for(std::chrono::seconds{10}));
  EXPECT_TRUE(reap(left)) << "the grandchild outlived its parent's end";
  EXPECT_EQ(ended.read_line(), std::nullopt);
}
