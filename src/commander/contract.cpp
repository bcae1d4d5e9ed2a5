#include "commander/contract.hpp"

#include <algorithm>

namespace corvath::commander {

namespace {

std::map<std::string, std::regex, std::less<>> compile_log_patterns() {
  std::map<std::string, std::regex, std::less<>> out;
  for (const LogPatternText& p : LOG_PATTERN_TEXTS) out.emplace(std::string(p.key), std::regex(std::string(p.pattern)));
  return out;
}

}  // namespace

const std::map<std::string, std::regex, std::less<>> LOG_PATTERNS = compile_log_patterns();

// The patterns the program matches with are compiled on first use, so callers running during
// static initialisation are safe too, and never destroyed: FT8Commander's output reader is a
// detached thread that may still be matching a line while the program exits.
const std::regex* log_pattern(std::string_view key) {
  static const auto* patterns = new const std::map<std::string, std::regex, std::less<>>(compile_log_patterns());
  const auto it = patterns->find(key);
  return it == patterns->end() ? nullptr : &it->second;
}

const std::regex& line_prefix_pattern() {
  static const auto* re = new const std::regex(std::string(LINE_PREFIX_PATTERN_TEXT));
  return *re;
}

std::string_view matched_part(std::string_view line) {
  if (line.size() <= MATCHED_LINE_BYTES) return line;
  std::size_t end = MATCHED_LINE_BYTES;
  // Back off continuation bytes (10xxxxxx) so the cut never splits a character.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80; ++i) --end;
  return line.substr(0, end);
}

std::string_view strip_line_prefix(std::string_view line) {
  const std::string_view head = matched_part(line);
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(head.begin(), head.end(), m, line_prefix_pattern()))
    return line.substr(static_cast<std::size_t>(m.length(0)));
  return line;
}

bool is_routine_line(std::string_view line) {
  const auto same_letter = [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  };
  for (std::string_view marker : ROUTINE_MARKERS)
    if (std::search(line.begin(), line.end(), marker.begin(), marker.end(), same_letter) != line.end()) return true;
  return false;
}

}  // namespace corvath::commander
