#pragma once
// One running copy per user data folder. A second copy on the same account would bind the same
// port, take the engine's traffic and later overwrite the QRZ queue with its own, so the first
// thing the program does is take an exclusive lock on a file in the user data folder: flock on
// Linux, LockFileEx on Windows. The operating system lets go of it when the process ends, however
// it ends, so a crash never leaves a stale lock behind.
//
// Plain C++ (no Qt): the decision is made before any window or file of the program exists.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvath::app {

inline constexpr const char* INSTANCE_LOCK_FILE_NAME = "corvath.lock";
inline constexpr std::string_view ALREADY_RUNNING_TEXT = "Corvath Lumora is already running";

class InstanceLock {
 public:
  enum class Outcome { acquired, already_running, failed };

  // Takes the lock on `user_data_folder` / INSTANCE_LOCK_FILE_NAME, creating the folder when it
  // does not exist yet. Never blocks: a lock held by another process is `already_running`; any
  // other failure (a read-only folder, a lock file that is not a regular file) is `failed` with
  // the reason, and the program goes on unguarded rather than refuse to run at all.
  static InstanceLock acquire(const std::filesystem::path& user_data_folder);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();  // lets go of the lock

  Outcome outcome() const { return outcome_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& folder() const { return folder_; }
  // What the second copy tells the operator (the first line is ALREADY_RUNNING_TEXT + ".").
  std::string refusal_text() const;

 private:
  InstanceLock() = default;
  void release();

  Outcome outcome_ = Outcome::failed;
  std::string error_;
  std::filesystem::path folder_;
#ifdef _WIN32
  void* handle_ = nullptr;  // HANDLE
#else
  int fd_ = -1;
#endif
};

// The start-up warning of a copy that runs without the lock (outcome `failed`).
std::string lock_failure_text(const InstanceLock& lock);

}  // namespace corvath::app
