#include "commander/commander_process.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "commander/user_data.hpp"
#include "platform/child_process.hpp"
#include "platform/text.hpp"
#include "platform/udp_socket.hpp"
#include "platform/user_paths.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace corvath::commander {

namespace fs = std::filesystem;
using platform::ChildLaunchError;
using platform::ChildOptions;
using platform::ChildProcess;

// ---------------------------------------------------------------------------------------------
// Launch settings and texts

CommanderLaunch CommanderLaunch::from_paths(const AppPaths& paths) {
  CommanderLaunch l;
  l.python = paths.BUNDLED_PYTHON;
  l.commander_dir = paths.FT8_COMMANDER_DIR;
  l.pid_file = paths.USER_DATA_DIR / COMMANDER_PID_FILE_NAME;
  return l;
}

fs::path CommanderLaunch::script() const { return commander_dir / FT8_SCRIPT_NAME; }

CommanderLaunch default_commander_launch() { return CommanderLaunch::from_paths(app_paths()); }

// ---------------------------------------------------------------------------------------------
// The pid file

namespace {

std::int64_t own_pid() {
#ifdef _WIN32
  return static_cast<std::int64_t>(GetCurrentProcessId());
#else
  return static_cast<std::int64_t>(::getpid());
#endif
}

// "<child pid> <child start> <owner pid> <owner start>": the child and the program that owns it,
// each with its start time, so neither can be mistaken for a later process that reused the id.
std::string pid_record(std::int64_t pid) {
  const auto started = platform::process_start_time(pid);
  const std::int64_t owner = own_pid();
  const auto owner_started = platform::process_start_time(owner);
  if (!started || !owner_started) return {};
  return std::to_string(pid) + " " + std::to_string(*started) + " " + std::to_string(owner) + " " +
         std::to_string(*owner_started) + "\n";
}

void write_pid_file(const fs::path& file, const std::string& record) {
  if (file.empty() || record.empty()) return;
  (void)platform::write_file_atomically(file, record);  // best effort: only a crash recovery aid
}

// Removes the pid file when it still names this child (a restart may already have written the
// next child's).
void remove_pid_file(const fs::path& file, const std::string& record) {
  if (file.empty() || record.empty()) return;
  if (platform::read_file_bytes(file) != record) return;
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace

namespace {

struct PidRecord {
  bool valid = false;
  std::int64_t pid = 0;
  std::uint64_t started = 0;
  bool has_owner = false;
  std::int64_t owner = 0;
  std::uint64_t owner_started = 0;
  // The program that started the child still runs (a copy that could not take the one-copy lock,
  // or this very process): the child is its, and so is the record.
  bool owner_running() const {
    return has_owner && platform::process_start_time(owner) == std::optional<std::uint64_t>(owner_started);
  }
};

// "<pid> <start>" and, when the record names its owner, " <owner pid> <owner start>".
PidRecord parse_pid_record(const std::string& text) {
  PidRecord r;
  const char* p = text.data();
  const char* end = p + text.size();
  auto r1 = std::from_chars(p, end, r.pid);
  if (r1.ec != std::errc{} || r1.ptr == end || *r1.ptr != ' ' || r.pid <= 0) return r;
  auto r2 = std::from_chars(r1.ptr + 1, end, r.started);
  if (r2.ec != std::errc{}) return r;
  if (r2.ptr == end || *r2.ptr != ' ') {
    r.valid = true;  // written by a version that did not record the owner
    return r;
  }
  auto r3 = std::from_chars(r2.ptr + 1, end, r.owner);
  if (r3.ec != std::errc{} || r3.ptr == end || *r3.ptr != ' ' || r.owner <= 0) return r;
  auto r4 = std::from_chars(r3.ptr + 1, end, r.owner_started);
  if (r4.ec != std::errc{}) return r;
  r.valid = r.has_owner = true;
  return r;
}

std::optional<PidRecord> read_pid_record(const fs::path& pid_file) {
  if (pid_file.empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(pid_file, ec))) return std::nullopt;
  const auto text = platform::read_file_bytes(pid_file);
  if (!text) return std::nullopt;
  return parse_pid_record(*text);
}

}  // namespace

std::optional<std::string> end_leftover_commander(const fs::path& pid_file) {
  const auto record = read_pid_record(pid_file);
  if (!record || record->owner_running()) return std::nullopt;
  std::error_code ec;
  fs::remove(pid_file, ec);
  if (!record->valid) return std::nullopt;
  if (!platform::end_process_if_same(record->pid, record->started)) return std::nullopt;
  return "⚠ Ended an FT8 engine left running by an earlier session (pid " + std::to_string(record->pid) + ")";
}

std::vector<std::string> recover_after_unclean_exit(const AppPaths& paths, bool folder_is_ours) {
  // Without the one-copy lock another copy may be running on this folder; with it, a copy that
  // runs without the lock may still own the recorded FT8Commander. Either way its child and the
  // files it is writing right now are not leftovers.
  if (!folder_is_ours) return {};
  const fs::path pid_file = paths.USER_DATA_DIR / COMMANDER_PID_FILE_NAME;
  if (const auto record = read_pid_record(pid_file); record && record->owner_running()) return {};
  std::vector<std::string> lines;
  if (auto line = end_leftover_commander(pid_file)) lines.push_back(*line);
  for (const fs::path& folder : {paths.USER_DATA_DIR, paths.FT8_COMMANDER_DIR}) platform::remove_interrupted_writes(folder);
  return lines;
}

std::string python_not_found_text(const fs::path& python) {
  return "Bundled Python not found:\n" + platform::path_to_utf8(python) +
         "\n\nThe installer may be corrupted. Please reinstall Corvath Lumora.";
}

std::string script_not_found_text(const fs::path& script) {
  return "FT8 engine not found at:\n" + platform::path_to_utf8(script) +
         "\n\nFirst-run setup may have failed. Please reinstall Corvath Lumora.";
}

std::string port_still_in_use_text(const std::string& host, int port, std::chrono::milliseconds waited) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  return "⚠ FT8 engine port " + host + ":" + std::to_string(port) + " was still in use " + std::to_string(seconds) +
         " s after the old FT8 engine ended — the new one may not be able to listen (another program may hold "
         "the port)";
}

bool udp_port_free(const std::string& host, int port) {
  if (port <= 0 || port > 65535) return true;
  platform::UdpSocket probe;
  platform::SocketError err;
  if (!probe.open(err)) return false;
  (void)probe.set_exclusive_address(err);
  return probe.bind(host, static_cast<std::uint16_t>(port), err);
}

// ---------------------------------------------------------------------------------------------
// Output decoding

namespace {

#ifndef _WIN32
// The child writes UTF-8 (Python does so on a UTF-8 locale and, since 3.7, in the C locale too).
// Every ill-formed sequence becomes one U+FFFD per maximal invalid subpart, as Python's
// errors="replace" does.
std::string decode_output(std::string_view in) { return platform::utf8_with_replacement(in); }
#else
// On Windows the child writes to a pipe in the ANSI code page.
std::string decode_output(std::string_view in) {
  if (in.empty()) return {};
  int wn = MultiByteToWideChar(CP_ACP, 0, in.data(), static_cast<int>(in.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(wn), L'\0');
  MultiByteToWideChar(CP_ACP, 0, in.data(), static_cast<int>(in.size()), w.data(), wn);
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), wn, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), wn, out.data(), n, nullptr, nullptr);
  return out;
}
#endif

// Length in bytes of the white-space character that ends `s`, or 0. White space as Python's
// str.isspace: ASCII blanks and controls 0x09-0x0D, 0x1C-0x1F, and the Unicode spaces.
std::size_t trailing_space_length(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char last = static_cast<unsigned char>(s.back());
  if (last < 0x80) {
    return (last == ' ' || (last >= 0x09 && last <= 0x0D) || (last >= 0x1C && last <= 0x1F)) ? 1 : 0;
  }
  // Find the start of the last UTF-8 sequence (the text is valid UTF-8 here).
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
  std::string_view tail = s.substr(start);
  static constexpr std::string_view spaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (auto sp : spaces) {
    if (tail == sp) return tail.size();
  }
  return 0;
}

}  // namespace

std::string clean_output_line(std::string_view raw) {
  std::string line = decode_output(raw);
  while (std::size_t n = trailing_space_length(line)) line.resize(line.size() - n);
  return line;
}

// ---------------------------------------------------------------------------------------------
// The supervisor

struct CommanderProcess::State {
  LineCallback on_line;
  ExitCallback on_exit;

  mutable std::mutex mutex;
  std::condition_variable exit_done;
  bool started = false;
  bool running = false;
  bool exit_in_progress = false;  // the reader is inside on_exit
  std::thread::id exit_thread;
  std::shared_ptr<ChildProcess> child;
  std::int64_t pid = -1;
  std::filesystem::path pid_file;
  std::string pid_record;  // what this child wrote into pid_file
  bool watch_port = false;  // the port was free at the launch, so the child's end must free it
  bool port_left_in_use = false;
  // What the child printed, for the decision after an end of its own.
  std::deque<std::string> last_lines;
  bool reached_running = false;
  std::optional<std::string> startup_error;
  std::optional<int> exit_status;
};

namespace {

void reader_loop(std::shared_ptr<CommanderProcess::State> state, std::shared_ptr<ChildProcess> child);

}  // namespace

CommanderProcess::CommanderProcess(LineCallback on_line, ExitCallback on_exit)
    : CommanderProcess(std::move(on_line), std::move(on_exit), default_commander_launch()) {}

CommanderProcess::CommanderProcess(LineCallback on_line, ExitCallback on_exit, CommanderLaunch launch)
    : state_(std::make_shared<State>()), launch_(std::move(launch)) {
  state_->on_line = std::move(on_line);
  state_->on_exit = std::move(on_exit);
  if (!launch_.clock) launch_.clock = platform::system_clock();
}

CommanderProcess::~CommanderProcess() { stop(); }

bool CommanderProcess::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

std::int64_t CommanderProcess::pid() const {
  std::lock_guard lock(state_->mutex);
  return state_->pid;
}

bool CommanderProcess::port_left_in_use() const {
  std::lock_guard lock(state_->mutex);
  return state_->port_left_in_use;
}

CommanderEnd CommanderProcess::end_info() const {
  std::lock_guard lock(state_->mutex);
  CommanderEnd e;
  e.exit_status = state_->exit_status;
  e.reached_running = state_->reached_running;
  e.startup_error = state_->startup_error;
  e.last_lines.assign(state_->last_lines.begin(), state_->last_lines.end());
  return e;
}

void CommanderProcess::start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started) throw std::logic_error("CommanderProcess::start called twice");
  }
  std::error_code ec;
  if (!fs::exists(launch_.python, ec)) throw CommanderNotFound(python_not_found_text(launch_.python));
  const fs::path script = launch_.script();
  if (!fs::exists(script, ec)) throw CommanderNotFound(script_not_found_text(script));

  ChildOptions o;
  o.program = launch_.python;
  o.args = {"-u", platform::path_to_utf8(script)};
  o.working_dir = launch_.commander_dir;
  o.env_set = {{"PYTHONPATH", platform::path_to_utf8(launch_.commander_dir)}, {"PYTHONUNBUFFERED", "1"}};
  o.stderr_mode = platform::StderrMode::ToOutput;

  // Whether the port is ours to wait for at the stop: one that another program holds already is
  // not freed by this child's end.
  const bool watch_port = launch_.listen_port > 0 && udp_port_free(launch_.listen_host, launch_.listen_port);

  std::shared_ptr<ChildProcess> child;
  try {
    child = std::make_shared<ChildProcess>(o);
  } catch (const ChildLaunchError& e) {
    if (e.not_found()) throw CommanderNotFound(e.what());
    throw;
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->started = true;
    state_->running = true;
    state_->child = child;
    state_->pid = child->pid();
    state_->pid_file = launch_.pid_file;
    state_->pid_record = pid_record(child->pid());
    state_->watch_port = watch_port;
    write_pid_file(state_->pid_file, state_->pid_record);
  }
  // Detached: the thread holds the state and the child itself, so it outlives this object safely
  // and never keeps the program from exiting.
  std::thread(reader_loop, state_, child).detach();
}

void CommanderProcess::stop() {
  std::shared_ptr<ChildProcess> child;
  auto& clock = *launch_.clock;
  const auto deadline = clock.steady_now() + launch_.stop_timeout;
  {
    std::unique_lock lock(state_->mutex);
    // From here on the reader reports no end: a requested stop is not an unexpected exit.
    state_->running = false;
    child = std::move(state_->child);
    state_->child.reset();
    // If the reader is already inside on_exit on another thread, let it finish so that nothing
    // of on_exit runs after stop() has returned. Bounded, so a receiver that blocks on the
    // caller's thread cannot freeze the stop.
    if (state_->exit_in_progress && state_->exit_thread != std::this_thread::get_id()) {
      state_->exit_done.wait_for(lock, launch_.stop_timeout, [&] { return !state_->exit_in_progress; });
    }
  }
  if (!child) return;
  try {
    std::optional<int> status = child->try_wait();
    if (!status && child->terminate()) {
      const auto now = clock.steady_now();
      status = child->wait_for(now < deadline ? deadline - now : platform::Clock::duration{0}, clock);
    }
    if (!status) {
      child->kill();
      // Usually gone at once; if not, the child object reaps it when the reader lets go of it.
      child->wait_for(std::chrono::milliseconds{200});
    }
  } catch (...) {
    // stop never fails
  }
  {
    std::lock_guard lock(state_->mutex);
    remove_pid_file(state_->pid_file, state_->pid_record);
  }
  // The child has ended (or its kill is issued): wait, bounded, until its port is free, so that
  // the FT8Commander started next can listen there.
  bool watch = false;
  {
    std::lock_guard lock(state_->mutex);
    watch = state_->watch_port;
  }
  if (!watch) return;
  constexpr std::chrono::milliseconds PORT_POLL{20};
  const auto port_deadline = clock.steady_now() + launch_.port_release_timeout;
  bool free_now = udp_port_free(launch_.listen_host, launch_.listen_port);
  while (!free_now) {
    const auto now = clock.steady_now();
    if (now >= port_deadline) break;
    clock.sleep_for(std::min<platform::Clock::duration>(PORT_POLL, port_deadline - now));
    free_now = udp_port_free(launch_.listen_host, launch_.listen_port);
  }
  std::lock_guard lock(state_->mutex);
  state_->port_left_in_use = !free_now;
}

namespace {

void report_end(const std::shared_ptr<CommanderProcess::State>& state) {
  {
    std::lock_guard lock(state->mutex);
    if (!state->running) return;
    remove_pid_file(state->pid_file, state->pid_record);
    state->exit_in_progress = true;
    state->exit_thread = std::this_thread::get_id();
  }
  try {
    if (state->on_exit) state->on_exit();
  } catch (...) {
  }
  {
    std::lock_guard lock(state->mutex);
    state->exit_in_progress = false;
  }
  state->exit_done.notify_all();
}

// How often the reader looks whether the child itself has ended while its output stays open (a
// process it started may hold the output), and how much output it still takes after that end.
constexpr std::chrono::milliseconds EXIT_POLL{250};
constexpr std::size_t OUTPUT_AFTER_END_BYTES = std::size_t{1} << 20;

// Keeps what the decision after an end of the child's own needs: its last lines, whether it got
// as far as listening, and the error it gave before that.
void note_line(CommanderProcess::State& state, const std::string& line) {
  const std::string_view seen = matched_part(line);
  std::lock_guard lock(state.mutex);
  state.last_lines.push_back(line);
  if (state.last_lines.size() > LAST_LINES_KEPT) state.last_lines.pop_front();
  if (state.reached_running) return;
  // The key by its text: windows.h defines ERROR as a macro.
  static const std::regex* running = log_pattern(log_keys::RUNNING);
  static const std::regex* error = log_pattern("error");
  if (running && std::regex_search(seen.begin(), seen.end(), *running))
    state.reached_running = true;
  else if (error && std::regex_search(seen.begin(), seen.end(), *error))
    state.startup_error = std::string(strip_line_prefix(line));
}

// Passes each line on; false when on_line failed (nobody reads any more).
bool deliver(const std::shared_ptr<CommanderProcess::State>& state, std::vector<std::string>& raw_lines) {
  for (const std::string& raw : raw_lines) {
    std::string line = clean_output_line(raw);
    if (line.empty()) continue;
    note_line(*state, line);
    try {
      if (state->on_line) state->on_line(line);
    } catch (...) {
      return false;
    }
  }
  raw_lines.clear();
  return true;
}

void reader_loop(std::shared_ptr<CommanderProcess::State> state, std::shared_ptr<ChildProcess> child) {
  platform::LineSplitter splitter;
  std::vector<std::string> lines;
  std::string chunk;
  bool child_ended = false;
  bool receiver_failed = false;
  std::size_t after_end = 0;
  for (;;) {
    chunk.clear();
    ChildProcess::ReadResult r = ChildProcess::ReadResult::End;
    try {
      r = child->read_some(chunk, child_ended ? std::chrono::milliseconds{0} : EXIT_POLL);
    } catch (...) {
    }
    if (r == ChildProcess::ReadResult::Data) {
      splitter.feed(chunk, lines);
      if (!deliver(state, lines)) {
        receiver_failed = true;
        break;
      }
      if (child_ended && (after_end += chunk.size()) >= OUTPUT_AFTER_END_BYTES) break;
      continue;
    }
    if (r == ChildProcess::ReadResult::End || child_ended) break;
    // Silence: has the child itself ended? Then take what is already written and stop reading.
    try {
      child_ended = child->try_wait().has_value();
    } catch (...) {
      child_ended = true;
    }
  }
  if (auto rest = splitter.finish(); rest && !receiver_failed) lines.push_back(std::move(*rest));
  if (!receiver_failed) (void)deliver(state, lines);
  // A child that goes on printing gets a broken pipe; a process holding the output is let go.
  child->close_output();
  // How it ended, when it is known within a moment (the output usually closes as it exits).
  std::optional<int> status;
  try {
    status = child->wait_for(std::chrono::milliseconds{500});
  } catch (...) {
  }
  {
    std::lock_guard lock(state->mutex);
    state->exit_status = status;
  }
  report_end(state);
}

}  // namespace

}  // namespace corvath::commander
