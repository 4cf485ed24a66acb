#pragma once
// Protection of small local secrets for the current user, the counterpart of DPAPI's
// CryptProtectData / CryptUnprotectData with CRYPTPROTECT_UI_FORBIDDEN.
//
// A 32-byte per-user key file (0600) in the local folder seals every blob with
// XChaCha20-Poly1305. Only protect creates the key file, exclusively, so two processes that
// protect at once agree on one key; unprotect never creates one (without a key nothing sealed
// here can be opened). A blob is: version byte, 24-byte nonce, ciphertext with its tag. The version
// byte is authenticated too.
//
// Errors carry the Windows error code and its system text, since callers put that text in their
// own sentences ("Windows could not unlock local contact data: {}").
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"

namespace zantle::platform {

struct DataProtectionError {
  std::uint32_t code = 0;  // the Windows error or HRESULT the equivalent call would set
  std::string text;        // the system's message for it; never holds protected content
};

// The interface the callers use; tests may hand in their own.
class DataProtector {
 public:
  virtual ~DataProtector() = default;
  virtual brisel::Result<brisel::Bytes, DataProtectionError> protect(std::span<const std::uint8_t> plaintext) const = 0;
  virtual brisel::Result<brisel::SecretBytes, DataProtectionError> unprotect(
      std::span<const std::uint8_t> blob) const = 0;
};

// The Linux implementation over a key file in a folder.
class UserKeyDataProtector final : public DataProtector {
 public:
  // The key file in the given local folder.
  explicit UserKeyDataProtector(std::filesystem::path local_folder);
  // The current user's local folder (known_folders.hpp); fails when it cannot be determined.
  static brisel::Result<UserKeyDataProtector, DataProtectionError> current_user();

  brisel::Result<brisel::Bytes, DataProtectionError> protect(std::span<const std::uint8_t> plaintext) const override;
  brisel::Result<brisel::SecretBytes, DataProtectionError> unprotect(std::span<const std::uint8_t> blob) const override;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path key_file_;
};

inline constexpr const char* DATA_PROTECTION_KEY_FILE_NAME = "data-protection.key";
inline constexpr std::uint8_t DATA_PROTECTION_BLOB_VERSION = 1;
// Version byte, nonce and tag around the ciphertext.
inline constexpr std::size_t DATA_PROTECTION_OVERHEAD = 1 + 24 + 16;

// Windows codes and texts reported by the stand-in.
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND_CODE = 2;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED_CODE = 5;
inline constexpr std::uint32_t ERROR_INVALID_DATA_CODE = 13;
inline constexpr std::uint32_t NTE_BAD_KEY_STATE_CODE = 0x8009000Bu;

}  // namespace zantle::platform
