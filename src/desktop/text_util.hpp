#pragma once
// Small text helpers of the desktop automation.

#include <exception>
#include <string>
#include <string_view>

namespace corvath::desktop {

// Surrounding white space removed (ASCII white space, as window titles carry).
std::string_view trim(std::string_view s);

// The text of the exception in flight (call inside a catch block).
std::string current_error_text();

// The unqualified type name of the exception in flight, e.g. "runtime_error".
std::string current_error_kind();

// UTF-8 text cut to at most `chars` code points.
std::string utf8_cut(std::string_view s, std::size_t chars);
// Number of code points of UTF-8 text.
std::size_t utf8_length(std::string_view s);

}  // namespace corvath::desktop
