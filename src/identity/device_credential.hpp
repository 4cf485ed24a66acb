#pragma once
// Device credentials: the root key's statement that a device key (and, from version 2, an
// encryption key) acts for the identity.
#include <cstdint>
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "src/records/identity.hpp"

namespace zantle {

// "ZANTLE-DEVICE-CREDENTIAL-V1" for version 1, "...-V2" otherwise, a zero byte, the compact body.
brisel::Result<brisel::Bytes, std::string> device_credential_signing_bytes(const DeviceCredentialBody& body);
// True (valid), false (invalid) or an error for malformed key and signature texts. A credential
// found valid is recognised afterwards by its identity, root signature and body.
brisel::Result<bool, std::string> verify_device_credential(std::string_view identity_id,
                                                           const DeviceCredential& credential);
// How many times a credential was checked in full (not recognised), since start.
std::uint64_t device_credential_full_checks();

}  // namespace zantle
