// The writer must produce exactly the bytes PyYAML's
//   safe_dump(data, default_flow_style=False, sort_keys=False, allow_unicode=True)
// produces, so FT8Commander reads back the same data. Each awkward value is written as a mapping
// value, as a list item and (scalars) as a key, and compared with PyYAML's own output.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "commander/yaml_doc.hpp"
#include "commander/yaml_parser.hpp"
#include "commander/yaml_emitter.hpp"
#include "yaml_oracle.hpp"

namespace corvath::commander {
namespace {

using testing::Json;
using testing::L;
using testing::M;
using testing::to_canon;

std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " word" : "word") + std::to_string(i);
  return s;
}

std::vector<YamlValue> awkward_values() {
  std::vector<YamlValue> v = {
      // text that would read as another type unless quoted
      "yes", "No", "null", "~", "", "true", "Y", "n", "0x1F", "1e3", "0o17", "1_000", "1:30",
      "2024-01-05", "2001-12-14 21:59:43", ".inf", ".nan", "1.0", "0123", "+12", "-0", "<<", "=",
      // blanks, indicators and comment signs
      " lead", "trail ", "  both  ", " ", "a: b", "a:b", "a:", ":", "a #b", "a#b", "#", "- x", "-",
      "-x", "? x", "?", "@x", "`x", "%x", "!x", "&x", "*x", "|", ">", "[a]", "{a}", "a, b", "a]",
      "---", "...", "--- x", "'", "\"", "it's", "say \"hi\"", "both ' and \"",
      // non-ASCII and characters PyYAML escapes
      "Curaçao", "São Tomé", "Côte d'Ivoire", "Ελλάδα", "日本", "😀", "a😀 b", "\t", "a\tb",
      "\r\n", "x\x01y", "x\x7fy", "\xc2\x85", "x\xc2\xa0y", "\xe2\x80\xa8", "\xef\xbb\xbfx",
      "\xef\xbf\xbe", "back\\slash",
      // line breaks
      "line\nbreak", "multi\n\nline", "trailing\n", "\nleading", "space \nbreak", "break\n space",
      "a\n\n\n", "\n",
      // long lines folded at 80 columns
      words(30), "a: " + words(30), words(12) + "\t" + words(20), std::string(200, 'x'),
      words(10) + "  " + words(10) + "   " + words(10), words(25) + "\n" + words(25),
      "'" + words(30) + "'", words(20) + "\x01" + words(10), std::string(78, 'y') + " z",
      std::string(79, 'y') + " z", std::string(81, 'y') + " z w",
      // numbers, booleans, null
      0, -5, int64_t{1} << 62, YamlValue::big_int("123456789012345678901234567890"), 1.0, 0.1,
      -0.0, 1e20, 1e16, 1e15, 1e-5, 0.0001, 1.5e300, 5e-324, 123456.789, 2.5, INFINITY,
      -INFINITY, std::nan(""), true, false, nullptr,
      // collections
      L({}), M({}), L({L({})}), L({L({1, 2}), L({3})}), L({M({{"a", 1}, {"b", L({})}}), M({})}),
      M({{"x", L({"a", L({"b", M({{"c", "d"}})})})}}),
  };
  return v;
}

// Keys PyYAML treats specially: empty, multi-line and from 128 characters on written as "? key".
std::vector<YamlValue> awkward_keys() {
  return {"", "line\nbreak", std::string(127, 'k'), std::string(128, 'k'), std::string(130, 'k'),
          std::string(126, 'k') + "é", "yes", nullptr, 1, true, 1.5, "a: b", "- x", " x"};
}

std::vector<YamlValue> documents() {
  std::vector<YamlValue> docs;
  for (const auto& v : awkward_values()) {
    docs.push_back(M({{"k", v}}));
    docs.push_back(L({v}));
    docs.push_back(M({{"outer", M({{"inner", L({v, M({{"k", v}})})}})}}));
    if (v.is_scalar()) docs.push_back(M({{v, 1}}));
  }
  for (const auto& k : awkward_keys()) docs.push_back(M({{k, L({"v"})}}));
  // Top-level scalars end the stream with "...", as PyYAML does.
  docs.push_back(YamlValue("plain"));
  docs.push_back(YamlValue(nullptr));
  docs.push_back(YamlValue(""));
  docs.push_back(YamlValue(3));
  // ft8ctrl.yaml as a full save writes it
  docs.push_back(M({
      {"ft8ctrl", M({{"my_call", ""}, {"my_grid", "FN42"}, {"db_name", "C:/Users/Ana/AppData/Local/CorvathLumora/ft8ctl.sql"},
                     {"wsjt_ip", "127.0.0.1"}, {"wsjt_port", 2238}, {"follow_frequency", false},
                     {"retry_time", 6}, {"tx_power", 30}, {"tx_retries", 5},
                     {"call_selector", L({"Country"})}})},
      {"BlackList", L({"K1ABC", "XX0XXX", "YY0YYY"})},
      {"Any", M({{"min_snr", -21}, {"max_snr", 3}, {"lotw_users_only", false}})},
      {"Country", M({{"list", L({"Curaçao", "São Tomé", "Bosnia-Herzegovina"})},
                     {"countries", L({"Curaçao", "São Tomé", "Bosnia-Herzegovina"})},
                     {"reverse", true}, {"min_snr", -18}})},
      {"CQZone", M({{"list", L({5, 14})}, {"zones", L({5, 14})}})},
      {"CallSign", M({{"regexp", "^(K|W)[0-9]"}, {"pattern", "^(K|W)[0-9]"}})},
      {"Extra", M({{"list", L({"POTA", "SOTA"})}, {"pattern", "POTA|SOTA"}})},
      {"Unknown", M({{"kept", L({M({{"a", nullptr}}), L({})})}})},
  }));
  return docs;
}

TEST(YamlWriter, WritesTheBytesPyYamlWrites) {
  if (!testing::python_yaml_available()) GTEST_SKIP() << "PyYAML not installed";
  auto docs = documents();
  std::vector<std::string> ours;
  Json requests = Json::array();
  for (const auto& d : docs) {
    std::string error;
    auto text = emit_yaml(d, &error);
    ASSERT_TRUE(text.has_value()) << error;
    ours.push_back(*text);
    requests.push_back(testing::dump_request(d));
    requests.push_back(testing::load_request(*text));
  }
  auto results = testing::run_oracle(requests);
  ASSERT_EQ(results.size(), 2 * docs.size());
  int identical = 0, nel_documents = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(to_canon(docs[i]).dump().substr(0, 200));
    const Json& dumped = results[2 * i];
    const Json& loaded = results[2 * i + 1];
    ASSERT_TRUE(dumped.contains("text")) << dumped.dump();
    // PyYAML writes NEL raw inside quotes and reads it back as a blank; we escape it, so only
    // the data (checked below) can match there.
    bool has_nel = to_canon(docs[i]).dump().find("\xc2\x85") != std::string::npos ||
                   ours[i].find("\\N") != std::string::npos;
    if (has_nel) ++nel_documents;
    else EXPECT_EQ(ours[i], dumped["text"].get<std::string>());
    ASSERT_TRUE(loaded.contains("ok")) << loaded.dump() << "\n" << ours[i];
    EXPECT_EQ(loaded["ok"].dump(), to_canon(docs[i]).dump()) << ours[i];
    // And we read our own output (and so PyYAML's identical output) back as the same data.
    auto back = parse_yaml(ours[i]);
    ASSERT_TRUE(back.has_value()) << ours[i];
    EXPECT_EQ(*back, docs[i]) << ours[i];
    if (ours[i] == dumped["text"].get<std::string>()) ++identical;
  }
  std::cout << "[ oracle   ] writer table: " << awkward_values().size() << " values + "
            << awkward_keys().size() << " keys in " << docs.size() << " documents, " << identical
            << " byte-identical to PyYAML (" << nel_documents
            << " hold NEL, written escaped on purpose), all read back by PyYAML as the same data\n";
}

TEST(YamlWriter, ShapesFt8ctrlAsFt8CommanderExpects) {
  YamlValue doc = M({{"ft8ctrl", M({{"my_call", ""}, {"tx_power", 30},
                                    {"call_selector", L({"Any"})}})},
                     {"BlackList", L({"XX0XXX", "YY0YYY"})},
                     {"Any", M({{"min_snr", -21}, {"lotw_users_only", false}, {"x", nullptr}})}});
  EXPECT_EQ(*emit_yaml(doc),
            "ft8ctrl:\n"
            "  my_call: ''\n"
            "  tx_power: 30\n"
            "  call_selector:\n"
            "  - Any\n"
            "BlackList:\n"
            "- XX0XXX\n"
            "- YY0YYY\n"
            "Any:\n"
            "  min_snr: -21\n"
            "  lotw_users_only: false\n"
            "  x: null\n");
}

TEST(YamlWriter, RepeatedKeysAreWrittenAsAPythonDictHoldsThem) {
  // First place, last value; 1, 1.0 and true are one key.
  EXPECT_EQ(*emit_yaml(M({{"a", 1}, {"b", 2}, {"a", 3}})), "a: 3\nb: 2\n");
  EXPECT_EQ(*emit_yaml(M({{1, "x"}, {true, "y"}, {1.0, "z"}, {"1", "w"}})), "1: z\n'1': w\n");
}

TEST(YamlWriter, RandomTextsAreWrittenAsPyYamlWritesThem) {
  if (!testing::python_yaml_available()) GTEST_SKIP() << "PyYAML not installed";
  const std::vector<std::string> pieces = {
      "a", "b", " ", "  ", "\n", ":", "-", "#", "'", "\"", "\\", "\t", "é", "😀", "\xe2\x80\xa8",
      "0", "1", ".", "e", "+", "_", "x", "~", "!", "&", "*", "?", "|", ">", "%", "@", "`", ",", "[",
      "]", "{", "}", "\r", "\x01", "\xef\xbb\xbf", "=", "<", "yes", "null", "True", "0x", "..."};
  std::mt19937 rng(1220);
  std::vector<YamlValue> docs;
  Json requests = Json::array();
  for (int i = 0; i < 1500; ++i) {
    std::string s;
    int n = static_cast<int>(rng() % (i % 10 == 0 ? 60 : 8));
    for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    if (i % 7 == 0)  // long words and blanks, to exercise folding at 80 columns
      for (int k = 0, w = static_cast<int>(rng() % 40); k < w; ++k)
        s += pieces[rng() % pieces.size()] + std::string(rng() % 6, 'w');
    YamlValue d = i % 3 == 0   ? M({{"k", s}})
                  : i % 3 == 1 ? M({{s, L({s})}})
                               : M({{"o", M({{"i", L({s, L({M({{"a", s}})})})}})}});
    docs.push_back(d);
    requests.push_back(testing::dump_request(d));
  }
  auto results = testing::run_oracle(requests);
  ASSERT_EQ(results.size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    auto ours = emit_yaml(docs[i]);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(*ours, results[i]["text"].get<std::string>());
    auto back = parse_yaml(*ours);
    ASSERT_TRUE(back.has_value()) << *ours;
    EXPECT_EQ(*back, docs[i]) << *ours;
  }
}

TEST(YamlWriter, RefusesWhatPyYamlCouldNotHaveHeld) {
  std::string error;
  EXPECT_FALSE(emit_yaml(M({{"k", std::string("\xff")}}), &error).has_value());
  EXPECT_FALSE(emit_yaml(M({{L({1}), 1}})).has_value());
}

TEST(YamlWriter, InlineTextReadsBackAsTheSameText) {
  // The one-line form used by the line edits: plain where safe, quoted otherwise, never folded.
  struct Row {
    std::string text, expected;
  };
  std::vector<Row> rows = {{"K1ABC", "K1ABC"},         {"EA8/DL1ABC", "EA8/DL1ABC"},
                           {"yes", "'yes'"},           {"123", "'123'"},
                           {"a: b", "'a: b'"},         {"x #y", "'x #y'"},
                           {"it's", "it's"},           {"line\nwsjt_port: 1", "\"line\\nwsjt_port: 1\""},
                           {"'q'", "'''q'''"},         {std::string(120, 'z') + " a", std::string(120, 'z') + " a"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto inline_text = yaml_inline_text(r.text);
    ASSERT_TRUE(inline_text.has_value());
    EXPECT_EQ(*inline_text, r.expected);
    auto back = parse_yaml("k: " + *inline_text + "\n");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back->find("k"), YamlValue(r.text));
  }
}

}  // namespace
}  // namespace corvath::commander
