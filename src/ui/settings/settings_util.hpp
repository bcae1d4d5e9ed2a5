#pragma once
// Small helpers shared by the settings window's sections.

#include <QObject>
#include <QString>

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "commander/targeting.hpp"
#include "commander/yaml_doc.hpp"

class QEvent;
class QFont;
class QLineEdit;
class QListWidget;
class QScrollArea;

namespace corvath::ui::settings_util {

QString qs(std::string_view s);
std::string str(const QString& s);
std::string trimmed(const QLineEdit* e);

int char_width(const QFont& f, int chars);

// The mode drop-down never changes on the wheel: a scroll that passes over it scrolls the page.
class WheelToPage : public QObject {
 public:
  WheelToPage(QScrollArea* page, QObject* parent) : QObject(parent), page_(page) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override;

 private:
  QScrollArea* page_;
};

std::string kind_name(const std::exception& e);
std::string tail(const std::string& s, std::size_t n);
const commander::SelectorMode* mode_for(const QString& label);
std::vector<std::string> split_parts(std::string_view pattern);
std::string list_text(const commander::YamlValue& v);
// "− Remove" of an editable list: the selected row, if any (one at a time).
void remove_selected_row(QListWidget* list);
bool is_key_shape(const std::string& key);

}  // namespace corvath::ui::settings_util
