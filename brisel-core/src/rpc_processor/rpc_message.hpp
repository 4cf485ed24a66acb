#pragma once
// The records of an inbound RPC message as it travels from the receive path through the queue to a
// worker: the header that says how the message reached this node, and the body still to decode.
#include <cstdint>
#include <string>
#include <variant>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/operation.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_ref.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

// Straight from the node that sent it.
struct RPCMessageHeaderDetailDirect {
  EnvelopeENV0 envelope;
  // Filtered to exactly `routing_domain`.
  RPCNodeRefPtr sender_noderef;
  Flow flow;
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  // The envelope's size as it arrived (0 when not known): what the question cost its sender.
  std::size_t envelope_len = 0;
};

// Over the sender's safety route, to this node's own public key.
struct RPCMessageHeaderDetailSafetyRouted {
  RPCMessageHeaderDetailDirect direct;
  PublicKey remote_safety_route;
  Sequencing sequencing = Sequencing::PreferUnordered;
  std::uint64_t route_op_id = 0;
};

// Over one of this node's private routes.
struct RPCMessageHeaderDetailPrivateRouted {
  RPCMessageHeaderDetailDirect direct;
  PublicKey remote_safety_route;
  PublicKey private_route;
  SafetySpec safety_spec;
  std::uint64_t route_op_id = 0;
};

using RPCMessageHeaderDetail =
    std::variant<RPCMessageHeaderDetailDirect, RPCMessageHeaderDetailSafetyRouted, RPCMessageHeaderDetailPrivateRouted>;

struct MessageHeader {
  // When the message was handed to the queue (monotonic wall-clock stamp).
  Timestamp timestamp = 0;
  std::uint64_t body_len = 0;
  RPCMessageHeaderDetail detail;
};

struct RPCMessageData {
  Bytes contents;
};

struct RPCMessageEncoded {
  MessageHeader header;
  RPCMessageData data;
};

// A decoded inbound message: the header unchanged, the operation, the routing table's reference
// to the sender when the sender's peer info was accepted, and the key that signed the operation
// when it was signed (a watcher or a transaction's signer).
struct RPCMessage {
  MessageHeader header;
  RPCOperation operation;
  RPCNodeRefPtr opt_sender_nr;
  std::optional<PublicKey> opt_signer = std::nullopt;
};

// The last hop's direct detail of any routing detail.
const RPCMessageHeaderDetailDirect& direct_detail(const RPCMessageHeaderDetail& detail);
// The text of the address block a message reached this node from (the flow's remote address: an
// IPv4 address, an IPv6 /56 as the connection limits count it). What peers share with a sender
// is counted by it, since node ids cost nothing to make.
std::string sender_address_block(const RPCMessageHeaderDetail& detail);
// The routing domain of a message: that of its direct part.
RoutingDomain header_routing_domain(const MessageHeader& header);
// The crypto kind of the envelope that carried the message.
CryptoKind header_crypto_kind(const MessageHeader& header);

std::string debug_form(const RPCMessageHeaderDetailDirect& v, bool alternate = false);
std::string debug_form(const RPCMessageHeaderDetailSafetyRouted& v, bool alternate = false);
std::string debug_form(const RPCMessageHeaderDetailPrivateRouted& v, bool alternate = false);
// The variant's name with its record: "Direct(RPCMessageHeaderDetailDirect { .. })".
std::string debug_form(const RPCMessageHeaderDetail& v, bool alternate = false);
std::string debug_form(const MessageHeader& v, bool alternate = false);
// The body as its length only.
std::string debug_form(const RPCMessageData& v, bool alternate = false);
std::string debug_form(const RPCMessageEncoded& v, bool alternate = false);

}  // namespace brisel
