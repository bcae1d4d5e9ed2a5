// Corvath Lumora's entry point: the station and its main window, built here and connected. The
// program reads no command line: service addresses, the install folder and the clock are the
// defaults.
#include <QApplication>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "app/instance_lock.hpp"
#include "app/station.hpp"
#include "platform/user_paths.hpp"
#include "ui/already_running.hpp"
#include "ui/main_window.hpp"

int main(int argc, char** argv) {
  // Before anything reads or writes the user data folder: a second copy touches none of it.
  const auto lock = corvath::app::InstanceLock::acquire(corvath::platform::user_data_dir());
  if (lock.outcome() == corvath::app::InstanceLock::Outcome::already_running)
    return corvath::ui::tell_already_running(lock, argc, argv);
  corvath::ui::MainWindowOptions options;
  options.holds_instance_lock = lock.outcome() == corvath::app::InstanceLock::Outcome::acquired;
  if (!options.holds_instance_lock) {
    const std::string line = corvath::app::lock_failure_text(lock);
    std::fprintf(stderr, "%s\n", line.c_str());
    options.startup_warnings.push_back(line);
  }

  QApplication qt(argc, argv);
  auto station = std::make_shared<corvath::app::Station>(static_cast<const corvath::app::StationOptions&>(options));
  corvath::ui::MainWindow window{station, std::move(options)};
  // Closing the main window ends the program, whatever other window is still open.
  QObject::connect(&window, &corvath::ui::MainWindow::closed, &qt, &QCoreApplication::quit, Qt::QueuedConnection);
  window.show();
  return QApplication::exec();
}
