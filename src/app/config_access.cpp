#include "app/config_access.hpp"

#include <fstream>
#include <sstream>

#include "commander/user_data.hpp"

namespace corvath::app {

struct EngineConfigValue {
  std::string text;
};

namespace {
std::string read_all() {
  std::ifstream in(commander::app_paths().FT8_CONFIG, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
std::string value_of(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto p = line.find_first_not_of(' ');
    if (p != std::string::npos && line.compare(p, key.size() + 1, key + ":") == 0) {
      std::string v = line.substr(p + key.size() + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\'')) v.erase(v.begin());
      while (!v.empty() && (v.back() == ' ' || v.back() == '\'' || v.back() == '\r')) v.pop_back();
      return v;
    }
  }
  return {};
}
}  // namespace

EngineConfigPtr load_config_at_startup() { return load_config(); }
EngineConfigPtr load_config() { return std::make_shared<EngineConfigValue>(EngineConfigValue{read_all()}); }
std::pair<std::string, std::string> config_call_grid(const EngineConfigPtr& cfg) {
  if (!cfg) return {};
  return {value_of(cfg->text, "my_call"), value_of(cfg->text, "my_grid")};
}
std::int64_t config_tx_power(const EngineConfigPtr& cfg) {
  if (!cfg) return 30;
  try {
    return std::stoll(value_of(cfg->text, "tx_power"));
  } catch (...) {
    return 30;
  }
}
bool config_ensure_port(int) { return false; }
bool config_update_identity(const std::string&, const std::string&) { return false; }

}  // namespace corvath::app
