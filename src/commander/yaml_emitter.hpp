#pragma once
// Writing ft8ctrl.yaml: a port of PyYAML's emitter for the events its safe representer produces.

#include <optional>
#include <string>
#include <string_view>

#include "commander/yaml_doc.hpp"

namespace corvath::commander {

// Writes the value as safe_dump(..., default_flow_style=False, sort_keys=False,
// allow_unicode=True) does, with '\n' line breaks: block style, list items at their parent key's
// indentation, text quoted exactly where PyYAML quotes it, floats in Python's repr form, lines
// folded at 80 columns. Repeated keys are written as a Python dict would hold them (first place,
// last value). One deliberate difference: a text holding NEL (U+0085) is written double-quoted
// with "\N", because PyYAML writes NEL raw and then reads it back as a blank.
// nullopt when a text is not valid UTF-8, a mapping key is a list or mapping, or the value is
// nested more than 1000 deep.
std::optional<std::string> emit_yaml(const YamlValue& value, std::string* error = nullptr);

// One-line YAML form of a text, for writing a value into a line of an existing file: plain where
// safe_dump writes it plain, otherwise quoted; PyYAML reads it back as exactly this text.
// nullopt when the text is not valid UTF-8.
std::optional<std::string> yaml_inline_text(std::string_view text);

}  // namespace corvath::commander
