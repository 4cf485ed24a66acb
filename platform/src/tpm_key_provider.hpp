#pragma once
// Stand-in for the NCrypt key storage provider that holds each identity's non-exportable RSA
// wrapping key ("Microsoft Platform Crypto Provider"): open, create, wrap, unwrap and delete named
// keys, with NCrypt's failure codes (NTE_BAD_KEYSET for a missing key, NTE_EXISTS for a name
// already taken).
//
// The default provider is software: one RSA-2048 key per name, kept in a 0700 folder of the local
// folder and sealed by data protection; keys are never exported; wrap and unwrap use RSA-OAEP with
// SHA-256 and MGF1-SHA-256. It is not hardware-backed and says so. NCrypt's UI protection policy
// has no equivalent here. The setting ZANTLE_TPM_PROVIDER chooses the provider: "software" (the
// default) or "tss2" (a real TPM through the TSS2 feature API, tss2_key_provider.hpp); a chosen
// provider that is not available is an error, never a fallback.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"

namespace zantle::platform {

inline constexpr std::uint32_t NTE_BAD_DATA = 0x80090005u;
inline constexpr std::uint32_t NTE_EXISTS = 0x8009000Fu;
inline constexpr std::uint32_t NTE_BAD_KEYSET = 0x80090016u;
inline constexpr std::uint32_t NTE_PROV_DLL_NOT_FOUND = 0x8009001Du;
inline constexpr std::uint32_t NTE_INVALID_PARAMETER = 0x80090027u;
inline constexpr std::uint32_t NTE_FAIL = 0x80090020u;

inline constexpr std::uint32_t NCRYPT_PAD_OAEP_FLAG = 0x4;
inline constexpr std::uint32_t NCRYPT_SILENT_FLAG = 0x40;

struct TpmError {
  std::uint32_t code = 0;
  std::string text;  // the system message and the code, e.g. "Keyset does not exist (0x80090016)"
  // Set by `create_key` when the key came into being but could not be finished (its read-back
  // failed): the named key is left in the provider, and the caller must delete it, or every later
  // open of the name finds a key that cannot be used.
  bool key_left = false;
};

class TpmKey {
 public:
  virtual ~TpmKey() = default;
  // RSA-OAEP (SHA-256) of the data; at most 512 bytes of output.
  virtual brisel::Result<brisel::Bytes, TpmError> wrap(std::span<const std::uint8_t> data) const = 0;
  // `flags`: NCRYPT_PAD_OAEP_FLAG, optionally with NCRYPT_SILENT_FLAG.
  virtual brisel::Result<brisel::SecretBytes, TpmError> unwrap(std::span<const std::uint8_t> wrapped,
                                                               std::uint32_t flags) const = 0;
  // The public half as DER SubjectPublicKeyInfo (the secret half never leaves the provider).
  virtual brisel::Result<brisel::Bytes, TpmError> public_key_der() const = 0;
};

class TpmKeyProvider {
 public:
  virtual ~TpmKeyProvider() = default;
  // NTE_BAD_KEYSET when there is no key of that name.
  virtual brisel::Result<std::unique_ptr<TpmKey>, TpmError> open_key(std::string_view name, std::uint32_t flags) = 0;
  // A new decrypt-only, non-exportable RSA-2048 key; NTE_EXISTS when the name is taken. A failure
  // after the key was made has `key_left` set.
  virtual brisel::Result<std::unique_ptr<TpmKey>, TpmError> create_key(std::string_view name) = 0;
  // NTE_BAD_KEYSET when there was none.
  virtual brisel::Result<void, TpmError> delete_key(std::string_view name) = 0;
  virtual bool hardware_backed() const = 0;
};

// The software provider over a key folder.
std::unique_ptr<TpmKeyProvider> make_software_tpm_provider(const std::filesystem::path& local_folder);

// The provider the setting chooses, for the current user.
brisel::Result<std::unique_ptr<TpmKeyProvider>, TpmError> open_platform_tpm_provider();

inline constexpr const char* TPM_KEY_FOLDER_NAME = "tpm-keys";

}  // namespace zantle::platform
