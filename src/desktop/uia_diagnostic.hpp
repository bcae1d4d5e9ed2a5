#pragma once
// The engine UI diagnostic: the main window's automation tree (to depth 6) written as a text file
// the operator can send to support.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/desktop_backend.hpp"
#include "platform/clock.hpp"

namespace corvath::desktop {

struct DiagnosticResult {
  bool ok = false;
  int count = 0;     // rows written, ERROR and EXCEPTION rows included
  std::string info;  // the file's full path on success, else the failure's text
};

inline constexpr int DIAGNOSTIC_MAX_DEPTH = 6;

// Walks the tree and replaces `file` (UTF-8, the platform's line breaks, none after the last line),
// creating its folder when missing. Initialises COM for the calling thread. `engine` is the detected
// engine's name, `version` the application's version. Writes nothing without UI Automation (the
// caller tells the operator instead). Never throws.
DiagnosticResult write_wsjtx_diagnostic(const std::filesystem::path& file, std::string_view engine,
                                        std::string_view version, DesktopBackendPtr backend = desktop_backend(),
                                        platform::ClockPtr clock = platform::system_clock());

// Runs write_wsjtx_diagnostic on a background thread of its own and hands the result to `on_done`
// on that thread (the settings window posts it on to the UI thread). `engine` is taken now.
void start_wsjtx_diagnostic(std::filesystem::path file, std::string engine, std::string version,
                            std::function<void(const DiagnosticResult&)> on_done,
                            DesktopBackendPtr backend = desktop_backend(),
                            platform::ClockPtr clock = platform::system_clock());

// "2025-01-02T03:04:05.678901+00:00"; the fraction is left out when the microseconds are 0.
std::string iso_utc_timestamp(platform::Clock::wall_time t);

}  // namespace corvath::desktop
