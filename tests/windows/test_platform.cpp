// The Windows sides of the platform layer, run for real: Winsock through the real UDP relay,
// CreateProcessW children, DPAPI, MoveFileExW replacement, GetModuleFileNameW and a
// LOCALAPPDATA whose name is not ASCII.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "app/instance_lock.hpp"
#include "engine_link/udp_proxy.hpp"
#include "platform/child_process.hpp"
#include "platform/secret_store.hpp"
#include "platform/udp_socket.hpp"
#include "platform/user_paths.hpp"
#include "settings/app_settings.hpp"
#include "support/wsjtx_messages.hpp"
#include "win_support.hpp"

// Last: wingdi.h defines ERROR, which the project's headers use as a name.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace corvath {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wsjtx = testing::wsjtx;
using platform::SocketError;
using platform::UdpSocket;

// ------------------------------------------------------------------------ Winsock

struct Peer {
  UdpSocket sock;
  std::uint16_t port = 0;
  Peer() {
    SocketError err;
    EXPECT_TRUE(sock.open(err)) << err.message;
    EXPECT_TRUE(sock.bind("127.0.0.1", 0, err)) << err.message;
    EXPECT_TRUE(sock.set_receive_timeout(5s));
    port = sock.local_endpoint().port;
  }
  bool send(const wsjtx::Bytes& b, std::uint16_t to) {
    return sock.send_to(b.data(), b.size(), {platform::IPV4_LOOPBACK, to});
  }
  std::optional<std::pair<wsjtx::Bytes, platform::Ipv4Endpoint>> receive() {
    wsjtx::Bytes buf(4096);
    std::size_t n = 0;
    platform::Ipv4Endpoint from;
    if (sock.receive_from(buf.data(), buf.size(), n, from) != UdpSocket::RecvStatus::ok) return std::nullopt;
    buf.resize(n);
    return std::make_pair(buf, from);
  }
};

TEST(Winsock, SocketBindsReceivesTimesOutAndShutsDown) {
  Peer a;
  ASSERT_NE(a.port, 0);
  ASSERT_TRUE(a.sock.set_receive_timeout(50ms));
  std::uint8_t buf[16];
  std::size_t n = 0;
  platform::Ipv4Endpoint from;
  EXPECT_EQ(a.sock.receive_from(buf, sizeof buf, n, from), UdpSocket::RecvStatus::timeout);

  // A second socket on a port in use: WSAEADDRINUSE, named as such.
  UdpSocket b;
  SocketError err;
  ASSERT_TRUE(b.open(err));
  EXPECT_FALSE(b.bind("127.0.0.1", a.port, err));
  EXPECT_EQ(err.kind, SocketError::Kind::address_in_use) << err.code << " " << err.message;
  EXPECT_EQ(err.code, WSAEADDRINUSE);

  // shutdown() from another thread ends a blocked receive at once.
  ASSERT_TRUE(a.sock.set_receive_timeout(0ms));
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    a.sock.shutdown();
  });
  EXPECT_EQ(a.sock.receive_from(buf, sizeof buf, n, from), UdpSocket::RecvStatus::closed);
  stopper.join();
}

// The relay's listening socket takes its port for itself: another program asking for address
// reuse cannot bind the same port and take the engine's datagrams. Windows lets such a socket in
// unless the first one holds the port with SO_EXCLUSIVEADDRUSE; where the system never shares a
// port that its first holder did not offer for reuse (wine, like Linux), the difference cannot be
// seen and the test says so.
TEST(Winsock, AnExclusiveSocketCannotBeSharedByAnotherAskingForReuse) {
  // Whether a second socket asking for reuse can bind the port of a first one; its error in `err`.
  auto second_binds = [](bool first_exclusive, SocketError& second_err) {
    UdpSocket first, second;
    SocketError err;
    EXPECT_TRUE(first.open(err)) << err.message;
    if (first_exclusive) {
      EXPECT_TRUE(first.set_exclusive_address(err)) << err.message;
    }
    EXPECT_TRUE(first.bind("127.0.0.1", 0, err)) << err.message;
    EXPECT_TRUE(second.open(err)) << err.message;
    EXPECT_TRUE(second.set_reuse_address(true, err)) << err.message;
    return second.bind("127.0.0.1", first.local_endpoint().port, second_err);
  };
  SocketError err;
  if (!second_binds(false, err)) {
    std::string wine;
    const std::string where = wintest::under_wine(&wine) ? "wine " + wine : std::string("this system");
    GTEST_SKIP() << where << " never lets a second socket into a port whose holder did not ask for reuse, "
                 << "so SO_EXCLUSIVEADDRUSE makes no difference that can be seen here (error " << err.code << ")";
  }
  EXPECT_FALSE(second_binds(true, err));
  EXPECT_TRUE(err.code == WSAEACCES || err.code == WSAEADDRINUSE) << err.code << " " << err.message;
}

// The real relay between a JTDX on one loopback socket and FT8Commander on another: JTDX is shown
// to FT8Commander as WSJT-X, the QSO Logged record is handed out, and the reply goes back with
// JTDX's own id.
TEST(Winsock, UdpProxyRelaysBothWaysOverLoopback) {
  Peer engine, commander;
  std::mutex m;
  std::condition_variable cv;
  std::vector<engine_link::LoggedRecord> logged;
  std::vector<std::string> events;
  // The listening port: a free one found by binding port 0 and letting it go.
  std::uint16_t listen_port = 0;
  {
    Peer probe;
    listen_port = probe.port;
  }
  auto clock = std::make_shared<platform::ManualClock>();
  auto proxy = std::make_unique<engine_link::UDPProxy>(
      "127.0.0.1", listen_port, commander.port,
      [&](engine_link::LoggedRecord r) {
        std::lock_guard lock(m);
        logged.push_back(std::move(r));
        cv.notify_all();
      },
      [](engine_link::StatusRecord) {},
      [&](std::string_view tag, std::string_view message) {
        std::lock_guard lock(m);
        events.push_back(std::string(tag) + ": " + std::string(message));
      },
      clock);
  ASSERT_TRUE(proxy->start());

  wsjtx::QSOLoggedFields qso;
  qso.id = "JTDX";
  qso.dx_call = "DL1XYZ";
  ASSERT_TRUE(engine.send(wsjtx::encode_heartbeat({"JTDX"}), listen_port));
  auto first = commander.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(wsjtx::decode_heartbeat(first->first)->id, wsjtx::OptString("WSJT-X"));
  ASSERT_TRUE(engine.send(wsjtx::encode_qso_logged(qso), listen_port));
  auto second = commander.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(wsjtx::decode_qso_logged(second->first)->dx_call, wsjtx::OptString("DL1XYZ"));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !logged.empty(); }));
    EXPECT_EQ(logged.front().dx_call, std::optional<std::string>("DL1XYZ"));
  }

  wsjtx::ReplyFields reply;
  reply.id = "WSJT-X";
  ASSERT_TRUE(commander.sock.send_to(wsjtx::encode_reply(reply).data(), wsjtx::encode_reply(reply).size(),
                                     second->second));
  auto back = engine.receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(wsjtx::decode_reply(back->first)->id, wsjtx::OptString("JTDX"));
  EXPECT_EQ(proxy->packets_seen(), 2u);

  proxy->stop();
  // All three relay threads end (the watchdog wakes on the manual clock).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (proxy->active_threads() != 0 && std::chrono::steady_clock::now() < deadline) {
    clock->advance(engine_link::WATCHDOG_STEP);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(proxy->active_threads(), 0);
}

// ------------------------------------------------------------------------ CreateProcessW

TEST(ChildProcessWindows, RunsAChildAndReadsItsLines) {
  wintest::TempDir dir(L"corvath-child-\u00e9t\u00e9");
  platform::ChildOptions options;
  options.program = wintest::helper_program("corvath-print-lines");
  options.args = {"alpha", "two words", "quote\"inside", "caf\u00e9 \u2713", "--exit", "3"};
  options.env_set = {{"CORVATH_PRINT_ENV", "set by the parent"}};
  options.working_dir = dir.path();
  wintest::Helper child(options);
  ASSERT_TRUE(child.wait_line("cwd=").has_value());
  const std::vector<std::string> expected = {
      "alpha", "two words", "quote\"inside", "caf\u00e9 \u2713", "env=set by the parent",
      "cwd=" + platform::path_to_utf8(dir.path())};
  EXPECT_EQ(child.lines(), expected);
  EXPECT_EQ(child.process().wait_for(10s), std::optional<int>(3));
}

TEST(ChildProcessWindows, AMissingProgramIsNotFound) {
  platform::ChildOptions options;
  options.program = wintest::helper_program("no-such-program");
  try {
    platform::ChildProcess child(options);
    FAIL() << "started a program that does not exist";
  } catch (const platform::ChildLaunchError& e) {
    EXPECT_TRUE(e.not_found()) << e.what();
  }
}

TEST(ChildProcessWindows, KillEndsARunningChild) {
  auto w = wintest::start_wsjtx_win32({"--lifetime-ms", "60000"});
  EXPECT_EQ(w.program->process().try_wait(), std::nullopt);
  ASSERT_TRUE(w.program->process().kill());
  EXPECT_TRUE(w.program->process().wait_for(10s).has_value());
}

// A child's own children run in its job object: ending the child ends them too, so FT8Commander
// can never leave a process of its own behind.
TEST(ChildProcessWindows, KillEndsWhatTheChildStarted) {
  platform::ChildOptions options;
  options.program = wintest::helper_program("corvath-print-lines");
  options.args = {"--spawn", platform::path_to_utf8(wintest::helper_program("wsjtx-win32")), "--stay"};
  wintest::Helper child(options);
  const auto spawned = child.wait_line("spawned ");
  ASSERT_TRUE(spawned.has_value()) << (child.lines().empty() ? "" : child.lines().back());
  const auto grandchild = static_cast<std::int64_t>(wintest::handle_in(spawned));
  ASSERT_TRUE(child.wait_line("cwd=").has_value());
  ASSERT_TRUE(platform::process_start_time(grandchild).has_value());

  ASSERT_TRUE(child.process().kill());
  EXPECT_TRUE(child.process().wait_for(10s).has_value());
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(grandchild));
  if (h) {
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0) << "the grandchild outlived its parent's job";
    CloseHandle(h);
  }
  EXPECT_EQ(platform::process_start_time(grandchild), std::nullopt);
}

// A process id recorded with its start time names one process: a wrong time leaves it alone.
TEST(ChildProcessWindows, EndsAProcessOnlyWhenItIsStillTheSameOne) {
  auto w = wintest::start_wsjtx_win32({});
  const std::int64_t pid = w.program->process().pid();
  const auto started = platform::process_start_time(pid);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(platform::process_start_time(pid), started);  // stable
  EXPECT_FALSE(platform::end_process_if_same(pid, *started + 1));
  EXPECT_EQ(w.program->process().try_wait(), std::nullopt);
  EXPECT_TRUE(platform::end_process_if_same(pid, *started));
  EXPECT_TRUE(w.program->process().wait_for(10s).has_value());
  EXPECT_EQ(platform::process_start_time(pid), std::nullopt);
  EXPECT_FALSE(platform::end_process_if_same(pid, *started));
}

// ------------------------------------------------------------------------ DPAPI

TEST(Dpapi, ProtectsAndUnprotectsForThisUser) {
  const std::string key = "qrz-key-\u00e9\u00fc-0123456789";
  const auto stored = platform::protect_secret(key);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->rfind(platform::SECRET_PREFIX_DPAPI, 0) == 0) << *stored;
  EXPECT_EQ(stored->find("qrz-key"), std::string::npos);
  EXPECT_EQ(platform::unprotect_secret(*stored), std::optional<std::string>(key));
  // Each protection is salted: the same secret never gives the same text twice.
  EXPECT_NE(platform::protect_secret(key), stored);

  // Damage in the encrypted part or its signature (the end of the blob) is refused. (wine 8.0's
  // CryptUnprotectData also accepts a blob whose header bytes were changed, Windows does not; so
  // the damage is put where both refuse it.)
  std::string damaged = *stored;
  const std::size_t at = damaged.size() - 8;
  damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
  EXPECT_EQ(platform::unprotect_secret(damaged), std::nullopt);
  EXPECT_EQ(platform::unprotect_secret(std::string(platform::SECRET_PREFIX_DPAPI) + "not base64!"), std::nullopt);
  EXPECT_EQ(platform::unprotect_secret(std::string(platform::SECRET_PREFIX_SECRETBOX) + "AAAA"), std::nullopt);
  EXPECT_EQ(platform::protect_secret(""), std::optional<std::string>(""));
  EXPECT_EQ(platform::unprotect_secret("clear-text-key"), std::optional<std::string>("clear-text-key"));
}

// ------------------------------------------------------------------------ files and folders

TEST(WindowsFiles, AtomicWriteReplacesAnExistingFile) {
  wintest::TempDir dir;
  const fs::path target = dir.path() / "corvath_settings.json";
  std::string error;
  ASSERT_TRUE(platform::write_file_atomically(target, "old", &error)) << error;
  // A reader that has the file open makes the replace fail with "access denied" for as long as
  // it holds it; the writer tries again for a while, so a reader that lets go soon (as the
  // program's own readers do) does not make a save fail.
  HANDLE reader = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::thread let_go([reader] {
    std::this_thread::sleep_for(100ms);
    CloseHandle(reader);
  });
  EXPECT_TRUE(platform::write_file_atomically(target, std::string(100000, 'x'), &error)) << error;
  let_go.join();
  EXPECT_EQ(platform::read_file_bytes(target), std::optional<std::string>(std::string(100000, 'x')));
  ASSERT_TRUE(platform::write_file_atomically(target, "new", &error)) << error;
  EXPECT_EQ(platform::read_file_bytes(target), std::optional<std::string>("new"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(platform::path_to_utf8(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"corvath_settings.json"});  // no temporary file left

  EXPECT_FALSE(platform::write_file_atomically(dir.path() / "missing" / "x.json", "data", &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;

  // What a write killed half-way leaves behind is cleared at the next start, in a folder with a
  // non-ASCII name too; other files stay.
  const fs::path folder = dir.path() / L"\u00c5sa \u96fb\u53f0";
  ASSERT_TRUE(fs::create_directories(folder));
  ASSERT_TRUE(platform::write_file_atomically(folder / L"qrz_pending.json", "[]", &error)) << error;
  ASSERT_TRUE(platform::write_file_atomically(folder / L"qrz_pending.json.tmp-0123456789abcdef", "half", &error));
  ASSERT_TRUE(platform::write_file_atomically(folder / L"notes.tmp-mine", "keep", &error));
  EXPECT_EQ(platform::remove_interrupted_writes(folder),
            std::vector<std::string>{"qrz_pending.json.tmp-0123456789abcdef"});
  EXPECT_TRUE(fs::exists(folder / L"qrz_pending.json"));
  EXPECT_TRUE(fs::exists(folder / L"notes.tmp-mine"));
}

// Keeping a file aside: MoveFileExW without replacement, so an older copy kept aside survives,
// and a settings file that is not JSON is kept aside by the next setter.
TEST(WindowsFiles, KeepAsideNeverReplacesAnOlderCopy) {
  wintest::TempDir dir;
  const fs::path f = dir.path() / "qrz_pending.json";
  std::string error;
  ASSERT_TRUE(platform::write_file_atomically(f, "first", &error)) << error;
  auto a1 = platform::keep_aside_as_broken(f, &error);
  ASSERT_TRUE(a1) << error;
  EXPECT_EQ(a1->filename(), fs::path("qrz_pending.json.broken"));
  ASSERT_TRUE(platform::write_file_atomically(f, "second", &error)) << error;
  EXPECT_FALSE(platform::rename_without_replacing(f, *a1, &error));
  EXPECT_EQ(error, "already exists");
  auto a2 = platform::keep_aside_as_broken(f, &error);
  ASSERT_TRUE(a2) << error;
  EXPECT_EQ(a2->filename(), fs::path("qrz_pending.json.broken.2"));
  EXPECT_EQ(platform::read_file_bytes(*a1), std::optional<std::string>("first"));
  EXPECT_EQ(platform::read_file_bytes(*a2), std::optional<std::string>("second"));

  wintest::EnvVar env(L"LOCALAPPDATA", dir.path().wstring());
  ASSERT_TRUE(fs::create_directories(platform::user_data_dir()));
  ASSERT_TRUE(platform::write_file_atomically(settings::settings_path(), "{\"user_comment\": ", &error)) << error;
  ASSERT_TRUE(settings::set_user_comment("fresh"));
  EXPECT_EQ(platform::read_file_bytes(settings::settings_path().string() + ".broken"),
            std::optional<std::string>("{\"user_comment\": "));
  EXPECT_EQ(settings::get_user_comment(), "fresh");
}

TEST(WindowsFiles, ExecutablePathIsTheTestProgram) {
  const fs::path exe = platform::executable_path();
  EXPECT_EQ(exe.filename(), fs::path(L"corvath-windows-tests.exe"));
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_EQ(platform::executable_dir(), exe.parent_path());
}

// LOCALAPPDATA in a folder named with Greek, accented and Chinese letters: the user data folder,
// the settings file and the stored key all live there, and the path comes back as UTF-8.
TEST(WindowsFiles, NonAsciiLocalAppData) {
  wintest::TempDir dir;
  const fs::path local = dir.path() / L"\u03a9mega \u00dcser \u96fb\u53f0";
  ASSERT_TRUE(fs::create_directories(local));
  wintest::EnvVar env(L"LOCALAPPDATA", local.wstring());
  EXPECT_EQ(platform::local_app_data_dir(), local);
  EXPECT_EQ(platform::user_data_dir(), local / "CorvathLumora");
  EXPECT_EQ(platform::path_to_utf8(platform::user_data_dir()),
            platform::path_to_utf8(dir.path()) + "\\\u03a9mega \u00dcser \u96fb\u53f0\\CorvathLumora");
  EXPECT_EQ(platform::path_from_utf8(platform::path_to_utf8(local)), local);

  ASSERT_TRUE(settings::set_user_comment("73 de \u00c5sa"));
  ASSERT_TRUE(settings::set_qrz_api_key("ABCD-\u00e9"));
  EXPECT_EQ(settings::settings_path(), local / "CorvathLumora" / settings::SETTINGS_FILE_NAME);
  EXPECT_TRUE(fs::exists(settings::settings_path()));
  EXPECT_EQ(settings::get_user_comment(), "73 de \u00c5sa");
  EXPECT_EQ(settings::get_qrz_api_key(), "ABCD-\u00e9");
  const auto text = platform::read_file_bytes(settings::settings_path());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("ABCD"), std::string::npos) << "the key is stored in clear";
  EXPECT_NE(text->find("dpapi1:"), std::string::npos);

  // Unset, the home folder stands in.
  wintest::EnvVar unset(L"LOCALAPPDATA", std::nullopt);
  wintest::EnvVar profile(L"USERPROFILE", local.wstring());
  EXPECT_EQ(platform::local_app_data_dir(), local);
}

// LockFileEx: one holder at a time per user data folder; the lock goes with its holder.
TEST(WindowsFiles, InstanceLockIsExclusiveUntilReleased) {
  wintest::TempDir dir;
  const fs::path folder = dir.path() / L"\u03a9 CorvathLumora";
  using app::InstanceLock;
  {
    InstanceLock first = InstanceLock::acquire(folder);
    ASSERT_EQ(first.outcome(), InstanceLock::Outcome::acquired) << first.error();
    InstanceLock second = InstanceLock::acquire(folder);
    EXPECT_EQ(second.outcome(), InstanceLock::Outcome::already_running) << second.error();
  }
  InstanceLock again = InstanceLock::acquire(folder);
  EXPECT_EQ(again.outcome(), InstanceLock::Outcome::acquired) << again.error();
  EXPECT_TRUE(fs::exists(folder / app::INSTANCE_LOCK_FILE_NAME));
}

}  // namespace
}  // namespace corvath
