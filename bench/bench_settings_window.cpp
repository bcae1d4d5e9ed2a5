// The settings window with the country picker showing: the time to open it (second and later
// openings, the entity list already in hand), the time one typed character takes to filter the
// list and show the result, and the time of a Save that writes both files. Each with the 340-name
// built-in entity list and with 1,000 names.
//
// Runs offscreen: QT_QPA_PLATFORM=offscreen bench/bench_settings_window

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "commander/engine_config.hpp"
#include "commander/reference_lists.hpp"
#include "commander/user_data.hpp"
#include "support/temp_env.hpp"
#include "ui/searchable_check_list.hpp"
#include "ui/settings/settings_window.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using corvath::commander::YamlValue;
using corvath::ui::SettingsHost;
using corvath::ui::SettingsWindow;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Stats {
  double median = 0, max = 0;
  std::size_t n = 0;
};
Stats stats(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.n = v.size();
  s.median = v[v.size() / 2];
  s.max = v.back();
  return s;
}

void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

std::vector<std::string> names_of(std::size_t n) {
  std::vector<std::string> names = corvath::commander::fallback_dxcc_entities();
  for (std::size_t i = names.size(); i < n; ++i) names.push_back("Island Territory " + std::to_string(i));
  std::sort(names.begin(), names.end());
  return names;
}

void run(const char* label, const std::vector<std::string>& names, QWidget* owner) {
  const std::filesystem::path yaml = corvath::commander::app_paths().FT8_CONFIG;
  std::filesystem::create_directories(yaml.parent_path());
  corvath::testing::write_file(yaml, "ft8ctrl:\n  call_selector:\n  - Country\nCountry:\n  list:\n  - Japan\n");
  YamlValue cfg = corvath::commander::load_ft8_config(yaml);
  SettingsHost host;
  host.config = [&cfg] { return cfg; };
  host.engine_name = [] { return std::string("WSJT-X"); };
  host.boxes = [](corvath::ui::BoxKind, const std::string&, const std::string&) { return true; };
  host.dxcc_entities = [&names]() -> const std::vector<std::string>& { return names; };
  auto on_save = [&cfg](const YamlValue& saved, bool) { cfg = saved; };

  // Opening: construction, layout and the first paint. The first opening is not counted.
  std::vector<double> open_ms;
  for (int i = 0; i < 21; ++i) {
    const auto t0 = Clock::now();
    auto* w = new SettingsWindow(owner, host, on_save);
    settle();
    w->grab();
    const double ms = ms_since(t0);
    if (i > 0) open_ms.push_back(ms);
    w->close();
    settle();
  }

  // One typed character at a time, each shown (filter, layout of the list, repaint of the list).
  std::vector<double> key_ms;
  QPointer<SettingsWindow> w = new SettingsWindow(owner, host, on_save);
  settle();
  corvath::ui::SearchableCheckList* list = w->var_countries();
  for (int round = 0; round < 5; ++round) {
    for (const QString& word : {QString("island"), QString("republic"), QString("a")}) {
      QString typed;
      for (QChar c : word) {
        typed += c;
        const auto t0 = Clock::now();
        list->search()->setText(typed);
        QCoreApplication::processEvents();
        list->list()->viewport()->repaint();
        key_ms.push_back(ms_since(t0));
      }
      for (int k = typed.size(); k > 0; --k) {  // and erased again, one character at a time
        typed.chop(1);
        const auto t0 = Clock::now();
        list->search()->setText(typed);
        QCoreApplication::processEvents();
        list->list()->viewport()->repaint();
        key_ms.push_back(ms_since(t0));
      }
    }
  }
  w->close();
  settle();

  // Save with 50 countries ticked, a third of them hidden by a search.
  std::vector<double> save_ms;
  for (int i = 0; i < 20; ++i) {
    w = new SettingsWindow(owner, host, on_save);
    settle();
    list = w->var_countries();
    for (std::size_t k = 0; k < 50 && k < names.size(); ++k) list->set_ticked(QString::fromStdString(names[k * 6 % names.size()]), true);
    list->search()->setText("isl");
    settle();
    const auto t0 = Clock::now();
    w->btn_save()->click();
    save_ms.push_back(ms_since(t0));
    settle();
    if (w) w->close();
    settle();
  }

  const Stats o = stats(open_ms), k = stats(key_ms), s = stats(save_ms);
  std::printf("| %-22s | %7.1f / %7.1f | %7.2f / %7.2f | %7.1f / %7.1f |\n", label, o.median, o.max, k.median, k.max,
              s.median, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);
  corvath::testing::TempLocalAppData lad;
  QWidget owner;
  owner.resize(880, 700);
  owner.show();
  std::printf("Settings window, milliseconds, median / max (goal: open < 200, keystroke < 16, Save < 50)\n");
  std::printf("| entity list            | open, 2nd+ (med/max) | keystroke (med/max) | Save (med/max)    |\n");
  std::printf("|------------------------|----------------------|---------------------|-------------------|\n");
  run("340 names (built-in)", names_of(340), &owner);
  run("1,000 names", names_of(1000), &owner);
  return 0;
}
