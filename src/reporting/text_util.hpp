#pragma once
// Small text helpers shared by the service clients.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvath::reporting {

// The text as valid UTF-8 (each byte that does not start a valid sequence becomes U+FFFD), cut
// to its first `max_chars` characters. Replies from services land in the feed, which is UTF-8.
std::string utf8_prefix(std::string_view bytes, std::size_t max_chars);

// Surrounding white space removed.
std::string trim(std::string_view s);
std::string to_upper_ascii(std::string_view s);
std::string to_lower_ascii(std::string_view s);

// Every occurrence of `secret` (compared without regard to ASCII case) replaced by "****".
std::string redact(std::string_view text, std::string_view secret);

}  // namespace corvath::reporting
