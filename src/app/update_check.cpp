#include "app/update_check.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <exception>
#include <stdexcept>
#include <thread>

namespace corvath::app {

namespace {

std::string_view trim_view(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A feed value: absent or null reads as empty text; anything but text is a failure of the feed.
std::string text_value(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string("'") + key + "' is not text");
  return std::string(trim_view(it->get<std::string>()));
}

}  // namespace

std::vector<std::uint64_t> version_tuple(std::string_view v) {
  const std::vector<std::uint64_t> zero{0, 0, 0};
  v = trim_view(v);
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (true) {
    auto dot = v.find('.', start);
    auto piece = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.empty()) return zero;
    std::uint64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return zero;
    }
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec != std::errc{} || ptr != piece.data() + piece.size()) return zero;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool is_newer_version(std::string_view remote, std::string_view local) {
  auto r = version_tuple(remote);
  if (r == std::vector<std::uint64_t>{0, 0, 0}) return false;
  auto l = version_tuple(local);
  // Lexicographic order: the first differing number decides, a leading part is older.
  return l < r;
}

bool is_web_url(std::string_view url) {
  auto lower_prefix = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  std::size_t host_at = 0;
  if (lower_prefix("https://")) host_at = 8;
  else if (lower_prefix("http://")) host_at = 7;
  else return false;
  if (url.size() <= host_at) return false;
  char first = url[host_at];
  if (first == '/' || first == '?' || first == '#') return false;
  for (char c : url) {
    // No control characters or blanks: the address goes to the system's URL handler as it is.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

void run_update_check(const UpdateCheckConfig& config, const OnUpdateAvailable& on_update_available,
                      const OnNoUpdate& on_no_update) {
  auto no_update = [&](const std::string& reason) {
    if (on_no_update) on_no_update(reason);
  };
  try {
    if (!config.http_get) throw std::runtime_error("no HTTP client");
    auto res = config.http_get(config.check_url, {{"User-Agent", "CorvathLumora/" + config.local_version}},
                               UPDATE_REQUEST_TIMEOUT);
    if (!res.transport_ok) throw std::runtime_error(res.error.empty() ? "request failed" : res.error);
    if (res.status != 200) {
      no_update("HTTP " + std::to_string(res.status));
      return;
    }
    auto doc = nlohmann::json::parse(res.body);
    if (!doc.is_object()) throw std::runtime_error("update feed is not a JSON object");
    std::string latest = text_value(doc, "latest");
    if (latest.empty()) {
      no_update("no 'latest' field");
      return;
    }
    if (is_newer_version(latest, config.local_version)) {
      std::string dismissed = config.dismissed_version ? config.dismissed_version() : std::string{};
      if (!dismissed.empty() && !is_newer_version(latest, dismissed)) {
        no_update("dismissed by user");
        return;
      }
      std::string url = text_value(doc, "download_url");
      // Only a web address is ever opened; anything else falls back to the download page.
      if (url.empty() || !is_web_url(url)) url = config.download_url;
      std::string notes = text_value(doc, "notes");
      on_update_available(latest, url, notes);
      return;
    }
    no_update("running latest");
  } catch (const std::exception& e) {
    no_update(std::string("network: ") + e.what());
  } catch (...) {
    no_update("network: unknown error");
  }
}

void check_for_updates(UpdateCheckConfig config, OnUpdateAvailable on_update_available, OnNoUpdate on_no_update,
                       double delay_seconds) {
  std::thread([config = std::move(config), on_update_available = std::move(on_update_available),
               on_no_update = std::move(on_no_update), delay_seconds] {
    if (delay_seconds > 0) {
      auto clock = config.clock ? config.clock : platform::system_clock();
      clock->sleep_for(std::chrono::duration_cast<platform::Clock::duration>(
          std::chrono::duration<double>(delay_seconds)));
    }
    run_update_check(config, on_update_available, on_no_update);
  }).detach();
}

}  // namespace corvath::app
