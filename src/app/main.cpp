// Corvath Lumora's entry point. The program reads no command line: service addresses, the install
// folder and the clock are the defaults.
#include <QApplication>

#include "app/ft8dunmarrow_app.hpp"

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  corvath::app::FT8DunmarrowApp app{corvath::app::AppOptions{}};
  // Closing the main window ends the program, whatever other window is still open.
  QObject::connect(&app, &corvath::app::FT8DunmarrowApp::closed, &qt, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  app.show();
  return QApplication::exec();
}
