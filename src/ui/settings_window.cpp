#include "ui/settings_window.hpp"
#include "ui/settings_web_section.hpp"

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

#include <cxxabi.h>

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
#include "ui/settings_wavelog_section.hpp"
#include "ui/ui_style.hpp"
#include "ui/wheel_notches.hpp"
#include "commander/yaml_parser.hpp"

namespace corvath::ui {

using namespace palette;

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string str(const QString& s) { return s.toStdString(); }
std::string trimmed(const QLineEdit* e) { return str(e->text().trimmed()); }

int char_width(const QFont& f, int chars) { return QFontMetrics(f).horizontalAdvance(QString(chars, QChar('0'))) + 8; }

// The window's look in one sheet: widgets say what they are through a "role" property.
QString style_sheet() {
  return QStringLiteral(
             "#SettingsWindow, #page, #body, #button_bar { background-color: %1; }"
             "QLabel { color: %7; background: transparent; }"
             "QLabel[role=\"header\"] { color: %3; }"
             "QLabel[role=\"hint\"] { color: %8; }"
             "QFrame[role=\"panel\"] { background-color: %2; }"
             "QFrame[role=\"notice\"] { background-color: %2; border-left: 3px solid %5; }"
             "QLabel[role=\"notice_text\"] { color: %7; }"
             "QPushButton[role=\"fresh\"] { background-color: #253d5a; color: %7; padding: 4px 10px; }"
             "QPushButton[role=\"fresh\"]:hover { background-color: %1; color: %3; }"
             "QLabel[role=\"panel_title\"] { color: %8; }"
             "QFrame[role=\"separator\"] { background-color: %2; }"
             "QLineEdit { color: %7; background-color: %9; border: none; selection-background-color: %3;"
             " selection-color: %1; }"
             "QLineEdit:disabled { color: %8; background-color: %9; }"
             "QCheckBox { color: %7; background: transparent; spacing: 6px; }"
             "QCheckBox::indicator { width: 12px; height: 12px; background-color: %9; border: 1px solid %8; }"
             "QCheckBox::indicator:checked { background-color: %3; border: 2px solid %9; }"
             "QComboBox { color: %7; background-color: %9; border: none; padding: 2px 6px; }"
             "QComboBox:hover { color: %7; background-color: %2; }"
             "QComboBox QAbstractItemView { color: %7; background-color: %9; selection-background-color: %2;"
             " selection-color: %7; border: none; }"
             "QListWidget { color: %7; background-color: %9; border: none; outline: none; }"
             "QListWidget::item:selected { color: %1; background-color: %3; }"
             "QListWidget::indicator { width: 12px; height: 12px; background-color: %9; border: 1px solid %8; }"
             "QListWidget::indicator:checked { background-color: %3; border: 2px solid %9; }"
             "QPushButton { border: none; }"
             "QPushButton[role=\"save\"] { background-color: %4; color: white; padding: 6px 20px; }"
             "QPushButton[role=\"save\"]:hover, QPushButton[role=\"save\"]:pressed { background-color: #16a34a; }"
             "QPushButton[role=\"cancel\"] { background-color: %2; color: %8; padding: 6px 16px; }"
             "QPushButton[role=\"small\"], QPushButton[role=\"small_text\"], QPushButton[role=\"link\"] {"
             " background-color: %2; color: %8; padding: 3px 8px; }"
             "QPushButton[role=\"small_text\"] { color: %7; }"
             "QPushButton[role=\"quick\"] { background-color: %2; color: %8; padding: 2px 6px; }"
             "QPushButton[role=\"updates\"] { background-color: %2; color: %8; padding: 4px 8px; }"
             "QPushButton[role=\"small\"]:hover, QPushButton[role=\"small_text\"]:hover,"
             " QPushButton[role=\"link\"]:hover, QPushButton[role=\"quick\"]:hover,"
             " QPushButton[role=\"updates\"]:hover { background-color: #253d5a; color: %7; }"
             "QPushButton[role=\"add\"] { background-color: %4; color: white; padding: 3px 10px; }"
             "QPushButton[role=\"add\"]:hover { background-color: #16a34a; }"
             "QPushButton[role=\"remove\"] { background-color: %5; color: white; padding: 3px 10px; }"
             "QPushButton[role=\"remove\"]:hover { background-color: #dc2626; }"
             "QPushButton[role=\"test\"] { background-color: %6; color: #000000; padding: 4px 10px; }"
             "QPushButton[role=\"test\"]:hover { background-color: #f59e0b; color: #000000; }"
             "QPushButton[role=\"test\"]:disabled { background-color: %2; color: %8; }"
             "QPushButton[role=\"revoke\"] { background-color: #7c2d12; color: #fef2f2; padding: 4px 10px; }"
             "QPushButton[role=\"revoke\"]:hover { background-color: #991b1b; color: #fef2f2; }"
             "QScrollBar:vertical { background: %1; width: 12px; margin: 0; }"
             "QScrollBar::handle:vertical { background: %2; min-height: 24px; border-radius: 4px; }"
             "QScrollBar::handle:vertical:hover { background: #253d5a; }"
             "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
             "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
      .arg(BG, PANEL, ACCENT, GREEN, RED, GOLD, TEXT, MUTED, INPUT_BG);
}

// The page: the wheel scrolls it by whole notches while the pointer is over it; a touchpad's
// small deltas add up to notches.
class Page : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;

 protected:
  void wheelEvent(QWheelEvent* event) override {
    const int units = -notches_.add(event->angleDelta().y());
    if (units != 0) {
      QScrollBar* bar = verticalScrollBar();
      bar->setValue(bar->value() + units * SettingsWindow::SCROLL_UNIT_PX);
    }
    event->accept();
  }

 private:
  WheelNotches notches_;
};

// The mode drop-down never changes on the wheel: a scroll that passes over it scrolls the page.
class WheelToPage : public QObject {
 public:
  WheelToPage(QScrollArea* page, QObject* parent) : QObject(parent), page_(page) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Wheel) return false;
    QApplication::sendEvent(page_->viewport(), event);
    return true;
  }

 private:
  QScrollArea* page_;
};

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

}  // namespace

// ====================================================================== frame

SettingsWindow::SettingsWindow(QWidget* parent, SettingsHost host, SettingsSaved on_save)
    : QWidget(parent, Qt::Dialog), host_(std::move(host)), on_save_(std::move(on_save)) {
  relay_ = std::make_shared<UiRelay>(this);
  cfg_ = host_.config ? host_.config() : commander::YamlValue::map();
  engine_name_ = host_.engine_name ? host_.engine_name() : std::string("WSJT-X");

  // 1. The frame: kept above its owner, holding the program's input while open.
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName("SettingsWindow");
  setWindowTitle(QString::fromUtf8("Settings — Corvath Lumora"));
  setWindowModality(Qt::ApplicationModal);
  resize(560, 720);
  setMinimumSize(560, 480);
  setAutoFillBackground(true);
  setFont(consolas(10));
  setStyleSheet(style_sheet());
  if (parent && !parent->windowIcon().isNull()) setWindowIcon(parent->windowIcon());

  // 2. The listening address and port as opened; Save compares against them.
  initial_udp_address_ = settings::get_udp_address();
  initial_udp_port_ = settings::get_udp_port();

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  // 3-4. The page and, below it, the buttons: built before the sections so that Save and Cancel
  // are there even when a section fails to build.
  build_page();
  root->addWidget(page_, 1);
  build_button_bar(root);
  // 5. The sections.
  build_ui();
  show();
}

SettingsWindow::~SettingsWindow() { relay_->detach(); }

void SettingsWindow::closeEvent(QCloseEvent* event) {
  // From here on, answers still on their way (a key test, an update check, the diagnostic) find
  // no window: no box appears for a window the operator has closed.
  relay_->detach();
  QWidget::closeEvent(event);
}

SettingsWindow* open_settings_window(QWidget* parent, SettingsHost host, SettingsSaved on_save) {
  return new SettingsWindow(parent, std::move(host), std::move(on_save));
}

void SettingsWindow::build_page() {
  page_ = new Page(this);
  page_->setObjectName("page");
  page_->setAccessibleName("Settings page");
  page_->setFrameShape(QFrame::NoFrame);
  page_->setWidgetResizable(true);  // the page is as wide as the window: it never scrolls sideways
  page_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  page_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  page_->setFocusPolicy(Qt::NoFocus);
  body_ = new QWidget(page_);
  body_->setObjectName("body");
  body_layout_ = new QVBoxLayout(body_);
  body_layout_->setContentsMargins(20, 0, 20, 8);
  body_layout_->setSpacing(0);
  body_layout_->setAlignment(Qt::AlignTop);
  page_->setWidget(body_);
  page_->viewport()->setAutoFillBackground(false);
}

void SettingsWindow::build_button_bar(QVBoxLayout* root) {
  auto* bar = new QWidget(this);
  bar->setObjectName("button_bar");
  auto* h = new QHBoxLayout(bar);
  h->setContentsMargins(20, 10, 20, 10);
  h->setSpacing(0);
  btn_save_ = button(bar, "Save", "save", 11, true);
  h->addWidget(btn_save_);
  h->addSpacing(8);
  btn_cancel_ = button(bar, "Cancel", "cancel", 10);
  h->addWidget(btn_cancel_);
  h->addStretch(1);
  btn_check_updates_ = button(bar, QString::fromUtf8("🔄 Check for updates"), "updates", 8);
  h->addWidget(btn_check_updates_);
  root->addWidget(bar);
  connect(btn_save_, &QPushButton::clicked, this, [this] { save(); });
  connect(btn_cancel_, &QPushButton::clicked, this, [this] { close(); });
  connect(btn_check_updates_, &QPushButton::clicked, this, [this] { check_updates_manual(); });
}

// ====================================================================== builders

QPushButton* SettingsWindow::button(QWidget* parent, const QString& text, const char* role, int points, bool bold) {
  auto* b = new QPushButton(text, parent);
  b->setProperty("role", role);
  b->setFont(consolas(points, bold));
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setAccessibleName(text);
  return b;
}

void SettingsWindow::add(QWidget* w, int top, int bottom, bool stretch) {
  if (top > 0) body_layout_->addSpacing(top);
  body_layout_->addWidget(w, 0, stretch ? Qt::Alignment() : Qt::AlignLeft);
  if (bottom > 0) body_layout_->addSpacing(bottom);
}

QLabel* SettingsWindow::section_header(const QString& text) {
  auto* l = new QLabel(text, body_);
  l->setFont(consolas(12, true));
  l->setProperty("role", "header");
  l->setObjectName("header");
  add(l, 14, 4);
  return l;
}

QLabel* SettingsWindow::section_subtitle(const QString& text) {
  auto* l = new QLabel(text, body_);
  l->setFont(consolas(9));
  l->setProperty("role", "hint");
  l->setTextFormat(Qt::PlainText);
  add(l, 0, 6);
  return l;
}

QLineEdit* SettingsWindow::entry(QWidget* parent, int width_chars, const QString& initial, int grow_px) {
  auto* e = new QLineEdit(initial, parent);
  e->setFont(consolas(10));
  e->setFrame(false);
  e->setProperty("role", "entry");
  e->setFixedWidth(char_width(e->font(), width_chars));
  e->setTextMargins(2, grow_px, 2, grow_px);
  return e;
}

QCheckBox* SettingsWindow::checkbox(QWidget* parent, const QString& text, bool checked) {
  // "&" would mark a keyboard shortcut; the operator is to see it as it is written.
  auto* c = new QCheckBox(QString(text).replace('&', "&&"), parent);
  c->setFont(consolas(10));
  c->setChecked(checked);
  c->setCursor(Qt::PointingHandCursor);
  c->setAccessibleName(text);
  return c;
}

QGridLayout* SettingsWindow::field_grid() {
  auto* frame = new QWidget(body_);
  auto* g = new QGridLayout(frame);
  g->setContentsMargins(0, 0, 0, 4);
  g->setHorizontalSpacing(0);
  g->setVerticalSpacing(0);
  g->setColumnStretch(3, 1);
  add(frame, 0, 0, true);
  return g;
}

QLineEdit* SettingsWindow::field_row(QGridLayout* grid, int label_chars, const QString& label, int entry_chars,
                                     const QString& initial, const QString& hint) {
  QWidget* frame = grid->parentWidget();
  const int row = grid->rowCount();
  auto* l = new QLabel(label, frame);
  l->setFont(consolas(10));
  l->setContentsMargins(0, 3, 0, 3);
  grid->addWidget(l, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
  // The label column is as wide as its longest label plus a gap (never narrower than the width
  // asked for), and every grid with the same label width shares it, so the entries of the Engine
  // Settings and Signal Filters grids stand in one column.
  constexpr int LABEL_GAP_PX = 12;
  int& column = label_column_px_[label_chars];
  const int needed =
      std::max(char_width(l->font(), label_chars), QFontMetrics(l->font()).horizontalAdvance(label) + LABEL_GAP_PX);
  auto& grids = label_column_grids_[label_chars];
  if (std::find(grids.begin(), grids.end(), grid) == grids.end()) grids.push_back(grid);
  if (needed > column) column = needed;
  for (QGridLayout* g : grids) g->setColumnMinimumWidth(0, column);
  QLineEdit* e = entry(frame, entry_chars, initial, 3);
  e->setAccessibleName(label.endsWith(':') ? label.left(label.size() - 1) : label);
  l->setBuddy(e);
  grid->addWidget(e, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
  grid->setColumnMinimumWidth(2, 8);
  auto* h = new QLabel(hint, frame);
  h->setFont(consolas(9));
  h->setProperty("role", "hint");
  // A hint wider than what is left of the row wraps instead of running out of the window.
  h->setWordWrap(true);
  grid->addWidget(h, row, 3);
  return e;
}

// ====================================================================== sections

// Each section is built through this, so a failure names the section (by its heading) and the
// call that raised it. A new section is one builder function and one line in build_ui_impl.
#define CORVATH_SECTION(name, heading, call)                                             \
  do {                                                                                   \
    section_in_progress = heading;                                                       \
    origin = std::string("  at ") + std::filesystem::path(__FILE__).filename().string() + \
             ":" + std::to_string(__LINE__) + " in " + __func__ + ": " + #call;          \
    if (host_.before_section) host_.before_section(name);                                \
    call;                                                                                \
  } while (false)

namespace {
// The section call in progress and its heading (user-interface thread only).
thread_local std::string origin;
thread_local std::string section_in_progress;
}

void SettingsWindow::build_ui() {
  try {
    build_ui_impl();
    origin.clear();
    section_in_progress.clear();
    return;
  } catch (const std::exception& e) {
    const std::string summary = kind_name(e) + ": " + e.what();
    const std::string where = origin;
    const std::string section = section_in_progress;
    origin.clear();
    section_in_progress.clear();
    try {
      log("error", "⚠ Settings UI build failed: " + summary);
      if (!where.empty()) log("error", where);
    } catch (...) {
    }
    try {
      // Say what is missing from the window and where the program stopped, in words an
      // operator can pass on.
      std::string text = "A section of the Settings UI failed to build:\n\n" + summary +
                         "\n\nPlease report this with the activity feed contents.";
      if (!section.empty())
        text += "\n\nThe \"" + section +
                "\" section and the ones below it are not shown. The sections above it, Save and Cancel work.";
      if (!where.empty()) text += "\n\nWhere it failed:\n" + tail(where.substr(where.find_first_not_of(' ')), 500);
      box(BoxKind::error, "Settings UI error", text);
    } catch (...) {
    }
  }
}

void SettingsWindow::build_ui_impl() {
  CORVATH_SECTION("title", "Settings", build_title());
  CORVATH_SECTION("config_notice", "ft8ctrl.yaml notice", build_config_notice());
  CORVATH_SECTION("operator", "Operator", build_operator_panel());
  CORVATH_SECTION("engine", "Engine Settings", build_engine_section());
  CORVATH_SECTION("filters", "Signal Filters", build_filter_section());
  CORVATH_SECTION("mode", "Who to Call", build_mode_section());
  CORVATH_SECTION("blocked", "Blocked Callsigns", build_blocked_section());
  CORVATH_SECTION("comment", "QSO Comment", build_comment_section());
  CORVATH_SECTION("qrz", "QRZ Logbook", build_qrz_section());
  CORVATH_SECTION("wavelog", WavelogSection::TITLE,
                  (section_header(WavelogSection::TITLE),
                   add(wavelog_ = new WavelogSection(body_, host_.wavelog_submitter, host_.log_message), 2, 8, true)));
  CORVATH_SECTION("udp", "Advanced — UDP Connection", build_udp_section());
  CORVATH_SECTION("web", "Web page (watch and steer from a phone)", add(web_section_ = new WebSection(body_), 0, 0, true));
}

void SettingsWindow::build_title() {
  auto* l = new QLabel(QString::fromUtf8("⚙  Settings"), body_);
  l->setObjectName("title");
  l->setFont(consolas(16, true));
  l->setProperty("role", "header");
  add(l, 16, 8);
}

// Shown while ft8ctrl.yaml is there but cannot be read: the window then holds none of what is in
// it, so a Save would replace the operator's file with only the keys shown here.
void SettingsWindow::build_config_notice() {
  // The outer frame carries the gaps above and below, so a hidden notice leaves none.
  config_notice_frame_ = new QFrame(body_);
  config_notice_frame_->setObjectName("config_notice");
  auto* outer = new QVBoxLayout(config_notice_frame_);
  outer->setContentsMargins(0, 6, 0, 4);
  auto* inner = new QFrame(config_notice_frame_);
  inner->setProperty("role", "notice");
  outer->addWidget(inner);
  auto* v = new QVBoxLayout(inner);
  v->setContentsMargins(12, 8, 12, 8);
  v->setSpacing(6);
  config_notice_ = new QLabel(inner);
  config_notice_->setObjectName("config_notice_text");
  config_notice_->setProperty("role", "notice_text");
  config_notice_->setTextFormat(Qt::PlainText);
  config_notice_->setFont(consolas(9));
  config_notice_->setWordWrap(true);
  config_notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  v->addWidget(config_notice_);
  btn_start_fresh_ = button(inner, "Start fresh: keep the old file aside and save", "fresh", 9);
  btn_start_fresh_->setObjectName("start_fresh");
  v->addWidget(btn_start_fresh_, 0, Qt::AlignLeft);
  connect(btn_start_fresh_, &QPushButton::clicked, this, [this] { start_fresh(); });
  add(config_notice_frame_, 0, 0, true);
  const auto why = commander::ft8_config_unreadable();
  show_config_problem(why ? *why : std::string());
}

void SettingsWindow::show_config_problem(const std::string& why) {
  if (!config_notice_frame_) return;
  if (why.empty()) {
    config_notice_frame_->hide();
    return;
  }
  config_notice_->setText(qs("⚠ FT8Commander's settings file ft8ctrl.yaml cannot be read, so this window does not "
                             "show what is in it:\n" + why +
                             "\n\nSave will not replace the file. Correct it (or put back a copy) and open Settings "
                             "again, or start fresh: the old file is renamed to ft8ctrl.yaml.broken and kept, and a "
                             "new file is made from the defaults and the settings shown here."));
  config_notice_frame_->show();
}

void SettingsWindow::start_fresh() {
  start_fresh_ = true;
  QPointer<SettingsWindow> self(this);
  save();
  if (self) start_fresh_ = false;
}

void SettingsWindow::build_operator_panel() {
  auto* panel = new QFrame(body_);
  panel->setObjectName("operator_panel");
  panel->setProperty("role", "panel");
  auto* v = new QVBoxLayout(panel);
  v->setContentsMargins(12, 8, 12, 8);
  v->setSpacing(2);
  auto* t = new QLabel("Operator", panel);
  t->setFont(consolas(9, true));
  t->setProperty("role", "panel_title");
  v->addWidget(t);
  auto [call, grid] = commander::get_my_call_grid(cfg_);
  if (call.empty()) call = "— (auto-detected from " + engine_name_ + ")";
  if (grid.empty()) grid = "—";
  operator_line_ = new QLabel(qs("  Callsign: " + call + "    Grid: " + grid), panel);
  operator_line_->setTextFormat(Qt::PlainText);
  operator_line_->setFont(consolas(9));
  v->addWidget(operator_line_);
  add(panel, 6, 4, true);
}

void SettingsWindow::build_engine_section() {
  section_header("Engine Settings");
  QGridLayout* g = field_grid();
  entry_tx_power_ = field_row(g, 22, "TX Power:", 8, QString::number(commander::get_tx_power(cfg_)),
                              "watts (logged with each QSO)");
  entry_tx_retries_ = field_row(g, 22, "Max retries per call:", 8, QString::number(commander::get_tx_retries(cfg_)),
                                "give up after this many attempts");
  entry_retry_time_ = field_row(g, 22, "Retry same callsign after:", 8,
                                QString::number(commander::get_retry_time(cfg_)),
                                "minutes (avoid spamming same station)");
  entry_cq_threshold_ = field_row(g, 22, "Call CQ when idle:", 8, QString::number(settings::get_cq_idle_threshold()),
                                  "minutes (0 = immediate)");
  var_follow_freq_ = checkbox(body_, qs("Follow band changes in " + engine_name_), commander::get_follow_frequency(cfg_));
  add(var_follow_freq_, 4, 0);
}

void SettingsWindow::build_filter_section() {
  section_header("Signal Filters");
  section_subtitle(QString::fromUtf8("Applies to whichever \"Who to call\" mode you pick below."));
  QGridLayout* g = field_grid();
  entry_min_snr_ = field_row(g, 22, "Minimum SNR:", 8, QString::number(commander::get_min_snr(cfg_)),
                             "dB (typical -21 for weakest)");
  entry_max_snr_ = field_row(g, 22, "Maximum SNR:", 8, QString::number(commander::get_max_snr(cfg_)),
                             QString::fromUtf8("dB (typical +3 — anything stronger is your neighbor)"));
  var_lotw_only_ = checkbox(body_, "Only call LoTW users (skip everyone else)", commander::get_lotw_only(cfg_));
  add(var_lotw_only_, 4, 0);
}

void SettingsWindow::build_mode_section() {
  section_header("Who to Call");
  section_subtitle("Choose a strategy. Mode-specific options appear below.");
  var_mode_ = new QComboBox(body_);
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

void SettingsWindow::build_blocked_section() {
  section_header("Blocked Callsigns");
  section_subtitle("These callsigns will never be called.");
  const EditableList e = editable_list("Blocked callsigns", 5, "Callsign to block", 14);
  listbox_ = e.list;
  listbox_->setObjectName("blocked");
  for (const auto& call : commander::get_blacklist(cfg_)) listbox_->addItem(qs(call));
  entry_call_ = e.entry;
  entry_call_->setObjectName("entry_call");
  btn_add_ = e.add;
  btn_remove_ = e.remove;
  connect(btn_add_, &QPushButton::clicked, this, [this] { add_call(); });
  connect(entry_call_, &QLineEdit::returnPressed, this, [this] { add_call(); });
  connect(btn_remove_, &QPushButton::clicked, this, [this] { remove_call(); });
}

SettingsWindow::EditableList SettingsWindow::editable_list(const QString& list_name, int rows,
                                                           const QString& entry_name, int entry_chars) {
  EditableList e{};
  e.list = new QListWidget(body_);
  e.list->setAccessibleName(list_name);
  e.list->setFont(consolas(10));
  e.list->setSelectionMode(QAbstractItemView::SingleSelection);
  e.list->setFrameShape(QFrame::NoFrame);
  e.list->setFixedHeight(QFontMetrics(e.list->font()).lineSpacing() * rows + 8);
  add(e.list, 0, 4, true);
  auto* row = new QWidget(body_);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(0);
  e.entry = entry(row, entry_chars, {}, 2);
  e.entry->setAccessibleName(entry_name);
  h->addWidget(e.entry);
  h->addSpacing(6);
  e.add = button(row, "+ Add", "add", 9, true);
  h->addWidget(e.add);
  h->addSpacing(6);
  e.remove = button(row, QString::fromUtf8("− Remove"), "remove", 9, true);
  h->addWidget(e.remove);
  h->addStretch(1);
  add(row, 0, 4, true);
  return e;
}

void SettingsWindow::build_comment_section() {
  section_header("QSO Comment");
  section_subtitle("Sent to Farnsby with every contact. Leave blank for none.");
  entry_comment_ = entry(body_, 40, qs(settings::get_user_comment()), 4);
  entry_comment_->setObjectName("entry_comment");
  entry_comment_->setAccessibleName("QSO comment");
  entry_comment_->setMinimumWidth(entry_comment_->width());
  entry_comment_->setMaximumWidth(QWIDGETSIZE_MAX);
  add(entry_comment_, 0, 4, true);
  var_auto_comment_ = checkbox(body_, "Auto comment (add signal, propagation & weather)",
                               settings::get_auto_comment_enabled());
  add(var_auto_comment_, 0, 2);
  QLabel* note = section_subtitle(QString::fromUtf8(
      "When on, every logged QSO gets an insight comment — signal levels, band conditions, and weather at their "
      "location. Adds to your comment above if set. Falls back to signal-only offline."));
  note->setWordWrap(true);
  body_layout_->setAlignment(note, Qt::Alignment());
}

void SettingsWindow::build_qrz_section() {
  section_header("QRZ Logbook");
  section_subtitle("Auto-submit every QSO to QRZ/logbook\nin parallel with Farnsby.");
  QGridLayout* g = field_grid();
  QWidget* frame = g->parentWidget();
  lbl_qrz_status_ = new QLabel(frame);
  lbl_qrz_status_->setObjectName("qrz_status");
  lbl_qrz_status_->setTextFormat(Qt::PlainText);
  lbl_qrz_status_->setFont(consolas(9, true));
  lbl_qrz_status_->setWordWrap(true);
  lbl_qrz_status_->setMaximumWidth(520);
  lbl_qrz_status_->setContentsMargins(0, 0, 0, 6);
  g->addWidget(lbl_qrz_status_, 0, 0, 1, 4);
  var_qrz_enabled_ = checkbox(frame, "Submit every QSO to QRZ Logbook", settings::get_qrz_submit_enabled());
  g->addWidget(var_qrz_enabled_, 1, 0, 1, 4, Qt::AlignLeft);
  g->setRowMinimumHeight(2, 0);
  auto* key_label = new QLabel("API key:", frame);
  key_label->setFont(consolas(10));
  key_label->setContentsMargins(0, 9, 0, 3);
  key_label->setFixedWidth(char_width(key_label->font(), 14));
  g->addWidget(key_label, 2, 0, Qt::AlignLeft | Qt::AlignVCenter);

  // The key row's form is fixed when the section is built: a stored key is never shown, only the
  // mask; only a successful test or a revoke changes the form, and both rebuild the window.
  const bool stored = !settings::get_qrz_api_key().empty();
  entry_qrz_key_ = entry(frame, 24, {}, 3);
  entry_qrz_key_->setObjectName("qrz_key");
  entry_qrz_key_->setAccessibleName("QRZ API key");
  qrz_key_editable_ = !stored;
  if (stored) {
    entry_qrz_key_->setText(QString::fromUtf8(QRZ_KEY_MASK));
    entry_qrz_key_->setEnabled(false);
    btn_qrz_test_ = button(frame, "Revoke", "revoke", 9, true);
    btn_qrz_test_->setAccessibleName("Revoke QRZ API key");
    connect(btn_qrz_test_, &QPushButton::clicked, this, [this] { revoke_qrz_key(); });
  } else {
    connect(entry_qrz_key_, &QLineEdit::textChanged, this, [this](const QString& text) {
      // Letters show in capitals as they are typed or pasted.
      const QString upper = text.toUpper();
      if (upper == text) return;
      const int pos = entry_qrz_key_->cursorPosition();
      entry_qrz_key_->setText(upper);
      entry_qrz_key_->setCursorPosition(pos);
    });
    btn_qrz_test_ = button(frame, "Test connection", "test", 9, true);
    connect(btn_qrz_test_, &QPushButton::clicked, this, [this] { test_qrz_key(); });
  }
  btn_qrz_test_->setObjectName("qrz_key_button");
  g->addWidget(entry_qrz_key_, 2, 1, Qt::AlignLeft | Qt::AlignVCenter);
  g->setColumnMinimumWidth(2, 8);
  g->addWidget(btn_qrz_test_, 2, 3, Qt::AlignLeft | Qt::AlignVCenter);
  auto* hint = new QLabel(
      QString::fromUtf8("Format: XXXX-XXXX-XXXX-XXXX  (get yours at QRZ → Logbook Settings → API Access Key)"), frame);
  hint->setFont(consolas(8));
  hint->setProperty("role", "hint");
  hint->setWordWrap(true);
  hint->setMaximumWidth(520);
  hint->setContentsMargins(0, 2, 0, 0);
  g->addWidget(hint, 3, 0, 1, 4);

  auto* row = new QWidget(body_);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  btn_qrz_link_ = button(row, QString::fromUtf8("🌐 Get your QRZ API key at QRZ"), "link", 9);
  h->addWidget(btn_qrz_link_);
  h->addStretch(1);
  add(row, 2, 8, true);
  connect(btn_qrz_link_, &QPushButton::clicked, this, [this] { open_url(QRZ_API_DOCS_URL); });
  refresh_qrz_status();
}

void SettingsWindow::build_udp_section() {
  section_header(QString::fromUtf8("Advanced — UDP Connection"));
  section_subtitle(qs("Only change if you have a port conflict (JTAlert/GridTracker)\nor are running " + engine_name_ +
                      " on a different machine."));
  QGridLayout* g = field_grid();
  entry_udp_addr_ = field_row(g, 10, "Address:", 18, qs(settings::get_udp_address()),
                              "(127.0.0.1 = local only, 0.0.0.0 = all interfaces)");
  entry_udp_addr_->setAccessibleName("UDP address");
  // What is wrong with the address shows under it as it is typed; Save refuses it with the same words.
  lbl_udp_addr_problem_ = new QLabel(g->parentWidget());
  lbl_udp_addr_problem_->setObjectName("udp_address_problem");
  lbl_udp_addr_problem_->setTextFormat(Qt::PlainText);
  lbl_udp_addr_problem_->setFont(consolas(9));
  lbl_udp_addr_problem_->setWordWrap(true);
  lbl_udp_addr_problem_->setStyleSheet(QStringLiteral("color: %1;").arg(RED));
  lbl_udp_addr_problem_->setContentsMargins(0, 0, 0, 3);
  g->addWidget(lbl_udp_addr_problem_, g->rowCount(), 1, 1, 3);
  auto check_address = [this](const QString& typed) {
    const std::string why = platform::ipv4_address_problem(str(typed.trimmed()));
    lbl_udp_addr_problem_->setText(qs(why));
    lbl_udp_addr_problem_->setVisible(!why.empty());
  };
  connect(entry_udp_addr_, &QLineEdit::textChanged, this, check_address);
  check_address(entry_udp_addr_->text());
  entry_udp_port_ = field_row(g, 10, "Port:", 10, QString::number(settings::get_udp_port()),
                              QString::fromUtf8("(default %1, range 1024–65535)").arg(settings::DEFAULT_WSJTX_UDP_PORT));
  entry_udp_port_->setAccessibleName("UDP port");
  build_forward_list();
  auto* row = new QWidget(body_);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(0);
  btn_reset_udp_ = button(row, QString::fromUtf8("↺ Reset UDP to defaults"), "small", 8);
  h->addWidget(btn_reset_udp_);
  h->addSpacing(8);
  btn_diagnostic_ = button(row, qs("📋 Save " + engine_name_ + " diagnostic"), "small", 8);
  h->addWidget(btn_diagnostic_);
  h->addStretch(1);
  add(row, 2, 12, true);
  connect(btn_reset_udp_, &QPushButton::clicked, this, [this] { reset_udp_defaults(); });
  connect(btn_diagnostic_, &QPushButton::clicked, this, [this] { save_wsjtx_diagnostic(); });
}

void SettingsWindow::build_forward_list() {
  initial_udp_forward_ = settings::get_udp_forward();
  auto* label = new QLabel("Also send the FT8 program's traffic to (JTAlert, GridTracker, a logger):", body_);
  label->setFont(consolas(9));
  label->setProperty("role", "hint");
  label->setWordWrap(true);
  add(label, 6, 4, true);
  const EditableList e = editable_list("Forwarding targets", 3, "Forwarding target (address:port)", 22);
  list_udp_forward_ = e.list;
  list_udp_forward_->setObjectName("udp_forward");
  for (const auto& t : initial_udp_forward_) list_udp_forward_->addItem(qs(t));
  entry_udp_forward_ = e.entry;
  entry_udp_forward_->setObjectName("entry_udp_forward");
  entry_udp_forward_->setPlaceholderText("127.0.0.1:2240");
  btn_add_forward_ = e.add;
  btn_remove_forward_ = e.remove;
  connect(btn_add_forward_, &QPushButton::clicked, this, [this] { add_forward(); });
  connect(entry_udp_forward_, &QLineEdit::returnPressed, this, [this] { add_forward(); });
  connect(btn_remove_forward_, &QPushButton::clicked, this, [this] { remove_forward(); });
}

std::vector<std::string> SettingsWindow::forward_targets() const {
  std::vector<std::string> out;
  if (!list_udp_forward_) return out;
  for (int i = 0; i < list_udp_forward_->count(); ++i) out.push_back(str(list_udp_forward_->item(i)->text()));
  return out;
}

void SettingsWindow::add_forward() {
  if (!entry_udp_forward_ || !list_udp_forward_) return;
  if (entry_udp_forward_->text().trimmed().isEmpty()) return;
  // Checked against the address and port as they stand in the window, which Save will store.
  const auto port = settings::to_whole_number(std::string_view(trimmed(entry_udp_port_)));
  const settings::UdpForwardCheck c = settings::check_udp_forward_entry(
      trimmed(entry_udp_forward_), trimmed(entry_udp_addr_), port ? static_cast<int>(*port) : 0, host_.ft8commander_port);
  if (!c.ok()) {
    box(BoxKind::error, "Invalid forwarding target", c.error);
    return;
  }
  const std::vector<std::string> now = forward_targets();
  if (std::find(now.begin(), now.end(), c.entry) != now.end()) return;
  if (now.size() >= settings::MAX_UDP_FORWARD_TARGETS) {
    box(BoxKind::error, "Too many forwarding targets",
        "At most " + std::to_string(settings::MAX_UDP_FORWARD_TARGETS) +
            " programs can get a copy of the FT8 program's traffic.");
    return;
  }
  list_udp_forward_->addItem(qs(c.entry));
  entry_udp_forward_->clear();
}

void SettingsWindow::remove_forward() { remove_selected_row(list_udp_forward_); }

void SettingsWindow::reset_udp_defaults() {
  if (entry_udp_addr_) entry_udp_addr_->setText(settings::DEFAULT_UDP_ADDRESS);
  if (entry_udp_port_) entry_udp_port_->setText(QString::number(settings::DEFAULT_WSJTX_UDP_PORT));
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

// ====================================================================== save

void SettingsWindow::save() {
  try {
    log("status", "⚙ Save clicked, persisting…");
  } catch (...) {
  }
  std::string summary;
  try {
    save_impl();
    return;
  } catch (const SaveAbort&) {
    return;
  } catch (const std::exception& e) {
    summary = kind_name(e) + ": " + e.what();
  } catch (...) {
    summary = "unknown exception";
  }
  // Nobody is left in a window that will not close: say what happened and close it.
  try {
    log("error", "❌ Settings save raised " + summary);
  } catch (...) {
  }
  try {
    box(BoxKind::error, "Save error",
        "Saving settings raised an unexpected error:\n\n" + summary + "\n\nDetails:\n" + tail(summary, 500));
  } catch (...) {
  }
  close();
}

void SettingsWindow::save_impl() {
  using settings::to_whole_number;
  auto number = [](const QLineEdit* e) { return to_whole_number(std::string_view(trimmed(e))); };
  auto fail = [this](const std::string& title, const std::string& text) {
    box(BoxKind::error, title, text);
    throw SaveAbort{};
  };

  // These four are read without asking whether their section was built; when one was not, the
  // guard reports it and closes the window.
  if (!listbox_ || !entry_comment_ || !entry_udp_addr_ || !entry_udp_port_)
    throw std::logic_error("a section of the window is missing (its build failed)");

  // --- validation: the first failure only; nothing has been changed ---
  // The same rule as the proxy's: dotted decimal exactly, so what is stored is what gets bound.
  const std::string address = trimmed(entry_udp_addr_);
  if (const std::string why = platform::ipv4_address_problem(address); !why.empty())
    fail("Invalid address", "'" + address + "' is not a valid IPv4 address.\n" + why + "\n\nUse " +
                                std::string(settings::DEFAULT_UDP_ADDRESS) + " for local-only, or 0.0.0.0 for any.");
  const auto port = number(entry_udp_port_);
  if (!port || *port < settings::MIN_UDP_PORT || *port > settings::MAX_UDP_PORT)
    fail("Invalid port", "Port must be a number between 1024 and 65535.\nDefault is " +
                             std::to_string(settings::DEFAULT_WSJTX_UDP_PORT) + ".");
  // A target that was fine when added may clash with a listening port changed since.
  const std::vector<std::string> forward = forward_targets();
  for (const auto& target : forward) {
    const auto c = settings::check_udp_forward_entry(target, address, static_cast<int>(*port), host_.ft8commander_port);
    if (!c.ok()) fail("Invalid forwarding target", c.error);
  }
  if (web_section_)
    if (auto bad = web_section_->validate()) fail(bad->first, bad->second);
  const bool engine_fields = entry_tx_power_ && entry_tx_retries_ && entry_retry_time_ && entry_cq_threshold_;
  std::optional<std::int64_t> power, retries, retry_time, threshold;
  if (engine_fields) {
    power = number(entry_tx_power_);
    if (!power || *power < 1 || *power > 1500)
      fail("Invalid TX Power", "TX Power must be a number between 1 and 1500 watts.");
    retries = number(entry_tx_retries_);
    if (!retries || *retries < 1 || *retries > 50)
      fail("Invalid Retries", "Max retries must be a number between 1 and 50.");
    retry_time = number(entry_retry_time_);
    if (!retry_time || *retry_time < 1 || *retry_time > 1440)
      fail("Invalid Retry Time", "Retry time must be a number between 1 and 1440 minutes.");
    threshold = number(entry_cq_threshold_);
    if (!threshold || *threshold < 0 || *threshold > 60)
      fail("Invalid CQ idle threshold",
           "CQ idle threshold must be a number between 0 and 60 minutes.\n"
           "Use 0 for activator mode (immediate), or 5+ for filler mode.");
  }
  const bool filter_fields = entry_min_snr_ && entry_max_snr_ && var_lotw_only_;
  std::optional<std::int64_t> min_snr, max_snr;
  if (filter_fields) {
    min_snr = number(entry_min_snr_);
    max_snr = number(entry_max_snr_);
    const std::string snr_text = "SNR values must be numbers between -40 and +40 dB.";
    if (!min_snr || !max_snr) fail("Invalid SNR", snr_text);
    if (*min_snr >= *max_snr) fail("Invalid SNR range", "Minimum SNR must be less than Maximum SNR.");
    if (*min_snr < -40 || *min_snr > 40 || *max_snr < -40 || *max_snr > 40) fail("Invalid SNR", snr_text);
  }
  if (wavelog_)
    if (const auto problem = wavelog_->validate()) fail("Web log (Wavelog / Cloudlog)", *problem);
  const commander::SelectorMode* chosen = var_mode_ ? mode_for(var_mode_->currentText()) : nullptr;
  // The worked count is checked here too, before anything is written, so that a refused count
  // leaves both files as they were. A count outside 1..100 is refused rather than quietly left
  // out: the operator would believe it was in force. 0 ("stop after working it 0 times") would
  // call no country at all, so it is not offered.
  std::optional<std::int64_t> dxcc_count;
  if (chosen && chosen->selector == "DXCC100" && entry_dxcc_count_) {
    dxcc_count = number(entry_dxcc_count_);
    if (!dxcc_count || *dxcc_count < 1 || *dxcc_count > 100)
      fail("Invalid DXCC count",
           std::string("Worked count must be a number between 1 and 100.") +
               (dxcc_count && *dxcc_count == 0
                    ? "\nWith 0 no country would ever be called; to call everyone, pick \"Call anyone in range\"."
                    : ""));
  }

  // ft8ctrl.yaml that is there but cannot be read was never read into this window: saving would
  // replace the operator's file with only what the window shows. Refuse, unless the operator chose
  // to start fresh, and then keep the old file aside first.
  if (const auto unreadable = commander::ft8_config_unreadable()) {
    show_config_problem(*unreadable);
    if (!start_fresh_) {
      log("error", "❌ Settings not saved: ft8ctrl.yaml cannot be read (" + *unreadable + "); it was left as it is");
      fail("Settings not saved",
           "FT8Commander's settings file ft8ctrl.yaml cannot be read, so Save did not replace it:\n" + *unreadable +
               "\n\nNothing was changed. Correct the file (or put back a copy) and open Settings again, or use "
               "\"Start fresh\" in this window to keep the old file aside and save these settings as a new file.");
    }
    std::string why;
    const auto aside = commander::keep_ft8_config_aside(&why);
    if (!aside)
      fail("Settings not saved", "ft8ctrl.yaml could not be kept aside (" + why +
                                     "), so it was not replaced and nothing was changed.");
    log("warning", "⚠ ft8ctrl.yaml could not be read; the old file was kept aside as " +
                       platform::path_to_utf8(*aside) + " and a new one is made from the defaults and this window");
    // Nothing was read from the old file, so the new one starts from the file a new installation
    // gets (FT8Commander's port, database and the rest), with the window's values on top.
    const auto paths = commander::app_paths();
    if (auto fresh = commander::parse_yaml(commander::default_ft8_config(paths.FT8_DB, "\n")); fresh && fresh->is_map())
      cfg_ = std::move(*fresh);
    if (config_notice_) {
      config_notice_->setText(qs("The old ft8ctrl.yaml was kept aside as " + platform::path_to_utf8(*aside) + "."));
      if (btn_start_fresh_) btn_start_fresh_->hide();
    }
  }

  // --- apply: into the working copy, then both files; on a failed write both are put back ---
  const commander::YamlValue cfg_before = cfg_;
  const settings::Settings settings_before = settings::load_corvath_settings();
  bool writes_ok = true;

  if (engine_fields) {
    commander::set_tx_power(cfg_, static_cast<int>(*power));
    commander::set_tx_retries(cfg_, static_cast<int>(*retries));
    commander::set_retry_time(cfg_, static_cast<int>(*retry_time));
    commander::set_follow_frequency(cfg_, var_follow_freq_ && var_follow_freq_->isChecked());
    writes_ok &= settings::set_cq_idle_threshold(static_cast<int>(*threshold));
  }
  if (var_mode_) commander::set_active_selector(cfg_, str(var_mode_->currentText()));
  if (filter_fields) {
    commander::set_min_snr(cfg_, static_cast<int>(*min_snr));
    commander::set_max_snr(cfg_, static_cast<int>(*max_snr));
    commander::set_lotw_only(cfg_, var_lotw_only_->isChecked());
  }
  if (var_mode_) {
    const std::string sel = commander::get_active_selector(cfg_).selector;
    if (sel == "Country" && var_countries_) {
      std::vector<std::string> names;
      for (const auto& v : var_countries_->ticked_values()) names.push_back(str(v));
      std::sort(names.begin(), names.end());
      names.insert(names.end(), extra_country_entries_.begin(), extra_country_entries_.end());
      commander::set_country_list(cfg_, names);
    } else if (sel == "Continent" && !var_continents_.empty()) {
      std::vector<std::string> codes;
      for (QCheckBox* b : var_continents_)
        if (b->isChecked()) codes.push_back(str(b->property("value").toString()));
      commander::set_continent_list(cfg_, codes);
    } else if (sel == "DXCC100" && entry_dxcc_count_) {
      commander::set_dxcc_worked_count(cfg_, static_cast<int>(*dxcc_count));  // 1..100, checked above
    } else if (sel == "CallSign" && entry_cs_pattern_) {
      commander::set_callsign_pattern(cfg_, trimmed(entry_cs_pattern_));
    } else if (sel == "Grid" && entry_grid_pattern_) {
      commander::set_grid_pattern(cfg_, trimmed(entry_grid_pattern_));
    } else if ((sel == "CQZone" && var_cqzones_) || (sel == "ITUZone" && var_ituzones_)) {
      std::vector<int> zones;
      for (const auto& v : (sel == "CQZone" ? var_cqzones_ : var_ituzones_)->ticked_values()) zones.push_back(v.toInt());
      std::sort(zones.begin(), zones.end());
      if (sel == "CQZone") commander::set_cqzone_list(cfg_, zones);
      else commander::set_ituzone_list(cfg_, zones);
    } else if (sel == "Extra" && !var_extra_.empty()) {
      std::string pattern;
      auto append = [&pattern](const std::string& part) {
        if (!pattern.empty()) pattern += '|';
        pattern += part;
      };
      for (QCheckBox* b : var_extra_)
        if (b->isChecked()) append(str(b->property("value").toString()));
      if (entry_extra_custom_)
        for (const auto& part : split_parts(trimmed(entry_extra_custom_))) append(part);
      commander::set_extra_pattern(cfg_, pattern.empty() ? std::string(commander::DEFAULT_EXTRA_PATTERN) : pattern);
    }
  }
  std::vector<std::string> blocked;
  for (int i = 0; i < listbox_->count(); ++i) blocked.push_back(str(listbox_->item(i)->text()));
  commander::set_blacklist(cfg_, blocked);
  writes_ok &= settings::set_user_comment(trimmed(entry_comment_));
  if (var_auto_comment_) writes_ok &= settings::set_auto_comment_enabled(var_auto_comment_->isChecked());
  if (var_qrz_enabled_) writes_ok &= settings::set_qrz_submit_enabled(var_qrz_enabled_->isChecked());
  // A key typed but never tested is what the operator gave: it is stored as it is, shown as not
  // tested, and any record of an earlier test goes with the key it was for.
  std::string untested_key, key_error;
  if (qrz_key_editable_ && entry_qrz_key_) untested_key = str(entry_qrz_key_->text().trimmed().toUpper());
  if (!untested_key.empty()) {
    writes_ok &= settings::set_qrz_api_key(untested_key, &key_error);
    writes_ok &= settings::clear_qrz_status_cache();
  }
  if (wavelog_) writes_ok &= wavelog_->apply();
  const bool udp_changed = address != initial_udp_address_ || static_cast<int>(*port) != initial_udp_port_ ||
                           (list_udp_forward_ && forward != initial_udp_forward_);
  writes_ok &= settings::set_udp_address(address);
  writes_ok &= settings::set_udp_port(static_cast<int>(*port));
  // Written only when the list was shown: a window whose UDP section failed leaves it alone.
  if (list_udp_forward_ && forward != initial_udp_forward_) writes_ok &= settings::set_udp_forward(forward);
  if (web_section_) writes_ok &= web_section_->store();
  // The YAML file is written only when every settings write went through, so a failure leaves
  // it as it was.
  std::string yaml_error;
  if (writes_ok) writes_ok = commander::save_ft8_config(cfg_, &yaml_error);

  if (!writes_ok) {
    settings::save_corvath_settings(settings_before);
    cfg_ = cfg_before;
    box(BoxKind::error, "Error",
        "Failed to save settings.\nCheck that you have write access to the Corvath config files." +
            (key_error.empty() ? std::string() : "\n\nThe QRZ API key: " + key_error) +
            (yaml_error.empty() ? std::string() : "\n\n" + yaml_error));
    return;
  }
  if (!untested_key.empty())
    log("status", "⚙ QRZ API key saved, not tested yet — 'Test connection' in Settings checks it with QRZ");
  if (on_save_) on_save_(cfg_, udp_changed);
  close();
}

// ====================================================================== QRZ key row

SettingsWindow::QrzStatus SettingsWindow::qrz_status_for(bool key_stored, const std::optional<std::string>& cached,
                                                         bool enabled) {
  if (!key_stored) return {"⚠ No API key — get one at QRZ → Logbook Settings", MUTED};
  if (cached) {
    const std::string call = cached->empty() ? "?" : *cached;
    if (enabled) return {"✓ Connected to QRZ logbook for " + call + " — submitting every QSO", GREEN};
    return {"✓ Connected to QRZ logbook for " + call + " — submissions paused (toggle on to enable)", AMBER};
  }
  // No record of a successful test: the key was saved as typed and may still be wrong.
  if (enabled) return {"✓ QRZ API key saved, not tested yet — submitting every QSO", GREEN};
  return {"✓ QRZ API key saved, not tested yet — submissions paused", AMBER};
}

namespace {
void set_status(QLabel* l, const std::string& text, const char* color) {
  l->setText(QString::fromStdString(text));
  l->setProperty("fg", QString::fromLatin1(color));
  l->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(color)));
}
}  // namespace

void SettingsWindow::refresh_qrz_status() {
  if (!lbl_qrz_status_) return;
  const bool stored = !settings::get_qrz_api_key().empty();
  std::optional<std::string> cached;
  if (stored)
    if (auto c = settings::get_qrz_status_cache()) cached = c->callsign;
  const bool enabled = var_qrz_enabled_ && var_qrz_enabled_->isChecked();
  QrzStatus s = qrz_status_for(stored, cached, enabled);
  if (!stored && qrz_key_editable_ && entry_qrz_key_) {
    const std::string typed = str(entry_qrz_key_->text().trimmed().toUpper());
    if (!typed.empty() && !is_key_shape(typed))
      s = {"⚠ Key doesn't look right — expected XXXX-XXXX-XXXX-XXXX", AMBER};
    else if (!typed.empty())
      s = {"Click 'Test connection' to verify this key with QRZ", MUTED};
  }
  set_status(lbl_qrz_status_, s.text, s.color.c_str());
}

void SettingsWindow::test_qrz_key() {
  if (!entry_qrz_key_ || !qrz_key_editable_) return;
  const std::string key = str(entry_qrz_key_->text().trimmed().toUpper());
  if (key.empty()) {
    box(BoxKind::warning, "No key entered", "Paste your QRZ API key into the field first.\nFormat: XXXX-XXXX-XXXX-XXXX");
    return;
  }
  entry_qrz_key_->setText(qs(key));
  btn_qrz_test_->setEnabled(false);
  btn_qrz_test_->setText(QString::fromUtf8("Testing…"));
  set_status(lbl_qrz_status_, "Contacting QRZ…", MUTED);
  if (!host_.qrz_submitter) {
    on_qrz_test_done(false, "QRZ is not available in this window", "", "", key);
    return;
  }
  // The answer comes on the test's own thread; the relay drops it once this window is gone (a
  // late success then stores nothing: the operator left the window without seeing it).
  host_.qrz_submitter->test(key, [relay = relay_, this, key](bool ok, const std::string& msg, const std::string& call,
                                                             const std::string& logname) {
    relay->post([this, ok, msg, call, logname, key] { on_qrz_test_done(ok, msg, call, logname, key); });
  });
}

void SettingsWindow::on_qrz_test_done(bool success, const std::string& msg, const std::string& callsign,
                                      const std::string& logname, const std::string& tested_key) {
  if (btn_qrz_test_) {
    btn_qrz_test_->setEnabled(true);
    btn_qrz_test_->setText("Test connection");
  }
  if (!success) {
    if (lbl_qrz_status_) set_status(lbl_qrz_status_, "✗ " + msg, RED);
    box(BoxKind::error, "QRZ key test failed",
        "✗ " + msg +
            "\n\nCommon causes:\n  • Key was copied with extra spaces or wrong format\n"
            "  • QRZ XML subscription expired (renew at QRZ)\n  • Logbook not open for new entries\n\n"
            "Get a key at QRZ → Logbook → Settings → API Access Key");
    return;
  }
  if (std::string reason; !settings::set_qrz_api_key(tested_key, &reason)) {
    // The key works but is not on this computer: saying "saved" would leave every contact
    // skipped for a missing key. The field keeps the key, so the operator can try again.
    const std::string why = "QRZ accepted the key, but it could not be stored on this computer";
    if (lbl_qrz_status_) set_status(lbl_qrz_status_, "✗ " + why, RED);
    log("error", "❌ " + why + (reason.empty() ? "" : " (" + reason + ")") +
                     " — contacts are not sent to QRZ until it is");
    box(BoxKind::error, "QRZ key not saved",
        "✓ " + msg + "\n\n✗ " + why + ", so it is not saved" + (reason.empty() ? "" : ":\n" + reason) +
            "\n\nCheck that you have write access to the Corvath config files, then press 'Test connection' "
            "again.");
    return;
  }
  settings::set_qrz_status_cache(callsign, logname);  // only the status line's memory
  QPointer<SettingsWindow> self(this);
  box(BoxKind::info, "QRZ logbook connected",
      "✓ " + msg +
          "\n\nYour QRZ API key is saved. Toggle 'Submit every QSO to QRZ Logbook' on if you want every logged QSO "
          "to be sent to QRZ in parallel with Farnsby.");
  if (self) reopen();
}

void SettingsWindow::revoke_qrz_key() {
  QPointer<SettingsWindow> self(this);
  const bool yes = box(BoxKind::question, "Revoke QRZ API key?",
                       "Remove the QRZ API key from this machine?\n\nQRZ submissions will be disabled until you enter a "
                       "key\nagain. Your QRZ account is NOT affected — only this\nlocal copy is cleared.\n\n"
                       "(Farnsby submissions continue regardless of QRZ status.)");
  if (!self || !yes) return;
  if (std::string reason; !settings::set_qrz_api_key("", &reason)) {
    box(BoxKind::error, "QRZ key not removed",
        "The QRZ API key could not be removed from this computer" + (reason.empty() ? "" : ":\n" + reason) +
            "\n\nCheck that you have write access to the Corvath config files.");
    return;
  }
  settings::set_qrz_submit_enabled(false);
  settings::clear_qrz_status_cache();
  reopen();
}

void SettingsWindow::reopen() {
  QWidget* owner = parentWidget();
  SettingsHost host = host_;
  SettingsSaved on_save = on_save_;
  close();
  successor_ = new SettingsWindow(owner, std::move(host), std::move(on_save));
}

// ====================================================================== update check, diagnostic

void SettingsWindow::check_updates_manual() {
  if (!host_.check_for_updates) return;
  const std::string version = host_.version;
  host_.check_for_updates(
      [relay = relay_, this](const std::string& latest, const std::string& url, const std::string& notes) {
        relay->post([this, latest, url, notes] {
          const bool ok = box(BoxKind::info, "Update available",
                              "Corvath Lumora v" + latest + " is available.\n\n" +
                                  (notes.empty() ? std::string("See Lumora for details.") : notes) +
                                  "\n\nClick OK to open the download page.");
          if (ok) open_url(url);
        });
      },
      [relay = relay_, this, version](const std::string& reason) {
        relay->post([this, reason, version] {
          if (reason == "running latest")
            box(BoxKind::info, "No update available", "You're running the latest version (v" + version + ").");
          else
            box(BoxKind::info, "Update check failed",
                "Could not determine the latest version.\n\nReason: " + reason + "\n\nYou are running v" + version +
                    ".");
        });
      });
}

void SettingsWindow::save_wsjtx_diagnostic() {
  if (!host_.has_uia || !host_.start_diagnostic) {
    if (host_.automation_unavailable_box) {
      const desktop::SetupBox b = host_.automation_unavailable_box(engine());
      box(BoxKind::error, b.title, b.body);
    } else {
      box(BoxKind::error, "UI Automation unavailable",
          "This Corvath build doesn't have UI Automation loaded.\nThe diagnostic can't run.");
    }
    return;
  }
  host_.start_diagnostic(engine(), [relay = relay_, this](const desktop::DiagnosticResult& r) {
    relay->post([this, r] { on_diagnostic_done(r.ok, r.count, r.info); });
  });
}

void SettingsWindow::on_diagnostic_done(bool ok, int count, const std::string& info) {
  const std::string eng = engine();
  if (!ok) {
    box(BoxKind::error, "Diagnostic failed",
        "Could not save " + eng + " diagnostic:\n" + info + "\n\nIs " + eng + " open and visible on the desktop?");
    return;
  }
  QPointer<SettingsWindow> self(this);
  const bool open = box(BoxKind::question, "Diagnostic saved",
                        "Saved " + std::to_string(count) + " controls to:\n" + info + "\n\nOpen the file now?");
  if (!open || !self) return;
  const std::filesystem::path file = std::filesystem::u8path(info);
  if (host_.open_file) host_.open_file(file);
  else QDesktopServices::openUrl(QUrl::fromLocalFile(qs(info)));
}

// ====================================================================== helpers

std::string SettingsWindow::engine() const {
  return host_.engine_name ? host_.engine_name() : std::string("WSJT-X");
}

void SettingsWindow::log(std::string_view tag, const std::string& msg) const {
  if (host_.log_message) host_.log_message(tag, msg);
}

bool SettingsWindow::box(BoxKind kind, const std::string& title, const std::string& text) {
  return show_box(this, host_.boxes, kind, title, text);
}

void SettingsWindow::open_url(const std::string& url) const {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return;
  if (host_.open_url) host_.open_url(url);
  else QDesktopServices::openUrl(QUrl(qs(url)));
}

}  // namespace corvath::ui
