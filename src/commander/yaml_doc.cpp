#include "commander/yaml_doc.hpp"

#include <yaml.h>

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

using platform::append_utf8;
using platform::decode_utf8;

// ---------------------------------------------------------------------------------------------
// Value
// ---------------------------------------------------------------------------------------------

YamlValue YamlValue::map(Map entries) {
  YamlValue v;
  v.kind_ = Kind::Map;
  v.map_ = std::move(entries);
  return v;
}

YamlValue YamlValue::big_int(std::string digits) {
  YamlValue v;
  v.kind_ = Kind::Int;
  v.text_ = std::move(digits);
  return v;
}

YamlValue* YamlValue::find(std::string_view key) {
  if (kind_ != Kind::Map) return nullptr;
  for (auto& [k, v] : map_)
    if (k.kind_ == Kind::Text && k.text_ == key) return &v;
  return nullptr;
}

const YamlValue* YamlValue::find(std::string_view key) const {
  return const_cast<YamlValue*>(this)->find(key);
}

YamlValue& YamlValue::set(std::string_view key, YamlValue value) {
  if (kind_ != Kind::Map) *this = map();
  if (YamlValue* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  map_.emplace_back(YamlValue(key), std::move(value));
  return map_.back().second;
}

bool YamlValue::erase(std::string_view key) {
  if (kind_ != Kind::Map) return false;
  auto it = std::find_if(map_.begin(), map_.end(), [&](const Entry& e) {
    return e.first.kind_ == Kind::Text && e.first.text_ == key;
  });
  if (it == map_.end()) return false;
  map_.erase(it);
  return true;
}

bool operator==(const YamlValue& a, const YamlValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case YamlValue::Kind::Null: return true;
    case YamlValue::Kind::Bool: return a.bool_ == b.bool_;
    case YamlValue::Kind::Int: return a.text_ == b.text_ && (!a.text_.empty() || a.int_ == b.int_);
    case YamlValue::Kind::Float:
      return (std::isnan(a.float_) && std::isnan(b.float_)) || a.float_ == b.float_;
    case YamlValue::Kind::Text: return a.text_ == b.text_;
    case YamlValue::Kind::List: return a.list_ == b.list_;
    case YamlValue::Kind::Map: return a.map_ == b.map_;
  }
  return false;
}

bool same_key(const YamlValue& a, const YamlValue& b) {
  using K = YamlValue::Kind;
  auto numeric = [](const YamlValue& v) {
    return v.kind() == K::Bool || (v.kind() == K::Int && !v.is_big_int()) || v.kind() == K::Float;
  };
  if (numeric(a) && numeric(b)) {
    if (a.is_float() || b.is_float()) {
      if (a.is_float() && b.is_float())
        return (std::isnan(a.as_float()) && std::isnan(b.as_float())) || a.as_float() == b.as_float();
      const YamlValue& f = a.is_float() ? a : b;
      const YamlValue& i = a.is_float() ? b : a;
      std::int64_t iv = i.is_bool() ? (i.as_bool() ? 1 : 0) : i.as_int();
      double d = f.as_float();
      if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.2e18) return false;
      return static_cast<std::int64_t>(d) == iv;
    }
    std::int64_t x = a.is_bool() ? (a.as_bool() ? 1 : 0) : a.as_int();
    std::int64_t y = b.is_bool() ? (b.as_bool() ? 1 : 0) : b.as_int();
    return x == y;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_null()) return true;
  if (a.is_text() || a.is_big_int()) return a.as_text() == b.as_text();
  return false;
}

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

struct TimestampParts {
  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0;
  bool has_tz_offset = false;
  int tz_hour = 0, tz_minute = 0;
};

int digits_value(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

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

// The resolver's narrower timestamp pattern.
bool matches_timestamp(std::string_view s) {
  if (s.size() == 10 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) &&
      s[4] == '-' && is_digit(s[5]) && is_digit(s[6]) && s[7] == '-' && is_digit(s[8]) &&
      is_digit(s[9]))
    return true;
  TimestampParts p;
  return parse_timestamp(s, p) && p.has_time;
}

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

}  // namespace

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

}  // namespace

std::string python_float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp10 = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  int decpt = exp10 + 1;
  int n = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  if (decpt <= -4 || decpt > 16) {
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    int e = decpt - 1;
    out += e < 0 ? "e-" : "e+";
    std::string es = std::to_string(e < 0 ? -e : e);
    if (es.size() < 2) es.insert(es.begin(), '0');
    out += es;
  } else if (decpt <= 0) {
    out += "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
  } else if (decpt >= n) {
    out += digits + std::string(static_cast<size_t>(decpt - n), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
  }
  return out;
}

namespace {

std::string python_repr_text(const std::string& s) {
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == q || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  out.push_back(q);
  return out;
}

std::string python_repr(const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::Null: return "None";
    case YamlValue::Kind::Text: return python_repr_text(v.as_text());
    case YamlValue::Kind::List: {
      std::string out = "[";
      for (size_t k = 0; k < v.as_list().size(); ++k) {
        if (k) out += ", ";
        out += python_repr(v.as_list()[k]);
      }
      return out + "]";
    }
    case YamlValue::Kind::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, val] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += python_repr(key) + ": " + python_repr(val);
      }
      return out + "}";
    }
    default: return text_form(v);
  }
}

}  // namespace

std::string text_form(const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::Null: return "";
    case YamlValue::Kind::Bool: return v.as_bool() ? "True" : "False";
    case YamlValue::Kind::Int: return v.is_big_int() ? v.as_text() : std::to_string(v.as_int());
    case YamlValue::Kind::Float: return python_float_repr(v.as_float());
    case YamlValue::Kind::Text: return v.as_text();
    default: return python_repr(v);
  }
}

// ---------------------------------------------------------------------------------------------
// Reader: libyaml parser events -> node graph -> values
// ---------------------------------------------------------------------------------------------

namespace {

constexpr const char* kTagNull = "tag:yaml.org,2002:null";
constexpr const char* kTagBool = "tag:yaml.org,2002:bool";
constexpr const char* kTagInt = "tag:yaml.org,2002:int";
constexpr const char* kTagFloat = "tag:yaml.org,2002:float";
constexpr const char* kTagStr = "tag:yaml.org,2002:str";
constexpr const char* kTagTimestamp = "tag:yaml.org,2002:timestamp";
constexpr const char* kTagMerge = "tag:yaml.org,2002:merge";
constexpr const char* kTagValue = "tag:yaml.org,2002:value";
constexpr const char* kTagSeq = "tag:yaml.org,2002:seq";
constexpr const char* kTagMap = "tag:yaml.org,2002:map";

// Far beyond any ft8ctrl.yaml, small enough that an alias bomb cannot exhaust memory.
constexpr long kMaxNodes = 250000;
constexpr int kMaxDepth = 400;

struct Node;
using NodeP = std::shared_ptr<Node>;

struct Node {
  enum Type { Scalar, Seq, Map } type = Scalar;
  std::string tag;
  std::string value;
  std::vector<NodeP> items;
  std::vector<std::pair<NodeP, NodeP>> pairs;
  bool complete = false;
};

struct ParseError {
  std::string message;
};

std::string full_tag_for_scalar(const yaml_event_t& ev) {
  const char* tag = reinterpret_cast<const char*>(ev.data.scalar.tag);
  std::string_view value(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
  // PyYAML resolves a scalar tagged with the bare "!" like a plain one, also when it is empty
  // (libyaml flags that case as neither plain nor quoted).
  if (ev.data.scalar.plain_implicit || (tag && std::strcmp(tag, "!") == 0)) {
    std::string_view kind = resolve_plain_scalar(value);
    return "tag:yaml.org,2002:" + std::string(kind);
  }
  if (!tag || std::strcmp(tag, "!") == 0) return kTagStr;
  return tag;
}

std::string position(const yaml_mark_t& mark) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

// PyYAML's own scanner is stricter than libyaml's in two places FT8Commander would trip over:
// a tab is only allowed inside quoted and block scalars and comments (elsewhere it "cannot start
// any token"), and a block scalar's indicators must be followed by a blank or a line break.
// Scans the tokens once and reports the first such spot; syntax errors are left to the parser.
std::optional<std::string> pyyaml_scanner_difference(std::string_view text) {
  std::u32string chars;
  if (!decode_utf8(text, chars)) return std::nullopt;
  if (chars.find(U'\t') == std::u32string::npos && chars.find(U'|') == std::u32string::npos &&
      chars.find(U'>') == std::u32string::npos)
    return std::nullopt;
  struct Parser {
    yaml_parser_t p;
    Parser() { yaml_parser_initialize(&p); }
    ~Parser() { yaml_parser_delete(&p); }
  } parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_parser_set_encoding(&parser.p, YAML_UTF8_ENCODING);
  auto where = [&](size_t index) {
    size_t line = 1, column = 1;
    for (size_t k = 0; k < index && k < chars.size(); ++k) {
      if (chars[k] == U'\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
  };
  auto tab_error = [&](size_t index) {
    return "found character '\\t' that cannot start any token at " + where(index);
  };
  size_t pos = 0;
  bool in_comment = false;
  int flow_depth = 0;
  while (true) {
    yaml_token_t token;
    if (!yaml_parser_scan(&parser.p, &token)) return std::nullopt;
    struct TokenGuard {
      yaml_token_t* t;
      ~TokenGuard() { yaml_token_delete(t); }
    } guard{&token};
    size_t start = std::min(token.start_mark.index, chars.size());
    size_t end = std::min(token.end_mark.index, chars.size());
    if (start >= pos) {
      for (size_t k = pos; k < start; ++k) {
        char32_t c = chars[k];
        if (c == U'#') in_comment = true;
        else if (c == U'\n' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029) in_comment = false;
        else if (c == U'\t' && !in_comment) return tab_error(k);
      }
      in_comment = false;
    }
    if (token.type == YAML_SCALAR_TOKEN) {
      auto style = token.data.scalar.style;
      if (style == YAML_PLAIN_SCALAR_STYLE) {
        for (size_t k = start; k < end; ++k)
          if (chars[k] == U'\t') return tab_error(k);
      } else if (style == YAML_LITERAL_SCALAR_STYLE || style == YAML_FOLDED_SCALAR_STYLE) {
        size_t k = start + 1;
        for (int n = 0; n < 2 && k < end && (chars[k] == U'+' || chars[k] == U'-' ||
                                             (chars[k] >= U'1' && chars[k] <= U'9'));
             ++n)
          ++k;
        if (k < chars.size() && chars[k] != U' ' && chars[k] != U'\n' && chars[k] != U'\r' &&
            chars[k] != 0x85 && chars[k] != 0x2028 && chars[k] != 0x2029)
          return "expected chomping or indentation indicators at " + where(k);
        while (k < chars.size() && chars[k] == U' ') ++k;
        if (k < chars.size() && chars[k] == U'\t') return tab_error(k);
      }
    }
    pos = std::max(pos, end);
    if (token.type == YAML_STREAM_END_TOKEN) break;
    // Deep flow nesting is for compose() to refuse; scanning on through it would take long.
    if (token.type == YAML_FLOW_SEQUENCE_START_TOKEN || token.type == YAML_FLOW_MAPPING_START_TOKEN) {
      if (++flow_depth > kMaxDepth) return std::nullopt;
    } else if (token.type == YAML_FLOW_SEQUENCE_END_TOKEN || token.type == YAML_FLOW_MAPPING_END_TOKEN) {
      --flow_depth;
    }
  }
  return std::nullopt;
}

NodeP compose(std::string_view text) {
  if (auto difference = pyyaml_scanner_difference(text)) throw ParseError{*difference};
  struct Parser {
    yaml_parser_t p;
    Parser() { yaml_parser_initialize(&p); }
    ~Parser() { yaml_parser_delete(&p); }
  } parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_parser_set_encoding(&parser.p, YAML_UTF8_ENCODING);

  struct Frame {
    NodeP node;
    NodeP pending_key;
  };
  std::vector<Frame> stack;
  std::unordered_map<std::string, NodeP> anchors;
  NodeP root;
  int documents = 0;
  bool done = false;

  auto attach = [&](const NodeP& n) {
    if (stack.empty()) {
      root = n;
      return;
    }
    Frame& f = stack.back();
    if (f.node->type == Node::Seq) {
      f.node->items.push_back(n);
    } else if (!f.pending_key) {
      f.pending_key = n;
    } else {
      f.node->pairs.emplace_back(std::move(f.pending_key), n);
      f.pending_key.reset();
    }
  };
  auto remember = [&](const yaml_char_t* anchor, const NodeP& n, const yaml_mark_t& mark) {
    if (!anchor) return;
    std::string name(reinterpret_cast<const char*>(anchor));
    if (!anchors.emplace(name, n).second)
      throw ParseError{"found duplicate anchor '" + name + "' at " + position(mark)};
  };

  while (!done) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser.p, &ev)) {
      std::string msg = parser.p.problem ? parser.p.problem : "YAML syntax error";
      if (parser.p.context) msg = std::string(parser.p.context) + ": " + msg;
      throw ParseError{msg + " at " + position(parser.p.problem_mark)};
    }
    struct EventGuard {
      yaml_event_t* e;
      ~EventGuard() { yaml_event_delete(e); }
    } guard{&ev};
    switch (ev.type) {
      case YAML_STREAM_END_EVENT: done = true; break;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1)
          throw ParseError{"expected a single document in the stream, but found another at " +
                           position(ev.start_mark)};
        anchors.clear();
        break;
      case YAML_ALIAS_EVENT: {
        std::string name(reinterpret_cast<const char*>(ev.data.alias.anchor));
        auto it = anchors.find(name);
        if (it == anchors.end())
          throw ParseError{"found undefined alias '" + name + "' at " + position(ev.start_mark)};
        if (!it->second->complete)
          throw ParseError{"found a recursive alias '" + name + "' at " + position(ev.start_mark)};
        attach(it->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        auto n = std::make_shared<Node>();
        n->type = Node::Scalar;
        n->value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        n->tag = full_tag_for_scalar(ev);
        n->complete = true;
        remember(ev.data.scalar.anchor, n, ev.start_mark);
        attach(n);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Refused here, while reading: libyaml's scanner spends time in proportion to the open
        // nesting on every token, so 80,000 "[" would take it tens of seconds to read through.
        if (stack.size() >= static_cast<std::size_t>(kMaxDepth))
          throw ParseError{"document nested too deeply (more than " + std::to_string(kMaxDepth) + " levels) at " +
                           position(ev.start_mark)};
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        auto n = std::make_shared<Node>();
        n->type = seq ? Node::Seq : Node::Map;
        const yaml_char_t* raw_tag = seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag;
        const char* tag = reinterpret_cast<const char*>(raw_tag);
        n->tag = (!tag || std::strcmp(tag, "!") == 0) ? (seq ? kTagSeq : kTagMap) : tag;
        remember(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor, n,
                 ev.start_mark);
        attach(n);
        stack.push_back({n, nullptr});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        stack.back().node->complete = true;
        stack.pop_back();
        break;
      default: break;
    }
  }
  return root;  // null when the stream holds no document
}

class Constructor {
 public:
  YamlValue construct(const NodeP& node, int depth) {
    if (++nodes_ > kMaxNodes)
      throw ParseError{"document too large after alias expansion (more than " +
                       std::to_string(kMaxNodes) + " nodes)"};
    if (depth > kMaxDepth) throw ParseError{"document nested too deeply"};
    const std::string& tag = node->tag;
    if (tag == kTagSeq) {
      if (node->type != Node::Seq) throw ParseError{"expected a sequence node for " + tag};
      YamlValue::List items;
      items.reserve(node->items.size());
      for (const NodeP& child : node->items) items.push_back(construct(child, depth + 1));
      return YamlValue(std::move(items));
    }
    if (tag == kTagMap) {
      if (node->type != Node::Map) throw ParseError{"expected a mapping node for " + tag};
      return construct_mapping(node, depth);
    }
    if (tag == kTagNull || tag == kTagBool || tag == kTagInt || tag == kTagFloat ||
        tag == kTagStr || tag == kTagTimestamp) {
      if (node->type != Node::Scalar) throw ParseError{"expected a scalar node for " + tag};
      const std::string& v = node->value;
      if (tag == kTagNull) return YamlValue();
      if (tag == kTagStr) return YamlValue(v);
      if (tag == kTagBool) {
        const std::string lower = platform::to_lower_ascii(v);
        if (lower == "yes" || lower == "true" || lower == "on") return YamlValue(true);
        if (lower == "no" || lower == "false" || lower == "off") return YamlValue(false);
        throw ParseError{"not a boolean: '" + v + "'"};
      }
      if (tag == kTagInt) {
        auto i = construct_int(v);
        if (!i) throw ParseError{"not an integer: '" + v + "'"};
        return *i;
      }
      if (tag == kTagFloat) {
        auto f = construct_float(v);
        if (!f) throw ParseError{"not a float: '" + v + "'"};
        return *f;
      }
      TimestampParts p;
      if (!parse_timestamp(v, p) || !valid_timestamp(p))
        throw ParseError{"not a valid date or time: '" + v + "'"};
      return YamlValue(v);  // dates are kept as their text
    }
    throw ParseError{"could not determine a constructor for the tag '" + tag + "'"};
  }

 private:
  // PyYAML's merge-key handling: '<<' entries are replaced by the merged mappings' entries,
  // placed before the mapping's own entries so that its own keys win.
  void flatten(const NodeP& node, int depth) {
    if (depth > kMaxDepth) throw ParseError{"merge keys nested too deeply"};
    std::vector<std::pair<NodeP, NodeP>> merge;
    size_t index = 0;
    while (index < node->pairs.size()) {
      auto [key, value] = node->pairs[index];
      if (key->tag == kTagMerge) {
        node->pairs.erase(node->pairs.begin() + static_cast<long>(index));
        if (value->type == Node::Map) {
          flatten(value, depth + 1);
          merge.insert(merge.end(), value->pairs.begin(), value->pairs.end());
        } else if (value->type == Node::Seq) {
          std::vector<std::vector<std::pair<NodeP, NodeP>>> submerge;
          for (const NodeP& sub : value->items) {
            if (sub->type != Node::Map)
              throw ParseError{"expected a mapping for merging"};
            flatten(sub, depth + 1);
            submerge.push_back(sub->pairs);
          }
          for (auto it = submerge.rbegin(); it != submerge.rend(); ++it)
            merge.insert(merge.end(), it->begin(), it->end());
        } else {
          throw ParseError{"expected a mapping or list of mappings for merging"};
        }
      } else {
        if (key->tag == kTagValue) key->tag = kTagStr;
        ++index;
      }
    }
    if (!merge.empty()) {
      merge.insert(merge.end(), node->pairs.begin(), node->pairs.end());
      node->pairs = std::move(merge);
    }
  }

  YamlValue construct_mapping(const NodeP& node, int depth) {
    flatten(node, depth);
    YamlValue::Map entries;
    std::unordered_map<std::string, size_t> text_keys;
    for (const auto& [key_node, value_node] : node->pairs) {
      YamlValue key = construct(key_node, depth + 1);
      if (!key.is_scalar()) throw ParseError{"found unhashable key in a mapping"};
      YamlValue value = construct(value_node, depth + 1);
      size_t found = entries.size();
      if (key.is_text()) {
        auto it = text_keys.find(key.as_text());
        if (it != text_keys.end()) found = it->second;
      } else {
        for (size_t k = 0; k < entries.size(); ++k)
          if (!entries[k].first.is_text() && same_key(entries[k].first, key)) {
            found = k;
            break;
          }
      }
      if (found < entries.size()) {
        entries[found].second = std::move(value);  // the last value wins, the first key stays
      } else {
        if (key.is_text()) text_keys.emplace(key.as_text(), entries.size());
        entries.emplace_back(std::move(key), std::move(value));
      }
    }
    return YamlValue::map(std::move(entries));
  }

  long nodes_ = 0;
};

}  // namespace

std::optional<YamlValue> parse_yaml(std::string_view text, std::string* error) {
  // A UTF-8 byte order mark (what Windows Notepad writes) starts the stream; PyYAML skips it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  try {
    NodeP root = compose(text);
    if (!root) return YamlValue();
    Constructor c;
    return c.construct(root, 0);
  } catch (const ParseError& e) {
    if (error) *error = e.message;
  } catch (const std::bad_alloc&) {
    if (error) *error = "out of memory while reading YAML";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Writer: a port of PyYAML's emitter for the events its safe representer produces
// ---------------------------------------------------------------------------------------------

namespace {

struct EmitError {
  std::string message;
};

bool is_break(char32_t c) { return c == U'\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool is_ws_or_nul(char32_t c) {
  return c == 0 || c == U' ' || c == U'\t' || c == U'\r' || is_break(c);
}
bool in(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

struct Analysis {
  bool empty = false;
  bool multiline = false;
  bool allow_flow_plain = true;
  bool allow_block_plain = true;
  bool allow_single_quoted = true;
  bool allow_double_quoted = true;
  bool allow_block = true;
};

Analysis analyze_scalar(const std::u32string& s) {
  Analysis a;
  if (s.empty()) {
    a.empty = true;
    a.allow_flow_plain = false;
    a.allow_block = false;
    return a;
  }
  bool block_indicators = false, flow_indicators = false, line_breaks = false,
       special_characters = false;
  bool leading_space = false, leading_break = false, trailing_space = false,
       trailing_break = false, break_space = false, space_break = false;
  if (s.rfind(U"---", 0) == 0 || s.rfind(U"...", 0) == 0) {
    block_indicators = true;
    flow_indicators = true;
  }
  bool preceded_by_whitespace = true;
  bool followed_by_whitespace = s.size() == 1 || is_ws_or_nul(s[1]);
  bool previous_space = false, previous_break = false;
  const size_t n = s.size();
  for (size_t index = 0; index < n; ++index) {
    char32_t ch = s[index];
    if (index == 0) {
      if (in(ch, U"#,[]{}&*!|>'\"%@`")) {
        flow_indicators = true;
        block_indicators = true;
      }
      if (ch == U'?' || ch == U':') {
        flow_indicators = true;
        if (followed_by_whitespace) block_indicators = true;
      }
      if (ch == U'-' && followed_by_whitespace) {
        flow_indicators = true;
        block_indicators = true;
      }
    } else {
      if (in(ch, U",?[]{}")) flow_indicators = true;
      if (ch == U':') {
        flow_indicators = true;
        if (followed_by_whitespace) block_indicators = true;
      }
      if (ch == U'#' && preceded_by_whitespace) {
        flow_indicators = true;
        block_indicators = true;
      }
    }
    if (is_break(ch)) line_breaks = true;
    if (!(ch == U'\n' || (ch >= 0x20 && ch <= 0x7E))) {
      bool unicode_ok = (ch == 0x85 || (ch >= 0xA0 && ch <= 0xD7FF) ||
                         (ch >= 0xE000 && ch <= 0xFFFD) || (ch >= 0x10000 && ch < 0x10FFFF)) &&
                        ch != 0xFEFF;
      // allow_unicode: printable characters stay as they are. NEL is the exception: PyYAML would
      // write it raw inside quotes and read it back as a folded blank, so it is escaped instead.
      if (!unicode_ok || ch == 0x85) special_characters = true;
    }
    if (ch == U' ') {
      if (index == 0) leading_space = true;
      if (index == n - 1) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (is_break(ch)) {
      if (index == 0) leading_break = true;
      if (index == n - 1) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = false;
      previous_break = false;
    }
    preceded_by_whitespace = is_ws_or_nul(ch);
    followed_by_whitespace = index + 2 >= n || is_ws_or_nul(s[index + 2]);
  }
  if (leading_space || leading_break || trailing_space || trailing_break)
    a.allow_flow_plain = a.allow_block_plain = false;
  if (trailing_space) a.allow_block = false;
  if (break_space) a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
  if (space_break || special_characters)
    a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = a.allow_block = false;
  if (line_breaks) a.allow_flow_plain = a.allow_block_plain = false;
  if (flow_indicators) a.allow_flow_plain = false;
  if (block_indicators) a.allow_block_plain = false;
  a.multiline = line_breaks;
  return a;
}

struct Scalar {
  std::u32string text;
  bool plain_implicit = true;  // the plain form reads back as the same type
  Analysis analysis;
};

class Emitter {
 public:
  static constexpr int kBestIndent = 2;
  static constexpr int kBestWidth = 80;

  std::string out;

  void document(const YamlValue& root) {
    // First document, implicit start (a tagged scalar never makes an "empty document").
    states_depth_ = 0;
    expect_node(root, true, false, false, false);
    write_indent();  // document end
    if (open_ended_) {
      write_indicator(U"...", true);
      write_indent();
    }
  }

  static Scalar make_scalar(const YamlValue& v) {
    Scalar s;
    std::string utf8;
    switch (v.kind()) {
      case YamlValue::Kind::Null: utf8 = "null"; break;
      case YamlValue::Kind::Bool: utf8 = v.as_bool() ? "true" : "false"; break;
      case YamlValue::Kind::Int: utf8 = v.is_big_int() ? v.as_text() : std::to_string(v.as_int()); break;
      case YamlValue::Kind::Float: {
        double d = v.as_float();
        if (std::isnan(d)) utf8 = ".nan";
        else if (std::isinf(d)) utf8 = d > 0 ? ".inf" : "-.inf";
        else {
          utf8 = python_float_repr(d);
          if (utf8.find('.') == std::string::npos && utf8.find('e') != std::string::npos)
            utf8.replace(utf8.find('e'), 1, ".0e");
        }
        break;
      }
      case YamlValue::Kind::Text:
        utf8 = v.as_text();
        s.plain_implicit = resolve_plain_scalar(utf8) == "str";
        break;
      default: break;
    }
    if (!decode_utf8(utf8, s.text)) throw EmitError{"text is not valid UTF-8"};
    s.analysis = analyze_scalar(s.text);
    return s;
  }

  // Style as choose_scalar_style picks it: 0 plain, '\'' single, '"' double.
  char choose_style(const Scalar& s) const {
    const Analysis& a = s.analysis;
    if (s.plain_implicit && !(simple_key_context_ && (a.empty || a.multiline)) &&
        ((flow_level_ && a.allow_flow_plain) || (!flow_level_ && a.allow_block_plain)))
      return 0;
    if (a.allow_single_quoted && !(simple_key_context_ && a.multiline)) return '\'';
    return '"';
  }

  void write_scalar_text(const Scalar& s, char style, bool split) {
    if (style == '"') write_double_quoted(s.text, split);
    else if (style == '\'') write_single_quoted(s.text, split);
    else write_plain(s.text, split);
  }

  // State used by the one-line writer.
  void set_value_context() {
    indent_ = 0;
    whitespace_ = false;
    indention_ = false;
    column_ = 1;
  }

 private:
  void expect_node(const YamlValue& v, bool root, bool sequence, bool mapping, bool simple_key) {
    root_context_ = root;
    (void)sequence;  // PyYAML tracks it, but nothing it writes depends on it
    mapping_context_ = mapping;
    simple_key_context_ = simple_key;
    if (++states_depth_ > 1000) throw EmitError{"document nested too deeply"};
    switch (v.kind()) {
      case YamlValue::Kind::List:
        if (flow_level_ || v.as_list().empty()) {
          write_indicator(U"[", true, true);
          write_indicator(U"]", false);
        } else {
          expect_block_sequence(v.as_list());
        }
        break;
      case YamlValue::Kind::Map:
        if (flow_level_ || v.as_map().empty()) {
          write_indicator(U"{", true, true);
          write_indicator(U"}", false);
        } else {
          expect_block_mapping(v.as_map());
        }
        break;
      default: {
        Scalar s = make_scalar(v);
        char style = choose_style(s);
        increase_indent(true, false);
        write_scalar_text(s, style, !simple_key_context_);
        pop_indent();
      }
    }
    --states_depth_;
  }

  void expect_block_sequence(const YamlValue::List& items) {
    bool indentless = mapping_context_ && !indention_;
    increase_indent(false, indentless);
    for (const YamlValue& item : items) {
      write_indent();
      write_indicator(U"-", true, false, true);
      expect_node(item, false, true, false, false);
    }
    pop_indent();
  }

  // The entries as a Python dict holds them: a repeated key keeps its first place and its last
  // value (our mapping can hold both, PyYAML's data cannot).
  static std::vector<std::pair<const YamlValue*, const YamlValue*>> dict_entries(
      const YamlValue::Map& entries) {
    std::vector<std::pair<const YamlValue*, const YamlValue*>> out;
    out.reserve(entries.size());
    std::unordered_map<std::string_view, size_t> text_keys;
    for (const auto& [key, value] : entries) {
      size_t found = out.size();
      if (key.is_text()) {
        auto it = text_keys.find(key.as_text());
        if (it != text_keys.end()) found = it->second;
      } else {
        for (size_t k = 0; k < out.size(); ++k)
          if (!out[k].first->is_text() && same_key(*out[k].first, key)) {
            found = k;
            break;
          }
      }
      if (found < out.size()) {
        out[found].second = &value;
      } else {
        if (key.is_text()) text_keys.emplace(key.as_text(), out.size());
        out.emplace_back(&key, &value);
      }
    }
    return out;
  }

  void expect_block_mapping(const YamlValue::Map& all_entries) {
    increase_indent(false, false);
    for (const auto& [key_ptr, value_ptr] : dict_entries(all_entries)) {
      const YamlValue& key = *key_ptr;
      const YamlValue& value = *value_ptr;
      if (!key.is_scalar()) throw EmitError{"a mapping key is a list or mapping"};
      write_indent();
      Scalar k = make_scalar(key);
      // PyYAML counts the key's tag ("!!str", ...) into its 128-character limit even though the
      // tag is never written.
      size_t tag_length = key.is_float() ? 7 : (key.is_bool() || key.is_null()) ? 6 : 5;
      bool simple =
          k.text.size() + tag_length < 128 && !k.analysis.empty && !k.analysis.multiline;
      if (simple) {
        expect_node(key, false, false, true, true);
        write_indicator(U":", false);
        expect_node(value, false, false, true, false);
      } else {
        write_indicator(U"?", true, false, true);
        expect_node(key, false, false, true, false);
        write_indent();
        write_indicator(U":", true, false, true);
        expect_node(value, false, false, true, false);
      }
    }
    pop_indent();
  }

  void increase_indent(bool flow, bool indentless) {
    indents_.push_back(indent_);
    if (indent_ < 0) indent_ = flow ? kBestIndent : 0;
    else if (!indentless) indent_ += kBestIndent;
  }
  void pop_indent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  void write(std::u32string_view data) {
    for (char32_t c : data) append_utf8(out, c);
  }

  void write_indicator(std::u32string_view indicator, bool need_whitespace, bool whitespace = false,
                       bool indention = false) {
    if (!(whitespace_ || !need_whitespace)) {
      write(U" ");
      ++column_;
    }
    write(indicator);
    whitespace_ = whitespace;
    indention_ = indention_ && indention;
    column_ += static_cast<int>(indicator.size());
    open_ended_ = false;
  }

 public:
  void write_indent() {
    int indent = indent_ < 0 ? 0 : indent_;
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) write_line_break();
    if (column_ < indent) {
      whitespace_ = true;
      out.append(static_cast<size_t>(indent - column_), ' ');
      column_ = indent;
    }
  }

  void write_line_break(char32_t br = 0) {
    whitespace_ = true;
    indention_ = true;
    column_ = 0;
    append_utf8(out, br ? br : U'\n');
  }

  // A run of line breaks inside a scalar: folding reads one break as a blank, so a run that starts
  // with '\n' gets one extra.
  void write_breaks(const std::u32string& text, size_t start, size_t end) {
    if (text[start] == U'\n') write_line_break();
    for (size_t k = start; k < end; ++k) {
      if (text[k] == U'\n') write_line_break();
      else write_line_break(text[k]);
    }
  }

  void write_single_quoted(const std::u32string& text, bool split) {
    write_indicator(U"'", true);
    bool spaces = false, breaks = false;
    size_t start = 0, end = 0;
    const size_t n = text.size();
    while (end <= n) {
      char32_t ch = end < n ? text[end] : 0;
      bool none = end >= n;
      if (spaces) {
        if (none || ch != U' ') {
          if (start + 1 == end && column_ > kBestWidth && split && start != 0 && end != n) {
            write_indent();
          } else {
            write(std::u32string_view(text).substr(start, end - start));
            column_ += static_cast<int>(end - start);
          }
          start = end;
        }
      } else if (breaks) {
        if (none || !is_break(ch)) {
          write_breaks(text, start, end);
          write_indent();
          start = end;
        }
      } else {
        if (none || ch == U' ' || is_break(ch) || ch == U'\'') {
          if (start < end) {
            write(std::u32string_view(text).substr(start, end - start));
            column_ += static_cast<int>(end - start);
            start = end;
          }
        }
      }
      if (!none && ch == U'\'') {
        write(U"''");
        column_ += 2;
        start = end + 1;
      }
      if (!none) {
        spaces = ch == U' ';
        breaks = is_break(ch);
      }
      ++end;
    }
    write_indicator(U"'", false);
  }

  static const char* escape_replacement(char32_t ch) {
    switch (ch) {
      case 0: return "0";
      case 0x07: return "a";
      case 0x08: return "b";
      case 0x09: return "t";
      case 0x0A: return "n";
      case 0x0B: return "v";
      case 0x0C: return "f";
      case 0x0D: return "r";
      case 0x1B: return "e";
      case U'"': return "\"";
      case U'\\': return "\\";
      case 0x85: return "N";
      case 0xA0: return "_";
      case 0x2028: return "L";
      case 0x2029: return "P";
      default: return nullptr;
    }
  }

  void write_double_quoted(const std::u32string& text, bool split) {
    write_indicator(U"\"", true);
    size_t start = 0, end = 0;
    const size_t n = text.size();
    while (end <= n) {
      bool none = end >= n;
      char32_t ch = none ? 0 : text[end];
      if (none || in(ch, U"\"\\\x85\u2028\u2029\uFEFF") ||
          !((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xD7FF) ||
            (ch >= 0xE000 && ch <= 0xFFFD))) {
        if (start < end) {
          write(std::u32string_view(text).substr(start, end - start));
          column_ += static_cast<int>(end - start);
          start = end;
        }
        if (!none) {
          std::string data = "\\";
          if (const char* r = escape_replacement(ch)) {
            data += r;
          } else {
            char buf[16];
            if (ch <= 0xFF) std::snprintf(buf, sizeof buf, "x%02X", static_cast<unsigned>(ch));
            else if (ch <= 0xFFFF) std::snprintf(buf, sizeof buf, "u%04X", static_cast<unsigned>(ch));
            else std::snprintf(buf, sizeof buf, "U%08X", static_cast<unsigned>(ch));
            data += buf;
          }
          out += data;
          column_ += static_cast<int>(data.size());
          start = end + 1;
        }
      }
      long span = static_cast<long>(end) - static_cast<long>(start);
      if (end > 0 && end + 1 < n && (ch == U' ' || start >= end) && column_ + span > kBestWidth &&
          split) {
        if (start < end) {
          write(std::u32string_view(text).substr(start, end - start));
          column_ += static_cast<int>(end - start);
          start = end;
        }
        out += "\\";
        ++column_;
        write_indent();
        whitespace_ = false;
        indention_ = false;
        if (text[start] == U' ') {
          out += "\\";
          ++column_;
        }
      }
      ++end;
    }
    write_indicator(U"\"", false);
  }

  void write_plain(const std::u32string& text, bool split) {
    if (root_context_) open_ended_ = true;
    if (text.empty()) return;
    if (!whitespace_) {
      write(U" ");
      ++column_;
    }
    whitespace_ = false;
    indention_ = false;
    bool spaces = false, breaks = false;
    size_t start = 0, end = 0;
    const size_t n = text.size();
    while (end <= n) {
      bool none = end >= n;
      char32_t ch = none ? 0 : text[end];
      if (spaces) {
        if (none || ch != U' ') {
          if (start + 1 == end && column_ > kBestWidth && split) {
            write_indent();
            whitespace_ = false;
            indention_ = false;
          } else {
            write(std::u32string_view(text).substr(start, end - start));
            column_ += static_cast<int>(end - start);
          }
          start = end;
        }
      } else if (breaks) {
        if (none || !is_break(ch)) {
          write_breaks(text, start, end);
          write_indent();
          whitespace_ = false;
          indention_ = false;
          start = end;
        }
      } else {
        if (none || ch == U' ' || is_break(ch)) {
          write(std::u32string_view(text).substr(start, end - start));
          column_ += static_cast<int>(end - start);
          start = end;
        }
      }
      if (!none) {
        spaces = ch == U' ';
        breaks = is_break(ch);
      }
      ++end;
    }
  }

 private:
  int indent_ = -1;  // None
  std::vector<int> indents_;
  int flow_level_ = 0;
  bool root_context_ = false;
  bool mapping_context_ = false;
  bool simple_key_context_ = false;
  int column_ = 0;
  bool whitespace_ = true;
  bool indention_ = true;
  bool open_ended_ = false;
  int states_depth_ = 0;
};

}  // namespace

std::optional<std::string> emit_yaml(const YamlValue& value, std::string* error) {
  try {
    Emitter e;
    e.document(value);
    return std::move(e.out);
  } catch (const EmitError& err) {
    if (error) *error = err.message;
  }
  return std::nullopt;
}

std::optional<std::string> yaml_inline_text(std::string_view text) {
  try {
    Scalar s = Emitter::make_scalar(YamlValue(text));
    Emitter e;
    e.set_value_context();
    char style = e.choose_style(s);
    if (style == '\'' && s.analysis.multiline) style = '"';
    e.write_scalar_text(s, style, false);
    std::string out = std::move(e.out);
    if (out.starts_with(' ')) out.erase(0, 1);  // the writer's separating blank
    return out;
  } catch (const EmitError&) {
    return std::nullopt;
  }
}

}  // namespace corvath::commander
