#include "commander/yaml_resolver.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "platform/text.hpp"

namespace corvath::commander {


namespace {

// ---------------------------------------------------------------------------------------------
// Implicit typing of plain scalars (PyYAML's resolver patterns, matched by hand so that long
// values cannot exhaust a regex engine's stack)
// ---------------------------------------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool end() const { return i >= s.size(); }
  char peek(size_t k = 0) const { return i + k < s.size() ? s[i + k] : '\0'; }
  bool eat(char c) {
    if (peek() == c && !end()) {
      ++i;
      return true;
    }
    return false;
  }
  bool eat_sign() { return eat('-') || eat('+'); }
  template <typename Pred>
  size_t eat_while(Pred p) {
    size_t start = i;
    while (!end() && p(s[i])) ++i;
    return i - start;
  }
};

bool digit_or_us(char c) { return is_digit(c) || c == '_'; }

// (:[0-5]?[0-9])+
bool eat_base60_groups(Cursor& c) {
  int groups = 0;
  while (c.peek() == ':' && !c.end()) {
    size_t save = c.i;
    ++c.i;
    if (c.peek() >= '0' && c.peek() <= '5' && is_digit(c.peek(1)) && c.i + 1 < c.s.size()) {
      c.i += 2;
    } else if (is_digit(c.peek()) && !c.end()) {
      c.i += 1;
    } else {
      c.i = save;
      break;
    }
    ++groups;
  }
  return groups > 0;
}

// ([eE][-+][0-9]+)? then the end
bool exponent_then_end(Cursor c) {
  if (c.end()) return true;
  if (!(c.eat('e') || c.eat('E'))) return false;
  if (!c.eat_sign()) return false;
  if (c.eat_while(is_digit) == 0) return false;
  return c.end();
}

bool matches_float(std::string_view s) {
  {  // [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?
    Cursor c{s};
    c.eat_sign();
    if (is_digit(c.peek()) && !c.end()) {
      c.eat_while(digit_or_us);
      if (c.eat('.')) {
        c.eat_while(digit_or_us);
        if (exponent_then_end(c)) return true;
      }
    }
  }
  {  // \.[0-9][0-9_]*([eE][-+][0-9]+)?
    Cursor c{s};
    if (c.eat('.') && is_digit(c.peek()) && !c.end()) {
      c.eat_while(digit_or_us);
      if (exponent_then_end(c)) return true;
    }
  }
  {  // [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
    Cursor c{s};
    c.eat_sign();
    if (is_digit(c.peek()) && !c.end()) {
      c.eat_while(digit_or_us);
      if (eat_base60_groups(c) && c.eat('.')) {
        c.eat_while(digit_or_us);
        if (c.end()) return true;
      }
    }
  }
  {  // [-+]?\.(inf|Inf|INF)
    Cursor c{s};
    c.eat_sign();
    std::string_view rest = s.substr(c.i);
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  }
  return s == ".nan" || s == ".NaN" || s == ".NAN";
}

bool matches_int(std::string_view s) {
  Cursor start{s};
  start.eat_sign();
  std::string_view r = s.substr(start.i);
  if (r.empty()) return false;
  auto all = [](std::string_view t, auto pred) {
    return !t.empty() && std::all_of(t.begin(), t.end(), pred);
  };
  if (r.size() > 2 && r[0] == '0' && r[1] == 'b' &&
      all(r.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; }))
    return true;
  if (r.size() > 1 && r[0] == '0' &&
      all(r.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; }))
    return true;
  if (r == "0") return true;
  if (r[0] >= '1' && r[0] <= '9' && std::all_of(r.begin() + 1, r.end(), digit_or_us)) return true;
  if (r.size() > 2 && r[0] == '0' && r[1] == 'x' &&
      all(r.substr(2), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '_'; }))
    return true;
  {  // [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+
    Cursor c{r};
    if (r[0] >= '1' && r[0] <= '9') {
      ++c.i;
      c.eat_while(digit_or_us);
      if (eat_base60_groups(c) && c.end()) return true;
    }
  }
  return false;
}

}  // namespace

namespace {

int digits_value(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

// The constructor's timestamp pattern: date with 1-2 digit month/day, optional time part.
bool parse_timestamp(std::string_view s, TimestampParts& p) {
  Cursor c{s};
  auto take = [&](size_t min, size_t max, int& out) {
    size_t start = c.i;
    while (!c.end() && is_digit(c.peek()) && c.i - start < max) ++c.i;
    if (c.i - start < min) return false;
    out = digits_value(s.substr(start, c.i - start));
    return true;
  };
  if (!take(4, 4, p.year) || !c.eat('-') || !take(1, 2, p.month) || !c.eat('-') ||
      !take(1, 2, p.day))
    return false;
  if (c.end()) return true;
  if (!(c.eat('T') || c.eat('t'))) {
    if (c.eat_while([](char ch) { return ch == ' ' || ch == '\t'; }) == 0) return false;
  }
  p.has_time = true;
  if (!take(1, 2, p.hour) || !c.eat(':') || !take(2, 2, p.minute) || !c.eat(':') ||
      !take(2, 2, p.second))
    return false;
  if (c.eat('.')) c.eat_while(is_digit);
  if (c.end()) return true;
  c.eat_while([](char ch) { return ch == ' ' || ch == '\t'; });
  if (c.eat('Z')) return c.end();
  if (c.peek() == '-' || c.peek() == '+') {
    ++c.i;
    p.has_tz_offset = true;
    if (!take(1, 2, p.tz_hour)) return false;
    if (c.eat(':') && !take(2, 2, p.tz_minute)) return false;
    return c.end();
  }
  return false;
}

namespace {

// The resolver's narrower timestamp pattern.
bool matches_timestamp(std::string_view s) {
  if (s.size() == 10 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) &&
      s[4] == '-' && is_digit(s[5]) && is_digit(s[6]) && s[7] == '-' && is_digit(s[8]) &&
      is_digit(s[9]))
    return true;
  TimestampParts p;
  return parse_timestamp(s, p) && p.has_time;
}

}  // namespace

bool valid_timestamp(const TimestampParts& p) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (p.year < 1 || p.month < 1 || p.month > 12 || p.day < 1) return false;
  bool leap = (p.year % 4 == 0 && p.year % 100 != 0) || p.year % 400 == 0;
  int dim = days[p.month - 1] + (p.month == 2 && leap ? 1 : 0);
  if (p.day > dim) return false;
  if (!p.has_time) return true;
  if (p.hour > 23 || p.minute > 59 || p.second > 59) return false;
  if (p.has_tz_offset && p.tz_hour * 60 + p.tz_minute >= 24 * 60) return false;
  return true;
}

std::string_view resolve_plain_scalar(std::string_view s) {
  if (s.empty()) return "null";
  switch (s[0]) {
    case 'y': case 'Y': case 'n': case 'N': case 't': case 'T': case 'f': case 'F': case 'o':
    case 'O': {
      static const char* const bools[] = {"yes", "Yes", "YES", "no", "No", "NO",
                                          "true", "True", "TRUE", "false", "False", "FALSE",
                                          "on", "On", "ON", "off", "Off", "OFF"};
      for (const char* b : bools)
        if (s == b) return "bool";
      if (s == "null" || s == "Null" || s == "NULL") return "null";
      return "str";
    }
    case '~': return s == "~" ? "null" : "str";
    case '<': return s == "<<" ? "merge" : "str";
    case '=': return s == "=" ? "value" : "str";
    default: break;
  }
  char c = s[0];
  if (c == '-' || c == '+' || c == '.' || is_digit(c)) {
    if (matches_float(s)) return "float";
    if (c != '.' && matches_int(s)) return "int";
    if (is_digit(c) && matches_timestamp(s)) return "timestamp";
  }
  return "str";
}

// ---------------------------------------------------------------------------------------------
// Number construction (PyYAML's constructors, with Python's int()/float() acceptance)
// ---------------------------------------------------------------------------------------------

namespace {

// Unsigned arbitrary-precision integer, enough to turn any digit string into decimal text.
struct BigNat {
  std::vector<std::uint32_t> limbs;  // base 1e9, least significant first
  void mul_add(std::uint32_t mul, std::uint32_t add) {
    std::uint64_t carry = add;
    for (auto& l : limbs) {
      std::uint64_t v = static_cast<std::uint64_t>(l) * mul + carry;
      l = static_cast<std::uint32_t>(v % 1000000000u);
      carry = v / 1000000000u;
    }
    while (carry) {
      limbs.push_back(static_cast<std::uint32_t>(carry % 1000000000u));
      carry /= 1000000000u;
    }
  }
  void add(const BigNat& o) {
    std::uint64_t carry = 0;
    if (limbs.size() < o.limbs.size()) limbs.resize(o.limbs.size(), 0);
    for (size_t k = 0; k < limbs.size(); ++k) {
      std::uint64_t v = static_cast<std::uint64_t>(limbs[k]) + (k < o.limbs.size() ? o.limbs[k] : 0) + carry;
      limbs[k] = static_cast<std::uint32_t>(v % 1000000000u);
      carry = v / 1000000000u;
    }
    if (carry) limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  std::string decimal() const {
    size_t n = limbs.size();
    while (n > 0 && limbs[n - 1] == 0) --n;
    if (n == 0) return "0";
    std::string out = std::to_string(limbs[n - 1]);
    for (size_t k = n - 1; k-- > 0;) {
      std::string part = std::to_string(limbs[k]);
      out += std::string(9 - part.size(), '0') + part;
    }
    return out;
  }
};

YamlValue int_from_big(bool negative, const BigNat& n) {
  std::string digits = n.decimal();
  // Fits in 64 bits?
  unsigned long long mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (ec == std::errc() && p == digits.data() + digits.size()) {
    if (!negative && mag <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
      return YamlValue(static_cast<std::int64_t>(mag));
    if (negative && mag <= 9223372036854775808ull)
      return YamlValue(mag == 9223372036854775808ull ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(mag));
  }
  if (negative && digits != "0") digits.insert(digits.begin(), '-');
  return YamlValue::big_int(digits);
}

bool is_py_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view py_strip(std::string_view s) {
  while (!s.empty() && is_py_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_py_space(s.back())) s.remove_suffix(1);
  return s;
}

int digit_of(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Python's int(text, base) for the texts the constructor hands it (underscores already gone).
std::optional<YamlValue> python_int(std::string_view text, int base, BigNat* magnitude = nullptr,
                                    bool* negative_out = nullptr) {
  std::string_view s = py_strip(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.size() >= 2 && s[0] == '0') {
    const char p = platform::to_lower_ascii(s.substr(1, 1))[0];
    if ((base == 16 && p == 'x') || (base == 8 && p == 'o') || (base == 2 && p == 'b'))
      s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  BigNat n;
  for (char c : s) {
    int d = digit_of(c);
    if (d >= base) return std::nullopt;
    n.mul_add(static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(d));
  }
  if (magnitude) *magnitude = n;
  if (negative_out) *negative_out = negative;
  return int_from_big(negative, n);
}

std::string remove_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out.push_back(c);
  return out;
}

}  // namespace

std::optional<YamlValue> construct_int(std::string_view raw) {
  std::string value = remove_underscores(raw);
  if (value.empty()) return std::nullopt;
  bool negative = value[0] == '-';
  if (value[0] == '-' || value[0] == '+') value.erase(0, 1);
  if (value.empty()) return std::nullopt;
  if (value == "0") return YamlValue(0);
  std::optional<YamlValue> mag;
  BigNat n;
  bool inner_negative = false;
  if (value.rfind("0b", 0) == 0) {
    mag = python_int(std::string_view(value).substr(2), 2, &n, &inner_negative);
  } else if (value.rfind("0x", 0) == 0) {
    mag = python_int(std::string_view(value).substr(2), 16, &n, &inner_negative);
  } else if (value[0] == '0') {
    mag = python_int(value, 8, &n, &inner_negative);
  } else if (value.find(':') != std::string::npos) {
    BigNat total;
    size_t start = 0;
    std::vector<BigNat> parts;
    while (true) {
      size_t colon = value.find(':', start);
      std::string_view part = std::string_view(value).substr(
          start, colon == std::string::npos ? std::string::npos : colon - start);
      BigNat pn;
      bool pneg = false;
      if (!python_int(part, 10, &pn, &pneg) || pneg) return std::nullopt;
      parts.push_back(pn);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    for (const BigNat& part : parts) {
      total.mul_add(60, 0);
      total.add(part);
    }
    return int_from_big(negative, total);
  } else {
    mag = python_int(value, 10, &n, &inner_negative);
  }
  if (!mag) return std::nullopt;
  return int_from_big(negative != inner_negative, n);
}

namespace {

std::optional<double> python_float(std::string_view text) {
  std::string_view s = py_strip(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const std::string lower = platform::to_lower_ascii(s);
  double d = 0;
  if (lower == "inf" || lower == "infinity") {
    d = std::numeric_limits<double>::infinity();
  } else if (lower == "nan") {
    d = std::numeric_limits<double>::quiet_NaN();
  } else {
    if (!(is_digit(lower[0]) || lower[0] == '.')) return std::nullopt;
    auto [p, ec] = std::from_chars(lower.data(), lower.data() + lower.size(), d,
                                   std::chars_format::general);
    if (p != lower.data() + lower.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      // Python rounds overflow to inf and underflow to zero; tell them apart by the exponent.
      auto epos = lower.find('e');
      bool neg_exp = epos != std::string::npos && epos + 1 < lower.size() && lower[epos + 1] == '-';
      d = neg_exp ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -d : d;
}
}  // namespace

std::optional<YamlValue> construct_float(std::string_view raw) {
  std::string value = platform::to_lower_ascii(remove_underscores(raw));
  if (value.empty()) return std::nullopt;
  double sign = 1.0;
  if (value[0] == '-') sign = -1.0;
  if (value[0] == '-' || value[0] == '+') value.erase(0, 1);
  if (value == ".inf") return YamlValue(sign * std::numeric_limits<double>::infinity());
  if (value == ".nan") return YamlValue(std::numeric_limits<double>::quiet_NaN());
  if (value.find(':') != std::string::npos) {
    std::vector<double> parts;
    size_t start = 0;
    while (true) {
      size_t colon = value.find(':', start);
      auto part = python_float(std::string_view(value).substr(
          start, colon == std::string::npos ? std::string::npos : colon - start));
      if (!part) return std::nullopt;
      parts.push_back(*part);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    double total = 0.0, base = 1.0;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      total += *it * base;
      base *= 60;
    }
    return YamlValue(sign * total);
  }
  auto d = python_float(value);
  if (!d) return std::nullopt;
  return YamlValue(sign * *d);
}

}  // namespace corvath::commander
