/*
 * Seals byte strings under one key file per user and opens them again. A blob is a version byte, a
 * random nonce, then the ciphertext with its tag. protect creates the key when there is none;
 * unprotect does not, since a new key could not open an existing blob. Both read the key from disk
 * on each call.
 */
#include "platform/src/data_protection.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/src/known_folders.hpp"
#include "platform/src/private_files.hpp"

namespace zantle::platform {
namespace {

constexpr std::size_t KEY_SIZE = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t NONCE_SIZE = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t TAG_SIZE = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Ties the declared overhead to the layout used below: 1 + 24 + 16 = 41 bytes, which is also the
// size of a blob with empty plaintext.
static_assert(DATA_PROTECTION_OVERHEAD == 1 + NONCE_SIZE + TAG_SIZE);

DataProtectionError bad_key_state() {
  return {NTE_BAD_KEY_STATE_CODE, "Key not valid for use in specified state."};
}
DataProtectionError invalid_data() { return {ERROR_INVALID_DATA_CODE, "The data is invalid."}; }

// Error numbers not singled out share the access-denied code, with the system's text added to tell
// them apart.
DataProtectionError from_file_error(const FileError& e) {
  if (e.error_number == EACCES || e.error_number == EPERM) return {ERROR_ACCESS_DENIED_CODE, "Access is denied."};
  if (e.error_number == ENOENT) return {ERROR_FILE_NOT_FOUND_CODE, "The system cannot find the file specified."};
  if (e.error_number == EFBIG) return invalid_data();
  return {ERROR_ACCESS_DENIED_CODE, fmt::format("Access is denied. ({})", std::strerror(e.error_number))};
}

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The existing key, ENOENT when there is none yet.
brisel::Result<brisel::SecretBytes, FileError> read_key(const std::filesystem::path& path) {
  auto file = read_file(path, KEY_SIZE + 1);
  if (!file) return brisel::Err(file.error());
  brisel::SecretBytes key(*file);
  brisel::secure_wipe(file->data(), file->size());
  // EFBIG stands for a key that is too short as well. from_file_error turns it into invalid data,
  // and protect does not mistake it for a missing key and create another.
  if (key.size() != KEY_SIZE) return brisel::Err(FileError{EFBIG, path.string() + " is not a protection key"});
  return key;
}

}  // namespace

// key_file_ is built from the member, as the parameter has been moved from; folder_ must therefore
// be declared first.
UserKeyDataProtector::UserKeyDataProtector(std::filesystem::path local_folder)
    : folder_(std::move(local_folder)), key_file_(folder_ / DATA_PROTECTION_KEY_FILE_NAME) {}

brisel::Result<UserKeyDataProtector, DataProtectionError> UserKeyDataProtector::current_user() {
  auto local = local_folder();
  if (!local) return brisel::Err(DataProtectionError{ERROR_FILE_NOT_FOUND_CODE, local.error()});
  return UserKeyDataProtector(*local);
}

brisel::Result<brisel::Bytes, DataProtectionError> UserKeyDataProtector::protect(
    std::span<const std::uint8_t> plaintext) const {
  if (!sodium_ready()) return brisel::Err(invalid_data());
  auto key = read_key(key_file_);
  if (!key && key.error().error_number == ENOENT) {
    if (auto made = create_private_folder(folder_); !made)
      return brisel::Err(DataProtectionError{ERROR_ACCESS_DENIED_CODE, made.error()});
    brisel::SecretBytes fresh(KEY_SIZE);
    randombytes_buf(fresh.data(), fresh.size());
    auto created = create_file_exclusive(key_file_, fresh.view(), 0600);
    if (!created) return brisel::Err(from_file_error(created.error()));
    // A process that lost the race uses the winner's key.
    key = *created ? brisel::Result<brisel::SecretBytes, FileError>(std::move(fresh)) : read_key(key_file_);
  }
  // Catches a first read that failed for a reason other than ENOENT, and a failed read of the
  // winner's key.
  if (!key) return brisel::Err(from_file_error(key.error()));

  brisel::Bytes blob(DATA_PROTECTION_OVERHEAD + plaintext.size());
  blob[0] = DATA_PROTECTION_BLOB_VERSION;
  std::uint8_t* nonce = blob.data() + 1;
  randombytes_buf(nonce, NONCE_SIZE);
  unsigned long long sealed = 0;
  // The version byte is passed as additional data, so it is authenticated although it is stored
  // unencrypted.
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + NONCE_SIZE, &sealed, plaintext.data(), plaintext.size(),
                                             blob.data(), 1, nullptr, nonce, key->data());
  return blob;
}

brisel::Result<brisel::SecretBytes, DataProtectionError> UserKeyDataProtector::unprotect(
    std::span<const std::uint8_t> blob) const {
  if (!sodium_ready()) return brisel::Err(invalid_data());
  // The length test comes first so that blob[0] exists and the tag subtraction below cannot wrap:
  // 41 bytes leave a sealed part of 16 and an empty plaintext.
  if (blob.size() < DATA_PROTECTION_OVERHEAD || blob[0] != DATA_PROTECTION_BLOB_VERSION)
    return brisel::Err(invalid_data());
  auto key = read_key(key_file_);
  if (!key) {
    // No key of this user: the blob was sealed for someone else (or the key was lost).
    if (key.error().error_number == ENOENT) return brisel::Err(bad_key_state());
    return brisel::Err(from_file_error(key.error()));
  }
  const std::uint8_t* nonce = blob.data() + 1;
  const std::uint8_t* sealed = nonce + NONCE_SIZE;
  const std::size_t sealed_len = blob.size() - 1 - NONCE_SIZE;
  brisel::SecretBytes plain(sealed_len - TAG_SIZE);
  unsigned long long plain_len = 0;
  // A failed tag check cannot tell a different key from an altered blob, so both are reported as a
  // bad key state.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, sealed, sealed_len, blob.data(),
                                                 1, nonce, key->data()) != 0)
    return brisel::Err(bad_key_state());
  return plain;
}

}  // namespace zantle::platform
