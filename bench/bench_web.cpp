// What the station web page costs the station: the main window's feed (time per line, in a burst
// and one at a time, until the window shows it) with the page off, and with the page on and four
// clients attached (three reading the live feed, one that never reads), plus what the clients got.
//
// Runs offscreen: QT_QPA_PLATFORM=offscreen bench/bench_web

#include <QApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_core.hpp"
#include "ui/main_window.hpp"
#include "app/web_bridge.hpp"
#include "reporting/service_endpoints.hpp"
#include "settings/app_settings.hpp"
#include "support/temp_env.hpp"
#include "web/access_token.hpp"
#include "web/station_web_server.hpp"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);
  corvath::testing::TempLocalAppData lad;
  const std::string token = corvath::web::new_access_token();
  corvath::settings::set_web_token(token);
  {
    // A free port for the page.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    corvath::settings::set_web_port(ntohs(a.sin_port));
  }

  std::atomic<long> shown{0};
  corvath::ui::MainWindowOptions o;
  o.check_updates = false;
  o.start_presence_monitor = false;
  o.endpoints = std::make_shared<corvath::reporting::ServiceEndpoints>(
      corvath::reporting::ServiceEndpoints::all_at("http://127.0.0.1:9"));
  o.feed_observer = [&](std::string_view, std::string_view) { shown.fetch_add(1, std::memory_order_relaxed); };
  corvath::ui::MainWindow app{o};
  app.hide();
  qt.processEvents();
  auto sink = app.event_sink();
  long written = shown.load();
  const char* tags[] = {"status", "calling", "logged", "raw", "warning", "farnsby"};

  auto burst = [&](long n) {
    const long target = written + n;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread producer([&, n] {
      for (long i = 0; i < n; ++i)
        sink(tags[(written + i) % 6], "📡 Calling: DL" + std::to_string(written + i) + "XYZ (CQ DX) from Germany SNR:-12dB");
    });
    while (shown.load() < target) qt.processEvents(QEventLoop::AllEvents, 5);
    producer.join();
    written = target;
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
  };
  auto singly = [&](long n) {
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
      sink("logged", "✅ LOGGED: DL" + std::to_string(written) + "XYZ  Grid:JO62  FT8  14.074 MHz  RST:-10/-12");
      ++written;
      while (shown.load() < written) qt.processEvents(QEventLoop::AllEvents, 5);
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
  };
  auto measure = [&](const char* label) {
    double b = 0, s = 0;
    const int reps = 5;
    for (int r = 0; r < reps; ++r) {
      b += burst(1000);
      s += singly(200);
    }
    std::printf("%-44s %10.1f                  %10.1f\n", label, b / reps, s / reps);
  };

  std::printf("feed, page                                   us/line in a burst of 1000   us/line one at a time\n");
  burst(2000);  // warm up
  measure("page off");

  corvath::settings::set_web_enabled(true);
  app.core()->web->apply_settings(app.station());
  qt.processEvents();
  auto server = app.core()->web->server();
  if (!server) {
    std::printf("the page did not start\n");
    return 1;
  }
  measure("page on, no client");
  const int port = server->port();
  std::atomic<bool> stop{false};
  std::vector<std::atomic<long>> got(3);
  std::vector<std::thread> readers;
  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
    clients.back()->set_read_timeout(std::chrono::seconds{60});
    readers.emplace_back([&, i] {
      clients[static_cast<std::size_t>(i)]->Get("/api/events", {{"Authorization", "Bearer " + token}},
                                                [&](const char* d, std::size_t n) {
                                                  (void)d;
                                                  got[static_cast<std::size_t>(i)] += static_cast<long>(n);
                                                  return !stop.load();
                                                });
    });
  }
  // The fourth never reads: its socket buffer fills, then its queue, and it is dropped.
  const int stuck = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(stuck, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  ::send(stuck, req.data(), req.size(), 0);
  for (int i = 0; i < 300 && server->stats().clients < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
  std::printf("clients attached: %zu (at most %zu; queue %zu events / %zu KiB each)\n", server->stats().clients,
              corvath::web::StationWebServer::MAX_CLIENTS, corvath::web::StationWebServer::CLIENT_QUEUE_EVENTS,
              corvath::web::StationWebServer::CLIENT_QUEUE_BYTES / 1024);
  measure("page on, 3 clients reading + 1 stuck");
  // A flood the stuck client cannot take: 20 MB of long lines.
  const std::string longline(4000, 'Q');
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) sink("raw", longline);
  while (shown.load() < written + 5000) qt.processEvents(QEventLoop::AllEvents, 5);
  written += 5000;
  const double flood_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  measure("page on, after the stuck client's drop");
  const auto st = server->stats();
  std::printf("flood of 5000 lines of 4000 chars shown in %.0f ms; clients now %zu, dropped %llu, refused %llu, "
              "lines published %llu\n",
              flood_ms, st.clients, static_cast<unsigned long long>(st.clients_dropped),
              static_cast<unsigned long long>(st.clients_refused), static_cast<unsigned long long>(st.lines_published));
  std::this_thread::sleep_for(std::chrono::milliseconds{500});
  std::printf("bytes received by the reading clients: %ld, %ld, %ld\n", got[0].load(), got[1].load(), got[2].load());
  stop = true;
  for (auto& c : clients) c->stop();
  for (auto& t : readers) t.join();
  ::close(stuck);
  app.core()->web->stop();
  return 0;
}
