#pragma once
// Which of its peers a node names to a newcomer that asks it for a bootstrap: nodes reachable
// directly on the public internet that relay, signal, route and validate dial info, with a quota
// per protocol and address type so that a reply covers every combination.
#include <array>
#include <cstddef>
#include <vector>

#include "brisel-core/src/routing_table/types/node_info.hpp"

namespace brisel {

// The quota per protocol and address type a responder asks for.
inline constexpr std::size_t kBootstrapPeersPerCombination = 2;

// One selection: offer the candidates in the routing table's order; the accepted ones, fastest
// first, make the reply (at most six times the quota).
class BootstrapPeerSelection {
 public:
  explicit BootstrapPeerSelection(std::size_t max) : max_(max) {}
  // Whether the candidate is accepted; an accepted one raised at least one of the six counters.
  // `public_internet` is its PublicInternet node info (none when it has none).
  bool offer(bool has_local_network_node_info, const std::vector<CryptoKind>& crypto_kinds,
             const NodeInfo* public_internet);
  std::size_t wanted() const { return max_ * 6; }
  // The counter of the pair (for tests).
  std::size_t count(ProtocolType protocol, AddressType address) const;

 private:
  std::size_t max_;
  std::array<std::size_t, 6> counts_{};
};

}  // namespace brisel
