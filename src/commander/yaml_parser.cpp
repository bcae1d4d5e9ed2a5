#include "commander/yaml_parser.hpp"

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

#include "commander/yaml_resolver.hpp"
#include "platform/text.hpp"

namespace corvath::commander {

using platform::decode_utf8;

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

}  // namespace corvath::commander
