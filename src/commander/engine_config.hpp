#pragma once
// FT8Commander's configuration file ft8ctrl.yaml: loading, the full save that writes the whole
// mapping back (with the BlackList placeholders FT8Commander needs and the older selector keys
// kept in step), and the two line edits (port, operator identity) that leave the rest of the file
// - comments included - as it is.
//
// Every function takes the file explicitly; the overloads without a path use the working copy's
// ft8ctrl.yaml of this process (app_paths().FT8_CONFIG).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commander/yaml_doc.hpp"

namespace corvath::commander {

// FT8Commander refuses a BlackList with fewer than two entries; these never match a station.
inline constexpr const char* BLACKLIST_PLACEHOLDER_1 = "XX0XXX";
inline constexpr const char* BLACKLIST_PLACEHOLDER_2 = "YY0YYY";

// The parsed file, in file order. A missing, unreadable or broken file (or an empty document)
// gives an empty mapping and `error` (when given) says why; the file itself is never touched.
// A document whose top level is not a mapping is returned as it is.
YamlValue load_ft8_config(const std::filesystem::path& file, std::string* error = nullptr);
YamlValue load_ft8_config();

// Adds the placeholders to BlackList, mirrors the selector keys, then replaces the file
// atomically with the whole configuration as YAML (platform line breaks). False on any failure,
// with the previous file left whole. A configuration whose top level is not a mapping is refused.
// A file that is there but cannot be read (see ft8_config_unreadable) is never replaced: what the
// operator had in it would be lost, since the configuration could not have been read from it.
// Keep it aside first (keep_ft8_config_aside) to start afresh.
bool save_ft8_config(const std::filesystem::path& file, YamlValue& cfg, std::string* error = nullptr);
bool save_ft8_config(YamlValue& cfg, std::string* error = nullptr);

// Why the file as it is on disk cannot be read into a configuration: it is there but cannot be
// opened or read, is not a regular file, is not valid YAML, or its top level is not a mapping.
// Nothing when it is missing (nothing to lose), empty, or reads as a mapping.
std::optional<std::string> ft8_config_unreadable(const std::filesystem::path& file);
std::optional<std::string> ft8_config_unreadable();

// Renames the file to "ft8ctrl.yaml.broken" (".broken.2", ... when older ones are there) so that a
// new file can be written without losing the old one. The new path, or nothing with `error` set.
std::optional<std::filesystem::path> keep_ft8_config_aside(const std::filesystem::path& file,
                                                           std::string* error = nullptr);
std::optional<std::filesystem::path> keep_ft8_config_aside(std::string* error = nullptr);

// Keeps the engine keys (list, regexp) and the older keys (countries, continents, zones, pattern)
// filled with the same content, and adds tx_power 30 / tx_retries 5 where absent. In place.
void _normalize_selector_keys(YamlValue& cfg);

// Start-up pass: load; when not empty, normalise; only when that changed the configuration,
// save it and load it again. `saved` tells whether the file was written.
// `error` (when given) says why the file could not be read or written; empty when it was fine.
YamlValue load_ft8_config_at_startup(const std::filesystem::path& file, bool* saved = nullptr,
                                     std::string* error = nullptr);
YamlValue load_ft8_config_at_startup(bool* saved = nullptr, std::string* error = nullptr);

// Line edit: every "wsjt_port:" line becomes "wsjt_port: {port}" at its own indentation.
// False (file untouched) when the file or such a line is missing, or on any failure.
// `error` (when given) names the file and the reason of a failure.
bool ensure_ft8_port(const std::filesystem::path& file, int desired_port, std::string* error = nullptr);
bool ensure_ft8_port(int desired_port, std::string* error = nullptr);

// Line edit: writes "my_call:" and "my_grid:" lines; false (nothing written) unless both exist.
// An empty value leaves the key without a value (read as null). A value that YAML would read as
// something else (a number, yes/no, a comment sign, a line break) is quoted, so the file always
// reads back exactly the callsign and grid the engine reported.
bool update_ft8_identity(const std::filesystem::path& file, std::string_view my_call,
                         std::string_view my_grid, std::string* error = nullptr);
bool update_ft8_identity(std::string_view my_call, std::string_view my_grid, std::string* error = nullptr);

// (my_call, my_grid) of section ft8ctrl; empty text where absent or null.
std::pair<std::string, std::string> get_my_call_grid(const YamlValue& cfg);

// BlackList without the placeholders, in file order; empty when BlackList is not a list.
std::vector<std::string> get_blacklist(const YamlValue& cfg);
// Sets BlackList to these callsigns (the placeholders are added by the next save).
void set_blacklist(YamlValue& cfg, const std::vector<std::string>& blacklist);

}  // namespace corvath::commander
