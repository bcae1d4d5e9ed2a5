#include "platform/user_paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvath::platform {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::optional<std::wstring> env_var(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  if (v.empty()) return std::nullopt;
  return v;
}
#else
std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}
#endif

std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string s;
  auto v = gen();
  for (int i = 0; i < 16; ++i, v >>= 4) s.push_back(digits[v & 0xF]);
  return s;
}

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

fs::path local_app_data_dir() {
#ifdef _WIN32
  if (auto v = env_var(L"LOCALAPPDATA")) return fs::path(*v);
  if (auto v = env_var(L"USERPROFILE")) return fs::path(*v);
  auto drive = env_var(L"HOMEDRIVE");
  auto rest = env_var(L"HOMEPATH");
  if (drive && rest) return fs::path(*drive + *rest);
  return fs::path(L".");
#else
  if (auto v = env_var("LOCALAPPDATA")) return fs::path(*v);
  if (auto v = env_var("HOME")) return fs::path(*v);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return fs::path(pw->pw_dir);
  return fs::path(".");
#endif
}

fs::path user_data_dir() { return local_app_data_dir() / USER_DATA_FOLDER_NAME; }

fs::path executable_path() {
#ifdef _WIN32
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
#else
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
#endif
}

fs::path executable_dir() {
  fs::path p = executable_path();
  if (p.empty()) return {};
  return p.parent_path();
}

fs::path path_from_utf8(std::string_view utf8) {
#ifdef _WIN32
  return fs::path(widen(utf8));
#else
  return fs::path(std::string(utf8));
#endif
}

std::string path_to_utf8(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

std::optional<std::string> read_file_bytes(const fs::path& p, std::string* error) {
#ifdef _WIN32
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    set_error(error, "cannot open (error " + std::to_string(GetLastError()) + ")");
    return std::nullopt;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    set_error(error, "not a regular file");
    return std::nullopt;
  }
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      set_error(error, "cannot read (error " + std::to_string(GetLastError()) + ")");
      CloseHandle(h);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
#else
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is refused below.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    set_error(error, std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    set_error(error, "not a regular file");
    return std::nullopt;
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      set_error(error, std::strerror(errno));
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
#endif
}

namespace {
// The file a path names after following symbolic links (up to 40, as the system does); the path
// itself when it is no link. A dangling link names the file it would create.
fs::path through_links(const fs::path& path) {
  fs::path p = path;
  for (int i = 0; i < 40; ++i) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) return p;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return p;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}
}  // namespace

bool write_file_atomically(const fs::path& link_or_target, std::string_view bytes, std::string* error) {
  const fs::path target = through_links(link_or_target);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path tmp = folder / (target.filename().native() + fs::path(".tmp-" + random_suffix()).native());
#ifdef _WIN32
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    set_error(error, "cannot create " + path_to_utf8(tmp) + " (error " + std::to_string(GetLastError()) + ")");
    return false;
  }
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
      ok = false;
      break;
    }
    done += wrote;
  }
  if (ok && !FlushFileBuffers(h)) ok = false;
  DWORD write_error = GetLastError();
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(tmp.c_str());
    set_error(error, "cannot write " + path_to_utf8(tmp) + " (error " + std::to_string(write_error) + ")");
    return false;
  }
  // A reader that holds the target open without FILE_SHARE_DELETE makes the replace fail for a
  // moment; try again briefly before giving up.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    DWORD e = GetLastError();
    if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || attempt >= 50) {
      DeleteFileW(tmp.c_str());
      set_error(error, "cannot replace " + path_to_utf8(target) + " (error " + std::to_string(e) + ")");
      return false;
    }
    Sleep(10);
  }
#else
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    set_error(error, "cannot create " + tmp.string() + ": " + std::strerror(errno));
    return false;
  }
  auto fail = [&](const char* what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    set_error(error, std::string(what) + " " + tmp.string() + ": " + std::strerror(e));
    return false;
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write");
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::fsync(fd) != 0) return fail("cannot flush");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    set_error(error, "cannot close " + tmp.string() + ": " + std::strerror(e));
    return false;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    set_error(error, "cannot replace " + target.string() + ": " + std::strerror(e));
    return false;
  }
  // Make the rename itself durable; a failure here does not undo a completed replace.
  if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
#endif
}

std::vector<std::string> remove_interrupted_writes(const fs::path& folder) {
  static constexpr std::string_view MARK = ".tmp-";
  constexpr std::size_t SUFFIX_DIGITS = 16;  // random_suffix()
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    const auto at = name.rfind(MARK);
    if (at == std::string::npos || at == 0 || name.size() != at + MARK.size() + SUFFIX_DIGITS) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(at + MARK.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      continue;
    std::error_code type_ec;
    if (!fs::is_regular_file(it->symlink_status(type_ec)) || type_ec) continue;
    std::error_code rm_ec;
    if (fs::remove(it->path(), rm_ec)) removed.push_back(name);
  }
  return removed;
}

}  // namespace corvath::platform
