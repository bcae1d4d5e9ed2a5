// What the feed makes of each line FT8Commander prints.

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <optional>
#include <string>

#include "commander/contract.hpp"

#include "app/commander_lines.hpp"

namespace corvath::app {
namespace {

struct LineCase {
  const char* name;
  std::string line;
  bool dropped;
  std::string tag;
  std::string display;
  std::optional<std::string> status;
  std::optional<std::string> logged_call;  // "call|grid|mode"
};

const std::string P = "12:00:15 - ft8ctrl   42:MainThread - ";

class CommanderLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommanderLineTest, Classifies) {
  const auto& c = GetParam();
  const CommanderLine got = classify_commander_line(c.line, "JTDX");
  EXPECT_EQ(got.dropped, c.dropped);
  if (c.dropped) return;
  EXPECT_EQ(got.tag, c.tag);
  EXPECT_EQ(got.display, c.display);
  EXPECT_EQ(got.status, c.status);
  if (c.logged_call) {
    ASSERT_TRUE(got.logged);
    EXPECT_EQ(got.logged->callsign + "|" + got.logged->grid + "|" + got.logged->mode, *c.logged_call);
  } else {
    EXPECT_FALSE(got.logged);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommanderLineTest,
    ::testing::Values(
        LineCase{"calling", P + "Calling: DL1XYZ (CQ DX), From: Germany, SNR: -12", false, "calling",
                 "📡 Calling: DL1XYZ (CQ DX) from Germany SNR:-12dB", "📡  Calling DL1XYZ", std::nullopt},
        LineCase{"calling_beats_error", P + "Calling: K1ABC (CQ), From: USA, SNR: +3 ERROR", false, "calling",
                 "📡 Calling: K1ABC (CQ) from USA SNR:+3dB", "📡  Calling K1ABC", std::nullopt},
        LineCase{"logged", P + "** Logged call: JA1AAA, Grid: PM95, Mode: FT8", false, "logged",
                 "✅ LOGGED (engine): JA1AAA  Grid:PM95  FT8", std::nullopt, "JA1AAA|PM95|FT8"},
        LineCase{"logged_no_grid", "** Logged call: VK2XX, Grid: , Mode: FT4", false, "logged",
                 "✅ LOGGED (engine): VK2XX  Grid:  FT4", std::nullopt, "VK2XX||FT4"},
        // The current FT8Commander's start-up lines are as routine as the older spellings.
        LineCase{"database_insert", P + "Database Insert thread started", true, "", "", std::nullopt, std::nullopt},
        LineCase{"blacklist_count", P + "Blacklist: 2 callsigns blacklisted.", true, "", "", std::nullopt, std::nullopt},
        LineCase{"routine_any_case", "DATEBASE INSERT THREAD", true, "", "", std::nullopt, std::nullopt},
        LineCase{"stop_tx", P + "Stop Transmit: W1AW Replying to K9ZZ", false, "warning",
                 "⏹ Stop TX: W1AW replied to K9ZZ", std::nullopt, std::nullopt},
        LineCase{"running", P + "ft8ctl running", false, "status",
                 "🚀 Listening for JTDX — ready to make contacts", "🚀  Listening for JTDX", std::nullopt},
        LineCase{"error", P + "ERROR socket closed", false, "error", "❌ ERROR socket closed", std::nullopt,
                 std::nullopt},
        LineCase{"critical", "CRITICAL boom", false, "error", "❌ CRITICAL boom", std::nullopt, std::nullopt},
        LineCase{"warning", P + "WARNING slow decode", false, "warning", "⚠ WARNING slow decode", std::nullopt,
                 std::nullopt},
        LineCase{"raw", P + "Decoded 14 messages", false, "raw", "Decoded 14 messages", std::nullopt,
                 std::nullopt},
        LineCase{"raw_without_prefix", "  indented text", false, "raw", "  indented text", std::nullopt,
                 std::nullopt},
        LineCase{"prefix_removed_once", P + P + "x", false, "raw", P + "x", std::nullopt, std::nullopt},
        LineCase{"lowercase_error_is_raw", "error in lower case", false, "raw", "error in lower case", std::nullopt,
                 std::nullopt},
        LineCase{"routine_database_beats_error", P + "Database: ERROR opening", true, "", "", std::nullopt,
                 std::nullopt},
        LineCase{"routine_blacklist", "BlackList: XX0XXX", true, "", "", std::nullopt, std::nullopt},
        LineCase{"routine_selector", "Call selector: Any", true, "", "", std::nullopt, std::nullopt},
        LineCase{"routine_insert", "Datebase Insert thread", true, "", "", std::nullopt, std::nullopt},
        LineCase{"routine_purge", "Purge thread started", true, "", "", std::nullopt, std::nullopt},
        LineCase{"routine_dxcc", "Using DXCC cache", true, "", "", std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Runs `f` on a thread with a 1 MB stack, what Windows gives a thread, so a pattern search that
// recursed over a whole long line fails here too and not only on the operator's machine.
void on_small_stack(std::function<void()> f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1024 * 1024), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// One very long line (a dump, binary noise) is classified like any other and never takes the
// program down; what the patterns look for has to be near the start of it.
TEST(CommanderLongLine, IsClassifiedOnASmallStack) {
  const std::string run(1 << 20, 'A');
  struct Long {
    std::string line;
    std::string tag;
    std::string display_start;
  };
  const std::vector<Long> cases = {
      {P + "Calling: " + run, "raw", "Calling: AAAA"},
      {P + "Calling: K1ABC (" + run + "), From: USA, SNR: -3", "raw", "Calling: K1ABC (AAAA"},
      {P + "Calling: K1ABC (CQ), From: USA, SNR: -3 " + run, "calling", "📡 Calling: K1ABC (CQ) from USA SNR:-3dB"},
      {P + "** Logged call: " + run, "raw", "** Logged call: AAAA"},
      {P + "ERROR " + run, "error", "❌ ERROR AAAA"},
      {"12:00:15 - " + run, "raw", "12:00:15 - AAAA"},
      {"12:00:15 - ft8ctrl   42:" + run, "raw", "12:00:15 - ft8ctrl   42:AAAA"},
      {run + " WARNING", "raw", "AAAA"},  // beyond the part the patterns see
  };
  for (const Long& c : cases) {
    CommanderLine got;
    on_small_stack([&] { got = classify_commander_line(c.line, "JTDX"); });
    EXPECT_EQ(got.tag, c.tag) << c.display_start;
    EXPECT_EQ(got.display.rfind(c.display_start, 0), 0u) << got.display.substr(0, 80);
    EXPECT_FALSE(got.logged);
  }
}

TEST(CommanderLongLine, PatternsSeeAWholeCharacterAtTheCut) {
  using commander::MATCHED_LINE_BYTES;
  const std::string before(MATCHED_LINE_BYTES - 1, 'x');
  EXPECT_EQ(commander::matched_part(before + "é" + "tail"), before);  // 2-byte character across the cut
  EXPECT_EQ(commander::matched_part(before + "x" + "é"), before + "x");
  EXPECT_EQ(commander::matched_part(before + "€"), before);  // the whole line is longer than the limit
  EXPECT_EQ(commander::matched_part("short é"), "short é");
}

}  // namespace
}  // namespace corvath::app
