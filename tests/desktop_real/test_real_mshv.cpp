// The program against the real MSHV (LZ2HV's FT8 program, built by tools/build-mshv.sh outside the
// clone) on a private X11 desktop with a PulseAudio server of its own: the presence monitor names
// it from its window title, the proxy relays its real datagrams (schema 2, client id "MSHV") to
// FT8Commander as WSJT-X's and FT8Commander's back to it as MSHV's, its Status carries the
// operator's callsign and grid into ft8ctrl.yaml, the auto-clicker confirms its "ADD TO LOG"
// dialog and its QSO Logged reaches the proxy, its duplicate warning is said in the feed and left
// to the operator, and an FT8 signal played into its receiver is decoded and relayed. Without the
// build every test skips and says how to make it. One bring-up serves the suite; the steps run in
// order on it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "commander/engine_config.hpp"
#include "desktop/auto_clicker.hpp"
#include "desktop/cq_caller.hpp"
#include "desktop/enable_tx.hpp"
#include "desktop/engine_windows.hpp"
#include "desktop/uia_diagnostic.hpp"
#include "desktop/wsjtx_monitor.hpp"
#include "engine_link/message_codec.hpp"
#include "platform/child_process.hpp"
#include "real_wsjtx.hpp"
#include "relay.hpp"
#include "support/udp_peer.hpp"
#include "support/wsjtx_messages.hpp"

namespace corvath::desktop {
namespace {

namespace fs = std::filesystem;
namespace wsjtx = corvath::testing::wsjtx;
using namespace std::chrono_literals;
using corvath::testing::Feed;
using corvath::testing::FT8Program;
using corvath::testing::RealWsjtx;
using corvath::testing::Relay;
using corvath::testing::StatusHead;
using SteadyClock = std::chrono::steady_clock;

std::chrono::milliseconds since(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t);
}

// The first datagram of `type` relayed to the commander side, whole.
std::optional<wsjtx::Bytes> relayed_bytes(Relay& relay, std::uint32_t type, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    auto d = relay.commander.receive(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()) + 1ms);
    if (!d) break;
    if (auto h = wsjtx::decode_header(d->bytes); h && h->type == type) return d->bytes;
  }
  return std::nullopt;
}

// Waits until the relay has heard from MSHV (its Heartbeat comes every 15 s), so that replies
// have an address to go to.
bool heard_from_mshv(Relay& relay) { return relay.commander.receive(20s).has_value(); }

// FT8Commander's answer to a decode: a Reply that names it field for field (MSHV acts only on a
// Reply that matches a line of its decode list), sent through the proxy.
bool reply_to(Relay& relay, const wsjtx::DecodeFields& decode) {
  wsjtx::ReplyFields reply;
  reply.id = "WSJT-X";  // what FT8Commander believes it talks to
  reply.time = decode.time;
  reply.snr = decode.snr;
  reply.delta_time = decode.delta_time;
  reply.delta_frequency = decode.delta_frequency;
  reply.mode = decode.mode;
  reply.message = decode.message;
  return relay.to_wsjtx(wsjtx::encode_reply(reply));
}

// Visible top-level windows whose trimmed title is `title`.
WindowHandle visible_window_titled(WindowSystem& ws, std::string_view title) {
  WindowHandle found = 0;
  ws.enum_windows([&](WindowHandle w) {
    std::string text = ws.window_text(w);
    const auto b = text.find_first_not_of(' '), e = text.find_last_not_of(' ');
    if (b != std::string::npos) text = text.substr(b, e - b + 1);
    if (ws.is_window_visible(w) && text == title) found = w;
    return found == 0;
  });
  return found;
}

// A button of MSHV's by its name, looked for outside its decode lists (every cell there is a
// control; a walk through them can outlast the bus's answers on a loaded machine), tried again
// when the bus does not answer in time.
ElementPtr button_named(const ElementPtr& from, const std::string& name, int depth = 8) {
  DescendantQuery query;
  query.type = ControlType::Button;
  query.name_matches = [name](const std::string& n) { return n == name; };
  query.descend = [](AutomationElement& e) {
    return e.control_type() != ControlType::Unknown || (e.control_type_name() != "tree" && e.control_type_name() != "table");
  };
  query.max_depth = depth;
  query.wait = 2000ms;
  for (int attempt = 0;; ++attempt) {
    try {
      return find_descendant(from, query, *platform::system_clock());
    } catch (const std::exception& e) {
      if (attempt == 2) throw;
      std::cout << "[step] looking for '" << name << "' again: " << e.what() << "\n";
    }
  }
}

class RealMshvTest : public ::testing::Test {
 protected:
  static inline std::unique_ptr<RealWsjtx> desk;
  static inline DesktopBackendPtr backend;
  static inline std::uint16_t port = 0;
  static inline std::string skip_reason;
  static inline SteadyClock::time_point started;
  // MSHV's decode of the CQ played into its receiver (the first step that needs it plays it).
  static inline std::optional<wsjtx::DecodeFields> cq_decode;
  // Whether MSHV's log holds a contact with K9XYZ (each test program starts with an empty log).
  static inline bool k9xyz_logged = false;

  // What the steps before the duplicate warning do when it runs alone (ctest runs every step in a
  // program of its own): a contact with K9XYZ, from the decode of a played CQ to MSHV's log,
  // confirmed by the auto-clicker.
  static ::testing::AssertionResult log_contact_with_k9xyz(Relay& relay) {
    if (!cq_decode) cq_decode = decode_of_a_played_cq(relay);
    if (!cq_decode) return ::testing::AssertionFailure() << "the played CQ was not decoded";
    if (!reply_to(relay, *cq_decode)) return ::testing::AssertionFailure() << "no Reply sent";
    if (!relay.status_head_where([](const StatusHead& s) { return s.dx_call == "K9XYZ"; }, 10s)) {
      return ::testing::AssertionFailure() << "MSHV did not take K9XYZ from the Reply";
    }
    wsjtx::Header halt;
    halt.type = wsjtx::HaltTx;
    relay.to_wsjtx(wsjtx::encode_message(halt, {0}));
    ElementPtr main_window = find_wsjtx_main_window(*backend, platform::system_clock());
    ElementPtr add_to_log = main_window ? button_named(main_window, "ADD TO LOG") : nullptr;
    if (!add_to_log) return ::testing::AssertionFailure() << "no ADD TO LOG button";
    // The clicker's thread ends after the pass in progress, on its own: what it uses is shared
    // with it, so it may outlive this function.
    auto clicker_feed = std::make_shared<Feed>();
    auto confirmed = std::make_shared<std::atomic<int>>(0);
    AutoClicker clicker([clicker_feed](std::string_view tag, std::string_view message) { clicker_feed->sink()(tag, message); },
                        [confirmed] { ++*confirmed; }, backend);
    clicker.start();
    add_to_log->click();
    const bool logged = corvath::testing::wait_until([&] { return confirmed->load() > 0 && relay.logged.load() > 0; }, 15s);
    clicker.stop();
    if (!logged) return ::testing::AssertionFailure() << "no QSO Logged from MSHV:\n" << clicker_feed->text();
    k9xyz_logged = true;
    return ::testing::AssertionSuccess();
  }

  // Plays "CQ K9XYZ EN52" into MSHV's receiver from the start of an FT8 period and waits for its
  // decode, relayed to the commander side.
  static std::optional<wsjtx::DecodeFields> decode_of_a_played_cq(Relay& relay,
                                                                  const std::string& message = "CQ K9XYZ EN52") {
    const auto wav = desk->ft8_wav(message, "cq-" + message.substr(3, message.find(' ', 3) - 3));
    if (!wav) return std::nullopt;
    wait_for_period_start();
    const auto played = SteadyClock::now();
    std::thread player([w = *wav] { desk->play_into_receiver(w); });
    std::optional<wsjtx::DecodeFields> found;
    const auto deadline = SteadyClock::now() + 35s;
    while (!found && SteadyClock::now() < deadline) {
      auto d = relay.commander.receive(1s);
      if (!d) continue;
      auto h = wsjtx::decode_header(d->bytes);
      if (!h || h->type != wsjtx::Decode) continue;
      auto decode = wsjtx::decode_decode(d->bytes);
      if (decode) std::cout << "[step] decode: '" << decode->message.value_or("") << "' " << decode->snr << " dB\n";
      if (decode && decode->message == wsjtx::OptString(message)) found = decode;
    }
    player.join();
    std::cout << "[step] the played CQ decoded " << since(played).count() << " ms after its period began\n";
    return found;
  }

  // Waits for the start of the next FT8 period (every 15 s of UTC), of the given parity (0: the
  // periods starting at :00 and :30, 1: at :15 and :45) when one is given.
  static void wait_for_period_start(std::optional<int> parity = std::nullopt) {
    corvath::testing::wait_until(
        [parity] {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
          return ms % 15000 < 200 && (!parity || (ms / 15000) % 2 == *parity);
        },
        31s);
  }

  static void SetUpTestSuite() {
    if (desk || !skip_reason.empty()) return;
    const auto missing = RealWsjtx::missing_programs(FT8Program::mshv);
    if (!missing.empty()) {
      skip_reason = "not available:";
      for (const auto& m : missing) skip_reason += " " + m;
      return;
    }
    std::cout << "[bring-up] MSHV from " << corvath::testing::mshv_install_dir()->string() << "\n";
    started = SteadyClock::now();
    for (int attempt = 0; attempt < 3 && (!desk || !desk->ok()); ++attempt) {
      port = corvath::testing::free_udp_port();
      desk = std::make_unique<RealWsjtx>(port, true, true, FT8Program::mshv);
    }
    for (const auto& [name, time] : desk->step_times()) std::cout << "[bring-up] " << name << ": " << time.count() << " ms\n";
    if (!desk->ok()) return;
    desk->apply_env();
    backend = select_linux_backend();
    if (backend->windows) {
      const auto mapped = SteadyClock::now();
      corvath::testing::wait_until([] { return is_wsjtx_running(*backend).has_value(); }, 15s);
      std::cout << "[bring-up] main window listed: " << since(mapped).count() << " ms\n";
    }
    if (backend->HAS_UIA) {
      const auto listed = SteadyClock::now();
      corvath::testing::wait_until(
          [] { return find_wsjtx_main_window(*backend, platform::system_clock()) != nullptr; }, 15s);
      std::cout << "[bring-up] main window on the accessibility bus: " << since(listed).count() << " ms\n";
    }
  }

 public:
  static void end_desktop() {
    backend.reset();
    desk.reset();
  }

  // Screenshots go to the build folder (CORVATH_SCREENSHOT_DIR, else the test's working folder).
  static void screenshot(const std::string& name) {
    const char* dir = std::getenv("CORVATH_SCREENSHOT_DIR");
    const fs::path folder = dir && *dir ? fs::path(dir) : fs::current_path() / "mshv-screenshots";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (desk && desk->screenshot(folder / (name + ".png"))) {
      std::cout << "[screenshot] " << (folder / (name + ".png")).string() << "\n";
    }
  }

  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    ASSERT_TRUE(desk && desk->ok()) << (desk ? desk->error() : "no desktop");
    ASSERT_TRUE(backend);
    ASSERT_EQ(backend->name, "x11+atspi") << backend->automation_missing;
    step_start = SteadyClock::now();
  }

  void TearDown() override {
    std::cout << "[step] " << ::testing::UnitTest::GetInstance()->current_test_info()->name() << ": "
              << since(step_start).count() << " ms (" << since(started).count() << " ms with the bring-up)\n";
  }

  SteadyClock::time_point step_start;
};

TEST_F(RealMshvTest, ThePresenceMonitorNamesMshvFromItsWindowTitle) {
  const auto report = corvath::testing::first_presence_report(backend);
  ASSERT_TRUE(report) << "no presence report within 5 s";
  EXPECT_EQ(*report, (std::pair<bool, std::string>{true, "MSHV"}));
  ElementPtr main_window = find_wsjtx_main_window(*backend, platform::system_clock());
  ASSERT_TRUE(main_window);
  // "MSHV 14 MHz version 2.76.7": the band it was left on, then its version.
  EXPECT_EQ(main_window->name(), "MSHV 14 MHz version 2.76.7");
  if (std::getenv("CORVATH_SHOW_TREE")) {
    const auto file = fs::path(desk->env().at("HOME")) / "mshv_tree.txt";
    const DiagnosticResult result = write_wsjtx_diagnostic(file, "MSHV", "1.0.77", backend);
    std::ifstream in(file);
    std::cout << in.rdbuf() << "\n";
  }
  screenshot("01-mshv-started");

  // For the pictures only: CORVATH_MSHV_BESIDE names this program's executable (build/
  // corvath-lumora), which is started beside MSHV on this desktop with a user data folder of its
  // own, photographed once its presence indicator has had time to name MSHV, and ended.
  if (const char* beside = std::getenv("CORVATH_MSHV_BESIDE"); beside && *beside) {
    platform::ChildOptions o;
    o.program = beside;
    o.env_set = desk->env();
    o.env_set["LOCALAPPDATA"] = (fs::path(desk->env().at("HOME")) / "appdata").string();
    o.env_set["QT_QPA_PLATFORM"] = "xcb";
    o.stderr_mode = platform::StderrMode::Discard;
    // Listening where this MSHV sends.
    fs::create_directories(fs::path(o.env_set["LOCALAPPDATA"]) / "CorvathLumora");
    std::ofstream(fs::path(o.env_set["LOCALAPPDATA"]) / "CorvathLumora" / "corvath_settings.json")
        << "{\"udp_port\": " << port << "}\n";
    platform::ChildProcess program(o);
    corvath::testing::wait_until(
        [] {
          bool up = false;
          backend->windows->enum_windows([&](WindowHandle w) {
            up |= backend->windows->window_text(w).find("Corvath Lumora") != std::string::npos;
            return !up;
          });
          return up;
        },
        20s);
    std::this_thread::sleep_for(8s);  // the presence monitor's first polls (real time, a real program)
    screenshot("00-corvath-beside-mshv");
    // START (the window's lower left; it opens at the top left under openbox), then a Heartbeat
    // and MSHV's Status have time to arrive.
    desk->mouse_click(80, 690);
    std::this_thread::sleep_for(25s);
    screenshot("00-corvath-running-beside-mshv");
    program.terminate();
    if (!program.wait_for(5s)) program.kill();
  }
}

TEST_F(RealMshvTest, ItsDatagramsReachFT8CommanderAsWsjtxAndTheRepliesReachItAsMshv) {
  Feed feed;
  std::mutex m;
  std::vector<engine_link::StatusRecord> statuses;
  const fs::path yaml = fs::path(desk->env().at("HOME")) / "ft8ctrl.yaml";
  std::ofstream(yaml) << "ft8ctrl:\n  my_call: N0CALL\n  my_grid: AA00\n  wsjt_port: 2238\n";
  Relay relay(port, feed.sink());
  // What the pipeline does with a Status that names the operator: the callsign and grid go into
  // FT8Commander's configuration.
  relay.proxy = std::make_unique<engine_link::UDPProxy>(
      "127.0.0.1", port, relay.commander.port(), [](engine_link::LoggedRecord) {},
      [&](engine_link::StatusRecord s) {
        std::lock_guard lock(m);
        if (statuses.empty()) commander::update_ft8_identity(yaml, s.de_call, s.de_grid);
        statuses.push_back(std::move(s));
      },
      feed.sink());
  ASSERT_TRUE(relay.proxy->start());

  // MSHV sends a Heartbeat every 15 s; FT8Commander sees it as WSJT-X's, with MSHV's own fields.
  const auto heartbeat = relayed_bytes(relay, wsjtx::Heartbeat, 20s);
  ASSERT_TRUE(heartbeat) << feed.text();
  const auto hb = wsjtx::decode_heartbeat(*heartbeat);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->id, wsjtx::OptString("WSJT-X"));
  EXPECT_EQ(hb->version, wsjtx::OptString("2.76.7"));
  EXPECT_EQ(hb->maximum_schema_number, 3u);
  EXPECT_EQ(wsjtx::decode_header(*heartbeat)->schema, 2u);
  const std::string text = feed.text();
  EXPECT_NE(text.find("'MSHV'"), std::string::npos) << text;

  // A Replay from FT8Commander (id "WSJT-X") goes back as MSHV's; MSHV answers it with a Status.
  wsjtx::Header replay;
  replay.type = wsjtx::Replay;
  replay.id = "WSJT-X";
  ASSERT_TRUE(relay.to_wsjtx(wsjtx::encode_message(replay)));
  const auto status = relay.status_head_where([](const StatusHead&) { return true; }, 10s);
  ASSERT_TRUE(status) << feed.text();
  EXPECT_EQ(status->id, "WSJT-X");
  ASSERT_TRUE(corvath::testing::wait_until(
      [&] {
        std::lock_guard lock(m);
        return !statuses.empty();
      },
      5s));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(statuses.front(), (engine_link::StatusRecord{"K1ABC", "FN42", "MSHV"}));
  }
  const auto [call, grid] = commander::get_my_call_grid(commander::load_ft8_config(yaml));
  EXPECT_EQ(call, "K1ABC");
  EXPECT_EQ(grid, "FN42");

  // A CQ played into MSHV's receiver is decoded and relayed; FT8Commander answers it, and MSHV
  // takes the station as its DX call and enables its transmission; a Halt Tx stops it again.
  cq_decode = decode_of_a_played_cq(relay);
  ASSERT_TRUE(cq_decode) << feed.text();
  EXPECT_EQ(cq_decode->id, wsjtx::OptString("WSJT-X"));
  ASSERT_TRUE(reply_to(relay, *cq_decode));
  const auto calling = relay.status_head_where([](const StatusHead& s) { return s.dx_call == "K9XYZ"; }, 10s);
  ASSERT_TRUE(calling) << feed.text();
  EXPECT_TRUE(calling->tx_enabled);
  screenshot("02-mshv-calling-k9xyz");
  wsjtx::Header halt;
  halt.type = wsjtx::HaltTx;
  ASSERT_TRUE(relay.to_wsjtx(wsjtx::encode_message(halt, {0})));
  EXPECT_TRUE(relay.status_head_where([](const StatusHead& s) { return !s.tx_enabled; }, 10s));
}

TEST_F(RealMshvTest, TheAutoClickerConfirmsItsAddToLogDialogAndTheContactReachesTheProxy) {
  Feed feed;
  Relay relay(port, feed.sink());
  ASSERT_TRUE(relay.proxy->start());
  std::atomic<int> confirmed{0};
  AutoClicker clicker(feed.sink(), [&] { ++confirmed; }, backend);
  // The station in the DX call (from FT8Commander's Reply, as in a run), then the operator's
  // "ADD TO LOG" on the main window, which reacts to a real mouse press only.
  ASSERT_TRUE(heard_from_mshv(relay)) << feed.text();
  if (!cq_decode) cq_decode = decode_of_a_played_cq(relay);
  ASSERT_TRUE(cq_decode) << feed.text();
  ASSERT_TRUE(reply_to(relay, *cq_decode));
  ASSERT_TRUE(relay.status_head_where([](const StatusHead& s) { return s.dx_call == "K9XYZ"; }, 10s));
  wsjtx::Header halt;
  halt.type = wsjtx::HaltTx;
  relay.to_wsjtx(wsjtx::encode_message(halt, {0}));

  ElementPtr main_window = find_wsjtx_main_window(*backend, platform::system_clock());
  ASSERT_TRUE(main_window);
  ElementPtr add_to_log = button_named(main_window, "ADD TO LOG");
  ASSERT_TRUE(add_to_log);
  clicker.start();
  const auto pressed = SteadyClock::now();
  add_to_log->click();

  WindowSystem& ws = *backend->windows;
  WindowHandle popup = 0;
  corvath::testing::wait_until(
      [&] {
        popup = visible_window_titled(ws, "ADD TO LOG");
        return popup != 0 || confirmed.load() > 0;
      },
      5s);
  if (popup) screenshot("03-mshv-add-to-log");
  ASSERT_TRUE(corvath::testing::wait_until([&] { return confirmed.load() > 0; }, 10s)) << feed.text();
  clicker.stop();
  std::cout << "[step] ADD TO LOG confirmed " << since(pressed).count() << " ms after the button was pressed\n";
  if (popup) {
    EXPECT_FALSE(ws.is_window(popup) && ws.is_window_visible(popup));
  }
  EXPECT_EQ(clicker.clicks(), 1);
  EXPECT_NE(feed.text().find("🎯 Popup matched: 'ADD TO LOG'"), std::string::npos) << feed.text();
  EXPECT_NE(feed.text().find("✅ Log QSO auto-confirmed via UIA (1 total)"), std::string::npos) << feed.text();

  // MSHV's QSO Logged (six empty strings after My grid where WSJT-X has three) decodes, is counted
  // and goes on to FT8Commander as WSJT-X's.
  ASSERT_TRUE(corvath::testing::wait_until([&] { return relay.logged.load() > 0; }, 5s)) << feed.text();
  {
    std::lock_guard lock(relay.mutex);
    EXPECT_EQ(relay.logged.load(), 1);
    EXPECT_EQ(relay.last_logged->dx_call, std::optional<std::string>("K9XYZ"));
    EXPECT_EQ(relay.last_logged->my_call, "K1ABC");
    EXPECT_EQ(relay.last_logged->my_grid, "FN42");
    EXPECT_EQ(relay.last_logged->mode, "FT8");
    EXPECT_EQ(relay.last_logged->band, "20m");
  }
  const auto logged = relayed_bytes(relay, wsjtx::QSOLogged, 5s);
  ASSERT_TRUE(logged);
  EXPECT_EQ(wsjtx::decode_header(*logged)->id, wsjtx::OptString("WSJT-X"));
  ASSERT_TRUE(engine_link::decode_logged_packet(*logged));
  k9xyz_logged = true;
  screenshot("04-mshv-logged");
}

TEST_F(RealMshvTest, ItsDuplicateWarningIsSaidInTheFeedAndLeftToTheOperator) {
  Feed feed;
  Relay relay(port, feed.sink());
  ASSERT_TRUE(relay.proxy->start());
  ASSERT_TRUE(heard_from_mshv(relay)) << feed.text();
  if (!k9xyz_logged) {
    ASSERT_TRUE(log_contact_with_k9xyz(relay)) << feed.text();
  }
  AutoClicker clicker(feed.sink(), {}, backend);
  clicker.start();
  // K9XYZ is in MSHV's log: FT8Commander calling it again brings the warning up, and it holds
  // the station.
  ASSERT_TRUE(reply_to(relay, *cq_decode));
  WindowSystem& ws = *backend->windows;
  WindowHandle warning = 0;
  ASSERT_TRUE(corvath::testing::wait_until(
      [&] { return (warning = visible_window_titled(ws, "MSHV Log Warning")) != 0; }, 10s))
      << feed.text();
  ASSERT_TRUE(corvath::testing::wait_until(
      [&] { return feed.text().find("⚠ MSHV Log Warning") != std::string::npos; }, 5s))
      << feed.text();
  screenshot("05-mshv-duplicate-warning");
  // Said once, and still open a while later: nobody answered it for the operator.
  std::this_thread::sleep_for(2s);  // a few passes of the auto-clicker (real time: MSHV is real)
  clicker.stop();
  EXPECT_TRUE(ws.is_window(warning) && ws.is_window_visible(warning));
  const std::string text = feed.text();
  EXPECT_EQ(text.find("⚠ MSHV Log Warning"), text.rfind("⚠ MSHV Log Warning")) << text;
  EXPECT_EQ(text.find("Popup matched"), std::string::npos) << text;
  EXPECT_EQ(clicker.clicks(), 0);
  // The operator answers Cancel: the call is dropped and the station goes on.
  ElementPtr dialog = backend->automation->element_from_handle(warning);
  ASSERT_TRUE(dialog);
  ElementPtr cancel = button_named(dialog, "Cancel", 4);
  ASSERT_TRUE(cancel);
  ASSERT_TRUE(cancel->invoke_pattern());
  cancel->invoke_pattern()->invoke();
  EXPECT_TRUE(corvath::testing::wait_until(
      [&] { return !(ws.is_window(warning) && ws.is_window_visible(warning)); }, 5s));
}

// A whole contact over the air: the CQ of W9QSO played into MSHV's receiver, FT8Commander's Reply,
// MSHV's call, W9QSO's report and RR73 played in the periods W9QSO transmits in, MSHV's own
// sequence to its 73 and its ADD TO LOG dialog, confirmed by the auto-clicker, and the QSO Logged
// relayed.
TEST_F(RealMshvTest, AContactFromADecodeOverTheAirToALoggedQso) {
  Feed feed;
  Relay relay(port, feed.sink());
  ASSERT_TRUE(relay.proxy->start());
  std::atomic<int> confirmed{0};
  AutoClicker clicker(feed.sink(), [&] { ++confirmed; }, backend);
  clicker.start();
  ASSERT_TRUE(heard_from_mshv(relay)) << feed.text();
  const auto report = desk->ft8_wav("K1ABC W9QSO -12", "w9qso-report");
  const auto rr73 = desk->ft8_wav("K1ABC W9QSO RR73", "w9qso-rr73");
  ASSERT_TRUE(report && rr73);
  const auto cq = decode_of_a_played_cq(relay, "CQ W9QSO EN61");
  ASSERT_TRUE(cq) << feed.text();
  const int parity = static_cast<int>((cq->time / 15000) % 2);  // W9QSO's periods
  const auto began = SteadyClock::now();
  ASSERT_TRUE(reply_to(relay, *cq));
  ASSERT_TRUE(relay.status_head_where([](const StatusHead& s) { return s.dx_call == "W9QSO" && s.tx_enabled; }, 10s))
      << feed.text();
  // MSHV calls W9QSO in the period after the CQ's; W9QSO answers in the next one of its own.
  wait_for_period_start(parity);
  ASSERT_TRUE(desk->play_into_receiver(*report));
  wait_for_period_start(parity);
  ASSERT_TRUE(desk->play_into_receiver(*rr73));
  // MSHV sends its 73 and asks whether to log; the auto-clicker says yes.
  ASSERT_TRUE(corvath::testing::wait_until([&] { return confirmed.load() > 0; }, 40s)) << feed.text();
  ASSERT_TRUE(corvath::testing::wait_until([&] { return relay.logged.load() > 0; }, 5s)) << feed.text();
  clicker.stop();
  std::cout << "[step] W9QSO logged " << since(began).count() << " ms after FT8Commander's Reply\n";
  screenshot("07-mshv-contact-over-the-air");
  // MSHV stays on AUTO IS ON after its 73 (it would call CQ next): off again for the steps after.
  wsjtx::Header halt;
  halt.type = wsjtx::HaltTx;
  ASSERT_TRUE(relay.to_wsjtx(wsjtx::encode_message(halt, {0})));
  EXPECT_TRUE(relay.status_head_where([](const StatusHead& s) { return !s.tx_enabled; }, 10s));
  std::lock_guard lock(relay.mutex);
  EXPECT_EQ(relay.last_logged->dx_call, std::optional<std::string>("W9QSO"));
  EXPECT_EQ(relay.last_logged->dx_grid, "EN61");
  EXPECT_EQ(relay.last_logged->rst_rcvd, "-12");
  EXPECT_EQ(relay.last_logged->my_call, "K1ABC");
}

// MSHV has no "Enable Tx" box: its transmission is switched by the push button "AUTO IS OFF" /
// "AUTO IS ON", and the CQ caller switches it by the same real click.
TEST_F(RealMshvTest, TheCqCallerSwitchesItsAutoButtonOnForReal) {
  Feed feed;
  Relay relay(port, feed.sink());
  ASSERT_TRUE(relay.proxy->start());
  ASSERT_TRUE(heard_from_mshv(relay)) << feed.text();
  ASSERT_EQ(get_wsjtx_enable_tx_state(*backend), std::optional<bool>(false));
  CQCaller cq(feed.sink(), backend);
  const auto start = SteadyClock::now();
  cq.start(0);
  const auto on = relay.status_head_where([](const StatusHead& s) { return s.tx_enabled; }, 15s);
  const auto switched = since(start);
  corvath::testing::wait_until([&] { return cq.times_enabled() > 0; }, 3s);
  cq.stop();
  ASSERT_TRUE(on) << feed.text();
  std::cout << "[step] MSHV's AUTO IS ON, seen in a Status " << switched.count() << " ms after the CQ caller started\n";
  EXPECT_EQ(get_wsjtx_enable_tx_state(*backend), std::optional<bool>(true));
  EXPECT_NE(feed.text().find("📢 CQ calling: Tx enabled (cycle #1, via uia-click)"), std::string::npos) << feed.text();
  screenshot("06-mshv-auto-is-on");
  const EnableTxResult off = set_wsjtx_enable_tx(false, *backend);
  EXPECT_EQ(off, (EnableTxResult{true, "uia-click"}));
  EXPECT_TRUE(relay.status_head_where([](const StatusHead& s) { return !s.tx_enabled; }, 10s));
  EXPECT_EQ(get_wsjtx_enable_tx_state(*backend), std::optional<bool>(false));
}

class EndDesktop : public ::testing::Environment {
 public:
  void TearDown() override { RealMshvTest::end_desktop(); }
};
const auto* const end_desktop = ::testing::AddGlobalTestEnvironment(new EndDesktop);

}  // namespace
}  // namespace corvath::desktop
