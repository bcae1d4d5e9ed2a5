#include "commander/targeting.hpp"

#include <cmath>
#include <limits>

namespace corvath::commander {

namespace {

const YamlValue kEmptyMap = YamlValue::map();

// A section for reading: absent or not a mapping reads as an empty mapping.
const YamlValue& section(const YamlValue& cfg, std::string_view name) {
  const YamlValue* sec = cfg.find(name);
  return sec && sec->is_map() ? *sec : kEmptyMap;
}

int whole_or(const YamlValue* v, int default_value) {
  if (!v) return default_value;
  return to_whole_number(*v).value_or(default_value);
}

bool is_py_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= 0x1c && c <= 0x1f);
}

std::optional<int> whole_from_text(std::string_view s) {
  while (!s.empty() && is_py_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_py_blank(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long value = 0;
  bool previous_digit = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // Python allows single underscores between digits only.
      if (!previous_digit || i + 1 >= s.size() || s[i + 1] < '0' || s[i + 1] > '9') return std::nullopt;
      previous_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return std::nullopt;
    previous_digit = true;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(value);
}

YamlValue texts_to_list(const std::vector<std::string>& items) {
  YamlValue::List list;
  for (const auto& s : items) list.emplace_back(s);
  return YamlValue::list(std::move(list));
}

YamlValue ints_to_list(const std::vector<int>& items) {
  YamlValue::List list;
  for (int z : items) list.emplace_back(z);
  return YamlValue::list(std::move(list));
}

std::optional<std::vector<int>> texts_to_ints(const std::vector<std::string>& items) {
  std::vector<int> out;
  for (const auto& s : items) {
    auto n = whole_from_text(s);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

void set_both(YamlValue& cfg, std::string_view sec_name, std::string_view key1,
              std::string_view key2, const YamlValue& value) {
  YamlValue& sec = get_selector_config(cfg, sec_name);
  sec.set(key1, value);  // each key gets its own copy
  sec.set(key2, value);
}

std::string pattern_of(const YamlValue& cfg, std::string_view sec_name) {
  const YamlValue& sec = section(cfg, sec_name);
  if (const YamlValue* r = sec.find("regexp"); r && !r->is_null()) {
    std::string t = text_form(*r);
    if (!t.empty()) return t;
  }
  if (const YamlValue* p = sec.find("pattern"); p && !p->is_null()) return text_form(*p);
  return "";
}

std::string trim(std::string_view s) {
  while (!s.empty() && is_py_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_py_blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<int> to_whole_number(const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::Bool: return v.as_bool() ? 1 : 0;
    case YamlValue::Kind::Int:
      if (v.is_big_int() || v.as_int() < std::numeric_limits<int>::min() ||
          v.as_int() > std::numeric_limits<int>::max())
        return std::nullopt;
      return static_cast<int>(v.as_int());
    case YamlValue::Kind::Float: {
      double d = v.as_float();
      if (!std::isfinite(d)) return std::nullopt;
      d = std::trunc(d);
      if (d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max())
        return std::nullopt;
      return static_cast<int>(d);
    }
    case YamlValue::Kind::Text: return whole_from_text(v.as_text());
    default: return std::nullopt;
  }
}

bool to_boolean(const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::Null: return false;
    case YamlValue::Kind::Bool: return v.as_bool();
    case YamlValue::Kind::Int: return v.is_big_int() || v.as_int() != 0;
    case YamlValue::Kind::Float: return v.as_float() != 0.0;  // NaN reads true, as in Python
    case YamlValue::Kind::Text: return !v.as_text().empty();
    case YamlValue::Kind::List: return !v.as_list().empty();
    case YamlValue::Kind::Map: return !v.as_map().empty();
  }
  return false;
}

YamlValue& _get_ft8ctrl_section(YamlValue& cfg) { return get_selector_config(cfg, "ft8ctrl"); }

YamlValue& get_selector_config(YamlValue& cfg, std::string_view selector_name) {
  if (!cfg.is_map()) cfg = YamlValue::map();
  YamlValue* sec = cfg.find(selector_name);
  if (sec && sec->is_map()) return *sec;
  return cfg.set(selector_name, YamlValue::map());
}

ActiveSelector get_active_selector(const YamlValue& cfg) {
  const SelectorMode& first = SELECTOR_MODES[0];
  const YamlValue* chosen = section(cfg, "ft8ctrl").find("call_selector");
  if (!chosen || !chosen->is_list() || chosen->as_list().empty())
    return {std::string(first.label), std::string(first.selector), first.reverse};
  std::string selector = text_form(chosen->as_list().front());
  const YamlValue* rev = section(cfg, selector).find("reverse");
  bool reverse = rev && to_boolean(*rev);
  for (const auto& mode : SELECTOR_MODES)
    if (mode.selector == selector && mode.reverse == reverse)
      return {std::string(mode.label), selector, reverse};
  return {std::string(first.label), selector, reverse};
}

bool set_active_selector(YamlValue& cfg, std::string_view mode_label) {
  for (const auto& mode : SELECTOR_MODES) {
    if (mode.label != mode_label) continue;
    _get_ft8ctrl_section(cfg).set("call_selector", YamlValue::list({YamlValue(mode.selector)}));
    YamlValue& sec = get_selector_config(cfg, mode.selector);
    if (mode.reverse) sec.set("reverse", YamlValue(true));
    else sec.erase("reverse");
    return true;
  }
  return false;
}

int get_min_snr(const YamlValue& cfg, int default_value) {
  return whole_or(section(cfg, get_active_selector(cfg).selector).find("min_snr"), default_value);
}
void set_min_snr(YamlValue& cfg, int snr) {
  std::string sel = get_active_selector(cfg).selector;
  get_selector_config(cfg, sel).set("min_snr", YamlValue(snr));
}
int get_max_snr(const YamlValue& cfg, int default_value) {
  return whole_or(section(cfg, get_active_selector(cfg).selector).find("max_snr"), default_value);
}
void set_max_snr(YamlValue& cfg, int snr) {
  std::string sel = get_active_selector(cfg).selector;
  get_selector_config(cfg, sel).set("max_snr", YamlValue(snr));
}
bool get_lotw_only(const YamlValue& cfg) {
  const YamlValue* v = section(cfg, get_active_selector(cfg).selector).find("lotw_users_only");
  return v && to_boolean(*v);
}
void set_lotw_only(YamlValue& cfg, bool enabled) {
  std::string sel = get_active_selector(cfg).selector;
  get_selector_config(cfg, sel).set("lotw_users_only", YamlValue(enabled));
}

YamlValue::List _get_selector_list(const YamlValue& cfg, std::string_view sec_name,
                                   std::string_view legacy_key) {
  const YamlValue& sec = section(cfg, sec_name);
  const YamlValue* list = sec.find("list");
  if (list && list->is_list() && !list->as_list().empty()) return list->as_list();
  const YamlValue* legacy = sec.find(legacy_key);
  if (legacy && legacy->is_list()) return legacy->as_list();
  return {};
}

YamlValue::List get_country_list(const YamlValue& cfg) {
  return _get_selector_list(cfg, "Country", "countries");
}
void set_country_list(YamlValue& cfg, const std::vector<std::string>& countries) {
  set_both(cfg, "Country", "list", "countries", texts_to_list(countries));
}
YamlValue::List get_continent_list(const YamlValue& cfg) {
  return _get_selector_list(cfg, "Continent", "continents");
}
void set_continent_list(YamlValue& cfg, const std::vector<std::string>& continents) {
  set_both(cfg, "Continent", "list", "continents", texts_to_list(continents));
}
YamlValue::List get_cqzone_list(const YamlValue& cfg) { return _get_selector_list(cfg, "CQZone", "zones"); }
void set_cqzone_list(YamlValue& cfg, const std::vector<int>& zones) {
  set_both(cfg, "CQZone", "list", "zones", ints_to_list(zones));
}
bool set_cqzone_list(YamlValue& cfg, const std::vector<std::string>& zones) {
  auto numbers = texts_to_ints(zones);
  if (!numbers) return false;
  set_cqzone_list(cfg, *numbers);
  return true;
}
YamlValue::List get_ituzone_list(const YamlValue& cfg) { return _get_selector_list(cfg, "ITUZone", "zones"); }
void set_ituzone_list(YamlValue& cfg, const std::vector<int>& zones) {
  set_both(cfg, "ITUZone", "list", "zones", ints_to_list(zones));
}
bool set_ituzone_list(YamlValue& cfg, const std::vector<std::string>& zones) {
  auto numbers = texts_to_ints(zones);
  if (!numbers) return false;
  set_ituzone_list(cfg, *numbers);
  return true;
}

std::string get_callsign_pattern(const YamlValue& cfg) { return pattern_of(cfg, "CallSign"); }
void set_callsign_pattern(YamlValue& cfg, std::string_view pattern) {
  set_both(cfg, "CallSign", "regexp", "pattern", YamlValue(pattern));
}
std::string get_grid_pattern(const YamlValue& cfg) { return pattern_of(cfg, "Grid"); }
void set_grid_pattern(YamlValue& cfg, std::string_view pattern) {
  set_both(cfg, "Grid", "regexp", "pattern", YamlValue(pattern));
}

std::string get_extra_pattern(const YamlValue& cfg, std::string_view default_value) {
  const YamlValue& sec = section(cfg, "Extra");
  const YamlValue* list = sec.find("list");
  if (list && list->is_list() && !list->as_list().empty()) {
    std::string joined;
    for (size_t k = 0; k < list->as_list().size(); ++k) {
      if (k) joined += "|";
      joined += text_form(list->as_list()[k]);
    }
    return joined;
  }
  const YamlValue* pattern = sec.find("pattern");
  if (pattern && !pattern->is_null()) return text_form(*pattern);
  return std::string(default_value);
}

void set_extra_pattern(YamlValue& cfg, std::string_view pattern) {
  YamlValue::List pieces;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t bar = pattern.find('|', start);
    if (bar == std::string_view::npos) bar = pattern.size();
    std::string piece = trim(pattern.substr(start, bar - start));
    if (!piece.empty()) pieces.emplace_back(std::move(piece));
    start = bar + 1;
  }
  YamlValue& sec = get_selector_config(cfg, "Extra");
  sec.set("pattern", YamlValue(pattern));
  sec.set("list", YamlValue::list(std::move(pieces)));
}

int get_dxcc_worked_count(const YamlValue& cfg, int default_value) {
  return whole_or(section(cfg, "DXCC100").find("worked_count"), default_value);
}
void set_dxcc_worked_count(YamlValue& cfg, int n) {
  get_selector_config(cfg, "DXCC100").set("worked_count", YamlValue(n));
}

int get_tx_power(const YamlValue& cfg, int default_value) {
  return whole_or(section(cfg, "ft8ctrl").find("tx_power"), default_value);
}
void set_tx_power(YamlValue& cfg, int watts) { _get_ft8ctrl_section(cfg).set("tx_power", YamlValue(watts)); }
int get_tx_retries(const YamlValue& cfg, int default_value) {
  return whole_or(section(cfg, "ft8ctrl").find("tx_retries"), default_value);
}
void set_tx_retries(YamlValue& cfg, int n) { _get_ft8ctrl_section(cfg).set("tx_retries", YamlValue(n)); }
int get_retry_time(const YamlValue& cfg, int default_value) {
  return whole_or(section(cfg, "ft8ctrl").find("retry_time"), default_value);
}
void set_retry_time(YamlValue& cfg, int minutes) {
  _get_ft8ctrl_section(cfg).set("retry_time", YamlValue(minutes));
}
bool get_follow_frequency(const YamlValue& cfg) {
  const YamlValue* v = section(cfg, "ft8ctrl").find("follow_frequency");
  return v && to_boolean(*v);
}
void set_follow_frequency(YamlValue& cfg, bool enabled) {
  _get_ft8ctrl_section(cfg).set("follow_frequency", YamlValue(enabled));
}

}  // namespace corvath::commander
