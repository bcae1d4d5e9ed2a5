#include "desktop/automation.hpp"

#include <algorithm>

namespace corvath::desktop {

namespace {

ElementPtr search_once(const ElementPtr& from, const DescendantQuery& query, int depth) {
  if (depth >= query.max_depth) return nullptr;
  for (const ElementPtr& child : from->children()) {
    if (!child) continue;
    if (child->control_type() == query.type) {
      const std::string name = child->name();
      if ((!query.name_matches || query.name_matches(name)) && (!query.accept || query.accept(*child, name))) {
        return child;
      }
    }
    if (query.descend && !query.descend(*child)) continue;
    if (ElementPtr found = search_once(child, query, depth + 1)) return found;
  }
  return nullptr;
}

}  // namespace

ElementPtr find_descendant(const ElementPtr& from, const DescendantQuery& query, platform::Clock& clock) {
  if (!from) return nullptr;
  const auto deadline = clock.steady_now() + query.wait;
  for (;;) {
    if (ElementPtr found = search_once(from, query, 0)) return found;
    const auto now = clock.steady_now();
    if (now >= deadline) return nullptr;
    // Never a zero pause, so a caller's bad interval cannot turn this into a spin.
    auto pause = std::min<platform::Clock::duration>(deadline - now, query.interval);
    if (pause <= platform::Clock::duration::zero()) pause = std::chrono::milliseconds{1};
    clock.sleep_for(pause);
  }
}

}  // namespace corvath::desktop
