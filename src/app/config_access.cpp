#include "app/config_access.hpp"

#include "commander/engine_config.hpp"
#include "commander/targeting.hpp"
#include "commander/yaml_doc.hpp"

namespace corvath::app {

struct EngineConfigValue {
  commander::YamlValue value;
};

namespace {
EngineConfigPtr wrap(commander::YamlValue v) {
  return std::make_shared<const EngineConfigValue>(EngineConfigValue{std::move(v)});
}
}  // namespace

EngineConfigPtr make_config(commander::YamlValue value) { return wrap(std::move(value)); }
commander::YamlValue config_value(const EngineConfigPtr& cfg) {
  return cfg ? cfg->value : commander::YamlValue::map();
}

EngineConfigPtr load_config_at_startup(std::string* error) {
  return wrap(commander::load_ft8_config_at_startup(nullptr, error));
}
EngineConfigPtr load_config() { return wrap(commander::load_ft8_config()); }

std::pair<std::string, std::string> config_call_grid(const EngineConfigPtr& cfg) {
  if (!cfg) return {};
  return commander::get_my_call_grid(cfg->value);
}

std::int64_t config_tx_power(const EngineConfigPtr& cfg) {
  return cfg ? commander::get_tx_power(cfg->value) : 30;
}

bool config_ensure_port(int port, std::string* error) { return commander::ensure_ft8_port(port, error); }
bool config_update_identity(const std::string& call, const std::string& grid, std::string* error) {
  return commander::update_ft8_identity(call, grid, error);
}

}  // namespace corvath::app
