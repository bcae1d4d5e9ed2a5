#pragma once
// Test fixtures for the file system: a fresh temporary folder, and LOCALAPPDATA pointed at one so
// no test ever touches the real home folder.

#include <filesystem>
#include <optional>
#include <string>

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

// Sets LOCALAPPDATA to a fresh temporary folder for its lifetime, then restores the old value.
class TempLocalAppData {
 public:
  TempLocalAppData();
  ~TempLocalAppData();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> previous_;
};

std::filesystem::path source_dir();  // the repository's root
std::filesystem::path binary_dir();  // the build tree's root (holds bundle/)

// Reads a whole file as bytes; empty when missing.
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);

}  // namespace corvath::testing
