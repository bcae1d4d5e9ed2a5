#include "engine_link/message_codec.hpp"

#include <cstdio>

#include "engine_link/engine_adapters.hpp"
#include "platform/text.hpp"

namespace corvath::engine_link {

namespace {

constexpr std::uint32_t NULL_LENGTH = 0xFFFFFFFFu;
constexpr std::size_t ID_OFFSET = SHEAD::SIZE;  // 12: the id length, then the id
constexpr std::size_t ID_BYTES = ID_OFFSET + 4;  // 16: the first byte of the id itself

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Bytes left at `offset`; offsets may run past the end after the unchecked fixed-width skips of
// the Status decoder, so this never underflows.
std::size_t remaining(ByteView data, std::size_t offset) { return offset < data.size() ? data.size() - offset : 0; }

// The client id's length field and bytes under the rules shared by the reader and the rewriter:
// a protocol datagram of at least 16 bytes whose id (not null) lies wholly inside it.
struct IdSpan {
  std::uint32_t length;
};
std::optional<IdSpan> id_span(ByteView raw) {
  if (raw.size() < ID_BYTES) return std::nullopt;
  if (be32(raw.data()) != WS_MAGIC) return std::nullopt;
  const std::uint32_t len = be32(raw.data() + ID_OFFSET);
  if (len == NULL_LENGTH) return std::nullopt;
  if (std::uint64_t{ID_BYTES} + len > raw.size()) return std::nullopt;
  return IdSpan{len};
}

}  // namespace

std::optional<SHEAD> read_header(ByteView raw) {
  if (raw.size() < SHEAD::SIZE) return std::nullopt;
  return SHEAD{be32(raw.data()), be32(raw.data() + 4), be32(raw.data() + 8)};
}

bool has_ws_magic(ByteView raw) { return raw.size() >= 4 && be32(raw.data()) == WS_MAGIC; }

std::string packet_type_name(std::uint32_t type) {
  if (type < WSJTX_PACKET_TYPE_NAMES.size()) return std::string(WSJTX_PACKET_TYPE_NAMES[type]);
  return "type " + std::to_string(type);
}

UnpackedString unpack_string(ByteView data, std::size_t offset) {
  if (remaining(data, offset) < 4) return {std::nullopt, offset};
  const auto len = static_cast<std::int32_t>(be32(data.data() + offset));
  offset += 4;
  if (len < 0) return {std::nullopt, offset};  // -1 is null; below -1 never occurs and reads nothing
  if (static_cast<std::size_t>(len) > remaining(data, offset)) return {std::nullopt, offset};
  std::string text = utf8_with_replacement(data.subspan(offset, static_cast<std::size_t>(len)));
  return {std::move(text), offset + static_cast<std::size_t>(len)};
}

std::optional<DateTime> from_julian(std::int64_t jday, std::int64_t msec) {
  using namespace std::chrono;
  // Wide bounds first so the arithmetic below cannot overflow; the exact range check follows.
  constexpr std::int64_t kDayBound = 10'000'000;
  constexpr std::int64_t kMsecBound = 1'000'000'000'000'000;  // ~31 700 years
  if (jday < -kDayBound || jday > kDayBound || msec < -kMsecBound || msec > kMsecBound) return std::nullopt;
  const DateTime origin = time_point_cast<milliseconds>(sys_days{year{2000} / January / 1});
  const DateTime t = origin + days{jday - JULIAN_ORIGIN} + milliseconds{msec};
  const DateTime first = time_point_cast<milliseconds>(sys_days{year{1} / January / 1});
  const DateTime end = time_point_cast<milliseconds>(sys_days{year{10000} / January / 1});
  if (t < first || t >= end) return std::nullopt;
  return t;
}

std::string utc_date_text(DateTime t) {
  using namespace std::chrono;
  const year_month_day ymd{floor<days>(t)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string utc_time_text(DateTime t) {
  using namespace std::chrono;
  const auto since_midnight = t - floor<days>(t);
  const hh_mm_ss<milliseconds> hms{since_midnight};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<StatusRecord> decode_status_packet(ByteView raw) {
  const auto head = read_header(raw);
  if (!head || head->magic != WS_MAGIC || head->type != msg_type::STATUS) return std::nullopt;
  auto [id, off] = unpack_string(raw, SHEAD::SIZE);
  off += 8;  // dial frequency
  for (int i = 0; i < 4; ++i) off = unpack_string(raw, off).offset;  // mode, DX call, report, Tx mode
  off += 1 + 1 + 1 + 4 + 4;  // Tx enabled, transmitting, decoding, Rx DF, Tx DF
  // Only the string reads test the length: a datagram that ends early gives empty calls, not null.
  auto de_call = unpack_string(raw, off);
  auto de_grid = unpack_string(raw, de_call.offset);
  StatusRecord rec;
  rec.de_call = de_call.text ? std::string(trim(*de_call.text)) : std::string();
  rec.de_grid = de_grid.text ? std::string(trim(*de_grid.text)) : std::string();
  rec.engine = normalize_engine_id(id.value_or(""));
  return rec;
}

std::optional<LoggedRecord> decode_logged_packet(ByteView raw) {
  const auto head = read_header(raw);
  if (!head || head->magic != WS_MAGIC || head->type != msg_type::QSO_LOGGED) return std::nullopt;

  std::size_t off = SHEAD::SIZE;
  bool ok = true;
  auto str = [&]() {
    auto r = unpack_string(raw, off);
    off = r.offset;
    return std::move(r.text);
  };
  // Fixed-width numbers must lie wholly inside the datagram, or the whole decode fails.
  auto u32 = [&]() -> std::uint32_t {
    if (!ok || remaining(raw, off) < 4) {
      ok = false;
      return 0;
    }
    const std::uint32_t v = be32(raw.data() + off);
    off += 4;
    return v;
  };
  auto u64 = [&]() -> std::uint64_t {
    if (!ok || remaining(raw, off) < 8) {
      ok = false;
      return 0;
    }
    const std::uint64_t v = be64(raw.data() + off);
    off += 8;
    return v;
  };
  // QDateTime: Julian day, milliseconds, time specification. A time specification of 2 (offset from
  // UTC) carries a 4-byte offset in seconds; it is skipped and the time moved to UTC, so the fields
  // after it are still read from the right place. The engines send UTC (1).
  struct Stamp {
    std::int64_t jday;
    std::uint32_t msec;
    std::int64_t offset_seconds;
  };
  auto stamp = [&]() -> Stamp {
    Stamp s{static_cast<std::int64_t>(u64()), 0, 0};
    s.msec = u32();
    if (!ok) return s;
    const bool has_offset = remaining(raw, off) >= 1 && raw[off] == 2;
    off += 1;
    if (has_offset && remaining(raw, off) >= 4) {
      s.offset_seconds = static_cast<std::int32_t>(be32(raw.data() + off));
      off += 4;
    }
    return s;
  };

  str();  // id
  stamp();  // Date & Time Off, not used
  if (!ok) return std::nullopt;
  auto dx_call = str();
  auto dx_grid = str();
  const std::uint64_t freq = u64();
  if (!ok) return std::nullopt;
  auto mode = str();
  auto rst_sent = str();
  auto rst_rcvd = str();
  auto tx_power = str();
  auto comments = str();
  auto name = str();
  const Stamp on = stamp();
  if (!ok) return std::nullopt;
  auto operator_call = str();
  auto my_call = str();
  auto my_grid = str();

  const auto dt_on = from_julian(on.jday, std::int64_t{on.msec} - on.offset_seconds * 1000);
  if (!dt_on) return std::nullopt;

  LoggedRecord rec;
  rec.dx_call = std::move(dx_call);
  rec.dx_grid = dx_grid.value_or("");
  rec.dial_freq = freq;
  rec.mode = mode && !mode->empty() ? std::move(*mode) : std::string("FT8");
  rec.rst_sent = rst_sent.value_or("");
  rec.rst_rcvd = rst_rcvd.value_or("");
  rec.tx_power = tx_power.value_or("");
  rec.comments = comments.value_or("");
  rec.name = name.value_or("");
  rec.dt_on = *dt_on;
  if (my_call && !my_call->empty()) {
    rec.my_call = std::move(*my_call);
  } else if (operator_call) {
    rec.my_call = std::move(*operator_call);
  }
  rec.my_grid = my_grid.value_or("");
  rec.band = std::string(get_band(freq));
  return rec;
}

std::optional<ByteView> packet_client_id_bytes(ByteView raw) {
  const auto span = id_span(raw);
  if (!span || span->length == 0) return std::nullopt;
  return raw.subspan(ID_BYTES, span->length);
}

std::optional<std::string> read_packet_client_id(ByteView raw) {
  const auto bytes = packet_client_id_bytes(raw);
  if (!bytes) return std::nullopt;
  return utf8_with_replacement(*bytes);
}

bool rewrite_packet_client_id_into(ByteView raw, std::string_view new_id, Bytes& out) {
  if (new_id.empty()) return false;
  const auto span = id_span(raw);  // an empty id (length 0) is replaced like any other
  if (!span) return false;
  const std::size_t tail = ID_BYTES + span->length;
  out.resize(ID_BYTES + new_id.size() + (raw.size() - tail));
  std::uint8_t* p = out.data();
  std::copy(raw.begin(), raw.begin() + ID_OFFSET, p);
  put_be32(p + ID_OFFSET, static_cast<std::uint32_t>(new_id.size()));
  std::copy(new_id.begin(), new_id.end(), p + ID_BYTES);
  std::copy(raw.begin() + static_cast<std::ptrdiff_t>(tail), raw.end(), p + ID_BYTES + new_id.size());
  return true;
}

Bytes rewrite_packet_client_id(ByteView raw, std::string_view new_id) {
  Bytes out;
  if (!rewrite_packet_client_id_into(raw, new_id, out)) out.assign(raw.begin(), raw.end());
  return out;
}

std::string normalize_engine_id(std::string_view client_id) {
  if (client_id.empty()) return std::string(DEFAULT_ENGINE_ADAPTER.NAME);
  if (const EngineAdapter* a = engine_adapter_for_udp_id(client_id)) return std::string(a->NAME);
  const std::string_view s = trim(client_id);
  for (std::string_view sep : {std::string_view(" - "), std::string_view(" "), std::string_view("-")}) {
    const auto pos = s.find(sep);
    if (pos != std::string_view::npos) return std::string(s.substr(0, pos));
  }
  return std::string(s);
}

std::string_view get_band(std::uint64_t f) {
  for (const Band& b : BAND_MAP)
    if (b.lowest_hz <= f && f <= b.highest_hz) return b.name;
  return "?";
}

std::string freq_to_mhz(std::uint64_t f) {
  return platform::fixed_decimals(static_cast<double>(f) / 1000000.0, 3);
}

}  // namespace corvath::engine_link
