#pragma once
// What the application relies on in FT8Commander, the outside auto-answer engine: its UDP port,
// which client ids it accepts, and the lines it prints. Everything else about it is its own
// business.

#include <array>
#include <cstddef>
#include <map>
#include <regex>
#include <string>
#include <string_view>

namespace corvath::commander {

// FT8Commander listens for the relayed WSJT-X protocol on this address and port.
inline constexpr std::string_view FT8CMD_HOST = "127.0.0.1";
inline constexpr int FT8CMD_UDP_PORT = 2238;

// FT8Commander accepts only datagrams whose client id begins with this.
inline constexpr std::string_view ACCEPTED_ID_PREFIX = "WSJT";
// True when FT8Commander takes `client_id` as it is: it begins with "WSJT", case ignored. Ids that
// fail this are presented to FT8Commander as "WSJT-X" by the relay.
constexpr bool is_accepted_client_id(std::string_view client_id) {
  if (client_id.size() < ACCEPTED_ID_PREFIX.size()) return false;
  for (std::size_t i = 0; i < ACCEPTED_ID_PREFIX.size(); ++i) {
    char c = client_id[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != ACCEPTED_ID_PREFIX[i]) return false;
  }
  return true;
}
// The id FT8Commander is shown in place of an engine id it would not accept.
inline constexpr std::string_view TRANSLATED_CLIENT_ID = "WSJT-X";

// The time stamp and logger prefix that may lead each printed line, e.g.
// "12:00:15 - ft8ctrl   42:MainThread - ".
inline constexpr std::string_view LINE_PREFIX_PATTERN_TEXT = R"(^\d{2}:\d{2}:\d{2} - \w+\s+\d+:\S+\s+-\s+)";
const std::regex& line_prefix_pattern();
// The line without that prefix (the whole line when it has none).
std::string_view strip_line_prefix(std::string_view line);

// The patterns here are matched on a line's first MATCHED_LINE_BYTES bytes only. The standard
// library's regex engine recurses once for every character a repetition takes in, so a single
// very long line (a dump, binary noise) would otherwise overflow the reading thread's stack and
// end the program: about 4,000 characters already fill a 1 MB stack in an optimised build, and
// fewer in a sanitizer build. FT8Commander's own lines are well under two hundred characters.
inline constexpr std::size_t MATCHED_LINE_BYTES = 512;
// The part of `line` the patterns see: all of it, or its first MATCHED_LINE_BYTES bytes cut back
// to a whole UTF-8 character.
std::string_view matched_part(std::string_view line);

// Keys of LOG_PATTERNS.
namespace log_keys {
inline constexpr std::string_view CALLING = "calling";  // groups: callsign, detail, origin, SNR (dB)
inline constexpr std::string_view LOGGED = "logged";    // groups: callsign, grid, mode
inline constexpr std::string_view STOP_TX = "stop_tx";  // groups: callsign, replying to
inline constexpr std::string_view RUNNING = "running";
inline constexpr std::string_view ERROR = "error";
inline constexpr std::string_view WARNING = "warning";
}  // namespace log_keys

struct LogPatternText {
  std::string_view key;
  std::string_view pattern;  // ECMAScript syntax, searched anywhere in the line
};
inline constexpr std::array<LogPatternText, 6> LOG_PATTERN_TEXTS = {{
    {log_keys::CALLING, R"(Calling: (\S+) \(([^)]+)\), From: ([^,]+), SNR: ([+-]?\d+))"},
    {log_keys::LOGGED, R"(\*\* Logged call: (\S+), Grid: (\S*), Mode: (\S+))"},
    {log_keys::STOP_TX, R"(Stop Transmit: (\S+) Replying to (\S+))"},
    {log_keys::RUNNING, R"(ft8ctl running)"},
    {log_keys::ERROR, R"(ERROR|CRITICAL)"},
    {log_keys::WARNING, R"(WARNING)"},
}};

// The compiled patterns by key; match with std::regex_search.
extern const std::map<std::string, std::regex, std::less<>> LOG_PATTERNS;
// The compiled pattern of `key` (one of log_keys); nullptr for an unknown key.
const std::regex* log_pattern(std::string_view key);

// Lines that carry one of these, in any letter case, are FT8Commander's routine start-up chatter.
// Its releases differ in spelling: older ones print "Datebase Insert thread", the current one
// "Database Insert thread started" and "Blacklist: 2 callsigns blacklisted.".
inline constexpr std::array<std::string_view, 7> ROUTINE_MARKERS = {
    "BlackList:", "Call selector:", "Datebase Insert thread", "Database Insert thread", "Purge thread started",
    "Using DXCC cache", "Database:"};
bool is_routine_line(std::string_view line);

// FT8Commander's files, its contact table and the status of a logged contact there.
inline constexpr std::string_view FT8CTRL_SCRIPT = "ft8ctrl.py";
inline constexpr std::string_view FT8CTRL_CONFIG = "ft8ctrl.yaml";
inline constexpr std::string_view CONTACT_TABLE = "cqcalls";
inline constexpr int CONTACT_STATUS_LOGGED = 2;

}  // namespace corvath::commander
