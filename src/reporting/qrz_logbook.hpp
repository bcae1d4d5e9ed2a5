#pragma once
// The QRZ Logbook API: one contact as an ADIF record, the insert call and the key status call.
// The calls block; run them on background threads only. The API key travels only in the body
// of requests to the QRZ endpoint and never appears in a returned text.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "reporting/contact_record.hpp"
#include "reporting/http_client.hpp"

namespace corvath::reporting {

inline constexpr int QRZ_REQUEST_TIMEOUT_SEC = 15;

// Where and how the QRZ calls go.
struct QrzApi {
  std::string endpoint;  // QRZ_LOGBOOK_ENDPOINT, e.g. ServiceEndpoints::qrz_logbook_url
  std::chrono::milliseconds timeout{QRZ_REQUEST_TIMEOUT_SEC * 1000};  // connecting and each wait for data
  HttpClient::Options http;
};

// One ADIF record ("<call:5>K1ABC...<eor>"), lengths in UTF-8 bytes, blank fields left out.
std::string build_adif_record(const ContactRecord& payload, std::string_view my_call_fallback = "");

// A QRZ reply body ("RESULT=OK&LOGID=123&COUNT=1"): percent-decoded, "+" for blank, first value
// of a repeated name, pairs with an empty value or without "=" left out. nullopt when the body
// is not text (invalid UTF-8 after decoding).
std::optional<std::map<std::string, std::string>> parse_qrz_reply(std::string_view body);

struct QrzInsertResult {
  bool success = false;
  std::string info;  // the LOGID on success ("?" when QRZ sent none), else the reason
  // QRZ was not reached (no connection, name not found, time-out): no answer of QRZ's own.
  bool unreached = false;
};

// INSERT one ADIF record into the logbook of `api_key`.
QrzInsertResult submit_qso_to_qrz(const QrzApi& api, std::string_view adif_record, std::string_view api_key);

struct QrzKeyStatus {
  bool success = false;
  std::string message;  // "Key valid — logbook for K1ABC (My log)" or the failure text
  std::string callsign;
  std::string logname;
};

// STATUS of a key (trimmed and upper-cased before it is sent).
QrzKeyStatus check_qrz_key(const QrzApi& api, std::string_view api_key);

}  // namespace corvath::reporting
