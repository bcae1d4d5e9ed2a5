#pragma once
// Stand-ins for the outside services the program talks to: the maker's web log (contact upload,
// enrichment, automatic comment), the QRZ Logbook API (INSERT and STATUS), the update feed
// ("lumora.json" and the download page) and a Wavelog/Cloudlog-like web log of the operator's own
// under "/wavelog" (api/qso, api/auth/KEY, api/station_info/KEY, also below "/wavelog/index.php").
// Plain HTTP on 127.0.0.1, one port for all of them; "down" is the refusing mode.
//
// Every request is recorded and can be inspected by tests. Faults are deterministic: a standing
// fault per service, one-shot faults taken first, and a refusing mode that closes the port.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvath::standins {

enum class Service { upload, enrich, comment, qrz, update, wavelog };

enum class Fault {
  none,
  http_500,     // status 500 with a long plain-text body
  http_404,     // status 404
  html_body,    // status 200 with an HTML page
  slow,         // the normal reply, held back for slow_delay (or until released or stopped)
  // web log upload
  success_false,       // {"success": false, "contact_id": 0, ...}
  success_without_id,  // {"success": true}
  id_without_success,  // {"contact_id": N, "operator_id": M}, no "success" key
  deep_json,           // {"success": false, "contact_id": [[[...]]]}, nested 100,000 deep
  // automatic comment
  empty_comment,  // {"ok": true, "comment": ""}
  // QRZ Logbook
  qrz_duplicate,         // RESULT=FAIL, REASON ... duplicate
  qrz_invalid_date,      // RESULT=FAIL, REASON invalid date
  qrz_ok_without_logid,  // RESULT=OK&COUNT=1
  qrz_auth,              // RESULT=AUTH, no REASON
  qrz_echo_key,          // RESULT=FAIL with a REASON that quotes the KEY it received
  qrz_reason,            // RESULT=FAIL with the REASON given to set_qrz_fail_reason
  // Wavelog/Cloudlog (besides http_500, html_body, slow, and qrz_duplicate: answer a duplicate)
  read_only_key,  // the key is read-only: auth says rights "r", api/qso answers 401
  redirect,       // 301 to the https:// address, with a small HTML page (plain http on a server that wants https)
  php_notice,     // PHP's deprecation notices as an HTML block before the JSON (Cloudlog on PHP 8.2 always)
  not_imported,   // 201 in Cloudlog's shape with imported_count 0 and the reason in "messages"
  disabled_key,   // the key is disabled: auth says "Key Invalid - either not found or disabled", api/qso 401
  wavelog_500,    // 500 with a PHP database error page, as Wavelog answers when its database refuses a row
};

// Which server the Wavelog stand-in answers as. Both parse ADIF the same way (lengths in
// characters) except at a last field longer than what is left: Wavelog drops it, Cloudlog keeps
// what is there. Wavelog refuses a duplicate or a wrong station callsign with 400 "abort" and HTML
// in "messages"; Cloudlog answers a duplicate 201 with imported_count 0 and a wrong station
// callsign 401, and prints PHP notices before the JSON of every 201.
enum class WavelogFlavor { wavelog, cloudlog };

// Names used by the executable's options and control endpoint ("upload", "http_500", ...).
std::optional<Service> service_from_name(const std::string& name);
std::optional<Fault> fault_from_name(const std::string& name);
std::string service_name(Service s);
std::string fault_name(Fault f);

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  Service service;
  std::string method;
  std::string path;
  Pairs params;   // query (GET) or url-encoded form fields (POST), decoded, in order
  std::string body;  // raw body
  Pairs headers;

  // First value of a parameter / header (header names compared without case); empty if absent.
  std::string param(const std::string& name) const;
  bool has_param(const std::string& name) const;
  std::string header(const std::string& name) const;
};

// One contact in the QRZ stand-in's logbook.
struct LogbookEntry {
  std::string logid;
  Pairs adif;  // field name (lower case) and value, in the record's order
  std::string field(const std::string& name) const;
};

// One contact the Wavelog stand-in stored.
struct WavelogEntry {
  std::string station_id;
  std::string adif;  // the "string" it received
  Pairs fields;      // parsed from it as the server's ADIF parser reads it
  std::string field(const std::string& name) const;
};

struct WavelogStationInfo {
  std::string id;
  std::string name;
  std::string callsign;
};

// One ADIF record's fields as Wavelog 2.0.5's or Cloudlog 2.8.16's parser reads them (PHP's
// record_to_array over UTF-8: lengths in characters); the last value for a repeated name wins.
Pairs parse_adif_as_server(std::string_view record, WavelogFlavor flavor);

// A closed port on 127.0.0.1 ("http://127.0.0.1:N"): a connection there is refused.
std::string refused_base_url();

class ServicesStandin {
 public:
  ServicesStandin();
  ~ServicesStandin();
  ServicesStandin(const ServicesStandin&) = delete;
  ServicesStandin& operator=(const ServicesStandin&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free port). Returns the port, or -1 on failure.
  int start(int port = 0);
  void stop();
  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:N"

  // Closes the listening port (connections are refused) or opens it again on the same port.
  bool set_refusing(bool refusing);

  void set_fault(Service s, Fault f);
  // Faults for the next requests of the service, taken one per request before the standing one.
  void push_faults(Service s, std::vector<Fault> faults);
  void set_slow_delay(std::chrono::milliseconds d);
  // Lets every held-back slow reply go now.
  void release_slow();

  // Update feed: the "lumora.json" body as given, or built from the three values.
  void set_update_feed_body(std::string json_body);
  void set_update_feed(const std::string& latest, const std::string& download_url = "", const std::string& notes = "");

  // QRZ: the only key accepted (empty: any key of the form XXXX-XXXX-XXXX-XXXX, hex digits),
  // and the logbook owner named by STATUS.
  void set_qrz_key(std::string key);
  void set_qrz_owner(std::string callsign, std::string logname);
  // The REASON of the qrz_reason fault.
  void set_qrz_fail_reason(std::string reason);

  // Wavelog: the one API key it accepts (read/write unless the read_only_key fault is set) and
  // the account's station locations. Defaults: "wl-demo-key-0001" and stations 1 "Home QTH" (K1ABC,
  // the demo's and the test messages' callsign) and 2 "Portable" (K1ABC/P). A contact whose station
  // callsign is not its station location's is refused, as both servers refuse it.
  void set_wavelog_key(std::string key);
  void set_wavelog_stations(std::vector<WavelogStationInfo> stations);
  void set_wavelog_flavor(WavelogFlavor flavor);
  std::vector<WavelogEntry> wavelog_logbook() const;
  std::string wavelog_base_url() const;  // base_url() + "/wavelog"

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(Service s) const;
  std::size_t count(Service s) const;
  // Waits (real time, at most `limit`) until the service has received at least n requests.
  bool wait_for(Service s, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds{10}) const;
  std::vector<LogbookEntry> logbook() const;
  // Forgets the recorded requests, the logbook and all faults.
  void reset();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvath::standins
