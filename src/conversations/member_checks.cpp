/*
 * Decides whether an MLS group holds one expected device of one expected identity. The group walk
 * reads a claim from each member's identity bytes and passes over claims for other devices. A
 * matching claim goes to the per-claim check, which compares ids, then the root signature on the
 * device credential, then the signing key. No state is kept, and the first failure ends the call
 * with its text.
 */
#include "src/conversations/member_checks.hpp"

#include <algorithm>

#include "brisel-core/src/types/key_text.hpp"
#include "src/identity/device_credential.hpp"

namespace zantle {
namespace {

constexpr std::string_view kNotAuthorized = "The MLS member is not authorized by the expected Zantle identity.";

}  // namespace

brisel::Result<void, std::string> check_member_credential(const MlsIdentityClaim& claim,
                                                          brisel::ByteView member_signature_key,
                                                          std::string_view expected_identity_id,
                                                          std::string_view expected_device_id,
                                                          std::string_view expected_peer_device_id,
                                                          const DeviceCredential& expected_credential) {
  // The claim names both ends of the pair, so a claim device A made for device B fails when C is
  // the expected peer. The credential's own ids are compared too, since its key is used below.
  if (claim.version != 2 || claim.identity_id != expected_identity_id || claim.device_id != expected_device_id ||
      claim.intended_peer_device_id != expected_peer_device_id ||
      expected_credential.body.identity_id != expected_identity_id ||
      expected_credential.body.device_id != expected_device_id)
    return brisel::Err(std::string(kNotAuthorized));
  auto valid = verify_device_credential(expected_identity_id, expected_credential);
  // An error passes on its own text, while a completed check that answers false gets the general
  // refusal. The key is read only after both.
  if (!valid) return brisel::Err(valid.error());
  if (!*valid) return brisel::Err(std::string(kNotAuthorized));
  auto device_key = brisel::typed_from_text<brisel::PublicKey>(expected_credential.body.device_public_key);
  if (!device_key) return brisel::Err(std::string("The root-signed device key is malformed."));
  if (member_signature_key.empty()) return {};
  // The four-iterator std::equal also compares lengths, so a 31-byte member key is refused without
  // reading past its end.
  if (device_key->kind != brisel::CRYPTO_KIND_BRS0 || device_key->value.size() != 32 ||
      !std::equal(member_signature_key.begin(), member_signature_key.end(), device_key->value.bytes.begin(),
                  device_key->value.bytes.end()))
    return brisel::Err(std::string("The MLS member signature key differs from its root-authorized device key."));
  return {};
}

brisel::Result<void, std::string> require_peer_member(std::span<const MlsMemberView> members,
                                                      std::string_view expected_identity_id,
                                                      std::string_view expected_device_id,
                                                      std::string_view local_device_id,
                                                      const DeviceCredential& expected_credential) {
  bool found = false;
  for (const auto& member : members) {
    // One unsupported or unreadable credential refuses the whole group, even if the peer was
    // already found.
    if (!member.basic_credential) return brisel::Err(std::string("The MLS group contains an unsupported credential."));
    const std::string_view identity(reinterpret_cast<const char*>(member.identity.data()), member.identity.size());
    auto claim = read_mls_identity_claim(identity);
    if (!claim) return brisel::Err(std::string("The MLS group contains an invalid Zantle member credential."));
    if (claim->identity_id != expected_identity_id || claim->device_id != expected_device_id) continue;
    auto checked = check_member_credential(*claim, member.signature_key, expected_identity_id, expected_device_id,
                                           local_device_id, expected_credential);
    if (!checked) return brisel::Err(checked.error());
    // The walk goes on after a match, so a second member with the same ids must pass the same
    // check.
    found = true;
  }
  if (!found) return brisel::Err(std::string("The expected root-authorized peer is not a member of this MLS group."));
  return {};
}

}  // namespace zantle
