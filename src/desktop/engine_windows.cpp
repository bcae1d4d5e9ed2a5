#include "desktop/engine_windows.hpp"

#include <regex>

#include "desktop/engine_titles.hpp"

namespace corvath::desktop {

std::optional<std::string> is_wsjtx_running(const DesktopBackend& backend) {
  if (!backend.HAS_WIN32 || !backend.windows) return std::nullopt;
  WindowSystem& ws = *backend.windows;
  std::optional<std::string> found;
  try {
    ws.enum_windows([&](WindowHandle window) {
      try {
        found = engine_name_for_window_title(ws.window_text(window));
      } catch (...) {
        // An unreadable window is passed over.
      }
      return !found;
    });
  } catch (...) {
    // A failed enumeration ends with what was found so far.
  }
  return found;
}

namespace {
const std::regex& main_title_pattern() {
  // Never destroyed: the presence monitor is a detached thread that may still be looking while
  // the program exits.
  static const std::regex& pattern = *new const std::regex([] {
    std::string alternatives;
    for (const std::string& prefix : engine_window_title_prefixes()) {
      if (!alternatives.empty()) alternatives += '|';
      for (char c : prefix) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) alternatives += '\\';
        alternatives += c;
      }
    }
    return std::regex("^(" + alternatives + ")\\s");
  }());
  return pattern;
}
}  // namespace

bool is_qt_window_class(std::string_view window_class) {
  // Qt names its top-level window classes "Qt" + its version (none before 5.12) + "QWindow" + the
  // kind: "Qt5QWindowIcon", "Qt5152QWindowIcon", "Qt662QWindowIcon", "Qt5152QWindowToolSaveBits".
  if (!window_class.starts_with("Qt")) return false;
  std::size_t at = 2;
  while (at < window_class.size() && window_class[at] >= '0' && window_class[at] <= '9') ++at;
  return window_class.substr(at).starts_with("QWindow");
}

bool is_engine_main_window(const std::string& title, const std::string& window_class) {
  // The engine's other windows carry its name too ("JTDX - Wide Graph", "JTDX v2.2.159 - Log
  // QSO"), so the title must pass the presence test's rule as well; and another program's window
  // whose title merely begins with an engine's name ("WSJT-X notes.txt - Notepad", a browser tab
  // about WSJT-X) is not a Qt window.
  if (!std::regex_search(title, main_title_pattern())) return false;
  if (!engine_name_for_window_title(title)) return false;
  return window_class.empty() || is_qt_window_class(window_class);
}

ElementPtr find_wsjtx_main_window(const DesktopBackend& backend, const platform::ClockPtr& clock) {
  if (!backend.HAS_UIA || !backend.automation) return nullptr;
  try {
    DescendantQuery query;
    query.type = ControlType::Window;
    query.name_matches = [](const std::string& name) { return std::regex_search(name, main_title_pattern()); };
    query.accept = [&backend](AutomationElement& element, const std::string& name) {
      // The class of the element's own window, where it has one and the window system names it.
      std::string window_class;
      try {
        const WindowHandle handle = element.native_window_handle();
        if (handle != 0 && backend.windows) window_class = backend.windows->window_class(handle);
      } catch (...) {
        window_class.clear();
      }
      return is_engine_main_window(name, window_class);
    };
    query.max_depth = 2;
    query.wait = std::chrono::milliseconds{400};
    query.interval = std::chrono::milliseconds{100};
    return find_descendant(backend.automation->root(), query, *clock);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace corvath::desktop
