#include "standins/engine/standin_engine.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#ifndef _WIN32
#define corvath_close_socket ::close
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace corvath::standins {

namespace {

using namespace std::chrono_literals;

struct Station {
  const char* call;
  const char* grid;
  const char* name;
};

// Stations heard calling CQ on 20 m on a good evening. A few carry a directed CQ.
constexpr Station POOL[] = {
    {"DL1KDA", "JO62", "Klaus"},  {"G4XVB", "IO91", "Peter"},   {"JA1QRP", "PM95", "Hiro"},
    {"VK2DXE", "QF56", "Ian"},    {"W6RTS", "CM97", "Bob"},     {"EA5FTX", "IM98", "Jose"},
    {"I2QSO", "JN45", "Marco"},   {"OH2BEE", "KP20", "Mikko"},  {"PY2ZZT", "GG66", "Paulo"},
    {"ZL1AAK", "RF72", "Grant"},  {"K9FTE", "EN52", "Dave"},    {"VE3KJH", "FN03", "Gord"},
    {"F5NBX", "JN18", "Alain"},   {"SP9OKR", "KO00", "Marek"},  {"OK1DXW", "JO70", "Jan"},
    {"HA5TYL", "JN97", "Zoltan"}, {"LU7DWX", "GF05", "Jorge"},  {"ZS6EZQ", "KG44", "Johan"},
    {"YO3JWK", "KN34", "Dan"},    {"S57DXC", "JN76", "Bojan"},  {"9A1AAP", "JN75", "Ivan"},
    {"ON4KSX", "JO20", "Luc"},    {"PA3FTE", "JO22", "Henk"},   {"SM5DXQ", "JO89", "Lars"},
    {"LA9VDZ", "JO59", "Ole"},    {"EI7GLX", "IO51", "Sean"},   {"CT1EBQ", "IM58", "Rui"},
    {"4X1ABR", "KM72", "Avi"},    {"VU2XOM", "MK82", "Ravi"},   {"HL2UVW", "PM37", "Kim"},
    {"KH6ZMQ", "BL11", "Kai"},    {"KL7FXA", "BP51", "Mike"},   {"N0TRFZ", "EM29", "Tom"},
    {"W4DXJ", "EM73", "Jim"},     {"K5BLZ", "EM10", "Rick"},    {"AA7JVT", "DM43", "Steve"},
    {"VE7CXZ", "CN89", "Ken"},    {"JH4FTQ", "PM64", "Taro"},   {"UA3AOK", "KO85", "Sergey"},
    {"DK8NEQ", "JN49", "Uwe"},
};
constexpr const char* CQ_TAGS[] = {"DX", "EU", "NA", "POTA"};

std::string format_report(int snr) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%+03d", std::clamp(snr, -30, 49));
  return buf;
}

// QDateTime (UTC) of a wall-clock time.
wsjtx::DateTime to_datetime(platform::Clock::wall_time t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  const std::int64_t day_ms = 86'400'000;
  std::int64_t days = ms / day_ms;
  std::int64_t rem = ms % day_ms;
  if (rem < 0) {
    rem += day_ms;
    --days;
  }
  wsjtx::DateTime dt;
  dt.julian_day = days + 2440588;  // Julian day of 1970-01-01
  dt.msecs = static_cast<std::uint32_t>(rem);
  dt.timespec = 1;
  return dt;
}

std::uint32_t qtime_of(platform::Clock::wall_time t) { return to_datetime(t).msecs; }

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool looks_like_grid(const std::string& w) {
  return w.size() == 4 && std::isalpha(static_cast<unsigned char>(w[0])) &&
         std::isalpha(static_cast<unsigned char>(w[1])) && std::isdigit(static_cast<unsigned char>(w[2])) &&
         std::isdigit(static_cast<unsigned char>(w[3])) && w != "RR73";
}

}  // namespace

std::string engine_version_for(std::string_view client_id) {
  if (client_id.starts_with("JTDX")) return "2.2.159";
  if (client_id.starts_with("MSHV")) return "2.74";
  return "2.6.1";
}

struct StandinEngine::State : std::enable_shared_from_this<State> {
  enum class Phase { idle, calling, reported };

  EngineOptions opt;
  platform::ClockPtr clock;
  std::atomic<bool> running{false};
  std::atomic<int> fd{-1};
  std::atomic<std::uint16_t> local_port{0};
  int live_threads = 0;  // under mutex
  sockaddr_in server{};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  EngineStats stats;
  std::string last_error;
  std::mt19937 rng;
  std::set<std::string> worked;

  // The contact in progress.
  Phase phase = Phase::idle;
  Station dx{};
  std::string dx_call, dx_grid, dx_name;
  int dx_snr = 0;           // how we hear them: our report
  int our_snr_there = 0;    // how they hear us: their report
  int cycles_waiting = 0;
  bool transmitting = false;
  platform::Clock::wall_time dt_on{};

  ~State() {
    const int f = fd.exchange(-1);
    if (f >= 0) corvath_close_socket(f);
  }

  void note(std::string_view what) {
    if (opt.on_event) opt.on_event(what);
  }

  void send(const wsjtx::Bytes& datagram) {
    const int f = fd.load();
    if (f < 0) return;
    ::sendto(f, reinterpret_cast<const char*>(datagram.data()), datagram.size(), 0,
             reinterpret_cast<const sockaddr*>(&server), sizeof server);
  }

  // --- everything below runs with `mutex` held ---

  void send_heartbeat() {
    wsjtx::HeartbeatFields h;
    h.id = opt.client_id;
    h.version = engine_version_for(opt.client_id);
    h.revision = "";
    send(wsjtx::encode_heartbeat(h));
    ++stats.heartbeats;
  }

  void send_status() {
    wsjtx::StatusFields s;
    s.id = opt.client_id;
    s.dial_frequency = opt.dial_frequency;
    s.mode = opt.mode;
    s.tx_mode = opt.mode;
    s.dx_call = dx_call;
    s.dx_grid = dx_grid;
    s.report = phase == Phase::idle ? "" : format_report(dx_snr);
    s.tx_enabled = phase != Phase::idle;
    s.transmitting = transmitting;
    s.decoding = false;
    s.rx_df = 1500;
    s.tx_df = 1500;
    s.de_call = opt.de_call;
    s.de_grid = opt.de_grid;
    s.tx_watchdog = false;
    s.configuration_name = "Default";
    s.tr_period = 15;
    s.frequency_tolerance = 0xFFFFFFFFu;
    send(wsjtx::encode_status(s));
    ++stats.statuses;
  }

  void send_decode(std::uint32_t time, int snr, const std::string& message) {
    std::uniform_real_distribution<double> dt(-0.4, 1.2);
    std::uniform_int_distribution<int> df(250, 2750);
    wsjtx::DecodeFields d;
    d.id = opt.client_id;
    d.is_new = true;
    d.time = time;
    d.snr = snr;
    d.delta_time = std::round(dt(rng) * 10.0) / 10.0;
    d.delta_frequency = static_cast<std::uint32_t>(df(rng));
    d.mode = "~";
    d.message = message;
    d.low_confidence = false;
    d.off_air = false;
    send(wsjtx::encode_decode(d));
    ++stats.decodes;
  }

  const Station* find_station(const std::string& call) const {
    for (const auto& s : POOL)
      if (call == s.call) return &s;
    return nullptr;
  }

  void send_cqs(std::uint32_t time) {
    std::vector<const Station*> free;
    for (const auto& s : POOL)
      if (!worked.count(s.call) && dx_call != s.call) free.push_back(&s);
    if (free.size() < 3) {  // a long evening: everyone has been worked, start the pool over
      worked.clear();
      free.clear();
      for (const auto& s : POOL)
        if (dx_call != s.call) free.push_back(&s);
    }
    std::shuffle(free.begin(), free.end(), rng);
    const int lo = std::max(0, opt.min_cqs_per_cycle);
    const int hi = std::max(lo, opt.max_cqs_per_cycle);
    const int n = std::min<int>(std::uniform_int_distribution<int>(lo, hi)(rng), static_cast<int>(free.size()));
    std::uniform_int_distribution<int> snr(-22, 12);
    std::uniform_int_distribution<int> tagged(0, 4);
    for (int i = 0; i < n; ++i) {
      const Station& s = *free[static_cast<std::size_t>(i)];
      std::string msg = "CQ ";
      if (tagged(rng) == 0) msg += std::string(CQ_TAGS[std::uniform_int_distribution<int>(0, 3)(rng)]) + " ";
      msg += std::string(s.call) + " " + s.grid;
      const int r = snr(rng);
      send_decode(time, r, msg);
      note("decode " + format_report(r) + " " + msg);
    }
  }

  void end_contact(std::string_view why) {
    note(why);
    phase = Phase::idle;
    transmitting = false;
    dx_call.clear();
    dx_grid.clear();
    dx_name.clear();
    cycles_waiting = 0;
  }

  void log_contact() {
    wsjtx::QSOLoggedFields q;
    q.id = opt.client_id;
    q.date_time_off = to_datetime(clock->now());
    q.dx_call = dx_call;
    q.dx_grid = dx_grid;
    q.tx_frequency = opt.dial_frequency;
    q.mode = opt.mode;
    q.report_sent = format_report(dx_snr);
    q.report_received = format_report(our_snr_there);
    q.tx_power = opt.tx_power;
    q.comments = opt.comments;
    q.name = dx_name;
    q.date_time_on = to_datetime(dt_on);
    q.operator_call = "";
    q.my_call = opt.de_call;
    q.my_grid = opt.de_grid;
    q.exchange_sent = "";
    q.exchange_received = "";
    send(wsjtx::encode_qso_logged(q));
    stats.logged.push_back(q);
    worked.insert(dx_call);
    note("QSO Logged " + dx_call + " " + dx_grid + " sent " + *q.report_sent + " rcvd " +
         *q.report_received);
  }

  // One step of the contact in progress, at the start of a cycle.
  void advance_contact(std::uint32_t time) {
    const std::string me = opt.de_call;
    switch (phase) {
      case Phase::idle:
        return;
      case Phase::calling: {
        if (!transmitting) {  // first cycle after the Reply: send our call and grid
          transmitting = true;
          note("tx " + dx_call + " " + me + " " + opt.de_grid);
          return;
        }
        std::bernoulli_distribution answers(std::clamp(opt.answer_probability, 0.0, 1.0));
        if (answers(rng)) {
          std::uniform_int_distribution<int> snr(-20, 5);
          our_snr_there = snr(rng);
          const std::string msg = me + " " + dx_call + " " + format_report(our_snr_there);
          send_decode(time, dx_snr, msg);
          note("decode " + format_report(dx_snr) + " " + msg);
          note("tx " + dx_call + " " + me + " R" + format_report(dx_snr));
          phase = Phase::reported;
          cycles_waiting = 0;
        } else if (++cycles_waiting >= opt.give_up_cycles) {
          end_contact("no answer from " + dx_call + ", giving up");
        } else {
          note("tx " + dx_call + " " + me + " " + opt.de_grid + " (again)");
        }
        return;
      }
      case Phase::reported: {
        const std::string msg = me + " " + dx_call + " RR73";
        send_decode(time, dx_snr, msg);
        note("decode " + format_report(dx_snr) + " " + msg);
        note("tx " + dx_call + " " + me + " 73");
        log_contact();
        end_contact("contact with " + std::string(*stats.logged.back().dx_call) + " complete");
        return;
      }
    }
  }

  void on_reply(const wsjtx::ReplyFields& r) {
    ReplySeen seen;
    seen.client_id = r.id.value_or("");
    seen.message = r.message.value_or("");
    if (seen.client_id != opt.client_id) {
      // The real programs ignore a message addressed to another client id.
      note("Reply for \"" + seen.client_id + "\" ignored (this engine is \"" + opt.client_id + "\")");
      stats.replies.push_back(seen);
      return;
    }
    if (phase != Phase::idle) {
      note("Reply \"" + seen.message + "\" ignored: busy with " + dx_call);
      stats.replies.push_back(seen);
      return;
    }
    const auto words = split_words(seen.message);
    std::string call, grid;
    if (!words.empty() && words[0] == "CQ") {
      if (words.size() >= 2 && looks_like_grid(words.back()) && words.size() >= 3) {
        call = words[words.size() - 2];
        grid = words.back();
      } else if (words.size() >= 2) {
        call = words.back();
      }
    } else if (words.size() >= 2) {
      call = words[1];
      if (words.size() >= 3 && looks_like_grid(words[2])) grid = words[2];
    }
    if (call.empty()) {
      note("Reply \"" + seen.message + "\" ignored: no callsign in it");
      stats.replies.push_back(seen);
      return;
    }
    seen.accepted = true;
    stats.replies.push_back(seen);
    const Station* s = find_station(call);
    dx_call = call;
    dx_grid = !grid.empty() ? grid : (s ? s->grid : "");
    dx_name = s ? s->name : "";
    dx_snr = r.snr;
    phase = Phase::calling;
    transmitting = false;
    cycles_waiting = 0;
    dt_on = clock->now();
    note("Reply " + seen.message + " -> working " + dx_call);
    send_status();
  }

  void on_halt_tx() {
    if (phase == Phase::idle) return;
    end_contact("Halt Tx: stopped calling " + dx_call);
    send_status();
  }

  // --- threads ---

  // Marks a thread's end, however it leaves its loop.
  struct ThreadExit {
    State& s;
    ~ThreadExit() {
      {
        std::lock_guard lock(s.mutex);
        --s.live_threads;
      }
      s.changed.notify_all();
    }
  };

  static void cycle_loop(std::shared_ptr<State> self) {
    ThreadExit on_exit{*self};
    const double speed = self->opt.speed > 0 ? self->opt.speed : 1.0;
    const auto period = std::chrono::duration_cast<platform::Clock::duration>(
        std::chrono::duration<double>(15.0 / speed));
    auto next = self->clock->steady_now();
    // Decodes carry the start of their 15-second period in engine time, which runs `speed` times
    // faster than the clock: one period per cycle.
    const std::uint32_t first_period = qtime_of(self->clock->now()) / 15000 * 15000;
    std::uint64_t cycle = 0;
    while (self->running.load()) {
      {
        std::lock_guard lock(self->mutex);
        const auto t = static_cast<std::uint32_t>((first_period + cycle++ * 15000) % 86'400'000);
        ++self->stats.cycles;
        self->send_heartbeat();
        self->advance_contact(t);
        self->send_status();
        self->send_cqs(t);
      }
      self->changed.notify_all();
      next += period;
      // Wait in short slices so a stop is noticed soon even at real FT8 speed.
      while (self->running.load()) {
        const auto left = next - self->clock->steady_now();
        if (left <= platform::Clock::duration::zero()) break;
        self->clock->sleep_for(std::min<platform::Clock::duration>(left, 200ms));
      }
    }
  }

  static void receive_loop(std::shared_ptr<State> self) {
    ThreadExit on_exit{*self};
    std::vector<std::uint8_t> buf(65536);
    while (self->running.load()) {
      const int f = self->fd.load();
      if (f < 0) return;
      pollfd p{f, POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      if (r <= 0 || !(p.revents & POLLIN)) continue;
      const auto n = ::recv(f, reinterpret_cast<char*>(buf.data()), buf.size(), 0);
      if (n <= 0) continue;
      const wsjtx::Bytes datagram(buf.begin(), buf.begin() + n);
      const auto header = wsjtx::decode_header(datagram);
      if (!header || header->magic != wsjtx::MAGIC) continue;
      {
        std::lock_guard lock(self->mutex);
        self->stats.message_types_received.push_back(header->type);
        switch (header->type) {
          case wsjtx::Reply:
            if (auto reply = wsjtx::decode_reply(datagram)) self->on_reply(*reply);
            break;
          case wsjtx::HaltTx:
            if (header->id.value_or("") == self->opt.client_id) self->on_halt_tx();
            break;
          default:
            break;
        }
      }
      self->changed.notify_all();
    }
  }
};

StandinEngine::StandinEngine(EngineOptions options) : state_(std::make_shared<State>()) {
  state_->opt = std::move(options);
  state_->clock = state_->opt.clock ? state_->opt.clock : platform::system_clock();
  state_->rng.seed(state_->opt.seed);
}

StandinEngine::~StandinEngine() { stop(); }

bool StandinEngine::start() {
  auto& s = *state_;
  if (s.running.load()) return true;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(s.opt.server_port);
  if (::inet_pton(AF_INET, s.opt.server_host.c_str(), &server.sin_addr) != 1) {
    std::lock_guard lock(s.mutex);
    s.last_error = "not an IPv4 address: " + s.opt.server_host;
    return false;
  }
  const int f = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (f < 0) {
    std::lock_guard lock(s.mutex);
    s.last_error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (::bind(f, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const std::string why = std::strerror(errno);
    corvath_close_socket(f);
    std::lock_guard lock(s.mutex);
    s.last_error = "bind: " + why;
    return false;
  }
  socklen_t len = sizeof local;
  ::getsockname(f, reinterpret_cast<sockaddr*>(&local), &len);
  // A start after a stop gets fresh state; the old threads close their socket on the way out.
  if (started_) {
    auto fresh = std::make_shared<State>();
    fresh->opt = s.opt;
    fresh->clock = s.clock;
    fresh->rng.seed(s.opt.seed + 1);
    state_ = fresh;
  }
  started_ = true;
  auto& st = *state_;
  st.server = server;
  st.fd.store(f);
  st.local_port.store(ntohs(local.sin_port));
  st.running.store(true);
  {
    std::lock_guard lock(st.mutex);
    st.live_threads = 2;
  }
  std::thread(State::cycle_loop, state_).detach();
  std::thread(State::receive_loop, state_).detach();
  return true;
}

void StandinEngine::stop() {
  state_->running.store(false);
  state_->changed.notify_all();
}

bool StandinEngine::wait_stopped(std::chrono::milliseconds limit) const {
  auto st = state_;
  std::unique_lock lock(st->mutex);
  return st->changed.wait_for(lock, limit, [&] { return !st->running.load() && st->live_threads == 0; });
}

bool StandinEngine::running() const { return state_->running.load(); }

std::string StandinEngine::last_error() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_error;
}

std::uint16_t StandinEngine::local_port() const { return state_->local_port.load(); }

EngineStats StandinEngine::stats() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

bool StandinEngine::wait_for(const std::function<bool(const EngineStats&)>& pred,
                             std::chrono::milliseconds limit) const {
  auto st = state_;
  std::unique_lock lock(st->mutex);
  return st->changed.wait_for(lock, limit, [&] { return pred(st->stats); });
}

}  // namespace corvath::standins
