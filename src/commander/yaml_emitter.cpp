#include "commander/yaml_emitter.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "commander/yaml_resolver.hpp"
#include "platform/text.hpp"

namespace corvath::commander {

using platform::append_utf8;
using platform::decode_utf8;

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
    std::string& out = e.out;
    if (out.starts_with(' ')) out.erase(0, 1);  // the writer's separating blank
    return std::move(out);
  } catch (const EmitError&) {
    return std::nullopt;
  }
}

}  // namespace corvath::commander
