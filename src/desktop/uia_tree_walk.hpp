#pragma once
// A walk of the engine main window's automation tree, for finding out what a new engine release
// calls its controls. Rows come one at a time, so a reader can stop early.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop_backend.hpp"
#include "platform/clock.hpp"

namespace corvath::desktop {

struct TreeRow {
  int depth = 0;
  std::string control_type;  // the client's control type name, "?" when it has none
  std::string name;
  std::string automation_id;
  bool operator==(const TreeRow&) const = default;
};

// Depth first, pre-order, from the main window at depth 0 down to `max_depth` inclusive. Without UI
// Automation, and without a main window, a single "ERROR" row; a control that cannot be read gives
// an "EXCEPTION" row and its subtree is left out.
class UiaTreeWalk {
 public:
  UiaTreeWalk(int max_depth, DesktopBackendPtr backend, platform::ClockPtr clock);
  // The next row, or nothing at the end. The main window is looked up at the first call.
  std::optional<TreeRow> next();

 private:
  struct Pending {
    ElementPtr element;
    int depth;
  };
  int max_depth_;
  DesktopBackendPtr backend_;
  platform::ClockPtr clock_;
  bool started_ = false;
  std::optional<TreeRow> single_;
  std::vector<Pending> stack_;
};

inline constexpr const char* UIA_UNAVAILABLE_ROW_TEXT = "UI Automation is not available in this build";
inline constexpr const char* NO_MAIN_WINDOW_ROW_TEXT = "WSJT-X main window not found (is WSJT-X running and visible?)";

UiaTreeWalk walk_wsjtx_uia_tree(int max_depth = 5, DesktopBackendPtr backend = desktop_backend(),
                                platform::ClockPtr clock = platform::system_clock());

}  // namespace corvath::desktop
