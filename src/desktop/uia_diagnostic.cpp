#include "desktop/uia_diagnostic.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/text.hpp"
#include "desktop/uia_tree_walk.hpp"
#include "platform/user_paths.hpp"

namespace corvath::desktop {

namespace {

std::string pad_right(std::string s, std::size_t width) {
  const std::size_t len = platform::utf8_length(s);
  if (len < width) s.append(width - len, ' ');
  return s;
}

std::string format_row(const TreeRow& row) {
  char depth[16];
  std::snprintf(depth, sizeof depth, "%2d", row.depth);
  std::string line = depth;
  line += ' ';
  line.append(static_cast<std::size_t>(row.depth > 0 ? row.depth : 0) * 2, ' ');
  line += "| ";
  line += pad_right(row.control_type, 14);
  line += " | ";
  line += pad_right(platform::utf8_cut(row.name.empty() ? "<no name>" : row.name, 50), 50);
  line += " | ";
  line += row.automation_id.empty() ? "<no id>" : row.automation_id;
  return line;
}

std::string_view line_break() {
#ifdef _WIN32
  return "\r\n";
#else
  return "\n";
#endif
}

}  // namespace

std::string iso_utc_timestamp(platform::Clock::wall_time t) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(t.time_since_epoch());
  const auto day = floor<days>(micros);
  const year_month_day ymd{sys_days{day}};
  auto rest = micros - day;
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto m = duration_cast<minutes>(rest);
  rest -= m;
  const auto s = duration_cast<seconds>(rest);
  rest -= s;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()),
                static_cast<int>(m.count()), static_cast<long long>(s.count()));
  std::string out = buf;
  if (rest.count() != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(rest.count()));
    out += buf;
  }
  out += "+00:00";
  return out;
}

DiagnosticResult write_wsjtx_diagnostic(const std::filesystem::path& file, std::string_view engine,
                                        std::string_view version, DesktopBackendPtr backend,
                                        platform::ClockPtr clock) {
  try {
    if (!backend) backend = none_backend();
    if (!clock) clock = platform::system_clock();
    if (!backend->HAS_UIA) return {false, 0, "UI Automation is not available in this build"};
    ComScope com(*backend);  // a failure shows up as an unreadable tree

    std::vector<std::string> lines;
    lines.push_back(std::string(engine) + " UIA tree diagnostic");
    lines.push_back("Generated: " + iso_utc_timestamp(clock->now()));
    lines.push_back("Corvath v" + std::string(version));
    lines.emplace_back();
    lines.emplace_back("Format: <depth> | <ControlType> | <Name> | <AutomationId>");
    std::string rule;
    for (int i = 0; i < 72; ++i) rule += "\u2500";
    lines.push_back(rule);
    int count = 0;
    UiaTreeWalk walk = walk_wsjtx_uia_tree(DIAGNOSTIC_MAX_DEPTH, backend, clock);
    while (auto row = walk.next()) {
      lines.push_back(format_row(*row));
      ++count;
    }
    lines.emplace_back();
    lines.push_back("Total controls: " + std::to_string(count));

    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) text += line_break();
      text += lines[i];
    }
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return {false, 0, "cannot write " + platform::path_to_utf8(file)};
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return {false, 0, "cannot write " + platform::path_to_utf8(file)};
    return {true, count, platform::path_to_utf8(std::filesystem::absolute(file))};
  } catch (...) {
    return {false, 0, platform::current_error_text()};
  }
}

void start_wsjtx_diagnostic(std::filesystem::path file, std::string engine, std::string version,
                            std::function<void(const DiagnosticResult&)> on_done, DesktopBackendPtr backend,
                            platform::ClockPtr clock) {
  std::thread([file = std::move(file), engine = std::move(engine), version = std::move(version),
               on_done = std::move(on_done), backend = std::move(backend), clock = std::move(clock)] {
    const DiagnosticResult result = write_wsjtx_diagnostic(file, engine, version, backend, clock);
    if (on_done) {
      try {
        on_done(result);
      } catch (...) {
      }
    }
  }).detach();
}

}  // namespace corvath::desktop
