// Value changes between whole storage managers on the in-process wire: node A watches a record
// that node B holds, node C writes a new value to B, and B's value-change task tells A through
// the node's ValueChanged sender and A's real RPC processor. The questions A sent on the way
// (SetValueQ, GetValueQ, the watch and its cancel) are read back by the capnp tool, and the
// in-memory double of the storage manager is held to the real one row by row. Beside it,
// the sender on its own against a real processor: what reaches the watcher's storage side, and
// what it refuses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/events/brisel_update.hpp"
#include "brisel-core/src/node/value_changed_bridge.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/signed_operation.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/storage_manager/tasks/check_outbound_watches.hpp"
#include "brisel-core/src/storage_manager/types/value_signature_payload.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/testing/in_memory_dht.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rpc_node_doubles.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"

namespace brisel {
namespace {

using testing::RpcWiredNode;

// One holder is enough for every count: the fanouts ask the one node offering DHT storage.
BriselConfigInternalDHT vc_dht() {
  BriselConfigInternalDHT d;
  d.get_value_count = 1;
  d.set_value_count = 1;
  return d;
}

RPCProcessorOptions vc_rpc_options() {
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 2, .timeout_ms = 2000};
  o.dht_tuning = vc_dht();
  return o;
}

// A wired node with a real table store and storage manager (SQLite files in a scratch folder);
// `sends_value_changes`: its value changes go out through the node's ValueChanged sender.
struct VcNode {
  std::shared_ptr<test::ScratchDir> dir = std::make_shared<test::ScratchDir>();
  std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<std::atomic<std::uint64_t>> mono = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000);
  std::unique_ptr<RpcWiredNode> wired;
  std::shared_ptr<StorageManager> manager;
  std::mutex updates_mutex;
  std::vector<BriselValueChange> updates;

  VcNode(std::shared_ptr<testing::RpcWire> wire, bool dht_storage, bool sends_value_changes) {
    auto d = dir;
    auto s = secrets;
    auto m = mono;
    wired = std::make_unique<RpcWiredNode>(wire, vc_rpc_options(), 2, [d, s, m, sends_value_changes](BriselComponentRegistry& r) {
      auto config = std::const_pointer_cast<BriselConfig>(r.config());
      config->table_store.directory = (d->path() / "tables").string();
      r.register_with<TableStore>(TableStoreOptions{s, [] { return std::uint64_t{1}; }});
      StorageManagerOptions o;
      o.hardware_threads = 2;
      o.clock = [m] { return m->load(); };
      BriselConfigInternal tuning;
      tuning.network.dht = vc_dht();
      tuning.network.rpc = BriselConfigInternalRPC{.concurrency = 2, .timeout_ms = 2000};
      o.tuning = tuning;
      if (sends_value_changes) o.value_changed_sender = std::make_shared<ValueChangedStatementBridge>(WeakBriselComponentRegistry(r));
      r.register_with<StorageManager>(std::move(o));
    });
    if (dht_storage) {
      wired->publish_peer_info_with({FourCC{"DHTV"}});
    } else {
      wired->publish_peer_info();
    }
    auto& options = const_cast<BriselStartupOptions&>(wired->node.registry->unlocked_inner().startup_options);
    options.update_callback = [this](BriselUpdate update) {
      if (auto* change = std::get_if<BriselValueChange>(&update.detail)) {
        std::lock_guard lock(updates_mutex);
        updates.push_back(*change);
      }
      testing::test_notifier().notify();
    };
  }
  void start() {
    EXPECT_TRUE(wired->node.start_rpc().has_value());
    auto& registry = *wired->node.registry;
    manager = registry.lookup<StorageManager>();
    EXPECT_TRUE(run(registry.lookup<Crypto>()->init()).has_value());
    EXPECT_TRUE(run(registry.lookup<TableStore>()->init()).has_value());
    auto started = run(manager->init());
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    manager->on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
  }
  ~VcNode() {
    auto& registry = *wired->node.registry;
    const_cast<BriselStartupOptions&>(registry.unlocked_inner().startup_options).update_callback = {};
    if (manager && manager->startup_lock()->is_started()) run(manager->terminate());
    auto store = registry.lookup<TableStore>();
    run(store->pre_terminate());
    run(store->terminate());
    manager.reset();
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return wired->node.run(std::move(op));
  }
  std::vector<BriselValueChange> taken_updates() {
    std::lock_guard lock(updates_mutex);
    return std::exchange(updates, {});
  }
  // One storage tick a second later on the tasks' clock.
  void tick() {
    mono->fetch_add(1'000'000);
    auto r = run(manager->tick(1'000'000));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
};

OutboundWatchParameters vc_params(std::uint32_t count) {
  OutboundWatchParameters p;
  p.count = count;
  p.subkeys = subkey_range_set_single(0);
  p.subkeys.insert(1);
  p.safety_selection = Sequencing::PreferUnordered;
  return p;
}

class ValueChangedNodes : public ::testing::Test {
 protected:
  ValueChangedNodes() {
    // B first: the others learn its DHT capability when they meet it.
    holder = std::make_unique<VcNode>(wire, true, true);
    watcher = std::make_unique<VcNode>(wire, false, false);
    writer = std::make_unique<VcNode>(wire, false, false);
    for (VcNode* a : {holder.get(), watcher.get(), writer.get()}) {
      for (VcNode* b : {holder.get(), watcher.get(), writer.get()}) {
        if (a != b) a->wired->know(*b->wired);
      }
    }
    for (VcNode* n : {holder.get(), watcher.get(), writer.get()}) n->start();
    // The holder has heard the watcher answer at its address: a watch over UDP is placed only for
    // such an asker.
    auto status = holder->run(holder->wired->node.rpc->rpc_call_status(
        Destination::direct(holder->wired->know(*watcher->wired), Sequencing::PreferUnordered)));
    EXPECT_TRUE(status.has_value() && std::holds_alternative<StatusAnswered>(*status));
  }

  // Declared first: the change inspections the watch check hands it may still run while the
  // nodes stop.
  StorageTaskRoutines routines;
  std::shared_ptr<testing::RpcWire> wire = std::make_shared<testing::RpcWire>();
  std::unique_ptr<VcNode> holder;   // B
  std::unique_ptr<VcNode> watcher;  // A
  std::unique_ptr<VcNode> writer;   // C
};

// A's watch check places the watch at B; C's write lands at B; B's next storage tick sends one
// ValueChanged, and A hands the application the change with the notifications left and the new
// value of the lowest changed subkey. The writer's own watch (none here) and the sender's
// safety routes play no part.
TEST_F(ValueChangedNodes, AChangeAtTheHolderReachesTheWatcherOnce) {
  auto created = watcher->run(watcher->manager->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, std::nullopt,
                                                              Sequencing::PreferUnordered, std::nullopt));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  const RecordKey key = created->key;
  ASSERT_TRUE(key.encryption_key.has_value());
  const OpaqueRecordKey opaque = key.opaque_record_key();
  auto first = watcher->run(watcher->manager->set_value(key, 0, Bytes{'o', 'n', 'e'}, std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();

  // The watch: placed at B by the reconcile the watch check starts.
  watcher->manager->set_desired_watch(key, vc_params(3));
  run_outbound_watch_check(*watcher->manager, routines, get_monotonic_timestamp());
  auto holders = [&] {
    return watcher->manager->with_outbound_watches([&](OutboundWatchManager& m) -> std::size_t {
      auto* w = outbound_watches_get(m, opaque);
      return w && w->state ? w->state->nodes.size() : 0;
    });
  };
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return holders() == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(watcher->taken_updates().empty());

  // C opens the record as its owner and writes subkey 0 anew: stored at B, which marks A's watch.
  ASSERT_TRUE(created->owner_secret.has_value());
  const KeyPair owner = make_keypair(CRYPTO_KIND_BRS0, created->owner.value, created->owner_secret->value);
  auto opened = writer->run(writer->manager->open_record(key, owner, Sequencing::PreferUnordered));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  // C reads the network's value first, so its write carries the next sequence number.
  auto seen = writer->run(writer->manager->get_value(key, 0, true));
  ASSERT_TRUE(seen.has_value() && seen->has_value()) << (seen ? "no value" : seen.error().to_string());
  EXPECT_EQ((*seen)->data, (Bytes{'o', 'n', 'e'}));
  testing::LogCapture logs;
  auto second = writer->run(writer->manager->set_value(key, 0, Bytes{'t', 'w', 'o'}, std::nullopt));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();

  holder->tick();
  ASSERT_TRUE(testing::test_notifier().wait_until([&] {
    std::lock_guard lock(watcher->updates_mutex);
    return !watcher->updates.empty();
  }, std::chrono::seconds(10)));
  auto got = watcher->taken_updates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, key);
  EXPECT_EQ(got[0].subkeys, subkey_range_set_single(0));
  EXPECT_EQ(got[0].count, 2u);
  ASSERT_TRUE(got[0].value.has_value());
  EXPECT_EQ(got[0].value->data, (Bytes{'t', 'w', 'o'}));
  EXPECT_EQ(got[0].value->seq, std::optional<std::uint32_t>(1));

  // Nothing more is pending at B: a later tick sends nothing, A hears nothing more.
  holder->tick();
  holder->tick();
  EXPECT_TRUE(watcher->taken_updates().empty());
  // The statement went straight to A's node (never over a safety route) and named the record by
  // its opaque key: the encryption key reached no log line of any node.
  const std::string secret = bare_key_to_text(key.encryption_key->view());
  bool seen_in = false;
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
    seen_in = seen_in || e.message.find("IN <== ValueChanged(") != std::string::npos;
  }
  EXPECT_TRUE(seen_in);
}

// Runs `capnp decode --short` of the schema's `type` over `bytes`; the exit code and the text.
std::pair<int, std::string> vc_capnp_decode(const std::string& type, const Bytes& bytes) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vc_capnp_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / "in", out = dir / "out";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  const std::string cmd = std::string("cd '") + ZANTLE_SOURCE_DIR + "' && capnp decode --short -I. brisel-core/src/schema/rpc.capnp " +
                          type + " < '" + in.string() + "' > '" + out.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream result(out, std::ios::binary);
  std::ostringstream text;
  text << result.rdbuf();
  fs::remove_all(dir);
  return {rc, text.str()};
}

// What A put on the wire for its own record, read by the capnp tool: the signed message, then
// the operation inside it. The set, the forced get, the watch and its cancel (count 0, no
// subkeys, the id B gave) are all there, in the schema's own terms.
TEST_F(ValueChangedNodes, CapturedDhtQuestionsDecodeWithTheCapnpTool) {
  if (std::system("capnp --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "capnp tool not installed";
  auto created = watcher->run(watcher->manager->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, std::nullopt,
                                                              Sequencing::PreferUnordered, std::nullopt));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  const RecordKey key = created->key;
  const OpaqueRecordKey opaque = key.opaque_record_key();
  ASSERT_TRUE(watcher->run(watcher->manager->set_value(key, 0, Bytes{'o', 'n', 'e'}, std::nullopt)).has_value());
  auto got = watcher->run(watcher->manager->get_value(key, 0, true));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();

  watcher->manager->set_desired_watch(key, vc_params(3));
  run_outbound_watch_check(*watcher->manager, routines, get_monotonic_timestamp());
  auto watch_ids = [&] {
    return watcher->manager->with_outbound_watches([&](OutboundWatchManager& m) {
      std::vector<std::uint64_t> ids;
      for (const auto& [k, st] : m.per_node_states) {
        if (k.record_key == key) ids.push_back(st.watch_id);
      }
      return ids;
    });
  };
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return watch_ids().size() == 1; }, std::chrono::seconds(10)));
  const std::uint64_t watch_id = watch_ids().front();
  // Closing the record ends the wish; the next check cancels at B.
  ASSERT_TRUE(watcher->run(watcher->manager->close_record(key)).has_value());
  run_outbound_watch_check(*watcher->manager, routines, get_monotonic_timestamp());
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return watch_ids().empty(); }, std::chrono::seconds(10)));

  std::vector<Bytes> sent;
  {
    std::lock_guard lock(watcher->wired->script->mutex);
    for (const auto& [to, bytes] : watcher->wired->script->sent) {
      if (to == holder->wired->id()) sent.push_back(bytes);
    }
  }
  std::vector<std::string> questions;
  for (const auto& bytes : sent) {
    auto [outer_rc, outer] = vc_capnp_decode("SignedOperation", bytes);
    ASSERT_EQ(outer_rc, 0) << outer;
    EXPECT_EQ(outer.rfind("(operationData = \"", 0), 0u) << outer;
    auto inner = signed_operation_from_bytes(bytes);
    ASSERT_TRUE(inner.has_value());
    auto [rc, text] = vc_capnp_decode("Operation", inner->operation_data);
    ASSERT_EQ(rc, 0) << text;
    // A watch question carries the watcher's signature; the others go unsigned.
    const bool signed_by_watcher = outer.find("signer = (kind = 1112691504, value = ") != std::string::npos &&
                                   outer.find("signature = (kind = 1112691504, value = ") != std::string::npos;
    EXPECT_EQ(signed_by_watcher, text.find("watchValueQ = (") != std::string::npos) << text;
    questions.push_back(text);
  }
  auto count = [&](std::initializer_list<std::string_view> fragments) {
    std::size_t n = 0;
    for (const auto& q : questions) {
      bool all = true;
      for (auto f : fragments) all = all && q.find(f) != std::string::npos;
      n += all;
    }
    return n;
  };
  EXPECT_GE(count({"setValueQ = (key = (kind = 1112691504, ", "subkey = 0, ", "value = (valueData = "}), 1u);
  EXPECT_GE(count({"getValueQ = (key = (kind = 1112691504, ", "subkey = 0"}), 1u);
  EXPECT_EQ(count({"watchValueQ = (key = (kind = 1112691504, ", "subkeys = [(start = 0, end = 1)]", "count = 3"}), 1u);
  EXPECT_EQ(count({"watchValueQ = (", "subkeys = [], ", "count = 0, watchId = " + std::to_string(watch_id) + ")"}), 1u)
      << [&] {
           std::string all;
           for (const auto& q : questions) all += q + "\n";
           return all;
         }();
}

// ---- the double held to the real storage manager ----

// One side of the comparison: a storage manager and what the rows learn on it.
struct VcSide {
  StorageManagerAPI* api = nullptr;
  std::function<std::string(boost::asio::awaitable<std::string>)> run;
  RecordKey key;
  std::optional<KeyPair> owner;
};

std::string vc_text(const VcSide& side, const BriselAPIError& e) {
  std::string text = e.to_string();
  const std::string key = typed_key_display(side.key.opaque_record_key());
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), "<key>");
  return text;
}
std::string vc_text(const VcSide& side, const APIResult<std::optional<ValueData>>& r) {
  if (!r) return vc_text(side, r.error());
  if (!*r) return "Ok(None)";
  return fmt::format("Ok(seq={} len={})", (*r)->seq ? std::to_string(*(*r)->seq) : "none", (*r)->data.size());
}
std::string vc_text(const VcSide& side, const APIResult<void>& r) { return r ? "Ok" : vc_text(side, r.error()); }
std::string vc_text(const VcSide& side, const APIResult<DHTRecordDescriptor>& r) {
  if (!r) return vc_text(side, r.error());
  return fmt::format("Ok(owner_secret={} encryption_key={} subkeys={})", r->owner_secret.has_value(),
                     r->key.encryption_key.has_value(), dht_schema_subkey_count(r->schema));
}

// One table of API steps on one record, run on the in-memory double and on the real storage
// manager (online, one node holding the records): every row must read the same.
TEST_F(ValueChangedNodes, TheInMemoryDoubleAnswersAsTheRealStorageManager) {
  auto config = std::make_shared<BriselConfig>(new_default_config("vc-double", "", "", ""));
  BriselComponentRegistry registry(BriselStartupOptions{UpdateCallback{}, config});
  registry.register_component<Crypto>();
  registry.register_with<testing::InMemoryStorageManager>(std::make_shared<testing::InMemoryDHT>());
  ASSERT_TRUE(watcher->run(registry.lookup<Crypto>()->init()).has_value());
  auto in_memory = registry.lookup<testing::InMemoryStorageManager>();

  auto runner = [this](boost::asio::awaitable<std::string> op) { return watcher->run(std::move(op)); };
  VcSide sides[2] = {{in_memory.get(), runner, {}, {}}, {watcher->manager.get(), runner, {}, {}}};
  using Step = std::function<boost::asio::awaitable<std::string>(VcSide&)>;
  auto get = [](ValueSubkey subkey, bool force) -> Step {
    return [=](VcSide& s) -> boost::asio::awaitable<std::string> {
      co_return vc_text(s, co_await s.api->get_value(s.key, subkey, force));
    };
  };
  auto set = [](ValueSubkey subkey, std::size_t len) -> Step {
    return [=](VcSide& s) -> boost::asio::awaitable<std::string> {
      co_return vc_text(s, co_await s.api->set_value(s.key, subkey, Bytes(len, 'v'), std::nullopt));
    };
  };
  const std::vector<std::pair<std::string, Step>> rows = {
      {"create", [](VcSide& s) -> boost::asio::awaitable<std::string> {
         auto r = co_await s.api->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, std::nullopt,
                                                 Sequencing::PreferUnordered, std::nullopt);
         if (r) {
           s.key = r->key;
           s.owner = make_keypair(CRYPTO_KIND_BRS0, r->owner.value, r->owner_secret->value);
         }
         co_return vc_text(s, r);
       }},
      {"get before any write", get(0, false)},
      {"first write", set(0, 3)},
      {"read back", get(0, false)},
      {"second write", set(0, 4)},
      {"forced read", get(0, true)},
      {"write past the schema", set(7, 3)},
      {"read past the schema", get(7, false)},
      {"one byte over the size bound", set(1, 32769)},
      {"the size bound", set(1, 32768)},
      {"close", [](VcSide& s) -> boost::asio::awaitable<std::string> { co_return vc_text(s, co_await s.api->close_record(s.key)); }},
      {"read when closed", get(0, false)},
      {"write when closed", set(0, 3)},
      {"reopen with the owner", [](VcSide& s) -> boost::asio::awaitable<std::string> {
         co_return vc_text(s, co_await s.api->open_record(s.key, s.owner, Sequencing::PreferUnordered));
       }},
      {"read after reopening", get(0, false)},
      {"close again", [](VcSide& s) -> boost::asio::awaitable<std::string> { co_return vc_text(s, co_await s.api->close_record(s.key)); }},
  };
  std::vector<std::string> differing;
  for (const auto& [name, step] : rows) {
    const std::string a = sides[0].run(step(sides[0]));
    const std::string b = sides[1].run(step(sides[1]));
    if (a != b) differing.push_back(name + ": double " + a + ", real " + b);
  }
  std::string all;
  for (const auto& d : differing) all += d + "\n";
  EXPECT_TRUE(differing.empty()) << all;
  watcher->run(in_memory->pre_terminate());
  in_memory.reset();
  registry.release_components();
}

// ---- the sender on its own ----

// The watcher's storage side: records each value change it is handed.
struct VcSeen {
  OpaqueRecordKey key;
  ValueSubkeyRangeSet subkeys;
  std::uint32_t count = 0;
  bool has_value = false;
  NodeId from;
  std::uint64_t watch_id = 0;
};
struct VcSeenBox {
  std::mutex mutex;
  std::vector<VcSeen> seen;
  RecordLockTable locks{"vc-watcher"};
};

class VcRecordingStorage final : public BriselComponent, public StorageManagerRPCAPI {
 public:
  VcRecordingStorage(const BriselComponentRegistry& r, std::shared_ptr<VcSeenBox> box) : BriselComponent(r), box_(std::move(box)) {}
  std::string_view name() const override { return "VcRecordingStorage"; }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  boost::asio::awaitable<ComponentResult> init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<ComponentResult> post_init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<void> pre_terminate() override { co_return; }
  boost::asio::awaitable<void> terminate() override { co_return; }
  std::optional<LocalRecordStore> local_record_store() override { return std::nullopt; }
  std::optional<RemoteRecordStore> remote_record_store() override { return std::nullopt; }
  RecordLockTable& record_lock_table() override { return box_->locks; }
  boost::asio::awaitable<APIResult<NetworkResult<void>>> inbound_value_changed(
      OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, std::uint32_t count, std::shared_ptr<const SignedValueData> value,
      NodeId from, std::uint64_t watch_id) override {
    {
      std::lock_guard lock(box_->mutex);
      box_->seen.push_back(VcSeen{std::move(key), std::move(subkeys), count, value != nullptr, std::move(from), watch_id});
    }
    testing::test_notifier().notify();
    co_return NetworkResult<void>::value();
  }
  boost::asio::awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>> inbound_transact_begin(
      OpaqueRecordKey, std::optional<SignedValueDescriptor>, bool, MemberId) override {
    co_return Err(BriselAPIError::unimplemented("inbound transactions"));
  }
  boost::asio::awaitable<Result<NetworkResult<InboundTransactCommandResult>, InboundTransactCommandError>>
  inbound_transact_command(OpaqueRecordKey, std::uint64_t, TransactCommandKind, std::optional<ValueSubkey>,
                           std::optional<std::vector<std::optional<ValueSeqNum>>>,
                           std::shared_ptr<const SignedValueData>) override {
    co_return Err(InboundTransactCommandError{BriselAPIError::unimplemented("inbound transactions")});
  }

 private:
  std::shared_ptr<VcSeenBox> box_;
};

// A statement to a known node arrives in its processor and reaches its storage side as sent, with
// this node as the sender; a node nobody knows, a private route the route store lacks, a watch id
// of 0 and a value without subkeys are refused before anything is sent.
TEST(ValueChangedStatementSender, ReachesARealProcessorAndRefusesWhatCannotBeSent) {
  auto wire = std::make_shared<testing::RpcWire>();
  auto box = std::make_shared<VcSeenBox>();
  RpcWiredNode sender(wire, vc_rpc_options());
  RpcWiredNode receiver(wire, vc_rpc_options(), 2,
                        [box](BriselComponentRegistry& r) { r.register_with<VcRecordingStorage>(box); });
  sender.publish_peer_info();
  receiver.publish_peer_info();
  sender.know(receiver);
  receiver.know(sender);
  ASSERT_TRUE(sender.node.start_rpc().has_value());
  ASSERT_TRUE(receiver.node.start_rpc().has_value());
  ValueChangedStatementBridge bridge(WeakBriselComponentRegistry(*sender.node.registry));

  const OpaqueRecordKey key{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 0x71))};
  ValueSubkeyRangeSet subkeys = subkey_range_set_single(2);
  subkeys.insert(5);
  auto sent = sender.node.run(bridge.send_value_changed(ValueChangedInfo{Target{receiver.id()}, key, subkeys, 4, 91, std::nullopt}));
  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  EXPECT_TRUE(sent->is_value());
  ASSERT_TRUE(testing::test_notifier().wait_until(
      [&] {
        std::lock_guard lock(box->mutex);
        return !box->seen.empty();
      },
      std::chrono::seconds(10)));
  {
    std::lock_guard lock(box->mutex);
    ASSERT_EQ(box->seen.size(), 1u);
    EXPECT_EQ(box->seen[0].key, key);
    EXPECT_EQ(box->seen[0].subkeys, subkeys);
    EXPECT_EQ(box->seen[0].count, 4u);
    EXPECT_FALSE(box->seen[0].has_value);
    EXPECT_EQ(box->seen[0].from, sender.id());
    EXPECT_EQ(box->seen[0].watch_id, 91u);
  }

  struct Refusal {
    const char* what;
    ValueChangedInfo info;
    std::string text;
  };
  const NodeId stranger{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, 0x72))};
  const RouteId route{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, 0x73))};
  auto value = std::make_shared<const SignedValueData>(
      SignedValueData{*EncryptedValueData::create(1, Bytes{'x'}, keypair_public_key(receiver.script->own_key), std::nullopt),
                      Signature{CRYPTO_KIND_BRS0, BareSignature(Bytes(64, 0))}});
  const std::vector<Refusal> refusals = {
      {"unknown node", {Target{stranger}, key, subkeys, 1, 9, std::nullopt}, "No connection: could not resolve node id"},
      {"route the store lacks", {Target{route}, key, subkeys, 1, 9, std::nullopt},
       "No connection: could not get remote private route"},
      {"watch id 0", {Target{receiver.id()}, key, subkeys, 1, 0, std::nullopt}, "Internal: "},
      {"value without subkeys", {Target{receiver.id()}, key, ValueSubkeyRangeSet{}, 1, 9, value}, "Internal: "},
  };
  for (const auto& r : refusals) {
    auto out = sender.node.run(bridge.send_value_changed(r.info));
    ASSERT_FALSE(out.has_value()) << r.what;
    EXPECT_EQ(out.error().to_string().rfind(r.text, 0), 0u) << r.what << ": " << out.error().to_string();
  }
  // A safe destination is refused by the statement itself.
  auto safe = sender.node.run(send_value_changed_statement(
      *sender.node.rpc, Destination::direct(sender.know(receiver), SafetySpec{}), key, subkeys, 1, 9, std::nullopt));
  ASSERT_FALSE(safe.has_value());
  EXPECT_EQ(safe.error().to_string(), RPCError::internal("Never send value changes over safety routes").to_string());
  std::lock_guard lock(box->mutex);
  EXPECT_EQ(box->seen.size(), 1u);
}

// A watcher the node's table no longer holds is searched for over the network only when it has
// answered this node where its UDP watch came in: each search is a fanout of questions, and anyone
// can place watches in fresh ids' names. One that never answered there is neither searched for nor
// told; one that answered is found through a node that knows it, and told over its watch's flow. A
// stream watcher is told over its stream, answered or not (a stream's address cannot be forged),
// and never searched for.
TEST(ValueChangedStatementSender, OnlyAWatcherThatAnsweredWhereItsWatchCameInIsSearchedFor) {
  auto wire = std::make_shared<testing::RpcWire>();
  auto box = std::make_shared<VcSeenBox>();
  RpcWiredNode sender(wire, vc_rpc_options());
  RpcWiredNode watcher(wire, vc_rpc_options(), 2,
                       [box](BriselComponentRegistry& r) { r.register_with<VcRecordingStorage>(box); });
  RpcWiredNode helper(wire, vc_rpc_options());
  for (RpcWiredNode* n : {&sender, &watcher, &helper}) n->publish_peer_info();
  for (RpcWiredNode* x : {&sender, &watcher, &helper}) {
    for (RpcWiredNode* y : {&sender, &watcher, &helper}) {
      if (x != y) x->know(*y);
    }
  }
  for (RpcWiredNode* n : {&sender, &watcher, &helper}) ASSERT_TRUE(n->node.start_rpc().has_value());
  ValueChangedStatementBridge bridge(WeakBriselComponentRegistry(*sender.node.registry));

  auto forget_watcher = [&] {
    std::lock_guard lock(sender.script->mutex);
    sender.script->nodes.erase(watcher.id());
  };
  auto find_nodes_sent = [&] {
    std::vector<Bytes> sent;
    {
      std::lock_guard lock(sender.script->mutex);
      for (const auto& [to, bytes] : sender.script->sent) sent.push_back(bytes);
    }
    std::size_t n = 0;
    const RPCReadContext ctx{sender.services->peer_info_verifier(), RoutingDomain::PublicInternet};
    for (const auto& bytes : sent) {
      auto outer = signed_operation_from_bytes(bytes);
      if (!outer) continue;
      auto op = decode_operation_from_bytes(outer->operation_data, ctx);
      const auto* q = op ? std::get_if<RPCQuestion>(&op->kind.value) : nullptr;
      n += q && std::holds_alternative<RPCOperationFindNodeQ>(q->detail.value);
    }
    return n;
  };
  auto told = [&] {
    std::lock_guard lock(box->mutex);
    return box->seen.size();
  };
  const OpaqueRecordKey key{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 0x74))};
  const SocketAddress at = watcher.script->address;
  const Flow over_udp{PeerAddress{at, ProtocolType::UDP}, sender.script->address};
  const Flow over_tcp{PeerAddress{SocketAddress{at.address, 40000}, ProtocolType::TCP}, sender.script->address};
  auto info = [&](const Flow& flow) {
    return ValueChangedInfo{Target{watcher.id()}, key, subkey_range_set_single(0), 1, 9, std::nullopt, flow};
  };

  forget_watcher();
  {
    testing::LogCapture logs;
    auto out = sender.node.run(bridge.send_value_changed(info(over_udp)));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().to_string().rfind("No connection: could not resolve node id", 0), 0u) << out.error().to_string();
    EXPECT_EQ(find_nodes_sent(), 0u);
    bool said = false;
    for (const auto& m : logs.messages("rpc")) said = said || m.starts_with("no node search for watcher ");
    EXPECT_TRUE(said);
  }
  EXPECT_EQ(told(), 0u);
  // Over a stream the watcher that never answered is told over that stream, with no search.
  {
    auto out = sender.node.run(bridge.send_value_changed(info(over_tcp)));
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_TRUE(out->is_value()) << out->to_string();
    EXPECT_EQ(find_nodes_sent(), 0u);
    EXPECT_TRUE(testing::test_notifier().wait_until([&] { return told() == 1; }, std::chrono::seconds(10)));
    std::lock_guard lock(sender.script->mutex);
    ASSERT_FALSE(sender.script->sent_over_flows.empty());
    EXPECT_EQ(sender.script->sent_over_flows.back().second, over_tcp);
  }
  forget_watcher();  // the node made from its id alone, with no peer info

  // The watcher answers the sender at its address, then leaves the sender's table.
  auto status = sender.node.run(
      sender.node.rpc->rpc_call_status(Destination::direct(sender.know(watcher), Sequencing::PreferUnordered)));
  ASSERT_TRUE(status.has_value() && std::holds_alternative<StatusAnswered>(*status));
  for (const Flow& flow : {over_udp, over_tcp}) {
    SCOPED_TRACE(flow_to_string(flow));
    forget_watcher();
    const std::size_t asked = find_nodes_sent();
    const std::size_t before = told();
    auto out = sender.node.run(bridge.send_value_changed(info(flow)));
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_TRUE(out->is_value()) << out->to_string();
    if (flow == over_udp) {
      EXPECT_GT(find_nodes_sent(), asked);
    } else {
      EXPECT_EQ(find_nodes_sent(), asked);
    }
    EXPECT_TRUE(testing::test_notifier().wait_until([&] { return told() == before + 1; }, std::chrono::seconds(10)));
    // The statement left over the watch's own flow, whatever the watcher's entry holds newest.
    std::lock_guard lock(sender.script->mutex);
    ASSERT_FALSE(sender.script->sent_over_flows.empty());
    EXPECT_EQ(sender.script->sent_over_flows.back().second, flow);
  }
}

}  // namespace
}  // namespace brisel
