// Arbitrary bytes into every reader of the engine message codec and the engine lookups. The
// sanitizers catch any read outside the datagram; the checks below catch wrong answers that
// bad input must never cause.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine_link/engine_adapters.hpp"
#include "engine_link/message_codec.hpp"

namespace el = corvath::engine_link;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const el::ByteView raw(data, size);

  if (const auto st = el::decode_status_packet(raw)) {
    check(size >= 12 && el::has_ws_magic(raw));
    check(el::trim(st->de_call).size() == st->de_call.size());
    check(!st->engine.empty() || el::packet_client_id_bytes(raw).has_value());
  }
  if (const auto lg = el::decode_logged_packet(raw)) {
    check(size >= 12 && el::has_ws_magic(raw));
    check(!lg->mode.empty());
    check(lg->band == el::get_band(lg->dial_freq));
    check(el::utc_date_text(lg->dt_on).size() == 8 && el::utc_time_text(lg->dt_on).size() == 6);
    (void)el::freq_to_mhz(lg->dial_freq);
  }

  // Every offset of a short datagram, and a few of a long one.
  for (std::size_t off = 0; off <= size + 4; off += (size < 64 ? 1 : 7)) {
    const auto s = el::unpack_string(raw, off);
    check(s.offset == off || s.offset == off + 4 || s.offset <= size);
    if (s.text) check(s.offset <= size);
  }

  const std::string text = el::utf8_with_replacement(raw);
  const std::string_view sv(reinterpret_cast<const char*>(data), size);
  (void)el::normalize_engine_id(sv);
  (void)el::engine_adapter_for_udp_id(sv);
  (void)el::engine_adapter_for_window_title(sv);
  (void)el::engine_adapter_for_name(sv);
  // Replacement always yields valid UTF-8: decoding it again changes nothing.
  check(el::utf8_with_replacement(el::as_bytes(text)) == text);

  if (size >= 12) {
    std::int64_t jday = 0;
    std::uint32_t ms = 0;
    for (int i = 0; i < 8; ++i) jday = static_cast<std::int64_t>((static_cast<std::uint64_t>(jday) << 8) | data[i]);
    for (int i = 8; i < 12; ++i) ms = (ms << 8) | data[i];
    if (const auto t = el::from_julian(jday, ms)) check(el::utc_date_text(*t).size() == 8);
  }
  return 0;
}
