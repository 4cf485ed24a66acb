/*
 * Runs a node's record storage: it opens the local and remote record stores, keeps the tables of
 * opened records, offline writes, watches, transactions and rehydration requests, and drives the
 * periodic work on them. Start-up opens the tables, publishes the handles and loads the metadata.
 * After that, each tick event runs the tasks, those for the network just while the node is online.
 * Record operations enter the start-up lock, take the record's lock, and touch the shared tables
 * under mutex_ for short stretches without an await. Shutdown stops the tasks before it takes the
 * stores away, then saves the metadata and empties the state.
 */
#include "brisel-core/src/storage_manager/storage_manager.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-core/src/events/brisel_update.hpp"
#include "brisel-core/src/storage_manager/record_store/record.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/registry_debug.hpp"
#include "brisel-core/src/storage_manager/outbound_watch_manager/outbound_watch_debug.hpp"
#include "brisel-core/src/storage_manager/record_key_derivation.hpp"
#include "brisel-core/src/storage_manager/signed_value_validation.hpp"
#include "brisel-core/src/storage_manager/store_limits.hpp"
#include "brisel-core/src/storage_manager/types/value_text.hpp"
#include "brisel-core/src/storage_manager/tasks/check_outbound_watches.hpp"
#include "brisel-core/src/storage_manager/tasks/flush_record_stores.hpp"
#include "brisel-core/src/storage_manager/tasks/offline_subkey_writes.hpp"
#include "brisel-core/src/storage_manager/tasks/rehydrate_records.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/secret.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {
namespace {

constexpr std::string_view kStor = "stor";
constexpr std::string_view kMetadataTable = "storage_manager_metadata";
// These four keys name the documents that save_metadata writes and load_metadata reads back.
// Nothing stored under a key counts as an empty document, so changing one of these texts silently
// drops that part of the state at the next start, for example the offline writes still waiting to
// go out.
constexpr std::string_view kOfflineSubkeyWritesKey = "offline_subkey_writes";
constexpr std::string_view kOutboundWatchManagerKey = "outbound_watch_manager";
constexpr std::string_view kRehydrationRequestsKey = "rehydration_requests";
constexpr std::string_view kDescriptorCacheKey = "descriptor_cache";
// A pause between ticks longer than this, once online, asks for the watches to be inspected...
constexpr TimestampDuration kLongTickPause = 2'000'000;
// ...at most once in this long.
constexpr TimestampDuration kChangeInspectionSpacing = 30'000'000;
// One run of the rehydration task takes at most this many requests: with ten waiting, three runs
// take 4, 4 and 2.
constexpr std::size_t kRehydrationBatch = 4;

// A view of the characters, not a copy. The text behind it must outlive the use, across awaits
// too; save_metadata therefore keeps its texts as locals of the coroutine.
ByteView key_bytes(std::string_view key) { return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}; }

// The watch manager's document carries watcher secret keys: its text is wiped once stored.
struct WipedText {
  std::string text;
  // Wipes the whole capacity rather than the size, so that characters left behind the end of a
  // shortened text go as well.
  ~WipedText() { secure_wipe(text.data(), text.capacity()); }
};

// Tests before it multiplies, since a wrapped product would look like a small one. With a = 2^33
// and b = 2^32, max / a is 2^31 - 1, which is less than b, so the answer is the largest 64-bit
// value. The check for a zero a keeps the division defined.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Answers by reference, into the options or into the built-in configuration, so the result must
// not outlive the options it was read from.
const BriselConfigInternal& storage_tuning(const StorageManagerOptions& options) {
  return options.tuning ? *options.tuning : builtin_internal_config();
}

// The routine shell of a tick task: finds the storage manager through the registry handle (the
// task must not keep its owner alive) and runs the body on it.
template <class Body>
TickTask<BriselAPIError>::Routine storage_routine(WeakBriselComponentRegistry weak, Body body) {
  // The strong pointers to the registry and the manager live in the coroutine frame, so neither
  // can go away while the body is suspended. Between runs the routine holds just the weak handle.
  return [weak, body](StopToken stop, Timestamp, Timestamp) -> boost::asio::awaitable<Result<void, BriselAPIError>> {
    auto registry = weak.lock();
    auto manager = registry ? registry->lookup<StorageManager>() : nullptr;
    // A manager that is already gone is logged and reported as success, so the task itself does
    // not count the run as failed.
    if (!manager) {
      BRISEL_ERROR(kStor, "{}", kOptionUnwrapMessage);
      co_return Result<void, BriselAPIError>{};
    }
    co_return co_await body(*manager, std::move(stop));
  };
}

}  // namespace

// ---- the routines other parts bring ----

boost::asio::awaitable<APIResult<void>> StorageTaskRoutines::check_outbound_watches(StorageManager& manager,
                                                                                 StopToken) {
  run_outbound_watch_check(manager, *this, get_monotonic_timestamp());
  co_return APIResult<void>{};
}
boost::asio::awaitable<APIResult<void>> StorageTaskRoutines::check_outbound_transactions(StorageManager& manager,
                                                                                  StopToken) {
  // The time comes from the same source as the services' clock in
  // new_outbound_transaction_manager, so the transaction manager sees one kind of timestamp.
  manager.check_outbound_transactions_now(get_raw_timestamp());
  co_return APIResult<void>{};
}
boost::asio::awaitable<void> StorageTaskRoutines::push_offline_subkey_writes(StorageManager& manager, StopToken stop) {
  co_await run_offline_subkey_writes(manager, std::move(stop));
}
boost::asio::awaitable<void> StorageTaskRoutines::rehydrate_records(
    StorageManager& manager, std::vector<std::pair<OpaqueRecordKey, RehydrationRequest>> requests, StopToken stop) {
  co_await run_rehydration_work_items(manager, *this, std::move(requests), std::move(stop));
}
void StorageTaskRoutines::change_inspect_all_watches(StorageManager& manager) { manager.change_inspect_all_watches(); }

// Picks the local subkeys worth sending out again. The lists of sequence numbers and counts run
// parallel to the subkeys, counted through all ranges in order. With ranges 0-1 and 5-5, local
// numbers 3, none, 7, network numbers 3, none, 6 and enough nodes for each, subkey 0 is left out
// as equal, 1 as not held here, and 5, at position 2, is chosen because 7 is above 6.
ValueSubkeyRangeSet select_subkeys_to_rehydrate(const RehydrationInspection& local,
                                                const std::optional<RehydrationNetworkInspection>& network,
                                                std::uint64_t consensus_count) {
  ValueSubkeyRangeSet chosen;
  std::size_t i = 0;
  for (const auto& [first, last] : local.local_subkeys.ranges()) {
    // The 64-bit counter can step past a last subkey that is the largest of a narrower type, where
    // a counter of that type would wrap to 0 and never end. The position i advances in the loop
    // header, so the continue below cannot put it out of step with the lists.
    for (std::uint64_t subkey = first; subkey <= last; ++subkey, ++i) {
      const auto local_seq = i < local.local_seqs.size() ? local.local_seqs[i] : std::nullopt;
      if (!local_seq) continue;  // nothing here to put back
      // Without a network view there is nothing to compare with, and each subkey that has a local
      // sequence number is chosen.
      bool pick = !network;
      if (!pick) {
        const auto net_seq = i < network->seqs.size() ? network->seqs[i] : std::nullopt;
        // Chosen when the network reported no value, an older one, or one held by fewer nodes than
        // the consensus asks for. A list shorter than the subkeys is allowed: a missing sequence
        // number counts as no value, while a missing node count does not count as too few.
        pick = !net_seq || *local_seq > *net_seq ||
               (i < network->consensus_node_counts.size() && network->consensus_node_counts[i] < consensus_count);
      }
      if (pick) chosen.insert(static_cast<ValueSubkey>(subkey));
    }
  }
  return chosen;
}

// ---- descriptor cache ----

void DescriptorCache::put(const DescriptorCacheKey& key) {
  // The list keeps the entries from oldest to newest and the map finds an entry's place in it.
  // Both must change together: each map value is an iterator into the list.
  MapKey mk{key.opaque_record_key, key.node_id};
  if (auto it = index_.find(mk); it != index_.end()) {
    // Splicing moves the node to the newest end without copying it, and the iterator held by the
    // map stays valid, so the map needs no update.
    order_.splice(order_.end(), order_, it->second);
    return;
  }
  order_.push_back(key);
  index_.emplace(std::move(mk), std::prev(order_.end()));
  // Evicts from the oldest end. The map entry goes first, because its key is read from the list's
  // front node, which pop_front destroys. With a capacity of 0 the entry just added is evicted as
  // well.
  while (order_.size() > capacity_) {
    index_.erase(MapKey{order_.front().opaque_record_key, order_.front().node_id});
    order_.pop_front();
  }
}

bool DescriptorCache::contains(const DescriptorCacheKey& key) const {
  // A lookup does not renew the entry's age. A caller that wants a hit to count as a use calls put
  // afterwards, under the same hold of the cache mutex, as the lookup in set_value does.
  return index_.contains(MapKey{key.opaque_record_key, key.node_id});
}

void DescriptorCache::clear() {
  order_.clear();
  index_.clear();
}

// ---- construction ----

StorageManager::StorageManager(const BriselComponentRegistry& registry, StorageManagerOptions options)
    : BriselComponent(registry),
      options_(std::move(options)),
      record_lock_table_(registry.unlocked_inner().log_key),
      flush_record_stores_task_("flush_record_stores_task", 1, options_.clock),
      save_metadata_task_("save_metadata_task", 30, options_.clock),
      offline_subkey_writes_task_("offline_subkey_writes_task", 1, options_.clock),
      send_value_changes_task_("send_value_changes_task", 1, options_.clock),
      check_outbound_watches_task_("check_outbound_watches_task", 1, options_.clock),
      check_inbound_watches_task_("check_inbound_watches_task", 1, options_.clock),
      check_outbound_transactions_task_("check_outbound_transactions_task", 1, options_.clock),
      check_inbound_transactions_task_("check_inbound_transactions_task", 1, options_.clock),
      rehydrate_records_task_("rehydrate_records_task", 1, options_.clock) {
  // The options may bring other routines; the default set runs the node's own work. Setting it
  // here lets the tasks, the tick and the event handlers use the pointer without a null check.
  if (!options_.routines) options_.routines = std::make_shared<StorageTaskRoutines>();
  if (!options_.clock) options_.clock = steady_clock_micros;
  const std::uint32_t max_ops = config()->network.dht.max_concurrent_operations;
  // At least one permit, so that a configured 0 still lets one operation run at a time instead of
  // none.
  operation_semaphore_ = AsyncWeightedSemaphore::create(std::max<std::uint64_t>(1, max_ops));
  // Both transfer semaphores start with the largest capacity, so in a freshly built manager it is
  // the operation permits that hold transfers back.
  send_semaphore_ = AsyncWeightedSemaphore::create(std::numeric_limits<std::uint64_t>::max());
  receive_semaphore_ = AsyncWeightedSemaphore::create(std::numeric_limits<std::uint64_t>::max());
  // Built in the constructor already, so that the member can be used before start-up; shutdown
  // puts a fresh one in its place. The keepalive processor joins it in startup.
  inner_.outbound_transaction_manager = new_outbound_transaction_manager();
  setup_tasks();
}

StorageManager::~StorageManager() = default;

// Binds each task to its routine. In spite of the log texts nothing runs yet: tick is what gives
// the tasks their turns.
void StorageManager::setup_tasks() {
  const WeakBriselComponentRegistry weak(registry());
  using R = Result<void, BriselAPIError>;
  BRISEL_DEBUG_K(kStor, log_key(), "starting flush record stores task");
  flush_record_stores_task_.set_routine(storage_routine(weak, [](StorageManager& m, StopToken) -> boost::asio::awaitable<R> {
    co_await flush_record_stores_routine(m);
    co_return R{};
  }));
  BRISEL_DEBUG_K(kStor, log_key(), "starting save metadata task");
  save_metadata_task_.set_routine(storage_routine(weak, [](StorageManager& m, StopToken) -> boost::asio::awaitable<R> {
    // The result of the save is handed on as the task's own, unlike the flush routine above, which
    // gives none and is reported as success.
    co_return co_await m.save_metadata();
  }));
  BRISEL_DEBUG_K(kStor, log_key(), "starting offline subkey writes task");
  offline_subkey_writes_task_.set_routine(
      storage_routine(weak, [](StorageManager& m, StopToken stop) -> boost::asio::awaitable<R> {
        co_await m.offline_subkey_writes_routine(std::move(stop));
        co_return R{};
      }));
  BRISEL_DEBUG_K(kStor, log_key(), "starting send value changes task");
  send_value_changes_task_.set_routine(
      storage_routine(weak, [](StorageManager& m, StopToken stop) -> boost::asio::awaitable<R> {
        co_await send_value_changes_routine(m, m, std::move(stop));
        co_return R{};
      }));
  BRISEL_DEBUG_K(kStor, log_key(), "starting check outbound watches task");
  check_outbound_watches_task_.set_routine(
      storage_routine(weak, [](StorageManager& m, StopToken stop) -> boost::asio::awaitable<R> {
        // Goes through the options' routines, so that a replacement given there takes effect. The
        // transaction check below does the same, and so do the offline writes and the rehydration
        // inside their member routines.
        co_return co_await m.options_.routines->check_outbound_watches(m, std::move(stop));
      }));
  BRISEL_DEBUG_K(kStor, log_key(), "starting check inbound watches task");
  check_inbound_watches_task_.set_routine(storage_routine(weak, [](StorageManager& m, StopToken) -> boost::asio::awaitable<R> {
    check_inbound_watches_routine(m);
    co_return R{};
  }));
  BRISEL_DEBUG_K(kStor, log_key(), "starting check outbound transactions task");
  check_outbound_transactions_task_.set_routine(
      storage_routine(weak, [](StorageManager& m, StopToken stop) -> boost::asio::awaitable<R> {
        co_return co_await m.options_.routines->check_outbound_transactions(m, std::move(stop));
      }));
  BRISEL_DEBUG_K(kStor, log_key(), "starting check inbound transactions task");
  check_inbound_transactions_task_.set_routine(
      storage_routine(weak, [](StorageManager& m, StopToken) -> boost::asio::awaitable<R> {
        check_inbound_transactions_routine(m);
        co_return R{};
      }));
  BRISEL_DEBUG_K(kStor, log_key(), "starting rehydrate records task");
  rehydrate_records_task_.set_routine(
      storage_routine(weak, [](StorageManager& m, StopToken stop) -> boost::asio::awaitable<R> {
        co_await m.rehydrate_records_routine(std::move(stop));
        co_return R{};
      }));
}

std::vector<LogFacility> StorageManager::log_facilities() const {
  auto make = [](std::string_view name, std::initializer_list<std::string_view> tags) {
    return unwrap_or_log(LogFacility::try_new(name, tags));
  };
  return {make("stor", {"#common"}), make("stor::record_index", {}), make("dht", {"#dht"}), make("watch", {"#dht"}),
          make("network_result", {"#verbose"})};
}

std::string debug_form(const OpenedRecord& record, bool alternate) {
  // The writer's key pair and the encryption key print by name alone (the pair with its public
  // key): their secret bytes never reach a printable form.
  return DebugStruct("OpenedRecord", alternate)
      .field_debug("writer", record.writer)
      .field_debug("safety_selection", record.safety_selection)
      .field_debug("encryption_key", record.encryption_key)
      .finish();
}

std::string StorageManager::debug_string() const {
  // Each mutex is tried once and never waited for: while an operation holds one, its data prints
  // "<locked>". The registry names its components without printing them: their forms include
  // this one.
  const std::string inner = debug_mutex_with(mutex_, [&] {
    return DebugStruct("StorageManagerInner")
        .field_debug("opened_records", inner_.opened_records)
        .field_debug("local_record_store", inner_.local_record_store)
        .field_debug("remote_record_store", inner_.remote_record_store)
        .field_debug("offline_subkey_writes", inner_.offline_subkey_writes)
        .field_debug("rehydration_requests", inner_.rehydration_requests)
        .field_debug("outbound_watch_manager", inner_.outbound_watch_manager)
        .field_debug("outbound_transaction_manager", inner_.outbound_transaction_manager)
        .field_debug("routing_domain_ready_subscription", inner_.routing_domain_ready_subscription)
        .finish();
  });
  // A key pair shows its public key alone, never its secret key.
  const std::string signing_keys =
      DebugStruct("KeyPairGroup")
          .field("items", debug_list({typed_key_display(keypair_public_key(anonymous_signing_key_))}))
          .finish();
  // The descriptor cache has its own mutex, tried after the attempt on mutex_ is over, so the two
  // are not held together here. The entries are left out and their number is printed.
  const std::string descriptor_cache = debug_mutex_with(*descriptor_cache_mutex_, [&] {
    return DebugStruct("DescriptorCache").field("len", std::to_string(descriptor_cache_->size())).finish_non_exhaustive();
  });
  return DebugStruct("StorageManager")
      .field("registry", registry_form_naming_components(registry()))
      .field("inner", inner)
      .field("record_lock_table", record_lock_table_.debug_string())
      .field("background_operation_processor", debug_form(background_operation_processor_))
      .field("anonymous_signing_keys", signing_keys)
      .field("is_online", is_online_.load() ? "true" : "false")
      .field("descriptor_cache", descriptor_cache)
      .finish();
}

// ---- component hooks ----

boost::asio::awaitable<ComponentResult> StorageManager::init() {
  auto r = co_await startup();
  if (!r) co_return Err(ComponentError(r.error()));
  co_return ComponentResult{};
}

boost::asio::awaitable<ComponentResult> StorageManager::post_init() {
  auto bus = event_bus();
  const WeakBriselComponentRegistry weak(registry());
  auto find = [weak]() -> std::shared_ptr<StorageManager> {
    auto registry = weak.lock();
    auto manager = registry ? registry->lookup<StorageManager>() : nullptr;
    if (!manager) log_expect_failed(kOptionUnwrapMessage);
    return manager;
  };
  auto ready = bus.subscribe<RoutingDomainReadyEvent>(
      [find](std::shared_ptr<const RoutingDomainReadyEvent> e) -> boost::asio::awaitable<void> {
        find()->on_routing_domain_ready(*e);
        co_return;
      });
  auto tick = bus.subscribe<TickEvent>([find](std::shared_ptr<const TickEvent> e) -> boost::asio::awaitable<void> {
    // The shared pointer stays in this coroutine's frame until the tick has ended, so the manager
    // outlives all awaits inside it.
    auto manager = find();
    co_await manager->on_tick_event(*e);
  });
  auto stats = bus.subscribe<NetworkManagerStatsChangeEvent>(
      [find](std::shared_ptr<const NetworkManagerStatsChangeEvent> e) -> boost::asio::awaitable<void> {
        find()->raise_storage_limits(*e);
        co_return;
      });
  // The subscriptions are stored together under mutex_, where pre_terminate finds them and takes
  // them out again.
  std::lock_guard lock(mutex_);
  inner_.routing_domain_ready_subscription = std::move(ready);
  inner_.tick_subscription = std::move(tick);
  inner_.stats_subscription = std::move(stats);
  co_return ComponentResult{};
}

boost::asio::awaitable<void> StorageManager::pre_terminate() {
  std::vector<EventBusSubscription> taken;
  {
    // Moves the subscriptions out under the lock and unsubscribes after it is released, since the
    // tick handler takes mutex_ too. The slots are reset, so a second call finds nothing to
    // unsubscribe.
    std::lock_guard lock(mutex_);
    for (auto* slot : {&inner_.routing_domain_ready_subscription, &inner_.tick_subscription, &inner_.stats_subscription}) {
      if (*slot) taken.push_back(std::move(**slot));
      slot->reset();
    }
  }
  auto bus = event_bus();
  for (const auto& s : taken) bus.unsubscribe(s);
  co_return;
}

boost::asio::awaitable<void> StorageManager::terminate() { co_await shutdown(); }

// Makes a transaction manager with no transactions and its services filled from the options and
// the tuning. The constructor uses it, and shutdown again, so that a stopped manager is back in
// the state it was built in.
OutboundTransactionManager StorageManager::new_outbound_transaction_manager() const {
  auto services = std::make_shared<OutboundTransactionServices>();
  // An own copy of the text, since the services are shared and may be kept longer than the view
  // log_key gives.
  services->log_key = std::string(log_key());
  services->now = [] { return get_raw_timestamp(); };
  services->lookup_node_ref = options_.lookup_node_ref;
  const auto& dht = storage_tuning(options_).network.dht;
  return OutboundTransactionManager(std::move(services), dht.set_value_count, dht.get_value_count);
}

// ---- start-up and metadata ----

boost::asio::awaitable<APIResult<void>> StorageManager::startup() {
  // The guard is committed as the very last step. Each earlier return leaves it uncommitted, so a
  // step that can fail must stay above the commit.
  auto guard = startup_lock_->startup();
  if (!guard) co_return Err(BriselAPIError::already_initialized());
  BRISEL_DEBUG_K(kStor, log_key(), "startup storage manager");
  auto tables = table_store();
  auto metadata = co_await tables->open(std::string(kMetadataTable), 1);
  if (!metadata) co_return Err(metadata.error());
  const auto& config = *this->config();
  const auto& tuning = storage_tuning(options_);
  // A thread count of 0 in the options means that the machine is asked for it.
  const unsigned threads = options_.hardware_threads != 0 ? options_.hardware_threads : get_concurrency();
  const RecordStoreLimits local_limits = local_limits_from_config(config, tuning);
  const RecordStoreLimits remote_limits = remote_limits_from_config(config, tuning, threads);
  // Opens the two tables of one store: the name "local" gives "local_records" and "local_subkeys".
  // The lambda is a coroutine that captures by reference, so each call must be awaited while
  // startup's locals are alive, as both calls below are.
  auto open_store = [&](std::string name, const RecordStoreLimits& limits) -> boost::asio::awaitable<APIResult<std::pair<TableDB, TableDB>>> {
    auto records = co_await tables->open(name + "_records", 1);
    if (!records) co_return Err(records.error());
    auto subkeys = co_await tables->open(name + "_subkeys", 1);
    if (!subkeys) co_return Err(subkeys.error());
    (void)limits;
    co_return std::pair<TableDB, TableDB>{std::move(*records), std::move(*subkeys)};
  };
  auto local_tables = co_await open_store("local", local_limits);
  if (!local_tables) co_return Err(local_tables.error());
  auto local = co_await LocalRecordStore::open("local", local_limits, local_tables->first, local_tables->second,
                                               std::string(log_key()),
                                               std::make_shared<RecordStoreRecordLockTable>(log_key()));
  if (!local) co_return Err(local.error());
  auto remote_tables = co_await open_store("remote", remote_limits);
  if (!remote_tables) co_return Err(remote_tables.error());
  auto remote = co_await RemoteRecordStore::open("remote", remote_limits, remote_tables->first, remote_tables->second,
                                                 std::string(log_key()),
                                                 std::make_shared<RecordStoreRecordLockTable>(log_key()));
  if (!remote) co_return Err(remote.error());
  {
    // The handles are published together once all tables and both stores are open. A failure
    // before this point leaves inner_ without any of them, and the locals close what was opened.
    std::lock_guard lock(mutex_);
    inner_.metadata_db = std::move(*metadata);
    inner_.local_record_store = std::move(*local);
    inner_.remote_record_store = std::move(*remote);
    inner_.outbound_transaction_manager.prepare_outbound_transactions(
        options_.keepalive_processor ? options_.keepalive_processor() : make_keepalive_processor());
  }
  // Must follow the block above, because load_metadata takes the metadata table from inner_.
  if (auto r = co_await load_metadata(); !r) {
    // A start-up that fails leaves no keepalive processor running and no store handle behind: a
    // manager that is not started answers nothing through them. They are released unlocked.
    std::optional<boost::asio::awaitable<void>> stop;
    std::optional<TableDB> metadata_db;
    std::optional<LocalRecordStore> local_store;
    std::optional<RemoteRecordStore> remote_store;
    {
      std::lock_guard lock(mutex_);
      // Under the lock the terminator is only taken; it is awaited after the lock is released,
      // because a mutex must not stay held while a coroutine is suspended.
      stop.emplace(inner_.outbound_transaction_manager.take_keepalive_terminator());
      metadata_db = std::exchange(inner_.metadata_db, std::nullopt);
      local_store = std::exchange(inner_.local_record_store, std::nullopt);
      remote_store = std::exchange(inner_.remote_record_store, std::nullopt);
    }
    co_await std::move(*stop);
    co_return Err(r.error());
  }
  // A new key pair is made at each start-up, and it is not among the documents save_metadata
  // writes, so nothing may rely on it being the same after a restart.
  if (auto system = crypto()->get(CRYPTO_KIND_BRS0)) anonymous_signing_key_ = system->generate_keypair();
  {
    // The node lookup comes with the options, so the loaded watches' nodes are resolved here, right
    // after the load and before post_init subscribes the handlers that use them.
    std::lock_guard lock(mutex_);
    prepare_outbound_watches(inner_.outbound_watch_manager, std::string(log_key()), options_.lookup_node_ref);
  }
  // Started after the steps that can fail, so the failure paths above have no running processor to
  // stop.
  background_operation_processor_.init();
  guard->commit();
  co_return APIResult<void>{};
}

boost::asio::awaitable<APIResult<void>> StorageManager::load_metadata() {
  std::optional<TableDB> db;
  {
    std::lock_guard lock(mutex_);
    // The handle is copied under the lock and used without it, since the loads below suspend.
    // save_metadata does the same.
    db = inner_.metadata_db;
  }
  if (!db) co_return Err(BriselAPIError::internal("metadata db should exist"));
  // The options can make the load fail here, before any key is read. The error takes the same way
  // as a real one, through the clean-up in startup.
  if (options_.metadata_load_fault) {
    if (auto fault = options_.metadata_load_fault()) co_return Err(std::move(*fault));
  }
  // Loads one key's text; a value that cannot be read is deleted and starts empty.
  auto load = [&](std::string_view key, auto decode) -> boost::asio::awaitable<bool> {
    // Three outcomes: nothing stored gives true and leaves the document empty, a text that decodes
    // gives true, and a failed load or decode gives false after the key is deleted, so that the
    // next start does not meet the same text again.
    auto stored = co_await db->load(0, key_bytes(key));
    bool ok = false;
    if (stored && !*stored) co_return true;  // nothing stored: empty
    if (stored) {
      // The stored bytes are copied into a text that wipes itself, and the source buffer is wiped
      // at once. The watch document passes through here, so neither copy may stay behind in
      // memory.
      WipedText text{std::string((*stored)->begin(), (*stored)->end())};
      secure_wipe((*stored)->data(), (*stored)->size());
      // The decoder gets a view that ends with this block, so whatever it keeps must be copied out
      // during the call.
      ok = decode(std::string_view(text.text));
    }
    if (!ok) {
      if (auto deleted = co_await db->delete_(0, key_bytes(key)); !deleted) {
        BRISEL_DEBUG_K(kStor, log_key(), "{} format changed, clearing: {}", key, deleted.error().to_string());
      }
    }
    co_return ok;
  };
  // The documents are read into locals first and put into inner_ after the last load, so nobody
  // sees one part loaded and another not. A document that fails to decode leaves its local as
  // built here, empty.
  OfflineSubkeyWrites offline;
  OutboundWatchManager watches;
  RehydrationRequests rehydration;
  std::vector<DescriptorCacheKey> cache_keys;
  // The answer of load is not used: one unreadable document costs just its own content, and the
  // other three are still loaded.
  co_await load(kOfflineSubkeyWritesKey, [&](std::string_view t) {
    auto r = read_offline_subkey_writes(t);
    if (r) offline = std::move(*r);
    return r.has_value();
  });
  co_await load(kOutboundWatchManagerKey, [&](std::string_view t) {
    auto r = read_outbound_watch_manager(t);
    if (r) watches = std::move(*r);
    return r.has_value();
  });
  co_await load(kRehydrationRequestsKey, [&](std::string_view t) {
    auto r = read_rehydration_requests(t);
    if (r) rehydration = std::move(*r);
    return r.has_value();
  });
  co_await load(kDescriptorCacheKey, [&](std::string_view t) {
    auto r = read_descriptor_cache_keys(t);
    if (r) cache_keys = std::move(*r);
    return r.has_value();
  });
  {
    std::lock_guard lock(mutex_);
    inner_.offline_subkey_writes = OfflineSubkeyWriteTable::from_document(std::move(offline));
    inner_.outbound_watch_manager = std::move(watches);
    inner_.rehydration_requests = std::move(rehydration);
  }
  // The block above has already released mutex_, so the two mutexes are taken one after the other
  // and no order between them arises. Code that needs both should keep it that way.
  std::lock_guard lock(*descriptor_cache_mutex_);
  // The keys are put back in stored order, so the last one becomes the newest. If there are more
  // than the cache's capacity, the earliest in the text are evicted again.
  descriptor_cache_->clear();
  for (const auto& k : cache_keys) descriptor_cache_->put(k);
  co_return APIResult<void>{};
}

// Writes the four documents in one transaction. The texts are made under the locks and stored
// without them, so the slow part does not hold up operations on the tables.
boost::asio::awaitable<APIResult<void>> StorageManager::save_metadata() {
  std::vector<DescriptorCacheKey> cache_keys;
  {
    std::lock_guard lock(*descriptor_cache_mutex_);
    cache_keys = descriptor_cache_->keys();
  }
  std::optional<TableDB> db;
  std::string offline, rehydration, cache;
  WipedText watches;
  {
    std::lock_guard lock(mutex_);
    // No metadata table means that the manager is not started, or that its start-up failed and
    // gave the handle back. There is nothing to save, and that is no error.
    if (!inner_.metadata_db) co_return APIResult<void>{};
    db = inner_.metadata_db;
    // These three documents come from one hold of mutex_, so they show the same moment. The
    // descriptor cache was copied slightly earlier under its own mutex.
    offline = write_offline_subkey_writes(inner_.offline_subkey_writes.to_document());
    watches.text = write_outbound_watch_manager(inner_.outbound_watch_manager);
    rehydration = write_rehydration_requests(inner_.rehydration_requests);
  }
  cache = write_descriptor_cache_keys(cache_keys);
  // All four texts go in or none: a failed store rolls the transaction back, so the table never
  // mixes old documents with new ones.
  auto tx = db->transact();
  for (auto [key, text] : {std::pair<std::string_view, const std::string*>{kOfflineSubkeyWritesKey, &offline},
                           {kOutboundWatchManagerKey, &watches.text},
                           {kRehydrationRequestsKey, &rehydration},
                           {kDescriptorCacheKey, &cache}}) {
    if (auto r = co_await tx.store(0, key_bytes(key), key_bytes(*text)); !r) {
      tx.rollback();
      co_return Err(r.error());
    }
  }
  if (auto r = co_await tx.commit(); !r) {
    co_return Err(BriselAPIError::internal(fmt::format("failed to commit: {}", r.error().to_string())));
  }
  co_return APIResult<void>{};
}

// ---- shutdown ----

boost::asio::awaitable<void> StorageManager::stop_task(Task& task, std::string_view stopping,
                                                       std::string_view not_stopped) {
  // A task that does not stop cleanly is logged and no more, so that shutdown still reaches the
  // remaining tasks, the flushes and the last save.
  BRISEL_DEBUG_K(kStor, log_key(), "{}", stopping);
  if (auto r = co_await task.stop(); !r) {
    BRISEL_WARN_K(kStor, log_key(), "{} not stopped: {}", not_stopped, r.error().to_string());
  }
}

boost::asio::awaitable<void> StorageManager::shutdown() {
  BRISEL_DEBUG_K(kStor, log_key(), "starting storage manager shutdown");
  // Comes before anything is taken apart: the operations above enter this same lock and answer
  // not_initialized when they cannot.
  auto guard = co_await startup_lock_->shutdown();
  if (!guard) log_expect_failed("should be started up");
  // All tasks stop before the store handles are taken below, because their routines work on the
  // stores and on inner_. Stopping the save task loses nothing, as the metadata is saved once more
  // further down.
  co_await stop_task(check_inbound_transactions_task_, "stopping check inbound transactions task",
                     "check_inbound_transactions_task");
  co_await stop_task(check_outbound_transactions_task_, "stopping check outbound transactions task",
                     "check_outbound_transactions_task");
  co_await stop_task(check_inbound_watches_task_, "stopping check inbound watches task", "check_inbound_watches_task");
  co_await stop_task(check_outbound_watches_task_, "stopping check outbound watches task",
                     "check_outbound_watches_task");
  co_await stop_task(send_value_changes_task_, "stopping send value changes task", "send_value_changes_task");
  co_await stop_task(flush_record_stores_task_, "stopping flush record stores task", "flush_record_stores_task");
  co_await stop_task(offline_subkey_writes_task_, "stopping offline subkey writes task", "offline_subkey_writes_task");
  co_await stop_task(save_metadata_task_, "stopping save metadata task", "save_metadata_task");
  co_await stop_task(rehydrate_records_task_, "stopping record rehydration task", "rehydrate_records_task");
  {
    std::optional<boost::asio::awaitable<void>> stop;
    {
      std::lock_guard lock(mutex_);
      // Taken under the lock and awaited outside it, as in the failure path of startup.
      stop.emplace(inner_.outbound_transaction_manager.take_keepalive_terminator());
    }
    co_await std::move(*stop);
  }
  co_await background_operation_processor_.terminate();
  std::optional<LocalRecordStore> local;
  std::optional<RemoteRecordStore> remote;
  {
    std::lock_guard lock(mutex_);
    // From here on local_record_store and remote_record_store answer nothing, so a late caller
    // gets not_initialized while the local handles below do the final flush.
    local = std::exchange(inner_.local_record_store, std::nullopt);
    remote = std::exchange(inner_.remote_record_store, std::nullopt);
  }
  if (local) {
    // A failed flush is logged and the shutdown goes on; otherwise one store's error would also
    // cost the other store's flush and the metadata.
    if (auto r = co_await local->flush(); !r) {
      BRISEL_ERROR_K(kStor, log_key(), "Error flushing local record store during storage manager shutdown: {}",
                     r.error().to_string());
    }
    local.reset();
  }
  if (remote) {
    if (auto r = co_await remote->flush(); !r) {
      BRISEL_ERROR_K(kStor, log_key(), "Error flushing remote record store during storage manager shutdown: {}",
                     r.error().to_string());
    }
    remote.reset();
  }
  // Must come before inner_ is replaced: the documents and the table handle are read from it, and
  // an empty inner_ would make this call succeed without writing anything.
  if (auto r = co_await save_metadata(); !r) {
    BRISEL_ERROR_K(kStor, log_key(), "termination metadata save failed: {}", r.error().to_string());
  }
  {
    std::lock_guard lock(mutex_);
    // Drops the opened records, the watches and the metadata handle at once. The transaction
    // manager is built anew because a default Inner does not carry the services it needs.
    inner_ = Inner{};
    inner_.outbound_transaction_manager = new_outbound_transaction_manager();
  }
  guard->commit();
  BRISEL_DEBUG_K(kStor, log_key(), "finished storage manager shutdown");
}

// ---- events, tick, admission ----

void StorageManager::on_routing_domain_ready(const RoutingDomainReadyEvent& event) {
  // Readiness of the local network says nothing about reaching the DHT, so it neither sets the
  // node online nor takes it offline.
  if (event.routing_domain == RoutingDomain::LocalNetwork) return;
  if (event.inbound_ready) {
    // Online needs both directions ready. The exchange gives the previous state, so the watches
    // are inspected just on the step from offline to online; a second event with both flags set
    // finds true and does nothing.
    const bool was = is_online_.exchange(event.outbound_ready);
    if (event.outbound_ready && !was) options_.routines->change_inspect_all_watches(*this);
  } else {
    is_online_.store(false);
  }
}

boost::asio::awaitable<void> StorageManager::on_tick_event(const TickEvent& event) {
  std::optional<TimestampDuration> elapsed;
  if (event.last_tick_ts) {
    // A clock that went backwards counts as 0 elapsed. The plain difference of unsigned values
    // would wrap to a huge pause and set off a watch inspection.
    elapsed = event.cur_tick_ts > *event.last_tick_ts ? event.cur_tick_ts - *event.last_tick_ts : 0;
  }
  // A tick that arrives before start-up is done, or once shutdown has begun, is dropped without an
  // error. The entry is held for the whole tick and given back before the error is logged.
  auto entered = startup_lock_->enter();
  if (!entered) co_return;
  auto r = co_await tick(elapsed);
  { auto leave = std::move(*entered); }
  if (!r) BRISEL_ERROR_K("brisel_core::storage_manager", log_key(), "Error in storage manager tick: {}", r.error().to_string());
}

boost::asio::awaitable<APIResult<void>> StorageManager::tick(std::optional<TimestampDuration> elapsed) {
  // These four tasks work on the node's own state and get their turn offline too. The first error
  // ends the whole tick, so the tasks after it wait for the next one.
  for (Task* task : {&flush_record_stores_task_, &save_metadata_task_, &check_inbound_watches_task_,
                     &check_inbound_transactions_task_}) {
    if (auto r = co_await task->tick(); !r) co_return Err(r.error());
  }
  if (is_online_.load()) {
    if (auto r = co_await check_outbound_watches_task_.tick(); !r) co_return Err(r.error());
    if (auto r = co_await check_outbound_transactions_task_.tick(); !r) co_return Err(r.error());
    // The task is not ticked while nothing is queued. The check takes and releases mutex_ by
    // itself, so the queue may change before the routine runs, and the routine must cope with
    // that.
    if (has_offline_subkey_writes()) {
      if (auto r = co_await offline_subkey_writes_task_.tick(); !r) co_return Err(r.error());
    }
    // Rehydration gives way to foreground work: its requests stay queued until
    // background_activity_allowed lets them through.
    if (has_rehydration_requests() && background_activity_allowed()) {
      if (auto r = co_await rehydrate_records_task_.tick(); !r) co_return Err(r.error());
    }
    if (auto r = co_await send_value_changes_task_.tick(); !r) co_return Err(r.error());
  }
  // Only a pause above the limit counts, not one equal to it, and the first tick has no elapsed
  // time at all. The online state is read again because the awaits above may have outlasted it.
  if (elapsed && *elapsed > kLongTickPause && is_online_.load()) {
    const std::uint64_t now = options_.clock();
    const std::uint64_t last = last_change_inspection_ts_.load();
    // The steady clock: a wall clock set back or forward neither stalls nor repeats this.
    if (last <= std::numeric_limits<std::uint64_t>::max() - kChangeInspectionSpacing &&
        now >= last + kChangeInspectionSpacing) {
      // Stored before the inspection starts, so the spacing runs from its beginning. After one at
      // 100,000,000 the next can come at 130,000,000 at the earliest. The test above also keeps
      // that sum from overflowing.
      last_change_inspection_ts_.store(now);
      options_.routines->change_inspect_all_watches(*this);
    }
  }
  co_return APIResult<void>{};
}

void StorageManager::raise_storage_limits(const NetworkManagerStatsChangeEvent& event) {
  // A third of the RPC timeout, in microseconds. The capacity is what the best measured rate moves
  // in that time: a timeout of 5000 ms gives a slice of 1,666,666, and a rate of 3,000,000 bytes
  // per second then gives 4,999,998 bytes. The saturating product keeps an extreme rate from
  // wrapping to a tiny capacity.
  const std::uint64_t slice = std::uint64_t{storage_tuning(options_).network.rpc.timeout_ms} * 1000u / 3u;
  const std::uint64_t send = saturating_mul(event.self_transfer.up.maximum, slice) / 1'000'000u;
  const std::uint64_t receive = saturating_mul(event.self_transfer.down.maximum, slice) / 1'000'000u;
  send_semaphore_->raise_capacity(send);
  receive_semaphore_->raise_capacity(receive);
}

// Admits one operation and, where sizes are given, its transfers. The permits are always taken in
// the order operation, send, receive, so two callers cannot each hold what the other waits for.
// The caller keeps the returned object for as long as the transfer lasts.
boost::asio::awaitable<TransferPermits> StorageManager::acquire_transfer_permits(
    std::optional<std::uint64_t> send_bytes, std::optional<std::uint64_t> receive_bytes) {
  // Whole seconds of the timeout, at least 1, so that a timeout below 1000 ms does not lead to a
  // division by zero.
  const std::uint64_t seconds = std::max<std::uint64_t>(1, storage_tuning(options_).network.rpc.timeout_ms / 1000u);
  TransferPermits permits;
  permits.operation = co_await AsyncWeightedSemaphore::acquire(operation_semaphore_, 1);
  if (send_bytes) {
    // The weight is the size spread over the timeout: 100,000 bytes with a timeout of 5 seconds
    // weigh 20,000. A size that rounds down to 0 still weighs 1.
    permits.send = co_await AsyncWeightedSemaphore::acquire(send_semaphore_, std::max<std::uint64_t>(1, *send_bytes / seconds));
  }
  if (receive_bytes) {
    permits.receive =
        co_await AsyncWeightedSemaphore::acquire(receive_semaphore_, std::max<std::uint64_t>(1, *receive_bytes / seconds));
  }
  co_return permits;
}

// ---- offline writes, rehydration requests, the descriptor cache ----

void StorageManager::add_offline_subkey_write(const OpaqueRecordKey& key, ValueSubkey subkey,
                                              const SafetySelection& safety) {
  std::lock_guard lock(mutex_);
  inner_.offline_subkey_writes.add(key, subkey, safety);
}

void StorageManager::remove_offline_subkey(const OpaqueRecordKey& key, ValueSubkey subkey) {
  std::lock_guard lock(mutex_);
  remove_offline_subkey_locked(key, subkey);
}

// The caller must already hold mutex_; remove_offline_subkey is the form that takes it.
void StorageManager::remove_offline_subkey_locked(const OpaqueRecordKey& key, ValueSubkey subkey) {
  if (inner_.offline_subkey_writes.remove_subkey(key, subkey)) {
    BRISEL_DEBUG_K(kStor, log_key(), "Dropped offline write {}", typed_key_display(key));
  }
}

// Called by set_value once enough nodes took the value, right before store_local_subkey. It goes
// through the table's drop_subkey, which covers a push already under way; remove_offline_subkey
// goes through remove_subkey.
void StorageManager::drop_offline_subkey(const OpaqueRecordKey& key, ValueSubkey subkey) {
  std::lock_guard lock(mutex_);
  if (inner_.offline_subkey_writes.drop_subkey(key, subkey)) {
    BRISEL_DEBUG_K(kStor, log_key(), "Dropped offline write {}", typed_key_display(key));
  }
}

bool StorageManager::offline_subkey_in_flight(const OpaqueRecordKey& key, ValueSubkey subkey) {
  std::lock_guard lock(mutex_);
  return inner_.offline_subkey_writes.in_flight(key, subkey);
}

boost::asio::awaitable<APIResult<void>> StorageManager::store_local_subkey(const OpaqueRecordKey& key,
                                                                          ValueSubkey subkey,
                                                                          std::shared_ptr<const SignedValueData> value) {
  // The value given here replaces whatever a queued offline write was meant to send, so the queue
  // entry goes first.
  remove_offline_subkey(key, subkey);
  auto local = local_record_store();
  if (!local) co_return Err(BriselAPIError::not_initialized());
  co_return co_await local->set_subkey(key, subkey, std::move(value), InboundWatchUpdateMode::NoUpdate, std::nullopt,
                                       false);
}

boost::asio::awaitable<APIResult<void>> StorageManager::write_subkey_offline(const OpaqueRecordKey& key,
                                                                            ValueSubkey subkey,
                                                                            std::shared_ptr<const SignedValueData> value,
                                                                            const SafetySelection& safety,
                                                                            bool allow_offline) {
  // Refused before anything is stored or queued, so a caller that forbids offline writes finds the
  // local value unchanged.
  if (!allow_offline) co_return Err(BriselAPIError::try_again("offline, try again later"));
  BRISEL_DEBUG_K(kStor, log_key(), "Writing subkey offline: {}:{} len={}", typed_key_display(key), subkey,
                 value->value_data.data_size());
  auto local = local_record_store();
  if (!local) co_return Err(BriselAPIError::not_initialized());
  // Stored first and queued second. The queue entry holds the key, the subkey and the safety
  // selection but not the value, so an entry without a stored value would have nothing to send.
  if (auto r = co_await local->set_subkey(key, subkey, value, InboundWatchUpdateMode::NoUpdate, std::nullopt, false);
      !r) {
    co_return Err(r.error());
  }
  add_offline_subkey_write(key, subkey, safety);
  co_return APIResult<void>{};
}

bool StorageManager::has_offline_subkey_writes() {
  std::lock_guard lock(mutex_);
  return !inner_.offline_subkey_writes.empty();
}

OfflineSubkeyWriteTable StorageManager::offline_subkey_writes() {
  std::lock_guard lock(mutex_);
  return inner_.offline_subkey_writes;
}

void StorageManager::add_rehydration_request(const OpaqueRecordKey& key, const ValueSubkeyRangeSet& subkeys,
                                             std::uint64_t consensus_count) {
  BRISEL_DEBUG_K(kStor, log_key(), "Adding rehydration request: {} {}", typed_key_display(key), debug_form(subkeys));
  std::lock_guard lock(mutex_);
  // Requests for one record merge: the subkeys are united and the higher consensus wins. Subkeys
  // 0-1 with a count of 5, followed by 1-3 with a count of 3, leave one request for 0-3 with a
  // count of 5.
  auto [it, fresh] = inner_.rehydration_requests.try_emplace(key, RehydrationRequest{subkeys, consensus_count});
  if (!fresh) {
    it->second.subkeys = subkey_range_set_union(it->second.subkeys, subkeys);
    it->second.consensus_count = std::max(it->second.consensus_count, consensus_count);
  }
}

RehydrationReport StorageManager::rehydrate_all_subkeys(const OpaqueRecordKey& key, const ValueSubkeyRangeSet& subkeys,
                                                        std::uint64_t consensus_count, const SafetySelection& safety,
                                                        const RehydrationInspection& local) {
  BRISEL_DEBUG_K(kStor, log_key(), "Rehydrating all subkeys: record={} subkeys={}", typed_key_display(key),
                 debug_form(subkeys));
  // Passing no network view makes the selection take each subkey that has a local value. The
  // caller uses this when it has nothing from the network to compare with.
  RehydrationReport report{key, subkeys, consensus_count, select_subkeys_to_rehydrate(local, std::nullopt, consensus_count)};
  for (const auto& [first, last] : report.rehydrated.ranges()) {
    for (std::uint64_t subkey = first; subkey <= last; ++subkey) {
      // Rehydrating means queueing: nothing is sent here, and the offline-write task pushes the
      // stored values later. Each call takes mutex_ for itself.
      add_offline_subkey_write(key, static_cast<ValueSubkey>(subkey), safety);
    }
  }
  if (!report.rehydrated.empty()) {
    BRISEL_DEBUG_K(kStor, log_key(), "Record full rehydrating: record={} subkeys={} rehydrated={}", typed_key_display(key),
                   debug_form(subkeys), debug_form(report.rehydrated));
  } else {
    BRISEL_DEBUG_K(kStor, log_key(), "Record wanted full rehydrating, but no subkey data available: record={} subkeys={}",
                   typed_key_display(key), debug_form(subkeys));
  }
  return report;
}

boost::asio::awaitable<APIResult<RehydrationReport>> StorageManager::rehydrate_subkeys(
    OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, std::uint64_t consensus_count, SafetySelection safety,
    RehydrationInspection local, RehydrationNetworkInspection network, RecordNetworkView record_network_view) {
  // Unlike rehydrate_all_subkeys, this compares with what the network reported and picks just the
  // subkeys that are absent, older or too thinly held there.
  RehydrationReport report{key, subkeys, consensus_count, select_subkeys_to_rehydrate(local, network, consensus_count)};
  for (const auto& [first, last] : report.rehydrated.ranges()) {
    for (std::uint64_t subkey = first; subkey <= last; ++subkey) {
      add_offline_subkey_write(key, static_cast<ValueSubkey>(subkey), safety);
    }
  }
  if (!report.rehydrated.empty()) {
    BRISEL_DEBUG_K(kStor, log_key(), "Record rehydrating: record={} local_subkeys={} rehydrated={}", typed_key_display(key),
                   debug_form(local.local_subkeys), debug_form(report.rehydrated));
  } else {
    BRISEL_DEBUG_K(kStor, log_key(), "Record did not need rehydrating: record={} local_subkeys={}", typed_key_display(key),
                   debug_form(local.local_subkeys));
  }
  // Runs after the writes are queued, so an error from it leaves them in the queue. A false answer
  // means that the record is gone locally; that is logged, and the report is still returned.
  if (record_network_view) {
    auto recorded = co_await record_network_view();
    if (!recorded) co_return Err(recorded.error());
    if (!*recorded) {
      BRISEL_DEBUG_K(kStor, log_key(), "record was rehydrated but was deleted locally: {}", typed_key_display(key));
    }
  }
  co_return report;
}

void StorageManager::note_foreground_activity() {
  last_foreground_activity_ts_.store(options_.clock());
  std::lock_guard lock(mutex_);
  // The flag tells a node that has seen no foreground work from one whose clock is still low. With
  // a stamp of 0 and the clock at 3,000,000, the stamp alone would look like activity three
  // seconds ago.
  foreground_activity_seen_ = true;
}

bool StorageManager::background_activity_allowed() {
  const std::uint64_t now = options_.clock();
  const std::uint64_t last = last_foreground_activity_ts_.load();
  // Background work waits this long after the last foreground activity: with a stamp of 10,000,000
  // the gate is closed up to 14,999,999 and opens at 15,000,000. A sum that would overflow is held
  // at the largest value instead.
  constexpr std::uint64_t kForegroundGap = 5'000'000;
  std::lock_guard lock(mutex_);
  // The steady clock: a wall clock set forward and back neither opens nor stalls the gate.
  if (foreground_activity_seen_ &&
      now < (last > std::numeric_limits<std::uint64_t>::max() - kForegroundGap ? std::numeric_limits<std::uint64_t>::max()
                                                                             : last + kForegroundGap)) {
    return false;
  }
  // An open foreground transaction keeps the gate closed however long ago the last activity was
  // noted.
  for (const auto& [handle, state] : inner_.outbound_transaction_manager.transactions) {
    if (state.kind == OutboundTransactionKind::Foreground) return false;
  }
  return true;
}

bool StorageManager::has_rehydration_requests() {
  std::lock_guard lock(mutex_);
  return !inner_.rehydration_requests.empty();
}

RehydrationRequests StorageManager::rehydration_requests() {
  std::lock_guard lock(mutex_);
  return inner_.rehydration_requests;
}

std::vector<DescriptorCacheKey> StorageManager::descriptor_cache_keys() {
  std::lock_guard lock(*descriptor_cache_mutex_);
  return descriptor_cache_->keys();
}

void StorageManager::put_descriptor_cache_key(const DescriptorCacheKey& key) {
  std::lock_guard lock(*descriptor_cache_mutex_);
  descriptor_cache_->put(key);
}

boost::asio::awaitable<void> StorageManager::offline_subkey_writes_routine(StopToken stop) {
  co_await options_.routines->push_offline_subkey_writes(*this, std::move(stop));
  // What the run did not settle is pending again for the next run. Nothing in the node waits for
  // a record's offline writes to end, so there are no waiters to wake here.
  std::lock_guard lock(mutex_);
  end_offline_subkey_writes_run(inner_.offline_subkey_writes);
}

boost::asio::awaitable<void> StorageManager::rehydrate_records_routine(StopToken stop) {
  std::vector<std::pair<OpaqueRecordKey, RehydrationRequest>> taken;
  {
    std::lock_guard lock(mutex_);
    auto& requests = inner_.rehydration_requests;
    while (!requests.empty() && taken.size() < kRehydrationBatch) {
      // Extracting the node lets the key be moved out, which a map's const key would not allow in
      // place. The request leaves the queue before its run, so one added for the same record
      // meanwhile becomes a new entry for a later run.
      auto node = requests.extract(requests.begin());
      taken.emplace_back(std::move(node.key()), std::move(node.mapped()));
    }
  }
  // Awaited after the lock is released, since the work takes many steps and
  // add_offline_subkey_write needs the same mutex.
  co_await options_.routines->rehydrate_records(*this, std::move(taken), std::move(stop));
}

void StorageManager::deliver_value_change(bool same, const OpaqueRecordKey& held, const RecordKey& key,
                                          ValueSubkeyRangeSet subkeys, std::uint32_t count,
                                          std::optional<ValueData> value) {
  // The caller says whether the lock it holds is for the changed record. On a mismatch the change
  // is logged and not delivered, so the application is never told of a change under the wrong key.
  if (!same) {
    BRISEL_ERROR_K(kStor, log_key(), "record lock record key mismatch: {} != {}", typed_key_display(held),
                   typed_key_display(key.opaque_record_key()));
    return;
  }
  // Called without mutex_, so the callback may call back into the manager. Without a callback the
  // change is dropped.
  if (auto callback = update_callback()) {
    callback(BriselUpdate{BriselValueChange{key, std::move(subkeys), count, std::move(value)}});
  }
}

// ---- record store handles ----

std::optional<LocalRecordStore> StorageManager::local_record_store() {
  // A copy of the handle, taken under the lock, so that the caller can await on it without holding
  // mutex_. It is empty before start-up and once shutdown has taken the store, and each caller
  // must check for that.
  std::lock_guard lock(mutex_);
  return inner_.local_record_store;
}

std::optional<RemoteRecordStore> StorageManager::remote_record_store() {
  std::lock_guard lock(mutex_);
  return inner_.remote_record_store;
}

// ---- what the DHT operations of other parts answer ----

// inbound_value_changed: inbound_value_changed.cpp.

// inbound_transact_begin and inbound_transact_command: transaction_inbound.cpp

// ---- the API's record operations ----

boost::asio::awaitable<APIResult<RecordKey>> StorageManager::get_record_key(
    const DHTSchema& schema, const PublicKey& owner_key, const std::optional<SharedSecret>& encryption_key) {
  co_return co_await make_record_key(*crypto(), schema, owner_key, encryption_key);
}

APIResult<MemberId> StorageManager::generate_member_id(const PublicKey& writer_key) {
  return derive_member_id(*crypto(), writer_key);
}

APIResult<void> StorageManager::validate_record_key(const RecordKey& key) { return check_record_key(*crypto(), key); }

// Answers with a copy: closing or reopening the record afterwards does not change what the caller
// holds.
std::optional<OpenedRecord> StorageManager::opened_record(const OpaqueRecordKey& key) {
  std::lock_guard lock(mutex_);
  auto it = inner_.opened_records.find(key);
  if (it == inner_.opened_records.end()) return std::nullopt;
  return it->second;
}

namespace {

// A stored record being opened again: touched, its detail taking the open's safety selection; its
// owner and schema, or none when the store does not hold it.
APIResult<std::optional<std::pair<PublicKey, DHTSchema>>> open_local_record(LocalRecordStore& store,
                                                                           const OpaqueRecordKey& key,
                                                                           const SafetySelection& safety_selection) {
  using Found = std::pair<PublicKey, DHTSchema>;
  return store.with_inner([&](auto& index, auto&, auto&) -> APIResult<std::optional<Found>> {
    // The stored detail takes the open's selection: the background work on a record that is no
    // longer open (rehydration among it) goes out as the record was last opened.
    auto r = index.modify_cached_record(RecordTableKey{key}, [&](LocalRecord& record) {
      // Changed while the index is held, together with reading the descriptor, so the owner and
      // schema returned belong to the record that was touched.
      record.detail.safety_selection = safety_selection;
      return record.descriptor;
    });
    if (!r) return Err(r.error());
    // Not stored is an empty answer rather than an error, because open_record then goes to the
    // network. A stored record without a descriptor is an error, since its owner and schema cannot
    // be told.
    if (!*r) return std::optional<Found>{};
    const auto& descriptor = **r;
    if (!descriptor) return Err(BriselAPIError::internal("stored record without descriptor"));
    auto schema = decode_dht_schema(descriptor->schema_data);
    if (!schema) return Err(schema.error());
    return std::optional<Found>{Found{descriptor->owner, std::move(*schema)}};
  });
}

}  // namespace

boost::asio::awaitable<APIResult<std::optional<DHTRecordDescriptor>>> StorageManager::open_existing_record_locked(
    const RecordLockTable::Guard& guard, const RecordKey& key, std::optional<KeyPair> writer,
    const SafetySelection& safety_selection) {
  using Out = APIResult<std::optional<DHTRecordDescriptor>>;
  const OpaqueRecordKey opaque = key.opaque_record_key();
  // The guard passed in must be the lock of this very record; the check catches a caller that
  // locked another one. The lock keeps a second open or a close of the record out until the entry
  // is written.
  if (guard.record() != opaque) co_return Err(BriselAPIError::internal("wrong record lock"));
  auto local = local_record_store();
  if (!local) co_return Err(BriselAPIError::not_initialized());
  auto stored = open_local_record(*local, opaque, safety_selection);
  if (!stored) co_return Err(stored.error());
  if (!*stored) co_return Out(std::nullopt);
  // A record's values are encrypted with the cipher of its key's kind, and only BRS0's exists: an
  // encryption key of any other kind is refused before the record counts as open. Callers above
  // the API have checked the kind already; a caller inside the node may not have.
  if (key.encryption_key && key.kind != CRYPTO_KIND_BRS0) {
    co_return Err(BriselAPIError::generic("unsupported cryptosystem for record encryption key"));
  }
  DHTRecordDescriptor out{key, std::move((*stored)->first), std::nullopt, std::move((*stored)->second)};
  // The owner's secret is returned just when the writer is the owner. Another writer, such as a
  // schema member, gets the descriptor without it.
  if (writer && keypair_public_key(*writer) == out.owner) out.owner_secret = keypair_secret_key(*writer);
  {
    std::lock_guard lock(mutex_);
    // Opening a record that is already open replaces its entry, so the latest writer, safety
    // selection and encryption key hold. An open without a writer therefore makes a record
    // read-only by default that was opened with one before.
    inner_.opened_records[opaque] = OpenedRecord{std::move(writer), safety_selection, key.encryption_key};
    inner_.background_opened_records.erase(opaque);
  }
  co_return Out(std::move(out));
}

boost::asio::awaitable<APIResult<DHTRecordDescriptor>> StorageManager::create_record(
    CryptoKind kind, DHTSchema schema, std::optional<KeyPair> owner, SafetySelection safety_selection,
    std::optional<SharedSecret> encryption_key) {
  auto entered = startup_lock_->enter();
  if (!entered) co_return Err(BriselAPIError::not_initialized());
  if (auto e = validate_dht_schema(schema)) co_return Err(*e);
  auto crypto_component = crypto();
  if (kind != CRYPTO_KIND_BRS0) co_return Err(BriselAPIError::generic("unsupported cryptosystem"));
  auto system = crypto_component->get(kind);
  if (!system) co_return Err(BriselAPIError::generic("unsupported cryptosystem"));
  auto local = local_record_store();
  if (!local) co_return Err(BriselAPIError::not_initialized());
  if (options_.own_node_id) {
    // Refuses a schema that lists this node's own id as a member. The comparison is on the raw
    // bytes of the id, so it is made for the one supported kind.
    if (auto own = options_.own_node_id(); own && own->kind == CRYPTO_KIND_BRS0 && schema_has_member(schema, own->value.view())) {
      co_return Err(BriselAPIError::invalid_argument("node id can not be schema member", "schema",
                                                     bare_key_to_text(own->value.view())));
    }
  }
  const CryptoGuard guard(system);
  Bytes schema_data = encode_dht_schema(schema);
  if (owner) {
    if (owner->kind != system->kind()) {
      co_return Err(BriselAPIError::invalid_argument("owner is wrong crypto kind", "owner",
                                                     typed_key_display(keypair_public_key(*owner))));
    }
  } else {
    owner = co_await guard.generate_keypair();
  }
  // A given key is checked, a missing one is drawn at random. Either way the record has an
  // encryption key from here on, so a created record is never a plain one.
  if (encryption_key) {
    if (auto r = system->check_shared_secret(*encryption_key); !r) co_return Err(r.error());
  } else {
    encryption_key = co_await guard.random_shared_secret();
  }
  const PublicKey owner_public = keypair_public_key(*owner);
  // The record key follows from the owner and the schema, and the descriptor signed below covers
  // that same schema data. validate_signed_value_descriptor relies on this: it hashes kind, owner
  // and schema data and compares the result with the key.
  auto key = co_await make_record_key(*crypto_component, schema, owner_public, encryption_key);
  if (!key) co_return Err(key.error());
  if (owner_public.kind != system->kind()) {
    co_return Err(BriselAPIError::parse_error("wrong kind of owner for signed value descriptor signature",
                                              typed_key_display(owner_public)));
  }
  auto signature = co_await guard.sign(owner_public, keypair_secret_key(*owner), schema_data);
  if (!signature) co_return Err(signature.error());
  auto descriptor = std::make_shared<const SignedValueDescriptor>(
      SignedValueDescriptor{owner_public, std::move(schema_data), std::move(*signature)});
  auto record = make_record<LocalRecordDetail>(get_raw_timestamp(), descriptor, build_with_empty_hashmap(safety_selection));
  if (!record) co_return Err(record.error());
  const OpaqueRecordKey opaque = key->opaque_record_key();
  if (auto r = co_await local->new_record(opaque, std::move(*record)); !r) co_return Err(r.error());
  auto lock = co_await record_lock_table_.lock_record(opaque, RecordLockPurpose::Create);
  // The new record is opened by the same path as an existing one, which fills opened_records and
  // builds the answer, with the owner as the writer.
  auto opened = co_await open_existing_record_locked(lock, *key, std::move(owner), safety_selection);
  if (!opened) co_return Err(opened.error());
  // The record was stored just above, so not finding it is an internal error here, whereas in
  // open_record it is an ordinary case.
  if (!*opened) {
    BRISEL_ERROR_K(kStor, log_key(), "{}", kOptionUnwrapMessage);
    co_return Err(BriselAPIError::internal(std::string(kOptionUnwrapMessage)));
  }
  co_return std::move(**opened);
}

boost::asio::awaitable<APIResult<DHTRecordDescriptor>> StorageManager::open_record(RecordKey key,
                                                                                   std::optional<KeyPair> writer,
                                                                                   SafetySelection safety_selection) {
  auto entered = startup_lock_->enter();
  if (!entered) co_return Err(BriselAPIError::not_initialized());
  const OpaqueRecordKey opaque = key.opaque_record_key();
  // Held until the end, through the network inspection as well, so that two opens of an unknown
  // record cannot both fetch it and store it.
  auto lock = co_await record_lock_table_.lock_record(opaque, RecordLockPurpose::Open);
  // A copy: the network path below still needs the writer.
  auto opened = co_await open_existing_record_locked(lock, key, writer, safety_selection);
  if (!opened) co_return Err(opened.error());
  if (*opened) {
    // Each open of a stored record asks for all its subkeys to be checked against the network,
    // where values may have expired or been lost. It is just queued here, so the open itself does
    // not wait for it and also works offline.
    add_rehydration_request(opaque, subkey_range_set_full(), storage_tuning(options_).network.dht.set_value_count);
    co_return std::move(**opened);
  }
  if (!is_online()) co_return Err(BriselAPIError::try_again("offline, try again later"));
  // Not held here: the record's descriptor comes from the network with subkey 0.
  // (Two awaits in one conditional expression free their result twice under this compiler.)
  std::optional<APIResult<OutboundInspectValueOutcome>> outcome;
  // The options can bring their own inspection; otherwise the network is asked for subkey 0, with
  // which the descriptor comes.
  if (options_.open_inspection) {
    outcome.emplace(co_await options_.open_inspection(opaque, safety_selection));
  } else {
    outcome.emplace(co_await outbound_inspect_value(opaque, subkey_range_set_single(0), safety_selection,
                                                    ValueSeqInspection{}, false));
  }
  if (!*outcome) co_return Err(outcome->error());
  std::shared_ptr<const SignedValueDescriptor> descriptor = (*outcome)->inspection.descriptor;
  if (!descriptor) {
    // Only nodes that answered can say the record is not there; when none did, the open is as
    // one while offline.
    if (!inspection_heard_anybody(**outcome)) co_return Err(BriselAPIError::try_again("no node answered, try again later"));
    co_return Err(BriselAPIError::key_not_found(opaque));
  }
  // A peer's descriptor is stored only once its signature and its binding to the key check out.
  auto system = crypto()->get(opaque.kind);
  if (!system) co_return Err(BriselAPIError::generic("unsupported cryptosystem"));
  if (auto r = co_await validate_signed_value_descriptor(*descriptor, system, opaque); !r) co_return Err(r.error());
  if (lock.record() != opaque) co_return Err(BriselAPIError::internal("wrong record lock"));
  auto local = local_record_store();
  if (!local) co_return Err(BriselAPIError::not_initialized());
  {
    std::lock_guard state(mutex_);
    // The record was not in the store, so it must not be in opened_records either. An entry would
    // mean that the two have come apart, and storing over it would hide that.
    if (inner_.opened_records.contains(opaque)) {
      co_return Err(BriselAPIError::internal(
          fmt::format("new record {} should never be opened at this point", typed_key_display(opaque))));
    }
  }
  auto schema = decode_dht_schema(descriptor->schema_data);
  if (!schema) co_return Err(schema.error());
  DHTRecordDescriptor out{key, descriptor->owner, std::nullopt, std::move(*schema)};
  if (writer && keypair_public_key(*writer) == out.owner) out.owner_secret = keypair_secret_key(*writer);
  auto record = make_record<LocalRecordDetail>(get_raw_timestamp(), descriptor, build_with_empty_hashmap(safety_selection));
  if (!record) co_return Err(record.error());
  // Stored before the record counts as open. If the store refuses it, opened_records has no entry
  // for a record that does not exist locally.
  if (auto r = co_await local->new_record(opaque, std::move(*record)); !r) co_return Err(r.error());
  {
    std::lock_guard state(mutex_);
    inner_.opened_records[opaque] = OpenedRecord{std::move(writer), safety_selection, key.encryption_key};
    inner_.background_opened_records.erase(opaque);
  }
  if (!(*outcome)->subkey_results.empty()) {
    // Just subkey 0 was asked for, so the first result is the one that belongs to it. Noting the
    // nodes needs the stored record and therefore comes after new_record.
    auto recorded = record_fanout_nodes(opaque, subkey_range_set_single(0), (*outcome)->subkey_results.front(), false);
    if (!recorded) co_return Err(recorded.error());
    // The record was stored under the lock still held here, so its absence is an internal error
    // and not a missing key.
    if (!*recorded) {
      co_return Err(BriselAPIError::internal(
          fmt::format("record was locked for open new record but is now missing: {}", typed_key_display(opaque))));
    }
  }
  co_return out;
}

// get_value and set_value: get_value.cpp and set_value.cpp.

boost::asio::awaitable<APIResult<void>> StorageManager::close_record(RecordKey key) {
  auto entered = startup_lock_->enter();
  if (!entered) co_return Err(BriselAPIError::not_initialized());
  const OpaqueRecordKey opaque = key.opaque_record_key();
  auto lock = co_await record_lock_table_.lock_record(opaque, RecordLockPurpose::Close);
  auto local = local_record_store();
  if (!local) co_return Err(BriselAPIError::not_initialized());
  // A record that is not stored here cannot be closed. One that is stored but not open passes:
  // nothing is erased, the watch stays as it is, and the call ends with the flush.
  if (!local->contains_record(opaque)) co_return Err(BriselAPIError::key_not_found(opaque));
  {
    // A transaction over the record is a background one, and its runner ends it (commit or
    // rollback) and lets go of its nodes itself: it is not dropped here from under the runner.
    std::lock_guard state(mutex_);
    inner_.background_opened_records.erase(opaque);
    // The count tells whether the record was really open. Only then is the desired watch cleared,
    // under the same lock, so no watch check sees a closed record that still wants its watch.
    if (inner_.opened_records.erase(opaque) != 0) {
      ::brisel::set_desired_watch(inner_.outbound_watch_manager, key, std::nullopt);
    }
  }
  // The flush suspends, so it runs after mutex_ is released but still under the record's lock: a
  // new open of this record waits until it is done.
  co_return co_await local->flush();
}

}  // namespace brisel
