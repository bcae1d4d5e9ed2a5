#include "ui/main_window.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "commander/user_data.hpp"
#include "desktop/desktop_backend.hpp"
#include "desktop/desktop_setup.hpp"
#include "desktop/uia_diagnostic.hpp"
#include "platform/user_paths.hpp"
#include "ui/help_window.hpp"
#include "ui/settings/settings_window.hpp"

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

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

constexpr const char* HOVER_PANEL = "#253d5a";
constexpr const char* HOVER_GREEN = "#16a34a";
constexpr const char* HOVER_RED = "#dc2626";
constexpr const char* FEED_BG = "#060f1a";
constexpr const char* BANNER_TEXT = "#1a1a1a";
constexpr const char* UPDATE_BG = "#1a2e45";
constexpr const char* UPDATE_TEXT = "#fde047";
constexpr const char* WHITE = "#ffffff";

QFont ui_font(int points, bool bold = false) {
  QFont f;
  // Consolas where it is installed; DejaVu Sans Mono (or any monospace face) elsewhere.
  f.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono")});
  f.setStyleHint(QFont::Monospace);
  f.setPointSize(points);
  f.setBold(bold);
  return f;
}

// Colours are kept as properties as well, so the state of a widget can be read back as data.
void style_label(QLabel* l, std::string_view fg, std::string_view bg = {}) {
  l->setProperty("fg", qs(fg));
  l->setStyleSheet(QStringLiteral("QLabel{color:%1;background-color:%2;}")
                       .arg(qs(fg), bg.empty() ? QStringLiteral("transparent") : qs(bg)));
}

void style_button(QPushButton* b, std::string_view bg, std::string_view fg, std::string_view hover_bg,
                  std::string_view hover_fg, int pad_x, int pad_y) {
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setProperty("bg", qs(bg));
  b->setProperty("fg", qs(fg));
  b->setProperty("hover_bg", qs(hover_bg));
  b->setProperty("hover_fg", qs(hover_fg));
  b->setStyleSheet(QStringLiteral("QPushButton{background-color:%1;color:%2;border:none;padding:%3px %4px;}"
                                  "QPushButton:hover{background-color:%5;color:%6;}")
                       .arg(qs(bg), qs(fg))
                       .arg(pad_y)
                       .arg(pad_x)
                       .arg(qs(hover_bg), qs(hover_fg)));
}

QFrame* row_frame(QWidget* parent, const char* name, std::string_view bg) {
  auto* f = new QFrame(parent);
  f->setObjectName(QString::fromLatin1(name));
  f->setProperty("bg", qs(bg));
  f->setStyleSheet(QStringLiteral("QFrame#%1{background-color:%2;}").arg(QString::fromLatin1(name), qs(bg)));
  return f;
}

// The engine presence indicator: a filled circle in a 12 x 12 area.
class EngineDot : public QWidget {
 public:
  explicit EngineDot(QWidget* parent) : QWidget(parent) {
    setFixedSize(12, 12);
    setFocusPolicy(Qt::NoFocus);
    setProperty("color", qs(RED));
  }
  void set_color(std::string_view c) {
    setProperty("color", qs(c));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(qs(BG)));
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(property("color").toString()));
    p.drawEllipse(QRectF(1, 1, 10, 10));
  }
};

std::filesystem::path first_existing(const std::string& name) {
  std::error_code ec;
  for (const auto& dir : {platform::executable_dir(), commander::install_dir()}) {
    if (dir.empty()) continue;
    auto p = dir / name;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return {};
}

}  // namespace

// ====================================================================== construction

namespace {

// The allocator's own rule moves its threshold for giving a large block its own mapping up to the
// largest block freed so far, so the feed's text buffer (megabytes, reallocated as it fills and
// compacted as old lines go) ends up among the small blocks, whose pages are never given back. A
// fixed threshold keeps such buffers in mappings of their own, returned the moment they are freed.
void keep_large_buffers_apart() {
#ifdef __GLIBC__
  static const bool done = [] { return ::mallopt(M_MMAP_THRESHOLD, 256 * 1024) == 1; }();
  (void)done;
#endif
}

}  // namespace

MainWindow::MainWindow(MainWindowOptions options, QWidget* parent)
    // The options are copied twice on purpose: the order in which arguments are built is open.
    : MainWindow((keep_large_buffers_apart(), std::make_shared<app::Station>(static_cast<const app::StationOptions&>(options))),
                 options, parent) {}

MainWindow::MainWindow(std::shared_ptr<app::Station> station, MainWindowOptions options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), station_(std::move(station)) {
  keep_large_buffers_apart();
  // 5. The window; the station then goes on with its start-up in it.
  build_window();
  station_->attach(this);
}

MainWindow::~MainWindow() {
  station_->closing_steps(false);
  station_->detach();
}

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


void MainWindow::clear_feed() {
  if (feed_) feed_->clear();
}

void MainWindow::show_feed_lines(const std::string& stamp_text, const FeedLines& lines) {
  if (!feed_ || lines.empty()) return;
  QTextCharFormat time_fmt;
  time_fmt.setForeground(QColor(qs(app::tag_color("time"))));
  // The tag rides along in the format: the text keeps which tag wrote it, and a message in the
  // time stamp's colour (tag "status") stays a fragment of its own.
  time_fmt.setProperty(QTextFormat::UserProperty, QStringLiteral("time"));
  const QString stamp = qs(stamp_text) + QStringLiteral("  ");

  // The document drops its oldest lines past the cap only when an edit ends, and what it reached
  // inside one edit (its block and fragment tables, the text buffer) it keeps for good. So a burst
  // is written in lots of FEED_EDIT_LINES, each its own edit, and of a burst longer than the cap
  // only the lines it keeps are written at all (the others would go again at once): the document
  // never holds more than the cap and one lot, however many lines come at once.
  const std::size_t cap = static_cast<std::size_t>(std::max(1, station_->options().feed_max_lines));
  const std::size_t first_kept = lines.size() > cap ? lines.size() - cap : 0;
  // The widget stays read-only for the operator; the program writes through its own cursor.
  QTextCursor cursor(feed_->document());
  for (std::size_t lot = first_kept; lot < lines.size(); lot += app::FEED_EDIT_LINES) {
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    for (std::size_t i = lot; i < std::min(lines.size(), lot + app::FEED_EDIT_LINES); ++i) {
      const auto& [tag, msg] = lines[i];
      QTextCharFormat msg_fmt;
      msg_fmt.setForeground(QColor(qs(app::tag_color(tag))));
      msg_fmt.setProperty(QTextFormat::UserProperty, qs(tag));
      cursor.insertText(stamp, time_fmt);
      cursor.insertText(qs(msg) + QStringLiteral("\n"), msg_fmt);
    }
    cursor.endEditBlock();
  }
  // At the cap every new line frees an old one, but the allocator keeps what the old lines held
  // (their text, layouts and formats come from many small blocks among live ones) and takes fresh
  // memory for the new: left alone, the process grows by a few hundred bytes per line for good.
  // Handing the freed pages back every FEED_TRIM_LINES lines keeps it flat.
  if (feed_->document()->blockCount() >= feed_->maximumBlockCount()) {
    feed_lines_past_cap_ += lines.size();
    if (feed_lines_past_cap_ >= app::FEED_TRIM_LINES) {
      feed_lines_past_cap_ = 0;
#ifdef __GLIBC__
      ::malloc_trim(0);
#endif
    }
  }
  QScrollBar* bar = feed_->verticalScrollBar();
  bar->setValue(bar->maximum());

}
void MainWindow::place_banner(QWidget* banner) {
  // A banner that is shown goes below everything already laid out; shown later, it is lower.
  root_layout_->removeWidget(banner);
  root_layout_->addWidget(banner);
  banner->show();
}

void MainWindow::show_banner(const std::string& msg, std::string_view color, bool show_retry) {
  auto* frame = banner_->findChild<QFrame*>("message_banner_frame");
  if (frame) {
    frame->setProperty("bg", qs(color));
    frame->setStyleSheet(QStringLiteral("QFrame#message_banner_frame{background-color:%1;}").arg(qs(color)));
  }
  style_label(banner_label_, BANNER_TEXT, color);
  banner_label_->setText(qs(msg));
  if (show_retry) {
    banner_layout_->addWidget(btn_retry_, 0, Qt::AlignRight | Qt::AlignVCenter);
    btn_retry_->show();
  } else {
    banner_layout_->removeWidget(btn_retry_);
    btn_retry_->hide();
  }
  place_banner(banner_);
}

void MainWindow::hide_banner() {
  if (!banner_) return;
  root_layout_->removeWidget(banner_);
  banner_->hide();
}

std::vector<QWidget*> MainWindow::visible_banners() const {
  std::vector<QWidget*> out;
  for (int i = 0; i < root_layout_->count(); ++i) {
    QWidget* w = root_layout_->itemAt(i)->widget();
    if ((w == banner_ || w == update_banner_) && !w->isHidden()) out.push_back(w);
  }
  return out;
}


// ====================================================================== what the station shows

void MainWindow::show_engine(const std::string& engine, bool connected) {
  static_cast<EngineDot*>(engine_dot_)->set_color(connected ? GREEN : RED);
  lbl_engine_->setText(qs(engine) + (connected ? QStringLiteral(": connected") : QStringLiteral(": not detected")));
  style_label(lbl_engine_, connected ? GREEN : RED);
}

void MainWindow::show_operator(const std::string& call, const std::string& engine) {
  if (!call.empty()) {
    lbl_operator_->setText(QStringLiteral("Operator: ") + qs(call));
    style_label(lbl_operator_, ACCENT);
  } else {
    lbl_operator_->setText(QStringLiteral("Operator: (waiting for ") + qs(engine) + QStringLiteral(")"));
    style_label(lbl_operator_, MUTED);
  }
}

void MainWindow::show_status(const std::string& text) { lbl_status_->setText(qs(text)); }

void MainWindow::show_contact_count(int contacts) { lbl_contacts_->setText(QStringLiteral("QSOs: %1").arg(contacts)); }

void MainWindow::refresh_upload_counters() {
  if (!lbl_uploads_) return;
  lbl_uploads_->setText(qs(station_->upload_counters_text()));
}

void MainWindow::show_running(bool is_running) {
  if (is_running) {
    btn_start_->setText(QStringLiteral("⏹  STOP"));
    style_button(btn_start_, RED, WHITE, HOVER_RED, WHITE, 24, 8);
  } else {
    btn_start_->setText(QStringLiteral("▶  START"));
    style_button(btn_start_, GREEN, WHITE, HOVER_GREEN, WHITE, 24, 8);
  }
}

void MainWindow::show_cq(bool on) {
  if (on) {
    btn_cq_->setText(QStringLiteral("📢  CQ when idle: ON"));
    style_button(btn_cq_, GREEN, WHITE, HOVER_GREEN, WHITE, 12, 8);
  } else {
    btn_cq_->setText(QStringLiteral("📢  CQ when idle: OFF"));
    style_button(btn_cq_, PANEL, MUTED, HOVER_PANEL, TEXT, 12, 8);
  }
}

bool MainWindow::show_box(app::MessageKind kind, const std::string& title, const std::string& body) {
  return ui::show_box(this, options_.message_box, kind, title, body);
}

bool MainWindow::autoclicker_wanted() const { return chk_autoclicker_->isChecked(); }

// ====================================================================== settings window

SettingsWindow* MainWindow::open_settings() {
  // The file may have been changed by hand or by FT8Commander since it was last read.
  station_->reload_config();
  app::Station* station = station_.get();
  SettingsHost h;
  h.config = [core = station_->core(), station] { return station->config(); };
  h.engine_name = [core = station_->core(), station] { return station->engine_name(); };
  h.log_message = station_->event_sink();
  h.qrz_submitter = station_->qrz_submitter();
  h.wavelog_submitter = station_->wavelog_submitter();
  h.check_for_updates = [core = station_->core(), station](SettingsHost::UpdateFound found,
                                                           SettingsHost::NoUpdate none) {
    station->check_for_updates_now(std::move(found), std::move(none));
  };
  h.version = std::string(app::VERSION);
  h.has_uia = station_->desktop()->HAS_UIA;
  h.automation_unavailable_box = [desk = station_->desktop()](const std::string& engine) {
    return desktop::diagnostic_unavailable_box(*desk, engine);
  };
  h.start_diagnostic = [core = station_->core(), station](std::string engine,
                                                          std::function<void(const desktop::DiagnosticResult&)> done) {
    station->start_diagnostic(std::move(engine), std::move(done));
  };
  h.open_url = options_.open_url;
  h.open_file = options_.open_file;
  h.ft8commander_port = station_->options().ft8commander_port;
  h.boxes = options_.message_box;
  return open_settings_window(this, std::move(h), [this](const commander::YamlValue& cfg, bool udp_changed) {
    on_settings_saved(cfg, udp_changed);
  });
}

// ====================================================================== update banner

void MainWindow::show_update_banner(const std::string& text) {
  update_label_->setText(qs(text));
  btn_download_->show();
  btn_dismiss_->show();
  place_banner(update_banner_);
}

void MainWindow::hide_update_banner() {
  if (!update_banner_) return;
  root_layout_->removeWidget(update_banner_);
  update_banner_->hide();
}

void MainWindow::download_update() {
  const std::string url = station_->download_url();
  if (!url.empty()) {
    if (options_.open_url) options_.open_url(url);
    else QDesktopServices::openUrl(QUrl(qs(url)));
  }
  hide_update_banner();
}

// ====================================================================== closing

void MainWindow::on_close() {
  station_->closing_steps(true);
  if (!closing_) {
    closing_ = true;
    close();
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  closing_ = true;
  station_->closing_steps(true);
  event->accept();
  emit closed();
}

}  // namespace corvath::ui
