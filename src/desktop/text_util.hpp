#pragma once
// Small text helpers of the desktop automation.

#include <exception>
#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace corvath::desktop {

// Surrounding white space removed (ASCII white space, as window titles carry).
using platform::trim;

// The text of the exception in flight (call inside a catch block).
std::string current_error_text();

// The unqualified type name of the exception in flight, e.g. "runtime_error".
std::string current_error_kind();

// UTF-8 text cut to at most `chars` code points, and the number of code points of UTF-8 text.
using platform::utf8_cut;
using platform::utf8_length;

}  // namespace corvath::desktop
