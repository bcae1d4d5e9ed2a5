/*
 * Uploads contacts to the Farnsby web log and keeps those whose upload failed for a reason that
 * may pass. `report` makes the first attempt on the caller's thread, `outcome_of` sorts the
 * result, and a failure is offered to the UploadQueue with the record as JSON text. The queue's
 * later attempts rebuild the record from that text, upload through the same client and are sorted
 * by the same `outcome_of`, so both paths judge a reply alike. The ids of a successful reply
 * travel in the outcome's info, where the queue's callbacks find them for the feed line and the
 * enrichment.
 */
#include "reporting/weblog_submitter.hpp"

#include <exception>
#include <nlohmann/json.hpp>

#include "platform/user_paths.hpp"

namespace corvath::reporting {

namespace {

constexpr const char* PENDING_FILE_NAME = "weblog_pending.json";

// Exceptions from the sink stop here because `report` says its failure line before it queues the
// contact: one that escaped would skip the queueing and lose the contact.
void say(const EventSink& sink, std::string_view tag, const std::string& message) {
  if (!sink) return;
  try {
    sink(tag, message);
  } catch (...) {
  }
}

// Needs both ids, so a reply that carried only one gets no enrichment. The request blocks the
// calling thread.
void enrich_quietly(const WebLogClient& client, const nlohmann::json& operator_id, const nlohmann::json& contact_id) {
  if (contact_id.is_null() || operator_id.is_null()) return;
  try {
    (void)client.enrich_contact_now(operator_id, contact_id);
  } catch (...) {
    // The enrichment is a courtesy to the service; its failures are silent.
  }
}

// The ids of a reply that went through, as carried in the outcome's info.
struct Ids {
  nlohmann::json contact_id;
  nlohmann::json operator_id;
};

// Parses without exceptions: an info that is not a JSON object gives two null ids, which
// `enrich_quietly` then skips.
Ids ids_of(const UploadOutcome& outcome) {
  const auto doc = nlohmann::json::parse(outcome.info, nullptr, false);
  if (!doc.is_object()) return {};
  return {doc.value("contact_id", nlohmann::json()), doc.value("operator_id", nlohmann::json())};
}

}  // namespace

std::filesystem::path WebLogSubmitter::default_pending_file() { return platform::user_data_dir() / PENDING_FILE_NAME; }

// The order of the tests matters. An unreached service also has status 0, so it is picked out
// before the status is looked at. Of the rest, status 0 or 503 gives retry, while 404, or 200 with
// `ok` false, gives rejected.
UploadOutcome WebLogSubmitter::outcome_of(const FarnsbyUpload& u) {
  using Kind = UploadOutcome::Kind;
  if (u.ok) {
    const nlohmann::json ids = {{"contact_id", u.contact_id}, {"operator_id", u.operator_id}};
    return {Kind::sent, ids.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  }
  const std::string error = u.error.value_or("");
  if (u.unreached) return {Kind::network, error};
  // Any other failure on the way, or a server error: the contact never got a verdict.
  if (u.status == 0 || (u.status >= 500 && u.status <= 599)) return {Kind::retry, error};
  // The service read the contact and said no (a refusal, a reply it did not mean as success).
  return {Kind::rejected, error};
}

std::string WebLogSubmitter::record_text(const ContactRecord& record) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // `value` points to the optional member: one star tests it, two stars reach the text. Null
  // fields get no key, so they come back null.
  for (const auto& [name, value] : record.fields())
    if (*value) doc[std::string(name)] = **value;
  return doc.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::optional<ContactRecord> WebLogSubmitter::record_from_text(const std::string& text) {
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  ContactRecord r;
  // fields() hands out the members in order; write through the same order.
  std::optional<std::string>* slots[] = {&r.operator_, &r.callsign, &r.gridsquare, &r.my_gridsquare, &r.freq,
                                         &r.band,      &r.mode,     &r.rst_sent,   &r.rst_rcvd,      &r.qso_date,
                                         &r.time_on,   &r.name,     &r.comment,    &r.tx_pwr};
  // `i` walks `slots` in step with `fields()`. A field added to ContactRecord needs its slot at
  // the same position, or later texts land in the wrong members.
  std::size_t i = 0;
  for (const auto& [name, value] : r.fields()) {
    (void)value;
    const auto it = doc.find(std::string(name));
    if (it != doc.end()) {
      if (!it->is_string()) return std::nullopt;
      *slots[i] = it->get<std::string>();
    }
    // Counts absent fields too: without "name" (slot 11), "comment" still goes to slot 12.
    ++i;
  }
  return r;
}

// The callbacks hold their own shared pointer to the client instead of `this`, so they do not
// depend on this object's members.
WebLogSubmitter::WebLogSubmitter(EventSink on_event, std::shared_ptr<const WebLogClient> client,
                                 platform::ClockPtr clock, std::filesystem::path pending_file)
    : on_event_(on_event), client_(std::move(client)) {
  UploadQueue::Service service;
  service.tag = std::string(FARNSBY_TAG);
  service.name = "Farnsby";
  service.retry_delays = {5, 30, 120, 300, 600};
  service.network_delays = service.retry_delays;
  service.max_attempts = 0;  // a contact is never given up
  service.keyless = true;
  service.payload_key = "record";
  service.upload = [client = client_](const std::string& text, const std::string&) {
    const auto record = record_from_text(text);
    // Rejected rather than retry, since the same text would fail to parse at every further
    // attempt.
    if (!record) return UploadOutcome{UploadOutcome::Kind::rejected, "the kept contact cannot be read"};
    FarnsbyUpload u;
    try {
      u = client->upload_contact(*record);
    } catch (const std::exception& e) {
      // The reset leaves status 0 and `unreached` false, so `outcome_of` counts an exception as
      // retry, not as network.
      u = {};
      u.error = std::string("Request error: ") + e.what();
    }
    return outcome_of(u);
  };
  service.sent_line = [](const std::string& callsign, const UploadOutcome& outcome, int) {
    return "✅ " + callsign + " → Farnsby (contact_id:" + id_text(ids_of(outcome).contact_id) +
           ") — went through on a later try";
  };
  service.after_sent = [client = client_](const UploadOutcome& outcome) {
    const Ids ids = ids_of(outcome);
    enrich_quietly(*client, ids.operator_id, ids.contact_id);
  };
  queue_ = std::make_unique<UploadQueue>(std::move(on_event), std::move(service),
                                         pending_file.empty() ? default_pending_file() : std::move(pending_file),
                                         std::move(clock));
  queue_->start();
}

WebLogSubmitter::~WebLogSubmitter() = default;

void WebLogSubmitter::report(const ContactRecord& record, const std::string& callsign) {
  FarnsbyUpload u;
  try {
    u = client_->upload_contact(record);
  } catch (const std::exception& e) {
    u = {};
    u.error = std::string("Request error: ") + e.what();
  }
  if (u.ok) {
    say(on_event_, FARNSBY_TAG, "✅ " + callsign + " → Farnsby (contact_id:" + id_text(u.contact_id) + ")");
    // The service answers: contacts kept for it need not wait for their own next try.
    queue_->reachable();
    enrich_quietly(*client_, u.operator_id, u.contact_id);
    return;
  }
  say(on_event_, tags::ERROR, "❌ Submit FAILED for " + callsign + ": " + u.error.value_or(""));
  const UploadOutcome outcome = outcome_of(u);
  // Without a delay there is no further try to announce. A delay of 0 means waiting until the
  // service can be reached, not an immediate try.
  const auto delay = queue_->submit_after_failure(callsign, record_text(record), record.qso_date.value_or(""),
                                                  record.time_on.value_or(""), outcome.kind);
  if (!delay) return;
  if (*delay == 0)
    say(on_event_, FARNSBY_TAG,
        "↻ Farnsby: " + callsign + " is kept and sent once Farnsby can be reached, with the contacts waiting for it");
  else
    say(on_event_, FARNSBY_TAG,
        "↻ Farnsby: " + callsign + " is kept and tried again in " + std::to_string(*delay) +
            "s (kept until it goes through)");
}

// Uses `submit` instead of `submit_after_failure`, as no attempt has been made that could have
// failed.
void WebLogSubmitter::keep(const ContactRecord& record, const std::string& callsign) {
  queue_->submit(callsign, record_text(record), record.qso_date.value_or(""), record.time_on.value_or(""));
}

void WebLogSubmitter::stop() { queue_->stop(); }
std::size_t WebLogSubmitter::queued() const { return queue_->queued(); }
UploadCounts WebLogSubmitter::counts() const { return queue_->counts(); }
const std::filesystem::path& WebLogSubmitter::pending_file() const { return queue_->pending_file(); }

}  // namespace corvath::reporting
