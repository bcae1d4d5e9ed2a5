// Arbitrary bytes into the client id reader and rewriter, with the properties the relay relies on:
// a rewrite only ever replaces the id, and rewriting back restores the datagram byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine_link/message_codec.hpp"

namespace el = corvath::engine_link;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const el::ByteView raw(data, size);
  const auto id = el::read_packet_client_id(raw);
  const auto id_bytes = el::packet_client_id_bytes(raw);
  check(id.has_value() == id_bytes.has_value());
  if (id_bytes) check(id_bytes->data() == data + 16 && 16 + id_bytes->size() <= size);

  for (std::string_view new_id : {std::string_view("WSJT-X"), std::string_view("JTDX"), std::string_view("")}) {
    const el::Bytes out = el::rewrite_packet_client_id(raw, new_id);
    const bool changed = !(out.size() == size && std::equal(out.begin(), out.end(), data));
    if (!changed) continue;
    check(!new_id.empty() && size >= 16 && el::has_ws_magic(raw));
    check(std::equal(data, data + 12, out.begin()));
    check(el::read_packet_client_id(out) == std::string(new_id));
    const std::size_t old_len = id_bytes ? id_bytes->size() : 0;
    check(out.size() == size - old_len + new_id.size());
    check(std::equal(data + 16 + old_len, data + size, out.begin() + 16 + static_cast<std::ptrdiff_t>(new_id.size())));
    if (id_bytes) {
      // Putting the old id back gives the original datagram.
      const std::string old(reinterpret_cast<const char*>(id_bytes->data()), id_bytes->size());
      const el::Bytes back = el::rewrite_packet_client_id(out, old);
      check(back.size() == size && std::equal(back.begin(), back.end(), data));
    }
  }
  return 0;
}
