#pragma once
// A private X11 desktop with the real WSJT-X (or JTDX) on it, for the integration tests and the
// benchmark:
// a fresh XDG_RUNTIME_DIR (0700), HOME and TMPDIR, Xvfb on a display it picks itself
// (-displayfd), a session D-Bus, openbox, then wsjtx with accessibility on, a null sound device and
// a WSJT-X.ini that points its UDP server at `udp_port` and skips the splash, and then the
// accessibility bus launcher (with DISPLAY) and its registry.
//
// The order matters: WSJT-X 2.6.1 (Qt 5) joins the accessibility bus when it sees the bus appear
// on the session bus; started while the bus is already there it connects but never registers its
// application (0 of 8 tries here, against 4 of 4 with the bus started 0.5 s after it).
//
// Everything it starts is ended by process id (WSJT-X first through the protocol's Close message,
// since a terminated WSJT-X leaves jt9 behind), never by name, and the folder is removed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/udp_socket.hpp"

namespace corvath::testing {

// Polls `condition` (every 5 ms, real time) until it holds or `limit` has passed; true when it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// The FT8 program on the desktop. WSJT-X and JTDX read their settings from ~/.config/<name>.ini
// with the same keys; MSHV reads its own beside its program (a copy of the test folder that
// tools/build-mshv.sh makes). All speak the same UDP protocol, each with its own client id.
enum class FT8Program { wsjtx, jtdx, mshv };

// The MSHV install folder made by tools/build-mshv.sh: CORVATH_MSHV_DIR, else the newest mshv-*
// folder of ${CORVATH_CACHE:-/var/cache/corvath-lumora}; nothing when there is no build.
std::optional<std::filesystem::path> mshv_install_dir();

class RealWsjtx {
 public:
  // The packages (programs) the bring-up needs, missing ones named; empty when all are there.
  static std::vector<std::string> missing_programs(FT8Program program = FT8Program::wsjtx);

  // Brings everything up; WSJT-X's UDP server is 127.0.0.1:`udp_port`. `with_accessibility` false
  // leaves the accessibility bus out (an X11-only desktop). On failure, ok() is false and error()
  // says which step failed; what was started is ended by the destructor.
  // `with_window_manager` false leaves openbox out (windows are then the root's children and the
  // keyboard goes by the input focus).
  explicit RealWsjtx(std::uint16_t udp_port, bool with_accessibility = true, bool with_window_manager = true,
                     FT8Program program = FT8Program::wsjtx);
  ~RealWsjtx();
  RealWsjtx(const RealWsjtx&) = delete;
  RealWsjtx& operator=(const RealWsjtx&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The environment a client of this desktop needs (DISPLAY, DBUS_SESSION_BUS_ADDRESS,
  // XDG_RUNTIME_DIR, HOME); apply() sets it in this process.
  const std::map<std::string, std::string>& env() const { return env_; }
  void apply_env() const;
  std::string display() const { return env_.at("DISPLAY"); }
  std::int64_t wsjtx_pid() const;
  // WSJT-X's UDP server port (free for the caller to bind).
  std::uint16_t udp_port() const { return udp_port_; }
  // WSJT-X's own UDP endpoint, learned from its first datagram.
  std::optional<platform::Ipv4Endpoint> wsjtx_endpoint() const { return wsjtx_endpoint_; }
  // Time of each step of the bring-up, in the order they ran.
  const std::vector<std::pair<std::string, std::chrono::milliseconds>>& step_times() const { return steps_; }

  // Where the FT8 program keeps its files: for MSHV the folder of its program (settings/, log/).
  std::filesystem::path program_dir() const { return program_dir_; }
  // Makes a WAV file of one FT8 transmission of `message` (ft8sim, at 1200 Hz and -10 dB) in this
  // desktop's folder; nothing when ft8sim fails.
  std::optional<std::filesystem::path> ft8_wav(const std::string& message, const std::string& name);
  // Plays a WAV file into the null sink MSHV receives from (paplay), waiting until it has played;
  // MSHV only.
  bool play_into_receiver(const std::filesystem::path& wav);
  // Saves a screenshot of the whole X display (ImageMagick's import) to `png`.
  bool screenshot(const std::filesystem::path& png);
  // Presses the left mouse button at a point of the screen (xdotool), a real X11 input event.
  bool mouse_click(int x, int y);

  // Types text into the focused control of the X display (xdotool type), e.g. the DX Call field.
  bool type_text(const std::string& text);
  // Presses a key combination (xdotool key, e.g. "alt+q") for the focused window.
  bool press_keys(const std::string& combination);
  // Ends WSJT-X through a Close message sent from 127.0.0.1:`udp_port` (the port must be free) and
  // waits for it; SIGTERM, then SIGKILL, and its leftover children by pid, when it does not go.
  // True when the Close message alone ended it. JTDX takes no notice of Close: it gets SIGTERM at
  // once (and false).
  bool close_wsjtx();
  // The processes still running whose command line names this desktop's data folder
  // (~/.local/share): the FT8 program's decoder, jt9 or jtdxjt9. As "pid command".
  std::vector<std::string> leftover_processes() const;

 private:
  bool step(const std::string& name, const std::function<bool()>& body);
  bool accessibility();
  bool start_wsjtx(bool jtdx);
  bool start_pulse();
  bool start_mshv();
  std::unique_ptr<platform::ChildProcess> spawn(const std::string& program, std::vector<std::string> args,
                                                std::map<std::string, std::string> extra = {});
  void end(std::unique_ptr<platform::ChildProcess>& child);

  std::uint16_t udp_port_;
  FT8Program program_ = FT8Program::wsjtx;
  std::filesystem::path root_;
  std::map<std::string, std::string> env_;
  std::string error_;
  std::string error_detail_;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> steps_;
  std::filesystem::path program_dir_;
  std::unique_ptr<platform::ChildProcess> xvfb_, dbus_, a11y_, wm_, pulse_, wsjtx_;
  std::optional<platform::Ipv4Endpoint> wsjtx_endpoint_;
};

}  // namespace corvath::testing
