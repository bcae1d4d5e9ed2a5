// The settings window's sections for the station itself: operator, engine settings, signal
// filters, blocked callsigns and the QSO comment.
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

}  // namespace corvath::ui
