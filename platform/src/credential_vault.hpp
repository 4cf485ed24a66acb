#pragma once
// The current user's credential vault: generic credentials read, written and removed by target
// name. Each credential is one file in a 0700 folder under the local folder, sealed with
// XChaCha20-Poly1305 under a per-user 32-byte key file (0600) beside it. File names are derived
// from the target name by hashing, so no target name can reach outside the folder; the target
// name is kept inside the sealed content and checked on reading.
//
// Errors carry the code the equivalent Windows call would report, so callers can tell "no such
// credential" (ERROR_NOT_FOUND) from a vault that cannot be reached (ERROR_NO_SUCH_LOGON_SESSION).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"

namespace zantle::platform {

// Windows error codes, as the vault calls report them.
enum class VaultErrorCode : std::uint32_t {
  AccessDenied = 5,           // ERROR_ACCESS_DENIED: a file of the vault may not be read or written
  InvalidData = 13,           // ERROR_INVALID_DATA: a stored credential or the key file is damaged
  WriteFault = 29,            // ERROR_WRITE_FAULT
  ReadFault = 30,             // ERROR_READ_FAULT
  InvalidParameter = 87,      // ERROR_INVALID_PARAMETER: target, user name or blob out of bounds
  NotFound = 1168,            // ERROR_NOT_FOUND: no credential of that target name
  NoSuchLogonSession = 1312,  // ERROR_NO_SUCH_LOGON_SESSION: the user's vault cannot be located
};

struct VaultError {
  VaultErrorCode code;
  std::string detail;  // what failed, for logs (never secret content)

  bool not_found() const { return code == VaultErrorCode::NotFound; }
  // HRESULT_FROM_WIN32 of the code (0x80070490 for NotFound).
  std::uint32_t hresult() const { return 0x80070000u | static_cast<std::uint32_t>(code); }
  // A one-line description: the system's text for the code, then the detail.
  std::string message() const;
};

enum class CredentialPersist : std::uint32_t { Session = 1, LocalMachine = 2, Enterprise = 3 };

// Bounds of the Windows credential API.
inline constexpr std::size_t kMaxTargetNameLength = 32767;  // bytes of UTF-8 here
inline constexpr std::size_t kMaxUserNameLength = 513;
inline constexpr std::size_t kMaxCommentLength = 256;
inline constexpr std::size_t kMaxCredentialBlobSize = 2560;

// One generic credential.
struct Credential {
  std::string target_name;  // non-empty, no NUL character
  std::string user_name;    // may be empty
  std::string comment;      // may be empty
  brisel::SecretBytes blob;
  CredentialPersist persist = CredentialPersist::LocalMachine;
};

class CredentialVault {
 public:
  // The current user's vault in the local folder (known_folders.hpp). Creates the folder and
  // the key on first use. NoSuchLogonSession when the local folder cannot be determined.
  static brisel::Result<CredentialVault, VaultError> open();
  // The vault kept in the given local folder.
  static brisel::Result<CredentialVault, VaultError> open_in(const std::filesystem::path& local_folder);

  // NotFound when there is no credential of that target name.
  brisel::Result<Credential, VaultError> read(std::string_view target_name) const;
  // Creates or replaces the credential of its target name, atomically.
  brisel::Result<void, VaultError> write(const Credential& credential) const;
  // NotFound when there was none.
  brisel::Result<void, VaultError> remove(std::string_view target_name) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  CredentialVault(std::filesystem::path folder, brisel::SecretBytes key)
      : folder_(std::move(folder)), key_(std::move(key)) {}
  std::filesystem::path file_for(std::string_view target_name) const;

  std::filesystem::path folder_;
  brisel::SecretBytes key_;
};

// Names inside the local folder.
inline constexpr const char* kVaultFolderName = "credentials";
inline constexpr const char* kVaultKeyFileName = "credentials.key";

}  // namespace zantle::platform
