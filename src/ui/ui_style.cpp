#include "ui/ui_style.hpp"

namespace corvath::ui {

QFont consolas(int point_size, bool bold) {
  QFont f;
  f.setFamilies({"Consolas", "DejaVu Sans Mono", "Liberation Mono"});
  f.setStyleHint(QFont::Monospace);
  f.setPointSize(point_size);
  f.setBold(bold);
  return f;
}

}  // namespace corvath::ui
