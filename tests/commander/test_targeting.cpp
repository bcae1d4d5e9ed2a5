// The "who to call" modes and the accessors of the targeting and transmit values.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "commander/engine_config.hpp"
#include "commander/targeting.hpp"
#include "commander/yaml_parser.hpp"
#include "commander/yaml_emitter.hpp"

namespace corvath::commander {
namespace {

YamlValue parse(const std::string& text) {
  auto v = parse_yaml(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : YamlValue();
}

TEST(Targeting, TablesHoldTheVocabulary) {
  EXPECT_EQ(SELECTOR_MODES.size(), 15u);
  EXPECT_EQ(SELECTOR_MODES[0].label, "Call anyone in range");
  EXPECT_EQ(SELECTOR_MODES[5].label, "DXCC chase — only countries I need");
  std::set<std::string_view> labels;
  for (const auto& m : SELECTOR_MODES) {
    labels.insert(m.label);
    EXPECT_NE(std::find(SELECTOR_NAMES.begin(), SELECTOR_NAMES.end(), m.selector), SELECTOR_NAMES.end());
  }
  EXPECT_EQ(labels.size(), 15u);
  EXPECT_EQ(CONTINENT_CODES.front(), "EU");
  EXPECT_EQ(EXTRA_KEYWORDS[3].description, "World Wide Flora & Fauna");
}

TEST(Targeting, EveryModeRoundTripsThroughTheFile) {
  for (const auto& mode : SELECTOR_MODES) {
    SCOPED_TRACE(std::string(mode.label));
    YamlValue cfg = parse("ft8ctrl: {call_selector: [Country, Grid]}\nCountry: {reverse: true}\n"
                          "Grid: {reverse: true}\nCallSign: {reverse: true}\n");
    ASSERT_TRUE(set_active_selector(cfg, mode.label));
    const YamlValue& chosen = *cfg.find("ft8ctrl")->find("call_selector");
    EXPECT_EQ(chosen, YamlValue::list({YamlValue(mode.selector)}));
    ActiveSelector expected{std::string(mode.label), std::string(mode.selector), mode.reverse};
    EXPECT_EQ(get_active_selector(cfg), expected);
    EXPECT_EQ(cfg.find(mode.selector)->contains("reverse"), mode.reverse);
    auto text = emit_yaml(cfg);
    ASSERT_TRUE(text);
    EXPECT_EQ(get_active_selector(parse(*text)), expected);
  }
}

TEST(Targeting, ActiveModeIsReadFromTheFirstSelector) {
  struct Row {
    std::string yaml;
    ActiveSelector expected;
  };
  std::vector<Row> rows = {
      {"", {"Call anyone in range", "Any", false}},
      {"ft8ctrl: {call_selector: []}", {"Call anyone in range", "Any", false}},
      {"ft8ctrl: {call_selector: Country}", {"Call anyone in range", "Any", false}},
      {"ft8ctrl: {call_selector: [Country, Grid]}", {"Only call specific countries", "Country", false}},
      {"ft8ctrl: {call_selector: [Country]}\nCountry: {reverse: true}", {"Skip specific countries", "Country", true}},
      {"ft8ctrl: {call_selector: [Grid]}\nGrid: {reverse: 1}", {"Skip grids matching pattern", "Grid", true}},
      {"ft8ctrl: {call_selector: [Grid]}\nGrid: {reverse: ''}", {"Only grids matching pattern", "Grid", false}},
      {"ft8ctrl: {call_selector: [DXCC100]}\nDXCC100: {reverse: true}", {"Call anyone in range", "DXCC100", true}},
      {"ft8ctrl: {call_selector: [Any]}\nAny: {reverse: yes}", {"Call anyone in range", "Any", true}},
      {"ft8ctrl: {call_selector: [Mystery]}", {"Call anyone in range", "Mystery", false}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.yaml);
    EXPECT_EQ(get_active_selector(parse(r.yaml)), r.expected);
  }
}

TEST(Targeting, UnknownLabelChangesNothing) {
  YamlValue cfg = parse("ft8ctrl: {call_selector: [Country]}\nCountry: {reverse: true}");
  YamlValue before = cfg;
  EXPECT_FALSE(set_active_selector(cfg, "Call everyone"));
  EXPECT_EQ(cfg, before);
  ASSERT_TRUE(set_active_selector(cfg, "Only call specific countries"));
  EXPECT_FALSE(cfg.find("Country")->contains("reverse"));
}

TEST(Targeting, WholeNumbersAndBooleansFollowTheReadingRules) {
  struct Whole {
    std::string stored;
    int expected;  // with default 30
  };
  std::vector<Whole> whole = {
      {"30.7", 30},   {"-3.9", -3},    {"12", 12},      {"'12'", 12},     {"' 12 '", 12},
      {"'+7'", 7},    {"'-7'", -7},    {"'1_000'", 1000}, {"'1__0'", 30},  {"'_1'", 30},
      {"'12.5'", 30}, {"'abc'", 30},   {"''", 30},      {"null", 30},     {"[1]", 30},
      {"{a: 1}", 30}, {"true", 1},     {"false", 0},    {".inf", 30},     {".nan", 30},
      {"1e3", 30},    {"0x10", 16},    {"'0x10'", 30},  {"99999999999", 30}, {"1.0e+20", 30},
      {"123456789012345678901234567890", 30},
  };
  for (const auto& w : whole) {
    SCOPED_TRACE(w.stored);
    EXPECT_EQ(get_tx_power(parse("ft8ctrl: {tx_power: " + w.stored + "}")), w.expected);
  }
  struct Flag {
    std::string stored;
    bool expected;
  };
  std::vector<Flag> flags = {
      {"true", true}, {"false", false}, {"null", false}, {"0", false},   {"0.0", false},
      {"''", false},  {"[]", false},    {"{}", false},   {"1", true},    {"'false'", true},
      {"'no'", true}, {"[0]", true},    {"-1", true},    {".nan", true}, {"yes", true},
  };
  for (const auto& f : flags) {
    SCOPED_TRACE(f.stored);
    EXPECT_EQ(get_follow_frequency(parse("ft8ctrl: {follow_frequency: " + f.stored + "}")), f.expected);
    EXPECT_EQ(get_lotw_only(parse("Any: {lotw_users_only: " + f.stored + "}")), f.expected);
  }
}

TEST(Targeting, DefaultsWhenSectionsAreMissingOrNotMappings) {
  for (const char* yaml : {"", "ft8ctrl: 5\nAny: [1]\nDXCC100: x\nExtra: 3", "- a"}) {
    SCOPED_TRACE(yaml);
    YamlValue cfg = parse(yaml);
    YamlValue before = cfg;
    EXPECT_EQ(get_min_snr(cfg), -21);
    EXPECT_EQ(get_max_snr(cfg), 3);
    EXPECT_EQ(get_min_snr(cfg, -15), -15);
    EXPECT_FALSE(get_lotw_only(cfg));
    EXPECT_EQ(get_tx_power(cfg), 30);
    EXPECT_EQ(get_tx_retries(cfg), 5);
    EXPECT_EQ(get_retry_time(cfg), 6);
    EXPECT_FALSE(get_follow_frequency(cfg));
    EXPECT_EQ(get_dxcc_worked_count(cfg), 1);
    EXPECT_EQ(get_extra_pattern(cfg), "POTA|SOTA|IOTA|QRP");
    EXPECT_EQ(get_callsign_pattern(cfg), "");
    EXPECT_TRUE(get_country_list(cfg).empty());
    EXPECT_EQ(cfg, before);  // reading never changes the configuration
  }
  // The first transmit setter replaces a non-mapping ft8ctrl with a mapping.
  YamlValue cfg = parse("ft8ctrl: 5");
  set_tx_retries(cfg, 7);
  EXPECT_EQ(*cfg.find("ft8ctrl"), YamlValue::map({{"tx_retries", 7}}));
  YamlValue root_list = parse("- a");
  set_tx_power(root_list, 40);
  EXPECT_EQ(get_tx_power(root_list), 40);
}

TEST(Targeting, SnrAndLotwLandInTheActiveSelectorsSection) {
  YamlValue cfg = parse("ft8ctrl: {call_selector: [Any]}\nAny: {min_snr: -21, max_snr: 3}");
  ASSERT_TRUE(set_active_selector(cfg, "Only call specific countries"));
  set_min_snr(cfg, -15);
  set_max_snr(cfg, 10);
  set_lotw_only(cfg, true);
  EXPECT_EQ(*cfg.find("Country"), parse("{min_snr: -15, max_snr: 10, lotw_users_only: true}"));
  EXPECT_EQ(*cfg.find("Any"), parse("{min_snr: -21, max_snr: 3}"));
  EXPECT_EQ(get_min_snr(cfg), -15);
  EXPECT_EQ(get_max_snr(cfg), 10);
  EXPECT_TRUE(get_lotw_only(cfg));
  EXPECT_EQ(get_min_snr(parse("Any: {min_snr: weak}")), -21);
}

TEST(Targeting, ListsWriteBothKeysWithTheirOwnCopies) {
  YamlValue cfg = YamlValue::map();
  set_country_list(cfg, {"Germany", "Curaçao"});
  EXPECT_EQ(get_country_list(cfg), (YamlValue::List{"Germany", "Curaçao"}));
  EXPECT_EQ(*cfg.find("Country")->find("countries"), *cfg.find("Country")->find("list"));
  cfg.find("Country")->find("list")->as_list().clear();
  EXPECT_EQ(get_country_list(cfg), (YamlValue::List{"Germany", "Curaçao"}));  // from countries

  set_continent_list(cfg, {"EU", "OC"});
  EXPECT_EQ(get_continent_list(cfg), (YamlValue::List{"EU", "OC"}));

  ASSERT_TRUE(set_cqzone_list(cfg, std::vector<std::string>{"5", "14"}));
  EXPECT_EQ(*cfg.find("CQZone"), parse("{list: [5, 14], zones: [5, 14]}"));
  YamlValue before = cfg;
  EXPECT_FALSE(set_cqzone_list(cfg, std::vector<std::string>{"5", "x"}));
  EXPECT_EQ(cfg, before);
  set_ituzone_list(cfg, std::vector<int>{27, 28});
  EXPECT_EQ(get_ituzone_list(cfg), (YamlValue::List{27, 28}));
  EXPECT_EQ(*cfg.find("ITUZone")->find("zones"), YamlValue::list({27, 28}));

  // Lists come back as stored, entries unconverted.
  EXPECT_EQ(get_cqzone_list(parse("CQZone: {list: ['5', 14]}")), (YamlValue::List{"5", 14}));
  EXPECT_EQ(get_cqzone_list(parse("CQZone: {list: [], zones: [3]}")), (YamlValue::List{3}));
  EXPECT_TRUE(get_cqzone_list(parse("CQZone: {list: 5, zones: x}")).empty());
}

TEST(Targeting, PatternsAndSpecialEventTags) {
  struct Row {
    std::string yaml, callsign, extra;
  };
  std::vector<Row> rows = {
      {"CallSign: {regexp: '^K', pattern: '^W'}\nExtra: {list: [POTA, 5]}", "^K", "POTA|5"},
      {"CallSign: {regexp: '', pattern: '^W'}\nExtra: {list: [], pattern: 'SOTA|IOTA'}", "^W", "SOTA|IOTA"},
      {"CallSign: {regexp: null, pattern: null}\nExtra: {pattern: ''}", "", ""},
      {"CallSign: {pattern: 12}\nExtra: {pattern: null}", "12", "POTA|SOTA|IOTA|QRP"},
      {"Extra: {}", "", "POTA|SOTA|IOTA|QRP"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.yaml);
    YamlValue cfg = parse(r.yaml);
    EXPECT_EQ(get_callsign_pattern(cfg), r.callsign);
    EXPECT_EQ(get_extra_pattern(cfg), r.extra);
  }
  YamlValue cfg = YamlValue::map();
  set_callsign_pattern(cfg, "^(K|W)");
  set_grid_pattern(cfg, "^FN");
  EXPECT_EQ(*cfg.find("CallSign"), parse("{regexp: ^(K|W), pattern: ^(K|W)}"));
  EXPECT_EQ(get_grid_pattern(cfg), "^FN");
  set_extra_pattern(cfg, "POTA| SOTA||IOTA ");
  EXPECT_EQ(*cfg.find("Extra"), parse("{pattern: 'POTA| SOTA||IOTA ', list: [POTA, SOTA, IOTA]}"));
  EXPECT_EQ(get_extra_pattern(cfg), "POTA|SOTA|IOTA");
  set_dxcc_worked_count(cfg, 3);
  EXPECT_EQ(get_dxcc_worked_count(cfg), 3);
}

TEST(Targeting, TransmitSettingsRoundTripThroughAFullSave) {
  YamlValue cfg = YamlValue::map();
  set_tx_power(cfg, 100);
  set_tx_retries(cfg, 3);
  set_retry_time(cfg, 20);
  set_follow_frequency(cfg, true);
  auto back = parse(*emit_yaml(cfg));
  EXPECT_EQ(get_tx_power(back), 100);
  EXPECT_EQ(get_tx_retries(back), 3);
  EXPECT_EQ(get_retry_time(back), 20);
  EXPECT_TRUE(get_follow_frequency(back));
}

}  // namespace
}  // namespace corvath::commander
