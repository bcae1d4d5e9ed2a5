#pragma once
// A stand-in FT8 program (WSJT-X, JTDX or MSHV as far as the UDP protocol goes), for the demo and
// the whole-station tests. It sends to one UDP server address, as the real programs do when their
// "UDP Server" setting names it:
//   - a Heartbeat and a Status (with the DE call and grid) every 15-second cycle;
//   - a handful of Decode messages of stations calling CQ each cycle, from a pool of plausible
//     callsigns, grids and SNRs;
//   - on a Reply carrying its own client id, it "works" that station over the next cycles (Status
//     with the DX call, Tx enabled, transmitting; the DX station's answers as Decodes) and then
//     sends QSO Logged with every field filled as WSJT-X fills it.
// Replies arrive on the socket it sends from, exactly like the real programs. Its cycles can run
// faster than real time (speed factor), and every wait goes through the injected clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "support/wsjtx_messages.hpp"

namespace corvath::standins {

namespace wsjtx = corvath::testing::wsjtx;

struct EngineOptions {
  std::string server_host = "127.0.0.1";
  std::uint16_t server_port = 2237;
  // The client id that leads every message: "WSJT-X", "JTDX" or "MSHV" (any text is sent as is).
  std::string client_id = "WSJT-X";
  std::string de_call = "K1ABC";
  std::string de_grid = "FN42";
  std::uint64_t dial_frequency = 14074000;  // Hz
  std::string mode = "FT8";
  std::string tx_power = "30";   // what the operator typed in the Log QSO dialog
  std::string comments = "";     // the Log QSO dialog's comment field
  // Cycles run this many times faster than real time (1 = real FT8 timing, 15 s a cycle).
  double speed = 1.0;
  // Stations calling CQ per cycle: a random count between these two.
  int min_cqs_per_cycle = 2;
  int max_cqs_per_cycle = 4;
  // Chance (0..1) that the station being called answers at all.
  double answer_probability = 1.0;
  // Cycles to wait for an answer before giving up on a station.
  int give_up_cycles = 4;
  std::uint32_t seed = 1;
  platform::ClockPtr clock;  // null: the system clock
  // Told about everything the engine sends and receives, on the engine's own threads.
  std::function<void(std::string_view what)> on_event;
};

// A contact the engine logged: what it sent in QSO Logged.
using LoggedContact = wsjtx::QSOLoggedFields;

struct ReplySeen {
  std::string client_id;  // as it arrived (null id: empty)
  std::string message;    // the decoded message text the Reply answers
  bool accepted = false;  // addressed to this engine (same client id) and acted on
};

struct EngineStats {
  int heartbeats = 0;
  int statuses = 0;
  int decodes = 0;
  int cycles = 0;
  std::vector<ReplySeen> replies;
  std::vector<LoggedContact> logged;
  std::vector<std::uint32_t> message_types_received;
};

// The version text each program puts in its Heartbeat.
std::string engine_version_for(std::string_view client_id);

class StandinEngine {
 public:
  explicit StandinEngine(EngineOptions options);
  ~StandinEngine();
  StandinEngine(const StandinEngine&) = delete;
  StandinEngine& operator=(const StandinEngine&) = delete;

  // Opens the socket and starts the cycle and receive threads. False (with a reason in
  // last_error()) when the socket cannot be opened or the server address is not an IPv4 address.
  bool start();
  // Clears the running flag and returns; the threads end at their next wake-up.
  void stop();
  // After stop(): waits (real time, at most `limit`) until both threads have ended, so nothing
  // more is sent. True when they have.
  bool wait_stopped(std::chrono::milliseconds limit) const;
  bool running() const;
  std::string last_error() const;

  // The local UDP port the engine sends from (0 before start).
  std::uint16_t local_port() const;

  EngineStats stats() const;
  // Wait (in real time, at most `limit`) for a condition on the statistics. True when it held.
  bool wait_for(const std::function<bool(const EngineStats&)>& pred,
                std::chrono::milliseconds limit) const;

  struct State;  // shared with the threads

 private:
  std::shared_ptr<State> state_;
  bool started_ = false;
};

}  // namespace corvath::standins
