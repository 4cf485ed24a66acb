#include "brisel-core/src/protected_store/native/keyring_backend.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brisel-core/src/protected_store/native/keyring_names.hpp"
#include "brisel-tools/src/secret.hpp"
#include "brisel-tools/src/utf8.hpp"
#include "platform/src/known_folders.hpp"
#include "platform/src/private_files.hpp"

namespace brisel {
namespace {

using zantle::platform::Credential;
using zantle::platform::CredentialPersist;
using zantle::platform::VaultError;
using zantle::platform::VaultErrorCode;

// Far above any real content; bounds the read before anything is allocated.
constexpr std::size_t kMaxKeyringFile = 16u << 20;

KeyringError vault_error(const VaultError& e) {
  if (e.code == VaultErrorCode::NotFound) return {KeyringError::Kind::NoEntry, {}};
  if (e.code == VaultErrorCode::NoSuchLogonSession) return {KeyringError::Kind::NoBackend, {}};
  return {KeyringError::Kind::PlatformFailure, {}};
}

KeyringError io_error(int err) { return {KeyringError::Kind::Io, std::strerror(err)}; }

void wipe(std::string& s) {
  secure_wipe(s.data(), s.size());
  s.clear();
}

void wipe(Bytes& b) {
  secure_wipe(b.data(), b.size());
  b.clear();
}

void wipe_entries(KeyringEntries& entries) {
  for (auto& [k, v] : entries) wipe(v);
  entries.clear();
}

// --- CBOR (RFC 8949), the subset the file uses -------------------------------------------------

void put_head(Bytes& out, std::uint8_t major, std::uint64_t value) {
  const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (value < 24) {
    out.push_back(static_cast<std::uint8_t>(m | value));
    return;
  }
  int bytes = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFF ? 4 : 8;
  out.push_back(static_cast<std::uint8_t>(m | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27)));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The encoded size of a head and of a text.
std::size_t head_size(std::uint64_t value) {
  return value < 24 ? 1 : value <= 0xFF ? 2 : value <= 0xFFFF ? 3 : value <= 0xFFFFFFFF ? 5 : 9;
}
std::size_t text_size(std::string_view s) { return head_size(s.size()) + s.size(); }

void put_text(Bytes& out, std::string_view s) {
  put_head(out, 3, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

struct CborReader {
  ByteView in;
  std::size_t pos = 0;

  std::optional<std::uint64_t> head(std::uint8_t major) {
    if (pos >= in.size()) return std::nullopt;
    const std::uint8_t b = in[pos++];
    if ((b >> 5) != major) return std::nullopt;
    const std::uint8_t info = b & 0x1F;
    if (info < 24) return info;
    if (info > 27) return std::nullopt;  // indefinite lengths and reserved values
    const std::size_t n = std::size_t{1} << (info - 24);
    if (in.size() - pos < n) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in[pos++];
    return v;
  }

  std::optional<std::string> text() {
    auto len = head(3);
    if (!len || *len > in.size() - pos) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(in.data() + pos), static_cast<std::size_t>(*len));
    pos += static_cast<std::size_t>(*len);
    if (!is_valid_utf8(s)) {
      wipe(s);
      return std::nullopt;
    }
    return s;
  }
};

}  // namespace

std::string KeyringError::to_string() const {
  switch (kind) {
    case Kind::NoEntry: return "Keyring error: No Password Found";
    case Kind::NoBackend: return "Keyring error: No Backend Found";
    case Kind::PlatformFailure: return "Windows vault error";
    case Kind::Io: return fmt::format("Keyring IO error: {}", detail);
    case Kind::Parse: return fmt::format("Keyring parse error: {}", detail);
    case Kind::Generic: return fmt::format("Keyring generic error: {}", detail);
  }
  return fmt::format("Keyring generic error: {}", detail);
}

Bytes encode_keyring_entries(const KeyringEntries& entries) {
  // Sized before the first byte: a buffer that grew would leave copies of the entries, secrets
  // and all, in the memory it gave back.
  std::size_t size = head_size(entries.size());
  for (const auto& [k, v] : entries)
    size += head_size(3) + text_size(std::get<0>(k)) + text_size(std::get<1>(k)) + text_size(std::get<2>(k)) +
            text_size(v);
  Bytes out;
  out.reserve(size);
  put_head(out, 5, entries.size());
  for (const auto& [k, v] : entries) {
    put_head(out, 4, 3);
    put_text(out, std::get<0>(k));
    put_text(out, std::get<1>(k));
    put_text(out, std::get<2>(k));
    put_text(out, v);
  }
  return out;
}

std::optional<KeyringEntries> decode_keyring_entries(ByteView bytes) {
  CborReader r{bytes};
  auto count = r.head(5);
  // Each entry takes at least five bytes; a larger count cannot be genuine.
  if (!count || *count > bytes.size() / 5) return std::nullopt;
  KeyringEntries entries;
  std::optional<std::string> application, service, key, value;
  // Content refused part-way has already given up secrets: the entries decoded so far and the
  // texts of the entry at hand are wiped before they go.
  auto refuse = [&]() -> std::optional<KeyringEntries> {
    for (auto* text : {&application, &service, &key, &value})
      if (*text) wipe(**text);
    wipe_entries(entries);
    return std::nullopt;
  };
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto arity = r.head(4);
    if (!arity || *arity != 3) return refuse();
    application = r.text();
    service = r.text();
    key = r.text();
    value = r.text();
    if (!application || !service || !key || !value) return refuse();
    auto id = std::make_tuple(std::move(*application), std::move(*service), std::move(*key));
    if (entries.contains(id)) return refuse();
    entries.emplace(std::move(id), std::move(*value));
    value.reset();
  }
  if (r.pos != bytes.size()) return refuse();
  return entries;
}

// --- vault --------------------------------------------------------------------------------------

Result<std::optional<std::string>, KeyringError> VaultKeyring::get(std::string_view service,
                                                                   std::string_view key) const {
  auto cred = vault_.read(keyring_target_name(application_, key, service));
  if (!cred) {
    if (cred.error().not_found()) return std::optional<std::string>{};
    return Err(vault_error(cred.error()));
  }
  auto text = utf16le_to_utf8(cred->blob.view());
  if (!text) return Err(KeyringError{KeyringError::Kind::PlatformFailure, {}});
  return std::optional<std::string>(std::move(*text));
}

Result<bool, KeyringError> VaultKeyring::set(std::string_view service, std::string_view key,
                                             std::string_view text) const {
  const std::string target = keyring_target_name(application_, key, service);
  // Only to learn whether an entry exists; any failure counts as none.
  const bool existed = vault_.read(target).has_value();
  Credential cred;
  cred.target_name = target;
  cred.user_name = std::string(key);
  Bytes blob = utf8_to_utf16le(text);
  cred.blob = SecretBytes(blob);
  wipe(blob);
  cred.persist = CredentialPersist::Enterprise;
  auto written = vault_.write(cred);
  if (!written) return Err(vault_error(written.error()));
  return existed;
}

Result<bool, KeyringError> VaultKeyring::remove(std::string_view service, std::string_view key) const {
  auto removed = vault_.remove(keyring_target_name(application_, key, service));
  if (!removed) {
    if (removed.error().not_found()) return false;
    return Err(vault_error(removed.error()));
  }
  return true;
}

// --- fallback file ------------------------------------------------------------------------------

Result<InsecureKeyring, KeyringError> InsecureKeyring::open(std::string application, std::filesystem::path path,
                                                            bool& corrupted) {
  corrupted = false;
  const std::filesystem::path companion = path.string() + "~";
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(companion, ec)))
    return Err(KeyringError{KeyringError::Kind::Generic,
                            fmt::format("Backup file exists! Recover your insecure keyring file here or risk losing "
                                        "your data: {}",
                                        companion.string())});
  if (path.has_parent_path()) {
    if (auto made = zantle::platform::create_private_folder(path.parent_path()); !made)
      return Err(KeyringError{KeyringError::Kind::Io, made.error()});
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(io_error(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Err(KeyringError{KeyringError::Kind::Generic, "File is already locked"});
    return Err(io_error(err));
  }
  InsecureKeyring keyring(std::move(application), std::move(path), fd, {});
  auto content = zantle::platform::read_file(keyring.path_, kMaxKeyringFile);
  if (!content) return Err(io_error(content.error().error_number));
  if (!content->empty()) {
    auto entries = decode_keyring_entries(*content);
    if (entries) keyring.entries_ = std::move(*entries);
    else corrupted = true;
  }
  wipe(*content);
  return keyring;
}

InsecureKeyring::~InsecureKeyring() { close(); }

InsecureKeyring::InsecureKeyring(InsecureKeyring&& other) noexcept
    : application_(std::move(other.application_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      entries_(std::move(other.entries_)) {}

InsecureKeyring& InsecureKeyring::operator=(InsecureKeyring&& other) noexcept {
  if (this != &other) {
    close();
    application_ = std::move(other.application_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    entries_ = std::move(other.entries_);
  }
  return *this;
}

void InsecureKeyring::close() {
  wipe_entries(entries_);
  if (fd_ >= 0) ::close(fd_);  // releases the lock
  fd_ = -1;
}

Result<std::optional<std::string>, KeyringError> InsecureKeyring::get(std::string_view service,
                                                                      std::string_view key) const {
  auto it = entries_.find(std::make_tuple(application_, std::string(service), std::string(key)));
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Result<bool, KeyringError> InsecureKeyring::set(std::string_view service, std::string_view key,
                                                std::string_view text) {
  KeyringEntries next = entries_;
  auto id = std::make_tuple(application_, std::string(service), std::string(key));
  auto it = next.find(id);
  const bool inserted = it == next.end();
  if (inserted) {
    next.emplace(std::move(id), std::string(text));
  } else {
    // The replaced secret is wiped before its buffer can be given back.
    wipe(it->second);
    it->second.assign(text);
  }
  auto written = rewrite(next);
  if (!written) {
    wipe_entries(next);
    return Err(written.error());
  }
  wipe_entries(entries_);
  entries_ = std::move(next);
  return !inserted;
}

Result<bool, KeyringError> InsecureKeyring::remove(std::string_view service, std::string_view key) {
  const auto id = std::make_tuple(application_, std::string(service), std::string(key));
  if (!entries_.contains(id)) return false;
  KeyringEntries next = entries_;
  wipe(next[id]);
  next.erase(id);
  auto written = rewrite(next);
  if (!written) {
    wipe_entries(next);
    return Err(written.error());
  }
  wipe_entries(entries_);
  entries_ = std::move(next);
  return true;
}

Result<void, KeyringError> InsecureKeyring::rewrite(const KeyringEntries& entries) {
  const std::filesystem::path companion = path_.string() + "~";
  Bytes content = encode_keyring_entries(entries);
  const int fd = ::open(companion.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    wipe(content);
    return Err(io_error(errno));
  }
  // The new file takes over the lock before its name replaces the old one.
  auto fail = [&](int err) -> Result<void, KeyringError> {
    ::close(fd);
    ::unlink(companion.c_str());  // the old file is intact; a stale companion would block every later start
    wipe(content);
    return Err(io_error(err));
  };
  if (::fchmod(fd, 0600) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::rename(companion.c_str(), path_.c_str()) != 0) return fail(errno);
  wipe(content);
  const std::filesystem::path folder = path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
  (void)zantle::platform::sync_folder(folder);  // the rename is done; durability of the folder entry is best effort
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

}  // namespace brisel
