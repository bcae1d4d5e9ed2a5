#include "ui/settings/web_section.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <qrencode.h>

#include "settings/app_settings.hpp"
#include "ui/ui_style.hpp"
#include "web/access_token.hpp"
#include "web/station_web_server.hpp"

namespace corvath::ui {

namespace {

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string trimmed(const QLineEdit* e) { return e->text().trimmed().toStdString(); }

QLabel* hint(QWidget* parent, const QString& text) {
  auto* l = new QLabel(text, parent);
  l->setFont(consolas(9));
  l->setProperty("role", "hint");
  l->setWordWrap(true);
  return l;
}

}  // namespace

QImage qr_code_image(const std::string& text, int scale) {
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) return {};
  const int quiet = 4;
  const int size = (code->width + 2 * quiet) * scale;
  QImage img(size, size, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x)
      if (code->data[y * code->width + x] & 1)
        p.fillRect((x + quiet) * scale, (y + quiet) * scale, scale, scale, Qt::black);
  p.end();
  QRcode_free(code);
  return img;
}

WebSection::WebSection(QWidget* parent, std::function<void(const QString&)> copy_text)
    : QWidget(parent), copy_text_(std::move(copy_text)) {
  setObjectName("web_section");
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 12);
  v->setSpacing(4);

  auto* header = new QLabel(QString::fromUtf8("Web page (watch and steer from a phone)"), this);
  header->setFont(consolas(12, true));
  header->setProperty("role", "header");
  header->setObjectName("header");
  v->addSpacing(14);
  v->addWidget(header);
  v->addWidget(hint(this, "A small page in this program shows the run, the contacts and the live feed, with "
                          "START, STOP and Call CQ now. Off unless you turn it on; only the link with the "
                          "token below opens it."));

  chk_enabled_ = new QCheckBox("Serve the station page", this);
  chk_enabled_->setFont(consolas(10));
  chk_enabled_->setAccessibleName("Serve the station page");
  chk_enabled_->setCursor(Qt::PointingHandCursor);
  chk_enabled_->setChecked(settings::get_web_enabled());
  v->addWidget(chk_enabled_);

  auto* grid_frame = new QWidget(this);
  auto* g = new QGridLayout(grid_frame);
  g->setContentsMargins(0, 0, 0, 0);
  g->setHorizontalSpacing(8);
  g->setVerticalSpacing(2);
  g->setColumnStretch(2, 1);
  auto label = [&](const char* text, int row) {
    auto* l = new QLabel(text, grid_frame);
    l->setFont(consolas(10));
    g->addWidget(l, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    return l;
  };
  auto entry = [&](int chars, const QString& initial, const char* name) {
    auto* e = new QLineEdit(initial, grid_frame);
    e->setFont(consolas(10));
    e->setFrame(false);
    e->setProperty("role", "entry");
    e->setAccessibleName(name);
    e->setTextMargins(2, 3, 2, 3);
    e->setFixedWidth(QFontMetrics(e->font()).horizontalAdvance(QString(chars, QChar('0'))) + 8);
    return e;
  };
  label("Address:", 0)->setMinimumWidth(QFontMetrics(consolas(10)).horizontalAdvance("Address:00"));
  entry_address_ = entry(16, qs(settings::get_web_address()), "Web page address");
  g->addWidget(entry_address_, 0, 1, Qt::AlignLeft | Qt::AlignVCenter);
  lbl_warning_ = new QLabel(grid_frame);
  lbl_warning_->setFont(consolas(9, true));
  lbl_warning_->setWordWrap(true);
  lbl_warning_->setStyleSheet(QStringLiteral("color:%1;").arg(palette::GOLD));
  g->addWidget(lbl_warning_, 0, 2);
  label("Port:", 1);
  entry_port_ = entry(8, QString::number(settings::get_web_port()), "Web page port");
  g->addWidget(entry_port_, 1, 1, Qt::AlignLeft | Qt::AlignVCenter);
  g->addWidget(hint(grid_frame, QString::fromUtf8("(default %1, range 1024–65535)").arg(settings::DEFAULT_WEB_PORT)),
               1, 2);
  v->addWidget(grid_frame);
  v->addWidget(hint(this, "127.0.0.1 = this computer only. To open it on a phone, enter this computer's own "
                          "network address (e.g. 192.168.1.20)."));

  auto* link_row = new QWidget(this);
  auto* h = new QHBoxLayout(link_row);
  h->setContentsMargins(0, 4, 0, 0);
  h->setSpacing(8);
  lbl_link_ = new QLabel(link_row);
  lbl_link_->setFont(consolas(9));
  lbl_link_->setObjectName("web_link");
  lbl_link_->setTextInteractionFlags(Qt::NoTextInteraction);
  h->addWidget(lbl_link_, 1);
  btn_copy_ = new QPushButton(QString::fromUtf8("📋 Copy link"), link_row);
  btn_new_token_ = new QPushButton(QString::fromUtf8("🔑 New token"), link_row);
  for (QPushButton* b : {btn_copy_, btn_new_token_}) {
    b->setProperty("role", "small");
    b->setFont(consolas(8));
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setAccessibleName(b->text());
    h->addWidget(b);
  }
  v->addWidget(link_row);
  lbl_token_note_ = hint(this, "");
  v->addWidget(lbl_token_note_);
  lbl_qr_ = new QLabel(this);
  lbl_qr_->setObjectName("web_qr");
  lbl_qr_->setAccessibleName("QR code of the page link");
  v->addWidget(lbl_qr_, 0, Qt::AlignLeft);

  token_ = settings::get_web_token();
  if (!web::is_well_formed_token(token_)) {
    token_ = web::new_access_token();
    token_changed_ = true;
  }

  connect(chk_enabled_, &QCheckBox::toggled, this, [this] { refresh(); });
  connect(entry_address_, &QLineEdit::textChanged, this, [this] { refresh(); });
  connect(entry_port_, &QLineEdit::textChanged, this, [this] { refresh(); });
  connect(btn_new_token_, &QPushButton::clicked, this, [this] { new_token(); });
  connect(btn_copy_, &QPushButton::clicked, this, [this] {
    if (copy_text_) copy_text_(link());
    else if (QClipboard* c = QApplication::clipboard()) c->setText(link());
  });
  refresh();
}

QString WebSection::link() const {
  return QStringLiteral("http://%1:%2/#token=%3").arg(entry_address_->text().trimmed(),
                                                      entry_port_->text().trimmed(), qs(token_));
}

void WebSection::new_token() {
  token_ = web::new_access_token();
  token_changed_ = true;
  refresh();
}

void WebSection::refresh() {
  const std::string address = trimmed(entry_address_);
  const bool lan = !address.empty() && !web::StationWebServer::is_loopback(address);
  lbl_warning_->setText(lan ? QString::fromUtf8("⚠ Other devices on this network can reach the page; only the "
                                                "token keeps them out. Use it on a home network you trust.")
                            : QString());
  lbl_warning_->setVisible(lan);
  // The token itself is never shown as text: the link is copied whole, the QR code carries it.
  lbl_link_->setText(QStringLiteral("http://%1:%2/#token=%3")
                         .arg(entry_address_->text().trimmed(), entry_port_->text().trimmed(),
                              QString::fromUtf8("••••••••")));
  lbl_token_note_->setText(token_changed_ && !settings::get_web_token().empty()
                               ? QString::fromUtf8("A new token is used from Save on; the old link stops working.")
                               : QString());
  const bool on = chk_enabled_->isChecked();
  lbl_qr_->setVisible(on);
  if (on) {
    const QImage img = qr_code_image(link().toStdString(), 3);
    lbl_qr_->setPixmap(QPixmap::fromImage(img));
  }
}

std::optional<std::pair<std::string, std::string>> WebSection::validate() const {
  if (!chk_enabled_->isChecked()) return std::nullopt;
  const std::string address = trimmed(entry_address_);
  if (std::string why = web::StationWebServer::check_listen_address(address); !why.empty())
    return std::make_pair(std::string("Invalid web page address"), why);
  const auto port = settings::to_whole_number(std::string_view(trimmed(entry_port_)));
  if (!port || *port < settings::MIN_UDP_PORT || *port > settings::MAX_UDP_PORT)
    return std::make_pair(std::string("Invalid web page port"),
                          "The web page's port must be a number between 1024 and 65535.\nDefault is " +
                              std::to_string(settings::DEFAULT_WEB_PORT) + ".");
  return std::nullopt;
}

bool WebSection::store() const {
  const bool on = chk_enabled_->isChecked();
  bool ok = settings::set_web_enabled(on);
  // Address and port as typed only when they are valid (checked by validate() when the page is on).
  if (web::StationWebServer::check_listen_address(trimmed(entry_address_)).empty())
    ok &= settings::set_web_address(trimmed(entry_address_));
  const auto port = settings::to_whole_number(std::string_view(trimmed(entry_port_)));
  if (port && *port >= settings::MIN_UDP_PORT && *port <= settings::MAX_UDP_PORT)
    ok &= settings::set_web_port(static_cast<int>(*port));
  if (token_changed_) ok &= settings::set_web_token(token_);
  return ok;
}

}  // namespace corvath::ui
