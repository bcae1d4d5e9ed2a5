#pragma once
// The help window: a fixed, read-only text about what the program does, the one-time setting the
// FT8 program needs, how to start, and where to get support. Every press of the main window's help
// button opens another independent window; closing the main window closes them all.

#include <QString>
#include <QStringList>
#include <QWidget>

class QKeyEvent;
class QLabel;
class QPlainTextEdit;

namespace corvath::ui {

class HelpWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* BG = "#0d1b2a";
  static constexpr const char* ACCENT = "#7ec8f7";
  static constexpr const char* TEXT = "#e0f0ff";
  static constexpr const char* TEXT_BG = "#060f1a";

  // The maker's web log site (the same reserved name the web log client uses until the real
  // address is known) and its support address.
  static constexpr const char* SUPPORT_WEBSITE = "https://farnsby.example";
  static constexpr const char* SUPPORT_EMAIL = "support@farnsby.example";

  // The whole help text as stored: its first and last lines are empty and are not shown.
  static QString help_text();
  // The lines as shown (help_text without its leading and trailing empty line).
  static QStringList display_lines();

  // Builds the window, owned by and kept above `parent` (which may be null in tests), and shows it.
  // The window deletes itself when closed.
  explicit HelpWindow(QWidget* parent);

  QLabel* title_label() const { return title_; }
  QPlainTextEdit* text_area() const { return text_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;  // Escape closes the window

 private:
  QLabel* title_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
};

// What the main window's help button calls: opens a new help window above `parent` and returns it
// (the window owns itself; the pointer is only for callers that want to look at it).
HelpWindow* show_help_window(QWidget* parent);

}  // namespace corvath::ui
