#pragma once
// Fixtures of the backend tests.
#include <string>

#include "src/conversations/device_pair.hpp"

namespace zantle::backend_testing {

// The pair of local device `local_device` of "ZZZ0" and peer device `peer_device` of "ZZZ1".
inline DevicePairContext pair_of(const std::string& local_device, const std::string& peer_device) {
  DevicePairContext p;
  p.local_identity_id = "ZZZ0";
  p.local_credential.body.device_id = local_device;
  p.peer_identity_id = "ZZZ1";
  p.peer_credential.body.device_id = peer_device;
  return p;
}

}  // namespace zantle::backend_testing
