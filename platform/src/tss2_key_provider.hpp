#pragma once
// Wrapping keys held by a TPM through the TSS2 feature API (FAPI): each name is a decrypt-only
// RSA-2048 key "/P_RSA2048SHA256/HS/SRK/<name>" under the storage key of that profile, created
// with the attributes "decrypt,noDa" and an empty authorization value; its private half never
// leaves the TPM. Wraps are RSA-OAEP (SHA-256, MGF1-SHA-256, no label) made with the key's public
// half; unwraps are the TPM's RSA decryption under the profile's OAEP-SHA-256 scheme.
//
// The FAPI configuration is FAPI's own: the file named by TSS2_FAPICONF, else the system's
// default. Its key store must have been provisioned for the P_RSA2048SHA256 profile (as
// `tss2_provision` does); a missing library, an unreachable TPM or an unprovisioned store makes
// the provider unavailable (NTE_PROV_DLL_NOT_FOUND), never a software fallback. Names are
// limited to 1 to 128 characters of [A-Za-z0-9_-] so that none can reach outside its key folder.
#include <cstdint>
#include <memory>
#include <span>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "platform/src/tpm_key_provider.hpp"

namespace zantle::platform {

inline constexpr const char* TSS2_KEY_PARENT_PATH = "/P_RSA2048SHA256/HS/SRK";
inline constexpr const char* TSS2_KEY_TYPE = "decrypt,noDa";

// The DER SubjectPublicKeyInfo of a key store's marshalled TPM2B_PUBLIC; NTE_BAD_DATA unless it is
// exactly one decrypt-only, unrestricted RSA-2048 key (the only kind this provider makes).
brisel::Result<brisel::Bytes, TpmError> tss2_public_key_der(std::span<const std::uint8_t> tpm2b_public);

// Opens FAPI with its configuration and checks that the RSA storage key is provisioned.
brisel::Result<std::unique_ptr<TpmKeyProvider>, TpmError> make_tss2_tpm_provider();

}  // namespace zantle::platform
