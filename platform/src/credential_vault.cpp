/*
 * Keeps each credential in its own encrypted file: a magic, a random nonce, then the sealed fields
 * with their tag. Opening the vault prepares the folder and loads or creates the key; read, write
 * and remove then find a credential's path through file_for. write serialises the fields with
 * put_u32 and put_field and read takes them apart with Reader, so field order and widths must
 * change on both sides together. Failures of the file helpers become vault codes in
 * from_file_error.
 */
#include "platform/src/credential_vault.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/src/known_folders.hpp"
#include "platform/src/private_files.hpp"

namespace zantle::platform {
namespace {

// Starts each file and is also the cipher's additional data, so changing it makes existing files
// unreadable.
constexpr std::uint8_t kMagic[4] = {'Z', 'C', 'V', '1'};
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Largest content a credential can have, with room for its field lengths.
constexpr std::size_t kMaxPlaintext =
    4 + 4 * 4 + kMaxTargetNameLength + kMaxUserNameLength + kMaxCommentLength + kMaxCredentialBlobSize;
// The plaintext bound is 4 bytes of persist, 16 of lengths and the four field maxima, 36116 in
// all; magic, nonce and tag add 44, so the largest file is 36160 bytes.
constexpr std::size_t kMaxFile = sizeof(kMagic) + kNonceSize + kMaxPlaintext + kTagSize;

VaultError error(VaultErrorCode code, std::string detail) { return VaultError{code, std::move(detail)}; }

// io_code is the fallback for error numbers not singled out here: callers pass ReadFault when
// reading and WriteFault when creating, writing or removing.
VaultError from_file_error(const FileError& e, VaultErrorCode io_code) {
  if (e.error_number == ENOENT) return error(VaultErrorCode::NotFound, e.message);
  if (e.error_number == EACCES || e.error_number == EPERM) return error(VaultErrorCode::AccessDenied, e.message);
  if (e.error_number == EFBIG) return error(VaultErrorCode::InvalidData, e.message);
  return error(io_code, e.message);
}

bool ensure_sodium() {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure. The static keeps the first result for later calls.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Sealed content: persist, then target, user name, comment and blob, each with a 4-byte
// little-endian length.
void put_u32(brisel::Bytes& out, std::uint32_t v) {
  // Lowest byte first: 513 (0x0201) is stored as 01 02 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_field(brisel::Bytes& out, std::span<const std::uint8_t> bytes) {
  // The cast cannot truncate, because write checks the length of each field before serialising.
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A cursor that drops consumed bytes from the front of `in`. Once ok is false it stays false and
// field returns empty spans, so a caller can read all fields in a row and test ok once at the end.
struct Reader {
  std::span<const std::uint8_t> in;
  bool ok = true;
  std::uint32_t u32() {
    if (in.size() < 4) {
      ok = false;
      return 0;
    }
    std::uint32_t v = 0;
    // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of an int.
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    in = in.subspan(4);
    return v;
  }
  std::span<const std::uint8_t> field(std::size_t max) {
    const std::uint32_t n = u32();
    // The length comes from the file, so it is checked before first(n), which is undefined past
    // the end. With 10 bytes left, a length of 12 fails even if max allows it.
    if (!ok || n > max || n > in.size()) {
      ok = false;
      return {};
    }
    auto f = in.first(n);
    in = in.subspan(n);
    return f;
  }
};

std::string text_of(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

brisel::Result<void, VaultError> check_target(std::string_view target) {
  if (target.empty() || target.size() > kMaxTargetNameLength || target.find('\0') != std::string_view::npos)
    return brisel::Err(error(VaultErrorCode::InvalidParameter, "invalid credential target name"));
  return {};
}

brisel::Result<brisel::SecretBytes, VaultError> load_or_create_key(const std::filesystem::path& key_path) {
  // The limit is one byte above the key size, so that a longer file does not pass for a valid key.
  auto existing = read_file(key_path, kKeySize + 1);
  if (existing) {
    brisel::SecretBytes key(*existing);
    // Clears the ordinary buffer the key was read into, ahead of the size check so that the error
    // return is covered too.
    brisel::secure_wipe(existing->data(), existing->size());
    if (key.size() != kKeySize)
      return brisel::Err(error(VaultErrorCode::InvalidData, fmt::format("{} is not a vault key", key_path.string())));
    return key;
  }
  // Only a missing file leads to a new key. Replacing a key that exists but cannot be read would
  // make the stored credentials undecryptable.
  if (existing.error().error_number != ENOENT) return brisel::Err(from_file_error(existing.error(), VaultErrorCode::ReadFault));
  brisel::SecretBytes key(kKeySize);
  randombytes_buf(key.data(), key.size());
  auto created = create_file_exclusive(key_path, key.view(), 0600);
  if (!created) return brisel::Err(from_file_error(created.error(), VaultErrorCode::WriteFault));
  if (*created) return key;
  // Another process made the key first: use theirs.
  return load_or_create_key(key_path);
}

}  // namespace

std::string VaultError::message() const {
  std::string_view text;
  switch (code) {
    case VaultErrorCode::AccessDenied: text = "Access is denied."; break;
    case VaultErrorCode::InvalidData: text = "The data is invalid."; break;
    case VaultErrorCode::WriteFault: text = "The system cannot write to the specified device."; break;
    case VaultErrorCode::ReadFault: text = "The system cannot read from the specified device."; break;
    case VaultErrorCode::InvalidParameter: text = "The parameter is incorrect."; break;
    case VaultErrorCode::NotFound: text = "Element not found."; break;
    case VaultErrorCode::NoSuchLogonSession:
      text = "A specified logon session does not exist. It may already have been terminated.";
      break;
  }
  // Reached only for a code outside the enumerators, since the switch has no default.
  if (text.empty()) text = "Unknown vault error.";
  return detail.empty() ? std::string(text) : fmt::format("{} ({})", text, detail);
}

brisel::Result<CredentialVault, VaultError> CredentialVault::open() {
  auto local = local_folder();
  if (!local) return brisel::Err(error(VaultErrorCode::NoSuchLogonSession, local.error()));
  return open_in(*local);
}

brisel::Result<CredentialVault, VaultError> CredentialVault::open_in(const std::filesystem::path& local) {
  // Has to precede the random and cipher calls. Vaults are constructed only here, so read and
  // write need no check of their own.
  if (!ensure_sodium()) return brisel::Err(error(VaultErrorCode::NoSuchLogonSession, "crypto library unavailable"));
  const std::filesystem::path folder = local / kVaultFolderName;
  if (auto made = create_private_folder(folder); !made)
    return brisel::Err(error(VaultErrorCode::NoSuchLogonSession, made.error()));
  auto key = load_or_create_key(local / kVaultKeyFileName);
  if (!key) return brisel::Err(key.error());
  return CredentialVault(folder, std::move(*key));
}

// The 32-byte digest becomes 64 hex digits, so a file name is 69 characters with its extension,
// whatever the target name's length.
std::filesystem::path CredentialVault::file_for(std::string_view target_name) const {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const std::uint8_t*>(target_name.data()), target_name.size());
  std::string name;
  for (auto b : digest) name += fmt::format("{:02x}", b);
  return folder_ / (name + ".cred");
}

brisel::Result<Credential, VaultError> CredentialVault::read(std::string_view target_name) const {
  if (auto ok = check_target(target_name); !ok) return brisel::Err(ok.error());
  const auto path = file_for(target_name);
  auto file = read_file(path, kMaxFile);
  if (!file) return brisel::Err(from_file_error(file.error(), VaultErrorCode::ReadFault));
  const auto damaged = [&] {
    return brisel::Err(error(VaultErrorCode::InvalidData, fmt::format("{} is damaged", path.string())));
  };
  // The minimum of 44 bytes also keeps the tag subtraction below from wrapping around. A file of
  // exactly 44 bytes has an empty plaintext, which Reader then rejects.
  if (file->size() < sizeof(kMagic) + kNonceSize + kTagSize || std::memcmp(file->data(), kMagic, sizeof(kMagic)) != 0)
    return damaged();
  const std::uint8_t* nonce = file->data() + sizeof(kMagic);
  const std::uint8_t* sealed = nonce + kNonceSize;
  const std::size_t sealed_len = file->size() - sizeof(kMagic) - kNonceSize;
  brisel::SecretBytes plain(sealed_len - kTagSize);
  unsigned long long plain_len = 0;
  // Fails for another key or for any changed byte of magic, nonce or content; the additional data
  // must match what write passes.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, sealed, sealed_len, kMagic,
                                                 sizeof(kMagic), nonce, key_.data()) != 0)
    return damaged();
  Reader r{plain.view().first(static_cast<std::size_t>(plain_len))};
  Credential c;
  c.persist = static_cast<CredentialPersist>(r.u32());
  c.target_name = text_of(r.field(kMaxTargetNameLength));
  c.user_name = text_of(r.field(kMaxUserNameLength));
  c.comment = text_of(r.field(kMaxCommentLength));
  c.blob = brisel::SecretBytes(r.field(kMaxCredentialBlobSize));
  // Leftover bytes count as damage. The name comparison catches a file renamed or copied over
  // another credential's path, which would still decrypt correctly.
  if (!r.ok || !r.in.empty() || c.target_name != target_name) return damaged();
  return c;
}

brisel::Result<void, VaultError> CredentialVault::write(const Credential& c) const {
  if (auto ok = check_target(c.target_name); !ok) return brisel::Err(ok.error());
  if (c.user_name.size() > kMaxUserNameLength || c.comment.size() > kMaxCommentLength ||
      c.blob.size() > kMaxCredentialBlobSize)
    return brisel::Err(error(VaultErrorCode::InvalidParameter, "credential field too long"));
  const auto p = static_cast<std::uint32_t>(c.persist);
  // Refuses values cast into the enum from outside its enumerators.
  if (p < 1 || p > 3) return brisel::Err(error(VaultErrorCode::InvalidParameter, "invalid persistence"));

  brisel::Bytes plain;
  // Reserving the exact size keeps the buffer from being reallocated while it grows, which would
  // free a copy of the secret without wiping it. Fields of 10, 5, 0 and 8 bytes need 43.
  plain.reserve(4 + 16 + c.target_name.size() + c.user_name.size() + c.comment.size() + c.blob.size());
  put_u32(plain, p);
  put_field(plain, bytes_of(c.target_name));
  put_field(plain, bytes_of(c.user_name));
  put_field(plain, bytes_of(c.comment));
  put_field(plain, c.blob.view());

  brisel::Bytes file(sizeof(kMagic) + kNonceSize + plain.size() + kTagSize);
  std::memcpy(file.data(), kMagic, sizeof(kMagic));
  std::uint8_t* nonce = file.data() + sizeof(kMagic);
  // Each write needs a fresh nonce, because repeating one under the same key breaks the cipher's
  // secrecy.
  randombytes_buf(nonce, kNonceSize);
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceSize, &sealed_len, plain.data(), plain.size(), kMagic,
                                             sizeof(kMagic), nullptr, nonce, key_.data());
  // Wiped before the file is written, so a failed write leaves no plaintext in this buffer.
  brisel::secure_wipe(plain.data(), plain.size());
  auto written = write_file_atomic(file_for(c.target_name), file, 0600);
  if (!written) return brisel::Err(from_file_error(written.error(), VaultErrorCode::WriteFault));
  return {};
}

brisel::Result<void, VaultError> CredentialVault::remove(std::string_view target_name) const {
  if (auto ok = check_target(target_name); !ok) return brisel::Err(ok.error());
  // Nothing is decrypted here, so a damaged credential can be removed as well.
  auto removed = remove_file(file_for(target_name));
  if (!removed) return brisel::Err(from_file_error(removed.error(), VaultErrorCode::WriteFault));
  return {};
}

}  // namespace zantle::platform
