#include "brisel-core/src/routing_table/types/node_debug.hpp"

#include <fmt/format.h>

namespace brisel {

std::string debug_form(AddressType v, bool) { return std::string(address_type_name(v)); }
std::string debug_form(ProtocolType v, bool) { return std::string(protocol_type_name(v)); }
std::string debug_form(DialInfoClass v, bool) { return std::string(dial_info_class_name(v)); }
std::string debug_form(RoutingDomain v, bool) { return std::string(routing_domain_name(v)); }
std::string debug_form(RelayKind v, bool) { return std::string(relay_kind_name(v)); }
std::string debug_form(AttachmentState v, bool) { return std::string(attachment_state_name(v)); }

std::string debug_form(const Address& v, bool alternate) {
  return DebugTuple(address_type_name(v.type), alternate).field(v.to_string()).finish();
}

std::string debug_form(const DialInfo& v, bool alternate) {
  const std::string body = std::visit([&](const auto& d) { return debug_form(d, alternate); }, v);
  return DebugTuple(protocol_type_name(dial_info_protocol_type(v)), alternate).field(body).finish();
}

std::string debug_form(const DialInfoDetail& v, bool alternate) {
  return DebugStruct("DialInfoDetail", alternate)
      .field_debug("class", v.class_)
      .field_debug("dial_info", v.dial_info)
      .finish();
}

std::string debug_form(const CryptoInfo& v, bool alternate) {
  return DebugStruct(v.kind.to_string(), alternate).field_debug("public_key", v.public_key).finish();
}

std::string debug_form(const PeerInfo& v, bool alternate) {
  return DebugStruct("PeerInfo", alternate)
      .field_debug("routing_domain", v.routing_domain)
      .field_debug("node_ids", v.node_ids)
      .field_debug("node_info", v.node_info)
      // The signed message is long and says nothing a reader needs beyond its size.
      .field_debug("len(node_info_message)", v.node_info_message.size())
      .field_debug("signatures", v.signatures)
      .finish();
}

std::string capability_counts_display(const CapabilityCounts& v, bool alternate) {
  if (alternate) {
    return fmt::format("any={}\nconnectivity={}\ndistance_metric={}", v.any_capabilities, v.connectivity_capabilities,
                       v.distance_metric_capabilities);
  }
  return fmt::format("{{any={}, connectivity={}, distance_metric={}}}", v.any_capabilities,
                     v.connectivity_capabilities, v.distance_metric_capabilities);
}

std::string protocol_config_display(ProtocolTypeSet outbound, ProtocolTypeSet inbound, AddressTypeSet address_types,
                                    const std::vector<Capability>& capabilities, bool alternate) {
  std::string caps;
  for (const auto& c : capabilities) {
    if (!caps.empty()) caps += ',';
    caps += c.to_string();
  }
  if (capabilities.empty()) caps = "None";
  const std::string out = debug_value(outbound, alternate);
  const std::string in = debug_value(inbound, alternate);
  const std::string addr = debug_value(address_types, alternate);
  if (alternate) {
    return fmt::format("Outbound Protocols: {}\nInbound Protocols: {}\nAddress Types: {}\nCapabilities: {}", out, in,
                       addr, caps);
  }
  return fmt::format("out: {}, in: {}, addr: {}, caps: {}", out, in, addr, caps);
}

}  // namespace brisel
