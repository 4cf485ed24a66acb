// The storage manager as a node component: its start-up over a node's table store, the metadata
// it saves and loads (empty, garbage, the descriptor cache's capacity), its shutdown, the tick and
// its gates under an injected clock, the online flag, transfer admission, and the offline-write
// table's order and safety, and its printable form.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisel-core/src/brisel_api/api.hpp"
#include "brisel-core/src/brisel_api/routing_context.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/node/core_context_startup.hpp"
#include "brisel-core/src/events/brisel_update.hpp"
#include "brisel-core/src/storage_manager/record_store/record.hpp"
#include "brisel-core/src/storage_manager/record_store/record_document.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/storage_manager/types/value_signature_payload.hpp"
#include "brisel-core/src/storage_manager/store_limits.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-core/testing/log_capture.hpp"

namespace brisel {
namespace {

OpaqueRecordKey sm_key(std::uint8_t fill) { return OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, fill))}; }
NodeId sm_node(std::uint32_t n) {
  Bytes b(32, 0);
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return NodeId{CRYPTO_KIND_BRS0, BareNodeId(std::move(b))};
}

// One runtime for every test: the storage manager's background processor lives on it between
// the calls a test makes.
brisel::Runtime& sm_runtime() {
  static brisel::Runtime runtime(2);
  return runtime;
}
template <class T>
T sm_run(boost::asio::awaitable<T> op) {
  return sm_runtime().block_on(std::move(op));
}

// Tick runs go on as tasks of their own: a count is awaited, bounded.
bool reaches(const std::atomic<int>& counter, int value) {
  return testing::test_notifier().wait_until([&] { return counter.load() >= value; }, std::chrono::seconds(5));
}

// Records what the tick asked of the routines other parts bring.
struct RecordingRoutines final : StorageTaskRoutines {
  std::atomic<int> outbound_watch_checks{0};
  std::atomic<int> outbound_transaction_checks{0};
  std::atomic<int> offline_pushes{0};
  std::atomic<int> rehydrations{0};
  std::atomic<int> inspections{0};
  boost::asio::awaitable<APIResult<void>> check_outbound_watches(StorageManager&, StopToken) override {
    ++outbound_watch_checks;
    testing::test_notifier().notify();
    co_return APIResult<void>{};
  }
  boost::asio::awaitable<APIResult<void>> check_outbound_transactions(StorageManager&, StopToken) override {
    ++outbound_transaction_checks;
    testing::test_notifier().notify();
    co_return APIResult<void>{};
  }
  boost::asio::awaitable<void> push_offline_subkey_writes(StorageManager&, StopToken) override {
    ++offline_pushes;
    testing::test_notifier().notify();
    co_return;
  }
  boost::asio::awaitable<void> rehydrate_records(StorageManager&,
                                                 std::vector<std::pair<OpaqueRecordKey, RehydrationRequest>> requests,
                                                 StopToken) override {
    rehydrations += static_cast<int>(requests.size());
    testing::test_notifier().notify();
    co_return;
  }
  void change_inspect_all_watches(StorageManager&) override { ++inspections; }
};

using test::FileSizeCap;

struct SmNode {
  std::shared_ptr<test::ScratchDir> dir = std::make_shared<test::ScratchDir>();
  std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<RecordingRoutines> routines = std::make_shared<RecordingRoutines>();
  std::shared_ptr<std::atomic<std::uint64_t>> mono = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000);
  std::optional<BriselConfigInternal> tuning;
  std::optional<std::uint32_t> max_value_size_mb;
  std::optional<NodeId> own_id;
  std::function<OutboundTransactionKeepaliveProcessorPtr()> keepalive;
  std::function<boost::asio::awaitable<APIResult<OutboundInspectValueOutcome>>(OpaqueRecordKey, SafetySelection)>
      open_inspection;
  std::function<boost::asio::awaitable<APIResult<OutboundSetValueOutcome>>(OutboundSetValueRequest)> set_value_fanout;
  std::function<std::optional<BriselAPIError>()> metadata_load_fault;
  UpdateCallback on_update;
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<TableStore> store;
  std::shared_ptr<StorageManager> manager;

  ~SmNode() { stop(); }

  // The table store only; the storage manager is registered but not started.
  void open_tables() {
    stop();
    auto config = std::make_shared<BriselConfig>(new_default_config("sm-test", "", "", dir->path().string()));
    config->table_store.directory = (dir->path() / "tables").string();
    if (max_value_size_mb) config->table_store.max_value_size_mb = *max_value_size_mb;
    registry.emplace(BriselStartupOptions{on_update, config});
    registry->register_component<Crypto>();
    registry->register_with<TableStore>(TableStoreOptions{secrets, [] { return std::uint64_t{1}; }});
    auto m = mono;
    StorageManagerOptions options;
    options.clock = [m] { return m->load(); };
    options.hardware_threads = 8;
    options.routines = routines;
    options.own_node_id = [id = own_id] { return id; };
    options.tuning = tuning;
    options.keepalive_processor = keepalive;
    options.open_inspection = open_inspection;
    options.set_value_fanout = set_value_fanout;
    options.metadata_load_fault = metadata_load_fault;
    registry->register_with<StorageManager>(std::move(options));
    store = registry->lookup<TableStore>();
    manager = registry->lookup<StorageManager>();
    ASSERT_TRUE(sm_run(registry->lookup<Crypto>()->init()).has_value());
    ASSERT_TRUE(sm_run(store->init()).has_value());
  }
  void start() {
    open_tables();
    auto r = sm_run(manager->init());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  void shutdown_manager() {
    if (manager && manager->startup_lock()->is_started()) sm_run(manager->terminate());
  }
  void stop() {
    shutdown_manager();
    manager.reset();
    if (store) {
      sm_run(store->pre_terminate());
      sm_run(store->terminate());
      store.reset();
    }
    if (registry) {
      registry->release_components();
      registry.reset();
    }
  }
  std::optional<std::string> stored(std::string_view key) {
    auto db = sm_run(store->open("storage_manager_metadata", 1));
    EXPECT_TRUE(db.has_value());
    auto v = sm_run(db->load(0, test::bv(key)));
    EXPECT_TRUE(v.has_value());
    if (!*v) return std::nullopt;
    return std::string((*v)->begin(), (*v)->end());
  }
  void store_text(std::string_view key, std::string_view text) {
    auto db = sm_run(store->open("storage_manager_metadata", 1));
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(sm_run(db->store(0, test::bv(key), test::bv(text))).has_value());
  }
};

TEST(StorageManagerLife, EmptyStartAndShutdownWriteTheFourEmptyDocuments) {
  SmNode node;
  node.start();
  EXPECT_TRUE(node.manager->local_record_store().has_value());
  EXPECT_TRUE(node.manager->remote_record_store().has_value());
  EXPECT_EQ(node.manager->log_facilities().size(), 5u);
  // A second start-up is refused and changes nothing.
  EXPECT_FALSE(sm_run(node.manager->startup()).has_value());
  EXPECT_TRUE(node.manager->local_record_store().has_value());
  testing::LogCapture logs;
  node.shutdown_manager();
  EXPECT_FALSE(node.manager->local_record_store().has_value());
  EXPECT_FALSE(node.manager->remote_record_store().has_value());
  EXPECT_EQ(node.stored("offline_subkey_writes"), "{}");
  EXPECT_EQ(node.stored("outbound_watch_manager"), "{\"per_node_states\":[]}");
  EXPECT_EQ(node.stored("rehydration_requests"), "{}");
  EXPECT_EQ(node.stored("descriptor_cache"), "[]");
  const auto lines = logs.messages("stor");
  const std::vector<std::string> stops = {
      "stopping check inbound transactions task", "stopping check outbound transactions task",
      "stopping check inbound watches task",      "stopping check outbound watches task",
      "stopping send value changes task",         "stopping flush record stores task",
      "stopping offline subkey writes task",      "stopping save metadata task",
      "stopping record rehydration task"};
  std::vector<std::string> seen;
  for (const auto& l : lines) {
    if (l.starts_with("stopping ")) seen.push_back(l);
  }
  EXPECT_EQ(seen, stops);
  EXPECT_TRUE(logs.contains("stor", "finished storage manager shutdown"));
  // Started again on the same tables.
  EXPECT_TRUE(sm_run(node.manager->startup()).has_value());
}

TEST(StorageManagerLife, RestartReadsBackWhatShutdownSaved) {
  SmNode node;
  node.start();
  node.manager->add_offline_subkey_write(sm_key(2), 7, Sequencing::EnsureOrdered);
  node.manager->add_offline_subkey_write(sm_key(1), 3, SafetySpec{});
  node.manager->add_rehydration_request(sm_key(5), subkey_range_set_single(4), 3);
  node.manager->put_descriptor_cache_key({sm_key(9), sm_node(1)});
  node.manager->put_descriptor_cache_key({sm_key(8), sm_node(2)});
  const auto offline = node.manager->offline_subkey_writes().to_document();
  node.stop();
  node.start();
  EXPECT_EQ(node.manager->offline_subkey_writes().to_document(), offline);
  ASSERT_EQ(node.manager->rehydration_requests().size(), 1u);
  EXPECT_EQ(node.manager->rehydration_requests().at(sm_key(5)).consensus_count, 3u);
  const std::vector<DescriptorCacheKey> keys = {{sm_key(9), sm_node(1)}, {sm_key(8), sm_node(2)}};
  EXPECT_EQ(node.manager->descriptor_cache_keys(), keys);
}

// A start-up whose metadata load fails leaves the manager not started and holding no store: the
// handles it installed before the load are gone, and a later start-up installs them again.
TEST(StorageManagerLife, AFailedMetadataLoadLeavesNoStoreBehind) {
  SmNode node;
  auto fail = std::make_shared<bool>(true);
  node.metadata_load_fault = [fail]() -> std::optional<BriselAPIError> {
    if (*fail) return BriselAPIError::internal("ZZZ0 metadata");
    return std::nullopt;
  };
  node.open_tables();
  auto failed = sm_run(node.manager->startup());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), BriselAPIError::internal("ZZZ0 metadata"));
  EXPECT_FALSE(node.manager->startup_lock()->is_started());
  EXPECT_FALSE(node.manager->local_record_store().has_value());
  EXPECT_FALSE(node.manager->remote_record_store().has_value());
  *fail = false;
  ASSERT_TRUE(sm_run(node.manager->startup()).has_value());
  EXPECT_TRUE(node.manager->local_record_store().has_value());
  EXPECT_TRUE(node.manager->remote_record_store().has_value());
}

// A table store that refuses every metadata document (none fits its size limit): the save metadata
// task's run and the shutdown's own save each report the refusal, whole, from their own error.
TEST(StorageManagerLife, MetadataSavesTheStoreRefusesReportWhy) {
  SmNode node;
  node.max_value_size_mb = 0;
  node.start();
  testing::LogCapture logs;
  ASSERT_TRUE(sm_run(node.manager->tick(std::nullopt)).has_value());  // the first tick starts every run
  node.shutdown_manager();
  const std::string why = "Generic: failed to store: key exceeds maximum size: 21 > 0";
  std::vector<std::string> saves;
  for (const auto& l : logs.messages("stor"))
    if (l.find("save_metadata_task") != std::string::npos || l.find("metadata save") != std::string::npos)
      saves.push_back(l);
  const std::vector<std::string> expected = {"save_metadata_task not stopped: " + why,
                                             "termination metadata save failed: " + why};
  EXPECT_EQ(saves, expected);
  EXPECT_TRUE(logs.contains("stor", "finished storage manager shutdown"));
}

// A full disk under the metadata's commits (files may grow no further while the saves run): the
// save metadata task's run and the shutdown's own save each report the engine's refusal, whole,
// and the documents saved before stay as they were. Each error crosses several coroutines (the
// save, the task's run, its stop) before it is logged.
TEST(StorageManagerLife, MetadataCommitsOnAFullDiskReportWhy) {
  SmNode node;
  node.start();
  node.shutdown_manager();
  ASSERT_TRUE(sm_run(node.manager->startup()).has_value());
  testing::LogCapture logs;
  {
    FileSizeCap cap;
    ASSERT_TRUE(sm_run(node.manager->tick(std::nullopt)).has_value());  // the first tick starts every run
    node.shutdown_manager();
  }
  std::vector<std::string> saves;
  for (const auto& l : logs.messages("stor"))
    if (l.find("save_metadata_task") != std::string::npos || l.find("metadata save") != std::string::npos)
      saves.push_back(l);
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_TRUE(saves[0].starts_with("save_metadata_task not stopped: Internal: failed to commit: ")) << saves[0];
  EXPECT_TRUE(saves[1].starts_with("termination metadata save failed: Internal: failed to commit: ")) << saves[1];
  // The engine's own failure, at the end of each, read whole.
  for (const auto& l : saves) EXPECT_TRUE(l.ends_with("\" } }")) << l;
  for (const auto& l : saves) EXPECT_NE(l.find("commit failed, transaction lost: "), std::string::npos) << l;
  EXPECT_EQ(node.stored("descriptor_cache"), "[]");
}

// A full disk under the local record store's commits, once in the flush task's run and once in the
// shutdown's own flush: each commit's error is logged by the commit's own task, then crosses the
// store's outcome sink and the flush before the flush logs it too; every text is read whole.
TEST(StorageManagerLife, RecordStoreCommitsOnAFullDiskReportWhy) {
  SmNode node;
  node.start();
  auto& m = *node.manager;
  const auto stage_a_record = [&] {
    // A new record stays in the store's log until a flush commits it.
    auto created =
        sm_run(m.create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, std::nullopt, Sequencing::PreferOrdered, std::nullopt));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
  };
  stage_a_record();
  testing::LogCapture logs;
  const auto lines_from = [&](std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& l : logs.messages("stor"))
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    return out;
  };
  const std::string task_flush = "Error flushing local record store during flush task: ";
  const std::string shutdown_flush = "Error flushing local record store during storage manager shutdown: ";
  {
    FileSizeCap cap;
    ASSERT_TRUE(sm_run(m.tick(std::nullopt)).has_value());  // the first tick starts every run
    ASSERT_TRUE(testing::test_notifier().wait_until([&] { return !lines_from(task_flush).empty(); },
                                                    std::chrono::seconds(10)));
    stage_a_record();  // the failed commit took the first one back: a second one for the shutdown's flush
    node.shutdown_manager();
  }
  const auto commits = lines_from("Error committing record index: ");
  const auto by_task = lines_from(task_flush);
  const auto by_shutdown = lines_from(shutdown_flush);
  ASSERT_EQ(commits.size(), 2u);
  ASSERT_EQ(by_task.size(), 1u);
  ASSERT_EQ(by_shutdown.size(), 1u);
  for (const auto& why : {by_task[0], by_shutdown[0]}) {
    EXPECT_TRUE(why.starts_with("Generic: commit failed, transaction lost: ")) << why;
    EXPECT_TRUE(why.ends_with("\" } }")) << why;  // the engine's own failure, at the end, whole
  }
  // The commit's task logged the same error, then the commit action it failed.
  EXPECT_EQ(commits[0].substr(0, commits[0].find('\n')), by_task[0]);
  EXPECT_EQ(commits[1].substr(0, commits[1].find('\n')), by_shutdown[0]);
  for (const auto& c : commits) EXPECT_NE(c.find("\nCommitAction"), std::string::npos) << c;
  EXPECT_TRUE(logs.contains("stor", "finished storage manager shutdown"));
}

TEST(StorageManagerLife, UnreadableDocumentsAreDeletedAndStartEmpty) {
  SmNode node;
  node.open_tables();
  node.store_text("offline_subkey_writes", "not json");
  node.store_text("outbound_watch_manager", "{\"per_node_states\":[");  // truncated
  node.store_text("rehydration_requests", "{} trailing");
  node.store_text("descriptor_cache", "{}");  // another type
  testing::LogCapture logs;
  ASSERT_TRUE(sm_run(node.manager->init()).has_value());
  for (auto key : {"offline_subkey_writes", "outbound_watch_manager", "rehydration_requests", "descriptor_cache"}) {
    EXPECT_EQ(node.stored(key), std::nullopt) << key;
  }
  EXPECT_FALSE(node.manager->has_offline_subkey_writes());
  EXPECT_FALSE(node.manager->has_rehydration_requests());
  EXPECT_TRUE(node.manager->descriptor_cache_keys().empty());
  // The deletions succeeded: nothing is logged about them.
  for (const auto& l : logs.messages("stor")) EXPECT_EQ(l.find("format changed"), std::string::npos) << l;
}

TEST(StorageManagerLife, DescriptorCacheKeepsTheLast2560StoredKeys) {
  SmNode node;
  node.open_tables();
  std::vector<DescriptorCacheKey> keys;
  for (std::uint32_t i = 0; i < 3000; ++i) keys.push_back({sm_key(static_cast<std::uint8_t>(i % 7)), sm_node(i)});
  keys.push_back(keys[2900]);  // named twice: as recent as its later place
  node.store_text("descriptor_cache", write_descriptor_cache_keys(keys));
  ASSERT_TRUE(sm_run(node.manager->init()).has_value());
  const auto cached = node.manager->descriptor_cache_keys();
  ASSERT_EQ(cached.size(), kDescriptorCacheCapacity);
  EXPECT_EQ(cached.front(), keys[440]);
  EXPECT_EQ(cached.back(), keys[2900]);
  EXPECT_EQ(cached[cached.size() - 2], keys[2999]);
}

TEST(StorageManagerLimits, StoreLimitsFromTheConfiguration) {
  BriselConfig config = new_default_config("sm-limits", "", "", "/tmp/unused");
  config.network.dht.remote_max_storage_space_mb = 10;
  const auto& tuning = builtin_internal_config();
  const auto local = local_limits_from_config(config, tuning);
  const auto remote8 = remote_limits_from_config(config, tuning, 8);
  EXPECT_EQ(local.max_records, std::nullopt);
  EXPECT_EQ(local.max_storage_space_mb, std::nullopt);
  EXPECT_EQ(local.pool_concurrency, 1u);
  EXPECT_EQ(local.min_watch_expiration, 5'000'000u);
  EXPECT_EQ(local.transaction_timeout, 10'000'000u);
  EXPECT_EQ(remote8.pool_concurrency, 2u);
  EXPECT_EQ(remote_limits_from_config(config, tuning, 1).pool_concurrency, 1u);
  EXPECT_EQ(remote8.max_storage_space_mb, 10u);
  EXPECT_EQ(remote8.max_records, config.network.dht.remote_max_records);
}

TEST(StorageManagerTick, ReadyEventsFlipTheOnlineFlagAndInspectOnce) {
  SmNode node;
  node.start();
  auto& m = *node.manager;
  m.on_routing_domain_ready({RoutingDomain::LocalNetwork, true, true});
  EXPECT_FALSE(m.is_online());
  m.on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
  m.on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
  EXPECT_TRUE(m.is_online());
  EXPECT_EQ(node.routines->inspections.load(), 1);
  m.on_routing_domain_ready({RoutingDomain::PublicInternet, true, false});
  EXPECT_FALSE(m.is_online());
  m.on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
  EXPECT_EQ(node.routines->inspections.load(), 2);
  m.on_routing_domain_ready({RoutingDomain::PublicInternet, false, true});
  EXPECT_FALSE(m.is_online());
}

TEST(StorageManagerTick, OutboundTasksRunOnlyOnlineAndBehindTheirGates) {
  SmNode node;
  node.start();
  auto& m = *node.manager;
  auto& r = *node.routines;
  ASSERT_TRUE(sm_run(m.tick(std::nullopt)).has_value());
  EXPECT_EQ(r.outbound_watch_checks.load(), 0);
  m.on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
  *node.mono += 1'000'000;
  ASSERT_TRUE(sm_run(m.tick(1'000'000)).has_value());
  EXPECT_TRUE(reaches(r.outbound_watch_checks, 1));
  EXPECT_TRUE(reaches(r.outbound_transaction_checks, 1));
  EXPECT_EQ(r.offline_pushes.load(), 0);  // nothing pending
  EXPECT_EQ(r.rehydrations.load(), 0);
  m.add_offline_subkey_write(sm_key(1), 0, Sequencing::PreferOrdered);
  m.add_rehydration_request(sm_key(2), subkey_range_set_single(1), 1);
  m.note_foreground_activity();
  *node.mono += 1'000'000;
  ASSERT_TRUE(sm_run(m.tick(1'000'000)).has_value());
  EXPECT_TRUE(reaches(r.offline_pushes, 1));
  EXPECT_EQ(r.rehydrations.load(), 0);  // foreground work holds it back for 5 s
  EXPECT_FALSE(m.background_activity_allowed());
  *node.mono += 4'000'000;
  EXPECT_TRUE(m.background_activity_allowed());
  ASSERT_TRUE(sm_run(m.tick(1'000'000)).has_value());
  EXPECT_TRUE(reaches(r.rehydrations, 1));
  // Pushed subkeys that did not settle stay pending.
  EXPECT_TRUE(m.has_offline_subkey_writes());
}

TEST(StorageManagerTick, LongPausesInspectAtMostOncePer30SecondsOfTheSteadyClock) {
  SmNode node;
  node.start();
  auto& m = *node.manager;
  auto& r = *node.routines;
  m.on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
  const int base = r.inspections.load();
  ASSERT_TRUE(sm_run(m.tick(1'000'000)).has_value());
  EXPECT_EQ(r.inspections.load(), base);  // ticks a second apart never
  ASSERT_TRUE(sm_run(m.tick(3'000'000)).has_value());
  EXPECT_EQ(r.inspections.load(), base + 1);
  *node.mono += 10'000'000;
  ASSERT_TRUE(sm_run(m.tick(3'000'000)).has_value());
  EXPECT_EQ(r.inspections.load(), base + 1);
  // A wall clock set back makes the next tick's pause look long; the steady clock decides.
  TickEvent back{std::optional<Timestamp>(5'000'000'000), 4'000'000'000};
  sm_run(m.on_tick_event(back));
  EXPECT_EQ(r.inspections.load(), base + 1);
  *node.mono += 20'000'001;
  ASSERT_TRUE(sm_run(m.tick(3'000'000)).has_value());
  EXPECT_EQ(r.inspections.load(), base + 2);
  // Offline, never.
  m.on_routing_domain_ready({RoutingDomain::PublicInternet, false, false});
  *node.mono += 60'000'000;
  ASSERT_TRUE(sm_run(m.tick(3'000'000)).has_value());
  EXPECT_EQ(r.inspections.load(), base + 2);
}

TEST(StorageManagerAdmission, PermitsFromByteCountsAndTheRpcTimeout) {
  SmNode node;
  node.start();
  auto& m = *node.manager;
  auto p = sm_run(m.acquire_transfer_permits(std::nullopt, 98304));
  ASSERT_TRUE(p.receive.has_value());
  EXPECT_EQ(p.receive->weight(), 19660u);
  EXPECT_FALSE(p.send.has_value());
  auto q = sm_run(m.acquire_transfer_permits(0, 3));
  EXPECT_EQ(q.send->weight(), 1u);
  EXPECT_EQ(q.receive->weight(), 1u);
  // Capacities are only ever raised.
  const auto before = m.receive_transfer_capacity();
  NetworkManagerStatsChangeEvent stats;
  stats.self_transfer.down.maximum = 1'000'000;
  m.raise_storage_limits(stats);
  EXPECT_EQ(m.receive_transfer_capacity(), std::max<std::uint64_t>(before, 1'666'666));
}

TEST(StorageManagerAdmission, ShortRpcTimeoutCountsAsOneSecond) {
  SmNode node;
  BriselConfigInternal tuning = builtin_internal_config();
  tuning.network.rpc.timeout_ms = 500;
  node.tuning = tuning;
  node.start();
  auto p = sm_run(node.manager->acquire_transfer_permits(std::nullopt, 131072));
  EXPECT_EQ(p.receive->weight(), 131072u);
}

TEST(StorageManagerOfflineWrites, OrderOfLastAdditionAndNoWeakerSelection) {
  OfflineSubkeyWriteTable table;
  table.add(sm_key(0xA), 3, Sequencing::PreferOrdered);
  table.add(sm_key(0xB), 1, SafetySpec{});
  table.add(sm_key(0xA), 5, SafetySpec{});
  EXPECT_EQ(table.order(), (std::vector<OpaqueRecordKey>{sm_key(0xB), sm_key(0xA)}));
  const auto* a = table.find(sm_key(0xA));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->subkeys.contains(3) && a->subkeys.contains(5));
  // The Unsafe entry took the arriving Safe selection; a Safe entry never goes back to Unsafe.
  EXPECT_EQ(a->safety_selection.index(), 1u);
  table.add(sm_key(0xB), 2, Sequencing::EnsureOrdered);
  EXPECT_EQ(table.find(sm_key(0xB))->safety_selection.index(), 1u);
  // In flight keeps the entry; the last pending subkey with nothing in flight drops it.
  table.find(sm_key(0xA))->subkeys_in_flight.insert(4);
  EXPECT_FALSE(table.remove_subkey(sm_key(0xA), 3));
  EXPECT_FALSE(table.remove_subkey(sm_key(0xA), 5));
  EXPECT_NE(table.find(sm_key(0xA)), nullptr);
  EXPECT_FALSE(table.remove_subkey(sm_key(0xC), 0));
  EXPECT_FALSE(table.remove_subkey(sm_key(0xB), 1));
  EXPECT_TRUE(table.remove_subkey(sm_key(0xB), 2));
  EXPECT_EQ(table.order(), (std::vector<OpaqueRecordKey>{sm_key(0xA)}));
}

// The work source walks the table's own order; a copy (the storage manager hands one to each run)
// and a table read back from its saved form each keep an order and a look-up of their own.
TEST(StorageManagerOfflineWrites, CopiesAndSavedFormsKeepTheirOwnOrder) {
  OfflineSubkeyWriteTable table;
  for (std::uint8_t k : {0xA, 0xB, 0xC}) table.add(sm_key(k), 0, Sequencing::PreferOrdered);
  table.add(sm_key(0xA), 1, Sequencing::PreferOrdered);
  OfflineSubkeyWriteTable copy = table;
  ASSERT_EQ(copy.order(), (std::vector<OpaqueRecordKey>{sm_key(0xB), sm_key(0xC), sm_key(0xA)}));
  // Changes to the copy leave the original alone, and the other way round.
  EXPECT_TRUE(copy.erase(sm_key(0xB)));
  copy.add(sm_key(0xC), 7, Sequencing::PreferOrdered);
  table.add(sm_key(0xB), 9, Sequencing::PreferOrdered);
  EXPECT_EQ(copy.order(), (std::vector<OpaqueRecordKey>{sm_key(0xA), sm_key(0xC)}));
  EXPECT_EQ(table.order(), (std::vector<OpaqueRecordKey>{sm_key(0xC), sm_key(0xA), sm_key(0xB)}));
  EXPECT_FALSE(table.find(sm_key(0xC))->subkeys.contains(7));
  EXPECT_TRUE(copy.find(sm_key(0xC))->subkeys.contains(7));
  EXPECT_TRUE(table.find(sm_key(0xB))->subkeys.contains(9));
  // The work source takes from the oldest entry first and never an erased one.
  auto item = take_offline_work_item(copy);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->opaque_record_key, sm_key(0xA));
  EXPECT_TRUE(copy.in_flight(sm_key(0xA), 0));
  EXPECT_FALSE(table.in_flight(sm_key(0xA), 0));

  // Saved and read back: key order, and the same entries.
  const OfflineSubkeyWriteTable loaded = OfflineSubkeyWriteTable::from_document(table.to_document());
  EXPECT_EQ(loaded.order(), (std::vector<OpaqueRecordKey>{sm_key(0xA), sm_key(0xB), sm_key(0xC)}));
  EXPECT_EQ(loaded.to_document(), table.to_document());
  OfflineSubkeyWriteTable moved = std::move(copy);
  EXPECT_EQ(moved.order(), (std::vector<OpaqueRecordKey>{sm_key(0xA), sm_key(0xC)}));
  EXPECT_TRUE(moved.erase(sm_key(0xC)));
  EXPECT_EQ(moved.size(), 1u);
}

// Entries moved to the end or erased leave room behind that is reclaimed from time to time; the
// order and every look-up stay right through it.
TEST(StorageManagerOfflineWrites, ManyMovesAndErasesKeepOrderAndLookUps) {
  OfflineSubkeyWriteTable table;
  std::vector<OpaqueRecordKey> expected;
  for (std::uint8_t k = 0; k < 100; ++k) table.add(sm_key(k), k, Sequencing::PreferOrdered);
  // Every record again, last first, then every third one gone.
  for (int k = 99; k >= 0; --k) table.add(sm_key(static_cast<std::uint8_t>(k)), 200, Sequencing::PreferOrdered);
  for (int k = 99; k >= 0; --k) {
    if (k % 3 == 0) {
      EXPECT_TRUE(table.erase(sm_key(static_cast<std::uint8_t>(k))));
    } else {
      expected.push_back(sm_key(static_cast<std::uint8_t>(k)));
    }
  }
  EXPECT_EQ(table.order(), expected);
  EXPECT_EQ(table.size(), expected.size());
  for (int k = 0; k < 100; ++k) {
    const auto* entry = table.find(sm_key(static_cast<std::uint8_t>(k)));
    if (k % 3 == 0) {
      EXPECT_EQ(entry, nullptr) << k;
      continue;
    }
    ASSERT_NE(entry, nullptr) << k;
    EXPECT_TRUE(entry->subkeys.contains(static_cast<ValueSubkey>(k)) && entry->subkeys.contains(200)) << k;
    EXPECT_EQ(entry->subkeys.len(), 2u) << k;
  }
  auto item = take_offline_work_item(table);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->opaque_record_key, expected.front());
}

TEST(StorageManagerOfflineWrites, DroppingTheLastSubkeyLogsItsOpaqueKey) {
  SmNode node;
  node.start();
  node.manager->add_offline_subkey_write(sm_key(3), 9, Sequencing::PreferOrdered);
  testing::LogCapture logs;
  node.manager->remove_offline_subkey(sm_key(3), 9);
  EXPECT_FALSE(node.manager->has_offline_subkey_writes());
  EXPECT_TRUE(logs.contains("stor", "Dropped offline write " + typed_key_display(sm_key(3))));
}

TEST(StorageManagerRecords, CreateCloseRestartAndOpenWhileOffline) {
  SmNode node;
  node.start();
  auto& m = *node.manager;
  auto created = sm_run(m.create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, std::nullopt, Sequencing::PreferOrdered, std::nullopt));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  const RecordKey key = created->key;
  ASSERT_TRUE(key.encryption_key.has_value());
  EXPECT_EQ(key.encryption_key->size(), 32u);
  ASSERT_TRUE(created->owner_secret.has_value());
  EXPECT_EQ(created->schema, DHTSchema(DHTSchemaDFLT{2}));
  ASSERT_TRUE(m.opened_record(key.opaque_record_key()).has_value());
  // The same owner and schema again: the store refuses the second record, whatever the key.
  KeyPair owner = make_keypair(CRYPTO_KIND_BRS0, created->owner.value, created->owner_secret->value);
  auto again = sm_run(m.create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, owner, Sequencing::PreferOrdered, std::nullopt));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), BriselAPIError::internal("record already exists").to_string());
  // Close: nothing open any more, nothing staged; twice is fine; an unknown record is not.
  ASSERT_TRUE(sm_run(m.close_record(key)).has_value());
  EXPECT_FALSE(m.opened_record(key.opaque_record_key()).has_value());
  EXPECT_TRUE(sm_run(m.close_record(key)).has_value());
  RecordKey unknown{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 0xEE)), std::nullopt};
  auto missing = sm_run(m.close_record(unknown));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), BriselAPIError::key_not_found(unknown.opaque_record_key()).to_string());
  // After a restart the record opens from the local store while offline, with a rehydration
  // request for every subkey; an unknown record offline is TryAgain.
  node.stop();
  node.start();
  EXPECT_FALSE(node.manager->is_online());
  auto opened = sm_run(node.manager->open_record(key, std::nullopt, Sequencing::EnsureOrdered));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(opened->owner, created->owner);
  EXPECT_FALSE(opened->owner_secret.has_value());
  const auto requests = node.manager->rehydration_requests();
  ASSERT_EQ(requests.count(key.opaque_record_key()), 1u);
  EXPECT_TRUE(subkey_range_set_is_full(requests.at(key.opaque_record_key()).subkeys));
  EXPECT_EQ(requests.at(key.opaque_record_key()).consensus_count, builtin_internal_config().network.dht.set_value_count);
  auto offline = sm_run(node.manager->open_record(unknown, std::nullopt, Sequencing::EnsureOrdered));
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error().to_string(), BriselAPIError::try_again("offline, try again later").to_string());
  // The stored record took the second open's selection, which the background work on a closed
  // record goes by, and keeps it across a restart.
  auto stored_selection = [&] {
    return node.manager->local_record_store()->with_inner([&](auto& index, auto&, auto&) {
      const auto* record = index.peek_record(RecordTableKey{key.opaque_record_key()});
      return record ? std::optional<SafetySelection>(record->detail.safety_selection) : std::nullopt;
    });
  };
  EXPECT_EQ(stored_selection(), std::optional<SafetySelection>(Sequencing::EnsureOrdered));
  ASSERT_TRUE(sm_run(node.manager->close_record(key)).has_value());
  node.stop();
  node.start();
  EXPECT_EQ(stored_selection(), std::optional<SafetySelection>(Sequencing::EnsureOrdered));
}

// A record not held here is opened from the network's inspection of subkey 0 (scripted here): no
// descriptor is KeyNotFound, a descriptor that does not check out for the key stores nothing, a
// good one makes the local record with the nodes that returned subkey 0; a second open is local.
TEST(StorageManagerRecords, OpeningARecordNotHeldHereTakesItsDescriptorFromTheNetwork) {
  SmNode node;
  auto script = std::make_shared<std::optional<APIResult<OutboundInspectValueOutcome>>>();
  auto inspections = std::make_shared<int>(0);
  node.open_inspection = [script, inspections](OpaqueRecordKey, SafetySelection)
      -> boost::asio::awaitable<APIResult<OutboundInspectValueOutcome>> {
    ++*inspections;
    co_return **script;
  };
  node.start();
  auto& m = *node.manager;
  auto brs0 = node.registry->lookup<Crypto>()->get(CRYPTO_KIND_BRS0);
  const KeyPair owner = brs0->generate_keypair();
  auto describe = [&](const DHTSchema& schema) {
    SignedValueDescriptor d{keypair_public_key(owner), encode_dht_schema(schema), {}};
    d.signature = *brs0->sign(d.owner, keypair_secret_key(owner), d.schema_data);
    return std::make_shared<const SignedValueDescriptor>(std::move(d));
  };
  const auto descriptor = describe(DHTSchemaDFLT{3});
  auto key = sm_run(m.get_record_key(DHTSchemaDFLT{3}, keypair_public_key(owner), std::nullopt));
  ASSERT_TRUE(key.has_value());
  const OpaqueRecordKey opaque = key->opaque_record_key();
  auto outcome = [&](std::shared_ptr<const SignedValueDescriptor> d) {
    OutboundInspectValueOutcome o;
    o.inspection.subkeys = subkey_range_set_single(0);
    o.inspection.seqs = {std::nullopt};
    o.inspection.descriptor = std::move(d);
    o.subkey_results.push_back(ValueFanoutResult{ValueFanoutKind::Consensus, {sm_node(1), sm_node(2)}, {sm_node(1), sm_node(2)}});
    return APIResult<OutboundInspectValueOutcome>(std::move(o));
  };
  m.on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
  ASSERT_TRUE(m.is_online());

  *script = outcome(nullptr);
  auto none = sm_run(m.open_record(*key, std::nullopt, Sequencing::EnsureOrdered));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), BriselAPIError::key_not_found(opaque).to_string());
  // No descriptor and no node behind any subkey: only nodes that answered can say the record is
  // missing. None did, and the open fails as while offline; two that did and held nothing are
  // a KeyNotFound.
  for (const std::size_t answered : {std::size_t{0}, std::size_t{2}}) {
    OutboundInspectValueOutcome unheard;
    unheard.answered_nodes = answered;
    *script = APIResult<OutboundInspectValueOutcome>(std::move(unheard));
    auto refused = sm_run(m.open_record(*key, std::nullopt, Sequencing::EnsureOrdered));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), answered == 0
                                               ? BriselAPIError::try_again("no node answered, try again later").to_string()
                                               : BriselAPIError::key_not_found(opaque).to_string());
  }
  *script = outcome(describe(DHTSchemaDFLT{2}));  // validly signed, but for another record
  auto other = sm_run(m.open_record(*key, std::nullopt, Sequencing::EnsureOrdered));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), BriselAPIError::Kind::ParseError) << other.error().to_string();
  *script = APIResult<OutboundInspectValueOutcome>(Err(BriselAPIError::timeout()));
  EXPECT_EQ(sm_run(m.open_record(*key, std::nullopt, Sequencing::EnsureOrdered)).error().kind(),
            BriselAPIError::Kind::Timeout);
  EXPECT_FALSE(m.local_record_store()->contains_record(opaque));
  EXPECT_FALSE(m.opened_record(opaque).has_value());

  *script = outcome(descriptor);
  auto opened = sm_run(m.open_record(*key, owner, Sequencing::EnsureOrdered));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(opened->owner, keypair_public_key(owner));
  EXPECT_EQ(opened->owner_secret, keypair_secret_key(owner));
  EXPECT_EQ(opened->schema, DHTSchema(DHTSchemaDFLT{3}));
  EXPECT_TRUE(m.local_record_store()->contains_record(opaque));
  ASSERT_TRUE(m.opened_record(opaque).has_value());
  EXPECT_EQ(m.get_value_nodes(opaque), APIResult<std::vector<NodeId>>(std::vector<NodeId>{sm_node(1), sm_node(2)}));
  EXPECT_EQ(*inspections, 6);

  // Opened again with another writer: the stored record answers, nothing is inspected.
  auto again = sm_run(m.open_record(*key, brs0->generate_keypair(), Sequencing::PreferOrdered));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->owner_secret.has_value());
  EXPECT_EQ(*inspections, 6);
  EXPECT_EQ(m.opened_record(opaque)->safety_selection, SafetySelection(Sequencing::PreferOrdered));
}

TEST(StorageManagerRecords, OwnNodeIdMayNotBeASchemaMember) {
  SmNode node;
  node.own_id = sm_node(77);
  node.start();
  DHTSchemaSMPL schema{1, {{BareMemberId(node.own_id->value.view()), 1}}};
  auto refused = sm_run(node.manager->create_record(CRYPTO_KIND_BRS0, schema, std::nullopt, Sequencing::PreferOrdered, std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            BriselAPIError::invalid_argument("node id can not be schema member", "schema",
                                             bare_key_to_text(node.own_id->value.view()))
                .to_string());
  schema.members[0].m_key = BareMemberId(Bytes(32, 0x11));
  EXPECT_TRUE(sm_run(node.manager->create_record(CRYPTO_KIND_BRS0, schema, std::nullopt, Sequencing::PreferOrdered, std::nullopt))
                  .has_value());
  // Not started: NotInitialized.
  node.shutdown_manager();
  auto stopped = sm_run(node.manager->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{1}, std::nullopt, Sequencing::PreferOrdered, std::nullopt));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().to_string(), BriselAPIError::not_initialized().to_string());
}

// Below the API's own key check: a record the local store holds under a key of another kind opens
// without an encryption key, and with one is refused and left closed.
TEST(StorageManagerRecords, AnEncryptionKeyOfAnotherKindOpensNothing) {
  SmNode node;
  node.start();
  auto& m = *node.manager;
  auto created = sm_run(m.create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{1}, std::nullopt, Sequencing::PreferOrdered, std::nullopt));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto local = m.local_record_store();
  ASSERT_TRUE(local.has_value());
  auto descriptor = local->with_inner([&](auto& index, auto&, auto&) {
    const auto* record = index.peek_record(RecordTableKey{created->key.opaque_record_key()});
    return record ? record->descriptor : nullptr;
  });
  ASSERT_TRUE(descriptor);
  const RecordKey other{CryptoKind("ZZZ0"), created->key.opaque, created->key.encryption_key};
  auto record = make_record<LocalRecordDetail>(get_raw_timestamp(), descriptor, build_with_empty_hashmap(Sequencing::PreferOrdered));
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(sm_run(local->new_record(other.opaque_record_key(), std::move(*record))).has_value());

  auto refused = sm_run(m.open_record(other, std::nullopt, Sequencing::PreferOrdered));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), BriselAPIError::generic("unsupported cryptosystem for record encryption key"));
  EXPECT_FALSE(m.opened_record(other.opaque_record_key()).has_value());
  const RecordKey plain{other.kind, other.opaque, std::nullopt};
  auto opened = sm_run(m.open_record(plain, std::nullopt, Sequencing::PreferOrdered));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_TRUE(m.opened_record(other.opaque_record_key()).has_value());
}

TEST(StorageManagerRecords, ValueChangesReachTheApplicationOnlyAfterTheirOwnLockIsReleased) {
  SmNode node;
  std::vector<BriselValueChange> delivered;
  std::vector<bool> lock_free_in_callback;
  std::shared_ptr<StorageManager>* manager_slot = &node.manager;
  node.on_update = [&](BriselUpdate update) {
    if (auto* change = std::get_if<BriselValueChange>(&update.detail)) {
      // The callback may lock the record again: the reporter's lock is gone by now.
      lock_free_in_callback.push_back(
          (*manager_slot)->record_lock_table().try_lock_record(change->key.opaque_record_key(), RecordLockPurpose::Delete).has_value());
      delivered.push_back(*change);
    }
  };
  node.start();
  auto& m = *node.manager;
  const RecordKey a{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 0xA1)), std::nullopt};
  const RecordKey b{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 0xB2)), std::nullopt};
  testing::LogCapture logs;
  auto guard_a = sm_run(m.record_lock_table().lock_record(a.opaque_record_key(), RecordLockPurpose::Watch));
  m.report_value_change(std::move(guard_a), b, subkey_range_set_single(1), 3, std::nullopt);
  EXPECT_TRUE(delivered.empty());
  EXPECT_TRUE(logs.contains("stor", "record lock record key mismatch: " + typed_key_display(a.opaque_record_key()) +
                                        " != " + typed_key_display(b.opaque_record_key())));
  EXPECT_TRUE(m.record_lock_table().try_lock_record(a.opaque_record_key(), RecordLockPurpose::Delete).has_value());
  auto guard_b = sm_run(m.record_lock_table().lock_record(b.opaque_record_key(), RecordLockPurpose::Watch));
  m.report_value_change(std::move(guard_b), b, subkey_range_set_single(2), 4, std::nullopt);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].count, 4u);
  EXPECT_TRUE(delivered[0].subkeys.contains(2));
  EXPECT_EQ(lock_free_in_callback, std::vector<bool>{true});
}

// The node's own start-up registers the storage manager: a record created through the API is kept
// across a restart of the whole node and opens again from its files while the node is offline.
TEST(StorageManagerNode, TheNodesOwnStorageManagerKeepsRecordsAcrossARestart) {
  test::ScratchDir dir;
  const auto data = dir.path() / "data";
  const auto conf = dir.path() / "config";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(conf);
  const BriselConfig config = new_default_config("sm-node", "sm", "test", data.string(), conf.string());
  auto api = sm_run(api_startup([](BriselUpdate) {}, config));
  ASSERT_TRUE(api) << api.error().to_string();
  auto rc = api->routing_context();
  ASSERT_TRUE(rc);
  auto created = sm_run(rc->create_dht_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, std::nullopt));
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_TRUE(sm_run(rc->close_dht_record(created->key)));
  sm_run(api->shutdown());

  auto again = sm_run(api_startup([](BriselUpdate) {}, config));
  ASSERT_TRUE(again) << again.error().to_string();
  auto rc2 = again->routing_context();
  ASSERT_TRUE(rc2);
  auto opened = sm_run(rc2->open_dht_record(created->key, std::nullopt));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->owner, created->owner);
  EXPECT_EQ(opened->schema, created->schema);
  sm_run(again->shutdown());
}

TEST(StorageManagerRecords, OfflineWritesStoreLocallyAndALaterLocalStoreSettlesThem) {
  SmNode node;
  node.start();
  auto& m = *node.manager;
  auto created = sm_run(m.create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, std::nullopt, SafetySpec{}, std::nullopt));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  const OpaqueRecordKey key = created->key.opaque_record_key();
  auto brs0 = node.registry->lookup<Crypto>()->get(CRYPTO_KIND_BRS0);
  auto sign = [&](ValueSeqNum seq) {
    auto data = EncryptedValueData::create(seq, Bytes{'v', static_cast<std::uint8_t>(seq)}, created->owner, std::nullopt);
    const Bytes payload = value_signature_payload(*data, created->owner, 1);
    auto sig = brs0->sign(created->owner, SecretKey{CRYPTO_KIND_BRS0, created->owner_secret->value}, payload);
    return std::make_shared<const SignedValueData>(SignedValueData{*data, *sig});
  };
  auto refused = sm_run(m.write_subkey_offline(key, 1, sign(1), SafetySpec{}, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), BriselAPIError::try_again("offline, try again later").to_string());
  EXPECT_FALSE(m.has_offline_subkey_writes());
  {
    testing::LogCapture offline_logs;
    ASSERT_TRUE(sm_run(m.write_subkey_offline(key, 1, sign(1), SafetySpec{}, true)).has_value());
    // The length of the value's data, as the line of a write to the network gives it.
    EXPECT_TRUE(offline_logs.contains("stor", "Writing subkey offline: " + typed_key_display(key) + ":1 len=2"));
  }
  const auto queued = m.offline_subkey_writes();
  ASSERT_NE(queued.find(key), nullptr);
  EXPECT_TRUE(queued.find(key)->subkeys.contains(1));
  auto stored = sm_run(m.local_record_store()->get_subkey(key, 1, false));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  // The value that reached the network settles the queued write.
  testing::LogCapture logs;
  ASSERT_TRUE(sm_run(m.store_local_subkey(key, 1, sign(2))).has_value());
  EXPECT_FALSE(m.has_offline_subkey_writes());
  EXPECT_TRUE(logs.contains("stor", "Dropped offline write " + typed_key_display(key)));
}

// The network write's failures: a fanout that says try again returns nothing, one that finds no
// connection returns its error, and in both the value is stored here and queued as an offline
// write; a record that left the local store while the fanout ran is KeyNotFound (a write of its
// other subkey failed on a full disk, and its creation, not yet on disk, was taken back with it).
TEST(StorageManagerRecords, FailedNetworkWritesAreKeptAndQueuedOrReportTheGoneRecord) {
  using Outcome = APIResult<OutboundSetValueOutcome>;
  using Script = std::function<boost::asio::awaitable<Outcome>(OutboundSetValueRequest)>;
  SmNode node;
  auto script = std::make_shared<Script>();
  node.set_value_fanout = [script](OutboundSetValueRequest r) { return (*script)(std::move(r)); };
  node.start();
  auto& m = *node.manager;
  m.on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
  ASSERT_TRUE(m.is_online());
  const Script other_write_on_a_full_disk = [&m](OutboundSetValueRequest r) -> boost::asio::awaitable<Outcome> {
    {
      FileSizeCap cap;
      auto other = co_await m.local_record_store()->set_subkey(r.start.key, 1, r.value, InboundWatchUpdateMode::NoUpdate,
                                                               std::nullopt, false);
      EXPECT_FALSE(other.has_value());
    }
    OutboundSetValueOutcome out;
    out.fanout = ValueFanoutResult{ValueFanoutKind::Consensus, {sm_node(1), sm_node(2)}, {sm_node(1), sm_node(2)}};
    out.value = r.value;
    co_return out;
  };
  auto failing = [](BriselAPIError e) -> Script {
    return [e](OutboundSetValueRequest) -> boost::asio::awaitable<Outcome> { co_return Err(e); };
  };
  struct Case {
    std::string what;
    Script fanout;
    std::optional<BriselAPIError> error;  // none: nothing returned
    bool kept;                            // stored here and queued
  };
  // The record gone comes last: its failed commit takes back every record not yet written.
  const std::vector<Case> cases = {
      {"try again", failing(BriselAPIError::try_again("ZZZ0 busy")), std::nullopt, true},
      {"no connection", failing(BriselAPIError::no_connection("ZZZ0 unreachable")),
       BriselAPIError::no_connection("ZZZ0 unreachable"), true},
      {"the record gone during the write", other_write_on_a_full_disk, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto created =
        sm_run(m.create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, std::nullopt, Sequencing::PreferOrdered, std::nullopt));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    const OpaqueRecordKey key = created->key.opaque_record_key();
    *script = c.fanout;
    auto written = sm_run(m.set_value(created->key, 0, Bytes{'z'}, std::nullopt));
    if (!c.kept) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), BriselAPIError::key_not_found(key));
      EXPECT_FALSE(m.local_record_store()->contains_record(key));
      continue;
    }
    if (c.error) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), *c.error);
    } else {
      ASSERT_TRUE(written.has_value()) << written.error().to_string();
      EXPECT_FALSE(written->has_value());
    }
    auto stored = sm_run(m.local_record_store()->get_subkey(key, 0, false));
    ASSERT_TRUE(stored.has_value() && stored->has_value() && (*stored)->value.has_value());
    EXPECT_EQ((*(*stored)->value)->value_data.seq(), 0u);
    const auto queued = m.offline_subkey_writes();
    ASSERT_NE(queued.find(key), nullptr);
    EXPECT_TRUE(queued.find(key)->subkeys.contains(0));
  }
}

TEST(StorageManagerRehydration, RequestsMergeAndSubkeysAreChosenByTheNetworksView) {
  SmNode node;
  node.start();
  auto& m = *node.manager;
  ValueSubkeyRangeSet first;
  first.insert_range(1, 3);
  m.add_rehydration_request(sm_key(1), first, 2);
  m.add_rehydration_request(sm_key(1), subkey_range_set_single(5), 4);
  const auto merged = m.rehydration_requests().at(sm_key(1));
  EXPECT_EQ(merged.consensus_count, 4u);
  EXPECT_EQ(merged.subkeys.len(), 4u);
  EXPECT_TRUE(merged.subkeys.contains(5));

  RehydrationInspection local;
  local.local_subkeys.insert_range(0, 4);
  local.local_seqs = {3, std::nullopt, 5, 5, 5};
  struct Case {
    std::string what;
    std::optional<RehydrationNetworkInspection> network;
    std::vector<ValueSubkey> chosen;
  };
  const std::vector<Case> cases = {
      {"no network view: every local value", std::nullopt, {0, 2, 3, 4}},
      {"network has all, same seqs, on enough nodes", RehydrationNetworkInspection{{3, 1, 5, 5, 5}, {3, 3, 3, 3, 3}}, {}},
      {"one node fewer than the count", RehydrationNetworkInspection{{3, 1, 5, 5, 5}, {3, 3, 2, 3, 3}}, {2}},
      {"older on the network, however many nodes", RehydrationNetworkInspection{{2, 1, 5, 5, 5}, {9, 9, 9, 9, 9}}, {0}},
      {"absent on the network", RehydrationNetworkInspection{{3, 1, std::nullopt, 5, 5}, {3, 3, 3, 3, 3}}, {2}},
  };
  for (const auto& c : cases) {
    ValueSubkeyRangeSet want;
    for (auto k : c.chosen) want.insert(k);
    EXPECT_EQ(select_subkeys_to_rehydrate(local, c.network, 3), want) << c.what;
  }

  testing::LogCapture logs;
  RehydrationInspection empty;
  empty.local_subkeys.insert_range(0, 1);
  empty.local_seqs = {std::nullopt, std::nullopt};
  EXPECT_TRUE(m.rehydrate_all_subkeys(sm_key(2), empty.local_subkeys, 3, SafetySpec{}, empty).rehydrated.empty());
  EXPECT_FALSE(m.has_offline_subkey_writes());
  EXPECT_EQ(logs.messages("stor").back().rfind("Record wanted full rehydrating, but no subkey data available", 0), 0u);
  const auto report = m.rehydrate_all_subkeys(sm_key(3), local.local_subkeys, 3, SafetySpec{}, local);
  EXPECT_EQ(report.rehydrated.len(), 4u);
  ASSERT_NE(m.offline_subkey_writes().find(sm_key(3)), nullptr);
  EXPECT_EQ(m.offline_subkey_writes().find(sm_key(3))->subkeys, report.rehydrated);
}

// Partial rehydration: the writes the network's view calls for are scheduled before the view is
// recorded locally; a failure to record is the result and keeps them; a record deleted meanwhile
// is logged and reported all the same.
TEST(StorageManagerRehydration, PartialRehydrationSchedulesThenRecordsTheNetworksView) {
  SmNode node;
  node.start();
  auto& m = *node.manager;
  RehydrationInspection local;
  local.local_subkeys.insert_range(0, 2);
  local.local_seqs = {3, 4, std::nullopt};
  const RehydrationNetworkInspection network{{3, 3, std::nullopt}, {5, 5, 0}};
  struct Case {
    std::string what;
    std::optional<APIResult<bool>> recorded;  // none: no recorder
    bool ok;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"recorded", APIResult<bool>(true), true, "Record rehydrating: record="},
      {"deleted locally", APIResult<bool>(false), true, "record was rehydrated but was deleted locally: "},
      {"recording fails", APIResult<bool>(Err(BriselAPIError::internal("store gone"))), false, "Record rehydrating: record="},
  };
  std::uint8_t fill = 40;
  for (const auto& c : cases) {
    const auto key = sm_key(fill++);
    testing::LogCapture logs;
    int calls = 0;
    auto recorder = [&]() -> boost::asio::awaitable<APIResult<bool>> {
      ++calls;
      // The writes are already scheduled when the view is recorded.
      EXPECT_NE(m.offline_subkey_writes().find(key), nullptr) << c.what;
      co_return *c.recorded;
    };
    auto report = sm_run(m.rehydrate_subkeys(key, local.local_subkeys, 3, SafetySpec{}, local, network, recorder));
    EXPECT_EQ(calls, 1) << c.what;
    EXPECT_EQ(report.has_value(), c.ok) << c.what;
    if (report) {
      EXPECT_EQ(report->rehydrated, subkey_range_set_single(1)) << c.what;
    }
    ASSERT_NE(m.offline_subkey_writes().find(key), nullptr) << c.what;
    EXPECT_EQ(m.offline_subkey_writes().find(key)->subkeys, subkey_range_set_single(1)) << c.what;
    EXPECT_EQ(logs.messages("stor").back().rfind(c.log, 0), 0u) << c.what << ": " << logs.messages("stor").back();
  }
  // Nothing to rehydrate: the view is still recorded.
  RehydrationInspection none;
  none.local_subkeys.insert(0);
  none.local_seqs = {std::nullopt};
  int calls = 0;
  auto r = sm_run(m.rehydrate_subkeys(sm_key(60), none.local_subkeys, 3, SafetySpec{}, none,
                                      RehydrationNetworkInspection{{std::nullopt}, {0}},
                                      [&]() -> boost::asio::awaitable<APIResult<bool>> {
                                        ++calls;
                                        co_return true;
                                      }));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->rehydrated.empty());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m.offline_subkey_writes().find(sm_key(60)), nullptr);
}

// An open foreground transaction holds background work back; a background one does not.
TEST(StorageManagerRehydration, AnOpenForegroundTransactionHoldsBackgroundWorkBack) {
  SmNode node;
  node.start();
  auto& m = *node.manager;
  EXPECT_TRUE(m.background_activity_allowed());
  auto open = [&](std::uint8_t fill, OutboundTransactionKind kind) {
    return m.with_outbound_transactions([&](OutboundTransactionManager& book) {
      OutboundTransactionRecordParams params;
      params.record_key = RecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, fill)), std::nullopt};
      return *book.create_transaction({params}, kind);
    });
  };
  open(1, OutboundTransactionKind::Background);
  EXPECT_TRUE(m.background_activity_allowed());
  const auto fg = open(2, OutboundTransactionKind::Foreground);
  EXPECT_FALSE(m.background_activity_allowed());
  m.with_outbound_transactions([&](OutboundTransactionManager& book) {
    auto state = book.drop_outbound_transaction(fg);
    take_outbound_transaction_state(std::move(*state));
  });
  EXPECT_TRUE(m.background_activity_allowed());
}

// Everything the storage manager does with an owner key pair, an encrypted record and its offline
// writes, logged at TRACE from start-up to shutdown, never shows a secret key or encryption key.
TEST(StorageManagerSecrets, ATraceRunLogsNoSecret) {
  testing::LogCapture logs;
  SmNode node;
  node.start();
  auto& m = *node.manager;
  auto brs0 = node.registry->lookup<Crypto>()->get(CRYPTO_KIND_BRS0);
  const KeyPair owner = brs0->generate_keypair();
  const SharedSecret encryption = brs0->random_shared_secret();
  auto created = sm_run(m.create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, owner, SafetySpec{}, encryption));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  const OpaqueRecordKey key = created->key.opaque_record_key();
  auto data = EncryptedValueData::create(1, Bytes{'s'}, created->owner, Bytes(24, 9));
  const Bytes payload = value_signature_payload(*data, created->owner, 0);
  auto sig = brs0->sign(created->owner, keypair_secret_key(owner), payload);
  auto value = std::make_shared<const SignedValueData>(SignedValueData{*data, *sig});
  ASSERT_TRUE(sm_run(m.write_subkey_offline(key, 0, value, SafetySpec{}, true)).has_value());
  m.add_rehydration_request(key, subkey_range_set_single(0), 1);
  ASSERT_TRUE(sm_run(m.open_record(created->key, owner, SafetySpec{})).has_value());
  ASSERT_TRUE(sm_run(m.close_record(created->key)).has_value());
  node.stop();
  const std::string secret_text = bare_key_to_text(owner.value.secret.view());
  const std::string encryption_text = bare_key_to_text(encryption.value.view());
  std::size_t lines = 0;
  for (const auto& e : logs.events()) {
    ++lines;
    EXPECT_EQ(e.message.find(secret_text), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find(encryption_text), std::string::npos) << e.message;
  }
  EXPECT_GT(lines, 10u);
}

// The storage manager's printable form: its fields in order, the state behind its mutex with every
// field in its own form, secrets by name alone (the signing key and a writer by their public keys),
// and "<locked>" for that state while another thread holds the mutex, without waiting for it.
TEST(StorageManagerSecrets, ThePrintableFormShowsNoSecretAndNeverWaitsForTheMutex) {
  SmNode node;
  node.start();
  auto& m = *node.manager;
  ASSERT_TRUE(sm_run(m.post_init()).has_value());
  // A record opened with its owner as writer and an encryption key, an offline write, a
  // rehydration request, a watch made with the owner's key pair and a transaction signed by it.
  auto brs0 = node.registry->lookup<Crypto>()->get(CRYPTO_KIND_BRS0);
  const KeyPair owner = brs0->generate_keypair();
  const SharedSecret encryption = brs0->random_shared_secret();
  auto created = sm_run(m.create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, owner, SafetySpec{}, encryption));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  const OpaqueRecordKey key = created->key.opaque_record_key();
  const std::string key_form = debug_value(key);
  ASSERT_TRUE(sm_run(m.open_record(created->key, owner, SafetySpec{})).has_value());
  m.add_offline_subkey_write(key, 1, Sequencing::EnsureOrdered);
  m.add_rehydration_request(sm_key(4), subkey_range_set_single(0), 2);
  m.with_outbound_watches([&](OutboundWatchManager& book) {
    OutboundWatchParameters desired;
    desired.count = 1;
    desired.opt_watcher = owner;
    book.outbound_watches[key] = OutboundWatch{created->key, std::nullopt, desired};
  });
  auto handle = m.with_outbound_transactions([&](OutboundTransactionManager& book) {
    OutboundTransactionRecordParams params;
    params.record_key = created->key;
    params.signing_keypair = owner;
    return book.create_transaction({params}, OutboundTransactionKind::Foreground);
  });
  ASSERT_TRUE(handle.has_value());

  const std::string text = m.debug_string();
  const std::string public_key = typed_key_display(keypair_public_key(m.anonymous_signing_key()));
  const std::string owner_form = debug_value(owner);
  std::size_t at = 0;
  for (const std::string& part :
       {std::string("StorageManager { registry: BriselComponentRegistry { unlocked_inner: "
                    "BriselComponentRegistryUnlockedInner { inner: Mutex { data: BriselComponentRegistryInner { "
                    "type_map: {Crypto, TableStore, StorageManager}, init_order: [Crypto, TableStore, StorageManager] "
                    "} }, startup_options: "),
        ", log_key: " + debug_value(std::string(m.log_key())),
        ", inner: Mutex { data: StorageManagerInner { opened_records: {" + key_form + ": OpenedRecord { writer: Some(" +
            owner_form + "), safety_selection: Safe(",
        std::string("encryption_key: Some(BareSharedSecret) }}"),
        std::string(", local_record_store: Some(RecordStore { name: \"local\", "), std::string("record_cache: {"),
        std::string(", remote_record_store: Some(RecordStore { name: \"remote\", "),
        ", offline_subkey_writes: {" + key_form + ": OfflineSubkeyWrite { safety_selection: Unsafe(EnsureOrdered), "
            "subkeys: [1], subkeys_in_flight: [] }}",
        std::string(", rehydration_requests: {"),
        debug_value(sm_key(4)) + ": RehydrationRequest { subkeys: [0], consensus_count: 2 }",
        std::string(", outbound_watch_manager: OutboundWatchManager { log_key: "),
        std::string(": OutboundWatch { record_key: "),
        "opt_watcher: Some(" + owner_form + ")",
        std::string(", outbound_transaction_manager: OutboundTransactionManager { registry: "
                    "OutboundTransactionServices { log_key: "),
        ", handles_by_key: {" + key_form + ": OutboundTransactionHandle { txid: ",
        "signing_keypair: " + owner_form, std::string(", opt_keepalive_processor: Some("),
        std::string(", routing_domain_ready_subscription: Some(EventBusSubscription { id: "),
        std::string(" }) } }, record_lock_table: RecordLockTable { inner: Mutex { data: RecordLockTableInner { "
                    "record_lock_table: {} } } }"),
        std::string(", background_operation_processor: "),
        ", anonymous_signing_keys: KeyPairGroup { items: [" + public_key + "] }",
        std::string(", is_online: false, descriptor_cache: Mutex { data: DescriptorCache { len: 0, .. } } }")}) {
    const auto found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n in " << text;
    at = found + part.size();
  }
  EXPECT_EQ(at, text.size()) << text;
  for (const std::string& secret :
       {bare_key_to_text(m.anonymous_signing_key().value.secret.view()), bare_key_to_text(owner.value.secret.view()),
        bare_key_to_text(encryption.value.view())}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_EQ(m.debug_string(), text);

  std::promise<void> holding;
  std::promise<void> release;
  auto held = std::async(std::launch::async, [&] {
    m.with_outbound_watches([&](auto&) {
      holding.set_value();
      release.get_future().wait_for(std::chrono::seconds(30));
    });
  });
  holding.get_future().wait();
  auto printed = std::async(std::launch::async, [&] { return m.debug_string(); });
  const bool returned = printed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  held.get();
  ASSERT_TRUE(returned) << "the printable form waited for the mutex";
  EXPECT_NE(printed.get().find(", inner: Mutex { data: <locked> }, record_lock_table: "), std::string::npos);
  m.with_outbound_transactions([&](OutboundTransactionManager& book) {
    if (auto state = book.drop_outbound_transaction(*handle)) take_outbound_transaction_state(std::move(*state));
  });
  sm_run(m.pre_terminate());
}

// The keepalive processor of outbound transactions: made at start-up, stopped at shutdown; the
// book starts afresh after a shutdown.
struct SmKeepalives final : OutboundTransactionKeepaliveProcessorAPI {
  void add_keepalive(OutboundTransactionKeepaliveParams, Timestamp) override { ++filed; }
  void drain_node_transaction_entries(LocalNodeTransactionId) override {}
  boost::asio::awaitable<void> stop() override {
    ++stops;
    co_return;
  }
  std::atomic<int> filed{0};
  std::atomic<int> stops{0};
};

TEST(StorageManagerTransactions, TheKeepaliveProcessorRunsFromStartUpToShutdownAndTheBookStartsAfresh) {
  SmNode node;
  auto made = std::make_shared<std::vector<std::shared_ptr<SmKeepalives>>>();
  node.keepalive = [made] {
    made->push_back(std::make_shared<SmKeepalives>());
    return made->back();
  };
  node.start();
  ASSERT_EQ(made->size(), 1u);
  const auto key = sm_key(4);
  auto handle = node.manager->with_outbound_transactions([&](OutboundTransactionManager& book) {
    EXPECT_EQ(book.opt_keepalive_processor, made->front());
    EXPECT_EQ(book.set_value_count, builtin_internal_config().network.dht.set_value_count);
    OutboundTransactionRecordParams params;
    params.record_key = RecordKey{key.kind, key.value, std::nullopt};
    return book.create_transaction({params}, OutboundTransactionKind::Foreground);
  });
  ASSERT_TRUE(handle.has_value());
  node.shutdown_manager();
  EXPECT_EQ(made->front()->stops.load(), 1);
  node.manager->with_outbound_transactions([&](OutboundTransactionManager& book) {
    EXPECT_TRUE(book.transactions.empty());
    EXPECT_FALSE(book.record_transaction_handle_get(key).has_value());
    EXPECT_EQ(book.opt_keepalive_processor, nullptr);
    EXPECT_EQ(book.next_lnxid, 1'000'000'000u);
  });
  ASSERT_TRUE(sm_run(node.manager->startup()).has_value());
  EXPECT_EQ(made->size(), 2u);
}

// A record in a transaction refuses plain writes, before asking whether it is open, and reports
// every requested subkey as offline; once the transaction is dropped both return to normal.
TEST(StorageManagerTransactions, ARecordInATransactionRefusesWritesAndInspectsAllOffline) {
  SmNode node;
  node.start();
  auto& m = *node.manager;
  ASSERT_FALSE(m.is_online());
  auto created = sm_run(m.create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{3}, std::nullopt, Sequencing::PreferOrdered, std::nullopt));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  const RecordKey key = created->key;
  const RecordKey closed{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 0x5A)), std::nullopt};
  auto begin = [&](const RecordKey& k) {
    return m.with_outbound_transactions([&](OutboundTransactionManager& book) {
      OutboundTransactionRecordParams params;
      params.record_key = k;
      auto made = book.create_transaction({params}, OutboundTransactionKind::Foreground);
      EXPECT_TRUE(made.has_value());
      return *made;
    });
  };
  auto drop = [&](OutboundTransactionHandle handle) {
    m.with_outbound_transactions([&](OutboundTransactionManager& book) {
      auto state = book.drop_outbound_transaction(handle);
      ASSERT_TRUE(state.has_value());
      take_outbound_transaction_state(std::move(*state));
    });
  };
  auto subkeys = [](std::initializer_list<ValueSubkey> list) {
    ValueSubkeyRangeSet out;
    for (auto s : list) out.insert(s);
    return out;
  };
  auto write = [&](const RecordKey& k, ValueSubkey subkey) {
    return sm_run(m.set_value(k, subkey, Bytes{'v', static_cast<std::uint8_t>('0' + subkey)}, std::nullopt));
  };
  const auto in_transaction = BriselAPIError::try_again("record is currently in transaction");
  const auto handle = begin(key);
  const auto closed_handle = begin(closed);

  // Refused whatever the offline rule would allow, and nothing is stored or queued.
  for (ValueSubkey subkey : {0u, 2u}) {
    auto refused = write(key, subkey);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), in_transaction);
  }
  EXPECT_EQ(write(closed, 0).error(), in_transaction);
  EXPECT_FALSE(m.has_offline_subkey_writes());

  // Every requested subkey counts as offline, bounded by what the report covers.
  struct InspectCase {
    ValueSubkeyRangeSet requested;
    ValueSubkeyRangeSet offline;
  };
  const std::vector<InspectCase> cases{
      {ValueSubkeyRangeSet{}, subkeys({0, 1, 2})},
      {subkeys({1}), subkeys({1})},
      {subkeys({0, 2, 9}), subkeys({0, 2})},
  };
  for (const auto& c : cases) {
    auto report = sm_run(m.inspect_record(key, c.requested, InspectScope::LocalOnly));
    ASSERT_TRUE(report.has_value()) << report.error().to_string();
    EXPECT_EQ(report->offline_subkeys, c.offline);
    for (const auto& seq : report->local_seqs) EXPECT_FALSE(seq.has_value());
  }

  // Another record's transaction changes nothing for this one.
  drop(handle);
  auto written = write(key, 1);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_FALSE(written->has_value());
  auto after = sm_run(m.inspect_record(key, {}, InspectScope::LocalOnly));
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
  EXPECT_EQ(after->offline_subkeys, subkeys({1}));
  EXPECT_EQ(after->local_seqs, (std::vector<std::optional<ValueSeqNum>>{std::nullopt, 0, std::nullopt}));
  EXPECT_EQ(write(closed, 0).error(), in_transaction);
  drop(closed_handle);
  EXPECT_EQ(write(closed, 0).error(),
            BriselAPIError::invalid_argument("record not open", "record_key", typed_key_display(closed.opaque_record_key())));
}

// The store's files as the sqlite3 tool sees them: the table list names the metadata table and
// the four store tables, and the record and subkey tables hold what was written.
TEST(StorageManagerFiles, TheSqliteToolFindsTheTablesAndCountsTheirRows) {
  SmNode node;
  node.start();
  auto& m = *node.manager;
  auto brs0 = node.registry->lookup<Crypto>()->get(CRYPTO_KIND_BRS0);
  const KeyPair owner = brs0->generate_keypair();
  auto created = sm_run(m.create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{3}, owner, Sequencing::EnsureOrdered, std::nullopt));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  const OpaqueRecordKey key = created->key.opaque_record_key();
  for (ValueSubkey s = 0; s < 2; ++s) {
    auto data = EncryptedValueData::create(1, Bytes{'a', static_cast<std::uint8_t>('0' + s)}, created->owner, std::nullopt);
    auto sig = brs0->sign(created->owner, keypair_secret_key(owner), value_signature_payload(*data, created->owner, s));
    ASSERT_TRUE(sm_run(m.store_local_subkey(key, s, std::make_shared<const SignedValueData>(SignedValueData{*data, *sig})))
                    .has_value());
  }
  ASSERT_TRUE(sm_run(m.close_record(created->key)).has_value());
  node.shutdown_manager();

  const auto tables = node.dir->path() / "tables";
  const std::string list = test::sqlite3_cli((tables / "__brisel_all_tables").string(),
                                             "SELECT CAST(value AS TEXT) FROM column_0");
  // {"<name>":"<stored file>",...}: the stored file of each table the storage manager opened.
  auto stored = [&](const std::string& name) -> std::string {
    const std::string marker = "\"" + name + "\":\"";
    const auto at = list.find(marker);
    if (at == std::string::npos) return {};
    const auto from = at + marker.size();
    return list.substr(from, list.find('"', from) - from);
  };
  for (const char* name : {"storage_manager_metadata", "local_records", "local_subkeys", "remote_records", "remote_subkeys"}) {
    EXPECT_FALSE(stored(name).empty()) << name << " not in " << list;
  }
  auto rows = [&](const std::string& name) {
    return test::sqlite3_cli((tables / stored(name)).string(), "SELECT count(*) FROM column_0");
  };
  EXPECT_EQ(rows("local_records"), "1\n");
  EXPECT_EQ(rows("local_subkeys"), "2\n");
  EXPECT_EQ(rows("remote_records"), "0\n");
  EXPECT_EQ(rows("storage_manager_metadata"), "4\n");
  EXPECT_EQ(test::sqlite3_cli((tables / stored("local_records")).string(), "PRAGMA integrity_check"), "ok\n");
}

}  // namespace
}  // namespace brisel
