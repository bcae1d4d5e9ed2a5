#include "ui/main_window.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "desktop/desktop_backend.hpp"
#include "desktop/desktop_setup.hpp"
#include "desktop/uia_diagnostic.hpp"
#include "ui/main_window_style.hpp"
#include "ui/settings/settings_window.hpp"

namespace corvath::ui {

using app::ACCENT;
using app::GREEN;
using app::MUTED;
using app::PANEL;
using app::RED;
using app::TEXT;

using namespace main_window_style;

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
