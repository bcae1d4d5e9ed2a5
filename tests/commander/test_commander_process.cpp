#include "commander/commander_process.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commander/user_data.hpp"
#include "platform/child_process.hpp"
#include "platform/clock.hpp"
#include "support/temp_env.hpp"
#include "support/udp_peer.hpp"

using namespace corvath::commander;
using corvath::testing::TempDir;
using corvath::testing::write_file;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

constexpr const char* PYTHON = "/usr/bin/python3";

// What the callbacks saw, with waits on conditions instead of sleeps. The callbacks hold the
// recorder: a line already printed may still be delivered after stop() has returned.
struct Recorder : std::enable_shared_from_this<Recorder> {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  int exits = 0;

  CommanderProcess::LineCallback line_cb() {
    return [self = shared_from_this()](const std::string& l) {
      std::lock_guard lock(self->m);
      self->lines.push_back(l);
      self->cv.notify_all();
    };
  }
  CommanderProcess::ExitCallback exit_cb() {
    return [self = shared_from_this()] {
      std::lock_guard lock(self->m);
      ++self->exits;
      self->cv.notify_all();
    };
  }
  template <class Pred>
  bool wait(Pred p, std::chrono::seconds limit = std::chrono::seconds{20}) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return p(*this); });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(m);
    return lines;
  }
};

bool alive(std::int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Waits (bounded) until the process id is gone, i.e. the child was ended and reaped.
bool gone(std::int64_t pid) {
  for (int i = 0; i < 2000; ++i) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  return false;
}

// A working copy folder holding a given ft8ctrl.py, launched with the system's Python.
class CommanderProcessTest : public ::testing::Test {
 protected:
  CommanderLaunch launch_for(const std::string& script) {
    write_file(dir_.path() / "ft8ctrl.py", script);
    CommanderLaunch l;
    l.python = PYTHON;
    l.commander_dir = dir_.path();
    return l;
  }
  TempDir dir_;
  std::shared_ptr<Recorder> rec_holder_ = std::make_shared<Recorder>();
  Recorder& rec_ = *rec_holder_;
};

}  // namespace

TEST_F(CommanderProcessTest, MissingInterpreterOrScriptFailsWithTheOperatorTextsAndLaunchesNothing) {
  CommanderLaunch l;
  l.python = dir_.path() / "bundle" / "python" / "bin" / "python3";
  l.commander_dir = dir_.path() / "FT8Commander";
  {
    CommanderProcess p(rec_.line_cb(), rec_.exit_cb(), l);
    try {
      p.start();
      FAIL() << "started without an interpreter";
    } catch (const CommanderNotFound& e) {
      EXPECT_EQ(std::string(e.what()), "Bundled Python not found:\n" + l.python.string() +
                                           "\n\nThe installer may be corrupted. Please reinstall Corvath Lumora.");
    }
    EXPECT_FALSE(p.running());
    EXPECT_EQ(p.pid(), -1);
    p.stop();
    p.stop();
  }
  l.python = PYTHON;
  CommanderProcess p(rec_.line_cb(), rec_.exit_cb(), l);
  try {
    p.start();
    FAIL() << "started without a script";
  } catch (const CommanderNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "FT8 engine not found at:\n" + (l.commander_dir / "ft8ctrl.py").string() +
                                         "\n\nFirst-run setup may have failed. Please reinstall Corvath Lumora.");
  }
  EXPECT_FALSE(p.running());
  EXPECT_EQ(rec_.exits, 0);
}

TEST_F(CommanderProcessTest, DefaultLaunchUsesTheProgramLayout) {
  AppPaths paths = make_app_paths("/opt/corvath", "/home/op/.local/CorvathLumora");
  CommanderLaunch l = CommanderLaunch::from_paths(paths);
  EXPECT_EQ(l.python, paths.BUNDLED_PYTHON);
  EXPECT_EQ(l.commander_dir, paths.FT8_COMMANDER_DIR);
  EXPECT_EQ(l.script(), paths.FT8_SCRIPT);
  EXPECT_EQ(l.stop_timeout, std::chrono::seconds{3});
}

TEST_F(CommanderProcessTest, ChildThatPrintsThreeLinesAndExitsGivesThreeLinesThenOneExit) {
  CommanderProcess p(rec_.line_cb(), rec_.exit_cb(), launch_for("print('one')\nprint('two')\nprint('three')\n"));
  p.start();
  EXPECT_TRUE(p.running());
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return r.exits > 0; }));
  EXPECT_THAT(rec_.snapshot(), ElementsAre("one", "two", "three"));
  // Ended on its own: still counts as running until the application stops it.
  EXPECT_TRUE(p.running());
  p.stop();
  EXPECT_FALSE(p.running());
  EXPECT_EQ(rec_.exits, 1);
}

TEST_F(CommanderProcessTest, CrashAfterOutputPassesEveryLineThenReportsTheEnd) {
  CommanderProcess p(rec_.line_cb(), rec_.exit_cb(),
                     launch_for("import os\nprint('before crash')\nos.abort()\n"));
  p.start();
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return r.exits > 0; }));
  EXPECT_THAT(rec_.snapshot(), ElementsAre("before crash"));
  p.stop();
  EXPECT_EQ(rec_.exits, 1);
}

TEST_F(CommanderProcessTest, LaunchGivesUnbufferedInterpreterTheWorkingCopyAndJoinsStandardError) {
  const std::string script = R"(import os, sys
print('argv', os.path.samefile(sys.argv[0], 'ft8ctrl.py'), len(sys.argv))
print('interpreter args', sys.orig_argv[1], len(sys.orig_argv))
print('pythonpath', os.environ.get('PYTHONPATH') == os.getcwd())
print('env', os.environ.get('PYTHONUNBUFFERED'))
print('cwd', os.path.samefile(os.getcwd(), os.path.dirname(sys.argv[0])))
print('to stderr', file=sys.stderr)
import DXProbe
)";
  auto l = launch_for(script);
  write_file(dir_.path() / "DXProbe.py", "print('module from the working copy')\n");
  CommanderProcess p(rec_.line_cb(), rec_.exit_cb(), l);
  p.start();
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return r.exits > 0; }));
  EXPECT_THAT(rec_.snapshot(), ElementsAre("argv True 1", "interpreter args -u 3", "pythonpath True", "env 1", "cwd True",
                                           "to stderr", "module from the working copy"));
}

TEST_F(CommanderProcessTest, LineBreaksBlanksAndUndecodableBytes) {
  // Raw bytes: CR LF, CR alone, LF, a blank-only line, trailing blanks and tabs, leading blanks,
  // invalid UTF-8, and a last line without a break.
  const std::string script = R"(import sys
out = sys.stdout.buffer
out.write(b'crlf\r\ncr only\rlf\n   \n\t\r\ntrailing  \t \n  leading\nbad \xff\xfe byte\nM\xc3\xbcller\nend')
out.flush()
)";
  CommanderProcess p(rec_.line_cb(), rec_.exit_cb(), launch_for(script));
  p.start();
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return r.exits > 0; }));
  EXPECT_THAT(rec_.snapshot(), ElementsAre("crlf", "cr only", "lf", "trailing", "  leading",
                                           "bad \xEF\xBF\xBD\xEF\xBF\xBD byte", "M\xC3\xBCller", "end"));
}

TEST_F(CommanderProcessTest, LinesArriveAsPrintedAndStopEndsTheChildWithoutAnExitReport) {
  CommanderProcess p(rec_.line_cb(), rec_.exit_cb(),
                     launch_for("import sys, time\nsys.stdout.write('ft8ctl running\\n')\ntime.sleep(600)\n"));
  p.start();
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return !r.lines.empty(); }));
  EXPECT_THAT(rec_.snapshot(), ElementsAre("ft8ctl running"));
  const auto pid = p.pid();
  ASSERT_TRUE(alive(pid));
  p.stop();
  EXPECT_FALSE(p.running());
  EXPECT_TRUE(gone(pid));
  p.stop();  // twice: harmless
  // The reader sees the pipe close after the stop; it must not report an exit. Give it the chance.
  EXPECT_FALSE(rec_.wait([](Recorder& r) { return r.exits > 0; }, std::chrono::seconds{1}));
}

TEST_F(CommanderProcessTest, ChildIgnoringTerminateIsKilledAfterTheStopTimeout) {
  auto l = launch_for(
      "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nprint('ready')\n"
      "while True:\n    time.sleep(1)\n");
  auto clock = std::make_shared<corvath::platform::ManualClock>();
  clock->set_auto_advance(true);  // the 3 s wait passes in program time only
  l.clock = clock;
  CommanderProcess p(rec_.line_cb(), rec_.exit_cb(), l);
  p.start();
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return !r.lines.empty(); }));
  const auto pid = p.pid();
  const auto before = clock->steady_now();
  p.stop();
  const auto waited = clock->steady_now() - before;
  EXPECT_GE(waited, std::chrono::seconds{3});
  EXPECT_LT(waited, std::chrono::milliseconds{3500});
  EXPECT_TRUE(gone(pid)) << "a child that ignores terminate must be killed";
  EXPECT_EQ(rec_.exits, 0);
}

TEST_F(CommanderProcessTest, FailureInsideOnLineEndsTheReaderWithOneExitReport) {
  std::atomic<int> calls{0};
  CommanderProcess p(
      [&](const std::string&) {
        ++calls;
        throw std::runtime_error("receiver failed");
      },
      rec_.exit_cb(), launch_for("import time\nprint('a')\nprint('b')\ntime.sleep(600)\n"));
  p.start();
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return r.exits > 0; }));
  EXPECT_EQ(calls.load(), 1);
  const auto pid = p.pid();
  p.stop();
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(rec_.exits, 1);
}

TEST_F(CommanderProcessTest, StopFromInsideOnExitDoesNotDeadlock) {
  std::unique_ptr<CommanderProcess> p;
  std::atomic<bool> stopped{false};
  p = std::make_unique<CommanderProcess>(
      rec_.line_cb(),
      [&] {
        p->stop();  // run control does this when the child ends on its own
        stopped = true;
        rec_.exit_cb()();
      },
      launch_for("print('bye')\n"));
  p->start();
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return r.exits > 0; }));
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(p->running());
}

TEST_F(CommanderProcessTest, NoExitReportEverFollowsAStopEvenWhenTheChildEndsAtTheSameTime) {
  // A child that ends by itself right away, stopped at about the same moment: on_exit may come
  // before stop() returns, never after.
  auto l = launch_for("print('x')\n");
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> stop_returned{false};
    std::atomic<int> late{0}, exits{0};
    {
      CommanderProcess p([](const std::string&) {},
                         [&] {
                           if (stop_returned) ++late;
                           std::this_thread::sleep_for(std::chrono::milliseconds{2});
                           if (stop_returned) ++late;
                           ++exits;
                         },
                         l);
      p.start();
      std::this_thread::sleep_for(std::chrono::microseconds{500 * (round % 8)});
      p.stop();
      stop_returned = true;
      EXPECT_LE(exits.load(), 1);
    }
    EXPECT_EQ(late.load(), 0) << "round " << round;
  }
}

TEST_F(CommanderProcessTest, RepeatedRunsLeaveNoDescriptorOrProcessBehind) {
  // A long session starts and stops FT8Commander many times (every run, every callsign change).
  auto l = launch_for("import time\nprint('up')\ntime.sleep(600)\n");
  const int baseline = corvath::testing::open_descriptor_count();
  std::vector<std::int64_t> pids;
  for (int run = 0; run < 8; ++run) {
    auto holder = std::make_shared<Recorder>();
    Recorder& rec = *holder;
    CommanderProcess p(rec.line_cb(), rec.exit_cb(), l);
    p.start();
    ASSERT_TRUE(rec.wait([](Recorder& r) { return !r.lines.empty(); }));
    pids.push_back(p.pid());
    p.stop();
  }
  for (auto pid : pids) EXPECT_TRUE(gone(pid)) << pid;
  // The readers let go of their pipe ends once they see the end of the output.
  int now = 0;
  for (int i = 0; i < 2000; ++i) {
    now = corvath::testing::open_descriptor_count();
    if (now <= baseline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  EXPECT_LE(now, baseline);
}

TEST_F(CommanderProcessTest, StartTwiceIsRefused) {
  CommanderProcess p(rec_.line_cb(), rec_.exit_cb(), launch_for("import time\ntime.sleep(600)\n"));
  p.start();
  EXPECT_THROW(p.start(), std::logic_error);
  p.stop();
}

// ---- the cleaning of one raw line -------------------------------------------------------------

struct CleanCase {
  const char* name;
  std::string raw;
  std::string clean;
};

class CleanOutputLine : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanOutputLine, DecodesAndTrimsTheEnd) { EXPECT_EQ(clean_output_line(GetParam().raw), GetParam().clean); }

const std::string FFFD = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanOutputLine,
    ::testing::Values(
        CleanCase{"plain", "12:00:00 - INFO  1:ft8ctrl.py - ft8ctl running", "12:00:00 - INFO  1:ft8ctrl.py - ft8ctl running"},
        CleanCase{"trailing_ascii_space", "abc \t\v\f\r", "abc"},
        CleanCase{"leading_kept", "  abc", "  abc"},
        CleanCase{"only_blanks", " \t ", ""},
        CleanCase{"trailing_nbsp_and_ideographic", "abc\xC2\xA0\xE3\x80\x80", "abc"},
        CleanCase{"inner_nbsp_kept", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
        CleanCase{"valid_multibyte", "Cura\xC3\xA7" "ao \xF0\x9F\x93\xA1", "Cura\xC3\xA7" "ao \xF0\x9F\x93\xA1"},
        CleanCase{"lone_continuation", "a\x80" "b", "a" + FFFD + "b"},
        CleanCase{"truncated_sequence_mid_line", "a\xE2\x82" "b", "a" + FFFD + "b"},
        CleanCase{"truncated_at_end", "a\xF0\x9F\x93", "a" + FFFD},
        CleanCase{"overlong", "\xC0\xAF", FFFD + FFFD},
        CleanCase{"surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
        CleanCase{"beyond_unicode", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
        CleanCase{"latin1_byte", "M\xFCller", "M" + FFFD + "ller"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what a crashed session leaves behind -------------------------------------------------------

TEST_F(CommanderProcessTest, PidFileNamesTheRunningChildAndGoesWithIt) {
  CommanderLaunch l = launch_for("import time\nprint('up', flush=True)\ntime.sleep(60)\n");
  l.pid_file = dir_.path() / "ft8commander.pid";
  CommanderProcess p(rec_.line_cb(), rec_.exit_cb(), l);
  p.start();
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return !r.lines.empty(); }));
  const auto started = corvath::platform::process_start_time(p.pid());
  ASSERT_TRUE(started);
  const auto self_started = corvath::platform::process_start_time(::getpid());
  ASSERT_TRUE(self_started);
  EXPECT_EQ(corvath::testing::read_file(l.pid_file), std::to_string(p.pid()) + " " + std::to_string(*started) + " " +
                                                         std::to_string(::getpid()) + " " +
                                                         std::to_string(*self_started) + "\n");
  p.stop();
  EXPECT_FALSE(fs::exists(l.pid_file));

  // A child that ends on its own takes its record with it too.
  write_file(dir_.path() / "ft8ctrl.py", "print('bye')\n");
  auto rec2 = std::make_shared<Recorder>();
  CommanderProcess q(rec2->line_cb(), rec2->exit_cb(), l);
  q.start();
  ASSERT_TRUE(rec2->wait([](Recorder& r) { return r.exits > 0; }));
  EXPECT_FALSE(fs::exists(l.pid_file));
}

TEST(CrashRecovery, LeftoverChildIsEndedOnceAndHalfWrittenFilesGo) {
  TempDir root;
  const AppPaths paths = make_app_paths(root.path() / "install", root.path() / "CorvathLumora");
  fs::create_directories(paths.FT8_COMMANDER_DIR);
  const fs::path pid_file = paths.USER_DATA_DIR / COMMANDER_PID_FILE_NAME;

  // A child of a session that ended without stopping it: a process of its own, not ours to stop.
  const pid_t leftover = ::fork();
  ASSERT_GE(leftover, 0);
  if (leftover == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::optional<std::uint64_t> started;
  for (int i = 0; i < 2000 && !started; ++i) started = corvath::platform::process_start_time(leftover);
  ASSERT_TRUE(started);
  write_file(pid_file, std::to_string(leftover) + " " + std::to_string(*started) + "\n");
  // Temporary files of interrupted writes, beside what must stay.
  write_file(paths.USER_DATA_DIR / "qrz_pending.json.tmp-0123456789abcdef", "half");
  write_file(paths.FT8_COMMANDER_DIR / "ft8ctrl.yaml.tmp-fedcba9876543210", "half");
  write_file(paths.USER_DATA_DIR / "qrz_pending.json", "[]");
  write_file(paths.USER_DATA_DIR / "notes.tmp-short", "kept");

  const auto lines = recover_after_unclean_exit(paths, /*folder_is_ours=*/true);
  EXPECT_THAT(lines, ElementsAre("⚠ Ended an FT8 engine left running by an earlier session (pid " +
                                 std::to_string(leftover) + ")"));
  int st = 0;
  ASSERT_EQ(::waitpid(leftover, &st, 0), leftover);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_FALSE(fs::exists(paths.USER_DATA_DIR / "qrz_pending.json.tmp-0123456789abcdef"));
  EXPECT_FALSE(fs::exists(paths.FT8_COMMANDER_DIR / "ft8ctrl.yaml.tmp-fedcba9876543210"));
  EXPECT_TRUE(fs::exists(paths.USER_DATA_DIR / "qrz_pending.json"));
  EXPECT_TRUE(fs::exists(paths.USER_DATA_DIR / "notes.tmp-short"));
  EXPECT_TRUE(recover_after_unclean_exit(paths, true).empty());  // once

  // A recorded id now used by another process (here: this one, started at another time) is
  // left alone, as is a record that does not parse.
  const auto self_started = corvath::platform::process_start_time(::getpid());
  ASSERT_TRUE(self_started);
  for (const std::string& record : {std::to_string(::getpid()) + " " + std::to_string(*self_started + 1) + "\n",
                                    std::string("garbage\n"), std::string("-1 5\n")}) {
    write_file(pid_file, record);
    EXPECT_EQ(end_leftover_commander(pid_file), std::nullopt) << record;
    EXPECT_FALSE(fs::exists(pid_file)) << record;
  }
}

namespace {
// A process of its own ("sleep 60"), with its start time; ended and reaped by the destructor.
struct Sleeper {
  pid_t pid = -1;
  std::uint64_t started = 0;
  Sleeper() {
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 2000 && !started; ++i) started = corvath::platform::process_start_time(pid).value_or(0);
  }
  ~Sleeper() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  bool alive() const {
    int st = 0;
    return ::waitpid(pid, &st, WNOHANG) == 0;
  }
  std::string record() const { return std::to_string(pid) + " " + std::to_string(started); }
};
}  // namespace

// The FT8Commander of a copy that is still running is never a leftover: not while its owner runs
// (whoever holds the lock), and not at all by a copy without the lock, which touches nothing of
// the folder's.
TEST(CrashRecovery, ChildOfARunningOwnerIsLeftAlone) {
  TempDir root;
  const AppPaths paths = make_app_paths(root.path() / "install", root.path() / "CorvathLumora");
  fs::create_directories(paths.FT8_COMMANDER_DIR);
  const fs::path pid_file = paths.USER_DATA_DIR / COMMANDER_PID_FILE_NAME;
  Sleeper child;
  ASSERT_NE(child.started, 0u);

  // The owner runs (a stand-in for the other copy: a process of its own).
  Sleeper owner;
  ASSERT_NE(owner.started, 0u);
  const std::string record = child.record() + " " + owner.record() + "\n";
  write_file(pid_file, record);
  write_file(paths.USER_DATA_DIR / "qrz_pending.json.tmp-0123456789abcdef", "being written");
  EXPECT_TRUE(recover_after_unclean_exit(paths, /*folder_is_ours=*/true).empty());
  EXPECT_TRUE(child.alive());
  EXPECT_EQ(corvath::testing::read_file(pid_file), record) << "the record stays with its owner";
  EXPECT_TRUE(fs::exists(paths.USER_DATA_DIR / "qrz_pending.json.tmp-0123456789abcdef")) << "its write in progress";

  // Without the lock nothing is touched, even a child whose record has no owner.
  const std::string old_record = child.record() + "\n";
  write_file(pid_file, old_record);
  EXPECT_TRUE(recover_after_unclean_exit(paths, /*folder_is_ours=*/false).empty());
  EXPECT_TRUE(child.alive());
  EXPECT_EQ(corvath::testing::read_file(pid_file), old_record);
  EXPECT_TRUE(fs::exists(paths.USER_DATA_DIR / "qrz_pending.json.tmp-0123456789abcdef"));

  // Once the owner is gone, its child is a leftover.
  write_file(pid_file, record);
  ::kill(owner.pid, SIGKILL);
  int st = 0;
  ASSERT_EQ(::waitpid(owner.pid, &st, 0), owner.pid);
  owner.pid = -1;
  EXPECT_THAT(recover_after_unclean_exit(paths, true),
              ElementsAre("⚠ Ended an FT8 engine left running by an earlier session (pid " + std::to_string(child.pid) + ")"));
  ASSERT_EQ(::waitpid(child.pid, &st, 0), child.pid);
  child.pid = -1;
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_FALSE(fs::exists(paths.USER_DATA_DIR / "qrz_pending.json.tmp-0123456789abcdef"));
}

// ---- the child's end is the process's end, not its output's --------------------------------------

namespace {

// Waits (bounded) for a descendant this process reaps (it is the subreaper) to end.
bool reaped(pid_t pid) {
  for (int i = 0; i < 4000; ++i) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || r < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  return false;
}

}  // namespace

TEST_F(CommanderProcessTest, EndIsReportedWhileAProcessItStartedHoldsTheOutputOpen) {
  // The grandchild leaves the process group (a new session) and keeps the output pipe open for a
  // minute; FT8Commander itself ends at once.
  CommanderProcess p(rec_.line_cb(), rec_.exit_cb(),
                     launch_for("import subprocess\n"
                                "g = subprocess.Popen(['sleep', '60'], start_new_session=True)\n"
                                "print(g.pid, flush=True)\n"));
  p.start();
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return r.exits > 0; })) << "the end was not noticed";
  const auto lines = rec_.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  ::kill(static_cast<pid_t>(std::stol(lines[0])), SIGKILL);
  p.stop();
  EXPECT_EQ(rec_.exits, 1);
}

TEST_F(CommanderProcessTest, StopEndsWhatTheChildStarted) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  CommanderProcess p(rec_.line_cb(), rec_.exit_cb(),
                     launch_for("import subprocess, time\n"
                                "g = subprocess.Popen(['sleep', '60'])\n"
                                "print(g.pid, flush=True)\n"
                                "time.sleep(60)\n"));
  p.start();
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return !r.lines.empty(); }));
  const pid_t grandchild = static_cast<pid_t>(std::stol(rec_.snapshot()[0]));
  p.stop();
  EXPECT_TRUE(reaped(grandchild)) << "the process FT8Commander started outlived the stop";
}

// ---- a stop waits for the port --------------------------------------------------------------

namespace {

// FT8Commander whose port is held by a process that outlives it (as the interpreter behind the
// bundle's python.exe does under wine): the holder leaves the process group, binds `port`, and
// keeps it until the file "release" appears in the working folder (or the folder is gone, or two
// minutes have passed, so that it never outlives the test). FT8Commander itself ends at once when
// asked.
std::string script_with_port_outliving_it(int port) {
  return "import os, subprocess, sys, time\n"
         "here = os.path.dirname(os.path.abspath(__file__))\n"
         "holder = '''import os, socket, time\n"
         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "s.bind(('127.0.0.1', " + std::to_string(port) + "))\n"
         "open(os.path.join(%r, 'bound'), 'w').close()\n"
         "end = time.monotonic() + 120\n"
         "while (os.path.isdir(%r) and not os.path.exists(os.path.join(%r, 'release'))\n"
         "       and time.monotonic() < end):\n"
         "    time.sleep(0.01)\n''' % (here, here, here)\n"
         "subprocess.Popen([sys.executable, '-c', holder], start_new_session=True, stdin=subprocess.DEVNULL,\n"
         "                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
         "while not os.path.exists(os.path.join(here, 'bound')):\n"
         "    time.sleep(0.01)\n"
         "print('bound', flush=True)\n"
         "while True:\n"
         "    time.sleep(1)\n";
}

}  // namespace

// A manual clock that counts the sleeps begun on it, so a test can move it on one sleep at a time:
// each step wakes the one sleeper and waits until it sleeps again (or is done).
class SteppedClock : public corvath::platform::ManualClock {
 public:
  void sleep_for(duration d) override {
    ++sleeps_;
    ManualClock::sleep_for(d);
  }
  // Moves on by `d` and waits (real time, bounded) until the sleeper sleeps again or `done` holds.
  bool step(duration d, const std::atomic<bool>& done) {
    const std::uint64_t before = sleeps_.load();
    advance(d);
    for (int i = 0; i < 200000; ++i) {
      if (done || (sleeps_.load() > before && sleepers() >= 1)) return true;
      std::this_thread::sleep_for(std::chrono::microseconds{100});
    }
    return false;
  }

 private:
  std::atomic<std::uint64_t> sleeps_{0};
};

class PortRelease : public CommanderProcessTest, public ::testing::WithParamInterface<bool> {};

// The stop returns only once the old FT8Commander has ended and its port can be bound again, so
// the next one can listen there; when the port stays taken, the stop gives up after its bound and
// says so. The wait is timed on the injected clock.
TEST_P(PortRelease, StopWaitsUntilThePortIsFreeWithinItsBound) {
  const bool freed = GetParam();
  const std::uint16_t port = corvath::testing::free_udp_port();
  auto clock = std::make_shared<SteppedClock>();
  auto l = launch_for(script_with_port_outliving_it(port));
  l.clock = clock;
  l.listen_port = port;
  l.port_release_timeout = std::chrono::seconds{5};
  const fs::path release = dir_.path() / "release";
  struct Release {
    fs::path file;
    ~Release() { write_file(file, ""); }  // the holder never outlives the test
  } release_at_end{release};

  CommanderProcess p(rec_.line_cb(), rec_.exit_cb(), l);
  p.start();
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return !r.lines.empty(); }));
  ASSERT_FALSE(udp_port_free("127.0.0.1", port));
  const auto pid = p.pid();
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    p.stop();
    returned = true;
  });
  // Until the child has ended the stop waits for it (it ends at once when asked)...
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  while (alive(pid) && !returned) {
    ASSERT_TRUE(clock->step(std::chrono::milliseconds{10}, returned));
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
  ASSERT_FALSE(alive(pid)) << "the child did not end";
  // ...then for the port: a second on, with the port still taken, it still waits.
  ASSERT_TRUE(clock->step(std::chrono::milliseconds{20}, returned));
  ASSERT_TRUE(clock->step(std::chrono::milliseconds{20}, returned));
  const auto waiting_from = clock->steady_now();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(clock->step(std::chrono::milliseconds{20}, returned));
  EXPECT_FALSE(returned) << "the stop returned while the old FT8Commander's port was taken";
  const auto released_at = clock->steady_now();
  if (freed) {
    write_file(release, "");
    for (int i = 0; i < 20000 && !udp_port_free("127.0.0.1", port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds{1});
    ASSERT_TRUE(udp_port_free("127.0.0.1", port));
  }
  while (!returned) ASSERT_TRUE(clock->step(std::chrono::milliseconds{20}, returned));
  stopper.join();
  EXPECT_EQ(p.port_left_in_use(), !freed);
  if (freed) {
    EXPECT_LE(clock->steady_now() - released_at, std::chrono::milliseconds{20}) << "not noticed at the next look";
  } else {
    // Given up at the bound, counted from the child's end (at most two steps before waiting_from).
    const auto waited = clock->steady_now() - waiting_from;
    EXPECT_GE(waited, std::chrono::milliseconds{5000 - 40});
    EXPECT_LE(waited, std::chrono::milliseconds{5000 + 20});
  }
  EXPECT_EQ(rec_.exits, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortRelease, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "freed" : "never_freed"; });

// A port that another program held before FT8Commander was launched is not this child's to
// free: the stop does not wait for it.
TEST_F(CommanderProcessTest, StopDoesNotWaitForAPortHeldBeforeTheStart) {
  corvath::testing::UdpPeer other;
  const std::uint16_t port = other.port();
  auto clock = std::make_shared<corvath::platform::ManualClock>();
  clock->set_auto_advance(true);
  auto l = launch_for("import time\nprint('up', flush=True)\ntime.sleep(600)\n");
  l.clock = clock;
  l.listen_port = port;
  CommanderProcess p(rec_.line_cb(), rec_.exit_cb(), l);
  p.start();
  ASSERT_TRUE(rec_.wait([](Recorder& r) { return !r.lines.empty(); }));
  const auto before = clock->steady_now();
  p.stop();
  // The clock runs on by itself, so a wait for the port would have run to its bound.
  EXPECT_LT(clock->steady_now() - before, l.stop_timeout + std::chrono::seconds{1});
  EXPECT_FALSE(p.port_left_in_use());
}

TEST(PortInUseText, NamesThePortAndTheWait) {
  EXPECT_EQ(port_still_in_use_text("127.0.0.1", 2238, std::chrono::seconds{5}),
            "⚠ FT8 engine port 127.0.0.1:2238 was still in use 5 s after the old FT8 engine ended — the new one may "
            "not be able to listen (another program may hold the port)");
}

// What a child that ended on its own leaves for the decision to start it again.
TEST_F(CommanderProcessTest, EndInfoTellsWhetherItGotGoingItsStartErrorAndLastLines) {
  struct Case {
    const char* script;
    bool reached_running;
    std::optional<std::string> startup_error;
    int status;
  };
  const Case cases[] = {
      {"print('12:00:00 - ft8ctrl  383:MainThread - ERROR: no ft8ctrl section', flush=True)\nraise SystemExit(1)\n",
       false, "ERROR: no ft8ctrl section", 1},
      {"print('ft8ctl running', flush=True)\nprint('ERROR: later', flush=True)\nraise SystemExit(4)\n", true,
       std::nullopt, 4},
      {"import os, signal\nprint('starting', flush=True)\nos.kill(os.getpid(), signal.SIGKILL)\n", false, std::nullopt,
       -9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto holder = std::make_shared<Recorder>();
    CommanderProcess p(holder->line_cb(), holder->exit_cb(), launch_for(c.script));
    p.start();
    ASSERT_TRUE(holder->wait([](Recorder& r) { return r.exits > 0; }));
    const CommanderEnd end = p.end_info();
    EXPECT_EQ(end.reached_running, c.reached_running);
    EXPECT_EQ(end.startup_error, c.startup_error);
    EXPECT_EQ(end.exit_status, std::optional<int>(c.status));
    EXPECT_EQ(end.last_lines, holder->snapshot());
    p.stop();
  }
  // Only the last lines are kept.
  auto holder = std::make_shared<Recorder>();
  CommanderProcess p(holder->line_cb(), holder->exit_cb(), launch_for("for i in range(25):\n    print('line', i)\n"));
  p.start();
  ASSERT_TRUE(holder->wait([](Recorder& r) { return r.exits > 0; }));
  const auto end = p.end_info();
  ASSERT_EQ(end.last_lines.size(), LAST_LINES_KEPT);
  EXPECT_EQ(end.last_lines.front(), "line 15");
  EXPECT_EQ(end.last_lines.back(), "line 24");
}
