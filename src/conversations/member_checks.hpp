#pragma once
// Binding the members of a one-to-one MLS group to its device pair: a member is the peer only when
// its MLS credential carries an identity claim for exactly this identity, this device and this
// local device, and the identity's root key has signed the device credential whose key it uses.
#include <span>
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "src/records/identity.hpp"
#include "src/records/mls_state.hpp"

namespace zantle {

// One member of a loaded group as the MLS library lists it (views into the library's member).
struct MlsMemberView {
  bool basic_credential = true;  // false: any other credential type
  brisel::ByteView identity;     // identity bytes of a basic credential
  brisel::ByteView signature_key;
};

// An empty `member_signature_key` tests claim and credential without the key comparison.
brisel::Result<void, std::string> check_member_credential(const MlsIdentityClaim& claim,
                                                          brisel::ByteView member_signature_key,
                                                          std::string_view expected_identity_id,
                                                          std::string_view expected_device_id,
                                                          std::string_view expected_peer_device_id,
                                                          const DeviceCredential& expected_credential);

brisel::Result<void, std::string> require_peer_member(std::span<const MlsMemberView> members,
                                                      std::string_view expected_identity_id,
                                                      std::string_view expected_device_id,
                                                      std::string_view local_device_id,
                                                      const DeviceCredential& expected_credential);

}  // namespace zantle
