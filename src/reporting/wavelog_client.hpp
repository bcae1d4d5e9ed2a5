#pragma once
// The operator's own web log, Wavelog or its parent Cloudlog: the QSO upload, the key check and
// the list of station locations, as their API documents them. Every call is a POST or GET under
// the operator's base address ("https://log.example.com", or "…/index.php" for a Cloudlog without
// URL rewriting) answered in JSON. The calls block; run them on background threads only. The API
// key never appears in a returned text.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reporting/http_client.hpp"
#include "reporting/upload_queue.hpp"

namespace corvath::reporting {

inline constexpr int WAVELOG_REQUEST_TIMEOUT_SEC = 15;

struct WavelogApi {
  std::string base_url;  // as the operator entered it
  std::chrono::milliseconds timeout{WAVELOG_REQUEST_TIMEOUT_SEC * 1000};
  HttpClient::Options http;  // http.ca_file: the certificate the operator trusts for this server
};

// Why the base address cannot be used, or nothing when it can: it must be http(s)://host[:port]
// [/path]; plain http only to this computer or a private-network address (where a self-hosted
// server usually lives), since the key travels in every request.
std::optional<std::string> wavelog_url_problem(std::string_view base_url);
// The address of one API call ("qso", "auth/KEY", "station_info/KEY") under the base address,
// which may end in "/", "/index.php" or "/api".
std::string wavelog_call_url(std::string_view base_url, std::string_view call);

// One station location of the account.
struct WavelogStation {
  std::string id;
  std::string name;
  std::string callsign;
  std::string grid;
  bool active = false;
};

struct WavelogKeyCheck {
  enum class Rights { unknown, invalid, read_only, read_write };
  bool reached = false;  // the server answered as the API does
  Rights rights = Rights::unknown;
  std::vector<WavelogStation> stations;
  std::string message;  // one line for the operator
  // Both Wavelog and Cloudlog take uploads with a read-only key as well.
  bool ok() const {
    return reached && (rights == Rights::read_write || rights == Rights::read_only) && !stations.empty();
  }
};

// Checks the key (auth) and lists the account's station locations (station_info).
WavelogKeyCheck check_wavelog_key(const WavelogApi& api, std::string_view api_key);

// The ADIF record with each field's length counted in characters, as both servers' ADIF parsers
// read it (PHP mb_substr over UTF-8): our records count bytes, which only agree for ASCII. A record
// that does not read as byte-counted ADIF is returned as it is.
std::string wavelog_adif(std::string_view byte_counted_record);

// One field's value of an ADIF record with lengths in bytes (as the program writes them); empty
// when absent.
std::string wavelog_adif_field(std::string_view record, std::string_view name);

// A server's message as plain words: tags dropped (<br> as a break between phrases), the common
// entities decoded, blanks folded, at most `max_chars` characters (never cut inside a tag).
std::string wavelog_plain_text(std::string_view html, std::size_t max_chars = 200);

// What the server answered besides the outcome: its status and its words in plain text.
struct WavelogReply {
  long status = 0;
  std::string text;
};

// Uploads one ADIF record to the station location `station_id` and says how it went: a duplicate
// counts as done; a refused key, a station that is not the account's and a station callsign that
// is not the station location's hold the contacts until the settings change; no connection, an
// untrusted certificate, a time-out, a server error and a web page instead of the API's answer (a
// login page, a proxy error) are retried. A 201 that says nothing was imported is not "sent".
UploadOutcome upload_to_wavelog(const WavelogApi& api, std::string_view api_key, std::string_view station_id,
                                std::string_view adif_record, WavelogReply* reply = nullptr);

}  // namespace corvath::reporting
