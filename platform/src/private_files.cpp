/*
 * Does bounded reads and crash-safe writes with POSIX calls, turning a failed call's errno into a
 * FileError. Both writers have write_temp fill and sync a temporary file next to the target, then
 * give it the real name: by rename to replace, by link to refuse an existing name. The folder is
 * synced last, because a name is an entry of the folder and not covered by syncing the file. If a
 * step up to the naming fails, the target stays as it was.
 */
#include "platform/src/private_files.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zantle::platform {
namespace {

FileError make_error(const char* what, const std::filesystem::path& path, int err) {
  return FileError{err, fmt::format("{} {}: {}", what, path.string(), std::strerror(err))};
}

// Closes the descriptor on early returns too. Copying is deleted because two owners would close
// the same number twice.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }

 private:
  int fd_;
};

// ::write may take fewer bytes than asked: if the first call takes 4 of 10, done is 4 and the next
// call gets the other 6. Empty data succeeds without a call.
bool write_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Eight random bytes give 16 hex digits, so concurrent writers of one path do not collide in
// practice. The name stays in the target's folder because rename and link cannot cross file
// systems.
std::filesystem::path temp_name(const std::filesystem::path& path) {
  if (sodium_init() < 0) return path.string() + ".tmp";
  std::uint8_t r[8];
  randombytes_buf(r, sizeof(r));
  std::string suffix;
  for (auto b : r) suffix += fmt::format("{:02x}", b);
  return path.string() + ".tmp-" + suffix;
}

// Writes a new temporary file beside `path`, durable on return. Returns its name.
brisel::Result<std::filesystem::path, FileError> write_temp(const std::filesystem::path& path,
                                                            std::span<const std::uint8_t> data, unsigned mode) {
  const std::filesystem::path tmp = temp_name(path);
  OwnedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return brisel::Err(make_error("cannot create", tmp, errno));
  // The mode given to open is narrowed by the umask; set it exactly.
  if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), data) || ::fsync(fd.get()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return brisel::Err(make_error("cannot write", tmp, err));
  }
  // Released before the close so that the destructor cannot close it again. The result counts
  // because close can still report a write error.
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return brisel::Err(make_error("cannot write", tmp, err));
  }
  return tmp;
}

// A bare name such as "a.key" has an empty parent, which open would reject, so "." stands for the
// current folder.
std::filesystem::path parent_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

brisel::Result<brisel::Bytes, FileError> read_file(const std::filesystem::path& path, std::size_t max_size) {
  return read_file_with(path, max_size, &::read);
}

brisel::Result<brisel::Bytes, FileError> read_file_with(const std::filesystem::path& path, std::size_t max_size,
                                                        ReadCall read_call) {
  // A symbolic link as the last path component makes this open fail. The checks below use the
  // descriptor, so they apply to the very file that is read.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return brisel::Err(make_error("cannot open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return brisel::Err(make_error("cannot stat", path, errno));
  if (!S_ISREG(st.st_mode)) return brisel::Err(FileError{EINVAL, fmt::format("{} is not a regular file", path.string())});
  // The limit itself is allowed: with 8192, a file of 8193 bytes is refused before a buffer is
  // allocated.
  if (static_cast<std::uint64_t>(st.st_size) > max_size)
    return brisel::Err(FileError{EFBIG, fmt::format("{} is larger than {} bytes", path.string(), max_size)});
  brisel::Bytes out(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = read_call(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // The part read may be a secret's: wiped before the buffer goes.
      sodium_memzero(out.data(), out.size());
      return brisel::Err(make_error("cannot read", path, err));
    }
    // End of file this early means the file shrank after fstat; the result is cut to the bytes
    // read. Bytes appended since then are not read.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

brisel::Result<void, FileError> write_file_atomic(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> data, unsigned mode) {
  auto tmp = write_temp(path, data, mode);
  if (!tmp) return brisel::Err(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp->c_str());
    return brisel::Err(make_error("cannot replace", path, err));
  }
  // An error from here comes after the rename: the new content is already in place but may not
  // survive a crash.
  return sync_folder(parent_of(path));
}

brisel::Result<bool, FileError> create_file_exclusive(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> data, unsigned mode) {
  auto tmp = write_temp(path, data, mode);
  if (!tmp) return brisel::Err(tmp.error());
  // link() refuses to replace an existing name: of two racing creators exactly one wins.
  const int rc = ::link(tmp->c_str(), path.c_str());
  // Keeps link's errno from being overwritten by unlink. After a successful link the file has two
  // names, so dropping the temporary one leaves the content under path.
  const int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    return brisel::Err(make_error("cannot create", path, err));
  }
  auto synced = sync_folder(parent_of(path));
  if (!synced) return brisel::Err(synced.error());
  return true;
}

brisel::Result<void, FileError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return brisel::Err(make_error("cannot remove", path, errno));
  return sync_folder(parent_of(path));
}

brisel::Result<void, FileError> sync_folder(const std::filesystem::path& folder) {
  OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return brisel::Err(make_error("cannot open folder", folder, errno));
  if (::fsync(fd.get()) != 0) return brisel::Err(make_error("cannot sync folder", folder, errno));
  return {};
}

}  // namespace zantle::platform
