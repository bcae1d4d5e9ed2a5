#include "platform/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

#include "platform/user_paths.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the LF of a CR LF pair
    }
    if (c == '\n' || c == '\r') {
      if (dropping_)
        dropping_ = false;  // the cut line's end: it was given already
      else
        out.push_back(std::move(partial_));
      partial_.clear();
      after_cr_ = (c == '\r');
      continue;
    }
    // Take the run of ordinary bytes up to the next line break at once.
    const std::size_t end = std::min(bytes.find_first_of("\r\n", i), bytes.size());
    if (!dropping_) {
      const std::size_t room = max_line_ - partial_.size();
      const std::size_t take = std::min(room, end - i);
      partial_.append(bytes.substr(i, take));
      if (partial_.size() >= max_line_ && take < end - i) {
        out.push_back(std::move(partial_));
        out.emplace_back(LINE_CUT_MARK);
        partial_.clear();
        dropping_ = true;
      }
    }
    i = end - 1;
  }
}

std::optional<std::string> LineSplitter::finish() {
  after_cr_ = false;
  dropping_ = false;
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

// Every child is forked by this one thread, which lives as long as the process. The kernel's
// parent-death signal (PR_SET_PDEATHSIG) follows the thread that forked, not the process: a child
// forked by a run's short-lived thread would be killed when that thread ends.
class Launcher {
 public:
  static Launcher& instance() {
    // Never destroyed: its thread never ends. A process forked from this one has no copy of the
    // thread, so it makes its own.
    static std::mutex m;
    static Launcher* l = nullptr;
    static pid_t owner = -1;
    std::lock_guard lock(m);
    if (!l || owner != ::getpid()) {
      l = new Launcher();
      owner = ::getpid();
    }
    return *l;
  }
  // Runs `work` on the launcher thread and waits for it.
  void run(const std::function<void()>& work) {
    std::unique_lock lock(m_);
    const std::uint64_t ticket = ++posted_;
    jobs_.push_back(&work);
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_ >= ticket; });
  }

 private:
  Launcher() { std::thread([this] { loop(); }).detach(); }
  void loop() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      const std::function<void()>* work = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*work)();
      lock.lock();
      ++done_;
      cv_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<const std::function<void()>*> jobs_;
  std::uint64_t posted_ = 0, done_ = 0;
};

// The program's full path: as given when it holds a '/', else the first executable match on PATH.
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

// Closes every descriptor from `from` on except `keep` (async-signal-safe: for the forked child).
void close_descriptors_from(int from, int keep) {
  if (keep >= from) {
    if (keep > from && ::syscall(SYS_close_range, from, keep - 1, 0) != 0)
      for (int fd = from; fd < keep; ++fd) ::close(fd);
    from = keep + 1;
  }
  if (::syscall(SYS_close_range, from, ~0U, 0) != 0)
    for (int fd = from; fd < 65536; ++fd) ::close(fd);
}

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


}  // namespace

ChildProcess::ChildProcess(const ChildOptions& o) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw ChildLaunchError(std::error_code(errno, std::generic_category()), "cannot create pipe");
  }
  // The child reports a failed exec (its errno) through this pipe; a successful exec closes it.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw ChildLaunchError(std::error_code(e, std::generic_category()), "cannot create pipe");
  }
  struct PipeGuard {
    int* fds;
    ~PipeGuard() {
      if (fds[0] >= 0) ::close(fds[0]);
      if (fds[1] >= 0) ::close(fds[1]);
    }
  } guard{fds}, status_guard{status_pipe};

  // Everything the child needs is made here: after fork it may only make async-signal-safe calls.
  const std::string program = path_to_utf8(o.program);
  const std::string resolved = resolve_program(program);
  if (resolved.empty())
    throw ChildLaunchError(std::make_error_code(std::errc::no_such_file_or_directory), "cannot start " + program);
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
  const std::string wd = path_to_utf8(o.working_dir);
  const bool discard_stderr = o.stderr_mode == StderrMode::Discard;
  const pid_t parent = ::getpid();
  const int out_fd = fds[1], report_fd = status_pipe[1];

  pid_t pid = -1;
  int fork_errno = 0;
  Launcher::instance().run([&] {
    pid = ::fork();
    if (pid < 0) {
      fork_errno = errno;
      return;
    }
    if (pid > 0) return;
    // The child. Its own process group, so stopping it ends whatever it started as well.
    ::setpgid(0, 0);
    // Dies with the program however the program ends (a crash or kill -9 included).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the program ended before the line above
    // Default signal handling and no blocked signals, whatever this process has set up (a test
    // runner or a library may block SIGTERM in its threads).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in < 0 || ::dup2(null_in, 0) < 0 || ::dup2(out_fd, 1) < 0) err = errno;
    if (!err) {
      const int err_target = discard_stderr ? ::open("/dev/null", O_WRONLY) : out_fd;
      if (err_target < 0 || ::dup2(err_target, 2) < 0) err = errno;
    }
    if (!err && !wd.empty() && ::chdir(wd.c_str()) != 0) err = errno;
    if (!err) {
      // Whatever another thread opened without close-on-exec stays out of the child.
      close_descriptors_from(3, report_fd);
      ::execve(resolved.c_str(), argv.data(), envp.data());
      err = errno;
    }
    while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  });
  if (pid < 0) throw ChildLaunchError(std::error_code(fork_errno, std::generic_category()), "cannot start " + program);
  ::setpgid(pid, pid);  // also from this side, so the group exists before anyone signals it
  ::close(status_pipe[1]);
  status_pipe[1] = -1;
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    throw ChildLaunchError(std::error_code(child_errno, std::generic_category()), "cannot start " + program);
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
  // Still running: nobody wants it any more. Kill it and what it started, and let a helper thread
  // collect it, so the destructor never blocks and no zombie stays behind.
  signal_group(SIGKILL);
  const pid_t p = static_cast<pid_t>(pid_);
  std::thread([p] {
    int st = 0;
    while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The child leads its own process group: the signal reaches it and everything it started that
// stayed in the group. Called with mutex_ held and the child not yet reaped, so its id (and with
// it the group's) cannot have been reused.
bool ChildProcess::signal_group(int sig) {
  if (::kill(-static_cast<pid_t>(pid_), sig) == 0) return true;
  return ::kill(static_cast<pid_t>(pid_), sig) == 0;
}

bool ChildProcess::terminate() {
  std::lock_guard lock(mutex_);
  if (reaped_ || pid_ <= 0) return false;
  return signal_group(SIGTERM);
}

bool ChildProcess::kill() {
  std::lock_guard lock(mutex_);
  if (reaped_ || pid_ <= 0) return false;
  return signal_group(SIGKILL);
}

std::optional<int> ChildProcess::try_wait() {
  std::lock_guard lock(mutex_);
  if (reaped_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  // Has it ended? Asked without reaping it: while it is an unreaped zombie its id and its group's
  // stay reserved, so what it left running in its group (a grandchild holding the output open,
  // or the port) can still be ended safely before it is reaped.
  siginfo_t info{};
  int w;
  do {
    w = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (w < 0 && errno == EINTR);
  if (w == 0 && info.si_pid == 0) return std::nullopt;
  if (w == 0) ::kill(-static_cast<pid_t>(pid_), SIGKILL);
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
                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                               CREATE_SUSPENDED,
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
  // A job of its own that ends with its last handle: the child and whatever it starts die with
  // this program however it ends, and stop ends them all.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, pi.hProcess)) {
      CloseHandle(job);
      job = nullptr;
    }
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  job_handle_ = job;
  process_handle_ = pi.hProcess;
  read_handle_ = rd;
  pid_ = static_cast<std::int64_t>(pi.dwProcessId);
}

ChildProcess::~ChildProcess() {
  close_output();
  std::lock_guard lock(mutex_);
  if (!process_handle_) return;
  if (!reaped_ && WaitForSingleObject(process_handle_, 0) == WAIT_TIMEOUT) TerminateProcess(process_handle_, 1);
  if (job_handle_) CloseHandle(job_handle_);  // ends what is left in the job
  job_handle_ = nullptr;
  CloseHandle(process_handle_);
  process_handle_ = nullptr;
}

bool ChildProcess::terminate() {
  std::lock_guard lock(mutex_);
  if (reaped_ || !process_handle_) return false;
  if (job_handle_ && TerminateJobObject(job_handle_, 1)) return true;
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
  if (job_handle_) TerminateJobObject(job_handle_, 1);  // what it left running ends with it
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

// ---------------------------------------------------------------------------------------------
// Processes by id (a child left over from an earlier session)

#ifndef _WIN32
std::optional<std::uint64_t> process_start_time(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto stat = read_file_bytes("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so count fields from
  // the last ')'; the start time is field 22, the 20th after it.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      std::uint64_t t = 0;
      const auto [p, ec] = std::from_chars(rest.data(), rest.data() + end, t);
      if (ec != std::errc{} || p != rest.data() + end) return std::nullopt;
      return t;
    }
    if (field == 3 && rest.substr(0, end) == "Z") return std::nullopt;  // ended, not yet reaped
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

bool end_process_if_same(std::int64_t pid, std::uint64_t start_time) {
  if (process_start_time(pid) != start_time) return false;
  ::kill(-static_cast<pid_t>(pid), SIGKILL);  // it led its own group
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}
#else
namespace {
std::optional<std::uint64_t> creation_time(HANDLE h) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return std::nullopt;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}
}  // namespace

std::optional<std::uint64_t> process_start_time(std::int64_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return std::nullopt;
  std::optional<std::uint64_t> t;
  if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) t = creation_time(h);
  CloseHandle(h);
  return t;
}

bool end_process_if_same(std::int64_t pid, std::uint64_t start_time) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                         static_cast<DWORD>(pid));
  if (!h) return false;
  const bool same = WaitForSingleObject(h, 0) == WAIT_TIMEOUT && creation_time(h) == start_time;
  const bool ended = same && TerminateProcess(h, 1);
  CloseHandle(h);
  return ended;
}
#endif

}  // namespace corvath::platform
