#pragma once
// A child process started from an argument list (never through a shell), with its own working
// directory and environment, and its output read through one pipe. On Windows the child gets no
// console window.
//
// The child never outlives the program: on Linux it is forked with PR_SET_PDEATHSIG (SIGKILL) in
// a process group of its own; on Windows it runs in a job object of its own that kills it when
// the last handle closes. terminate()/kill() end that whole group or job, and once the child has
// ended, whatever it left running in its group or job is ended too.
//
// Thread use: one thread may read the output while another terminates, waits for or kills the
// child. The process id is never signalled after the child has been reaped, so a recycled id can
// never be hit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/clock.hpp"

namespace corvath::platform {

// Where the child's standard error goes.
enum class StderrMode {
  ToOutput,  // joined to standard output, one pipe for both
  Discard,   // to the null device
};

struct ChildOptions {
  std::filesystem::path program;   // full path; a bare name is searched on PATH
  std::vector<std::string> args;   // arguments after the program name
  std::filesystem::path working_dir;  // empty: the parent's
  // Variables set (or replaced) on top of a copy of the parent's environment.
  std::map<std::string, std::string> env_set;
  std::vector<std::string> env_unset;
  StderrMode stderr_mode = StderrMode::ToOutput;
};

// A launch the operating system refused. code() carries the system's reason (for example
// std::errc::no_such_file_or_directory when the program or the working directory is missing).
class ChildLaunchError : public std::system_error {
 public:
  ChildLaunchError(std::error_code code, const std::string& what) : std::system_error(code, what) {}
  bool not_found() const;  // a missing file or folder
};

// Splits a byte stream into lines ending at LF, CR LF or CR. A CR at the end of one chunk and an
// LF at the start of the next still make one line break.
//
// A line is never held longer than the limit: a child printing without end (a dump, binary noise)
// gives its first `max_line_bytes` bytes as a line, then LINE_CUT_MARK as a line of its own, and
// the rest of that line is dropped up to its line break, so memory stays flat.
class LineSplitter {
 public:
  static constexpr std::size_t DEFAULT_MAX_LINE_BYTES = std::size_t{1} << 20;  // 1 MiB
  static constexpr std::string_view LINE_CUT_MARK = "✂ [line longer than 1 MiB: the rest of it was dropped]";

  explicit LineSplitter(std::size_t max_line_bytes = DEFAULT_MAX_LINE_BYTES) : max_line_(max_line_bytes) {}
  // Appends bytes; complete lines (without their line break) are added to `out`.
  void feed(std::string_view bytes, std::vector<std::string>& out);
  // The unterminated rest at the end of the stream, if any.
  std::optional<std::string> finish();

 private:
  std::size_t max_line_;
  std::string partial_;
  bool after_cr_ = false;
  bool dropping_ = false;  // inside the rest of a line that was cut
};

class ChildProcess {
 public:
  // Starts the child. Throws ChildLaunchError when the system refuses.
  explicit ChildProcess(const ChildOptions& options);
  // A child still running is killed; one that ended is reaped. Never blocks.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::int64_t pid() const { return pid_; }

  // Asks the child to end (SIGTERM; TerminateProcess on Windows). False when the request could not
  // be delivered (the child is already reaped, or the system refused).
  bool terminate();
  // Ends the child at once (SIGKILL). False as for terminate().
  bool kill();

  // Exit status once the child has ended: the exit code, or minus the signal number for a child
  // ended by a signal. Does not block.
  std::optional<int> try_wait();
  // Waits at most `timeout` on `clock` for the child to end.
  std::optional<int> wait_for(Clock::duration timeout, Clock& clock);
  std::optional<int> wait_for(Clock::duration timeout) { return wait_for(timeout, *system_clock()); }

  // Reads the next line of output (without its line break), blocking until one is complete.
  // nullopt once the output has ended (the child exited or closed it) or reading failed.
  std::optional<std::string> read_line();

  enum class ReadResult { Data, Timeout, End };
  // Appends what output is available within `timeout` (real time, zero for a poll) to `out`.
  ReadResult read_some(std::string& out, std::chrono::milliseconds timeout);

  // Closes this side of the output pipe (a child that writes more then gets a broken pipe). Call it
  // on the reading thread (or when no read is in progress): it waits for a blocked read_line.
  void close_output();

 private:
  std::int64_t pid_ = -1;
  std::mutex mutex_;  // guards the reaped state and exit status
  bool reaped_ = false;
  int exit_status_ = 0;
#ifdef _WIN32
  void* process_handle_ = nullptr;
  void* read_handle_ = nullptr;
  void* job_handle_ = nullptr;
#else
  int read_fd_ = -1;
  bool signal_group(int sig);
#endif
  std::mutex read_mutex_;  // one reader at a time
  LineSplitter splitter_;
  std::vector<std::string> ready_lines_;
  std::size_t next_ready_ = 0;
  bool output_ended_ = false;
};

// When the process `pid` started, as a number that only compares (Linux: clock ticks after boot,
// from /proc; Windows: its creation time). nullopt when there is no such process. A pid recorded
// with its start time names one process: a later process that reuses the id has another time.
std::optional<std::uint64_t> process_start_time(std::int64_t pid);

// Ends the process `pid` (SIGKILL to it and its process group; TerminateProcess on Windows) when it
// is still the one that started at `start_time`. True when it was ended.
bool end_process_if_same(std::int64_t pid, std::uint64_t start_time);

}  // namespace corvath::platform
