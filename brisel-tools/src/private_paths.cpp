/*
 * Creates folders and files with owner-only modes and returns system call failures as error codes.
 * Folders are made one path component at a time, outermost first. Both file functions open the
 * path and hand the descriptor to a shared helper, so the check and the mode change act on the
 * same file even if the path is replaced meanwhile.
 */
#include "brisel-tools/src/private_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brisel {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Takes over fd and closes it on success and failure alike; ec is filled before that because close
// may overwrite errno.
std::error_code narrow(int fd) {
  std::error_code ec;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec = last_error();
  } else if (!S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else if ((st.st_mode & 07777) != kPrivateFileMode && ::fchmod(fd, kPrivateFileMode) != 0) {
    ec = last_error();
  }
  ::close(fd);
  return ec;
}

}  // namespace

std::error_code create_private_folders(const std::filesystem::path& path) {
  if (path.empty()) return std::make_error_code(std::errc::invalid_argument);
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    if (::mkdir(current.c_str(), kPrivateFolderMode) == 0) {
      // mkdir's mode is narrowed by the umask, which may also take the owner's own bits.
      if (::chmod(current.c_str(), kPrivateFolderMode) != 0) return last_error();
    } else if (errno != EEXIST) {
      return last_error();
    }
  }
  // mkdir also gives EEXIST for a plain file, so the final type is checked here.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code make_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return last_error();
  return narrow(fd);
}

std::error_code narrow_existing_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open; narrow then rejects it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? std::error_code{} : last_error();
  return narrow(fd);
}

}  // namespace brisel
