#include "brisel-core/src/network_manager/bootstrap/select_bootstrap_peers.hpp"

#include <algorithm>

#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/types/typed_keys.hpp"

namespace brisel {

namespace {

std::size_t bootstrap_pair_index(ProtocolType protocol, AddressType address) {
  return static_cast<std::size_t>(protocol) * 2 + (address == AddressType::IPV4 ? 0 : 1);
}

constexpr std::array<Capability, 4> kBootstrapRequiredCapabilities = {Capability{"RLAY"}, Capability{"SGNL"},
                                                                       Capability{"ROUT"}, Capability{"DIAL"}};

}  // namespace

std::size_t BootstrapPeerSelection::count(ProtocolType protocol, AddressType address) const {
  return counts_[bootstrap_pair_index(protocol, address)];
}

bool BootstrapPeerSelection::offer(bool has_local_network_node_info, const std::vector<CryptoKind>& crypto_kinds,
                                   const NodeInfo* public_internet) {
  // A node this one also knows on its own network may not be reachable from anybody else's.
  if (has_local_network_node_info) return false;
  if (std::find(crypto_kinds.begin(), crypto_kinds.end(), CRYPTO_KIND_BRS0) == crypto_kinds.end()) return false;
  if (public_internet == nullptr) return false;
  for (const auto& d : public_internet->dial_info_detail_list) {
    if (d.class_ == DialInfoClass::Blocked || d.class_ == DialInfoClass::AddressRestrictedNAT ||
        d.class_ == DialInfoClass::PortRestrictedNAT) {
      return false;
    }
  }
  const auto& caps = public_internet->capabilities;
  for (const Capability& c : kBootstrapRequiredCapabilities) {
    if (std::find(caps.begin(), caps.end(), c) == caps.end()) return false;
  }
  bool raised = false;
  for (const auto& d : public_internet->dial_info_detail_list) {
    const AddressType at = canonical_address(dial_info_socket_address(d.dial_info).address).type;
    std::size_t& n = counts_[bootstrap_pair_index(dial_info_protocol_type(d.dial_info), at)];
    if (n < max_) {
      ++n;
      raised = true;
    }
  }
  return raised;
}

}  // namespace brisel
