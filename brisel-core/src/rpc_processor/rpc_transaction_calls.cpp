/*
 * Sends a single transaction command to one node as an RPC question and flattens the layered reply
 * into an error, no answer, or an answer. Both coroutines take the same path: find the RPC
 * processor, refuse a null node, narrow the node reference, await the call, unwrap the result.
 * They share no state and ask only once, so asking again is up to the caller.
 */
#include "brisel-core/src/rpc_processor/rpc_transaction_calls.hpp"

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/rpc_processor/rpc_value_fanouts.hpp"

namespace brisel {

boost::asio::awaitable<APIResult<TransactKeepaliveOutcome>> rpc_transact_keepalive(
    const BriselComponentRegistry& registry, RPCNodeRefPtr node, SafetySelection safety, OpaqueRecordKey key,
    std::shared_ptr<const SignedValueDescriptor> descriptor, std::uint64_t xid) {
  auto rpc = registry.lookup<RPCProcessor>();
  if (!rpc) co_return Err(BriselAPIError::not_initialized());
  if (!node) co_return Err(BriselAPIError::internal("keepalive without a node"));
  auto filtered = node->with_filter(RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::PublicInternet)),
                                    ProtocolTypeSet::all(), AddressTypeSet::all(), Sequencing::PreferUnordered);
  auto answer = co_await rpc->rpc_call_transact_command(Destination::direct(std::move(filtered), std::move(safety)),
                                                        std::move(key), std::move(descriptor), xid,
                                                        DHTTransactCommand::Get, std::nullopt, std::nullopt, nullptr);
  if (!answer) co_return Err(rpc_error_to_api_error(answer.error()));
  // A time-out lands here as a success with `answered` false, so it stays distinct from a node
  // that replied that the transaction is gone.
  if (!answer->is_value()) co_return TransactKeepaliveOutcome{};
  const auto& reply = answer->get().reply;
  TransactKeepaliveOutcome out;
  out.answered = true;
  // A reply with `transaction_valid` false and an expiration of 500 gives `answered` true and no
  // expiration.
  if (reply.transaction_valid) out.expiration = reply.expiration;
  co_return out;
}

boost::asio::awaitable<APIResult<std::optional<TransactCommandAnswer>>> rpc_transact_command_node(
    const BriselComponentRegistry& registry, RPCNodeRefPtr node, SafetySelection safety, OpaqueRecordKey key,
    std::shared_ptr<const SignedValueDescriptor> descriptor, std::uint64_t xid, TransactCommandKind command,
    std::optional<ValueSubkey> subkey, std::shared_ptr<const SignedValueData> value) {
  using Out = std::optional<TransactCommandAnswer>;
  auto rpc = registry.lookup<RPCProcessor>();
  if (!rpc) co_return Err(BriselAPIError::not_initialized());
  if (!node) co_return Err(BriselAPIError::internal("transaction command without a node"));
  auto filtered = node->with_filter(RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::PublicInternet)),
                                    ProtocolTypeSet::all(), AddressTypeSet::all(), Sequencing::PreferUnordered);
  // Converts by number, so both enums must keep equal values per command; renumbering just one
  // would still compile but send a different command.
  const auto wire_command = static_cast<DHTTransactCommand>(static_cast<std::uint16_t>(command));
  auto answer = co_await rpc->rpc_call_transact_command(Destination::direct(std::move(filtered), std::move(safety)),
                                                        std::move(key), std::move(descriptor), xid, wire_command,
                                                        std::nullopt, subkey, std::move(value));
  if (!answer) co_return Err(rpc_error_to_api_error(answer.error()));
  if (!answer->is_value()) co_return Out{};
  auto& reply = answer->get().reply;
  // The expiration is passed on even when `transaction_valid` is false, unlike in the keepalive,
  // so callers must check the flag first.
  co_return Out(TransactCommandAnswer{reply.transaction_valid, reply.expiration, std::move(reply.seqs), reply.subkey,
                                      std::move(reply.value)});
}

}  // namespace brisel
