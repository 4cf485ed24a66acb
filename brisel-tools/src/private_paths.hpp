#pragma once
// Folders and files only their owner may read, whatever the process's umask: what the node and the
// messenger keep on disk tells who a person talks to.
#include <filesystem>
#include <system_error>

namespace brisel {

inline constexpr unsigned kPrivateFolderMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates each missing folder of `path` with mode 0700 exactly. Folders that exist already keep
// their mode (a parent such as the user's home is not ours to change). Fails if `path` is not a
// folder in the end.
std::error_code create_private_folders(const std::filesystem::path& path);

// Creates `path` as an empty file of mode 0600 if it is missing, and narrows an existing one to
// 0600. A symbolic link is refused. Returns the error of the first step that failed.
std::error_code make_private_file(const std::filesystem::path& path);

// Narrows an existing file to 0600; a missing one is no error.
std::error_code narrow_existing_file(const std::filesystem::path& path);

}  // namespace brisel
