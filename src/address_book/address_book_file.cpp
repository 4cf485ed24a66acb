#include "src/address_book/address_book_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/src/known_folders.hpp"
#include "platform/src/private_files.hpp"
#include "src/address_book/contacts.hpp"
#include "src/address_book/dpapi_protection.hpp"
#include "src/records/text_forms.hpp"

namespace zantle {
namespace {

AddressBookLoad locked(std::string error) {
  AddressBookLoad load;
  load.book.storage_locked = true;
  load.load_error = std::move(error);
  return load;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool starts_with(const brisel::Bytes& b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

// Writes the content to a fresh temporary file beside `path`, flushes it and renames it over `path`.
brisel::Result<void, std::string> replace_file(const std::filesystem::path& path, const brisel::Bytes& content) {
  const auto temp = path.parent_path() / fmt::format(".address-book-{}.tmp", random_uuid_text());
  // The error number is passed by value, so the unlink cannot change the errno that the message
  // reports.
  const auto failed = [&](int error) {
    ::unlink(temp.c_str());
    return brisel::Err(fmt::format("Could not save the address book: {}", std::strerror(error)));
  };
  {
    Fd f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    // No unlink here: with O_EXCL the open also fails when the name is already taken, and that
    // file would not be ours to remove.
    if (f.fd < 0) return brisel::Err(fmt::format("Could not save the address book: {}", std::strerror(errno)));
    std::size_t written = 0;
    while (written < content.size()) {
      const ssize_t n = ::write(f.fd, content.data() + written, content.size() - written);
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes sets no errno and makes no progress, so it is reported as EIO
      // instead of being retried for ever.
      if (n <= 0) return failed(n < 0 ? errno : EIO);
      written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // pointing at an empty or partial file.
    if (::fsync(f.fd) != 0) return failed(errno);
    const int fd = f.fd;
    // Given up before the close, so the destructor does not close the same number again, which by
    // then could belong to a file opened by another thread.
    f.fd = -1;
    if (::close(fd) != 0) return failed(errno);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed(errno);
  // Make the rename itself durable; the new file is complete either way.
  (void)platform::sync_folder(path.parent_path());
  return {};
}

}  // namespace

std::optional<std::filesystem::path> address_book_path() {
  auto folder = platform::roaming_folder();
  if (!folder) return std::nullopt;
  return *folder / kAddressBookFileName;
}

AddressBookLoad load_address_book(const std::optional<std::filesystem::path>& path,
                                  const platform::DataProtector* protector) {
  if (!path) return locked("Could not open the address book: no application data folder is available.");
  // The file is read whole; the document limit bounds it (the blob adds its small overhead).
  auto file = platform::read_file(*path, kMaxAddressBookBytes + 4096);
  if (!file) {
    // Only a missing file counts as a first start. A permission or read error takes the locked
    // path below, because a book may well exist behind it.
    if (file.error().error_number == ENOENT) {
      AddressBookLoad fresh;
      normalize_address_book(fresh.book);
      // The counter is raised but never lowered: with a stored 5 and a floor of 9 it becomes 9,
      // with a stored 12 it stays 12.
      fresh.book.next_contact_id = std::max(fresh.book.next_contact_id, next_contact_id_floor(fresh.book));
      return fresh;
    }
    return locked(fmt::format("Could not open the address book: {}", std::strerror(file.error().error_number)));
  }
  std::string_view prefix;
  if (starts_with(*file, kDpapiPrefix))
    prefix = kDpapiPrefix;
  else if (starts_with(*file, kXchachaPrefix))
    prefix = kXchachaPrefix;
  else
    return locked("Address book file is not in the protected format; it was left untouched.");
  // The blob starts right after the prefix, at offset 16 for ZANTLE-DPAPI-01:. The matched prefix
  // is handed over as well, since two protected forms are accepted here.
  auto plain = unprotect_with_dpapi(prefix, std::span(*file).subspan(prefix.size()), protector);
  if (!plain) return locked(plain.error());
  auto book = read_address_book(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  plain = brisel::SecretBytes();  // wiped now, before anything else is done with the record
  if (!book) return locked(fmt::format("Could not read the address book: {}", book.error().to_string()));
  normalize_address_book(*book);
  book->next_contact_id = std::max(book->next_contact_id, next_contact_id_floor(*book));
  return AddressBookLoad{std::move(*book), std::nullopt};
}

brisel::Result<void, std::string> save_address_book(const AddressBook& book,
                                                    const std::optional<std::filesystem::path>& path,
                                                    const platform::DataProtector* protector) {
  if (book.storage_locked || !path)
    return brisel::Err(std::string("Local storage could not be unlocked. Zantle will not overwrite it."));
  // The writer leaves out a legacy clear root key; until that key is stored in its protected
  // envelope the file keeps the only copy, so it is not replaced.
  if (book.identity_keypair)
    return brisel::Err(std::string(
        "The saved identity key has not been moved to protected storage yet. Zantle will not overwrite the address "
        "book."));
  if (auto made = platform::create_private_folder(path->parent_path()); !made)
    return brisel::Err(fmt::format("Could not create local storage: {}", made.error()));
  auto json = records::encode_record_indented(book);
  if (!json) return brisel::Err(fmt::format("Could not encode the address book: {}", json.error()));
  auto sealed = protect_with_dpapi(json->bytes(), protector);
  // Wiped before the result is checked, so the clear JSON is gone whether or not sealing worked.
  json->wipe();
  if (!sealed) return brisel::Err(sealed.error());
  brisel::Bytes content(sealed->prefix.begin(), sealed->prefix.end());
  content.insert(content.end(), sealed->blob.begin(), sealed->blob.end());
  return replace_file(*path, content);
}

// An absent file is a success holding no digest, while a missing path or a failed open or read is
// an error, so a caller can tell "nothing there" from "could not look".
brisel::Result<std::optional<std::array<std::uint8_t, 32>>, std::string> address_book_file_digest(
    const std::optional<std::filesystem::path>& path) {
  constexpr std::string_view kept = "Could not inspect the protected address book; it was kept.";
  if (!path) return brisel::Err(std::string(kept));
  Fd f{::open(path->c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<std::array<std::uint8_t, 32>>();
    return brisel::Err(std::string(kept));
  }
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::array<std::uint8_t, 8192> chunk{};
  for (;;) {
    const ssize_t n = ::read(f.fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      brisel::secure_wipe(chunk.data(), chunk.size());
      return brisel::Err(std::string(kept));
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, chunk.data(), static_cast<unsigned long long>(n));
  }
  brisel::secure_wipe(chunk.data(), chunk.size());
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return std::optional(digest);
}

}  // namespace zantle
