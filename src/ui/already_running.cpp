#include "ui/already_running.hpp"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/station.hpp"

namespace corvath::ui {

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

int tell_already_running(const app::InstanceLock& lock, int argc, char** argv) {
  const std::string text = lock.refusal_text();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (!display_possible()) return 1;
  QApplication qt(argc, argv);
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return 1;
  QMessageBox::warning(nullptr, QString::fromUtf8(app::APP_NAME.data(), static_cast<qsizetype>(app::APP_NAME.size())),
                       QString::fromStdString(text));
  return 1;
}

}  // namespace corvath::ui
