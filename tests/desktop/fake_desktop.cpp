#include "fake_desktop.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace corvath::desktop::fake {

namespace {

std::string default_type_name(ControlType type) {
  switch (type) {
    case ControlType::Button: return "ButtonControl";
    case ControlType::CheckBox: return "CheckBoxControl";
    case ControlType::Edit: return "EditControl";
    case ControlType::Group: return "GroupControl";
    case ControlType::Pane: return "PaneControl";
    case ControlType::Text: return "TextControl";
    case ControlType::Window: return "WindowControl";
    case ControlType::Unknown: break;
  }
  return "";
}

std::string hex(WindowHandle h) { return std::to_string(h); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// FakeElement

FakeElement::FakeElement(std::shared_ptr<Core> core, ControlType t, std::string n)
    : type(t), type_name(default_type_name(t)), label(std::move(n)), core_(std::move(core)) {}

void FakeElement::fail_if(const char* call) const {
  if (failing.count(call)) throw std::runtime_error(std::string("fake ") + call + " failed");
}

FakeElementPtr FakeElement::add(ControlType child_type, std::string child_name) {
  std::lock_guard lock(core_->mutex);
  auto child = std::make_shared<FakeElement>(core_, child_type, std::move(child_name));
  kids.push_back(child);
  return child;
}

ControlType FakeElement::control_type() {
  std::lock_guard lock(core_->mutex);
  fail_if("control_type");
  return type;
}

std::string FakeElement::control_type_name() {
  std::lock_guard lock(core_->mutex);
  fail_if("control_type_name");
  return type_name;
}

std::string FakeElement::name() {
  std::lock_guard lock(core_->mutex);
  fail_if("name");
  return label;
}

std::string FakeElement::automation_id() {
  std::lock_guard lock(core_->mutex);
  fail_if("automation_id");
  return auto_id;
}

WindowHandle FakeElement::native_window_handle() {
  std::lock_guard lock(core_->mutex);
  fail_if("native_window_handle");
  return hwnd;
}

std::vector<ElementPtr> FakeElement::children() {
  std::lock_guard lock(core_->mutex);
  fail_if("children");
  return {kids.begin(), kids.end()};
}

std::shared_ptr<InvokePattern> FakeElement::invoke_pattern() {
  std::lock_guard lock(core_->mutex);
  fail_if("invoke_pattern");
  if (!offers_invoke) return nullptr;
  return std::shared_ptr<InvokePattern>(shared_from_this(), static_cast<InvokePattern*>(this));
}

std::shared_ptr<TogglePattern> FakeElement::toggle_pattern() {
  std::lock_guard lock(core_->mutex);
  fail_if("toggle_pattern");
  if (!offers_toggle) return nullptr;
  return std::shared_ptr<TogglePattern>(shared_from_this(), static_cast<TogglePattern*>(this));
}

std::shared_ptr<SelectionItemPattern> FakeElement::selection_item_pattern() {
  std::lock_guard lock(core_->mutex);
  fail_if("selection_item_pattern");
  if (!offers_selection) return nullptr;
  return std::shared_ptr<SelectionItemPattern>(shared_from_this(), static_cast<SelectionItemPattern*>(this));
}

void FakeElement::click() {
  std::lock_guard lock(core_->mutex);
  if (click_refused) {
    core_->log("click refused " + label);
    throw ClickRefused(*click_refused);
  }
  core_->log("click " + label);
  fail_if("click");
  if (on_click) on_click(*this);
}

void FakeElement::invoke() {
  std::lock_guard lock(core_->mutex);
  core_->log("invoke " + label);
  fail_if("invoke");
  if (on_invoke) on_invoke(*this);
}

ToggleState FakeElement::toggle_state() {
  std::lock_guard lock(core_->mutex);
  fail_if("toggle_state");
  return state;
}

void FakeElement::toggle() {
  std::lock_guard lock(core_->mutex);
  core_->log("toggle " + label);
  fail_if("toggle");
  if (on_toggle) on_toggle(*this);
}

bool FakeElement::is_selected() {
  std::lock_guard lock(core_->mutex);
  fail_if("is_selected");
  return selected;
}

// ---------------------------------------------------------------------------------------------
// Backend adapters

class FakeWindowSystem final : public WindowSystem {
 public:
  explicit FakeWindowSystem(std::shared_ptr<FakeDesktop> d) : d_(std::move(d)) {}

  void enum_windows(const std::function<bool(WindowHandle)>& visit) override {
    std::vector<WindowHandle> order;
    std::optional<int> fail_after;
    {
      auto lock = d_->lock();
      d_->apply_due_locked();
      for (const FakeWindow& w : d_->windows_) {
        if (w.alive && w.parent == 0) order.push_back(w.hwnd);
      }
      fail_after = d_->fail_enum_after_;
    }
    int visited = 0;
    for (WindowHandle h : order) {
      if (fail_after && visited >= *fail_after) throw std::runtime_error("fake EnumWindows failed");
      ++visited;
      if (!visit(h)) return;
    }
  }

  void enum_child_windows(WindowHandle parent, const std::function<bool(WindowHandle)>& visit) override {
    std::vector<WindowHandle> order;
    {
      auto lock = d_->lock();
      d_->apply_due_locked();
      collect(parent, order);
    }
    for (WindowHandle h : order) {
      if (!visit(h)) return;
    }
  }

  std::string window_text(WindowHandle h) override {
    auto lock = d_->lock();
    FakeWindow& w = live(h, "text");
    return w.title;
  }

  std::string window_class(WindowHandle h) override {
    auto lock = d_->lock();
    return live(h, "class").window_class;
  }

  bool is_window(WindowHandle h) override {
    auto lock = d_->lock();
    d_->apply_due_locked();
    for (FakeWindow& w : d_->windows_) {
      if (w.hwnd == h) {
        if (w.failing.count("is_window")) throw std::runtime_error("fake IsWindow failed");
        return w.alive;
      }
    }
    return false;
  }

  bool is_window_visible(WindowHandle h) override {
    auto lock = d_->lock();
    d_->apply_due_locked();
    for (FakeWindow& w : d_->windows_) {
      if (w.hwnd == h) {
        if (w.failing.count("visible")) throw std::runtime_error("fake IsWindowVisible failed");
        return w.alive && w.visible;
      }
    }
    return false;
  }

  bool set_foreground_window(WindowHandle h) override {
    auto lock = d_->lock();
    d_->core_->log("foreground " + hex(h));
    FakeWindow& w = live(h, "foreground");
    // A refusing system answers as Windows does to a background process: it may even say yes,
    // but the keyboard stays where it was.
    if (d_->foreground_refused_) return d_->refusal_claims_success_;
    d_->foreground_ = w.hwnd;
    return true;
  }

  WindowHandle foreground_window() override {
    auto lock = d_->lock();
    d_->apply_due_locked();
    return d_->foreground_;
  }

  bool post_message(WindowHandle h, unsigned message, std::uintptr_t wparam, std::intptr_t lparam) override {
    auto lock = d_->lock();
    const char* what = message == WM_LBUTTONDOWN ? "WM_LBUTTONDOWN" : message == WM_LBUTTONUP ? "WM_LBUTTONUP" : "?";
    d_->core_->log("post " + hex(h) + " " + what + " " + std::to_string(wparam) + " " + std::to_string(lparam));
    FakeWindow& w = live(h, "post");
    if (w.on_post) w.on_post(message, wparam, lparam);
    return true;
  }

  void keybd_event(std::uint8_t vk, std::uint8_t scan, std::uint32_t flags) override {
    auto lock = d_->lock();
    d_->core_->log("key " + std::to_string(vk) + " " + std::to_string(scan) + " " + std::to_string(flags));
    d_->apply_due_locked();
    for (FakeWindow& w : d_->windows_) {
      if (w.hwnd == d_->foreground_ && w.alive && w.on_key) {
        w.on_key(vk, flags);
        return;
      }
    }
  }

 private:
  FakeWindow& live(WindowHandle h, const char* call) {
    d_->apply_due_locked();
    for (FakeWindow& w : d_->windows_) {
      if (w.hwnd == h && w.alive) {
        if (w.failing.count(call)) throw std::runtime_error(std::string("fake ") + call + " failed");
        return w;
      }
    }
    throw std::runtime_error("invalid window handle " + hex(h));
  }

  void collect(WindowHandle parent, std::vector<WindowHandle>& out) {
    for (const FakeWindow& w : d_->windows_) {
      if (w.alive && w.parent == parent) {
        out.push_back(w.hwnd);
        collect(w.hwnd, out);
      }
    }
  }

  std::shared_ptr<FakeDesktop> d_;
};

class FakeAutomation final : public Automation {
 public:
  explicit FakeAutomation(std::shared_ptr<FakeDesktop> d) : d_(std::move(d)) {}

  ElementPtr element_from_handle(WindowHandle h) override {
    auto lock = d_->lock();
    d_->apply_due_locked();
    for (const FakeWindow& w : d_->windows_) {
      if (w.hwnd == h && w.alive) return w.element;
    }
    return nullptr;
  }

  ElementPtr root() override {
    auto lock = d_->lock();
    d_->apply_due_locked();
    return d_->root_;
  }

 private:
  std::shared_ptr<FakeDesktop> d_;
};

class FakeCom final : public ComRuntime {
 public:
  explicit FakeCom(std::shared_ptr<FakeDesktop> d) : d_(std::move(d)) {}
  void initialize() override {
    auto lock = d_->lock();
    if (d_->com_failure_) throw std::runtime_error(*d_->com_failure_);
    ++d_->com_init_;
  }
  void uninitialize() override {
    auto lock = d_->lock();
    ++d_->com_uninit_;
  }

 private:
  std::shared_ptr<FakeDesktop> d_;
};

// ---------------------------------------------------------------------------------------------
// FakeDesktop

std::shared_ptr<FakeDesktop> FakeDesktop::create(platform::ClockPtr clock) {
  return std::make_shared<FakeDesktop>(std::move(clock));
}

FakeDesktop::FakeDesktop(platform::ClockPtr clock) : core_(std::make_shared<Core>()) {
  core_->clock = std::move(clock);
  root_ = std::make_shared<FakeElement>(core_, ControlType::Pane, "Desktop 1");
}

DesktopBackendPtr FakeDesktop::backend(bool win32, bool uia) {
  auto b = std::make_shared<DesktopBackend>();
  b->name = "fake";
  b->HAS_WIN32 = win32;
  b->HAS_UIA = uia;
  if (win32) b->windows = std::make_shared<FakeWindowSystem>(shared_from_this());
  if (uia) b->automation = std::make_shared<FakeAutomation>(shared_from_this());
  b->com = std::make_shared<FakeCom>(shared_from_this());
  return b;
}

WindowHandle FakeDesktop::add_window(std::string title, bool visible, WindowHandle parent) {
  auto l = lock();
  FakeWindow w;
  w.hwnd = next_handle_;
  next_handle_ += 0x10;
  w.parent = parent;
  w.title = std::move(title);
  w.visible = visible;
  windows_.push_back(std::move(w));
  return windows_.back().hwnd;
}

FakeWindow& FakeDesktop::window(WindowHandle hwnd) {
  for (FakeWindow& w : windows_) {
    if (w.hwnd == hwnd) return w;
  }
  throw std::logic_error("no such fake window");
}

void FakeDesktop::close_window(WindowHandle hwnd) {
  auto l = lock();
  std::vector<WindowHandle> closing{hwnd};
  for (std::size_t i = 0; i < closing.size(); ++i) {
    for (FakeWindow& w : windows_) {
      if (w.hwnd == closing[i]) {
        w.alive = false;
        w.closes_at.reset();
        if (w.element) {
          auto& kids = root_->kids;
          kids.erase(std::remove(kids.begin(), kids.end(), w.element), kids.end());
        }
      } else if (w.parent == closing[i] && w.alive) {
        closing.push_back(w.hwnd);
      }
    }
  }
  if (foreground_ == hwnd) foreground_ = 0;
}

void FakeDesktop::close_window_after(WindowHandle hwnd, std::chrono::milliseconds delay) {
  auto l = lock();
  window(hwnd).closes_at = core_->clock->steady_now() + delay;
}

bool FakeDesktop::exists(WindowHandle hwnd) const {
  auto l = lock();
  const_cast<FakeDesktop*>(this)->apply_due_locked();
  for (const FakeWindow& w : windows_) {
    if (w.hwnd == hwnd) return w.alive;
  }
  return false;
}

WindowHandle FakeDesktop::foreground() const {
  auto l = lock();
  return foreground_;
}

void FakeDesktop::refuse_foreground(bool refused, bool claims_success) {
  auto l = lock();
  foreground_refused_ = refused;
  refusal_claims_success_ = claims_success;
}

void FakeDesktop::set_foreground(WindowHandle hwnd) {
  auto l = lock();
  foreground_ = hwnd;
}

void FakeDesktop::fail_enumeration_after(std::optional<int> visited) {
  auto l = lock();
  fail_enum_after_ = visited;
}

void FakeDesktop::apply_due_locked() {
  const steady_time now = core_->clock->steady_now();
  std::vector<WindowHandle> due;
  for (const FakeWindow& w : windows_) {
    if (w.alive && w.closes_at && *w.closes_at <= now) due.push_back(w.hwnd);
  }
  for (WindowHandle h : due) close_window(h);
}

FakeElementPtr FakeDesktop::attach_element(WindowHandle hwnd, ControlType type, std::string name) {
  auto l = lock();
  auto element = std::make_shared<FakeElement>(core_, type, std::move(name));
  element->hwnd = hwnd;
  window(hwnd).element = element;
  root_->kids.push_back(element);
  return element;
}

Popup FakeDesktop::add_log_qso_popup(const PopupSpec& spec) {
  auto l = lock();
  Popup p;
  p.hwnd = add_window(spec.title, spec.visible);
  window(p.hwnd).window_class = QT_WINDOW_CLASS;
  std::weak_ptr<FakeDesktop> weak = weak_from_this();
  const WindowHandle hwnd = p.hwnd;
  auto close = [weak, hwnd, delay = spec.close_delay] {
    if (auto d = weak.lock()) {
      if (delay.count() > 0) {
        d->close_window_after(hwnd, delay);
      } else {
        d->close_window(hwnd);
      }
    }
  };
  if (spec.uia_element) {
    p.element = attach_element(p.hwnd, ControlType::Window, spec.title);
    auto body = p.element->add(ControlType::Group, "QSO details");
    body->add(ControlType::Edit, "Call");
    body->add(ControlType::Button, "Cancel");
    if (spec.uia_ok_button) {
      p.ok_button = body->add(ControlType::Button, spec.ok_name);
      p.ok_button->offers_invoke = spec.ok_invoke;
      if (spec.closes_on_invoke) p.ok_button->on_invoke = [close](FakeElement&) { close(); };
      if (spec.closes_on_uia_click) p.ok_button->on_click = [close](FakeElement&) { close(); };
    }
  }
  if (spec.win32_ok_child) {
    add_window("Cancel", true, p.hwnd);
    p.ok_child = add_window(spec.ok_child_text, true, p.hwnd);
    auto pressed = std::make_shared<bool>(false);
    window(p.ok_child).on_post = [pressed, close, posted = spec.closes_on_posted_click](unsigned message,
                                                                                        std::uintptr_t,
                                                                                        std::intptr_t) {
      if (message == WM_LBUTTONDOWN) *pressed = true;
      if (message == WM_LBUTTONUP && *pressed) {
        *pressed = false;
        if (posted) close();
      }
    };
  }
  if (spec.closes_on_enter) {
    window(p.hwnd).on_key = [close](std::uint8_t vk, std::uint32_t flags) {
      if (vk == VK_RETURN && flags == KEYEVENTF_KEYUP) close();
    };
  }
  return p;
}

EngineWindow FakeDesktop::add_engine_main_window(const EngineSpec& spec) {
  auto l = lock();
  EngineWindow e;
  e.hwnd = add_window(spec.title, true);
  window(e.hwnd).window_class = QT_WINDOW_CLASS;
  e.window = attach_element(e.hwnd, ControlType::Window, spec.title);
  auto central = e.window->add(ControlType::Pane, "");
  central->add(ControlType::Text, "Band Activity");
  auto controls = central->add(ControlType::Group, "");
  controls->add(ControlType::Button, "Log QSO");
  controls->add(ControlType::Button, "Halt Tx");
  if (spec.has_checkbox) {
    auto box = controls->add(ControlType::CheckBox, "Enable Tx");
    box->auto_id = "MainWindow.centralWidget.autoButton";
    box->offers_toggle = spec.toggle_pattern;
    box->offers_selection = spec.selection_pattern;
    box->state = spec.on ? ToggleState::On : ToggleState::Off;
    box->selected = spec.on;
    auto flip = [](FakeElement& b) {
      b.state = b.state == ToggleState::On ? ToggleState::Off : ToggleState::On;
      b.selected = b.state == ToggleState::On;
    };
    if (spec.click_toggles) box->on_click = flip;
    if (spec.toggle_works) box->on_toggle = flip;
    if (spec.checkbox_hwnd) {
      e.enable_tx_hwnd = add_window("Enable Tx", true, e.hwnd);
      box->hwnd = e.enable_tx_hwnd;
      std::weak_ptr<FakeElement> weak_box = box;
      auto pressed = std::make_shared<bool>(false);
      window(e.enable_tx_hwnd).on_post = [weak_box, pressed, flip, posts = spec.post_toggles](
                                             unsigned message, std::uintptr_t, std::intptr_t) {
        if (message == WM_LBUTTONDOWN) *pressed = true;
        if (message == WM_LBUTTONUP && *pressed) {
          *pressed = false;
          if (auto b = weak_box.lock(); b && posts) flip(*b);
        }
      };
    }
    e.enable_tx = box;
  }
  controls->add(ControlType::CheckBox, "Auto Seq");
  return e;
}

std::optional<bool> FakeDesktop::enable_tx_on(const EngineWindow& engine) const {
  auto l = lock();
  if (!engine.enable_tx) return std::nullopt;
  return engine.enable_tx->state == ToggleState::On;
}

void FakeDesktop::set_enable_tx(const EngineWindow& engine, bool on) {
  auto l = lock();
  engine.enable_tx->state = on ? ToggleState::On : ToggleState::Off;
  engine.enable_tx->selected = on;
}

void FakeDesktop::fail_com_initialize(std::optional<std::string> error) {
  auto l = lock();
  com_failure_ = std::move(error);
}

int FakeDesktop::com_initialized() const {
  auto l = lock();
  return com_init_;
}

int FakeDesktop::com_uninitialized() const {
  auto l = lock();
  return com_uninit_;
}

std::vector<Core::Action> FakeDesktop::actions() const {
  auto l = lock();
  return core_->actions;
}

std::vector<std::string> FakeDesktop::action_texts() const {
  auto l = lock();
  std::vector<std::string> out;
  for (const auto& a : core_->actions) out.push_back(a.what);
  return out;
}

void FakeDesktop::clear_actions() {
  auto l = lock();
  core_->actions.clear();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// EventLog

EventSink EventLog::sink() {
  return [shared = shared_](std::string_view tag, std::string_view message) {
    std::lock_guard lock(shared->mutex);
    shared->lines.push_back({std::string(tag), std::string(message)});
  };
}

std::vector<EventLog::Line> EventLog::lines() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lines;
}

std::vector<std::string> EventLog::messages() const {
  std::vector<std::string> out;
  for (const Line& l : lines()) out.push_back(l.message);
  return out;
}

std::vector<std::string> EventLog::messages_with_tag(std::string_view tag) const {
  std::vector<std::string> out;
  for (const Line& l : lines()) {
    if (l.tag == tag) out.push_back(l.message);
  }
  return out;
}

void EventLog::clear() {
  std::lock_guard lock(shared_->mutex);
  shared_->lines.clear();
}

}  // namespace corvath::desktop::fake
