#include "support/temp_env.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace corvath::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() / ("corvath-test-" + std::to_string(gen()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TempLocalAppData::TempLocalAppData() {
  if (const char* old = std::getenv("LOCALAPPDATA")) previous_ = old;
  ::setenv("LOCALAPPDATA", dir_.path().c_str(), 1);
}

TempLocalAppData::~TempLocalAppData() {
  if (previous_)
    ::setenv("LOCALAPPDATA", previous_->c_str(), 1);
  else
    ::unsetenv("LOCALAPPDATA");
}

fs::path source_dir() {
  if (const char* s = std::getenv("CORVATH_SOURCE_DIR")) return s;
  return CORVATH_SOURCE_DIR;
}

fs::path binary_dir() {
  if (const char* s = std::getenv("CORVATH_BINARY_DIR")) return s;
  return CORVATH_BINARY_DIR;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace corvath::testing
