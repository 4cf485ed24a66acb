#include "brisel-core/src/rpc_processor/rpc_message.hpp"

#include <fmt/format.h>

#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-tools/src/debug_form.hpp"

namespace brisel {

const RPCMessageHeaderDetailDirect& direct_detail(const RPCMessageHeaderDetail& detail) {
  return std::visit(
      [](const auto& d) -> const RPCMessageHeaderDetailDirect& {
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, RPCMessageHeaderDetailDirect>) {
          return d;
        } else {
          return d.direct;
        }
      },
      detail);
}

namespace {
// The IPv6 block one site is given, as the default connection limits count it.
constexpr std::uint64_t kSenderBlockIpv6PrefixBits = 56;
}  // namespace

std::string sender_address_block(const RPCMessageHeaderDetail& detail) {
  return ip_prefix_block(kSenderBlockIpv6PrefixBits,
                         canonical_address(direct_detail(detail).flow.remote.socket_address.address))
      .to_string();
}

RoutingDomain header_routing_domain(const MessageHeader& header) { return direct_detail(header.detail).routing_domain; }

CryptoKind header_crypto_kind(const MessageHeader& header) { return direct_detail(header.detail).envelope.crypto_kind; }

std::string debug_form(const RPCMessageHeaderDetailDirect& v, bool alternate) {
  return DebugStruct("RPCMessageHeaderDetailDirect", alternate)
      .field("envelope", v.envelope.debug_string(alternate))
      .field_debug("sender_noderef", v.sender_noderef)
      .field("flow", flow_to_string(v.flow))
      .field_debug("routing_domain", v.routing_domain)
      .finish();
}

std::string debug_form(const RPCMessageHeaderDetailSafetyRouted& v, bool alternate) {
  return DebugStruct("RPCMessageHeaderDetailSafetyRouted", alternate)
      .field_debug("direct", v.direct)
      .field_debug("remote_safety_route", v.remote_safety_route)
      .field_debug("sequencing", v.sequencing)
      .field_debug("route_op_id", v.route_op_id)
      .finish();
}

std::string debug_form(const RPCMessageHeaderDetailPrivateRouted& v, bool alternate) {
  return DebugStruct("RPCMessageHeaderDetailPrivateRouted", alternate)
      .field_debug("direct", v.direct)
      .field_debug("remote_safety_route", v.remote_safety_route)
      .field_debug("private_route", v.private_route)
      .field_debug("safety_spec", v.safety_spec)
      .field_debug("route_op_id", v.route_op_id)
      .finish();
}

std::string debug_form(const RPCMessageHeaderDetail& v, bool alternate) {
  static constexpr const char* kNames[] = {"Direct", "SafetyRouted", "PrivateRouted"};
  const std::string inner = std::visit([&](const auto& d) { return debug_form(d, alternate); }, v);
  return DebugTuple(kNames[v.index()], alternate).field(inner).finish();
}

std::string debug_form(const MessageHeader& v, bool alternate) {
  return DebugStruct("MessageHeader", alternate)
      .field_debug("timestamp", v.timestamp)
      .field_debug("body_len", v.body_len)
      .field("detail", debug_form(v.detail, alternate))
      .finish();
}

std::string debug_form(const RPCMessageData& v, bool alternate) {
  return DebugStruct("RPCMessageData", alternate).field("contents", fmt::format("<{} bytes>", v.contents.size())).finish();
}

std::string debug_form(const RPCMessageEncoded& v, bool alternate) {
  return DebugStruct("RPCMessageEncoded", alternate)
      .field("header", debug_form(v.header, alternate))
      .field("data", debug_form(v.data, alternate))
      .finish();
}

}  // namespace brisel
