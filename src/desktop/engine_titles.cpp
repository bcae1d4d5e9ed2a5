#include "desktop/engine_titles.hpp"

#include "desktop/text_util.hpp"

namespace corvath::desktop {

namespace {
struct TitleRule {
  std::string_view name;
  std::string_view prefix;
};
constexpr TitleRule RULES[] = {{"WSJT-X", "WSJT-X"}, {"JTDX", "JTDX"}, {"MSHV", "MSHV"}};
}  // namespace

std::optional<std::string> engine_name_for_window_title(std::string_view title) {
  const std::string_view t = trim(title);
  if (t.empty()) return std::nullopt;
  if (t.find("Wide Graph") != std::string_view::npos || t.find("Log QSO") != std::string_view::npos) {
    return std::nullopt;
  }
  for (const TitleRule& rule : RULES) {
    if (t.starts_with(rule.prefix)) return std::string(rule.name);
  }
  return std::nullopt;
}

std::vector<std::string> engine_window_title_prefixes() {
  std::vector<std::string> out;
  for (const TitleRule& rule : RULES) out.emplace_back(rule.prefix);
  return out;
}

}  // namespace corvath::desktop
