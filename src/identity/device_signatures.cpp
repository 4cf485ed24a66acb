/*
 * Signs and checks messages made with a device's own key. Signing first confirms that the keypair
 * matches the given credential for the identity, then signs label and body joined together;
 * checking rebuilds the same bytes from the caller's label and body. Both directions apply the
 * same body limits, and both wipe the joined buffer on leaving.
 */
#include "src/identity/device_signatures.hpp"

#include "brisel-core/src/types/key_text.hpp"
#include "src/identity/identity_keys.hpp"

namespace zantle {
namespace {

constexpr std::string_view kDeviceSignaturesNotAuthorized = "The rich offer does not match an authorized local device.";

// Label then body; the buffer is wiped by its owner when done.
brisel::Bytes device_message(std::string_view label, brisel::ByteView body) {
  brisel::Bytes message;
  // The extra 40 bytes hold either label of the header (32 and 27 bytes), so the buffer does not
  // grow and leave an unwiped copy behind.
  message.reserve(body.size() + 40);
  message.insert(message.end(), label.begin(), label.end());
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

// Must be declared after the buffer it refers to: locals are destroyed in reverse order, so the
// wipe runs while the storage still exists, on error returns too.
struct WipeOnExit {
  brisel::Bytes& bytes;
  ~WipeOnExit() { brisel::secure_wipe(bytes.data(), bytes.capacity()); }
};

}  // namespace

brisel::Result<std::string, std::string> sign_as_authorized_device(std::string_view identity_id,
                                                                   std::string_view device_keypair_text,
                                                                   const DeviceCredential& credential,
                                                                   brisel::ByteView body, std::string_view label) {
  // An empty or oversized body gets the same text as a key that does not match.
  if (body.empty() || body.size() > kMaxDeviceSignedBodyBytes) return brisel::Err(std::string(kDeviceSignaturesNotAuthorized));
  auto matches = device_keypair_matches_credential(identity_id, device_keypair_text, credential);
  if (!matches) return brisel::Err(matches.error());
  if (!*matches) return brisel::Err(std::string(kDeviceSignaturesNotAuthorized));
  auto keypair = parse_keypair_text(device_keypair_text);
  if (!keypair) return brisel::Err(std::string("The protected rich-offer signing key is invalid."));
  brisel::Bytes message = device_message(label, body);
  WipeOnExit wipe{message};
  // The key passed here is the device's keypair, not the identity's root key.
  auto signature = sign_with_root_key(*keypair, message);
  if (!signature) return brisel::Err(signature.error());
  return brisel::typed_key_display(*signature);
}

// True says that this key signed this label and body. No roster or credential is consulted, so
// whether the device is active has to be established separately. Sizes are tested before parsing,
// so an overlong signature text gives false rather than an error.
brisel::Result<bool, std::string> verify_device_signature(std::string_view device_public_key, brisel::ByteView body,
                                                          std::string_view signature, std::string_view label) {
  if (body.empty() || body.size() > kMaxDeviceSignedBodyBytes || signature.size() > kMaxDeviceSignatureTextBytes)
    return false;
  auto key = brisel::typed_from_text<brisel::PublicKey>(device_public_key);
  if (!key) return brisel::Err(std::string("The rich-offer device public key is malformed."));
  auto parsed = brisel::typed_from_text<brisel::Signature>(signature);
  if (!parsed) return brisel::Err(std::string("The rich-offer device signature is malformed."));
  brisel::Bytes message = device_message(label, body);
  WipeOnExit wipe{message};
  return verify_brs0_signature(*key, message, *parsed);
}

}  // namespace zantle
