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

ElementPtr find_wsjtx_main_window(const DesktopBackend& backend, const platform::ClockPtr& clock) {
  if (!backend.HAS_UIA || !backend.automation) return nullptr;
  try {
    DescendantQuery query;
    query.type = ControlType::Window;
    query.name_matches = [](const std::string& name) { return std::regex_search(name, main_title_pattern()); };
    query.max_depth = 2;
    query.wait = std::chrono::milliseconds{400};
    query.interval = std::chrono::milliseconds{100};
    return find_descendant(backend.automation->root(), query, *clock);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace corvath::desktop
