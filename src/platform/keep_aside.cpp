#include "platform/keep_aside.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace corvath::platform {

namespace fs = std::filesystem;

namespace {
void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// How many older copies may stand beside a file before keeping one more aside is given up.
constexpr int MAX_KEPT_ASIDE = 1000;
}  // namespace

bool rename_without_replacing(const fs::path& from, const fs::path& to, std::string* error) {
#ifdef _WIN32
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
  if (MoveFileExW(from.c_str(), to.c_str(), 0)) return true;
  const DWORD e = GetLastError();
  set_error(error, e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS
                       ? std::string("already exists")
                       : std::system_category().message(static_cast<int>(e)));
  return false;
#else
#if defined(SYS_renameat2) && defined(RENAME_NOREPLACE)
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) {
    set_error(error, errno == EEXIST ? std::string("already exists") : std::string(std::strerror(errno)));
    return false;
  }
#endif
  // A file system without an exclusive rename: a hard link fails when the target exists; then
  // the old name goes. Folders and file systems without hard links fall back to a look before
  // the rename.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) {
    set_error(error, "already exists");
    return false;
  }
  std::error_code ec;
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) {
    set_error(error, "already exists");
    return false;
  }
  fs::rename(from, to, ec);
  if (ec) {
    set_error(error, ec.message());
    return false;
  }
  return true;
#endif
}

std::optional<fs::path> keep_aside_as_broken(const fs::path& path, std::string* error) {
  std::string why;
  for (int n = 1; n <= MAX_KEPT_ASIDE; ++n) {
    fs::path aside = path;
    aside += n == 1 ? std::string(".broken") : ".broken." + std::to_string(n);
    std::error_code ec;
    if (fs::symlink_status(aside, ec).type() != fs::file_type::not_found) continue;  // an older one
    if (rename_without_replacing(path, aside, &why)) return aside;
    if (why == "already exists") continue;  // appeared just now: take the next name
    set_error(error, why);
    return std::nullopt;
  }
  set_error(error, "too many broken files beside it");
  return std::nullopt;
}

}  // namespace corvath::platform
