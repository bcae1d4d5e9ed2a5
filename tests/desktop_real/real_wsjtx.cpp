#include "real_wsjtx.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dbus/dbus.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "support/udp_peer.hpp"
#include "support/wsjtx_messages.hpp"

namespace corvath::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

const char* const AT_SPI_BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher";

bool on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The processes whose parent is `pid`, and theirs, read from /proc.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out{};
  std::vector<pid_t> frontier{pid};
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // pid (comm) state ppid ...: the command may hold blanks and parentheses, so read after the last ')'.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent) {
        const pid_t child = static_cast<pid_t>(std::stol(name));
        out.push_back(child);
        frontier.push_back(child);
      }
    }
  }
  return out;
}

// First line of a child's output within `limit`.
std::optional<std::string> first_line(platform::ChildProcess& child, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (child.read_some(out, std::max(left, 1ms)) == platform::ChildProcess::ReadResult::End) break;
  }
  if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
  return std::nullopt;
}

// Asks the accessibility bus to start its registry (org.a11y.atspi.Registry) and waits for it.
bool start_registry(const std::string& address) {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
  if (!c) {
    dbus_error_free(&err);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  bool ok = dbus_bus_register(c, &err);
  if (ok) {
    DBusMessage* m = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "StartServiceByName");
    const char* name = "org.a11y.atspi.Registry";
    dbus_uint32_t flags = 0;
    dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_UINT32, &flags, DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, 5000, &err);
    dbus_message_unref(m);
    ok = reply != nullptr;
    if (reply) dbus_message_unref(reply);
  }
  dbus_error_free(&err);
  dbus_connection_close(c);
  dbus_connection_unref(c);
  return ok;
}

// Replaces the line `key=...` of an MSHV settings file with `key=value`; false when the file cannot
// be read or has no such line.
bool set_mshv_key(const fs::path& file, const std::string& key, const std::string& value) {
  std::ifstream in(file);
  if (!in) return false;
  std::stringstream out;
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) {
      line = key + "=" + value;
      found = true;
    }
    out << line << "\n";
  }
  in.close();
  if (!found) return false;
  std::ofstream(file, std::ios::trunc) << out.str();
  return true;
}

}  // namespace

std::optional<fs::path> mshv_install_dir() {
  auto usable = [](const fs::path& dir) {
    std::error_code ec;
    return fs::exists(dir / "test" / "MSHV_x86_64", ec) && fs::exists(dir / "test" / "settings" / "ms_settings", ec);
  };
  if (const char* dir = std::getenv("CORVATH_MSHV_DIR"); dir && *dir) {
    if (usable(dir)) return fs::path(dir);
    return std::nullopt;
  }
  const char* cache = std::getenv("CORVATH_CACHE");
  const fs::path root = cache && *cache ? fs::path(cache) : fs::path("/var/cache/corvath-lumora");
  std::optional<fs::path> newest;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("mshv-", 0) != 0 || name.ends_with(".new") || !usable(entry.path())) continue;
    if (!newest || name > newest->filename().string()) newest = entry.path();
  }
  return newest;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (!condition()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::string> RealWsjtx::missing_programs(FT8Program program) {
  const bool mshv = program == FT8Program::mshv;
  const char* const ft8 = program == FT8Program::jtdx ? "jtdx" : "wsjtx";
  std::vector<std::pair<const char*, const char*>> needed = {
      {"Xvfb", "xvfb"},     {"dbus-daemon", "dbus"},   {AT_SPI_BUS_LAUNCHER, "at-spi2-core"},
      {"openbox", "openbox"}, {"xdotool", "xdotool"},
      {"xprop", "x11-utils"}, {"dbus-send", "dbus"},
  };
  if (mshv) {
    needed.insert(needed.end(), {{"pulseaudio", "pulseaudio"},
                                 {"pactl", "pulseaudio-utils"},
                                 {"paplay", "pulseaudio-utils"},
                                 {"ft8sim", "wsjtx"},
                                 {"import", "imagemagick"}});
  } else {
    needed.emplace_back(ft8, ft8);
  }
  std::vector<std::string> missing;
  if (mshv && !mshv_install_dir()) {
    missing.push_back("MSHV (no build: CORVATH_MSHV_SRC=<checkout of github.com/LZ2HV/MSHV> tools/build-mshv.sh, or "
                      "CORVATH_MSHV_DIR=<its install folder>)");
  }
  for (const auto& [program, package] : needed) {
    if (!on_path(program)) missing.push_back(std::string(program) + " (package " + package + ")");
  }
  return missing;
}

RealWsjtx::RealWsjtx(std::uint16_t udp_port, bool with_accessibility, bool with_window_manager, FT8Program program)
    : udp_port_(udp_port), program_(program) {
  const bool jtdx = program == FT8Program::jtdx;
  const bool mshv = program == FT8Program::mshv;
  char tmpl[] = "/tmp/corvath-desktop-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "cannot create a temporary folder";
    return;
  }
  root_ = tmpl;
  const fs::path runtime = root_ / "runtime", home = root_ / "home", tmp = root_ / "tmp";
  fs::create_directories(runtime);
  fs::create_directories(home / ".config");
  fs::create_directories(tmp);
  chmod(runtime.c_str(), 0700);
  env_["XDG_RUNTIME_DIR"] = runtime.string();
  env_["HOME"] = home.string();
  env_["XDG_CONFIG_HOME"] = (home / ".config").string();
  env_["TMPDIR"] = tmp.string();

  step("Xvfb", [&] {
    // -displayfd 1: Xvfb picks a free display and writes its number to its output, our pipe.
    // -noreset: MSHV (Qt 5.15) finds the accessibility bus through the AT_SPI_BUS property of the
    // root window, which a server reset would clear.
    std::vector<std::string> args = {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    if (mshv) args.push_back("-noreset");
    xvfb_ = spawn("Xvfb", args);
    auto line = xvfb_ ? first_line(*xvfb_, 10s) : std::nullopt;
    if (!line || line->empty()) return false;
    env_["DISPLAY"] = ":" + *line;
    return true;
  }) &&
      step("session bus", [&] {
        dbus_ = spawn("dbus-daemon", {"--session", "--nofork", "--print-address=1",
                                      "--address=unix:path=" + (runtime / "bus").string()});
        auto line = dbus_ ? first_line(*dbus_, 10s) : std::nullopt;
        if (!line || line->empty()) return false;
        env_["DBUS_SESSION_BUS_ADDRESS"] = *line;
        return true;
      }) &&
      (!with_window_manager || step("openbox", [&] {
        wm_ = spawn("openbox", {"--sm-disable"});
        // Openbox is up once it has claimed the screen (its _NET_SUPPORTING_WM_CHECK on the root).
        return wm_ && wait_until(
                          [&] {
                            auto probe = spawn("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
                            if (!probe) return true;
                            std::string out;
                            while (probe->read_some(out, 500ms) == platform::ChildProcess::ReadResult::Data) {
                            }
                            probe->wait_for(2s);
                            return out.find("window id") != std::string::npos;
                          },
                          5s);
      })) &&
      (!mshv || !with_accessibility || accessibility()) && (!mshv || step("pulseaudio", [&] { return start_pulse(); })) &&
      step(mshv ? "mshv" : "wsjtx", [&] { return mshv ? start_mshv() : start_wsjtx(jtdx); }) &&
      (mshv || !with_accessibility || accessibility());
}

bool RealWsjtx::accessibility() {
  return step("accessibility bus", [&] {
    a11y_ = spawn(AT_SPI_BUS_LAUNCHER, {"--launch-immediately"});
    // The launcher answers on the session bus with the accessibility bus' address once it runs.
    std::string address;
    const bool up = a11y_ && wait_until(
                                 [&] {
                                   std::string out;
                                   auto probe = spawn("dbus-send", {"--session", "--dest=org.a11y.Bus",
                                                                    "--print-reply", "/org/a11y/bus",
                                                                    "org.a11y.Bus.GetAddress"});
                                   if (!probe) return false;
                                   while (probe->read_some(out, 500ms) ==
                                          platform::ChildProcess::ReadResult::Data) {
                                   }
                                   probe->wait_for(2s);
                                   const auto at = out.find("unix:");
                                   if (at == std::string::npos) return false;
                                   address = out.substr(at, out.find('"', at) - at);
                                   return true;
                                 },
                                 5s);
    // The registry is started on demand: it is started now, so the FT8 program is listed at once.
    if (!up || !start_registry(address)) return false;
    // Qt 5.15 (MSHV) looks for the bus in the root window's AT_SPI_BUS property when it starts,
    // which the launcher does not always set: set here, before the program starts.
    if (program_ == FT8Program::mshv) {
      auto set = spawn("xprop", {"-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS", address});
      if (!set || set->wait_for(5s) != 0) return false;
    }
    return true;
  });
}

bool RealWsjtx::start_wsjtx(bool jtdx) {
  const fs::path home = env_.at("HOME");
  std::ofstream(home / ".asoundrc") << "pcm.!default { type null }\nctl.!default { type null }\n";
  // JTDX reads the same keys from its own file, and shows no splash.
  std::ofstream(home / ".config" / (jtdx ? "JTDX.ini" : "WSJT-X.ini"))
      << "[Configuration]\nMyCall=K1ABC\nMyGrid=FN42\nUDPServer=127.0.0.1\nUDPServerPort=" << udp_port_
      << "\nAcceptUDPRequests=true\nPromptToLog=true\nSoundInName=default\nSoundOutName=default\n"
      << (jtdx ? "" : "\n[MultiSettings]\nSplash_v1.7=false\n");
  platform::UdpSocket listener_socket;
  platform::SocketError err;
  if (!listener_socket.open(err) || !listener_socket.bind("127.0.0.1", udp_port_, err)) {
    error_detail_ = "UDP port " + std::to_string(udp_port_) + " is taken";
    return false;
  }
  listener_socket.close();
  UdpPeer listener(udp_port_);
  if (listener.port() == 0) return false;
  wsjtx_ = spawn(jtdx ? "jtdx" : "wsjtx", {}, {{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}, {"QT_QPA_PLATFORM", "xcb"}});
  if (!wsjtx_) return false;
  // Its first datagram (a Heartbeat or Status) says it runs and from which port it speaks.
  auto first = listener.receive(15s);
  if (!first) return false;
  wsjtx_endpoint_ = first->from;
  return true;
}

bool RealWsjtx::start_pulse() {
  // A PulseAudio server of this desktop alone, with two null sinks: MSHV receives from the monitor
  // of corvath_rx (where a test plays FT8 audio) and transmits into corvath_tx. MSHV waits for ever
  // in its device list without a server.
  const fs::path config = root_ / "pulse.pa";
  std::ofstream(config) << "load-module module-native-protocol-unix\n"
                        << "load-module module-null-sink sink_name=corvath_rx\n"
                        << "load-module module-null-sink sink_name=corvath_tx\n"
                        << "set-default-sink corvath_rx\n";
  pulse_ = spawn("pulseaudio", {"--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n", "--use-pid-file=no",
                                "--log-target=stderr", "-F", config.string()});
  return pulse_ && wait_until(
                       [&] {
                         auto probe = spawn("pactl", {"list", "short", "sinks"});
                         if (!probe) return false;
                         std::string out;
                         while (probe->read_some(out, 500ms) == platform::ChildProcess::ReadResult::Data) {
                         }
                         probe->wait_for(2s);
                         return out.find("corvath_tx") != std::string::npos;
                       },
                       10s);
}

bool RealWsjtx::start_mshv() {
  const auto install = mshv_install_dir();
  if (!install) {
    error_detail_ = "no MSHV build";
    return false;
  }
  // MSHV writes its settings and its log beside its program: a copy of its own for this desktop.
  program_dir_ = root_ / "mshv";
  std::error_code ec;
  fs::copy(*install / "test", program_dir_, fs::copy_options::recursive, ec);
  if (ec) {
    error_detail_ = "cannot copy " + (*install / "test").string() + ": " + ec.message();
    return false;
  }
  if (!set_mshv_key(program_dir_ / "settings" / "ms_stinfonet", "udp_broad_port", std::to_string(udp_port_))) {
    error_detail_ = "no udp_broad_port in settings/ms_stinfonet";
    return false;
  }
  platform::UdpSocket listener_socket;
  platform::SocketError err;
  if (!listener_socket.open(err) || !listener_socket.bind("127.0.0.1", udp_port_, err)) {
    error_detail_ = "UDP port " + std::to_string(udp_port_) + " is taken";
    return false;
  }
  listener_socket.close();
  UdpPeer listener(udp_port_);
  if (listener.port() == 0) return false;
  wsjtx_ = spawn((program_dir_ / "MSHV_x86_64").string(), {},
                 {{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}, {"QT_QPA_PLATFORM", "xcb"}});
  if (!wsjtx_) return false;
  auto first = listener.receive(30s);
  if (!first) {
    error_detail_ = "no datagram from MSHV within 30 s";
    return false;
  }
  wsjtx_endpoint_ = first->from;
  return true;
}

std::optional<fs::path> RealWsjtx::ft8_wav(const std::string& message, const std::string& name) {
  const fs::path dir = root_ / "audio" / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (message.find('\'') != std::string::npos) return std::nullopt;
  // ft8sim writes 000000_000001.wav into its working folder: 15 s, the signal from 0.5 s.
  auto sim = spawn("sh", {"-c", "cd '" + dir.string() + "' && exec ft8sim '" + message + "' 1200 0.0 0.0 0.0 1 -10"});
  if (!sim) return std::nullopt;
  std::string out;
  while (sim->read_some(out, 1s) == platform::ChildProcess::ReadResult::Data) {
  }
  if (sim->wait_for(30s) != 0 || !fs::exists(dir / "000000_000001.wav")) return std::nullopt;
  return dir / "000000_000001.wav";
}

bool RealWsjtx::play_into_receiver(const fs::path& wav) {
  auto player = spawn("paplay", {"--device=corvath_rx", wav.string()});
  return player && player->wait_for(30s) == 0;
}

bool RealWsjtx::screenshot(const fs::path& png) {
  auto shot = spawn("import", {"-window", "root", png.string()});
  return shot && shot->wait_for(20s) == 0;
}

bool RealWsjtx::mouse_click(int x, int y) {
  auto probe = spawn("xdotool", {"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
  return probe && probe->wait_for(10s) == 0;
}

RealWsjtx::~RealWsjtx() {
  if (wsjtx_) close_wsjtx();
  end(pulse_);
  end(wm_);
  end(a11y_);
  end(dbus_);
  end(xvfb_);
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

bool RealWsjtx::step(const std::string& name, const std::function<bool()>& body) {
  const auto start = SteadyClock::now();
  bool ok = false;
  try {
    ok = body();
  } catch (const std::exception& e) {
    error_ = name + ": " + e.what();
    return false;
  }
  steps_.emplace_back(name, std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start));
  if (!ok) error_ = name + " did not come up" + (error_detail_.empty() ? "" : " (" + error_detail_ + ")");
  return ok;
}

std::unique_ptr<platform::ChildProcess> RealWsjtx::spawn(const std::string& program, std::vector<std::string> args,
                                                         std::map<std::string, std::string> extra) {
  platform::ChildOptions o;
  // Through setpriv (util-linux) each child is killed when this process ends however it ends (a
  // sanitizer's abort included), so an interrupted run leaves no desktop behind. setpriv replaces
  // itself with the program, so the process id stays the program's.
  static const bool with_setpriv = on_path("setpriv");
  if (with_setpriv) {
    o.program = "setpriv";
    o.args = {"--pdeathsig", "KILL", "--", program};
    o.args.insert(o.args.end(), args.begin(), args.end());
  } else {
    o.program = program;
    o.args = std::move(args);
  }
  o.env_set = env_;
  for (auto& [k, v] : extra) o.env_set[k] = v;
  o.stderr_mode = platform::StderrMode::Discard;
  try {
    return std::make_unique<platform::ChildProcess>(o);
  } catch (const std::exception&) {
    return nullptr;
  }
}

void RealWsjtx::apply_env() const {
  for (const auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
}

std::int64_t RealWsjtx::wsjtx_pid() const { return wsjtx_ ? wsjtx_->pid() : 0; }

bool RealWsjtx::type_text(const std::string& text) {
  auto probe = spawn("xdotool", {"type", "--delay", "20", text});
  return probe && probe->wait_for(10s) == 0;
}

bool RealWsjtx::press_keys(const std::string& combination) {
  auto probe = spawn("xdotool", {"key", combination});
  return probe && probe->wait_for(10s) == 0;
}

bool RealWsjtx::close_wsjtx() {
  if (!wsjtx_) return false;
  const pid_t pid = static_cast<pid_t>(wsjtx_->pid());
  if (wsjtx_endpoint_ && program_ == FT8Program::wsjtx) {
    UdpPeer sender(udp_port_);
    if (sender.port() != 0) {
      wsjtx::Header h;
      h.type = wsjtx::Close;
      sender.send_to(wsjtx::encode_message(h), *wsjtx_endpoint_);
    }
  }
  std::vector<pid_t> children = descendants(pid);  // jt9, before its parent goes
  const bool closed = program_ == FT8Program::wsjtx && wsjtx_->wait_for(8s).has_value();
  if (!closed) {
    wsjtx_->terminate();
    if (!wsjtx_->wait_for(3s)) wsjtx_->kill();
    wsjtx_->wait_for(3s);
  }
  for (pid_t child : children) {
    if (::kill(child, 0) == 0) ::kill(child, SIGKILL);
  }
  wsjtx_.reset();
  return closed;
}

std::vector<std::string> RealWsjtx::leftover_processes() const {
  std::vector<std::string> out;
  if (root_.empty()) return out;
  const std::string data_folder = (root_ / "home" / ".local" / "share").string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(data_folder) != std::string::npos) out.push_back(name + " " + cmdline);
  }
  return out;
}

void RealWsjtx::end(std::unique_ptr<platform::ChildProcess>& child) {
  if (!child) return;
  const pid_t pid = static_cast<pid_t>(child->pid());
  std::vector<pid_t> children = descendants(pid);  // the accessibility bus' own daemon and registry
  child->terminate();
  if (!child->wait_for(3s)) {
    child->kill();
    child->wait_for(2s);
  }
  for (pid_t c : children) {
    if (::kill(c, 0) == 0) ::kill(c, SIGTERM);
  }
  child.reset();
}

}  // namespace corvath::testing
