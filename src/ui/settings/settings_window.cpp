#include "ui/settings/settings_window.hpp"
#include "ui/settings/wavelog_section.hpp"
#include "ui/settings/web_section.hpp"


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
#include <QKeyEvent>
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

namespace {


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
  opened_state_ = form_state();
  // The field that takes the focus is scrolled into view, however it got there: Tab from the
  // button bar wrapping round to the top of the page, a label's shortcut, a screen reader.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now && page_ && body_ && body_->isAncestorOf(now)) page_->ensureWidgetVisible(now, 8, 8);
  });
  show();
}

SettingsWindow::~SettingsWindow() { relay_->detach(); }

QStringList SettingsWindow::form_state() const {
  QStringList out;
  if (!body_) return out;
  for (QWidget* w : body_->findChildren<QWidget*>()) {
    const QString who = QString::fromLatin1(w->metaObject()->className()) + '|' + w->objectName() + '|' +
                        w->accessibleName() + '=';
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
      // What is typed to add to a list, or to search one, is not stored by Save.
      if (e == entry_call_ || e == entry_udp_forward_ || e->objectName() == "search" ||
          qobject_cast<QComboBox*>(e->parentWidget()))
        continue;
      out << who + e->text();
    } else if (auto* c = qobject_cast<QCheckBox*>(w)) {
      out << who + (c->isChecked() ? '1' : '0');
    } else if (auto* b = qobject_cast<QComboBox*>(w)) {
      out << who + b->currentText();
    } else if (auto* l = qobject_cast<QListWidget*>(w)) {
      QString rows;
      for (int i = 0; i < l->count(); ++i)
        rows += l->item(i)->text() + (l->item(i)->checkState() == Qt::Checked ? "+" : "-") + '\n';
      out << who + rows;
    }
  }
  out.sort();
  return out;
}

bool SettingsWindow::has_unsaved_changes() const { return form_state() != opened_state_; }

bool SettingsWindow::confirm_drop_changes() {
  return box(BoxKind::question, "Unsaved changes",
             "Some settings in this window were changed and not saved.\n\nClose the window and drop these "
             "changes? Choose No to go back to them (Save stores them).");
}

void SettingsWindow::close_asking() {
  QPointer<SettingsWindow> self(this);
  if (has_unsaved_changes() && !confirm_drop_changes()) return;
  if (!self) return;
  close_without_asking();
}

void SettingsWindow::close_without_asking() {
  close_confirmed_ = true;
  close();
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    close_asking();
    return;
  }
  QWidget::keyPressEvent(event);
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
  // The window manager's close (the title bar's X, Alt+F4) would drop what the operator typed
  // without a word: ask first. Cancel, Save and the window's own reopening close without asking.
  if (!close_confirmed_ && has_unsaved_changes()) {
    QPointer<SettingsWindow> self(this);
    const bool drop = confirm_drop_changes();
    if (!self) return;
    if (!drop) {
      event->ignore();
      return;
    }
    close_confirmed_ = true;
  }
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
  connect(btn_cancel_, &QPushButton::clicked, this, [this] { close_without_asking(); });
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
