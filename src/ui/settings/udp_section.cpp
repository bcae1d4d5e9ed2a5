// The "Advanced — UDP Connection" section: listen address and port, forwarding targets and
// multicast interfaces.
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
  std::string stored_problem;
  initial_udp_forward_ = settings::get_udp_forward(&stored_problem);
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
  // A stored target that cannot be used (one that would loop back here, say) is not shown; the
  // window says which and why, as the feed does at START, so Save dropping it is no surprise.
  if (!stored_problem.empty()) {
    auto* why = new QLabel(qs(stored_problem + "\nSave keeps only the targets shown."), body_);
    why->setObjectName("udp_forward_problem");
    why->setTextFormat(Qt::PlainText);
    why->setFont(consolas(9));
    why->setWordWrap(true);
    why->setStyleSheet(QStringLiteral("color: %1;").arg(RED));
    add(why, 2, 4, true);
  }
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

}  // namespace corvath::ui
