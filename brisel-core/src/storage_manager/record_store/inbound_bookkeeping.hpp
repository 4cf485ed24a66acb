#pragma once
// The watches and transactions that other nodes hold on a store's records: their ids, removal by
// id, the expiry sweeps' rules, and the taking of pending value changes. Every map here is keyed
// by values that peers choose, so each hashes under its own random key. Everything runs under the
// store's mutex.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/dht/target.hpp"
#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/storage_manager/record_store/record.hpp"
#include "brisel-core/src/storage_manager/record_store/record_table_keys.hpp"

namespace brisel {

using InboundWatchId = std::uint64_t;
using InboundTransactionId = std::uint64_t;
// Draws the random start of an id search (the process's random source in production).
using RandomU64Source = std::function<std::uint64_t()>;

// One id allocator: a random non-zero start, then upward by one, skipping 0, until a free id.
class InboundIdAllocator {
 public:
  InboundIdAllocator(std::string kind, RandomU64Source random);
  // "unable to allocate <kind> id" after a full turn; "allocated already existing inbound <kind> id".
  APIResult<std::uint64_t> allocate(const OpaqueRecordKey& record_key);
  bool contains(std::uint64_t id) const { return all_ids_.contains(id); }
  const OpaqueRecordKey* record_of(std::uint64_t id) const;
  // False when the id was not allocated.
  bool release(std::uint64_t id) { return all_ids_.erase(id) > 0; }
  std::size_t size() const { return all_ids_.size(); }

 private:
  std::string kind_;
  RandomU64Source random_;
  std::unordered_map<std::uint64_t, OpaqueRecordKey, KeyedU64Hash> all_ids_;
};

struct InboundWatchParameters {
  ValueSubkeyRangeSet subkeys;
  Timestamp expiration = 0;
  std::uint32_t count = 0;
  MemberId watcher_member_id;
  Target target;
  // The flow a direct watch came in on: its notifications go back over it, never to wherever a
  // later datagram in the watcher's name moved the watcher's entry. None over a route.
  std::optional<Flow> flow = std::nullopt;
  // The source block it came from (a direct watch's address block, one block for every routed
  // one): public watchers share the record's places by block.
  std::string source_block = {};
};

struct InboundWatch {
  InboundWatchParameters params;
  InboundWatchId id = 0;
  ValueSubkeyRangeSet changed_subkeys;
};

// One pending notification of a watch (the value is read afterwards, outside the mutex).
struct InboundValueChange {
  Target target;
  OpaqueRecordKey record_key;
  ValueSubkeyRangeSet subkeys;
  std::uint32_t count = 0;
  InboundWatchId watch_id = 0;
  std::optional<Flow> flow = std::nullopt;
};

struct ValueChangedInfo {
  Target target;
  OpaqueRecordKey record_key;
  ValueSubkeyRangeSet subkeys;
  std::uint32_t count = 0;
  InboundWatchId watch_id = 0;
  std::optional<SharedSignedValueData> value;
  // The flow the watch came in on (none for a watch over a route).
  std::optional<Flow> flow = std::nullopt;
};

class InboundWatches {
 public:
  explicit InboundWatches(RandomU64Source random);

  // Places a watch with a fresh id (the WatchValue handler's admission checks come first).
  APIResult<InboundWatchId> add_watch(const OpaqueRecordKey& record_key, InboundWatchParameters params);
  const std::vector<InboundWatch>* record_watches_get(const OpaqueRecordKey& record_key) const;
  std::vector<InboundWatch>* record_watches_get(const OpaqueRecordKey& record_key);
  bool contains_watch_id(InboundWatchId id) const { return watch_ids_.contains(id); }
  void mark_changed_record(const OpaqueRecordKey& record_key) { changed_records_.insert(record_key); }
  // A write of `subkey`: every watch of the record watching it notes the subkey, except the
  // watch whose target made the write (when one is named).
  void mark_subkey_changed(const OpaqueRecordKey& record_key, ValueSubkey subkey,
                           const std::optional<Target>& exclude_target);
  APIResult<void> remove_watch_by_id(InboundWatchId id);
  // Removes the watches that are expired (expiration <= now), out of count or without subkeys.
  void drop_expired_inbound_watches(Timestamp now, const std::string& log_key);
  std::vector<InboundValueChange> take_value_changes(const std::string& log_key);

  std::size_t watch_count() const { return watch_ids_.size(); }
  std::string debug_string(bool alternate = false) const;

 private:
  bool keep_inbound_watch(const InboundWatch& watch, Timestamp now, const std::string& log_key);

  std::unordered_map<OpaqueRecordKey, std::vector<InboundWatch>, RecordKeyHash> record_watches_;
  std::unordered_set<OpaqueRecordKey, RecordKeyHash> changed_records_;
  InboundIdAllocator watch_ids_;
};

// A record's stored values at one moment: one entry per subkey, none where no value is held.
struct RecordSnapshot {
  std::vector<std::optional<SharedSignedValueData>> all_value_data;
};
std::optional<SharedSignedValueData> snapshot_subkey_value(const RecordSnapshot& snapshot, ValueSubkey subkey);
std::string debug_form(const RecordSnapshot& snapshot, bool alternate = false);

struct InboundTransaction {
  InboundTransactionId id = 0;
  Timestamp expiration = 0;
  // The latest its commands may push the expiration to (set when it opens): a peer that keeps
  // sending Gets holds its slot no longer than that.
  Timestamp deadline = ~Timestamp{0};
  MemberId signing_member_id;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  std::optional<std::shared_ptr<const RecordSnapshot>> opt_snapshot;
  // The values staged by set, in ascending subkey order (kept through `stage_value`).
  std::map<ValueSubkey, SharedSignedValueData> changed_subkeys;
  // The node that asked (when the asker is known): its open transactions are capped.
  std::optional<NodeId> sender;
  // The address block it asked from (when known): capped too, as node ids are free.
  std::optional<std::string> sender_block;
  // The stored size of the staged values, counted against the store's staging cap.
  std::uint64_t staged_bytes = 0;
  // The order it opened in (set by the bookkeeping): ids are random and deadlines may tie, and
  // the oldest of a group is the one that gives way.
  std::uint64_t opened_order = 0;
};
std::string debug_form(const InboundTransaction& t, bool alternate = false);

struct InboundTransactionList {
  std::vector<InboundTransaction> transactions;
  std::optional<InboundTransactionId> lock;
  InboundTransaction* find(InboundTransactionId id);
};

class InboundTransactions {
 public:
  explicit InboundTransactions(RandomU64Source random);

  APIResult<InboundTransactionId> allocate_transaction_id(const OpaqueRecordKey& record_key);
  // Adds a transaction whose id was allocated for this record.
  void add_transaction(const OpaqueRecordKey& record_key, InboundTransaction transaction);
  // An id of 0 is Internal "invalid transaction id".
  APIResult<bool> is_transaction_id_allocated(InboundTransactionId id) const;
  // True when the id is allocated to this record.
  bool transaction_id_matches_record(InboundTransactionId id, const OpaqueRecordKey& record_key) const;
  APIResult<void> remove_transaction_by_id(InboundTransactionId id);
  APIResult<bool> remove_transaction_if_present(InboundTransactionId id);
  // Drops every transaction whose expiration is not after `now`.
  void drop_expired_transactions(Timestamp now, const std::string& log_key);
  InboundTransactionList* record_transactions_get(const OpaqueRecordKey& record_key);
  const InboundTransactionList* record_transactions_get(const OpaqueRecordKey& record_key) const;

  // Stages (or replaces) a subkey's value of a listed transaction, keeping the staged total.
  void stage_value(InboundTransaction& t, ValueSubkey subkey, SharedSignedValueData value);
  void unstage_value(InboundTransaction& t, ValueSubkey subkey);

  // What the store-wide caps count: every open transaction, those of one asking node, and the
  // stored size of every staged value.
  std::size_t open_transaction_count() const { return transaction_ids_.size(); }
  std::uint32_t sender_transaction_count(const NodeId& sender) const;
  std::uint32_t sender_block_transaction_count(const std::string& block) const;
  std::uint64_t staged_bytes() const { return staged_bytes_; }

  // The transaction to give up so that a begin from `block` (when known) and `sender` may open:
  // among the open transactions not yet ended — of every block when `within_block` is false, of
  // `block` alone when it is true — the oldest of the group (address block, or asking node within
  // the block) that holds the most, when it holds at least two more than the beginner's group.
  // None when no group is that much heavier. A block that holds every place (or a block's node
  // that holds the block's) makes room for a lighter one; groups of equal weight keep theirs.
  std::optional<InboundTransactionId> share_victim(const std::optional<std::string>& block,
                                                   const std::optional<NodeId>& sender, bool within_block) const;

  std::string debug_string(bool alternate = false) const;

 private:
  // The counters' share of a transaction leaving its list.
  void forget_counted(const InboundTransaction& t);

  std::unordered_map<OpaqueRecordKey, InboundTransactionList, RecordKeyHash> record_transactions_;
  InboundIdAllocator transaction_ids_;
  // Bounded by the per-node cap on open transactions, so an ordered map is enough.
  std::map<NodeId, std::uint32_t> sender_counts_;
  std::map<std::string, std::uint32_t, std::less<>> sender_block_counts_;
  std::uint64_t staged_bytes_ = 0;
  std::uint64_t opened_ = 0;
};

}  // namespace brisel
