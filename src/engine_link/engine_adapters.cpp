/*
 * Finds the engine descriptor for a window title, a UDP client id or a name by walking the
 * registry in order; only the name lookup replaces a miss with the default.
 */
#include "engine_link/engine_adapters.hpp"

#include "engine_link/message_codec.hpp"
#include "platform/text.hpp"

namespace corvath::engine_link {

bool EngineAdapter::matches_window_title(std::string_view title) const {
  if (title.empty()) return false;
  const std::string_view t = trim(title);
  if (!t.starts_with(WINDOW_TITLE_PREFIX)) return false;
  // Searched for anywhere in the title: "WSJT-X - Wide Graph" has the right prefix but is refused.
  return t.find("Wide Graph") == std::string_view::npos && t.find("Log QSO") == std::string_view::npos;
}

bool EngineAdapter::matches_udp_id(std::string_view client_id) const {
  if (client_id.empty()) return false;
  const std::string id = platform::to_upper_ascii(trim(client_id));
  for (std::string_view prefix : UDP_ID_PREFIXES)
    if (std::string_view(id).starts_with(prefix)) return true;
  return false;
}

const EngineAdapter* engine_adapter_for_window_title(std::string_view title) {
  for (const EngineAdapter* a : ENGINE_ADAPTERS)
    if (a->matches_window_title(title)) return a;
  return nullptr;
}

const EngineAdapter* engine_adapter_for_udp_id(std::string_view client_id) {
  for (const EngineAdapter* a : ENGINE_ADAPTERS)
    if (a->matches_udp_id(client_id)) return a;
  // On null, normalize_engine_id cuts a short name out of the id itself.
  return nullptr;
}

const EngineAdapter& engine_adapter_for_name(std::string_view name) {
  if (name.empty()) return DEFAULT_ENGINE_ADAPTER;
  const std::string wanted = platform::to_upper_ascii(trim(name));
  // Whole names are compared, not prefixes: " jtdx " gives JTDX, "JTDX 2" the default.
  for (const EngineAdapter* a : ENGINE_ADAPTERS)
    if (platform::to_upper_ascii(a->NAME) == wanted) return *a;
  return DEFAULT_ENGINE_ADAPTER;
}

}  // namespace corvath::engine_link
