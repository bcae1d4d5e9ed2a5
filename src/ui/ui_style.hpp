#pragma once
// The look shared by the settings and help windows: the palette and the one font family.

#include <QFont>
#include <QStringList>

namespace corvath::ui {

namespace palette {
inline constexpr const char* BG = "#0d1b2a";
inline constexpr const char* PANEL = "#1a2e45";
inline constexpr const char* ACCENT = "#7ec8f7";
inline constexpr const char* GREEN = "#22c55e";
inline constexpr const char* RED = "#ef4444";
inline constexpr const char* GOLD = "#fbbf24";
inline constexpr const char* TEXT = "#e0f0ff";
inline constexpr const char* MUTED = "#7a9ab5";
inline constexpr const char* INPUT_BG = "#060f1a";
inline constexpr const char* GREEN_HOVER = "#16a34a";
inline constexpr const char* PANEL_HOVER = "#253d5a";
inline constexpr const char* RED_HOVER = "#dc2626";
inline constexpr const char* AMBER = "#f59e0b";
inline constexpr const char* WHITE = "white";
}  // namespace palette

// Consolas where it is installed; the nearest monospace face elsewhere.
QFont consolas(int point_size, bool bold = false);

}  // namespace corvath::ui
