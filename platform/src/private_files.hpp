#pragma once
// Small file helpers for per-user secrets: whole-file reads with a size bound, and crash-safe
// replacement (temporary file in the same folder, fsync, rename, fsync of the folder).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <sys/types.h>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"

namespace zantle::platform {

struct FileError {
  int error_number = 0;  // errno of the failing call; ENOENT for a missing file, EFBIG for an oversized one
  std::string message;   // names the file and the failure
};

// Reads a whole regular file of at most max_size bytes.
brisel::Result<brisel::Bytes, FileError> read_file(const std::filesystem::path& path, std::size_t max_size);
// The same with the read call given (read(2) or a stand-in that fails part-way).
using ReadCall = ssize_t (*)(int fd, void* buffer, std::size_t count);
brisel::Result<brisel::Bytes, FileError> read_file_with(const std::filesystem::path& path, std::size_t max_size,
                                                        ReadCall read_call);

// Replaces (or creates) the file with exactly these bytes and the given mode. A crash leaves
// either the old content or the new, never a mixture; a leftover temporary file is named
// "<file>.tmp-<random>".
brisel::Result<void, FileError> write_file_atomic(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> data, unsigned mode);

// Creates the file with this content only when no file of that name exists yet (the content is
// complete on disk before the name appears). Returns false when another file was already there.
brisel::Result<bool, FileError> create_file_exclusive(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> data, unsigned mode);

// Removes the file and makes the removal durable. ENOENT when it did not exist.
brisel::Result<void, FileError> remove_file(const std::filesystem::path& path);

// fsync of a folder, so that renames and removals inside it survive a crash.
brisel::Result<void, FileError> sync_folder(const std::filesystem::path& folder);

}  // namespace zantle::platform
