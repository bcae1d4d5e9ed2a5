#include "ui/settings/settings_util.hpp"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollArea>

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace corvath::ui::settings_util {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string str(const QString& s) { return s.toStdString(); }
std::string trimmed(const QLineEdit* e) { return str(e->text().trimmed()); }

int char_width(const QFont& f, int chars) { return QFontMetrics(f).horizontalAdvance(QString(chars, QChar('0'))) + 8; }

bool WheelToPage::eventFilter(QObject*, QEvent* event) {
  if (event->type() != QEvent::Wheel) return false;
  QApplication::sendEvent(page_->viewport(), event);
  return true;
}


std::string kind_name(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : mangled;
  std::free(name);
  return out;
}

std::string tail(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t start = s.size() - n;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;  // whole characters
  return s.substr(start);
}

const commander::SelectorMode* mode_for(const QString& label) {
  const std::string l = str(label);
  for (const auto& m : commander::SELECTOR_MODES)
    if (m.label == l) return &m;
  return nullptr;
}

std::vector<std::string> split_parts(std::string_view pattern) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = pattern.find('|', start);
    const std::string part = str(qs(pattern.substr(start, bar == std::string_view::npos ? bar : bar - start)).trimmed());
    if (!part.empty()) out.push_back(part);
    if (bar == std::string_view::npos) return out;
    start = bar + 1;
  }
}

std::string list_text(const commander::YamlValue& v) {
  if (v.is_text()) return v.as_text();
  if (v.is_int()) return v.is_big_int() ? v.as_text() : std::to_string(v.as_int());
  return {};
}

// "− Remove" of an editable list: the selected row, if any (one at a time).
void remove_selected_row(QListWidget* list) {
  if (!list) return;
  const auto selected = list->selectedItems();
  if (!selected.isEmpty()) delete list->takeItem(list->row(selected.front()));
}

bool is_key_shape(const std::string& key) {
  if (key.size() != 19) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (i % 5 == 4) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace corvath::ui::settings_util
