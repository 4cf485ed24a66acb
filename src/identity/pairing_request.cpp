/*
 * Builds and checks the two signed records that introduce a new device to an identity. The root
 * side issues an invitation; the new device verifies it, embeds it in a request and signs that
 * with a key pair generated on the spot; the request is then checked together with the invitation
 * inside it. Signer and verifier rebuild the signed bytes from the record through
 * signed_identity_bytes, so they must agree on encoding and label. Verification gives false for a
 * broken rule and an error for malformed key or signature text or a check that could not run.
 */
#include "src/identity/pairing_request.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/unix_clock.hpp"

namespace zantle {
namespace {

// The label is bound into the signed bytes next to the compact JSON, which keeps a signature made
// for one kind of record from passing as another. Changing a label or the record encoding
// invalidates signatures made before.
template <class Body>
brisel::Result<brisel::Bytes, std::string> signed_identity_bytes(std::string_view label, const Body& body) {
  auto json = records::encode_record_compact(body);
  if (!json) return brisel::Err(fmt::format("Could not encode signed identity data: {}", json.error()));
  return labelled_message(label, json->view());
}

std::string random_key32_text() {
  std::array<std::uint8_t, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return brisel::encode_base64url(bytes);
}

}  // namespace

brisel::Result<brisel::Bytes, std::string> pairing_invitation_signing_bytes(const PairingInvitationBody& body) {
  return signed_identity_bytes("ZANTLE-PAIRING-INVITATION-V1", body);
}

// Anything but 1 gets the V2 label, so a caller handling a received version must reject unknown
// values first, as verify_pairing_request does.
std::string_view pairing_request_label(std::uint8_t version) {
  return version == 1 ? "ZANTLE-PAIRING-REQUEST-V1" : "ZANTLE-PAIRING-REQUEST-V2";
}

brisel::Result<brisel::Bytes, std::string> pairing_request_signing_bytes(std::string_view label,
                                                                         const PairingRequestBody& body) {
  return signed_identity_bytes(label, body);
}

// Text that does not parse is an error, while a well-formed key or signature of another kind than
// BRS0 is just false and does not reach the BRS0 check.
brisel::Result<bool, std::string> verify_root_signature(std::string_view identity_id, brisel::ByteView signed_bytes,
                                                        std::string_view signature) {
  auto key = brisel::typed_from_text<brisel::PublicKey>(identity_id);
  if (!key) return brisel::Err(std::string("The Zantle identity public key is malformed."));
  auto sig = brisel::typed_from_text<brisel::Signature>(signature);
  if (!sig) return brisel::Err(std::string("The root signature is malformed."));
  if (key->kind != brisel::CRYPTO_KIND_BRS0 || sig->kind != brisel::CRYPTO_KIND_BRS0) return false;
  return verify_brs0_signature(*key, signed_bytes, *sig);
}

brisel::Result<PairingInvitation, std::string> issue_pairing_invitation(std::string_view identity_keypair_text,
                                                                        const SignedDeviceRoster& roster) {
  auto identity_id = identity_id_from_keypair(identity_keypair_text);
  if (!identity_id) return brisel::Err(identity_id.error());
  if (auto fresh = require_fresh_device_roster(*identity_id, roster); !fresh) return brisel::Err(fresh.error());
  auto now = unix_now_checked();
  if (!now) return brisel::Err(now.error());
  // sodium_init returns 0 the first time and 1 when already initialised, so only a negative value
  // stops here. It has to come before random_key32_text draws the challenge.
  if (sodium_init() < 0) return brisel::Err(std::string("Could not encode signed identity data: no random source"));
  PairingInvitation invitation;
  // One clock reading sets both times, so an issue time of 1000 gives expiry 1300, exactly the
  // longest span verify_pairing_invitation accepts.
  invitation.body = PairingInvitationBody{1,    *identity_id, roster.body.revision, random_key32_text(),
                                          *now, saturating_add(*now, kPairingInvitationSeconds)};
  auto message = pairing_invitation_signing_bytes(invitation.body);
  if (!message) return brisel::Err(message.error());
  auto keypair = parse_keypair_text(identity_keypair_text);
  if (!keypair) return brisel::Err(std::string("The saved Zantle identity key is invalid."));
  auto signature = sign_with_root_key(*keypair, *message);
  if (!signature) return brisel::Err(signature.error());
  invitation.root_signature = brisel::typed_key_display(*signature);
  return invitation;
}

brisel::Result<bool, std::string> verify_pairing_invitation(const PairingInvitation& invitation) {
  const auto& body = invitation.body;
  if (body.version != 1 || body.roster_revision == 0) return false;
  if (!is_key32_base64url(body.challenge)) return false;
  auto now = unix_now_checked();
  if (!now) return brisel::Err(now.error());
  // Allows the issuer's clock to run up to 60 s ahead. With issue 1000 and expiry 1300 the
  // invitation passes from 940 to 1299. Testing issue against expiry before subtracting keeps the
  // unsigned difference from wrapping.
  if (body.issued_at_unix > saturating_add(*now, 60) || *now >= body.expires_at_unix ||
      body.issued_at_unix >= body.expires_at_unix || body.expires_at_unix - body.issued_at_unix > kPairingInvitationSeconds)
    return false;
  auto message = pairing_invitation_signing_bytes(body);
  if (!message) return brisel::Err(message.error());
  return verify_root_signature(body.identity_id, *message, invitation.root_signature);
}

brisel::Result<PendingPairing, std::string> build_pairing_request(PairingInvitation invitation) {
  auto valid = verify_pairing_invitation(invitation);
  if (!valid) return brisel::Err(valid.error());
  if (!*valid) return brisel::Err(std::string("The pairing invitation is invalid or expired."));
  // Each request gets a new key pair. Its public key text serves as both device ID and device key,
  // which the verifier requires to be equal.
  const brisel::KeyPair device = brisel::standalone_brs0().generate_keypair();
  const std::string device_id = brisel::typed_key_display(brisel::keypair_public_key(device));
  auto device_text = encode_keypair_text(device, "device");
  if (!device_text) return brisel::Err(device_text.error());
  EncryptionKeyPairText encryption = generate_encryption_key_pair();
  std::string nonce = random_key32_text();
  auto now = unix_now_checked();
  if (!now) return brisel::Err(now.error());
  PairingRequest request;
  request.body = PairingRequestBody{2,         std::move(invitation), device_id, device_id, encryption.public_key,
                                    std::move(nonce), *now};
  auto message = pairing_request_signing_bytes(pairing_request_label(2), request.body);
  if (!message) return brisel::Err(message.error());
  auto signature = sign_with_root_key(device, *message);
  if (!signature) return brisel::Err(signature.error());
  request.device_signature = brisel::typed_key_display(*signature);
  // The two secrets stay beside the request and are not in its body, which carries just the public
  // halves.
  return PendingPairing{std::move(request), std::move(*device_text), std::move(encryption.secret)};
}

brisel::Result<bool, std::string> verify_pairing_request(const PairingRequest& request) {
  const auto& body = request.body;
  if (body.version != 1 && body.version != 2) return false;
  auto invitation_valid = verify_pairing_invitation(body.invitation);
  if (!invitation_valid) return brisel::Err(invitation_valid.error());
  if (!*invitation_valid) return false;
  if (body.device_id != body.device_public_key || !is_key32_base64url(body.request_nonce)) return false;
  const auto& inv = body.invitation.body;
  // The request time must lie within the invitation's span, both ends included: for 1000 to 1300,
  // 1300 passes and 1301 does not.
  if (body.issued_at_unix < inv.issued_at_unix || body.issued_at_unix > inv.expires_at_unix) return false;
  auto now = unix_now_checked();
  if (!now) return brisel::Err(now.error());
  if (body.issued_at_unix > saturating_add(*now, 60)) return false;
  if (body.version == 1 ? !body.encryption_public_key.empty() : !is_valid_encryption_key_text(body.encryption_public_key))
    return false;
  auto key = brisel::typed_from_text<brisel::PublicKey>(body.device_public_key);
  if (!key) return brisel::Err(std::string("The pairing device public key is malformed."));
  // Encoding the parsed key again must give the same text. Otherwise two spellings of one key
  // would count as two device IDs.
  if (key->kind != brisel::CRYPTO_KIND_BRS0 || brisel::typed_key_display(*key) != body.device_public_key) return false;
  auto sig = brisel::typed_from_text<brisel::Signature>(request.device_signature);
  if (!sig) return brisel::Err(std::string("The pairing request signature is malformed."));
  auto message = pairing_request_signing_bytes(pairing_request_label(body.version), body);
  if (!message) return brisel::Err(message.error());
  return verify_brs0_signature(*key, *message, *sig);
}

}  // namespace zantle
