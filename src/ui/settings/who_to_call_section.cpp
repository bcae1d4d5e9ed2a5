// The "Who to Call" section and its editor: the mode drop-down and, per mode, the picker of
// countries, continents, zones, patterns or callsigns it needs.
#include "ui/settings/settings_window.hpp"


#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "commander/engine_config.hpp"
#include "commander/reference_lists.hpp"
#include "commander/targeting.hpp"
#include "commander/user_data.hpp"
#include "platform/udp_socket.hpp"
#include "platform/user_paths.hpp"
#include "reporting/qrz_submitter.hpp"
#include "settings/app_settings.hpp"
#include "ui/searchable_check_list.hpp"
#include "ui/ui_style.hpp"
#include "ui/wheel_notches.hpp"
#include "commander/yaml_parser.hpp"
#include "ui/settings/settings_util.hpp"

namespace corvath::ui {

using namespace palette;
using namespace settings_util;

void SettingsWindow::build_mode_section() {
  QLabel* heading = section_header("Who to Call");
  section_subtitle("Choose a strategy. Mode-specific options appear below.");
  var_mode_ = new QComboBox(body_);
  // A screen reader names a combo box by its value and finds its label through the buddy.
  heading->setBuddy(var_mode_);
  var_mode_->setObjectName("mode");
  var_mode_->setAccessibleName("Who to call");
  var_mode_->view()->setAccessibleName("Who to call modes");
  var_mode_->setFont(consolas(10));
  var_mode_->setFocusPolicy(Qt::StrongFocus);
  for (const auto& m : commander::SELECTOR_MODES) var_mode_->addItem(qs(m.label));
  var_mode_->setFixedWidth(char_width(var_mode_->font(), 44) + 24);
  var_mode_->setCurrentText(qs(commander::get_active_selector(cfg_).label));
  var_mode_->setCursor(Qt::PointingHandCursor);
  var_mode_->installEventFilter(new WheelToPage(page_, var_mode_));
  add(var_mode_, 0, 6);
  // Every pick rebuilds the panel, also a pick of the mode already shown; a change made any other
  // way (the keyboard on the closed drop-down) rebuilds it too, so the panel always matches.
  connect(var_mode_, &QComboBox::currentIndexChanged, this, [this](int) { refresh_mode_panel(); });
  connect(var_mode_, &QComboBox::activated, this, [this](int index) {
    if (index == panel_mode_index_) refresh_mode_panel();
  });
  mode_panel_ = new QWidget(body_);
  mode_panel_->setObjectName("mode_panel");
  mode_layout_ = new QVBoxLayout(mode_panel_);
  mode_layout_->setContentsMargins(0, 0, 0, 0);
  mode_layout_->setSpacing(0);
  add(mode_panel_, 0, 6, true);
  refresh_mode_panel();
}


// ====================================================================== who to call

void SettingsWindow::clear_mode_holders() {
  var_countries_ = nullptr;
  extra_country_entries_.clear();
  var_continents_.clear();
  entry_dxcc_count_ = nullptr;
  entry_cs_pattern_ = nullptr;
  entry_grid_pattern_ = nullptr;
  var_cqzones_ = nullptr;
  var_ituzones_ = nullptr;
  var_extra_.clear();
  entry_extra_custom_ = nullptr;
  quick_picks_.clear();
}

bool SettingsWindow::set_mode_label(const QString& label) {
  if (!var_mode_) return false;
  const int i = var_mode_->findText(label);
  if (i < 0) return false;
  if (i == var_mode_->currentIndex()) refresh_mode_panel();
  else var_mode_->setCurrentIndex(i);  // rebuilds through currentIndexChanged
  return true;
}

void SettingsWindow::refresh_mode_panel() {
  if (!mode_panel_) return;
  // Every picker starts again from the configuration, which only Save changes.
  const auto children = mode_panel_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* w : children) delete w;
  while (QLayoutItem* item = mode_layout_->takeAt(0)) delete item;
  clear_mode_holders();
  panel_mode_index_ = var_mode_->currentIndex();
  const commander::SelectorMode* m = mode_for(var_mode_->currentText());
  if (!m) return;
  const QString sel = qs(m->selector);
  if (sel == "Any") mode_prompt("Corvath will call anyone whose signal is within the SNR range above.", false);
  else if (sel == "Country") build_country_picker(m->reverse);
  else if (sel == "Continent") build_continent_picker(m->reverse);
  else if (sel == "DXCC100") build_dxcc100_picker();
  else if (sel == "CallSign" || sel == "Grid") build_regex_picker(sel, m->reverse);
  else if (sel == "CQZone" || sel == "ITUZone") build_zone_picker(sel, m->reverse);
  else if (sel == "Extra") build_extra_picker();
}

void SettingsWindow::mode_prompt(const QString& text, bool gap) {
  auto* l = new QLabel(text, mode_panel_);
  l->setFont(consolas(9));
  l->setProperty("role", "hint");
  l->setObjectName("prompt");
  l->setWordWrap(true);  // a long prompt wraps instead of widening the page past the window
  mode_layout_->addWidget(l);
  if (gap) mode_layout_->addSpacing(4);
}

void SettingsWindow::build_country_picker(bool reverse) {
  mode_prompt(QString(reverse ? "Skip" : "Only call") + " stations from these countries (search by typing):");
  const std::vector<std::string>& names = host_.dxcc_entities ? host_.dxcc_entities() : commander::get_dxcc_entities();
  std::vector<std::string> stored;
  for (const auto& v : commander::get_country_list(cfg_))
    if (auto t = list_text(v); !t.empty()) stored.push_back(t);
  std::vector<std::string> sorted_names(names.begin(), names.end());
  std::sort(sorted_names.begin(), sorted_names.end());
  QSet<QString> stored_set;
  for (const auto& s : stored) {
    stored_set.insert(qs(s));
    if (!std::binary_search(sorted_names.begin(), sorted_names.end(), s)) extra_country_entries_.push_back(s);
  }
  std::vector<SearchableCheckList::Item> items;
  items.reserve(names.size());
  for (const auto& n : names) items.push_back({qs(n), qs(n)});
  var_countries_ = new SearchableCheckList(
      std::move(items), [&stored_set](const QString& v) { return stored_set.contains(v); }, 220, "Search countries",
      mode_panel_);
  mode_layout_->addWidget(var_countries_);
}

void SettingsWindow::build_continent_picker(bool reverse) {
  mode_prompt(QString(reverse ? "Skip" : "Only call") + " stations from these continents:");
  static const std::vector<std::pair<const char*, const char*>> names = {
      {"EU", "Europe"}, {"NA", "North America"}, {"SA", "South America"}, {"AS", "Asia"},
      {"AF", "Africa"}, {"OC", "Oceania"},       {"AN", "Antarctica"}};
  QSet<QString> stored;
  for (const auto& v : commander::get_continent_list(cfg_)) stored.insert(qs(list_text(v)));
  auto* frame = new QWidget(mode_panel_);
  auto* g = new QGridLayout(frame);
  g->setContentsMargins(0, 0, 0, 0);
  g->setHorizontalSpacing(24);
  g->setVerticalSpacing(2);
  int i = 0;
  for (const auto code : commander::CONTINENT_CODES) {
    QString name;
    for (const auto& [c, n] : names)
      if (code == c) name = n;
    auto* box = checkbox(frame, qs(code) + QString::fromUtf8(" — ") + name, stored.contains(qs(code)));
    box->setProperty("value", qs(code));
    g->addWidget(box, i / 2, i % 2, Qt::AlignLeft);
    var_continents_.push_back(box);
    ++i;
  }
  mode_layout_->addWidget(frame, 0, Qt::AlignLeft);
}

void SettingsWindow::build_dxcc100_picker() {
  mode_prompt("Corvath will only call countries you haven't yet worked enough times.\n"
              "Set a higher number to keep calling for confirmation.");
  auto* row = new QWidget(mode_panel_);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(0);
  auto* before = new QLabel("Stop calling a country after working it", row);
  before->setFont(consolas(10));
  h->addWidget(before);
  h->addSpacing(6);
  entry_dxcc_count_ = entry(row, 4, QString::number(commander::get_dxcc_worked_count(cfg_)), 2);
  entry_dxcc_count_->setAccessibleName("Worked count");
  h->addWidget(entry_dxcc_count_);
  h->addSpacing(6);
  auto* after = new QLabel("time(s)", row);
  after->setFont(consolas(10));
  h->addWidget(after);
  h->addStretch(1);
  mode_layout_->addWidget(row);
}

void SettingsWindow::build_regex_picker(const QString& kind, bool reverse) {
  const bool cs = kind == "CallSign";
  const QString verb = reverse ? "Skip" : "Match";
  mode_prompt(verb + (cs ? " callsigns matching this regex pattern:" : " grids matching this regex pattern:"));
  QLineEdit* e = entry(mode_panel_, 40,
                       qs(cs ? commander::get_callsign_pattern(cfg_) : commander::get_grid_pattern(cfg_)), 3);
  e->setMinimumWidth(e->width());
  e->setMaximumWidth(QWIDGETSIZE_MAX);
  e->setAccessibleName(cs ? "Callsign pattern" : "Grid pattern");
  (cs ? entry_cs_pattern_ : entry_grid_pattern_) = e;
  mode_layout_->addWidget(e);
  static const std::vector<std::pair<const char*, const char*>> callsign_picks = {
      {"US only", "^[KNW][0-9]"},
      {"EU prefixes", "^(D[A-R]|E[A-H]|F|G|HA|HB|I|LA|LX|LY|OE|OH|OK|OM|ON|OZ|PA|S[5MP]|SM|UR|YL|YO|YU|Z3)"},
      {"Brazil (PY)", "^P[PRSTUVWXY]"},
      {"Portable /P", "/P$"},
      {"Maritime /MM", "/MM$"}};
  static const std::vector<std::pair<const char*, const char*>> grid_picks = {
      {"EM grids", "^EM"}, {"FN field", "^FN"}, {"EL field", "^EL"}, {"PM field", "^PM"},
      {"All US", "^(CM|CN|DM|DN|EL|EM|EN|FM|FN)"}};
  auto* row = new QWidget(mode_panel_);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 4, 0, 0);
  h->setSpacing(4);
  for (const auto& [label, pattern] : cs ? callsign_picks : grid_picks) {
    QPushButton* b = button(row, label, "quick", 8);
    b->setProperty("pattern", QString::fromUtf8(pattern));
    const QString p = QString::fromUtf8(pattern);
    connect(b, &QPushButton::clicked, e, [e, p] { e->setText(p); });
    h->addWidget(b);
    quick_picks_.push_back(b);
  }
  h->addStretch(1);
  mode_layout_->addWidget(row);
  if (cs) {
    auto* tip = new QLabel("Tip: click a quick-pick to fill the field, or type your own.", mode_panel_);
    tip->setFont(consolas(8));
    tip->setProperty("role", "hint");
    tip->setContentsMargins(0, 4, 0, 0);
    mode_layout_->addWidget(tip, 0, Qt::AlignLeft);
  }
}

void SettingsWindow::build_zone_picker(const QString& kind, bool reverse) {
  const bool cq = kind == "CQZone";
  mode_prompt(QString(reverse ? "Skip" : "Only call") +
              (cq ? QString::fromUtf8(" stations in these CQ zones (40 total — search by number or name):")
                  : QString::fromUtf8(" stations in these ITU zones (90 total — search by number or name):")));
  QSet<QString> stored;
  for (const auto& v : cq ? commander::get_cqzone_list(cfg_) : commander::get_ituzone_list(cfg_)) {
    if (auto n = commander::to_whole_number(v)) stored.insert(QString::number(*n));
  }
  std::vector<SearchableCheckList::Item> items;
  auto add_rows = [&items](const auto& table) {
    for (const auto& z : table)
      items.push_back({QString::number(z.zone), QString("  %1  ").arg(z.zone, 3) + QString::fromUtf8("—  ") + qs(z.label)});
  };
  if (cq) add_rows(commander::CQ_ZONES);
  else add_rows(commander::ITU_ZONES);
  auto* list = new SearchableCheckList(
      std::move(items), [&stored](const QString& v) { return stored.contains(v); }, 200,
      cq ? "Search CQ zones" : "Search ITU zones", mode_panel_);
  (cq ? var_cqzones_ : var_ituzones_) = list;
  mode_layout_->addWidget(list);
}

void SettingsWindow::build_extra_picker() {
  mode_prompt("Only call stations whose CQ message contains any of these:");
  const std::vector<std::string> parts = split_parts(commander::get_extra_pattern(cfg_));
  auto* frame = new QWidget(mode_panel_);
  auto* g = new QGridLayout(frame);
  g->setContentsMargins(0, 0, 0, 6);
  g->setHorizontalSpacing(16);
  g->setVerticalSpacing(2);
  int i = 0;
  for (const auto& kw : commander::EXTRA_KEYWORDS) {
    // Every row shows the tag the engine looks for and what it stands for, so no two rows read
    // alike (parks and summits are different activations).
    const QString shown = qs(kw.tag) + QString::fromUtf8(" — ") + qs(kw.description);
    const bool on = std::find(parts.begin(), parts.end(), std::string(kw.tag)) != parts.end();
    auto* box = checkbox(frame, shown, on);
    box->setProperty("value", qs(kw.tag));
    // One tag per row: two of these texts side by side are wider than the window.
    g->addWidget(box, i, 0, Qt::AlignLeft);
    var_extra_.push_back(box);
    ++i;
  }
  mode_layout_->addWidget(frame, 0, Qt::AlignLeft);
  auto* sep = new QFrame(mode_panel_);
  sep->setProperty("role", "separator");
  sep->setFixedHeight(1);
  mode_layout_->addSpacing(6);
  mode_layout_->addWidget(sep);
  mode_layout_->addSpacing(6);
  auto* label = new QLabel(QString::fromUtf8("Custom regex (advanced — separate multiple with | ):"), mode_panel_);
  label->setFont(consolas(9));
  label->setProperty("role", "hint");
  label->setContentsMargins(0, 0, 0, 2);
  mode_layout_->addWidget(label, 0, Qt::AlignLeft);
  std::string custom;
  for (const auto& p : parts) {
    bool is_tag = false;
    for (const auto& kw : commander::EXTRA_KEYWORDS) is_tag = is_tag || kw.tag == p;
    if (is_tag) continue;
    if (!custom.empty()) custom += '|';
    custom += p;
  }
  entry_extra_custom_ = entry(mode_panel_, 40, qs(custom), 3);
  entry_extra_custom_->setMinimumWidth(entry_extra_custom_->width());
  entry_extra_custom_->setMaximumWidth(QWIDGETSIZE_MAX);
  entry_extra_custom_->setAccessibleName("Custom regex");
  label->setBuddy(entry_extra_custom_);
  mode_layout_->addWidget(entry_extra_custom_);
  auto* ex = new QLabel("Examples:  EVENT[0-9]+   FF-[0-9]{4}   YOTA", mode_panel_);
  ex->setFont(consolas(8));
  ex->setProperty("role", "hint");
  ex->setContentsMargins(0, 2, 0, 0);
  mode_layout_->addWidget(ex, 0, Qt::AlignLeft);
}

std::vector<QPushButton*> SettingsWindow::quick_picks() const { return quick_picks_; }

void SettingsWindow::add_call() {
  if (!entry_call_ || !listbox_) return;
  const QString call = entry_call_->text().trimmed().toUpper();
  if (call.isEmpty()) return;
  for (int i = 0; i < listbox_->count(); ++i)
    if (listbox_->item(i)->text() == call) return;
  listbox_->addItem(call);
  entry_call_->clear();
}

void SettingsWindow::remove_call() { remove_selected_row(listbox_); }

void SettingsWindow::scroll_to_section(const QString& heading) {
  for (QLabel* l : body_->findChildren<QLabel*>("header")) {
    if (l->text() != heading) continue;
    body_->adjustSize();
    QApplication::processEvents();
    page_->verticalScrollBar()->setValue(l->mapTo(body_, QPoint(0, 0)).y() - 8);
    return;
  }
}

}  // namespace corvath::ui
