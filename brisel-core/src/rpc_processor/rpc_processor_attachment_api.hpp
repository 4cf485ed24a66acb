#pragma once
// What other components use of the RPC processor, each through the interface it needs: the
// attachment manager stops it; the envelope receive path and the route statement handler queue
// inbound messages for it. The RPC processor component implements both; callers find it in the
// registry through these interfaces.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/component_error.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_ref.hpp"
#include "brisel-tools/src/bytes.hpp"

namespace brisel {

class RPCProcessorAttachmentAPI {
 public:
  virtual ~RPCProcessorAttachmentAPI() = default;
  // Stops the RPC processor and its worker; the caller relies on no result.
  virtual boost::asio::awaitable<void> shutdown() = 0;
};

struct RPCMessageHeaderDetailDirect;

// Queueing of inbound messages. Never waits: a full queue refuses at once. Refusals: "not started
// up", "routing domain should match peer noderef filter" (direct only), "send channel is closed",
// and "failed to enqueue {direct|safety routed|private routed} RPC message: " with the reason.
class RPCProcessorInboundAPI {
 public:
  virtual ~RPCProcessorInboundAPI() = default;
  // `envelope_len`: the envelope's size as it arrived (0 when not known).
  virtual ComponentResult enqueue_direct_message(EnvelopeENV0 envelope, RPCNodeRefPtr sender_noderef, Flow flow,
                                                 RoutingDomain routing_domain, Bytes body,
                                                 std::size_t envelope_len = 0) = 0;
  virtual ComponentResult enqueue_safety_routed_message(RPCMessageHeaderDetailDirect direct,
                                                        PublicKey remote_safety_route, Sequencing sequencing,
                                                        std::uint64_t route_op_id, Bytes body) = 0;
  virtual ComponentResult enqueue_private_routed_message(RPCMessageHeaderDetailDirect direct,
                                                         PublicKey remote_safety_route, PublicKey private_route,
                                                         SafetySpec safety_spec, std::uint64_t route_op_id,
                                                         Bytes body) = 0;
};

}  // namespace brisel
