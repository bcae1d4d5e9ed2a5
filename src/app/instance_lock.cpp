#include "app/instance_lock.hpp"

#include <system_error>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvath::app {

namespace {
std::string folder_text(const std::filesystem::path& p) {
#ifdef _WIN32
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
#else
  return p.string();
#endif
}
}  // namespace

InstanceLock InstanceLock::acquire(const std::filesystem::path& user_data_folder) {
  InstanceLock lock;
  lock.folder_ = user_data_folder;
  std::error_code ec;
  std::filesystem::create_directories(user_data_folder, ec);
  if (ec) {
    lock.error_ = "cannot create " + folder_text(user_data_folder) + ": " + ec.message();
    return lock;
  }
  const std::filesystem::path file = user_data_folder / INSTANCE_LOCK_FILE_NAME;
#ifdef _WIN32
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    lock.error_ = "cannot open " + folder_text(file) + ": " + std::system_category().message(static_cast<int>(GetLastError()));
    return lock;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    lock.error_ = folder_text(file) + " is not a regular file";
    return lock;
  }
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION) {
      lock.outcome_ = Outcome::already_running;
    } else {
      lock.error_ = "cannot lock " + folder_text(file) + ": " + std::system_category().message(static_cast<int>(err));
    }
    return lock;
  }
  lock.handle_ = h;
#else
  // O_NONBLOCK: a FIFO put in its place must not hang the start; O_NOFOLLOW: the lock is this
  // folder's own file, never one a link points at.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    lock.error_ = "cannot open " + file.string() + ": " + std::strerror(errno);
    return lock;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    lock.error_ = file.string() + " is not a regular file";
    return lock;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      lock.outcome_ = Outcome::already_running;
    } else {
      lock.error_ = "cannot lock " + file.string() + ": " + std::strerror(err);
    }
    return lock;
  }
  lock.fd_ = fd;
#endif
  lock.outcome_ = Outcome::acquired;
  return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept { *this = std::move(other); }

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this == &other) return *this;
  release();
  outcome_ = other.outcome_;
  error_ = std::move(other.error_);
  folder_ = std::move(other.folder_);
#ifdef _WIN32
  handle_ = std::exchange(other.handle_, nullptr);
#else
  fd_ = std::exchange(other.fd_, -1);
#endif
  other.outcome_ = Outcome::failed;
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
#ifdef _WIN32
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
#else
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
#endif
}

std::string InstanceLock::refusal_text() const {
  return std::string(ALREADY_RUNNING_TEXT) + ".\nAnother copy is using the user data folder " + folder_text(folder_) +
         ".\nSwitch to its window, or close it before starting a new one.";
}

std::string lock_failure_text(const InstanceLock& lock) {
  return "⚠ Could not take the one-copy lock (" + lock.error() +
         "); running without it, so what an earlier session left behind (its FT8 engine, half-written "
         "files) is left alone";
}

}  // namespace corvath::app
