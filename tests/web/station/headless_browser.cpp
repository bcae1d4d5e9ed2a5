#include "headless_browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace corvath::testing {

namespace {
using json = nlohmann::json;
using namespace std::chrono_literals;
}  // namespace

HeadlessBrowser::~HeadlessBrowser() { close(); }

std::string HeadlessBrowser::find_chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/lib/chromium/chromium", "/usr/bin/chromium-browser"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

bool HeadlessBrowser::launch(std::string* error) {
  const std::string exe = find_chromium();
  if (exe.empty()) {
    if (error) *error = "chromium is not installed (Debian package chromium)";
    return false;
  }
  char tmpl[] = "/tmp/corvath-chromium-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    if (error) *error = "no temporary profile folder";
    return false;
  }
  profile_ = tmpl;
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) {
    if (error) *error = "pipe failed";
    return false;
  }
  std::vector<std::string> args = {
      exe,
      "--headless",
      "--no-sandbox",  // the tests may run as root, where the sandbox refuses to start
      "--disable-gpu",
      "--disable-dev-shm-usage",
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile_.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-breakpad",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--metrics-recording-only",
      "--no-pings",
      "--no-proxy-server",
      "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication,CertificateTransparencyComponentUpdater",
      // Only loopback: every other name resolves to nothing.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost",
      "--hide-scrollbars",
      "--mute-audio",
      "about:blank",
  };
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 3);
  posix_spawn_file_actions_adddup2(&fa, out[1], 4);
  const std::string log = (profile_ / "chromium.log").string();
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group: the browser's helpers end with it
  const int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  to_browser_ = in[1];
  from_browser_ = out[0];
  ::fcntl(to_browser_, F_SETFD, FD_CLOEXEC);
  ::fcntl(from_browser_, F_SETFD, FD_CLOEXEC);
  if (rc != 0) {
    pid_ = -1;
    if (error) *error = "chromium could not be started";
    return false;
  }
  // The first answer shows the browser is up.
  return call("Browser.getVersion", json::object(), false, error, 60s).has_value();
}

std::optional<json> HeadlessBrowser::call(const std::string& method, json params, bool in_session, std::string* error,
                                          std::chrono::milliseconds limit) {
  if (to_browser_ < 0) {
    if (error) *error = "no browser";
    return std::nullopt;
  }
  const int id = next_id_++;
  json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (in_session) msg["sessionId"] = session_;
  std::string text = msg.dump();
  text.push_back('\0');
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(to_browser_, text.data() + done, text.size() - done);
    if (n <= 0) {
      if (error) *error = "the browser's pipe closed";
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (std::size_t nul; (nul = buffer_.find('\0')) != std::string::npos;) {
      const std::string one = buffer_.substr(0, nul);
      buffer_.erase(0, nul + 1);
      json answer = json::parse(one, nullptr, false);
      if (answer.is_discarded() || !answer.contains("id") || answer["id"] != id) continue;  // events, other answers
      if (answer.contains("error")) {
        if (error) *error = method + ": " + answer["error"].dump();
        return std::nullopt;
      }
      return answer.value("result", json::object());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (error) *error = method + ": no answer in time";
      return std::nullopt;
    }
    pollfd p{from_browser_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
    if (n <= 0) {
      if (error) *error = method + ": the browser ended";
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool HeadlessBrowser::open(const std::string& url, int width, int height, bool mobile, std::string* error) {
  auto target = call("Target.createTarget", {{"url", "about:blank"}}, false, error);
  if (!target) return false;
  auto attached = call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}}, false, error);
  if (!attached) return false;
  session_ = (*attached)["sessionId"].get<std::string>();
  if (!call("Emulation.setDeviceMetricsOverride",
            {{"width", width}, {"height", height}, {"deviceScaleFactor", mobile ? 2 : 1}, {"mobile", mobile}}, true, error))
    return false;
  if (mobile && !call("Emulation.setTouchEmulationEnabled", {{"enabled", true}}, true, error)) return false;
  if (!call("Page.enable", json::object(), true, error)) return false;
  return call("Page.navigate", {{"url", url}}, true, error).has_value();
}

bool HeadlessBrowser::navigate(const std::string& url, std::string* error) {
  return call("Page.navigate", {{"url", url}}, true, error).has_value();
}

std::optional<json> HeadlessBrowser::evaluate(const std::string& expression, std::string* error) {
  auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, true,
                error);
  if (!r) return std::nullopt;
  if (r->contains("exceptionDetails")) {
    if (error) *error = (*r)["exceptionDetails"].dump();
    return std::nullopt;
  }
  return (*r)["result"].value("value", json());
}

bool HeadlessBrowser::wait_until(const std::string& expression, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto v = evaluate("Boolean(" + expression + ")");
    if (v && v->is_boolean() && v->get<bool>()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

bool HeadlessBrowser::screenshot(const std::filesystem::path& png, std::string* error) {
  auto r = call("Page.captureScreenshot", {{"format", "png"}}, true, error);
  if (!r) return false;
  const std::string b64 = (*r)["data"].get<std::string>();
  std::vector<unsigned char> bytes(b64.size());
  std::size_t len = 0;
  if (sodium_init() < 0 || sodium_base642bin(bytes.data(), bytes.size(), b64.data(), b64.size(), nullptr, &len,
                                             nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    if (error) *error = "the screenshot is not base64";
    return false;
  }
  std::filesystem::create_directories(png.parent_path());
  std::ofstream f(png, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(len));
  return static_cast<bool>(f);
}

void HeadlessBrowser::close() {
  if (pid_ > 0) {
    std::string ignored;
    call("Browser.close", json::object(), false, &ignored, 5s);
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(100ms);
    }
    // The group this object started, by its id: nothing of the browser outlives the test.
    ::kill(-pid_, SIGKILL);
    if (!gone) ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
  to_browser_ = from_browser_ = -1;
  if (!profile_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
    profile_.clear();
  }
}

}  // namespace corvath::testing
