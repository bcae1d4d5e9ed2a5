// The relay between the engine program and FT8Commander, over real loopback sockets on both sides.
#include <gtest/gtest.h>

#include "commander/contract.hpp"
#include "engine_link/udp_proxy.hpp"
#include "proxy_rig.hpp"

namespace el = corvath::engine_link;
namespace wsjtx = corvath::testing::wsjtx;
using corvath::testing::Event;
using corvath::testing::eventually;
using corvath::testing::ProxyRig;
using corvath::testing::UdpPeer;
using wsjtx::Bytes;
using namespace std::chrono_literals;

namespace {

// Lets a test compare a whole list of events with tag and text together, so a notice logged under
// another tag fails the comparison too.
Event status(std::string m) { return {"status", std::move(m)}; }

// Expected bytes come from the proxy's own rewrite function, so comparing with them shows that the
// relay applies it, not that the function is right. The size check in the first translation test
// is worked out separately.
Bytes with_id(Bytes b, const std::string& id) { return el::rewrite_packet_client_id(b, id); }

}  // namespace

// ---------------------------------------------------------------- id translation

class TranslatedEngine : public ::testing::TestWithParam<std::string> {};

// Follows one engine through a whole run: first contact with its notices, further message types
// towards FT8Commander, then replies back. The counters and once-per-run checks at the end depend
// on exactly the datagrams sent before them.
TEST_P(TranslatedEngine, ReachesFt8CommanderAsWsjtxAndGetsItsOwnIdBack) {
  const std::string id = GetParam();
  // The notices use two forms of the id: the raw one inside quotes for capture and translation,
  // and this normalized one in the "First ... packet" lines.
  const std::string name = el::normalize_engine_id(id);
  ProxyRig rig;
  rig.start();
  // Marks the end of what start() itself logged, so that the list below holds just what the first
  // datagram caused.
  const std::size_t after_start = rig.events.size();

  const Bytes hb = wsjtx::encode_heartbeat({.id = id});
  auto got = rig.to_commander(hb);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, with_id(hb, "WSJT-X"));
  // Just the id text changes length: "JTDX" (4 bytes) becomes "WSJT-X" (6), so the datagram grows
  // by 2. The id with "Zürich" is 20 bytes in UTF-8 and shrinks by 14, which shows that bytes are
  // counted, not characters.
  EXPECT_EQ(got->bytes.size(), hb.size() - id.size() + 6);
  // Compares the complete list, so the order matters (id, translation, schema, packet type) and an
  // extra notice would fail as well.
  EXPECT_EQ(rig.events.since(after_start),
            (std::vector<Event>{
                status("🆔 Engine id captured: '" + id + "'"),
                status("🔀 Translating UDP id: '" + id + "' ↔ 'WSJT-X' (so FT8Commander accepts the packets)"),
                status("📊 Engine UDP protocol schema: 3"),
                status("📥 First Heartbeat packet received from " + name),
            }));

  // Every message type, known or not, is relabelled with the rest of the datagram untouched.
  for (const Bytes& b : {wsjtx::encode_status({.id = id}), wsjtx::encode_decode({.id = id}),
                         wsjtx::encode_qso_logged({.id = id}), wsjtx::encode_message({.type = 42, .id = id}, {7, 7}),
                         wsjtx::encode_heartbeat({.id = id})}) {
    // Hex text is compared instead of raw bytes so that a failure prints something readable.
    got = rig.to_commander(b);
    ASSERT_TRUE(got);
    EXPECT_EQ(wsjtx::hex(got->bytes), wsjtx::hex(with_id(b, "WSJT-X")));
  }

  // FT8Commander's replies carry "WSJT-X"; the engine gets them with its own id again.
  for (const Bytes& b : {wsjtx::encode_reply({.id = "WSJT-X"}), wsjtx::encode_heartbeat({.id = "WSJT-X"}),
                         wsjtx::encode_reply({.id = "WSJT-X", .message = "K1ABC DL1XYZ -10"})}) {
    auto back = rig.to_engine(b);
    ASSERT_TRUE(back);
    // The way back is the mirror image: "WSJT-X" is replaced by the id the engine introduced
    // itself with, and the rest of the datagram must match.
    EXPECT_EQ(wsjtx::hex(back->bytes), wsjtx::hex(with_id(b, id)));
    EXPECT_EQ(back->from.port, rig.port());  // replies come from the port the engine sends to
  }
  // Three datagrams went to the engine, but the Heartbeat among them is no Reply, so the count is
  // 2.
  EXPECT_EQ(rig.proxy().replies_sent(), 2u);
  // One Heartbeat at the start plus five in the loop. Datagrams coming from FT8Commander do not
  // add to this counter.
  EXPECT_EQ(rig.proxy().packets_seen(), 6u);
  EXPECT_EQ(rig.proxy().original_engine_id(), id);

  // Each notice once per run.
  EXPECT_EQ(rig.events.count_containing("🆔"), 1u);
  EXPECT_EQ(rig.events.count_containing("🔀"), 1u);
  EXPECT_EQ(rig.events.count_containing("📊"), 1u);
  EXPECT_EQ(rig.events.count("📥 First Heartbeat packet received from " + name), 1u);
  // Type 42 has no name in the protocol table, so the notice falls back to the number.
  EXPECT_EQ(rig.events.count("📥 First type 42 packet received from " + name), 1u);
  EXPECT_EQ(rig.events.count("📥 First WSLogged packet received from " + name), 1u);
  EXPECT_EQ(rig.events.count("📤 First Reply packet sent to " + name), 1u);
  EXPECT_EQ(rig.events.count("📤 First Heartbeat packet sent to " + name), 1u);
}

// The ids cover a plain name, one with a suffix and a non-ASCII letter, a lower-case spelling and
// a name unlike the others. Each has to be translated.
INSTANTIATE_TEST_SUITE_P(Ids, TranslatedEngine,
                         ::testing::Values("JTDX", "MSHV", "JTDX - K1ABC Zürich", "jtdx", "GridSim-2"));

class UntranslatedEngine : public ::testing::TestWithParam<std::string> {};

// The counterpart of the translation test: for these ids the proxy must not touch a byte in either
// direction, so the expected data is the sent data itself.
TEST_P(UntranslatedEngine, IsRelayedByteForByteBothWays) {
  const std::string id = GetParam();
  ProxyRig rig;
  rig.start();
  for (const Bytes& b : {wsjtx::encode_heartbeat({.id = id}), wsjtx::encode_status({.id = id}),
                         wsjtx::encode_decode({.id = id})}) {
    auto got = rig.to_commander(b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, b);
  }
  // A reply may carry the standard id or the engine's own. Neither is rewritten here: for the
  // engine "wsjt-x", a reply marked "WSJT-X" arrives still marked "WSJT-X".
  for (const Bytes& b : {wsjtx::encode_reply({.id = "WSJT-X"}), wsjtx::encode_reply({.id = id})}) {
    auto back = rig.to_engine(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bytes, b);
  }
  EXPECT_EQ(rig.events.count("🆔 Engine id captured: '" + id + "'"), 1u);
  // The id is captured and announced as usual; it is the translation notice that must be missing.
  EXPECT_EQ(rig.events.count_containing("🔀"), 0u);
}

// A different case, a suffix after the name and the id "WSJTZ" all have to count as acceptable
// without translation.
INSTANTIATE_TEST_SUITE_P(Ids, UntranslatedEngine, ::testing::Values("WSJT-X", "wsjt-x", "WSJT-X - Shack 2", "WSJTZ"));

// The id is not fixed by the first datagram. Translation in both directions has to follow the
// latest one, while the capture and translation notices stay used up from the first.
TEST(UDPProxy, ALaterIdChangeIsFollowedSilently) {
  ProxyRig rig;
  rig.start();
  ASSERT_TRUE(rig.to_commander(wsjtx::encode_heartbeat({.id = "JTDX"})));
  const std::size_t before = rig.events.size();
  auto got = rig.to_commander(wsjtx::encode_heartbeat({.id = "MSHV"}));
  ASSERT_TRUE(got);
  EXPECT_EQ(wsjtx::decode_header(got->bytes)->id, "WSJT-X");
  // No event at all: the id notices were spent on "JTDX", and a Heartbeat had already been
  // announced.
  EXPECT_EQ(rig.events.size(), before);
  EXPECT_EQ(rig.proxy().original_engine_id(), "MSHV");
  auto back = rig.to_engine(wsjtx::encode_reply({.id = "WSJT-X"}));
  ASSERT_TRUE(back);
  EXPECT_EQ(wsjtx::decode_header(back->bytes)->id, "MSHV");
  // Back to a WSJT-X id: nothing is rewritten any more.
  const Bytes w = wsjtx::encode_decode({.id = "WSJT-X"});
  // Leaving translation must work as well as entering it. If the proxy kept the older "MSHV" for
  // the way back, the reply below would arrive changed.
  got = rig.to_commander(w);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, w);
  const Bytes r = wsjtx::encode_reply({.id = "WSJT-X"});
  back = rig.to_engine(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, r);
}

// ---------------------------------------------------------------- what is counted and announced

TEST(UDPProxy, ShortMagicDatagramIsCountedForwardedAndUsesUpTheSchemaNotice) {
  ProxyRig rig;
  rig.start();
  const std::size_t after_start = rig.events.size();
  // The four magic bytes followed by two of the four schema bytes: enough to be recognised as
  // protocol traffic, too short to read a schema or a type from.
  const Bytes six = {0xad, 0xbc, 0xcb, 0xda, 0, 0};
  auto got = rig.to_commander(six);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, six);
  EXPECT_EQ(rig.proxy().packets_seen(), 1u);
  EXPECT_EQ(rig.events.size(), after_start);  // no type notice, no schema notice
  ASSERT_TRUE(rig.to_commander(wsjtx::encode_heartbeat({})));
  // The complete Heartbeat does carry a schema, yet nothing is announced, because the short
  // datagram before it already consumed that one-time notice. The type notice is separate and
  // still appears.
  EXPECT_EQ(rig.events.count_containing("📊"), 0u);
  EXPECT_EQ(rig.events.count("📥 First Heartbeat packet received from WSJT-X"), 1u);
}

// The second sender runs on the same host as the engine. Its datagrams fail the magic check and so
// are not counted, but they are still forwarded and still move the reply address.
TEST(UDPProxy, ForeignDatagramIsForwardedUncountedAndBecomesTheReplyAddress) {
  ProxyRig rig;
  rig.start();
  ASSERT_TRUE(rig.to_commander(wsjtx::encode_heartbeat({})));
  UdpPeer other;
  Bytes wrong = wsjtx::encode_heartbeat({});
  wrong[3] = 0xdb;  // one off
  // Three ways of not being a protocol datagram: one wrong magic byte, plain text and an empty
  // datagram. The empty one must be passed on as a datagram of length zero, not taken for an error
  // or an end of input.
  for (const Bytes& b : {wrong, wsjtx::bytes_of("hello"), Bytes{}}) {
    auto got = rig.to_commander_from(other, b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, b);
  }
  // Just the engine's Heartbeat is counted; the three foreign datagrams leave the counter at 1.
  EXPECT_EQ(rig.proxy().packets_seen(), 1u);
  // The address follows the last sender, so the reply below is awaited at the second peer and not
  // at the engine.
  EXPECT_EQ(rig.proxy().wsjtx_addr(), other.endpoint());
  const Bytes reply = wsjtx::encode_reply({});
  auto back = rig.to_engine(reply, &other);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, reply);
}

// Listening on all interfaces, a datagram from another machine (127.0.0.2 stands in for one) must
// not log a contact, change the operator's callsign, reach FT8Commander or take the replies once
// the engine is known.
TEST(UDPProxy, OnceTheEngineIsKnownOtherHostsAreIgnoredWithOneWarning) {
  ProxyRig rig;
  rig.listen_address = "0.0.0.0";
  rig.start();
  corvath::platform::UdpSocket intruder;
  corvath::platform::SocketError err;
  ASSERT_TRUE(intruder.open(err) && intruder.bind("127.0.0.2", 0, err)) << err.message;
  auto from_intruder = [&](const Bytes& b) {
    EXPECT_TRUE(intruder.send_to(b.data(), b.size(), {corvath::platform::IPV4_LOOPBACK, rig.port()}));
  };

  // The engine has to speak first: the host it sends from becomes the one listened to, and the
  // intruder is judged against that.
  ASSERT_TRUE(rig.to_commander(wsjtx::encode_heartbeat({.id = "JTDX"})));
  wsjtx::StatusFields st{.id = "WSJT-X"};
  // A callsign that would show up in the status records if the intruder's Status were decoded
  // before the sender is checked.
  st.de_call = "N0EVIL";
  for (const Bytes& b : {wsjtx::encode_status(st), wsjtx::encode_qso_logged({.id = "WSJT-X"}),
                         wsjtx::encode_decode({.id = "WSJT-X"}), wsjtx::bytes_of("not a protocol datagram")}) {
    from_intruder(b);
  }
  // The engine's next datagram is the next thing FT8Commander gets.
  const Bytes decode = wsjtx::encode_decode({.id = "JTDX"});
  auto got = rig.to_commander(decode);
  ASSERT_TRUE(got);
  // Had one of the four earlier datagrams been forwarded, FT8Commander would have received it
  // ahead of this Decode, and the bytes would differ.
  EXPECT_EQ(got->bytes, with_id(decode, "WSJT-X"));
  ASSERT_TRUE(eventually([&] { return rig.proxy().foreign_dropped() == 4; }));
  EXPECT_TRUE(rig.statuses().empty());
  EXPECT_TRUE(rig.logged().empty());
  // The Heartbeat and the Decode from the engine. Dropped datagrams go into their own counter and
  // not into this one.
  EXPECT_EQ(rig.proxy().packets_seen(), 2u);
  EXPECT_EQ(rig.proxy().original_engine_id(), "JTDX");
  EXPECT_EQ(rig.proxy().wsjtx_addr(), rig.engine.endpoint());
  // Four datagrams were dropped, but the warning appears once, naming the ignored address, the
  // engine and the address the engine sends from.
  EXPECT_EQ(rig.events.count("⚠ Ignoring UDP datagrams from 127.0.0.2 — only JTDX at 127.0.0.1 is listened to; "
                             "datagrams from other hosts are dropped for this run"),
            1u);
  EXPECT_EQ(rig.events.count_containing("⚠"), 1u);

  // Replies still go to the engine, and its own records still count.
  ASSERT_TRUE(rig.to_engine(wsjtx::encode_reply({.id = "WSJT-X"})));
  // The same kind of record that was refused from the intruder is accepted from the engine, so the
  // filter goes by sender and leaves record handling intact.
  st.id = "JTDX";
  st.de_call = "K1ABC";
  ASSERT_TRUE(rig.to_commander(wsjtx::encode_status(st)));
  ASSERT_EQ(rig.statuses().size(), 1u);
  EXPECT_EQ(rig.statuses()[0].de_call, "K1ABC");
}

TEST(UDPProxy, UnnamedTypeAndNoIdAreAnnouncedAsSuch) {
  ProxyRig rig;
  rig.start();
  ASSERT_TRUE(rig.to_commander(wsjtx::encode_message({.type = 3, .id = std::nullopt})));
  // With no id in the datagram the notice says "engine" in place of a name, while type 3 is still
  // found in the table.
  EXPECT_EQ(rig.events.count("📥 First Clear packet received from engine"), 1u);
  ASSERT_TRUE(rig.to_commander(wsjtx::encode_message({.type = 99, .id = "WSJT-X"})));
  EXPECT_EQ(rig.events.count("📥 First type 99 packet received from WSJT-X"), 1u);
  ASSERT_TRUE(rig.to_commander(wsjtx::encode_message({.type = 99, .id = "WSJT-X"})));
  EXPECT_EQ(rig.events.count_containing("type 99"), 1u);
}

// Every type the protocol defines is announced once per direction; invented ones share a single
// notice, however many there are.
TEST(UDPProxy, InventedTypesShareOneNoticePerDirection) {
  // Without a shared notice, a stream of made-up type numbers would add one event each, here 3000
  // per direction. The test sends such a stream and then checks that the named types were not
  // crowded out.
  ProxyRig rig;
  rig.start();
  constexpr std::uint32_t invented = 3000;
  for (std::uint32_t t = 0; t < invented; ++t) {
    // Produces 16, 1016, 2016 and so on up to 2999016. The first value, 16, is therefore the one
    // that appears in the notice.
    ASSERT_TRUE(rig.to_commander(wsjtx::encode_message({.type = 16 + t * 1000, .id = "WSJT-X"})));
  }
  for (std::uint32_t t = 0; t < invented; ++t) {
    // Counts down from 4294967295, the largest 32-bit value, which must be printed as unsigned.
    // The engine has already spoken in the loop above, so these datagrams have an address to go
    // to.
    ASSERT_TRUE(rig.to_engine(wsjtx::encode_message({.type = 0xFFFFFFFFu - t, .id = "WSJT-X"})));
  }
  // The named types come last on purpose for the check: a notice already used by the invented
  // types must not silence theirs.
  for (std::uint32_t type = 0; type < el::WSJTX_PACKET_TYPE_NAMES.size(); ++type) {
    ASSERT_TRUE(rig.to_commander(wsjtx::encode_message({.type = type, .id = "WSJT-X"})));
    ASSERT_TRUE(rig.to_engine(wsjtx::encode_message({.type = type, .id = "WSJT-X"})));
  }
  EXPECT_EQ(rig.events.count_containing("📥 First type "), 1u);
  EXPECT_EQ(rig.events.count("📥 First type 16 packet received from WSJT-X"), 1u);
  EXPECT_EQ(rig.events.count_containing("📤 First type "), 1u);
  EXPECT_EQ(rig.events.count("📤 First type 4294967295 packet sent to WSJT-X"), 1u);
  for (const auto name : el::WSJTX_PACKET_TYPE_NAMES) {
    EXPECT_EQ(rig.events.count("📥 First " + std::string(name) + " packet received from WSJT-X"), 1u) << name;
    EXPECT_EQ(rig.events.count("📤 First " + std::string(name) + " packet sent to WSJT-X"), 1u) << name;
  }
  // Counts the direction from the engine alone: 3000 invented types plus one datagram for each
  // named type.
  EXPECT_EQ(rig.proxy().packets_seen(), invented + el::WSJTX_PACKET_TYPE_NAMES.size());
}

TEST(UDPProxy, CountsDecodesAndReplies) {
  ProxyRig rig;
  rig.start();
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(rig.to_commander(wsjtx::encode_decode({})));
  ASSERT_TRUE(rig.to_commander(wsjtx::encode_status({})));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.to_engine(wsjtx::encode_reply({})));
  ASSERT_TRUE(rig.to_engine(wsjtx::encode_heartbeat({})));
  // Still relayed to the engine, but it is no Reply, so like the Heartbeat before it, it leaves
  // replies_sent() at 3.
  ASSERT_TRUE(rig.to_engine(wsjtx::bytes_of("not a protocol datagram")));
  EXPECT_EQ(rig.proxy().decodes_seen(), 25u);
  // 25 Decodes and one Status. The Status counts as a packet but not as a decode.
  EXPECT_EQ(rig.proxy().packets_seen(), 26u);
  EXPECT_EQ(rig.proxy().replies_sent(), 3u);
}

TEST(UDPProxy, RepliesBeforeTheEngineHasSpokenAreDropped) {
  ProxyRig rig;
  rig.start();
  // Sent without waiting for an arrival, since the proxy has no engine address yet and cannot
  // deliver it. The drop counter polled next shows that the datagram was really handled before the
  // engine speaks.
  rig.send_from_commander(wsjtx::encode_reply({}));
  ASSERT_TRUE(eventually([&] { return rig.proxy().unaddressed_dropped() == 1; }));
  EXPECT_EQ(rig.proxy().replies_sent(), 0u);
  EXPECT_EQ(rig.events.count_containing("📤"), 0u);
  ASSERT_TRUE(rig.to_commander(wsjtx::encode_heartbeat({})));
  // The distinct text tells this reply from the dropped one. If the proxy queued early replies
  // instead, the first would arrive here and the comparison would fail.
  const Bytes reply = wsjtx::encode_reply({.message = "second"});
  auto back = rig.to_engine(reply);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, reply);  // the first one never arrives
  EXPECT_EQ(rig.proxy().replies_sent(), 1u);
}

// ---------------------------------------------------------------- records

TEST(UDPProxy, StatusAndLoggedRecordsReachTheCallbacksBeforeTheForward) {
  ProxyRig rig;
  rig.start();
  // Empty DE call: no record, still forwarded.
  wsjtx::StatusFields st{.id = "JTDX"};
  // Blanks count as empty: the callsign is trimmed before the check. The next one, " K1ABC ", is
  // accepted and stored as "K1ABC".
  st.de_call = "  ";
  ASSERT_TRUE(rig.to_commander(wsjtx::encode_status(st)));
  EXPECT_TRUE(rig.statuses().empty());
  st.de_call = " K1ABC ";
  ASSERT_TRUE(rig.to_commander(wsjtx::encode_status(st)));
  ASSERT_EQ(rig.statuses().size(), 1u);  // already there when the datagram arrives
  // The record keeps the engine's own id "JTDX", although the forwarded datagram carries "WSJT-X".
  EXPECT_EQ(rig.statuses()[0], (el::StatusRecord{"K1ABC", "FN42", "JTDX"}));

  // A QSO Logged that cannot be decoded: no record, forwarded unchanged apart from the id.
  const Bytes full = wsjtx::encode_qso_logged({.id = "JTDX"});
  // The first 20 bytes are magic, schema, type, id length and "JTDX", so the id can still be
  // replaced. The remaining 10 bytes end inside the first date and time field, so the record
  // cannot be decoded.
  const Bytes cut(full.begin(), full.begin() + 30);
  auto got = rig.to_commander(cut);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, with_id(cut, "WSJT-X"));
  EXPECT_TRUE(rig.logged().empty());
  ASSERT_TRUE(rig.to_commander(full));
  ASSERT_EQ(rig.logged().size(), 1u);
  EXPECT_EQ(rig.logged()[0].dx_call, "DL1XYZ");
  EXPECT_EQ(rig.logged()[0].band, "20m");
  EXPECT_EQ(rig.logged()[0].my_call, "K1ABC");
}

TEST(UDPProxy, AFailingCallbackCostsOnlyItsOwnDatagram) {
  auto clock = std::make_shared<corvath::platform::ManualClock>();
  // With a manual clock that stood still, the pause after the failure would not end and the relay
  // would hang.
  clock->set_auto_advance(true);  // the 0.1 s pause after the failure passes at once
  ProxyRig rig(clock);
  rig.start();
  rig.throw_in_callbacks = true;
  // Sent directly and not through to_commander(), because this datagram is not expected to reach
  // FT8Commander.
  ASSERT_TRUE(rig.engine.send(wsjtx::encode_status({}), rig.port()));
  const Bytes decode = wsjtx::encode_decode({});
  auto got = rig.to_commander(decode);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, decode);  // the Status was abandoned, the Decode went through
  // The abandoned Status is included, so a packet is counted even when its callback fails.
  EXPECT_EQ(rig.proxy().packets_seen(), 2u);
  rig.throw_in_callbacks = false;
  ASSERT_TRUE(rig.to_commander(wsjtx::encode_status({})));
  EXPECT_EQ(rig.statuses().size(), 1u);
}

TEST(UDPProxy, DatagramAboveTheBufferIsDroppedAndTheRelayGoesOn) {
  ProxyRig rig;
  rig.start();
  wsjtx::DecodeFields big;
  // 5000 characters of text alone exceed the 4096 bytes used for the datagram that still fits.
  big.message = std::string(5000, 'A');
  ASSERT_TRUE(rig.engine.send(wsjtx::encode_decode(big), rig.port()));
  const Bytes small = wsjtx::decode_of_size(4096);
  auto got = rig.to_commander(small);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, small);  // the oversize one never arrives; a full-buffer one does
  // The oversize datagram is discarded before it is counted, unlike one whose callback fails.
  EXPECT_EQ(rig.proxy().packets_seen(), 1u);
}

// ---------------------------------------------------------------- start, bind failures, stop

TEST(UDPProxy, StartAnnouncesWhereItListens) {
  ProxyRig rig;
  const std::uint16_t port = corvath::testing::free_udp_port();
  rig.start(port);
  EXPECT_TRUE(rig.proxy().running());
  EXPECT_EQ(rig.events.all(), (std::vector<Event>{status("📡 UDP proxy listening on 127.0.0.1:" + std::to_string(port) +
                                                         " → forwarding to FT8 engine on " +
                                                         std::to_string(rig.commander.port()))}));
  EXPECT_EQ(rig.proxy().listen_endpoint().port, port);
  EXPECT_EQ(rig.proxy().ft8cmd_endpoint().address, corvath::platform::IPV4_LOOPBACK);
  // The socket facing FT8Commander is a second one with a port of its own. Its number is not
  // announced, so the test just checks that one was assigned.
  EXPECT_NE(rig.proxy().ft8cmd_endpoint().port, 0);
  // Two relay threads, one for each direction, and the no-reply watchdog.
  EXPECT_EQ(rig.proxy().active_threads(), 3);
}

// One way for start() to fail, with the message it must give. The port is an int so that 70000 and
// -1 reach the proxy unchanged instead of wrapping into the 16-bit range.
struct BindCase {
  const char* name;
  const char* address;
  bool hold_port;
  int port;  // 0: a free (or the held) port
  // May contain "{port}", which the test replaces with the port picked at run time.
  std::string want_prefix;
  std::string want_suffix;  // "=": the prefix is the whole message; "": any system text follows
};

class BindFailure : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindFailure, ReportsReturnsFalseAndLeavesNothingOpen) {
  const auto& c = GetParam();
  UdpPeer holder;  // holds its port exclusively (no address reuse)
  // A fixed port from the case wins, then the held one, then a free one. Since 0 means "none
  // given", -1 counts as fixed and is passed on.
  const int port = c.port != 0 ? c.port : c.hold_port ? holder.port() : corvath::testing::free_udp_port();
  const std::string p = std::to_string(port);
  // Taken after the holder has opened its socket, so the later comparison sees just what the proxy
  // opened and failed to close.
  const int fds_before = corvath::testing::open_descriptor_count();
  corvath::testing::EventLog events;
  {
    // Both record callbacks are null, and 2238 is just a target that is not reached, because
    // start() fails first.
    el::UDPProxy proxy(c.address, port, 2238, nullptr, nullptr, events.sink());
    EXPECT_FALSE(proxy.start());
    EXPECT_FALSE(proxy.running());
    EXPECT_EQ(proxy.active_threads(), 0);
    EXPECT_EQ(corvath::testing::open_descriptor_count(), fds_before);
    proxy.stop();  // harmless after a failed start
  }
  const auto all = events.all();
  // One error and nothing else: a failed start must not also announce that it listens.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].tag, "error");
  std::string prefix = c.want_prefix, suffix = c.want_suffix;
  if (auto at = prefix.find("{port}"); at != std::string::npos) prefix.replace(at, 6, p);
  if (suffix.empty()) {
    // The system's own text follows the prefix.
    EXPECT_TRUE(all[0].message.starts_with(prefix)) << all[0].message;
    // The prefix alone is not enough; the reason has to follow it. The wording is left open
    // because it comes from the system.
    EXPECT_GT(all[0].message.size(), prefix.size()) << all[0].message;
  } else if (suffix == "=") {
    EXPECT_EQ(all[0].message, prefix);
  } else {
    EXPECT_EQ(all[0].message, prefix + suffix);
  }
}

// The "not_available" case relies on the test machine having no interface with the address
// 10.9.9.9. The case names become test names, which is why they use letters and underscores alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, BindFailure,
    ::testing::Values(
        BindCase{"in_use", "127.0.0.1", true, 0,
                 "❌ Port {port} is already in use. The usual culprits are JTAlert, GridTracker, or another copy of "
                 "Corvath. Close them and try again — or change the port in ⚙ Settings → Advanced.",
                 "="},
        BindCase{"not_available", "10.9.9.9", false, 0,
                 "❌ Cannot bind to address '10.9.9.9' — this PC has no such interface. Try 127.0.0.1 (local only) or "
                 "0.0.0.0 (all interfaces) in ⚙ Settings → Advanced.",
                 "="},
        BindCase{"bad_address", "256.1.1.1", false, 0, "❌ Could not bind UDP 256.1.1.1:{port}: ", ""},
        BindCase{"port_out_of_range", "127.0.0.1", false, 70000, "❌ Could not bind UDP 127.0.0.1:70000: ",
                 "port must be 0-65535"},
        BindCase{"negative_port", "127.0.0.1", false, -1, "❌ Could not bind UDP 127.0.0.1:-1: ", "port must be 0-65535"}),
    [](const auto& info) { return std::string(info.param.name); });

// A second copy of the program, or any program that asks for address reuse, must not be able to
// bind the listening port and take the engine's datagrams; it gets the "already in use" message.
TEST(UDPProxy, NoSecondProgramCanTakeTheListeningPort) {
  ProxyRig rig;
  rig.start();
  const std::uint16_t port = rig.port();

  corvath::testing::EventLog second_events;
  el::UDPProxy second("127.0.0.1", port, 2238, nullptr, nullptr, second_events.sink());
  EXPECT_FALSE(second.start());
  ASSERT_EQ(second_events.size(), 1u);
  EXPECT_EQ(second_events.all()[0].message,
            "❌ Port " + std::to_string(port) +
                " is already in use. The usual culprits are JTAlert, GridTracker, or another copy of Corvath. Close "
                "them and try again — or change the port in ⚙ Settings → Advanced.");

  for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
    corvath::platform::UdpSocket thief;
    corvath::platform::SocketError err;
    // On Linux, two UDP sockets can share a port this way when both ask for reuse. The bind is
    // refused because the proxy's own socket does not.
    ASSERT_TRUE(thief.open(err) && thief.set_reuse_address(true, err));
    EXPECT_FALSE(thief.bind(address, port, err)) << address;
    EXPECT_EQ(err.kind, corvath::platform::SocketError::Kind::address_in_use) << address;
  }

  // The first proxy still gets every datagram.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(rig.to_commander(wsjtx::encode_decode({})));
  EXPECT_EQ(rig.proxy().packets_seen(), 20u);
}

TEST(UDPProxy, StopFreesBothPortsAtOnceAndANewProxyBindsTheSamePort) {
  // Uses the real clock, since the time limits below are real ones and the watchdog has to wake up
  // by itself.
  ProxyRig first(corvath::platform::system_clock());
  first.start();
  ASSERT_TRUE(first.to_commander(wsjtx::encode_heartbeat({.id = "JTDX"})));
  // Traffic in both directions first, so that stop() ends relays that have been in use.
  ASSERT_TRUE(first.to_engine(wsjtx::encode_reply({})));
  const std::uint16_t port = first.port();
  const std::uint16_t ft8cmd_port = first.proxy().ft8cmd_endpoint().port;

  // Taken before stop(), so the 600 ms until the next start include the time stop() itself needs.
  const auto stopped_at = std::chrono::steady_clock::now();
  first.proxy().stop();
  EXPECT_FALSE(first.proxy().running());
  // Free for a program that wants the ports exclusively, well within 600 ms.
  EXPECT_TRUE(eventually([&] { return corvath::testing::udp_port_bindable(port); }, 600ms));
  EXPECT_TRUE(eventually([&] { return corvath::testing::udp_port_bindable(ft8cmd_port); }, 600ms));
  // One thread may remain: the watchdog can still be asleep in its current step and notices the
  // stop when it wakes.
  EXPECT_TRUE(eventually([&] { return first.proxy().active_threads() <= 1; }, 600ms));  // both relays ended

  // A new run 600 ms after the stop binds the same port and relays.
  std::this_thread::sleep_until(stopped_at + 600ms);
  ProxyRig second;
  second.start(port);
  auto got = second.to_commander(wsjtx::encode_heartbeat({.id = "JTDX"}));
  ASSERT_TRUE(got);
  EXPECT_EQ(wsjtx::decode_header(got->bytes)->id, "WSJT-X");
  EXPECT_EQ(second.events.count_containing("🆔"), 1u);  // a new object starts afresh
  EXPECT_EQ(second.proxy().packets_seen(), 1u);

  // The watchdog of the first one ends within its 2 s step on the real clock.
  EXPECT_TRUE(eventually([&] { return first.proxy().active_threads() == 0; }, 3s));
}

// A restart (Save with a new setting, a quick STOP and START) binds the port the moment the old
// proxy's stop() has returned, with no pause between: the exclusive bind must not lose that race.
TEST(UDPProxy, PortIsFreeTheMomentStopReturns) {
  const std::uint16_t port = corvath::testing::free_udp_port();
  // A race shows up only now and then, so the same port is bound, used and released 40 times.
  for (int round = 0; round < 40; ++round) {
    ProxyRig rig;
    rig.start(port);
    ASSERT_TRUE(rig.to_commander(wsjtx::encode_heartbeat({.id = "JTDX"}))) << "round " << round;
    rig.proxy().stop();
    // Checked once with no polling, unlike the test above: even a short delay in releasing the
    // port has to fail here.
    ASSERT_TRUE(corvath::testing::udp_port_bindable(port)) << "round " << round;
  }
}

TEST(UDPProxy, NothingIsRelayedAfterStop) {
  ProxyRig rig;
  rig.start();
  ASSERT_TRUE(rig.to_commander(wsjtx::encode_heartbeat({})));
  ASSERT_TRUE(rig.stop_and_wait());
  // The send succeeds although nobody listens any more, because UDP does not report that to the
  // sender at this point. The proof is that nothing reaches FT8Commander.
  EXPECT_TRUE(rig.engine.send(wsjtx::encode_heartbeat({}), rig.port()));
  EXPECT_FALSE(rig.commander.receive(100ms));
  EXPECT_EQ(rig.proxy().packets_seen(), 1u);
}

TEST(UDPProxy, StartsOnlyOnce) {
  ProxyRig rig;
  rig.start();
  // A second call on a running proxy reports success but does nothing: no new announcement and
  // still three threads.
  EXPECT_TRUE(rig.proxy().start());
  EXPECT_EQ(rig.events.count_containing("📡"), 1u);
  EXPECT_EQ(rig.proxy().active_threads(), 3);
}

// ---------------------------------------------------------------- no-reply watchdog

struct WatchdogCase {
  const char* name;
  int decodes;
  bool reply;
  bool warns;
};

class NoReplyWatchdog : public ::testing::TestWithParam<WatchdogCase> {};

TEST_P(NoReplyWatchdog, WarnsOnceWhenBusyAndNobodyPicked) {
  const auto& c = GetParam();
  ProxyRig rig;
  auto* clock = rig.manual_clock();
  rig.start();
  // The watchdog must be asleep before the clock moves. Otherwise the time could pass before it
  // has begun to wait.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  for (int i = 0; i < c.decodes; ++i) ASSERT_TRUE(rig.to_commander(wsjtx::encode_decode({.id = "JTDX"})));
  if (c.reply) {
    ASSERT_TRUE(rig.to_engine(wsjtx::encode_reply({})));
  }

  // Stops two seconds short of the deadline. With no reply the watchdog must still be waiting;
  // with one it may already have ended, so that case is not checked.
  clock->advance(std::chrono::seconds{el::CHECK_AFTER_SEC - 2});
  if (!c.reply) {
    EXPECT_FALSE(rig.proxy().watchdog_finished());  // without a reply it can only end at the deadline
  }
  // On to the deadline. The watchdog may be between two sleeps when the clock moves, so the clock
  // is moved one step at a time until it has looked.
  ASSERT_TRUE(eventually([&] {
    clock->advance(el::WATCHDOG_STEP);
    return rig.proxy().watchdog_finished();
  }));
  EXPECT_EQ(rig.proxy().watchdog_fired(), c.warns);

  std::vector<Event> warnings;
  for (const auto& e : rig.events.all())
    if (e.tag == "warning") warnings.push_back(e);
  // The capture and translation notices are not warnings, so filtering by tag leaves just the
  // watchdog's message.
  ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
  if (c.warns) {
    // The number in the text is the actual count, 300 in the "several_hundred" case, not the
    // threshold.
    EXPECT_EQ(warnings[0].message,
              "⚠ " + std::to_string(c.decodes) +
                  " decodes forwarded in 4 min but the FT8 engine has not picked a single station to call. Likely "
                  "causes:\n"
                  "  • Who-to-Call filter matches nothing (country/zone/grid list too narrow)\n"
                  "  • SNR range excludes everything (loud stations above Max SNR are skipped too)\n"
                  "  • \"LOTW users only\" is on and nothing qualifies\n"
                  "  • Enable Tx is already ON in the engine — it waits while Tx is enabled\n"
                  "Check ⚙ Settings → Who to Call, or switch to \"Call anyone in range\" to confirm the pipeline "
                  "works.");
  }
  // Looked at once: more decodes and more time change nothing.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(rig.to_commander(wsjtx::encode_decode({})));
  clock->advance(std::chrono::seconds{600});
  EXPECT_EQ(rig.events.count_containing("⚠"), c.warns ? 1u : 0u);
  EXPECT_EQ(rig.proxy().active_threads(), 2);  // the watchdog has ended, the relays run on
}

// The limit lies between 39 and 40 decodes, and a single reply is enough to suppress the warning
// at 40.
INSTANTIATE_TEST_SUITE_P(Cases, NoReplyWatchdog,
                         ::testing::Values(WatchdogCase{"forty", 40, false, true},
                                           WatchdogCase{"several_hundred", 300, false, true},
                                           WatchdogCase{"thirty_nine", 39, false, false},
                                           WatchdogCase{"forty_with_a_reply", 40, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NoReplyWatchdog, StopEndsItWithinOneStep) {
  ProxyRig rig;
  auto* clock = rig.manual_clock();
  rig.start();
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  rig.proxy().stop();
  // The sleeping watchdog is on the manual clock, so time has to be moved for it to wake. One step
  // is enough, without going on to the deadline.
  clock->advance(el::WATCHDOG_STEP);
  ASSERT_TRUE(eventually([&] { return rig.proxy().active_threads() == 0; }));
  // Ending because of stop() is not the same as reaching the deadline, so no warning may have been
  // given.
  EXPECT_FALSE(rig.proxy().watchdog_fired());
}
