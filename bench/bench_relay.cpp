// Relay benchmark over loopback: the engine program's datagrams to FT8Commander and its answers
// back, through (a) no relay, (b) UDPProxy and (c) socat as a plain two-way UDP relay, side by side
// in one run. For 300-byte datagrams it measures the round trip engine -> relay -> FT8Commander
// -> relay -> engine (median and 99th percentile), a burst of 200 datagrams sent back to back (the
// end of an FT8 cycle) and how many arrive, and the highest rate each relay sustains per direction
// with under 0.1 % lost. More UDPProxy rows forward every datagram to 1, 3 and 8 live programs and
// to one that is down, for the cost of a forwarding list; beside them, as the floor for what
// forwarding can cost at all, a plain duplicator written in C here (one socket, recvmmsg/sendmmsg,
// no queue, no other thread) with 0 and 3 live targets. Each forwarding row prints the absolute
// time forwarding adds to the station's own round trip.
//
// The engine uses the id "JTDX", so the proxy rewrites every datagram both ways (its heaviest path).

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_link/udp_proxy.hpp"
#include "platform/udp_socket.hpp"
#include "support/wsjtx_messages.hpp"

extern char** environ;

namespace {

using corvath::platform::IPV4_LOOPBACK;
using corvath::platform::Ipv4Endpoint;
using corvath::platform::SocketError;
using corvath::platform::UdpSocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace wsjtx = corvath::testing::wsjtx;

constexpr std::size_t DATAGRAM_BYTES = 300;
int g_round_trips = 3000;  // --round-trips N
constexpr int WARM_UP = 300;
constexpr int BURST = 200;
constexpr auto SETTLE = std::chrono::microseconds(50);
constexpr std::uint64_t RATES[] = {10'000, 20'000, 30'000, 50'000, 75'000, 100'000, 150'000, 200'000, 300'000, 400'000};

// Each measurement tags its datagrams in their last 8 bytes, so stragglers of an earlier one are
// never counted.
void set_tag(std::vector<std::uint8_t>& b, std::uint64_t tag) {
  for (int i = 0; i < 8; ++i) b[b.size() - 1 - static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(tag >> (8 * i));
}
std::uint64_t tag_of(const std::uint8_t* p, std::size_t n) {
  if (n < 8) return 0;
  std::uint64_t t = 0;
  for (std::size_t i = n - 8; i < n; ++i) t = (t << 8) | p[i];
  return t;
}

void open_loopback(UdpSocket& s) {
  SocketError err;
  if (!s.open(err) || !s.bind("127.0.0.1", 0, err)) {
    std::fprintf(stderr, "cannot bind a loopback socket: %s\n", err.message.c_str());
    std::exit(1);
  }
  s.set_buffer_sizes(8 * 1024 * 1024, 8 * 1024 * 1024);
  s.set_receive_timeout(50ms);
}

// A socket with a thread that receives on it: counts the datagrams of the current tag and, in echo
// mode, sends each straight back to its sender (as FT8Commander answers whoever spoke to it).
class Station {
 public:
  Station() {
    open_loopback(sock);
    thread_ = std::thread([this] { run(); });
  }
  ~Station() {
    stop_ = true;
    sock.shutdown();
    thread_.join();
  }
  Ipv4Endpoint endpoint() const { return {IPV4_LOOPBACK, sock.local_endpoint().port}; }
  void expect(std::uint64_t tag) {
    count_ = 0;
    tag_ = tag;
  }
  std::uint64_t count() const { return count_.load(); }
  Ipv4Endpoint last_sender() {
    std::lock_guard lock(mutex_);
    return last_from_;
  }
  std::atomic<bool> echo{false};
  std::atomic<bool> listening{true};
  UdpSocket sock;

 private:
  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      if (!listening) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      std::size_t n = 0;
      Ipv4Endpoint from;
      const auto rs = sock.receive_from(buf.data(), buf.size(), n, from);
      if (rs == UdpSocket::RecvStatus::closed) break;
      if (rs != UdpSocket::RecvStatus::ok) continue;
      {
        std::lock_guard lock(mutex_);
        last_from_ = from;
      }
      if (echo) sock.send_to(buf.data(), n, from);
      if (tag_of(buf.data(), n) == tag_.load()) count_.fetch_add(1);
    }
  }
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> tag_{0};
  std::atomic<std::uint64_t> count_{0};
  std::mutex mutex_;
  Ipv4Endpoint last_from_;
};

struct Relay {
  std::string name;
  Ipv4Endpoint engine_target;  // where the engine sends
  // Where FT8Commander's side sends to reach the engine (learned from what arrived there).
  std::function<Ipv4Endpoint()> commander_target;
  // Forwarding targets that count what reaches them (the proxy rows with a forwarding list).
  std::vector<Station*> targets;
  bool measure_rates = true;
};

struct Result {
  std::string name;
  double median_us = 0, p99_us = 0;
  int lost_round_trips = 0;
  std::uint64_t burst_arrived = 0;
  std::vector<std::uint64_t> target_burst;  // of the burst, at each forwarding target
  std::uint64_t max_in = 0, max_out = 0;
};

std::uint64_t g_tag = 1;

// Round trips, one at a time, from the engine's socket (its station thread is paused). The relays
// take turns trip by trip, so a change in the machine's load affects all of them alike.
void measure_round_trips(std::vector<Relay>& relays, Station& engine, Station& commander, std::vector<Result>& results) {
  engine.listening = false;
  std::this_thread::sleep_for(60ms);  // let the station thread leave its receive
  commander.echo = true;
  std::vector<std::uint8_t> dgram = wsjtx::decode_of_size(DATAGRAM_BYTES, "JTDX");
  std::vector<std::uint8_t> buf(65536);
  std::vector<std::vector<double>> samples(relays.size());
  engine.sock.set_receive_timeout(1000ms);
  for (int i = 0; i < WARM_UP + g_round_trips; ++i) {
    // Each round the rows take turns from another one on, so each follows every other equally often.
    for (std::size_t turn = 0; turn < relays.size(); ++turn) {
      const std::size_t k = (turn + static_cast<std::size_t>(i)) % relays.size();
      const std::uint64_t tag = ++g_tag;
      set_tag(dgram, tag);
      const auto t0 = Clock::now();
      engine.sock.send_to(dgram.data(), dgram.size(), relays[k].engine_target);
      bool got = false;
      while (!got) {
        std::size_t n = 0;
        Ipv4Endpoint from;
        if (engine.sock.receive_from(buf.data(), buf.size(), n, from) != UdpSocket::RecvStatus::ok) break;
        got = tag_of(buf.data(), n) == tag;
      }
      const auto t1 = Clock::now();
      // Let the row's forwarded copies and their receivers finish before the next row's trip, so
      // no row pays for the one before it (spinning: a sleep would let the processor doze and
      // make the next trip slower for reasons of its own).
      for (const auto until = Clock::now() + SETTLE; Clock::now() < until;) {
      }
      if (i < WARM_UP) continue;
      if (!got) {
        ++results[k].lost_round_trips;
        continue;
      }
      samples[k].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  engine.sock.set_receive_timeout(50ms);
  commander.echo = false;
  engine.listening = true;
  for (std::size_t k = 0; k < relays.size(); ++k) {
    auto& s = samples[k];
    std::sort(s.begin(), s.end());
    if (s.empty()) continue;
    results[k].median_us = s[s.size() / 2];
    results[k].p99_us = s[std::min(s.size() - 1, s.size() * 99 / 100)];
  }
}

// Sends `count` tagged datagrams from `from` to `to` at `rate` per second (0: back to back) and
// returns how many reached `sink` once the traffic has settled.
std::uint64_t send_and_count(UdpSocket& from, const Ipv4Endpoint& to, Station& sink, std::uint64_t count,
                             std::uint64_t rate, const std::vector<Station*>& also = {}) {
  std::vector<std::uint8_t> dgram = wsjtx::decode_of_size(DATAGRAM_BYTES, "JTDX");
  const std::uint64_t tag = ++g_tag;
  set_tag(dgram, tag);
  sink.expect(tag);
  for (Station* s : also) s->expect(tag);
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (rate) {
      const auto due = start + std::chrono::nanoseconds(i * 1'000'000'000ull / rate);
      while (Clock::now() < due) {
      }
    }
    from.send_to(dgram.data(), dgram.size(), to);
  }
  // Settled: nothing new for 100 ms.
  std::uint64_t last = sink.count();
  for (;;) {
    std::this_thread::sleep_for(100ms);
    std::uint64_t now = sink.count();
    for (Station* s : also) now += s->count();
    const std::uint64_t all = count * (1 + also.size());
    if (now == last || now >= all) return sink.count();
    last = now;
  }
}

std::uint64_t max_rate(UdpSocket& from, const std::function<Ipv4Endpoint()>& to, Station& sink) {
  std::uint64_t best = 0;
  int failures = 0;
  for (std::uint64_t rate : RATES) {
    const std::uint64_t count = std::max<std::uint64_t>(5000, rate / 3);
    const std::uint64_t got = send_and_count(from, to(), sink, count, rate);
    const std::uint64_t lost = count - std::min(count, got);
    if (lost * 1000 < count) {
      best = rate;
      failures = 0;
    } else if (++failures == 2) {
      break;
    }
  }
  return best;
}

void measure_throughput(Relay& relay, Station& engine, Station& commander, Result& r) {
  r.burst_arrived = send_and_count(engine.sock, relay.engine_target, commander, BURST, 0, relay.targets);
  for (Station* t : relay.targets) r.target_burst.push_back(t->count());
  if (!relay.measure_rates) return;
  r.max_in = max_rate(engine.sock, [&] { return relay.engine_target; }, commander);
  r.max_out = max_rate(commander.sock, relay.commander_target, engine);
}

// ---------------------------------------------------------------- the plain duplicator, in C
// One socket. What comes from FT8Commander's side goes back to the last engine address; anything
// else is the engine's: one sendmmsg gives it to FT8Commander first and then to every target.
struct dup_relay {
  int fd;
  struct sockaddr_in commander;
  struct sockaddr_in targets[16];
  int ntargets;
  std::atomic<int> stop;
};

static void dup_run(struct dup_relay* d) {
  enum { BATCH = 32, SIZE = 4096 };
  static thread_local unsigned char buf[BATCH][SIZE];
  struct mmsghdr in[BATCH];
  struct iovec iov[BATCH];
  struct sockaddr_in from[BATCH];
  struct mmsghdr out[17];
  struct sockaddr_in engine;
  int have_engine = 0, i, k, n;
  memset(&engine, 0, sizeof engine);
  while (!d->stop.load()) {
    memset(in, 0, sizeof in);
    for (i = 0; i < BATCH; ++i) {
      iov[i].iov_base = buf[i];
      iov[i].iov_len = SIZE;
      in[i].msg_hdr.msg_iov = &iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
      in[i].msg_hdr.msg_name = &from[i];
      in[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    n = recvmmsg(d->fd, in, BATCH, MSG_WAITFORONE, NULL);
    for (i = 0; i < n; ++i) {
      iov[i].iov_len = in[i].msg_len;
      if (from[i].sin_port == d->commander.sin_port && from[i].sin_addr.s_addr == d->commander.sin_addr.s_addr) {
        if (have_engine) sendto(d->fd, buf[i], in[i].msg_len, 0, (struct sockaddr*)&engine, sizeof engine);
        continue;
      }
      engine = from[i];
      have_engine = 1;
      memset(out, 0, sizeof out);
      for (k = 0; k <= d->ntargets; ++k) {
        out[k].msg_hdr.msg_iov = &iov[i];
        out[k].msg_hdr.msg_iovlen = 1;
        out[k].msg_hdr.msg_name = k == 0 ? &d->commander : &d->targets[k - 1];
        out[k].msg_hdr.msg_namelen = sizeof(struct sockaddr_in);
      }
      sendmmsg(d->fd, out, (unsigned)(d->ntargets + 1), MSG_DONTWAIT);
    }
  }
}

static struct sockaddr_in dup_address(const Ipv4Endpoint& ep) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ep.address);
  a.sin_port = htons(ep.port);
  return a;
}

class Duplicator {
 public:
  Duplicator(const Ipv4Endpoint& commander, const std::vector<Ipv4Endpoint>& targets) {
    d_.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in self = dup_address({IPV4_LOOPBACK, 0});
    ::bind(d_.fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
    const int bytes = 8 * 1024 * 1024;
    ::setsockopt(d_.fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    ::setsockopt(d_.fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    struct timeval tv = {0, 50 * 1000};
    ::setsockopt(d_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t len = sizeof self;
    ::getsockname(d_.fd, reinterpret_cast<sockaddr*>(&self), &len);
    port_ = ntohs(self.sin_port);
    d_.commander = dup_address(commander);
    d_.ntargets = static_cast<int>(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) d_.targets[i] = dup_address(targets[i]);
    d_.stop = 0;
    thread_ = std::thread(dup_run, &d_);
  }
  ~Duplicator() {
    d_.stop = 1;
    thread_.join();
    ::close(d_.fd);
  }
  Ipv4Endpoint endpoint() const { return {IPV4_LOOPBACK, port_}; }

 private:
  dup_relay d_{};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// socat as a plain two-way UDP relay: it takes the first sender as its peer and relays between it
// and a socket connected to FT8Commander's side.
class Socat {
 public:
  Socat(std::uint16_t listen_port, std::uint16_t forward_port) {
    const std::string listen = "UDP4-LISTEN:" + std::to_string(listen_port) + ",bind=127.0.0.1,reuseaddr,rcvbuf=8388608";
    const std::string forward = "UDP4:127.0.0.1:" + std::to_string(forward_port) + ",rcvbuf=8388608";
    const char* exe = "/usr/bin/socat";
    char* argv[] = {const_cast<char*>(exe), const_cast<char*>("-b"), const_cast<char*>("4096"),
                    const_cast<char*>(listen.c_str()), const_cast<char*>(forward.c_str()), nullptr};
    if (::posix_spawn(&pid_, exe, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Socat() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::uint16_t free_port() {
  UdpSocket s;
  SocketError err;
  s.open(err);
  s.bind("127.0.0.1", 0, err);
  return s.local_endpoint().port;
}

// Sends single datagrams until one reaches `sink` (the relay is up and knows the engine).
bool handshake(UdpSocket& from, const Ipv4Endpoint& to, Station& sink) {
  for (int i = 0; i < 200; ++i) {
    if (send_and_count(from, to, sink, 1, 0) == 1) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // --only NAME (repeatable) keeps just the rows named, --round-trips N changes the number of
  // round trips per row, --trips-only leaves out the burst and the rates: so one row can be run
  // alone under a profiler (perf stat / perf record) and its counts divided by the round trips.
  std::vector<std::string> only;
  bool trips_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--only" && i + 1 < argc) {
      only.emplace_back(argv[++i]);
    } else if (a == "--round-trips" && i + 1 < argc) {
      g_round_trips = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--trips-only") {
      trips_only = true;
    } else {
      std::fprintf(stderr, "usage: bench_relay [--only ROW]... [--round-trips N] [--trips-only]\n");
      return 2;
    }
  }
  const auto wanted = [&](std::string_view name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };

  Station engine;
  Station commander;
  std::vector<Relay> relays;

  // (a) no relay.
  if (wanted("no relay"))
    relays.push_back({"no relay", commander.endpoint(), [&] { return engine.endpoint(); }, {}, true});

  // (b) UDPProxy.
  std::unique_ptr<corvath::engine_link::UDPProxy> proxy;
  if (wanted("UDPProxy")) {
    const std::uint16_t proxy_port = free_port();
    proxy = std::make_unique<corvath::engine_link::UDPProxy>("127.0.0.1", proxy_port, commander.endpoint().port,
                                                             nullptr, nullptr, [](std::string_view, std::string_view) {});
    if (!proxy->start()) {
      std::fprintf(stderr, "proxy did not start\n");
      return 1;
    }
    auto* raw = proxy.get();
    relays.push_back({"UDPProxy", {IPV4_LOOPBACK, proxy_port}, [raw] { return raw->ft8cmd_endpoint(); }, {}, true});
    if (!handshake(engine.sock, relays.back().engine_target, commander)) {
      std::fprintf(stderr, "proxy relays nothing\n");
      return 1;
    }
  }

  // (b') UDPProxy with a forwarding list: one live target, three live ones, and one that is down
  // (a port nobody listens on) beside one live one.
  std::vector<std::unique_ptr<Station>> target_stations;
  std::vector<std::unique_ptr<corvath::engine_link::UDPProxy>> sharing_proxies;
  struct Sharing {
    const char* name;
    int live;
    bool dead;
  };
  for (const Sharing& sh : {Sharing{"+1 target", 1, false}, Sharing{"+3 targets", 3, false},
                            Sharing{"+8 targets", 8, false}, Sharing{"+1 dead", 0, true}}) {
    if (!wanted(sh.name)) continue;
    std::vector<Ipv4Endpoint> to;
    std::vector<Station*> live;
    for (int i = 0; i < sh.live; ++i) {
      target_stations.push_back(std::make_unique<Station>());
      live.push_back(target_stations.back().get());
      to.push_back(live.back()->endpoint());
    }
    if (sh.dead) to.push_back({IPV4_LOOPBACK, free_port()});
    const std::uint16_t port = free_port();
    auto p = std::make_unique<corvath::engine_link::UDPProxy>("127.0.0.1", port, commander.endpoint().port, nullptr,
                                                              nullptr, [](std::string_view, std::string_view) {});
    p->set_forward_targets(to);
    if (!p->start()) {
      std::fprintf(stderr, "proxy with %s did not start\n", sh.name);
      return 1;
    }
    auto* raw = p.get();
    relays.push_back({sh.name, {IPV4_LOOPBACK, port}, [raw] { return raw->ft8cmd_endpoint(); }, live, false});
    sharing_proxies.push_back(std::move(p));
    if (!handshake(engine.sock, relays.back().engine_target, commander)) {
      std::fprintf(stderr, "proxy with %s relays nothing\n", sh.name);
      return 1;
    }
  }

  // (b'') The plain duplicator in C: alone (its own relay cost) and with three live targets.
  std::vector<std::unique_ptr<Duplicator>> duplicators;
  for (int live : {0, 3}) {
    if (!wanted(live ? "dup C +3" : "dup C")) continue;
    std::vector<Ipv4Endpoint> to;
    std::vector<Station*> stations;
    for (int i = 0; i < live; ++i) {
      target_stations.push_back(std::make_unique<Station>());
      stations.push_back(target_stations.back().get());
      to.push_back(stations.back()->endpoint());
    }
    duplicators.push_back(std::make_unique<Duplicator>(commander.endpoint(), to));
    const Ipv4Endpoint at = duplicators.back()->endpoint();
    relays.push_back({live ? "dup C +3" : "dup C", at, [at] { return at; }, stations, false});
    if (!handshake(engine.sock, at, commander)) {
      std::fprintf(stderr, "the duplicator relays nothing\n");
      return 1;
    }
  }

  // (c) socat. Its address towards FT8Commander's side is learned from what it forwards.
  std::unique_ptr<Socat> socat;
  if (!wanted("socat")) {
  } else if (std::filesystem::exists("/usr/bin/socat")) {
    const std::uint16_t port = free_port();
    socat = std::make_unique<Socat>(port, commander.endpoint().port);
    Ipv4Endpoint socat_side;
    if (socat->started() && handshake(engine.sock, {IPV4_LOOPBACK, port}, commander)) {
      socat_side = commander.last_sender();
      relays.push_back({"socat", {IPV4_LOOPBACK, port}, [socat_side] { return socat_side; }, {}, true});
    } else {
      std::fprintf(stderr, "socat relays nothing: its row is missing\n");
    }
  } else {
    std::printf("socat is not installed (Debian package socat): its row is missing\n");
  }

  std::vector<Result> results(relays.size());
  for (std::size_t k = 0; k < relays.size(); ++k) results[k].name = relays[k].name;
  measure_round_trips(relays, engine, commander, results);
  if (!trips_only)
    for (std::size_t k = 0; k < relays.size(); ++k) measure_throughput(relays[k], engine, commander, results[k]);
  if (proxy) proxy->stop();
  for (auto& p : sharing_proxies) p->stop();
  duplicators.clear();

  if (results.empty()) {
    std::fprintf(stderr, "no row is named so\n");
    return 2;
  }
  // The overhead column is against the row without a relay (when it was run).
  const bool have_base = results.front().name == "no relay";
  const double base = have_base ? results.front().median_us : 0;
  std::printf("Relay benchmark: %zu-byte datagrams over loopback, %d round trips each (after %d warm-up)\n\n",
              DATAGRAM_BYTES, g_round_trips, WARM_UP);
  std::printf("%-10s %12s %10s %14s %12s %16s %16s\n", "relay", "median (us)", "p99 (us)", "overhead (us)",
              "burst 200", "max in (dg/s)", "max out (dg/s)");
  for (const Result& r : results) {
    char overhead[32];
    std::snprintf(overhead, sizeof overhead, "%+.1f", r.median_us - base);
    std::string targets;
    for (std::uint64_t t : r.target_burst) targets += (targets.empty() ? "" : ",") + std::to_string(t);
    const std::string note = (r.lost_round_trips ? " (" + std::to_string(r.lost_round_trips) + " round trips lost)" : "") +
                             (r.target_burst.empty() ? "" : " burst at targets: " + targets + "/" + std::to_string(BURST));
    const auto rate = [&](std::uint64_t v) { return r.max_in || r.max_out ? std::to_string(v) : std::string("-"); };
    std::printf("%-10s %12.1f %10.1f %14s %8llu/%d %16s %16s%s\n", r.name.c_str(), r.median_us, r.p99_us,
                &r == &results.front() || !have_base ? "-" : overhead, static_cast<unsigned long long>(r.burst_arrived), BURST,
                rate(r.max_in).c_str(), rate(r.max_out).c_str(), note.c_str());
  }
  std::printf("\nmax rate: highest of %llu..%llu datagrams/s sent for at least 5000 datagrams with under 0.1 %% lost\n",
              static_cast<unsigned long long>(RATES[0]),
              static_cast<unsigned long long>(RATES[std::size(RATES) - 1]));

  // The goals: no more added to the median than socat adds, nothing lost of the burst, at least
  // socat's rate and at least 20 000 datagrams/s per direction.
  const Result* proxy_r = nullptr;
  const Result* socat_r = nullptr;
  for (const Result& r : results) {
    if (r.name == "UDPProxy") proxy_r = &r;
    if (r.name == "socat") socat_r = &r;
  }
  if (const Result* pr = proxy_r) {
    const Result* socat = socat_r;
    std::printf("\ngoals for UDPProxy:\n");
    if (socat && have_base)
      std::printf("  median overhead <= socat's:     %s (%+.1f vs %+.1f us)\n",
                  pr->median_us - base <= socat->median_us - base ? "met" : "NOT met", pr->median_us - base,
                  socat->median_us - base);
    if (!trips_only) {
      std::printf("  whole burst arrives:            %s (%llu/%d)\n", pr->burst_arrived == BURST ? "met" : "NOT met",
                  static_cast<unsigned long long>(pr->burst_arrived), BURST);
      const std::uint64_t floor = std::max<std::uint64_t>(20'000, socat ? std::min(socat->max_in, socat->max_out) : 0);
      std::printf("  >= %llu dg/s each direction:   %s\n", static_cast<unsigned long long>(floor),
                  std::min(pr->max_in, pr->max_out) >= floor ? "met" : "NOT met");
    }
    // With a forwarding list: what forwarding adds to the station's own round trip, in time and as
    // a share of it. Goal: with three live targets at most 1 us or 2 %, whichever is larger, and no
    // more per target than the plain duplicator's own per-target cost; every target gets the whole
    // burst.
    const double own = pr->median_us;
    const Result* dup0 = nullptr;
    const Result* dup3 = nullptr;
    for (const Result& r : results) {
      if (r.name == "dup C") dup0 = &r;
      if (r.name == "dup C +3") dup3 = &r;
    }
    const double dup_per_target = dup0 && dup3 ? (dup3->median_us - dup0->median_us) / 3 : 0;
    if (dup0 && dup3)
      std::printf("  plain duplicator (C): %+.1f us over no relay alone; three targets add %+.2f us (%+.2f us per "
                  "target)\n",
                  dup0->median_us - base, dup3->median_us - dup0->median_us, dup_per_target);
    for (const Result& r : results) {
      if (r.name.front() != '+') continue;
      const double added = r.median_us - own;
      const double growth = own > 0 ? added / own * 100 : 0;
      bool whole = r.burst_arrived == BURST;
      for (std::uint64_t t : r.target_burst) whole = whole && t == BURST;
      std::printf("  %-11s forwarding adds %+.2f us to the round trip (%+.1f %%)", r.name.c_str(), added, growth);
      if (r.name == "+3 targets") {
        const double allowed = std::max(1.0, own * 0.02);
        std::printf(" (<= %.2f us: %s; per target %+.2f us vs the duplicator's %+.2f: %s)", allowed,
                    added <= allowed ? "met" : "NOT met", added / 3, dup_per_target,
                    added / 3 <= std::max(dup_per_target, 0.0) + 1e-9 || added <= 0 ? "met" : "NOT met");
      }
      if (trips_only)
        std::printf("\n");
      else
        std::printf("; whole burst everywhere: %s\n", whole ? "met" : "NOT met");
    }
  }
  return 0;
}
