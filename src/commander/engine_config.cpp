#include "commander/engine_config.hpp"

#include <system_error>

#include "commander/user_data.hpp"
#include "platform/text.hpp"
#include "platform/user_paths.hpp"
#include "commander/yaml_parser.hpp"
#include "commander/yaml_emitter.hpp"

namespace corvath::commander {

namespace fs = std::filesystem;

namespace {

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

bool is_blacklist_placeholder(const YamlValue& v) {
  return v.is_text() && (v.as_text() == BLACKLIST_PLACEHOLDER_1 || v.as_text() == BLACKLIST_PLACEHOLDER_2);
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1f);
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Pieces of "POTA| SOTA||IOTA" at the bars, trimmed, empty ones left out.
YamlValue::List split_pattern(std::string_view pattern) {
  YamlValue::List pieces;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t bar = pattern.find('|', start);
    if (bar == std::string_view::npos) bar = pattern.size();
    std::string_view piece = strip(pattern.substr(start, bar - start));
    if (!piece.empty()) pieces.emplace_back(std::string(piece));
    start = bar + 1;
  }
  return pieces;
}

bool non_empty_list(const YamlValue* v) { return v && v->is_list() && !v->as_list().empty(); }
bool non_empty_text(const YamlValue* v) { return v && v->is_text() && !v->as_text().empty(); }

void mirror_list(YamlValue& cfg, std::string_view section, std::string_view legacy_key) {
  YamlValue* sec = cfg.find(section);
  if (!sec || !sec->is_map()) return;
  const YamlValue* list = sec->find("list");
  if (non_empty_list(list)) {
    YamlValue copy = *list;
    sec->set(legacy_key, std::move(copy));
    return;
  }
  const YamlValue* legacy = sec->find(legacy_key);
  if (!legacy) {
    sec->set("list", YamlValue::list());
  } else if (legacy->is_list()) {
    YamlValue copy = *legacy;
    sec->set("list", std::move(copy));
  }
}

void mirror_pattern(YamlValue& cfg, std::string_view section) {
  YamlValue* sec = cfg.find(section);
  if (!sec || !sec->is_map()) return;
  const YamlValue* regexp = sec->find("regexp");
  if (non_empty_text(regexp)) {
    YamlValue copy = *regexp;
    sec->set("pattern", std::move(copy));
  } else {
    const YamlValue* pattern = sec->find("pattern");
    if (!pattern) {
      sec->set("regexp", YamlValue(""));
    } else if (pattern->is_text()) {
      YamlValue copy = *pattern;
      sec->set("regexp", std::move(copy));
    }
  }
  if (!sec->find("regexp")) sec->set("regexp", YamlValue(""));
}

void mirror_extra(YamlValue& cfg) {
  YamlValue* sec = cfg.find("Extra");
  if (!sec || !sec->is_map()) return;
  const YamlValue* list = sec->find("list");
  if (non_empty_list(list)) {
    std::string joined;
    for (size_t k = 0; k < list->as_list().size(); ++k) {
      if (k) joined += "|";
      joined += text_form(list->as_list()[k]);
    }
    sec->set("pattern", YamlValue(std::move(joined)));
    return;
  }
  const YamlValue* pattern = sec->find("pattern");
  if (non_empty_text(pattern)) {
    YamlValue::List pieces = split_pattern(pattern->as_text());
    sec->set("list", YamlValue::list(std::move(pieces)));
  }
}

// Lines as Python's text mode reads them: "\r\n", "\r" and "\n" all end a line. Each entry is
// the line's text and whether it had a line break.
std::vector<std::pair<std::string, bool>> split_lines(std::string_view text) {
  std::vector<std::pair<std::string, bool>> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.emplace_back(std::string(text.substr(start, i - start)), true);
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.emplace_back(std::string(text.substr(start)), false);
  return lines;
}

std::string leading_blanks(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && is_blank(line[n])) ++n;
  return std::string(line.substr(0, n));
}

bool starts_with_key(std::string_view line, std::string_view key) {
  return strip(line).substr(0, key.size()) == key;
}

std::optional<std::vector<std::pair<std::string, bool>>> read_lines(const fs::path& file, std::string* error) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    set_error(error, "cannot read " + platform::path_to_utf8(file) + ": no such file");
    return std::nullopt;
  }
  std::string why;
  auto bytes = platform::read_file_bytes(file, &why);
  if (!bytes) {
    set_error(error, "cannot read " + platform::path_to_utf8(file) + ": " + why);
    return std::nullopt;
  }
  if (!platform::is_valid_utf8(*bytes)) {
    set_error(error, "cannot edit " + platform::path_to_utf8(file) + ": it is not UTF-8 text");
    return std::nullopt;
  }
  return split_lines(*bytes);
}

bool write_lines(const fs::path& file, const std::vector<std::pair<std::string, bool>>& lines, std::string* error) {
  std::string out;
  const std::string_view br = platform_line_break();
  for (const auto& [text, has_break] : lines) {
    out += text;
    if (has_break) out += br;
  }
  std::string why;
  if (platform::write_file_atomically(file, out, &why)) return true;
  set_error(error, "cannot write " + platform::path_to_utf8(file) + ": " + why);
  return false;
}

}  // namespace

YamlValue load_ft8_config(const fs::path& file, std::string* error) {
  std::string reason;
  auto bytes = platform::read_file_bytes(file, &reason);
  if (!bytes) {
    set_error(error, "cannot read " + platform::path_to_utf8(file) + ": " + reason);
    return YamlValue::map();
  }
  std::string why;
  auto doc = parse_yaml(*bytes, &why);
  if (!doc) {
    set_error(error, platform::path_to_utf8(file) + ": " + why);
    return YamlValue::map();
  }
  if (doc->is_null()) return YamlValue::map();
  return std::move(*doc);
}

YamlValue load_ft8_config() { return load_ft8_config(app_paths().FT8_CONFIG); }

void _normalize_selector_keys(YamlValue& cfg) {
  if (!cfg.is_map()) return;
  mirror_list(cfg, "Country", "countries");
  mirror_list(cfg, "Continent", "continents");
  mirror_list(cfg, "CQZone", "zones");
  mirror_list(cfg, "ITUZone", "zones");
  mirror_pattern(cfg, "CallSign");
  mirror_pattern(cfg, "Grid");
  mirror_extra(cfg);
  YamlValue* ft = cfg.find("ft8ctrl");
  if (ft && ft->is_map()) {
    if (!ft->contains("tx_power")) ft->set("tx_power", YamlValue(30));
    if (!ft->contains("tx_retries")) ft->set("tx_retries", YamlValue(5));
  }
}

std::optional<std::string> ft8_config_unreadable(const fs::path& file) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(file, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return std::nullopt;
    return "cannot read " + platform::path_to_utf8(file) + ": " + ec.message();
  }
  std::string reason;
  auto bytes = platform::read_file_bytes(file, &reason);
  if (!bytes) return "cannot read " + platform::path_to_utf8(file) + ": " + reason;
  std::string why;
  auto doc = parse_yaml(*bytes, &why);
  if (!doc) return platform::path_to_utf8(file) + ": " + why;
  if (!doc->is_null() && !doc->is_map())
    return platform::path_to_utf8(file) + ": the document is not a mapping of sections";
  return std::nullopt;
}

std::optional<std::string> ft8_config_unreadable() { return ft8_config_unreadable(app_paths().FT8_CONFIG); }

std::optional<fs::path> keep_ft8_config_aside(const fs::path& file, std::string* error) {
  return platform::keep_aside_as_broken(file, error);
}

std::optional<fs::path> keep_ft8_config_aside(std::string* error) {
  return keep_ft8_config_aside(app_paths().FT8_CONFIG, error);
}

bool save_ft8_config(const fs::path& file, YamlValue& cfg, std::string* error) {
  if (!cfg.is_map()) {
    set_error(error, "the configuration is not a mapping");
    return false;
  }
  if (auto unreadable = ft8_config_unreadable(file)) {
    set_error(error, *unreadable + " (the file was left as it is)");
    return false;
  }
  // BlackList: its callsigns, then the two placeholders exactly once.
  YamlValue::List entries;
  if (const YamlValue* bl = cfg.find("BlackList")) {
    if (bl->is_list()) {
      for (const auto& e : bl->as_list())
        if (!is_blacklist_placeholder(e)) entries.push_back(e);
    } else if (bl->is_map()) {
      for (const auto& [k, v] : bl->as_map())
        if (!is_blacklist_placeholder(k)) entries.push_back(k);
    } else if (!bl->is_null() && !(bl->is_text() && bl->as_text().empty())) {
      if (!is_blacklist_placeholder(*bl)) entries.push_back(*bl);  // one callsign as text
    }
  }
  entries.emplace_back(BLACKLIST_PLACEHOLDER_1);
  entries.emplace_back(BLACKLIST_PLACEHOLDER_2);
  cfg.set("BlackList", YamlValue::list(std::move(entries)));

  _normalize_selector_keys(cfg);

  std::string why;
  auto text = emit_yaml(cfg, &why);
  if (!text) {
    set_error(error, "cannot write the configuration as YAML: " + why);
    return false;
  }
  std::string_view br = platform_line_break();
  if (br != "\n") {
    std::string converted;
    converted.reserve(text->size() + text->size() / 16);
    for (char c : *text) {
      if (c == '\n') converted += br;
      else converted.push_back(c);
    }
    *text = std::move(converted);
  }
  why.clear();
  if (platform::write_file_atomically(file, *text, &why)) return true;
  set_error(error, "cannot write " + platform::path_to_utf8(file) + ": " + why);
  return false;
}

bool save_ft8_config(YamlValue& cfg, std::string* error) { return save_ft8_config(app_paths().FT8_CONFIG, cfg, error); }

YamlValue load_ft8_config_at_startup(const fs::path& file, bool* saved, std::string* error) {
  if (saved) *saved = false;
  YamlValue cfg = load_ft8_config(file, error);
  bool empty = cfg.is_map() ? cfg.as_map().empty() : cfg.is_null();
  if (empty) return cfg;  // a missing or broken file is never overwritten here
  auto before = emit_yaml(cfg);
  _normalize_selector_keys(cfg);
  auto after = emit_yaml(cfg);
  if (before && after && *before == *after) return cfg;
  if (!save_ft8_config(file, cfg, error)) return cfg;
  if (saved) *saved = true;
  return load_ft8_config(file, error);
}

YamlValue load_ft8_config_at_startup(bool* saved, std::string* error) {
  return load_ft8_config_at_startup(app_paths().FT8_CONFIG, saved, error);
}

bool ensure_ft8_port(const fs::path& file, int desired_port, std::string* error) {
  auto lines = read_lines(file, error);
  if (!lines) return false;
  bool matched = false;
  for (auto& [text, has_break] : *lines) {
    if (!starts_with_key(text, "wsjt_port:")) continue;
    text = leading_blanks(text) + "wsjt_port: " + std::to_string(desired_port);
    has_break = true;
    matched = true;
  }
  if (!matched) {
    set_error(error, platform::path_to_utf8(file) + " has no wsjt_port line");
    return false;
  }
  return write_lines(file, *lines, error);
}

bool ensure_ft8_port(int desired_port, std::string* error) {
  return ensure_ft8_port(app_paths().FT8_CONFIG, desired_port, error);
}

bool update_ft8_identity(const fs::path& file, std::string_view my_call, std::string_view my_grid,
                         std::string* error) {
  // The values come from the engine's UDP datagrams: write them so YAML reads back exactly
  // this text and nothing else (a line break or "#" must not add keys or cut the value).
  auto inline_value = [](std::string_view v) -> std::optional<std::string> {
    if (v.empty()) return std::string();
    return yaml_inline_text(v);
  };
  auto call = inline_value(my_call);
  auto grid = inline_value(my_grid);
  if (!call || !grid) {
    set_error(error, "the callsign or grid is not valid text");
    return false;
  }
  auto lines = read_lines(file, error);
  if (!lines) return false;
  bool found_call = false, found_grid = false;
  for (auto& [text, has_break] : *lines) {
    if (starts_with_key(text, "my_call:")) {
      text = leading_blanks(text) + "my_call: " + *call;
      has_break = true;
      found_call = true;
    } else if (starts_with_key(text, "my_grid:")) {
      text = leading_blanks(text) + "my_grid: " + *grid;
      has_break = true;
      found_grid = true;
    }
  }
  if (!found_call || !found_grid) {
    set_error(error, platform::path_to_utf8(file) + " has no my_call or my_grid line");
    return false;
  }
  return write_lines(file, *lines, error);
}

bool update_ft8_identity(std::string_view my_call, std::string_view my_grid, std::string* error) {
  return update_ft8_identity(app_paths().FT8_CONFIG, my_call, my_grid, error);
}

std::pair<std::string, std::string> get_my_call_grid(const YamlValue& cfg) {
  const YamlValue* ft = cfg.find("ft8ctrl");
  if (!ft || !ft->is_map()) return {"", ""};
  const YamlValue* call = ft->find("my_call");
  const YamlValue* grid = ft->find("my_grid");
  return {call ? text_form(*call) : "", grid ? text_form(*grid) : ""};
}

std::vector<std::string> get_blacklist(const YamlValue& cfg) {
  std::vector<std::string> out;
  const YamlValue* bl = cfg.find("BlackList");
  if (!bl || !bl->is_list()) return out;
  for (const auto& e : bl->as_list())
    if (!is_blacklist_placeholder(e)) out.push_back(text_form(e));
  return out;
}

void set_blacklist(YamlValue& cfg, const std::vector<std::string>& blacklist) {
  YamlValue::List entries;
  for (const auto& call : blacklist) entries.emplace_back(call);
  cfg.set("BlackList", YamlValue::list(std::move(entries)));
}

}  // namespace corvath::commander
