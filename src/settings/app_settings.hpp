#pragma once
// The application's own settings: one flat JSON object in corvath_settings.json inside the user
// data folder. There is no cache: every getter reads and parses the whole file, every setter
// reads it, changes one key and writes the whole object back (atomically), so every thread sees
// the latest saved value and never half a file. Getters never fail; they fall back to fixed
// defaults. Setters return true only when the whole file was written.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvath::settings {

using Settings = nlohmann::ordered_json;

inline constexpr const char* SETTINGS_FILE_NAME = "corvath_settings.json";

inline constexpr const char* DEFAULT_UDP_ADDRESS = "127.0.0.1";
inline constexpr int DEFAULT_WSJTX_UDP_PORT = 2237;
inline constexpr int DEFAULT_CQ_IDLE_THRESHOLD_MIN = 0;

inline constexpr int MIN_UDP_PORT = 1024;
inline constexpr int MAX_UDP_PORT = 65535;
inline constexpr int MIN_CQ_IDLE_THRESHOLD_MIN = 0;
inline constexpr int MAX_CQ_IDLE_THRESHOLD_MIN = 60;

// Keys of the file.
namespace keys {
inline constexpr const char* USER_COMMENT = "user_comment";
inline constexpr const char* AUTO_COMMENT_ENABLED = "auto_comment_enabled";
inline constexpr const char* UDP_ADDRESS = "udp_address";
inline constexpr const char* UDP_PORT = "udp_port";
inline constexpr const char* CQ_IDLE_THRESHOLD_MIN = "cq_idle_threshold_min";
inline constexpr const char* DISMISSED_UPDATE_VERSION = "dismissed_update_version";
inline constexpr const char* QRZ_API_KEY = "qrz_api_key";
inline constexpr const char* QRZ_SUBMIT_ENABLED = "qrz_submit_enabled";
inline constexpr const char* QRZ_STATUS_CACHE = "qrz_status_cache";
}  // namespace keys

// user_data_dir() / "corvath_settings.json", following LOCALAPPDATA at the time of the call.
std::filesystem::path settings_path();

// The settings object; an empty object when the file is missing, not JSON, or its top-level
// value is not an object. A file that is there but cannot be read just now (no descriptor left, a
// sharing violation, no permission, something other than a file in its place) is not "off": the
// settings read last from that path are returned, and the feed hears once of the failure (and of
// the file being read again). Never fails.
Settings load_corvath_settings();

// A settings file that was read and is not a JSON object is renamed to
// "corvath_settings.json.broken" (".broken.2", ...) so that the next setter cannot overwrite the
// keys in it. The warning for the feed, naming both paths; nothing when the file is missing or
// fine. Every setter does the same first and hands the warning to the reporter below; when the
// file cannot be kept aside, the setter writes nothing and fails. A file that cannot be read just
// now is never kept aside: it is left where it is, this says so, and every setter fails (saying
// so too) until it can be read. The application also runs this at start-up.
std::optional<std::string> keep_broken_settings_aside();
// Why the settings file cannot be read just now (what the feed would say after "Settings file
// {path} "), or nothing when it can be read or is missing. A caller about to write several keys
// checks this first, so that it neither writes half of them nor puts back a copy over a file it
// could not read.
std::optional<std::string> settings_file_unreadable();
// Where setters send that warning (the application's feed). Warnings said while no reporter is
// set are kept (a few) and handed to the next reporter as it is set, so a setter that runs before
// the feed exists is still heard.
void set_settings_warning_reporter(std::function<void(const std::string&)> reporter);

// Creates the user data folder if needed and replaces the file with the whole object (atomic
// replace). True on success; false on any failure, leaving the previous file whole, with the
// reason in `error` when given.
bool save_corvath_settings(const Settings& settings, std::string* error = nullptr);

// The exact file form: two-space indent, "," at line ends, ": " between name and value, non-ASCII
// as \u escapes, keys in object order, no line break after the closing brace.
std::string format_settings(const Settings& settings);

// Sets one key (kept in place when present, appended when new) and saves; the generic
// read-modify-write step behind every setter.
// False, with the reason in `error` when given, when the file was not written.
bool update_setting(std::string_view key, Settings value, std::string* error = nullptr);
// Removes one key and saves.
bool remove_setting(std::string_view key, std::string* error = nullptr);

// Reading rules shared by every getter.
// Whole number: a stored number truncated toward zero; text only when it spells a whole number
// (blanks around it and a sign allowed); anything else fails.
std::optional<std::int64_t> to_whole_number(const Settings& value);
std::optional<std::int64_t> to_whole_number(std::string_view text);
// Boolean: true/false as stored; null, 0, empty text and empty list/object are false; anything
// else is true.
bool to_bool(const Settings& value);

// Syntax check of a dotted IPv4 address (blanks around the whole and around each part, a sign and
// leading zeros accepted; each part 0..255). A value that is not text is invalid.
bool is_valid_ipv4(std::string_view addr);
bool is_valid_ipv4(const char* addr);
bool is_valid_ipv4(const Settings& addr);

// --- comment keys ---
std::string get_user_comment();
bool set_user_comment(std::string_view comment);
bool get_auto_comment_enabled();
bool set_auto_comment_enabled(bool enabled);

// --- network keys ---
std::string get_udp_address();
bool set_udp_address(std::string_view address);  // trimmed; blank -> "127.0.0.1"; no syntax check
int get_udp_port();
// The argument is converted to a whole number first (a number truncated, text must spell one);
// when that fails or it lies outside 1024..65535 the call returns false and the file is untouched.
bool set_udp_port(const Settings& port);
bool set_udp_port(std::string_view port_text);
bool set_udp_port(const char* port_text);
template <typename T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
bool set_udp_port(T port) {
  return set_udp_port(Settings(port));
}

// --- sharing the engine's traffic with other programs ---
// `udp_forward`: list of "a.b.c.d:port" texts, the programs (JTAlert, GridTracker, a logger) that get
// a copy of every engine datagram. `udp_multicast_interfaces`: list of IPv4 addresses of the
// interfaces to join a multicast listening address on (empty: the loopback interface).
inline constexpr const char* UDP_FORWARD_KEY = "udp_forward";
inline constexpr const char* UDP_MULTICAST_INTERFACES_KEY = "udp_multicast_interfaces";
inline constexpr std::size_t MAX_UDP_FORWARD_TARGETS = 16;
inline constexpr std::size_t MAX_UDP_MULTICAST_INTERFACES = 16;
inline constexpr int FT8COMMANDER_UDP_PORT = 2238;

// The verdict on one forwarding target as the operator typed it.
struct UdpForwardCheck {
  std::string entry;  // the target in its stored form "a.b.c.d:port" (when valid)
  std::string error;  // empty when valid; otherwise one sentence saying what is wrong
  bool ok() const { return error.empty(); }
};
// Checks one target: blanks around it are dropped; the address must be a dotted IPv4 address of
// one machine (no host names, not 0.0.0.0, a broadcast or a multicast group), the port 1..65535,
// and it must be neither this program's own listening socket (`listen_address`:`listen_port`, or
// that port on 127.x) nor FT8Commander's port on this computer.
UdpForwardCheck check_udp_forward_entry(std::string_view entry, std::string_view listen_address, int listen_port,
                                        int ft8commander_port = FT8COMMANDER_UDP_PORT);
// The valid targets in stored order, duplicates and entries past MAX_UDP_FORWARD_TARGETS left out,
// checked against the saved listening address and port. Never fails: a value that is not a list,
// or entries that are not valid, read as the valid entries only; then `warning` (when given) gets
// one feed line saying what was left out, else it is cleared.
std::vector<std::string> get_udp_forward(std::string* warning = nullptr);
// Stores the targets in their stored form. False, with the file untouched, when any entry is not
// valid or there are more than MAX_UDP_FORWARD_TARGETS.
bool set_udp_forward(const std::vector<std::string>& entries);
// Interface addresses, read and written by the same rules (each a dotted IPv4 unicast address).
std::vector<std::string> get_udp_multicast_interfaces(std::string* warning = nullptr);
bool set_udp_multicast_interfaces(const std::vector<std::string>& addresses);

// --- CQ idle threshold (minutes, 0..60) ---
int get_cq_idle_threshold();
bool set_cq_idle_threshold(const Settings& minutes);
bool set_cq_idle_threshold(std::string_view minutes_text);
bool set_cq_idle_threshold(const char* minutes_text);
template <typename T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
bool set_cq_idle_threshold(T minutes) {
  return set_cq_idle_threshold(Settings(minutes));
}

// --- update check ---
std::string get_dismissed_update();
bool set_dismissed_update(std::string_view version);

// --- QRZ Logbook ---
// The key in clear; empty when none is stored or the stored form cannot be opened on this
// computer/account.
std::string get_qrz_api_key();
// Stores the key trimmed and in upper case, in protected form (empty text for an empty key).
// False when the key cannot be protected or the file cannot be written; `error`, when given,
// then says which, in words for the operator (never the key itself).
bool set_qrz_api_key(std::string_view key, std::string* error = nullptr);
// Whether a key is stored, and whether it can be opened here: `unreadable` is a key stored in a
// protected form that this account or machine cannot open (get_qrz_api_key() reads empty then).
enum class QrzKeyState { none, readable, unreadable };
QrzKeyState get_qrz_key_state();
bool get_qrz_submit_enabled();
bool set_qrz_submit_enabled(bool enabled);

struct QrzStatusCache {
  std::string callsign;
  std::string logname;
  std::string tested_at;  // ISO 8601, UTC, "+00:00" offset, microseconds when not zero
};
// The stored record, or nothing when absent or not an object (members that are not text read as
// empty text).
std::optional<QrzStatusCache> get_qrz_status_cache();
bool set_qrz_status_cache(std::string_view callsign, std::string_view logname,
                          std::chrono::system_clock::time_point tested_at = std::chrono::system_clock::now());
bool clear_qrz_status_cache();

// --- Web log (Wavelog / Cloudlog) ---
// The operator's own Wavelog or Cloudlog. Keys "wavelog_enabled", "wavelog_url",
// "wavelog_api_key" (protected exactly like the QRZ key), "wavelog_station_id" and
// "wavelog_station_name" (what the station location was called when it was picked).
namespace keys {
inline constexpr const char* WAVELOG_ENABLED = "wavelog_enabled";
inline constexpr const char* WAVELOG_URL = "wavelog_url";
inline constexpr const char* WAVELOG_API_KEY = "wavelog_api_key";
inline constexpr const char* WAVELOG_STATION_ID = "wavelog_station_id";
inline constexpr const char* WAVELOG_STATION_NAME = "wavelog_station_name";
// A certificate file (PEM) the operator trusts for this server: a self-hosted server's own.
inline constexpr const char* WAVELOG_CA_FILE = "wavelog_ca_file";
}  // namespace keys
bool get_wavelog_enabled();
bool set_wavelog_enabled(bool enabled);
// Trimmed; empty when none.
std::string get_wavelog_url();
bool set_wavelog_url(std::string_view url);
// The key in clear (empty when none or unreadable here); stored trimmed, case kept, protected.
std::string get_wavelog_api_key();
bool set_wavelog_api_key(std::string_view key);
QrzKeyState get_wavelog_key_state();
std::string get_wavelog_station_id();
std::string get_wavelog_station_name();
bool set_wavelog_station(std::string_view id, std::string_view name);
std::string get_wavelog_ca_file();  // empty: the system's trusted certificates only
bool set_wavelog_ca_file(std::string_view path);

// --- the station's web page (off unless the operator turns it on) ---
// `web_enabled` (boolean, false), `web_address` (the address of this computer to listen on,
// "127.0.0.1"), `web_port` (1024..65535, 8073), `web_token` (the access token, stored protected
// like the QRZ key; a clear value is accepted on read).
inline constexpr const char* WEB_ENABLED_KEY = "web_enabled";
inline constexpr const char* WEB_ADDRESS_KEY = "web_address";
inline constexpr const char* WEB_PORT_KEY = "web_port";
inline constexpr const char* WEB_TOKEN_KEY = "web_token";
inline constexpr const char* DEFAULT_WEB_ADDRESS = "127.0.0.1";
inline constexpr int DEFAULT_WEB_PORT = 8073;
bool get_web_enabled();
bool set_web_enabled(bool enabled);
// The stored text trimmed when it is a valid IPv4 address, else "127.0.0.1".
std::string get_web_address();
bool set_web_address(std::string_view address);  // trimmed; blank -> "127.0.0.1"; no further check
int get_web_port();                               // 8073 unless a whole number in 1024..65535 is stored
bool set_web_port(int port);                      // false (file untouched) outside 1024..65535
// The token in clear; empty when none is stored or the stored form cannot be opened here.
std::string get_web_token();
// Stores the token in protected form; false when it cannot be protected or written.
bool set_web_token(std::string_view token);

// "2026-01-01T12:00:00+00:00", or with ".123456" before the offset when microseconds are not zero.
std::string iso8601_utc(std::chrono::system_clock::time_point t);

}  // namespace corvath::settings
