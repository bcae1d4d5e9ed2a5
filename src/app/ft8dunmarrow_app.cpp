#include "app/ft8dunmarrow_app.hpp"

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

#include "app/app_core.hpp"
#include "app/update_check.hpp"
#include "app/web_bridge.hpp"
#include "commander/commander_process.hpp"
#include "commander/contract.hpp"
#include "commander/user_data.hpp"
#include "desktop/desktop_setup.hpp"
#include "desktop/auto_clicker.hpp"
#include "desktop/cq_caller.hpp"
#include "desktop/wsjtx_monitor.hpp"
#include "engine_link/udp_proxy.hpp"
#include "platform/text.hpp"
#include "platform/user_paths.hpp"
#include "reporting/http_client.hpp"
#include "reporting/qrz_submitter.hpp"
#include "reporting/wavelog_submitter.hpp"
#include "reporting/report_queue.hpp"
#include "reporting/weblog_client.hpp"
#include "settings/app_settings.hpp"
#include "desktop/uia_diagnostic.hpp"
#include "ui/help_window.hpp"
#include "ui/settings_window.hpp"

namespace corvath::app {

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

constexpr int HEALTH_CHECK_SECONDS = 10;
constexpr std::chrono::milliseconds HEALTH_POLL{500};
constexpr std::chrono::milliseconds RESTART_DELAY{600};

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

std::string utc_hhmmss(platform::Clock::wall_time t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const hh_mm_ss hms{secs - floor<days>(secs)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

reporting::HttpTimeouts each(std::chrono::milliseconds t) { return reporting::HttpTimeouts::each(t); }

std::filesystem::path first_existing(const std::string& name) {
  std::error_code ec;
  for (const auto& dir : {platform::executable_dir(), commander::install_dir()}) {
    if (dir.empty()) continue;
    auto p = dir / name;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return {};
}

UpdateCheckConfig update_check_config(const FT8DunmarrowApp::Core& c) {
  UpdateCheckConfig uc;
  uc.check_url = c.endpoints.update_check_url();
  uc.download_url = c.endpoints.update_download_url();
  uc.local_version = std::string(VERSION);
  uc.clock = c.clock;
  uc.http_get = [](const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                   std::chrono::milliseconds timeout) {
    reporting::HttpClient http;
    auto r = http.get(url, {}, headers, each(timeout));
    HttpGetResult out;
    out.transport_ok = r.completed();
    out.status = r.status;
    out.body = std::move(r.body);
    out.error = r.error_kind.empty() ? r.error : r.error_kind + ": " + r.error;
    return out;
  };
  uc.dismissed_version = [] { return settings::get_dismissed_update(); };
  return uc;
}

}  // namespace

std::string_view tag_color(std::string_view tag) {
  if (tag == "time") return MUTED;
  if (tag == "calling") return ACCENT;
  if (tag == "logged") return GREEN;
  if (tag == "farnsby") return "#4ade80";
  if (tag == "qrz") return "#c084fc";
  if (tag == "wavelog") return "#38bdf8";
  if (tag == "autoclicker") return YELLOW;
  if (tag == "error") return RED;
  if (tag == "warning") return YELLOW;
  if (tag == "status") return MUTED;
  if (tag == "raw") return "#475569";
  return TEXT;
}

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

FT8DunmarrowApp::FT8DunmarrowApp(AppOptions options, QWidget* parent)
    : QWidget(parent), core_(std::make_shared<Core>()) {
  keep_large_buffers_apart();
  Core& c = *core_;
  c.options = std::move(options);
  c.clock = c.options.clock ? c.options.clock : platform::system_clock();
  c.desktop = c.options.desktop ? c.options.desktop : desktop::desktop_backend();
  c.endpoints = c.options.endpoints ? *c.options.endpoints : reporting::ServiceEndpoints::production();
  c.weblog = std::make_shared<reporting::WebLogClient>(c.endpoints);
  c.reports = std::make_shared<reporting::ReportQueue>(c.options.report_workers, c.sink());
  if (!c.options.install_dir.empty()) commander::set_install_dir(c.options.install_dir);
  {
    std::lock_guard lock(c.post_mutex);
    c.window = this;
  }

  // 1. The QRZ submitter, not started.
  reporting::QrzApi qrz_api;
  qrz_api.endpoint = c.endpoints.qrz_logbook_url;
  c.qrz_submitter = std::make_shared<reporting::QRZSubmitter>(
      c.sink(), qrz_api, reporting::QRZSubmitter::SettingsSource::app_settings(), c.clock);
  c.wavelog_submitter = std::make_shared<reporting::WavelogSubmitter>(
      c.sink(), reporting::WavelogApi{}, reporting::WavelogSubmitter::SettingsSource::app_settings(), c.clock);

  // 2. The user data folder, after what a crashed session left behind (its FT8Commander, half
  // written temporary files) is cleared away.
  // What start-up has to warn about is kept until the feed is there to show it.
  std::vector<std::string> startup_warnings = c.options.startup_warnings;
  for (std::string& line : commander::recover_after_unclean_exit(commander::app_paths(), c.options.holds_instance_lock))
    startup_warnings.push_back(std::move(line));
  // A settings file that cannot be used is kept aside before any setter could overwrite it.
  if (auto warning = settings::keep_broken_settings_aside()) startup_warnings.push_back(std::move(*warning));
  {
    std::weak_ptr<Core> weak = core_;
    settings::set_settings_warning_reporter([weak](const std::string& line) {
      if (auto core = weak.lock()) core->log("warning", line);
    });
  }
  const std::vector<std::string> setup_errors = commander::ensure_user_data_ready();

  // 3-4. FT8Commander's configuration, the operator's identity and comment.
  {
    std::string config_error;
    c.set_config(load_config_at_startup(&config_error));
    if (!config_error.empty())
      c.log("error", "❌ FT8Commander's configuration could not be read or written: " + config_error +
                         " — its settings are shown empty until it is mended");
  }
  {
    std::lock_guard lock(c.identity_mutex);
    c.user_comment = settings::get_user_comment();
  }

  // 5. The window.
  build_window();
  for (const std::string& line : startup_warnings) log_message("warning", line);
  if (settings::get_qrz_key_state() == settings::QrzKeyState::unreadable)
    log_message("warning", std::string(QRZ_KEY_UNREADABLE_TEXT));
  if (settings::get_wavelog_key_state() == settings::QrzKeyState::unreadable)
    log_message("warning", std::string(WAVELOG_KEY_UNREADABLE_TEXT));

  // 6. Setup issues, or the ready summary.
  if (!setup_errors.empty()) {
    std::string msg = "⚠ First-run setup issues:\n";
    for (const auto& e : setup_errors) msg += "  • " + e + "\n";
    show_banner(msg, RED);
  } else {
    check_setup();
  }

  // The station's web page, when the operator has turned it on; its state follows the window.
  c.web = std::make_shared<WebBridge>(core_);
  c.web->apply_settings(*this);
  auto* web_sync = new QTimer(this);
  connect(web_sync, &QTimer::timeout, this, [this] { core_->web->sync(*this); });
  web_sync->start(1000);

  // 7. The presence monitor.
  if (c.options.start_presence_monitor) {
    std::weak_ptr<Core> weak = core_;
    c.wsjtx_monitor = std::make_shared<desktop::WSJTXMonitor>(
        [weak](bool connected, const std::string& engine) {
          auto core = weak.lock();
          if (!core) return;
          if (!engine.empty()) core->set_detected_engine(engine);
          core->post([connected](FT8DunmarrowApp& app) { app.set_engine_indicator(connected); });
        },
        c.desktop, c.clock);
    c.wsjtx_monitor->start();
  }

  // 8. The launch update check.
  if (c.options.check_updates) {
    UpdateCheckConfig uc = update_check_config(c);
    std::weak_ptr<Core> weak = core_;
    check_for_updates(
        std::move(uc),
        [weak](const std::string& version, const std::string& url, const std::string& notes) {
          if (auto core = weak.lock()) {
            core->post([version, url, notes](FT8DunmarrowApp& app) { app.show_update_banner(version, url, notes); });
          }
        },
        [weak](const std::string& reason) {
          if (reason == "running latest") return;
          if (auto core = weak.lock()) core->log("warning", "⚠ Update check failed: " + reason);
        },
        c.options.update_check_delay_seconds);
  }
}

FT8DunmarrowApp::~FT8DunmarrowApp() {
  closing_steps(false);
  // Settings warnings said from now on wait for the next window's feed.
  settings::set_settings_warning_reporter({});
  std::lock_guard lock(core_->post_mutex);
  core_->window = nullptr;
}

void FT8DunmarrowApp::build_window() {
  Core& c = *core_;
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
    lbl_engine_ = new QLabel(qs(c.engine_name()) + QStringLiteral(": not detected"), row);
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
    refresh_operator_label();
  }

  // 5. Status row.
  {
    auto* wrap = new QWidget(this);
    auto* outer = new QVBoxLayout(wrap);
    outer->setContentsMargins(0, 0, 0, 6);
    auto* frame = row_frame(wrap, "status_row", PANEL);
    auto* h = new QHBoxLayout(frame);
    h->setContentsMargins(16, 6, 16, 6);
    lbl_status_ = new QLabel(QStringLiteral("⏸  Stopped — click Start to begin"), frame);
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
    feed_->setMaximumBlockCount(std::max(1, c.options.feed_max_lines) + 1);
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
    set_start_appearance(false);
    h->addWidget(btn_start_);
    btn_cq_ = new QPushButton(row);
    btn_cq_->setFont(ui_font(10, true));
    set_cq_appearance(false);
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
    if (core_->options.open_settings) core_->options.open_settings(this);
    else open_settings();
  });
  connect(btn_help_, &QPushButton::clicked, this, [this] {
    if (core_->options.open_help) core_->options.open_help(this);
    else ui::show_help_window(this);
  });
}

// ====================================================================== feed

void FT8DunmarrowApp::post_to_ui(std::function<void()> fn) const {
  core_->post([fn = std::move(fn)](FT8DunmarrowApp&) { fn(); });
}

void FT8DunmarrowApp::log_message(std::string_view tag, std::string_view msg) { core_->log(tag, msg); }

EventSink FT8DunmarrowApp::event_sink() const { return core_->sink(); }

std::string feed_display_text(std::string_view msg) {
  // Never more characters than bytes: the usual short message needs no look at its lines.
  if (msg.size() <= FEED_LINE_MAX_CHARS) return std::string(msg);
  std::string out;
  out.reserve(std::min(msg.size(), FEED_LINE_MAX_CHARS * 4 + 64));
  for (;;) {
    const std::size_t nl = msg.find('\n');
    const std::string_view line = msg.substr(0, nl);
    const std::size_t chars = platform::utf8_length(line);
    if (chars <= FEED_LINE_MAX_CHARS) {
      out += line;
    } else {
      out += platform::utf8_cut(line, FEED_LINE_MAX_CHARS);
      out += " … (+" + std::to_string(chars - FEED_LINE_MAX_CHARS) + " characters)";
    }
    if (nl == std::string_view::npos) return out;
    out += '\n';
    msg.remove_prefix(nl + 1);
  }
}

void FT8DunmarrowApp::append_feed_line(const std::string& tag, const std::string& msg) {
  append_feed_lines({{tag, msg}});
}

void FT8DunmarrowApp::append_feed_lines(const std::vector<std::pair<std::string, std::string>>& lines) {
  if (!feed_ || lines.empty()) return;
  QTextCharFormat time_fmt;
  time_fmt.setForeground(QColor(qs(tag_color("time"))));
  // The tag rides along in the format: the text keeps which tag wrote it, and a message in the
  // time stamp's colour (tag "status") stays a fragment of its own.
  time_fmt.setProperty(QTextFormat::UserProperty, QStringLiteral("time"));
  const QString stamp = qs(utc_hhmmss(core_->clock->now())) + QStringLiteral("  ");

  // The document drops its oldest lines past the cap only when an edit ends, and what it reached
  // inside one edit (its block and fragment tables, the text buffer) it keeps for good. So a burst
  // is written in lots of FEED_EDIT_LINES, each its own edit, and of a burst longer than the cap
  // only the lines it keeps are written at all (the others would go again at once): the document
  // never holds more than the cap and one lot, however many lines come at once.
  const std::size_t cap = static_cast<std::size_t>(std::max(1, core_->options.feed_max_lines));
  const std::size_t first_kept = lines.size() > cap ? lines.size() - cap : 0;
  std::vector<std::string> shown;
  shown.reserve(lines.size());
  for (std::size_t i = 0; i < first_kept; ++i) shown.push_back(feed_display_text(lines[i].second));
  // The widget stays read-only for the operator; the program writes through its own cursor.
  QTextCursor cursor(feed_->document());
  for (std::size_t lot = first_kept; lot < lines.size(); lot += FEED_EDIT_LINES) {
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    for (std::size_t i = lot; i < std::min(lines.size(), lot + FEED_EDIT_LINES); ++i) {
      const auto& [tag, msg] = lines[i];
      QTextCharFormat msg_fmt;
      msg_fmt.setForeground(QColor(qs(tag_color(tag))));
      msg_fmt.setProperty(QTextFormat::UserProperty, qs(tag));
      shown.push_back(feed_display_text(msg));
      cursor.insertText(stamp, time_fmt);
      cursor.insertText(qs(shown.back()) + QStringLiteral("\n"), msg_fmt);
    }
    cursor.endEditBlock();
  }
  // At the cap every new line frees an old one, but the allocator keeps what the old lines held
  // (their text, layouts and formats come from many small blocks among live ones) and takes fresh
  // memory for the new: left alone, the process grows by a few hundred bytes per line for good.
  // Handing the freed pages back every FEED_TRIM_LINES lines keeps it flat.
  if (feed_->document()->blockCount() >= feed_->maximumBlockCount()) {
    feed_lines_past_cap_ += lines.size();
    if (feed_lines_past_cap_ >= FEED_TRIM_LINES) {
      feed_lines_past_cap_ = 0;
#ifdef __GLIBC__
      ::malloc_trim(0);
#endif
    }
  }
  QScrollBar* bar = feed_->verticalScrollBar();
  bar->setValue(bar->maximum());

  if (core_->options.feed_observer)
    for (std::size_t i = 0; i < lines.size(); ++i) core_->options.feed_observer(lines[i].first, shown[i]);
  if (core_->web) {
    std::vector<std::pair<std::string, std::string>> page_lines;
    for (std::size_t i = 0; i < lines.size(); ++i) page_lines.emplace_back(lines[i].first, std::move(shown[i]));
    core_->web->on_feed_lines(*this, utc_hhmmss(core_->clock->now()), page_lines);
  }
}

void FT8DunmarrowApp::drain_posted() {
  std::vector<Core::Posted> items = core_->take_posted();
  std::vector<std::pair<std::string, std::string>> lines;
  for (auto& item : items) {
    if (!item.fn) {
      lines.emplace_back(std::move(item.tag), std::move(item.msg));
      continue;
    }
    append_feed_lines(lines);
    lines.clear();
    item.fn(*this);
  }
  append_feed_lines(lines);
}

void FT8DunmarrowApp::clear_feed() {
  if (feed_) feed_->clear();
}

// ====================================================================== banners

void FT8DunmarrowApp::place_banner(QWidget* banner) {
  // A banner that is shown goes below everything already laid out; shown later, it is lower.
  root_layout_->removeWidget(banner);
  root_layout_->addWidget(banner);
  banner->show();
}

void FT8DunmarrowApp::show_banner(const std::string& msg, std::string_view color, bool show_retry) {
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

void FT8DunmarrowApp::hide_banner() {
  if (!banner_) return;
  root_layout_->removeWidget(banner_);
  banner_->hide();
}

std::vector<QWidget*> FT8DunmarrowApp::visible_banners() const {
  std::vector<QWidget*> out;
  for (int i = 0; i < root_layout_->count(); ++i) {
    QWidget* w = root_layout_->itemAt(i)->widget();
    if ((w == banner_ || w == update_banner_) && !w->isHidden()) out.push_back(w);
  }
  return out;
}

// ====================================================================== indicator, labels

std::string FT8DunmarrowApp::engine_name() const { return core_->engine_name(); }

std::string FT8DunmarrowApp::detected_engine_name() const {
  std::lock_guard lock(core_->engine_mutex);
  return core_->detected_engine_name;
}

void FT8DunmarrowApp::on_wsjtx_status(bool connected, const std::string& engine) {
  if (!engine.empty()) core_->set_detected_engine(engine);
  core_->post([connected](FT8DunmarrowApp& app) { app.set_engine_indicator(connected); });
}

void FT8DunmarrowApp::set_engine_indicator(bool connected) {
  const std::string engine = engine_name();
  static_cast<EngineDot*>(engine_dot_)->set_color(connected ? GREEN : RED);
  lbl_engine_->setText(qs(engine) + (connected ? QStringLiteral(": connected") : QStringLiteral(": not detected")));
  style_label(lbl_engine_, connected ? GREEN : RED);
}

void FT8DunmarrowApp::refresh_engine_indicator() {
  const QString text = lbl_engine_->text();
  const bool connected = text.contains(QStringLiteral("connected")) && !text.contains(QStringLiteral("not"));
  const std::string engine = engine_name();
  lbl_engine_->setText(qs(engine) + (connected ? QStringLiteral(": connected") : QStringLiteral(": not detected")));
  style_label(lbl_engine_, connected ? GREEN : RED);
}

void FT8DunmarrowApp::refresh_operator_label() {
  const std::string call = my_call();
  if (!call.empty()) {
    lbl_operator_->setText(QStringLiteral("Operator: ") + qs(call));
    style_label(lbl_operator_, ACCENT);
  } else {
    lbl_operator_->setText(QStringLiteral("Operator: (waiting for ") + qs(engine_name()) + QStringLiteral(")"));
    style_label(lbl_operator_, MUTED);
  }
}

void FT8DunmarrowApp::set_status_text(const std::string& text) { lbl_status_->setText(qs(text)); }

void FT8DunmarrowApp::refresh_contact_counter() {
  lbl_contacts_->setText(QStringLiteral("QSOs: %1").arg(core_->contact_count()));
}

void FT8DunmarrowApp::refresh_upload_counters() {
  if (!lbl_uploads_) return;
  auto part = [](const std::string& name, const reporting::UploadCounts& n) {
    return name + ": " + std::to_string(n.sent + n.duplicates) + " sent, " + std::to_string(n.waiting) + " queued, " +
           std::to_string(n.failed) + " failed";
  };
  std::string text;
  const reporting::UploadCounts qrz = core_->qrz_submitter->counts();
  if (settings::get_qrz_submit_enabled() || qrz.sent + qrz.duplicates + qrz.failed + qrz.waiting > 0)
    text = part("QRZ", qrz);
  if (core_->wavelog_submitter) {
    const reporting::UploadCounts wl = core_->wavelog_submitter->counts();
    if (settings::get_wavelog_enabled() || wl.sent + wl.duplicates + wl.failed + wl.waiting > 0)
      text += (text.empty() ? "" : "  ·  ") + part("Wavelog/Cloudlog", wl);
  }
  lbl_uploads_->setText(qs(text));
}

void FT8DunmarrowApp::set_start_appearance(bool is_running) {
  if (is_running) {
    btn_start_->setText(QStringLiteral("⏹  STOP"));
    style_button(btn_start_, RED, WHITE, HOVER_RED, WHITE, 24, 8);
  } else {
    btn_start_->setText(QStringLiteral("▶  START"));
    style_button(btn_start_, GREEN, WHITE, HOVER_GREEN, WHITE, 24, 8);
  }
}

void FT8DunmarrowApp::set_cq_appearance(bool on) {
  if (on) {
    btn_cq_->setText(QStringLiteral("📢  CQ when idle: ON"));
    style_button(btn_cq_, GREEN, WHITE, HOVER_GREEN, WHITE, 12, 8);
  } else {
    btn_cq_->setText(QStringLiteral("📢  CQ when idle: OFF"));
    style_button(btn_cq_, PANEL, MUTED, HOVER_PANEL, TEXT, 12, 8);
  }
}

// ====================================================================== state

bool FT8DunmarrowApp::running() const { return core_->is_running(); }
int FT8DunmarrowApp::contacts() const { return core_->contact_count(); }
bool FT8DunmarrowApp::identity_updated() const { return core_->identity_updated(); }
std::string FT8DunmarrowApp::my_call() const { return core_->identity().my_call; }
std::string FT8DunmarrowApp::my_grid() const { return core_->identity().my_grid; }
std::string FT8DunmarrowApp::user_comment() const { return core_->identity().user_comment; }
commander::YamlValue FT8DunmarrowApp::config() const {
  std::lock_guard lock(core_->identity_mutex);
  return config_value(core_->cfg);
}
std::optional<std::string> FT8DunmarrowApp::update_version_pending() const { return update_version_pending_; }
std::optional<std::string> FT8DunmarrowApp::update_url_pending() const { return update_url_pending_; }

// ====================================================================== setup check

void FT8DunmarrowApp::check_setup() {
  const auto paths = commander::app_paths();
  std::error_code ec;
  std::vector<std::string> issues;
  if (!std::filesystem::exists(paths.BUNDLED_PYTHON, ec))
    issues.push_back("Bundled Python missing: " + platform::path_to_utf8(paths.BUNDLED_PYTHON));
  if (!std::filesystem::exists(paths.FT8_SCRIPT, ec))
    issues.push_back("FT8 engine missing: " + platform::path_to_utf8(paths.FT8_SCRIPT));
  if (!core_->desktop->HAS_WIN32) issues.push_back(desktop::window_access_issue(*core_->desktop));
  if (!issues.empty()) {
    std::string msg = "⚠ Setup issues:\n";
    for (const auto& i : issues) msg += "  • " + i + "\n";
    show_banner(msg, RED);
    return;
  }
  const Identity id = core_->identity();
  log_message("status", "✅ Corvath Lumora v" + std::string(VERSION) + " ready");
  log_message("status", "✅ Bundled Python: Loaded");
  log_message("status", "✅ FT8 engine: Loaded");
  log_message("status", desktop::automation_status_line(*core_->desktop));
  if (auto warning = desktop::engine_accessibility_warning(*core_->desktop)) log_message("warning", *warning);
  if (settings::get_qrz_key_state() == settings::QrzKeyState::unreadable)
    log_message("status", "⚠ QRZ Logbook: the key stored here cannot be read — enter it again in Settings");
  if (!id.my_call.empty())
    log_message("status", "✅ Operator: " + id.my_call + "  Grid: " + id.my_grid);
  else
    log_message("status", "ℹ Callsign will be detected from " + engine_name());
  for (const std::string& line :
       engine_link::sharing_summary_lines(settings::get_udp_address(), settings::get_udp_port(),
                                          settings::get_udp_forward(), settings::get_udp_multicast_interfaces()))
    log_message("status", line);
  std::string rule;
  for (int i = 0; i < 60; ++i) rule += "─";
  log_message("status", rule);
  log_message("status", "Ready — click ▶ Start to begin");
}

// ====================================================================== run control

namespace {
void show_box(const AppOptions& o, QWidget* parent, MessageKind kind, const std::string& title, const std::string& body) {
  ui::show_box(parent, o.message_box, kind, title, body);
}
}  // namespace

void FT8DunmarrowApp::toggle_start() {
  if (running()) stop_run();
  else start_run();
}

void FT8DunmarrowApp::start_run() {
  Core& c = *core_;
  // Once the closing steps ran, nothing starts again: a run now would outlive the window.
  if (closed_steps_done_) return;
  std::optional<std::string> launch_failure;
  {
    std::lock_guard lock(c.run_mutex);
    if (c.running) return;
    ++c.run_generation;

    // 1. The CQ caller object (the CQ button starts it).
    if (!c.cq_caller) c.cq_caller = std::make_shared<desktop::CQCaller>(c.sink(), c.desktop, c.clock);
    // 2. The QRZ worker.
    c.qrz_submitter->start();
    c.wavelog_submitter->start();
    // 3. The Log QSO auto-clicker, when ticked.
    if (chk_autoclicker_->isChecked()) {
      std::weak_ptr<desktop::CQCaller> cq = c.cq_caller;
      c.autoclicker = std::make_shared<desktop::AutoClicker>(
          c.sink(),
          [cq] {
            if (auto caller = cq.lock()) caller->note_qso_logged();
          },
          c.desktop, c.clock);
      c.autoclicker->start();
    }
    // 4. FT8Commander's port.
    if (std::string why; !config_ensure_port(c.options.ft8commander_port, &why))
      c.log("error", "❌ Could not set ft8ctrl.yaml wsjt_port to " + std::to_string(c.options.ft8commander_port) +
                         ": " + why);
    // 5. The listen address and port.
    const std::string addr = settings::get_udp_address();
    const int port = settings::get_udp_port();
    if (port != settings::DEFAULT_WSJTX_UDP_PORT || addr != settings::DEFAULT_UDP_ADDRESS)
      c.log("status", "⚙ Using custom UDP binding: " + addr + ":" + std::to_string(port) + " (default is " +
                          settings::DEFAULT_UDP_ADDRESS + ":" + std::to_string(settings::DEFAULT_WSJTX_UDP_PORT) + ")");
    // 6. The proxy.
    auto undo_started = [&c] {
      if (c.autoclicker) {
        c.autoclicker->stop();
        c.autoclicker.reset();
      }
      c.qrz_submitter->stop();
      c.wavelog_submitter->stop();
    };
    c.listener = c.make_proxy(addr, port);
    {
      std::string forward_warning, interfaces_warning;
      c.listener->configure_sharing(settings::get_udp_forward(&forward_warning),
                                    settings::get_udp_multicast_interfaces(&interfaces_warning));
      for (const std::string* w : {&forward_warning, &interfaces_warning})
        if (!w->empty()) c.log("warning", *w);
    }
    if (!c.listener->start()) {
      c.log("error", "❌ Failed to start UDP proxy");
      c.listener.reset();
      undo_started();
      return;
    }
    // 7. FT8Commander.
    c.commander = c.make_commander();
    try {
      c.commander->start();
    } catch (const std::exception& e) {
      launch_failure = e.what();
    }
    if (launch_failure) {
      c.commander.reset();
      undo_started();
      c.listener->stop();
      c.listener.reset();
    } else {
      // 8-9. The run is active.
      c.running = true;
      set_start_appearance(true);
      c.log("status", "🚀 Starting Corvath Lumora...");
    }
  }
  if (launch_failure) {
    // Shown outside the run-state lock: the box runs its own event loop.
    show_box(c.options, this, MessageKind::error, "FT8 engine not found", *launch_failure);
    return;
  }
  // 10. The health check.
  run_udp_health_check();
}

void FT8DunmarrowApp::stop_run() {
  Core& c = *core_;
  {
    std::lock_guard lock(c.run_mutex);
    if (c.cq_caller && c.cq_caller->running()) {
      c.cq_caller->stop();
      set_cq_appearance(false);
    }
    if (c.commander) {
      c.commander->stop();
      c.commander.reset();
    }
    if (c.autoclicker) {
      c.autoclicker->stop();
      c.autoclicker.reset();
    }
    if (c.listener) {
      c.listener->stop();
      for (const std::string& line : c.listener->forward_summary_lines()) c.log("status", line);
      c.listener.reset();
    }
    c.qrz_submitter->stop();
    c.wavelog_submitter->stop();
    c.running = false;
    // A new run number: whatever a thread of the stopped run still does, it does for that run.
    ++c.run_generation;
  }
  set_start_appearance(false);
  set_status_text("⏸  Stopped");
  log_message("status", "Stopped");
}

void FT8DunmarrowApp::run_udp_health_check() {
  auto proxy = core_->current_listener();
  if (!proxy) return;
  const std::string engine = engine_name();
  log_message("status", "🔍 Verifying " + engine + " UDP (10s)...");
  const std::uint64_t start_count = proxy->packets_seen();
  const auto deadline = core_->clock->steady_now() + std::chrono::seconds{HEALTH_CHECK_SECONDS};
  std::thread([core = core_, start_count, deadline, engine] {
    while (core->clock->steady_now() < deadline) {
      // Whichever proxy is current: after a quick stop and start the new one's datagrams count.
      auto current = core->current_listener();
      if (current && current->packets_seen() > start_count) {
        core->post([](FT8DunmarrowApp& app) { app.on_health_check_result(true, ""); });
        return;
      }
      core->clock->sleep_for(HEALTH_POLL);
    }
    core->post([engine](FT8DunmarrowApp& app) {
      app.on_health_check_result(false, "No " + engine + " UDP packets received within 10s");
    });
  }).detach();
}

void FT8DunmarrowApp::on_health_check_result(bool success, const std::string& error) {
  const std::string engine = engine_name();
  if (success) {
    log_message("status", "✅ " + engine + " UDP confirmed");
    hide_banner();
  } else {
    log_message("error", "❌ " + engine + " UDP not working: " + error);
    show_banner("⚠ " + engine + " is not sending UDP packets to Corvath.\n  Open " + engine +
                    " → File → Settings → Reporting tab\n  Enable UDP Server: 127.0.0.1   Port: 2237",
                YELLOW, true);
  }
}

void FT8DunmarrowApp::retry_health_check() {
  hide_banner();
  run_udp_health_check();
}

void FT8DunmarrowApp::toggle_cq() {
  Core& c = *core_;
  std::shared_ptr<desktop::CQCaller> cq;
  bool is_running = false;
  {
    std::lock_guard lock(c.run_mutex);
    if (!c.cq_caller) c.cq_caller = std::make_shared<desktop::CQCaller>(c.sink(), c.desktop, c.clock);
    cq = c.cq_caller;
    is_running = c.running;
  }
  const std::string engine = engine_name();
  if (!cq->running()) {
    if (!is_running) {
      show_box(c.options, this, MessageKind::warning, "Corvath not started",
               "Press ▶ START first so Corvath is proxying " + engine +
                   " traffic.\n\nCQ calling coordinates with the running engine — it doesn't make sense to call CQ "
                   "without the rest of Corvath being active.");
      return;
    }
    if (!c.desktop->HAS_UIA) {
      const desktop::SetupBox box = desktop::cq_unavailable_box(*c.desktop, engine);
      show_box(c.options, this, MessageKind::error, box.title, box.body);
      return;
    }
    cq->start(settings::get_cq_idle_threshold());
    set_cq_appearance(true);
  } else {
    cq->stop();
    set_cq_appearance(false);
  }
}

void FT8DunmarrowApp::on_settings_saved(bool udp_changed) { on_settings_saved(config_value(load_config()), udp_changed); }

void FT8DunmarrowApp::on_settings_saved(const commander::YamlValue& new_cfg, bool udp_changed) {
  Core& c = *core_;
  // A key entered again, or QRZ switched back on, frees the contacts held back for it.
  c.qrz_submitter->settings_changed();
  c.wavelog_submitter->settings_changed();
  c.set_config(make_config(new_cfg));
  {
    std::lock_guard lock(c.identity_mutex);
    c.user_comment = settings::get_user_comment();
  }
  refresh_operator_label();
  log_message("status", "⚙ Settings saved");
  if (c.web) c.web->apply_settings(*this);
  if (running()) {
    log_message("status", "♻ Applying new settings — restarting engine...");
    stop_run();
    // The new start comes 600 ms later on this thread; the wait goes through the clock. Closing
    // the window, or a START or STOP meanwhile, begins another run number and so cancels it.
    const std::uint64_t stopped_run = c.run_generation.load();
    std::thread([core = core_, stopped_run] {
      core->clock->sleep_for(RESTART_DELAY);
      core->post([stopped_run](FT8DunmarrowApp& app) {
        if (app.core_->run_generation.load() == stopped_run) app.start_run();
      });
    }).detach();
  } else if (udp_changed) {
    log_message("status", "⚙ New UDP settings will be used next time you click Start: " + settings::get_udp_address() +
                              ":" + std::to_string(settings::get_udp_port()));
  }
}

// ====================================================================== settings window

ui::SettingsWindow* FT8DunmarrowApp::open_settings() {
  Core& c = *core_;
  // The file may have been changed by hand or by FT8Commander since it was last read.
  c.set_config(load_config());
  ui::SettingsHost h;
  h.config = [core = core_] {
    std::lock_guard lock(core->identity_mutex);
    return config_value(core->cfg);
  };
  h.engine_name = [core = core_] { return core->engine_name(); };
  h.log_message = c.sink();
  h.qrz_submitter = c.qrz_submitter;
  h.wavelog_submitter = c.wavelog_submitter;
  h.check_for_updates = [core = core_](ui::SettingsHost::UpdateFound found, ui::SettingsHost::NoUpdate none) {
    // The operator asked: the answer is what the feed says, also for a release whose banner was
    // dismissed (dismissing only quiets the banner at launch).
    UpdateCheckConfig uc = update_check_config(*core);
    uc.dismissed_version = nullptr;
    check_for_updates(std::move(uc), std::move(found), std::move(none), 0.0);
  };
  h.version = std::string(VERSION);
  h.has_uia = c.desktop->HAS_UIA;
  h.automation_unavailable_box = [desk = c.desktop](const std::string& engine) {
    return desktop::diagnostic_unavailable_box(*desk, engine);
  };
  h.start_diagnostic = [core = core_](std::string engine, std::function<void(const desktop::DiagnosticResult&)> done) {
    desktop::start_wsjtx_diagnostic(core->paths().USER_DATA_DIR / "wsjtx_uia_tree.txt", std::move(engine),
                                    std::string(VERSION), std::move(done), core->desktop, core->clock);
  };
  h.open_url = c.options.open_url;
  h.open_file = c.options.open_file;
  h.ft8commander_port = c.options.ft8commander_port;
  h.boxes = c.options.message_box;
  return ui::open_settings_window(this, std::move(h), [this](const commander::YamlValue& cfg, bool udp_changed) {
    on_settings_saved(cfg, udp_changed);
  });
}

// ====================================================================== update banner

void FT8DunmarrowApp::show_update_banner(const std::string& version, const std::string& url, const std::string& notes) {
  // Safe from any thread while the window lives: the work is done on the user-interface thread.
  core_->post([version, url, notes](FT8DunmarrowApp& app) {
    app.update_version_pending_ = version;
    app.update_url_pending_ = url;
    std::string text = "⬆ Corvath Lumora v" + version + " is available (you're on v" + std::string(VERSION) + ")";
    if (!notes.empty()) text += " — " + notes;
    app.update_label_->setText(qs(text));
    app.btn_download_->show();
    app.btn_dismiss_->show();
    app.place_banner(app.update_banner_);
    app.log_message("status", "⬆ Update available: v" + version + " — see Lumora");
  });
}

void FT8DunmarrowApp::hide_update_banner() {
  if (!update_banner_) return;
  root_layout_->removeWidget(update_banner_);
  update_banner_->hide();
}

void FT8DunmarrowApp::download_update() {
  std::string url = update_url_pending_.value_or("");
  if (url.empty()) url = core_->endpoints.update_download_url();
  // Only a web address reaches the browser.
  if (is_web_url(url)) {
    if (core_->options.open_url) core_->options.open_url(url);
    else QDesktopServices::openUrl(QUrl(qs(url)));
  }
  hide_update_banner();
}

void FT8DunmarrowApp::dismiss_update() {
  if (update_version_pending_) {
    settings::set_dismissed_update(*update_version_pending_);
    log_message("status", "⬆ Update v" + *update_version_pending_ +
                              " dismissed (will not show again unless a newer version appears)");
  }
  hide_update_banner();
}

// ====================================================================== closing

void FT8DunmarrowApp::closing_steps(bool interactive) {
  if (closed_steps_done_) return;
  closed_steps_done_ = true;
  if (core_->web) core_->web->stop();
  if (core_->wsjtx_monitor) core_->wsjtx_monitor->stop();
  stop_run();
  finish_reports(interactive);
}

void FT8DunmarrowApp::finish_reports(bool interactive) {
  reporting::ReportQueue& q = *core_->reports;
  const auto deadline = std::chrono::steady_clock::now() + core_->options.close_wait;
  std::size_t shown = 0;
  for (;;) {
    const std::size_t n = q.outstanding();
    if (n == 0 || std::chrono::steady_clock::now() >= deadline) break;
    if (interactive) {
      if (n != shown) {
        shown = n;
        set_status_text("⏳ Finishing " + std::to_string(n) + " contact report(s) before closing...");
      }
      // The window keeps painting (and the reports' feed lines keep coming) while it waits.
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    q.wait_idle(std::min<std::chrono::milliseconds>(std::chrono::milliseconds{50},
                                                    std::chrono::duration_cast<std::chrono::milliseconds>(left)));
  }
  // Where the abandoned contacts go: the queue of each service they would have been sent to (the
  // same rules as a finished report), so the line names every queue that keeps them and no other.
  const bool to_qrz =
      settings::get_qrz_submit_enabled() && settings::get_qrz_key_state() != settings::QrzKeyState::none;
  const bool to_wavelog = core_->wavelog_submitter && settings::get_wavelog_enabled() &&
                          settings::get_wavelog_key_state() != settings::QrzKeyState::none &&
                          !settings::get_wavelog_url().empty();
  const std::size_t kept = q.close();
  if (kept > 0) {
    std::string where;
    if (to_qrz && to_wavelog)
      where = "; kept in the QRZ queue and in the Wavelog/Cloudlog queue for the next session";
    else if (to_qrz)
      where = "; kept in the QRZ queue for the next session";
    else if (to_wavelog)
      where = "; kept in the Wavelog/Cloudlog queue for the next session";
    log_message("warning",
                "⚠ Closing: " + std::to_string(kept) + " contact report(s) not finished in time" + where);
  }
}

void FT8DunmarrowApp::on_close() {
  closing_steps(true);
  if (!closing_) {
    closing_ = true;
    close();
  }
}

void FT8DunmarrowApp::closeEvent(QCloseEvent* event) {
  closing_ = true;
  closing_steps(true);
  event->accept();
  emit closed();
}

}  // namespace corvath::app
