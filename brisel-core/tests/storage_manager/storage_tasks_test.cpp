// The storage manager's background tasks: their set-up and stop order, the offline-write task
// (its work source, its outcomes on a real storage manager with a scripted set-value fanout, a
// write that survives a restart), and the rehydration runs over a scripted record check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>


#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/storage_manager/tasks/check_outbound_transactions.hpp"
#include "brisel-core/src/storage_manager/tasks/check_outbound_watches.hpp"
#include "brisel-core/src/storage_manager/tasks/offline_subkey_writes.hpp"
#include "brisel-core/src/storage_manager/tasks/rehydrate_records.hpp"
#include "brisel-core/src/storage_manager/types/value_signature_payload.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rpc_test_node.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {
namespace {

OpaqueRecordKey tk_key(std::uint8_t fill) { return OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, fill))}; }
NodeId tk_node(std::uint8_t n) { return NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, n))}; }

brisel::Runtime& tk_runtime() {
  static brisel::Runtime runtime(2);
  return runtime;
}
// Every run is bounded: a task that deadlocks fails the test in seconds instead of hanging it.
template <class T>
T tk_run(boost::asio::awaitable<T> op) {
  auto r = tk_runtime().block_on(timeout(10'000, std::move(op)));
  if (!r) {
    ADD_FAILURE() << "the operation did not finish within 10 s";
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

ValueSubkeyRangeSet tk_set(std::initializer_list<ValueSubkey> subkeys) {
  ValueSubkeyRangeSet s;
  for (auto k : subkeys) s.insert(k);
  return s;
}

// The set-value fanout, scripted per record: each call is counted and answered by the record's
// script (the value written and Consensus on three nodes when it has none).
struct ScriptedSetFanout {
  using Script = std::function<boost::asio::awaitable<APIResult<OutboundSetValueOutcome>>(OutboundSetValueRequest)>;
  std::mutex mutex;
  std::map<OpaqueRecordKey, Script> scripts;
  std::vector<std::pair<OpaqueRecordKey, ValueSubkey>> calls;

  static OutboundSetValueOutcome taken(const OutboundSetValueRequest& r, ValueFanoutKind kind, std::size_t consensus) {
    OutboundSetValueOutcome out;
    out.fanout.kind = kind;
    for (std::size_t i = 0; i < consensus; ++i) out.fanout.consensus_nodes.push_back(tk_node(static_cast<std::uint8_t>(i + 1)));
    out.fanout.value_nodes = out.fanout.consensus_nodes;
    out.value = r.value;
    return out;
  }
  boost::asio::awaitable<APIResult<OutboundSetValueOutcome>> call(OutboundSetValueRequest request) {
    Script script;
    {
      std::lock_guard l(mutex);
      calls.emplace_back(request.start.key, request.subkey);
      if (auto it = scripts.find(request.start.key); it != scripts.end()) script = it->second;
    }
    testing::test_notifier().notify();
    if (script) co_return co_await script(std::move(request));
    co_return taken(request, ValueFanoutKind::Consensus, 3);
  }
  std::size_t call_count() {
    std::lock_guard l(mutex);
    return calls.size();
  }
};

// Scripted record checks for the rehydration runs and recorded change inspections; the offline
// writes and the watch check stay the real ones.
struct ScriptedRehydration final : StorageTaskRoutines {
  using Script = std::function<boost::asio::awaitable<APIResult<RehydrationReport>>(StorageManager&, OpaqueRecordKey,
                                                                                   ValueSubkeyRangeSet, std::uint64_t,
                                                                                   StopToken)>;
  Script script;
  std::atomic<int> checks{0};
  boost::asio::awaitable<APIResult<RehydrationReport>> rehydrate_record(StorageManager& m, OpaqueRecordKey key,
                                                                       ValueSubkeyRangeSet subkeys,
                                                                       std::uint64_t count, StopToken stop) override {
    ++checks;
    testing::test_notifier().notify();
    if (script) co_return co_await script(m, std::move(key), std::move(subkeys), count, std::move(stop));
    co_return RehydrationReport{key, subkeys, count, {}};
  }
  // The change inspections the watch check starts: recorded, with whether they were transactional.
  struct Inspection {
    RecordKey key;
    ValueSubkeyRangeSet subkeys;
    bool transactional = false;
  };
  std::mutex inspections_mutex;
  std::vector<Inspection> inspections;
  boost::asio::awaitable<void> inspect_record_changes(StorageManager&, RecordKey key,
                                                          ValueSubkeyRangeSet subkeys) override {
    {
      std::lock_guard l(inspections_mutex);
      inspections.push_back({std::move(key), std::move(subkeys), false});
    }
    testing::test_notifier().notify();
    co_return;
  }
  boost::asio::awaitable<void> inspect_record_changes_in_background_transaction(StorageManager&, RecordKey key,
                                                                        ValueSubkeyRangeSet subkeys,
                                                                        TransactionMembership) override {
    {
      std::lock_guard l(inspections_mutex);
      inspections.push_back({std::move(key), std::move(subkeys), true});
    }
    testing::test_notifier().notify();
    co_return;
  }
  std::vector<Inspection> taken_inspections() {
    std::lock_guard l(inspections_mutex);
    return inspections;
  }
  std::atomic<int> outbound_transaction_checks{0};
  std::optional<BriselAPIError> outbound_transaction_error;
  boost::asio::awaitable<APIResult<void>> check_outbound_transactions(StorageManager&, StopToken) override {
    ++outbound_transaction_checks;
    testing::test_notifier().notify();
    if (outbound_transaction_error) co_return Err(*outbound_transaction_error);
    co_return APIResult<void>{};
  }
};

// The node's ValueChanged sender, scripted: every notification is recorded and answered in turn.
struct ScriptedValueChanged final : ValueChangedStatementSender {
  std::mutex mutex;
  std::vector<ValueChangedInfo> sent;
  std::vector<APIResult<NetworkResult<void>>> answers;
  boost::asio::awaitable<APIResult<NetworkResult<void>>> send_value_changed(const ValueChangedInfo& info) override {
    std::lock_guard l(mutex);
    sent.push_back(info);
    if (answers.empty()) co_return NetworkResult<void>::value();
    auto answer = answers.front();
    answers.erase(answers.begin());
    co_return answer;
  }
};

struct TasksNode {
  std::shared_ptr<test::ScratchDir> dir = std::make_shared<test::ScratchDir>();
  std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<ScriptedSetFanout> fanout = std::make_shared<ScriptedSetFanout>();
  std::shared_ptr<ScriptedRehydration> routines = std::make_shared<ScriptedRehydration>();
  std::shared_ptr<ScriptedValueChanged> value_changes = std::make_shared<ScriptedValueChanged>();
  std::shared_ptr<std::atomic<std::uint64_t>> mono = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000);
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<TableStore> store;
  std::shared_ptr<StorageManager> manager;

  ~TasksNode() { stop(); }

  void open_tables() {
    stop();
    auto config = std::make_shared<BriselConfig>(new_default_config("tasks-test", "", "", dir->path().string()));
    config->table_store.directory = (dir->path() / "tables").string();
    registry.emplace(BriselStartupOptions{UpdateCallback{}, config});
    registry->register_component<Crypto>();
    registry->register_with<TableStore>(TableStoreOptions{secrets, [] { return std::uint64_t{1}; }});
    auto m = mono;
    StorageManagerOptions options;
    options.clock = [m] { return m->load(); };
    options.hardware_threads = 8;
    options.routines = routines;
    auto f = fanout;
    options.set_value_fanout = [f](OutboundSetValueRequest r) { return f->call(std::move(r)); };
    options.value_changed_sender = value_changes;
    registry->register_with<StorageManager>(std::move(options));
    store = registry->lookup<TableStore>();
    manager = registry->lookup<StorageManager>();
    ASSERT_TRUE(tk_run(registry->lookup<Crypto>()->init()).has_value());
    ASSERT_TRUE(tk_run(store->init()).has_value());
  }
  void start() {
    open_tables();
    auto r = tk_run(manager->init());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  void online() { manager->on_routing_domain_ready({RoutingDomain::PublicInternet, true, true}); }
  void stop() {
    if (manager && manager->startup_lock()->is_started()) tk_run(manager->terminate());
    manager.reset();
    if (store) {
      tk_run(store->pre_terminate());
      tk_run(store->terminate());
      store.reset();
    }
    if (registry) {
      registry->release_components();
      registry.reset();
    }
  }
};

// A record of this node with its owner, and values of it signed by the owner.
struct OwnedRecord {
  DHTRecordDescriptor descriptor;
  std::shared_ptr<const CryptoSystem> system;
  OpaqueRecordKey key() const { return descriptor.key.opaque_record_key(); }
  std::shared_ptr<const SignedValueData> value(ValueSubkey subkey, ValueSeqNum seq, std::uint8_t tag = 0) const {
    auto data = EncryptedValueData::create(seq, Bytes{'v', static_cast<std::uint8_t>(seq), tag}, descriptor.owner,
                                           std::nullopt);
    const Bytes payload = value_signature_payload(*data, descriptor.owner, subkey);
    auto sig = system->sign(descriptor.owner, SecretKey{CRYPTO_KIND_BRS0, descriptor.owner_secret->value}, payload);
    return std::make_shared<const SignedValueData>(SignedValueData{*data, *sig});
  }
};

OwnedRecord tk_record(TasksNode& node, std::uint16_t subkeys = 2) {
  auto created = tk_run(node.manager->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{subkeys}, std::nullopt,
                                                    Sequencing::PreferOrdered, std::nullopt));
  EXPECT_TRUE(created.has_value()) << created.error().to_string();
  return OwnedRecord{*created, node.registry->lookup<Crypto>()->get(CRYPTO_KIND_BRS0)};
}

std::optional<ValueSeqNum> tk_local_seq(TasksNode& node, const OpaqueRecordKey& key, ValueSubkey subkey) {
  auto read = tk_run(node.manager->local_record_store()->get_subkey(key, subkey, false));
  if (!read || !*read || !(*read)->value || !*(*read)->value) return std::nullopt;
  return (*(*read)->value)->value_data.seq();
}

// ---- the task set ----

TEST(StorageTasks, TasksAreSetUpAndStoppedInTheirOrderAndAFailedStopGoesOn) {
  testing::LogCapture logs;
  TasksNode node;
  node.start();
  const std::vector<std::string> setup = {
      "starting flush record stores task",         "starting save metadata task",
      "starting offline subkey writes task",       "starting send value changes task",
      "starting check outbound watches task",      "starting check inbound watches task",
      "starting check outbound transactions task", "starting check inbound transactions task",
      "starting rehydrate records task"};
  std::vector<std::string> seen;
  for (const auto& m : logs.messages("stor")) {
    if (m.rfind("starting ", 0) == 0 && m.ends_with(" task")) seen.push_back(m);
  }
  EXPECT_EQ(seen, setup);

  // The outbound transaction check fails; its error comes back at its stop, which goes on.
  node.routines->outbound_transaction_error = BriselAPIError::internal("ZZZ0 check failed");
  node.online();
  ASSERT_TRUE(tk_run(node.manager->tick(1'000'000)).has_value());
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return node.routines->outbound_transaction_checks.load() >= 1; },
                                                  std::chrono::seconds(5)));
  logs.clear();
  node.stop();
  const std::vector<std::string> stopping = {
      "stopping check inbound transactions task", "stopping check outbound transactions task",
      "check_outbound_transactions_task not stopped: Internal: ZZZ0 check failed",
      "stopping check inbound watches task",      "stopping check outbound watches task",
      "stopping send value changes task",         "stopping flush record stores task",
      "stopping offline subkey writes task",      "stopping save metadata task",
      "stopping record rehydration task"};
  seen.clear();
  for (const auto& m : logs.messages("stor")) {
    if (m.rfind("stopping ", 0) == 0 || m.find(" not stopped: ") != std::string::npos) seen.push_back(m);
  }
  EXPECT_EQ(seen, stopping);
}

// ---- the offline-write work source ----

// The work source passes entries at their limit by without reading them: whatever frees one (a
// change made through find(), a dropped or written subkey, the end of a run) makes it yield again,
// in a copy too, and after the table packs its erased entries away.
TEST(OfflineSubkeyWrites, AnEntryFreedFromItsLimitYieldsAgainHoweverItWasFreed) {
  OfflineSubkeyWriteTable table;
  const SafetySelection unsafe = Sequencing::PreferOrdered;
  constexpr std::uint8_t kRecords = 70;
  for (std::uint8_t r = 0; r < kRecords; ++r) {
    for (ValueSubkey s = 0; s < 5; ++s) table.add(tk_key(r), s, unsafe);
  }
  auto next = [](OfflineSubkeyWriteTable& t) -> std::optional<std::pair<OpaqueRecordKey, ValueSubkey>> {
    auto item = take_offline_work_item(t);
    if (!item) return std::nullopt;
    return std::make_pair(item->opaque_record_key, item->subkeys.ranges().front().first);
  };
  for (std::uint8_t r = 0; r < kRecords; ++r) {
    for (ValueSubkey s = 0; s < 4; ++s) ASSERT_EQ(next(table), std::make_pair(tk_key(r), s));
  }
  EXPECT_EQ(next(table), std::nullopt);

  // Each record now waits with 4 pending and 0 to 3 in flight.
  table.find(tk_key(17))->subkeys_in_flight = tk_set({0});
  EXPECT_EQ(next(table), std::make_pair(tk_key(17), ValueSubkey{4}));
  EXPECT_EQ(next(table), std::nullopt);
  EXPECT_FALSE(table.drop_subkey(tk_key(30), 2));
  EXPECT_EQ(next(table), std::make_pair(tk_key(30), ValueSubkey{4}));
  EXPECT_EQ(next(table), std::nullopt);
  EXPECT_EQ(finish_offline_subkey_write(table, tk_key(5), tk_set({0}), {}), OfflineFinish::Pending);
  EXPECT_EQ(next(table), std::make_pair(tk_key(5), ValueSubkey{4}));
  EXPECT_EQ(next(table), std::nullopt);
  // A pointer from find() stays live across walks until the next add or erase.
  auto* held = table.find(tk_key(60));
  EXPECT_EQ(next(table), std::nullopt);
  held->subkeys_in_flight = tk_set({0});
  OfflineSubkeyWriteTable copy = table;
  EXPECT_EQ(next(table), std::make_pair(tk_key(60), ValueSubkey{4}));
  EXPECT_EQ(next(copy), std::make_pair(tk_key(60), ValueSubkey{4}));

  end_offline_subkey_writes_run(table);
  EXPECT_EQ(next(table), std::make_pair(tk_key(0), ValueSubkey{0}));
  // Erasing most records packs the table; the rest keep their order and their state.
  for (std::uint8_t r = 0; r < 60; ++r) EXPECT_TRUE(table.erase(tk_key(r)));
  EXPECT_EQ(next(table), std::make_pair(tk_key(60), ValueSubkey{0}));
  EXPECT_EQ(next(table), std::make_pair(tk_key(60), ValueSubkey{4}));
  for (std::uint8_t r = 61; r < kRecords; ++r) {
    for (ValueSubkey s = 0; s < 4; ++s) ASSERT_EQ(next(table), std::make_pair(tk_key(r), s));
  }
  EXPECT_EQ(next(table), std::nullopt);
  // Queued again, a record at its limit moves to the end and still waits.
  table.add(tk_key(61), 9, unsafe);
  EXPECT_EQ(next(table), std::nullopt);
  EXPECT_EQ(table.order().back(), tk_key(61));
  EXPECT_EQ(finish_offline_subkey_write(table, tk_key(61), tk_set({0, 1}), {}), OfflineFinish::Pending);
  EXPECT_EQ(next(table), std::make_pair(tk_key(61), ValueSubkey{4}));
  EXPECT_EQ(next(table), std::make_pair(tk_key(61), ValueSubkey{9}));
  EXPECT_EQ(next(table), std::nullopt);
}

TEST(OfflineSubkeyWrites, TheWorkSourceTakesOldestFirstAtMostFourPerRecord) {
  OfflineSubkeyWriteTable table;
  const SafetySelection unsafe = Sequencing::PreferOrdered;
  for (ValueSubkey s = 0; s < 10; ++s) table.add(tk_key(1), s, unsafe);
  std::vector<ValueSubkey> taken;
  while (auto item = take_offline_work_item(table)) {
    EXPECT_EQ(item->opaque_record_key, tk_key(1));
    ASSERT_EQ(item->subkeys.len(), 1u);
    taken.push_back(item->subkeys.ranges().front().first);
  }
  EXPECT_EQ(taken, (std::vector<ValueSubkey>{0, 1, 2, 3}));
  EXPECT_EQ(table.find(tk_key(1))->subkeys_in_flight, tk_set({0, 1, 2, 3}));
  // Written, one still offline: the written leave flight, the offline one waits in both sets.
  EXPECT_EQ(finish_offline_subkey_write(table, tk_key(1), tk_set({0, 1, 2}), tk_set({3})), OfflineFinish::Pending);
  EXPECT_EQ(table.find(tk_key(1))->subkeys_in_flight, tk_set({3}));
  // The same run goes on with 4, 5, 6 and never takes 3 again.
  taken.clear();
  while (auto item = take_offline_work_item(table)) taken.push_back(item->subkeys.ranges().front().first);
  EXPECT_EQ(taken, (std::vector<ValueSubkey>{4, 5, 6}));
  end_offline_subkey_writes_run(table);
  EXPECT_TRUE(table.find(tk_key(1))->subkeys_in_flight.empty());
  EXPECT_EQ(table.find(tk_key(1))->subkeys, tk_set({3, 4, 5, 6, 7, 8, 9}));

  // Two records A then B: A first; a subkey of A queued again moves A behind B.
  OfflineSubkeyWriteTable two;
  two.add(tk_key(0xA), 0, unsafe);
  two.add(tk_key(0xB), 0, unsafe);
  EXPECT_EQ(take_offline_work_item(two)->opaque_record_key, tk_key(0xA));
  OfflineSubkeyWriteTable requeued;
  requeued.add(tk_key(0xA), 0, unsafe);
  requeued.add(tk_key(0xB), 0, unsafe);
  requeued.add(tk_key(0xA), 1, unsafe);
  EXPECT_EQ(take_offline_work_item(requeued)->opaque_record_key, tk_key(0xB));

  // A subkey queued again while in flight is not taken twice; once written it is queued again.
  OfflineSubkeyWriteTable again;
  again.add(tk_key(2), 5, unsafe);
  ASSERT_TRUE(take_offline_work_item(again).has_value());
  again.add(tk_key(2), 5, unsafe);
  EXPECT_FALSE(take_offline_work_item(again).has_value());
  EXPECT_EQ(finish_offline_subkey_write(again, tk_key(2), tk_set({5}), {}), OfflineFinish::Pending);
  auto next = take_offline_work_item(again);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->subkeys, tk_set({5}));
  EXPECT_EQ(finish_offline_subkey_write(again, tk_key(2), tk_set({5}), {}), OfflineFinish::Finished);
  EXPECT_EQ(again.find(tk_key(2)), nullptr);

  // Overlapping written and offline sets change nothing; a missing entry is reported.
  OfflineSubkeyWriteTable overlap;
  overlap.add(tk_key(3), 1, unsafe);
  ASSERT_TRUE(take_offline_work_item(overlap).has_value());
  const OfflineSubkeyWrite before = *overlap.find(tk_key(3));
  EXPECT_EQ(finish_offline_subkey_write(overlap, tk_key(3), tk_set({1}), tk_set({1})), OfflineFinish::Overlap);
  EXPECT_EQ(*overlap.find(tk_key(3)), before);
  EXPECT_EQ(finish_offline_subkey_write(overlap, tk_key(4), tk_set({1}), {}), OfflineFinish::Missing);

  // An empty table yields nothing, and a run over it changes nothing.
  OfflineSubkeyWriteTable empty;
  EXPECT_FALSE(take_offline_work_item(empty).has_value());
  end_offline_subkey_writes_run(empty);
  EXPECT_TRUE(empty.empty());
}

// ---- one run on a real storage manager ----

// Each record's single queued subkey meets one fanout outcome. The run ends with every work item
// finished; what was not written is back in the pending set and still in flight until the run's
// end, which the storage manager's task does (here the routine runs alone).
TEST(OfflineSubkeyWrites, EachOutcomeOfAPushLeavesTheTableAsItShould) {
  testing::LogCapture logs;
  TasksNode node;
  node.start();
  auto& m = *node.manager;
  auto& f = *node.fanout;
  struct Case {
    std::string what;
    ScriptedSetFanout::Script script;  // none: not pushed at all
    bool leaves_table;
    std::optional<std::string> log;    // with "{K}" for the opaque key
    ValueSeqNum local_seq_after;
  };
  OwnedRecord records[6] = {tk_record(node), tk_record(node), tk_record(node),
                            tk_record(node), tk_record(node), tk_record(node)};
  auto newer = records[4].value(0, 7, 0xEE);
  auto older = records[5].value(0, 1, 0xEE);
  using R = APIResult<OutboundSetValueOutcome>;
  std::vector<Case> cases = {
      {"consensus", nullptr, true, "offline subkey write finished key {K}", 2},
      {"timeout on too few nodes",
       [](OutboundSetValueRequest r) -> boost::asio::awaitable<R> {
         co_return ScriptedSetFanout::taken(r, ValueFanoutKind::Timeout, 1);
       },
       false, std::nullopt, 2},
      {"partial",
       [](OutboundSetValueRequest r) -> boost::asio::awaitable<R> {
         co_return ScriptedSetFanout::taken(r, ValueFanoutKind::Incomplete, 0);
       },
       false, "Offline subkey write got partial result: {K}:0", 2},
      {"fanout error",
       [](OutboundSetValueRequest) -> boost::asio::awaitable<R> {
         co_return Err(BriselAPIError::try_again("ZZZ0 unreachable"));
       },
       false, "failed to write offline subkey: {K}:0 TryAgain: ZZZ0 unreachable", 2},
      {"a newer value on the network replaces the local one",
       [newer](OutboundSetValueRequest r) -> boost::asio::awaitable<R> {
         auto out = ScriptedSetFanout::taken(r, ValueFanoutKind::Consensus, 3);
         out.value = newer;
         co_return out;
       },
       true, "offline subkey write finished key {K}", 7},
      {"an older value on the network stays older; the local value is kept and queued",
       [older](OutboundSetValueRequest r) -> boost::asio::awaitable<R> {
         auto out = ScriptedSetFanout::taken(r, ValueFanoutKind::Consensus, 3);
         out.value = older;
         co_return out;
       },
       false, "Offline subkey write met an older or conflicting network value: {K}:0", 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].script) f.scripts[records[i].key()] = cases[i].script;
    ASSERT_TRUE(tk_run(m.write_subkey_offline(records[i].key(), 0, records[i].value(0, 2), Sequencing::PreferOrdered,
                                              true)).has_value());
  }
  // A subkey queued without a local value leaves the table; one whose read fails (outside the
  // schema) stays queued.
  OwnedRecord bare = tk_record(node);
  m.add_offline_subkey_write(bare.key(), 1, Sequencing::PreferOrdered);
  m.add_offline_subkey_write(bare.key(), 9, Sequencing::PreferOrdered);

  node.online();
  logs.clear();
  tk_run(run_offline_subkey_writes(m, StopToken{}));
  EXPECT_EQ(f.call_count(), cases.size());
  const auto table = m.offline_subkey_writes();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const OpaqueRecordKey key = records[i].key();
    const auto* entry = table.find(key);
    if (c.leaves_table) {
      EXPECT_EQ(entry, nullptr) << c.what;
    } else if (entry != nullptr) {
      EXPECT_EQ(entry->subkeys, tk_set({0})) << c.what;
      EXPECT_EQ(entry->subkeys_in_flight, tk_set({0})) << c.what;
    } else {
      ADD_FAILURE() << c.what << ": the subkey left the table";
    }
    if (c.log) {
      std::string text = *c.log;
      text.replace(text.find("{K}"), 3, typed_key_display(key));
      EXPECT_TRUE(logs.contains("stor", text)) << c.what << ": " << text;
    }
    EXPECT_EQ(tk_local_seq(node, key, 0), c.local_seq_after) << c.what;
  }
  // The nodes that took a value are in the record's node list, also when they were too few.
  auto consensus_nodes = m.get_value_nodes(records[0].key());
  ASSERT_TRUE(consensus_nodes.has_value());
  EXPECT_EQ(consensus_nodes->size(), 3u);
  auto timeout_nodes = m.get_value_nodes(records[1].key());
  ASSERT_TRUE(timeout_nodes.has_value());
  EXPECT_EQ(*timeout_nodes, std::vector<NodeId>{tk_node(1)});
  EXPECT_TRUE(m.get_value_nodes(records[2].key())->empty());
  // The bare record: the missing value leaves, the failed read stays.
  const auto* bare_entry = table.find(bare.key());
  ASSERT_NE(bare_entry, nullptr);
  EXPECT_EQ(bare_entry->subkeys, tk_set({9}));
  EXPECT_EQ(bare_entry->subkeys_in_flight, tk_set({9}));
  EXPECT_TRUE(logs.contains("stor", "Offline subkey write had no subkey value: " + typed_key_display(bare.key()) + ":1"));
  EXPECT_TRUE(logs.contains("stor", "Offline subkey write had no subkey result: " + typed_key_display(bare.key()) + ":9"));
  // Texts name records by their opaque key only, never with the encryption key.
  for (const auto& e : logs.events()) {
    for (const auto& r : records) {
      EXPECT_EQ(e.message.find(record_key_display(r.descriptor.key)), std::string::npos) << e.message;
    }
  }
}

TEST(OfflineSubkeyWrites, OfflineEveryTakenSubkeyWaitsUnsentAndUnlogged) {
  testing::LogCapture logs;
  TasksNode node;
  node.start();
  auto& m = *node.manager;
  OwnedRecord record = tk_record(node);
  ASSERT_TRUE(tk_run(m.write_subkey_offline(record.key(), 0, record.value(0, 1), Sequencing::PreferOrdered, true))
                  .has_value());
  ASSERT_TRUE(tk_run(m.write_subkey_offline(record.key(), 1, record.value(1, 1), Sequencing::PreferOrdered, true))
                  .has_value());
  logs.clear();
  tk_run(run_offline_subkey_writes(m, StopToken{}));
  EXPECT_EQ(node.fanout->call_count(), 0u);
  const auto entry = *m.offline_subkey_writes().find(record.key());
  EXPECT_EQ(entry.subkeys, tk_set({0, 1}));
  EXPECT_EQ(entry.subkeys_in_flight, tk_set({0, 1}));
  for (const auto& text : logs.messages("stor")) EXPECT_EQ(text.find("Offline subkey write"), std::string::npos) << text;
}

// The stop of a run drops the push in progress: the run returns, the subkey's lock is free again
// and the subkey is still queued.
TEST(OfflineSubkeyWrites, AStoppedRunDropsItsPushAndReleasesTheSubkeyLock) {
  TasksNode node;
  node.start();
  auto& m = *node.manager;
  OwnedRecord record = tk_record(node);
  ASSERT_TRUE(tk_run(m.write_subkey_offline(record.key(), 0, record.value(0, 1), Sequencing::PreferOrdered, true))
                  .has_value());
  // The fanout never ends by itself.
  node.fanout->scripts[record.key()] = [](OutboundSetValueRequest) -> boost::asio::awaitable<APIResult<OutboundSetValueOutcome>> {
    StopToken never;
    co_await never.wait();
    co_return Err(BriselAPIError::internal("unreachable"));
  };
  node.online();
  auto source = std::make_shared<std::optional<StopSource>>(std::in_place);
  const StopToken token = (*source)->token();
  std::thread stopper([&] {
    testing::test_notifier().wait_until([&] { return node.fanout->call_count() >= 1; }, std::chrono::seconds(5));
    tk_runtime().block_on([source]() -> boost::asio::awaitable<void> {
      source->reset();
      co_return;
    }());
  });
  tk_run(run_offline_subkey_writes(m, token));
  stopper.join();
  EXPECT_EQ(node.fanout->call_count(), 1u);
  EXPECT_TRUE(m.record_lock_table().try_lock_subkey(record.key(), 0, SubkeyLockPurpose::Set).has_value());
  const auto entry = *m.offline_subkey_writes().find(record.key());
  EXPECT_EQ(subkey_range_set_union(entry.subkeys, entry.subkeys_in_flight), tk_set({0}));
}

// A write queued offline is saved with the metadata, read back at the next start-up, and pushed
// within two ticks of coming online; the run's end leaves nothing in flight.
TEST(OfflineSubkeyWrites, AWriteQueuedOfflineSurvivesARestartAndIsPushedOnceOnline) {
  testing::LogCapture logs;
  TasksNode node;
  node.start();
  OwnedRecord record = tk_record(node);
  ASSERT_TRUE(tk_run(node.manager->write_subkey_offline(record.key(), 1, record.value(1, 4), SafetySpec{}, true))
                  .has_value());
  node.stop();
  node.start();
  auto& m = *node.manager;
  ASSERT_NE(m.offline_subkey_writes().find(record.key()), nullptr);
  EXPECT_EQ(m.offline_subkey_writes().find(record.key())->safety_selection, SafetySelection(SafetySpec{}));
  ASSERT_TRUE(tk_run(m.tick(1'000'000)).has_value());
  EXPECT_EQ(node.fanout->call_count(), 0u);  // offline: the task is not ticked
  node.online();
  for (int tick = 0; tick < 2 && node.fanout->call_count() == 0; ++tick) {
    *node.mono += 1'000'000;
    ASSERT_TRUE(tk_run(m.tick(1'000'000)).has_value());
    testing::test_notifier().wait_until([&] { return node.fanout->call_count() >= 1; }, std::chrono::seconds(5));
  }
  ASSERT_EQ(node.fanout->call_count(), 1u);
  EXPECT_EQ(node.fanout->calls.front(), std::make_pair(record.key(), ValueSubkey{1}));
  const std::string finished = "offline subkey write finished key " + typed_key_display(record.key());
  EXPECT_TRUE(testing::test_notifier().wait_until([&] { return logs.contains("stor", finished); }, std::chrono::seconds(5)));
  EXPECT_TRUE(testing::test_notifier().wait_until([&] { return !m.has_offline_subkey_writes(); }, std::chrono::seconds(5)));
}

// A write that reaches enough nodes while the offline-write task has already taken the queued
// push of its subkey (the push waits for the subkey's lock, which the write holds) answers with
// nothing left queued: the push is dropped, sends nothing once it has the lock, and its end
// finds nothing to finish. A write that reaches too few nodes is queued as before.
TEST(OfflineSubkeyWrites, AWriteThatReachesEnoughNodesDropsAPushTakenBeforeIt) {
  testing::LogCapture logs;
  TasksNode node;
  node.start();
  auto& m = *node.manager;
  OwnedRecord record = tk_record(node);
  const RecordKey key = record.descriptor.key;
  node.online();
  auto& f = *node.fanout;
  auto gate = std::make_shared<testing::RpcGate>();
  auto writes = std::make_shared<std::atomic<int>>(0);
  using R = APIResult<OutboundSetValueOutcome>;
  // The first write reaches one node; the second waits at the gate, then reaches three.
  f.scripts[record.key()] = [gate, writes](OutboundSetValueRequest r) -> boost::asio::awaitable<R> {
    if (++*writes == 1) co_return ScriptedSetFanout::taken(r, ValueFanoutKind::Timeout, 1);
    co_await gate->wait();
    co_return ScriptedSetFanout::taken(r, ValueFanoutKind::Consensus, 3);
  };
  auto first = tk_run(m.set_value(key, 0, Bytes{'a'}, std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_NE(m.offline_subkey_writes().find(record.key()), nullptr) << "a write to one node is not queued";

  auto second = std::async(std::launch::async, [&] { return tk_run(m.set_value(key, 0, Bytes{'b'}, std::nullopt)); });
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return f.call_count() >= 2; }, std::chrono::seconds(5)));
  auto run = std::async(std::launch::async, [&] { tk_run(run_offline_subkey_writes(m, StopToken{})); });
  ASSERT_TRUE(testing::test_notifier().wait_until(
      [&] {
        const auto table = m.offline_subkey_writes();
        const auto* entry = table.find(record.key());
        return entry != nullptr && entry->subkeys_in_flight.contains(0);
      },
      std::chrono::seconds(5)));
  gate->open();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto written = second.get();
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_FALSE(m.has_offline_subkey_writes()) << "a write that reached three nodes left its subkey queued";

  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  run.get();
  EXPECT_EQ(f.call_count(), 2u) << "the dropped push was sent";
  EXPECT_FALSE(m.has_offline_subkey_writes());
  EXPECT_EQ(tk_local_seq(node, record.key(), 0), std::optional<ValueSeqNum>(1));
  for (const auto& text : logs.messages("stor")) {
    EXPECT_EQ(text.find("can't finish missing offline subkey write"), std::string::npos) << text;
  }
}

// ---- rehydration runs ----

RehydrationRequest tk_request(std::initializer_list<ValueSubkey> subkeys, std::uint64_t count) {
  return RehydrationRequest{tk_set(subkeys), count};
}

TEST(StorageTasksRehydration, ARunChecksItsRequestsAndPutsBackOnlyWhatMaySucceedLater) {
  testing::LogCapture logs;
  TasksNode node;
  node.start();
  auto& m = *node.manager;
  auto& routines = *node.routines;
  // 1: served; 2: TryAgain, while a request for the same record with other subkeys and a larger
  // count is queued meanwhile; 3: a final error.
  routines.script = [](StorageManager& sm, OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, std::uint64_t count,
                       StopToken) -> boost::asio::awaitable<APIResult<RehydrationReport>> {
    if (key == tk_key(2)) {
      sm.add_rehydration_request(key, tk_set({7}), 5);
      co_return Err(BriselAPIError::try_again("offline, try again later"));
    }
    if (key == tk_key(3)) co_return Err(BriselAPIError::internal("ZZZ0 broken"));
    co_return RehydrationReport{key, subkeys, count, {}};
  };
  std::vector<std::pair<OpaqueRecordKey, RehydrationRequest>> requests = {
      {tk_key(1), tk_request({0}, 2)}, {tk_key(2), tk_request({1, 2}, 3)}, {tk_key(3), tk_request({0}, 1)}};
  tk_run(run_rehydration_work_items(m, routines, requests, StopToken{}));
  EXPECT_EQ(routines.checks.load(), 3);
  const auto queued = m.rehydration_requests();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued.at(tk_key(2)), tk_request({1, 2, 7}, 5));
  EXPECT_TRUE(logs.contains("stor", "Rehydration request skipped: TryAgain: offline, try again later"));
  bool failed_logged = false;
  for (const auto& e : logs.events()) {
    if (e.message == "Rehydration request failed: Internal: ZZZ0 broken") failed_logged = e.level == LogLevel::Error;
  }
  EXPECT_TRUE(failed_logged);
  // An empty run logs nothing.
  logs.clear();
  tk_run(run_rehydration_work_items(m, routines, {}, StopToken{}));
  for (const auto& text : logs.messages("stor")) EXPECT_EQ(text.find("Rehydration request"), std::string::npos);
}

TEST(StorageTasksRehydration, ATickTakesFourOfSixRequests) {
  TasksNode node;
  node.start();
  auto& m = *node.manager;
  for (std::uint8_t i = 1; i <= 6; ++i) m.add_rehydration_request(tk_key(i), tk_set({0}), 1);
  node.online();
  ASSERT_TRUE(tk_run(m.tick(1'000'000)).has_value());
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return node.routines->checks.load() >= 4; }, std::chrono::seconds(5)));
  EXPECT_TRUE(testing::test_notifier().wait_until([&] { return m.rehydration_requests().size() == 2; },
                                                  std::chrono::seconds(5)));
  EXPECT_EQ(node.routines->checks.load(), 4);
}

// On the stop, an item that watches it ends with TryAgain and puts its request back before the run
// returns; one waiting on something else is dropped with its request.
TEST(StorageTasksRehydration, AStoppedRunPutsBackOnlyTheItemsThatEndOnTheStop) {
  testing::LogCapture logs;
  TasksNode node;
  node.start();
  auto& m = *node.manager;
  auto& routines = *node.routines;
  routines.script = [](StorageManager&, OpaqueRecordKey key, ValueSubkeyRangeSet, std::uint64_t,
                       StopToken stop) -> boost::asio::awaitable<APIResult<RehydrationReport>> {
    if (key == tk_key(1)) {
      co_await stop.wait();
      co_return Err(BriselAPIError::try_again("rehydration stopped, try again later"));
    }
    StopToken never;
    co_await never.wait();
    co_return Err(BriselAPIError::internal("unreachable"));
  };
  auto source = std::make_shared<std::optional<StopSource>>(std::in_place);
  const StopToken token = (*source)->token();
  std::thread stopper([&] {
    testing::test_notifier().wait_until([&] { return routines.checks.load() >= 2; }, std::chrono::seconds(5));
    tk_runtime().block_on([source]() -> boost::asio::awaitable<void> {
      source->reset();
      co_return;
    }());
  });
  tk_run(run_rehydration_work_items(m, routines, {{tk_key(1), tk_request({0}, 2)}, {tk_key(2), tk_request({0}, 2)}},
                                    token));
  stopper.join();
  const auto queued = m.rehydration_requests();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued.count(tk_key(1)), 1u);
  EXPECT_TRUE(logs.contains("stor", "Rehydration request skipped: TryAgain: rehydration stopped, try again later"));
}

// ---- outbound transactions ----

struct TkNodeTx {
  TransactionStage stage;
  std::optional<Timestamp> expiration;
};
OutboundTransactionRecordState tk_record_state(const OpaqueRecordKey& key, std::size_t required,
                                               const std::vector<TkNodeTx>& node_txs) {
  OutboundTransactionRecordState rs;
  rs.record_params.record_key = RecordKey{key.kind, key.value, std::nullopt};
  rs.record_params.required_strict_consensus_count = required;
  std::uint64_t id = 1;
  for (const auto& nt : node_txs) {
    NodeTransaction n;
    n.stage = nt.stage;
    n.opt_expiration = nt.expiration;
    rs.node_transactions_by_id.emplace(LocalNodeTransactionId{key.value.bytes[0] * 100u + id++}, std::move(n));
  }
  return rs;
}
OutboundTransactionState tk_transaction(std::vector<OutboundTransactionRecordState> records) {
  OutboundTransactionState state(std::make_shared<const OutboundTransactionServices>(), 0,
                                 OutboundTransactionKind::Foreground);
  state.record_states = std::move(records);
  return state;
}

TEST(StorageTasksTransactions, ATransactionExpiresWhenTooFewNodesStillHoldARecord) {
  using S = TransactionStage;
  const std::vector<TkNodeTx> three = {{S::Begin, 10}, {S::Begin, 20}, {S::End, 30}};
  struct Case {
    std::string what;
    std::vector<OutboundTransactionRecordState> records;
    Timestamp now;
    bool expired;
  };
  std::vector<Case> cases;
  auto add = [&](std::string what, std::vector<OutboundTransactionRecordState> records, Timestamp now, bool expired) {
    cases.push_back({std::move(what), std::move(records), now, expired});
  };
  add("count 2 of 10/20/30 at 20 (equal time)", {tk_record_state(tk_key(1), 2, three)}, 20, false);
  add("count 2 of 10/20/30 at 21", {tk_record_state(tk_key(1), 2, three)}, 21, true);
  add("count 3 of 10/20/30 at 10", {tk_record_state(tk_key(1), 3, three)}, 10, false);
  add("count 3 of 10/20/30 at 11", {tk_record_state(tk_key(1), 3, three)}, 11, true);
  add("one left at count 2, at once", {tk_record_state(tk_key(1), 2, {{S::Begin, 1'000'000}})}, 0, true);
  add("commit, rollback, failed and no expiration do not count",
      {tk_record_state(tk_key(1), 1, {{S::Commit, 5}, {S::Rollback, 5}, {S::Failed, 5}, {S::Begin, std::nullopt}})},
      1'000, false);
  add("no records", {}, 1'000, false);
  add("a record without opinion beside one that ran out",
      {tk_record_state(tk_key(1), 1, {{S::Commit, 5}}), tk_record_state(tk_key(2), 1, {{S::Begin, 20}})}, 21, true);
  add("the earliest record decides", {tk_record_state(tk_key(1), 1, {{S::Begin, 50}}),
                                      tk_record_state(tk_key(2), 1, {{S::Begin, 20}})}, 30, true);
  for (auto& c : cases) {
    auto state = tk_transaction(std::move(c.records));
    EXPECT_EQ(outbound_transaction_expired(state, c.now), c.expired) << c.what;
  }
}

// Expired transactions are dropped under their records' locks; one whose record is busy stays
// untouched and unlogged until a later run finds the record free.
TEST(StorageTasksTransactions, TheCheckDropsExpiredTransactionsWhoseRecordsAreFree) {
  testing::LogCapture logs;
  TasksNode node;
  node.start();
  auto& m = *node.manager;
  using S = TransactionStage;
  m.with_outbound_transactions([&](OutboundTransactionManager& book) {
    std::vector<OutboundTransactionRecordState> a;
    a.push_back(tk_record_state(tk_key(0x21), 1, {{S::Begin, 10}}));
    a.push_back(tk_record_state(tk_key(0x20), 1, {{S::Begin, 10}}));
    book.transactions.emplace(OutboundTransactionHandle{1}, tk_transaction(std::move(a)));
    std::vector<OutboundTransactionRecordState> b;
    b.push_back(tk_record_state(tk_key(0x30), 1, {{S::Begin, 10}}));
    book.transactions.emplace(OutboundTransactionHandle{2}, tk_transaction(std::move(b)));
    std::vector<OutboundTransactionRecordState> c;
    c.push_back(tk_record_state(tk_key(0x40), 1, {{S::Begin, 1'000}}));
    book.transactions.emplace(OutboundTransactionHandle{3}, tk_transaction(std::move(c)));
  });
  auto busy = m.record_lock_table().try_lock_record(tk_key(0x30), RecordLockPurpose::Open);
  ASSERT_TRUE(busy.has_value());
  m.check_outbound_transactions_now(100);
  auto handles = [&] {
    return m.with_outbound_transactions([](OutboundTransactionManager& book) {
      std::vector<std::uint64_t> out;
      for (const auto& [h, st] : book.transactions) out.push_back(h.txid);
      std::sort(out.begin(), out.end());
      return out;
    });
  };
  EXPECT_EQ(handles(), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_TRUE(logs.contains("stor", "Dropping expired transaction: txid-1"));
  EXPECT_FALSE(logs.contains("stor", "Dropping expired transaction: txid-2"));
  // The dropped transaction's record locks go once its clean-up has run.
  EXPECT_TRUE(testing::test_notifier().wait_until(
      [&] { return m.record_lock_table().try_lock_records({tk_key(0x20), tk_key(0x21)}, RecordLockPurpose::TransactSet).has_value(); },
      std::chrono::seconds(5)));
  busy.reset();
  m.check_outbound_transactions_now(100);
  EXPECT_EQ(handles(), (std::vector<std::uint64_t>{3}));
  EXPECT_TRUE(logs.contains("stor", "Dropping expired transaction: txid-2"));
}

// A dropped transaction whose background work is still running keeps its records locked until
// that work has ended: no new operation meets the remote sides while they are being cleaned up.
TEST(StorageTasksTransactions, ADroppedTransactionKeepsItsRecordsUntilItsBackgroundWorkEnds) {
  TasksNode node;
  node.start();
  auto& m = *node.manager;
  using S = TransactionStage;
  auto running = std::make_shared<TxnBackgroundSignal>();
  m.with_outbound_transactions([&](OutboundTransactionManager& book) {
    std::vector<OutboundTransactionRecordState> records;
    records.push_back(tk_record_state(tk_key(0x50), 1, {{S::Begin, 10}}));
    auto state = tk_transaction(std::move(records));
    state.background_tokens.push_back(running);
    book.transactions.emplace(OutboundTransactionHandle{7}, std::move(state));
  });
  m.check_outbound_transactions_now(100);
  EXPECT_EQ(m.with_outbound_transactions([](OutboundTransactionManager& book) { return book.transactions.size(); }), 0u);
  auto free_now = [&] {
    return m.record_lock_table().try_lock_record(tk_key(0x50), RecordLockPurpose::TransactBegin).has_value();
  };
  // The processor starts its operations in the order queued: once a marker queued after the
  // clean-up has run, the clean-up has had its turn.
  auto marker = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(m.add_background_operation([](std::shared_ptr<std::atomic<bool>> ran) -> boost::asio::awaitable<void> {
    ran->store(true);
    co_return;
  }(marker)));
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return marker->load(); }, std::chrono::seconds(5)));
  EXPECT_FALSE(free_now());
  running->done.set(true);
  EXPECT_TRUE(testing::test_notifier().wait_until(free_now, std::chrono::seconds(5)));
}

// ---- value change notifications ----

// Offline, a notification is refused before it reaches the sender; an unreachable watcher is
// only logged; a network outcome without a value (a time-out) counts as sent.
TEST(StorageTasksValueChanges, ASendIsRefusedOfflineAndItsFailuresAreOnlyLogged) {
  testing::LogCapture logs;
  TasksNode node;
  node.start();
  auto& m = *node.manager;
  ValueChangedInfo info{Target{tk_node(9)}, tk_key(5), tk_set({3, 4, 5}), 2, 77, std::nullopt};
  auto offline = tk_run(m.try_send_value_change(info));
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error().to_string(), "TryAgain: network is not available");
  EXPECT_TRUE(node.value_changes->sent.empty());
  tk_run(m.send_value_change(info));
  EXPECT_TRUE(logs.contains("stor", "Failed to send value change: TryAgain: network is not available"));

  node.online();
  node.value_changes->answers = {Err(BriselAPIError::no_connection("could not get remote private route")),
                                 NetworkResult<void>::timeout(), NetworkResult<void>::value()};
  logs.clear();
  tk_run(m.send_value_change(info));
  EXPECT_TRUE(logs.contains("stor", "Failed to send value change: No connection: could not get remote private route"));
  logs.clear();
  EXPECT_TRUE(tk_run(m.try_send_value_change(info)).has_value());
  EXPECT_TRUE(tk_run(m.try_send_value_change(info)).has_value());
  ASSERT_EQ(node.value_changes->sent.size(), 3u);
  EXPECT_EQ(node.value_changes->sent.back().watch_id, 77u);
  for (const auto& text : logs.messages("stor")) EXPECT_EQ(text.find("Failed to send"), std::string::npos) << text;
}

// ---- subkey helpers of the watch check ----

TEST(StorageTasksWatches, PopFirstAndNewerSubkeys) {
  ValueSubkeyRangeSet set = tk_set({3, 4, 9});
  EXPECT_EQ(subkey_range_set_pop_first(set), std::optional<ValueSubkey>(3));
  EXPECT_EQ(set, tk_set({4, 9}));
  EXPECT_EQ(set.len(), 2u);
  EXPECT_EQ(subkey_range_set_pop_first(set), std::optional<ValueSubkey>(4));
  EXPECT_EQ(subkey_range_set_pop_first(set), std::optional<ValueSubkey>(9));
  EXPECT_EQ(subkey_range_set_pop_first(set), std::nullopt);

  using Seqs = std::vector<std::optional<ValueSeqNum>>;
  struct Case {
    std::string what;
    Seqs known, reported;
    ValueSubkeyRangeSet want;
  };
  const ValueSubkeyRangeSet subkeys = tk_set({1, 2, 5, 6});
  const std::vector<Case> cases = {
      {"reported above known, or with none known", {1, std::nullopt, 4, 7}, {2, 0, 4, 6}, tk_set({1, 2})},
      {"nothing reported is never newer", {std::nullopt, 1, 1, 1}, {std::nullopt, std::nullopt, 2, 1}, tk_set({5})},
      {"the walk ends with the shortest list", {0, 0}, {1, 1, 1, 1}, tk_set({1, 2})},
      {"an empty list ends it at once", {}, {1, 1, 1, 1}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(changed_subkey_set(subkeys, c.known, c.reported), c.want) << c.what;
}

// ---- the outbound watch check ----

constexpr Timestamp kTkSec = 1'000'000;

RecordKey tk_watch_key(std::uint8_t fill) {
  RecordKey k;
  k.opaque = BareOpaqueRecordKey(Bytes(32, fill));
  return k;
}

OutboundWatchParameters tk_watch_params(std::uint32_t count = 5, Timestamp expiration = 0) {
  OutboundWatchParameters p;
  p.count = count;
  p.expiration = expiration;
  p.subkeys = tk_set({0, 1});
  return p;
}

// A watch in the book: desired parameters and/or an established state (no node holding it).
void tk_put_watch(StorageManager& m, const RecordKey& key, std::optional<OutboundWatchParameters> desired,
                  std::optional<OutboundWatchParameters> established, Timestamp established_ts = 0) {
  m.with_outbound_watches([&](OutboundWatchManager& book) {
    auto& w = book.outbound_watches[key.opaque_record_key()];
    w.record_key = key;
    w.desired = desired;
    w.state.reset();
    if (established) {
      auto& st = get_or_create_watch_state(w.state, *established);
      st.watch_established_ts = established_ts;
      ASSERT_TRUE(st.recompute(book.per_node_states, ""));
    }
  });
}

struct TkWatchView {
  bool present = false;
  bool desired = false;
  bool state = false;
  std::optional<Timestamp> last_fallback_inspect_ts;
};
TkWatchView tk_watch(StorageManager& m, const RecordKey& key) {
  return m.with_outbound_watches([&](OutboundWatchManager& book) {
    TkWatchView v;
    if (auto* w = outbound_watches_get(book, key.opaque_record_key())) {
      v = {true, w->desired.has_value(), w->state.has_value(),
           w->state ? w->state->last_fallback_inspect_ts : std::nullopt};
    }
    return v;
  });
}

std::size_t tk_count(const testing::LogCapture& logs, std::string_view target, std::string_view fragment) {
  std::size_t n = 0;
  for (const auto& text : logs.messages(target)) n += text.find(fragment) != std::string::npos;
  return n;
}

// A watch heard nothing since T: not due at T + 29.999999 s, due at T + 30 s (queued and handed
// to a plain inspection at once), due again only 30 s after that inspection, and kept quiet by a
// notice that arrived after it.
TEST(StorageTasksWatches, FallbackInspectionsComeDueAfterThirtySilentSeconds) {
  testing::LogCapture logs;
  TasksNode node;
  node.start();
  auto& m = *node.manager;
  const RecordKey key = tk_watch_key(0x31);
  const Timestamp t = 1'000 * kTkSec;
  tk_put_watch(m, key, tk_watch_params(), tk_watch_params(), t);

  const std::string line = "Fallback inspection triggered for watch: " + typed_key_display(key.opaque_record_key());
  struct Step {
    Timestamp now;
    std::size_t fallbacks;  // triggered so far
  };
  const std::vector<Step> steps = {{t + 29'999'999, 0}, {t + 30 * kTkSec, 1}, {t + 59'999'999, 1}, {t + 60 * kTkSec, 2}};
  for (const auto& step : steps) {
    run_outbound_watch_check(m, *node.routines, step.now);
    EXPECT_EQ(tk_count(logs, "watch", line), step.fallbacks) << step.now - t;
  }
  EXPECT_EQ(tk_watch(m, key).last_fallback_inspect_ts, std::optional<Timestamp>(t + 60 * kTkSec));
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return node.routines->taken_inspections().size() >= 2; },
                                                  std::chrono::seconds(5)));
  for (const auto& i : node.routines->taken_inspections()) {
    EXPECT_EQ(i.key, key);
    EXPECT_EQ(i.subkeys, tk_set({0, 1}));
    EXPECT_FALSE(i.transactional);
  }
  // Taken out of the queue when handed on.
  EXPECT_TRUE(m.with_outbound_watches([](OutboundWatchManager& b) { return b.needs_change_inspection.empty(); }));

  // A notice after the last inspection: silent no longer.
  m.with_outbound_watches([&](OutboundWatchManager& book) {
    book.outbound_watches.at(key.opaque_record_key()).state->last_value_changed_ts = t + 61 * kTkSec;
  });
  run_outbound_watch_check(m, *node.routines, t + 200 * kTkSec);
  EXPECT_EQ(tk_count(logs, "watch", line), 2u);
  EXPECT_EQ(node.routines->taken_inspections().size(), 2u);
}

// Each watch gets the one operation it needs once its record is free: expired or used-up desired
// parameters lead to a cancel and then a removal, desired parameters without a state (expiration
// 0 never ends) to a reconcile; a record whose Watch lock is held is left silently for the next run.
TEST(StorageTasksWatches, EachWatchGetsItsOperationWhenItsRecordIsFree) {
  testing::LogCapture logs;
  TasksNode node;
  node.start();
  node.online();
  auto& m = *node.manager;
  const Timestamp now = 5'000 * kTkSec;
  const RecordKey expired = tk_watch_key(0x41), used_up = tk_watch_key(0x42), fresh = tk_watch_key(0x43),
                  dead = tk_watch_key(0x44), busy = tk_watch_key(0x45);
  tk_put_watch(m, expired, tk_watch_params(5, now), tk_watch_params(5, now), now);
  tk_put_watch(m, used_up, tk_watch_params(), tk_watch_params(), now);
  m.with_outbound_watches([&](OutboundWatchManager& book) {
    book.outbound_watches.at(used_up.opaque_record_key()).state->remaining_count = 0;
  });
  tk_put_watch(m, fresh, tk_watch_params(5, 0), std::nullopt);
  tk_put_watch(m, dead, std::nullopt, std::nullopt);
  tk_put_watch(m, busy, std::nullopt, std::nullopt);
  auto held = m.record_lock_table().try_lock_record(busy.opaque_record_key(), RecordLockPurpose::Watch);
  ASSERT_TRUE(held.has_value());

  run_outbound_watch_check(m, *node.routines, now);
  auto name = [](const RecordKey& k) { return "OutboundWatch(" + typed_key_display(k.opaque_record_key()) + ")"; };
  EXPECT_TRUE(logs.contains("watch", name(expired) + ": needs_cancel because desired is None"));
  EXPECT_TRUE(logs.contains("watch", name(used_up) + ": needs_cancel because desired is None"));
  EXPECT_TRUE(logs.contains("watch", name(fresh) + ": needs_reconcile because state is empty"));
  // The cancels (no node holds these watches) end with the state gone, the dead watch is removed,
  // and the reconcile fails here (no RPC layer) and is retried later.
  ASSERT_TRUE(testing::test_notifier().wait_until(
      [&] {
        return !tk_watch(m, expired).state && !tk_watch(m, used_up).state && !tk_watch(m, dead).present &&
               tk_count(logs, "stor", "Outbound watch fanout error") >= 1;
      },
      std::chrono::seconds(5)));
  EXPECT_TRUE(tk_watch(m, fresh).desired);
  // The busy record: untouched and unmentioned.
  EXPECT_TRUE(tk_watch(m, busy).present);
  for (const auto& e : logs.events()) EXPECT_EQ(e.message.find(name(busy)), std::string::npos) << e.message;

  // Next run: the cancelled watches are dead now and go; the freed record is served.
  held.reset();
  run_outbound_watch_check(m, *node.routines, now + kTkSec);
  ASSERT_TRUE(testing::test_notifier().wait_until(
      [&] { return !tk_watch(m, expired).present && !tk_watch(m, used_up).present && !tk_watch(m, busy).present; },
      std::chrono::seconds(5)));
  // Every operation let its record's lock go.
  for (const auto& k : {expired, used_up, fresh, dead, busy}) {
    ASSERT_TRUE(testing::test_notifier().wait_until(
        [&] { return m.record_lock_table().try_lock_record(k.opaque_record_key(), RecordLockPurpose::Watch).has_value(); },
        std::chrono::seconds(5)));
  }
}

// Due requests leave the queue (a later one stays), each to its kind of inspection: the plain one
// for a record not stored here or stored without a transaction membership, the transactional one
// for a record written within a transaction. Before start-up nothing runs.
TEST(StorageTasksWatches, DueChangeInspectionsLeaveTheQueueForTheirKind) {
  TasksNode node;
  node.open_tables();
  const RecordKey early = tk_watch_key(0x51);
  tk_put_watch(*node.manager, early, tk_watch_params(), tk_watch_params(), 0);
  node.manager->with_outbound_watches(
      [&](OutboundWatchManager& book) { set_needs_change_inspection(book, early, tk_set({1}), 0); });
  run_outbound_watch_check(*node.manager, *node.routines, 10 * kTkSec);
  EXPECT_EQ(node.manager->with_outbound_watches([](OutboundWatchManager& b) { return b.needs_change_inspection.size(); }),
            1u);
  node.stop();

  node.start();
  auto& m = *node.manager;
  const Timestamp now = 7'000 * kTkSec;
  OwnedRecord plain = tk_record(node), member = tk_record(node);
  const RecordKey stranger = tk_watch_key(0x52), later = tk_watch_key(0x53);
  auto local = m.local_record_store();
  ASSERT_TRUE(local.has_value());
  auto marked = local->with_inner([&](auto& index, auto&, auto&) {
    return index.update_cached_record(RecordTableKey{member.key()}, [&](LocalRecord& record) {
      record.detail.transaction_membership = TransactionMembership{{member.key(), plain.key()}, KeyPair{}};
    });
  });
  ASSERT_TRUE(marked.has_value() && *marked);
  for (const RecordKey& k : {plain.descriptor.key, member.descriptor.key, stranger, later}) {
    tk_put_watch(m, k, tk_watch_params(), tk_watch_params(), now);
  }
  m.with_outbound_watches([&](OutboundWatchManager& book) {
    set_needs_change_inspection(book, plain.descriptor.key, tk_set({0}), now);
    set_needs_change_inspection(book, member.descriptor.key, tk_set({1}), 0);
    set_needs_change_inspection(book, stranger, tk_set({0, 1}), now - 1);
    set_needs_change_inspection(book, later, tk_set({1}), now + 1);
  });
  run_outbound_watch_check(m, *node.routines, now);
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return node.routines->taken_inspections().size() >= 3; },
                                                  std::chrono::seconds(5)));
  std::map<OpaqueRecordKey, ScriptedRehydration::Inspection> by_key;
  for (auto& i : node.routines->taken_inspections()) by_key.emplace(i.key.opaque_record_key(), i);
  ASSERT_EQ(by_key.size(), 3u);
  EXPECT_FALSE(by_key.at(plain.key()).transactional);
  EXPECT_EQ(by_key.at(plain.key()).subkeys, tk_set({0}));
  EXPECT_TRUE(by_key.at(member.key()).transactional);
  EXPECT_FALSE(by_key.at(stranger.opaque_record_key()).transactional);
  EXPECT_EQ(by_key.at(stranger.opaque_record_key()).subkeys, tk_set({0, 1}));
  EXPECT_TRUE(m.with_outbound_watches([&](OutboundWatchManager& b) {
    return b.needs_change_inspection.size() == 1 && b.needs_change_inspection.contains(later);
  }));
}

// Without an inspection of its own, a node's request goes back into the queue 5 s later; and the
// storage tick runs the check once a second while online, on the wall clock.
TEST(StorageTasksWatches, TheTickRunsTheCheckAndAnUnservedInspectionWaits) {
  TasksNode node;
  node.start();
  auto& m = *node.manager;
  const Timestamp t = 9'000 * kTkSec;
  auto wall = std::make_shared<std::atomic<Timestamp>>(t);
  auto previous = set_wall_clock_source([wall] { return wall->load(); });
  const RecordKey key = tk_watch_key(0x61);
  tk_put_watch(m, key, tk_watch_params(), tk_watch_params(), t);
  m.with_outbound_watches([&](OutboundWatchManager& book) { set_needs_change_inspection(book, key, tk_set({1}), 0); });

  StorageTaskRoutines plain_routines;
  tk_run(plain_routines.inspect_record_changes(m, key, tk_set({1})));
  auto queued = [&] {
    return m.with_outbound_watches([&](OutboundWatchManager& b) -> std::optional<ChangeInspectionRequest> {
      auto it = b.needs_change_inspection.find(key);
      if (it == b.needs_change_inspection.end()) return std::nullopt;
      return it->second;
    });
  };
  ASSERT_TRUE(queued().has_value());
  EXPECT_EQ(queued()->not_before, t + 5 * kTkSec);

  // The tick: offline no check; online the default routine takes nothing before its time, and a
  // notice from 30 s of silence on.
  node.mono->store(2'000'000'000);
  ASSERT_TRUE(tk_run(m.tick(1'000'000)).has_value());
  node.online();
  wall->store(t + 30 * kTkSec);
  node.mono->fetch_add(1'000'000);
  testing::LogCapture logs;
  ASSERT_TRUE(tk_run(m.tick(1'000'000)).has_value());
  EXPECT_TRUE(logs.contains("watch", "Fallback inspection triggered for watch: " + typed_key_display(key.opaque_record_key())));
  EXPECT_EQ(tk_watch(m, key).last_fallback_inspect_ts, std::optional<Timestamp>(t + 30 * kTkSec));
  set_wall_clock_source(previous);
}

}  // namespace
}  // namespace brisel
