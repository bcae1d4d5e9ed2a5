#include "desktop/cq_caller.hpp"

#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "desktop/desktop_setup.hpp"
#include "desktop/enable_tx.hpp"
#include "desktop/engine_windows.hpp"
#include "platform/text.hpp"

namespace corvath::desktop {

namespace {
using steady_time = platform::Clock::steady_time;
constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::min();
}  // namespace

struct CQCaller::State {
  EventSink on_event;
  DesktopBackendPtr backend;
  platform::ClockPtr clock;

  std::atomic<bool> running{false};
  // Each start begins a new generation; only the loop of the current one may act, so a stop and a
  // quick restart never leave two loops switching Tx.
  std::atomic<unsigned> generation{0};
  std::atomic<int> threshold_minutes{0};
  std::atomic<std::int64_t> last_qso_logged_ns{NEVER};  // steady clock, NEVER = no close yet
  std::atomic<int> times_enabled{0};
  std::atomic<bool> paused_by_user{false};

  // What one loop alone uses; each start gives its loop a fresh one, so a loop of an earlier start
  // that is still finishing a poll never shares it.
  struct Loop {
    unsigned generation = 0;
    steady_time last_tx_on_time{};
    std::optional<bool> last_seen_tx_state;
    // The operator has been told that the engine runs without accessibility; said again only after
    // a read has worked in between.
    bool said_not_accessible = false;
  };

  bool current(unsigned gen) const { return running.load() && generation.load() == gen; }
  void report(const std::string& message) const {
    if (on_event) on_event(tags::CQ, message);
  }
  void poll_loop(Loop& loop);
  void poll_once(Loop& loop);
};

CQCaller::CQCaller(EventSink on_event, DesktopBackendPtr backend, platform::ClockPtr clock)
    : state_(std::make_shared<State>()) {
  state_->on_event = std::move(on_event);
  state_->backend = backend ? std::move(backend) : none_backend();
  state_->clock = clock ? std::move(clock) : platform::system_clock();
}

CQCaller::~CQCaller() {
  // The loop ends at its next wake-up; no message from a caller going away.
  state_->running.store(false);
}

void CQCaller::start(int idle_threshold_minutes) {
  State& s = *state_;
  if (s.running.load()) return;
  if (!s.backend->HAS_UIA) {
    s.report("⚠ CQ calling needs UI Automation (not available in this build)");
    return;
  }
  const int minutes = idle_threshold_minutes < 0 ? 0 : idle_threshold_minutes;
  s.threshold_minutes.store(minutes);
  // Bump the generation before resetting what the loop uses, so a loop of an earlier start that is
  // still finishing its poll no longer acts on it.
  const unsigned gen = ++s.generation;
  s.paused_by_user.store(false);
  s.times_enabled.store(0);
  auto loop = std::make_shared<State::Loop>();
  loop->generation = gen;
  loop->last_tx_on_time = s.clock->steady_now();
  s.running.store(true);
  // Reported before the thread starts, so the loop's own lines always follow it in the feed.
  if (minutes == 0) {
    s.report("📢 CQ calling: ON (activator mode — immediate)");
  } else {
    s.report("📢 CQ calling: ON — will call CQ after " + std::to_string(minutes) + " min idle");
  }
  std::thread([state = state_, loop] { state->poll_loop(*loop); }).detach();
}

void CQCaller::stop() {
  State& s = *state_;
  if (!s.running.exchange(false)) return;
  const int n = s.times_enabled.load();
  s.report("📢 CQ calling: OFF (was active for " + std::to_string(n) + " CQ-enabled cycle" + (n == 1 ? "" : "s") +
           ")");
}

void CQCaller::note_qso_logged() {
  state_->last_qso_logged_ns.store(state_->clock->steady_now().time_since_epoch().count());
}

bool CQCaller::running() const { return state_->running.load(); }
int CQCaller::idle_threshold_minutes() const { return state_->threshold_minutes.load(); }
int CQCaller::times_enabled() const { return state_->times_enabled.load(); }
bool CQCaller::paused_by_user() const { return state_->paused_by_user.load(); }

void CQCaller::State::poll_loop(Loop& loop) {
  const unsigned gen = loop.generation;
  ComScope com(*backend);
  if (!com.ok()) {
    // `running` stays set: the CQ button keeps showing the feature on, and a stop reports 0 cycles.
    report("⚠ CQ: CoInitialize failed: " + com.error());
    return;
  }
  while (current(gen)) {
    clock->sleep_for(POLL_INTERVAL_SEC);
    if (!current(gen)) break;
    try {
      poll_once(loop);
    } catch (...) {
      try {
        report("⚠ CQ loop exception: " + platform::current_error_text());
      } catch (...) {
      }
    }
  }
}

void CQCaller::State::poll_once(Loop& loop) {
  const unsigned gen = loop.generation;
  const std::optional<bool> state = get_wsjtx_enable_tx_state(*backend, clock);
  if (!state) {
    // Unreadable polls pass silently (the engine is closed, or busy), with one exception: on Linux
    // an engine started without accessibility never shows its Enable Tx, and CQ calling would wait
    // for ever without a word.
    if (!loop.said_not_accessible && is_linux_desktop(*backend) && backend->HAS_UIA) {
      const std::optional<std::string> engine = is_wsjtx_running(*backend);
      if (engine && !find_wsjtx_main_window(*backend, clock) && current(gen)) {
        loop.said_not_accessible = true;
        report("⚠ CQ: " + *engine + " is running but not on the accessibility bus, so its Enable Tx can be neither "
               "read nor switched: close " + *engine + " and start it again with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
      }
    }
    return;
  }
  loop.said_not_accessible = false;
  if (!current(gen)) return;
  const steady_time now = clock->steady_now();

  if (loop.last_seen_tx_state == true && !*state) {
    const std::int64_t logged = last_qso_logged_ns.load();
    const bool recent_close =
        logged != NEVER && now - steady_time(steady_time::duration(logged)) < QSO_GRACE_WINDOW_SEC;
    if (recent_close) {
      loop.last_tx_on_time = now;
    } else {
      paused_by_user.store(true);
      report("📢 CQ paused — Tx was turned off externally. Re-enable Tx or click our CQ button to resume.");
    }
  }
  loop.last_seen_tx_state = state;

  if (*state) {
    loop.last_tx_on_time = now;
    if (paused_by_user.exchange(false)) report("📢 CQ resumed (Tx re-enabled)");
    return;
  }
  if (paused_by_user.load()) return;

  const auto idle = now - loop.last_tx_on_time;
  if (idle < std::chrono::minutes(threshold_minutes.load())) return;

  const EnableTxResult result = set_wsjtx_enable_tx(true, *backend, clock);
  if (!current(gen)) return;
  if (!result.success) {
    report("⚠ CQ: failed to enable Tx (" + result.method + ")" +
           (result.click_refused.empty() ? "" : " — no click was sent: " + result.click_refused));
    return;
  }
  loop.last_tx_on_time = now;
  loop.last_seen_tx_state = true;
  const int n = ++times_enabled;
  if (threshold_minutes.load() == 0) {
    report("📢 CQ calling: Tx enabled (cycle #" + std::to_string(n) + ", via " + result.method + ")");
  } else {
    const auto idle_s = std::chrono::duration_cast<std::chrono::seconds>(idle).count();
    report("📢 CQ calling: idle " + std::to_string(idle_s / 60) + "m" + std::to_string(idle_s % 60) +
           "s — Tx enabled (via " + result.method + ")");
  }
  if (!result.click_refused.empty()) report("⚠ CQ: no click was sent to Enable Tx: " + result.click_refused);
  if (result.method == "toggle-pattern-WARNING") {
    report(
        "⚠ CQ: used TogglePattern fallback — if the radio doesn't key up, click the \"📋 Save diagnostic\" button "
        "in Settings and contact support.");
  }
}

}  // namespace corvath::desktop
