// The lines and ids the application relies on in FT8Commander.
#include <gtest/gtest.h>

#include "commander/contract.hpp"

namespace cmd = corvath::commander;

namespace {
std::vector<std::string> groups(std::string_view key, const std::string& line) {
  const std::regex* re = cmd::log_pattern(key);
  EXPECT_NE(re, nullptr) << key;
  std::smatch m;
  if (!re || !std::regex_search(line, m, *re)) return {};
  std::vector<std::string> out;
  for (std::size_t i = 1; i < m.size(); ++i) out.push_back(m[i].str());
  if (out.empty()) out.push_back(m[0].str());
  return out;
}
}  // namespace

TEST(Contract, PortAndAcceptedIds) {
  EXPECT_EQ(cmd::FT8CMD_UDP_PORT, 2238);
  EXPECT_EQ(cmd::FT8CMD_HOST, "127.0.0.1");
  for (const char* id : {"WSJT-X", "wsjt-x", "WSJT", "WsJtZ - two"}) EXPECT_TRUE(cmd::is_accepted_client_id(id)) << id;
  for (const char* id : {"JTDX", "MSHV", "WSJ", "", " WSJT-X"}) EXPECT_FALSE(cmd::is_accepted_client_id(id)) << id;
}

TEST(Contract, LogPatternsCaptureTheirGroups) {
  const std::string prefix = "12:00:15 - ft8ctrl   42:MainThread - ";
  EXPECT_EQ(groups(cmd::log_keys::CALLING, prefix + "Calling: DL1XYZ (CQ DX), From: Germany, SNR: -12"),
            (std::vector<std::string>{"DL1XYZ", "CQ DX", "Germany", "-12"}));
  EXPECT_EQ(groups(cmd::log_keys::CALLING, "Calling: K1ABC (Grid FN42), From: United States, SNR: +3"),
            (std::vector<std::string>{"K1ABC", "Grid FN42", "United States", "+3"}));
  EXPECT_EQ(groups(cmd::log_keys::LOGGED, prefix + "** Logged call: DL1XYZ, Grid: , Mode: FT8"),
            (std::vector<std::string>{"DL1XYZ", "", "FT8"}));
  EXPECT_EQ(groups(cmd::log_keys::STOP_TX, "Stop Transmit: DL1XYZ Replying to W1AW"),
            (std::vector<std::string>{"DL1XYZ", "W1AW"}));
  EXPECT_FALSE(groups(cmd::log_keys::RUNNING, prefix + "ft8ctl running").empty());
  EXPECT_FALSE(groups(cmd::log_keys::ERROR, "x CRITICAL y").empty());
  EXPECT_FALSE(groups(cmd::log_keys::ERROR, "ERROR: db").empty());
  EXPECT_FALSE(groups(cmd::log_keys::WARNING, "WARNING low").empty());
  EXPECT_TRUE(groups(cmd::log_keys::WARNING, "warning low").empty());
  EXPECT_TRUE(groups(cmd::log_keys::LOGGED, "Logged call: DL1XYZ, Grid: JO62, Mode: FT8").empty());
  EXPECT_EQ(cmd::log_pattern("nope"), nullptr);
  EXPECT_EQ(cmd::LOG_PATTERNS.size(), 6u);
  EXPECT_TRUE(cmd::LOG_PATTERNS.contains("calling"));
}

TEST(Contract, LinePrefixAndRoutineLines) {
  EXPECT_EQ(cmd::strip_line_prefix("12:00:15 - ft8ctrl   42:MainThread - ft8ctl running"), "ft8ctl running");
  EXPECT_EQ(cmd::strip_line_prefix("23:59:59 - dbutils 7:Thread-2 -   BlackList: X"), "BlackList: X");
  EXPECT_EQ(cmd::strip_line_prefix("no prefix here"), "no prefix here");
  EXPECT_EQ(cmd::strip_line_prefix("x 12:00:15 - a 1:b - c"), "x 12:00:15 - a 1:b - c");  // anchored
  // Both spellings of FT8Commander's releases, any letter case.
  for (const char* routine :
       {"12:00:15 - ft8ctrl 1:Main - Purge thread started", "Datebase Insert thread", "Using DXCC cache /x",
        "12:00:15 - ft8ctrl 1:Main - Database Insert thread started", "Blacklist: 2 callsigns blacklisted.",
        "BLACKLIST: X", "database insert THREAD started", "call SELECTOR: Any"})
    EXPECT_TRUE(cmd::is_routine_line(routine)) << routine;
  for (const char* other : {"Calling: DL1XYZ (CQ), From: Germany, SNR: -1", "Black list: x", "Databas", ""})
    EXPECT_FALSE(cmd::is_routine_line(other)) << other;
}
