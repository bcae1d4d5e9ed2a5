#include "desktop/x11_window_system.hpp"

#ifndef CORVATH_X11

namespace corvath::desktop {
X11WindowSystemPtr open_x11_window_system(const std::string&, std::string* error, std::chrono::milliseconds) {
  if (error) *error = "this build has no X11 support";
  return nullptr;
}
}  // namespace corvath::desktop

#else

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvath::desktop {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class XError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// X's "no such window" (BadWindow), told apart so that a vanished window reads as gone.
class XNoWindow : public XError {
 public:
  using XError::XError;
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

constexpr std::uint8_t BAD_WINDOW = 3;
constexpr std::uint32_t KEYSYM_RETURN = 0xff0d;
constexpr std::uint32_t KEYSYM_SPACE = 0x20;

class X11System final : public X11WindowSystem {
 public:
  X11System(xcb_connection_t* c, int screen_number) : c_(c) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    const char* names[] = {"_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW", "_NET_WM_NAME",  "UTF8_STRING",
                           "_NET_WM_STATE",    "_NET_WM_STATE_HIDDEN", "_NET_WM_PID", "_NET_SUPPORTING_WM_CHECK"};
    xcb_intern_atom_cookie_t cookies[8];
    for (int i = 0; i < 8; ++i) {
      cookies[i] = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    }
    xcb_atom_t* slots[] = {&client_list_, &active_window_, &wm_name_, &utf8_, &wm_state_, &state_hidden_, &wm_pid_,
                           &wm_check_};
    std::lock_guard lock(mutex_);
    for (int i = 0; i < 8; ++i) *slots[i] = wait<xcb_intern_atom_reply_t>(cookies[i].sequence, "InternAtom")->atom;
  }

  ~X11System() override { xcb_disconnect(c_); }

  void enum_windows(const std::function<bool(WindowHandle)>& visit) override {
    std::vector<xcb_window_t> windows;
    {
      std::lock_guard lock(mutex_);
      windows = top_level_locked();
    }
    for (xcb_window_t w : windows) {
      if (!visit(w)) return;
    }
  }

  // Qt draws its controls itself: a dialog's buttons are no X windows, so there is nothing to list.
  void enum_child_windows(WindowHandle, const std::function<bool(WindowHandle)>&) override {}

  std::string window_text(WindowHandle window) override {
    std::lock_guard lock(mutex_);
    const auto id = static_cast<xcb_window_t>(window);
    std::string name = property_text_locked(id, wm_name_, utf8_);
    if (name.empty()) name = property_text_locked(id, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
    return name;
  }

  bool is_window(WindowHandle window) override {
    std::lock_guard lock(mutex_);
    try {
      attributes_locked(static_cast<xcb_window_t>(window));
      return true;
    } catch (const XNoWindow&) {
      return false;
    }
  }

  bool is_window_visible(WindowHandle window) override {
    std::lock_guard lock(mutex_);
    const auto id = static_cast<xcb_window_t>(window);
    try {
      if (attributes_locked(id)->map_state != XCB_MAP_STATE_VIEWABLE) return false;
    } catch (const XNoWindow&) {
      return false;
    }
    for (xcb_atom_t state : property_list_locked(id, wm_state_, XCB_ATOM_ATOM)) {
      if (state == state_hidden_) return false;
    }
    return true;
  }

  bool set_foreground_window(WindowHandle window) override {
    std::lock_guard lock(mutex_);
    const auto id = static_cast<xcb_window_t>(window);
    if (has_window_manager_locked()) {
      // Source 2 (a pager): window managers honour it without focus-stealing rules.
      xcb_client_message_event_t ev{};
      ev.response_type = XCB_CLIENT_MESSAGE;
      ev.format = 32;
      ev.window = id;
      ev.type = active_window_;
      ev.data.data32[0] = 2;
      ev.data.data32[1] = XCB_CURRENT_TIME;
      xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&ev));
    } else {
      const std::uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(c_, id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, id, XCB_CURRENT_TIME);
    }
    sync_locked();
    return true;
  }

  WindowHandle foreground_window() override {
    std::lock_guard lock(mutex_);
    return foreground_locked();
  }

  bool post_message(WindowHandle, unsigned, std::uintptr_t, std::intptr_t) override {
    throw XError("posted window messages have no X11 counterpart");
  }

  void keybd_event(std::uint8_t virtual_key, std::uint8_t, std::uint32_t flags) override {
    std::uint32_t keysym = 0;
    if (virtual_key == VK_RETURN) keysym = KEYSYM_RETURN;
    if (virtual_key == VK_SPACE) keysym = KEYSYM_SPACE;
    if (keysym == 0) throw XError("virtual key " + std::to_string(virtual_key) + " has no X11 key here");
    std::lock_guard lock(mutex_);
    const xcb_keycode_t code = keycode_locked(keysym);
    const std::uint8_t type = (flags & KEYEVENTF_KEYUP) ? XCB_KEY_RELEASE : XCB_KEY_PRESS;
    xcb_test_fake_input(c_, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync_locked();
  }

  std::optional<std::uint32_t> window_pid(WindowHandle window) override {
    std::lock_guard lock(mutex_);
    const auto values = property_list_locked(static_cast<xcb_window_t>(window), wm_pid_, XCB_ATOM_CARDINAL);
    if (values.empty()) return std::nullopt;
    return values.front();
  }

  void click_at(int x, int y) override {
    std::lock_guard lock(mutex_);
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync_locked();
  }

  bool activate(WindowHandle window, std::chrono::milliseconds wait_for) override {
    set_foreground_window(window);
    const auto deadline = Clock::now() + wait_for;
    for (;;) {
      if (foreground_window() == window) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  bool has_window_manager() override {
    std::lock_guard lock(mutex_);
    return has_window_manager_locked();
  }

 private:
  // Waits for the reply of request `seq`, at most CALL_TIMEOUT. The lock is held by the caller, so
  // only one thread reads the connection at a time.
  template <class T>
  Reply<T> wait(unsigned seq, const char* what) {
    xcb_flush(c_);
    const auto deadline = Clock::now() + CALL_TIMEOUT;
    for (;;) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(c_, seq, &reply, &error)) {
        if (error) {
          const std::uint8_t code = error->error_code;
          std::free(error);
          drain_events_locked();
          if (code == BAD_WINDOW) throw XNoWindow(std::string(what) + ": no such window");
          throw XError(std::string(what) + " failed (X error " + std::to_string(code) + ")");
        }
        if (!reply) throw XError(std::string(what) + ": the X connection is lost");
        return Reply<T>(static_cast<T*>(reply));
      }
      if (xcb_connection_has_error(c_)) throw XError(std::string(what) + ": the X connection is lost");
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) {
        xcb_discard_reply(c_, seq);
        throw XError(std::string(what) + ": no answer from the X server within " +
                     std::to_string(CALL_TIMEOUT.count()) + " ms");
      }
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, 50ms).count()));
    }
  }

  // Errors of requests without a reply arrive as events; nobody reads them, so they are dropped
  // here instead of piling up for the life of the program.
  void drain_events_locked() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) std::free(ev);
  }

  // A round trip: every request sent before it has been carried out once it returns.
  void sync_locked() {
    wait<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c_).sequence, "GetInputFocus");
    drain_events_locked();
  }

  Reply<xcb_get_window_attributes_reply_t> attributes_locked(xcb_window_t w) {
    return wait<xcb_get_window_attributes_reply_t>(xcb_get_window_attributes(c_, w).sequence, "GetWindowAttributes");
  }

  Reply<xcb_get_property_reply_t> property_locked(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    return wait<xcb_get_property_reply_t>(xcb_get_property(c_, 0, w, property, type, 0, 4096).sequence,
                                          "GetProperty");
  }

  std::string property_text_locked(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    auto reply = property_locked(w, property, type);
    if (reply->format != 8) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  }

  std::vector<std::uint32_t> property_list_locked(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    auto reply = property_locked(w, property, type);
    if (reply->format != 32) return {};
    const auto bytes = static_cast<std::size_t>(std::max(0, xcb_get_property_value_length(reply.get())));
    std::vector<std::uint32_t> values(bytes / 4);
    if (!values.empty()) std::memcpy(values.data(), xcb_get_property_value(reply.get()), values.size() * 4);
    return values;
  }

  bool has_window_manager_locked() {
    const auto check = property_list_locked(root_, wm_check_, XCB_ATOM_WINDOW);
    return !check.empty() && check.front() != XCB_NONE;
  }

  std::vector<xcb_window_t> top_level_locked() {
    if (has_window_manager_locked()) {
      auto clients = property_list_locked(root_, client_list_, XCB_ATOM_WINDOW);
      if (!clients.empty()) return {clients.begin(), clients.end()};
    }
    // Without a window manager the applications' windows are the root's children; the viewable
    // ones are those on screen. All attribute requests go out before the first reply is read.
    auto tree = wait<xcb_query_tree_reply_t>(xcb_query_tree(c_, root_).sequence, "QueryTree");
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const auto count = static_cast<std::size_t>(std::max(0, xcb_query_tree_children_length(tree.get())));
    std::vector<unsigned> cookies(count);
    for (std::size_t i = 0; i < count; ++i) cookies[i] = xcb_get_window_attributes(c_, children[i]).sequence;
    std::vector<xcb_window_t> out;
    for (std::size_t i = 0; i < count; ++i) {
      try {
        auto attrs = wait<xcb_get_window_attributes_reply_t>(cookies[i], "GetWindowAttributes");
        if (attrs->map_state == XCB_MAP_STATE_VIEWABLE) out.push_back(children[i]);
      } catch (const XNoWindow&) {
        // Destroyed meanwhile.
      }
    }
    return out;
  }

  WindowHandle foreground_locked() {
    if (has_window_manager_locked()) {
      const auto active = property_list_locked(root_, active_window_, XCB_ATOM_WINDOW);
      return active.empty() ? 0 : active.front();
    }
    auto focus = wait<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c_).sequence, "GetInputFocus");
    xcb_window_t w = focus->focus;
    if (w == XCB_NONE || w == XCB_INPUT_FOCUS_POINTER_ROOT || w == root_) return 0;
    // The focus may rest on a child of the application's top-level window: name the top-level.
    for (int depth = 0; depth < 32; ++depth) {
      auto tree = wait<xcb_query_tree_reply_t>(xcb_query_tree(c_, w).sequence, "QueryTree");
      if (tree->parent == root_ || tree->parent == XCB_NONE) return w;
      w = tree->parent;
    }
    return 0;
  }

  xcb_keycode_t keycode_locked(std::uint32_t keysym) {
    if (auto it = std::find_if(keycodes_.begin(), keycodes_.end(), [&](auto& p) { return p.first == keysym; });
        it != keycodes_.end()) {
      return it->second;
    }
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const std::uint8_t first = setup->min_keycode;
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto map = wait<xcb_get_keyboard_mapping_reply_t>(xcb_get_keyboard_mapping(c_, first, count).sequence,
                                                      "GetKeyboardMapping");
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    for (int i = 0; i < count; ++i) {
      for (int j = 0; j < per; ++j) {
        if (syms[i * per + j] == keysym) {
          const auto code = static_cast<xcb_keycode_t>(first + i);
          keycodes_.emplace_back(keysym, code);
          return code;
        }
      }
    }
    throw XError("no key of this keyboard types keysym " + std::to_string(keysym));
  }

  xcb_connection_t* c_;
  std::mutex mutex_;
  xcb_window_t root_ = 0;
  xcb_atom_t client_list_ = 0, active_window_ = 0, wm_name_ = 0, utf8_ = 0, wm_state_ = 0, state_hidden_ = 0,
             wm_pid_ = 0, wm_check_ = 0;
  std::vector<std::pair<std::uint32_t, xcb_keycode_t>> keycodes_;
};

}  // namespace

X11WindowSystemPtr open_x11_window_system(const std::string& display, std::string* error,
                                          std::chrono::milliseconds wait_for) {
  auto fail = [&](std::string why) -> X11WindowSystemPtr {
    if (error) *error = std::move(why);
    return nullptr;
  };
  const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  if (!name || !*name) return fail("DISPLAY is not set");
  // xcb_connect waits for the server's greeting without a time limit: it runs on a thread of its
  // own, and a server that does not answer in time is given up (the thread then ends whenever the
  // connection attempt does, and closes what it got).
  struct Attempt {
    std::mutex m;
    std::condition_variable cv;
    bool done = false, abandoned = false;
    xcb_connection_t* c = nullptr;
    int screen = 0;
  };
  auto attempt = std::make_shared<Attempt>();
  std::thread([attempt, target = std::string(name)] {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(target.c_str(), &screen);
    std::lock_guard lock(attempt->m);
    if (attempt->abandoned) {
      xcb_disconnect(c);
      return;
    }
    attempt->c = c;
    attempt->screen = screen;
    attempt->done = true;
    attempt->cv.notify_all();
  }).detach();
  std::unique_lock lock(attempt->m);
  if (!attempt->cv.wait_for(lock, wait_for, [&] { return attempt->done; })) {
    attempt->abandoned = true;
    return fail(std::string("the X display ") + name + " does not answer");
  }
  xcb_connection_t* c = attempt->c;
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return fail(std::string("cannot open the X display ") + name);
  }
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
  if (!xtest || !xtest->present) {
    xcb_disconnect(c);
    return fail("the X server lacks the XTEST extension");
  }
  try {
    return std::make_shared<X11System>(c, attempt->screen);
  } catch (const std::exception& e) {
    // The constructor did not finish, so the connection is still ours to close.
    xcb_disconnect(c);
    return fail(e.what());
  }
}

}  // namespace corvath::desktop

#endif  // CORVATH_X11
