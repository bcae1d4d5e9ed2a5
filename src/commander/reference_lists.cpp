#include "commander/reference_lists.hpp"

#include <nlohmann/json.hpp>

#include "commander/user_data.hpp"
#include "platform/child_process.hpp"
#include "platform/user_paths.hpp"

namespace corvath::commander {

const std::array<std::string_view, 340> DXCC_ENTITIES_FALLBACK = {
    "Afghanistan", "Agalega & St. Brandon Islands", "Aland Islands", "Alaska", "Albania", "Algeria",
    "American Samoa", "Andaman & Nicobar Islands", "Andorra", "Angola", "Anguilla",
    "Annobon Island", "Antarctica", "Antigua & Barbuda", "Argentina", "Armenia", "Aruba",
    "Ascension Island", "Asiatic Russia", "Auckland & Campbell Islands", "Australia", "Austria",
    "Aves Island", "Azerbaijan", "Azores", "Bahamas", "Bahrain", "Baker & Howland Islands",
    "Balearic Islands", "Bangladesh", "Barbados", "Belarus", "Belgium", "Belize", "Benin",
    "Bermuda", "Bhutan", "Bolivia", "Bonaire", "Bosnia-Herzegovina", "Botswana", "Bouvet", "Brazil",
    "British Virgin Islands", "Brunei Darussalam", "Bulgaria", "Burkina Faso", "Burundi",
    "Cambodia", "Cameroon", "Canada", "Canary Islands", "Cape Verde", "Cayman Islands",
    "Central African Republic", "Central Kiribati", "Ceuta & Melilla", "Chad", "Chagos Islands",
    "Chatham Islands", "Chesterfield Islands", "Chile", "China", "Christmas Island",
    "Clipperton Island", "Cocos (Keeling) Islands", "Cocos Island", "Colombia", "Comoros",
    "Conway Reef", "Corsica", "Costa Rica", "Crete", "Crozet Island", "Cuba", "Curacao", "Cyprus",
    "Czech Republic", "DPR of Korea", "Democratic Republic of the Congo", "Denmark",
    "Desecheo Island", "Djibouti", "Dodecanese", "Dominica", "Dominican Republic",
    "ET Amsterdam & St. Paul Islands", "East Malaysia", "East Timor", "Easter Island", "Ecuador",
    "Egypt", "El Salvador", "England", "Equatorial Guinea", "Eritrea", "Estonia", "Eswatini",
    "Ethiopia", "European Russia", "Falkland Islands", "Faroe Islands",
    "Federated States of Micronesia", "Fernando de Noronha", "Fiji", "Finland", "France",
    "Franz Josef Land", "French Guiana", "French Polynesia", "Gabon", "Galapagos Islands", "Gambia",
    "Georgia", "Germany", "Ghana", "Gibraltar", "Glorioso Islands", "Greece", "Greenland",
    "Grenada", "Guadeloupe", "Guam", "Guantanamo Bay", "Guatemala", "Guernsey", "Guinea",
    "Guinea-Bissau", "Guyana", "Haiti", "Hawaii", "Heard Island", "Honduras", "Hong Kong",
    "Hungary", "ITU HQ", "Iceland", "India", "Indonesia", "Iran", "Iraq", "Ireland", "Isle of Man",
    "Israel", "Italy", "Ivory Coast", "Jamaica", "Jan Mayen", "Japan", "Jersey", "Johnston Island",
    "Jordan", "Juan Fernandez Islands", "Juan de Nova", "Kaliningrad", "Kazakhstan", "Kenya",
    "Kerguelen Islands", "Kermadec Islands", "Kingdom of Eswatini", "Kingman Reef", "Kiribati",
    "Kosovo", "Kure Island", "Kuwait", "Kyrgyzstan", "Laccadive Islands", "Laos", "Latvia",
    "Lebanon", "Lesotho", "Liberia", "Libya", "Liechtenstein", "Lithuania", "Lord Howe Island",
    "Luxembourg", "Macao", "Macedonia", "Macquarie Island", "Madagascar", "Madeira Islands",
    "Malawi", "Malaysia", "Maldives", "Mali", "Malpelo Island", "Malta", "Malyj Vysotskij Island",
    "Mariana Islands", "Market Reef", "Marquesas Islands", "Marshall Islands", "Martinique",
    "Mauritania", "Mauritius", "Mayotte", "Mellish Reef", "Mexico", "Midway Island",
    "Minami Torishima", "Moldova", "Monaco", "Mongolia", "Montenegro", "Montserrat", "Morocco",
    "Mount Athos", "Mozambique", "Myanmar", "N.Cook Islands", "Namibia", "Nauru", "Navassa Island",
    "Nepal", "Netherlands", "New Caledonia", "New Zealand", "Nicaragua", "Niger", "Nigeria", "Niue",
    "Norfolk Island", "North Cook Islands", "North Macedonia", "Northern Cook Islands",
    "Northern Ireland", "Norway", "Ogasawara", "Oman", "Pakistan", "Palau", "Palestine",
    "Palmyra & Jarvis Islands", "Panama", "Papua New Guinea", "Paraguay", "Peru", "Peter 1 Island",
    "Philippines", "Pitcairn Island", "Poland", "Portugal", "Pratas Island",
    "Prince Edward & Marion Islands", "Puerto Rico", "Qatar", "Reunion Island", "Revillagigedo",
    "Rodriguez Island", "Romania", "Rotuma Island", "Rwanda", "Sable Island", "Saipan & Tinian",
    "San Andres & Providencia", "San Felix & San Ambrosio", "San Marino", "Sao Tome & Principe",
    "Sardinia", "Saudi Arabia", "Scarborough Reef", "Scotland", "Senegal", "Serbia", "Seychelles",
    "Sierra Leone", "Singapore", "Sint Maarten", "Slovakia", "Slovenia", "Solomon Islands",
    "Somalia", "South Africa", "South Cook Islands", "South Georgia Island", "South Korea",
    "South Orkney Islands", "South Sandwich Islands", "South Shetland Islands", "South Sudan",
    "Sovereign Military Order of Malta", "Spain", "Spratly Islands", "Sri Lanka", "St. Barthelemy",
    "St. Helena", "St. Kitts & Nevis", "St. Lucia", "St. Martin", "St. Paul Island",
    "St. Peter & St. Paul Rocks", "St. Pierre & Miquelon", "St. Vincent", "Sudan", "Suriname",
    "Svalbard", "Sweden", "Switzerland", "Syria", "Taiwan", "Tajikistan", "Tanzania",
    "Temotu Province", "Thailand", "Togo", "Tokelau Islands", "Tonga",
    "Trindade & Martim Vaz Islands", "Trinidad & Tobago", "Tristan da Cunha & Gough Islands",
    "Tromelin Island", "Tunisia", "Turkey", "Turkmenistan", "Turks & Caicos Islands", "Tuvalu",
    "UK Sovereign Base Areas on Cyprus", "US Virgin Islands", "Uganda", "Ukraine",
    "United Arab Emirates", "United Nations HQ", "United States", "Uruguay", "Uzbekistan",
    "Vanuatu", "Vatican City", "Venezuela", "Vietnam", "Wake Island", "Wales",
    "Wallis & Futuna Islands", "West Kiribati", "West Malaysia", "Western Sahara", "Willis Island",
    "Yemen", "Zambia", "Zimbabwe",
};

const std::array<ZoneRow, 40> CQ_ZONES = {{
    {1, "Northwestern Zone of North America"},
    {2, "Northeastern Zone of North America"},
    {3, "Western Zone of North America"},
    {4, "Central Zone of North America"},
    {5, "Eastern Zone of North America"},
    {6, "Southern Zone of North America"},
    {7, "Western Indies Zone"},
    {8, "Northern Zone of South America"},
    {9, "Western Zone of South America"},
    {10, "Eastern Zone of South America"},
    {11, "Southern Zone of South America"},
    {12, "Southwestern Zone of Europe"},
    {13, "Western Zone of Europe"},
    {14, "Central European Zone"},
    {15, "Eastern European Zone"},
    {16, "European Russia Zone"},
    {17, "Western Siberian Zone"},
    {18, "Central Siberian Zone"},
    {19, "Eastern Siberian Zone"},
    {20, "Eastern European Zone (Balkan)"},
    {21, "Southwestern Asiatic Zone"},
    {22, "Southern Asiatic Zone"},
    {23, "Central Asiatic Zone"},
    {24, "Eastern Asiatic Zone"},
    {25, "Japanese Zone"},
    {26, "Southeastern Asiatic Zone"},
    {27, "Philippine Zone"},
    {28, "Indonesian Zone"},
    {29, "Western Zone of Australia"},
    {30, "Eastern Zone of Australia"},
    {31, "Central Pacific Zone"},
    {32, "New Zealand Zone"},
    {33, "Northwestern Zone of Africa"},
    {34, "Northeastern Zone of Africa"},
    {35, "Central Zone of Africa"},
    {36, "Equatorial Zone of Africa"},
    {37, "Southeastern Zone of Africa"},
    {38, "South African Zone"},
    {39, "Madagascar Zone"},
    {40, "North Atlantic Zone"},
}};

const std::array<ZoneRow, 90> ITU_ZONES = {{
    {1, "Alaska / Arctic"},
    {2, "Western Canada"},
    {3, "Central Canada"},
    {4, "Eastern Canada"},
    {5, "Greenland"},
    {6, "Western USA / Hawaii"},
    {7, "Central USA"},
    {8, "Eastern USA"},
    {9, "Mexico / Caribbean"},
    {10, "Central America"},
    {11, "Western South America"},
    {12, "Northern South America"},
    {13, "Eastern South America"},
    {14, "Central South America"},
    {15, "Southern South America"},
    {16, "Atlantic / Falkland"},
    {17, "Iceland / Northern Atlantic"},
    {18, "Northern Europe"},
    {19, "European Russia North"},
    {20, "European Russia Central"},
    {21, "Northwestern Europe"},
    {22, "Western Europe / France"},
    {23, "British Isles / Benelux"},
    {24, "Iberian Peninsula"},
    {25, "Northwest Africa"},
    {26, "Northern Africa"},
    {27, "Central Europe / Germany"},
    {28, "Eastern Europe / Poland"},
    {29, "Balkans / Greece"},
    {30, "Eastern European Russia"},
    {31, "Caucasus"},
    {32, "Central Atlantic"},
    {33, "West Africa"},
    {34, "Sahel / Sudan"},
    {35, "Horn of Africa"},
    {36, "Indian Ocean (W)"},
    {37, "Western Asia / Middle East"},
    {38, "Caucasus / Caspian"},
    {39, "Central Asia / Steppe"},
    {40, "Northern Siberia"},
    {41, "Western Siberia"},
    {42, "Central Siberia"},
    {43, "Eastern Siberia / Yakutia"},
    {44, "Far East Russia / Kamchatka"},
    {45, "Mongolia / Northern China"},
    {46, "Northern Pacific"},
    {47, "Japan / Korea"},
    {48, "China"},
    {49, "Southeast Asia / Philippines"},
    {50, "India / Bangladesh"},
    {51, "Pakistan / Afghanistan"},
    {52, "Iran / Persian Gulf"},
    {53, "Indian Ocean (E)"},
    {54, "Sri Lanka / Maldives"},
    {55, "Southeast Asia"},
    {56, "Indonesia / New Guinea"},
    {57, "Eastern Africa"},
    {58, "Southern Africa"},
    {59, "Indian Ocean (Indonesia)"},
    {60, "Australia (Northwest)"},
    {61, "Australia (Northeast)"},
    {62, "Australia (Southwest)"},
    {63, "Australia (Southeast)"},
    {64, "New Zealand / Tasmania"},
    {65, "South Pacific"},
    {66, "Antarctic Ocean"},
    {67, "Antarctica (Atlantic side)"},
    {68, "Antarctica (Indian Ocean side)"},
    {69, "Antarctica (Pacific side)"},
    {70, "Antarctica (Ross Sea)"},
    {71, "Hawaii / Mid-Pacific"},
    {72, "Eastern Pacific"},
    {73, "Western Pacific"},
    {74, "Northwestern Pacific"},
    {75, "Bering Sea"},
    {76, "Marshall Islands"},
    {77, "Caroline Islands"},
    {78, "Mariana Islands"},
    {79, "Phoenix / Line Islands"},
    {80, "South Pacific (Polynesia)"},
    {81, "Easter Island"},
    {82, "Southeast Pacific"},
    {83, "Antarctic Peninsula"},
    {84, "South Atlantic"},
    {85, "Southern Atlantic Islands"},
    {86, "Tristan / Gough"},
    {87, "South Indian Ocean"},
    {88, "Crozet / Kerguelen"},
    {89, "Heard Island"},
    {90, "Macquarie Island"},
}};

// Loads the entity table from FT8Commander's own package, so the names are spelled exactly as the
// installed FT8Commander spells them. Errors go to standard error, which is thrown away.
const char* const DXCC_QUERY_SCRIPT =
    "import json, sys\n"
    "try:\n"
    "    from DXEntity import DXCC\n"
    "    names = sorted(DXCC().entities)\n"
    "    sys.stdout.write(json.dumps(names))\n"
    "    sys.stdout.flush()\n"
    "except Exception as e:\n"
    "    sys.stderr.write('ERR:' + str(e))\n"
    "    sys.exit(1)\n";

EntityQuery EntityQuery::from_paths(const AppPaths& paths) {
  EntityQuery q;
  q.python = paths.BUNDLED_PYTHON;
  q.commander_dir = paths.FT8_COMMANDER_DIR;
  return q;
}

std::vector<std::string> fallback_dxcc_entities() {
  return {DXCC_ENTITIES_FALLBACK.begin(), DXCC_ENTITIES_FALLBACK.end()};
}

std::optional<std::vector<std::string>> query_dxcc_entities(const EntityQuery& q) {
  try {
    std::error_code ec;
    if (q.python.empty() || !std::filesystem::exists(q.python, ec)) return std::nullopt;
    platform::ChildOptions o;
    o.program = q.python;
    o.args = {"-c", DXCC_QUERY_SCRIPT};
    if (std::filesystem::is_directory(q.commander_dir, ec)) {
      o.working_dir = q.commander_dir;
      o.env_set["PYTHONPATH"] = platform::path_to_utf8(q.commander_dir);
    }
    o.env_set.emplace("PYTHONUNBUFFERED", "1");
    o.stderr_mode = platform::StderrMode::Discard;
    platform::ChildProcess child(o);

    platform::Clock& clock = q.clock ? *q.clock : *platform::system_clock();
    const auto deadline = clock.steady_now() + q.timeout;
    std::string out;
    std::optional<int> status;
    bool output_ended = false;
    // Read as it comes (so a large answer never fills the pipe) until the child has ended and its
    // output is drained, or the time is up.
    for (;;) {
      if (!output_ended) {
        auto r = child.read_some(out, std::chrono::milliseconds{0});
        if (r == platform::ChildProcess::ReadResult::Data) continue;
        if (r == platform::ChildProcess::ReadResult::End) output_ended = true;
      }
      if (!status) status = child.try_wait();
      if (status && output_ended) break;
      if (clock.steady_now() >= deadline) {
        child.kill();
        child.wait_for(std::chrono::milliseconds{200});
        return std::nullopt;
      }
      clock.sleep_for(std::chrono::milliseconds{5});
    }
    if (*status != 0) return std::nullopt;

    const auto first = out.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return std::nullopt;
    auto j = nlohmann::json::parse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), nullptr, false);
    if (j.is_discarded() || !j.is_array() || j.empty()) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(j.size());
    for (const auto& e : j) {
      if (!e.is_string()) return std::nullopt;
      names.push_back(e.get<std::string>());
    }
    return names;
  } catch (...) {
    return std::nullopt;
  }
}

const std::vector<std::string>& DxccEntityList::get() {
  std::lock_guard lock(mutex_);
  if (!list_) {
    auto names = query_dxcc_entities(query_);
    list_ = names ? std::move(*names) : fallback_dxcc_entities();
  }
  return *list_;
}

bool DxccEntityList::obtained() const {
  std::lock_guard lock(mutex_);
  return list_.has_value();
}

const std::vector<std::string>& get_dxcc_entities() {
  static DxccEntityList list(EntityQuery::from_paths(app_paths()));
  return list.get();
}

}  // namespace corvath::commander
