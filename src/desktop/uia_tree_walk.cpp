#include "desktop/uia_tree_walk.hpp"

#include "desktop/engine_windows.hpp"
#include "platform/text.hpp"

namespace corvath::desktop {

UiaTreeWalk::UiaTreeWalk(int max_depth, DesktopBackendPtr backend, platform::ClockPtr clock)
    : max_depth_(max_depth),
      backend_(backend ? std::move(backend) : none_backend()),
      clock_(clock ? std::move(clock) : platform::system_clock()) {}

UiaTreeWalk walk_wsjtx_uia_tree(int max_depth, DesktopBackendPtr backend, platform::ClockPtr clock) {
  return UiaTreeWalk(max_depth, std::move(backend), std::move(clock));
}

std::optional<TreeRow> UiaTreeWalk::next() {
  if (!started_) {
    started_ = true;
    if (!backend_->HAS_UIA || !backend_->automation) return TreeRow{0, "ERROR", UIA_UNAVAILABLE_ROW_TEXT, ""};
    ElementPtr main_window = find_wsjtx_main_window(*backend_, clock_);
    if (!main_window) return TreeRow{0, "ERROR", NO_MAIN_WINDOW_ROW_TEXT, ""};
    stack_.push_back({std::move(main_window), 0});
  }
  while (!stack_.empty()) {
    Pending item = std::move(stack_.back());
    stack_.pop_back();
    if (item.depth > max_depth_ || !item.element) continue;
    TreeRow row;
    row.depth = item.depth;
    try {
      std::string type = item.element->control_type_name();
      row.control_type = type.empty() ? std::string(1, '?') : std::move(type);
      row.name = item.element->name();
    } catch (...) {
      return TreeRow{item.depth, "EXCEPTION", platform::current_error_text(), ""};
    }
    try {
      row.automation_id = item.element->automation_id();
    } catch (...) {
      row.automation_id.clear();
    }
    if (item.depth < max_depth_) {
      std::vector<ElementPtr> children;
      try {
        children = item.element->children();
      } catch (...) {
        children.clear();
      }
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack_.push_back({*it, item.depth + 1});
    }
    return row;
  }
  return std::nullopt;
}

}  // namespace corvath::desktop
