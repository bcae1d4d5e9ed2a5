#include "reporting/weblog_client.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>

#include "platform/text.hpp"

namespace corvath::reporting {

namespace {

constexpr std::size_t kBodyExcerpt = 200;

std::string mhz_text(std::uint64_t hz) { return platform::fixed_decimals(static_cast<double>(hz) / 1'000'000.0, 3); }

std::string or_empty(const std::optional<std::string>& v) { return v ? *v : std::string(); }

// Runs `work` on a detached thread. When no thread can be started, runs `fallback` here so the
// caller still hears about the contact.
template <class Work, class Fallback>
void run_detached(Work work, Fallback fallback) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::exception& e) {
    fallback(e.what());
  }
}

// Copying or printing a JSON value recurses once per level of nesting, so a reply of a few hundred
// kilobytes of brackets would overflow the worker's stack; real replies are two levels deep.
constexpr int kMaxReplyDepth = 64;

nlohmann::json parse_reply(const std::string& body) {
  return nlohmann::json::parse(body, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxReplyDepth)
      throw std::runtime_error("reply nested deeper than " + std::to_string(kMaxReplyDepth) + " levels");
    return true;
  });
}

}  // namespace

std::string id_text(const nlohmann::json& id) {
  if (id.is_string()) return id.get<std::string>();
  return id.dump();
}

bool json_truthy(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

Fields contact_form_fields(const ContactRecord& contact_data) {
  Fields out;
  for (const auto& [name, value] : contact_data.fields())
    if (*value) out.emplace_back(std::string(name), **value);
  return out;
}

std::string local_auto_comment(const LoggedContact& logged) {
  std::string mode = or_empty(logged.mode);
  if (mode.empty()) mode = "FT8";
  std::string head = mode;
  const std::string band = or_empty(logged.band);
  if (!band.empty()) head += " " + band;

  const std::string rcvd = or_empty(logged.rst_rcvd);
  const std::string sent = or_empty(logged.rst_sent);
  std::string signal;
  if (!rcvd.empty() || !sent.empty()) {
    signal = "SNR";
    if (!rcvd.empty()) signal += " " + rcvd + " rcvd";
    if (!rcvd.empty() && !sent.empty())
      signal += "/" + sent + " sent";
    else if (!sent.empty())
      signal += " " + sent + " sent";
  }
  return signal.empty() ? head : head + " | " + signal;
}

WebLogClient::WebLogClient(ServiceEndpoints endpoints, Timeouts timeouts, HttpClient::Options http)
    : endpoints_(std::move(endpoints)), timeouts_(timeouts), http_(std::move(http)) {}

Fields WebLogClient::headers() const {
  std::string origin = endpoints_.weblog_origin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return {{"User-Agent", FARNSBY_USER_AGENT}, {"Origin", origin}, {"Referer", origin + "/"}};
}

FarnsbyUpload WebLogClient::upload_contact(const ContactRecord& contact_data) const {
  FarnsbyUpload out;
  const HttpResult r = http_.post_form(endpoints_.farnsby_url(), contact_form_fields(contact_data), headers(),
                                       HttpTimeouts::each(timeouts_.upload));
  if (!r.completed()) {
    out.error = "Request error: " + r.error;
    out.unreached = r.outcome == HttpOutcome::timeout || r.outcome == HttpOutcome::connection_failed;
    return out;
  }
  out.status = r.status;
  if (r.status != 200) {
    out.error = "HTTP " + std::to_string(r.status) + ": " + platform::utf8_prefix(r.body, kBodyExcerpt);
    return out;
  }
  nlohmann::json reply;
  try {
    reply = parse_reply(r.body);
    if (!reply.is_object()) throw std::runtime_error(std::string("expected a JSON object, got ") + reply.type_name());
  } catch (const std::exception& e) {
    out.error = std::string("JSON parse error: ") + e.what() + ". Body: " + platform::utf8_prefix(r.body, kBodyExcerpt);
    return out;
  }
  const auto field = [&](const char* key) { return reply.contains(key) ? reply[key] : nlohmann::json(); };
  if (json_truthy(field("success")) || json_truthy(field("contact_id"))) {
    out.ok = true;
    out.contact_id = field("contact_id");
    out.operator_id = field("operator_id");
    return out;
  }
  out.error = "API returned: " +
              platform::utf8_prefix(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kBodyExcerpt);
  return out;
}

void WebLogClient::submit_to_farnsby(ContactRecord contact_data, FarnsbyResultFn on_result) const {
  auto report = [on_result](const FarnsbyUpload& u) {
    if (!on_result) return;
    try {
      on_result(u.ok, u.contact_id, u.operator_id, u.error);
    } catch (...) {
      // A failing callback must not take the program down with it.
    }
  };
  run_detached(
      [client = *this, contact = std::move(contact_data), report] {
        FarnsbyUpload u;
        try {
          u = client.upload_contact(contact);
        } catch (const std::exception& e) {
          u = FarnsbyUpload{};
          u.error = std::string("Request error: ") + e.what();
        }
        report(u);
      },
      [report](const char* why) {
        FarnsbyUpload u;
        u.error = std::string("Request error: ") + why;
        report(u);
      });
}

HttpResult WebLogClient::enrich_contact_now(const nlohmann::json& operator_id, const nlohmann::json& contact_id) const {
  nlohmann::ordered_json body;
  body["operator_id"] = operator_id;
  body["contact_ids"] = nlohmann::ordered_json::array({contact_id});
  body["batch_limit"] = 1;
  Fields h = headers();
  h.emplace_back("Content-Type", "application/json");
  return http_.post_json(endpoints_.farnsby_enrich_url(),
                         body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), h,
                         HttpTimeouts::each(timeouts_.enrich));
}

void WebLogClient::enrich_contact(nlohmann::json operator_id, nlohmann::json contact_id) const {
  run_detached(
      [client = *this, operator_id = std::move(operator_id), contact_id = std::move(contact_id)] {
        try {
          (void)client.enrich_contact_now(operator_id, contact_id);
        } catch (...) {
          // The enrichment is a courtesy to the service; its failures are silent.
        }
      },
      [](const char*) {});
}

std::string WebLogClient::build_auto_comment(const LoggedContact& logged, std::chrono::milliseconds timeout) const {
  const std::string local = local_auto_comment(logged);
  try {
    const Fields query = {
        {"call", or_empty(logged.dx_call)},
        {"grid", or_empty(logged.dx_grid)},
        {"freq", logged.dial_freq ? mhz_text(*logged.dial_freq) : std::string("0.000")},
        {"band", or_empty(logged.band)},
        {"snr_r", or_empty(logged.rst_rcvd)},
        {"snr_s", or_empty(logged.rst_sent)},
        {"mode", logged.mode ? *logged.mode : std::string("FT8")},
    };
    // The whole exchange is bounded too, so a trickling reply cannot hold the contact up.
    const HttpTimeouts limits{timeout, timeout, timeout};
    const HttpResult r = http_.get(endpoints_.auto_comment_url(), query, {}, limits);
    if (!r.completed() || r.status != 200) return local;
    const auto reply = nlohmann::json::parse(r.body, nullptr, false);
    if (!reply.is_object()) return local;
    const auto ok = reply.find("ok");
    const auto comment = reply.find("comment");
    if (ok == reply.end() || !json_truthy(*ok)) return local;
    if (comment == reply.end() || !comment->is_string() || comment->get_ref<const std::string&>().empty())
      return local;
    return comment->get<std::string>();
  } catch (...) {
    return local;
  }
}

}  // namespace corvath::reporting
