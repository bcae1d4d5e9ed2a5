#pragma once
// Builds and reads datagrams of the WSJT-X UDP message protocol exactly as WSJT-X puts them on the
// wire (Qt QDataStream, schema 3 / Qt_5_4 layout), for tests, benchmarks and the stand-in engine.
//
// Wire layout of every message:
//   quint32 magic 0xADBCCBDA, quint32 schema, quint32 message type, utf8 id, then the fields.
// Encodings (all big-endian):
//   quint8/bool  1 byte (bool: 0 or 1)       quint32/qint32  4 bytes     quint64/qint64  8 bytes
//   double       IEEE 754 binary64            QTime           quint32 milliseconds since midnight
//   utf8         quint32 byte count, then the bytes; 0xFFFFFFFF and no bytes for a null string
//   QDateTime    qint64 Julian day, quint32 milliseconds since midnight, quint8 time spec
//                (0 local, 1 UTC, 2 offset from UTC, 3 time zone), then qint32 offset seconds
//                only when the time spec is 2
//
// Field names follow WSJT-X's Network/NetworkMessage.hpp. A string field holding std::nullopt is
// written as a null string. Encoders always write every field of the message; decoders read every
// field listed in the struct and ignore anything after it (as WSJT-X peers must), and return
// std::nullopt when the magic or the type is wrong or a field runs past the end of the datagram.
// Decoders never read outside the datagram.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvath::testing::wsjtx {

using Bytes = std::vector<std::uint8_t>;
using OptString = std::optional<std::string>;  // std::nullopt = null string on the wire

inline constexpr std::uint32_t MAGIC = 0xADBCCBDAu;
inline constexpr std::uint32_t SCHEMA = 3;

// Message type numbers (NetworkMessage::Type).
enum Type : std::uint32_t {
  Heartbeat = 0,
  Status = 1,
  Decode = 2,
  Clear = 3,
  Reply = 4,
  QSOLogged = 5,
  Close = 6,
  Replay = 7,
  HaltTx = 8,
  FreeText = 9,
  WSPRDecode = 10,
  Location = 11,
  LoggedADIF = 12,
  HighlightCallsign = 13,
  SwitchConfiguration = 14,
  Configure = 15,
};

// QDateTime as serialised by QDataStream::Qt_5_4.
struct DateTime {
  std::int64_t julian_day = 2451545;  // 1 January 2000
  std::uint32_t msecs = 0;            // milliseconds since midnight
  std::uint8_t timespec = 1;          // 1 = UTC
  std::int32_t offset_seconds = 0;    // written only when timespec == 2
  bool operator==(const DateTime&) const = default;
};

// Julian day number of a Gregorian calendar date (1 January 2000 -> 2451545).
std::int64_t julian_day(int year, int month, int day);
// A UTC QDateTime for a calendar date and time of day.
DateTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int msec = 0);
// Milliseconds since midnight, as QTime is sent in Decode and Reply.
std::uint32_t qtime(int hour, int minute, int second, int msec = 0);

// The three header numbers and the id that lead every message.
struct Header {
  std::uint32_t magic = MAGIC;
  std::uint32_t schema = SCHEMA;
  std::uint32_t type = Heartbeat;
  OptString id = "WSJT-X";
  bool operator==(const Header&) const = default;
};

struct HeartbeatFields {
  OptString id = "WSJT-X";
  std::uint32_t maximum_schema_number = SCHEMA;
  OptString version = "2.6.1";
  OptString revision = "";
  bool operator==(const HeartbeatFields&) const = default;
};

struct StatusFields {
  OptString id = "WSJT-X";
  std::uint64_t dial_frequency = 14074000;  // Hz
  OptString mode = "FT8";
  OptString dx_call = "";
  OptString report = "";
  OptString tx_mode = "FT8";
  bool tx_enabled = false;
  bool transmitting = false;
  bool decoding = false;
  std::uint32_t rx_df = 1500;
  std::uint32_t tx_df = 1500;
  OptString de_call = "K1ABC";
  OptString de_grid = "FN42";
  OptString dx_grid = "";
  bool tx_watchdog = false;
  OptString sub_mode = "";
  bool fast_mode = false;
  std::uint8_t special_operation_mode = 0;
  std::uint32_t frequency_tolerance = 0xFFFFFFFFu;
  std::uint32_t tr_period = 0xFFFFFFFFu;
  OptString configuration_name = "Default";
  bool operator==(const StatusFields&) const = default;
};

struct DecodeFields {
  OptString id = "WSJT-X";
  bool is_new = true;
  std::uint32_t time = 0;  // QTime, milliseconds since midnight
  std::int32_t snr = -10;
  double delta_time = 0.1;  // seconds
  std::uint32_t delta_frequency = 1200;  // Hz
  OptString mode = "~";
  OptString message = "CQ DL1XYZ JO62";
  bool low_confidence = false;
  bool off_air = false;
  bool operator==(const DecodeFields&) const = default;
};

struct ReplyFields {
  OptString id = "WSJT-X";  // target client's id
  std::uint32_t time = 0;   // QTime of the decode being answered
  std::int32_t snr = -10;
  double delta_time = 0.1;
  std::uint32_t delta_frequency = 1200;
  OptString mode = "~";
  OptString message = "CQ DL1XYZ JO62";
  bool low_confidence = false;
  std::uint8_t modifiers = 0;
  bool operator==(const ReplyFields&) const = default;
};

struct QSOLoggedFields {
  OptString id = "WSJT-X";
  DateTime date_time_off = utc(2026, 1, 1, 12, 1, 0);
  OptString dx_call = "DL1XYZ";
  OptString dx_grid = "JO62";
  std::uint64_t tx_frequency = 14074000;  // Hz (WSJT-X sends the dial frequency here)
  OptString mode = "FT8";
  OptString report_sent = "-10";
  OptString report_received = "-12";
  OptString tx_power = "50";
  OptString comments = "";
  OptString name = "";
  DateTime date_time_on = utc(2026, 1, 1, 12, 0, 0);
  OptString operator_call = "";
  OptString my_call = "K1ABC";
  OptString my_grid = "FN42";
  OptString exchange_sent = "";
  OptString exchange_received = "";
  bool operator==(const QSOLoggedFields&) const = default;
};

struct ConfigureFields {
  OptString id = "WSJT-X";
  OptString mode = "";
  std::uint32_t frequency_tolerance = 0xFFFFFFFFu;
  OptString submode = "";
  bool fast_mode = false;
  std::uint32_t tr_period = 0xFFFFFFFFu;
  std::uint32_t rx_df = 0xFFFFFFFFu;
  OptString dx_call = "";
  OptString dx_grid = "";
  bool generate_messages = false;
  bool operator==(const ConfigureFields&) const = default;
};

// ---- encoders: one complete datagram each ----
Bytes encode_heartbeat(const HeartbeatFields& f, std::uint32_t schema = SCHEMA);
Bytes encode_status(const StatusFields& f, std::uint32_t schema = SCHEMA);
Bytes encode_decode(const DecodeFields& f, std::uint32_t schema = SCHEMA);
Bytes encode_reply(const ReplyFields& f, std::uint32_t schema = SCHEMA);
Bytes encode_qso_logged(const QSOLoggedFields& f, std::uint32_t schema = SCHEMA);
Bytes encode_configure(const ConfigureFields& f, std::uint32_t schema = SCHEMA);
// Any other message: the header and id, then `payload` as it is (e.g. Clear, Close, Replay).
Bytes encode_message(const Header& h, const Bytes& payload = {});

// ---- decoders ----
// Magic, schema, type and id; nullopt when shorter than the header or the id runs past the end.
// The magic is returned as read (not checked).
std::optional<Header> decode_header(const Bytes& datagram);
std::optional<HeartbeatFields> decode_heartbeat(const Bytes& datagram);
std::optional<StatusFields> decode_status(const Bytes& datagram);
std::optional<DecodeFields> decode_decode(const Bytes& datagram);
std::optional<ReplyFields> decode_reply(const Bytes& datagram);
std::optional<QSOLoggedFields> decode_qso_logged(const Bytes& datagram);
std::optional<ConfigureFields> decode_configure(const Bytes& datagram);

// ---- low-level pieces, for hand-made (also deliberately broken) datagrams ----
class Writer {
 public:
  Writer& u8(std::uint8_t v);
  Writer& boolean(bool v);
  Writer& u32(std::uint32_t v);
  Writer& i32(std::int32_t v);
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  Writer& f64(double v);
  Writer& utf8(const OptString& s);
  Writer& datetime(const DateTime& dt);
  Writer& header(const Header& h);
  Writer& raw(const Bytes& b);
  Writer& raw(std::string_view s);
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Bounds-checked reader: after any read past the end, ok() is false and every later read yields a
// zero value. Never reads outside the buffer.
class Reader {
 public:
  explicit Reader(const Bytes& b) : data_(b.data()), size_(b.size()) {}
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t u8();
  bool boolean() { return u8() != 0; }
  std::uint32_t u32();
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::uint64_t u64();
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  double f64();
  OptString utf8();
  DateTime datetime();
  bool ok() const { return ok_; }
  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return ok_ ? size_ - pos_ : 0; }

 private:
  bool take(std::size_t n);
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Small conveniences for tests.
Bytes bytes_of(std::string_view s);
std::string hex(const Bytes& b);  // "ad bc cb da ..."
// A Decode datagram padded (through its Message text) to exactly `size` bytes, size >= 60.
Bytes decode_of_size(std::size_t size, const OptString& id = "WSJT-X");

}  // namespace corvath::testing::wsjtx
