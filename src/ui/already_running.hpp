#pragma once
// How a second copy of the program tells the operator that the first one holds the user data
// folder: always one line on standard error, and a message box as well when there is a display
// to show it on (not on Qt's offscreen or minimal platforms, where nobody could press OK).

#include "app/instance_lock.hpp"

namespace corvath::ui {

// Says it; returns the exit status for the second copy (non-zero).
int tell_already_running(const app::InstanceLock& lock, int argc, char** argv);

}  // namespace corvath::ui
