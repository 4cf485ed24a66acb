#pragma once
// Pieces the software and TSS2 key providers share: NCrypt-style error values and the RSA-OAEP
// (SHA-256, MGF1-SHA-256, no label) public-key wrap.
#include <cstdint>
#include <span>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "platform/src/tpm_key_provider.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace zantle::platform::tpm_detail {

// The code's system message and the code, e.g. "Keyset does not exist (0x80090016)".
TpmError tpm_error(std::uint32_t code);
// As above, with a detail of the layer below after "; ".
TpmError tpm_error(std::uint32_t code, std::string_view detail);

// RSA-OAEP with SHA-256 for the label hash and MGF1, as the TPM decrypts it.
brisel::Result<brisel::Bytes, TpmError> oaep_sha256_wrap(EVP_PKEY* key, std::span<const std::uint8_t> data);

// The public half as DER SubjectPublicKeyInfo.
brisel::Result<brisel::Bytes, TpmError> public_key_der(EVP_PKEY* key);

}  // namespace zantle::platform::tpm_detail
