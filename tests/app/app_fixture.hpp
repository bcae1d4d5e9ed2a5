#pragma once
// Shared by the main window tests: one QApplication for the process (offscreen platform), an
// installation folder of our own with an interpreter and a scripted FT8Commander, a temporary
// LOCALAPPDATA, and a window whose feed and message boxes are recorded.

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/main_window.hpp"
#include "commander/user_data.hpp"
#include "desktop/desktop_backend.hpp"
#include "platform/clock.hpp"
#include "platform/udp_socket.hpp"
#include "reporting/service_endpoints.hpp"
#include "support/temp_env.hpp"

namespace corvath::app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline QApplication& qt_app() {
  static int argc = 1;
  static char arg0[] = "app_tests";
  static char* argv[] = {arg0, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Runs the event loop until `cond` holds (at most `limit` of real time).
inline bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}
// Moves a manual clock on in 100 ms steps until `cond` holds. A thread that read the time just
// before one step and went to sleep just after it is woken by a later step, so waiting on the
// clock never depends on which thread got there first.
inline bool advance_until(platform::ManualClock& clock, const std::function<bool()>& cond,
                          std::chrono::milliseconds limit = 15s) {
  return pump_until(
      [&] {
        if (cond()) return true;
        clock.advance(std::chrono::milliseconds{100});
        return false;
      },
      limit);
}
inline void pump() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// FT8Commander stand-in scripts, written as the installed template's ft8ctrl.py.
// Prints its lines, then waits until terminated.
inline std::string script_printing(const std::vector<std::string>& lines) {
  std::string s = "import sys, time\n";
  for (const auto& l : lines) s += "print(" + std::string("'''") + l + "''', flush=True)\n";
  s += "while True:\n    time.sleep(0.05)\n";
  return s;
}
// Prints each line of a file named trigger_<n>.txt in the working folder's parent as it appears;
// a line "__exit__" ends the process there.
inline std::string script_on_triggers() {
  return "import os, sys, time\n"
         "here = os.path.dirname(os.path.abspath(__file__))\n"
         "print('ft8ctl running', flush=True)\n"
         "n = 0\n"
         "while True:\n"
         "    p = os.path.join(os.path.dirname(here), 'trigger_%d.txt' % n)\n"
         "    if os.path.exists(p):\n"
         "        with open(p, encoding='utf-8') as f:\n"
         "            for line in f.read().splitlines():\n"
         "                if line == '__exit__':\n"
         "                    sys.exit(3)\n"
         "                print(line, flush=True)\n"
         "        n += 1\n"
         "    time.sleep(0.02)\n";
}

// An installation of our own (bundle/python/bin/python3 and bundle/FT8Commander/ft8ctrl.py) and
// a fresh user data folder.
class Station {
 public:
  explicit Station(const std::string& script = script_printing({"ft8ctl running"}), bool with_python = true,
                   bool with_bundle = true) {
    const fs::path bundle = install_.path() / "bundle";
    if (with_python) {
#ifdef _WIN32
      // Under wine the bundle's python.exe is the bridge to the host's Python
      // (standins/python_bridge); its Unix half, made executable by the build, stays there.
      fs::create_directories(bundle / "python");
      fs::copy_file(corvath::testing::binary_dir() / "tools" / "python-wine-bridge.exe",
                    bundle / "python" / "python.exe");
      _putenv_s("CORVATH_PYTHON_UNIX", ("Z:" + (corvath::testing::binary_dir() / "tools" / "python-unix").string()).c_str());
#else
      fs::create_directories(bundle / "python" / "bin");
      fs::create_symlink("/usr/bin/python3", bundle / "python" / "bin" / "python3");
#endif
    }
    if (with_bundle) {
      fs::create_directories(bundle / "FT8Commander");
      corvath::testing::write_file(bundle / "FT8Commander" / "ft8ctrl.py", script);
    }
    commander::set_install_dir(install_.path());
  }
  ~Station() { commander::set_install_dir({}); }
  const fs::path& install_dir() const { return install_.path(); }
  commander::AppPaths paths() const { return commander::app_paths(); }
  // The next trigger file for script_on_triggers().
  void trigger(const std::string& lines) {
    const fs::path target = paths().USER_DATA_DIR / ("trigger_" + std::to_string(triggers_++) + ".txt");
    const fs::path tmp = target.string() + ".tmp";
    corvath::testing::write_file(tmp, lines);
    fs::rename(tmp, target);
  }

 private:
  corvath::testing::TempLocalAppData lad_;
  corvath::testing::TempDir install_;
  int triggers_ = 0;
};

struct FeedLine {
  std::string tag;
  std::string message;
};
struct Box {
  MessageKind kind;
  std::string title;
  std::string body;
};

// The window with its feed, message boxes and opened addresses recorded.
class Recorder {
 public:
  std::vector<FeedLine> lines() const {
    std::lock_guard l(m_);
    return lines_;
  }
  std::vector<Box> boxes() const {
    std::lock_guard l(m_);
    return boxes_;
  }
  std::vector<std::string> urls() const {
    std::lock_guard l(m_);
    return urls_;
  }
  bool has(std::string_view message) const {
    for (const auto& l : lines())
      if (l.message == message) return true;
    return false;
  }
  bool has_prefix(std::string_view prefix) const {
    for (const auto& l : lines())
      if (l.message.rfind(prefix, 0) == 0) return true;
    return false;
  }
  int count(std::string_view message) const {
    int n = 0;
    for (const auto& l : lines()) n += l.message == message;
    return n;
  }
  int count_prefix(std::string_view prefix) const {
    int n = 0;
    for (const auto& l : lines()) n += l.message.rfind(prefix, 0) == 0;
    return n;
  }
  // Index of the first line with this message, or -1.
  int index_of(std::string_view message) const {
    auto ls = lines();
    for (std::size_t i = 0; i < ls.size(); ++i)
      if (ls[i].message == message) return static_cast<int>(i);
    return -1;
  }
  std::string tag_of(std::string_view message) const {
    for (const auto& l : lines())
      if (l.message == message) return l.tag;
    return "<none>";
  }
  void clear() {
    std::lock_guard l(m_);
    lines_.clear();
    boxes_.clear();
  }

  void attach(ui::MainWindowOptions& o) {
    o.feed_observer = [this](std::string_view tag, std::string_view msg) {
      std::lock_guard l(m_);
      lines_.push_back({std::string(tag), std::string(msg)});
    };
    o.message_box = [this](MessageKind k, const std::string& title, const std::string& body) {
      std::lock_guard l(m_);
      boxes_.push_back({k, title, body});
    };
    o.open_url = [this](const std::string& url) {
      std::lock_guard l(m_);
      urls_.push_back(url);
    };
  }

 private:
  mutable std::mutex m_;
  std::vector<FeedLine> lines_;
  std::vector<Box> boxes_;
  std::vector<std::string> urls_;
};

// The recorded feed, one line each, for failure messages.
inline std::string dump(const Recorder& rec) {
  std::string out = "feed:\n";
  for (const auto& l : rec.lines()) out += "  [" + l.tag + "] " + l.message + "\n";
  return out;
}

// Options for a window under test: recorded, no presence monitor, no launch update check, the
// services at `base_url` (a refused port when empty), a manual clock when one is given.
inline ui::MainWindowOptions test_options(Recorder& rec, const std::string& base_url, platform::ClockPtr clock = nullptr) {
  ui::MainWindowOptions o;
  rec.attach(o);
  o.endpoints = std::make_shared<reporting::ServiceEndpoints>(reporting::ServiceEndpoints::all_at(base_url));
  o.clock = clock;
  o.check_updates = false;
  o.start_presence_monitor = false;
  // Nothing of ours listens there: datagrams relayed in a test never reach a real FT8Commander
  // that another test or a demo may be running on 2238.
  static const int unused_port = [] {
    platform::UdpSocket s;
    platform::SocketError err;
    s.open(err);
    s.bind("127.0.0.1", 0, err);
    return static_cast<int>(s.local_endpoint().port);
  }();
  o.ft8commander_port = unused_port;
  return o;
}

inline std::string text(const QLabel* l) { return l->text().toStdString(); }
inline std::string text(const QPushButton* b) { return b->text().toStdString(); }
inline std::string fg(const QWidget* w) { return w->property("fg").toString().toStdString(); }
inline std::string bg(const QWidget* w) { return w->property("bg").toString().toStdString(); }

// The feed's visible lines (the last, empty line after the final break left out).
inline std::vector<std::string> feed_lines(const QPlainTextEdit* feed) {
  std::vector<std::string> out;
  for (QTextBlock b = feed->document()->begin(); b.isValid(); b = b.next()) out.push_back(b.text().toStdString());
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace corvath::app::testing
