#include "brisel-core/src/routing_table/bucket_entry/entry_flows.hpp"

namespace brisel {

DialInfoFilter make_filter(const DialInfo& dial_info) {
  DialInfoFilter f;
  f.protocol_type_set = ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(dial_info_protocol_type(dial_info)));
  f.address_type_set = AddressTypeSet::from_bits(AddressTypeSet::bit(dial_info_socket_address(dial_info).address.type));
  return f;
}

std::optional<PublicKey> public_key_for_routing_domain(const BucketEntryLiveState& entry, RoutingDomain domain) {
  const PeerInfoPtr& info = entry.peer_info(domain);
  if (!info) return std::nullopt;
  PublicKeyGroup group;
  for (const auto& c : info->node_info.crypto_info_list) {
    typed_key_group_add(group, PublicKey{CRYPTO_KIND_BRS0, c.public_key});
  }
  if (group.empty()) return std::nullopt;
  return group.items.front();
}

void clear_last_flows(BucketEntryLiveState& entry, const DialInfoFilter& filter) {
  if (filter.protocol_type_set == ProtocolTypeSet::all() && filter.address_type_set == AddressTypeSet::all()) {
    auto taken = std::move(entry.last_flows);
    entry.last_flows.clear();
    return;
  }
  for (auto it = entry.last_flows.begin(); it != entry.last_flows.end();) {
    const bool matches = filter.protocol_type_set.contains(it->first.protocol_type) &&
                         filter.address_type_set.contains(it->first.address_type);
    it = matches ? entry.last_flows.erase(it) : std::next(it);
  }
}

void clear_last_flow(BucketEntryLiveState& entry, TransportKey transport) { entry.last_flows.erase(transport); }

}  // namespace brisel
