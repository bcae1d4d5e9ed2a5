// The pieces of a contact record: database times, the comment rules, the ADIF preview and the
// read-only lookup in FT8Commander's database.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "app/contact_builder.hpp"
#include "app/update_check.hpp"
#include "platform/user_paths.hpp"
#include "support/comma_locale.hpp"
#include "support/temp_env.hpp"

namespace corvath::app {
namespace {

TEST(DbTime, AcceptsTheFourFormsAndNothingElse) {
  struct Case {
    const char* text;
    const char* date;  // nullptr: not parsed
    const char* time;
  };
  const Case cases[] = {
      {"2026-03-04 05:06:07", "20260304", "050607"},
      {"2026-03-04 05:06:07.1", "20260304", "050607"},
      {"2026-03-04 05:06:07.123456", "20260304", "050607"},
      {"2026-03-04T05:06:07", "20260304", "050607"},
      {"2026-03-04T23:59:59.999999", "20260304", "235959"},
      {"2024-02-29 00:00:00", "20240229", "000000"},
      {"", nullptr, nullptr},
      {"2026-03-04", nullptr, nullptr},
      {"2026-03-04 05:06", nullptr, nullptr},
      {"2026-03-04 05:06:07.", nullptr, nullptr},
      {"2026-03-04 05:06:07.1234567", nullptr, nullptr},
      {"2026-03-04 05:06:07Z", nullptr, nullptr},
      {"2026-03-04 05:06:07+00:00", nullptr, nullptr},
      {"2026/03/04 05:06:07", nullptr, nullptr},
      {"2026-02-30 05:06:07", nullptr, nullptr},
      {"2026-03-04 24:00:00", nullptr, nullptr},
      {"2026-03-04x05:06:07", nullptr, nullptr},
      {" 2026-03-04 05:06:07", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_db_time(c.text);
    if (!c.date) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, c.date);
    EXPECT_EQ(got->second, c.time);
  }
}

TEST(CommentRules, Table) {
  struct Case {
    std::optional<std::string> auto_comment;  // nullopt: automatic comments off
    std::string user;
    std::optional<std::string> engine;  // nullopt: FT8Commander's source
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "", std::string("typed in Log QSO"), "typed in Log QSO"},
      {std::nullopt, "my rig", std::string("typed in Log QSO"), "my rig"},
      {std::nullopt, "", std::string(""), ""},
      {std::nullopt, "", std::nullopt, ""},
      {std::nullopt, "my rig", std::nullopt, "my rig"},
      {std::string("FT8 20m"), "my rig", std::string("typed"), "my rig | FT8 20m"},
      {std::string(""), "my rig", std::string("typed"), "my rig"},
      {std::string("FT8 20m"), "", std::string("typed"), "FT8 20m"},
      {std::string(""), "", std::string("typed"), ""},
      {std::string("FT8 40m"), "my rig", std::nullopt, "my rig | FT8 40m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_comment(c.auto_comment, c.user, c.engine), c.want)
        << c.auto_comment.value_or("<off>") << " / " << c.user << " / " << c.engine.value_or("<ft8cmd>");
  }
}

TEST(AdifPreview, CutsAfter220Characters) {
  const std::string exact(220, 'a');
  EXPECT_EQ(adif_preview(exact), exact);
  const std::string longer(221, 'b');
  EXPECT_EQ(adif_preview(longer), std::string(217, 'b') + "…");
  // Characters, not bytes: a comment in another script is never cut inside a character.
  std::string wide;
  for (int i = 0; i < 221; ++i) wide += "é";
  std::string want;
  for (int i = 0; i < 217; ++i) want += "é";
  EXPECT_EQ(adif_preview(wide), want + "…");
}

TEST(ContactFromLogged, FallsBackToTheApplicationsValues) {
  LoggedInput l;
  l.dx_call = "DL1XYZ";
  l.dx_grid = "JO62";
  l.dial_freq = 14074000;
  l.mode = "FT8";
  l.rst_sent = "-10";
  l.rst_rcvd = "-12";
  l.band = "20m";
  l.dt_on = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours{3} +
            std::chrono::minutes{4} + std::chrono::seconds{5} + std::chrono::milliseconds{999};
  const Identity id{"K1ABC", "FN42", "", 25};
  const auto r = contact_from_logged(l, id, "c");
  EXPECT_EQ(r.operator_, "K1ABC");
  EXPECT_EQ(r.my_gridsquare, "FN42");
  EXPECT_EQ(r.tx_pwr, "25");
  EXPECT_EQ(r.qso_date, "20260102");
  EXPECT_EQ(r.time_on, "030405");
  EXPECT_EQ(r.freq, "14.074");
  EXPECT_EQ(r.comment, "c");
  for (const auto& [name, value] : r.fields()) EXPECT_TRUE(value->has_value()) << name;
}

TEST(ContactFromCommander, ZeroSnrAndFrequencyLeaveTheFieldsEmpty) {
  ContactRow row;
  row.call = "JA1AAA";
  row.frequency = 0;
  row.snr = 0;
  row.time = "not a time";
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(
      std::chrono::sys_days{std::chrono::year{2026} / 5 / 6} + std::chrono::hours{7});
  const auto c = commander_contact("JA1AAA", "PM95", "FT8", row, now);
  EXPECT_EQ(c.grid, "PM95");  // the row's grid is empty
  EXPECT_EQ(c.qso_date, "20260506");
  EXPECT_EQ(c.time_on, "070000");
  const auto r = contact_from_commander(c, Identity{"K1ABC", "FN42", "u", 40}, "u");
  EXPECT_EQ(r.freq, "");
  EXPECT_EQ(r.band, "");
  EXPECT_EQ(r.rst_sent, "");
  EXPECT_EQ(r.rst_rcvd, "");
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(r.tx_pwr, "40");
  EXPECT_EQ(r.operator_, "K1ABC");
  const auto in = auto_comment_input(c);
  EXPECT_EQ(in.rst_sent, "");
  EXPECT_EQ(in.band, "");
  EXPECT_EQ(in.dial_freq, 0u);
}

class DatabaseLookup : public ::testing::Test {
 protected:
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.string().c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  corvath::testing::TempDir dir;
  std::filesystem::path path = dir.path() / "ft8ctl.sql";
};

TEST_F(DatabaseLookup, ReasonsAndRows) {
  auto [none, missing] = query_logged_contact(path, "K1ABC");
  EXPECT_FALSE(none);
  EXPECT_EQ(missing, "DB file not found: " + path.string());
  EXPECT_FALSE(std::filesystem::exists(path));  // a read-only lookup never creates the file

  exec("CREATE TABLE cqcalls (call TEXT, grid TEXT, frequency, snr, time TEXT, country TEXT, status INTEGER);"
       "INSERT INTO cqcalls VALUES ('K1ABC', 'FN42', 14074000, -5, '2026-01-01 10:00:00', 'USA', 2);"
       "INSERT INTO cqcalls VALUES ('K1ABC', 'FN43', '7074000', '', '2026-01-01 11:00:00', 'USA', 2);"
       "INSERT INTO cqcalls VALUES ('K1ABC', 'FN44', 1, 1, '2026-01-01 12:00:00', 'USA', 1);"
       "INSERT INTO cqcalls VALUES ('W1AW', NULL, NULL, NULL, NULL, NULL, 2);");
  auto [row, reason] = query_logged_contact(path, "K1ABC");
  ASSERT_TRUE(row) << reason.value_or("");
  EXPECT_FALSE(reason);
  EXPECT_EQ(row->grid, "FN43");
  EXPECT_EQ(row->frequency, 7074000);  // text that spells a number
  EXPECT_FALSE(row->snr);              // empty text counts as missing
  EXPECT_EQ(row->time, "2026-01-01 11:00:00");
  EXPECT_EQ(row->country, "USA");

  auto [nulls, r2] = query_logged_contact(path, "W1AW");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->frequency);
  EXPECT_FALSE(nulls->time);

  // The callsign is a bound value, never part of the statement.
  auto [injected, r3] = query_logged_contact(path, "x' OR '1'='1");
  EXPECT_FALSE(injected);
  EXPECT_EQ(r3, "No row found for x' OR '1'='1 with status=2");
  auto [case_sensitive, r4] = query_logged_contact(path, "k1abc");
  EXPECT_FALSE(case_sensitive);
}

// Qt sets the user's locale at start-up; with a decimal comma the numbers must still read and
// write with a point: the record's frequency (web log, ADIF, feed), numbers stored as text in
// FT8Commander's database, and version numbers.
TEST_F(DatabaseLookup, NumbersIgnoreACommaLocale) {
  corvath::testing::CommaLocale locale;
  ASSERT_TRUE(locale.active()) << locale.problem();

  LoggedInput l;
  l.dx_call = "DL1XYZ";
  l.dial_freq = 7074000;
  const auto r = contact_from_logged(l, Identity{"K1ABC", "FN42", "", 25}, "c");
  EXPECT_EQ(r.freq, "7.074");

  exec("CREATE TABLE cqcalls (call TEXT, grid TEXT, frequency, snr, time TEXT, country TEXT, status INTEGER);"
       "INSERT INTO cqcalls VALUES ('K1ABC', 'FN42', '7074000.5', ' -7.0 ', '2026-01-01 10:00:00', 'USA', 2);");
  auto [row, reason] = query_logged_contact(path, "K1ABC");
  ASSERT_TRUE(row) << reason.value_or("");
  EXPECT_EQ(row->frequency, 7074000);
  EXPECT_EQ(row->snr, -7);

  EXPECT_EQ(version_tuple("1.0.100"), (std::vector<std::uint64_t>{1, 0, 100}));
  EXPECT_TRUE(is_newer_version("1.0.100", "1.0.99"));
}

// A user data folder with non-ASCII letters (LOCALAPPDATA under "Zoë Ärger"): the database there
// is found and read, and a missing one is named in UTF-8.
TEST(DatabaseLookupPath, NonAsciiUserFolder) {
  corvath::testing::TempLocalAppData root;
  corvath::testing::EnvGuard guard("LOCALAPPDATA");
  const std::string folder = platform::path_to_utf8(root.path()) + "/Zoë Ärger";
  ::setenv("LOCALAPPDATA", folder.c_str(), 1);
  const auto db_path = platform::user_data_dir() / "ft8ctl.sql";
#ifdef _WIN32
  const std::string tail = "\\CorvathLumora\\ft8ctl.sql";
#else
  const std::string tail = "/CorvathLumora/ft8ctl.sql";
#endif
  EXPECT_EQ(query_logged_contact(db_path, "K1ABC").second, "DB file not found: " + folder + tail);

  std::filesystem::create_directories(db_path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(platform::path_to_utf8(db_path).c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE cqcalls (call TEXT, grid TEXT, frequency, snr, time TEXT, country TEXT, status INTEGER);"
                         "INSERT INTO cqcalls VALUES ('K1ABC', 'FN42', 14074000, -5, '2026-01-01 10:00:00', 'USA', 2);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto [row, reason] = query_logged_contact(db_path, "K1ABC");
  ASSERT_TRUE(row) << reason.value_or("");
  EXPECT_EQ(row->grid, "FN42");
}

TEST_F(DatabaseLookup, BrokenDatabaseGivesTheSqliteReason) {
  corvath::testing::write_file(path, "this is not a database, just text that is long enough to be read");
  auto [row, reason] = query_logged_contact(path, "K1ABC");
  EXPECT_FALSE(row);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->rfind("SQLite error: ", 0), 0u) << *reason;

  std::filesystem::remove(path);
  exec("CREATE TABLE other (x)");
  auto [row2, reason2] = query_logged_contact(path, "K1ABC");
  EXPECT_FALSE(row2);
  EXPECT_EQ(reason2->rfind("SQLite error: ", 0), 0u) << *reason2;
}

TEST(Callsign, UsableAndQuoted) {
  struct Case {
    std::string call;
    bool usable;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"K1ABC", true, "\"K1ABC\""},
      {"DL1XYZ/P", true, "\"DL1XYZ/P\""},
      {"VK2XX/MM", true, "\"VK2XX/MM\""},
      {"3DA0RU", true, "\"3DA0RU\""},
      {"k1abc", true, "\"k1abc\""},
      {"", false, "\"\""},
      {" ", false, "\" \""},
      {" K1ABC", false, "\" K1ABC\""},
      {"K1ABC ", false, "\"K1ABC \""},
      {"K1\tABC", false, "\"K1\\x09ABC\""},
      {"K1ABC\r\n", false, "\"K1ABC\\x0d\\x0a\""},
      {std::string("K1\0ABC", 6), false, "\"K1\\x00ABC\""},
      {"K1\x7f" "ABC", false, "\"K1\\x7fABC\""},
      {"K1\xc2\x85" "ABC", false, "\"K1\xc2\x85" "ABC\""},  // NEL, a C1 control character
      {"K1\xc2\xa0" "ABC", false, "\"K1\xc2\xa0" "ABC\""},  // no-break space
      {"<K1ABC>", false, "\"<K1ABC>\""},
      {"K1ABC<eor>", false, "\"K1ABC<eor>\""},
      {"K1:ABC", false, "\"K1:ABC\""},
      {"K1\"ABC", true, "\"K1\\\"ABC\""},
      {std::string(100, 'A'), true, "\"" + std::string(64, 'A') + "\" … (100 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usable_callsign(c.call), c.usable) << c.quoted;
    EXPECT_EQ(quoted_callsign(c.call), c.quoted);
  }
}

}  // namespace
}  // namespace corvath::app
