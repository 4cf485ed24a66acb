#pragma once
// RecordIndex: a record store's in-memory view of its two tables. It holds every record of the
// store in an LRU cache, recently used subkey values in a second LRU cache bounded by count and
// memory, two size counters, and the log of changes not yet written. Every operation runs under
// the store's mutex and never waits; table reads and writes travel out of the index as load and
// commit actions and come back to it when done.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/storage_manager/record_store/inspect_result.hpp"
#include "brisel-core/src/storage_manager/record_store/limited_size.hpp"
#include "brisel-core/src/storage_manager/record_store/record.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store_limits.hpp"
#include "brisel-core/src/storage_manager/record_store/record_table_keys.hpp"
#include "brisel-core/src/table_store/table_db.hpp"
#include "brisel-tools/src/lru_cache.hpp"

namespace brisel {

// The fixed part of a store that its index reads: name ("local" or "remote"), limits, tables.
struct RecordStoreSettings {
  std::string name;
  RecordStoreLimits limits;
  TableDB record_table;
  TableDB subkey_table;
  std::string log_key;
};

// ---- the uncommitted change log ----

template <class D>
struct RecordChangeCreate {
  Record<D> new_record;
  std::uint64_t new_record_size = 0;
};
template <class D>
struct RecordChangeUpdate {
  Record<D> new_record;
  std::uint64_t new_record_size = 0;
  Record<D> old_record;
  std::uint64_t old_record_size = 0;
};
template <class D>
struct RecordChangeDelete {
  Record<D> old_record;
  std::uint64_t old_record_size = 0;
  bool is_lru = false;
};
template <class D>
using UncommittedRecordChange = std::variant<RecordChangeCreate<D>, RecordChangeUpdate<D>, RecordChangeDelete<D>>;

struct SubkeyChangeCreate {
  SharedRecordData new_data;
};
struct SubkeyChangeUpdate {
  SharedRecordData new_data;
  std::optional<SharedRecordData> opt_old_data;
};
struct SubkeyChangeDelete {
  std::optional<SharedRecordData> opt_old_data;
  bool is_lru = false;
};
using UncommittedSubkeyChange = std::variant<SubkeyChangeCreate, SubkeyChangeUpdate, SubkeyChangeDelete>;

template <class D>
using RecordChangeMap = std::map<RecordTableKey, UncommittedRecordChange<D>>;
using SubkeyChangeMap = std::map<SubkeyTableKey, UncommittedSubkeyChange>;

// One batch of logged changes on its way to the tables. Subkey rows are committed before record
// rows, so a record row never names a value that is not written.
template <class D>
class CommitAction {
 public:
  CommitAction(std::string log_key, TableDBTransaction rt, TableDBTransaction st,
               std::shared_ptr<const RecordChangeMap<D>> records, std::shared_ptr<const SubkeyChangeMap> subkeys);
  ~CommitAction();
  CommitAction(const CommitAction&) = delete;
  CommitAction& operator=(const CommitAction&) = delete;

  // Writes the batch and commits both transactions; a failure leaves the unconsumed ones here.
  boost::asio::awaitable<APIResult<void>> commit();

  std::optional<TableDBTransaction> rt_xact;
  std::optional<TableDBTransaction> st_xact;
  std::shared_ptr<const RecordChangeMap<D>> uncommitted_record_changes;
  std::shared_ptr<const SubkeyChangeMap> uncommitted_subkey_changes;
  bool finished = false;
  bool committed = false;

  std::string debug_string(bool alternate = false) const;

 private:
  std::string log_key_;
};

// A subkey read outside the store's mutex: filled from memory when the index holds the value,
// otherwise loaded from the subkey table; handed back to the index afterwards.
class LoadAction {
 public:
  LoadAction(std::string log_key, SubkeyTableKey key, TableDB subkey_table, std::optional<SharedRecordData> value);
  ~LoadAction();
  LoadAction(const LoadAction&) = delete;
  LoadAction& operator=(const LoadAction&) = delete;

  boost::asio::awaitable<APIResult<std::optional<SharedRecordData>>> load();

  SubkeyTableKey key;
  TableDB subkey_table;
  std::optional<SharedRecordData> value;
  bool release_only = false;
  bool finished = false;

  // "BRS0:<key>:<subkey>"
  std::string to_string() const { return key.to_string(); }

 private:
  std::string log_key_;
};

struct SubkeyLookupNoRecord {};
struct SubkeyLookupNoSubkey {
  std::shared_ptr<const SignedValueDescriptor> descriptor;
};
struct SubkeyLookupFound {
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  std::unique_ptr<LoadAction> load_action;
};
using SubkeyLookup = std::variant<SubkeyLookupNoRecord, SubkeyLookupNoSubkey, SubkeyLookupFound>;

// How a write tells the inbound watches of its record.
enum class InboundWatchUpdateMode : std::uint8_t { NoUpdate, UpdateAll, ExcludeTarget };

// Called for every written subkey with the caller's update instruction (the store's watches).
using SubkeyChangedMarker = std::function<void(const OpaqueRecordKey&, ValueSubkey)>;

// A record's storage size: its JSON length, twice its key's table form, 14, and one and a half
// times its stored values.
template <class D>
APIResult<std::uint64_t> record_storage_size(const RecordTableKey& key, const Record<D>& record);
// The bytes a subkey cache entry counts for.
std::uint64_t subkey_cache_entry_size(const SubkeyTableKey& key, const RecordData& data);

template <class D>
class RecordIndex {
 public:
  using RecordT = Record<D>;
  using CommitActionT = CommitAction<D>;

  // Builds the index and loads the store's record table into it.
  static boost::asio::awaitable<APIResult<std::unique_ptr<RecordIndex>>> open(
      std::shared_ptr<const RecordStoreSettings> settings);

  const std::string& name() const { return settings_->name; }
  const RecordStoreSettings& settings() const { return *settings_; }

  // ---- record creation, subkey writes, load completion ----
  APIResult<std::unique_ptr<CommitActionT>> create_new_record(RecordTableKey key, RecordT record);
  APIResult<std::unique_ptr<CommitActionT>> set_subkey(const RecordTableKey& key, ValueSubkey subkey,
                                                       SharedRecordData value, const SubkeyChangedMarker& mark,
                                                       bool defer_commit);
  using SubkeyWrites = std::vector<std::pair<ValueSubkey, SharedRecordData>>;
  APIResult<std::unique_ptr<CommitActionT>> set_subkeys(std::vector<std::pair<RecordTableKey, SubkeyWrites>> records,
                                                        const SubkeyChangedMarker& mark, bool defer_commit);
  APIResult<std::unique_ptr<CommitActionT>> set_subkeys_single_record(const RecordTableKey& key, SubkeyWrites values,
                                                                      const SubkeyChangedMarker& mark,
                                                                      bool defer_commit);
  void finish_load_action(std::unique_ptr<LoadAction> action);

  // ---- reads ----
  APIResult<SubkeyLookup> lookup_subkey(const RecordTableKey& key, ValueSubkey subkey);
  // Without touching the order.
  bool contains_record(const RecordTableKey& key) const { return record_cache_.contains(key); }
  // subkey_count - 1 and the stored subkeys, through the in-place update (the record is touched).
  APIResult<std::optional<std::pair<ValueSubkey, ValueSubkeyRangeSet>>> snapshot_lookup(const RecordTableKey& key);
  // The sequence numbers of the requested subkeys that the schema has (at most 1024), through the
  // in-place update; nothing when the record is not held.
  APIResult<std::optional<InspectResult>> inspect_record(const RecordTableKey& key, const ValueSubkeyRangeSet& subkeys);

  // ---- in-place update: touch, let `f` read or change a working copy, account and log it ----
  template <class F>
  APIResult<std::optional<std::invoke_result_t<F, RecordT&>>> modify_cached_record(const RecordTableKey& key, F&& f);
  APIResult<bool> update_cached_record(const RecordTableKey& key, const std::function<void(RecordT&)>& f);

  // ---- commit and rollback ----
  std::unique_ptr<CommitActionT> prepare_commit_action();
  void finish_commit_action(std::unique_ptr<CommitActionT> action);
  bool commit_pending() const { return pending_record_changes_ != nullptr; }

  // ---- introspection for the store's printable form and tests ----
  std::size_t record_count() const { return record_cache_.size(); }
  std::size_t subkey_cache_count() const { return subkey_cache_.size(); }
  std::uint64_t total_storage_space() const;
  // The counter itself, for the tests that hold it.
  const LimitedSize& total_storage_space_counter() const { return total_storage_space_; }
  std::uint64_t subkey_cache_total_size() const;
  const RecordChangeMap<D>& uncommitted_record_changes() const { return uncommitted_record_changes_; }
  const SubkeyChangeMap& uncommitted_subkey_changes() const { return uncommitted_subkey_changes_; }
  // Least recently used first.
  std::vector<RecordTableKey> record_keys_lru_order() const;
  const RecordT* peek_record(const RecordTableKey& key) const { return record_cache_.peek(key); }
  const SharedRecordData* peek_subkey(const SubkeyTableKey& key) const { return subkey_cache_.peek(key); }
  std::string debug_string(bool alternate = false) const;

  // ---- pieces that the other operations share (public for the tests of each rule) ----
  // In the remote store, `creator` is the creator of the record that needs the room (`is_new`: a
  // record not yet held): the records that go are chosen by their creators' shares, not by age alone.
  APIResult<void> make_room_for_record(std::uint64_t new_record_size, std::optional<std::uint64_t> opt_old_record_size,
                                       const std::vector<RecordTableKey>& skip = {},
                                       const RecordCreator* creator = nullptr, bool is_new = false);
  std::optional<SharedRecordData> cache_subkey(const SubkeyTableKey& key, SharedRecordData data);
  std::optional<SharedRecordData> uncache_subkey(const SubkeyTableKey& key);
  APIResult<void> check_record_data_size(const RecordData& data) const;
  void add_uncommitted_record_create(const RecordTableKey& key, RecordT new_record, std::uint64_t new_size);
  void add_uncommitted_record_update(const RecordTableKey& key, RecordT new_record, std::uint64_t new_size,
                                     RecordT old_record, std::uint64_t old_size);
  void add_uncommitted_subkey_create(const SubkeyTableKey& key, SharedRecordData new_data);
  void add_uncommitted_subkey_update(const SubkeyTableKey& key, SharedRecordData new_data,
                                     std::optional<SharedRecordData> opt_old_data);
  void add_uncommitted_record_delete(const RecordTableKey& key, RecordT old_record, std::uint64_t old_size,
                                     bool is_lru);
  void add_uncommitted_subkey_delete(const SubkeyTableKey& key, std::optional<SharedRecordData> opt_old_data,
                                     bool is_lru);
  APIResult<void> purge_record_and_subkeys(const RecordTableKey& key, RecordT record, bool is_lru);

 private:
  RecordIndex(std::shared_ptr<const RecordStoreSettings> settings, LimitedSize subkey_total, LimitedSize storage_total);
  boost::asio::awaitable<APIResult<void>> load();

  void add_record_change(const RecordTableKey& key, UncommittedRecordChange<D> change, RecordChangeMap<D>& map);
  void add_subkey_change(const SubkeyTableKey& key, UncommittedSubkeyChange change, SubkeyChangeMap& map);

  LimitedSizeGuard modify_total_storage_space();
  APIResult<LimitedSizeGuard> add_record_space(LimitedSizeGuard guard, std::uint64_t amount);
  APIResult<LimitedSizeGuard> sub_record_space(LimitedSizeGuard guard, std::uint64_t amount);
  // Sets the counter to the sum of the cached records' sizes (after a failed accounting step).
  void recompute_total_storage_space(const std::string& cause);
  APIResult<LimitedSizeGuard> add_subkey_space(LimitedSizeGuard guard, std::uint64_t amount);
  APIResult<LimitedSizeGuard> sub_subkey_space(LimitedSizeGuard guard, std::uint64_t amount);
  // The ERROR line of a space fault ("RecordIndex(<name>): <what><error>") and the Internal error
  // the space operation returns.
  BriselAPIError space_fault(std::string_view what, const std::string& error) const;
  void purge_subkey_cache();
  // The next record to go from the remote store, none when every record is skipped or chosen.
  std::optional<RecordTableKey> next_remote_victim(const std::vector<RecordTableKey>& skip,
                                                   const std::vector<RecordTableKey>& chosen,
                                                   const RecordCreator* creator, bool is_new) const;
  APIResult<std::unique_ptr<CommitActionT>> write_subkeys(std::vector<std::pair<RecordTableKey, SubkeyWrites>> records,
                                                          const SubkeyChangedMarker& mark, bool defer_commit);

  void rollback_record_changes(RecordChangeMap<D> changes);
  void rollback_subkey_changes(SubkeyChangeMap changes);
  // Puts the frozen record changes that did not reach the table back under the current log.
  void merge_back_record_changes(const RecordChangeMap<D>& frozen);

  std::shared_ptr<const RecordStoreSettings> settings_;
  LruCache<RecordTableKey, RecordT, RecordKeyHash> record_cache_;
  LruCache<SubkeyTableKey, SharedRecordData, RecordKeyHash> subkey_cache_;
  RecordChangeMap<D> uncommitted_record_changes_;
  SubkeyChangeMap uncommitted_subkey_changes_;
  std::shared_ptr<const RecordChangeMap<D>> pending_record_changes_;
  std::shared_ptr<const SubkeyChangeMap> pending_subkey_changes_;
  LimitedSize subkey_cache_total_size_;
  LimitedSize total_storage_space_;
};

// Printable forms; key pairs show their public key only.
template <class D>
std::string debug_form(const UncommittedRecordChange<D>& change, bool alternate = false);
std::string debug_form(const UncommittedSubkeyChange& change, bool alternate = false);
std::string debug_form(const RecordData& data, bool alternate = false);

extern template class RecordIndex<LocalRecordDetail>;
extern template class RecordIndex<RemoteRecordDetail>;
extern template class CommitAction<LocalRecordDetail>;
extern template class CommitAction<RemoteRecordDetail>;

}  // namespace brisel

#include "brisel-core/src/storage_manager/record_store/record_index_modify.hpp"
