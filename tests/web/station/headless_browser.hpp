#pragma once
// Debian's chromium, headless, driven over the DevTools protocol on a pipe (--remote-debugging-pipe:
// commands on the child's fd 3, answers on its fd 4, each a JSON text ended by a NUL byte). No
// port is opened for the browser's control, and every host name other than 127.0.0.1 resolves to
// nothing, so the browser reaches no other address.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvath::testing {

class HeadlessBrowser {
 public:
  HeadlessBrowser() = default;
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // The chromium executable, empty when it is not installed.
  static std::string find_chromium();

  // Starts the browser with a fresh profile. False with a reason.
  bool launch(std::string* error);
  // Opens a page target of width x height CSS pixels (mobile: a phone's viewport, touch, and its
  // user agent) and loads `url` in it. False with a reason.
  bool open(const std::string& url, int width, int height, bool mobile, std::string* error);
  // Loads `url` in the page opened last (the same tab: its session storage stays).
  bool navigate(const std::string& url, std::string* error);
  // The value of a JavaScript expression in the page (promises awaited); nothing when it threw.
  std::optional<nlohmann::json> evaluate(const std::string& expression, std::string* error = nullptr);
  // Evaluates `expression` every 100 ms until it is true, or `limit` (real time) has passed.
  bool wait_until(const std::string& expression, std::chrono::milliseconds limit);
  bool screenshot(const std::filesystem::path& png, std::string* error);
  void close();

 private:
  std::optional<nlohmann::json> call(const std::string& method, nlohmann::json params, bool in_session,
                                     std::string* error, std::chrono::milliseconds limit = std::chrono::seconds{30});

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string buffer_;
  int next_id_ = 1;
  std::string session_;
  std::filesystem::path profile_;
};

}  // namespace corvath::testing
