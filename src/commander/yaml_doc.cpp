#include "commander/yaml_doc.hpp"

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

}  // namespace corvath::commander
