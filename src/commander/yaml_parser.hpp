#pragma once
// Reading ft8ctrl.yaml: libyaml's parser events composed into nodes and constructed into values
// the way PyYAML's safe_load constructs them.

#include <optional>
#include <string>
#include <string_view>

#include "commander/yaml_doc.hpp"

namespace corvath::commander {

// Reads one YAML document. Plain scalars are typed as PyYAML's safe_load types them; a date or
// timestamp stays text. Repeated keys keep the first key's place and the last value; merge keys
// (<<) are applied; aliases are expanded into copies. An empty document is null. Whatever
// safe_load refuses (syntax errors, tabs where PyYAML's scanner refuses them, unknown or python/
// tags, impossible dates, several documents, duplicate anchors) - and what this model cannot hold
// (recursive aliases, !!set, !!omap, !!pairs, !!binary, more than 250000 nodes after alias
// expansion, nesting deeper than 400) - gives nullopt, with the reason in *error when given.
std::optional<YamlValue> parse_yaml(std::string_view text, std::string* error = nullptr);

}  // namespace corvath::commander
