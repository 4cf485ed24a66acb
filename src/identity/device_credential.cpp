/*
 * Checks that a device credential was signed by the identity's root key and remembers those that
 * passed. A call first looks for an equal body under the same identity and root signature; on a
 * miss it runs the field, key and signature tests and stores a success. The signed bytes are
 * rebuilt from the parsed body, so signer and checker depend on the same compact encoding. One
 * process-wide cache, guarded by its mutex, holds the passed bodies and the count of full checks.
 */
#include "src/identity/device_credential.hpp"

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "brisel-core/src/types/key_text.hpp"
#include "src/identity/identity_keys.hpp"

namespace zantle {

namespace {

// Credentials found valid, under their identity and root signature: the same identity, signature
// and body give the same signed bytes and the same answer, so an equal body is not verified again
// (a group's membership and a history's events name the same few credentials on every refresh).
// Only valid ones are kept; any other body under the same signature is checked as before.
struct VerifiedCredentials {
  static constexpr std::size_t kEntries = 1024;
  std::mutex mutex;
  std::unordered_map<std::string, DeviceCredentialBody> bodies;
  std::uint64_t full_checks = 0;
};

VerifiedCredentials& verified_credentials() {
  static VerifiedCredentials cache;
  return cache;
}

std::string credential_key(std::string_view identity_id, std::string_view root_signature) {
  std::string key;
  key.reserve(identity_id.size() + 1 + root_signature.size());
  // The zero byte marks where the identity ends: "ab" with "c" and "a" with "bc" give different
  // keys.
  key.append(identity_id).push_back('\0');
  key.append(root_signature);
  return key;
}

brisel::Result<bool, std::string> check_device_credential(std::string_view identity_id,
                                                          const DeviceCredential& credential);

}  // namespace

std::uint64_t device_credential_full_checks() {
  auto& cache = verified_credentials();
  std::lock_guard lock(cache.mutex);
  return cache.full_checks;
}

brisel::Result<bool, std::string> verify_device_credential(std::string_view identity_id,
                                                           const DeviceCredential& credential) {
  auto& cache = verified_credentials();
  std::string key = credential_key(identity_id, credential.root_signature);
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.bodies.find(key); it != cache.bodies.end() && it->second == credential.body) return true;
    // Counted before the outcome is known, so invalid and malformed credentials add to the number
    // too. The lock ends here and the signature work runs without it; two threads that miss on the
    // same credential may both check and count it.
    ++cache.full_checks;
  }
  auto valid = check_device_credential(identity_id, credential);
  if (!valid || !*valid) return valid;
  std::lock_guard lock(cache.mutex);
  // A full map is dropped whole: after 1024 entries the next success leaves a map of one. Dropped
  // credentials just go through the full check again.
  if (cache.bodies.size() >= VerifiedCredentials::kEntries) cache.bodies.clear();
  cache.bodies.insert_or_assign(std::move(key), credential.body);
  return true;
}

brisel::Result<brisel::Bytes, std::string> device_credential_signing_bytes(const DeviceCredentialBody& body) {
  auto json = records::encode_record_compact(body);
  if (!json) return brisel::Err(fmt::format("Could not encode the device credential: {}", json.error()));
  // Any version but 1 takes the V2 label here; check_device_credential has refused versions other
  // than 1 and 2 before it asks for these bytes.
  return labelled_message(body.version == 1 ? "ZANTLE-DEVICE-CREDENTIAL-V1" : "ZANTLE-DEVICE-CREDENTIAL-V2",
                          json->view());
}

namespace {

brisel::Result<bool, std::string> check_device_credential(std::string_view identity_id,
                                                          const DeviceCredential& credential) {
  const auto& body = credential.body;
  if (body.version != 1 && body.version != 2) return false;
  // The device ID is the device's public key text itself, so the two fields must be equal.
  if (body.identity_id != identity_id || body.device_id != body.device_public_key) return false;
  if (body.version == 1 && body.encryption_public_key) return false;
  if (body.version == 2 && (!body.encryption_public_key || !is_valid_encryption_key_text(*body.encryption_public_key)))
    return false;

  auto identity_key = brisel::typed_from_text<brisel::PublicKey>(identity_id);
  if (!identity_key) return brisel::Err(std::string("The Zantle identity public key is malformed."));
  if (identity_key->kind != brisel::CRYPTO_KIND_BRS0) return false;
  // Rosters find duplicate devices by comparing ID texts, so a second spelling of the same key
  // must not pass as another device.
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

}  // namespace

}  // namespace zantle
