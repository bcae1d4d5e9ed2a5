#pragma once
// A small YAML document model for ft8ctrl.yaml, typed the way FT8Commander's own reader
// (PyYAML's safe_load) types it, and written back byte for byte as PyYAML's
//   safe_dump(data, default_flow_style=False, sort_keys=False, allow_unicode=True)
// writes the same data, so a value means the same thing to FT8Commander as it means to us.
// Reading is in yaml_parser.hpp, writing in yaml_emitter.hpp, the typing of plain scalars in
// yaml_resolver.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvath::commander {

class YamlValue {
 public:
  enum class Kind { Null, Bool, Int, Float, Text, List, Map };
  using List = std::vector<YamlValue>;
  using Entry = std::pair<YamlValue, YamlValue>;
  using Map = std::vector<Entry>;  // in document order

  YamlValue() = default;  // null
  YamlValue(std::nullptr_t) {}
  YamlValue(bool b) : kind_(Kind::Bool), bool_(b) {}
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                             !std::is_same_v<I, char>,
                                         int> = 0>
  YamlValue(I i) : kind_(Kind::Int), int_(static_cast<std::int64_t>(i)) {}
  YamlValue(double d) : kind_(Kind::Float), float_(d) {}
  YamlValue(std::string s) : kind_(Kind::Text), text_(std::move(s)) {}
  YamlValue(std::string_view s) : kind_(Kind::Text), text_(s) {}
  YamlValue(const char* s) : kind_(Kind::Text), text_(s) {}
  YamlValue(List l) : kind_(Kind::List), list_(std::move(l)) {}

  static YamlValue list(List items = {}) { return YamlValue(std::move(items)); }
  static YamlValue map(Map entries = {});
  // A whole number too large for 64 bits, kept as its decimal digits (with an optional '-').
  static YamlValue big_int(std::string digits);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_int() const { return kind_ == Kind::Int; }
  bool is_big_int() const { return kind_ == Kind::Int && !text_.empty(); }
  bool is_float() const { return kind_ == Kind::Float; }
  bool is_text() const { return kind_ == Kind::Text; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_map() const { return kind_ == Kind::Map; }
  bool is_scalar() const { return kind_ != Kind::List && kind_ != Kind::Map; }

  bool as_bool() const { return bool_; }
  std::int64_t as_int() const { return int_; }  // meaningless for a big int
  double as_float() const { return float_; }
  const std::string& as_text() const { return text_; }  // Text, or a big int's digits
  List& as_list() { return list_; }
  const List& as_list() const { return list_; }
  Map& as_map() { return map_; }
  const Map& as_map() const { return map_; }

  // Mapping helpers; keys are compared as text keys (other key kinds never match).
  YamlValue* find(std::string_view key);
  const YamlValue* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value in place (keeping the key's position) or appends the key.
  YamlValue& set(std::string_view key, YamlValue value);
  bool erase(std::string_view key);

  // Same kind and same content (NaN equals NaN; 1 and 1.0 differ).
  friend bool operator==(const YamlValue& a, const YamlValue& b);
  friend bool operator!=(const YamlValue& a, const YamlValue& b) { return !(a == b); }

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::int64_t int_ = 0;
  double float_ = 0.0;
  std::string text_;
  List list_;
  Map map_;
};

// Python's repr of a float, as PyYAML's representer starts from (1.0, 1e+16, inf, nan).
std::string python_float_repr(double d);

// Python's str() of a value, with null as empty text (the form the accessors show).
std::string text_form(const YamlValue& v);

// Python-style dict key equality: 1, 1.0 and true are the same key.
bool same_key(const YamlValue& a, const YamlValue& b);

}  // namespace corvath::commander
