#include "desktop/auto_clicker.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "desktop/engine_titles.hpp"
#include "platform/text.hpp"

namespace corvath::desktop {

using namespace std::string_literals;

struct AutoClicker::State {
  EventSink on_event;
  std::function<void()> on_qso_logged;
  DesktopBackendPtr backend;
  platform::ClockPtr clock;
  std::atomic<bool> running{false};
  std::atomic<unsigned> generation{0};
  std::atomic<int> clicks{0};

  bool current(unsigned gen) const { return running.load() && generation.load() == gen; }

  void report(std::string_view tag, const std::string& message) const {
    if (on_event) on_event(tag, message);
  }

  bool click_ok(WindowHandle hwnd);
  void watch(unsigned gen);
  // Why the last failed attempt failed: set when the pop-up could not be made the foreground
  // window, with the window that kept it (watch thread only).
  std::optional<WindowHandle> refused_foreground;
  void watch_loop(unsigned gen);

 private:
  bool gone(WindowHandle hwnd) const;
  bool succeed(const char* via);
  bool try_uia(WindowHandle hwnd, const LogPopup& popup);
  LogPopup popup_of(WindowHandle hwnd) const;
};

AutoClicker::AutoClicker(EventSink on_event, std::function<void()> on_qso_logged, DesktopBackendPtr backend,
                         platform::ClockPtr clock)
    : state_(std::make_shared<State>()) {
  state_->on_event = std::move(on_event);
  state_->on_qso_logged = std::move(on_qso_logged);
  state_->backend = backend ? std::move(backend) : none_backend();
  state_->clock = clock ? std::move(clock) : platform::system_clock();
}

AutoClicker::~AutoClicker() { stop(); }

void AutoClicker::start() {
  if (!state_->backend->HAS_WIN32 || !state_->backend->windows) {
    state_->report(tags::WARNING, "⚠ Win32 window API not available");
    return;
  }
  if (state_->running.exchange(true)) return;
  const unsigned gen = ++state_->generation;
  // Reported before the thread starts, so the loop's own lines always follow it in the feed.
  state_->report(tags::STATUS, "🖱️ Auto-clicker active");
  std::thread([state = state_, gen] { state->watch(gen); }).detach();
}

void AutoClicker::stop() { state_->running.store(false); }

bool AutoClicker::running() const { return state_->running.load(); }

int AutoClicker::clicks() const { return state_->clicks.load(); }

bool AutoClicker::_click_ok(WindowHandle hwnd) { return state_->click_ok(hwnd); }

void AutoClicker::State::watch(unsigned gen) {
  ComScope com(*backend);
  if (!com.ok() && backend->HAS_UIA) {
    report(tags::AUTOCLICKER, "⚠ CoInitialize failed (UIA may not work): " + com.error());
  }
  watch_loop(gen);
}

namespace {
std::string backoff_reason(const std::optional<WindowHandle>& refused_foreground) {
  if (refused_foreground) {
    return "it could not be made the foreground window (the keyboard stayed with window " +
           std::to_string(*refused_foreground) + "), so no key was sent to it";
  }
  return "no strategy closed it";
}
}  // namespace

void AutoClicker::State::watch_loop(unsigned gen) {
  std::optional<platform::Clock::steady_time> last_close;
  // Back-off over consecutive failed attempts; it ends with a success or when no pop-up is left.
  int failures = 0;
  bool backing_off = false;
  bool backoff_said = false;  // its line goes out once per pop-up
  platform::Clock::steady_time next_attempt{};
  // The window that kept the keyboard when the last attempt could not bring the pop-up forward (0
  // when the pop-up did come forward and still did not close). Once another window takes the
  // foreground (the operator has finished typing there, or brought the engine forward), what held
  // the attempts back may be gone: the next pass attempts the pop-up at once, and should that fail
  // too the back-off starts again from its first, shortest wait. A pop-up that came forward and
  // stayed is not attempted again on every change, so it does not snatch the keyboard each time
  // the operator switches windows.
  std::optional<WindowHandle> backoff_foreground;
  std::set<WindowHandle> warned;  // duplicate warnings already said
  WindowSystem& ws = *backend->windows;
  while (current(gen)) {
    try {
      WindowHandle candidate = 0;
      std::string candidate_title;
      std::set<WindowHandle> warnings;
      try {
        ws.enum_windows([&](WindowHandle window) {
          try {
            if (!ws.is_window_visible(window)) return true;
            const std::string text = ws.window_text(window);
            const std::string_view title = platform::trim(text);
            if (is_duplicate_warning_title(title)) warnings.insert(window);
            if (!log_popup_for_title(title)) return true;
            // The last match in enumeration order is the one attempted.
            candidate = window;
            candidate_title = std::string(title);
          } catch (...) {
          }
          return true;
        });
      } catch (...) {
        // The candidate stays as found so far.
      }
      // Said once for each warning window while it is open; the operator answers it.
      for (WindowHandle w : warnings) {
        if (warned.insert(w).second) {
          report(tags::WARNING,
                 "⚠ MSHV Log Warning: MSHV asks whether to go on with a station that is in its log already. "
                 "It holds the station until you answer (OK goes on, Cancel drops the call); not answered "
                 "automatically.");
        }
      }
      std::erase_if(warned, [&](WindowHandle w) { return !warnings.contains(w); });
      if (candidate == 0) {
        failures = 0;
        backing_off = false;
        backoff_said = false;
      } else if (backing_off && backoff_foreground) {
        WindowHandle foreground = *backoff_foreground;
        try {
          foreground = ws.foreground_window();
        } catch (...) {
        }
        if (foreground != *backoff_foreground) {
          failures = BACKOFF_AFTER_FAILURES - 1;
          backing_off = false;
        }
      }
      const auto now = clock->steady_now();
      if (candidate != 0 && (!last_close || now - *last_close > MIN_GAP_AFTER_CLOSE) &&
          (!backing_off || now >= next_attempt)) {
        report(tags::AUTOCLICKER, "🎯 Popup matched: '" + candidate_title + "' hwnd=" + std::to_string(candidate));
        const auto attempt_start = clock->steady_now();
        if (click_ok(candidate)) {
          last_close = attempt_start;
          failures = 0;
          backing_off = false;
          backoff_said = false;
        } else if (++failures >= BACKOFF_AFTER_FAILURES) {
          const int doublings = std::min(failures - BACKOFF_AFTER_FAILURES, 5);
          const auto delay = std::min<platform::Clock::duration>(BACKOFF_FIRST * (1 << doublings), BACKOFF_MAX);
          next_attempt = clock->steady_now() + delay;
          backing_off = true;
          backoff_foreground = refused_foreground;
          if (!backoff_said) {
            backoff_said = true;
            report(tags::AUTOCLICKER, "⚠ Log QSO pop-up not confirmed after " + std::to_string(failures) +
                                          " attempts: " + backoff_reason(refused_foreground) +
                                          ". Trying again less often (every 1.5 s, slowing to every 30 s).");
          }
        }
      }
    } catch (...) {
      try {
        report(tags::AUTOCLICKER, "⚠ _watch_loop exception: " + platform::current_error_text());
      } catch (...) {
      }
    }
    clock->sleep_for(LOOP_PAUSE);
  }
}

bool AutoClicker::State::gone(WindowHandle hwnd) const {
  try {
    return !backend->windows->is_window(hwnd) || !backend->windows->is_window_visible(hwnd);
  } catch (...) {
    return true;
  }
}

bool AutoClicker::State::succeed(const char* via) {
  const int total = ++clicks;
  report(tags::AUTOCLICKER, "✅ Log QSO auto-confirmed via "s + via + " (" + std::to_string(total) + " total)");
  clock->sleep_for(PAUSE_AFTER_CLOSE);
  if (on_qso_logged) {
    try {
      on_qso_logged();
    } catch (...) {
    }
  }
  return true;
}

// True: closed; false: go on with the next strategy.
bool AutoClicker::State::try_uia(WindowHandle hwnd, const LogPopup& log_popup) {
  try {
    ElementPtr popup = backend->automation->element_from_handle(hwnd);
    if (!popup) return false;
    DescendantQuery query;
    query.type = ControlType::Button;
    query.name_matches = [&](const std::string& name) { return name == log_popup.confirm_button; };
    query.max_depth = OK_SEARCH_DEPTH;
    query.wait = OK_SEARCH_WAIT;
    query.interval = OK_SEARCH_INTERVAL;
    ElementPtr ok = find_descendant(popup, query, *clock);
    if (!ok) {
      if (log_popup.confirm_button == "OK") {
        report(tags::AUTOCLICKER, "⚠ UIA: Log QSO dialog found but no OK button child in UIA tree");
      } else {
        report(tags::AUTOCLICKER, "⚠ UIA: " + std::string(MSHV_LOG_POPUP_TITLE) + " dialog found but no " +
                                      std::string(log_popup.confirm_button) + " button child in UIA tree");
      }
      return false;
    }
    bool pressed = false;
    try {
      if (auto invoke = ok->invoke_pattern()) {
        invoke->invoke();
        pressed = true;
      }
    } catch (...) {
    }
    if (!pressed) {
      try {
        ok->click();
        pressed = true;
      } catch (const ClickRefused& refused) {
        // Not a fault of the pop-up: a click there would have landed in another window.
        report(tags::AUTOCLICKER, std::string("⚠ UIA: no click on OK: ") + refused.what());
      } catch (...) {
      }
    }
    if (!pressed) return false;
    clock->sleep_for(SETTLE_BEFORE_GONE_TEST);
    return gone(hwnd);
  } catch (...) {
    report(tags::AUTOCLICKER, "⚠ UIA strategy error: " + platform::current_error_text());
    return false;
  }
}

LogPopup AutoClicker::State::popup_of(WindowHandle hwnd) const {
  try {
    const std::string text = backend->windows->window_text(hwnd);
    if (auto popup = log_popup_for_title(platform::trim(text))) return *popup;
  } catch (...) {
  }
  return LogPopup{"OK", true};
}

bool AutoClicker::State::click_ok(WindowHandle hwnd) {
  WindowSystem& ws = *backend->windows;
  const LogPopup log_popup = popup_of(hwnd);

  if (backend->HAS_UIA && backend->automation) {
    if (try_uia(hwnd, log_popup)) return succeed("UIA");
  }

  WindowHandle ok_hwnd = 0;
  bool closed = false;
  try {
    try {
      ws.enum_child_windows(hwnd, [&](WindowHandle child) {
        try {
          const std::string text = ws.window_text(child);
          const std::string_view t = platform::trim(text);
          if (t == log_popup.confirm_button || (t.starts_with('&') && t.substr(1) == log_popup.confirm_button)) {
            ok_hwnd = child;
          }
        } catch (...) {
        }
        return true;
      });
    } catch (...) {
    }
    if (ok_hwnd == 0) {
      report(tags::AUTOCLICKER,
             "⚠ Win32 fallback: no OK child button (Qt hides its widgets from EnumChildWindows). "
             "Trying ENTER-key strategy.");
    } else {
      try {
        ws.set_foreground_window(hwnd);
      } catch (...) {
      }
      clock->sleep_for(FOREGROUND_SETTLE);
      ws.post_message(ok_hwnd, WM_LBUTTONDOWN, 0, 0);
      clock->sleep_for(PRESS_RELEASE_GAP);
      ws.post_message(ok_hwnd, WM_LBUTTONUP, 0, 0);
      clock->sleep_for(SETTLE_BEFORE_GONE_TEST);
      closed = gone(hwnd);
    }
  } catch (...) {
    report(tags::AUTOCLICKER, "⚠ Strategy 1 error: " + platform::current_error_text());
  }
  if (closed) return succeed("Win32-PostMessage");

  refused_foreground.reset();
  if (!log_popup.enter_confirms) {
    report(tags::AUTOCLICKER, "⚠ No ENTER-key strategy for " + std::string(MSHV_LOG_POPUP_TITLE) +
                                  ": the key may press its Cancel button.");
  } else try {
    try {
      ws.set_foreground_window(hwnd);
    } catch (...) {
    }
    clock->sleep_for(FOREGROUND_SETTLE);
    // The request's own answer proves nothing (Windows may refuse a background process and still
    // say yes): only the system's foreground window decides where the key would go.
    WindowHandle foreground = 0;
    try {
      foreground = ws.foreground_window();
    } catch (...) {
    }
    if (foreground != hwnd) {
      refused_foreground = foreground;
    } else {
      ws.keybd_event(VK_RETURN, 0, 0);
      clock->sleep_for(PRESS_RELEASE_GAP);
      ws.keybd_event(VK_RETURN, 0, KEYEVENTF_KEYUP);
      clock->sleep_for(SETTLE_BEFORE_GONE_TEST);
      closed = gone(hwnd);
    }
  } catch (...) {
    report(tags::AUTOCLICKER, "⚠ Strategy 2 error: " + platform::current_error_text());
  }
  if (closed) return succeed("Win32-ENTER");

  report(tags::AUTOCLICKER, "❌ All click strategies failed. UIA available: "s +
                                (backend->HAS_UIA ? "True" : "False") + ". Popup hwnd=" + std::to_string(hwnd) +
                                " OK hwnd=" + (ok_hwnd ? std::to_string(ok_hwnd) : "None"));
  return false;
}

}  // namespace corvath::desktop
