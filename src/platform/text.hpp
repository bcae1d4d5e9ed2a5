#pragma once
// Small text helpers shared by every part: UTF-8 checking, repair, encoding and cutting, and
// ASCII white space and case, redaction of a secret, and the text of the exception in flight.
// Locale-independent on purpose: the GUI sets the process locale,
// and a call sign or a protocol word must not change with it.

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace corvath::platform {

// The bytes as valid UTF-8: each ill-formed sequence becomes one U+FFFD per maximal ill-formed
// subpart (the Unicode recommended practice, and what Python's errors="replace" does), so a
// truncated "\xE2\x82" is one U+FFFD and an overlong "\xC0\xAF" is two. Valid text is unchanged.
std::string utf8_with_replacement(std::string_view bytes);

// The same, cut to its first `max_chars` characters (a U+FFFD counts as one).
std::string utf8_prefix(std::string_view bytes, std::size_t max_chars);

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// Well-formed UTF-8 decoded into code points (`out` is replaced). False, with `out` unspecified,
// when the bytes are not well-formed.
bool decode_utf8(std::string_view bytes, std::u32string& out);

// One code point (at most U+10FFFF) appended to `out` in UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Number of characters of UTF-8 text: the bytes that are not continuation bytes (0x80-0xBF).
std::size_t utf8_length(std::string_view text);
// UTF-8 text cut to at most `chars` characters (counted as utf8_length does), never inside one.
std::string utf8_cut(std::string_view text, std::size_t chars);

// Surrounding ASCII white space (space, \t, \n, \v, \f, \r) removed.
std::string_view trim(std::string_view s);

// Only A-Z / a-z change; every other byte, UTF-8 included, stays as it is.
std::string to_upper_ascii(std::string_view s);
std::string to_lower_ascii(std::string_view s);

// One value in application/x-www-form-urlencoded form, as browsers send it: ASCII letters,
// digits and "-_.~" as they are, a blank as "+", every other byte as "%XX" ("a b/é" ->
// "a+b%2F%C3%A9").
std::string url_encode(std::string_view text);
// Undoes url_encode: "+" is a blank, "%XX" a byte; a "%" not followed by two hex digits stays.
std::string url_decode(std::string_view text);

// A number as text with exactly `decimals` digits after a '.', rounded as printf("%.*f") rounds,
// whatever the process locale says ("14.074", never "14,074").
std::string fixed_decimals(double value, int decimals);

// A decimal number spelled in the C way ("14.074", "-3", "1e6"), with blanks around it allowed
// and an optional leading '+'; nothing else may follow. The process locale plays no part.
std::optional<double> parse_decimal(std::string_view text);

// Every occurrence of `secret` (compared without regard to ASCII case) replaced by "****".
std::string redact(std::string_view text, std::string_view secret);

// The text of the exception in flight (call inside a catch block).
std::string current_error_text();

// The unqualified type name of the exception in flight, e.g. "runtime_error".
std::string current_error_kind();

}  // namespace corvath::platform
