// Desktop automation against the real, idle WSJT-X on a private X11 desktop (the integration test's
// bring-up): this program's CPU over 60 s with the presence monitor, the Log QSO auto-clicker and
// the CQ caller running (goal: under 1 % of one core), and the time from a real Log QSO pop-up
// appearing to its confirmation (goal: under 2 s), over several pop-ups.

#include <cstdio>

#ifndef CORVATH_BENCH_DESKTOP
int main() {
  std::puts("bench_desktop needs the test fixture (configure with CORVATH_BUILD_TESTS=ON)");
  return 0;
}
#else

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "desktop/auto_clicker.hpp"
#include "desktop/cq_caller.hpp"
#include "desktop/engine_windows.hpp"
#include "desktop/wsjtx_monitor.hpp"
#include "real_wsjtx.hpp"
#include "support/udp_peer.hpp"
#include "support/wsjtx_messages.hpp"

using namespace corvath;
using namespace corvath::desktop;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}


double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (!testing::RealWsjtx::missing_programs().empty()) {
    std::puts("bench_desktop: the desktop packages are missing (make deps)");
    return 0;
  }
  const std::uint16_t port = testing::free_udp_port();
  testing::RealWsjtx desk(port);
  if (!desk.ok()) {
    std::printf("bring-up failed: %s\n", desk.error().c_str());
    return 1;
  }
  desk.apply_env();
  DesktopBackendPtr backend = select_linux_backend();
  if (!corvath::testing::wait_until([&] { return find_wsjtx_main_window(*backend, platform::system_clock()) != nullptr; }, 10s)) {
    std::puts("WSJT-X did not appear on the accessibility bus");
    return 1;
  }
  std::printf("backend %s, WSJT-X pid %lld on %s\n", backend->name.c_str(), static_cast<long long>(desk.wsjtx_pid()),
              desk.display().c_str());

  std::atomic<int> confirmed{0};
  std::atomic<int> feed_lines{0};
  EventSink feed = [&](std::string_view, std::string_view) { ++feed_lines; };
  WSJTXMonitor monitor([](bool, const std::string&) {}, backend);
  CQCaller cq(feed, backend);
  AutoClicker clicker(feed, [&] { ++confirmed; cq.note_qso_logged(); }, backend);

  // 1. Idle CPU: all three loops against the idle WSJT-X (the CQ caller reads Enable Tx every 5 s
  //    and, with a 60-minute threshold, never switches it on).
  monitor.start();
  clicker.start();
  cq.start(60);
  std::this_thread::sleep_for(1s);
  const double cpu0 = cpu_seconds();
  const auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds{seconds});
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  std::printf("idle: CPU %.3f s over %.1f s = %.2f %% of one core (goal < 1 %%), %d feed lines\n", cpu, wall,
              100.0 * cpu / wall, feed_lines.load());

  // 2. Pop-up to confirmation, over several real pop-ups: a DX Call by Configure, then "Log QSO".
  ElementPtr main_window = find_wsjtx_main_window(*backend, platform::system_clock());
  DescendantQuery query;
  query.type = ControlType::Button;
  query.name_matches = [](const std::string& n) { return n == "Log QSO"; };
  query.max_depth = 5;
  ElementPtr log_button = main_window ? find_descendant(main_window, query, *platform::system_clock()) : nullptr;
  if (!log_button || !desk.wsjtx_endpoint()) {
    std::puts("no Log QSO button");
    return 1;
  }
  WindowSystem& ws = *backend->windows;
  std::vector<double> gone, reported;
  testing::UdpPeer sender;
  const char* calls[] = {"K9XYZ", "W1AW", "N0CALL", "K2ABC", "W9DEF"};
  for (const char* call : calls) {
    testing::wsjtx::ConfigureFields configure;
    configure.dx_call = call;
    sender.send_to(testing::wsjtx::encode_configure(configure), *desk.wsjtx_endpoint());
    std::this_thread::sleep_for(300ms);
    const int before = confirmed.load();
    log_button->invoke_pattern()->invoke();
    WindowHandle popup = 0;
    auto visible_popup = [&] {
      WindowHandle found = 0;
      ws.enum_windows([&](WindowHandle w) {
        if (ws.is_window_visible(w) && ws.window_text(w).ends_with("Log QSO")) found = w;
        return found == 0;
      });
      return found;
    };
    if (!corvath::testing::wait_until([&] { return (popup = visible_popup()) != 0; }, 5s)) {
      std::printf("%s: no pop-up\n", call);
      continue;
    }
    const auto appeared = SteadyClock::now();
    corvath::testing::wait_until([&] { return !ws.is_window_visible(popup); }, 10s);
    gone.push_back(ms(SteadyClock::now() - appeared));
    corvath::testing::wait_until([&] { return confirmed.load() > before; }, 10s);
    reported.push_back(ms(SteadyClock::now() - appeared));
    std::this_thread::sleep_for(2s);  // past the 1.5 s gap after a confirmed close
  }
  cq.stop();
  clicker.stop();
  monitor.stop();
  auto summary = [](const char* what, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    std::printf("%s: median %.0f ms, max %.0f ms over %zu pop-ups\n", what, v[v.size() / 2], v.back(), v.size());
  };
  summary("pop-up appeared -> gone (confirmed)", gone);
  summary("pop-up appeared -> auto-clicker reported (after its 0.5 s pause)", reported);
  std::printf("goal: under 2000 ms; %d confirmed by the auto-clicker\n", confirmed.load());
  return 0;
}
#endif
