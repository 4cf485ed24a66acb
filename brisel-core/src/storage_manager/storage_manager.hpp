#pragma once
// The storage manager: the node component that holds DHT records. Start-up opens its metadata
// table and its two record stores (records this node created or opened, and records it keeps for
// other nodes) and loads what the last run saved; while started it follows the node's online
// state, runs its nine tick tasks on the attachment manager's ticks and admits DHT transfers;
// shutdown stops the tasks, flushes both stores and saves the metadata.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/events/network_events.hpp"
#include "brisel-core/src/events/tick_event.hpp"
#include "brisel-core/src/routing_table/routing_table_attachment_api.hpp"
#include "brisel-core/src/storage_manager/offline_subkey_writes.hpp"
#include "brisel-core/src/storage_manager/outbound_transaction_manager/outbound_transaction_manager.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store_transactions.hpp"
#include "brisel-core/src/storage_manager/outbound_watch_manager/outbound_watch_manager.hpp"
#include "brisel-core/src/storage_manager/storage_manager_api.hpp"
#include "brisel-core/src/storage_manager/storage_manager_rpc_api.hpp"
#include "brisel-core/src/storage_manager/types/record_report.hpp"
#include "brisel-core/src/storage_manager/value_operations.hpp"
#include "brisel-core/src/table_store/table_db.hpp"
#include "brisel-tools/src/async_locks/async_weighted_semaphore.hpp"
#include "brisel-tools/src/deferred_stream_processor.hpp"
#include "brisel-tools/src/event_bus.hpp"
#include "brisel-tools/src/startup_lock.hpp"
#include "brisel-tools/src/tick_task.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel {

struct KeepaliveProcessorHooks;

class StorageManager;

// What a record's begin fanout hands back: the transaction book's result and the fanout's outcome
// (for the record's node list).
struct OutboundTransactBeginOutcome {
  OutboundTransactBeginResult result;
  ValueFanoutResult fanout;
};

// The record locks of all records of a transaction step, held until the last reference goes.
using TransactionRecordsLock = std::shared_ptr<std::vector<RecordLockTable::Guard>>;

// What a background begin brings: the peeks it holds on the records (released once the begin
// holds its own locks) and each record's stored operation signer.
struct BackgroundBeginParams {
  std::vector<RecordLockTable::PeekGuard> peek_guards;
  std::map<OpaqueRecordKey, KeyPair> operation_signers;
};

// One record's values to store after a commit, with the key pair that signed them.
struct RecordCommitResult {
  OpaqueRecordKey record_key;
  KeyPair signer;
  std::vector<std::pair<ValueSubkey, SharedSignedValueData>> values;
};

// The completion signal behind an active background token of a transaction.
struct TxnBackgroundSignal {
  WaitableValue<bool> done;
};

// Waits until every background operation behind the tokens has ended.
boost::asio::awaitable<void> transaction_cleanup(std::vector<BackgroundToken> tokens);

// What a rehydration knows of a record: the local record's inspected subkeys with one optional
// sequence number each (ascending), and, when the network was asked, its sequence numbers for the
// same subkeys and how many nodes agreed on each.
struct RehydrationInspection {
  ValueSubkeyRangeSet local_subkeys;
  std::vector<std::optional<ValueSeqNum>> local_seqs;
};
struct RehydrationNetworkInspection {
  std::vector<std::optional<ValueSeqNum>> seqs;
  std::vector<std::size_t> consensus_node_counts;
};
struct RehydrationReport {
  OpaqueRecordKey record_key;
  ValueSubkeyRangeSet subkeys;
  std::uint64_t consensus_count = 0;
  ValueSubkeyRangeSet rehydrated;
};

// The routines of the tick tasks that other parts of the node bring (the outbound watch and
// transaction checks, the offline-write pushes, record rehydration) and the watch inspection the
// tick asks for. The offline writes and the rehydration runs are the storage tasks' own
// (tasks/offline_subkey_writes, tasks/rehydrate_records); a test may replace any of them.
class StorageTaskRoutines {
 public:
  virtual ~StorageTaskRoutines() = default;
  virtual boost::asio::awaitable<APIResult<void>> check_outbound_watches(StorageManager& manager, StopToken stop);
  virtual boost::asio::awaitable<APIResult<void>> check_outbound_transactions(StorageManager& manager, StopToken stop);
  // Pushes pending offline writes; the storage manager tidies the table after it.
  virtual boost::asio::awaitable<void> push_offline_subkey_writes(StorageManager& manager, StopToken stop);
  // Rehydrates the requests taken out of the table; what failed is added back by the routine.
  virtual boost::asio::awaitable<void> rehydrate_records(StorageManager& manager,
                                                         std::vector<std::pair<OpaqueRecordKey, RehydrationRequest>> requests,
                                                         StopToken stop);
  // Marks every outbound watch for inspection.
  virtual void change_inspect_all_watches(StorageManager& manager);
  // The change inspections the outbound watch check starts in the background: plain, or inside a
  // background transaction over the record's transaction membership (change_inspection.hpp).
  virtual boost::asio::awaitable<void> inspect_record_changes(StorageManager& manager, RecordKey key,
                                                                  ValueSubkeyRangeSet subkeys);
  virtual boost::asio::awaitable<void> inspect_record_changes_in_background_transaction(StorageManager& manager, RecordKey key,
                                                                                ValueSubkeyRangeSet subkeys,
                                                                                TransactionMembership membership);
  // Checks one record on the network and writes back what it lacks; TryAgain when the request may
  // succeed later.
  virtual boost::asio::awaitable<APIResult<RehydrationReport>> rehydrate_record(StorageManager& manager,
                                                                               OpaqueRecordKey key,
                                                                               ValueSubkeyRangeSet subkeys,
                                                                               std::uint64_t consensus_count,
                                                                               StopToken stop);
};

// The subkeys with a local value that the network lacks, holds older, or holds on fewer nodes
// than the consensus count; without a network inspection every subkey with a local value.
ValueSubkeyRangeSet select_subkeys_to_rehydrate(const RehydrationInspection& local,
                                                const std::optional<RehydrationNetworkInspection>& network,
                                                std::uint64_t consensus_count);

struct StorageManagerOptions {
  // The monotonic clock of the tick tasks and the long-pause gate (steady clock when empty).
  MonotonicClock clock;
  // Hardware threads for the remote store's commit concurrency (the host's when 0).
  unsigned hardware_threads = 0;
  std::shared_ptr<StorageTaskRoutines> routines;
  // This node's BRS0 node id, if it has one (a record may not list it as a schema member).
  std::function<std::optional<NodeId>()> own_node_id;
  // The DHT and RPC tuning (the built-in tuning when empty).
  std::optional<BriselConfigInternal> tuning;
  // The routing table's node of an id (null when it holds none), for the transaction book's
  // node transactions; without it no node transaction survives a restart.
  std::function<Result<RPCNodeRefPtr, std::string>(const NodeId&)> lookup_node_ref;
  // Makes the keepalive processor of outbound transactions at start-up (none when empty).
  std::function<OutboundTransactionKeepaliveProcessorPtr()> keepalive_processor;
  // Whether the route store still knows a private route that watched nodes send value changes to
  // (every route counts as known when empty).
  std::function<bool(const RouteId&)> route_known;
  // The network inspection that opening a record not held here runs (subkey 0, the get counts);
  // the storage manager's own inspect fanout when empty.
  std::function<boost::asio::awaitable<APIResult<OutboundInspectValueOutcome>>(OpaqueRecordKey, SafetySelection)>
      open_inspection;
  // The set-value fanout of writes and offline pushes (the storage manager's own when empty).
  std::function<boost::asio::awaitable<APIResult<OutboundSetValueOutcome>>(OutboundSetValueRequest)> set_value_fanout;
  // Sends the ValueChanged statements of the value-change task (none: every send fails).
  std::shared_ptr<ValueChangedStatementSender> value_changed_sender;
  // The caps on what other nodes' transactions hold in the remote store (the defaults when empty).
  std::optional<InboundTransactionCaps> inbound_transaction_caps;
  // The network inspection of a rehydration check (record, stored subkeys, safety selection); the
  // storage manager's own inspect fanout with the set parameters when empty.
  std::function<boost::asio::awaitable<APIResult<OutboundInspectValueOutcome>>(OpaqueRecordKey, ValueSubkeyRangeSet,
                                                                               SafetySelection)>
      rehydration_inspection;
  // Fails the start-up's metadata load with this error when it gives one (none when empty): the
  // failed start-up's tests.
  std::function<std::optional<BriselAPIError>()> metadata_load_fault;
};

// The result of transfer admission: one operation permit and the transfer permits asked for.
// Dropping it returns them all.
struct TransferPermits {
  AsyncWeightedSemaphoreGuard operation;
  std::optional<AsyncWeightedSemaphoreGuard> send;
  std::optional<AsyncWeightedSemaphoreGuard> receive;
};

// The descriptor cache: which nodes hold a record's descriptor, least recently used first.
class DescriptorCache {
 public:
  explicit DescriptorCache(std::size_t capacity) : capacity_(capacity) {}
  // Makes the key the most recently used, evicting the least recently used over capacity.
  void put(const DescriptorCacheKey& key);
  bool contains(const DescriptorCacheKey& key) const;
  void clear();
  std::size_t size() const { return order_.size(); }
  // Least to most recently used.
  std::vector<DescriptorCacheKey> keys() const { return {order_.begin(), order_.end()}; }

 private:
  using MapKey = std::pair<OpaqueRecordKey, NodeId>;
  std::size_t capacity_;
  std::list<DescriptorCacheKey> order_;
  std::map<MapKey, std::list<DescriptorCacheKey>::iterator> index_;
};

inline constexpr std::size_t kDescriptorCacheCapacity = 2560;

// A record opened on this node: who writes to it and how its traffic travels. The writer's secret
// key never reaches a log line or a printable form.
struct OpenedRecord {
  std::optional<KeyPair> writer;
  SafetySelection safety_selection;
  std::optional<BareSharedSecret> encryption_key;
};
// "OpenedRecord { writer: Some(KeyPair(<public key>)), safety_selection, encryption_key:
// Some(BareSharedSecret) }": secrets by name alone.
std::string debug_form(const OpenedRecord& record, bool alternate = false);

class StorageManager final : public BriselComponent, public StorageManagerAPI, public StorageManagerRPCAPI,
                             public ValueChangeSender {
 public:
  explicit StorageManager(const BriselComponentRegistry& registry, StorageManagerOptions options = {});
  ~StorageManager() override;

  std::string_view name() const override { return "StorageManager"; }
  std::vector<LogFacility> log_facilities() const override;
  boost::asio::awaitable<ComponentResult> init() override;
  boost::asio::awaitable<ComponentResult> post_init() override;
  boost::asio::awaitable<void> pre_terminate() override;
  boost::asio::awaitable<void> terminate() override;
  std::string debug_string() const override;

  // Start-up and shutdown (the component's init and terminate).
  boost::asio::awaitable<APIResult<void>> startup();
  boost::asio::awaitable<void> shutdown();
  boost::asio::awaitable<APIResult<void>> load_metadata();
  boost::asio::awaitable<APIResult<void>> save_metadata();

  // Events and the tick.
  void on_routing_domain_ready(const RoutingDomainReadyEvent& event);
  boost::asio::awaitable<void> on_tick_event(const TickEvent& event);
  boost::asio::awaitable<APIResult<void>> tick(std::optional<TimestampDuration> elapsed);
  void raise_storage_limits(const NetworkManagerStatsChangeEvent& event);
  boost::asio::awaitable<TransferPermits> acquire_transfer_permits(std::optional<std::uint64_t> send_bytes,
                                                                   std::optional<std::uint64_t> receive_bytes);
  bool is_online() const { return is_online_.load(); }
  std::uint64_t send_transfer_capacity() const { return send_semaphore_->capacity(); }
  std::uint64_t receive_transfer_capacity() const { return receive_semaphore_->capacity(); }

  // Offline subkey writes and rehydration requests.
  void add_offline_subkey_write(const OpaqueRecordKey& key, ValueSubkey subkey, const SafetySelection& safety);
  void remove_offline_subkey(const OpaqueRecordKey& key, ValueSubkey subkey);
  // A write of the subkey reached enough nodes: its pending offline write goes, and so does a push
  // already taken by the offline-write task (which then sends nothing).
  void drop_offline_subkey(const OpaqueRecordKey& key, ValueSubkey subkey);
  // The offline-write task's push of the subkey still stands (not dropped since it was taken).
  bool offline_subkey_in_flight(const OpaqueRecordKey& key, ValueSubkey subkey);
  bool has_offline_subkey_writes();
  OfflineSubkeyWriteTable offline_subkey_writes();
  // The offline-write task's steps on the table (tasks/offline_subkey_writes.cpp).
  std::optional<OfflineWorkItem> next_offline_work_item();
  void finish_offline_subkey_writes(const OpaqueRecordKey& key, const ValueSubkeyRangeSet& written,
                                    const ValueSubkeyRangeSet& still_offline);
  // Whether a set that ended with this result reached too few nodes (the subkey stays offline).
  bool check_fanout_set_offline(const OpaqueRecordKey& key, ValueSubkey subkey, const ValueFanoutResult& result);
  // One subkey's set-value fanout over the record's node list, ended by `stop` as cancelled (the
  // scripted one of the options when given).
  boost::asio::awaitable<APIResult<OutboundSetValueOutcome>> offline_set_value_fanout(
      OpaqueRecordKey key, ValueSubkey subkey, SafetySelection safety, std::shared_ptr<const SignedValueData> value,
      std::shared_ptr<const SignedValueDescriptor> descriptor, StopToken stop);
  // The outbound transaction check (tasks/check_outbound_transactions.cpp): expired transactions
  // whose records are free now are dropped and cleaned up in the background.
  void check_outbound_transactions_now(Timestamp now);
  // A value stored into the local record store, taken out of the record's pending offline writes;
  // the local record's watchers are not told.
  boost::asio::awaitable<APIResult<void>> store_local_subkey(const OpaqueRecordKey& key, ValueSubkey subkey,
                                                             std::shared_ptr<const SignedValueData> value);
  // The write path while the DHT is out of reach: stored locally and queued as an offline write;
  // TryAgain "offline, try again later" unless the caller allows offline writes.
  boost::asio::awaitable<APIResult<void>> write_subkey_offline(const OpaqueRecordKey& key, ValueSubkey subkey,
                                                               std::shared_ptr<const SignedValueData> value,
                                                               const SafetySelection& safety, bool allow_offline);
  void add_rehydration_request(const OpaqueRecordKey& key, const ValueSubkeyRangeSet& subkeys,
                               std::uint64_t consensus_count);
  bool has_rehydration_requests();
  // Schedules every subkey with a local value as an offline write.
  RehydrationReport rehydrate_all_subkeys(const OpaqueRecordKey& key, const ValueSubkeyRangeSet& subkeys,
                                          std::uint64_t consensus_count, const SafetySelection& safety,
                                          const RehydrationInspection& local);
  // Schedules the subkeys the network lacks, holds older or on too few nodes as offline writes,
  // then records the network's view into the local record through `record_network_view` (the
  // caller's fanout results and consensus width; false when the local record is gone). Its error
  // is the result; the writes stay scheduled.
  using RecordNetworkView = std::function<boost::asio::awaitable<APIResult<bool>>()>;
  boost::asio::awaitable<APIResult<RehydrationReport>> rehydrate_subkeys(
      OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, std::uint64_t consensus_count, SafetySelection safety,
      RehydrationInspection local, RehydrationNetworkInspection network, RecordNetworkView record_network_view);
  // Foreground DHT work (and an open foreground transaction) holds background work back for 5 s
  // of the steady clock.
  void note_foreground_activity();
  // One rehydration request of a record (rehydration_check.cpp): the locally stored subkeys that
  // the network lacks, holds older or holds on fewer than `consensus_count` nodes are queued as
  // offline writes. TryAgain while the record is in a transaction or the node is offline.
  boost::asio::awaitable<APIResult<RehydrationReport>> check_record_rehydration(OpaqueRecordKey key,
                                                                                ValueSubkeyRangeSet subkeys,
                                                                                std::uint64_t consensus_count,
                                                                                StopToken stop);
  bool background_activity_allowed();
  RehydrationRequests rehydration_requests();
  std::vector<DescriptorCacheKey> descriptor_cache_keys();
  void put_descriptor_cache_key(const DescriptorCacheKey& key);

  // A value change of a watched record reaches the application after the lock is released.
  template <class Guard>
  void report_value_change(Guard guard, const RecordKey& key, ValueSubkeyRangeSet subkeys, std::uint32_t count,
                           std::optional<ValueData> value) {
    const bool same = guard.record() == key.opaque_record_key();
    const OpaqueRecordKey held = guard.record();
    { Guard released(std::move(guard)); }
    deliver_value_change(same, held, key, std::move(subkeys), count, std::move(value));
  }

  // RecordStoreHandleSource
  std::optional<LocalRecordStore> local_record_store() override;
  std::optional<RemoteRecordStore> remote_record_store() override;
  // ValueChangeSender
  boost::asio::awaitable<void> send_value_change(ValueChangedInfo info) override;
  // The same with its outcome (tasks/send_value_changes.cpp): TryAgain "network is not available"
  // while offline; a network outcome without a value is logged and counts as sent.
  boost::asio::awaitable<APIResult<void>> try_send_value_change(ValueChangedInfo info);

  // StorageManagerRPCAPI
  RecordLockTable& record_lock_table() override { return record_lock_table_; }
  boost::asio::awaitable<APIResult<NetworkResult<void>>> inbound_value_changed(
      OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, std::uint32_t count,
      std::shared_ptr<const SignedValueData> value, NodeId inbound_node_id, std::uint64_t watch_id) override;
  boost::asio::awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>> inbound_transact_begin(
      OpaqueRecordKey key, std::optional<SignedValueDescriptor> descriptor, bool want_descriptor,
      MemberId signer) override;
  boost::asio::awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>> inbound_transact_begin_from(
      OpaqueRecordKey key, std::optional<SignedValueDescriptor> descriptor, bool want_descriptor, MemberId signer,
      NodeId sender, std::optional<std::string> sender_block, std::optional<Timestamp> answer_by) override;
  boost::asio::awaitable<Result<NetworkResult<InboundTransactCommandResult>, InboundTransactCommandError>>
  inbound_transact_command(OpaqueRecordKey key, std::uint64_t transaction_id, TransactCommandKind command,
                           std::optional<ValueSubkey> subkey,
                           std::optional<std::vector<std::optional<ValueSeqNum>>> seqs,
                           std::shared_ptr<const SignedValueData> value) override;

  // StorageManagerAPI
  boost::asio::awaitable<APIResult<RecordKey>> get_record_key(const DHTSchema& schema, const PublicKey& owner_key,
                                                              const std::optional<SharedSecret>& encryption_key) override;
  APIResult<MemberId> generate_member_id(const PublicKey& writer_key) override;
  APIResult<void> validate_record_key(const RecordKey& key) override;
  boost::asio::awaitable<APIResult<DHTRecordDescriptor>> create_record(
      CryptoKind kind, DHTSchema schema, std::optional<KeyPair> owner, SafetySelection safety_selection,
      std::optional<SharedSecret> encryption_key) override;
  boost::asio::awaitable<APIResult<DHTRecordDescriptor>> open_record(RecordKey key, std::optional<KeyPair> default_writer,
                                                                     SafetySelection safety_selection) override;
  boost::asio::awaitable<APIResult<std::optional<ValueData>>> get_value(RecordKey key, ValueSubkey subkey,
                                                                        bool force_refresh) override;
  boost::asio::awaitable<APIResult<std::optional<ValueData>>> set_value(
      RecordKey key, ValueSubkey subkey, Bytes data, std::optional<SetDHTValueOptions> options) override;
  boost::asio::awaitable<APIResult<void>> close_record(RecordKey key) override;

  // Value operations beside get_value and set_value (get_value.cpp, set_value.cpp, inspect_record.cpp).
  boost::asio::awaitable<APIResult<RecordReport>> inspect_record(RecordKey key, ValueSubkeyRangeSet subkeys,
                                                                 InspectScope scope);
  // The network's sequence numbers of subkeys of a record (opening a record, a transaction's commit).
  boost::asio::awaitable<APIResult<OutboundInspectValueOutcome>> outbound_inspect_value(
      OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, SafetySelection safety_selection, ValueSeqInspection local,
      bool use_set_parameters);
  // The node ids the local record's node list holds (empty when the record is not held).
  APIResult<std::vector<NodeId>> get_value_nodes(const OpaqueRecordKey& key);
  // Records a fanout's value nodes in the local record's node list; false when it is not held.
  APIResult<bool> record_fanout_nodes(const OpaqueRecordKey& key, const ValueSubkeyRangeSet& subkeys,
                                      const ValueFanoutResult& result, bool is_set);

  // ---- Outbound watches (watch_value.cpp) ----
  // Runs `f` on the outbound watch book with the inner mutex held; `f` must not wait.
  template <class F>
  auto with_outbound_watches(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(inner_.outbound_watch_manager);
  }
  // What the application wants watched of a record (none: no more watching).
  void set_desired_watch(const RecordKey& key, std::optional<OutboundWatchParameters> desired);
  // The watch tick's first step: per-node states pruned by count, expiry and node liveness.
  void update_outbound_watch_per_node_states(Timestamp cur_ts);
  // The decisions' context (log key, route check).
  OutboundWatchDecisionContext watch_decision_context() const;
  // Under the inner mutex: clears the desired parameters of a watch that ran out (its end passed,
  // or no notification left), then names the one operation the watch needs now.
  enum class WatchAction : std::uint8_t { None, RemoveDead, Cancel, Renew, Reconcile };
  WatchAction next_outbound_watch_action(const OpaqueRecordKey& key, Timestamp cur_ts);
  // The four operations, each given the record's Watch lock guard (released when it ends).
  boost::asio::awaitable<void> reconcile_outbound_watch(RecordLockTable::Guard watch_lock);
  boost::asio::awaitable<void> renew_outbound_watch(RecordLockTable::Guard watch_lock);
  boost::asio::awaitable<void> cancel_outbound_watch(RecordLockTable::Guard watch_lock);
  boost::asio::awaitable<void> remove_dead_outbound_watch(RecordLockTable::Guard watch_lock);
  // Starts the action's operation on the background operation processor (the guard released at
  // once for None); false when the processor is not running.
  bool start_outbound_watch_action(WatchAction action, RecordLockTable::Guard watch_lock);
  // A change an inspection found: counted against the watch, noted as missed when no notification
  // came for 30 s, and handed to the application. `record_seq` remembers the value's sequence
  // number for the subkey (values not written to the local store).
  boost::asio::awaitable<void> change_inspect_report(RecordKey key, ValueSubkeyRangeSet subkeys,
                                                     std::optional<ValueData> value, ValueSubkey subkey,
                                                     bool record_seq);
  // Queues a change inspection of every established watch.
  void change_inspect_all_watches();
  // Queues work of the storage tasks on the background operation processor; false (and `op` never
  // runs) while the processor is not running.
  bool add_background_operation(boost::asio::awaitable<void> op) {
    return background_operation_processor_.add_future(std::move(op));
  }
  // The key pair that signs watches made without a watcher of their own.
  const KeyPair& anonymous_signing_key() const { return anonymous_signing_key_; }

  const std::shared_ptr<StartupLock>& startup_lock() const { return startup_lock_; }
  std::optional<OpenedRecord> opened_record(const OpaqueRecordKey& key);

  // What the inbound transaction steps of the remote store use of this node (transaction_inbound.cpp).
  InboundTransactionContext inbound_transaction_context();
  // One command to every node transaction of a record, in waves (transaction_commands.cpp); the
  // record must be held locally (its descriptor checks the answers).
  boost::asio::awaitable<APIResult<OutboundTransactCommandResult>> outbound_transact_command(
      SharedTransactCommandParams params);

  // Runs `f` on the outbound transaction book with the inner mutex held; `f` must not wait.
  template <class F>
  auto with_outbound_transactions(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(inner_.outbound_transaction_manager);
  }

  // ---- outbound transactions (transaction.cpp, transaction_begin.cpp) ----
  // Begins a transaction over 1 to 32 open records: foreground (waits for the records, pre-empts
  // background transactions) without `background`, else background (never waits).
  boost::asio::awaitable<APIResult<OutboundTransactionHandle>> begin_transaction(
      std::vector<RecordKey> record_keys, std::optional<KeyPair> default_writer,
      std::optional<BackgroundBeginParams> background);
  // One record's begin fanout over the nodes closest to it.
  boost::asio::awaitable<APIResult<OutboundTransactBeginOutcome>> outbound_transact_begin(
      std::shared_ptr<const OutboundTransactBeginParams> params);
  // Writes one subkey within the transaction: nothing when it took, the network's newer value,
  // or TryAgain when too few nodes accepted.
  boost::asio::awaitable<APIResult<std::optional<SharedSignedValueData>>> transaction_set(
      OutboundTransactionHandle handle, RecordKey record_key, ValueSubkey subkey, SharedSignedValueData value);
  // Reads one subkey within the transaction (the nodes' value unless the snapshot's is newer).
  boost::asio::awaitable<APIResult<std::optional<ValueData>>> transaction_get(OutboundTransactionHandle handle,
                                                                             RecordKey record_key, ValueSubkey subkey);
  // End, commit and flush under the records' locks.
  boost::asio::awaitable<APIResult<void>> complete_transaction(OutboundTransactionHandle handle);
  // Rolls the transaction back at its nodes and removes it, under the records' locks.
  boost::asio::awaitable<APIResult<void>> rollback_transaction(OutboundTransactionHandle handle);
  // The steps, each with the records' locks held by the caller.
  boost::asio::awaitable<APIResult<void>> end_transaction_locked(OutboundTransactionHandle handle,
                                                                 TransactionRecordsLock records_lock);
  boost::asio::awaitable<APIResult<void>> commit_transaction_locked(OutboundTransactionHandle handle,
                                                                    TransactionRecordsLock records_lock);
  boost::asio::awaitable<void> flush_committed_transaction_locked(OutboundTransactionHandle handle,
                                                                  TransactionRecordsLock records_lock);
  // `await_nodes`: the nodes' answers are waited for rather than left to the background.
  boost::asio::awaitable<APIResult<void>> rollback_transaction_locked(OutboundTransactionHandle handle,
                                                                      bool await_nodes = false);
  boost::asio::awaitable<void> drop_transaction_and_cleanup(OutboundTransactionHandle handle);
  // Whether the descriptor cache holds the key; a hit becomes the most recently used.
  bool descriptor_cache_touch(const DescriptorCacheKey& key);
  // A background transaction over the records of a transaction membership (opened for the run
  // where they are not open), handed to `step`; rolled back unless the step finished it.
  using BackgroundTransactionStep = std::function<boost::asio::awaitable<APIResult<ValueSubkeyRangeSet>>(
      OutboundTransactionHandle, std::vector<RecordKey>)>;
  boost::asio::awaitable<APIResult<ValueSubkeyRangeSet>> run_background_transaction(TransactionMembership membership,
                                                                                   OpaqueRecordKey trigger,
                                                                                   BackgroundTransactionStep step);
  // Writes within the transaction the local values the network lacks, then completes it; the
  // trigger record's subkeys written. Nothing at all when the network holds anything newer.
  boost::asio::awaitable<APIResult<ValueSubkeyRangeSet>> rehydrate_transaction_set(OutboundTransactionHandle handle,
                                                                                  std::vector<RecordKey> members,
                                                                                  OpaqueRecordKey trigger,
                                                                                  std::uint64_t consensus_count,
                                                                                  StopToken stop);

  // After a step: the nodes out of step with the transaction's stage dropped and rolled back in
  // the background; a transaction with no stage at all is failed (rolled back and removed).
  APIResult<void> rollback_guard_locked(OutboundTransactionHandle handle, TransactionRecordsLock records_lock);
  // What the keepalive processor asks of this node: the keepalive question, the book's record of
  // an answer, whether the book still holds a node transaction; the raw clock, twice the RPC
  // time-out as the lifetime (transaction_keepalive.cpp).
  KeepaliveProcessorHooks keepalive_processor_hooks();

 private:
  std::uint32_t storage_rpc_timeout_ms() const;
  APIResult<void> register_background_operation_locked(OutboundTransactionHandle handle, boost::asio::awaitable<void> op);
  void queue_transaction_cleanup(std::vector<BackgroundToken> tokens);
  boost::asio::awaitable<std::vector<APIResult<OutboundTransactCommandResult>>> run_transact_commands(
      std::vector<SharedTransactCommandParams> params, std::string line);
  static boost::asio::awaitable<void> background_partial_rollback(WeakBriselComponentRegistry weak,
                                                                  OutboundTransactionHandle handle,
                                                                  std::vector<SharedTransactCommandParams> params);
  static boost::asio::awaitable<void> background_failure_rollback(WeakBriselComponentRegistry weak,
                                                                  std::vector<SharedTransactCommandParams> params,
                                                                  std::vector<BackgroundToken> cleanup,
                                                                  TransactionRecordsLock records_lock);
  APIResult<void> partial_drop_and_background_rollback_locked(OutboundTransactionHandle handle,
                                                              const std::set<LocalNodeTransactionId>& drop,
                                                              const std::set<LocalNodeTransactionId>& rollback);
  void rollback_guard_locked_failure(OutboundTransactionHandle handle, TransactionRecordsLock records_lock);
  APIResult<void> with_rollback_guard(OutboundTransactionHandle handle, TransactionRecordsLock records_lock,
                                      APIResult<void> body);
  boost::asio::awaitable<APIResult<void>> local_set_subkeys_multiple_records(
      const std::vector<RecordLockTable::Guard>& records_lock, const std::vector<RecordCommitResult>& commits);

  // The keepalive processor started at start-up when no other is given (transaction_keepalive.cpp).
  OutboundTransactionKeepaliveProcessorPtr make_keepalive_processor();
  boost::asio::awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>> inbound_transact_begin_checked(
      OpaqueRecordKey key, std::optional<SignedValueDescriptor> descriptor, bool want_descriptor, MemberId signer,
      std::optional<NodeId> sender, std::optional<std::string> sender_block, std::optional<Timestamp> answer_by);

  struct Inner {
    std::map<OpaqueRecordKey, OpenedRecord> opened_records;
    // The opened records a background run inserted for itself, by the run's number; an open or a
    // close by the application takes the entry over, so the run's teardown leaves it alone.
    std::map<OpaqueRecordKey, std::uint64_t> background_opened_records;
    std::uint64_t next_background_run = 0;
    std::optional<LocalRecordStore> local_record_store;
    std::optional<RemoteRecordStore> remote_record_store;
    std::optional<TableDB> metadata_db;
    OfflineSubkeyWriteTable offline_subkey_writes;
    RehydrationRequests rehydration_requests;
    OutboundWatchManager outbound_watch_manager;
    OutboundTransactionManager outbound_transaction_manager;
    std::optional<EventBusSubscription> routing_domain_ready_subscription;
    std::optional<EventBusSubscription> tick_subscription;
    std::optional<EventBusSubscription> stats_subscription;
  };
  using Task = TickTask<BriselAPIError>;

  void setup_tasks();
  // remove_offline_subkey under the caller's hold of the state mutex.
  void remove_offline_subkey_locked(const OpaqueRecordKey& key, ValueSubkey subkey);
  OutboundTransactionManager new_outbound_transaction_manager() const;
  boost::asio::awaitable<void> stop_task(Task& task, std::string_view stopping, std::string_view not_stopped);
  void deliver_value_change(bool same, const OpaqueRecordKey& held, const RecordKey& key, ValueSubkeyRangeSet subkeys,
                            std::uint32_t count, std::optional<ValueData> value);
  boost::asio::awaitable<void> offline_subkey_writes_routine(StopToken stop);
  // Opens a record the local store holds, under the caller's Open or Create lock.
  boost::asio::awaitable<APIResult<std::optional<DHTRecordDescriptor>>> open_existing_record_locked(
      const RecordLockTable::Guard& guard, const RecordKey& key, std::optional<KeyPair> writer,
      const SafetySelection& safety_selection);
  boost::asio::awaitable<void> rehydrate_records_routine(StopToken stop);

  // The record's opened encryption key: "record must be open to resolve opaque record key".
  APIResult<RecordKey> resolve_opaque_record_key(const OpaqueRecordKey& key);
  bool check_and_update_per_node_state(const RecordKey& key, std::uint32_t count, const NodeId& inbound_node_id,
                                       std::uint64_t watch_id);
  boost::asio::awaitable<APIResult<NetworkResult<void>>> report_watched_value_change(
      RecordLockTable::Guard guard, const RecordKey& key, ValueSubkeyRangeSet subkeys,
      std::shared_ptr<const SignedValueData> value, ValueSubkey subkey);

  StorageManagerOptions options_;
  KeyPair anonymous_signing_key_;
  std::shared_ptr<StartupLock> startup_lock_ = std::make_shared<StartupLock>();
  mutable std::mutex mutex_;
  Inner inner_;
  RecordLockTable record_lock_table_;
  DeferredStreamProcessor background_operation_processor_;
  std::atomic<bool> is_online_{false};
  std::shared_ptr<std::mutex> descriptor_cache_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<DescriptorCache> descriptor_cache_ = std::make_shared<DescriptorCache>(kDescriptorCacheCapacity);
  std::shared_ptr<AsyncWeightedSemaphore> operation_semaphore_;
  std::shared_ptr<AsyncWeightedSemaphore> send_semaphore_;
  std::shared_ptr<AsyncWeightedSemaphore> receive_semaphore_;
  std::atomic<std::uint64_t> last_change_inspection_ts_{0};
  std::atomic<std::uint64_t> last_foreground_activity_ts_{0};
  bool foreground_activity_seen_ = false;

  Task flush_record_stores_task_;
  Task save_metadata_task_;
  Task offline_subkey_writes_task_;
  Task send_value_changes_task_;
  Task check_outbound_watches_task_;
  Task check_inbound_watches_task_;
  Task check_outbound_transactions_task_;
  Task check_inbound_transactions_task_;
  Task rehydrate_records_task_;
};

}  // namespace brisel
