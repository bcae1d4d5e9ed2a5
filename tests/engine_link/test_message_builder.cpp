// The test-support message builder must produce WSJT-X's own wire layout: every other test and the
// stand-in engine trust it.
#include <gtest/gtest.h>

#include "support/wsjtx_messages.hpp"

namespace wsjtx = corvath::testing::wsjtx;
using wsjtx::Bytes;

TEST(MessageBuilder, HeartbeatIsLaidOutLikeWsjtx) {
  const Bytes got = wsjtx::encode_heartbeat({.id = "JTDX", .maximum_schema_number = 3,
                                             .version = "2.2", .revision = std::nullopt});
  const Bytes want = {0xad, 0xbc, 0xcb, 0xda, 0, 0, 0, 3, 0, 0, 0, 0,  // magic, schema, type
                      0, 0, 0, 4, 'J', 'T', 'D', 'X',                  // id
                      0, 0, 0, 3,                                      // max schema
                      0, 0, 0, 3, '2', '.', '2',                       // version
                      0xff, 0xff, 0xff, 0xff};                         // null revision
  EXPECT_EQ(wsjtx::hex(got), wsjtx::hex(want));
}

TEST(MessageBuilder, DateTimeAndDoubleEncodings) {
  wsjtx::Writer w;
  w.datetime(wsjtx::utc(2000, 1, 2, 1, 0, 0)).f64(1.0);
  const Bytes want = {0, 0, 0, 0, 0, 0x25, 0x68, 0x5a,   // Julian day 2451546
                      0x00, 0x36, 0xee, 0x80,            // 3 600 000 ms
                      0x01,                              // UTC
                      0x3f, 0xf0, 0, 0, 0, 0, 0, 0};     // 1.0
  EXPECT_EQ(wsjtx::hex(w.bytes()), wsjtx::hex(want));
  wsjtx::DateTime off{.julian_day = 2451545, .msecs = 0, .timespec = 2, .offset_seconds = -3600};
  wsjtx::Writer w2;
  w2.datetime(off);
  EXPECT_EQ(w2.bytes().size(), 8u + 4u + 1u + 4u);
  wsjtx::Reader r(w2.bytes());
  EXPECT_EQ(r.datetime(), off);
  EXPECT_TRUE(r.ok());
}

TEST(MessageBuilder, EveryMessageRoundTrips) {
  wsjtx::StatusFields st;
  st.de_call = std::nullopt;
  st.tx_enabled = true;
  EXPECT_EQ(wsjtx::decode_status(wsjtx::encode_status(st)), st);
  wsjtx::HeartbeatFields hb;
  EXPECT_EQ(wsjtx::decode_heartbeat(wsjtx::encode_heartbeat(hb)), hb);
  wsjtx::DecodeFields de;
  de.snr = -24;
  de.delta_time = -0.7;
  EXPECT_EQ(wsjtx::decode_decode(wsjtx::encode_decode(de)), de);
  wsjtx::ReplyFields re;
  re.modifiers = 0x02;
  EXPECT_EQ(wsjtx::decode_reply(wsjtx::encode_reply(re)), re);
  wsjtx::QSOLoggedFields ql;
  ql.name = std::nullopt;
  EXPECT_EQ(wsjtx::decode_qso_logged(wsjtx::encode_qso_logged(ql)), ql);
  wsjtx::ConfigureFields co;
  co.dx_call = "W1AW";
  EXPECT_EQ(wsjtx::decode_configure(wsjtx::encode_configure(co)), co);
}

TEST(MessageBuilder, DecodersRejectWrongTypeAndEveryTruncation) {
  const Bytes reply = wsjtx::encode_reply({});
  EXPECT_FALSE(wsjtx::decode_decode(reply));
  for (std::size_t n = 0; n < reply.size(); ++n) {
    const Bytes cut(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(wsjtx::decode_reply(cut)) << n;
  }
  EXPECT_EQ(wsjtx::decode_of_size(300).size(), 300u);
  EXPECT_TRUE(wsjtx::decode_decode(wsjtx::decode_of_size(300)));
}
