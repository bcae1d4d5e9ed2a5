// Cost of the settings file's read-on-every-access design and of the start-up provisioning:
// a getter (read + parse), a setter (read + parse + atomic replace with fsync), reading the
// protected QRZ key, the template signature, and a start with an unchanged template.
#include <benchmark/benchmark.h>

#include "commander/user_data.hpp"
#include "settings/app_settings.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using corvath::testing::TempDir;
using corvath::testing::TempLocalAppData;
using corvath::testing::write_file;
namespace s = corvath::settings;
namespace c = corvath::commander;

namespace {

void fill_typical_settings() {
  s::set_user_comment("73 de K1ABC, QRV daily on 20 m");
  s::set_auto_comment_enabled(true);
  s::set_udp_address("127.0.0.1");
  s::set_udp_port(2237);
  s::set_cq_idle_threshold(5);
  s::set_qrz_api_key("1A2B-3C4D-5E6F-7A8B");
  s::set_qrz_submit_enabled(true);
  s::set_qrz_status_cache("K1ABC", "Main log");
}

// A template the size of FT8Commander's: 40 modules of 25 kB plus data files.
void fill_template(const fs::path& tmpl) {
  const std::string module(25000, 'x');
  for (int i = 0; i < 40; ++i) write_file(tmpl / ("pkg" + std::to_string(i % 4)) / ("m" + std::to_string(i) + ".py"), module);
  write_file(tmpl / "ft8ctrl.py", module);
  write_file(tmpl / "DXEntity" / "cty.dat", std::string(400000, 'c'));
}

void BM_GetUdpPort(benchmark::State& state) {
  TempLocalAppData lad;
  fill_typical_settings();
  for (auto _ : state) benchmark::DoNotOptimize(s::get_udp_port());
}
BENCHMARK(BM_GetUdpPort);

void BM_GetQrzApiKey(benchmark::State& state) {
  TempLocalAppData lad;
  fill_typical_settings();
  for (auto _ : state) benchmark::DoNotOptimize(s::get_qrz_api_key());
}
BENCHMARK(BM_GetQrzApiKey);

void BM_SetUserComment(benchmark::State& state) {
  TempLocalAppData lad;
  fill_typical_settings();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s::set_user_comment("comment " + std::to_string(i++)));
}
BENCHMARK(BM_SetUserComment)->Unit(benchmark::kMicrosecond);

void BM_EngineSignature(benchmark::State& state) {
  TempDir install;
  fill_template(install.path() / "bundle" / "FT8Commander");
  for (auto _ : state) benchmark::DoNotOptimize(c::engine_signature(install.path() / "bundle" / "FT8Commander"));
}
BENCHMARK(BM_EngineSignature)->Unit(benchmark::kMicrosecond);

void BM_StartWithUnchangedTemplate(benchmark::State& state) {
  TempLocalAppData lad;
  TempDir install;
  fill_template(install.path() / "bundle" / "FT8Commander");
  const c::AppPaths paths = c::make_app_paths(install.path(), lad.path() / "CorvathLumora");
  if (!c::ensure_user_data_ready(paths).empty()) state.SkipWithError("first start failed");
  for (auto _ : state) benchmark::DoNotOptimize(c::ensure_user_data_ready(paths));
}
BENCHMARK(BM_StartWithUnchangedTemplate)->Unit(benchmark::kMicrosecond);

void BM_FirstStartCopy(benchmark::State& state) {
  TempDir install;
  fill_template(install.path() / "bundle" / "FT8Commander");
  for (auto _ : state) {
    TempLocalAppData lad;
    benchmark::DoNotOptimize(c::ensure_user_data_ready(c::make_app_paths(install.path(), lad.path() / "CorvathLumora")));
  }
}
BENCHMARK(BM_FirstStartCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
