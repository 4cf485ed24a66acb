#pragma once
// The protected root key: each identity's TPM wrapping key, the envelope that seals the root
// keypair text under a TPM-wrapped data key, and its credential-vault entry; and the lifecycle
// operations built on them (store, unlock, migrate, remove, clean up).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"
#include "platform/src/credential_vault.hpp"
#include "platform/src/tpm_key_provider.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/root_key_authorization.hpp"
#include "src/records/identity.hpp"

namespace zantle {

template <class T>
using KeyResult = brisel::Result<T, std::string>;

// Where root keys live: the TPM provider and the user's credential vault (tests give their own).
struct RootKeyPlatform {
  std::function<brisel::Result<std::unique_ptr<platform::TpmKeyProvider>, platform::TpmError>()> open_provider;
  std::function<brisel::Result<platform::CredentialVault, platform::VaultError>()> open_vault;
};
const RootKeyPlatform& system_root_key_platform();

enum class WrappingKeyKind : std::uint8_t { Legacy = 1, Current = 2 };

// ---- TPM wrapping key ----
KeyResult<std::unique_ptr<platform::TpmKeyProvider>> open_tpm_provider(const RootKeyPlatform& p);
KeyResult<std::string> tpm_wrapping_key_name(std::string_view identity_id);
KeyResult<std::string> legacy_tpm_wrapping_key_name(std::string_view identity_id);
struct EnsuredWrappingKey {
  std::unique_ptr<platform::TpmKey> key;
  bool created = false;
};
KeyResult<EnsuredWrappingKey> ensure_tpm_wrapping_key(platform::TpmKeyProvider& provider, std::string_view identity_id);
KeyResult<brisel::Bytes> tpm_wrap_data_key(const platform::TpmKey& key, const brisel::SecretBytes& data_key);
KeyResult<std::unique_ptr<platform::TpmKey>> open_tpm_wrapping_key(std::string_view identity_id, const RootKeyPlatform& p);
KeyResult<std::unique_ptr<platform::TpmKey>> open_legacy_tpm_wrapping_key(std::string_view identity_id,
                                                                          const RootKeyPlatform& p);
KeyResult<brisel::SecretBytes> tpm_unwrap_data_key(const platform::TpmKey& key, brisel::ByteView wrapped,
                                                   std::uint32_t flags);
KeyResult<void> delete_tpm_wrapping_key(std::string_view identity_id, WrappingKeyKind which, const RootKeyPlatform& p);
// Deletes the persisted key an open handle stands for (`name` is the key's name), consuming the
// handle: "Could not delete the TPM wrapping key: {}" on failure. The provider's handles are
// objects whose release cannot fail, so a failed release has no case here.
KeyResult<void> delete_tpm_key(platform::TpmKeyProvider& provider, std::unique_ptr<platform::TpmKey> key,
                               std::string_view name);

// ---- envelope and vault entry ----
inline constexpr std::size_t kMaxRootKeyBlob = 2560;
struct SealedRootKey {
  RootKeyEnvelope envelope;
  bool created_wrapping_key = false;
};
KeyResult<SealedRootKey> seal_root_key(std::string_view identity_id, std::string_view keypair_text,
                                       const RootKeyPlatform& p);
KeyResult<SecretString> open_root_key_envelope(std::string_view identity_id, const RootKeyEnvelope& envelope,
                                               const RootKeyPlatform& p);
KeyResult<brisel::Bytes> root_key_envelope_aad(std::string_view identity_id, std::uint8_t version);
KeyResult<std::string> root_key_credential_name(std::string_view identity_id);
std::string vault_target_name(std::string_view credential_name);
KeyResult<std::optional<SecretString>> read_root_key_credential(std::string_view credential_name,
                                                                const RootKeyPlatform& p);
KeyResult<void> write_root_key_credential(std::string_view credential_name, std::string_view entry_text,
                                          const RootKeyPlatform& p);
KeyResult<void> remove_root_key_credential(std::string_view credential_name, const RootKeyPlatform& p);
// The entry text as an envelope, or none when it is no envelope.
std::optional<RootKeyEnvelope> read_root_key_envelope(std::string_view entry_text);

// ---- lifecycle ----
KeyResult<void> store_protected_root_key(const RootKeyAuthorization&, std::string_view identity_id,
                                         std::string_view keypair_text,
                                         const RootKeyPlatform& p = system_root_key_platform());
KeyResult<SecretString> unlock_root_key(const RootKeyAuthorization&, std::string_view identity_id,
                                        const RootKeyPlatform& p = system_root_key_platform());
KeyResult<LocalDeviceKeys> create_device_keys_from_vault(const RootKeyAuthorization&, std::string_view identity_id,
                                                         const RootKeyPlatform& p = system_root_key_platform());
KeyResult<bool> root_key_is_stored(std::string_view identity_id, const RootKeyPlatform& p = system_root_key_platform());
KeyResult<bool> root_key_needs_migration(std::string_view identity_id,
                                         const RootKeyPlatform& p = system_root_key_platform());
KeyResult<void> delete_root_key_credential(const RootKeyAuthorization&, std::string_view identity_id,
                                           const RootKeyPlatform& p = system_root_key_platform());

struct RootKeyCleanupRequest {
  std::string identity_id;
  RootKeyAuthorization authorization;
};
KeyResult<void> schedule_root_key_cleanup(RootKeyCleanupRequest request,
                                          const RootKeyPlatform& p = system_root_key_platform());
// Joins every cleanup thread, those started meanwhile included (shutdown).
void drain_root_key_cleanups();

}  // namespace zantle
