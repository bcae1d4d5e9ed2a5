#pragma once
// The "who to call" rules FT8Commander reads from ft8ctrl.yaml, presented as one of fifteen modes
// plus the values that belong to it, and the transmit settings. Getters read the configuration
// mapping with fixed defaults and never change it; setters write into it in place (the settings
// window then saves the file).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commander/yaml_doc.hpp"

namespace corvath::commander {

inline constexpr std::array<std::string_view, 9> SELECTOR_NAMES = {
    "Any", "CallSign", "Grid", "CQZone", "ITUZone", "Country", "Continent", "DXCC100", "Extra"};

struct SelectorMode {
  std::string_view label;
  std::string_view selector;
  bool reverse;  // the section carries reverse: true, so matching stations are skipped
};

inline constexpr std::array<SelectorMode, 15> SELECTOR_MODES = {{
    {"Call anyone in range", "Any", false},
    {"Only call specific countries", "Country", false},
    {"Skip specific countries", "Country", true},
    {"Only call specific continents", "Continent", false},
    {"Skip specific continents", "Continent", true},
    {"DXCC chase — only countries I need", "DXCC100", false},
    {"Only callsigns matching pattern", "CallSign", false},
    {"Skip callsigns matching pattern", "CallSign", true},
    {"Only grids matching pattern", "Grid", false},
    {"Skip grids matching pattern", "Grid", true},
    {"Only specific CQ zones", "CQZone", false},
    {"Skip specific CQ zones", "CQZone", true},
    {"Only specific ITU zones", "ITUZone", false},
    {"Skip specific ITU zones", "ITUZone", true},
    {"Only special events (custom tags)", "Extra", false},
}};

inline constexpr std::array<std::string_view, 7> CONTINENT_CODES = {"EU", "NA", "SA", "AS",
                                                                    "AF", "OC", "AN"};

struct ExtraKeyword {
  std::string_view tag;
  std::string_view description;
};

inline constexpr std::array<ExtraKeyword, 8> EXTRA_KEYWORDS = {{
    {"POTA", "Parks On The Air"},
    {"SOTA", "Summits On The Air"},
    {"IOTA", "Islands On The Air"},
    {"WWFF", "World Wide Flora & Fauna"},
    {"QRP", "QRP / low power"},
    {"USA", "US-based stations"},
    {"CW", "CW operators"},
    {"DX", "DX-flagged calls"},
}};

inline constexpr std::string_view DEFAULT_EXTRA_PATTERN = "POTA|SOTA|IOTA|QRP";

// Reading rules shared by the getters.
// Whole number: a stored number truncated toward zero (true/false count as 1/0), or text that
// spells a whole number (blanks around it, a sign and digit-separating underscores allowed, as
// Python's int() accepts); anything else, or a value outside int, is nullopt.
std::optional<int> to_whole_number(const YamlValue& v);
// Boolean: null, 0, empty text, empty lists and mappings read false; anything else true.
bool to_boolean(const YamlValue& v);

// Sections, replacing an absent or non-mapping value with an empty mapping (and a top level
// that is not a mapping with an empty mapping). For setters.
YamlValue& _get_ft8ctrl_section(YamlValue& cfg);
YamlValue& get_selector_config(YamlValue& cfg, std::string_view selector_name);

struct ActiveSelector {
  std::string label;
  std::string selector;
  bool reverse = false;
  bool operator==(const ActiveSelector&) const = default;
};

// The active mode: first entry of ft8ctrl/call_selector and that section's reverse flag.
ActiveSelector get_active_selector(const YamlValue& cfg);
// Makes the mode with this label active (call_selector = [selector], reverse set or removed);
// false and no change for a label outside SELECTOR_MODES.
bool set_active_selector(YamlValue& cfg, std::string_view mode_label);

// Values of the active selector's section.
int get_min_snr(const YamlValue& cfg, int default_value = -21);
void set_min_snr(YamlValue& cfg, int snr);
int get_max_snr(const YamlValue& cfg, int default_value = 3);
void set_max_snr(YamlValue& cfg, int snr);
bool get_lotw_only(const YamlValue& cfg);
void set_lotw_only(YamlValue& cfg, bool enabled);

// Item lists: `list` when it is a non-empty list, else the older key when it is a list, else empty.
YamlValue::List _get_selector_list(const YamlValue& cfg, std::string_view section,
                                   std::string_view legacy_key);
YamlValue::List get_country_list(const YamlValue& cfg);
void set_country_list(YamlValue& cfg, const std::vector<std::string>& countries);
YamlValue::List get_continent_list(const YamlValue& cfg);
void set_continent_list(YamlValue& cfg, const std::vector<std::string>& continents);
YamlValue::List get_cqzone_list(const YamlValue& cfg);
void set_cqzone_list(YamlValue& cfg, const std::vector<int>& zones);
// Converts every entry to a whole number; false (nothing changed) when one cannot be converted.
bool set_cqzone_list(YamlValue& cfg, const std::vector<std::string>& zones);
YamlValue::List get_ituzone_list(const YamlValue& cfg);
void set_ituzone_list(YamlValue& cfg, const std::vector<int>& zones);
bool set_ituzone_list(YamlValue& cfg, const std::vector<std::string>& zones);

// Patterns (regexp, kept in step with pattern).
std::string get_callsign_pattern(const YamlValue& cfg);
void set_callsign_pattern(YamlValue& cfg, std::string_view pattern);
std::string get_grid_pattern(const YamlValue& cfg);
void set_grid_pattern(YamlValue& cfg, std::string_view pattern);

// Special-event tags: Extra/list joined by "|", else Extra/pattern, else the default.
std::string get_extra_pattern(const YamlValue& cfg,
                              std::string_view default_value = DEFAULT_EXTRA_PATTERN);
void set_extra_pattern(YamlValue& cfg, std::string_view pattern);

int get_dxcc_worked_count(const YamlValue& cfg, int default_value = 1);
void set_dxcc_worked_count(YamlValue& cfg, int n);

// Transmit settings in ft8ctrl.
int get_tx_power(const YamlValue& cfg, int default_value = 30);
void set_tx_power(YamlValue& cfg, int watts);
int get_tx_retries(const YamlValue& cfg, int default_value = 5);
void set_tx_retries(YamlValue& cfg, int n);
int get_retry_time(const YamlValue& cfg, int default_value = 6);
void set_retry_time(YamlValue& cfg, int minutes);
bool get_follow_frequency(const YamlValue& cfg);
void set_follow_frequency(YamlValue& cfg, bool enabled);

}  // namespace corvath::commander
