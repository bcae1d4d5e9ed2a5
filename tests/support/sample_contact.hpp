#pragma once
// A complete contact for the reporting tests and benchmarks: every field but `name` and
// `comment`, which each caller sets to what it is about.

#include "reporting/contact_record.hpp"

namespace corvath::testing {

inline reporting::ContactRecord sample_contact() {
  reporting::ContactRecord c;
  c.operator_ = "N0CALL";
  c.callsign = "K1ABC";
  c.gridsquare = "FN42";
  c.my_gridsquare = "EM10";
  c.freq = "14.074";
  c.band = "20m";
  c.mode = "FT8";
  c.rst_sent = "-12";
  c.rst_rcvd = "-05";
  c.qso_date = "20260101";
  c.time_on = "120000";
  c.tx_pwr = "30";
  return c;
}

}  // namespace corvath::testing
