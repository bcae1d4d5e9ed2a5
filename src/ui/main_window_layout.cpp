// The main window's widgets, top to bottom: header, banners, option row, status row, feed and
// button row.
#include "ui/main_window.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "platform/user_paths.hpp"
#include "ui/help_window.hpp"
#include "ui/main_window_style.hpp"

namespace corvath::ui {

using app::ACCENT;
using app::APP_NAME;
using app::APP_SUBTITLE;
using app::APP_TITLE;
using app::BG;
using app::GREEN;
using app::MUTED;
using app::PANEL;
using app::RED;
using app::TEXT;
using app::VERSION;
using namespace main_window_style;

void MainWindow::build_window() {
  setWindowTitle(qs(APP_TITLE) + " " + qs(APP_SUBTITLE));
  resize(880, 700);
  setAutoFillBackground(true);
  {
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(qs(BG)));
    setPalette(pal);
  }
  if (auto icon = first_existing("ft8dunmarrow.ico"); !icon.empty()) {
    QIcon ic(QString::fromStdString(platform::path_to_utf8(icon)));
    if (!ic.isNull()) setWindowIcon(ic);
  }

  root_layout_ = new QVBoxLayout(this);
  root_layout_->setContentsMargins(20, 0, 20, 0);
  root_layout_->setSpacing(0);

  // 1. Header row.
  {
    auto* row = new QWidget(this);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 10, 0, 10);
    h->setSpacing(0);
    if (auto logo_path = first_existing("ft8dunmarrow_256.png"); !logo_path.empty()) {
      QPixmap pm(QString::fromStdString(platform::path_to_utf8(logo_path)));
      if (!pm.isNull()) {
        auto* logo = new QLabel(row);
        logo->setObjectName("logo");
        logo->setPixmap(pm.scaled(pm.width() / 8, pm.height() / 8, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        h->addWidget(logo);
        h->addSpacing(10);
      }
    }
    auto* name = new QLabel(qs(APP_NAME), row);
    name->setObjectName("app_name");
    name->setFont(ui_font(22, true));
    style_label(name, ACCENT);
    h->addWidget(name);
    auto* sub = new QLabel(QStringLiteral("  %1  v%2").arg(qs(APP_SUBTITLE), qs(VERSION)), row);
    sub->setObjectName("app_subtitle");
    sub->setFont(ui_font(10));
    sub->setContentsMargins(0, 8, 0, 8);
    style_label(sub, MUTED);
    h->addWidget(sub);
    h->addStretch(1);

    engine_dot_ = new EngineDot(row);
    engine_dot_->setAccessibleName(QStringLiteral("Engine presence"));
    h->addWidget(engine_dot_);
    h->addSpacing(5);
    lbl_engine_ = new QLabel(qs(station_->engine_name()) + QStringLiteral(": not detected"), row);
    lbl_engine_->setTextFormat(Qt::PlainText);
    lbl_engine_->setFont(ui_font(9));
    style_label(lbl_engine_, RED);
    h->addWidget(lbl_engine_);
    h->addSpacing(16);

    btn_settings_ = new QPushButton(QStringLiteral(" ⚙ "), row);
    btn_settings_->setFont(ui_font(11, true));
    style_button(btn_settings_, PANEL, MUTED, HOVER_PANEL, TEXT, 6, 2);
    btn_settings_->setAccessibleName(QStringLiteral("Settings"));
    h->addWidget(btn_settings_);
    h->addSpacing(4);
    btn_help_ = new QPushButton(QStringLiteral(" ? "), row);
    btn_help_->setFont(ui_font(11, true));
    style_button(btn_help_, PANEL, MUTED, HOVER_PANEL, TEXT, 6, 2);
    btn_help_->setAccessibleName(QStringLiteral("Help"));
    h->addWidget(btn_help_);
    root_layout_->addWidget(row);
  }

  // 2. Message banner (hidden until shown).
  {
    banner_ = new QWidget(this);
    banner_->setObjectName("message_banner");
    auto* outer = new QVBoxLayout(banner_);
    outer->setContentsMargins(0, 0, 0, 4);
    auto* frame = row_frame(banner_, "message_banner_frame", RED);
    banner_layout_ = new QHBoxLayout(frame);
    banner_layout_->setContentsMargins(16, 6, 16, 6);
    banner_label_ = new QLabel(frame);
    banner_label_->setTextFormat(Qt::PlainText);
    banner_label_->setWordWrap(true);
    banner_label_->setMaximumWidth(820);
    banner_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    banner_label_->setFont(ui_font(9));
    style_label(banner_label_, BANNER_TEXT, RED);
    banner_layout_->addWidget(banner_label_, 1);
    btn_retry_ = new QPushButton(QStringLiteral("🔄 Retry"), frame);
    btn_retry_->setFont(ui_font(9, true));
    style_button(btn_retry_, BANNER_TEXT, WHITE, "#333", WHITE, 10, 2);
    btn_retry_->hide();
    outer->addWidget(frame);
    banner_->hide();
  }

  // 3. Update banner (hidden until shown).
  {
    update_banner_ = new QWidget(this);
    update_banner_->setObjectName("update_banner");
    auto* outer = new QVBoxLayout(update_banner_);
    outer->setContentsMargins(0, 0, 0, 4);
    auto* frame = row_frame(update_banner_, "update_banner_frame", UPDATE_BG);
    auto* h = new QHBoxLayout(frame);
    h->setContentsMargins(16, 6, 16, 6);
    h->setSpacing(0);
    update_label_ = new QLabel(frame);
    update_label_->setTextFormat(Qt::PlainText);
    update_label_->setWordWrap(true);
    update_label_->setMaximumWidth(700);
    update_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    update_label_->setFont(ui_font(9, true));
    style_label(update_label_, UPDATE_TEXT);
    h->addWidget(update_label_, 1);
    btn_dismiss_ = new QPushButton(QStringLiteral("✕ Dismiss"), frame);
    btn_dismiss_->setFont(ui_font(8));
    style_button(btn_dismiss_, UPDATE_BG, "#7a9ab5", HOVER_PANEL, WHITE, 8, 2);
    h->addWidget(btn_dismiss_);
    h->addSpacing(8);
    btn_download_ = new QPushButton(QStringLiteral("⬇ Download"), frame);
    btn_download_->setFont(ui_font(9, true));
    style_button(btn_download_, GREEN, WHITE, HOVER_GREEN, WHITE, 12, 2);
    h->addWidget(btn_download_);
    btn_dismiss_->hide();
    btn_download_->hide();
    outer->addWidget(frame);
    update_banner_->hide();
  }

  // 4. Option row.
  {
    auto* wrap = new QWidget(this);
    auto* outer = new QVBoxLayout(wrap);
    outer->setContentsMargins(0, 0, 0, 6);
    auto* frame = row_frame(wrap, "option_row", PANEL);
    auto* h = new QHBoxLayout(frame);
    h->setContentsMargins(16, 8, 16, 8);
    chk_autoclicker_ = new QCheckBox(QStringLiteral("Auto-click Log QSO popup"), frame);
    chk_autoclicker_->setChecked(true);
    chk_autoclicker_->setFont(ui_font(9, true));
    chk_autoclicker_->setCursor(Qt::PointingHandCursor);
    chk_autoclicker_->setProperty("fg", qs(GREEN));
    {
      QPalette pal = chk_autoclicker_->palette();
      pal.setColor(QPalette::Base, QColor(qs(BG)));
      pal.setColor(QPalette::Text, QColor(qs(GREEN)));
      pal.setColor(QPalette::WindowText, QColor(qs(GREEN)));
      pal.setColor(QPalette::Window, QColor(qs(PANEL)));
      chk_autoclicker_->setPalette(pal);
    }
    h->addWidget(chk_autoclicker_);
    h->addStretch(1);
    lbl_operator_ = new QLabel(frame);
    lbl_operator_->setTextFormat(Qt::PlainText);
    lbl_operator_->setFont(ui_font(9, true));
    h->addWidget(lbl_operator_);
    outer->addWidget(frame);
    root_layout_->addWidget(wrap);
  }

  // 5. Status row.
  {
    auto* wrap = new QWidget(this);
    auto* outer = new QVBoxLayout(wrap);
    outer->setContentsMargins(0, 0, 0, 6);
    auto* frame = row_frame(wrap, "status_row", PANEL);
    auto* h = new QHBoxLayout(frame);
    h->setContentsMargins(16, 6, 16, 6);
    lbl_status_ = new QLabel(qs(app::INITIAL_STATUS_TEXT), frame);
    lbl_status_->setTextFormat(Qt::PlainText);
    lbl_status_->setFont(ui_font(10));
    lbl_status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    style_label(lbl_status_, MUTED);
    h->addWidget(lbl_status_, 1);
    lbl_contacts_ = new QLabel(QStringLiteral("QSOs: 0"), frame);
    lbl_contacts_->setFont(ui_font(10, true));
    style_label(lbl_contacts_, GREEN);
    h->addWidget(lbl_contacts_);
    lbl_uploads_ = new QLabel(frame);
    lbl_uploads_->setObjectName("upload_counters");
    lbl_uploads_->setTextFormat(Qt::PlainText);
    lbl_uploads_->setFont(ui_font(9));
    style_label(lbl_uploads_, MUTED);
    h->addSpacing(12);
    h->addWidget(lbl_uploads_);
    // The queues change on their own threads; the label follows them at a glance's pace.
    auto* upload_timer = new QTimer(this);
    connect(upload_timer, &QTimer::timeout, this, [this] { refresh_upload_counters(); });
    upload_timer->start(1000);
    outer->addWidget(frame);
    root_layout_->addWidget(wrap);
  }

  // 6. Feed.
  {
    auto* wrap = new QWidget(this);
    auto* v = new QVBoxLayout(wrap);
    v->setContentsMargins(0, 0, 0, 6);
    v->setSpacing(4);
    auto* caption = new QLabel(QStringLiteral("Live Activity"), wrap);
    caption->setFont(ui_font(10, true));
    style_label(caption, MUTED);
    v->addWidget(caption);
    feed_ = new QPlainTextEdit(wrap);
    feed_->setObjectName("feed");
    feed_->setAccessibleName(QStringLiteral("Live Activity"));
    feed_->setReadOnly(true);
    feed_->setUndoRedoEnabled(false);
    // One block more than the lines kept: every line ends in a break, which leaves an empty block.
    feed_->setMaximumBlockCount(std::max(1, station_->options().feed_max_lines) + 1);
    feed_->setFrameShape(QFrame::NoFrame);
    feed_->setFont(ui_font(9));
    feed_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // A scroll bar in the window's own colours, so the feed reads as one dark panel.
    feed_->setStyleSheet(
        QStringLiteral("QPlainTextEdit{background-color:%1;color:%2;border:none;}"
                       "QScrollBar:vertical{background:%1;width:12px;margin:0;}"
                       "QScrollBar::handle:vertical{background:%3;min-height:24px;border-radius:4px;}"
                       "QScrollBar::handle:vertical:hover{background:%4;}"
                       "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
                       "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:none;}")
            .arg(QString::fromLatin1(FEED_BG), qs(TEXT), qs(PANEL), QString::fromLatin1(HOVER_PANEL)));
    {
      QPalette pal = feed_->palette();
      pal.setColor(QPalette::Base, QColor(QString::fromLatin1(FEED_BG)));
      pal.setColor(QPalette::Text, QColor(qs(TEXT)));
      feed_->setPalette(pal);
    }
    const int line_h = QFontMetrics(feed_->font()).lineSpacing();
    feed_->setMinimumHeight(4 * line_h);
    feed_->resize(feed_->width(), 20 * line_h);
    v->addWidget(feed_, 1);
    root_layout_->addWidget(wrap, 1);
  }

  // 7. Button row.
  {
    auto* row = new QWidget(this);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 10, 0, 10);
    h->setSpacing(8);
    btn_start_ = new QPushButton(row);
    btn_start_->setFont(ui_font(12, true));
    show_running(false);
    h->addWidget(btn_start_);
    btn_cq_ = new QPushButton(row);
    btn_cq_->setFont(ui_font(10, true));
    show_cq(false);
    h->addWidget(btn_cq_);
    btn_clear_ = new QPushButton(QStringLiteral("Clear"), row);
    btn_clear_->setFont(ui_font(10));
    style_button(btn_clear_, PANEL, MUTED, HOVER_PANEL, TEXT, 12, 8);
    h->addWidget(btn_clear_);
    h->addStretch(1);
    auto* maker = new QLabel(QStringLiteral("Farnsby"), row);
    maker->setFont(ui_font(9));
    style_label(maker, MUTED);
    h->addWidget(maker);
    root_layout_->addWidget(row);
  }

  connect(btn_start_, &QPushButton::clicked, this, [this] { toggle_start(); });
  connect(btn_cq_, &QPushButton::clicked, this, [this] { toggle_cq(); });
  connect(btn_clear_, &QPushButton::clicked, this, [this] { clear_feed(); });
  connect(btn_retry_, &QPushButton::clicked, this, [this] { retry_health_check(); });
  connect(btn_download_, &QPushButton::clicked, this, [this] { download_update(); });
  connect(btn_dismiss_, &QPushButton::clicked, this, [this] { dismiss_update(); });
  connect(btn_settings_, &QPushButton::clicked, this, [this] {
    if (options_.open_settings) options_.open_settings(this);
    else open_settings();
  });
  connect(btn_help_, &QPushButton::clicked, this, [this] {
    if (options_.open_help) options_.open_help(this);
    else show_help_window(this);
  });
}

}  // namespace corvath::ui
