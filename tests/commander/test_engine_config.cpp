// ft8ctrl.yaml on real files: loading, the full save, the start-up pass and the two line edits.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <csignal>
#include <filesystem>
#include <future>
#include <string>

#include "commander/engine_config.hpp"
#include "commander/targeting.hpp"
#include "commander/user_data.hpp"
#include "platform/user_paths.hpp"
#include "support/temp_env.hpp"
#include "commander/yaml_parser.hpp"
#include "commander/yaml_emitter.hpp"

namespace corvath::commander {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

YamlValue parse(const std::string& text) {
  auto v = parse_yaml(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : YamlValue();
}

class EngineConfig : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir.path() / "ft8ctrl.yaml";
  std::string br{platform_line_break()};
  // Text with "\n" written in the platform's line breaks.
  std::string lines(std::string text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') out += br;
      else out.push_back(c);
    }
    return out;
  }
};

TEST_F(EngineConfig, MissingBrokenOrEmptyFilesLoadAsAnEmptyMappingAndStayUntouched) {
  std::string error;
  YamlValue cfg = load_ft8_config(file, &error);
  EXPECT_TRUE(cfg.is_map() && cfg.as_map().empty());
  EXPECT_FALSE(error.empty());

  const std::vector<std::string> bad = {"ft8ctrl: [unclosed\n", "a: 1\n---\nb: 2\n",
                                        "v: 2024-13-45\n", "v: !!python/object:os.system x\n",
                                        "", "# nothing but a comment\n", "\xff\xfe bad bytes"};
  for (const auto& content : bad) {
    SCOPED_TRACE(content);
    write_file(file, content);
    cfg = load_ft8_config(file);
    EXPECT_TRUE(cfg.is_map() && cfg.as_map().empty());
    bool saved = true;
    cfg = load_ft8_config_at_startup(file, &saved);
    EXPECT_FALSE(saved);
    EXPECT_EQ(read_file(file), content);  // the operator's file is never replaced by a load
  }
  // A top level that is not a mapping comes back as it is.
  write_file(file, "- a\n- b\n");
  EXPECT_EQ(load_ft8_config(file), YamlValue::list({"a", "b"}));
}

TEST_F(EngineConfig, FullSaveAddsThePlaceholdersOnceAndHidesThem) {
  struct Row {
    std::string blacklist_yaml;
    std::vector<std::string> visible;
  };
  std::vector<Row> rows = {
      {"BlackList:\n- K1ABC\n", {"K1ABC"}},
      {"BlackList:\n- K1ABC\n- XX0XXX\n- YY0YYY\n", {"K1ABC"}},
      {"BlackList:\n- XX0XXX\n- W1AW\n- XX0XXX\n- YY0YYY\n", {"W1AW"}},
      {"BlackList: []\n", {}},
      {"BlackList:\n", {}},
      {"other: 1\n", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.blacklist_yaml);
    YamlValue cfg = parse("ft8ctrl:\n  my_call: K9X\n" + r.blacklist_yaml);
    ASSERT_TRUE(save_ft8_config(file, cfg));
    YamlValue back = load_ft8_config(file);
    YamlValue::List expected;
    for (const auto& c : r.visible) expected.emplace_back(c);
    expected.emplace_back("XX0XXX");
    expected.emplace_back("YY0YYY");
    EXPECT_EQ(*back.find("BlackList"), YamlValue::list(expected));
    EXPECT_EQ(get_blacklist(back), r.visible);
    EXPECT_EQ(back, cfg);  // the caller's mapping was changed in place to what was written
  }
}

TEST_F(EngineConfig, FullSaveWritesTheWholeMappingInOrderWithPlatformLineBreaks) {
  YamlValue cfg = parse(
      "# operator's comment\nft8ctrl:\n  my_call: ''\n  my_grid: FN42\n  wsjt_port: 2238\n"
      "  call_selector: [Country]\nCountry:\n  countries: [Curaçao, 'São Tomé']\nUnknown: {a: yes}\n");
  ASSERT_TRUE(save_ft8_config(file, cfg));
  EXPECT_EQ(read_file(file), lines("ft8ctrl:\n"
                                   "  my_call: ''\n"
                                   "  my_grid: FN42\n"
                                   "  wsjt_port: 2238\n"
                                   "  call_selector:\n"
                                   "  - Country\n"
                                   "  tx_power: 30\n"
                                   "  tx_retries: 5\n"
                                   "Country:\n"
                                   "  countries:\n"
                                   "  - Curaçao\n"
                                   "  - São Tomé\n"
                                   "  list:\n"
                                   "  - Curaçao\n"
                                   "  - São Tomé\n"
                                   "Unknown:\n"
                                   "  a: true\n"
                                   "BlackList:\n"
                                   "- XX0XXX\n"
                                   "- YY0YYY\n"));
}

TEST_F(EngineConfig, FailedSaveReturnsFalseAndLeavesThePreviousFileWhole) {
  const std::string previous = "ft8ctrl:\n  my_call: K1ABC\n";
  write_file(file, previous);

  // A text that is not UTF-8 cannot be written as YAML.
  YamlValue cfg = parse(previous);
  cfg.find("ft8ctrl")->set("my_grid", YamlValue(std::string("\xff")));
  EXPECT_FALSE(save_ft8_config(file, cfg));
  EXPECT_EQ(read_file(file), previous);

#ifndef _WIN32
  // The disk refuses the bytes half-way (file size limit): the old file must survive whole.
  YamlValue big = parse(previous);
  big.set("padding", YamlValue(std::string(4096, 'p')));
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool ok = save_ft8_config(file, big);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(ok);
  EXPECT_EQ(read_file(file), previous);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "ft8ctrl.yaml") << "left behind: " << entry.path();
#endif

  // No folder to write into.
  YamlValue small_cfg = YamlValue::map();
  EXPECT_FALSE(save_ft8_config(dir.path() / "missing" / "ft8ctrl.yaml", small_cfg));
  // A top level that is not a mapping is refused rather than overwritten.
  YamlValue list = YamlValue::list({"a"});
  EXPECT_FALSE(save_ft8_config(file, list));
  EXPECT_EQ(read_file(file), previous);
}

TEST_F(EngineConfig, StartupPassSavesOnlyWhenNormalisingChangedSomething) {
  write_file(file, "ft8ctrl:\n  my_call: K1ABC   # comment\n  tx_retries: 5\n");
  bool saved = false;
  YamlValue cfg = load_ft8_config_at_startup(file, &saved);
  EXPECT_TRUE(saved);
  EXPECT_EQ(get_tx_power(cfg), 30);
  EXPECT_EQ(*load_ft8_config(file).find("ft8ctrl")->find("tx_power"), YamlValue(30));
  std::string after_first = read_file(file);
  load_ft8_config_at_startup(file, &saved);
  EXPECT_FALSE(saved);
  EXPECT_EQ(read_file(file), after_first);

  // The default configuration passes unchanged and keeps its hand-written layout.
  const std::string def = default_ft8_config(dir.path() / "ft8ctl.sql", platform_line_break());
  write_file(file, def);
  cfg = load_ft8_config_at_startup(file, &saved);
  EXPECT_FALSE(saved);
  EXPECT_EQ(read_file(file), def);
  EXPECT_EQ(get_my_call_grid(cfg), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(get_blacklist(cfg), std::vector<std::string>{});
  EXPECT_EQ(get_active_selector(cfg).selector, "Any");
}

TEST_F(EngineConfig, AFileThatCannotBeReadIsNeverReplacedByAFullSaveUntilKeptAside) {
  // Each of these loads as an empty mapping; a full save of what a window then sets would throw
  // away everything the operator had in the file.
  const std::vector<std::string> unreadable = {"ft8ctrl: [broken\n", "- a\n- b\n", "just text\n",
                                               "ft8ctrl:\n  my_call: K1\xff\n", "a: 1\n---\nb: 2\n"};
  for (const std::string& bytes : unreadable) {
    SCOPED_TRACE(bytes);
    write_file(file, bytes);
    const auto why = ft8_config_unreadable(file);
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find(platform::path_to_utf8(file)), std::string::npos) << *why;
    YamlValue cfg = YamlValue::map();  // what a window opened on this file holds
    set_tx_power(cfg, 50);
    std::string error;
    EXPECT_FALSE(save_ft8_config(file, cfg, &error));
    EXPECT_NE(error.find("left as it is"), std::string::npos) << error;
    EXPECT_EQ(read_file(file), bytes);
  }
  // A folder in the file's place cannot be read either.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_TRUE(ft8_config_unreadable(file).has_value());
  YamlValue small = YamlValue::map();
  EXPECT_FALSE(save_ft8_config(file, small));
  EXPECT_TRUE(fs::is_directory(file));
  fs::remove(file);

  // Fine, empty and missing files can be written.
  for (const char* ok : {"ft8ctrl:\n  my_call: K1ABC\n", "", "# only a comment\n"}) {
    write_file(file, ok);
    EXPECT_FALSE(ft8_config_unreadable(file).has_value()) << ok;
  }
  fs::remove(file);
  EXPECT_FALSE(ft8_config_unreadable(file).has_value());

  // Kept aside, the old bytes stay under a name that says so, and a new file can be written.
  write_file(file, "ft8ctrl: [broken\n");
  std::string error;
  const auto aside = keep_ft8_config_aside(file, &error);
  ASSERT_TRUE(aside.has_value()) << error;
  EXPECT_EQ(aside->filename(), "ft8ctrl.yaml.broken");
  EXPECT_EQ(read_file(*aside), "ft8ctrl: [broken\n");
  EXPECT_FALSE(fs::exists(file));
  write_file(file, "- again broken\n");
  const auto second = keep_ft8_config_aside(file);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->filename(), "ft8ctrl.yaml.broken.2");
  EXPECT_EQ(read_file(*aside), "ft8ctrl: [broken\n");

  // A missing file: the save writes only what the window sets; my_call, my_grid, db_name, wsjt_ip
  // and wsjt_port are then absent, and the port line edit finds nothing to edit.
  YamlValue cfg = YamlValue::map();
  ASSERT_TRUE(set_active_selector(cfg, "Call anyone in range"));
  set_min_snr(cfg, -20);
  set_tx_power(cfg, 50);
  set_blacklist(cfg, {});
  ASSERT_TRUE(save_ft8_config(file, cfg));
  YamlValue back = load_ft8_config(file);
  const YamlValue* ft = back.find("ft8ctrl");
  ASSERT_NE(ft, nullptr);
  for (const char* absent : {"my_call", "my_grid", "db_name", "wsjt_ip", "wsjt_port"})
    EXPECT_FALSE(ft->contains(absent)) << absent;
  EXPECT_EQ(get_blacklist(back), std::vector<std::string>{});
  EXPECT_FALSE(ensure_ft8_port(file, 2238));
}

TEST_F(EngineConfig, NormalisingMirrorsEngineAndOlderKeys) {
  struct Row {
    std::string before, after;
  };
  std::vector<Row> rows = {
      {"Country: {countries: [Germany]}", "Country: {countries: [Germany], list: [Germany]}"},
      {"Country: {list: [France], countries: [Germany]}", "Country: {list: [France], countries: [France]}"},
      {"Country: {}", "Country: {list: []}"},
      {"Country: {list: [], countries: oops}", "Country: {list: [], countries: oops}"},
      {"Continent: {continents: [EU, AS]}", "Continent: {continents: [EU, AS], list: [EU, AS]}"},
      {"CQZone: {list: [5, 14]}", "CQZone: {list: [5, 14], zones: [5, 14]}"},
      {"ITUZone: {zones: [27]}", "ITUZone: {zones: [27], list: [27]}"},
      {"CallSign: {}", "CallSign: {regexp: ''}"},
      {"CallSign: {pattern: null}", "CallSign: {pattern: null, regexp: ''}"},
      {"CallSign: {regexp: '^K', pattern: '^W'}", "CallSign: {regexp: '^K', pattern: '^K'}"},
      {"Grid: {pattern: '^FN'}", "Grid: {pattern: '^FN', regexp: '^FN'}"},
      {"Grid: {regexp: '', pattern: '^JO'}", "Grid: {regexp: '^JO', pattern: '^JO'}"},
      {"Extra: {pattern: 'POTA| SOTA||IOTA'}", "Extra: {pattern: 'POTA| SOTA||IOTA', list: [POTA, SOTA, IOTA]}"},
      {"Extra: {list: [POTA, 5], pattern: x}", "Extra: {list: [POTA, 5], pattern: 'POTA|5'}"},
      {"Extra: {pattern: ''}", "Extra: {pattern: ''}"},
      {"ft8ctrl: {tx_power: null}", "ft8ctrl: {tx_power: null, tx_retries: 5}"},
      {"ft8ctrl: {}", "ft8ctrl: {tx_power: 30, tx_retries: 5}"},
      {"ft8ctrl: text\nCountry: 5", "ft8ctrl: text\nCountry: 5"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.before);
    YamlValue cfg = parse(r.before);
    _normalize_selector_keys(cfg);
    EXPECT_EQ(*emit_yaml(cfg), *emit_yaml(parse(r.after)));
  }
  // Every copied list is a list of its own.
  YamlValue cfg = parse("Country: {countries: [Germany]}");
  _normalize_selector_keys(cfg);
  cfg.find("Country")->find("list")->as_list().emplace_back("Spain");
  EXPECT_EQ(cfg.find("Country")->find("countries")->as_list().size(), 1u);
}

TEST_F(EngineConfig, PortEditKeepsEverythingElse) {
  write_file(file, "# my notes\nft8ctrl:\n  wsjt_ip: 127.0.0.1\n  wsjt_port: 2237\n"
                   "  # wsjt_port: 1111 (old)\nOther:\n    wsjt_port:9\nlast: x");
  ASSERT_TRUE(ensure_ft8_port(file, 2238));
  EXPECT_EQ(read_file(file), lines("# my notes\nft8ctrl:\n  wsjt_ip: 127.0.0.1\n  wsjt_port: 2238\n"
                                   "  # wsjt_port: 1111 (old)\nOther:\n    wsjt_port: 2238\nlast: x"));

  // A replaced last line gains a line break; Windows line breaks are read as line breaks.
  write_file(file, "ft8ctrl:\r\n  wsjt_port: 1");
  ASSERT_TRUE(ensure_ft8_port(file, 2238));
  EXPECT_EQ(read_file(file), lines("ft8ctrl:\n  wsjt_port: 2238\n"));

  // No port line, no file: false, and nothing written.
  const std::string no_port = "ft8ctrl:\r\n  wsjt_ip: 127.0.0.1\r\n";
  write_file(file, no_port);
  EXPECT_FALSE(ensure_ft8_port(file, 2238));
  EXPECT_EQ(read_file(file), no_port);
  EXPECT_FALSE(ensure_ft8_port(dir.path() / "absent.yaml", 2238));
  EXPECT_FALSE(fs::exists(dir.path() / "absent.yaml"));
}

TEST_F(EngineConfig, IdentityEditWritesBothOrNothing) {
  const std::string only_call = "ft8ctrl:\n  my_call: ''\n  wsjt_port: 2238\n";
  write_file(file, only_call);
  EXPECT_FALSE(update_ft8_identity(file, "K1ABC", "FN42"));
  EXPECT_EQ(read_file(file), only_call);
  EXPECT_FALSE(update_ft8_identity(dir.path() / "absent.yaml", "K1ABC", "FN42"));

  write_file(file, "ft8ctrl:\n  my_call: ''   # set by the app\n  my_grid: ''\n  wsjt_port: 2238\n");
  ASSERT_TRUE(update_ft8_identity(file, "K1ABC", "FN42"));
  EXPECT_EQ(read_file(file), lines("ft8ctrl:\n  my_call: K1ABC\n  my_grid: FN42\n  wsjt_port: 2238\n"));
  EXPECT_EQ(get_my_call_grid(load_ft8_config(file)), std::make_pair(std::string("K1ABC"), std::string("FN42")));

  // An empty grid leaves the key without a value.
  ASSERT_TRUE(update_ft8_identity(file, "EA8/DL1ABC", ""));
  YamlValue cfg = load_ft8_config(file);
  EXPECT_TRUE(cfg.find("ft8ctrl")->find("my_grid")->is_null());
  EXPECT_EQ(get_my_call_grid(cfg), std::make_pair(std::string("EA8/DL1ABC"), std::string()));
}

TEST_F(EngineConfig, IdentityFromTheNetworkCannotRewriteOtherKeys) {
  // The callsign arrives in a UDP datagram; whatever it holds, the file must read back that
  // exact text and keep every other key.
  const std::vector<std::string> hostile = {"K1ABC\nwsjt_port: 9999", "yes", "123", "K1ABC #x",
                                            "'quoted'", "a: b", "~", "- x", "K1ABC\r"};
  for (const auto& call : hostile) {
    SCOPED_TRACE(call);
    write_file(file, "ft8ctrl:\n  my_call: ''\n  my_grid: ''\n  wsjt_port: 2238\n");
    ASSERT_TRUE(update_ft8_identity(file, call, "FN42"));
    YamlValue cfg = load_ft8_config(file);
    ASSERT_TRUE(cfg.find("ft8ctrl"));
    EXPECT_EQ(*cfg.find("ft8ctrl")->find("my_call"), YamlValue(call));
    EXPECT_EQ(*cfg.find("ft8ctrl")->find("wsjt_port"), YamlValue(2238));
    EXPECT_EQ(cfg.find("ft8ctrl")->as_map().size(), 3u);
  }
}

TEST_F(EngineConfig, CallAndGridAndBlacklistAccessors) {
  EXPECT_EQ(get_my_call_grid(parse("ft8ctrl: 5")), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(get_my_call_grid(parse("ft8ctrl: {my_call: null}")), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(get_blacklist(parse("BlackList: K1ABC")), std::vector<std::string>{});
  YamlValue cfg = YamlValue::map();
  set_blacklist(cfg, {"K1ABC", "W1AW"});
  EXPECT_EQ(get_blacklist(cfg), (std::vector<std::string>{"K1ABC", "W1AW"}));
  set_blacklist(cfg, {});
  EXPECT_EQ(*cfg.find("BlackList"), YamlValue::list());
}

}  // namespace
}  // namespace corvath::commander

namespace corvath::commander {
namespace {

// ---- odd and broken files ------------------------------------------------------------------------

TEST_F(EngineConfig, ByteOrderMarkIsReadAndUnreadableFilesSayWhy) {
  write_file(file, "\xEF\xBB\xBF" "ft8ctrl:\n  my_call: K1ABC\n");  // what Windows Notepad writes
  std::string error;
  YamlValue cfg = load_ft8_config_at_startup(file, nullptr, &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(get_my_call_grid(cfg).first, "K1ABC");

  write_file(file, "ft8ctrl: [unclosed\n");
  cfg = load_ft8_config_at_startup(file, nullptr, &error);
  EXPECT_TRUE(cfg.is_map() && cfg.as_map().empty());
  EXPECT_EQ(error.rfind(platform::path_to_utf8(file) + ": ", 0), 0u) << error;
  fs::remove(file);
  (void)load_ft8_config_at_startup(file, nullptr, &error);
  EXPECT_EQ(error.rfind("cannot read " + platform::path_to_utf8(file) + ": ", 0), 0u) << error;
}

TEST_F(EngineConfig, DeepFlowNestingIsRefusedWhileReading) {
  // Refused where the nesting passes the limit, not after reading all 80,000 levels.
  for (const std::string& text : {std::string(80'000, '['), "v: " + std::string(80'000, '{'),
                                  "v: |\n  x\nw: " + std::string(80'000, '[')}) {
    std::string error;
    EXPECT_FALSE(parse_yaml(text, &error));
    EXPECT_NE(error.find("document nested too deeply (more than 400 levels) at line "), std::string::npos) << error;
  }
}

#ifndef _WIN32
TEST_F(EngineConfig, FifoInPlaceOfTheFileIsNeverOpened) {
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto load = std::async(std::launch::async, [&] {
    std::string error;
    YamlValue cfg = load_ft8_config(file, &error);
    return std::make_pair(cfg.is_map() && cfg.as_map().empty(), error);
  });
  if (load.wait_for(std::chrono::seconds{10}) != std::future_status::ready) {
    const int release = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);  // lets the blocked open go
    load.wait();
    if (release >= 0) ::close(release);
    FAIL() << "reading a FIFO waited for a writer";
  }
  const auto [empty, error] = load.get();
  EXPECT_TRUE(empty);
  EXPECT_EQ(error, "cannot read " + platform::path_to_utf8(file) + ": not a regular file");
  std::string edit_error;
  EXPECT_FALSE(ensure_ft8_port(file, 2238, &edit_error));
  EXPECT_EQ(edit_error, "cannot read " + platform::path_to_utf8(file) + ": not a regular file");
}

TEST_F(EngineConfig, FailedWritesNameTheFileAndTheReason) {
  write_file(file, "ft8ctrl:\n  my_call: ''\n  my_grid: ''\n  wsjt_port: 2237\n");
  const std::string shown = platform::path_to_utf8(file);
  std::string error;
  {
    testing::FileSizeLimit full_disk(8);  // works for root as well, unlike permissions
    EXPECT_FALSE(ensure_ft8_port(file, 2238, &error));
  }
  EXPECT_EQ(error.rfind("cannot write " + shown + ": ", 0), 0u) << error;
  EXPECT_NE(error.find("File too large"), std::string::npos) << error;
  {
    testing::FileSizeLimit full_disk(8);
    EXPECT_FALSE(update_ft8_identity(file, "K1ABC", "FN42", &error));
  }
  EXPECT_EQ(error.rfind("cannot write " + shown + ": ", 0), 0u) << error;
  write_file(file, "ft8ctrl:\n  other: 1\n");
  EXPECT_FALSE(update_ft8_identity(file, "K1ABC", "FN42", &error));
  EXPECT_EQ(error, shown + " has no my_call or my_grid line");
}

TEST_F(EngineConfig, SymlinkedFileIsWrittenThroughToItsTarget) {
  fs::create_directories(dir.path() / "real");
  const fs::path target = dir.path() / "real" / "ft8ctrl.yaml";
  write_file(target, "ft8ctrl:\n  my_call: ''\n  my_grid: ''\n  wsjt_port: 2237\n");
  fs::create_symlink(fs::path("real") / "ft8ctrl.yaml", file);  // relative, as users make them
  ASSERT_TRUE(ensure_ft8_port(file, 2238));
  ASSERT_TRUE(update_ft8_identity(file, "K1ABC", "FN42"));
  YamlValue cfg = load_ft8_config(file);
  ASSERT_TRUE(save_ft8_config(file, cfg));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
  const YamlValue back = load_ft8_config(target);
  EXPECT_EQ(get_my_call_grid(back), (std::pair<std::string, std::string>{"K1ABC", "FN42"}));
  EXPECT_NE(read_file(target).find("wsjt_port: 2238"), std::string::npos);
}
#endif

}  // namespace
}  // namespace corvath::commander
