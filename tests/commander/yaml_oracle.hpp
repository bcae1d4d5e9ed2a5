#pragma once
// PyYAML (Debian python3-yaml, run by /usr/bin/python3) as the reference for the YAML tests:
// one child process per batch of requests, data exchanged as tagged JSON.

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "commander/yaml_doc.hpp"
#include "support/temp_env.hpp"

namespace corvath::testing {

using commander::YamlValue;
using Json = nlohmann::json;

// Short builders for the test tables: M({{key, value}, ...}) keeps the entries' order.
inline YamlValue M(std::initializer_list<std::pair<YamlValue, YamlValue>> entries) {
  YamlValue::Map m;
  for (const auto& e : entries) m.push_back(e);
  return YamlValue::map(std::move(m));
}
inline YamlValue L(std::initializer_list<YamlValue> items) { return YamlValue::list(items); }

inline Json to_canon(const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::Null: return Json::array({"null"});
    case YamlValue::Kind::Bool: return Json::array({"bool", v.as_bool()});
    case YamlValue::Kind::Int:
      return Json::array({"int", v.is_big_int() ? v.as_text() : std::to_string(v.as_int())});
    case YamlValue::Kind::Float:
      return Json::array({"float", commander::python_float_repr(v.as_float())});
    case YamlValue::Kind::Text: return Json::array({"str", v.as_text()});
    case YamlValue::Kind::List: {
      Json items = Json::array();
      for (const auto& x : v.as_list()) items.push_back(to_canon(x));
      return Json::array({"list", items});
    }
    case YamlValue::Kind::Map: {
      Json entries = Json::array();
      for (const auto& [k, x] : v.as_map()) entries.push_back(Json::array({to_canon(k), to_canon(x)}));
      return Json::array({"map", entries});
    }
  }
  return Json();
}

inline bool python_yaml_available() {
  return std::system("/usr/bin/python3 -c 'import yaml' >/dev/null 2>&1") == 0;
}

// Runs the requests through PyYAML; one result object per request.
inline std::vector<Json> run_oracle(const Json& requests) {
  TempDir dir;
  auto in = dir.path() / "requests.json";
  auto out = dir.path() / "results.json";
  write_file(in, requests.dump());
  auto script = source_dir() / "tests" / "commander" / "data" / "yaml" / "oracle.py";
  std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + in.string() + "' '" +
                    out.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("PyYAML oracle failed: " + cmd);
  Json results = Json::parse(read_file(out));
  return results.get<std::vector<Json>>();
}

inline Json load_request(const std::string& text) { return {{"op", "load"}, {"text", text}}; }
inline Json safe_load_request(const std::string& text) {
  return {{"op", "safe_load"}, {"text", text}};
}
inline Json dump_request(const YamlValue& v) { return {{"op", "dump"}, {"value", to_canon(v)}}; }

}  // namespace corvath::testing
