// Corvath Lumora's entry point. The program reads no command line: service addresses, the install
// folder and the clock are the defaults.
#include <QApplication>

#include <cstdio>
#include <string>
#include <utility>

#include "app/already_running.hpp"
#include "app/ft8dunmarrow_app.hpp"
#include "app/instance_lock.hpp"
#include "platform/user_paths.hpp"

int main(int argc, char** argv) {
  // Before anything reads or writes the user data folder: a second copy touches none of it.
  const auto lock = corvath::app::InstanceLock::acquire(corvath::platform::user_data_dir());
  if (lock.outcome() == corvath::app::InstanceLock::Outcome::already_running)
    return corvath::app::tell_already_running(lock, argc, argv);
  corvath::app::AppOptions options;
  options.holds_instance_lock = lock.outcome() == corvath::app::InstanceLock::Outcome::acquired;
  if (!options.holds_instance_lock) {
    const std::string line = corvath::app::lock_failure_text(lock);
    std::fprintf(stderr, "%s\n", line.c_str());
    options.startup_warnings.push_back(line);
  }

  QApplication qt(argc, argv);
  corvath::app::FT8DunmarrowApp app{std::move(options)};
  // Closing the main window ends the program, whatever other window is still open.
  QObject::connect(&app, &corvath::app::FT8DunmarrowApp::closed, &qt, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  app.show();
  return QApplication::exec();
}
