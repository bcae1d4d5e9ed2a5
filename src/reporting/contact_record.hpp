#pragma once
// The contact record: the 14 text fields of one logged contact, built by the contact pipeline,
// posted to the web log service and turned into ADIF for the QRZ Logbook. A field left empty
// (nullopt) is not sent at all.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvath::reporting {

struct ContactRecord {
  std::optional<std::string> operator_;  // "operator" on the wire
  std::optional<std::string> callsign;
  std::optional<std::string> gridsquare;
  std::optional<std::string> my_gridsquare;
  std::optional<std::string> freq;
  std::optional<std::string> band;
  std::optional<std::string> mode;
  std::optional<std::string> rst_sent;
  std::optional<std::string> rst_rcvd;
  std::optional<std::string> qso_date;  // YYYYMMDD
  std::optional<std::string> time_on;   // HHMMSS
  std::optional<std::string> name;
  std::optional<std::string> comment;
  std::optional<std::string> tx_pwr;

  // The fields with their wire names, in the record's order.
  std::array<std::pair<std::string_view, const std::optional<std::string>*>, 14> fields() const {
    return {{{"operator", &operator_},
             {"callsign", &callsign},
             {"gridsquare", &gridsquare},
             {"my_gridsquare", &my_gridsquare},
             {"freq", &freq},
             {"band", &band},
             {"mode", &mode},
             {"rst_sent", &rst_sent},
             {"rst_rcvd", &rst_rcvd},
             {"qso_date", &qso_date},
             {"time_on", &time_on},
             {"name", &name},
             {"comment", &comment},
             {"tx_pwr", &tx_pwr}}};
  }
};

}  // namespace corvath::reporting
