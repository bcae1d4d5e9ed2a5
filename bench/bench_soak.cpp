// Soak: the demo station at 30x for 10 minutes (or --minutes N / --seconds N) while a fault
// injector works on it from outside:
//   - garbage datagrams at the listening port (random bytes, and the WSJT-X magic with random
//     types and bodies), every 20 ms;
//   - FT8Commander (the bundle's, with a burst printer put in front of it) printing bursts of up
//     to 3,000 lines at random moments: noise, 100 kB lines, random characters;
//   - the stand-in services flipping between faults (HTTP 500, HTML, slow replies, refused
//     connections, QRZ failures) every few seconds.
// Every 10 s it prints the process's resident memory, threads and open descriptors; at the end
// the first-minute and last-minute figures, and the books: every contact the engine logged must
// be counted once and be reported to the web log or queued for QRZ (in its logbook or in
// qrz_pending.json). It also prints the resident memory when the feed reaches its cap of lines and
// at twice and four times as many lines, with the growth per line past the cap (the highest
// reading in each stretch of a cap's worth of lines, so the cycle of the feed's text buffer filling
// and being compacted does not count as growth). A benchmark, never a test.
//
// Without --minutes or --seconds it runs at least 10 minutes and on until the feed has taken five
// times its cap of lines (so the memory at 4x and four whole stretches past the cap are there), at
// most 30 minutes.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_soak [--minutes 10] [--seconds N] [--speed 30] [--why]

#include <QApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo/demo_station.hpp"
#include "platform/udp_socket.hpp"
#include "platform/user_paths.hpp"
#include "process_stats.hpp"
#include "support/temp_env.hpp"
#include "support/udp_peer.hpp"
#include "support/wsjtx_messages.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvath::standins::Fault;
using corvath::standins::Service;

namespace {

using corvath::bench::rss_kib;
using corvath::bench::entries;



struct Sample {
  double t = 0;
  long rss = 0, threads = 0, fds = 0;
  int contacts = 0;
};

// A copy of the bundle whose FT8Commander prints bursts of junk beside its real work.
fs::path make_install(const fs::path& root, const fs::path& build_bundle) {
  const fs::path bundle = root / "bundle";
  fs::create_directories(bundle);
  fs::create_symlink(fs::absolute(build_bundle / "python"), bundle / "python");
  fs::copy(build_bundle / "FT8Commander", bundle / "FT8Commander", fs::copy_options::recursive);
  const fs::path script = bundle / "FT8Commander" / "ft8ctrl.py";
  std::string original = corvath::testing::read_file(script);
  const std::string bursts = R"PY(
import random as _soak_random, sys as _soak_sys, threading as _soak_threading, time as _soak_time
def _soak_bursts():
    r = _soak_random.Random(7)
    while True:
        _soak_time.sleep(r.uniform(3, 12))
        for i in range(r.randint(200, 3000)):
            k = r.random()
            if k < 0.005:
                line = 'X' * r.randint(10000, 100000)
            elif k < 0.05:
                line = ''.join(chr(r.randint(1, 0x2ff)) for _ in range(r.randint(1, 200)))
            else:
                line = 'soak burst line %d %f' % (i, r.random())
            _soak_sys.stdout.write(line.replace('\n', ' ') + '\n')
        _soak_sys.stdout.flush()
_soak_threading.Thread(target=_soak_bursts, daemon=True).start()
)PY";
  // After the module's docstring and imports: at the line that opens the constants.
  const auto at = original.find("\nCONFIG_FILE = ");
  original.insert(at == std::string::npos ? 0 : at + 1, bursts);
  corvath::testing::write_file(script, original);
  return root;
}

int free_port() {
  corvath::platform::UdpSocket s;
  corvath::platform::SocketError err;
  s.open(err);
  s.bind("127.0.0.1", 0, err);
  return s.local_endpoint().port;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 600, speed = 30;
  // No duration given: on past `seconds` until the feed has taken FEED_UNTIL_CAPS caps of lines.
  bool until_feed = true;
  constexpr long FEED_UNTIL_CAPS = 5;
  constexpr double LONGEST_SECONDS = 1800;
  bool why = false;  // --why: show what the feed said about each contact the books cannot place
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--minutes" && i + 1 < argc) seconds = std::stod(argv[++i]) * 60, until_feed = false;
    else if (a == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]), until_feed = false;
    else if (a == "--speed" && i + 1 < argc) speed = std::stod(argv[++i]);
    else if (a == "--why") why = true;
    else {
      std::fprintf(stderr, "usage: bench_soak [--minutes N | --seconds N] [--speed X] [--why]\n");
      return 2;
    }
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);

  corvath::testing::TempDir install_root, data;
  const fs::path build_bundle = corvath::platform::executable_dir().parent_path() / "bundle";
  make_install(install_root.path(), build_bundle);

  corvath::demo::StationOptions so;
  so.data_dir = data.path();
  so.install_dir = install_root.path();
  so.speed = speed;
  so.udp_port = free_port();
  do so.ft8commander_port = free_port();
  while (so.ft8commander_port == so.udp_port);
  so.check_updates = false;
  so.unattended = true;
  so.seed = 20261221;
  so.keep_feed = false;
  // Only what the books need is kept of the feed: per callsign, the LOGGED lines and, in order,
  // each web log outcome (true: accepted) and each QRZ upload that ended without a logbook entry
  // (given up after 4 attempts, rejected, or answered as a duplicate).
  std::map<std::string, int> counted_lines, qrz_given_up;
  std::map<std::string, std::vector<bool>> weblog_outcomes;
  long feed_lines = 0;
  // With --why, every report line is kept by callsign, so a contact the books cannot place can be
  // shown with what the program said about it.
  std::map<std::string, std::vector<std::string>> said_about;
  // Resident memory at the feed's cap and past it.
  const long cap = corvath::app::FEED_MAX_LINES;
  std::map<long, long> rss_at_lines;  // at 1x, 2x and 4x the cap
  std::vector<long> stretch_peak_kib;  // highest in each stretch [k x cap, (k+1) x cap), k >= 1
  so.feed_tap = [&](std::string_view tag, std::string_view msg) {
    ++feed_lines;
    if (feed_lines == cap || feed_lines == 2 * cap || feed_lines == 4 * cap) rss_at_lines[feed_lines] = rss_kib();
    if (feed_lines > cap && feed_lines % 1000 == 0) {
      const std::size_t stretch = static_cast<std::size_t>((feed_lines - 1) / cap - 1);
      if (stretch_peak_kib.size() <= stretch) stretch_peak_kib.resize(stretch + 1, 0);
      stretch_peak_kib[stretch] = std::max(stretch_peak_kib[stretch], rss_kib());
    }
    if (why && (tag == "farnsby" || tag == "qrz" || tag == "error" || tag == "warning")) {
      const std::string line = std::string(tag) + ": " + std::string(msg);
      for (std::size_t i = 0; i < msg.size();) {
        const std::size_t j = msg.find_first_of(" :()", i);
        const std::string word(msg.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (word.size() >= 3) said_about[word].push_back(line);
        if (j == std::string_view::npos) break;
        i = j + 1;
      }
    }
    auto after = [&](std::string_view head) -> std::optional<std::string> {
      if (msg.substr(0, head.size()) != head) return std::nullopt;
      const auto rest = msg.substr(head.size());
      return std::string(rest.substr(0, rest.find_first_of(" :")));
    };
    if (auto c = after("✅ LOGGED: ")) counted_lines[*c]++;
    if (tag == "farnsby") {
      if (auto c = after("✅ ")) weblog_outcomes[*c].push_back(true);
    }
    if (auto c = after("❌ Submit FAILED for ")) weblog_outcomes[*c].push_back(false);
    if (auto c = after("⚠ QRZ rejected ")) qrz_given_up[*c]++;
    // The stand-in engine works a station again a few seconds after the repeat guard lets it; QRZ
    // may call that one a duplicate of the first, which is an outcome with its own line too.
    if (msg.find(" already in logbook (duplicate)") != std::string_view::npos)
      if (auto c = after("ℹ QRZ: ")) qrz_given_up[*c]++;
    if (msg.find(" after 4 attempts") != std::string_view::npos)
      if (auto c = after("⚠ QRZ submit failed for ")) qrz_given_up[*c]++;
  };
  corvath::demo::DemoStation station(so);
  std::string error;
  if (!station.prepare(error)) {
    std::fprintf(stderr, "bench_soak: %s\n", error.c_str());
    return 1;
  }
  auto& window = station.open_window();
  if (!station.start_engine(error)) {
    std::fprintf(stderr, "bench_soak: %s\n", error.c_str());
    return 1;
  }
  auto* services = station.services();
  services->set_slow_delay(3s);
  QTimer::singleShot(0, &window, [&window] { window.toggle_start(); });

  std::atomic<bool> stop{false};
  std::atomic<long> garbage_sent{0}, flips{0};
  // Garbage datagrams.
  std::thread garbage([&] {
    corvath::testing::UdpPeer peer;
    std::mt19937 r(11);
    while (!stop) {
      std::vector<std::uint8_t> d(r() % 1500);
      for (auto& b : d) b = static_cast<std::uint8_t>(r());
      if (r() % 2 && d.size() >= 12) {
        const std::uint8_t head[] = {0xad, 0xbc, 0xcb, 0xda, 0, 0, 0, 3};
        std::memcpy(d.data(), head, sizeof head);
        // A random message type, often one the protocol has (0..15), sometimes an invented one.
        const std::uint32_t type = r() % 3 ? r() % 16 : r();
        d[8] = static_cast<std::uint8_t>(type >> 24);
        d[9] = static_cast<std::uint8_t>(type >> 16);
        d[10] = static_cast<std::uint8_t>(type >> 8);
        d[11] = static_cast<std::uint8_t>(type);
      }
      peer.send(d, static_cast<std::uint16_t>(so.udp_port));
      ++garbage_sent;
      std::this_thread::sleep_for(20ms);
    }
  });
  // Services flipping between faults.
  std::thread flipper([&] {
    std::mt19937 r(5);
    const std::vector<Fault> weblog = {Fault::none, Fault::none, Fault::http_500, Fault::html_body, Fault::slow,
                                       Fault::success_false, Fault::success_without_id};
    const std::vector<Fault> qrz = {Fault::none, Fault::none, Fault::http_500, Fault::slow, Fault::qrz_auth,
                                    Fault::html_body};
    while (!stop) {
      for (int i = 0; i < 40 && !stop; ++i) std::this_thread::sleep_for(100ms);
      if (stop) break;
      services->set_fault(Service::upload, weblog[r() % weblog.size()]);
      services->set_fault(Service::enrich, weblog[r() % weblog.size()]);
      services->set_fault(Service::qrz, qrz[r() % qrz.size()]);
      if (r() % 8 == 0) {
        services->set_refusing(true);
        std::this_thread::sleep_for(2s);
        services->set_refusing(false);
      }
      ++flips;
    }
    services->set_fault(Service::upload, Fault::none);
    services->set_fault(Service::enrich, Fault::none);
    services->set_fault(Service::qrz, Fault::none);
    services->set_refusing(false);
  });

  std::vector<Sample> samples;
  const auto t0 = std::chrono::steady_clock::now();
  auto take = [&] {
    Sample s;
    s.t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    s.rss = rss_kib();
    s.threads = entries("/proc/self/task");
    s.fds = entries("/proc/self/fd");
    s.contacts = window.contacts();
    samples.push_back(s);
    std::printf("%7.0f s   RSS %7.1f MiB   threads %4ld   fds %4ld   contacts %5d   garbage %7ld   flips %4ld\n", s.t,
                s.rss / 1024.0, s.threads, s.fds, s.contacts, garbage_sent.load(), flips.load());
    std::fflush(stdout);
  };
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, take);
  sampler.start(10'000);
  QTimer ender;
  QObject::connect(&ender, &QTimer::timeout, &window, [&] {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (t < seconds) return;
    if (until_feed && feed_lines < FEED_UNTIL_CAPS * cap && t < LONGEST_SECONDS) return;
    ender.stop();
    sampler.stop();
    take();
    stop = true;
    garbage.join();
    flipper.join();
    // The engine stops logging; what it logged last gets a few seconds to reach the pipeline.
    station.stop_engine();
    QTimer::singleShot(5000, &window, [&] { station.close_window(); });
  });
  ender.start(250);
  QApplication::exec();

  // ------------------------------------------------------------ the books
  const auto logged = station.engine()->stats().logged;
  // Contacts are told apart by callsign, date and start time: the stand-in engine works the same
  // stations again later.
  auto key_of = [](const std::string& call, const std::string& date, const std::string& time) {
    return call + "|" + date + "|" + time;
  };
  std::set<std::string> qrz_logbook, qrz_pending;
  for (const auto& e : services->logbook()) qrz_logbook.insert(key_of(e.field("call"), e.field("qso_date"), e.field("time_on")));
  const fs::path pending = data.path() / "CorvathLumora" / "qrz_pending.json";
  if (fs::exists(pending)) {
    const auto doc = nlohmann::json::parse(corvath::testing::read_file(pending), nullptr, false);
    if (doc.is_object() && doc.contains("pending"))
      for (const auto& p : doc["pending"])
        qrz_pending.insert(key_of(p.value("callsign", ""), p.value("qso_date", ""), p.value("time_on", "")));
  }
  auto unix_ms = [](const corvath::testing::wsjtx::DateTime& d) {
    return (d.julian_day - 2440588) * 86'400'000LL + static_cast<long long>(d.msecs);
  };
  auto date_text = [](const corvath::testing::wsjtx::DateTime& d) {
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{d.julian_day - 2440588}}};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return std::string(buf);
  };
  auto time_text = [](const corvath::testing::wsjtx::DateTime& d) {
    const unsigned s = d.msecs / 1000;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u%02u%02u", s / 3600, s / 60 % 60, s % 60);
    return std::string(buf);
  };
  // The pipeline counts a callsign again only 15 s after it last counted it: a repeat within that
  // window is turned away by design, not lost.
  std::map<std::string, long long> last_counted;
  std::map<std::string, std::size_t> nth;  // contacts of each callsign counted so far
  int guarded = 0, expected_counted = 0, reported_or_queued = 0, web_ok = 0, in_qrz = 0, given_up = 0;
  std::vector<std::string> lost;
  for (const auto& q : logged) {
    const std::string call = q.dx_call.value_or("");
    const long long off = unix_ms(q.date_time_off);
    const auto it = last_counted.find(call);
    if (it != last_counted.end() && off - it->second < 15'000) {
      ++guarded;
      continue;
    }
    last_counted[call] = off;
    ++expected_counted;
    const std::size_t k = nth[call]++;
    const std::string key = key_of(call, date_text(q.date_time_on), time_text(q.date_time_on));
    const auto& outcomes = weblog_outcomes[call];
    const bool web = k < outcomes.size() && outcomes[k];
    const bool qrz = qrz_logbook.count(key) || qrz_pending.count(key);
    web_ok += web;
    in_qrz += qrz;
    if (web || qrz) {
      ++reported_or_queued;
    } else if (qrz_given_up[call] > 0) {
      --qrz_given_up[call];
      ++given_up;  // both failed, each with its own feed line
    } else {
      lost.push_back(key);
    }
  }
  std::set<std::string> engine_calls;
  for (const auto& q : logged) engine_calls.insert(q.dx_call.value_or(""));
  int counted_lines_total = 0;
  for (const auto& [call, n] : counted_lines) counted_lines_total += n;

  const Sample& last = samples.back();
  Sample first = samples.front();
  for (const auto& s : samples)
    if (s.t >= 60) {
      first = s;
      break;
    }
  long max_rss = 0, max_threads = 0, max_fds = 0;
  for (const auto& s : samples) {
    max_rss = std::max(max_rss, s.rss);
    max_threads = std::max(max_threads, s.threads);
    max_fds = std::max(max_fds, s.fds);
  }
  std::printf("\nsoak: %.0f s at x%.0f, %ld garbage datagrams, %ld service fault flips, %ld feed lines\n", last.t,
              speed, garbage_sent.load(), flips.load(), feed_lines);
  std::printf("             at %4.0f s   at %4.0f s   max\n", first.t, last.t);
  std::printf("RSS MiB      %8.1f   %8.1f   %6.1f\n", first.rss / 1024.0, last.rss / 1024.0, max_rss / 1024.0);
  std::printf("threads      %8ld   %8ld   %6ld\n", first.threads, last.threads, max_threads);

  std::printf("descriptors  %8ld   %8ld   %6ld\n", first.fds, last.fds, max_fds);
  std::printf("feed memory: ");
  if (rss_at_lines.empty()) std::printf("the feed did not reach its cap of %ld lines (%ld lines)", cap, feed_lines);
  for (const auto& [lines, kib] : rss_at_lines) {
    std::printf("RSS at %ld lines (%ldx the cap) %.1f MiB", lines, lines / cap, kib / 1024.0);
    if (lines > cap && rss_at_lines.count(cap))
      std::printf(" (%+.1f bytes per line past the cap)",
                  (kib - rss_at_lines[cap]) * 1024.0 / static_cast<double>(lines - cap));
    std::printf("; ");
  }
  std::printf("\n");
  // Only whole stretches compare: one the run ended in has not been through the whole cycle of the
  // feed's text buffer filling and being compacted.
  const std::size_t whole = std::min(stretch_peak_kib.size(), static_cast<std::size_t>(std::max(0L, feed_lines / cap - 1)));
  if (whole >= 2) {
    std::printf("feed memory past the cap, highest RSS per whole stretch of %ld lines:", cap);
    for (std::size_t i = 0; i < whole; ++i)
      std::printf("  %zux-%zux %.1f MiB", i + 1, i + 2, stretch_peak_kib[i] / 1024.0);
    std::printf("; growth %+.1f bytes per line (goal: under 1)\n",
                (stretch_peak_kib[whole - 1] - stretch_peak_kib.front()) * 1024.0 /
                    (static_cast<double>(whole - 1) * cap));
  } else {
    std::printf("feed memory past the cap: fewer than two whole stretches of %ld lines (%ld lines), no growth "
                "figure\n",
                cap, feed_lines);
  }
  std::printf("contacts: engine logged %zu (%zu stations), %d of them repeats within 15 s; the app counted %d "
              "(expected %d), LOGGED lines %d\n",
              logged.size(), engine_calls.size(), guarded, window.contacts(), expected_counted, counted_lines_total);
  std::printf("reported or queued %d of %d: web log accepted %d, in the QRZ logbook or qrz_pending.json %d "
              "(logbook %zu, pending %zu); both failed with their feed lines %d; lost without a word %zu\n",
              reported_or_queued, expected_counted, web_ok, in_qrz, qrz_logbook.size(), qrz_pending.size(), given_up,
              lost.size());
  for (const auto& c : lost) {
    std::printf("  lost: %s\n", c.c_str());
    if (why)
      for (const auto& l : said_about[c.substr(0, c.find('|'))]) std::printf("      %s\n", l.c_str());
  }
  std::printf("web log requests received %zu\n", services->count(Service::upload));
  return lost.empty() && window.contacts() == expected_counted && counted_lines_total == expected_counted ? 0 : 1;
}
