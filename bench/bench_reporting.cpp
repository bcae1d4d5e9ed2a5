// Cost of the reporting path: one loopback HTTP round trip through the client (a new connection
// per call, as in the program), an ADIF record, and a QRZ reply parse.

#include <benchmark/benchmark.h>

#include "reporting/http_client.hpp"
#include "reporting/qrz_logbook.hpp"
#include "reporting/service_endpoints.hpp"
#include "services_standin.hpp"
#include "support/sample_contact.hpp"

using namespace corvath::reporting;

static void BM_LoopbackQrzInsert(benchmark::State& state) {
  corvath::standins::ServicesStandin services;
  services.start();
  const QrzApi api{ServiceEndpoints::all_at(services.base_url()).qrz_logbook_url, std::chrono::seconds{5}, {}};
  long n = 0;
  for (auto _ : state) {
    ContactRecord c;
    c.callsign = "K1ABC";
    c.qso_date = "20260101";
    c.time_on = std::to_string(100000 + (n % 5000));
    c.band = std::to_string(n++) + "m";  // a new contact each time
    c.mode = "FT8";
    benchmark::DoNotOptimize(submit_qso_to_qrz(api, build_adif_record(c, "N0CALL"), "ABCD-1234-EF56-7890"));
  }
}
BENCHMARK(BM_LoopbackQrzInsert)->Unit(benchmark::kMicrosecond);

static void BM_BuildAdif(benchmark::State& state) {
  ContactRecord c = corvath::testing::sample_contact();
  c.comment = "FT8 20m | SNR -05 rcvd/-12 sent | Café";
  for (auto _ : state) benchmark::DoNotOptimize(build_adif_record(c));
}
BENCHMARK(BM_BuildAdif);

static void BM_ParseQrzReply(benchmark::State& state) {
  const std::string body = "RESULT=FAIL&REASON=Unable+to+add+QSO+to+database%3A+duplicate&EXTENDED=&COUNT=0";
  for (auto _ : state) benchmark::DoNotOptimize(parse_qrz_reply(body));
}
BENCHMARK(BM_ParseQrzReply);

BENCHMARK_MAIN();
