#pragma once
// Where the program's outside services live. The production addresses are written down here and
// nowhere else; tests and the demo build a value that points at the local stand-in services.

#include <string>

namespace corvath::reporting {

// The running program's version ("1.0.77"), from the build.
const std::string& app_version();
// "CorvathLumora/{version}", the User-Agent of the QRZ calls and the update check.
std::string versioned_user_agent();

struct ServiceEndpoints {
  // Origin (scheme and host, no trailing slash) of the maker's web log service.
  std::string weblog_origin;
  // The QRZ Logbook API endpoint (full URL).
  std::string qrz_logbook_url;
  // Origin of the update server; its home page is the download page.
  std::string update_origin;

  // Production addresses, set by the build (CMake cache variables CORVATH_WEBLOG_ORIGIN,
  // CORVATH_QRZ_LOGBOOK_URL, CORVATH_UPDATE_ORIGIN). By default the maker's hosts use a reserved
  // .example name until the real ones are known; QRZ's Logbook API host is the one QRZ publishes.
  static ServiceEndpoints production();
  // All three services under one base address, e.g. "http://127.0.0.1:8123" (the stand-ins).
  static ServiceEndpoints all_at(const std::string& base);

  std::string farnsby_url() const;       // contact upload
  std::string farnsby_enrich_url() const;
  std::string auto_comment_url() const;
  std::string update_check_url() const;   // the "lumora.json" feed
  std::string update_download_url() const;  // the update server's home page
};

}  // namespace corvath::reporting
