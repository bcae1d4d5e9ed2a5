#pragma once
// The web page's access token: made from the system's random source, compared in constant time.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvath::web {

// Random bytes in one token (160 bits), written as lower-case hex.
inline constexpr std::size_t TOKEN_BYTES = 20;

// A fresh token from the operating system's random source (libsodium's randombytes, which reads
// getrandom()/the kernel's pool, or RtlGenRandom on Windows). Never empty.
std::string new_access_token();

// True when `given` is the token. The time taken does not depend on where the two differ, nor on
// their lengths (both are hashed first and the digests compared with sodium_memcmp). An empty
// expected token matches nothing.
bool token_matches(std::string_view given, std::string_view expected);

// A token as the settings accept it: TOKEN_BYTES*2 (or more) hex characters, nothing else.
bool is_well_formed_token(std::string_view token);

}  // namespace corvath::web
