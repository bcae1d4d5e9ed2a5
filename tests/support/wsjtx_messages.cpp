#include "support/wsjtx_messages.hpp"

#include <bit>
#include <cstdio>
#include <cstring>

namespace corvath::testing::wsjtx {

std::int64_t julian_day(int year, int month, int day) {
  // Fliegel and Van Flandern, valid for every Gregorian date with a positive Julian day.
  const std::int64_t a = (14 - month) / 12;
  const std::int64_t y = year + 4800 - a;
  const std::int64_t m = month + 12 * a - 3;
  return day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
}

std::uint32_t qtime(int hour, int minute, int second, int msec) {
  return static_cast<std::uint32_t>(((hour * 60 + minute) * 60 + second) * 1000 + msec);
}

DateTime utc(int year, int month, int day, int hour, int minute, int second, int msec) {
  DateTime dt;
  dt.julian_day = julian_day(year, month, day);
  dt.msecs = qtime(hour, minute, second, msec);
  dt.timespec = 1;
  return dt;
}

// ---- Writer ----

Writer& Writer::u8(std::uint8_t v) {
  out_.push_back(v);
  return *this;
}
Writer& Writer::boolean(bool v) { return u8(v ? 1 : 0); }
Writer& Writer::u32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  return *this;
}
Writer& Writer::i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
Writer& Writer::u64(std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  return *this;
}
Writer& Writer::i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
Writer& Writer::f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
Writer& Writer::utf8(const OptString& s) {
  if (!s) return u32(0xFFFFFFFFu);
  u32(static_cast<std::uint32_t>(s->size()));
  out_.insert(out_.end(), s->begin(), s->end());
  return *this;
}
Writer& Writer::datetime(const DateTime& dt) {
  i64(dt.julian_day);
  u32(dt.msecs);
  u8(dt.timespec);
  if (dt.timespec == 2) i32(dt.offset_seconds);
  return *this;
}
Writer& Writer::header(const Header& h) {
  u32(h.magic);
  u32(h.schema);
  u32(h.type);
  return utf8(h.id);
}
Writer& Writer::raw(const Bytes& b) {
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}
Writer& Writer::raw(std::string_view s) {
  out_.insert(out_.end(), s.begin(), s.end());
  return *this;
}

// ---- Reader ----

bool Reader::take(std::size_t n) {
  if (!ok_ || size_ - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

std::uint8_t Reader::u8() {
  if (!take(1)) return 0;
  return data_[pos_++];
}

std::uint32_t Reader::u32() {
  if (!take(4)) return 0;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_++];
  return v;
}

std::uint64_t Reader::u64() {
  if (!take(8)) return 0;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos_++];
  return v;
}

double Reader::f64() { return std::bit_cast<double>(u64()); }

OptString Reader::utf8() {
  const std::uint32_t n = u32();
  if (!ok_ || n == 0xFFFFFFFFu) return std::nullopt;
  if (!take(n)) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return s;
}

DateTime Reader::datetime() {
  DateTime dt;
  dt.julian_day = i64();
  dt.msecs = u32();
  dt.timespec = u8();
  if (dt.timespec == 2) dt.offset_seconds = i32();
  return dt;
}

// ---- encoders ----

namespace {

Writer start(std::uint32_t type, const OptString& id, std::uint32_t schema) {
  Writer w;
  w.header(Header{MAGIC, schema, type, id});
  return w;
}

// Reads the header and checks magic and type; leaves the reader just past the id.
std::optional<OptString> open(Reader& r, std::uint32_t type) {
  const std::uint32_t magic = r.u32();
  r.u32();  // schema
  const std::uint32_t t = r.u32();
  OptString id = r.utf8();
  if (!r.ok() || magic != MAGIC || t != type) return std::nullopt;
  return id;
}

}  // namespace

Bytes encode_heartbeat(const HeartbeatFields& f, std::uint32_t schema) {
  Writer w = start(Heartbeat, f.id, schema);
  w.u32(f.maximum_schema_number).utf8(f.version).utf8(f.revision);
  return w.take();
}

Bytes encode_status(const StatusFields& f, std::uint32_t schema) {
  Writer w = start(Status, f.id, schema);
  w.u64(f.dial_frequency).utf8(f.mode).utf8(f.dx_call).utf8(f.report).utf8(f.tx_mode);
  w.boolean(f.tx_enabled).boolean(f.transmitting).boolean(f.decoding);
  w.u32(f.rx_df).u32(f.tx_df).utf8(f.de_call).utf8(f.de_grid).utf8(f.dx_grid);
  w.boolean(f.tx_watchdog).utf8(f.sub_mode).boolean(f.fast_mode).u8(f.special_operation_mode);
  w.u32(f.frequency_tolerance).u32(f.tr_period).utf8(f.configuration_name);
  return w.take();
}

Bytes encode_decode(const DecodeFields& f, std::uint32_t schema) {
  Writer w = start(Decode, f.id, schema);
  w.boolean(f.is_new).u32(f.time).i32(f.snr).f64(f.delta_time).u32(f.delta_frequency);
  w.utf8(f.mode).utf8(f.message).boolean(f.low_confidence).boolean(f.off_air);
  return w.take();
}

Bytes encode_reply(const ReplyFields& f, std::uint32_t schema) {
  Writer w = start(Reply, f.id, schema);
  w.u32(f.time).i32(f.snr).f64(f.delta_time).u32(f.delta_frequency);
  w.utf8(f.mode).utf8(f.message).boolean(f.low_confidence).u8(f.modifiers);
  return w.take();
}

Bytes encode_qso_logged(const QSOLoggedFields& f, std::uint32_t schema) {
  Writer w = start(QSOLogged, f.id, schema);
  w.datetime(f.date_time_off).utf8(f.dx_call).utf8(f.dx_grid).u64(f.tx_frequency);
  w.utf8(f.mode).utf8(f.report_sent).utf8(f.report_received).utf8(f.tx_power);
  w.utf8(f.comments).utf8(f.name).datetime(f.date_time_on);
  w.utf8(f.operator_call).utf8(f.my_call).utf8(f.my_grid);
  w.utf8(f.exchange_sent).utf8(f.exchange_received);
  return w.take();
}

Bytes encode_configure(const ConfigureFields& f, std::uint32_t schema) {
  Writer w = start(Configure, f.id, schema);
  w.utf8(f.mode).u32(f.frequency_tolerance).utf8(f.submode).boolean(f.fast_mode);
  w.u32(f.tr_period).u32(f.rx_df).utf8(f.dx_call).utf8(f.dx_grid).boolean(f.generate_messages);
  return w.take();
}

Bytes encode_message(const Header& h, const Bytes& payload) {
  Writer w;
  w.header(h).raw(payload);
  return w.take();
}

// ---- decoders ----

std::optional<Header> decode_header(const Bytes& datagram) {
  Reader r(datagram);
  Header h;
  h.magic = r.u32();
  h.schema = r.u32();
  h.type = r.u32();
  h.id = r.utf8();
  if (!r.ok()) return std::nullopt;
  return h;
}

std::optional<HeartbeatFields> decode_heartbeat(const Bytes& datagram) {
  Reader r(datagram);
  auto id = open(r, Heartbeat);
  if (!id) return std::nullopt;
  HeartbeatFields f;
  f.id = *id;
  f.maximum_schema_number = r.u32();
  f.version = r.utf8();
  f.revision = r.utf8();
  if (!r.ok()) return std::nullopt;
  return f;
}

std::optional<StatusFields> decode_status(const Bytes& datagram) {
  Reader r(datagram);
  auto id = open(r, Status);
  if (!id) return std::nullopt;
  StatusFields f;
  f.id = *id;
  f.dial_frequency = r.u64();
  f.mode = r.utf8();
  f.dx_call = r.utf8();
  f.report = r.utf8();
  f.tx_mode = r.utf8();
  f.tx_enabled = r.boolean();
  f.transmitting = r.boolean();
  f.decoding = r.boolean();
  f.rx_df = r.u32();
  f.tx_df = r.u32();
  f.de_call = r.utf8();
  f.de_grid = r.utf8();
  f.dx_grid = r.utf8();
  f.tx_watchdog = r.boolean();
  f.sub_mode = r.utf8();
  f.fast_mode = r.boolean();
  f.special_operation_mode = r.u8();
  f.frequency_tolerance = r.u32();
  f.tr_period = r.u32();
  f.configuration_name = r.utf8();
  if (!r.ok()) return std::nullopt;
  return f;
}

std::optional<DecodeFields> decode_decode(const Bytes& datagram) {
  Reader r(datagram);
  auto id = open(r, Decode);
  if (!id) return std::nullopt;
  DecodeFields f;
  f.id = *id;
  f.is_new = r.boolean();
  f.time = r.u32();
  f.snr = r.i32();
  f.delta_time = r.f64();
  f.delta_frequency = r.u32();
  f.mode = r.utf8();
  f.message = r.utf8();
  f.low_confidence = r.boolean();
  f.off_air = r.boolean();
  if (!r.ok()) return std::nullopt;
  return f;
}

std::optional<ReplyFields> decode_reply(const Bytes& datagram) {
  Reader r(datagram);
  auto id = open(r, Reply);
  if (!id) return std::nullopt;
  ReplyFields f;
  f.id = *id;
  f.time = r.u32();
  f.snr = r.i32();
  f.delta_time = r.f64();
  f.delta_frequency = r.u32();
  f.mode = r.utf8();
  f.message = r.utf8();
  f.low_confidence = r.boolean();
  f.modifiers = r.u8();
  if (!r.ok()) return std::nullopt;
  return f;
}

std::optional<QSOLoggedFields> decode_qso_logged(const Bytes& datagram) {
  Reader r(datagram);
  auto id = open(r, QSOLogged);
  if (!id) return std::nullopt;
  QSOLoggedFields f;
  f.id = *id;
  f.date_time_off = r.datetime();
  f.dx_call = r.utf8();
  f.dx_grid = r.utf8();
  f.tx_frequency = r.u64();
  f.mode = r.utf8();
  f.report_sent = r.utf8();
  f.report_received = r.utf8();
  f.tx_power = r.utf8();
  f.comments = r.utf8();
  f.name = r.utf8();
  f.date_time_on = r.datetime();
  f.operator_call = r.utf8();
  f.my_call = r.utf8();
  f.my_grid = r.utf8();
  f.exchange_sent = r.utf8();
  f.exchange_received = r.utf8();
  if (!r.ok()) return std::nullopt;
  return f;
}

std::optional<ConfigureFields> decode_configure(const Bytes& datagram) {
  Reader r(datagram);
  auto id = open(r, Configure);
  if (!id) return std::nullopt;
  ConfigureFields f;
  f.id = *id;
  f.mode = r.utf8();
  f.frequency_tolerance = r.u32();
  f.submode = r.utf8();
  f.fast_mode = r.boolean();
  f.tr_period = r.u32();
  f.rx_df = r.u32();
  f.dx_call = r.utf8();
  f.dx_grid = r.utf8();
  f.generate_messages = r.boolean();
  if (!r.ok()) return std::nullopt;
  return f;
}

// ---- conveniences ----

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string hex(const Bytes& b) {
  std::string out;
  out.reserve(b.size() * 3);
  char buf[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", b[i]);
    out += buf;
  }
  return out;
}

Bytes decode_of_size(std::size_t size, const OptString& id) {
  DecodeFields f;
  f.id = id;
  f.message = "";
  const std::size_t base = encode_decode(f).size();
  if (size > base) f.message = std::string(size - base, 'A');
  return encode_decode(f);
}

}  // namespace corvath::testing::wsjtx
