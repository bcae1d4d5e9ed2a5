#include "commander/reference_lists.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "support/temp_env.hpp"

using namespace corvath::commander;
using corvath::testing::read_file;
using corvath::testing::TempDir;
using corvath::testing::write_file;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

// A stand-in interpreter: an executable script that ignores what it is asked to run.
fs::path fake_interpreter(const fs::path& dir, const std::string& body) {
  fs::path p = dir / "python3";
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

class ReferenceListsTest : public ::testing::Test {
 protected:
  ReferenceListsTest() { fs::create_directories(commander_dir()); }
  fs::path commander_dir() const { return dir_.path() / "FT8Commander"; }
  EntityQuery query(const fs::path& python) {
    EntityQuery q;
    q.python = python;
    q.commander_dir = commander_dir();
    return q;
  }
  TempDir dir_;
};

}  // namespace

TEST(ReferenceTables, FallbackHas340UniqueNamesInCharacterCodeOrder) {
  ASSERT_EQ(DXCC_ENTITIES_FALLBACK.size(), 340u);
  EXPECT_TRUE(std::is_sorted(DXCC_ENTITIES_FALLBACK.begin(), DXCC_ENTITIES_FALLBACK.end()));
  std::set<std::string_view> unique(DXCC_ENTITIES_FALLBACK.begin(), DXCC_ENTITIES_FALLBACK.end());
  EXPECT_EQ(unique.size(), 340u);
  EXPECT_EQ(DXCC_ENTITIES_FALLBACK.front(), "Afghanistan");
  EXPECT_EQ(DXCC_ENTITIES_FALLBACK.back(), "Zimbabwe");
  auto pos = [](std::string_view n) {
    return std::find(DXCC_ENTITIES_FALLBACK.begin(), DXCC_ENTITIES_FALLBACK.end(), n) - DXCC_ENTITIES_FALLBACK.begin();
  };
  EXPECT_LT(pos("ITU HQ"), pos("Iceland"));
  EXPECT_LT(pos("DPR of Korea"), pos("Democratic Republic of the Congo"));
  for (auto n : {"Eswatini", "Kingdom of Eswatini", "Macedonia", "North Macedonia", "N.Cook Islands",
                 "North Cook Islands", "Northern Cook Islands", "Cocos (Keeling) Islands", "St. Kitts & Nevis",
                 "Peter 1 Island", "Bosnia-Herzegovina", "Curacao", "Sao Tome & Principe"}) {
    EXPECT_TRUE(unique.count(n)) << n;
  }
}

TEST(ReferenceTables, ZoneTablesAreCompleteAndAscending) {
  for (std::size_t i = 0; i < CQ_ZONES.size(); ++i) EXPECT_EQ(CQ_ZONES[i].zone, static_cast<int>(i) + 1);
  for (std::size_t i = 0; i < ITU_ZONES.size(); ++i) EXPECT_EQ(ITU_ZONES[i].zone, static_cast<int>(i) + 1);
  EXPECT_EQ(CQ_ZONES.size(), 40u);
  EXPECT_EQ(ITU_ZONES.size(), 90u);
  EXPECT_EQ(CQ_ZONES[0].label, "Northwestern Zone of North America");
  EXPECT_EQ(CQ_ZONES[13].label, "Central European Zone");
  EXPECT_EQ(CQ_ZONES[19].label, "Eastern European Zone (Balkan)");
  EXPECT_EQ(CQ_ZONES[39].label, "North Atlantic Zone");
  EXPECT_EQ(ITU_ZONES[0].label, "Alaska / Arctic");
  EXPECT_EQ(ITU_ZONES[35].label, "Indian Ocean (W)");
  EXPECT_EQ(ITU_ZONES[88].label, "Heard Island");
  EXPECT_EQ(ITU_ZONES[89].label, "Macquarie Island");
  for (const auto& z : CQ_ZONES) EXPECT_FALSE(z.label.empty()) << z.zone;
  for (const auto& z : ITU_ZONES) EXPECT_FALSE(z.label.empty()) << z.zone;
}

// ---- what the child prints --------------------------------------------------------------------

struct OutputCase {
  const char* name;
  std::string body;  // the fake interpreter's shell body
  std::optional<std::vector<std::string>> expected;
};

class EntityQueryOutput : public ReferenceListsTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(EntityQueryOutput, OnlyANonEmptyArrayOfTextsWithStatusZeroCounts) {
  auto q = query(fake_interpreter(dir_.path(), GetParam().body));
  EXPECT_EQ(query_dxcc_entities(q), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntityQueryOutput,
    ::testing::Values(
        OutputCase{"list", "printf '%s\\n' '[\"Aland Islands\", \"Cura\\u00e7ao\", \"Zimbabwe\"]'\n",
                   std::vector<std::string>{"Aland Islands", "Cura\xC3\xA7" "ao", "Zimbabwe"}},
        OutputCase{"order_as_printed", "echo '[\"b\",\"a\"]'\n", std::vector<std::string>{"b", "a"}},
        OutputCase{"surrounding_blanks", "printf '\\n  [\"x\"]  \\r\\n\\n'\n", std::vector<std::string>{"x"}},
        OutputCase{"stderr_noise_discarded", "echo 'DeprecationWarning: old' >&2\necho '[\"x\"]'\n",
                   std::vector<std::string>{"x"}},
        OutputCase{"error_exit", "echo 'ERR:No module named DXEntity' >&2\nexit 1\n", std::nullopt},
        OutputCase{"list_but_nonzero_status", "echo '[\"x\"]'\nexit 3\n", std::nullopt},
        OutputCase{"empty_array", "echo '[]'\n", std::nullopt},
        OutputCase{"empty_output", "exit 0\n", std::nullopt},
        OutputCase{"blank_output", "echo '   '\n", std::nullopt},
        OutputCase{"invalid_json", "echo '[\"x\",'\n", std::nullopt},
        OutputCase{"trailing_garbage", "echo '[\"x\"] extra'\n", std::nullopt},
        OutputCase{"object_not_array", "echo '{\"a\": 1}'\n", std::nullopt},
        OutputCase{"text_not_array", "echo '\"Canada\"'\n", std::nullopt},
        OutputCase{"entry_not_text", "echo '[\"x\", 3]'\n", std::nullopt},
        OutputCase{"killed_by_signal", "echo '[\"x\"]'\nkill -9 $$\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReferenceListsTest, ChildIsRunWithTheScriptInFT8CommanderEnvironment) {
  auto python = fake_interpreter(dir_.path(),
                                 "printf '%s\\n' \"$1\" > args.txt\nprintf '%s' \"$2\" > script.txt\n"
                                 "echo \"$PYTHONPATH\" > env.txt\necho '[\"ok\"]'\n");
  auto q = query(python);
  EXPECT_EQ(query_dxcc_entities(q), std::vector<std::string>{"ok"});
  // Written in the working folder, which is the working copy.
  EXPECT_EQ(read_file(commander_dir() / "args.txt"), "-c\n");
  EXPECT_EQ(read_file(commander_dir() / "script.txt"), DXCC_QUERY_SCRIPT);
  EXPECT_EQ(read_file(commander_dir() / "env.txt"), commander_dir().string() + "\n");
}

TEST_F(ReferenceListsTest, TheScriptReadsTheDXEntityPackageWithARealInterpreter) {
  write_file(commander_dir() / "DXEntity" / "__init__.py",
             "class DXCC:\n"
             "    def __init__(self):\n"
             "        self.entities = {'Zambia': 1, 'ITU HQ': 2, 'Iceland': 3, 'Cura\\u00e7ao': 4}\n");
  auto q = query("/usr/bin/python3");
  EXPECT_EQ(query_dxcc_entities(q),
            (std::vector<std::string>{"Cura\xC3\xA7" "ao", "ITU HQ", "Iceland", "Zambia"}));

  fs::remove_all(commander_dir() / "DXEntity");
  write_file(commander_dir() / "DXEntity" / "__init__.py", "raise ImportError('broken install')\n");
  EXPECT_EQ(query_dxcc_entities(q), std::nullopt);
}

TEST_F(ReferenceListsTest, ALargeAnswerIsReadWhileTheChildWrites) {
  // Far more than a pipe holds: the child would block for ever if nobody read until it exited.
  write_file(commander_dir() / "DXEntity" / "__init__.py",
             "class DXCC:\n"
             "    entities = ['Entity number %06d' % i for i in range(20000)]\n");
  auto names = query_dxcc_entities(query("/usr/bin/python3"));
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 20000u);
  EXPECT_EQ(names->back(), "Entity number 019999");
}

TEST_F(ReferenceListsTest, ChildRunningPastTheLimitIsKilled) {
  auto python = fake_interpreter(dir_.path(), "echo $$ > pid.txt\nexec sleep 600\n");
  auto clock = std::make_shared<corvath::platform::ManualClock>();
  clock->set_auto_advance(true);  // the 15 s pass in program time only
  auto q = query(python);
  q.clock = clock;
  const auto before = clock->steady_now();
  EXPECT_EQ(query_dxcc_entities(q), std::nullopt);
  EXPECT_GE(clock->steady_now() - before, std::chrono::seconds{15});
  EXPECT_LT(clock->steady_now() - before, std::chrono::seconds{16});
  const pid_t pid = static_cast<pid_t>(std::stoi(read_file(commander_dir() / "pid.txt")));
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  EXPECT_TRUE(gone) << "the child must not outlive its time limit";
}

TEST_F(ReferenceListsTest, MissingInterpreterFallsBackAtOnce) {
  DxccEntityList list(query(dir_.path() / "no" / "python3"));
  const auto& names = list.get();
  ASSERT_EQ(names.size(), 340u);
  EXPECT_EQ(names, fallback_dxcc_entities());
  auto itu = std::find(names.begin(), names.end(), "ITU HQ");
  auto ice = std::find(names.begin(), names.end(), "Iceland");
  EXPECT_LT(itu, ice);
}

TEST_F(ReferenceListsTest, TheFirstAnswerIsKeptAndNoSecondChildStarts) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> expected;
  };
  for (const Case& c : {Case{"answer", "echo '[\"Only\"]'\n", {"Only"}},
                        Case{"fallback", "exit 1\n", fallback_dxcc_entities()}}) {
    SCOPED_TRACE(c.name);
    const fs::path counter = dir_.path() / (std::string(c.name) + ".runs");
    auto python = fake_interpreter(dir_.path(), "echo run >> '" + counter.string() + "'\n" + c.reply);
    DxccEntityList list(query(python));
    EXPECT_FALSE(list.obtained());
    EXPECT_EQ(list.get(), c.expected);
    // Later calls, also from other threads at once, reuse it.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_EQ(list.get(), c.expected); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(read_file(counter), "run\n");
  }
}

TEST_F(ReferenceListsTest, ConcurrentFirstCallsRunOneQuery) {
  const fs::path counter = dir_.path() / "runs";
  auto python = fake_interpreter(dir_.path(), "echo run >> '" + counter.string() + "'\necho '[\"A\"]'\n");
  DxccEntityList list(query(python));
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { EXPECT_EQ(list.get(), std::vector<std::string>{"A"}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_file(counter), "run\n");
}
