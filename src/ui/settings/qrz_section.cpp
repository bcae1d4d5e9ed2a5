// The "QRZ Logbook" section and its key row: entering, testing and revoking the key.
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
  close_without_asking();
  successor_ = new SettingsWindow(owner, std::move(host), std::move(on_save));
}

}  // namespace corvath::ui
