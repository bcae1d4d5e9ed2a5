#pragma once
// Building the contact record (reporting::ContactRecord, the one record type) reported for every
// logged contact; the pipeline fills every field, with empty text where it has nothing. Built
// from either source: the engine's QSO Logged record or FT8Commander's logged-call line plus its
// database row. Also the comment rules and FT8Commander's database lookup.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_link/message_codec.hpp"
#include "reporting/contact_record.hpp"
#include "reporting/weblog_client.hpp"

namespace corvath::app {

using sys_ms = engine_link::DateTime;

// The decoded QSO Logged message.
using LoggedInput = engine_link::LoggedRecord;

// The application's values a record falls back on, copied under one lock.
struct Identity {
  std::string my_call;
  std::string my_grid;
  std::string user_comment;
  std::int64_t tx_power = 30;  // the configured transmit power
};

// Input of the automatic comment: the keys of a QSO Logged record.
using AutoCommentInput = reporting::LoggedContact;

// FT8Commander's stored contact (table cqcalls).
struct ContactRow {
  std::string call;
  std::string grid;
  std::optional<std::int64_t> frequency;  // hertz; absent when NULL or empty
  std::optional<std::int64_t> snr;        // dB
  std::optional<std::string> time;
  std::string country;
};

// The database lookup: the newest logged (status 2) row of one callsign, read-only, at most 5 s
// of waiting for a lock. Returns the row, or nothing and a reason.
std::pair<std::optional<ContactRow>, std::optional<std::string>> query_logged_contact(
    const std::filesystem::path& db_path, const std::string& callsign);

// "YYYY-MM-DD HH:MM:SS" with a blank or "T", optionally ".f" to ".ffffff": the date as YYYYMMDD and
// the time as HHMMSS, taken as UTC as they stand. Nothing for any other form.
std::optional<std::pair<std::string, std::string>> parse_db_time(std::string_view text);

std::string format_yyyymmdd(sys_ms t);
std::string format_hhmmss(sys_ms t);

// The comment rules. `auto_comment` is the automatic comment when automatic comments are on
// (nothing when they are off); `engine_comments` is the QSO Logged record's comments (nothing for
// FT8Commander's line).
std::string decide_comment(const std::optional<std::string>& auto_comment, const std::string& user_comment,
                           const std::optional<std::string>& engine_comments);

AutoCommentInput auto_comment_input(const LoggedInput& logged);

reporting::ContactRecord contact_from_logged(const LoggedInput& logged, const Identity& id, const std::string& comment);

// What FT8Commander's line and the database give, after the fallbacks.
struct CommanderContact {
  std::string callsign;
  std::string grid;
  std::string mode;
  std::int64_t frequency = 0;
  std::int64_t snr = 0;
  std::string qso_date;
  std::string time_on;
};
CommanderContact commander_contact(const std::string& callsign, const std::string& grid_from_stdout,
                                   const std::string& mode, const std::optional<ContactRow>& row, sys_ms now);
AutoCommentInput auto_comment_input(const CommanderContact& c);
reporting::ContactRecord contact_from_commander(const CommanderContact& c, const Identity& id, const std::string& comment);

// A callsign as it came from outside (the engine's QSO Logged, FT8Commander's line) is usable
// when it is not blank and holds no control character, no blank and none of "<", ">", ":"
// (which no callsign has, and which would break the ADIF record and the feed line).
bool usable_callsign(std::string_view callsign);
// The callsign in double quotes for an error line: control characters and quotes escaped, so it
// stays one line, and at most 64 characters of it.
std::string quoted_callsign(std::string_view callsign);

// The ADIF preview shown in the feed: whole up to 220 characters, else 217 and "…".
std::string adif_preview(const std::string& adif);

}  // namespace corvath::app
