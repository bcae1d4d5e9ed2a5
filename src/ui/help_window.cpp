#include "ui/help_window.hpp"

#include "ui/ui_style.hpp"

#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextOption>
#include <QVBoxLayout>

namespace corvath::ui {

namespace {

QString rule() { return QString(39, QChar(0x2501)); }

}  // namespace

QString HelpWindow::help_text() {
  const QString bullet = QString(QChar(0x2022));
  const QString arrow = QString(QChar(0x2192));
  const QString em_dash = QString(QChar(0x2014));
  const QString play = QString(QChar(0x25B6));
  const QStringList lines = {
      "",
      "CORVATH LUMORA BY FARNSBY",
      rule(),
      "",
      "Corvath Lumora is a self-contained FT8 automation tool.",
      "Everything you need is included " + em_dash + " just install and go.",
      "",
      "",
      "WHAT IT DOES",
      rule(),
      "",
      "  " + bullet + " Automatically calls stations via WSJT-X or JTDX",
      "  " + bullet + " Auto-clicks the Log QSO popup",
      "  " + bullet + " Submits every contact to Farnsby",
      "  " + bullet + " No configuration required " + em_dash + " reads your callsign",
      "    and grid automatically from WSJT-X / JTDX",
      "",
      "",
      "WSJT-X / JTDX SETUP (one-time)",
      rule(),
      "",
      "  Open WSJT-X or JTDX " + arrow + " File " + arrow + " Settings " + arrow + " Reporting tab",
      // The defaults of the listening address and port, on purpose not the current settings: this
      // is the setting a new operator makes once.
      "  UDP Server:  127.0.0.1   Port:  2237",
      "",
      "",
      "HOW TO USE",
      rule(),
      "",
      "  1. Start WSJT-X or JTDX",
      "  2. Open Corvath Lumora",
      "  3. Click " + play + " START",
      "  4. Watch contacts roll in",
      "",
      "",
      "SUPPORT",
      rule(),
      "",
      QString("  Website:  ") + SUPPORT_WEBSITE,
      QString("  Email:    ") + SUPPORT_EMAIL,
      "",
  };
  return lines.join('\n');
}

QStringList HelpWindow::display_lines() {
  QStringList lines = help_text().split('\n');
  if (!lines.isEmpty() && lines.front().isEmpty()) lines.removeFirst();
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
  return lines;
}

HelpWindow::HelpWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  // Owned by the main window (closed with it) and kept above it; not modal, so the main window
  // stays usable while help is open.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowModality(Qt::NonModal);
  setWindowTitle(QString("Help ") + QChar(0x2014) + " Corvath Lumora");
  resize(540, 600);
  setObjectName("HelpWindow");
  setAutoFillBackground(true);
  setStyleSheet(QString("#HelpWindow { background-color: %1; }").arg(BG));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  title_ = new QLabel("?  Help", this);
  title_->setObjectName("HelpTitle");
  title_->setFont(consolas(16, true));
  title_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  title_->setStyleSheet(QString("color: %1; background-color: %2;").arg(ACCENT, BG));
  auto* title_row = new QVBoxLayout;
  title_row->setContentsMargins(20, 16, 20, 12);
  title_row->addWidget(title_);
  layout->addLayout(title_row);

  text_ = new QPlainTextEdit(this);
  text_->setObjectName("HelpText");
  text_->setAccessibleName("Help text");
  text_->setFont(consolas(9));
  text_->setFrameShape(QFrame::NoFrame);
  text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  text_->setWordWrapMode(QTextOption::WordWrap);
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The scrollbar is kept dark too: a light system scrollbar glares beside the dark text.
  text_->setStyleSheet(QString("QPlainTextEdit { color: %1; background-color: %2; border: none;"
                               " padding: 12px 16px 12px 16px; }"
                               "QScrollBar:vertical { background: %2; width: 10px; margin: 0; }"
                               "QScrollBar::handle:vertical { background: #1a2e45; min-height: 24px;"
                               " border-radius: 4px; }"
                               "QScrollBar::handle:vertical:hover { background: #253d5a; }"
                               "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                               "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
                           .arg(TEXT, TEXT_BG));
  text_->setPlainText(display_lines().join('\n'));
  text_->setReadOnly(true);
  text_->moveCursor(QTextCursor::Start);
  auto* text_row = new QVBoxLayout;
  text_row->setContentsMargins(20, 0, 20, 16);
  text_row->addWidget(text_, 1);
  layout->addLayout(text_row, 1);

  show();
}

void HelpWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

HelpWindow* show_help_window(QWidget* parent) { return new HelpWindow(parent); }

}  // namespace corvath::ui
