#pragma once
// The main window's look: its colours beyond the palette, the font, the flat buttons, labels and
// panels it is built from (their colours kept as properties, so a widget's state reads back as
// data), and the engine presence dot.

#include <QFont>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <string>
#include <string_view>

class QFrame;
class QLabel;
class QPushButton;

namespace corvath::ui::main_window_style {

QString qs(std::string_view s);

inline constexpr const char* HOVER_PANEL = "#253d5a";
inline constexpr const char* HOVER_GREEN = "#16a34a";
inline constexpr const char* HOVER_RED = "#dc2626";
inline constexpr const char* FEED_BG = "#060f1a";
inline constexpr const char* BANNER_TEXT = "#1a1a1a";
inline constexpr const char* UPDATE_BG = "#1a2e45";
inline constexpr const char* UPDATE_TEXT = "#fde047";
inline constexpr const char* WHITE = "#ffffff";

QFont ui_font(int points, bool bold = false);
// Colours are kept as properties as well, so the state of a widget can be read back as data.
void style_label(QLabel* l, std::string_view fg, std::string_view bg = {});
void style_button(QPushButton* b, std::string_view bg, std::string_view fg, std::string_view hover_bg,
                  std::string_view hover_fg, int pad_x, int pad_y);
QFrame* row_frame(QWidget* parent, const char* name, std::string_view bg);

// The engine presence indicator: a filled circle in a 12 x 12 area.
class EngineDot : public QWidget {
 public:
  explicit EngineDot(QWidget* parent);
  void set_color(std::string_view c);

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The first of the executable's folder and the install folder that holds `name` (icon, logo).
std::filesystem::path first_existing(const std::string& name);

}  // namespace corvath::ui::main_window_style
