#pragma once
// The fixed vocabularies of the "who to call" picker: DXCC entity names (taken from FT8Commander's
// own entity table when its interpreter can tell us, with a built-in list as the fallback) and the
// CQ and ITU zone tables. The configuration stores entity names and zone numbers; the zone labels
// are for display and search only.

#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"

namespace corvath::commander {

struct AppPaths;

// 340 entity names, sorted by character code (upper case before lower case: "ITU HQ" comes before
// "Iceland"). Some entities appear under more than one name.
extern const std::array<std::string_view, 340> DXCC_ENTITIES_FALLBACK;

struct ZoneRow {
  int zone;
  std::string_view label;
};
extern const std::array<ZoneRow, 40> CQ_ZONES;   // zones 1..40, ascending
extern const std::array<ZoneRow, 90> ITU_ZONES;  // zones 1..90, ascending

// How the entity names are asked of FT8Commander's environment.
struct EntityQuery {
  std::filesystem::path python;         // the bundled interpreter
  std::filesystem::path commander_dir;  // FT8Commander's working copy (on PYTHONPATH, working folder)
  std::chrono::milliseconds timeout{15000};  // the child is killed after this long
  platform::ClockPtr clock = platform::system_clock();

  static EntityQuery from_paths(const AppPaths& paths);
};

// The program text passed to the interpreter with -c.
extern const char* const DXCC_QUERY_SCRIPT;

// Asks the interpreter once, without keeping the answer: the names the child printed as a JSON
// array of texts (exit status 0, at least one entry), or nothing on any failure (no interpreter,
// time-out, launch failure, non-zero status, empty or invalid output, an empty array, an entry
// that is not a text). Never throws.
std::optional<std::vector<std::string>> query_dxcc_entities(const EntityQuery& query);

// The fallback names as strings.
std::vector<std::string> fallback_dxcc_entities();

// The entity list for the life of its owner: the first get() queries (or falls back), every later
// get() returns the kept list at once, whichever way it was obtained. Thread-safe; concurrent
// first calls run one query.
class DxccEntityList {
 public:
  explicit DxccEntityList(EntityQuery query) : query_(std::move(query)) {}
  const std::vector<std::string>& get();
  bool obtained() const;

 private:
  EntityQuery query_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> list_;
};

// The process-wide list, queried through this process's own layout (app_paths()) on first use
// and kept until the program ends.
const std::vector<std::string>& get_dxcc_entities();

}  // namespace corvath::commander
