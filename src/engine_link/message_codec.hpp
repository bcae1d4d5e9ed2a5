#pragma once
// The part of the WSJT-X UDP message protocol the application itself reads or changes: the common
// header, the Status and QSO Logged messages, and the client id that leads every message. Every
// other message is relayed as opaque bytes.
//
// Every function is pure, never throws and never reads outside the datagram it is given: a
// malformed datagram yields no record, no id, or the unchanged datagram, so bad input can never
// break the relay.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"

namespace corvath::engine_link {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint32_t WS_MAGIC = 2914831322u;  // 0xADBCCBDA
inline constexpr std::int64_t JULIAN_ORIGIN = 2451545;  // Julian day of 1 January 2000

// The header every protocol datagram begins with: magic, schema, message type.
struct SHEAD {
  std::uint32_t magic = 0;
  std::uint32_t schema = 0;
  std::uint32_t type = 0;
  static constexpr std::size_t SIZE = 12;  // also the offset at which the client id begins
};
// The header of `raw`, or nothing when it is shorter than 12 bytes. The magic is not checked.
std::optional<SHEAD> read_header(ByteView raw);
// True when `raw` has at least 4 bytes and begins with WS_MAGIC.
bool has_ws_magic(ByteView raw);

// Message type numbers the application names or acts on.
namespace msg_type {
inline constexpr std::uint32_t HEARTBEAT = 0;
inline constexpr std::uint32_t STATUS = 1;
inline constexpr std::uint32_t DECODE = 2;
inline constexpr std::uint32_t REPLY = 4;
inline constexpr std::uint32_t QSO_LOGGED = 5;
}  // namespace msg_type

// Display names of the message types 0..15, indexed by type number.
inline constexpr std::array<std::string_view, 16> WSJTX_PACKET_TYPE_NAMES = {
    "Heartbeat", "Status",     "Decode",   "Clear",      "Reply",
    "WSLogged",  "Close",      "Replay",   "HaltTx",     "FreeText",
    "WSPRDecode", "Location",  "LoggedADIF", "HighlightCallsign", "SwitchConfiguration",
    "Configure"};
// The name of a message type; "type {n}" for a number outside the table.
std::string packet_type_name(std::uint32_t type);

struct Band {
  std::uint64_t lowest_hz;   // inclusive
  std::uint64_t highest_hz;  // inclusive
  std::string_view name;
};
inline constexpr std::array<Band, 12> BAND_MAP = {{
    {1800000, 2000000, "160m"},
    {3500000, 4000000, "80m"},
    {5330500, 5403500, "60m"},
    {7000000, 7300000, "40m"},
    {10100000, 10150000, "30m"},
    {14000000, 14350000, "20m"},
    {18068000, 18168000, "17m"},
    {21000000, 21450000, "15m"},
    {24890000, 24990000, "12m"},
    {28000000, 29700000, "10m"},
    {50000000, 54000000, "6m"},
    {144000000, 148000000, "2m"},
}};

// A UTC date and time of day with millisecond precision.
using DateTime = std::chrono::sys_time<std::chrono::milliseconds>;

// Decoded Status message (type 1).
struct StatusRecord {
  std::string de_call;  // trimmed; "" when null
  std::string de_grid;  // trimmed; "" when null
  std::string engine;   // normalize_engine_id of the client id
  bool operator==(const StatusRecord&) const = default;
};

// Decoded QSO Logged message (type 5).
struct LoggedRecord {
  std::optional<std::string> dx_call;  // as sent, not trimmed; nullopt when null
  std::string dx_grid;                 // "" when null
  std::uint64_t dial_freq = 0;         // Tx frequency, Hz
  std::string mode;                    // "FT8" when null or empty
  std::string rst_sent;
  std::string rst_rcvd;
  std::string tx_power;
  std::string comments;
  std::string name;
  DateTime dt_on{};                    // Date & Time On, UTC
  std::string my_call;                 // My call, else Operator call, else ""
  std::string my_grid;
  std::string band;                    // get_band(dial_freq)
  bool operator==(const LoggedRecord&) const = default;
};

struct UnpackedString {
  std::optional<std::string> text;  // nullopt for a null string or one that runs past the end
  std::size_t offset;               // where the next field begins
};
// Reads one protocol string (signed 32-bit length, then UTF-8 bytes; -1 = null) at `offset`.
// Invalid UTF-8 is replaced by U+FFFD. A length below -1 is treated like one that runs past the
// end: no text, offset just past the length field.
UnpackedString unpack_string(ByteView data, std::size_t offset);

// Midnight of 1 January 2000 plus (jday - JULIAN_ORIGIN) days plus msec milliseconds; nothing when
// the result falls outside the years 1 to 9999.
std::optional<DateTime> from_julian(std::int64_t jday, std::int64_t msec);
// "YYYYMMDD" and "HHMMSS" of a date-time, in UTC.
std::string utc_date_text(DateTime t);
std::string utc_time_text(DateTime t);

std::optional<StatusRecord> decode_status_packet(ByteView raw);
std::optional<LoggedRecord> decode_logged_packet(ByteView raw);

// The client id that follows the header, or nothing when it is null, empty or cut off, or the
// datagram is not a protocol datagram.
std::optional<std::string> read_packet_client_id(ByteView raw);
// The raw bytes of the client id under the same rules, without decoding or copying them.
std::optional<ByteView> packet_client_id_bytes(ByteView raw);

// A copy of `raw` with the client id replaced by `new_id`, or `raw` unchanged when there is no id
// to replace (see the .cpp for the exact rules).
Bytes rewrite_packet_client_id(ByteView raw, std::string_view new_id);
// The same into `out` (its capacity is reused, so the relay allocates nothing per datagram).
// Returns false, leaving `out` untouched, when `raw` would be returned unchanged.
bool rewrite_packet_client_id_into(ByteView raw, std::string_view new_id, Bytes& out);

// Reduces a client id to the short engine name shown to the operator ("WSJT-X" for an empty id;
// pass an absent id as "").
std::string normalize_engine_id(std::string_view client_id);

// Band name of a frequency in whole hertz; "?" outside BAND_MAP.
std::string_view get_band(std::uint64_t f);
// Megahertz with exactly three decimals: 14074000 -> "14.074".
std::string freq_to_mhz(std::uint64_t f);

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Bytes decoded as UTF-8, each maximal invalid subpart replaced by U+FFFD.
inline std::string utf8_with_replacement(ByteView bytes) {
  return platform::utf8_with_replacement({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}
// Surrounding white space removed.
using platform::trim;

}  // namespace corvath::engine_link
