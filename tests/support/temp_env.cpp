#include "support/temp_env.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#ifdef _WIN32
#define NOGDI
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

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

#ifdef _WIN32
namespace {

// Under wine the bundle's Python bridge leaves links named after the drives ("C:", "Z:", ...) in
// FT8Commander's working folder. On Windows such a name reads as a drive, not as an entry of the
// folder: the standard library's remove_all then goes on with that drive's current folder instead,
// lists it again and again (thousands of open folder handles, filling the table of open files that
// every test program under the one wineserver shares) and could reach the drive's own files. So
// the folder is emptied here by hand: an entry whose name reads as a drive, and any link, is left
// where it is (with the folders that hold it), and nothing is followed out of the folder.
bool is_link(const fs::path& p) {
  const DWORD attributes = GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void remove_tree(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!p.has_filename() || p.parent_path() != dir || is_link(p)) continue;
    std::error_code ignored;
    if (it->is_directory(ignored))
      remove_tree(p);
    else
      fs::remove(p, ignored);
  }
  fs::remove(dir, ec);
}

}  // namespace
#endif

TempDir::~TempDir() {
#ifdef _WIN32
  remove_tree(path_);
#else
  std::error_code ec;
  fs::remove_all(path_, ec);
#endif
}

EnvGuard::EnvGuard(const char* name) : name_(name) {
  if (const char* v = std::getenv(name)) old_ = v;
}

EnvGuard::~EnvGuard() {
  if (old_)
    ::setenv(name_, old_->c_str(), 1);
  else
    ::unsetenv(name_);
}

TempLocalAppData::TempLocalAppData() { ::setenv("LOCALAPPDATA", dir_.path().string().c_str(), 1); }

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  ::getrlimit(RLIMIT_FSIZE, &old_);
  rlimit now = old_;
  now.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &now);
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &old_);
  std::signal(SIGXFSZ, old_handler_);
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
