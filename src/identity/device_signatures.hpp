#pragma once
// Signatures a device makes with its own key under its root-signed credential (rich capability
// offers, group membership snapshots): the caller's label (ending in a zero byte), then the body.
#include <cstddef>
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "src/records/identity.hpp"

namespace zantle {

inline constexpr std::size_t kMaxDeviceSignedBodyBytes = 196608;
inline constexpr std::size_t kMaxDeviceSignatureTextBytes = 1024;
inline constexpr std::string_view kRichOfferSignatureLabel{"ZANTLE-RICH-CAPABILITY-OFFER-V1\0", 32};
inline constexpr std::string_view kGroupMembershipSignatureLabel{"ZANTLE-GROUP-MEMBERSHIP-V1\0", 27};

brisel::Result<std::string, std::string> sign_as_authorized_device(std::string_view identity_id,
                                                                   std::string_view device_keypair_text,
                                                                   const DeviceCredential& credential,
                                                                   brisel::ByteView body, std::string_view label);
brisel::Result<bool, std::string> verify_device_signature(std::string_view device_public_key, brisel::ByteView body,
                                                          std::string_view signature, std::string_view label);

}  // namespace zantle
