#include "web/access_token.hpp"

#include <sodium.h>

#include <array>

namespace corvath::web {

namespace {
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}
}  // namespace

std::string new_access_token() {
  if (!sodium_ready()) return {};
  std::array<unsigned char, TOKEN_BYTES> raw{};
  randombytes_buf(raw.data(), raw.size());
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char b : raw) {
    out += HEX[b >> 4];
    out += HEX[b & 0x0f];
  }
  sodium_memzero(raw.data(), raw.size());
  return out;
}

bool token_matches(std::string_view given, std::string_view expected) {
  if (expected.empty() || !sodium_ready()) return false;
  unsigned char a[crypto_hash_sha256_BYTES];
  unsigned char b[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(a, reinterpret_cast<const unsigned char*>(given.data()), given.size());
  crypto_hash_sha256(b, reinterpret_cast<const unsigned char*>(expected.data()), expected.size());
  return sodium_memcmp(a, b, sizeof a) == 0;
}

bool is_well_formed_token(std::string_view token) {
  if (token.size() < TOKEN_BYTES * 2 || token.size() > 256) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace corvath::web
