#pragma once
// The typing of plain scalars as PyYAML's resolver does it (matched by hand, so that long values
// cannot exhaust a regex engine's stack), and the constructors of numbers and timestamps with
// Python's int()/float() acceptance, shared by the reader and the writer.

#include <optional>
#include <string_view>

#include "commander/yaml_doc.hpp"

namespace corvath::commander {

// The tag PyYAML's resolver gives a plain scalar: "null", "bool", "int", "float", "merge",
// "timestamp", "value" or "str".
std::string_view resolve_plain_scalar(std::string_view text);

// The parts of a timestamp as the constructor's pattern reads them.
struct TimestampParts {
  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0;
  bool has_tz_offset = false;
  int tz_hour = 0, tz_minute = 0;
};

// The constructor's timestamp pattern: date with 1-2 digit month/day, optional time part.
bool parse_timestamp(std::string_view s, TimestampParts& p);
// A real date and time (months, leap years, hours and minutes in range).
bool valid_timestamp(const TimestampParts& p);

// PyYAML's int and float constructors for a plain scalar the resolver typed so; nothing when
// Python's int()/float() would refuse the text.
std::optional<YamlValue> construct_int(std::string_view raw);
std::optional<YamlValue> construct_float(std::string_view raw);

}  // namespace corvath::commander
