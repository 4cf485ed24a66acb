#pragma once
// Pairing, first half: the root device's signed invitation and the new device's request, signed
// with a device key made for it. The invitation lives 300 s; the request only while it does.
#include <cstdint>
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"
#include "src/records/pairing.hpp"

namespace zantle {

inline constexpr std::uint64_t kPairingInvitationSeconds = 300;

// The new device's state between its request and the grant.
struct PendingPairing {
  PairingRequest request;
  brisel::SecretString device_keypair;
  brisel::SecretString encryption_secret_key;
};

brisel::Result<PairingInvitation, std::string> issue_pairing_invitation(std::string_view identity_keypair_text,
                                                                        const SignedDeviceRoster& roster);
brisel::Result<brisel::Bytes, std::string> pairing_invitation_signing_bytes(const PairingInvitationBody& body);
brisel::Result<bool, std::string> verify_pairing_invitation(const PairingInvitation& invitation);
brisel::Result<bool, std::string> verify_root_signature(std::string_view identity_id, brisel::ByteView signed_bytes,
                                                        std::string_view signature);
brisel::Result<PendingPairing, std::string> build_pairing_request(PairingInvitation invitation);
brisel::Result<brisel::Bytes, std::string> pairing_request_signing_bytes(std::string_view label,
                                                                         const PairingRequestBody& body);
std::string_view pairing_request_label(std::uint8_t version);
brisel::Result<bool, std::string> verify_pairing_request(const PairingRequest& request);

// a + b, held at the largest value.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace zantle
