#pragma once
// A whole simulated station around the real main window: a user data folder of its own, the
// stand-in services on loopback (web log, QRZ Logbook, update feed), the stand-in FT8 program
// sending to the listening port, and FT8Commander run through the normal bundle. The demo
// executable and the whole-station tests both build one of these.

#include <cstdint>
#include <functional>
#include <string_view>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/main_window.hpp"
#include "app/instance_lock.hpp"
#include "standins/engine/standin_engine.hpp"
#include "standins/services/services_standin.hpp"

namespace corvath::demo {

struct StationOptions {
  // "builtin": run the stand-in FT8 program in-process; "none": something outside sends to the
  // listening port.
  std::string engine = "builtin";
  std::string engine_id = "JTDX";
  double speed = 10.0;
  double answer_rate = 1.0;
  std::uint32_t seed = 1;
  std::string de_call = "K1ABC";
  std::string de_grid = "FN42";
  std::string engine_comment;  // typed into the FT8 program's Log QSO dialog
  // Base address of running stand-in services; empty: start them in-process.
  std::string services_url;
  // Folder used as LOCALAPPDATA; empty: a fresh temporary one, removed afterwards unless kept.
  std::filesystem::path data_dir;
  bool keep_data = false;
  // Folder that holds bundle/; empty: the folder of the running executable.
  std::filesystem::path install_dir;
  // Listening port of the proxy (written into the settings); 0: leave the setting alone.
  int udp_port = 0;
  // Port FT8Commander listens on; 0: the usual fixed port. Tests pick a free one so that they
  // never relay into another FT8Commander on the same machine.
  int ft8commander_port = 0;
  bool qrz = true;
  std::string qrz_key = "DE10-C0DE-0077-2026";
  // Upload to the stand-in's Wavelog-like web log ("{services}/wavelog") as well.
  bool wavelog = true;
  std::string wavelog_key = "wl-demo-key-0001";
  std::string user_comment;
  bool auto_comment = false;
  bool check_updates = true;
  // Announce this version on the stand-in update feed (in-process services only); empty: none.
  std::string update_version;
  // Print every feed line to standard output as "HH:MM:SS [tag] message".
  bool print_feed = false;
  // Print what the stand-in FT8 program sends and receives, as "HH:MM:SS [engine] ...".
  bool print_engine = false;
  // Message boxes and browser openings are printed instead of shown (for runs with no one watching).
  bool unattended = false;
  // Keep every feed line in feed_lines(). Off for long runs (the soak), whose memory must show
  // the program's, not this record's.
  bool keep_feed = true;
  // Also told about every feed line, on the user-interface thread.
  std::function<void(std::string_view tag, std::string_view message)> feed_tap;
};

class DemoStation {
 public:
  explicit DemoStation(StationOptions options);
  ~DemoStation();
  DemoStation(const DemoStation&) = delete;
  DemoStation& operator=(const DemoStation&) = delete;

  // Points LOCALAPPDATA at the station's folder, takes the one-copy lock of its user data folder,
  // writes the station's settings and starts the in-process services. Call before any
  // QApplication widget is built. False with a reason; when another copy holds the folder the
  // reason starts with "Corvath Lumora is already running" and no file has been touched.
  bool prepare(std::string& error);

  // Builds and shows the main window (a QApplication must exist).
  ui::MainWindow& open_window();
  ui::MainWindow* window() const { return window_.get(); }
  // Closes the window the normal way (closing steps, then the window goes).
  void close_window();

  // Starts the stand-in FT8 program when the options ask for one. False with a reason.
  bool start_engine(std::string& error);
  void stop_engine();
  standins::StandinEngine* engine() const { return engine_.get(); }

  // The in-process services; null when the options named outside ones.
  standins::ServicesStandin* services() const { return services_.get(); }
  std::string services_url() const;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path install_dir() const;
  int udp_port() const;

  // Every feed line so far, as "[tag] message" (the demo's own record, kept on the UI thread).
  const std::vector<std::pair<std::string, std::string>>& feed_lines() const { return feed_; }
  // A few lines about what happened: contacts, uploads, run time.
  std::string summary() const;

 private:
  StationOptions opt_;
  std::filesystem::path data_dir_;
  bool owns_data_dir_ = false;
  std::optional<std::string> previous_localappdata_;
  std::optional<app::InstanceLock> lock_;
  std::unique_ptr<standins::ServicesStandin> services_;
  std::unique_ptr<standins::StandinEngine> engine_;
  std::unique_ptr<ui::MainWindow> window_;
  std::vector<std::pair<std::string, std::string>> feed_;
  std::vector<std::string> banners_shown_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// "HH:MM:SS" of the current UTC time.
std::string utc_hhmmss();

}  // namespace corvath::demo
