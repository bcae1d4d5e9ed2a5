// corvath-services: the stand-in web log, QRZ Logbook API and update feed as one small server on
// 127.0.0.1, for the demo and for trying the program by hand.
//
//   corvath-services [--port N] [--fault SERVICE=MODE]... [--latest VERSION] [--notes TEXT]
//                    [--download-url URL] [--qrz-key KEY] [--qrz-owner CALL] [--slow-ms N]
//                    [--wavelog-key KEY] [--wavelog-flavor wavelog|cloudlog]
//
// The Wavelog/Cloudlog-like web log answers under "{base}/wavelog" (and "{base}/wavelog/index.php")
// for the key given (default "wl-demo-key-0001"), with station locations 1 and 2, answering as
// Wavelog 2.0.5 does or (--wavelog-flavor cloudlog) as Cloudlog 2.8.16 on PHP 8.2 does.
// Prints its base address ("http://127.0.0.1:N") on one line and serves until it is killed.
// While it runs, faults can be changed with
//   POST /_control/fault   service=upload|enrich|comment|qrz|update|wavelog  mode=<fault> [times=N]
// and what arrived is listed by GET /_control/requests[?service=...] (QRZ keys hidden).

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <unistd.h>

#include "services_standin.hpp"

using namespace corvath::standins;

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage(const char* why) {
  std::cerr << "corvath-services: " << why << "\n"
            << "usage: corvath-services [--port N] [--fault SERVICE=MODE]... [--latest VERSION] [--notes TEXT]\n"
            << "                        [--download-url URL] [--qrz-key KEY] [--qrz-owner CALL] [--slow-ms N]\n"
            << "                        [--wavelog-key KEY] [--wavelog-flavor wavelog|cloudlog]\n"
            << "services: upload enrich comment qrz update wavelog\n"
            << "modes: none http_500 http_404 html slow success_false success_without_id id_without_success deep_json\n"
            << "       empty_comment duplicate invalid_date ok_without_logid auth echo_key reason read_only\n"
            << "       redirect php_notice not_imported disabled_key wavelog_500\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string latest = "1.0.77", notes, download_url, owner;
  ServicesStandin services;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--port" && (v = value())) {
      port = std::atoi(v);
      if (port < 0 || port > 65535) return usage("bad port");
    } else if (arg == "--fault" && (v = value())) {
      const std::string spec = v;
      const auto eq = spec.find('=');
      const auto s = service_from_name(spec.substr(0, eq));
      const auto f = eq == std::string::npos ? std::nullopt : fault_from_name(spec.substr(eq + 1));
      if (!s || !f) return usage("bad --fault (expected SERVICE=MODE)");
      services.set_fault(*s, *f);
    } else if (arg == "--latest" && (v = value())) {
      latest = v;
    } else if (arg == "--notes" && (v = value())) {
      notes = v;
    } else if (arg == "--download-url" && (v = value())) {
      download_url = v;
    } else if (arg == "--qrz-key" && (v = value())) {
      services.set_qrz_key(v);
    } else if (arg == "--wavelog-key" && (v = value())) {
      services.set_wavelog_key(v);
    } else if (arg == "--wavelog-flavor" && (v = value())) {
      if (std::strcmp(v, "wavelog") == 0) services.set_wavelog_flavor(corvath::standins::WavelogFlavor::wavelog);
      else if (std::strcmp(v, "cloudlog") == 0) services.set_wavelog_flavor(corvath::standins::WavelogFlavor::cloudlog);
      else return usage("--wavelog-flavor is wavelog or cloudlog");
    } else if (arg == "--qrz-owner" && (v = value())) {
      owner = v;
    } else if (arg == "--slow-ms" && (v = value())) {
      services.set_slow_delay(std::chrono::milliseconds{std::atol(v)});
    } else if (arg == "--help" || arg == "-h") {
      usage("help");
      return 0;
    } else {
      return usage(("unknown or incomplete option " + arg).c_str());
    }
  }
  services.set_update_feed(latest, download_url, notes);
  if (!owner.empty()) services.set_qrz_owner(owner, owner + " logbook");

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  if (services.start(port) < 0) {
    std::cerr << "corvath-services: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::cout << services.base_url() << std::endl;
  while (!g_stop) ::usleep(100 * 1000);
  services.stop();
  return 0;
}
