#pragma once
// The update check: one small JSON document ("lumora.json") read from the update server, compared
// with the running version. Nothing is downloaded or run: a newer release only yields an address
// for the operator's web browser, and only an http or https address is ever handed on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"

namespace corvath::app {

// One GET, made on the calling (background) thread.
struct HttpGetResult {
  bool transport_ok = false;  // false: no answer at all (connection, time-out, ...)
  long status = 0;
  std::string body;
  std::string error;  // the transport's failure text when !transport_ok
};
using HttpGet = std::function<HttpGetResult(const std::string& url,
                                            const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::chrono::milliseconds timeout)>;

// The list of numbers of a dotted version text; {0, 0, 0} when any piece is not a whole number.
std::vector<std::uint64_t> version_tuple(std::string_view v);
// True when `remote` is strictly newer than `local`; never for an unparsable `remote`.
bool is_newer_version(std::string_view remote, std::string_view local);
// True for an absolute http:// or https:// address with a host.
bool is_web_url(std::string_view url);

inline constexpr std::chrono::milliseconds UPDATE_REQUEST_TIMEOUT{8000};

struct UpdateCheckConfig {
  std::string check_url;      // the feed document
  std::string download_url;   // the download page used when the feed names none
  std::string local_version;  // the running version
  platform::ClockPtr clock;
  HttpGet http_get;
  // Read on the check's thread; empty when nothing was dismissed.
  std::function<std::string()> dismissed_version;
};

using OnUpdateAvailable = std::function<void(const std::string& version, const std::string& url,
                                             const std::string& notes)>;
using OnNoUpdate = std::function<void(const std::string& reason)>;

// The check itself, on the calling thread (no delay): calls exactly one of the two callbacks.
void run_update_check(const UpdateCheckConfig& config, const OnUpdateAvailable& on_update_available,
                      const OnNoUpdate& on_no_update);

// Starts a detached thread that waits `delay` (through the clock) and then runs the check.
// Returns at once. The callbacks run on that thread.
void check_for_updates(UpdateCheckConfig config, OnUpdateAvailable on_update_available,
                       OnNoUpdate on_no_update = {}, double delay_seconds = 5.0);

}  // namespace corvath::app
