#pragma once
// What the feed makes of one line printed by FT8Commander: dropped (routine), or a display text
// with its tag, possibly a new status line, and for a logged-call line the contact it names.

#include <optional>
#include <string>
#include <string_view>

namespace corvath::app {

struct LoggedCall {
  std::string callsign;
  std::string grid;  // may be empty
  std::string mode;
};

struct CommanderLine {
  bool dropped = false;                // a routine line: nothing is written
  std::string tag;                     // feed tag
  std::string display;                 // feed text
  std::optional<std::string> status;   // new status line, when the line sets one
  std::optional<LoggedCall> logged;    // a logged-call line
};

// The line with FT8Commander's time/module prefix removed once from its start.
std::string strip_commander_prefix(std::string_view line);

// Classifies one raw line; `engine` names the operator's FT8 program in the "running" line.
CommanderLine classify_commander_line(std::string_view line, std::string_view engine);

}  // namespace corvath::app
