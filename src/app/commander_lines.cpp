#include "app/commander_lines.hpp"

#include <regex>

#include "commander/contract.hpp"

namespace corvath::app {

std::string strip_commander_prefix(std::string_view line) { return std::string(commander::strip_line_prefix(line)); }

CommanderLine classify_commander_line(std::string_view line_view, std::string_view engine) {
  namespace keys = commander::log_keys;
  const std::string line(line_view);
  CommanderLine out;
  out.tag = "raw";
  if (commander::is_routine_line(line)) {
    out.dropped = true;
    return out;
  }
  const std::string text = strip_commander_prefix(line);
  const auto head_end = line.cbegin() + static_cast<std::ptrdiff_t>(commander::matched_part(line).size());
  auto search = [&](std::string_view key, std::smatch& m) {
    const std::regex* re = commander::log_pattern(key);
    return re && std::regex_search(line.cbegin(), head_end, m, *re);
  };

  std::smatch m;
  if (search(keys::CALLING, m)) {
    out.tag = "calling";
    out.display = "📡 Calling: " + m[1].str() + " (" + m[2].str() + ") from " + m[3].str() + " SNR:" + m[4].str() + "dB";
    out.status = "📡  Calling " + m[1].str();
  } else if (search(keys::LOGGED, m)) {
    out.tag = "logged";
    out.display = "✅ LOGGED (engine): " + m[1].str() + "  Grid:" + m[2].str() + "  " + m[3].str();
    out.logged = LoggedCall{m[1].str(), m[2].str(), m[3].str()};
  } else if (search(keys::STOP_TX, m)) {
    out.tag = "warning";
    out.display = "⏹ Stop TX: " + m[1].str() + " replied to " + m[2].str();
  } else if (search(keys::RUNNING, m)) {
    out.tag = "status";
    out.display = "🚀 Listening for " + std::string(engine) + " — ready to make contacts";
    out.status = "🚀  Listening for " + std::string(engine);
  } else if (search(keys::ERROR, m)) {
    out.tag = "error";
    out.display = "❌ " + text;
  } else if (search(keys::WARNING, m)) {
    out.tag = "warning";
    out.display = "⚠ " + text;
  } else {
    out.display = text;
  }
  return out;
}

}  // namespace corvath::app
