#pragma once
// The FT8 engine programs of the WSJT-X family the application works with. They speak the same
// UDP protocol and share control names; they differ only in how they identify themselves. Adding
// an engine means adding one descriptor to ENGINE_ADAPTERS; no lookup changes.

#include <array>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace corvath::engine_link {

struct EngineAdapter {
  std::string_view NAME;                         // display name in every user text
  std::string_view WINDOW_TITLE_PREFIX;          // main window title begins with this (exact case)
  std::string_view POPUP_TITLE_SUFFIX = "Log QSO";  // the Log QSO pop-up's title ends with this
  std::span<const std::string_view> UDP_ID_PREFIXES;  // upper-case client id prefixes

  // The trimmed title begins with WINDOW_TITLE_PREFIX and is neither the waterfall ("Wide Graph")
  // nor the Log QSO pop-up. False for an empty title.
  bool matches_window_title(std::string_view title) const;
  // The trimmed, upper-cased id begins with one of UDP_ID_PREFIXES. False for an empty id.
  bool matches_udp_id(std::string_view client_id) const;
};

namespace detail {
inline constexpr std::array<std::string_view, 2> WSJTX_ID_PREFIXES = {"WSJT-X", "WSJT"};
inline constexpr std::array<std::string_view, 1> JTDX_ID_PREFIXES = {"JTDX"};
inline constexpr std::array<std::string_view, 1> MSHV_ID_PREFIXES = {"MSHV"};
}  // namespace detail

inline constexpr EngineAdapter WsjtxAdapter{"WSJT-X", "WSJT-X", "Log QSO", detail::WSJTX_ID_PREFIXES};
inline constexpr EngineAdapter JtdxAdapter{"JTDX", "JTDX", "Log QSO", detail::JTDX_ID_PREFIXES};
inline constexpr EngineAdapter MshvAdapter{"MSHV", "MSHV", "Log QSO", detail::MSHV_ID_PREFIXES};

// The registry, in lookup order: every lookup takes the first match.
inline constexpr std::array<const EngineAdapter*, 3> ENGINE_ADAPTERS = {&WsjtxAdapter, &JtdxAdapter, &MshvAdapter};
// Stands for the engine wherever none has been detected yet.
inline constexpr const EngineAdapter& DEFAULT_ENGINE_ADAPTER = WsjtxAdapter;

// An empty text stands for a null one in every lookup.
// The first adapter whose main window title test is true, or nullptr.
const EngineAdapter* engine_adapter_for_window_title(std::string_view title);
// The first adapter whose client id test is true, or nullptr.
const EngineAdapter* engine_adapter_for_udp_id(std::string_view client_id);
// The adapter whose NAME equals `name` (trimmed, case ignored); the default adapter otherwise.
const EngineAdapter& engine_adapter_for_name(std::string_view name);

}  // namespace corvath::engine_link
