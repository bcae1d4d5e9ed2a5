#include "app/already_running.hpp"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/ft8dunmarrow_app.hpp"

namespace corvath::app {

namespace {
// Whether Qt can be brought up at all: without a display server it aborts on Linux.
bool display_possible() {
#ifdef _WIN32
  return true;
#else
  return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
#endif
}
}  // namespace

int tell_already_running(const InstanceLock& lock, int argc, char** argv) {
  const std::string text = lock.refusal_text();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (!display_possible()) return 1;
  QApplication qt(argc, argv);
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return 1;
  QMessageBox::warning(nullptr, QString::fromUtf8(APP_NAME.data(), static_cast<qsizetype>(APP_NAME.size())),
                       QString::fromStdString(text));
  return 1;
}

}  // namespace corvath::app
