#pragma once
// The transaction questions the storage manager sends: the keepalive of a node transaction, a
// command to one node transaction, and the begin fanout of one record over its closest nodes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/rpc_processor/rpc_node_ref.hpp"
#include "brisel-core/src/rpc_processor/rpc_value_fanouts.hpp"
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

// One node's accepted TransactBegin, for the caller to register as a node transaction.
struct TransactBeginAccepted {
  RPCNodeRefPtr node;
  std::uint64_t xid = 0;
  std::optional<Timestamp> expiration;
  std::vector<std::optional<ValueSeqNum>> seqs;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  // From the node call's start to its answer (0 when the clock went back).
  TimestampDuration rtt = 0;
  Timestamp answered_at = 0;
};

struct TransactBeginFanoutRequest {
  ValueFanoutStart start;
  KeyPair signing_keypair;
  // How many of the closest nodes must accept.
  std::uint64_t consensus_count = 0;
  // The record's descriptor held here, if any.
  std::shared_ptr<const SignedValueDescriptor> local_descriptor;
  // Whether a node is known to hold the descriptor (a hit counts as a use), and noting that it does.
  std::function<bool(const NodeId&)> descriptor_known;
  std::function<void(const NodeId&)> descriptor_sent;
  // Registers an accepted node's side of the transaction; an error ends the whole fanout.
  std::function<APIResult<void>(TransactBeginAccepted)> register_node;
};

struct TransactBeginFanoutOutcome {
  ValueFanoutResult fanout;
  // The newest sequence number an accepting node reported per subkey; one absent entry per
  // subkey when no node holds the record.
  std::vector<std::optional<ValueSeqNum>> seqs;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  // The routes the answers came over, kept allocated for the transaction's life.
  std::vector<std::shared_ptr<const void>> route_refs;
};

// Asks the closest nodes, in parallel, to begin a transaction on the record until enough of them
// accepted (a few more are waited for briefly), the candidates ran out, the time ran out or the
// stop token fired ("fanout cancelled").
boost::asio::awaitable<APIResult<TransactBeginFanoutOutcome>> outbound_transact_begin_fanout(
    const BriselComponentRegistry& registry, TransactBeginFanoutRequest request);

}  // namespace brisel
