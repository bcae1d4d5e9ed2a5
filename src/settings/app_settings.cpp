#include "settings/app_settings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>

#include "platform/keep_aside.hpp"
#include "platform/secret_store.hpp"
#include "platform/text.hpp"
#include "platform/udp_socket.hpp"
#include "platform/user_paths.hpp"

namespace corvath::settings {

namespace fs = std::filesystem;
using platform::trim;

namespace {

// Setters are a read-modify-write of the whole file; within this process they take turns so that
// two setters on different threads never drop each other's key.
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& reporter_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&)>& reporter() {
  static auto* r = new std::function<void(const std::string&)>();  // never destroyed: late setters
  return *r;
}

// Warnings said while nobody listened (before the application's feed exists), for the first
// reporter that is set. Bounded: the same few lines at most.
constexpr std::size_t MAX_UNHEARD_WARNINGS = 16;
std::vector<std::string>& unheard() {
  static auto* u = new std::vector<std::string>();  // never destroyed: late setters
  return *u;
}

void say_warning(const std::string& warning) {
  std::function<void(const std::string&)> say;
  {
    std::lock_guard rl(reporter_mutex());
    say = reporter();
    if (!say) {
      if (unheard().size() < MAX_UNHEARD_WARNINGS) unheard().push_back(warning);
      return;
    }
  }
  say(warning);
}

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// What stands at the settings path. Only a file that was read whole and does not hold a JSON
// object is broken; one that cannot be opened or read just now (no descriptor left, a sharing
// violation from a backup or antivirus program, no permission, something else standing there) may
// well hold the operator's settings and is left where it is.
struct Found {
  enum class Kind { missing, good, broken, unreadable } kind = Kind::missing;
  Settings value = Settings::object();  // the object, when good
  std::string problem;                   // when broken or unreadable: what is wrong, for the feed
};

Found inspect(const fs::path& path) {
  Found f;
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  if (type == fs::file_type::not_found) return f;
  f.kind = Found::Kind::unreadable;
  if (type == fs::file_type::none || type == fs::file_type::unknown) {
    f.problem = "cannot be read just now (" + ec.message() + ")";
    return f;
  }
  // A link is followed to what it names; only a regular file is ever opened.
  const auto target = fs::status(path, ec).type();
  if (target == fs::file_type::not_found) {
    f.kind = Found::Kind::missing;  // a dangling link: written through, as every file of ours
    return f;
  }
  if (target != fs::file_type::regular) {
    f.problem = "cannot be read just now (it is not a regular file)";
    return f;
  }
  std::string why;
  auto bytes = platform::read_file_bytes(path, &why);
  if (!bytes) {
    f.problem = "cannot be read just now (" + why + ")";
    return f;
  }
  Settings parsed = Settings::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    f.kind = Found::Kind::broken;
    f.problem = "was not valid JSON";
    return f;
  }
  f.kind = Found::Kind::good;
  f.value = std::move(parsed);
  return f;
}

// The settings as last read from the file, for the moments it cannot be read: a getter then
// answers what the operator saved, not the defaults (which would switch QRZ and Wavelog off for
// the contacts logged meanwhile). Kept per path, as LOCALAPPDATA may change between uses.
struct LastRead {
  std::mutex m;
  std::optional<fs::path> path;
  Settings value = Settings::object();
  bool failing = false;  // the failure has been said and the file has not been read since
  // Saves so far: a reader that read the file before a save finished does not replace what that
  // save stored with what it read.
  std::uint64_t saves = 0;
};
LastRead& last_read() {
  static auto* l = new LastRead();  // never destroyed: late readers
  return *l;
}

std::uint64_t saves_so_far() {
  LastRead& l = last_read();
  std::lock_guard lock(l.m);
  return l.saves;
}

// `read_after`: the saves_so_far() taken before the file was read; nothing for a save's own copy.
void remember_read(const fs::path& path, const Settings& value, std::optional<std::uint64_t> read_after) {
  bool recovered = false;
  {
    LastRead& l = last_read();
    std::lock_guard lock(l.m);
    recovered = l.failing && l.path == path;
    l.failing = false;
    if (!read_after) ++l.saves;
    if (!read_after || *read_after == l.saves || l.path != path) {
      l.path = path;
      l.value = value;
    }
  }
  if (recovered) say_warning("✅ Settings file " + platform::path_to_utf8(path) + " can be read again");
}

// The settings to go on with while the file cannot be read; the feed hears of it once per spell.
Settings settings_while_unreadable(const fs::path& path, const std::string& problem) {
  bool first = false, known = false;
  Settings value = Settings::object();
  {
    LastRead& l = last_read();
    std::lock_guard lock(l.m);
    known = l.path == path;
    if (known) value = l.value;
    first = !(known && l.failing);
    l.path = path;
    l.value = value;
    l.failing = true;
  }
  if (first)
    say_warning("⚠ Settings file " + platform::path_to_utf8(path) + " " + problem +
                (known ? ": going on with the settings read last, until it can be read again"
                       : ": settings use their defaults until it can be read"));
  return value;
}

// Keeps a broken file aside so that nothing writes over it. The feed line; `freed` tells
// whether the path is free for a new file now.
std::string keep_aside(const fs::path& path, const std::string& problem, bool& freed) {
  const std::string shown = platform::path_to_utf8(path);
  std::string why;
  const auto aside = platform::keep_aside_as_broken(path, &why);
  freed = aside.has_value();
  if (!aside)
    return "⚠ Settings file " + shown + " " + problem + " and could not be kept aside (" + why +
           "); settings use their defaults and none is saved until the file is moved away";
  return "⚠ Settings file " + shown + " " + problem + ": kept as " + platform::path_to_utf8(*aside) +
         "; settings start again from their defaults";
}

// One read-modify-write of the whole file. A broken file is kept aside first; when that fails,
// nothing is written: the file may hold the operator's settings. A file that cannot be read just
// now is left as it is and nothing is written: writing would replace what it holds.
template <typename Change>
bool modify(Change&& change, std::string* error = nullptr) {
  std::lock_guard lock(write_mutex());
  const fs::path path = settings_path();
  Found found = inspect(path);
  const std::string shown = platform::path_to_utf8(path);
  if (found.kind == Found::Kind::unreadable) {
    say_warning("⚠ Settings file " + shown + " " + found.problem +
                ": the change was not saved and the file is left as it is");
    set_error(error, "the settings file " + shown + " " + found.problem + ", so it was not changed");
    return false;
  }
  if (found.kind == Found::Kind::broken) {
    bool freed = false;
    const std::string warning = keep_aside(path, found.problem, freed);
    say_warning(warning);
    if (!freed) {
      set_error(error, "the settings file " + shown + " " + found.problem +
                           " and could not be kept aside, so it was not overwritten");
      return false;
    }
  }
  Settings s = std::move(found.value);
  change(s);
  if (!save_corvath_settings(s, error)) return false;
  remember_read(path, s, std::nullopt);
  return true;
}

std::optional<std::string> text_of(const Settings& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

int ranged_whole(const char* key, std::int64_t lo, std::int64_t hi, int fallback) {
  const Settings s = load_corvath_settings();
  auto it = s.find(key);
  if (it == s.end()) return fallback;
  auto v = to_whole_number(*it);
  if (!v || *v < lo || *v > hi) return fallback;
  return static_cast<int>(*v);
}

bool set_ranged(const char* key, std::optional<std::int64_t> v, std::int64_t lo, std::int64_t hi) {
  if (!v || *v < lo || *v > hi) return false;
  return update_setting(key, Settings(*v));
}

std::optional<std::int64_t> truncate_double(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  // Both bounds are exactly representable as doubles; the upper one is exclusive.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace

fs::path settings_path() { return platform::user_data_dir() / SETTINGS_FILE_NAME; }

void set_settings_warning_reporter(std::function<void(const std::string&)> r) {
  std::vector<std::string> waiting;
  {
    std::lock_guard lock(reporter_mutex());
    reporter() = r;
    if (r) waiting.swap(unheard());
  }
  for (const std::string& line : waiting) r(line);
}

std::optional<std::string> keep_broken_settings_aside() {
  try {
    std::lock_guard lock(write_mutex());
    const fs::path path = settings_path();
    const Found found = inspect(path);
    if (found.kind == Found::Kind::unreadable)
      return "⚠ Settings file " + platform::path_to_utf8(path) + " " + found.problem +
             ": it is left as it is, and settings use their defaults until it can be read";
    if (found.kind != Found::Kind::broken) return std::nullopt;
    bool freed = false;
    return keep_aside(path, found.problem, freed);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> settings_file_unreadable() {
  try {
    const Found found = inspect(settings_path());
    if (found.kind == Found::Kind::unreadable) return found.problem;
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string("cannot be read just now (") + e.what() + ")";
  }
}

Settings load_corvath_settings() {
  try {
    const fs::path path = settings_path();
    const std::uint64_t saves = saves_so_far();
    Found found = inspect(path);
    if (found.kind == Found::Kind::unreadable) return settings_while_unreadable(path, found.problem);
    remember_read(path, found.value, saves);  // missing or broken: what the file says is the defaults
    return std::move(found.value);
  } catch (...) {
    return Settings::object();
  }
}

std::string format_settings(const Settings& settings) {
  return settings.dump(2, ' ', /*ensure_ascii=*/true, nlohmann::ordered_json::error_handler_t::replace);
}

bool save_corvath_settings(const Settings& settings, std::string* error) {
  try {
    const fs::path path = settings_path();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec && !fs::is_directory(path.parent_path())) {
      set_error(error, "cannot create the folder " + platform::path_to_utf8(path.parent_path()) + ": " + ec.message());
      return false;
    }
    std::string why;
    if (platform::write_file_atomically(path, format_settings(settings), &why)) return true;
    set_error(error, why);
    return false;
  } catch (const std::exception& e) {
    set_error(error, e.what());
    return false;
  }
}

bool update_setting(std::string_view key, Settings value, std::string* error) {
  try {
    return modify([&](Settings& s) { s[std::string(key)] = std::move(value); }, error);
  } catch (const std::exception& e) {
    set_error(error, e.what());
    return false;
  }
}

bool remove_setting(std::string_view key, std::string* error) {
  try {
    return modify([&](Settings& s) { s.erase(std::string(key)); }, error);
  } catch (const std::exception& e) {
    set_error(error, e.what());
    return false;
  }
}

std::optional<std::int64_t> to_whole_number(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::string spelled = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(spelled.data(), spelled.data() + spelled.size(), v);
  if (ec != std::errc() || end != spelled.data() + spelled.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> to_whole_number(const Settings& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return truncate_double(value.get<double>());
  if (value.is_string()) return to_whole_number(std::string_view(value.get_ref<const std::string&>()));
  return std::nullopt;
}

bool to_bool(const Settings& value) {
  switch (value.type()) {
    case Settings::value_t::null: return false;
    case Settings::value_t::boolean: return value.get<bool>();
    case Settings::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Settings::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Settings::value_t::number_float: return value.get<double>() != 0.0;
    case Settings::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Settings::value_t::array:
    case Settings::value_t::object:
    case Settings::value_t::binary: return !value.empty();
    case Settings::value_t::discarded: return false;
  }
  return false;
}

bool is_valid_ipv4(std::string_view addr) {
  addr = trim(addr);
  int parts = 0;
  for (;;) {
    const auto dot = addr.find('.');
    const std::string_view part = addr.substr(0, dot);
    auto v = to_whole_number(part);
    if (!v || *v < 0 || *v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    addr.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool is_valid_ipv4(const char* addr) { return addr != nullptr && is_valid_ipv4(std::string_view(addr)); }

bool is_valid_ipv4(const Settings& addr) {
  return addr.is_string() && is_valid_ipv4(std::string_view(addr.get_ref<const std::string&>()));
}

// --- comment keys ---

std::string get_user_comment() {
  return text_of(load_corvath_settings(), keys::USER_COMMENT).value_or(std::string());
}

bool set_user_comment(std::string_view comment) { return update_setting(keys::USER_COMMENT, std::string(comment)); }

bool get_auto_comment_enabled() {
  const Settings s = load_corvath_settings();
  auto it = s.find(keys::AUTO_COMMENT_ENABLED);
  return it != s.end() && to_bool(*it);
}

bool set_auto_comment_enabled(bool enabled) { return update_setting(keys::AUTO_COMMENT_ENABLED, enabled); }

// --- network keys ---

std::string get_udp_address() {
  auto v = text_of(load_corvath_settings(), keys::UDP_ADDRESS);
  if (v) {
    auto t = trim(*v);
    if (!t.empty()) return std::string(t);
  }
  return DEFAULT_UDP_ADDRESS;
}

bool set_udp_address(std::string_view address) {
  auto t = trim(address);
  return update_setting(keys::UDP_ADDRESS, t.empty() ? std::string(DEFAULT_UDP_ADDRESS) : std::string(t));
}

int get_udp_port() { return ranged_whole(keys::UDP_PORT, MIN_UDP_PORT, MAX_UDP_PORT, DEFAULT_WSJTX_UDP_PORT); }

bool set_udp_port(std::string_view port_text) {
  return set_ranged(keys::UDP_PORT, to_whole_number(port_text), MIN_UDP_PORT, MAX_UDP_PORT);
}
bool set_udp_port(const char* port_text) {
  return port_text != nullptr && set_udp_port(std::string_view(port_text));
}
bool set_udp_port(const Settings& port) {
  return set_ranged(keys::UDP_PORT, to_whole_number(port), MIN_UDP_PORT, MAX_UDP_PORT);
}

// --- sharing the engine's traffic ---

namespace {

// An entry as it may be shown in a message: at most 40 characters, control characters as '?'.
std::string shown(std::string_view raw) {
  std::string t = platform::utf8_cut(platform::utf8_with_replacement(raw), 40);
  for (char& c : t)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return platform::utf8_length(raw) > 40 ? t + "…" : t;
}

constexpr std::size_t MAX_ENTRY_BYTES = 64;

std::string unicast_error(std::string_view host, std::optional<std::uint32_t> a) {
  if (!a)
    return "'" + shown(host) +
           "' is not an IPv4 address: write four numbers from 0 to 255 such as 127.0.0.1 or 192.168.1.20 (names are "
           "not accepted)";
  if (*a == platform::IPV4_ANY || *a == 0xFFFFFFFFu || platform::is_multicast_ipv4(*a))
    return "'" + shown(host) +
           "' is not one computer's address (0.0.0.0, broadcast and multicast groups cannot be used here): use the "
           "address of the computer the program runs on, 127.0.0.1 for this one";
  return {};
}

// The generic reading of a list key: valid entries only, in order, without repeats, up to `limit`,
// and one warning line for whatever was left out.
template <typename Check>
std::vector<std::string> read_checked_list(const char* key, std::size_t limit, Check check, std::string* warning) {
  if (warning) warning->clear();
  std::vector<std::string> out;
  const Settings s = load_corvath_settings();
  auto it = s.find(key);
  if (it == s.end() || it->is_null()) return out;
  const std::string where = std::string(key) + " in " + platform::path_to_utf8(settings_path());
  if (!it->is_array()) {
    if (warning) *warning = "⚠ " + where + " is not a list of texts, so it is not used — fix it in ⚙ Settings → Advanced";
    return out;
  }
  std::size_t bad = 0, repeated = 0, over = 0;
  std::string first_error;
  for (const Settings& e : *it) {
    UdpForwardCheck c;
    if (!e.is_string()) {
      c.error = "an entry is not a text";
    } else {
      c = check(std::string_view(e.get_ref<const std::string&>()));
    }
    if (!c.ok()) {
      if (bad++ == 0) first_error = c.error;
    } else if (std::find(out.begin(), out.end(), c.entry) != out.end()) {
      ++repeated;
    } else if (out.size() == limit) {
      ++over;
    } else {
      out.push_back(std::move(c.entry));
    }
  }
  if (warning && (bad || repeated || over)) {
    std::string parts;
    auto add = [&](const std::string& p) { parts += (parts.empty() ? "" : "; ") + p; };
    if (bad) add(std::to_string(bad) + (bad == 1 ? " entry is" : " entries are") + " not valid and left out (" +
                 first_error + ")");
    if (repeated) add(std::to_string(repeated) + " repeated " + (repeated == 1 ? "entry" : "entries") + " left out");
    if (over) add(std::to_string(over) + " beyond the limit of " + std::to_string(limit) + " left out");
    *warning = "⚠ " + where + ": " + parts + "; using " + std::to_string(out.size());
  }
  return out;
}

template <typename Check>
bool write_checked_list(const char* key, const std::vector<std::string>& entries, std::size_t limit, Check check) {
  if (entries.size() > limit) return false;
  Settings list = Settings::array();
  for (const std::string& e : entries) {
    UdpForwardCheck c = check(std::string_view(e));
    if (!c.ok()) return false;
    list.push_back(std::move(c.entry));
  }
  return update_setting(key, std::move(list));
}

UdpForwardCheck check_interface_address(std::string_view text) {
  const std::string_view t = trim(text);
  UdpForwardCheck c;
  if (t.size() > MAX_ENTRY_BYTES) {
    c.error = "'" + shown(t) + "' is too long for an IPv4 address";
    return c;
  }
  const auto a = platform::parse_ipv4_address(t);
  c.error = unicast_error(t, a);
  if (c.ok()) c.entry = platform::Ipv4Endpoint{*a, 0}.address_text();
  return c;
}

}  // namespace

UdpForwardCheck check_udp_forward_entry(std::string_view entry, std::string_view listen_address, int listen_port,
                                        int ft8commander_port) {
  const std::string_view t = trim(entry);
  UdpForwardCheck c;
  if (t.empty()) {
    c.error = "Enter the program's IPv4 address and port, for example 127.0.0.1:2240";
    return c;
  }
  if (t.size() > MAX_ENTRY_BYTES) {
    c.error = "'" + shown(t) + "' is too long for an IPv4 address and port such as 127.0.0.1:2240";
    return c;
  }
  const auto colon = t.rfind(':');
  if (colon == std::string_view::npos) {
    c.error = "'" + shown(t) + "' has no port: write the address, a colon and the port, for example 127.0.0.1:2240";
    return c;
  }
  const std::string_view host = t.substr(0, colon), port_text = t.substr(colon + 1);
  const auto address = platform::parse_ipv4_address(host);
  if (c.error = unicast_error(host, address); !c.ok()) return c;
  const auto ep = platform::parse_ipv4_endpoint(t);
  if (!ep) {
    c.error = "'" + shown(port_text) + "' is not a port: use a whole number from 1 to 65535";
    return c;
  }
  const auto listen = platform::parse_ipv4_address(trim(listen_address));
  const bool this_computer = platform::is_loopback_ipv4(ep->address);
  // Any address of this computer on the listening port is this program, whatever the listening
  // address: on 0.0.0.0 (and on Windows in multicast mode, bound to every interface) it receives
  // there too.
  if (ep->port == listen_port &&
      (this_computer || (listen && *listen == ep->address) || platform::is_own_ipv4_address(ep->address))) {
    c.error = ep->to_string() +
              " is where this program itself listens for the FT8 program: forwarding there would send every "
              "datagram back to itself";
    return c;
  }
  if (ep->port == ft8commander_port && this_computer) {
    c.error = ep->to_string() + " is FT8Commander's port, which already gets every datagram from this program";
    return c;
  }
  c.entry = ep->to_string();
  return c;
}

std::vector<std::string> get_udp_forward(std::string* warning) {
  const std::string listen_address = get_udp_address();
  const int listen_port = get_udp_port();
  return read_checked_list(
      UDP_FORWARD_KEY, MAX_UDP_FORWARD_TARGETS,
      [&](std::string_view e) { return check_udp_forward_entry(e, listen_address, listen_port); }, warning);
}

bool set_udp_forward(const std::vector<std::string>& entries) {
  const std::string listen_address = get_udp_address();
  const int listen_port = get_udp_port();
  return write_checked_list(UDP_FORWARD_KEY, entries, MAX_UDP_FORWARD_TARGETS, [&](std::string_view e) {
    return check_udp_forward_entry(e, listen_address, listen_port);
  });
}

std::vector<std::string> get_udp_multicast_interfaces(std::string* warning) {
  return read_checked_list(UDP_MULTICAST_INTERFACES_KEY, MAX_UDP_MULTICAST_INTERFACES, check_interface_address,
                           warning);
}

bool set_udp_multicast_interfaces(const std::vector<std::string>& addresses) {
  return write_checked_list(UDP_MULTICAST_INTERFACES_KEY, addresses, MAX_UDP_MULTICAST_INTERFACES,
                            check_interface_address);
}

// --- CQ idle threshold ---

int get_cq_idle_threshold() {
  return ranged_whole(keys::CQ_IDLE_THRESHOLD_MIN, MIN_CQ_IDLE_THRESHOLD_MIN, MAX_CQ_IDLE_THRESHOLD_MIN,
                      DEFAULT_CQ_IDLE_THRESHOLD_MIN);
}

bool set_cq_idle_threshold(std::string_view minutes_text) {
  return set_ranged(keys::CQ_IDLE_THRESHOLD_MIN, to_whole_number(minutes_text), MIN_CQ_IDLE_THRESHOLD_MIN,
                    MAX_CQ_IDLE_THRESHOLD_MIN);
}
bool set_cq_idle_threshold(const char* minutes_text) {
  return minutes_text != nullptr && set_cq_idle_threshold(std::string_view(minutes_text));
}
bool set_cq_idle_threshold(const Settings& minutes) {
  return set_ranged(keys::CQ_IDLE_THRESHOLD_MIN, to_whole_number(minutes), MIN_CQ_IDLE_THRESHOLD_MIN,
                    MAX_CQ_IDLE_THRESHOLD_MIN);
}

// --- update check ---

std::string get_dismissed_update() {
  return text_of(load_corvath_settings(), keys::DISMISSED_UPDATE_VERSION).value_or(std::string());
}

bool set_dismissed_update(std::string_view version) {
  return update_setting(keys::DISMISSED_UPDATE_VERSION, std::string(version));
}

// --- QRZ Logbook ---

std::string get_qrz_api_key() {
  auto stored = text_of(load_corvath_settings(), keys::QRZ_API_KEY);
  if (!stored || stored->empty()) return {};
  return platform::unprotect_secret(*stored).value_or(std::string());
}

QrzKeyState get_qrz_key_state() {
  auto stored = text_of(load_corvath_settings(), keys::QRZ_API_KEY);
  if (!stored || stored->empty()) return QrzKeyState::none;
  const auto plain = platform::unprotect_secret(*stored);
  if (!plain) return QrzKeyState::unreadable;
  return plain->empty() ? QrzKeyState::none : QrzKeyState::readable;
}

bool set_qrz_api_key(std::string_view key, std::string* error) {
  const std::string normal = platform::to_upper_ascii(trim(key));
  std::optional<std::string> stored = platform::protect_secret(normal);
  if (!stored) {  // never fall back to keeping the key in clear
    set_error(error, "the key could not be protected for this account on this computer");
    return false;
  }
  std::string why;
  if (update_setting(keys::QRZ_API_KEY, std::move(*stored), &why)) return true;
  set_error(error, "the settings file could not be written: " + why);
  return false;
}

bool get_qrz_submit_enabled() {
  const Settings s = load_corvath_settings();
  auto it = s.find(keys::QRZ_SUBMIT_ENABLED);
  return it != s.end() && to_bool(*it);
}

bool set_qrz_submit_enabled(bool enabled) { return update_setting(keys::QRZ_SUBMIT_ENABLED, enabled); }

std::optional<QrzStatusCache> get_qrz_status_cache() {
  const Settings s = load_corvath_settings();
  auto it = s.find(keys::QRZ_STATUS_CACHE);
  if (it == s.end() || !it->is_object()) return std::nullopt;
  QrzStatusCache c;
  c.callsign = text_of(*it, "callsign").value_or(std::string());
  c.logname = text_of(*it, "logname").value_or(std::string());
  c.tested_at = text_of(*it, "tested_at").value_or(std::string());
  return c;
}

bool set_qrz_status_cache(std::string_view callsign, std::string_view logname,
                          std::chrono::system_clock::time_point tested_at) {
  Settings cache = Settings::object();
  cache["callsign"] = std::string(callsign);
  cache["logname"] = std::string(logname);
  cache["tested_at"] = iso8601_utc(tested_at);
  return update_setting(keys::QRZ_STATUS_CACHE, std::move(cache));
}

bool clear_qrz_status_cache() { return remove_setting(keys::QRZ_STATUS_CACHE); }

// --- Web log (Wavelog / Cloudlog) ---

namespace {
std::string protected_secret(const char* key) {
  auto stored = text_of(load_corvath_settings(), key);
  if (!stored || stored->empty()) return {};
  return platform::unprotect_secret(*stored).value_or(std::string());
}

QrzKeyState protected_secret_state(const char* key) {
  auto stored = text_of(load_corvath_settings(), key);
  if (!stored || stored->empty()) return QrzKeyState::none;
  const auto plain = platform::unprotect_secret(*stored);
  if (!plain) return QrzKeyState::unreadable;
  return plain->empty() ? QrzKeyState::none : QrzKeyState::readable;
}
}  // namespace

bool get_wavelog_enabled() {
  const Settings s = load_corvath_settings();
  auto it = s.find(keys::WAVELOG_ENABLED);
  return it != s.end() && to_bool(*it);
}

bool set_wavelog_enabled(bool enabled) { return update_setting(keys::WAVELOG_ENABLED, enabled); }

std::string get_wavelog_url() {
  return std::string(trim(text_of(load_corvath_settings(), keys::WAVELOG_URL).value_or(std::string())));
}

bool set_wavelog_url(std::string_view url) { return update_setting(keys::WAVELOG_URL, std::string(trim(url))); }

std::string get_wavelog_api_key() { return protected_secret(keys::WAVELOG_API_KEY); }

bool set_wavelog_api_key(std::string_view key) {
  std::optional<std::string> stored = platform::protect_secret(std::string(trim(key)));
  if (!stored) return false;  // never fall back to keeping the key in clear
  return update_setting(keys::WAVELOG_API_KEY, std::move(*stored));
}

QrzKeyState get_wavelog_key_state() { return protected_secret_state(keys::WAVELOG_API_KEY); }

std::string get_wavelog_station_id() {
  const Settings s = load_corvath_settings();
  auto it = s.find(keys::WAVELOG_STATION_ID);
  if (it == s.end()) return {};
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return it->is_string() ? std::string(trim(it->get<std::string>())) : std::string();
}

std::string get_wavelog_station_name() {
  return text_of(load_corvath_settings(), keys::WAVELOG_STATION_NAME).value_or(std::string());
}

bool set_wavelog_station(std::string_view id, std::string_view name) {
  return update_setting(keys::WAVELOG_STATION_ID, std::string(trim(id))) &&
         update_setting(keys::WAVELOG_STATION_NAME, std::string(name));
}

std::string get_wavelog_ca_file() {
  return std::string(trim(text_of(load_corvath_settings(), keys::WAVELOG_CA_FILE).value_or(std::string())));
}

bool set_wavelog_ca_file(std::string_view path) {
  return update_setting(keys::WAVELOG_CA_FILE, std::string(trim(path)));
}

// --- the station's web page ---

bool get_web_enabled() {
  const Settings s = load_corvath_settings();
  auto it = s.find(WEB_ENABLED_KEY);
  return it != s.end() && to_bool(*it);
}

bool set_web_enabled(bool enabled) { return update_setting(WEB_ENABLED_KEY, enabled); }

std::string get_web_address() {
  auto stored = text_of(load_corvath_settings(), WEB_ADDRESS_KEY);
  if (!stored) return DEFAULT_WEB_ADDRESS;
  std::string t(trim(*stored));
  return is_valid_ipv4(std::string_view(t)) ? t : std::string(DEFAULT_WEB_ADDRESS);
}

bool set_web_address(std::string_view address) {
  std::string t(trim(address));
  return update_setting(WEB_ADDRESS_KEY, t.empty() ? std::string(DEFAULT_WEB_ADDRESS) : t);
}

int get_web_port() {
  const Settings s = load_corvath_settings();
  auto it = s.find(WEB_PORT_KEY);
  if (it == s.end()) return DEFAULT_WEB_PORT;
  const auto n = to_whole_number(*it);
  return n && *n >= MIN_UDP_PORT && *n <= MAX_UDP_PORT ? static_cast<int>(*n) : DEFAULT_WEB_PORT;
}

bool set_web_port(int port) {
  if (port < MIN_UDP_PORT || port > MAX_UDP_PORT) return false;
  return update_setting(WEB_PORT_KEY, port);
}

std::string get_web_token() {
  auto stored = text_of(load_corvath_settings(), WEB_TOKEN_KEY);
  if (!stored || stored->empty()) return {};
  return platform::unprotect_secret(*stored).value_or(std::string());
}

bool set_web_token(std::string_view token) {
  std::optional<std::string> stored = platform::protect_secret(trim(token));
  if (!stored) return false;  // never fall back to keeping the token in clear
  return update_setting(WEB_TOKEN_KEY, std::move(*stored));
}

std::string iso8601_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(t);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  char buf[48];
  const long frac = static_cast<long>(hms.subseconds().count());
  if (frac != 0)
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06ld+00:00", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), frac);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d+00:00", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace corvath::settings
