#pragma once
// Client of the maker's web log service (Farnsby): the contact upload, the follow-up enrichment
// of an uploaded contact, and the automatic comment with its local fallback.
//
// The client keeps no state: each upload and enrichment runs on its own detached thread that
// ends after its one request. Keeping a failed upload for a later try is WebLogSubmitter's work.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "reporting/contact_record.hpp"
#include "reporting/http_client.hpp"
#include "reporting/service_endpoints.hpp"

namespace corvath::reporting {

inline constexpr const char* FARNSBY_USER_AGENT = "CorvathLumora/1.0";

// What the comment functions read of a logged contact (the decoded QSO Logged record, or the
// same keys built from FT8Commander's database).
struct LoggedContact {
  std::optional<std::string> dx_call;
  std::optional<std::string> dx_grid;
  std::optional<std::uint64_t> dial_freq;  // whole hertz
  std::optional<std::string> band;
  std::optional<std::string> mode;
  std::optional<std::string> rst_sent;
  std::optional<std::string> rst_rcvd;
};

// Result of one upload. The ids are kept as the service sent them (number or text); a null
// value means the reply did not carry it.
struct FarnsbyUpload {
  bool ok = false;
  nlohmann::json contact_id;   // null when absent
  nlohmann::json operator_id;  // null when absent
  std::optional<std::string> error;  // set exactly when !ok
  long status = 0;         // the HTTP status when a reply came
  bool unreached = false;  // no reply: no connection, name not found, time-out
};

// on_result(ok, contact_id, operator_id, error), called exactly once on the upload's thread.
using FarnsbyResultFn =
    std::function<void(bool ok, const nlohmann::json& contact_id, const nlohmann::json& operator_id,
                       const std::optional<std::string>& error)>;

// A reply id as text for the feed: a text id as it is, any other value in JSON form.
std::string id_text(const nlohmann::json& id);

struct WebLogTimeouts {
  std::chrono::milliseconds upload{15'000};  // connecting and each wait for data
  std::chrono::milliseconds enrich{30'000};
};

class WebLogClient {
 public:
  using Timeouts = WebLogTimeouts;

  explicit WebLogClient(ServiceEndpoints endpoints, Timeouts timeouts = Timeouts{}, HttpClient::Options http = {});

  // Starts the upload on a new background thread and returns at once.
  void submit_to_farnsby(ContactRecord contact_data, FarnsbyResultFn on_result) const;
  // Starts the enrichment request on a new background thread; its reply and failures are ignored.
  void enrich_contact(nlohmann::json operator_id, nlohmann::json contact_id) const;
  // The comment for one contact: the service's, or the local one on any failure. Blocks for at
  // most about `timeout`; never fails.
  std::string build_auto_comment(const LoggedContact& logged,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds{4000}) const;

  // The blocking forms, run on the calling thread.
  FarnsbyUpload upload_contact(const ContactRecord& contact_data) const;
  HttpResult enrich_contact_now(const nlohmann::json& operator_id, const nlohmann::json& contact_id) const;

  // The headers of the upload and the enrichment: User-Agent, Origin and Referer.
  Fields headers() const;
  const ServiceEndpoints& endpoints() const { return endpoints_; }

 private:
  ServiceEndpoints endpoints_;
  Timeouts timeouts_;
  HttpClient http_;
};

// The comment built from the contact alone, without the network ("FT8 20m | SNR -05 rcvd/-12 sent").
std::string local_auto_comment(const LoggedContact& logged);

// The contact's form fields in order, null fields left out.
Fields contact_form_fields(const ContactRecord& contact_data);

// The value is true in the JSON sense: not null, false, 0, or an empty text, list or object.
bool json_truthy(const nlohmann::json& value);

}  // namespace corvath::reporting
