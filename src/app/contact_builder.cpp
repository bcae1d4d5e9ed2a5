#include "app/contact_builder.hpp"

#include <algorithm>

#include <sqlite3.h>

#include <cstdio>
#include <system_error>

#include "engine_link/message_codec.hpp"
#include "platform/text.hpp"
#include "platform/user_paths.hpp"

namespace corvath::app {

namespace {

int digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string two(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

std::string column_text(sqlite3_stmt* st, int col) {
  const unsigned char* t = sqlite3_column_text(st, col);
  if (!t) return {};
  return std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
}

// A whole number column: NULL and empty text read as absent; text only when it spells a number.
std::optional<std::int64_t> column_number(sqlite3_stmt* st, int col) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return sqlite3_column_int64(st, col);
    case SQLITE_FLOAT:
      return static_cast<std::int64_t>(sqlite3_column_double(st, col));
    default: {
      std::optional<double> d = platform::parse_decimal(column_text(st, col));
      // Only values a 64-bit whole number holds; NaN and the infinities are no number of contacts.
      if (!d || !(*d > -9.2e18 && *d < 9.2e18)) return std::nullopt;
      return static_cast<std::int64_t>(*d);
    }
  }
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_db_time(std::string_view s) {
  // YYYY-MM-DD?HH:MM:SS[.f{1,6}]
  if (s.size() < 19) return std::nullopt;
  int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (y < 1 || mo < 0 || d < 0 || h < 0 || mi < 0 || se < 0) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (s.size() > 19) {
    if (s[19] != '.') return std::nullopt;
    std::size_t n = s.size() - 20;
    if (n < 1 || n > 6 || digits(s, 20, n) < 0) return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  // As it stands in the text: four digits of year, two of month and day.
  std::string date(s.substr(0, 4));
  date += s.substr(5, 2);
  date += s.substr(8, 2);
  return std::make_pair(date, two(static_cast<unsigned>(h)) + two(static_cast<unsigned>(mi)) + two(static_cast<unsigned>(se)));
}

std::string format_yyyymmdd(sys_ms t) {
  using namespace std::chrono;
  year_month_day ymd{floor<days>(t)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string format_hhmmss(sys_ms t) {
  using namespace std::chrono;
  hh_mm_ss hms{t - floor<days>(t)};
  return two(static_cast<unsigned>(hms.hours().count())) + two(static_cast<unsigned>(hms.minutes().count())) +
         two(static_cast<unsigned>(hms.seconds().count()));
}

std::pair<std::optional<ContactRow>, std::optional<std::string>> query_logged_contact(
    const std::filesystem::path& db_path, const std::string& callsign) {
  std::error_code ec;
  if (!std::filesystem::exists(db_path, ec)) return {std::nullopt, "DB file not found: " + platform::path_to_utf8(db_path)};
  sqlite3* db = nullptr;
  std::string error;
  std::optional<ContactRow> row;
  // SQLite takes UTF-8 file names everywhere; path::string() would be the ANSI code page on Windows.
  const std::string db_file = platform::path_to_utf8(db_path);
  int rc = sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  } else {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    static const char* sql =
        "SELECT call, grid, frequency, snr, time, country FROM cqcalls WHERE call = ? AND status = 2 "
        "ORDER BY time DESC LIMIT 1";
    rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_text(st, 1, callsign.c_str(), static_cast<int>(callsign.size()), SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        ContactRow r;
        r.call = column_text(st, 0);
        r.grid = column_text(st, 1);
        r.frequency = column_number(st, 2);
        r.snr = column_number(st, 3);
        if (sqlite3_column_type(st, 4) != SQLITE_NULL) r.time = column_text(st, 4);
        r.country = column_text(st, 5);
        row = std::move(r);
      } else if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
      }
    } else {
      error = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  if (!error.empty()) return {std::nullopt, "SQLite error: " + error};
  if (!row) return {std::nullopt, "No row found for " + callsign + " with status=2"};
  return {std::move(row), std::nullopt};
}

std::string decide_comment(const std::optional<std::string>& auto_comment, const std::string& user_comment,
                           const std::optional<std::string>& engine_comments) {
  if (auto_comment) {
    if (!user_comment.empty() && !auto_comment->empty()) return user_comment + " | " + *auto_comment;
    if (auto_comment->empty()) return user_comment;
    return *auto_comment;
  }
  if (!user_comment.empty()) return user_comment;
  if (engine_comments) return *engine_comments;
  return {};
}

AutoCommentInput auto_comment_input(const LoggedInput& l) {
  AutoCommentInput in;
  in.dx_call = l.dx_call;
  in.dx_grid = l.dx_grid;
  in.dial_freq = l.dial_freq;
  in.band = l.band;
  in.mode = l.mode;
  in.rst_sent = l.rst_sent;
  in.rst_rcvd = l.rst_rcvd;
  return in;
}

reporting::ContactRecord contact_from_logged(const LoggedInput& l, const Identity& id, const std::string& comment) {
  reporting::ContactRecord r;
  r.operator_ = !l.my_call.empty() ? l.my_call : id.my_call;
  r.callsign = l.dx_call.value_or("");
  r.gridsquare = l.dx_grid;
  r.my_gridsquare = !l.my_grid.empty() ? l.my_grid : id.my_grid;
  r.freq = engine_link::freq_to_mhz(l.dial_freq);
  r.band = l.band;
  r.mode = l.mode;
  r.rst_sent = l.rst_sent;
  r.rst_rcvd = l.rst_rcvd;
  r.qso_date = format_yyyymmdd(l.dt_on);
  r.time_on = format_hhmmss(l.dt_on);
  r.name = l.name;
  r.comment = comment;
  r.tx_pwr = !l.tx_power.empty() ? l.tx_power : std::to_string(id.tx_power);
  return r;
}

CommanderContact commander_contact(const std::string& callsign, const std::string& grid_from_stdout,
                                   const std::string& mode, const std::optional<ContactRow>& row, sys_ms now) {
  CommanderContact c;
  c.callsign = callsign;
  c.mode = mode;
  c.grid = grid_from_stdout;
  std::string time;
  if (row) {
    c.frequency = row->frequency.value_or(0);
    c.snr = row->snr.value_or(0);
    if (!row->grid.empty()) c.grid = row->grid;
    time = row->time.value_or("");
  }
  if (auto parsed = parse_db_time(time)) {
    c.qso_date = parsed->first;
    c.time_on = parsed->second;
  } else {
    c.qso_date = format_yyyymmdd(now);
    c.time_on = format_hhmmss(now);
  }
  return c;
}

namespace {
std::string freq_field(std::int64_t f) {
  return f > 0 ? engine_link::freq_to_mhz(static_cast<std::uint64_t>(f)) : std::string{};
}
std::string band_field(std::int64_t f) {
  return f > 0 ? std::string(engine_link::get_band(static_cast<std::uint64_t>(f))) : std::string{};
}
std::string snr_field(std::int64_t snr) { return snr != 0 ? std::to_string(snr) : std::string{}; }
}  // namespace

AutoCommentInput auto_comment_input(const CommanderContact& c) {
  std::string snr = snr_field(c.snr);
  AutoCommentInput in;
  in.dx_call = c.callsign;
  in.dx_grid = c.grid;
  in.dial_freq = static_cast<std::uint64_t>(c.frequency > 0 ? c.frequency : 0);
  in.band = band_field(c.frequency);
  in.mode = c.mode;
  in.rst_sent = snr;
  in.rst_rcvd = snr;
  return in;
}

reporting::ContactRecord contact_from_commander(const CommanderContact& c, const Identity& id, const std::string& comment) {
  reporting::ContactRecord r;
  std::string snr = snr_field(c.snr);
  r.operator_ = id.my_call;
  r.callsign = c.callsign;
  r.gridsquare = c.grid;
  r.my_gridsquare = id.my_grid;
  r.freq = freq_field(c.frequency);
  r.band = band_field(c.frequency);
  r.mode = c.mode;
  r.rst_sent = snr;
  r.rst_rcvd = snr;
  r.qso_date = c.qso_date;
  r.time_on = c.time_on;
  r.name = "";
  r.comment = comment;
  r.tx_pwr = std::to_string(id.tx_power);
  return r;
}

std::string adif_preview(const std::string& adif) {
  // Counted in characters (code points), not bytes: the preview never cuts a character in half.
  std::size_t chars = 0;
  std::size_t cut = std::string::npos;
  for (std::size_t i = 0; i < adif.size(); ++i) {
    if ((static_cast<unsigned char>(adif[i]) & 0xC0) == 0x80) continue;
    if (chars == 217) cut = i;
    ++chars;
  }
  if (chars <= 220) return adif;
  return adif.substr(0, cut) + "…";
}

bool usable_callsign(std::string_view callsign) {
  if (callsign.empty()) return false;
  for (std::size_t i = 0; i < callsign.size(); ++i) {
    const auto c = static_cast<unsigned char>(callsign[i]);
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == ':') return false;
    // C1 control characters and the no-break space, in their UTF-8 form (C2 80 .. C2 A0).
    if (c == 0xC2 && i + 1 < callsign.size()) {
      const auto next = static_cast<unsigned char>(callsign[i + 1]);
      if (next >= 0x80 && next <= 0xA0) return false;
    }
  }
  return true;
}

std::string quoted_callsign(std::string_view callsign) {
  constexpr std::size_t kMax = 64;
  std::string out = "\"";
  const std::size_t n = std::min(callsign.size(), kMax);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(callsign[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  if (callsign.size() > kMax) out += " … (" + std::to_string(callsign.size()) + " bytes)";
  return out;
}

}  // namespace corvath::app
