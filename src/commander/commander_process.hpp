#pragma once
// Runs FT8Commander as a child process for the length of one run: every line it prints reaches
// `on_line` as it is printed, and `on_exit` says when the child ended on its own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "commander/contract.hpp"
#include "platform/clock.hpp"

namespace corvath::commander {

struct AppPaths;

// start() could not find the interpreter, FT8Commander's script, or the system reported a missing
// file or folder. what() is the text shown to the operator.
class CommanderNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where FT8Commander is and how long a stop may wait. The defaults are the program's own layout.
struct CommanderLaunch {
  std::filesystem::path python;         // the bundled interpreter
  std::filesystem::path commander_dir;  // the working copy; holds ft8ctrl.py, is the working folder
  platform::ClockPtr clock = platform::system_clock();
  std::chrono::milliseconds stop_timeout{3000};  // terminate, then kill after this long
  // Where the running child's pid and start time are kept, so the next start of the program can
  // end a child a crashed session left behind (empty: not kept). from_paths: in the user data folder.
  std::filesystem::path pid_file;
  // The UDP address and port FT8Commander listens on (port 0: not watched). A stop returns only
  // once the child has ended and, when the port was free before the child was launched, the port
  // can be bound again, waiting up to port_release_timeout on `clock`: a process that has ended
  // may not have let go of its port yet (a Windows process is torn down after TerminateProcess
  // returns; under wine the interpreter behind python.exe ends a moment after it), and the next
  // FT8Commander could not listen.
  std::string listen_host = std::string(FT8CMD_HOST);
  int listen_port = FT8CMD_UDP_PORT;
  std::chrono::milliseconds port_release_timeout{5000};

  static CommanderLaunch from_paths(const AppPaths& paths);
  std::filesystem::path script() const;  // commander_dir / ft8ctrl.py
};

// The default layout: app_paths() of this process.
CommanderLaunch default_commander_launch();

// Name of the pid file in the user data folder.
inline constexpr const char* COMMANDER_PID_FILE_NAME = "ft8commander.pid";

// At start-up: ends the FT8Commander a crashed session left running and removes the file. The
// file records the child and the program that started it, each with its start time, so a process
// that reused an id is left alone; while that program still runs, the child is its own and both
// the child and the file are left alone. (A record without its owner, from an older version, is
// acted on: the caller holds the one-copy lock.) The feed line to show when one was ended.
std::optional<std::string> end_leftover_commander(const std::filesystem::path& pid_file);

// At start-up, before the user data folder is provisioned: end_leftover_commander, and the
// temporary files of writes a kill interrupted removed from the user data folder and
// FT8Commander's working copy. Only when `folder_is_ours` (this process holds the one-copy lock
// on the folder); otherwise nothing is touched. The feed lines to show (warnings).
std::vector<std::string> recover_after_unclean_exit(const AppPaths& paths, bool folder_is_ours);

// The two operator-facing texts of a failed start.
std::string python_not_found_text(const std::filesystem::path& python);
std::string script_not_found_text(const std::filesystem::path& script);

// The feed line when the port of a stopped FT8Commander was still taken once the wait had passed.
std::string port_still_in_use_text(const std::string& host, int port, std::chrono::milliseconds waited);

// True when a UDP socket can bind `host`:`port` now (no other socket holds it). The probe asks for
// the port exclusively, so on Windows a holder of the any-address counts too.
bool udp_port_free(const std::string& host, int port);

// What is known of a child that ended on its own, for the decision whether to start it again.
struct CommanderEnd {
  std::optional<int> exit_status;         // exit code, or minus the signal; empty when not known
  bool reached_running = false;           // it printed its running line ("ft8ctl running")
  std::optional<std::string> startup_error;  // the last error line it printed before that
  std::vector<std::string> last_lines;    // its last lines (up to LAST_LINES_KEPT), in order
};
inline constexpr std::size_t LAST_LINES_KEPT = 10;

// One line of the child's raw output as the application sees it: decoded (bytes that are not
// valid text become U+FFFD) and with trailing white space removed; leading blanks stay.
std::string clean_output_line(std::string_view raw);

class CommanderProcess {
 public:
  using LineCallback = std::function<void(const std::string& line)>;
  using ExitCallback = std::function<void()>;

  // Stores the callbacks; nothing is started. Both are called on the reader thread, which holds
  // them. Lines the child printed before it ended still reach on_line after stop() has returned
  // (one may be FT8Commander's note of a contact it just logged), so what on_line uses must stay
  // alive without this object.
  CommanderProcess(LineCallback on_line, ExitCallback on_exit);
  CommanderProcess(LineCallback on_line, ExitCallback on_exit, CommanderLaunch launch);
  // Stops the child (as stop()).
  ~CommanderProcess();
  CommanderProcess(const CommanderProcess&) = delete;
  CommanderProcess& operator=(const CommanderProcess&) = delete;

  // Launches the interpreter with "-u" and the script, and the reader. Throws CommanderNotFound
  // (text for the operator) when the interpreter or the script is missing or the system reports a
  // missing file or folder; any other launch failure propagates as std::system_error. Calling it
  // a second time throws std::logic_error: one object serves one child.
  void start();

  // Ends the child: terminate, wait up to stop_timeout, then kill. Never throws; after it returns
  // on_exit is never called. Safe on an object never started, twice, and from inside on_exit.
  void stop();

  // True from a successful start() until stop().
  bool running() const;
  // Process id of the child, or -1.
  std::int64_t pid() const;
  // After stop(): true when the child's port was still taken when the wait for it ran out.
  bool port_left_in_use() const;
  // What the child printed and how it ended (complete once on_exit is called).
  CommanderEnd end_info() const;
  const CommanderLaunch& launch() const { return launch_; }

  // Shared with the reader thread; defined in the .cpp.
  struct State;

 private:
  std::shared_ptr<State> state_;
  CommanderLaunch launch_;
};

}  // namespace corvath::commander
