#pragma once
// The state of one outbound DHT transaction: per record, the node transactions this node opened
// at remote nodes, what they reported at begin, the record's descriptor and schema, and the tallies
// of the values seen during the transaction. Plain data with the operations that decide on it
// (stage consensus, per-node results, tallies); every operation runs under the storage manager's
// inner mutex and never waits.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "brisel-core/src/rpc_processor/rpc_node_ref.hpp"
#include "brisel-core/src/storage_manager/record_store/inbound_bookkeeping.hpp"
#include "brisel-core/src/storage_manager/record_store/record.hpp"
#include "brisel-core/src/storage_manager/storage_manager_rpc_api.hpp"
#include "brisel-core/src/storage_manager/types/record_report.hpp"
#include "brisel-core/src/storage_manager/types/signed_value_data.hpp"
#include "brisel-core/src/table_store/transaction_stage.hpp"
#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/record_key.hpp"
#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/types/text_forms.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

// What the book reaches of the rest of the node: its log key, the wall clock its stamps come from
// and the routing table's node lookup (null when the table holds no such node). Held by the book
// and copied into every state it makes; the lookup holds the node's components only weakly.
struct OutboundTransactionServices {
  std::string log_key;
  std::function<Timestamp()> now;
  std::function<Result<RPCNodeRefPtr, std::string>(const NodeId&)> lookup_node_ref;
};
using OutboundTransactionRegistry = std::shared_ptr<const OutboundTransactionServices>;

struct RemoteNodeTransactionId {
  NodeId node_id;
  std::uint64_t xid = 0;
  friend bool operator==(const RemoteNodeTransactionId&, const RemoteNodeTransactionId&) = default;
};
// "RemoteNodeTransactionId { node_id: BRS0:..., xid: N }"
std::string debug_form(const RemoteNodeTransactionId& id, bool alternate = false);
// "rnxid-BRS0:<key>:N", the node id in its text form.
std::string to_string(const RemoteNodeTransactionId& id);

enum class OutboundTransactionKind : std::uint8_t { Foreground = 0, Background = 1 };
std::string_view outbound_transaction_kind_name(OutboundTransactionKind kind);

// A held lock on a safety route: the lock is released when the last holder lets go.
using HeldRouteRef = std::shared_ptr<const void>;
// A token of the storage manager's background operations; null once released.
using BackgroundToken = std::shared_ptr<void>;

// A value's sequence number; none for the all-ones number.
std::optional<ValueSeqNum> signed_value_seq(const SignedValueData& value);

// The tally of the answers for one subkey: the leading value and how many answers agree with it,
// strictly (an unbroken run from the first answer) and loosely.
struct SubkeyConsensus {
  std::optional<SharedSignedValueData> opt_value;
  std::size_t strict_consensus_count = 0;
  std::size_t loose_consensus_count = 0;

  // The tally a recording starts from its first answer: that answer leads, both counts 1.
  static SubkeyConsensus first(std::optional<SharedSignedValueData> value);
  // Folds in a later answer; a strict run that reached `consensus_count` survives disagreement.
  void add_value(const std::optional<SharedSignedValueData>& value, std::size_t consensus_count);
};

struct OutboundTransactionRecordParams {
  RecordKey record_key;
  KeyPair signing_keypair;
  std::size_t required_strict_consensus_count = 0;
  std::size_t required_get_consensus_count = 0;
  SafetySelection safety_selection;
  std::shared_ptr<const RecordSnapshot> local_snapshot;
};
// The signing key pair shows its public key only.
std::string debug_form(const OutboundTransactionRecordParams& p, bool alternate = false);

struct NodeTransaction {
  OutboundTransactionRegistry opt_registry;
  RemoteNodeTransactionId rnxid;
  RPCNodeRefPtr node_ref;
  std::optional<Timestamp> opt_expiration;
  Timestamp created_ts = 0;
  Timestamp stage_ts = 0;
  TransactionStage stage = TransactionStage::Begin;
  std::map<ValueSubkey, std::optional<SharedSignedValueData>> current_values;
  std::map<ValueSubkey, SharedSignedValueData> updated_values;
  // Subkeys written to the node whose answer never came in time: the node may have staged the
  // value all the same.
  std::set<ValueSubkey> unanswered_writes;
  std::optional<TimestampDuration> opt_last_rtt;
  std::vector<std::optional<ValueSeqNum>> begin_seqs;

  // A written value with a sequence number the node's current value does not reach.
  bool has_newer_updated_values() const;
  // Whether the node may hold a value staged in this transaction: a newer written value, or a
  // write it has not answered. Such a node is sent the commit, so that it never keeps an ended
  // transaction the owner has finished.
  bool may_hold_staged_values() const { return !unanswered_writes.empty() || has_newer_updated_values(); }
  // Binds the node transaction to the running node again: false when it has no expiration, has
  // expired at `now`, or the routing table does not know the node.
  bool revive_node_transaction(const OutboundTransactionRegistry& registry, Timestamp now);
  // Moves to `stage` at `now`.
  void set_stage(TransactionStage stage, Timestamp now, std::optional<Timestamp> expiration);
};

// A node a transaction command goes to.
struct TransactCommandNode {
  RemoteNodeTransactionId rnxid;
  RPCNodeRefPtr node_ref;
  LocalNodeTransactionId lnxid;
};

// The stage a record's (or a whole transaction's) node transactions agree on, with the node
// transactions to roll back and to drop.
struct RecordStageConsensus {
  std::optional<TransactionStage> opt_stage;
  std::set<LocalNodeTransactionId> rollback_nodes;
  std::set<LocalNodeTransactionId> drop_nodes;
};
using StageConsensus = RecordStageConsensus;
// "Init" for no stage, otherwise the stage's name.
std::string stage_text(const std::optional<TransactionStage>& stage);

// What a node's TransactBegin answer gives its node transaction.
struct NodeTransactionData {
  RPCNodeRefPtr node_ref;
  std::uint64_t xid = 0;
  std::optional<Timestamp> opt_expiration;
  std::vector<std::optional<ValueSeqNum>> begin_seqs;
  std::optional<TimestampDuration> opt_rtt;
};

struct OutboundTransactionRecordState {
  OutboundTransactionRegistry opt_registry;
  OutboundTransactionRecordParams record_params;
  std::map<LocalNodeTransactionId, NodeTransaction> node_transactions_by_id;
  std::vector<std::optional<ValueSeqNum>> begin_network_seqs;
  Timestamp created_ts = 0;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  std::optional<DHTSchema> schema;
  std::map<ValueSubkey, SharedSignedValueData> desired_subkeys;
  std::map<ValueSubkey, std::optional<SubkeyConsensus>> current_consensus;
  std::map<ValueSubkey, std::optional<SubkeyConsensus>> updated_consensus;

  OpaqueRecordKey opaque_record_key() const { return record_params.record_key.opaque_record_key(); }

  // Internal "node transaction already exists..." for the same remote transaction or local id.
  APIResult<NodeTransaction*> add_node_transaction(LocalNodeTransactionId lnxid, NodeTransactionData data);
  RecordStageConsensus record_stage_consensus() const;
  std::set<LocalNodeTransactionId> open_node_transaction_ids() const;
  // The nodes a command goes to: every node transaction, or the given ids (each must be the
  // record's), that the filter lets through, ascending.
  APIResult<std::vector<TransactCommandNode>> get_command_node_transaction(
      const std::optional<std::set<LocalNodeTransactionId>>& opt_node_ids,
      const std::function<bool(const NodeTransaction&)>& opt_filter) const;
  // Stores the descriptor and its schema; a different stored descriptor is refused.
  APIResult<void> set_record_descriptor(std::shared_ptr<const SignedValueDescriptor> descriptor);
  // Stores the network's begin sequence numbers. A second report for the record is merged, each
  // subkey keeping the newer number, so that a later, staler answer never lowers what the network
  // was already seen to hold.
  APIResult<void> set_begin_network_seqs(std::vector<std::optional<ValueSeqNum>> seqs);
  // Node transactions (with a sequence number: those that reported at least it for the subkey).
  std::size_t count_begin_seqs_at_least(ValueSubkey subkey, std::optional<ValueSeqNum> seq) const;
  // The subkey's value within the transaction: the network's, unless the local one is newer.
  APIResult<std::pair<std::optional<SharedSignedValueData>, std::shared_ptr<const SignedValueDescriptor>>>
  get_transaction_value(ValueSubkey subkey) const;
  // What a committed transaction writes into the local record store.
  APIResult<std::vector<std::pair<ValueSubkey, SharedSignedValueData>>> local_commit_results() const;
  // Keeps the node transactions that revive against the running node.
  void reattach_node_transactions(const OutboundTransactionRegistry& registry, Timestamp now);
  // The latest expiration that the required number of open node transactions reach.
  struct TooFew {
    friend bool operator==(TooFew, TooFew) = default;
  };
  std::optional<std::variant<TooFew, Timestamp>> consensus_expiration() const;
};

// What a transaction's write of `subkey` came to, once its answers are recorded in the record's
// state: nothing (the write took), the newer value the network holds, or TryAgain "set did not
// reach consensus" when too few nodes took it.
APIResult<std::optional<SharedSignedValueData>> transaction_set_outcome(const OutboundTransactionRecordState& rs,
                                                                        const OpaqueRecordKey& key, ValueSubkey subkey);

class OutboundTransactionState {
 public:
  OutboundTransactionState(OutboundTransactionRegistry registry, Timestamp created_ts, OutboundTransactionKind kind);
  OutboundTransactionState(OutboundTransactionState&& other) noexcept;
  OutboundTransactionState& operator=(OutboundTransactionState&&) = delete;
  OutboundTransactionState(const OutboundTransactionState&) = delete;
  // Reports held routes and active tokens (error level), or a state without a registry.
  ~OutboundTransactionState();

  OutboundTransactionRegistry opt_registry;
  Timestamp created_ts = 0;
  OutboundTransactionKind kind = OutboundTransactionKind::Foreground;
  std::vector<OutboundTransactionRecordState> record_states;
  std::vector<BackgroundToken> background_tokens;
  std::vector<HeldRouteRef> route_refs;

  // Internal "record info already exists" for a record already present.
  APIResult<void> add_record_state(OutboundTransactionRecordParams params);
  OutboundTransactionRecordState* find_record_state(const OpaqueRecordKey& key);
  const OutboundTransactionRecordState* find_record_state(const OpaqueRecordKey& key) const;

 private:
  bool live_ = true;
};

// Takes a state apart: its route locks released, its active background tokens returned.
std::vector<BackgroundToken> take_outbound_transaction_state(OutboundTransactionState state);

// One answer for the whole transaction, over its records in order.
StageConsensus stage_consensus(const std::vector<OutboundTransactionRecordState>& record_states);

enum class TransactCommandDisposition : std::uint8_t { Valid = 0, Invalid = 1, Skipped = 2 };

struct OutboundTransactCommandPerNodeResult {
  LocalNodeTransactionId lnxid;
  RemoteNodeTransactionId rnxid;
  TransactCommandDisposition disposition = TransactCommandDisposition::Valid;
  std::optional<std::vector<std::optional<ValueSeqNum>>> opt_seqs;
  std::optional<ValueSubkey> opt_subkey;
  std::optional<SharedSignedValueData> opt_value;
  std::optional<Timestamp> opt_expiration;
  std::optional<TimestampDuration> opt_rtt;
};
// Public fields only: a value shows its sequence number, never its data.
std::string debug_form(const OutboundTransactCommandPerNodeResult& r, bool alternate = false);

// Printable forms of the transaction state. Signing key pairs show their public key only; the
// services print their log key alone (the rest are functions), and the route locks and background
// tokens a state holds are opaque to it and print as held.
std::string debug_form(const OutboundTransactionServices& v, bool alternate = false);
std::string debug_form(OutboundTransactionKind v, bool alternate = false);
std::string debug_form(const SubkeyConsensus& v, bool alternate = false);
std::string debug_form(const NodeTransaction& v, bool alternate = false);
std::string debug_form(const OutboundTransactionRecordState& v, bool alternate = false);
std::string debug_form(const OutboundTransactionState& v, bool alternate = false);

// What a Valid answer does to its node transaction.
using NodeResultRule = std::function<APIResult<void>(NodeTransaction&, const OutboundTransactCommandPerNodeResult&)>;

// Folds one command's answers into a record's node transactions: each asked node answers at most
// once; Invalid rolls back, a node that gave no answer fails.
APIResult<void> apply_per_node_results(OutboundTransactionRecordState& record,
                                       const std::vector<OutboundTransactCommandPerNodeResult>& results,
                                       std::set<LocalNodeTransactionId> sent_to, const NodeResultRule& rule,
                                       Timestamp now);

}  // namespace brisel
