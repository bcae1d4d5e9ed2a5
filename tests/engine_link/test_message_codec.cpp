// The codec reads bytes straight off the network: every reader must give the right answer for good
// datagrams and nothing (never a crash, never a byte outside the datagram) for bad ones. Datagrams
// are exact-size heap copies, so the sanitizer build catches any read past their end.
#include <gtest/gtest.h>

#include <random>

#include "engine_link/message_codec.hpp"
#include "support/comma_locale.hpp"
#include "support/wsjtx_messages.hpp"

namespace el = corvath::engine_link;
namespace wsjtx = corvath::testing::wsjtx;
using wsjtx::Bytes;
using namespace std::chrono;

namespace {

constexpr const char* FFFD = "\xEF\xBF\xBD";

Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

std::string fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += FFFD;
  return s;
}

el::DateTime at(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0, int ms = 0) {
  return time_point_cast<milliseconds>(sys_days{year{y} / m / d}) + hours{hh} + minutes{mm} + seconds{ss} +
         milliseconds{ms};
}

}  // namespace

// ---------------------------------------------------------------- strings

struct UnpackCase {
  const char* name;
  Bytes data;
  std::size_t offset;
  std::optional<std::string> text;
  std::size_t new_offset;
};

class UnpackString : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(UnpackString, ReadsOrRefuses) {
  const auto& c = GetParam();
  const auto r = el::unpack_string(c.data, c.offset);
  EXPECT_EQ(r.text, c.text);
  EXPECT_EQ(r.offset, c.new_offset);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackString,
    ::testing::Values(
        UnpackCase{"text", {0, 0, 0, 3, 'a', 'b', 'c', 'x'}, 0, "abc", 7},
        UnpackCase{"at_offset", {9, 0, 0, 0, 1, 'z'}, 1, "z", 6},
        UnpackCase{"empty_is_not_null", {0, 0, 0, 0}, 0, "", 4},
        UnpackCase{"null", {0xff, 0xff, 0xff, 0xff, 'a'}, 0, std::nullopt, 4},
        UnpackCase{"below_minus_one", {0xff, 0xff, 0xff, 0xfe, 'a'}, 0, std::nullopt, 4},
        UnpackCase{"huge_length", {0x7f, 0xff, 0xff, 0xff, 'a'}, 0, std::nullopt, 4},
        UnpackCase{"runs_past_end", {0, 0, 0, 4, 'a', 'b', 'c'}, 0, std::nullopt, 4},
        UnpackCase{"three_length_bytes_left", {0, 0, 0}, 0, std::nullopt, 0},
        UnpackCase{"offset_past_end", {0, 0, 0, 0}, 9, std::nullopt, 9},
        UnpackCase{"invalid_utf8_replaced", {0, 0, 0, 3, 'a', 0xff, 'b'}, 0, std::string("a") + FFFD + "b", 7}),
    [](const auto& info) { return std::string(info.param.name); });

struct Utf8Case {
  const char* name;
  std::string in;
  std::string out;
};

class Utf8Replacement : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Replacement, ReplacesEachMaximalInvalidPart) {
  EXPECT_EQ(el::utf8_with_replacement(el::as_bytes(GetParam().in)), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Replacement,
    ::testing::Values(Utf8Case{"ascii", "K1ABC", "K1ABC"}, Utf8Case{"euro", "\xe2\x82\xac", "\xe2\x82\xac"},
                      Utf8Case{"emoji", "a\xf0\x9f\x98\x80z", "a\xf0\x9f\x98\x80z"},
                      Utf8Case{"cut_sequence", "\xe2\x82", fffd(1)}, Utf8Case{"cut_four", "\xf0\x9f\x98", fffd(1)},
                      Utf8Case{"surrogate", "\xed\xa0\x80", fffd(3)}, Utf8Case{"overlong", "\xc0\xaf", fffd(2)},
                      Utf8Case{"overlong_three", "\xe0\x80\x80", fffd(3)},
                      Utf8Case{"above_max", "\xf4\x90\x80\x80", fffd(4)},
                      Utf8Case{"bad_third", "\xe1\x80" "A", fffd(1) + "A"},
                      Utf8Case{"lone_continuations", "\x80\x80", fffd(2)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Trim, RemovesSurroundingWhiteSpaceOnly) {
  EXPECT_EQ(el::trim("  K1 ABC\t\r\n"), "K1 ABC");
  EXPECT_EQ(el::trim("   "), "");
}

// ---------------------------------------------------------------- date-times

TEST(FromJulian, DaysAndMillisecondsFromTheYear2000) {
  EXPECT_EQ(el::from_julian(2451545, 0), at(2000, 1, 1));
  EXPECT_EQ(el::from_julian(2451546, 3'600'000), at(2000, 1, 2, 1));
  EXPECT_EQ(el::from_julian(2451545, 86'400'000 + 1), at(2000, 1, 2, 0, 0, 0, 1));  // rolls over
  EXPECT_EQ(el::from_julian(2451545, 0xFFFFFFFF), at(2000, 1, 1) + milliseconds{0xFFFFFFFFll});
  EXPECT_EQ(el::from_julian(wsjtx::julian_day(2026, 3, 14), wsjtx::qtime(15, 9, 26, 535)),
            at(2026, 3, 14, 15, 9, 26, 535));
  EXPECT_EQ(el::from_julian(1721426, 0), at(1, 1, 1));
  EXPECT_EQ(el::from_julian(5373484, 86'399'999), at(9999, 12, 31, 23, 59, 59, 999));
  EXPECT_FALSE(el::from_julian(1721425, 0));  // year 0
  EXPECT_FALSE(el::from_julian(5373484, 86'400'000));  // year 10000
  EXPECT_FALSE(el::from_julian(0, 0));
  EXPECT_FALSE(el::from_julian(INT64_MIN, 0));
  EXPECT_FALSE(el::from_julian(INT64_MAX, 0xFFFFFFFF));
}

TEST(FromJulian, DateAndTimeTexts) {
  const auto t = at(2026, 3, 4, 5, 6, 7, 890);
  EXPECT_EQ(el::utc_date_text(t), "20260304");
  EXPECT_EQ(el::utc_time_text(t), "050607");
  EXPECT_EQ(el::utc_date_text(at(1, 1, 1)), "00010101");
}

// ---------------------------------------------------------------- Status

TEST(DecodeStatus, TakesTrimmedCallAndGridAndTheEngineName) {
  wsjtx::StatusFields f;
  f.id = "JTDX";
  f.de_call = "  K1ABC \t";
  f.de_grid = " FN42ab ";
  const auto rec = el::decode_status_packet(wsjtx::encode_status(f));
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (el::StatusRecord{"K1ABC", "FN42ab", "JTDX"}));
}

TEST(DecodeStatus, NullFieldsAndIdFallBack) {
  wsjtx::StatusFields f;
  f.id = std::nullopt;
  f.de_call = std::nullopt;
  f.de_grid = std::nullopt;
  EXPECT_EQ(el::decode_status_packet(wsjtx::encode_status(f)), (el::StatusRecord{"", "", "WSJT-X"}));
}

TEST(DecodeStatus, AnyTruncationGivesNoRecordBelowTheHeaderAndEmptyFieldsAfter) {
  wsjtx::StatusFields f;
  f.id = "MSHV";
  const Bytes full = wsjtx::encode_status(f);
  // Offset just past DE grid: header, id, frequency, four strings, 3 bools, 2 quint32, two strings.
  wsjtx::Writer w;
  w.header({wsjtx::MAGIC, 3, wsjtx::Status, f.id}).u64(0).utf8(f.mode).utf8(f.dx_call).utf8(f.report).utf8(f.tx_mode);
  w.u8(0).u8(0).u8(0).u32(0).u32(0);
  const std::size_t call_at = w.bytes().size();
  const std::size_t call_end = call_at + 4 + f.de_call->size();
  const std::size_t grid_end = call_end + 4 + f.de_grid->size();
  for (std::size_t n = 0; n <= full.size(); ++n) {
    const auto rec = el::decode_status_packet(prefix(full, n));
    if (n < 12) {
      EXPECT_FALSE(rec) << n;
      continue;
    }
    ASSERT_TRUE(rec) << n;
    EXPECT_EQ(rec->de_call, n >= call_end ? "K1ABC" : "") << n;
    EXPECT_EQ(rec->de_grid, n >= grid_end ? "FN42" : "") << n;
    EXPECT_EQ(rec->engine, n >= 20 ? "MSHV" : "WSJT-X") << n;
  }
}

TEST(DecodeStatus, ExactlyTheHeaderGivesAnEmptyRecord) {
  const Bytes twelve = prefix(wsjtx::encode_status({}), 12);
  EXPECT_EQ(el::decode_status_packet(twelve), (el::StatusRecord{"", "", "WSJT-X"}));
}

// ---------------------------------------------------------------- QSO Logged

TEST(DecodeLogged, EveryFieldInItsPlace) {
  wsjtx::QSOLoggedFields f;
  f.id = "JTDX";
  f.dx_call = " DL1XYZ ";
  f.dx_grid = "JO62";
  f.tx_frequency = 7074000;
  f.mode = "FT4";
  f.report_sent = "-05";
  f.report_received = "+03";
  f.tx_power = "100";
  f.comments = "tnx";
  f.name = "Hans";
  f.date_time_on = wsjtx::utc(2026, 5, 17, 13, 45, 30, 250);
  f.operator_call = "K1OP";
  f.my_call = "K1ABC";
  f.my_grid = "FN42";
  const auto rec = el::decode_logged_packet(wsjtx::encode_qso_logged(f));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->dx_call, " DL1XYZ ");  // not trimmed
  EXPECT_EQ(rec->dx_grid, "JO62");
  EXPECT_EQ(rec->dial_freq, 7074000u);
  EXPECT_EQ(rec->mode, "FT4");
  EXPECT_EQ(rec->rst_sent, "-05");
  EXPECT_EQ(rec->rst_rcvd, "+03");
  EXPECT_EQ(rec->tx_power, "100");
  EXPECT_EQ(rec->comments, "tnx");
  EXPECT_EQ(rec->name, "Hans");
  EXPECT_EQ(rec->dt_on, at(2026, 5, 17, 13, 45, 30, 250));
  EXPECT_EQ(rec->my_call, "K1ABC");
  EXPECT_EQ(rec->my_grid, "FN42");
  EXPECT_EQ(rec->band, "40m");
}

struct LoggedFallbackCase {
  const char* name;
  wsjtx::OptString mode, my_call, operator_call, dx_call, other;  // `other` fills every other string
  std::string want_mode, want_my_call;
  std::optional<std::string> want_dx_call;
};

class DecodeLoggedFallback : public ::testing::TestWithParam<LoggedFallbackCase> {};

TEST_P(DecodeLoggedFallback, AppliesTheFallbacks) {
  const auto& c = GetParam();
  wsjtx::QSOLoggedFields f;
  f.mode = c.mode;
  f.my_call = c.my_call;
  f.operator_call = c.operator_call;
  f.dx_call = c.dx_call;
  f.dx_grid = f.report_sent = f.report_received = f.tx_power = f.comments = f.name = f.my_grid = c.other;
  const auto rec = el::decode_logged_packet(wsjtx::encode_qso_logged(f));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->mode, c.want_mode);
  EXPECT_EQ(rec->my_call, c.want_my_call);
  EXPECT_EQ(rec->dx_call, c.want_dx_call);
  const std::string other = c.other.value_or("");
  for (const std::string* s : {&rec->dx_grid, &rec->rst_sent, &rec->rst_rcvd, &rec->tx_power, &rec->comments, &rec->name,
                               &rec->my_grid})
    EXPECT_EQ(*s, other);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeLoggedFallback,
    ::testing::Values(
        LoggedFallbackCase{"null_mode", std::nullopt, "K1ABC", "", "W1AW", "x", "FT8", "K1ABC", "W1AW"},
        LoggedFallbackCase{"empty_mode", "", "K1ABC", "", "W1AW", "x", "FT8", "K1ABC", "W1AW"},
        LoggedFallbackCase{"operator_when_my_call_empty", "FT8", "", "K1OP", "W1AW", "", "FT8", "K1OP", "W1AW"},
        LoggedFallbackCase{"operator_when_my_call_null", "FT8", std::nullopt, "K1OP", "W1AW", "", "FT8", "K1OP", "W1AW"},
        LoggedFallbackCase{"neither_call", "FT8", std::nullopt, std::nullopt, "W1AW", "", "FT8", "", "W1AW"},
        LoggedFallbackCase{"null_strings_become_empty", "FT8", "K1ABC", "", std::nullopt, std::nullopt, "FT8", "K1ABC",
                           std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeLogged, TruncationInsideANumberGivesNothingAfterMyCallGivesEmptyGrid) {
  wsjtx::QSOLoggedFields f;
  f.exchange_sent = std::nullopt;
  f.exchange_received = std::nullopt;
  const Bytes full = wsjtx::encode_qso_logged(f);
  // Where each fixed-width number ends, from the builder's own pieces.
  wsjtx::Writer w;
  w.header({wsjtx::MAGIC, 3, wsjtx::QSOLogged, f.id}).i64(0);
  const std::size_t off_ms = w.bytes().size() + 4;  // end of Date & Time Off milliseconds
  w.u32(0).u8(1).utf8(f.dx_call).utf8(f.dx_grid);
  const std::size_t freq_end = w.bytes().size() + 8;
  w.u64(0).utf8(f.mode).utf8(f.report_sent).utf8(f.report_received).utf8(f.tx_power).utf8(f.comments).utf8(f.name);
  const std::size_t on_ms = w.bytes().size() + 8 + 4;  // end of Date & Time On milliseconds
  w.datetime(f.date_time_on).utf8(f.operator_call).utf8(f.my_call);
  const std::size_t my_call_end = w.bytes().size();
  const std::size_t my_grid_end = my_call_end + 4 + f.my_grid->size();

  for (std::size_t n = 0; n <= full.size(); ++n) {
    const auto rec = el::decode_logged_packet(prefix(full, n));
    const bool want = n >= off_ms && n >= freq_end && n >= on_ms;
    ASSERT_EQ(rec.has_value(), want) << n;
    if (!rec) continue;
    if (n >= my_call_end) {
      EXPECT_EQ(rec->my_call, "K1ABC") << n;
    }
    EXPECT_EQ(rec->my_grid, n >= my_grid_end ? "FN42" : "") << n;
  }
}

TEST(DecodeLogged, UnrepresentableDateGivesNothingButTheOffDateIsNotChecked) {
  wsjtx::QSOLoggedFields f;
  f.date_time_on.julian_day = 0;
  EXPECT_FALSE(el::decode_logged_packet(wsjtx::encode_qso_logged(f)));
  f.date_time_on.julian_day = -1;
  EXPECT_FALSE(el::decode_logged_packet(wsjtx::encode_qso_logged(f)));
  f = {};
  f.date_time_off.julian_day = 0;
  EXPECT_TRUE(el::decode_logged_packet(wsjtx::encode_qso_logged(f)));
}

TEST(DecodeLogged, OffsetTimeSpecIsSkippedAndMovedToUtc) {
  struct Row {
    int local_hour;
    std::int32_t offset_s;  // east of UTC is positive
    sys_time<milliseconds> utc;
  };
  // West of UTC (-18000 s, UTC-5) moves the time forward, across midnight too.
  for (const Row& r : {Row{13, 3600, at(2026, 1, 1, 12)}, Row{13, -18000, at(2026, 1, 1, 18)},
                       Row{22, -18000, at(2026, 1, 2, 3)}, Row{0, 19800, at(2025, 12, 31, 18) + minutes{30}}}) {
    wsjtx::QSOLoggedFields g;
    g.date_time_on = {wsjtx::julian_day(2026, 1, 1), wsjtx::qtime(r.local_hour, 0, 0), 2, r.offset_s};
    const auto rec = el::decode_logged_packet(wsjtx::encode_qso_logged(g));
    ASSERT_TRUE(rec) << r.offset_s;
    EXPECT_EQ(rec->dt_on, r.utc) << r.offset_s;
  }
  wsjtx::QSOLoggedFields f;
  f.date_time_off = {wsjtx::julian_day(2026, 1, 1), wsjtx::qtime(13, 1, 0), 2, 3600};
  f.date_time_on = {wsjtx::julian_day(2026, 1, 1), wsjtx::qtime(13, 0, 0), 2, 3600};
  const auto rec = el::decode_logged_packet(wsjtx::encode_qso_logged(f));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->dt_on, at(2026, 1, 1, 12));
  EXPECT_EQ(rec->dx_call, "DL1XYZ");
  EXPECT_EQ(rec->my_call, "K1ABC");
  EXPECT_EQ(rec->my_grid, "FN42");
}

// ---------------------------------------------------------------- headers and ids

TEST(Decoders, WrongTypeOrMagicOrShortGivesNoRecord) {
  const Bytes status = wsjtx::encode_status({});
  const Bytes logged = wsjtx::encode_qso_logged({});
  const Bytes decode = wsjtx::encode_decode({});
  EXPECT_FALSE(el::decode_logged_packet(status));
  EXPECT_FALSE(el::decode_status_packet(logged));
  EXPECT_FALSE(el::decode_status_packet(decode));
  EXPECT_FALSE(el::decode_logged_packet(decode));
  EXPECT_FALSE(el::decode_status_packet(prefix(status, 11)));
  EXPECT_FALSE(el::decode_logged_packet(prefix(logged, 11)));
  for (Bytes b : {status, logged}) {
    b[3] = 0xDB;  // 0xADBCCBDB
    EXPECT_FALSE(el::decode_status_packet(b));
    EXPECT_FALSE(el::decode_logged_packet(b));
    EXPECT_FALSE(el::read_packet_client_id(b));
    EXPECT_EQ(el::rewrite_packet_client_id(b, "JTDX"), b);
  }
}

struct IdCase {
  const char* name;
  Bytes raw;
  std::optional<std::string> id;  // what the reader gives
  bool rewritten;                 // whether the rewriter replaces it
};

namespace {
Bytes with_id_length(std::uint32_t len, std::size_t id_bytes) {
  wsjtx::Writer w;
  w.u32(wsjtx::MAGIC).u32(3).u32(wsjtx::Decode).u32(len).raw(std::string(id_bytes, 'J')).raw("tail");
  return w.take();
}
}  // namespace

class ClientId : public ::testing::TestWithParam<IdCase> {};

TEST_P(ClientId, ReaderAndRewriterAgree) {
  const auto& c = GetParam();
  EXPECT_EQ(el::read_packet_client_id(c.raw), c.id);
  const Bytes out = el::rewrite_packet_client_id(c.raw, "WSJT-X");
  if (!c.rewritten) {
    EXPECT_EQ(out, c.raw);
    return;
  }
  const auto h = wsjtx::decode_header(out);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, "WSJT-X");
  const std::size_t old_len = c.id ? c.id->size() : 0;
  EXPECT_EQ(Bytes(out.begin() + 22, out.end()), Bytes(c.raw.begin() + 16 + static_cast<std::ptrdiff_t>(old_len), c.raw.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientId,
    ::testing::Values(IdCase{"fifteen_bytes", prefix(wsjtx::encode_heartbeat({}), 15), std::nullopt, false},
                      IdCase{"eleven_bytes", prefix(wsjtx::encode_heartbeat({}), 11), std::nullopt, false},
                      IdCase{"decode_type", wsjtx::encode_decode({.id = "JTDX"}), "JTDX", true},
                      IdCase{"unknown_type", wsjtx::encode_message({.type = 77, .id = "MSHV"}, {1, 2}), "MSHV", true},
                      IdCase{"null_id", with_id_length(0xFFFFFFFF, 0), std::nullopt, false},
                      IdCase{"empty_id_is_replaced", with_id_length(0, 0), std::nullopt, true},
                      IdCase{"id_past_end", with_id_length(9, 4), std::nullopt, false},
                      IdCase{"id_exactly_to_end", with_id_length(8, 4), "JJJJtail", true},
                      IdCase{"huge_length", with_id_length(0xFFFFFFFE, 4), std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RewriteClientId, JtdxToWsjtxAndBackIsByteExact) {
  wsjtx::DecodeFields d;
  d.id = "JTDX";
  const Bytes jtdx = wsjtx::encode_decode(d);
  const Bytes wsjt = el::rewrite_packet_client_id(jtdx, "WSJT-X");
  ASSERT_EQ(wsjt.size(), jtdx.size() + 2);
  EXPECT_EQ(prefix(wsjt, 12), prefix(jtdx, 12));
  EXPECT_EQ(Bytes(wsjt.begin() + 12, wsjt.begin() + 16), (Bytes{0, 0, 0, 6}));
  EXPECT_EQ(std::string(wsjt.begin() + 16, wsjt.begin() + 22), "WSJT-X");
  EXPECT_EQ(Bytes(wsjt.begin() + 22, wsjt.end()), Bytes(jtdx.begin() + 20, jtdx.end()));
  EXPECT_EQ(el::rewrite_packet_client_id(wsjt, "JTDX"), jtdx);
  d.id = "WSJT-X";
  EXPECT_EQ(wsjt, wsjtx::encode_decode(d));
}

TEST(RewriteClientId, EmptyNewIdAndUtf8Ids) {
  const Bytes hb = wsjtx::encode_heartbeat({.id = "JTDX"});
  EXPECT_EQ(el::rewrite_packet_client_id(hb, ""), hb);
  const Bytes utf = el::rewrite_packet_client_id(hb, "Jürgen");
  EXPECT_EQ(wsjtx::decode_heartbeat(utf)->id, "Jürgen");
  EXPECT_EQ(Bytes(utf.begin() + 12, utf.begin() + 16), (Bytes{0, 0, 0, 7}));  // byte length, not letters
  Bytes out{1, 2, 3};
  EXPECT_FALSE(el::rewrite_packet_client_id_into(prefix(hb, 15), "X", out));
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

TEST(ReadClientId, InvalidUtf8IsReplaced) {
  const Bytes b = wsjtx::encode_heartbeat({.id = std::string("JT\xff" "DX")});
  EXPECT_EQ(el::read_packet_client_id(b), std::string("JT") + FFFD + "DX");
}

// ---------------------------------------------------------------- names, bands, frequencies

struct NormalizeCase {
  std::string id;
  std::string want;
};

class NormalizeEngineId : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeEngineId, GivesTheShortName) { EXPECT_EQ(el::normalize_engine_id(GetParam().id), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Cases, NormalizeEngineId,
                         ::testing::Values(NormalizeCase{"", "WSJT-X"}, NormalizeCase{"WSJT-X", "WSJT-X"},
                                           NormalizeCase{"WSJT-X - K1ABC", "WSJT-X"}, NormalizeCase{"wsjt-x", "WSJT-X"},
                                           NormalizeCase{"WSJTZ", "WSJT-X"}, NormalizeCase{"JTDX", "JTDX"},
                                           NormalizeCase{" jtdx ", "JTDX"}, NormalizeCase{"MSHV", "MSHV"},
                                           NormalizeCase{"Foo-bar - baz", "Foo-bar"},
                                           NormalizeCase{"Foo bar-baz", "Foo"}, NormalizeCase{"Foo-bar", "Foo"},
                                           NormalizeCase{"  Plain  ", "Plain"}, NormalizeCase{"-lead", ""}));

TEST(Bands, MapAndEdges) {
  const std::vector<std::pair<std::uint64_t, std::string_view>> cases = {
      {14000000, "20m"}, {14074000, "20m"}, {7300000, "40m"}, {7300001, "?"}, {5330500, "60m"}, {5330499, "?"},
      {1800000, "160m"}, {148000000, "2m"}, {148000001, "?"}, {0, "?"}, {UINT64_MAX, "?"}, {50313000, "6m"},
      {28074000, "10m"}, {24915000, "12m"}, {21074000, "15m"}, {18100000, "17m"}, {10136000, "30m"}, {3573000, "80m"}};
  for (const auto& [f, band] : cases) EXPECT_EQ(el::get_band(f), band) << f;
}

struct FrequencyRow {
  std::uint64_t hz;
  const char* mhz;
};

const FrequencyRow FREQUENCY_ROWS[] = {
    {14000000, "14.000"},
    {14074000, "14.074"},
    {0, "0.000"},
    {7074500, "7.074"},  // 7.0745 is just below half in binary: rounds down
    {144174600, "144.175"},
    {1234567890123, "1234567.890"},  // no thousands separator
    {18446744073709551615u, "18446744073709.551"},
};

TEST(Bands, FrequencyText) {
  for (const auto& row : FREQUENCY_ROWS) EXPECT_EQ(el::freq_to_mhz(row.hz), row.mhz) << row.hz;
}

// Qt switches the C locale to the user's on Linux; a German one must not turn the point into a
// comma in the feed, the web log or QRZ.
TEST(Bands, FrequencyTextIgnoresACommaLocale) {
  corvath::testing::CommaLocale locale;
  ASSERT_TRUE(locale.active()) << locale.problem();
  for (const auto& row : FREQUENCY_ROWS) EXPECT_EQ(el::freq_to_mhz(row.hz), row.mhz) << row.hz;
}

TEST(TypeNames, TableAndOutside) {
  EXPECT_EQ(el::packet_type_name(0), "Heartbeat");
  EXPECT_EQ(el::packet_type_name(5), "WSLogged");
  EXPECT_EQ(el::packet_type_name(15), "Configure");
  EXPECT_EQ(el::packet_type_name(16), "type 16");
  EXPECT_EQ(el::packet_type_name(4294967295u), "type 4294967295");
}

// ---------------------------------------------------------------- arbitrary input

TEST(Codec, RandomDatagramsNeverBreakAReader) {
  std::mt19937 rng(20260101);
  const std::vector<Bytes> seeds = {wsjtx::encode_status({}), wsjtx::encode_qso_logged({}),
                                    wsjtx::encode_decode({}), wsjtx::encode_heartbeat({})};
  for (int i = 0; i < 20000; ++i) {
    Bytes b = seeds[static_cast<std::size_t>(i) % seeds.size()];
    b.resize(rng() % (b.size() + 8));
    for (int k = rng() % 6; k > 0 && !b.empty(); --k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    if (b.size() >= 16 && rng() % 3 == 0) b[12] = b[13] = b[14] = 0;  // short id lengths, often inside
    (void)el::decode_status_packet(b);
    (void)el::decode_logged_packet(b);
    (void)el::read_packet_client_id(b);
    const Bytes out = el::rewrite_packet_client_id(b, "WSJT-X");
    EXPECT_LE(out.size(), b.size() + 6);
  }
}

TEST(Codec, OversizeDatagramIsHandledLikeAnyOther) {
  wsjtx::DecodeFields d;
  d.id = "JTDX";
  d.message = std::string(5000, 'A');
  const Bytes big = wsjtx::encode_decode(d);
  ASSERT_GT(big.size(), 4096u);
  EXPECT_EQ(el::read_packet_client_id(big), "JTDX");
  EXPECT_EQ(el::rewrite_packet_client_id(big, "WSJT-X").size(), big.size() + 2);
}
