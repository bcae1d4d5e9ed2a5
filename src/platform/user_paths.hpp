#pragma once
// Where the program's files live: the per-user data folder (under LOCALAPPDATA, or the home folder
// when that is not set) and the folder of the running executable. Also the two file primitives
// every writer of a user file relies on: read a whole file, and replace a file atomically so a
// reader on another thread (or process) sees either the old or the new content, never a part.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keep_aside.hpp"  // keep_aside_as_broken, for the writers of user files

namespace corvath::platform {

// Name of the user data folder inside the local application data folder.
inline constexpr const char* USER_DATA_FOLDER_NAME = "CorvathLumora";

// The folder named by LOCALAPPDATA; when that is unset or empty, the user's home folder
// (USERPROFILE on Windows, HOME elsewhere, the password database as a last resort).
// Read afresh on every call, so a test that points LOCALAPPDATA elsewhere is followed at once.
std::filesystem::path local_app_data_dir();

// local_app_data_dir() / "CorvathLumora".
std::filesystem::path user_data_dir();

// The running executable's full path and its folder, found at run time
// (/proc/self/exe on Linux, GetModuleFileNameW on Windows). Empty when it cannot be found.
std::filesystem::path executable_path();
std::filesystem::path executable_dir();

// UTF-8 text <-> path, so non-ASCII folder names survive on Windows as well.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& p);

// The whole content of a regular file, or nothing when it cannot be opened or read. Anything that
// is not a regular file (a FIFO, a device, a folder) is never read: opening a FIFO would wait for
// a writer forever. On Windows the file is opened with full sharing so that a concurrent atomic
// replace is not blocked. `error`, when given, receives a short reason on failure.
std::optional<std::string> read_file_bytes(const std::filesystem::path& p, std::string* error = nullptr);

// Replaces `target` with exactly `bytes`: writes a temporary file in the same folder, flushes it to
// disk, then renames it over the target (MoveFileExW with MOVEFILE_REPLACE_EXISTING on Windows).
// A target that is a symbolic link is written through: the file it points to is replaced (beside
// it), and the link stays.
// The target's folder must exist. Returns false on any failure and then leaves the previous file
// as it was and no temporary file behind. `error`, when given, receives a short reason.
bool write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                           std::string* error = nullptr);

// Removes the temporary files that write_file_atomically leaves beside its target when the
// process is killed in the middle ("<name>.tmp-<16 hex digits>", regular files only) from
// `folder`. Call it at start-up, before anything of this program writes there. The names removed.
std::vector<std::string> remove_interrupted_writes(const std::filesystem::path& folder);

}  // namespace corvath::platform
