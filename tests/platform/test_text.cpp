#include "platform/text.hpp"
#include "support/comma_locale.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pt = corvath::platform;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Case {
  const char* name;
  std::string in;
  std::string repaired;  // == in when the input is well-formed
};

class Utf8Table : public ::testing::TestWithParam<Utf8Case> {};

// Repair, the validity check and the strict decoder must agree on what is well-formed; a
// well-formed text decodes to code points that encode back to the same bytes.
TEST_P(Utf8Table, RepairCheckAndDecodeAgree) {
  const Utf8Case& c = GetParam();
  const bool valid = c.repaired == c.in;
  EXPECT_EQ(pt::utf8_with_replacement(c.in), c.repaired);
  EXPECT_EQ(pt::is_valid_utf8(c.in), valid);
  EXPECT_TRUE(pt::is_valid_utf8(c.repaired));
  std::u32string cps;
  ASSERT_EQ(pt::decode_utf8(c.in, cps), valid);
  if (valid) {
    std::string back;
    for (char32_t cp : cps) pt::append_utf8(back, cp);
    EXPECT_EQ(back, c.in);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Table,
    ::testing::Values(Utf8Case{"empty", "", ""}, Utf8Case{"ascii", "K1ABC", "K1ABC"},
                      Utf8Case{"every_length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                               "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      Utf8Case{"highest", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
                      // Each byte of an overlong form is its own ill-formed subpart.
                      Utf8Case{"overlong_two", "\xC0\xAF", R + R},
                      Utf8Case{"overlong_three", "\xE0\x80\x80", R + R + R},
                      Utf8Case{"surrogate", "\xED\xA0\x80", R + R + R},
                      Utf8Case{"above_max", "\xF4\x90\x80\x80", R + R + R + R},
                      Utf8Case{"no_such_lead", "\xF5\x80", R + R},
                      // A truncated sequence is one subpart, and decoding resumes at the byte that ended it.
                      Utf8Case{"truncated_at_end", "a\xF0\x9F\x98", "a" + R},
                      Utf8Case{"truncated_mid_text", "a\xE2\x82" "b", "a" + R + "b"},
                      Utf8Case{"truncated_then_lead", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
                      Utf8Case{"lone_continuations", "\x80\xBF", R + R},
                      Utf8Case{"latin1", "M\xFCller", "M" + R + "ller"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8Prefix, CutsAtCharactersCountingEachReplacementAsOne) {
  EXPECT_EQ(pt::utf8_prefix("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(pt::utf8_prefix("a\xE2\x82" "bc", 3), "a" + R + "b");
  EXPECT_EQ(pt::utf8_prefix("\xF0\x9F\x98\x80z", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(pt::utf8_prefix("short", 200), "short");
  EXPECT_EQ(pt::utf8_prefix("abc", 0), "");
}

TEST(Utf8Cut, NeverSplitsACharacter) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80" "b";  // 4 characters in 8 bytes
  EXPECT_EQ(pt::utf8_length(s), 4u);
  EXPECT_EQ(pt::utf8_cut(s, 0), "");
  EXPECT_EQ(pt::utf8_cut(s, 2), "a\xC3\xA9");
  EXPECT_EQ(pt::utf8_cut(s, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(pt::utf8_cut(s, 4), s);
  EXPECT_EQ(pt::utf8_cut(s, 99), s);
}

TEST(AppendUtf8, EncodesAtEachLengthBoundary) {
  const std::pair<char32_t, std::string> cases[] = {
      {0x7F, "\x7F"},           {0x80, "\xC2\x80"},         {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},    {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& [cp, bytes] : cases) {
    std::string out;
    pt::append_utf8(out, cp);
    EXPECT_EQ(out, bytes) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(AsciiText, TrimAndCaseTouchOnlyAscii) {
  EXPECT_EQ(pt::trim(" \t\r\nK1 ABC\v\f "), "K1 ABC");
  EXPECT_EQ(pt::trim(" \t "), "");
  EXPECT_EQ(pt::trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space is not ASCII white space
  EXPECT_EQ(pt::to_upper_ascii("k1abc/p \xC3\xA9"), "K1ABC/P \xC3\xA9");
  EXPECT_EQ(pt::to_lower_ascii("K1ABC/P \xC3\x89"), "k1abc/p \xC3\x89");
}

TEST(UrlForm, EncodesEveryByteButTheUnreservedAndDecodesBack) {
  EXPECT_EQ(pt::url_encode("Az09-_.~ +&=%\xFF\xC3\xA9"), "Az09-_.~+%2B%26%3D%25%FF%C3%A9");
  EXPECT_EQ(pt::url_decode("%c3%A9+x%2"), "\xC3\xA9 x%2");  // either hex case; a cut escape stays
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(pt::url_decode(pt::url_encode(all)), all);
}

// The number texts must not follow the process locale, which Qt sets from the environment.
TEST(NumberText, WritesAndReadsWithAPointUnderEveryLocale) {
  const auto check = [] {
    EXPECT_EQ(pt::fixed_decimals(14.074, 3), "14.074");
    EXPECT_EQ(pt::fixed_decimals(7.0745, 3), "7.074");  // rounded as printf rounds the binary value
    EXPECT_EQ(pt::fixed_decimals(-0.5, 0), "-0");
    EXPECT_EQ(pt::fixed_decimals(1234567.0, 1), "1234567.0");  // no thousands separator
    EXPECT_EQ(pt::fixed_decimals(1.7e308, 0).size(), 309u);
    EXPECT_EQ(pt::parse_decimal("2.5"), 2.5);
    EXPECT_EQ(pt::parse_decimal(" +7074000.5\t"), 7074000.5);
    EXPECT_EQ(pt::parse_decimal("-1e3"), -1000.0);
    for (const char* bad : {"", " ", "2,5", "2.5x", "++1", "+-1", "1 2", "0x10"}) EXPECT_FALSE(pt::parse_decimal(bad)) << bad;
  };
  check();
  corvath::testing::CommaLocale locale;
  ASSERT_TRUE(locale.active()) << locale.problem();
  check();
}

}  // namespace
