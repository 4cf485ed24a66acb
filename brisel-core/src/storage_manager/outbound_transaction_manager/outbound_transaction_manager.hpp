#pragma once
// The book of this node's own (outbound) DHT transactions: handles and local node transaction ids,
// which record is in which transaction and which node transaction belongs to which record, the
// bookkeeping steps the transaction flows call between their network steps, and the keepalive
// processor's registrations. A plain structure inside the storage manager's inner state: every
// operation runs with that mutex held and never waits.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/crypto/crypto_system.hpp"
#include "brisel-core/src/storage_manager/outbound_transaction_manager/outbound_transaction_state.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {

struct OutboundTransactionHandleHash {
  std::size_t operator()(const OutboundTransactionHandle& h) const { return std::hash<std::uint64_t>{}(h.txid); }
  std::size_t operator()(const LocalNodeTransactionId& id) const { return std::hash<std::uint64_t>{}(id.lnxid); }
};

struct LocalNodeTransactionMapping {
  OutboundTransactionHandle transaction_handle;
  OpaqueRecordKey opaque_record_key;
};
BRISEL_DEBUG_RECORD(LocalNodeTransactionMapping, transaction_handle, opaque_record_key)

// Where a node transaction's keepalives go: the node directly, with the record's safety selection.
struct TransactionDestination {
  RPCNodeRefPtr node;
  SafetySelection safety_selection;
};

struct OutboundTransactionKeepaliveParams {
  LocalNodeTransactionId lnxid;
  OpaqueRecordKey opaque_record_key;
  RemoteNodeTransactionId rnxid;
  TransactionDestination dest;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
};

// What the book needs of the keepalive processor. Each call takes the processor's own lock, after
// the storage manager's (lock order: storage manager, then keepalive processor).
class OutboundTransactionKeepaliveProcessorAPI {
 public:
  virtual ~OutboundTransactionKeepaliveProcessorAPI() = default;
  // Keeps a node transaction alive from now on, given the expiration its node granted: its first
  // keepalive is due as if that expiration had been the answer to one (no round trip measured
  // yet). An expiration that is not after the current time files nothing.
  virtual void add_keepalive(OutboundTransactionKeepaliveParams params, Timestamp expiration) = 0;
  // Removes every entry of the node transaction; an id without entries is fine.
  virtual void drain_node_transaction_entries(LocalNodeTransactionId lnxid) = 0;
  // Drops the stop signal and waits until the worker has finished.
  virtual boost::asio::awaitable<void> stop() = 0;
  // Printable form; never waits for the processor's lock.
  virtual std::string debug_string(bool alternate = false) const;
};
using OutboundTransactionKeepaliveProcessorPtr = std::shared_ptr<OutboundTransactionKeepaliveProcessorAPI>;

// A descriptor that passed the signature and record-key check for one record. Only
// check_transaction_descriptor makes one: the book stores no descriptor on trust.
class CheckedRecordDescriptor {
 public:
  // Empty: holds no descriptor, which the book refuses.
  CheckedRecordDescriptor() = default;
  const std::shared_ptr<const SignedValueDescriptor>& descriptor() const { return descriptor_; }
  const OpaqueRecordKey& record_key() const { return record_key_; }

 private:
  friend boost::asio::awaitable<APIResult<CheckedRecordDescriptor>> check_transaction_descriptor(
      std::shared_ptr<const SignedValueDescriptor>, OpaqueRecordKey, CryptoSystemPtr);
  CheckedRecordDescriptor(std::shared_ptr<const SignedValueDescriptor> d, OpaqueRecordKey k)
      : descriptor_(std::move(d)), record_key_(std::move(k)) {}
  std::shared_ptr<const SignedValueDescriptor> descriptor_;
  OpaqueRecordKey record_key_;
};
// The descriptor's own check (signature, schema, key binding); runs before the book's mutex is taken.
boost::asio::awaitable<APIResult<CheckedRecordDescriptor>> check_transaction_descriptor(
    std::shared_ptr<const SignedValueDescriptor> descriptor, OpaqueRecordKey key, CryptoSystemPtr crypto);

struct OutboundTransactBeginParams {
  OutboundTransactionHandle transaction_handle;
  OutboundTransactionRecordParams record_params;
};

struct OutboundTransactBeginResult {
  std::shared_ptr<const OutboundTransactBeginParams> params;
  // The fanout's own outcome, kept only to be released with the result.
  std::shared_ptr<const void> fanout_result;
  std::vector<std::optional<ValueSeqNum>> seqs;
  CheckedRecordDescriptor descriptor;
  std::vector<HeldRouteRef> route_refs;
};

// Printable forms. The signing key pair shows its public key only; the fanout outcome and the
// route references a begin result holds are opaque to it and print as held.
std::string debug_form(const OutboundTransactBeginParams& p, bool alternate = false);
std::string debug_form(const OutboundTransactBeginResult& r, bool alternate = false);
std::string debug_form(const TransactionDestination& d, bool alternate = false);
std::string debug_form(const OutboundTransactionKeepaliveParams& p, bool alternate = false);

// One node's accepted TransactBegin for one record.
struct OutboundTransactBeginNodeAnswer {
  OutboundTransactionHandle transaction_handle;
  OpaqueRecordKey record_key;
  NodeTransactionData node;
  TransactionDestination dest;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
};

struct OutboundTransactCommand {
  TransactCommandKind kind = TransactCommandKind::End;
  SharedSignedValueData opt_value;  // Set only
};

struct OutboundTransactCommandParams {
  std::vector<TransactCommandNode> node_transactions;
  OpaqueRecordKey record_key;
  std::optional<ValueSubkey> opt_subkey;
  SafetySelection safety_selection;
  OutboundTransactCommand command;
  std::size_t required_consensus_count = 0;
  std::size_t initial_consensus_count = 0;
};
using SharedTransactCommandParams = std::shared_ptr<const OutboundTransactCommandParams>;

// One record's answers to a command, with the parameters the command ran with.
struct OutboundTransactCommandResult {
  SharedTransactCommandParams params;
  std::vector<OutboundTransactCommandPerNodeResult> results;
};

// What a background roll-back of dropped node transactions finds wrong in one record's answer,
// one log message each: a node transaction listed twice or never asked, and the node transactions
// that did not take the roll-back (no answer at all, or an answer that the node holds no such
// transaction). Nothing of the answer is recorded: those node transactions have left the
// transaction already.
std::vector<std::string> partial_rollback_problems(const OutboundTransactCommandResult& result);

struct OutboundTransactionManager {
  // Allocation ranges of handles and local ids: [first, first + size), size 0 for all 2^64 values.
  // Tests narrow them to exhaust the allocators.
  struct IdSpace {
    std::uint64_t first = 0;
    std::uint64_t size = 0;
  };

  // Without services: no node lookup, the system clock, no log key.
  OutboundTransactionManager() = default;
  OutboundTransactionManager(OutboundTransactionRegistry registry, std::size_t set_value_count,
                             std::size_t get_value_count);
  OutboundTransactionManager(OutboundTransactionManager&&) = default;
  OutboundTransactionManager& operator=(OutboundTransactionManager&&) = default;

  OutboundTransactionRegistry registry;
  std::map<OpaqueRecordKey, OutboundTransactionHandle> handles_by_key;
  std::unordered_map<OutboundTransactionHandle, OutboundTransactionState, OutboundTransactionHandleHash> transactions;
  std::uint64_t next_txid = 0;
  std::unordered_map<LocalNodeTransactionId, LocalNodeTransactionMapping, OutboundTransactionHandleHash>
      local_node_transaction_mappings;
  std::uint64_t next_lnxid = 1'000'000'000;
  OutboundTransactionKeepaliveProcessorPtr opt_keepalive_processor;
  // The DHT settings the consensus checks use.
  std::size_t set_value_count = 0;
  std::size_t get_value_count = 0;
  IdSpace txid_space;
  IdSpace lnxid_space;

  // Printable form: every field, the hash maps in key order.
  std::string debug_string(bool alternate = false) const;

  // ---- registration ----
  std::optional<OutboundTransactionHandle> record_transaction_handle_get(const OpaqueRecordKey& key) const;
  APIResult<OutboundTransactionHandle> create_transaction(std::vector<OutboundTransactionRecordParams> records,
                                                          OutboundTransactionKind kind);
  APIResult<OutboundTransactionState*> get_transaction_state(OutboundTransactionHandle handle);
  std::optional<OutboundTransactionKind> transaction_kind(OutboundTransactionHandle handle) const;
  std::optional<std::vector<RecordKey>> transaction_record_keys(OutboundTransactionHandle handle) const;
  APIResult<void> add_node_transaction(OutboundTransactBeginNodeAnswer answer);
  std::optional<OutboundTransactionState> drop_outbound_transaction(OutboundTransactionHandle handle);
  void background_drop_node_transactions(OutboundTransactionHandle handle, const std::set<LocalNodeTransactionId>& ids);
  APIResult<bool> record_keepalive_result(LocalNodeTransactionId lnxid, Timestamp expiration,
                                          std::optional<TimestampDuration> rtt);

  // ---- begin ----
  APIResult<std::vector<std::shared_ptr<const OutboundTransactBeginParams>>> prepare_transact_begin_params(
      OutboundTransactionHandle handle) const;
  APIResult<void> record_transact_begin_results(std::vector<OutboundTransactBeginResult> results);

  // ---- commands ----
  APIResult<SharedTransactCommandParams> prepare_transact_get_params(OutboundTransactionHandle handle,
                                                                     const OpaqueRecordKey& key, ValueSubkey subkey) const;
  APIResult<SharedTransactCommandParams> prepare_transact_set_params(OutboundTransactionHandle handle,
                                                                     const OpaqueRecordKey& key, ValueSubkey subkey,
                                                                     SharedSignedValueData value) const;
  APIResult<std::vector<SharedTransactCommandParams>> prepare_transact_end_params(OutboundTransactionHandle handle);
  APIResult<void> record_transact_end_results(OutboundTransactionHandle handle,
                                              std::vector<OutboundTransactCommandResult> results);
  APIResult<std::vector<SharedTransactCommandParams>> prepare_transact_commit_params(
      OutboundTransactionHandle handle) const;
  APIResult<void> record_transact_commit_results(OutboundTransactionHandle handle,
                                                 std::vector<OutboundTransactCommandResult> results);
  APIResult<void> record_transact_get_results(OutboundTransactionHandle handle, const OutboundTransactCommandResult& result);
  APIResult<void> record_transact_set_results(OutboundTransactionHandle handle, const OutboundTransactCommandResult& result);
  // Rollback commands for the given node transactions (all when none are given), one entry per
  // record in record-key order.
  APIResult<std::vector<SharedTransactCommandParams>> prepare_rollback_transact_value_params(
      OutboundTransactionHandle handle, const std::optional<std::set<LocalNodeTransactionId>>& ids);
  APIResult<void> record_transact_rollback_results(OutboundTransactionHandle handle,
                                                   std::vector<OutboundTransactCommandResult> results);

  // ---- reports ----
  APIResult<RecordReport> inspect_transaction_record(OutboundTransactionHandle handle, const OpaqueRecordKey& key,
                                                     const std::optional<ValueSubkeyRangeSet>& subkeys);
  APIResult<std::size_t> count_node_transactions_with_seq(OutboundTransactionHandle handle, const OpaqueRecordKey& key,
                                                          ValueSubkey subkey, std::optional<ValueSeqNum> seq);

  // ---- the keepalive processor ----
  // At start-up: binds every held node transaction to the running node (dropping those that
  // expired or whose node is unknown) and installs the new processor, releasing an earlier one.
  void prepare_outbound_transactions(OutboundTransactionKeepaliveProcessorPtr processor);
  // Takes the processor out at once; the returned operation, awaited without the mutex, stops it.
  boost::asio::awaitable<void> take_keepalive_terminator();

 private:
  Timestamp now() const;
  const std::string& log_key() const;
  APIResult<std::uint64_t> allocate(std::uint64_t& next, const IdSpace& space, bool handles) const;
  // The transaction at the wanted stage (no stage: not begun yet).
  APIResult<const OutboundTransactionState*> lookup_staged(OutboundTransactionHandle handle,
                                                          std::optional<TransactionStage> wanted) const;
  APIResult<OutboundTransactionState*> lookup_staged_mut(OutboundTransactionHandle handle,
                                                        std::optional<TransactionStage> wanted);
  APIResult<void> record_transact_command_results(OutboundTransactionState& state,
                                                  std::vector<OutboundTransactCommandResult> results,
                                                  const NodeResultRule& rule);
  OutboundTransactionRecordState* find_record_state_for_node_transaction(OutboundTransactionHandle handle,
                                                                        LocalNodeTransactionId lnxid);
  void drain_keepalives(const std::set<LocalNodeTransactionId>& ids);
};

// Stops a processor taken out of the book; at once when there is none.
boost::asio::awaitable<void> stop_keepalive_processor(OutboundTransactionKeepaliveProcessorPtr processor);

}  // namespace brisel
