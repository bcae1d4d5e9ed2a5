#include "settings/app_settings.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/secret_store.hpp"
#include "platform/user_paths.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using corvath::testing::read_file;
using corvath::testing::FileSizeLimit;
using corvath::testing::TempDir;
using corvath::testing::TempLocalAppData;
using corvath::testing::write_file;
using namespace corvath::settings;
using Json = nlohmann::ordered_json;

namespace {

// Output of a command, or nothing when it fails.
std::optional<std::string> run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(ids_.path() / "machine-a", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n");
    write_file(ids_.path() / "machine-b", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n");
    corvath::platform::set_default_machine_id_files({ids_.path() / "machine-a"});
    // Warnings an earlier test left unheard go to a reporter set now, not to this test's.
    set_settings_warning_reporter([](const std::string&) {});
    set_settings_warning_reporter({});
  }
  void TearDown() override { corvath::platform::set_default_machine_id_files({}); }

  // Follows LOCALAPPDATA, so a test may point it at a fresh folder of its own.
  fs::path file() const { return fs::path(std::getenv("LOCALAPPDATA")) / "CorvathLumora" / "corvath_settings.json"; }
  void store(std::string_view raw) const { write_file(file(), raw); }
  std::string raw() const { return read_file(file()); }

  TempDir ids_;
  TempLocalAppData lad_;
};

}  // namespace

TEST_F(SettingsTest, NoFileGivesEveryDefault) {
  EXPECT_EQ(settings_path(), file());
  EXPECT_EQ(get_udp_address(), "127.0.0.1");
  EXPECT_EQ(get_udp_port(), 2237);
  EXPECT_EQ(get_cq_idle_threshold(), 0);
  EXPECT_EQ(get_user_comment(), "");
  EXPECT_EQ(get_dismissed_update(), "");
  EXPECT_EQ(get_qrz_api_key(), "");
  EXPECT_FALSE(get_auto_comment_enabled());
  EXPECT_FALSE(get_qrz_submit_enabled());
  EXPECT_FALSE(get_qrz_status_cache());
  EXPECT_FALSE(fs::exists(file().parent_path())) << "reading creates nothing";
}

TEST_F(SettingsTest, FirstSetterCreatesFolderAndOneKeyFile) {
  ASSERT_TRUE(set_udp_port(2238));
  EXPECT_EQ(raw(), "{\n  \"udp_port\": 2238\n}");
  EXPECT_EQ(get_udp_port(), 2238);
}

// How stored values of every type read through the getters.
TEST_F(SettingsTest, ReadingRules) {
  struct Row {
    const char* stored;  // the file's whole content
    std::function<std::string()> read;
    const char* expected;
  };
  auto port = [] { return std::to_string(get_udp_port()); };
  auto cq = [] { return std::to_string(get_cq_idle_threshold()); };
  auto addr = [] { return get_udp_address(); };
  auto auto_comment = [] { return std::string(get_auto_comment_enabled() ? "true" : "false"); };
  auto qrz_on = [] { return std::string(get_qrz_submit_enabled() ? "true" : "false"); };
  auto comment = [] { return get_user_comment(); };
  auto dismissed = [] { return get_dismissed_update(); };
  const Row rows[] = {
      {R"({"udp_port": "2238"})", port, "2238"},
      {R"({"udp_port": " +2238 "})", port, "2238"},
      {R"({"udp_port": 2238.9})", port, "2238"},
      {R"({"udp_port": 80})", port, "2237"},
      {R"({"udp_port": 65536})", port, "2237"},
      {R"({"udp_port": 65535})", port, "65535"},
      {R"({"udp_port": 1024})", port, "1024"},
      {R"({"udp_port": "2238.0"})", port, "2237"},
      {R"({"udp_port": "22 38"})", port, "2237"},
      {R"({"udp_port": "+-2238"})", port, "2237"},
      {R"({"udp_port": true})", port, "2237"},
      {R"({"udp_port": null})", port, "2237"},
      {R"({"udp_port": [2238]})", port, "2237"},
      {R"({"udp_port": 1e300})", port, "2237"},
      {R"({"udp_port": 99999999999999999999999})", port, "2237"},
      {R"({"cq_idle_threshold_min": 61})", cq, "0"},
      {R"({"cq_idle_threshold_min": 60})", cq, "60"},
      {R"({"cq_idle_threshold_min": "7"})", cq, "7"},
      {R"({"cq_idle_threshold_min": -0.5})", cq, "0"},
      {R"({"cq_idle_threshold_min": -1})", cq, "0"},
      {R"({"udp_address": "   "})", addr, "127.0.0.1"},
      {R"({"udp_address": " 10.0.0.5\t"})", addr, "10.0.0.5"},
      {R"({"udp_address": 10})", addr, "127.0.0.1"},
      {R"({"auto_comment_enabled": null})", auto_comment, "false"},
      {R"({"auto_comment_enabled": 0})", auto_comment, "false"},
      {R"({"auto_comment_enabled": 0.0})", auto_comment, "false"},
      {R"({"auto_comment_enabled": ""})", auto_comment, "false"},
      {R"({"auto_comment_enabled": []})", auto_comment, "false"},
      {R"({"auto_comment_enabled": {}})", auto_comment, "false"},
      {R"({"auto_comment_enabled": true})", auto_comment, "true"},
      {R"({"auto_comment_enabled": 2})", auto_comment, "true"},
      {R"({"auto_comment_enabled": "no"})", auto_comment, "true"},
      {R"({"auto_comment_enabled": [0]})", auto_comment, "true"},
      {R"({"qrz_submit_enabled": false})", qrz_on, "false"},
      {R"({"qrz_submit_enabled": "x"})", qrz_on, "true"},
      {R"({"user_comment": 5})", comment, ""},
      {R"({"user_comment": " 73 \u00e9 "})", comment, " 73 é "},
      {R"({"dismissed_update_version": ["1.0"]})", dismissed, ""},
      {R"({"dismissed_update_version": "1.0.80"})", dismissed, "1.0.80"},
      {R"({"udp_port": 2240, "udp_port": 2241})", port, "2241"},  // the last of duplicate keys
      {"\xEF\xBB\xBF{\"udp_port\": 2242}", port, "2242"},         // a byte order mark
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.stored);
    store(r.stored);
    EXPECT_EQ(r.read(), r.expected);
  }
}

TEST_F(SettingsTest, RangedSettersRefuseWithoutTouchingTheFile) {
  EXPECT_FALSE(set_udp_port(1023));
  EXPECT_FALSE(fs::exists(file())) << "a refused value writes nothing, not even a new file";

  store(R"({"udp_port": 2300})");
  const std::string before = raw();
  EXPECT_FALSE(set_udp_port(1023));
  EXPECT_FALSE(set_udp_port(65536));
  EXPECT_FALSE(set_udp_port(std::string_view("abc")));
  EXPECT_FALSE(set_udp_port(std::string_view("")));
  EXPECT_FALSE(set_udp_port(Json(true)));
  EXPECT_FALSE(set_cq_idle_threshold(61));
  EXPECT_FALSE(set_cq_idle_threshold(-1));
  EXPECT_FALSE(set_cq_idle_threshold(std::string_view("5 min")));
  EXPECT_EQ(raw(), before);

  EXPECT_TRUE(set_udp_port(std::string_view(" 2240 ")));
  EXPECT_EQ(get_udp_port(), 2240);
  EXPECT_TRUE(set_udp_port(2241.7));
  EXPECT_EQ(get_udp_port(), 2241);
  EXPECT_TRUE(set_cq_idle_threshold(Json("60")));
  EXPECT_EQ(get_cq_idle_threshold(), 60);
  EXPECT_EQ(load_corvath_settings()["udp_port"], Json(2241)) << "stored as a number";
}

TEST_F(SettingsTest, TextSettersNormalise) {
  ASSERT_TRUE(set_udp_address("  192.168.1.20 "));
  EXPECT_EQ(load_corvath_settings()["udp_address"], "192.168.1.20");
  ASSERT_TRUE(set_udp_address("   "));
  EXPECT_EQ(load_corvath_settings()["udp_address"], "127.0.0.1");
  ASSERT_TRUE(set_dismissed_update(""));
  EXPECT_EQ(load_corvath_settings()["dismissed_update_version"], "");
  ASSERT_TRUE(set_auto_comment_enabled(true));
  EXPECT_EQ(load_corvath_settings()["auto_comment_enabled"], Json(true));
}

TEST(Ipv4, SyntaxCheck) {
  const std::pair<const char*, bool> cases[] = {
      {"0.0.0.0", true},      {"127.0.0.1", true},    {"  192.168.1.20 ", true}, {"255.255.255.255", true},
      {"010.000.001.002", true}, {" 1 . 2 . 3 . 4 ", true}, {"+1.2.3.4", true},   {"-0.0.0.0", true},
      {"256.1.1.1", false},   {"1.2.3", false},       {"1.2.3.4.5", false},       {"1..2.3", false},
      {"a.b.c.d", false},     {"", false},            {"1.2.3.4.", false},        {".1.2.3.4", false},
      {"1.2.3.-1", false},    {"1.2.3.4x", false},    {"1.2.3.0x1", false},       {"1.2.3.99999999999999999999", false},
  };
  for (const auto& [addr, valid] : cases) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(is_valid_ipv4(addr), valid);
    EXPECT_EQ(is_valid_ipv4(Json(addr)), valid);
  }
  EXPECT_FALSE(is_valid_ipv4(Json(1234)));
  EXPECT_FALSE(is_valid_ipv4(Json()));
  EXPECT_FALSE(is_valid_ipv4(Json::array({"1.2.3.4"})));
  EXPECT_FALSE(is_valid_ipv4(static_cast<const char*>(nullptr)));
}

TEST_F(SettingsTest, BrokenOrNonObjectFileReadsEmptyAndIsReplacedByOneKey) {
  const char* cases[] = {"[1, 2]", "{\"udp_port\": 2238", "", "null", "\"text\"", "{\"a\": 1} trailing", "\xff\xfe{}"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    store(c);
    EXPECT_EQ(load_corvath_settings(), Json::object());
    EXPECT_EQ(get_udp_port(), 2237);
    ASSERT_TRUE(set_user_comment("x"));
    EXPECT_EQ(raw(), "{\n  \"user_comment\": \"x\"\n}");
  }
}

TEST_F(SettingsTest, KeysKeepTheirPlaceAndUnknownOnesSurvive) {
  store(R"({"future_key": {"nested": [1, 2]}, "udp_port": 2300, "zzz": "keep"})");
  ASSERT_TRUE(set_udp_port(2301));          // existing key: stays second
  ASSERT_TRUE(set_user_comment("73"));      // new key: appended
  ASSERT_TRUE(set_qrz_submit_enabled(true));
  ASSERT_TRUE(set_qrz_status_cache("K1ABC", "main", std::chrono::system_clock::time_point{}));
  ASSERT_TRUE(clear_qrz_status_cache());
  EXPECT_EQ(raw(),
            "{\n"
            "  \"future_key\": {\n"
            "    \"nested\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"udp_port\": 2301,\n"
            "  \"zzz\": \"keep\",\n"
            "  \"user_comment\": \"73\",\n"
            "  \"qrz_submit_enabled\": true\n"
            "}");
}

// Python's json.dumps(indent=2) is the reference for the file form (ASCII-only, \u escapes).
TEST_F(SettingsTest, FileFormMatchesPythonJson) {
  Json s = Json::object();
  s["user_comment"] = "Curaçao \"73\" \\ São Tomé 🚀 tab\there\nnew\x7f\x01";
  s["udp_port"] = 2238;
  s["ratio"] = 2.5;
  s["neg"] = -21;
  s["none"] = nullptr;
  s["empty_list"] = Json::array();
  s["empty_object"] = Json::object();
  s["qrz_status_cache"] = {{"callsign", "K1ÅBC"}, {"logname", ""}, {"tested_at", "2026-01-01T00:00:00+00:00"}};
  s["list"] = {1, "two", false, Json::array({3})};
  ASSERT_TRUE(save_corvath_settings(s));
  const std::string ours = raw();
  EXPECT_EQ(ours.find_first_of("\r"), std::string::npos);
  EXPECT_NE(ours.find("Cura\\u00e7ao"), std::string::npos);
  EXPECT_NE(ours.find("\\ud83d\\ude80"), std::string::npos);
  EXPECT_NE(ours.back(), '\n');

  auto python = run("/usr/bin/python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), "
                    "indent=2))' '" + file().string() + "'");
  ASSERT_TRUE(python) << "python3 not usable";
  EXPECT_EQ(ours, *python);
  EXPECT_EQ(load_corvath_settings(), s);
  EXPECT_EQ(get_user_comment(), s["user_comment"].get<std::string>());
}

TEST_F(SettingsTest, QrzKeyIsNeverStoredInClear) {
  ASSERT_TRUE(set_qrz_api_key("  1a2b-3c4d-5e6f-7a8b \n"));
  EXPECT_EQ(get_qrz_api_key(), "1A2B-3C4D-5E6F-7A8B");
  const std::string content = raw();
  for (const char* part : {"1A2B", "1a2b", "3C4D", "7A8B"}) EXPECT_EQ(content.find(part), std::string::npos) << part;
  const std::string stored = load_corvath_settings()["qrz_api_key"].get<std::string>();
  EXPECT_TRUE(corvath::platform::is_protected_secret(stored)) << "stored: " << stored.substr(0, 5);

  ASSERT_TRUE(set_qrz_api_key(""));
  EXPECT_EQ(get_qrz_api_key(), "");
  EXPECT_EQ(load_corvath_settings()["qrz_api_key"], "");
}

TEST_F(SettingsTest, ClearTextKeyFromAnOlderVersionIsAccepted) {
  store(R"({"qrz_api_key": "ABCD-1234-ABCD-1234"})");
  EXPECT_EQ(get_qrz_api_key(), "ABCD-1234-ABCD-1234");
  store(R"({"qrz_api_key": 12})");
  EXPECT_EQ(get_qrz_api_key(), "");
}

TEST_F(SettingsTest, CopiedSettingsCannotBeReadOnAnotherComputer) {
  ASSERT_TRUE(set_qrz_api_key("1A2B-3C4D-5E6F-7A8B"));
  ASSERT_TRUE(set_user_comment("73"));
  const std::string copied = raw();

  {  // the settings file alone, copied to another account or computer
    TempLocalAppData other;
    write_file(other.path() / "CorvathLumora" / "corvath_settings.json", copied);
    EXPECT_EQ(get_qrz_api_key(), "");
    EXPECT_EQ(get_user_comment(), "73") << "everything else still reads";
  }
  // The whole user data folder, secret file included, on a computer with another machine id.
  corvath::platform::set_default_machine_id_files({ids_.path() / "machine-b"});
  EXPECT_EQ(get_qrz_api_key(), "");
  corvath::platform::set_default_machine_id_files({ids_.path() / "machine-a"});
  EXPECT_EQ(get_qrz_api_key(), "1A2B-3C4D-5E6F-7A8B");
}

TEST_F(SettingsTest, StatusCacheRecordsUtcTime) {
  using namespace std::chrono;
  const auto t = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
  ASSERT_TRUE(set_qrz_status_cache("K1ABC", "Main log", t));
  auto c = get_qrz_status_cache();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->callsign, "K1ABC");
  EXPECT_EQ(c->logname, "Main log");
  EXPECT_EQ(c->tested_at, "2026-03-04T05:06:07+00:00");
  EXPECT_EQ(iso8601_utc(t + microseconds{123}), "2026-03-04T05:06:07.000123+00:00");
  EXPECT_EQ(iso8601_utc(t + nanoseconds{999}), "2026-03-04T05:06:07+00:00");

  ASSERT_TRUE(clear_qrz_status_cache());
  EXPECT_FALSE(get_qrz_status_cache());
  EXPECT_FALSE(load_corvath_settings().contains("qrz_status_cache"));

  store(R"({"qrz_status_cache": "K1ABC"})");
  EXPECT_FALSE(get_qrz_status_cache());
  store(R"({"qrz_status_cache": {"callsign": 5}})");
  ASSERT_TRUE(get_qrz_status_cache());
  EXPECT_EQ(get_qrz_status_cache()->callsign, "");
}

TEST_F(SettingsTest, FailedWriteReturnsFalseAndKeepsThePreviousFile) {
  ASSERT_TRUE(set_user_comment("short"));
  const std::string before = raw();
  {
    FileSizeLimit disk_full(before.size() + 10);
    EXPECT_FALSE(set_user_comment(std::string(5000, 'x')));
  }
  EXPECT_EQ(raw(), before);
  EXPECT_EQ(get_user_comment(), "short");
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left behind";

  // The user data folder cannot be made at all (its parent is a file).
  TempLocalAppData blocked;
  write_file(blocked.path() / "CorvathLumora", "not a folder");
  EXPECT_FALSE(set_udp_port(2238));
  EXPECT_FALSE(save_corvath_settings(Json::object()));
}

TEST_F(SettingsTest, ConcurrentReaderNeverSeesHalfAFile) {
  const std::string a(60000, 'a'), b(40000, 'b');
  ASSERT_TRUE(set_user_comment(a));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string got = get_user_comment();
      if (got != a && got != b) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(set_user_comment(i % 2 ? a : b));
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(SettingsTest, ConcurrentSettersKeepEveryKey) {
  std::thread t1([] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(set_udp_port(2000 + i));
  });
  std::thread t2([] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(set_user_comment("c" + std::to_string(i)));
  });
  t1.join();
  t2.join();
  EXPECT_EQ(get_udp_port(), 2049);
  EXPECT_EQ(get_user_comment(), "c49");
}

// A file that is not JSON is kept aside before any setter rewrites it, and the feed hears of
// both paths; a FIFO in its place is never opened.
TEST_F(SettingsTest, BrokenFileIsKeptAsideNamedAndNeverOverwritten) {
  std::vector<std::string> said;
  set_settings_warning_reporter([&](const std::string& line) { said.push_back(line); });
  const std::string broken = "{\"user_comment\": \"keep me\", \"udp_port\": 2240,";  // cut short
  store(broken);
  EXPECT_EQ(get_user_comment(), "");  // a getter reads it as empty and leaves it alone
  EXPECT_EQ(raw(), broken);
  ASSERT_TRUE(set_user_comment("fresh"));
  const std::string shown = corvath::platform::path_to_utf8(file());
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "⚠ Settings file " + shown + " was not valid JSON: kept as " + shown +
                         ".broken; settings start again from their defaults");
  EXPECT_EQ(read_file(file().string() + ".broken"), broken);
  EXPECT_EQ(get_user_comment(), "fresh");

  // A second broken file goes beside the first; a good one is left as it is.
  store("[1, 2]");
  const auto warning = keep_broken_settings_aside();
  ASSERT_TRUE(warning);
  EXPECT_NE(warning->find("kept as " + shown + ".broken.2;"), std::string::npos) << *warning;
  EXPECT_FALSE(keep_broken_settings_aside());
  ASSERT_TRUE(set_user_comment("again"));
  EXPECT_FALSE(keep_broken_settings_aside());
  EXPECT_EQ(said.size(), 1u);
  set_settings_warning_reporter({});

  // A FIFO in its place is not a file that was read: it is never opened, and never kept aside.
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(get_user_comment(), "again");  // returns at once, with what was read last
  const auto fifo = keep_broken_settings_aside();
  ASSERT_TRUE(fifo);
  EXPECT_EQ(*fifo, "⚠ Settings file " + shown +
                       " cannot be read just now (it is not a regular file): it is left as it is, and settings use "
                       "their defaults until it can be read");
  EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::fifo);
  EXPECT_FALSE(fs::exists(file().string() + ".broken.3"));
}

// How the settings file is kept from being read for a moment, the way it happens on an operator's
// computer: every descriptor in use (a flood of connections), no permission (mode 000; as root,
// run by a child that has given up root), or something other than a file standing there for a
// while (a folder, a FIFO). The first two run `during` in a child process.
enum class Blocked { descriptors_used_up, no_read_permission, folder_in_its_place, fifo_in_its_place };

// Runs `during` while the file at `settings_file` cannot be read in the way `how` says; its
// result, or -1 when the child did not end normally.
int while_unreadable(Blocked how, const fs::path& settings_file, const std::function<int()>& during) {
  const fs::path away = settings_file.string() + ".away";
  if (how == Blocked::folder_in_its_place || how == Blocked::fifo_in_its_place) {
    fs::rename(settings_file, away);
    if (how == Blocked::folder_in_its_place)
      fs::create_directory(settings_file);
    else if (::mkfifo(settings_file.c_str(), 0600) != 0)
      return -1;
    const int result = during();
    fs::remove(settings_file);
    fs::rename(away, settings_file);
    return result;
  }
  const bool drop_root = how == Blocked::no_read_permission && ::geteuid() == 0;
  if (how == Blocked::no_read_permission) {
    ::chmod(settings_file.c_str(), 0);
    // The folders must be open to the other user, as the folder of one's own account is.
    if (drop_root)
      for (fs::path p = settings_file.parent_path(); p.has_relative_path() && p != fs::temp_directory_path();
           p = p.parent_path())
        ::chmod(p.c_str(), 0777);
    if (!drop_root) {
      const int result = during();
      ::chmod(settings_file.c_str(), 0644);
      return result;
    }
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (drop_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    if (how == Blocked::descriptors_used_up) {
      const rlimit few{256, 256};
      if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(101);
      while (::open("/dev/null", O_RDONLY) >= 0) {
      }
      if (errno != EMFILE) ::_exit(102);
    }
    ::_exit(during());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(settings_file.c_str(), 0644);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PrintTo(Blocked how, std::ostream* os) {
  switch (how) {
    case Blocked::descriptors_used_up: *os << "every descriptor in use"; return;
    case Blocked::no_read_permission: *os << "no read permission"; return;
    case Blocked::folder_in_its_place: *os << "a folder in its place"; return;
    case Blocked::fifo_in_its_place: *os << "a FIFO in its place"; return;
  }
}

class UnreadableNow : public SettingsTest, public ::testing::WithParamInterface<Blocked> {};

// A file that cannot be read at the moment is not "off": the getters go on with what was read
// last (QRZ stays on, the comment and the port stay), the feed hears of it once, and a setter
// leaves the good file where it is, fails, and says so. Once the file reads again, all is as before.
TEST_P(UnreadableNow, GettersKeepTheLastSettingsAndSettersLeaveTheFileAlone) {
  ASSERT_TRUE(set_user_comment("73 de me"));
  ASSERT_TRUE(set_qrz_submit_enabled(true));
  ASSERT_TRUE(set_udp_port(2240));
  const std::string before = raw();
  const std::string shown = corvath::platform::path_to_utf8(file());
  std::vector<std::string> said;
  set_settings_warning_reporter([&](const std::string& line) { said.push_back(line); });
  ASSERT_EQ(get_user_comment(), "73 de me");  // read once while it can be
  // One bit per expectation, so a child process can tell them apart in its exit status.
  const int result = while_unreadable(GetParam(), file(), [&]() -> int {
    int failed = 0;
    if (get_user_comment() != "73 de me") failed |= 1;
    if (!get_qrz_submit_enabled()) failed |= 2;
    if (get_udp_port() != 2240) failed |= 4;
    if (set_dismissed_update("9.9.9")) failed |= 8;
    std::string error;
    if (update_setting(keys::USER_COMMENT, "lost?", &error) ||
        error.find("cannot be read just now") == std::string::npos || error.find("so it was not changed") ==
        std::string::npos)
      failed |= 16;
    const auto unreadable = std::count_if(said.begin(), said.end(), [&](const std::string& l) {
      return l.starts_with("⚠ Settings file " + shown + " cannot be read just now (") &&
             l.ends_with("): going on with the settings read last, until it can be read again");
    });
    const auto not_saved = std::count_if(said.begin(), said.end(), [&](const std::string& l) {
      return l.starts_with("⚠ Settings file " + shown + " cannot be read just now (") &&
             l.ends_with(": the change was not saved and the file is left as it is");
    });
    if (unreadable != 1 || not_saved != 2) failed |= 32;
    if (get_dismissed_update() != "") failed |= 64;
    return failed;
  });
  EXPECT_EQ(result, 0) << "bits: 1 comment, 2 QRZ switch, 4 port, 8/16 setters, 32 feed lines, 64 nothing saved";
  EXPECT_EQ(raw(), before) << "the good file, where it was and as it was";
  EXPECT_FALSE(fs::exists(file().string() + ".broken"));
  EXPECT_FALSE(fs::exists(file().string() + ".away"));
  // Readable again: the setters work, and a spell seen here is said to be over.
  ASSERT_TRUE(set_dismissed_update("9.9.9"));
  EXPECT_EQ(get_user_comment(), "73 de me");
  EXPECT_EQ(get_dismissed_update(), "9.9.9");
  if (GetParam() == Blocked::folder_in_its_place || GetParam() == Blocked::fifo_in_its_place) {
    EXPECT_EQ(said.back(), "✅ Settings file " + shown + " can be read again");
  }
  set_settings_warning_reporter({});
}

INSTANTIATE_TEST_SUITE_P(Ways, UnreadableNow,
                         ::testing::Values(Blocked::descriptors_used_up, Blocked::no_read_permission,
                                           Blocked::folder_in_its_place, Blocked::fifo_in_its_place),
                         [](const auto& info) {
                           switch (info.param) {
                             case Blocked::descriptors_used_up: return "DescriptorsUsedUp";
                             case Blocked::no_read_permission: return "NoReadPermission";
                             case Blocked::folder_in_its_place: return "FolderInItsPlace";
                             case Blocked::fifo_in_its_place: return "FifoInItsPlace";
                           }
                           return "";
                         });

// What was read last belongs to the file it came from: a file elsewhere (another LOCALAPPDATA)
// that cannot be read gives the defaults, not another folder's settings.
TEST_F(SettingsTest, TheLastSettingsReadAreNotLentToAnotherFolder) {
  ASSERT_TRUE(set_qrz_submit_enabled(true));
  ASSERT_TRUE(get_qrz_submit_enabled());
  TempLocalAppData other;
  fs::create_directories(file());  // a folder where the other file should be
  EXPECT_FALSE(get_qrz_submit_enabled());
  std::string error;
  EXPECT_FALSE(update_setting(keys::USER_COMMENT, "x", &error));
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_FALSE(fs::exists(file().string() + ".broken"));
}

// Whatever stands where the settings file should be and cannot be used, the next setter never
// writes over it: it is kept aside first, or, when even that is impossible, nothing is written
// and the setter says why.
TEST_F(SettingsTest, UnusableFileIsNeverOverwrittenBySetters) {
  const std::string operators = "{\n  \"user_comment\": \"73 de me\",\n  \"qrz_api_key\": \"sbx1:kept\"\n}";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool kept_aside;  // else: cannot be kept aside, so the setter fails
    std::string warning_part;
  };
  const std::vector<Case> cases = {
      {"broken", [&] { store(operators.substr(0, 20)); }, true, " was not valid JSON: kept as "},
      {"no_room_aside",
       [&] {
         store(operators.substr(0, 20));
         write_file(file().string() + ".broken", "older");
         for (int n = 2; n <= 1000; ++n) write_file(file().string() + ".broken." + std::to_string(n), "older");
       },
       false, " was not valid JSON and could not be kept aside (too many broken files beside it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempLocalAppData lad;  // a fresh folder per case
    const std::string shown = corvath::platform::path_to_utf8(file());
    c.prepare();
    const std::string before = raw();
    std::vector<std::string> said;
    set_settings_warning_reporter([&](const std::string& line) { said.push_back(line); });
    bool ok = false;
    std::string error;
    ok = update_setting(keys::USER_COMMENT, "fresh", &error);
    set_settings_warning_reporter({});
    if (c.kept_aside) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(read_file(file().string() + ".broken"), before) << "the operator's file, kept whole";
      EXPECT_EQ(get_user_comment(), "fresh");
      ASSERT_EQ(said.size(), 1u);
      EXPECT_NE(said[0].find(c.warning_part), std::string::npos) << said[0];
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(raw(), before) << "not written over";
      EXPECT_EQ(read_file(file().string() + ".broken"), "older");
      EXPECT_NE(error.find("could not be kept aside, so it was not overwritten"), std::string::npos) << error;
      ASSERT_EQ(said.size(), 1u) << error;
      EXPECT_NE(said[0].find(c.warning_part), std::string::npos) << said[0];
    }
  }
}

// Storing the QRZ key fails as a failure, with a reason for the operator, and leaves the key
// that was stored before.
TEST_F(SettingsTest, QrzKeyStorageFailureIsReportedWithItsReason) {
  ASSERT_TRUE(set_qrz_api_key("1A2B-3C4D-5E6F-7A8B"));
  struct Case {
    const char* name;
    std::function<void()> block;
    std::function<void()> unblock;
    std::string reason;
  };
  std::unique_ptr<FileSizeLimit> disk;
  const fs::path secret = file().parent_path() / ".secret_key";
  const std::vector<Case> cases = {
      {"disk_full", [&] { disk = std::make_unique<FileSizeLimit>(20); }, [&] { disk.reset(); },
       "the settings file could not be written: "},
      {"secret_unusable",
       [&] {
         fs::rename(secret, secret.string() + ".away");
         fs::create_directory(secret);
       },
       [&] {
         fs::remove(secret);
         fs::rename(secret.string() + ".away", secret);
       },
       "the key could not be protected for this account on this computer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.block();
    std::string error;
    const bool ok = set_qrz_api_key("9999-8888-7777-6666", &error);
    c.unblock();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
    EXPECT_EQ(error.find("9999"), std::string::npos) << "the key itself is never in the text";
    EXPECT_EQ(get_qrz_api_key(), "1A2B-3C4D-5E6F-7A8B");
  }
}
