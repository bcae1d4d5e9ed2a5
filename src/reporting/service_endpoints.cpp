#include "reporting/service_endpoints.hpp"

#ifndef CORVATH_REPORTING_VERSION
#error "CORVATH_REPORTING_VERSION must come from the build"
#endif
#if !defined(CORVATH_WEBLOG_ORIGIN) || !defined(CORVATH_QRZ_LOGBOOK_URL) || !defined(CORVATH_UPDATE_ORIGIN)
#error "the service addresses must come from the build (CMake cache variables CORVATH_*_ORIGIN / _URL)"
#endif

namespace corvath::reporting {

namespace {
std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

const std::string& app_version() {
  // Never destroyed: upload threads are detached and may still be running while the program exits.
  static const auto* version = new const std::string(CORVATH_REPORTING_VERSION);
  return *version;
}

std::string versioned_user_agent() { return "CorvathLumora/" + app_version(); }

ServiceEndpoints ServiceEndpoints::production() {
  return ServiceEndpoints{
      .weblog_origin = without_trailing_slash(CORVATH_WEBLOG_ORIGIN),
      .qrz_logbook_url = CORVATH_QRZ_LOGBOOK_URL,
      .update_origin = without_trailing_slash(CORVATH_UPDATE_ORIGIN),
  };
}

ServiceEndpoints ServiceEndpoints::all_at(const std::string& base) {
  const std::string b = without_trailing_slash(base);
  return ServiceEndpoints{.weblog_origin = b, .qrz_logbook_url = b + "/api", .update_origin = b};
}

std::string ServiceEndpoints::farnsby_url() const {
  return without_trailing_slash(weblog_origin) + "/orbelle/insert_contact.php";
}
std::string ServiceEndpoints::farnsby_enrich_url() const {
  return without_trailing_slash(weblog_origin) + "/farnsby_api/enrich_contacts.php";
}
std::string ServiceEndpoints::auto_comment_url() const {
  return without_trailing_slash(weblog_origin) + "/orbelle/lumora_enrich.php";
}
std::string ServiceEndpoints::update_check_url() const { return without_trailing_slash(update_origin) + "/lumora.json"; }
std::string ServiceEndpoints::update_download_url() const { return without_trailing_slash(update_origin); }

}  // namespace corvath::reporting
