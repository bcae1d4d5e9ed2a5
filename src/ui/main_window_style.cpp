#include "ui/main_window_style.hpp"

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "app/station.hpp"
#include "commander/user_data.hpp"
#include "platform/user_paths.hpp"

namespace corvath::ui::main_window_style {

using app::BG;
using app::RED;

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }


QFont ui_font(int points, bool bold) {
  QFont f;
  // Consolas where it is installed; DejaVu Sans Mono (or any monospace face) elsewhere.
  f.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono")});
  f.setStyleHint(QFont::Monospace);
  f.setPointSize(points);
  f.setBold(bold);
  return f;
}

void style_label(QLabel* l, std::string_view fg, std::string_view bg) {
  l->setProperty("fg", qs(fg));
  l->setStyleSheet(QStringLiteral("QLabel{color:%1;background-color:%2;}")
                       .arg(qs(fg), bg.empty() ? QStringLiteral("transparent") : qs(bg)));
}

void style_button(QPushButton* b, std::string_view bg, std::string_view fg, std::string_view hover_bg,
                  std::string_view hover_fg, int pad_x, int pad_y) {
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setProperty("bg", qs(bg));
  b->setProperty("fg", qs(fg));
  b->setProperty("hover_bg", qs(hover_bg));
  b->setProperty("hover_fg", qs(hover_fg));
  b->setStyleSheet(QStringLiteral("QPushButton{background-color:%1;color:%2;border:none;padding:%3px %4px;}"
                                  "QPushButton:hover{background-color:%5;color:%6;}")
                       .arg(qs(bg), qs(fg))
                       .arg(pad_y)
                       .arg(pad_x)
                       .arg(qs(hover_bg), qs(hover_fg)));
}

QFrame* row_frame(QWidget* parent, const char* name, std::string_view bg) {
  auto* f = new QFrame(parent);
  f->setObjectName(QString::fromLatin1(name));
  f->setProperty("bg", qs(bg));
  f->setStyleSheet(QStringLiteral("QFrame#%1{background-color:%2;}").arg(QString::fromLatin1(name), qs(bg)));
  return f;
}

EngineDot::EngineDot(QWidget* parent) : QWidget(parent) {
  setFixedSize(12, 12);
  setFocusPolicy(Qt::NoFocus);
  setProperty("color", qs(RED));
}

void EngineDot::set_color(std::string_view c) {
  setProperty("color", qs(c));
  update();
}

void EngineDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(qs(BG)));
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(property("color").toString()));
  p.drawEllipse(QRectF(1, 1, 10, 10));
}

std::filesystem::path first_existing(const std::string& name) {
  std::error_code ec;
  for (const auto& dir : {platform::executable_dir(), commander::install_dir()}) {
    if (dir.empty()) continue;
    auto p = dir / name;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return {};
}

}  // namespace corvath::ui::main_window_style
