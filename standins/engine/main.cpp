// corvath-engine: the stand-in FT8 program on its own, for pointing at a running Corvath Lumora
// (or the demo with --engine none). It prints what it sends and receives.
//
//   corvath-engine --server 127.0.0.1:2237 --id JTDX --speed 10 --call K1ABC --grid FN42

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "standins/engine/standin_engine.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: corvath-engine [options]\n"
               "  --server ADDR:PORT   where to send (default 127.0.0.1:2237)\n"
               "  --id ID              client id: WSJT-X, JTDX or MSHV (default WSJT-X)\n"
               "  --call CALL          the operator's callsign (default K1ABC)\n"
               "  --grid GRID          the operator's grid (default FN42)\n"
               "  --freq HZ            dial frequency in Hz (default 14074000)\n"
               "  --power W            Tx power written in the log (default 30)\n"
               "  --comment TEXT       comment written in the log (default empty)\n"
               "  --speed N            cycles N times faster than real time (default 1)\n"
               "  --answer-rate P      chance 0..1 that a called station answers (default 1)\n"
               "  --seed N             random seed (default 1)\n"
               "  --seconds N          stop after N seconds (default: run until Ctrl+C)\n"
               "  --quiet              print nothing but errors\n");
}

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  corvath::standins::EngineOptions opt;
  double seconds = 0;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "corvath-engine: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (a == "--server") {
        const std::string v = value();
        const auto colon = v.rfind(':');
        if (colon == std::string::npos) throw std::invalid_argument("ADDR:PORT expected");
        opt.server_host = v.substr(0, colon);
        const int port = std::stoi(v.substr(colon + 1));
        if (port < 1 || port > 65535) throw std::invalid_argument("port out of range");
        opt.server_port = static_cast<std::uint16_t>(port);
      } else if (a == "--id") {
        opt.client_id = value();
      } else if (a == "--call") {
        opt.de_call = value();
      } else if (a == "--grid") {
        opt.de_grid = value();
      } else if (a == "--freq") {
        opt.dial_frequency = std::stoull(value());
      } else if (a == "--power") {
        opt.tx_power = value();
      } else if (a == "--comment") {
        opt.comments = value();
      } else if (a == "--speed") {
        opt.speed = std::stod(value());
        if (!(opt.speed > 0)) throw std::invalid_argument("speed must be above 0");
      } else if (a == "--answer-rate") {
        opt.answer_probability = std::stod(value());
      } else if (a == "--seed") {
        opt.seed = static_cast<std::uint32_t>(std::stoul(value()));
      } else if (a == "--seconds") {
        seconds = std::stod(value());
      } else if (a == "--quiet") {
        quiet = true;
      } else if (a == "--help" || a == "-h") {
        usage(stdout);
        return 0;
      } else {
        std::fprintf(stderr, "corvath-engine: unknown option %s\n", a.c_str());
        usage(stderr);
        return 2;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "corvath-engine: bad value for %s: %s\n", a.c_str(), e.what());
      return 2;
    }
  }

  auto out_mutex = std::make_shared<std::mutex>();
  if (!quiet) {
    opt.on_event = [out_mutex](std::string_view what) {
      std::lock_guard lock(*out_mutex);
      std::cout << utc_now() << " [engine] " << what << std::endl;
    };
  }
  const std::string id = opt.client_id;
  const std::string target = opt.server_host + ":" + std::to_string(opt.server_port);
  corvath::standins::StandinEngine engine(opt);
  if (!engine.start()) {
    std::fprintf(stderr, "corvath-engine: %s\n", engine.last_error().c_str());
    return 1;
  }
  if (!quiet) {
    std::lock_guard lock(*out_mutex);
    std::cout << utc_now() << " [engine] " << id << " stand-in sending to " << target << " from port "
              << engine.local_port() << std::endl;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!g_stop && (seconds <= 0 || std::chrono::steady_clock::now() < until))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  engine.stop();
  const auto st = engine.stats();
  if (!quiet) {
    std::lock_guard lock(*out_mutex);
    std::cout << utc_now() << " [engine] stopped: " << st.cycles << " cycles, " << st.decodes
              << " decodes, " << st.replies.size() << " replies, " << st.logged.size()
              << " contacts logged" << std::endl;
  }
  return 0;
}
