#pragma once
// The few things the main window needs of FT8Commander's configuration file, in one place.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "commander/yaml_doc.hpp"

namespace corvath::app {

struct EngineConfigValue;  // the parsed ft8ctrl.yaml
using EngineConfigPtr = std::shared_ptr<const EngineConfigValue>;

// Loads ft8ctrl.yaml; when it is not empty and bringing its selector keys into step changes it,
// saves it once and loads it again.
// `error` (when given) says why the file could not be read or written; empty when all was well.
EngineConfigPtr load_config_at_startup(std::string* error = nullptr);
EngineConfigPtr load_config();
EngineConfigPtr make_config(commander::YamlValue value);
commander::YamlValue config_value(const EngineConfigPtr& cfg);
std::pair<std::string, std::string> config_call_grid(const EngineConfigPtr& cfg);
std::int64_t config_tx_power(const EngineConfigPtr& cfg);
// `error` (when given) names the file and the reason of a failure.
bool config_ensure_port(int port, std::string* error = nullptr);
bool config_update_identity(const std::string& call, const std::string& grid, std::string* error = nullptr);

}  // namespace corvath::app
