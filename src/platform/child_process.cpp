#include "platform/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/user_paths.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace corvath::platform {

bool ChildLaunchError::not_found() const {
  return code() == std::errc::no_such_file_or_directory || code() == std::errc::not_a_directory;
}

// ---------------------------------------------------------------------------------------------
// LineSplitter

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& out) {
  for (char c : bytes) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the LF of a CR LF pair
    }
    if (c == '\n' || c == '\r') {
      out.push_back(std::move(partial_));
      partial_.clear();
      after_cr_ = (c == '\r');
    } else {
      partial_.push_back(c);
    }
  }
}

std::optional<std::string> LineSplitter::finish() {
  after_cr_ = false;
  if (partial_.empty()) return std::nullopt;
  std::string rest = std::move(partial_);
  partial_.clear();
  return rest;
}

// ---------------------------------------------------------------------------------------------
// Waiting, shared by both platforms

std::optional<int> ChildProcess::wait_for(Clock::duration timeout, Clock& clock) {
  const auto deadline = clock.steady_now() + timeout;
  // Short steps at first so a child that ends quickly is noticed quickly.
  Clock::duration step = std::chrono::milliseconds{1};
  for (;;) {
    if (auto status = try_wait()) return status;
    const auto now = clock.steady_now();
    if (now >= deadline) return std::nullopt;
    clock.sleep_for(std::min<Clock::duration>(step, deadline - now));
    step = std::min<Clock::duration>(step * 2, std::chrono::milliseconds{20});
  }
}

std::optional<std::string> ChildProcess::read_line() {
  std::lock_guard lock(read_mutex_);
  for (;;) {
    if (next_ready_ < ready_lines_.size()) {
      std::string line = std::move(ready_lines_[next_ready_++]);
      if (next_ready_ == ready_lines_.size()) {
        ready_lines_.clear();
        next_ready_ = 0;
      }
      return line;
    }
    if (output_ended_) return std::nullopt;
    std::string chunk;
    ReadResult r;
    // read_some takes the same mutex; do the read inline instead.
#ifdef _WIN32
    char buf[4096];
    DWORD got = 0;
    if (read_handle_ && ReadFile(read_handle_, buf, sizeof buf, &got, nullptr) && got > 0) {
      chunk.assign(buf, got);
      r = ReadResult::Data;
    } else {
      r = ReadResult::End;
    }
#else
    char buf[4096];
    ssize_t got;
    do {
      got = read_fd_ >= 0 ? ::read(read_fd_, buf, sizeof buf) : 0;
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
      chunk.assign(buf, static_cast<std::size_t>(got));
      r = ReadResult::Data;
    } else {
      r = ReadResult::End;
    }
#endif
    if (r == ReadResult::Data) {
      splitter_.feed(chunk, ready_lines_);
    } else {
      output_ended_ = true;
      if (auto rest = splitter_.finish()) ready_lines_.push_back(std::move(*rest));
    }
  }
}

#ifndef _WIN32
// ---------------------------------------------------------------------------------------------
// POSIX

namespace {

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

std::vector<std::string> build_environment(const ChildOptions& o) {
  std::map<std::string, std::string> env;
  std::vector<std::string> order;  // keep the parent's order for variables we leave alone
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(entry.substr(0, eq));
    if (env.emplace(name, std::string(entry.substr(eq + 1))).second) order.push_back(name);
  }
  for (const auto& name : o.env_unset) env.erase(name);
  for (const auto& [name, value] : o.env_set) {
    if (!env.count(name)) order.push_back(name);
    env[name] = value;
  }
  std::vector<std::string> out;
  for (const auto& name : order) {
    auto it = env.find(name);
    if (it != env.end()) out.push_back(name + "=" + it->second);
  }
  return out;
}

void check(int rc, const char* what) {
  if (rc != 0) throw ChildLaunchError(std::error_code(rc, std::generic_category()), what);
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& o) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw ChildLaunchError(std::error_code(errno, std::generic_category()), "cannot create pipe");
  }
  struct PipeGuard {
    int* fds;
    ~PipeGuard() {
      if (fds[0] >= 0) ::close(fds[0]);
      if (fds[1] >= 0) ::close(fds[1]);
    }
  } guard{fds};

  SpawnActions fa;
  check(posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0), "spawn setup");
  check(posix_spawn_file_actions_adddup2(&fa.actions, fds[1], 1), "spawn setup");
  if (o.stderr_mode == StderrMode::ToOutput) {
    check(posix_spawn_file_actions_adddup2(&fa.actions, fds[1], 2), "spawn setup");
  } else {
    check(posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0), "spawn setup");
  }
  // Whatever another thread opened without close-on-exec stays out of the child.
  check(posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3), "spawn setup");
  const std::string wd = o.working_dir.string();
  if (!wd.empty()) check(posix_spawn_file_actions_addchdir_np(&fa.actions, wd.c_str()), "spawn setup");

  SpawnAttr sa;
  // The child starts with default signal handling and no blocked signals, whatever this process
  // has set up (a test runner or a library may block SIGTERM in its threads).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string program = o.program.string();
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = build_environment(o);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const bool search = program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data())
                  : posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) {
    throw ChildLaunchError(std::error_code(rc, std::generic_category()),
                           "cannot start " + program);
  }
  pid_ = pid;
  read_fd_ = fds[0];
  fds[0] = -1;  // kept; the write end closes with the guard
}

ChildProcess::~ChildProcess() {
  close_output();
  std::lock_guard lock(mutex_);
  if (reaped_ || pid_ <= 0) return;
  int status = 0;
  pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  if (r == static_cast<pid_t>(pid_) || (r < 0 && errno == ECHILD)) return;
  // Still running: nobody wants it any more. Kill it and let a helper thread collect it, so the
  // destructor never blocks and no zombie stays behind.
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  const pid_t p = static_cast<pid_t>(pid_);
  std::thread([p] {
    int st = 0;
    while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool ChildProcess::terminate() {
  std::lock_guard lock(mutex_);
  if (reaped_ || pid_ <= 0) return false;
  return ::kill(static_cast<pid_t>(pid_), SIGTERM) == 0;
}

bool ChildProcess::kill() {
  std::lock_guard lock(mutex_);
  if (reaped_ || pid_ <= 0) return false;
  return ::kill(static_cast<pid_t>(pid_), SIGKILL) == 0;
}

std::optional<int> ChildProcess::try_wait() {
  std::lock_guard lock(mutex_);
  if (reaped_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) {
    // ECHILD: someone else reaped it (or SIGCHLD is ignored). Treat as ended, status unknown.
    reaped_ = true;
    exit_status_ = -1;
    return exit_status_;
  }
  reaped_ = true;
  if (WIFEXITED(status)) {
    exit_status_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit_status_ = -WTERMSIG(status);
  } else {
    exit_status_ = -1;
  }
  return exit_status_;
}

ChildProcess::ReadResult ChildProcess::read_some(std::string& out, std::chrono::milliseconds timeout) {
  std::lock_guard lock(read_mutex_);
  if (output_ended_ || read_fd_ < 0) return ReadResult::End;
  pollfd p{read_fd_, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, timeout.count())));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    output_ended_ = true;
    return ReadResult::End;
  }
  if (n == 0) return ReadResult::Timeout;
  char buf[8192];
  ssize_t got;
  do {
    got = ::read(read_fd_, buf, sizeof buf);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    output_ended_ = true;
    return ReadResult::End;
  }
  out.append(buf, static_cast<std::size_t>(got));
  return ReadResult::Data;
}

void ChildProcess::close_output() {
  std::lock_guard lock(read_mutex_);
  if (read_fd_ >= 0) {
    ::close(read_fd_);
    read_fd_ = -1;
  }
  output_ended_ = true;
}

#else
// ---------------------------------------------------------------------------------------------
// Windows (CreateProcessW with CREATE_NO_WINDOW; terminate is TerminateProcess)

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Quotes one argument the way the C runtime's command-line parser splits it again.
void append_quoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
    } else {
      cmd.append(backslashes, L'\\');
    }
    cmd += *it;
  }
  cmd += L'"';
}

std::error_code last_error() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }

bool is_not_found(const std::error_code& ec) {
  return ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND ||
         ec.value() == ERROR_DIRECTORY;
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& o) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) throw ChildLaunchError(last_error(), "cannot create pipe");
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  HANDLE err = wr;
  HANDLE nul_err = nullptr;
  if (o.stderr_mode == StderrMode::Discard) {
    nul_err = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    err = nul_err;
  }

  std::wstring cmd;
  append_quoted(cmd, o.program.wstring());
  for (const auto& a : o.args) {
    cmd += L' ';
    append_quoted(cmd, widen(a));
  }

  // Environment block: the parent's, with the changes applied, sorted as Windows expects.
  std::map<std::wstring, std::wstring> env;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring entry(p);
      auto eq = entry.find(L'=', 1);
      if (eq == std::wstring::npos) continue;
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& n : o.env_unset) env.erase(widen(n));
  for (const auto& [n, v] : o.env_set) env[widen(n)] = widen(v);
  std::wstring env_block;
  for (const auto& [n, v] : env) {
    env_block += n + L"=" + v;
    env_block += L'\0';
  }
  env_block += L'\0';

  HANDLE inherit[3] = {nul_in, wr, err};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  // Only these handles are inherited, so nothing else of ours leaks into the child.
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                            (err == wr ? 2 : 3) * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul_in;
  si.StartupInfo.hStdOutput = wr;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  std::wstring wd = o.working_dir.wstring();
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                           env_block.data(), wd.empty() ? nullptr : wd.c_str(), &si.StartupInfo, &pi);
  std::error_code ec = ok ? std::error_code{} : last_error();
  DeleteProcThreadAttributeList(attrs);
  CloseHandle(wr);
  if (nul_in != INVALID_HANDLE_VALUE) CloseHandle(nul_in);
  if (nul_err && nul_err != INVALID_HANDLE_VALUE) CloseHandle(nul_err);
  if (!ok) {
    CloseHandle(rd);
    if (is_not_found(ec)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    throw ChildLaunchError(ec, "cannot start " + path_to_utf8(o.program));
  }
  CloseHandle(pi.hThread);
  process_handle_ = pi.hProcess;
  read_handle_ = rd;
  pid_ = static_cast<std::int64_t>(pi.dwProcessId);
}

ChildProcess::~ChildProcess() {
  close_output();
  std::lock_guard lock(mutex_);
  if (!process_handle_) return;
  if (!reaped_ && WaitForSingleObject(process_handle_, 0) == WAIT_TIMEOUT) TerminateProcess(process_handle_, 1);
  CloseHandle(process_handle_);
  process_handle_ = nullptr;
}

bool ChildProcess::terminate() {
  std::lock_guard lock(mutex_);
  if (reaped_ || !process_handle_) return false;
  return TerminateProcess(process_handle_, 1) != 0;
}

bool ChildProcess::kill() { return terminate(); }

std::optional<int> ChildProcess::try_wait() {
  std::lock_guard lock(mutex_);
  if (reaped_) return exit_status_;
  if (!process_handle_) return std::nullopt;
  if (WaitForSingleObject(process_handle_, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_handle_, &code);
  reaped_ = true;
  exit_status_ = static_cast<int>(code);
  return exit_status_;
}

ChildProcess::ReadResult ChildProcess::read_some(std::string& out, std::chrono::milliseconds timeout) {
  std::lock_guard lock(read_mutex_);
  if (output_ended_ || !read_handle_) return ReadResult::End;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(read_handle_, nullptr, 0, nullptr, &avail, nullptr)) {
      output_ended_ = true;
      return ReadResult::End;
    }
    if (avail > 0) {
      std::string buf(std::min<DWORD>(avail, 8192), '\0');
      DWORD got = 0;
      if (!ReadFile(read_handle_, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) || got == 0) {
        output_ended_ = true;
        return ReadResult::End;
      }
      out.append(buf.data(), got);
      return ReadResult::Data;
    }
    if (std::chrono::steady_clock::now() >= deadline) return ReadResult::Timeout;
    Sleep(5);
  }
}

void ChildProcess::close_output() {
  std::lock_guard lock(read_mutex_);
  if (read_handle_) {
    CloseHandle(read_handle_);
    read_handle_ = nullptr;
  }
  output_ended_ = true;
}

#endif

}  // namespace corvath::platform
