// The API end to end over the test node: start-up, record keys, the record operations over the
// in-memory DHT, their log lines, shutdown and what every handle answers afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>

#include <unistd.h>
#include <thread>

#include <fmt/format.h>

#include "brisel-core/src/brisel_api/api.hpp"
#include "brisel-core/src/node/core_context_startup.hpp"
#include "brisel-core/src/brisel_api/routing_context.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/storage_manager/record_key_derivation.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/test_node.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace {

using testing::LogCapture;
using testing::TestNode;

// The strings are taken by value because a coroutine may run after the caller's temporaries are
// gone. The node is only referenced and has to outlive the await, which holds here because run()
// blocks until the start has finished.
boost::asio::awaitable<APIResult<BriselAPI>> start_node(const TestNode& node, std::string program,
                                                        std::string namespace_ = "") {
  co_return co_await api_startup_with(node.update_callback(),
                                      testing::test_node_config(std::move(program), std::move(namespace_)),
                                      node.components());
}

// With position 0, rfind can match only at the very start, so the rest of the text is not
// searched.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// The kind is valid whatever the length, so a refusal of such a key comes from its length alone.
PublicKey key_of_length(std::size_t n) { return PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(n, 7))}; }

// Gives each test a fresh node, a runtime to drive it and a log capture. Tests start the node
// themselves through start(), since program name and namespace differ, and most end with an
// explicit shutdown. Members are destroyed in reverse order: the node first, then the runtime, and
// the log capture last.
class ApiTest : public ::testing::Test {
 protected:
  // Blocks the test's thread until the operation has finished, so the checks after a call see its
  // full effect.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return runtime.block_on(std::move(op));
  }
  // Throws on failure because gtest's ASSERT macros work only in functions returning void; gtest
  // reports the exception as a failed test. The node is a parameter so that a test can start a
  // second one beside the fixture's.
  BriselAPI start(TestNode& n, std::string program, std::string ns = "") {
    auto api = run(start_node(n, std::move(program), std::move(ns)));
    if (!api) throw std::runtime_error(api.error().to_string());
    return *api;
  }
  // Needs a running node: after shutdown crypto() holds an error, and there would be no value to
  // dereference.
  KeyPair keypair(const BriselAPI& api) { return (*api.crypto())->brs0()->generate_keypair(); }
  // Moves the node's own clock on and runs one maintainer pass with the new time, so the
  // attachment state can change without real waiting.
  void step(TestNode& n, const BriselAPI& api) {
    n.clock->advance(1'000'000);
    auto manager = (*api.core_context()).lookup<AttachmentManager>();
    run(manager->attachment_maintainer(n.clock->now.load()));
  }

  LogCapture logs;
  Runtime runtime{1};
  TestNode node;
};

TEST_F(ApiTest, RecordLifecycleOverTheTestDoubleAndShutdown) {
  BriselAPI api = start(node, "h9-api");
  EXPECT_EQ(api.log_key(), "h9-api");
  EXPECT_TRUE(logs.contains("brisel_api", "BriselAPI::new()"));

  auto rc = api.routing_context();
  ASSERT_TRUE(rc);
  const auto& spec = std::get<SafetySpec>(rc->safety_selection());
  EXPECT_FALSE(spec.preferred_route.has_value());
  // Compared with the running configuration, not a fixed number, so a changed default does not
  // break the test.
  EXPECT_EQ(spec.hop_count, (*api.config())->network.rpc.default_route_hop_count);
  EXPECT_EQ(spec.stability, Stability::Reliable);
  EXPECT_EQ(spec.sequencing, Sequencing::PreferOrdered);

  const KeyPair owner = keypair(api);
  const DHTSchema schema = DHTSchemaDFLT{2};
  auto created = run(rc->create_dht_record(CRYPTO_KIND_BRS0, schema, owner));
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_TRUE(created->key.encryption_key.has_value());
  // The created record's key is the derivation's, with the drawn encryption key.
  auto derived = run(api.get_dht_record_key(schema, keypair_public_key(owner),
                                            SharedSecret{CRYPTO_KIND_BRS0, *created->key.encryption_key}));
  ASSERT_TRUE(derived) << derived.error().to_string();
  EXPECT_EQ(*derived, created->key);
  // Without an encryption key only that part differs.
  auto plain = run(api.get_dht_record_key(schema, keypair_public_key(owner), std::nullopt));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->opaque, derived->opaque);
  EXPECT_FALSE(plain->encryption_key.has_value());

  const RecordKey key = created->key;
  logs.clear();
  auto first = run(rc->set_dht_value(key, 0, Bytes{'h', 'i'}, std::nullopt));
  ASSERT_TRUE(first) << first.error().to_string();
  // Success with an empty optional is the normal answer to a write; the trace below shows the same
  // result as Ok(None).
  EXPECT_FALSE(first->has_value());
  ASSERT_TRUE(run(rc->set_dht_value(key, 0, Bytes{'h', 'o'}, std::nullopt)));
  auto got = run(rc->get_dht_value(key, 0, false));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->data, (Bytes{'h', 'o'}));
  // Two writes went to this subkey, so the first had number 0 and the second has 1.
  EXPECT_EQ((*got)->seq, std::optional<std::uint32_t>(1));  // sequence numbers increase
  EXPECT_EQ((*got)->writer, keypair_public_key(owner));
  // Subkey 1 is inside the schema's two subkeys but was never written, so the read succeeds with
  // no value where an error might be expected.
  auto empty = run(rc->get_dht_value(key, 1, false));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());

  // The trace: entry lines with the data's length only, exit lines with the result.
  const auto lines = logs.messages("brisel_api");
  ASSERT_FALSE(lines.empty());
  // The start time, duration and pointer differ from run to run, so only the fixed pieces of each
  // line are matched. Writing "hi" has to show up as len=2, without the data.
  EXPECT_TRUE(starts_with(lines[0], "RoutingContext::set_dht_value[start="));
  EXPECT_NE(lines[0].find("subkey: 0, data: len=2, options: None)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("self: RoutingContext { ptr: \"0x"), std::string::npos) << lines[0];
  EXPECT_TRUE(starts_with(lines[1], "RoutingContext::set_dht_value[start=")) << lines[1];
  EXPECT_NE(lines[1].find(" dur="), std::string::npos);
  EXPECT_NE(lines[1].find("](ret: Ok(None))"), std::string::npos) << lines[1];
  // Other components log under their own targets; only API lines are checked for the node's log
  // key.
  for (const auto& e : logs.events()) {
    if (e.target == "brisel_api") {
      EXPECT_EQ(e.log_key, "h9-api");
    }
  }

  ASSERT_TRUE(run(rc->close_dht_record(key)));
  // A closed record is not open: the storage manager refuses after the entry line.
  logs.clear();
  auto closed = run(rc->get_dht_value(key, 0, false));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), BriselAPIError::invalid_argument("record not open", "record_key",
                                                             typed_key_display(key.opaque_record_key())));
  // events() covers all targets, so the count of three also shows that no other component logged
  // during the call: an entry line, an exit line with the error, and the error line.
  const auto refused = logs.events();
  ASSERT_EQ(refused.size(), 3u);
  // The record's encryption key reaches neither the error value nor any log line.
  const std::string secret_text = encode_base64url(key.encryption_key->view());
  EXPECT_EQ(closed.error().to_string().find(secret_text), std::string::npos) << closed.error().to_string();
  for (const auto& e : refused) EXPECT_EQ(e.message.find(secret_text), std::string::npos) << e.message;
  EXPECT_TRUE(starts_with(refused[0].message, "RoutingContext::get_dht_value[start="));
  EXPECT_NE(refused[1].message.find("(ret: Err(InvalidArgument"), std::string::npos) << refused[1].message;
  EXPECT_EQ(refused[2].level, LogLevel::Error);
  EXPECT_EQ(refused[2].message, "error = " + closed.error().to_string());

  // Shutdown: log lines, component order, last update.
  node.script->take_journal();
  // The journal was emptied just before and the log is emptied here, so the exact lists below hold
  // only what the shutdown itself adds.
  logs.clear();
  // Made before the shutdown, which goes through the other handle; its answers later show that
  // copies share one node state.
  BriselAPI copy = api;
  run(api.shutdown());
  const auto corectx = logs.messages("corectx");
  EXPECT_EQ(corectx, (std::vector<std::string>{"Brisel API shutting down", "Brisel API shutdown complete"}));
  // No component terminates until all of them have done pre_terminate. Both rounds go in the same
  // order, from the RPC processor down to the protected store.
  EXPECT_EQ(node.script->take_journal(),
            (std::vector<std::string>{"pre_terminate RPCProcessor", "pre_terminate NetworkManager",
                                      "pre_terminate RoutingTable", "pre_terminate TableStore",
                                      "pre_terminate ProtectedStore", "terminate RPCProcessor",
                                      "terminate NetworkManager", "terminate RoutingTable", "terminate TableStore",
                                      "terminate ProtectedStore"}));
  const auto updates = node.updates->all();
  ASSERT_FALSE(updates.empty());
  // The kind 8 update has to be the very last one, and it may come only once.
  EXPECT_EQ(updates.back().kind(), 8u);
  EXPECT_EQ(node.updates->count_of_kind(8), 1u);
  const auto brisel_api_lines = logs.messages("brisel_api");
  ASSERT_EQ(brisel_api_lines.size(), 2u);
  EXPECT_EQ(brisel_api_lines[0].rfind("BriselAPI::shutdown[start=", 0), 0u);
  EXPECT_NE(brisel_api_lines[1].find("](ret: ())"), std::string::npos);

  // Every copy now answers NotInitialized.
  const auto not_initialized = BriselAPIError::not_initialized();
  EXPECT_EQ(copy.core_context().error(), not_initialized);
  EXPECT_EQ(copy.config().error(), not_initialized);
  EXPECT_EQ(copy.crypto().error(), not_initialized);
  // log_key() returns a plain string with no room for an error, so a stopped node answers with an
  // empty one.
  EXPECT_EQ(copy.log_key(), "");
  logs.clear();
  EXPECT_EQ(copy.routing_context().error(), not_initialized);
  {
    const auto refused_lines = logs.events();
    // routing_context() logs a single entry line without a start time and no exit line, so a
    // refusal leaves two lines, against three for the asynchronous calls.
    ASSERT_EQ(refused_lines.size(), 2u);
    EXPECT_EQ(refused_lines[0].message, "BriselAPI::routing_context()");
    EXPECT_EQ(refused_lines[1].level, LogLevel::Error);
    EXPECT_EQ(refused_lines[1].message, "error = Not initialized");
  }
  EXPECT_EQ(run(copy.attach()).error(), not_initialized);
  EXPECT_EQ(run(copy.detach()).error(), not_initialized);
  EXPECT_EQ(run(copy.get_state()).error(), not_initialized);
  EXPECT_EQ(run(copy.get_dht_record_key(schema, keypair_public_key(owner), std::nullopt)).error(), not_initialized);
  EXPECT_EQ(copy.generate_member_id(keypair_public_key(owner)).error(), not_initialized);
  // The routing context was made while the node ran and does not keep it usable: it gives the same
  // answer as the API handles.
  EXPECT_EQ(run(rc->get_dht_value(key, 0, false)).error(), not_initialized);
  EXPECT_EQ(run(rc->open_dht_record(key, std::nullopt)).error(), not_initialized);
  // The schema is checked before the API state.
  EXPECT_EQ(run(copy.get_dht_record_key(DHTSchemaDFLT{0}, keypair_public_key(owner), std::nullopt)).error().context(),
            "must have at least one subkey");

  // A second shutdown only writes its own two lines.
  logs.clear();
  // Shutting down again is harmless: the call is traced, but the core logs nothing and no further
  // kind 8 update is sent.
  run(copy.shutdown());
  EXPECT_TRUE(logs.messages("corectx").empty());
  EXPECT_EQ(logs.messages("brisel_api").size(), 2u);
  EXPECT_EQ(node.updates->count_of_kind(8), 1u);

  // The identity is free again.
  TestNode again;
  // Same program name and empty namespace as the first node. start() throws on any error, so a
  // name still held would end the test here.
  BriselAPI second = start(again, "h9-api");
  EXPECT_EQ(second.log_key(), "h9-api");
  run(second.shutdown());
}

// The test never calls detach(); shutdown has to do it, and the updates have to show it.
TEST_F(ApiTest, ShutdownOfAnAttachedNodeDetachesFirst) {
  BriselAPI api = start(node, "h9-attached");
  ASSERT_TRUE(run(api.attach()));
  // The second attach comes before any maintainer pass of the test and is still refused, so the
  // check does not wait for the state to move.
  auto again = run(api.attach());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), BriselAPIError::generic("Already attached"));
  step(node, api);
  EXPECT_EQ(run(api.get_state())->attachment.state, AttachmentState::Attaching);
  logs.clear();
  run(api.shutdown());
  EXPECT_TRUE(logs.contains("attach", "terminating attachment maintainer task"));
  // The list is exact. One step brought the node to Attaching and no further, so shutdown adds
  // Detaching and Detached, and the kind 8 update checked below follows them.
  EXPECT_EQ(node.updates->attachment_states(),
            (std::vector<AttachmentState>{AttachmentState::Attaching, AttachmentState::Detaching,
                                          AttachmentState::Detached}));
  EXPECT_EQ(node.updates->all().back().kind(), 8u);
}

// A node that was never attached refuses detach() with an ordinary error, traced like any failed
// call: entry line, exit line with the error, error line.
TEST_F(ApiTest, AttachDetachErrors) {
  BriselAPI api = start(node, "h9-wishes");
  logs.clear();
  auto detached = run(api.detach());
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error(), BriselAPIError::generic("Already detached"));
  const auto lines = logs.events();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message.rfind("BriselAPI::detach[start=", 0), 0u);
  EXPECT_NE(lines[1].message.find("(ret: Err(Generic"), std::string::npos) << lines[1].message;
  EXPECT_EQ(lines[2].level, LogLevel::Error);
  EXPECT_EQ(lines[2].message, "error = Generic: Already detached");
  run(api.shutdown());
}

// Each case spoils one property of an otherwise usable argument, so the error text shows which
// check refused it. Keys left at their default kind pass the kind check and reach the length
// checks.
TEST_F(ApiTest, KeyChecksComeBeforeTheStorageManager) {
  BriselAPI api = start(node, "h9-checks");
  auto rc = *api.routing_context();

  auto short_key = api.generate_member_id(key_of_length(31));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error(), BriselAPIError::generic("invalid public key length: 31 != 32"));
  auto member = api.generate_member_id(key_of_length(32));
  ASSERT_TRUE(member);
  // The member id is the public key's 32 bytes unchanged.
  EXPECT_EQ(member->value.bytes, Bytes(32, 7));

  logs.clear();
  ASSERT_TRUE(run(api.get_dht_record_key(DHTSchemaDFLT{1}, key_of_length(32), std::nullopt)));
  // at() throws if nothing was logged, where an index into an empty vector would be undefined
  // behaviour.
  const auto entry = logs.messages("brisel_api").at(0);
  EXPECT_TRUE(starts_with(entry, "BriselAPI::get_dht_record_key[start=")) << entry;
  // Three bytes of 7 encode as BwcH; 32 bytes make ten such groups and the tail Bwc, 43 characters
  // in all. The public key is written out in full.
  EXPECT_NE(entry.find("](self: BriselAPI { inner: Mutex { data: BriselAPIInner } }, schema: DFLT(DHTSchemaDFLT { "
                       "o_cnt: 1 }), owner_key: PublicKey(BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc), "
                       "encryption_key: None)"),
            std::string::npos)
      << entry;

  // The length stays at 32, so only the kind can be at fault.
  PublicKey other_kind = key_of_length(32);
  other_kind.kind = FourCC("XXX0");
  EXPECT_EQ(run(api.get_dht_record_key(DHTSchemaDFLT{1}, other_kind, std::nullopt)).error(),
            BriselAPIError::generic("unsupported crypto kind"));

  logs.clear();
  RecordKey wrong_kind;
  wrong_kind.kind = FourCC("XXX0");
  wrong_kind.opaque = BareOpaqueRecordKey(Bytes(32, 1));
  auto refused = run(rc.get_dht_value(wrong_kind, 0, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BriselAPIError::generic("unsupported record key kind"));
  // The exact list holds just the error line: a bad record key is refused before the entry line is
  // written, unlike the closed record in the lifecycle test, which leaves an entry and an exit
  // line too.
  EXPECT_EQ(logs.messages("brisel_api"), (std::vector<std::string>{"error = Generic: unsupported record key kind"}));

  RecordKey short_opaque;
  short_opaque.opaque = BareOpaqueRecordKey(Bytes(31, 1));
  EXPECT_EQ(run(rc.close_dht_record(short_opaque)).error(),
            BriselAPIError::generic("invalid record key length: 31 != 32"));
  RecordKey bad_secret;
  bad_secret.opaque = BareOpaqueRecordKey(Bytes(32, 1));
  // Kind and opaque part are fine here, so the check gets as far as the optional encryption key; a
  // key without one skips this length rule.
  bad_secret.encryption_key = BareSharedSecret(Bytes(16, 1));
  EXPECT_EQ(run(rc.get_dht_value(bad_secret, 0, false)).error(),
            BriselAPIError::generic("invalid encryption key length: 16 != 32"));

  // A real key pair with only its kind changed. The record does not exist either, yet the error is
  // about the kind, so the writer is checked before the record is looked up.
  KeyPair foreign = keypair(api);
  foreign.kind = FourCC("XXX0");
  RecordKey unknown;
  unknown.opaque = BareOpaqueRecordKey(Bytes(32, 9));
  EXPECT_EQ(run(rc.open_dht_record(unknown, foreign)).error(), BriselAPIError::generic("unsupported crypto kind"));
  // The same record key without a writer passes the checks and gets as far as the lookup, which
  // finds nothing.
  auto missing = run(rc.open_dht_record(unknown, std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), BriselAPIError::Kind::KeyNotFound);
  // The level follows the error's kind: KeyNotFound is logged as a warning, while the generic
  // errors above are logged as errors.
  EXPECT_EQ(logs.events().back().level, LogLevel::Warn);
  EXPECT_EQ(run(rc.create_dht_record(FourCC("XXX0"), DHTSchemaDFLT{1}, std::nullopt)).error(),
            BriselAPIError::generic("invalid crypto kind"));
  run(api.shutdown());
}

// One node writes as the record's owner, the other as a schema member, and each reads what the
// other wrote.
TEST_F(ApiTest, TwoNodesExchangeValuesThroughOneDht) {
  TestNode bob_node;
  // Set before either node starts, so both work on one store and see each other's values.
  bob_node.dht = node.dht;
  // The program name is the same for both; the different namespaces let the two run side by side.
  BriselAPI alice = start(node, "h9-pair", "alice");
  BriselAPI bob = start(bob_node, "h9-pair", "bob");
  auto alice_rc = *alice.routing_context();
  auto bob_rc = *bob.routing_context();

  const KeyPair alice_owner = keypair(alice);
  const KeyPair bob_writer = keypair(bob);
  auto bob_member = bob.generate_member_id(keypair_public_key(bob_writer));
  ASSERT_TRUE(bob_member);
  // One owner subkey followed by one member subkey: subkey 0 belongs to Alice and subkey 1 to Bob.
  const DHTSchema schema = DHTSchemaSMPL{1, {DHTSchemaSMPLMember{bob_member->value, 1}}};
  auto created = run(alice_rc.create_dht_record(CRYPTO_KIND_BRS0, schema, alice_owner));
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_TRUE(run(alice_rc.set_dht_value(created->key, 0, Bytes{1, 2, 3}, std::nullopt)));

  // Bob derives the same key on his node and opens the record as its member.
  const SharedSecret encryption{CRYPTO_KIND_BRS0, *created->key.encryption_key};
  // Bob needs the schema, the owner's public key and the encryption key to arrive at an equal
  // record key; the owner's secret is not among them.
  auto bob_key = run(bob.get_dht_record_key(schema, keypair_public_key(alice_owner), encryption));
  ASSERT_TRUE(bob_key);
  EXPECT_EQ(*bob_key, created->key);
  auto opened = run(bob_rc.open_dht_record(*bob_key, bob_writer));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->owner, keypair_public_key(alice_owner));
  // Opening with a member's key pair tells Bob who the owner is but not the owner's secret.
  EXPECT_FALSE(opened->owner_secret.has_value());
  auto read = run(bob_rc.get_dht_value(*bob_key, 0, true));
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->data, (Bytes{1, 2, 3}));
  // Bob may write his member subkey, not the owner's.
  EXPECT_EQ(run(bob_rc.set_dht_value(*bob_key, 0, Bytes{9}, std::nullopt)).error(),
            BriselAPIError::generic("value is not writable"));
  ASSERT_TRUE(run(bob_rc.set_dht_value(*bob_key, 1, Bytes{4, 5}, std::nullopt)));
  auto reply = run(alice_rc.get_dht_value(created->key, 1, true));
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_EQ((*reply)->data, (Bytes{4, 5}));
  // The value names the member who wrote it, not the record's owner.
  EXPECT_EQ((*reply)->writer, keypair_public_key(bob_writer));
  // A second create under the same key is refused.
  EXPECT_EQ(run(alice_rc.create_dht_record_with_encryption_key(CRYPTO_KIND_BRS0, schema, alice_owner, encryption))
                .error(),
            BriselAPIError::internal("record already exists"));

  run(bob.shutdown());
  run(alice.shutdown());
}

// Checks the key derivation against an independent BLAKE3 program: the same input bytes go to the
// b3sum tool and through the API, and both results have to agree.
TEST_F(ApiTest, RecordKeyMatchesTheB3sumTool) {
  // std::system gives 0 only when the command ran and succeeded, so a machine without the tool
  // skips the test.
  if (std::system("b3sum --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
  BriselAPI api = start(node, "h9-b3sum");
  const PublicKey owner = keypair_public_key(keypair(api));
  // Two schemas of the same form differ only in their subkey count, and the third adds a member,
  // so the hash sees different contents and forms.
  const std::vector<DHTSchema> schemas = {
      DHTSchemaDFLT{1}, DHTSchemaDFLT{1024},
      DHTSchemaSMPL{2, {DHTSchemaSMPLMember{BareMemberId(Bytes(32, 0xab)), 3}}}};
  // The process id keeps test processes running at the same time from writing to one another's
  // file.
  const std::string file = fmt::format("/tmp/brisel-h9-b3sum-{}.bin", static_cast<long>(::getpid()));
  std::set<RecordKey> seen;
  for (const auto& schema : schemas) {
    const Bytes input = record_key_hash_input(schema, owner);
    // "BRS0", the owner key, then the schema bytes.
    ASSERT_EQ(input.size(), 4 + 32 + encode_dht_schema(schema).size());
    EXPECT_EQ(Bytes(input.begin(), input.begin() + 4), (Bytes{'B', 'R', 'S', '0'}));
    {
      // The inner block closes the stream and so flushes it; otherwise b3sum could read a file
      // that is still incomplete.
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    }
    std::string hex;
    {
      // Without names the tool prints only the hash, so trimming the line end leaves plain hex to
      // compare.
      FILE* pipe = ::popen(("b3sum --no-names " + file).c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      char buf[128] = {};
      while (std::fgets(buf, sizeof buf, pipe)) hex += buf;
      ::pclose(pipe);
    }
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
    // No encryption key is passed, so the opaque part, which is what the hash yields, is the only
    // part in play.
    auto key = run(api.get_dht_record_key(schema, owner, std::nullopt));
    ASSERT_TRUE(key) << key.error().to_string();
    std::string ours;
    for (auto b : key->opaque.bytes) ours += fmt::format("{:02x}", b);
    EXPECT_EQ(ours, hex);
    seen.insert(*key);
  }
  std::remove(file.c_str());
  // The set drops duplicates, so three entries mean that each schema gave the same owner a
  // different key.
  EXPECT_EQ(seen.size(), schemas.size());
  run(api.shutdown());
}

// No shutdown call is made: the only handle goes out of scope at the inner brace, and that alone
// has to stop the node. The work then runs on the fixture's runtime, which outlives the handle, so
// the test has to wait for it.
TEST_F(ApiTest, DroppingEveryHandleShutsTheNodeDownInTheBackground) {
  {
    BriselAPI api = start(node, "h9-dropped");
    EXPECT_TRUE(node_is_running({"h9-dropped", ""}));
  }
  // The shutdown's log lines wake the wait; its last step (the node leaving the running set)
  // logs nothing and is seen at the next recheck.
  EXPECT_TRUE(testing::test_notifier().wait_until([] { return !node_is_running({"h9-dropped", ""}); },
                                                  std::chrono::seconds(10)));
  // Read only after the wait, and the count has to match an explicit shutdown: exactly one kind 8
  // update.
  EXPECT_EQ(node.updates->count_of_kind(8), 1u);
}

}  // namespace
}  // namespace brisel
