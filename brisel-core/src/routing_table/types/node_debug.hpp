#pragma once
// Printable (diagnostic) forms of the node's shared values: codes and keys, addresses and dial
// info, node, relay and peer info, routing domains and the attachment state. Secret keys print
// their type name alone; key pairs their public key only.
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "brisel-core/src/attachment_manager/types/attachment_state.hpp"
#include "brisel-core/src/types/debug_form.hpp"
#include "brisel-core/src/types/key_group_text.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/types/record_key.hpp"
#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"

namespace brisel {

namespace detail {
template <class Typed>
struct TypedKeyName {
  static constexpr std::string_view value = "KeyPair";
};
template <class Tag>
struct TypedKeyName<CryptoTyped<BareKey<Tag>>> {
  static constexpr std::string_view value = Tag::name;
};
}  // namespace detail

// "NodeIdGroup { items: [NodeId(...)] }"; members in their diagnostic forms.
template <class Typed>
std::string debug_form(const CryptoTypedGroup<Typed>& group, bool alternate = false) {
  return typed_key_group_debug(std::string(detail::TypedKeyName<Typed>::value) + "Group", group, alternate);
}


std::string debug_form(AddressType v, bool alternate = false);
std::string debug_form(ProtocolType v, bool alternate = false);
std::string debug_form(DialInfoClass v, bool alternate = false);
std::string debug_form(RoutingDomain v, bool alternate = false);
std::string debug_form(RelayKind v, bool alternate = false);
std::string debug_form(AttachmentState v, bool alternate = false);

// "IPV4(1.2.3.4)", "IPV6(::1)".
std::string debug_form(const Address& v, bool alternate = false);
BRISEL_DEBUG_RECORD(SocketAddress, address, port)
BRISEL_DEBUG_RECORD(DialInfoUDP, socket_address)
BRISEL_DEBUG_RECORD(DialInfoTCP, socket_address)
BRISEL_DEBUG_RECORD(DialInfoWS, socket_address, request)
// "UDP(DialInfoUDP { ... })" and the like.
std::string debug_form(const DialInfo& v, bool alternate = false);
std::string debug_form(const DialInfoDetail& v, bool alternate = false);
BRISEL_DEBUG_RECORD(PeerAddress, protocol_type, socket_address)

// The kind's variant with its public key: "BRS0 { public_key: BarePublicKey(...) }".
std::string debug_form(const CryptoInfo& v, bool alternate = false);
BRISEL_DEBUG_RECORD(RelayInfo, timestamp, node_ids, outbound_protocols, address_types, dial_info_detail_list,
                    relay_kind)
BRISEL_DEBUG_RECORD(NodeInfo, timestamp, envelope_support, crypto_info_list, capabilities, outbound_protocols,
                    address_types, dial_info_detail_list, relay_info_list)
BRISEL_DEBUG_RECORD(CapabilityCounts, any_capabilities, connectivity_capabilities, distance_metric_capabilities)
// The signed node-info message prints as its length under "len(node_info_message)".
std::string debug_form(const PeerInfo& v, bool alternate = false);
BRISEL_DEBUG_RECORD(BootV1Response, records, peers)

// Display of capability counts: "{any=1, connectivity=2, distance_metric=3}", alternate
// "any=1\nconnectivity=2\ndistance_metric=3".
std::string capability_counts_display(const CapabilityCounts& v, bool alternate = false);

// A routing domain's protocol configuration as its debug report prints it:
// "out: <set>, in: <set>, addr: <set>, caps: A,B" ("None" for no capabilities); the alternate
// form puts "Outbound Protocols: ", "Inbound Protocols: ", "Address Types: " and "Capabilities: "
// on four lines.
std::string protocol_config_display(ProtocolTypeSet outbound, ProtocolTypeSet inbound, AddressTypeSet address_types,
                                    const std::vector<Capability>& capabilities, bool alternate = false);

}  // namespace brisel
