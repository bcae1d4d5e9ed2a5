// corvath-demo: the real main window and run control against a simulated station, with no radio.
// The stand-in FT8 program calls stations, FT8Commander (through the normal bundle) answers
// them, and every logged contact goes to the stand-in web log and QRZ Logbook on loopback.
// Corvath Lumora itself reads no command line; this program is the demo's own.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "demo/demo_station.hpp"
#include "ui/help_window.hpp"
#include "ui/settings/settings_window.hpp"

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
void on_signal(int) { g_interrupted = 1; }

struct Args {
  corvath::demo::StationOptions station;
  bool headless = false;
  bool start = false;
  double seconds = 0;
  std::string screenshot, help_screenshot;
  // The settings window: a picture of it, the mode to pick, a search to type, the section to show.
  std::string settings_screenshot, settings_mode, settings_search, settings_section;
  bool settings_save = false;
  double after = 3;
};

void usage(std::FILE* out) {
  std::fprintf(out,
      "usage: corvath-demo [options]\n"
      "  --headless            no display needed (Qt offscreen platform)\n"
      "  --seconds N           close the window after N seconds (default: when you close it)\n"
      "  --start               press START at launch\n"
      "  --feed                print every feed line as \"HH:MM:SS [tag] message\"\n"
      "  --engine-log          print what the stand-in FT8 program sends and receives\n"
      "  --engine builtin|none the stand-in FT8 program in-process (default), or none: an outside\n"
      "                        program (e.g. corvath-engine or WSJT-X) sends to the listening port\n"
      "  --engine-id ID        WSJT-X, JTDX or MSHV (default JTDX)\n"
      "  --speed N             FT8 cycles N times faster than real time (default 10)\n"
      "  --answer-rate P       chance 0..1 that a called station answers (default 1)\n"
      "  --call CALL --grid G  the operator the FT8 program announces (default K1ABC FN42)\n"
      "  --services URL        base address of running stand-in services (corvath-services);\n"
      "                        default: start them in-process\n"
      "  --port N              listening UDP port (default 2237)\n"
      "  --ft8commander-port N port FT8Commander listens on (default 2238)\n"
      "  --data DIR            use DIR as LOCALAPPDATA and keep it (default: a temporary folder)\n"
      "  --keep-data           keep the temporary folder\n"
      "  --install DIR         folder holding bundle/ (default: this program's folder)\n"
      "  --no-qrz              do not submit to the QRZ Logbook\n"
      "  --no-wavelog          do not upload to the stand-in Wavelog/Cloudlog ({services}/wavelog)\n"
      "  --comment TEXT        the operator's contact comment\n"
      "  --auto-comment        ask the web log for automatic comments\n"
      "  --update VERSION      have the update feed announce VERSION\n"
      "  --no-update-check     skip the launch update check\n"
      "  --screenshot FILE     save a PNG of the main window after --after seconds\n"
      "  --help-screenshot FILE  open the help window at --after seconds and save a PNG of it\n"
      "  --settings-screenshot FILE  open the settings window at --after seconds and save a PNG of it\n"
      "  --settings-mode LABEL pick this \"Who to call\" mode in it first (e.g. \"Only specific CQ zones\")\n"
      "  --settings-search TEXT  type TEXT into the mode's search field\n"
      "  --settings-section HEADING  scroll the settings page to this section (e.g. \"QRZ Logbook\")\n"
      "  --settings-save       press Save in it before the picture (and print what the window then says)\n"
      "  --after N             when to take the screenshots (default 3)\n"
      "  --seed N              random seed of the stand-in FT8 program\n");
}

bool parse(int argc, char** argv, Args& a) {
  auto& s = a.station;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(opt + " needs a value");
      return argv[++i];
    };
    if (opt == "--headless") a.headless = true;
    else if (opt == "--seconds") a.seconds = std::stod(value());
    else if (opt == "--start") a.start = true;
    else if (opt == "--feed") s.print_feed = true;
    else if (opt == "--engine-log") s.print_engine = true;
    else if (opt == "--engine") s.engine = value();
    else if (opt == "--engine-id") s.engine_id = value();
    else if (opt == "--speed") s.speed = std::stod(value());
    else if (opt == "--answer-rate") s.answer_rate = std::stod(value());
    else if (opt == "--call") s.de_call = value();
    else if (opt == "--grid") s.de_grid = value();
    else if (opt == "--services") s.services_url = value();
    else if (opt == "--port") s.udp_port = std::stoi(value());
    else if (opt == "--ft8commander-port") s.ft8commander_port = std::stoi(value());
    else if (opt == "--data") s.data_dir = value();
    else if (opt == "--keep-data") s.keep_data = true;
    else if (opt == "--install") s.install_dir = value();
    else if (opt == "--no-qrz") s.qrz = false;
    else if (opt == "--no-wavelog") s.wavelog = false;
    else if (opt == "--comment") s.user_comment = value();
    else if (opt == "--auto-comment") s.auto_comment = true;
    else if (opt == "--update") s.update_version = value();
    else if (opt == "--no-update-check") s.check_updates = false;
    else if (opt == "--screenshot") a.screenshot = value();
    else if (opt == "--help-screenshot") a.help_screenshot = value();
    else if (opt == "--settings-screenshot") a.settings_screenshot = value();
    else if (opt == "--settings-mode") a.settings_mode = value();
    else if (opt == "--settings-search") a.settings_search = value();
    else if (opt == "--settings-section") a.settings_section = value();
    else if (opt == "--settings-save") a.settings_save = true;
    else if (opt == "--after") a.after = std::stod(value());
    else if (opt == "--seed") s.seed = static_cast<std::uint32_t>(std::stoul(value()));
    else if (opt == "--help" || opt == "-h") {
      usage(stdout);
      std::exit(0);
    } else {
      throw std::invalid_argument("unknown option " + opt);
    }
  }
  if (s.engine != "builtin" && s.engine != "none") throw std::invalid_argument("--engine is builtin or none");
  if (!(s.speed > 0)) throw std::invalid_argument("--speed must be above 0");
  if (s.udp_port < 0 || s.udp_port > 65535) throw std::invalid_argument("--port out of range");
  return true;
}

// Two notices the offscreen platform prints for every window are noise in a headless feed.
void quiet_headless_notices(QtMsgType type, const QMessageLogContext&, const QString& msg) {
  if (msg.contains("propagateSizeHints") || msg.startsWith("QStandardPaths: XDG_RUNTIME_DIR not set")) return;
  const QByteArray text = msg.toLocal8Bit();
  std::fprintf(stderr, "%s\n", text.constData());
  if (type == QtFatalMsg) std::abort();
}

bool save_png(QWidget* w, const std::string& file) {
  const QPixmap shot = w->grab();
  const bool ok = shot.save(QString::fromStdString(file), "PNG");
  std::cout << corvath::demo::utc_hhmmss() << " [demo] " << (ok ? "saved " : "could not save ") << file << " ("
            << shot.width() << "x" << shot.height() << ")" << std::endl;
  return ok;
}

// Opens the settings window as the options ask and saves a picture of it once it has painted.
void open_settings_for_picture(corvath::ui::MainWindow& window, const Args& args) {
  corvath::ui::SettingsWindow* w = window.open_settings();
  if (!args.settings_mode.empty() && !w->set_mode_label(QString::fromStdString(args.settings_mode)))
    std::cout << corvath::demo::utc_hhmmss() << " [demo] no mode \"" << args.settings_mode << "\"" << std::endl;
  if (!args.settings_search.empty()) {
    if (auto* search = w->mode_panel()->findChild<QLineEdit*>("search")) search->setText(QString::fromStdString(args.settings_search));
  }
  QTimer::singleShot(300, w, [w, &args] {
    if (args.settings_save) {
      QPointer<corvath::ui::SettingsWindow> alive(w);
      w->btn_save()->click();
      if (!alive) {
        std::cout << corvath::demo::utc_hhmmss() << " [demo] the settings window closed after Save" << std::endl;
        return;
      }
      if (w->config_notice() && w->config_notice()->isVisibleTo(w))
        std::cout << corvath::demo::utc_hhmmss() << " [demo] settings window says: "
                  << w->config_notice()->text().toStdString() << std::endl;
    }
    if (!args.settings_section.empty()) w->scroll_to_section(QString::fromStdString(args.settings_section));
    else if (!args.settings_mode.empty()) w->scroll_to_section("Who to Call");
    QTimer::singleShot(300, w, [w, &args] { save_png(w, args.settings_screenshot); });
  });
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  try {
    parse(argc, argv, args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvath-demo: %s\n", e.what());
    usage(stderr);
    return 2;
  }
  // With nobody watching there is nobody to press OK on a message box either.
  args.station.unattended = args.headless || args.seconds > 0;
  if (args.headless) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qInstallMessageHandler(quiet_headless_notices);
  } else if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
    std::fprintf(stderr,
                 "corvath-demo: no display found (DISPLAY is not set), so the window cannot open here.\n"
                 "Run it without a display:  make demo ARGS='--headless --start --feed --seconds 60'\n");
    return 1;
  }

  QApplication qt(argc, argv);
  corvath::demo::DemoStation station(args.station);
  std::string error;
  if (!station.prepare(error)) {
    std::fprintf(stderr, "corvath-demo: %s\n", error.c_str());
    return 1;
  }
  const auto& s = args.station;
  std::cout << corvath::demo::utc_hhmmss() << " [demo] user data " << station.data_dir().string()
            << ", services " << station.services_url() << ", bundle " << (station.install_dir() / "bundle").string()
            << std::endl;

  auto& window = station.open_window();
  if (!station.start_engine(error)) {
    std::fprintf(stderr, "corvath-demo: %s\n", error.c_str());
    return 1;
  }
  if (s.engine == "builtin") {
    std::cout << corvath::demo::utc_hhmmss() << " [demo] stand-in " << s.engine_id << " (" << s.de_call << " "
              << s.de_grid << ", x" << s.speed << ") sending to port " << station.udp_port() << std::endl;
  } else {
    std::cout << corvath::demo::utc_hhmmss() << " [demo] no built-in FT8 program: point one at 127.0.0.1:"
              << station.udp_port() << std::endl;
  }

  if (args.start) QTimer::singleShot(0, &window, [&window] { window.toggle_start(); });

  if (!args.screenshot.empty() || !args.help_screenshot.empty() || !args.settings_screenshot.empty()) {
    QTimer::singleShot(static_cast<int>(args.after * 1000), &window, [&window, &args] {
      if (!args.screenshot.empty()) save_png(&window, args.screenshot);
      if (!args.help_screenshot.empty()) {
        auto* help = corvath::ui::show_help_window(&window);
        // Let it lay out and paint once before the picture is taken.
        QTimer::singleShot(500, help, [help, &args] { save_png(help, args.help_screenshot); });
      }
      if (!args.settings_screenshot.empty()) open_settings_for_picture(window, args);
    });
  }
  if (args.seconds > 0)
    QTimer::singleShot(static_cast<int>(args.seconds * 1000), &window, [&station] { station.close_window(); });

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  QTimer interrupt_poll;
  QObject::connect(&interrupt_poll, &QTimer::timeout, [&station] {
    if (g_interrupted) station.close_window();
  });
  interrupt_poll.start(200);

  const int rc = QApplication::exec();
  station.stop_engine();
  std::cout << station.summary() << std::endl;
  return rc;
}
