#pragma once
// Small text helpers shared by the service clients.

#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace corvath::reporting {

// The text as valid UTF-8 (each maximal ill-formed subpart becomes U+FFFD), cut to its first
// `max_chars` characters. Replies from services land in the feed, which is UTF-8.
using platform::utf8_prefix;

// Surrounding white space removed.
using platform::trim;
using platform::to_upper_ascii;
using platform::to_lower_ascii;

// Every occurrence of `secret` (compared without regard to ASCII case) replaced by "****".
std::string redact(std::string_view text, std::string_view secret);

}  // namespace corvath::reporting
