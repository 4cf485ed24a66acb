#pragma once
// The transaction questions the storage manager sends to one node outside a fanout: the keepalive
// of a node transaction.
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/rpc_processor/rpc_node_ref.hpp"
#include "brisel-core/src/storage_manager/storage_manager_rpc_api.hpp"
#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/storage_manager/types/signed_value_data.hpp"
#include "brisel-core/src/types/record_key.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

class BriselComponentRegistry;

struct TransactKeepaliveOutcome {
  // False when the node gave no answer (time-out, no connection): the caller asks again later.
  bool answered = false;
  // The expiration the node grants; none when it no longer holds the transaction.
  std::optional<Timestamp> expiration;
};

// A Get without a subkey to the node's transaction `xid`, sent directly over the PublicInternet
// domain: it extends the transaction and reads nothing.
boost::asio::awaitable<APIResult<TransactKeepaliveOutcome>> rpc_transact_keepalive(
    const BriselComponentRegistry& registry, RPCNodeRefPtr node, SafetySelection safety, OpaqueRecordKey key,
    std::shared_ptr<const SignedValueDescriptor> descriptor, std::uint64_t xid);

// A node's answer to a transaction command.
struct TransactCommandAnswer {
  bool transaction_valid = false;
  std::optional<Timestamp> expiration;
  std::optional<std::vector<std::optional<ValueSeqNum>>> seqs;
  std::optional<ValueSubkey> subkey;
  std::shared_ptr<const SignedValueData> value;
};

// One node's transaction command, sent directly over the PublicInternet domain and checked against
// the record's descriptor: its answer, nothing when the node gave none, or an RPC error mapped to
// its API kind.
boost::asio::awaitable<APIResult<std::optional<TransactCommandAnswer>>> rpc_transact_command_node(
    const BriselComponentRegistry& registry, RPCNodeRefPtr node, SafetySelection safety, OpaqueRecordKey key,
    std::shared_ptr<const SignedValueDescriptor> descriptor, std::uint64_t xid, TransactCommandKind command,
    std::optional<ValueSubkey> subkey, std::shared_ptr<const SignedValueData> value);

}  // namespace brisel
