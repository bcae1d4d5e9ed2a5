#include "desktop/engine_titles.hpp"

namespace corvath::desktop {

std::optional<std::string> engine_name_for_window_title(std::string_view title) {
  if (const engine_link::EngineAdapter* adapter = engine_link::engine_adapter_for_window_title(title)) {
    return std::string(adapter->NAME);
  }
  return std::nullopt;
}

std::vector<std::string> engine_window_title_prefixes() {
  std::vector<std::string> out;
  for (const engine_link::EngineAdapter* adapter : engine_link::ENGINE_ADAPTERS) {
    out.emplace_back(adapter->WINDOW_TITLE_PREFIX);
  }
  return out;
}

std::optional<LogPopup> log_popup_for_title(std::string_view title) {
  if (title.empty()) return std::nullopt;
  if (title.ends_with(POPUP_TITLE_SUFFIX)) return LogPopup{"OK", true};
  if (title == MSHV_LOG_POPUP_TITLE) return LogPopup{"Add QSO", false};
  return std::nullopt;
}

bool is_duplicate_warning_title(std::string_view title) { return title == MSHV_DUPLICATE_WARNING_TITLE; }

}  // namespace corvath::desktop
