#include "engine_link/engine_adapters.hpp"

#include "engine_link/message_codec.hpp"

namespace corvath::engine_link {

namespace {

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

bool EngineAdapter::matches_window_title(std::string_view title) const {
  if (title.empty()) return false;
  const std::string_view t = trim(title);
  if (!t.starts_with(WINDOW_TITLE_PREFIX)) return false;
  return t.find("Wide Graph") == std::string_view::npos && t.find("Log QSO") == std::string_view::npos;
}

bool EngineAdapter::matches_udp_id(std::string_view client_id) const {
  if (client_id.empty()) return false;
  const std::string id = upper_ascii(trim(client_id));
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
  return nullptr;
}

const EngineAdapter& engine_adapter_for_name(std::string_view name) {
  if (name.empty()) return DEFAULT_ENGINE_ADAPTER;
  const std::string wanted = upper_ascii(trim(name));
  for (const EngineAdapter* a : ENGINE_ADAPTERS)
    if (upper_ascii(a->NAME) == wanted) return *a;
  return DEFAULT_ENGINE_ADAPTER;
}

}  // namespace corvath::engine_link
