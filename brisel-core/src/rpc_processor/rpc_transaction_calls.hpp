#pragma once
// The transaction questions the storage manager sends to one node outside a fanout: the keepalive
// of a node transaction.
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/rpc_processor/rpc_node_ref.hpp"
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

}  // namespace brisel
