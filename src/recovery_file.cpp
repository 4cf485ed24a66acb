#include "src/recovery_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zantle {

using brisel::Err;

namespace {
std::string system_error(int err) { return std::strerror(err); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

brisel::Result<void, std::string> write_new_recovery_file(const std::string& path, brisel::ByteView bytes) {
  if (path.empty()) return Err(std::string("Enter a recovery file path."));
  Fd f;
  f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (f.fd < 0) return Err("Could not create the recovery file without overwriting another file: " + system_error(errno));
  auto give_up = [&](int err) -> brisel::Result<void, std::string> {
    ::close(f.fd);
    f.fd = -1;
    ::unlink(path.c_str());
    return Err("Could not finish writing the recovery file: " + system_error(err));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return give_up(errno);
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return Err("Could not finish writing the recovery file: " + system_error(err));
  }
  return {};
}

brisel::Result<RecoveryPayload, std::string> read_recovery_file(const std::string& path, std::string_view passphrase,
                                                                const RecoveryVerifiers& verifiers) {
  if (path.empty()) return Err(std::string("Enter the recovery file path."));
  // Opened without waiting (a FIFO or device put in its place must not block the caller), then
  // checked on the descriptor itself: only a regular file of the right size is read.
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // The open takes the place of reading the file's metadata: a missing or unreachable file is
  // one whose metadata cannot be read.
  if (f.fd < 0) return Err("Could not inspect the recovery file: " + system_error(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Err("Could not inspect the recovery file: " + system_error(errno));
  if (!S_ISREG(st.st_mode)) return Err(std::string("The recovery file is not a regular file."));
  if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kMaxRecoveryFileBytes) {
    return Err(std::string("The recovery file is empty or larger than 32 MiB."));
  }
  // Read at most one byte past the limit, into a buffer that is wiped when released.
  records::EncodedRecord buffer;
  auto& text = buffer.text();
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > kMaxRecoveryFileBytes) break;  // the file grew past the limit
      text.resize(std::min(text.size() * 2, kMaxRecoveryFileBytes + 1));
    }
    const ssize_t n = ::read(f.fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err("Could not read the recovery file: " + system_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxRecoveryFileBytes) return Err(std::string("The recovery file is larger than 32 MiB."));
  return open_recovery_bytes(std::string_view(text.data(), got), passphrase, verifiers);
}

}  // namespace zantle
