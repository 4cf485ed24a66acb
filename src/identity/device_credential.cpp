#include "src/identity/device_credential.hpp"

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "src/identity/identity_keys.hpp"

namespace zantle {

brisel::Result<brisel::Bytes, std::string> device_credential_signing_bytes(const DeviceCredentialBody& body) {
  auto json = records::encode_record_compact(body);
  if (!json) return brisel::Err(fmt::format("Could not encode the device credential: {}", json.error()));
  return labelled_message(body.version == 1 ? "ZANTLE-DEVICE-CREDENTIAL-V1" : "ZANTLE-DEVICE-CREDENTIAL-V2",
                          json->view());
}

brisel::Result<bool, std::string> verify_device_credential(std::string_view identity_id,
                                                           const DeviceCredential& credential) {
  const auto& body = credential.body;
  if (body.version != 1 && body.version != 2) return false;
  if (body.identity_id != identity_id || body.device_id != body.device_public_key) return false;
  if (body.version == 1 && body.encryption_public_key) return false;
  if (body.version == 2 && (!body.encryption_public_key || !is_valid_encryption_key_text(*body.encryption_public_key)))
    return false;

  auto identity_key = brisel::typed_from_text<brisel::PublicKey>(identity_id);
  if (!identity_key) return brisel::Err(std::string("The Zantle identity public key is malformed."));
  if (identity_key->kind != brisel::CRYPTO_KIND_BRS0) return false;
  auto device_key = brisel::typed_from_text<brisel::PublicKey>(body.device_public_key);
  if (!device_key) return brisel::Err(std::string("The device public key is malformed."));
  if (device_key->kind != brisel::CRYPTO_KIND_BRS0) return false;
  // Only the canonical text, kind prefix included.
  if (brisel::typed_key_display(*device_key) != body.device_public_key) return false;
  auto signature = brisel::typed_from_text<brisel::Signature>(credential.root_signature);
  if (!signature) return brisel::Err(std::string("The device credential signature is malformed."));
  if (signature->kind != brisel::CRYPTO_KIND_BRS0) return false;

  auto message = device_credential_signing_bytes(body);
  if (!message) return brisel::Err(message.error());
  return verify_brs0_signature(*identity_key, *message, *signature);
}

}  // namespace zantle
