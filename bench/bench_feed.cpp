// How the main window's feed behaves as it fills up: the time per appended line (posted from a
// background thread, as the components post them, until the feed shows it) around 1,000, 10,000,
// 50,000 (the feed's limit), 100,000 and 200,000 lines, the lines the feed then holds, the time of one full repaint, the process's resident memory, and what one
// very long line costs. Past the limit it also prints how the resident memory moves: the highest
// reading in each stretch of 50,000 lines (one stretch holds a whole cycle of the document's text
// buffer filling and being compacted, so the peaks compare like with like) and the growth per line
// between the first and the last stretch.
//
// Runs offscreen: QT_QPA_PLATFORM=offscreen bench/bench_feed

#include <QApplication>
#include <QPixmap>
#include <QPlainTextEdit>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ui/main_window.hpp"
#include "reporting/service_endpoints.hpp"
#include "process_stats.hpp"
#include "support/temp_env.hpp"

using corvath::bench::heap_in_use_kib;
using corvath::bench::rss_kib;

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);
  corvath::testing::TempLocalAppData lad;

  std::atomic<long> shown{0};
  corvath::ui::MainWindowOptions o;
  o.check_updates = false;
  o.start_presence_monitor = false;
  o.endpoints = std::make_shared<corvath::reporting::ServiceEndpoints>(
      corvath::reporting::ServiceEndpoints::all_at("http://127.0.0.1:9"));
  o.feed_observer = [&](std::string_view, std::string_view) { shown.fetch_add(1, std::memory_order_relaxed); };
  corvath::ui::MainWindow app{o};
  app.show();
  qt.processEvents();
  app.clear_feed();
  const long base = shown.load();
  const long rss_start = rss_kib();

  auto sink = app.event_sink();
  const char* tags[] = {"status", "calling", "logged", "raw", "warning", "farnsby"};
  long written = 0;
  // Appends `n` lines from a background thread and waits until the feed shows all of them.
  auto append = [&](long n) {
    const long target = base + written + n;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread producer([&, n] {
      for (long i = 0; i < n; ++i) {
        const long k = written + i;
        sink(tags[k % 6], "📡 Calling: DL" + std::to_string(k) + "XYZ (CQ DX) from Germany SNR:-12dB");
      }
    });
    while (shown.load() < target) qt.processEvents(QEventLoop::AllEvents, 5);
    producer.join();
    written += n;
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
  };

  // Lines that come one at a time: each is posted and written before the next.
  auto append_singly = [&](long n) {
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
      const long k = written;
      sink(tags[k % 6], "✅ LOGGED: DL" + std::to_string(k) + "XYZ  Grid:JO62  FT8  14.074 MHz  RST:-10/-12");
      ++written;
      while (shown.load() < base + written) qt.processEvents(QEventLoop::AllEvents, 5);
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
  };
  auto repaint_ms = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    QPixmap shot = app.grab();
    (void)shot;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };

  // Appending is measured with the window hidden (so no repaint is counted); a full repaint of the
  // window, which the event loop does at most once per pass however many lines came, separately.
  app.hide();
  std::printf("lines written   feed holds   us/line in a burst of 1000   us/line one at a time   repaint ms   RSS MiB"
              "   heap in use MiB\n");
  // Past the cap: the highest resident memory in each stretch of `cap` lines.
  const long cap = corvath::app::FEED_MAX_LINES;
  std::vector<long> stretch_peak_kib;
  auto note_rss = [&] {
    if (written <= cap) return;
    const std::size_t stretch = static_cast<std::size_t>((written - 1) / cap - 1);
    if (stretch_peak_kib.size() <= stretch) stretch_peak_kib.resize(stretch + 1, 0);
    stretch_peak_kib[stretch] = std::max(stretch_peak_kib[stretch], rss_kib());
  };
  for (long level : {1000L, 10000L, 50000L, 100000L, 200000L}) {
    // Filled in bursts of 1000, as lines come in the program (an FT8Commander dump at most a few
    // thousand at once).
    while (written < level - 1200) {
      append(std::min(1000L, level - 1200 - written));
      note_rss();
    }
    const double single = append_singly(200);
    note_rss();
    const double burst = append(1000);
    note_rss();
    app.show();
    const double paint = repaint_ms();
    app.hide();
    std::printf("%13ld   %10d     %10.1f                  %10.1f          %8.1f   %7.1f   %15.1f\n", written,
                app.feed()->document()->blockCount() - 1, burst, single, paint, rss_kib() / 1024.0,
                heap_in_use_kib() / 1024.0);
  }
  std::printf("memory after %ld lines written: %.1f MiB above the empty window\n", written,
              (rss_kib() - rss_start) / 1024.0);
  std::printf("feed blocks: %d\n", app.feed()->document()->blockCount());
  if (stretch_peak_kib.size() >= 2) {
    std::printf("past the cap of %ld lines, highest RSS in each stretch of %ld lines:", cap, cap);
    for (std::size_t i = 0; i < stretch_peak_kib.size(); ++i)
      std::printf("  %ldx-%ldx %.1f MiB", static_cast<long>(i + 1), static_cast<long>(i + 2),
                  stretch_peak_kib[i] / 1024.0);
    const double per_line = (stretch_peak_kib.back() - stretch_peak_kib.front()) * 1024.0 /
                            (static_cast<double>(stretch_peak_kib.size() - 1) * cap);
    std::printf("\ngrowth past the cap: %+.1f bytes per line (goal: under 1)\n", per_line);
  }

  // One very long line (a dump printed by FT8Commander): how long until it is shown, the repaint
  // after it, and the next short line.
  app.show();
  std::printf("one long line   ms to show   repaint ms   next line ms\n");
  for (std::size_t len : {10'000UL, 100'000UL, 1'000'000UL}) {
    const long target = shown.load() + 1;
    const auto t0 = std::chrono::steady_clock::now();
    sink("raw", std::string(len, 'Q'));
    while (shown.load() < target) qt.processEvents(QEventLoop::AllEvents, 5);
    const double add = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double paint = repaint_ms();
    const auto t1 = std::chrono::steady_clock::now();
    sink("raw", "a short line after it");
    while (shown.load() < target + 1) qt.processEvents(QEventLoop::AllEvents, 5);
    const double next = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
    std::printf("%13zu   %10.1f   %10.1f   %12.1f\n", len, add, paint, next);
  }
  return 0;
}
