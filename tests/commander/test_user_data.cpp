#include "commander/user_data.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>

#include "platform/user_paths.hpp"
#include "support/temp_env.hpp"
#include "yaml_oracle.hpp"
#include "commander/yaml_parser.hpp"

namespace fs = std::filesystem;
using corvath::testing::read_file;
using corvath::testing::FileSizeLimit;
using corvath::testing::TempDir;
using corvath::testing::TempLocalAppData;
using corvath::testing::write_file;
namespace oracle = corvath::testing;
using namespace corvath::commander;

namespace {

const std::string EMPTY_INPUT_SIG = "e3b0c44298fc1c14";  // SHA-256 of nothing

// The operator's own configuration: CRLF, no final line break, bytes that are not UTF-8.
const std::string OPERATOR_YAML = "ft8ctrl:\r\n  my_call: K1ABC\r\n  note: \"\xff\xfe\"\r\nAny:\r\n  min_snr: -15";

// Every file below a folder with its content (folders as "<dir>"), for before/after comparisons.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "<dir>" : read_file(e.path());
  }
  return out;
}

std::string sha16(const std::vector<std::pair<std::string, std::string>>& name_content) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  for (const auto& [name, content] : name_content) {
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(name.data()), name.size());
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  }
  unsigned char d[32];
  crypto_hash_sha256_final(&st, d);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return std::string(hex, 16);
}

class UserDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    set_install_dir(install_.path());
    paths_ = app_paths();
    tmpl_ = paths_.BUNDLED_FT8CMD;
    write_file(tmpl_ / "ft8ctrl.py", "print('engine v1')\n");
    write_file(tmpl_ / "DXEntity" / "__init__.py", "from .dxcc import DXCC\n");
    write_file(tmpl_ / "DXEntity" / "dxcc.py", "class DXCC: pass\n");
    write_file(tmpl_ / "DXEntity" / "cty.dat", "K: 291\n");
    write_file(tmpl_ / "README.txt", "template readme\n");
  }
  void TearDown() override { set_install_dir({}); }

  std::vector<std::string> ready() { return ensure_user_data_ready(); }
  void edit_operator_yaml() { write_file(paths_.FT8_CONFIG, OPERATOR_YAML); }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(paths_.USER_DATA_DIR)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("FT8Commander.")) out.push_back(n);
    }
    return out;
  }

  TempLocalAppData lad_;
  TempDir install_;
  AppPaths paths_;
  fs::path tmpl_;
};

}  // namespace

TEST_F(UserDataTest, PathsOfTheLayout) {
  const fs::path u = lad_.path() / "CorvathLumora";
  EXPECT_EQ(paths_.INSTALL_DIR, install_.path());
  EXPECT_EQ(paths_.BUNDLE_DIR, install_.path() / "bundle");
  EXPECT_EQ(paths_.BUNDLED_FT8CMD, install_.path() / "bundle" / "FT8Commander");
  EXPECT_EQ(paths_.BUNDLED_PYTHON, install_.path() / "bundle" / "python" / "bin" / "python3");
  EXPECT_EQ(paths_.USER_DATA_DIR, u);
  EXPECT_EQ(paths_.FT8_COMMANDER_DIR, u / "FT8Commander");
  EXPECT_EQ(paths_.FT8_CONFIG, u / "FT8Commander" / "ft8ctrl.yaml");
  EXPECT_EQ(paths_.FT8_SCRIPT, u / "FT8Commander" / "ft8ctrl.py");
  EXPECT_EQ(paths_.FT8_DB, u / "ft8ctl.sql");
  EXPECT_EQ(paths_.CORVATH_SETTINGS, u / "corvath_settings.json");
  EXPECT_EQ(paths_.ENGINE_SIG_FILE, u / ".engine_sig");
  EXPECT_EQ(paths_.UIA_TREE_FILE, u / "wsjtx_uia_tree.txt");

  set_install_dir({});
  EXPECT_EQ(install_dir(), corvath::platform::executable_dir()) << "default: the executable's folder";
}

TEST_F(UserDataTest, SignatureCoversPyFilesInCaseInsensitiveComponentOrder) {
  fs::remove_all(tmpl_);
  // Byte order would put "pkg.py" before "pkg/..." ('.' < '/') and "Zeta.py" first ('Z' < 'f').
  write_file(tmpl_ / "Zeta.py", "z");
  write_file(tmpl_ / "pkg.py", "p");
  write_file(tmpl_ / "pkg" / "b.py", "b");
  write_file(tmpl_ / "pkg" / "A.PY", "a");
  write_file(tmpl_ / "ft8ctrl.py", "main");
  write_file(tmpl_ / "notes.txt", "ignored");
  write_file(tmpl_ / "pkg" / "data.pyc", "ignored");
  const std::string expected =
      sha16({{"ft8ctrl.py", "main"}, {"A.PY", "a"}, {"b.py", "b"}, {"pkg.py", "p"}, {"Zeta.py", "z"}});
  EXPECT_EQ(_bundled_engine_signature(), expected);
  EXPECT_EQ(expected.size(), 16u);

  write_file(tmpl_ / "notes.txt", "changed");
  EXPECT_EQ(_bundled_engine_signature(), expected) << "non-.py files do not count";
  fs::rename(tmpl_ / "pkg.py", tmpl_ / "pkh.py");
  EXPECT_NE(_bundled_engine_signature(), expected) << "a renamed .py file counts";

  EXPECT_EQ(engine_signature(install_.path() / "nowhere"), EMPTY_INPUT_SIG);
  EXPECT_EQ(engine_signature(tmpl_ / "notes.txt"), "") << "not a folder";
}

// The build names the FT8Commander it put into the template in engine_origin.txt; the start-up
// check shows its first line. A file edited on Windows (BOM, CR LF) reads the same; no file, an
// empty file or a folder in its place reads as nothing recorded.
TEST_F(UserDataTest, InstalledEngineOriginIsTheFirstLineOfTheTemplatesOriginFile) {
  const fs::path f = tmpl_ / ENGINE_ORIGIN_NAME;
  EXPECT_EQ(installed_engine_origin(paths_), "") << "no file";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"the stand-in of this project (standins/ft8commander)\n", "the stand-in of this project (standins/ft8commander)"},
      {"\xEF\xBB\xBF  FT8Commander 35a27e7  \r\nbuilt from /src/FT8Commander\r\n", "FT8Commander 35a27e7"},
      {"FT8Commander v2.1\rmore", "FT8Commander v2.1"},
      {"no line break", "no line break"},
      {"", ""},
      {"\n\nsecond", ""},
  };
  for (const auto& [content, want] : cases) {
    write_file(f, content);
    EXPECT_EQ(installed_engine_origin(paths_), want) << content;
  }
  fs::remove(f);
  fs::create_directories(f);
  EXPECT_EQ(installed_engine_origin(paths_), "") << "a folder of that name";
  // The file is not a .py file: it never changes the signature, so naming it causes no refresh.
  fs::remove_all(f);
  const std::string sig = _bundled_engine_signature();
  write_file(f, "FT8Commander 1.0\n");
  EXPECT_EQ(_bundled_engine_signature(), sig);
}

TEST_F(UserDataTest, FirstStartCreatesCopySignatureAndDefaultConfiguration) {
  EXPECT_EQ(ready(), std::vector<std::string>{});
  EXPECT_EQ(read_file(paths_.FT8_SCRIPT), "print('engine v1')\n");
  EXPECT_EQ(read_file(paths_.FT8_COMMANDER_DIR / "DXEntity" / "cty.dat"), "K: 291\n") << "every file is copied";
  EXPECT_EQ(read_file(paths_.ENGINE_SIG_FILE), _bundled_engine_signature()) << "no line break";
  EXPECT_EQ(read_file(paths_.FT8_CONFIG), default_ft8_config(paths_.FT8_DB, "\n"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(UserDataTest, DefaultConfigurationTextAndMeaning) {
  const std::string win = default_ft8_config(R"(C:\Users\op\AppData\Local\CorvathLumora\ft8ctl.sql)", "\r\n");
  EXPECT_EQ(win,
            "ft8ctrl:\r\n  my_call: ''\r\n  my_grid: ''\r\n"
            "  db_name: C:/Users/op/AppData/Local/CorvathLumora/ft8ctl.sql\r\n"
            "  wsjt_ip: 127.0.0.1\r\n  wsjt_port: 2238\r\n  follow_frequency: false\r\n  retry_time: 6\r\n"
            "  tx_power: 30\r\n  tx_retries: 5\r\n  call_selector:\r\n    - Any\r\n"
            "BlackList:\r\n  - XX0XXX\r\n  - YY0YYY\r\n"
            "Any:\r\n  min_snr: -21\r\n  max_snr: 3\r\n  lotw_users_only: false\r\n");
  EXPECT_EQ(platform_line_break(), "\n");

  // What FT8Commander's own YAML reader makes of the file written on first start.
  ASSERT_TRUE(ready().empty());
  const std::string script =
      "import sys, yaml, json; d = yaml.safe_load(open(sys.argv[1], encoding='utf-8')); "
      "sys.stdout.write(json.dumps(d, sort_keys=False))";
  FILE* p = ::popen(("/usr/bin/python3 -c \"" + script + "\" '" + paths_.FT8_CONFIG.string() + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(out,
            "{\"ft8ctrl\": {\"my_call\": \"\", \"my_grid\": \"\", \"db_name\": \"" + paths_.FT8_DB.string() +
                "\", \"wsjt_ip\": \"127.0.0.1\", \"wsjt_port\": 2238, \"follow_frequency\": false, "
                "\"retry_time\": 6, \"tx_power\": 30, \"tx_retries\": 5, \"call_selector\": [\"Any\"]}, "
                "\"BlackList\": [\"XX0XXX\", \"YY0YYY\"], "
                "\"Any\": {\"min_snr\": -21, \"max_snr\": 3, \"lotw_users_only\": false}}");
}

// Every user folder name must come back from FT8Commander's PyYAML as the same path: a "#" after
// a blank starts a comment and ": " a mapping when the value is written bare.
TEST_F(UserDataTest, DefaultConfigurationKeepsEveryDatabasePath) {
  struct Row {
    std::string path;       // as the platform gives it
    std::string plain_form; // the line's value when PyYAML writes it plain; empty when quoted
  };
  const std::vector<Row> rows = {
      {R"(C:\Users\op\AppData\Local\CorvathLumora\ft8ctl.sql)", "C:/Users/op/AppData/Local/CorvathLumora/ft8ctl.sql"},
      {"/home/zoë/.local/CorvathLumora/ft8ctl.sql", "/home/zoë/.local/CorvathLumora/ft8ctl.sql"},
      {R"(C:\Users\Bob #2\AppData\Local\CorvathLumora\ft8ctl.sql)", ""},
      {"/home/a: b/CorvathLumora/ft8ctl.sql", ""},
      {"/home/it's/x.sql", "/home/it's/x.sql"},
      {"'quoted'/x.sql", ""},
      {"true", ""},
      {"123", ""},
      {"- x/ft8ctl.sql", ""},
      {"&a/ft8ctl.sql", ""},
      {"/x/trailing blank ", ""},
  };
  oracle::Json requests = oracle::Json::array();
  for (const Row& r : rows) {
    const std::string text = default_ft8_config(r.path, "\n");
    requests.push_back(oracle::load_request(text));
    if (!r.plain_form.empty()) {
      EXPECT_NE(text.find("\n  db_name: " + r.plain_form + "\n"), std::string::npos) << text;
    }
    // Our own reader agrees too.
    std::string error;
    const auto doc = parse_yaml(text, &error);
    ASSERT_TRUE(doc) << error << "\n" << text;
  }
  if (!oracle::python_yaml_available()) GTEST_SKIP() << "PyYAML not installed";
  const auto results = oracle::run_oracle(requests);
  ASSERT_EQ(results.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string want = rows[i].path;
    std::replace(want.begin(), want.end(), '\\', '/');
    ASSERT_TRUE(results[i].contains("ok")) << rows[i].path << ": " << results[i].dump();
    const oracle::Json& top = results[i]["ok"][1];        // ["map", [[key, value], ...]]
    const oracle::Json& main_cfg = top[0][1][1];           // ft8ctrl's entries
    EXPECT_EQ(main_cfg[2][0], oracle::Json::array({"str", "db_name"}));
    EXPECT_EQ(main_cfg[2][1], oracle::Json::array({"str", want})) << rows[i].path;
  }
}

TEST_F(UserDataTest, TemplateConfigurationIsUsedInsteadOfTheDefault) {
  write_file(tmpl_ / "ft8ctrl.yaml", "ft8ctrl:\n  my_call: TEMPLATE\n");
  ASSERT_TRUE(ready().empty());
  EXPECT_EQ(read_file(paths_.FT8_CONFIG), "ft8ctrl:\n  my_call: TEMPLATE\n");
}

TEST_F(UserDataTest, UnchangedTemplateChangesNothing) {
  ASSERT_TRUE(ready().empty());
  edit_operator_yaml();
  write_file(paths_.FT8_COMMANDER_DIR / "runtime.log", "written by the engine");
  write_file(tmpl_ / "README.txt", "a non-.py change");
  const auto before = snapshot(paths_.USER_DATA_DIR);
  EXPECT_TRUE(ready().empty());
  EXPECT_EQ(snapshot(paths_.USER_DATA_DIR), before);
}

TEST_F(UserDataTest, ChangedTemplateRefreshesAndKeepsOperatorFiles) {
  ASSERT_TRUE(ready().empty());
  edit_operator_yaml();
  write_file(paths_.FT8_DB, "sqlite bytes");
  write_file(paths_.CORVATH_SETTINGS, "{\"udp_port\": 2238}");
  write_file(paths_.FT8_COMMANDER_DIR / "stale.py", "left from the old copy");
  const std::string old_sig = read_file(paths_.ENGINE_SIG_FILE);

  write_file(tmpl_ / "ft8ctrl.py", "print('engine v2')\n");
  write_file(tmpl_ / "ft8ctrl.yaml", "from: template\n");  // the operator's file still wins
  EXPECT_TRUE(ready().empty());
  EXPECT_EQ(read_file(paths_.FT8_SCRIPT), "print('engine v2')\n");
  EXPECT_EQ(read_file(paths_.FT8_CONFIG), OPERATOR_YAML);
  EXPECT_FALSE(fs::exists(paths_.FT8_COMMANDER_DIR / "stale.py")) << "the old copy is replaced whole";
  EXPECT_EQ(read_file(paths_.FT8_DB), "sqlite bytes");
  EXPECT_EQ(read_file(paths_.CORVATH_SETTINGS), "{\"udp_port\": 2238}");
  EXPECT_NE(read_file(paths_.ENGINE_SIG_FILE), old_sig);
  EXPECT_EQ(read_file(paths_.ENGINE_SIG_FILE), _bundled_engine_signature());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(UserDataTest, BrokenWorkingCopyOrLostSignatureRefreshesOnce) {
  struct Case {
    const char* what;
    std::function<void(const AppPaths&)> damage;
  };
  const Case cases[] = {
      {"main script deleted", [](const AppPaths& p) { fs::remove(p.FT8_SCRIPT); }},
      {"signature file deleted", [](const AppPaths& p) { fs::remove(p.ENGINE_SIG_FILE); }},
      {"signature file garbled", [](const AppPaths& p) { write_file(p.ENGINE_SIG_FILE, "0000000000000000"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ready().empty());
    edit_operator_yaml();
    write_file(paths_.FT8_COMMANDER_DIR / "marker", "old copy");
    c.damage(paths_);
    EXPECT_TRUE(ready().empty());
    EXPECT_FALSE(fs::exists(paths_.FT8_COMMANDER_DIR / "marker")) << "refreshed";
    EXPECT_TRUE(fs::exists(paths_.FT8_SCRIPT));
    EXPECT_EQ(read_file(paths_.FT8_CONFIG), OPERATOR_YAML);
    EXPECT_EQ(read_file(paths_.ENGINE_SIG_FILE), _bundled_engine_signature());
    // And the next start is quiet again.
    write_file(paths_.FT8_COMMANDER_DIR / "marker", "kept");
    EXPECT_TRUE(ready().empty());
    EXPECT_EQ(read_file(paths_.FT8_COMMANDER_DIR / "marker"), "kept");
  }
}

TEST_F(UserDataTest, MissingTemplateIsReportedAndNothingIsTouched) {
  ASSERT_TRUE(ready().empty());
  edit_operator_yaml();
  fs::remove_all(tmpl_);
  const auto before = snapshot(paths_.USER_DATA_DIR);
  const std::vector<std::string> expected{"Bundled FT8Commander not found at " + tmpl_.string()};
  EXPECT_EQ(ready(), expected);
  EXPECT_EQ(ready(), expected) << "on every start";
  EXPECT_EQ(snapshot(paths_.USER_DATA_DIR), before);

  // Clean account, no template: the error, and no default configuration either.
  TempLocalAppData fresh;
  EXPECT_EQ(ready(), expected);
  EXPECT_FALSE(fs::exists(app_paths().FT8_CONFIG));

  // A working copy whose stored signature is that of empty input counts as current.
  TempLocalAppData current;
  const AppPaths p = app_paths();
  write_file(p.FT8_SCRIPT, "x");
  write_file(p.FT8_CONFIG, "mine");
  write_file(p.ENGINE_SIG_FILE, EMPTY_INPUT_SIG + "\n");
  EXPECT_TRUE(ensure_user_data_ready(p).empty());
  EXPECT_EQ(read_file(p.FT8_CONFIG), "mine");
}

// A refresh whose copy fails half-way leaves the working copy and the operator's configuration
// exactly as they were, keeps the old signature so the next start tries again, and leaves no
// half-built folder behind.
TEST_F(UserDataTest, CopyFailingHalfWayKeepsEverything) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& tmpl)> break_template;
    rlim_t size_limit;  // 0: none
  };
  const Case cases[] = {
      {"a special file in the template", [](const fs::path& t) { ASSERT_EQ(::mkfifo((t / "zz_pipe").c_str(), 0600), 0); },
       0},
      {"disk full during a large file",
       [](const fs::path& t) { write_file(t / "DXEntity" / "big.dat", std::string(200000, 'x')); }, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempLocalAppData account;
    paths_ = app_paths();
    ASSERT_TRUE(ready().empty());
    edit_operator_yaml();
    const std::string old_sig = read_file(paths_.ENGINE_SIG_FILE);
    const auto before = snapshot(paths_.FT8_COMMANDER_DIR);

    write_file(tmpl_ / "ft8ctrl.py", std::string("print('engine v3') # ") + c.what + "\n");
    c.break_template(tmpl_);
    std::vector<std::string> errors;
    {
      std::optional<FileSizeLimit> limit;
      if (c.size_limit) limit.emplace(c.size_limit);
      errors = ready();
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Setup error: ")) << errors[0];
    EXPECT_EQ(read_file(paths_.FT8_CONFIG), OPERATOR_YAML);
    EXPECT_EQ(snapshot(paths_.FT8_COMMANDER_DIR), before);
    EXPECT_EQ(read_file(paths_.ENGINE_SIG_FILE), old_sig);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    // Once the template is whole again, the next start refreshes and still keeps the file.
    fs::remove(tmpl_ / "zz_pipe");
    fs::remove(tmpl_ / "DXEntity" / "big.dat");
    EXPECT_TRUE(ready().empty());
    EXPECT_EQ(read_file(paths_.FT8_CONFIG), OPERATOR_YAML);
    EXPECT_EQ(read_file(paths_.ENGINE_SIG_FILE), _bundled_engine_signature());
  }
}

TEST_F(UserDataTest, UnreadableConfigurationStopsTheRefresh) {
  ASSERT_TRUE(ready().empty());
  fs::remove(paths_.FT8_CONFIG);
  write_file(paths_.FT8_CONFIG / "inside", "operator data");  // exists, but cannot be read as a file
  write_file(tmpl_ / "ft8ctrl.py", "print('engine v2')\n");
  const auto before = snapshot(paths_.FT8_COMMANDER_DIR);
  const auto errors = ready();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Setup error: cannot read " + paths_.FT8_CONFIG.string())) << errors[0];
  EXPECT_EQ(snapshot(paths_.FT8_COMMANDER_DIR), before);
}

TEST_F(UserDataTest, RefreshCutShortEarlierIsRecovered) {
  ASSERT_TRUE(ready().empty());
  edit_operator_yaml();
  // As after a power loss between moving the old copy aside and moving the new one in.
  fs::rename(paths_.FT8_COMMANDER_DIR, paths_.USER_DATA_DIR / "FT8Commander.old-0123456789ab");
  fs::create_directories(paths_.USER_DATA_DIR / "FT8Commander.new-ba9876543210" / "half");
  write_file(tmpl_ / "ft8ctrl.py", "print('engine v2')\n");
  EXPECT_TRUE(ready().empty());
  EXPECT_EQ(read_file(paths_.FT8_CONFIG), OPERATOR_YAML);
  EXPECT_EQ(read_file(paths_.FT8_SCRIPT), "print('engine v2')\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(UserDataTest, UserDataFolderThatCannotBeMadeIsASetupError) {
  write_file(lad_.path() / "CorvathLumora", "a file where the folder should be");
  const auto errors = ready();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Setup error: ")) << errors[0];
  EXPECT_EQ(read_file(lad_.path() / "CorvathLumora"), "a file where the folder should be");
}
