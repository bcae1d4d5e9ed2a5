#pragma once
// Keeping a file aside. A file of ours that cannot be read or parsed is never overwritten: it is
// renamed beside itself under a name that says so, and the program goes on without it. The rename
// never replaces anything already there, so an older copy kept aside the same way survives too.

#include <filesystem>
#include <optional>
#include <string>

namespace corvath::platform {

// Renames `from` to `to` only when nothing (no file, folder or link) is at `to`; an entry there
// makes it fail and stay as it is, even when it appears between a look and the rename. Both must
// be in the same folder tree of one volume. False with `error` set on failure.
bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::string* error = nullptr);

// Renames `path` (a file, or anything else standing where a file of ours should be) to
// "<name>.broken", or "<name>.broken.2", ".broken.3", ... when older ones are there. The new path,
// or nothing with `error` set (the entry then stays where it was).
std::optional<std::filesystem::path> keep_aside_as_broken(const std::filesystem::path& path,
                                                          std::string* error = nullptr);

}  // namespace corvath::platform
