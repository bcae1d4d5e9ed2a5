#pragma once
// Test fixtures for the file system: a fresh temporary folder, LOCALAPPDATA pointed at one so no
// test ever touches the real home folder, and a disk that fills up on demand.

#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvath::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Restores one environment variable (or its absence) when it goes out of scope.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Sets LOCALAPPDATA to a fresh temporary folder for its lifetime, then restores the old value.
class TempLocalAppData {
 public:
  TempLocalAppData();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  EnvGuard guard_{"LOCALAPPDATA"};
};

// Caps the size of any file this process writes for its lifetime, so a write fails part-way as
// on a full disk (works for root as well, unlike permissions). SIGXFSZ is ignored meanwhile, so
// the write returns an error instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int);
};

std::filesystem::path source_dir();  // the repository's root
std::filesystem::path binary_dir();  // the build tree's root (holds bundle/)

// Reads a whole file as bytes; empty when missing.
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);

}  // namespace corvath::testing
