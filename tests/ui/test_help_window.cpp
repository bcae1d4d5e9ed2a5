// The help window: its fixed text line by line, its frame, and how it behaves next to the main
// window (non-modal, several at once, closed with the main window).

#include <gtest/gtest.h>

#include "support/qt_environment.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextBlock>
#include <QTextLayout>
#include <QWindow>
#include <memory>

#include "ui/help_window.hpp"

namespace {

using corvath::ui::HelpWindow;


class HelpWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = std::make_unique<QWidget>();
    main_->resize(880, 700);
    main_->show();
  }
  void TearDown() override {
    main_.reset();
    QApplication::processEvents();
  }
  std::unique_ptr<QWidget> main_;
};

QString rule_of_39() {
  QString s;
  for (int i = 0; i < 39; ++i) s.append(QChar(0x2501));
  return s;
}

TEST(HelpText, LinesAreTheFixedTextWithoutLeadingAndTrailingEmptyLine) {
  const QStringList stored = HelpWindow::help_text().split('\n');
  ASSERT_GE(stored.size(), 3);
  EXPECT_TRUE(stored.front().isEmpty());
  EXPECT_TRUE(stored.back().isEmpty());

  const QStringList lines = HelpWindow::display_lines();
  ASSERT_EQ(lines.size(), 38);
  // Line numbers as the operator sees them, 1-based.
  const std::vector<std::pair<int, QString>> expected = {
      {1, "CORVATH LUMORA BY FARNSBY"},
      {4, "Corvath Lumora is a self-contained FT8 automation tool."},
      {5, QString::fromUtf8("Everything you need is included \u2014 just install and go.")},
      {8, "WHAT IT DOES"},
      {11, QString::fromUtf8("  \u2022 Automatically calls stations via WSJT-X or JTDX")},
      {12, QString::fromUtf8("  \u2022 Auto-clicks the Log QSO popup")},
      {13, QString::fromUtf8("  \u2022 Submits every contact to Farnsby")},
      {14, QString::fromUtf8("  \u2022 No configuration required \u2014 reads your callsign")},
      {15, "    and grid automatically from WSJT-X / JTDX"},
      {18, "WSJT-X / JTDX SETUP (one-time)"},
      {21, QString::fromUtf8("  Open WSJT-X or JTDX \u2192 File \u2192 Settings \u2192 Reporting tab")},
      {22, "  UDP Server:  127.0.0.1   Port:  2237"},
      {25, "HOW TO USE"},
      {28, "  1. Start WSJT-X or JTDX"},
      {29, "  2. Open Corvath Lumora"},
      {30, QString::fromUtf8("  3. Click \u25B6 START")},
      {31, "  4. Watch contacts roll in"},
      {34, "SUPPORT"},
  };
  for (const auto& [n, text] : expected) EXPECT_EQ(lines[n - 1], text) << "line " << n;
  for (int n : {2, 9, 19, 26, 35}) EXPECT_EQ(lines[n - 1], rule_of_39()) << "line " << n;
  for (int n : {3, 6, 7, 10, 16, 17, 20, 23, 24, 27, 32, 33, 36})
    EXPECT_TRUE(lines[n - 1].isEmpty()) << "line " << n;

  // The support lines: indented by two blanks, a web address and a mail address.
  EXPECT_TRUE(lines[36].startsWith("  ")) << lines[36].toStdString();
  EXPECT_TRUE(lines[37].startsWith("  ")) << lines[37].toStdString();
  EXPECT_TRUE(lines[36].contains("https://")) << lines[36].toStdString();
  EXPECT_TRUE(lines[37].contains('@')) << lines[37].toStdString();
}

TEST_F(HelpWindowTest, FrameTitleAndTextArea) {
  QPointer<HelpWindow> w = corvath::ui::show_help_window(main_.get());
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(w->isWindow());
  EXPECT_EQ(w->windowTitle(), QString::fromUtf8("Help \u2014 Corvath Lumora"));
  EXPECT_EQ(w->size(), QSize(540, 600));
  EXPECT_LT(w->minimumWidth(), 540);  // resizable both ways
  EXPECT_GT(w->maximumWidth(), 540);
  EXPECT_LT(w->minimumHeight(), 600);
  EXPECT_GT(w->maximumHeight(), 600);

  QLabel* title = w->title_label();
  EXPECT_EQ(title->text(), "?  Help");
  EXPECT_EQ(title->font().pointSize(), 16);
  EXPECT_TRUE(title->font().bold());
  EXPECT_TRUE(title->font().families().contains("Consolas"));
  EXPECT_EQ(title->palette().color(QPalette::WindowText), QColor(HelpWindow::ACCENT));

  QPlainTextEdit* text = w->text_area();
  EXPECT_TRUE(text->isReadOnly());
  EXPECT_EQ(text->font().pointSize(), 9);
  EXPECT_TRUE(text->font().families().contains("Consolas"));
  EXPECT_EQ(text->palette().color(QPalette::Text), QColor(HelpWindow::TEXT));
  EXPECT_EQ(text->palette().color(QPalette::Base), QColor(HelpWindow::TEXT_BG));
  EXPECT_EQ(text->frameShape(), QFrame::NoFrame);
  EXPECT_EQ(text->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(text->wordWrapMode(), QTextOption::WordWrap);

  // Shown without the empty first line: the heading opens the text.
  EXPECT_EQ(text->document()->firstBlock().text(), "CORVATH LUMORA BY FARNSBY");
  EXPECT_EQ(text->toPlainText(), HelpWindow::display_lines().join('\n'));
  EXPECT_EQ(text->document()->blockCount(), 38);
}

TEST_F(HelpWindowTest, TypingPastingAndDeletingChangeNothing) {
  HelpWindow* w = corvath::ui::show_help_window(main_.get());
  QPlainTextEdit* text = w->text_area();
  const QString before = text->toPlainText();
  text->setFocus();
  text->moveCursor(QTextCursor::End);
  const std::vector<std::pair<int, QString>> keys = {
      {Qt::Key_A, "a"}, {Qt::Key_Return, "\r"}, {Qt::Key_Backspace, ""}, {Qt::Key_Delete, ""}};
  for (const auto& [key, chars] : keys) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, chars);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, chars);
    QApplication::sendEvent(text->viewport(), &press);
    QApplication::sendEvent(text, &press);
    QApplication::sendEvent(text, &release);
  }
  text->selectAll();
  text->cut();
  text->paste();
  QApplication::processEvents();
  EXPECT_EQ(text->toPlainText(), before);
}

TEST_F(HelpWindowTest, NarrowWindowWrapsLongLinesAtWordBoundaries) {
  HelpWindow* w = corvath::ui::show_help_window(main_.get());
  w->resize(220, 600);
  QApplication::processEvents();
  QPlainTextEdit* text = w->text_area();
  QTextBlock block = text->document()->findBlockByNumber(13);  // the longest bullet line
  ASSERT_TRUE(block.isValid());
  ASSERT_TRUE(block.text().startsWith(QString::fromUtf8("  \u2022 No configuration")));
  QTextLayout* layout = block.layout();
  ASSERT_NE(layout, nullptr);
  ASSERT_GT(layout->lineCount(), 1) << "the line was not wrapped";
  for (int i = 1; i < layout->lineCount(); ++i) {
    const int start = layout->lineAt(i).textStart();
    EXPECT_EQ(block.text().at(start - 1), QChar(' ')) << "line " << i << " cut inside a word";
  }
  // No text is lost to the wrap.
  EXPECT_EQ(text->toPlainText(), HelpWindow::display_lines().join('\n'));
}

TEST_F(HelpWindowTest, SeveralIndependentNonModalWindowsClosedWithTheMainWindow) {
  QPointer<HelpWindow> first = corvath::ui::show_help_window(main_.get());
  QPointer<HelpWindow> second = corvath::ui::show_help_window(main_.get());
  QApplication::processEvents();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.data(), second.data());
  EXPECT_TRUE(first->isVisible() && second->isVisible());

  // No input grab: the main window stays usable.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(first->windowModality(), Qt::NonModal);
  EXPECT_TRUE(main_->isEnabled());

  // Kept above the main window.
  ASSERT_NE(first->windowHandle(), nullptr);
  EXPECT_EQ(first->windowHandle()->transientParent(), main_->windowHandle());

  // Closing one leaves the other.
  first->close();
  QApplication::processEvents();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(first);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->isVisible());

  // Closing the main window takes the rest with it.
  main_.reset();
  EXPECT_FALSE(second);
}

}  // namespace
