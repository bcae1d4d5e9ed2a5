#include "desktop/atspi_automation.hpp"

#ifndef CORVATH_ATSPI

namespace corvath::desktop {
AutomationPtr open_atspi_automation(X11WindowSystemPtr, std::string* error) {
  if (error) *error = "this build has no AT-SPI support";
  return nullptr;
}
}  // namespace corvath::desktop

#else

#include <atspi/atspi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/text.hpp"

namespace corvath::desktop {

namespace {

using namespace std::chrono_literals;

class AtspiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws the text of a GError (and frees it) when set.
void check(GError* error, const char* what) {
  if (!error) return;
  std::string text = std::string(what) + ": " + (error->message ? error->message : "failed");
  g_error_free(error);
  throw AtspiError(text);
}

std::string take_text(gchar* s) {
  if (!s) return {};
  std::string out(s);
  g_free(s);
  return out;
}

// The one thread that talks to libatspi: it owns a GLib main context, on which libatspi's bus
// connection is dispatched and every call of this backend runs in turn.
class Worker {
 public:
  static std::shared_ptr<Worker> start(std::string* error) {
    auto w = std::shared_ptr<Worker>(new Worker());
    auto ready = std::make_shared<std::promise<std::string>>();
    auto ready_future = ready->get_future();
    std::thread([w, ready] { w->run(*ready); }).detach();
    if (ready_future.wait_for(5s) != std::future_status::ready) {
      if (error) *error = "the accessibility bus does not answer";
      return nullptr;
    }
    const std::string why = ready_future.get();
    if (!why.empty()) {
      if (error) *error = why;
      return nullptr;
    }
    return w;
  }

  // Runs `f` on the AT-SPI thread and returns its result; throws when it fails or takes longer
  // than ATSPI_CALL_TIMEOUT. While earlier calls are still stuck, new ones are refused at once so
  // that a hung program does not make the queue grow.
  template <class F>
  auto call(F f) -> decltype(f()) {
    using R = decltype(f());
    if (stuck_.load() >= MAX_STUCK) throw AtspiError("the accessibility bus is not answering");
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post([promise, f = std::move(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          promise->set_value();
        } else {
          promise->set_value(f());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    if (future.wait_for(ATSPI_CALL_TIMEOUT) != std::future_status::ready) {
      ++stuck_;
      // Counted back once the call has finished after all.
      post([this] { --stuck_; });
      throw AtspiError("no answer on the accessibility bus within " + std::to_string(ATSPI_CALL_TIMEOUT.count()) +
                       " ms");
    }
    return future.get();
  }

  // Queues `f` on the AT-SPI thread without waiting (releasing references). The tasks wait in a
  // queue of ours under a std::mutex (so the hand-over is visible to the thread sanitizer, which does
  // not see GLib's own locking); GLib is only told to drain it.
  void post(std::function<void()> f) {
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(std::move(f));
    }
    g_main_context_invoke(context_, &Worker::drain, this);
  }

 private:
  static constexpr int MAX_STUCK = 4;

  static gboolean drain(gpointer self) {
    auto* worker = static_cast<Worker*>(self);
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(worker->queue_mutex_);
        if (worker->queue_.empty()) break;
        task = std::move(worker->queue_.front());
        worker->queue_.pop_front();
      }
      task();
    }
    return G_SOURCE_REMOVE;
  }

  Worker() : context_(g_main_context_new()) {}

  void run(std::promise<std::string>& ready) {
    g_main_context_push_thread_default(context_);
    std::string why;
    if (atspi_init() > 1) why = "libatspi could not start";
    if (why.empty()) {
      atspi_set_main_context(context_);
      // Each bus call gives up after 1 s (3 s while a program starts); callers wait 1.5 s.
      atspi_set_timeout(1000, 3000);
      AtspiAccessible* desktop = atspi_get_desktop(0);
      GError* error = nullptr;
      if (!desktop) {
        why = "the accessibility bus has no desktop";
      } else {
        atspi_accessible_get_child_count(desktop, &error);
        if (error) {
          why = std::string("the accessibility bus does not answer: ") + (error->message ? error->message : "");
          g_error_free(error);
        }
        g_object_unref(desktop);
      }
    }
    ready.set_value(why);
    if (!why.empty()) return;
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    g_main_loop_run(loop);  // for the life of the program
  }

  GMainContext* context_;
  std::atomic<int> stuck_{0};
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
};

struct Shared {
  std::shared_ptr<Worker> worker;
  X11WindowSystemPtr x11;
};

ControlType control_type_of(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return ControlType::Button;
    case ATSPI_ROLE_CHECK_BOX:
      return ControlType::CheckBox;
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
      return ControlType::Edit;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_ALERT:
      return ControlType::Window;
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
      return ControlType::Pane;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
      return ControlType::Text;
    case ATSPI_ROLE_GROUPING:
      return ControlType::Group;
    default:
      return ControlType::Unknown;
  }
}

bool same_title(std::string_view a, std::string_view b) { return platform::trim(a) == platform::trim(b); }

class Element final : public AutomationElement,
                      public InvokePattern,
                      public TogglePattern,
                      public std::enable_shared_from_this<Element> {
 public:
  // Takes over one reference of `acc`.
  // `top_level`: a child of an application, i.e. one of its top-level windows.
  Element(std::shared_ptr<Shared> shared, AtspiAccessible* acc, WindowHandle top, bool top_level = false)
      : shared_(std::move(shared)), acc_(acc), top_(top), top_level_(top_level) {}

  ~Element() override {
    AtspiAccessible* acc = acc_;
    shared_->worker->post([acc] { g_object_unref(acc); });
  }

  ControlType control_type() override {
    const AtspiRole r = role();
    // A top-level QWidget that is no QMainWindow (MSHV's main window) has the role filler; as a
    // child of its application it is a top-level window all the same, as UI Automation shows it.
    if (r == ATSPI_ROLE_FILLER && top_level_) return ControlType::Window;
    return control_type_of(r);
  }

  std::string control_type_name() override { return text(atspi_accessible_get_role_name, "role name"); }

  std::string name() override { return text(atspi_accessible_get_name, "name"); }

  std::string automation_id() override {
    return worker().call([acc = acc_] {
      GError* error = nullptr;
      std::string id = take_text(atspi_accessible_get_accessible_id(acc, &error));
      if (error) g_error_free(error);  // older programs do not offer one
      return id;
    });
  }

  WindowHandle native_window_handle() override { return 0; }

  // An application's frames come before its dialogs: Qt lists WSJT-X's "Wide Graph" dialog first,
  // and the main window lookup takes the first window whose name begins with the engine's name.
  std::vector<ElementPtr> children() override {
    bool of_application = false;
    auto raw = worker().call([acc = acc_, &of_application] {
      GError* error = nullptr;
      const gint n = atspi_accessible_get_child_count(acc, &error);
      check(error, "child count");
      std::vector<AtspiAccessible*> kids;
      for (gint i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(acc, i, &error);
        if (error) {
          for (AtspiAccessible* k : kids) g_object_unref(k);
          check(error, "child");
        }
        if (child) kids.push_back(child);
      }
      of_application = atspi_accessible_get_role(acc, nullptr) == ATSPI_ROLE_APPLICATION;
      if (of_application) {
        std::stable_partition(kids.begin(), kids.end(), [](AtspiAccessible* k) {
          return atspi_accessible_get_role(k, nullptr) == ATSPI_ROLE_FRAME;
        });
      }
      return kids;
    });
    std::vector<ElementPtr> out;
    out.reserve(raw.size());
    for (AtspiAccessible* child : raw) {
      out.push_back(std::make_shared<Element>(shared_, child, top_, of_application));
    }
    return out;
  }

  std::shared_ptr<InvokePattern> invoke_pattern() override {
    if (press_action() < 0) return nullptr;
    return std::static_pointer_cast<InvokePattern>(shared_from_this());
  }

  // Offered for check boxes, for reading their state; toggle() refuses (see below).
  std::shared_ptr<TogglePattern> toggle_pattern() override {
    if (role() != ATSPI_ROLE_CHECK_BOX) return nullptr;
    return std::static_pointer_cast<TogglePattern>(shared_from_this());
  }

  std::shared_ptr<SelectionItemPattern> selection_item_pattern() override { return nullptr; }

  void invoke() override {
    const int index = press_action();
    if (index < 0) throw AtspiError("the control has no Press action");
    worker().call([acc = acc_, index] {
      AtspiAction* action = atspi_accessible_get_action_iface(acc);
      if (!action) throw AtspiError("the control has no actions");
      GError* error = nullptr;
      const gboolean done = atspi_action_do_action(action, index, &error);
      g_object_unref(action);
      check(error, "Press");
      if (!done) throw AtspiError("Press was refused");
    });
  }

  ToggleState toggle_state() override {
    return worker().call([acc = acc_] {
      // Read from the program, not from libatspi's copy, which follows the program's change events
      // only as fast as they arrive: a read-back right after a click must see the click.
      atspi_accessible_clear_cache(acc);
      AtspiStateSet* states = atspi_accessible_get_state_set(acc);
      if (!states) throw AtspiError("no state set");
      const bool checked = atspi_state_set_contains(states, ATSPI_STATE_CHECKED);
      g_object_unref(states);
      return checked ? ToggleState::On : ToggleState::Off;
    });
  }

  // WSJT-X lets the accessibility Toggle action flip the box without transmitting: it is never
  // used, so a switch is always a real click (click()).
  void toggle() override {
    throw AtspiError("the Toggle action is not used: the engine ignores it (switched by a click instead)");
  }

  // A real click at the control's centre once its window is the active one; a control without a
  // position on screen gets the keyboard focus and a space instead.
  void click() override {
    const WindowHandle window = top_window();
    if (window == 0) throw AtspiError("the control's window is not on the X display");
    if (!shared_->x11->activate(window, 1000ms)) {
      throw ClickRefused("the engine's window could not be made the active window");
    }
    struct Box {
      int x, y, w, h;
    };
    const Box box = worker().call([acc = acc_] {
      AtspiComponent* component = atspi_accessible_get_component_iface(acc);
      if (!component) return Box{0, 0, 0, 0};
      GError* error = nullptr;
      AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
      g_object_unref(component);
      check(error, "position");
      Box b{r ? r->x : 0, r ? r->y : 0, r ? r->width : 0, r ? r->height : 0};
      if (r) g_boxed_free(ATSPI_TYPE_RECT, r);
      return b;
    });
    if (box.w > 0 && box.h > 0 && box.x >= 0 && box.y >= 0) {
      shared_->x11->click_at(box.x + box.w / 2, box.y + box.h / 2);
      return;
    }
    worker().call([acc = acc_] {
      AtspiComponent* component = atspi_accessible_get_component_iface(acc);
      if (!component) throw AtspiError("the control can take no focus");
      GError* error = nullptr;
      atspi_component_grab_focus(component, &error);
      g_object_unref(component);
      check(error, "focus");
    });
    if (const WindowHandle active = shared_->x11->foreground_window(); active != window) {
      throw ClickRefused("the engine's window lost the focus to the window " + std::to_string(active));
    }
    shared_->x11->keybd_event(VK_SPACE, 0, 0);
    std::this_thread::sleep_for(50ms);
    shared_->x11->keybd_event(VK_SPACE, 0, KEYEVENTF_KEYUP);
  }

 private:
  Worker& worker() { return *shared_->worker; }

  std::string text(gchar* (*get)(AtspiAccessible*, GError**), const char* what) {
    return worker().call([acc = acc_, get, what] {
      GError* error = nullptr;
      std::string value = take_text(get(acc, &error));
      check(error, what);
      return value;
    });
  }

  AtspiRole role() {
    std::lock_guard lock(mutex_);
    if (!role_) {
      role_ = worker().call([acc = acc_] {
        GError* error = nullptr;
        const AtspiRole r = atspi_accessible_get_role(acc, &error);
        check(error, "role");
        return r;
      });
    }
    return *role_;
  }

  // Index of the "Press" action (WSJT-X's push buttons), -1 without one.
  int press_action() {
    return worker().call([acc = acc_] {
      AtspiAction* action = atspi_accessible_get_action_iface(acc);
      if (!action) return -1;
      GError* error = nullptr;
      const gint n = atspi_action_get_n_actions(action, &error);
      int found = -1;
      for (gint i = 0; !error && i < n && found < 0; ++i) {
        std::string name = take_text(atspi_action_get_action_name(action, i, &error));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == "press" || name == "click") found = i;
      }
      g_object_unref(action);
      if (error) g_error_free(error);
      return found;
    });
  }

  // The X window of the frame or dialog this control belongs to: the top-level window of the same
  // process whose title is the frame's name.
  WindowHandle top_window() {
    {
      std::lock_guard lock(mutex_);
      if (top_ != 0) return top_;
    }
    struct Owner {
      std::string title;
      guint pid = 0;
    };
    const Owner owner = worker().call([acc = acc_] {
      AtspiAccessible* node = static_cast<AtspiAccessible*>(g_object_ref(acc));
      Owner o;
      for (int depth = 0; depth < 64 && node; ++depth) {
        GError* error = nullptr;
        AtspiAccessible* parent = atspi_accessible_get_parent(node, &error);
        if (error) g_error_free(error);
        const bool top_level = !parent || atspi_accessible_get_role(parent, nullptr) == ATSPI_ROLE_APPLICATION;
        if (top_level) {
          o.title = take_text(atspi_accessible_get_name(node, nullptr));
          o.pid = atspi_accessible_get_process_id(node, nullptr);
          if (parent) g_object_unref(parent);
          break;
        }
        g_object_unref(node);
        node = parent;
      }
      if (node) g_object_unref(node);
      return o;
    });
    if (owner.pid == 0 || owner.title.empty()) return 0;
    WindowHandle found = 0;
    X11WindowSystem& x = *shared_->x11;
    x.enum_windows([&](WindowHandle w) {
      try {
        if (x.window_pid(w) == owner.pid && same_title(x.window_text(w), owner.title)) found = w;
      } catch (...) {
      }
      return found == 0;
    });
    std::lock_guard lock(mutex_);
    top_ = found;
    return found;
  }

  std::shared_ptr<Shared> shared_;
  AtspiAccessible* acc_;
  std::mutex mutex_;
  WindowHandle top_;
  const bool top_level_;
  std::optional<AtspiRole> role_;
};

class AtspiAutomation final : public Automation {
 public:
  explicit AtspiAutomation(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // The frame or dialog named as the window's title, in the application of the window's process.
  ElementPtr element_from_handle(WindowHandle window) override {
    const auto pid = shared_->x11->window_pid(window);
    if (!pid) return nullptr;
    const std::string title = shared_->x11->window_text(window);
    AtspiAccessible* acc = shared_->worker->call([pid = *pid, title]() -> AtspiAccessible* {
      AtspiAccessible* desktop = atspi_get_desktop(0);
      if (!desktop) return nullptr;
      AtspiAccessible* match = nullptr;
      GError* error = nullptr;
      const gint apps = atspi_accessible_get_child_count(desktop, &error);
      for (gint i = 0; !error && i < apps && !match; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        if (atspi_accessible_get_process_id(app, nullptr) == pid) {
          const gint n = atspi_accessible_get_child_count(app, nullptr);
          for (gint j = 0; j < n && !match; ++j) {
            AtspiAccessible* top = atspi_accessible_get_child_at_index(app, j, nullptr);
            if (!top) continue;
            if (same_title(take_text(atspi_accessible_get_name(top, nullptr)), title)) {
              match = top;
            } else {
              g_object_unref(top);
            }
          }
        }
        g_object_unref(app);
      }
      g_object_unref(desktop);
      if (error) g_error_free(error);
      return match;
    });
    if (!acc) return nullptr;
    return std::make_shared<Element>(shared_, acc, window);
  }

  ElementPtr root() override {
    AtspiAccessible* desktop = shared_->worker->call([] { return atspi_get_desktop(0); });
    if (!desktop) return nullptr;
    return std::make_shared<Element>(shared_, desktop, 0);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

AutomationPtr open_atspi_automation(X11WindowSystemPtr x11, std::string* error) {
  if (!x11) {
    if (error) *error = "no X display";
    return nullptr;
  }
  // libatspi keeps one connection per process, found when it starts: one worker for the program.
  static std::mutex mutex;
  static std::shared_ptr<Worker> worker;
  static std::string worker_error;
  {
    std::lock_guard lock(mutex);
    if (!worker && worker_error.empty()) {
      worker = Worker::start(&worker_error);
      if (!worker && worker_error.empty()) worker_error = "the accessibility bus does not answer";
    }
    if (!worker) {
      if (error) *error = worker_error;
      return nullptr;
    }
  }
  auto shared = std::make_shared<Shared>();
  shared->worker = worker;
  shared->x11 = std::move(x11);
  return std::make_shared<AtspiAutomation>(std::move(shared));
}


}  // namespace corvath::desktop

#endif  // CORVATH_ATSPI
