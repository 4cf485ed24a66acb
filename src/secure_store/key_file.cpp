/*
 * Opens the secure-state store by settling first which key belongs to it. The folder and paths are
 * chosen, the presence of database, marker and key file decides whether a key is read, created or
 * refused, and the key then goes to the database opening. A new key is made only when none of the
 * three files is found. Nothing here replaces an existing key file: a bad one gives an error and
 * stays where it is.
 */
#include "src/secure_store/key_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "brisel-tools/src/gcc_false_positive.hpp"
#include "platform/src/known_folders.hpp"
#include "platform/src/private_files.hpp"
#include "src/address_book/dpapi_protection.hpp"

namespace zantle::secure_store {

namespace {

using brisel::Err;

bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Wipes a plain buffer that held key material before it is released.
struct WipeOnExit {
  // Held by reference, so the wipe covers the storage the vector has at scope exit, even if it
  // grew after the guard was made. The buffer must be declared before its guard, so that it is
  // destroyed after it.
  brisel::Bytes& bytes;
  ~WipeOnExit() {
    if (!bytes.empty()) brisel::secure_wipe(bytes.data(), bytes.size());
  }
};

}  // namespace

StoreResult<SecretBytes> read_protected_store_key(const std::filesystem::path& key_path,
                                                  const platform::DataProtector* protector) {
  struct stat st {};
  if (::stat(key_path.c_str(), &st) != 0) {
    return Err(fmt::format("Could not inspect the protected secure-state key: {}", std::strerror(errno)));
  }
  // A file of exactly 16384 bytes is accepted. The read below gets the same limit because the file
  // may grow after this look at its size; that case comes back as EFBIG and gives the same
  // message.
  if (st.st_size > static_cast<off_t>(kMaxKeyFileBytes)) {
    return Err(std::string("The protected secure-state key file is too large; it was preserved."));
  }
  auto content = platform::read_file(key_path, kMaxKeyFileBytes);
  if (!content) {
    if (content.error().error_number == EFBIG) {
      return Err(std::string("The protected secure-state key file is too large; it was preserved."));
    }
    return Err(fmt::format("Could not read the protected secure-state key: {}", content.error().message));
  }
  WipeOnExit wipe{*content};
  // The length is tested first so that the comparison cannot run past a short file. The header's
  // 27 bytes include its closing zero byte; what follows them is the protected key.
  if (content->size() < kKeyFileHeader.size() ||
      std::memcmp(content->data(), kKeyFileHeader.data(), kKeyFileHeader.size()) != 0) {
    return Err(std::string("The protected secure-state key has an unsupported version; it was preserved."));
  }
  auto key = unprotect_local_secret(std::span<const std::uint8_t>(*content).subspan(kKeyFileHeader.size()), protector);
  if (!key) return Err(key.error());
  if (key->size() != kStoreKeyBytes) {
    return Err(std::string("The protected secure-state key has an invalid length; it was preserved."));
  }
  return std::move(*key);
}

StoreResult<SecretBytes> create_protected_store_key(const std::filesystem::path& key_path,
                                                    const platform::DataProtector* protector) {
  // sodium_init returns 1 when the library is already initialized, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return Err(std::string("Could not save the protected secure-state key: no random source"));
  SecretBytes key(kStoreKeyBytes);
  randombytes_buf(key.data(), key.size());
  auto protected_key = protect_local_secret(key.view(), protector);
  if (!protected_key) return Err(protected_key.error());
  // The buffer starts with the constant header alone, so if the insert below reallocates it, the
  // storage left behind holds no key bytes.
  brisel::Bytes file(kKeyFileHeader.begin(), kKeyFileHeader.end());
  WipeOnExit wipe{file};
  // g++ 12 follows the growth path that moves the (no) bytes after the end past the old buffer
  // (and, with that silent, reads them from past it).
  BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Warray-bounds")
  BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wstringop-overread")
  file.insert(file.end(), protected_key->begin(), protected_key->end());
  BRISEL_GCC_FALSE_POSITIVE_END
  BRISEL_GCC_FALSE_POSITIVE_END
  brisel::secure_wipe(protected_key->data(), protected_key->size());
  // The file appears under its name only once complete and flushed, so a crash can never leave a
  // short key file that would refuse every later opening.
  auto created = platform::create_file_exclusive(key_path, file, 0600);
  if (!created) return Err(fmt::format("Could not save the protected secure-state key: {}", created.error().message));
  // The key generated above was never stored, so returning it would open the database with a key
  // that no file holds.
  if (!*created) return read_protected_store_key(key_path, protector);  // another opener won the race
  return key;
}

StoreResult<SecureStore> open_secure_state_database(const std::filesystem::path& database_path,
                                                    const std::filesystem::path& key_path,
                                                    const platform::DataProtector* protector) {
  const bool database_exists = file_exists(database_path);
  // A marker without its database means a store was set up here before. This must be decided
  // before the key is looked at, or the last branch could start an empty store in its place.
  if (!database_exists && file_exists(readiness_marker_path(database_path))) {
    return Err(std::string(
        "The secure-state database is missing although its initialization marker exists. Existing key and marker "
        "files were preserved; Zantle did not create an empty replacement."));
  }
  // A placeholder, since the result must hold something; each branch below assigns it or returns.
  StoreResult<SecretBytes> key = Err(std::string());
  if (file_exists(key_path)) {
    key = read_protected_store_key(key_path, protector);
  } else if (database_exists) {
    // A new key could not open records sealed under the lost one, so none is created beside an
    // existing database.
    return Err(std::string(
        "The secure-state key is missing. The existing encrypted database was preserved and not replaced."));
  } else {
    key = create_protected_store_key(key_path, protector);
  }
  if (!key) return Err(key.error());
  return open_secure_state_database_with_key(database_path, std::move(*key));
}

StoreResult<SecureStore> open_secure_store(const platform::DataProtector* protector) {
  auto folder = platform::roaming_folder();
  if (!folder) return Err(fmt::format("Could not create secure-state storage: {}", folder.error()));
  // The folder must exist before the opening, which may have to create the key file inside it.
  if (auto r = platform::create_private_folder(*folder); !r) {
    return Err(fmt::format("Could not create secure-state storage: {}", r.error()));
  }
  return open_secure_state_database(*folder / kDatabaseFileName, *folder / kKeyFileName, protector);
}

}  // namespace zantle::secure_store
