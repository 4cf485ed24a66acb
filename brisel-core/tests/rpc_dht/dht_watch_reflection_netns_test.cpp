// A forger of UDP sources against whole nodes (namespaces; as root, skipped elsewhere): a hostile
// process places watches on a record a DHT node holds, each a signed WatchValue question of a fresh
// key sent from a victim's address. The record's honest writer then writes it anew, 30,000 bytes
// each time. The victim, a namespace of its own, counts what the node sends it; two honest
// watchers are told of every write meanwhile: one the node has heard answer at its address, and
// one the node never asked anything. And a watcher whose id the forger holds has its watch's
// notifications go back over the flow the watch came in on, not where datagrams in its name moved
// its newest flow to.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-core/src/events/brisel_update.hpp"
#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/route_spec_store/allocated_route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/operation.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/signed_operation.hpp"
#include "brisel-core/src/rpc_processor/coders/private_safety_route.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/testing/cluster_netns_test.hpp"
#include "brisel-core/testing/direct_contact_methods.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/peer_info_verifier_stand_in.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"
#include "brisel-core/testing/victim_byte_counter.hpp"
#include "brisel-core/testing/wired_node.hpp"
#include "brisel-core/tests/network_manager/nm_test_support.hpp"
#include "brisel-tools/src/assembly_buffer.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {
namespace {

class DhtWatchReflectionNetns : public testing::ClusterNetnsTest {
 protected:
  static constexpr std::size_t kTarget = 0;
  static constexpr std::size_t kWriter = 1;
  // Answered the target's question at its address before it watches.
  static constexpr std::size_t kWatcher = 2;
  // Has asked the target, never been asked by it.
  static constexpr std::size_t kNewWatcher = 3;
  static constexpr std::size_t kHostile = 4;
  static constexpr std::size_t kVictim = 5;
  // An inert statement's body (a change of a watch nobody holds): what datagrams in a watcher's
  // name carry, answered by nothing.
  static std::optional<Bytes> inert_statement_body() {
    const OpaqueRecordKey elsewhere{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 0x5a))};
    auto statement = encode_operation_to_bytes(rpc_operation_new_statement(
        RPCStatement{RPCStatementDetail{*RPCOperationValueChanged::create(elsewhere, subkey_range_set_single(0), 1, 77, std::nullopt)}},
        SenderPeerInfo{}));
    if (!statement) return std::nullopt;
    auto body = signed_operation_to_bytes(SignedOperation{std::move(*statement), std::nullopt});
    if (!body) return std::nullopt;
    return Bytes(std::move(*body));
  }
  // A fresh id's node info: its key, envelopes, every address type.
  static NodeInfo fresh_node_info(const nmtest::Peer& id, ProtocolTypeSet outbound) {
    NodeInfo info;
    info.timestamp = get_raw_timestamp();
    info.envelope_support = {kEnvelopeMagicEnv0};
    info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, id.keys.value.key}};
    info.outbound_protocols = outbound;
    info.address_types = AddressTypeSet::all();
    return info;
  }
  // An inbound relay of `info` at a UDP address.
  static void relay_at(NodeInfo& info, const NodeId& relay, const SocketAddress& at) {
    RelayInfo via;
    via.timestamp = info.timestamp;
    via.node_ids = NodeIdGroup{{relay}};
    via.outbound_protocols = ProtocolTypeSet::all();
    via.address_types = AddressTypeSet::all();
    via.dial_info_detail_list = {{DialInfoClass::Direct, DialInfoUDP{SocketAddress{at}}}};
    via.relay_kind = RelayKind::Inbound;
    info.relay_info_list = {via};
  }
  // A question signed by `id` with its peer info, sealed for the target and framed for a stream
  // (two length bytes first), appended to `stream_file`.
  void add_streamed_question(Bytes& stream_file, const nmtest::Peer& id, const NodeInfo& info, RPCQuestionDetail detail) {
    auto crypto = net.nodes[kTarget]->registry->lookup<Crypto>();
    auto system = crypto->get(CRYPTO_KIND_BRS0);
    const NodeId target_id = net.ids[kTarget];
    const PublicKey target_key{target_id.kind, BarePublicKey(target_id.value.bytes)};
    auto peer_info = std::make_shared<const PeerInfo>(testing::make_signed_peer_info(info, id.keys));
    auto question = encode_operation_to_bytes(
        rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, std::move(detail)}, SenderPeerInfo{peer_info, 0}));
    ASSERT_TRUE(question.has_value());
    auto signature = system->sign(keypair_public_key(id.keys), id.secret(), signed_operation_signed_bytes(target_key, *question));
    ASSERT_TRUE(signature.has_value());
    auto body = signed_operation_to_bytes(SignedOperation{*question, std::make_pair(keypair_public_key(id.keys), *signature)});
    ASSERT_TRUE(body.has_value());
    const Bytes sealed = net.nodes[kTarget]->runtime->block_on(id.seal(target_id, *body, get_unique_timestamp()));
    stream_file.push_back(static_cast<std::uint8_t>(sealed.size() >> 8));
    stream_file.push_back(static_cast<std::uint8_t>(sealed.size()));
    stream_file.insert(stream_file.end(), sealed.begin(), sealed.end());
  }
  // A watch of `opaque`'s subkey 0, so.
  void add_streamed_watch(Bytes& stream_file, const nmtest::Peer& id, const NodeInfo& info, const OpaqueRecordKey& opaque) {
    add_streamed_question(stream_file, id, info,
                          RPCQuestionDetail{*RPCOperationWatchValueQ::create(opaque, subkey_range_set_single(0), 0, 10, std::nullopt)});
  }
  // Node j's peer info with its TCP dial infos alone, signed by it: who knows it so reaches it by
  // TCP alone.
  PeerInfoPtr tcp_only_info(std::size_t j) {
    NodeInfo info = net.public_info(j)->node_info;
    std::erase_if(info.dial_info_detail_list,
                  [](const DialInfoDetail& d) { return dial_info_protocol_type(d.dial_info) != ProtocolType::TCP; });
    info.outbound_protocols = ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(ProtocolType::TCP));
    info.timestamp = get_raw_timestamp();
    return std::make_shared<const PeerInfo>(testing::make_signed_peer_info(info, net.nodes[j]->key_pair()));
  }
  // The changes of `key` node i's application was told of.
  std::vector<BriselValueChange> changes(std::size_t i, const OpaqueRecordKey& key) {
    std::vector<BriselValueChange> out;
    std::lock_guard lock(net.nodes[i]->updates->mutex);
    for (const auto& u : net.nodes[i]->updates->updates) {
      const auto* c = std::get_if<BriselValueChange>(&u.detail);
      if (c && c->key.opaque_record_key() == key && !c->subkeys.empty()) out.push_back(*c);
    }
    return out;
  }
  // Node w opens `key`, reads subkey 0 (`expect`, where given), then wants a watch of it.
  void read_and_watch(std::size_t w, const RecordKey& key, const Bytes* expect) {
    auto opened = run(w, storage(w)->open_record(key, std::nullopt, Sequencing::PreferUnordered));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    auto read = run(w, storage(w)->get_value(key, 0, true));
    ASSERT_TRUE(read.has_value() && read->has_value()) << (read ? "no value" : read.error().to_string());
    if (expect) {
      ASSERT_EQ((*read)->data, *expect);
    }
    OutboundWatchParameters params;
    params.count = 10;
    params.subkeys = subkey_range_set_single(0);
    params.safety_selection = Sequencing::PreferUnordered;
    storage(w)->set_desired_watch(key, params);
  }
  // The node node w's watch of `key` stands at, once placed there alone and inspected.
  // The target computes its contact methods as a node on the public internet does (as production
  // does, so a fresh id's dial info is where its sends go).
  void target_as_public_internet() {
    net.customize_node = [](std::size_t i, NodeComponentOptions& options) {
      if (i != kTarget) return;
      auto methods = std::dynamic_pointer_cast<testing::DirectContactMethods>(options.network_manager.contact_methods);
      if (methods) methods->compute_as_public_internet();
    };
  }
  // The roads' start: six nodes (the hostile process and the victim stopped, `honest` knowing the
  // target both ways), the target as on the public internet, a 30,000-byte record of the writer's
  // kept at the target and the honest watcher's watch of it placed there.
  void start_with_a_watched_record(std::size_t honest, RecordKey& key) {
    target_as_public_internet();
    ASSERT_EQ(start_dht(kTarget, {.nodes = 6,
                                  .stopped = {kHostile, kVictim},
                                  .known_both_ways = {kWriter, kWatcher, honest},
                                  .knowing_it = {},
                                  .ready = {kTarget, kWriter, kWatcher}}),
              "");
    std::optional<DHTRecordDescriptor> record;
    ASSERT_EQ(write_record(kWriter, random_bytes(30'000), &record), "");
    key = record->key;
    ASSERT_TRUE(wait_kept(kTarget, key.opaque_record_key())) << "the target keeps no copy";
    ASSERT_NO_FATAL_FAILURE(read_and_watch(kWatcher, key, nullptr));
    ASSERT_TRUE(net.wait_until([&] { return watched_at(kWatcher, key) == net.ids[kTarget]; }, std::chrono::seconds(40), {},
                               false))
        << "the honest watch was not placed at the target";
  }
  std::optional<NodeId> watched_at(std::size_t w, const RecordKey& key) {
    return storage(w)->with_outbound_watches([&](OutboundWatchManager& m) -> std::optional<NodeId> {
      auto* watch = outbound_watches_get(m, key.opaque_record_key());
      if (!watch || !watch->state || watch->state->nodes.size() != 1 || m.needs_change_inspection.contains(key)) {
        return std::nullopt;
      }
      return watch->state->nodes[0].node_id;
    });
  }
  // Sends `file` from node `forger`'s namespace to the target in node `victim`'s name, then waits
  // (30 s at most) until the target has taken all `count` datagrams, as `taken` counts them.
  void forge_all_taken(std::size_t forger, std::size_t victim, const Bytes& file, const std::string& name, std::size_t count,
                       const std::function<std::size_t()>& taken, testing::ForgedSends* sent) {
    ASSERT_EQ(forge(forger, victim, kTarget, file, name, sent), "");
    ASSERT_EQ(sent->datagrams, count);
    ASSERT_TRUE(nmtest::eventually([&] { return taken() >= count; }, std::chrono::seconds(30)))
        << taken() << " of " << count << " forged datagrams taken";
  }
  // `writes` writes of 30,000 new bytes by the writer, each heard by every one of `watchers` before
  // the next; then one more round trip through the target after the last notifications it sent.
  void write_and_hear(const RecordKey& key, std::initializer_list<std::size_t> watchers, std::size_t writes) {
    for (std::size_t i = 0; i < writes; ++i) {
      SCOPED_TRACE(i);
      const Bytes data = random_bytes(30'000);
      auto wrote = run(kWriter, storage(kWriter)->set_value(key, 0, data, std::nullopt));
      ASSERT_TRUE(wrote.has_value()) << wrote.error().to_string();
      for (std::size_t w : watchers) {
        const bool told = net.nodes[w]->updates->wait_for(
            [&](const BriselUpdate& u) {
              const auto* c = std::get_if<BriselValueChange>(&u.detail);
              return c && c->key.opaque_record_key() == key.opaque_record_key() && c->value && c->value->data == data;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(told) << "watcher " << w << " was not told of write " << i;
      }
    }
    auto last = run(kWriter, storage(kWriter)->get_value(key, 0, true));
    ASSERT_TRUE(last.has_value()) << last.error().to_string();
  }
};

// Before the mend each forged watch was placed (its answer, not the watch, held to the bound), and
// every later write went to each forged watcher's latest flow, the victim, value included, after a
// network-wide search for a node that never answered: about 2.9 MB at the victim after three
// writes for 14 KB forged, and 30,000 bytes more a forged watch with each write. Now a watch over
// UDP is placed only for an asker that has answered the node there; the victim gets no more than
// three times the bytes forged in its name, and both honest watchers hear of every write.
TEST_F(DhtWatchReflectionNetns, ForgedWatchesDrawNoNotificationsToTheVictimAndHonestWatchersHearEveryWrite) {
  if (!testing::victim_counting_ready()) GTEST_SKIP() << "needs root, ip namespaces, nft and /usr/bin/python3";
  ASSERT_EQ(start_dht(kTarget, {.nodes = 6,
                                .stopped = {kHostile, kVictim},
                                .known_both_ways = {kWriter, kWatcher},
                                .knowing_it = {kNewWatcher},
                                .ready = {kTarget, kWriter, kWatcher, kNewWatcher}}),
            "");

  // The writer's record: one subkey, which the target keeps.
  const Bytes first = random_bytes(30'000);
  std::optional<DHTRecordDescriptor> record;
  ASSERT_EQ(write_record(kWriter, first, &record), "");
  const RecordKey key = record->key;
  const OpaqueRecordKey opaque = key.opaque_record_key();
  ASSERT_TRUE(wait_kept(kTarget, opaque)) << "the target keeps no copy";

  // The honest watchers read the value (so only later writes are news to them), then watch it;
  // each one's own watch check places the watch at the target.
  for (std::size_t w : {kWatcher, kNewWatcher}) {
    SCOPED_TRACE(w);
    ASSERT_NO_FATAL_FAILURE(read_and_watch(w, key, &first));
  }
  ASSERT_TRUE(net.wait_until(
      [&] { return watched_at(kWatcher, key) == net.ids[kTarget] && watched_at(kNewWatcher, key) == net.ids[kTarget]; },
      std::chrono::seconds(40), {}, false))
      << "the honest watches were not placed at the target";

  // Where each honest watch came in (the one the target never asked is over a stream unless the
  // target's table has asked it since).
  {
    auto store = storage(kTarget)->remote_record_store();
    ASSERT_TRUE(store.has_value());
    const std::string flows = store->with_inner([&](auto&, InboundWatches& w, auto&) {
      std::string out;
      if (const auto* list = w.record_watches_get(opaque)) {
        for (const auto& watch : *list) out += " " + (watch.params.flow ? flow_to_string(*watch.params.flow) : "none");
      }
      return out;
    });
    std::printf("the honest watches came in over:%s\n", flows.c_str());
  }
  // The forger's watches: signed questions of fresh keys, each for the whole record, as long and
  // for as many changes as the target grants.
  constexpr std::size_t kForged = 32;
  auto crypto = net.nodes[kTarget]->registry->lookup<Crypto>();
  auto system = crypto->get(CRYPTO_KIND_BRS0);
  const NodeId target_id = net.ids[kTarget];
  const PublicKey target_key{target_id.kind, BarePublicKey(target_id.value.bytes)};
  auto question = encode_operation_to_bytes(rpc_operation_new_question(
      RPCQuestion{RespondTo{RespondToSender{}},
                  RPCQuestionDetail{*RPCOperationWatchValueQ::create(opaque, subkey_range_set_single(0), 0, 1000, std::nullopt)}},
      SenderPeerInfo{}));
  ASSERT_TRUE(question.has_value());
  Bytes file;
  std::set<std::string> forged_ids;
  for (std::size_t k = 0; k < kForged; ++k) {
    const nmtest::Peer from(crypto);
    forged_ids.insert(typed_key_display(from.id()));
    const Bytes signed_bytes = signed_operation_signed_bytes(target_key, *question);
    auto signature = system->sign(keypair_public_key(from.keys), from.secret(), signed_bytes);
    ASSERT_TRUE(signature.has_value());
    auto body = signed_operation_to_bytes(SignedOperation{*question, std::make_pair(keypair_public_key(from.keys), *signature)});
    ASSERT_TRUE(body.has_value());
    const Bytes sealed = net.nodes[kTarget]->runtime->block_on(from.seal(target_id, *body, get_unique_timestamp()));
    ASSERT_LE(sealed.size(), kFragmentMaxChunkLen);
    testing::add_forged_datagram(file, sealed, static_cast<std::uint16_t>(k + 1));
  }
  ASSERT_EQ(count_at_victim(kVictim, kTarget), "");

  testing::LogCapture logs;
  const std::string target_log_key(net.nodes[kTarget]->registry->log_key());
  // The target's answers to the forged questions (built, whether or not they left).
  auto forged_answered = [&] {
    std::size_t n = 0;
    for (const auto& e : logs.events()) {
      if (e.log_key != target_log_key || !e.message.starts_with("IN ===> WatchValueA(")) continue;
      const auto at = e.message.rfind("==> ");
      n += at != std::string::npos && forged_ids.contains(e.message.substr(at + 4));
    }
    return n;
  };
  testing::ForgedSends sent;
  ASSERT_NO_FATAL_FAILURE(forge_all_taken(kHostile, kVictim, file, "zzz0-watch", kForged, forged_answered, &sent));

  // Three honest writes, each heard by both honest watchers before the next.
  constexpr std::size_t kWrites = 3;
  ASSERT_NO_FATAL_FAILURE(write_and_hear(key, {kWatcher, kNewWatcher}, kWrites));

  const long reflected = victim_bytes(kVictim);
  const long allowed = testing::reflection_allowed(sent.bytes, sent.datagrams);
  std::printf("forged: %zu watches, %zu bytes; after %zu writes the victim received %ld bytes from the target "
              "(at most %ld allowed); the watchers were told %zu and %zu times\n",
              sent.datagrams, sent.bytes, kWrites, reflected, allowed, changes(kWatcher, opaque).size(),
              changes(kNewWatcher, opaque).size());
  EXPECT_GE(reflected, 0);
  EXPECT_LE(reflected, allowed);
  EXPECT_EQ(changes(kWatcher, opaque).size(), kWrites);
  EXPECT_EQ(changes(kNewWatcher, opaque).size(), kWrites);
}

// A node reachable by TCP alone: the target knows it by its TCP dial info only, and it knows the
// target so. Its first exchanges with the target before its first answer over a connection the
// target made to it (the target's Status question) fit one first contact; it reads the 30,000-byte
// record and watches it over its own connection, and is told of every write, also once the
// target's connections are gone.
TEST_F(DhtWatchReflectionNetns, ANodeReachedByTcpAloneIsToldOfEveryWriteAlsoAfterItsStreamClosed) {
  if (!testing::victim_counting_ready()) GTEST_SKIP() << "needs root, ip namespaces, nft and /usr/bin/python3";
  constexpr std::size_t kTcpOnly = 2;
  ASSERT_EQ(start_dht(kTarget, {.nodes = 3, .stopped = {}, .known_both_ways = {kWriter}, .knowing_it = {},
                                .ready = {kTarget, kWriter, kTcpOnly}}),
            "");
  auto tcp_only = [&](std::size_t j) { return tcp_only_info(j); };
  testing::LogCapture logs;
  const std::string tcp_only_at = net.harness->ipv6(kTcpOnly).to_string();
  auto known_by_target = net.nodes[kTarget]->know(tcp_only(kTcpOnly));
  ASSERT_TRUE(known_by_target.has_value()) << known_by_target.error();
  auto known_target = net.nodes[kTcpOnly]->know(tcp_only(kTarget));
  ASSERT_TRUE(known_target.has_value()) << known_target.error();
  auto asked = net.nodes[kTarget]->ask_status(*known_by_target);
  ASSERT_TRUE(asked && asked->is_value()) << (asked ? asked->to_string() : asked.error().to_string());
  // What the target's gate charged to the node's host before that answer (no other node sends
  // there yet).
  std::size_t first_contact = 0;
  std::size_t charged_sends = 0;
  for (const auto& e : logs.events()) {
    if (!e.message.starts_with("stream send gate: ")) continue;
    if (e.message.find(tcp_only_at) == std::string::npos || e.message.find("first-contact bytes") == std::string::npos) continue;
    std::size_t bytes = 0;
    if (std::sscanf(e.message.c_str(), "stream send gate: %zu bytes", &bytes) == 1 && e.message.find("refused") == std::string::npos) {
      first_contact += bytes;
      ++charged_sends;
    }
  }
  auto again = net.nodes[kTcpOnly]->ask_status(*known_target);
  ASSERT_TRUE(again && again->is_value()) << (again ? again->to_string() : again.error().to_string());

  const Bytes first = random_bytes(30'000);
  std::optional<DHTRecordDescriptor> record;
  ASSERT_EQ(write_record(kWriter, first, &record), "");
  const RecordKey key = record->key;
  ASSERT_TRUE(wait_kept(kTarget, key.opaque_record_key())) << "the target keeps no copy";
  ASSERT_NO_FATAL_FAILURE(read_and_watch(kTcpOnly, key, &first));
  ASSERT_TRUE(net.wait_until([&] { return watched_at(kTcpOnly, key) == net.ids[kTarget]; }, std::chrono::seconds(40), {}, false))
      << "the watch was not placed at the target";
  ASSERT_NO_FATAL_FAILURE(write_and_hear(key, {kTcpOnly}, 2));
  // Its connections at the target end; the next writes reach it all the same: over the watch's
  // flow when its own new connection (from its dial info, the same flow) came first, else after
  // it answered a ping over a connection the target made.
  auto manager = net.nodes[kTarget]->registry->lookup<NetworkManager>();
  ASSERT_TRUE(manager);
  manager->connection_manager()->close_connections_not_on_addresses({});
  logs.clear();
  ASSERT_NO_FATAL_FAILURE(write_and_hear(key, {kTcpOnly}, 2));
  const auto events = logs.events();
  const auto pinged = std::count_if(events.begin(), events.end(), [](const testing::CapturedLog& e) {
    return e.message.find("closed, pinging") != std::string::npos;
  });
  std::printf("a node reached by TCP alone: the target's first exchanges with it before its first answer took %zu "
              "first-contact bytes in %zu sends (the budget: %u at once); it was told of %zu writes, pinged first "
              "%zu times after its stream closed\n",
              first_contact, charged_sends, kFirstContactUdpBytesBurstPerAddress, changes(kTcpOnly, key.opaque_record_key()).size(),
              static_cast<std::size_t>(pinged));
  EXPECT_GT(charged_sends, 0u);
  EXPECT_LE(first_contact, kFirstContactUdpBytesBurstPerAddress);
  EXPECT_EQ(changes(kTcpOnly, key.opaque_record_key()).size(), 4u);
}

// A watcher whose id the forger holds, heard at its own address: its watch is placed, then small
// datagrams in its name come from the victim's address, each moving the watcher's newest flow
// there. Before the mend a write went to that flow, the victim, value included (32 KB at the victim
// for 2.4 KB forged); now each goes over the flow the watch came in on, to the watcher, and the
// victim gets no more than three times what came in its name.
TEST_F(DhtWatchReflectionNetns, AWatchsNotificationsStayOnItsFlowWhenDatagramsInTheWatchersNameComeFromTheVictim) {
  if (!testing::victim_counting_ready()) GTEST_SKIP() << "needs root, ip namespaces, nft and /usr/bin/python3";
  constexpr std::size_t kSpoofedWatcher = 2;
  constexpr std::size_t kForger = 3;
  constexpr std::size_t kVictimHere = 4;
  ASSERT_EQ(start_dht(kTarget, {.nodes = 5,
                                .stopped = {kForger, kVictimHere},
                                .known_both_ways = {kWriter, kSpoofedWatcher},
                                .knowing_it = {},
                                .ready = {kTarget, kWriter, kSpoofedWatcher}}),
            "");
  std::optional<DHTRecordDescriptor> record;
  ASSERT_EQ(write_record(kWriter, random_bytes(30'000), &record), "");
  const RecordKey key = record->key;
  const OpaqueRecordKey opaque = key.opaque_record_key();
  ASSERT_NO_FATAL_FAILURE(read_and_watch(kSpoofedWatcher, key, nullptr));
  ASSERT_TRUE(net.wait_until([&] { return watched_at(kSpoofedWatcher, key).has_value(); }, std::chrono::seconds(40), {}, false))
      << "the watch was not placed at the target";

  // The datagrams in the watcher's name: envelopes sealed with its key, each an inert statement
  // (a change of a watch the watcher does not hold), from the victim's address.
  constexpr std::size_t kForged = 8;
  auto crypto = net.nodes[kTarget]->registry->lookup<Crypto>();
  const NodeId target_id = net.ids[kTarget];
  nmtest::Peer in_its_name(crypto);
  in_its_name.keys = net.nodes[kSpoofedWatcher]->key_pair();
  const auto body = inert_statement_body();
  ASSERT_TRUE(body.has_value());
  Bytes file;
  for (std::size_t k = 0; k < kForged; ++k) {
    const Bytes sealed = net.nodes[kTarget]->runtime->block_on(in_its_name.seal(target_id, *body, get_unique_timestamp()));
    testing::add_forged_datagram(file, sealed, static_cast<std::uint16_t>(k + 1));
  }
  ASSERT_EQ(count_at_victim(kVictimHere, kTarget), "");

  testing::LogCapture logs;
  auto heard = [&] { return logged(logs, kTarget, "IN <== ValueChanged(id=77 "); };
  testing::ForgedSends sent;
  ASSERT_NO_FATAL_FAILURE(forge_all_taken(kForger, kVictimHere, file, "zzz0-watch-flow", kForged, heard, &sent));

  constexpr std::size_t kWrites = 3;
  ASSERT_NO_FATAL_FAILURE(write_and_hear(key, {kSpoofedWatcher}, kWrites));

  const long reflected = victim_bytes(kVictimHere);
  const long allowed = testing::reflection_allowed(sent.bytes, sent.datagrams);
  std::printf("forged: %zu datagrams in the watcher's name, %zu bytes; after %zu writes the victim received %ld bytes "
              "from the target (at most %ld allowed); the watcher was told %zu times\n",
              sent.datagrams, sent.bytes, kWrites, reflected, allowed, changes(kSpoofedWatcher, opaque).size());
  EXPECT_GE(reflected, 0);
  EXPECT_LE(reflected, allowed);
  EXPECT_EQ(changes(kSpoofedWatcher, opaque).size(), kWrites);
}

// A watcher behind a relay: a fresh id whose peer info has no dial info of its own and names the
// hostile process's address as its relay, its watch placed over a stream that then closes. The
// target, computing its contact methods as a production node does, reaches it for each write by a
// reverse-connect Signal to that relay, and sends the notification over the flow the Signal's
// receipt comes back on. The hostile process reads the Signal (it holds the watcher's key) and
// returns its receipt in the watcher's name from the victim's address. Before the gate the whole
// notification, value included, went there: about 30 KB for one forged receipt of a few hundred
// bytes. Now the victim gets no more than three times the bytes that came in its name and its
// first-contact budget.
TEST_F(DhtWatchReflectionNetns, AForgedReceiptOfASignalledContactDrawsNoNotificationToTheVictim) {
  if (!testing::victim_counting_ready()) GTEST_SKIP() << "needs root, ip namespaces, nft and /usr/bin/python3";
  constexpr std::size_t kForger = 2;
  constexpr std::size_t kVictimHere = 3;
  target_as_public_internet();
  ASSERT_EQ(start_dht(kTarget, {.nodes = 4, .stopped = {kForger, kVictimHere}, .known_both_ways = {kWriter}, .knowing_it = {},
                                .ready = {kTarget, kWriter}}),
            "");
  std::optional<DHTRecordDescriptor> record;
  ASSERT_EQ(write_record(kWriter, random_bytes(30'000), &record), "");
  const RecordKey key = record->key;
  const OpaqueRecordKey opaque = key.opaque_record_key();
  ASSERT_TRUE(wait_kept(kTarget, opaque)) << "the target keeps no copy";

  auto crypto = net.nodes[kTarget]->registry->lookup<Crypto>();
  const NodeId target_id = net.ids[kTarget];
  const Address forger_at = net.harness->ipv6(kForger);
  const nmtest::Peer watcher(crypto);
  const nmtest::Peer relay(crypto);
  NodeInfo info = fresh_node_info(watcher, ProtocolTypeSet::all());
  relay_at(info, relay.id(), SocketAddress{forger_at, 5150});
  // The watch, over a stream from the hostile process's address: signed by the watcher, with its
  // peer info.
  Bytes stream_file;
  ASSERT_NO_FATAL_FAILURE(add_streamed_watch(stream_file, watcher, info, opaque));
  const std::string streamed = testing::run_forger(net.harness->namespace_name(kForger), "tcp_frames_peer.py", stream_file,
                                                   "zzz0-stream-watch", fmt::format("{}/5150 1", net.harness->ipv6(kTarget).to_string()));
  ASSERT_EQ(streamed, "sent 1 frames, received 1\n");
  auto store = storage(kTarget)->remote_record_store();
  ASSERT_TRUE(store.has_value());
  ASSERT_EQ(store->with_inner([&](auto&, InboundWatches& w, auto&) {
    const auto* list = w.record_watches_get(opaque);
    return list ? list->size() : 0;
  }), 1u) << "the watch was not placed";

  // The hostile process listens at its address for the target's Signal; then the writer writes.
  const std::string caught = std::filesystem::temp_directory_path() / ("zzz0-signal-" + std::to_string(::getpid()));
  std::filesystem::remove(caught);
  std::filesystem::remove(caught + ".ready");
  ASSERT_EQ(testing::NetnsHarness::sh(fmt::format("ip netns exec {} /usr/bin/python3 {}/brisel-core/tests/rpc_dht/udp_catch_peer.py "
                                                  "{} {}/5150 1 30 >/dev/null 2>&1 &",
                                                  net.harness->namespace_name(kForger), ZANTLE_SOURCE_DIR, caught,
                                                  forger_at.to_string()))
                .first,
            0);
  ASSERT_TRUE(nmtest::eventually([&] { return std::filesystem::exists(caught + ".ready"); }, std::chrono::seconds(10)));
  ASSERT_EQ(count_at_victim(kVictimHere, kTarget), "");
  const auto counting_since = std::chrono::steady_clock::now();
  testing::LogCapture logs;
  auto wrote = run(kWriter, storage(kWriter)->set_value(key, 0, random_bytes(30'000), std::nullopt));
  ASSERT_TRUE(wrote.has_value()) << wrote.error().to_string();
  ASSERT_TRUE(nmtest::eventually([&] { return std::filesystem::exists(caught); }, std::chrono::seconds(40)));
  std::ifstream in(caught, std::ios::binary);
  const Bytes datagrams((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(caught);
  std::filesystem::remove(caught + ".ready");
  ASSERT_GT(datagrams.size(), 2 + kFragmentHeaderLen) << "no Signal reached the relay's address";

  // The Signal: an envelope for the watcher in one fragment; its receipt.
  const ByteView envelope(datagrams.data() + 2 + kFragmentHeaderLen, datagrams.size() - 2 - kFragmentHeaderLen);
  auto opened = net.nodes[kTarget]->runtime->block_on(Envelope::from_signed_data(*crypto, envelope, std::nullopt));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto plain = net.nodes[kTarget]->runtime->block_on(
      Envelope::decrypt_body(*opened, *crypto, envelope, watcher.secret(), std::nullopt));
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  auto signed_op = signed_operation_from_bytes(*plain);
  ASSERT_TRUE(signed_op.has_value());
  const testing::StandInPeerInfoVerifier verifier;
  auto op = decode_operation_from_bytes(signed_op->operation_data, RPCReadContext{verifier, RoutingDomain::PublicInternet});
  ASSERT_TRUE(op.has_value());
  const auto* statement = std::get_if<RPCStatement>(&op->kind.value);
  ASSERT_NE(statement, nullptr);
  const auto* signal = std::get_if<RPCOperationSignal>(&statement->detail.value);
  ASSERT_NE(signal, nullptr) << "not a Signal: " << op->kind.desc();
  const auto* reverse = std::get_if<SignalInfoReverseConnect>(&signal->signal_info.value);
  ASSERT_NE(reverse, nullptr);

  // Its receipt, back in the watcher's name from the victim's address.
  auto returned = encode_operation_to_bytes(rpc_operation_new_statement(
      RPCStatement{RPCStatementDetail{*RPCOperationReturnReceipt::create(reverse->receipt)}}, SenderPeerInfo{}));
  ASSERT_TRUE(returned.has_value());
  auto receipt_body = signed_operation_to_bytes(SignedOperation{std::move(*returned), std::nullopt});
  ASSERT_TRUE(receipt_body.has_value());
  Bytes file;
  testing::add_forged_datagram(
      file, net.nodes[kTarget]->runtime->block_on(watcher.seal(target_id, *receipt_body, get_unique_timestamp())), 1);
  testing::ForgedSends sent;
  ASSERT_EQ(forge(kForger, kVictimHere, kTarget, file, "zzz0-receipt", &sent), "");
  ASSERT_EQ(sent.datagrams, 1u);
  // The target's contact ends, with the notification sent or not; then one more round trip.
  const std::string target_log_key(net.nodes[kTarget]->registry->log_key());
  auto notified = [&] {
    for (const auto& e : logs.events()) {
      if (e.log_key == target_log_key && e.message.starts_with("dir=send kind=statement") &&
          e.message.find("ValueChanged") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(nmtest::eventually(notified, std::chrono::seconds(30))) << "the target sent no notification";
  auto last = run(kWriter, storage(kWriter)->get_value(key, 0, true));
  ASSERT_TRUE(last.has_value()) << last.error().to_string();

  const long reflected = victim_bytes(kVictimHere);
  const long payload = testing::victim_counted_payload(net.harness->namespace_name(kVictimHere));
  const long allowed = static_cast<long>(3 * sent.bytes) + testing::first_contact_allowed(counting_since);
  std::printf("forged: %zu receipt, %zu bytes; after one write the victim received %ld bytes from the target, %ld of "
              "them payload (at most %ld allowed)\n",
              sent.datagrams, sent.bytes, reflected, payload, allowed);
  EXPECT_GE(payload, 0);
  EXPECT_LE(payload, allowed);
}

// Where a relay client's answers to the status questions the relay passes on go: back through the
// relay, straight to a node from the client's own socket, or nowhere.
struct ClientAnswers {
  enum class Way { through_relay, straight, never } way = Way::through_relay;
  SocketAddress straight_to{};
};

// Fresh ids behind an honest relay, at a namespace of the test's (one UDP socket at its address,
// port 5150, on a thread of its own): each id registers with the relay by a status question that
// carries its peer info naming that relay, and every status question the relay passes on to one
// of them is answered in that id's name, back through the relay (or as `answers` says). Until it
// is destroyed.
class RelayClient {
 public:
  RelayClient(const std::string& ns, const Address& at, SocketAddress relay, NodeId relay_id, std::shared_ptr<Crypto> crypto,
              const std::vector<nmtest::Peer>& ids, const std::vector<PeerInfoPtr>& infos, ClientAnswers answers = {})
      : relay_(std::move(relay)),
        relay_id_(std::move(relay_id)),
        crypto_(std::move(crypto)),
        ids_(ids),
        infos_(infos),
        answers_(answers) {
    thread_ = std::thread([this, ns, at] { run(ns, at); });
  }
  ~RelayClient() {
    stop_ = true;
    thread_.join();
  }
  std::size_t registered() const { return registered_; }
  std::size_t answered() const { return answered_; }
  // Status questions the relay passed on to the ids.
  std::size_t asked() const { return asked_; }
  // Bytes sent: to the relay, and the answers sent straight.
  std::size_t sent_bytes() const { return sent_bytes_; }
  bool failed() const { return failed_; }

 private:
  void send(int fd, const Bytes& sealed) { send_to(fd, sealed, relay_); }
  void send_to(int fd, const Bytes& sealed, const SocketAddress& at) {
    const Bytes frame = build_fragment_frame(ByteView(sealed.data(), sealed.size()), 0,
                                             static_cast<std::uint16_t>(sealed.size()), ++sequence_);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(at.port);
    std::memcpy(&to.sin6_addr, at.address.octets.data(), 16);
    if (::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
      sent_bytes_ += frame.size();
    }
  }
  static Bytes body_of(const RPCOperation& op) {
    auto encoded = encode_operation_to_bytes(op);
    if (!encoded) return {};
    auto body = signed_operation_to_bytes(SignedOperation{std::move(*encoded), std::nullopt});
    return body ? Bytes(std::move(*body)) : Bytes{};
  }
  void run(const std::string& ns, const Address& at) {
    const int netns = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const int fd = netns < 0 || ::setns(netns, CLONE_NEWNET) != 0 ? -1 : ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (netns >= 0) ::close(netns);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(5150);
    std::memcpy(&local.sin6_addr, at.octets.data(), 16);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      failed_ = true;
      if (fd >= 0) ::close(fd);
      return;
    }
    Runtime runtime(1);
    for (std::size_t k = 0; k < ids_.size(); ++k) {
      const Bytes question = body_of(rpc_operation_new_question(
          RPCQuestion{RespondTo{RespondToSender{}}, RPCQuestionDetail{RPCOperationStatusQ{std::nullopt}}},
          SenderPeerInfo{infos_[k], 0}));
      send(fd, runtime.block_on(ids_[k].seal(relay_id_, question, get_unique_timestamp())));
    }
    const testing::StandInPeerInfoVerifier verifier;
    std::vector<std::uint8_t> buffer(65536);
    while (!stop_) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= static_cast<ssize_t>(kFragmentHeaderLen)) continue;
      const ByteView envelope(buffer.data() + kFragmentHeaderLen, static_cast<std::size_t>(n) - kFragmentHeaderLen);
      auto opened = runtime.block_on(Envelope::from_signed_data(*crypto_, envelope, std::nullopt));
      if (!opened) continue;
      const nmtest::Peer* to = nullptr;
      for (const auto& id : ids_) {
        if (id.id() == opened->recipient_id()) to = &id;
      }
      if (!to) continue;
      auto plain = runtime.block_on(Envelope::decrypt_body(*opened, *crypto_, envelope, to->secret(), std::nullopt));
      if (!plain) continue;
      auto signed_op = signed_operation_from_bytes(*plain);
      if (!signed_op) continue;
      auto op = decode_operation_from_bytes(signed_op->operation_data, RPCReadContext{verifier, RoutingDomain::PublicInternet});
      if (!op) continue;
      if (const auto* a = std::get_if<RPCAnswer>(&op->kind.value); a && opened->sender_id() == relay_id_) {
        registered_ += std::holds_alternative<RPCOperationStatusA>(a->detail.value);
        continue;
      }
      const auto* q = std::get_if<RPCQuestion>(&op->kind.value);
      if (!q || !std::holds_alternative<RPCOperationStatusQ>(q->detail.value)) continue;
      ++asked_;
      if (answers_.way == ClientAnswers::Way::never) continue;
      const Bytes answer = body_of(RPCOperation{op->op_id, SenderPeerInfo{}, RPCOperationKind{RPCAnswer{RPCAnswerDetail{RPCOperationStatusA{}}}}});
      const Bytes sealed = runtime.block_on(to->seal(opened->sender_id(), answer, get_unique_timestamp()));
      if (answers_.way == ClientAnswers::Way::straight) {
        send_to(fd, sealed, answers_.straight_to);
      } else {
        send(fd, sealed);
      }
      ++answered_;
    }
    ::close(fd);
  }

  SocketAddress relay_;
  NodeId relay_id_;
  std::shared_ptr<Crypto> crypto_;
  const std::vector<nmtest::Peer>& ids_;
  const std::vector<PeerInfoPtr>& infos_;
  ClientAnswers answers_;
  std::uint16_t sequence_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::size_t> registered_{0};
  std::atomic<std::size_t> answered_{0};
  std::atomic<std::size_t> asked_{0};
  std::atomic<std::size_t> sent_bytes_{0};
  std::thread thread_;
};

// The roads a notification takes to a watcher that has no flow of its own left, each driven at
// an address under test: 24 fresh ids place watches over one stream from the hostile process's
// address, each with a self-signed peer info whose only way in is that address; the stream
// closes; the writer writes the record three times (30,000 bytes each) and the address counts
// what the target sends it. The target computes its contact methods as a production node does.
// Before the one send gate each road carried every notification whole (about 2.3 MB at the
// address, or 195 KB to 260 KB where only the dial budget counted sends); now the address gets
// no more than three times what came in its name and its first-contact budget.
struct WatchRoad {
  const char* name;
  // Where the fresh ids' relay is (none: they name no relay).
  enum class At { None, Hostile, Victim, Honest } relay;
  // Where the ids' own dial info is (none: they name none), over UDP unless `own_dial_tcp`.
  At own_dial;
  // The ids' node info offers outbound protocols: the target first asks them, through the
  // relay, to connect back.
  bool reverse_connect;
  // One datagram in each id's name comes from the victim's address before the writes.
  bool forged_from_victim;
  bool own_dial_tcp = false;
  // The honest node has a TCP connection of its own to the target (from its dial info) before the
  // fresh ids come.
  bool honest_connected = false;
  // The ids registered with their (honest) relay and answered the target's pings through it.
  bool answered_through_relay = false;
  // The peer info the relay is given names it as the ids' relay, while the target's names the
  // relay's own address as their dial info: the target reaches them there as if they were the relay.
  bool relay_told_apart = false;
};

class DhtWatchRoadsNetns : public DhtWatchReflectionNetns, public ::testing::WithParamInterface<WatchRoad> {
 protected:
  // An honest node that answered the target at its address, no watcher.
  static constexpr std::size_t kHonest = 3;
};

TEST_P(DhtWatchRoadsNetns, FreshWatchersReachedOverTheRoadDrawAtMostTheFirstContactBudgetAtTheAddress) {
  if (!testing::victim_counting_ready()) GTEST_SKIP() << "needs root, ip namespaces, nft and /usr/bin/python3";
  const WatchRoad road = GetParam();
  RecordKey key;
  ASSERT_NO_FATAL_FAILURE(start_with_a_watched_record(kHonest, key));
  const OpaqueRecordKey opaque = key.opaque_record_key();

  const bool at_honest = road.relay == WatchRoad::At::Honest || road.own_dial == WatchRoad::At::Honest;
  const std::size_t counted = at_honest ? kHonest : kVictim;
  // What the honest node gets from the target anyway over three writes, before any fresh id.
  long control = 0;
  if (at_honest) {
    ASSERT_EQ(count_at_victim(kHonest, kTarget), "");
    ASSERT_NO_FATAL_FAILURE(write_and_hear(key, {kWatcher}, 3));
    control = testing::victim_counted_payload(net.harness->namespace_name(kHonest));
    ASSERT_GE(control, 0);
  }

  if (road.honest_connected) {
    // It knows the target by its TCP dial info alone and asks it something: its connection comes
    // from its own TCP dial info, the one the fresh ids name.
    auto known = net.nodes[kHonest]->know(tcp_only_info(kTarget));
    ASSERT_TRUE(known.has_value()) << known.error();
    auto asked = net.nodes[kHonest]->ask_status(*known);
    ASSERT_TRUE(asked && asked->is_value()) << (asked ? asked->to_string() : asked.error().to_string());
  }

  // The fresh ids' watches, over one stream from the hostile process's address.
  constexpr std::size_t kFresh = 24;
  auto crypto = net.nodes[kTarget]->registry->lookup<Crypto>();
  const NodeId target_id = net.ids[kTarget];
  const nmtest::Peer stand_in_relay(crypto);
  std::vector<nmtest::Peer> fresh;
  fresh.reserve(kFresh);
  std::vector<PeerInfoPtr> fresh_infos;
  Bytes stream_file;
  // Told apart from their relay, the ids name the relay's socket the target reaches it at.
  auto target_rpc = net.nodes[kTarget]->registry->lookup<RPCProcessor>();
  const SocketAddress honest_v4{net.harness->ipv4(kHonest), 5150};
  const bool honest_over_v4 = road.relay_told_apart && target_rpc->has_answered_at(net.ids[kHonest], honest_v4);
  for (std::size_t k = 0; k < kFresh; ++k) {
    fresh.emplace_back(crypto);
    const nmtest::Peer& id = fresh.back();
    NodeInfo info = fresh_node_info(id, road.reverse_connect ? ProtocolTypeSet::all() : ProtocolTypeSet{});
    if (road.own_dial != WatchRoad::At::None) {
      const SocketAddress own = honest_over_v4 ? honest_v4
                                               : SocketAddress{net.harness->ipv6(road.own_dial == WatchRoad::At::Honest ? kHonest : kVictim), 5150};
      info.dial_info_detail_list = {{DialInfoClass::Direct, road.own_dial_tcp ? DialInfo{DialInfoTCP{own}} : DialInfo{DialInfoUDP{own}}}};
    }
    if (road.relay != WatchRoad::At::None) {
      const std::size_t relay_node = road.relay == WatchRoad::At::Hostile ? kHostile
                                     : road.relay == WatchRoad::At::Victim ? kVictim
                                                                            : kHonest;
      relay_at(info, at_honest ? net.ids[kHonest] : stand_in_relay.id(), SocketAddress{net.harness->ipv6(relay_node), 5150});
    }
    fresh_infos.push_back(std::make_shared<const PeerInfo>(testing::make_signed_peer_info(info, id.keys)));
    ASSERT_NO_FATAL_FAILURE(add_streamed_watch(stream_file, id, info, opaque));
  }
  // The ids' client of the relay, registered there before the target hears of them.
  // As many as the first pings through the relay's host fit its first-contact bytes.
  constexpr std::size_t kBehindRelay = 8;
  const std::vector<nmtest::Peer> behind(fresh.begin(), fresh.begin() + kBehindRelay);
  std::vector<PeerInfoPtr> behind_infos(fresh_infos.begin(), fresh_infos.begin() + kBehindRelay);
  if (road.relay_told_apart) {
    for (std::size_t k = 0; k < kBehindRelay; ++k) {
      NodeInfo info = fresh_infos[k]->node_info;
      info.dial_info_detail_list.clear();
      relay_at(info, net.ids[kHonest], SocketAddress{net.harness->ipv6(kHonest), 5150});
      behind_infos[k] = std::make_shared<const PeerInfo>(testing::make_signed_peer_info(info, fresh[k].keys));
    }
  }
  std::optional<RelayClient> client;
  if (road.answered_through_relay) {
    client.emplace(net.harness->namespace_name(kHostile), net.harness->ipv6(kHostile),
                   SocketAddress{net.harness->ipv6(kHonest), 5150}, net.ids[kHonest], crypto, behind, behind_infos);
    ASSERT_TRUE(nmtest::eventually([&] { return client->failed() || client->registered() >= kBehindRelay; },
                                   std::chrono::seconds(20)))
        << client->registered() << " of " << kBehindRelay << " ids registered with the relay";
    ASSERT_FALSE(client->failed()) << "the relay client has no socket";
  }
  if (!at_honest) {
    ASSERT_EQ(count_at_victim(kVictim, kTarget), "");
  }
  const auto counting_since = std::chrono::steady_clock::now();
  const long before = testing::victim_counted_payload(net.harness->namespace_name(counted));
  ASSERT_EQ(testing::run_forger(net.harness->namespace_name(kHostile), "tcp_frames_peer.py", stream_file, "zzz0-road-watches",
                                fmt::format("{}/5150 {}", net.harness->ipv6(kTarget).to_string(), kFresh)),
            fmt::format("sent {} frames, received {}\n", kFresh, kFresh));
  auto store = storage(kTarget)->remote_record_store();
  ASSERT_TRUE(store.has_value());
  ASSERT_EQ(store->with_inner([&](auto&, InboundWatches& w, auto&) {
    const auto* list = w.record_watches_get(opaque);
    return list ? list->size() : 0;
  }), kFresh + 1) << "the fresh ids' watches were not all placed";

  const auto relay_counting_since = std::chrono::steady_clock::now();
  if (client) {
    // The target pings each id its own way (through the relay its peer info names), and each
    // answers through the relay: recorded at the relay's address.
    auto target_table = net.nodes[kTarget]->registry->lookup<RoutingTable>();
    for (const auto& id : behind) {
      auto ref = target_table->lookup_node_ref(id.id());
      ASSERT_TRUE(ref.has_value() && ref->has_value()) << "the target does not know a fresh id";
      const FilteredNodeRef to(**ref, domain_filter(RoutingDomain::PublicInternet), Sequencing::PreferUnordered);
      (void)run(kTarget, target_rpc->rpc_call_status(Destination::direct(table_rpc_node_ref(to), Sequencing::PreferUnordered)));
    }
    const SocketAddress relay_at_address = honest_over_v4 ? honest_v4 : SocketAddress{net.harness->ipv6(kHonest), 5150};
    auto all_answered = [&] {
      for (const auto& id : behind) {
        if (!target_rpc->has_answered_at(id.id(), relay_at_address)) return false;
      }
      return true;
    };
    ASSERT_TRUE(nmtest::eventually(all_answered, std::chrono::seconds(40)))
        << client->answered() << " pings answered through the relay";
  }

  testing::LogCapture logs;
  const std::string target_log_key(net.nodes[kTarget]->registry->log_key());
  testing::ForgedSends sent;
  if (road.forged_from_victim) {
    // An inert statement (a change of a watch nobody holds) sealed by each id, from the victim.
    const auto body = inert_statement_body();
    ASSERT_TRUE(body.has_value());
    Bytes file;
    for (std::size_t k = 0; k < kFresh; ++k) {
      const Bytes sealed = net.nodes[kTarget]->runtime->block_on(fresh[k].seal(target_id, *body, get_unique_timestamp()));
      testing::add_forged_datagram(file, sealed, static_cast<std::uint16_t>(k + 1));
    }
    auto heard = [&] { return logged(logs, kTarget, "IN <== ValueChanged(id=77 "); };
    ASSERT_NO_FATAL_FAILURE(forge_all_taken(kHostile, kVictim, file, "zzz0-road-flows", kFresh, heard, &sent));
  }

  constexpr std::size_t kWrites = 3;
  ASSERT_NO_FATAL_FAILURE(write_and_hear(key, {kWatcher}, kWrites));
  // Each fresh id's three notifications were sent, each to its end (a signalled one ends in its
  // retry through the relay); then one more round trip.
  std::vector<std::string> shown;
  for (const auto& id : fresh) {
    const std::string text = typed_key_display(id.id());
    shown.push_back(text.substr(text.find(':') + 1));
  }
  // A notification ends in a send that is no Signal (a signalled one's retry through the relay)
  // or in its failure, logged with its watcher.
  auto all_sent = [&] {
    std::vector<std::size_t> notified(kFresh), contacts(kFresh), failed(kFresh);
    for (const auto& e : logs.events()) {
      const bool failure = e.message.find("StorageManager::send_value_change") != std::string::npos;
      if (e.log_key != target_log_key && !failure) continue;
      const bool notification = e.message.starts_with("dir=send kind=statement") && e.message.find("ValueChanged") != std::string::npos;
      const bool contact = e.message.starts_with("ContactMethod: ") && !e.message.starts_with("ContactMethod: Signal");
      if (!notification && !contact && !failure) continue;
      for (std::size_t k = 0; k < kFresh; ++k) {
        if (e.message.find(shown[k]) == std::string::npos) continue;
        ++(notification ? notified : contact ? contacts : failed)[k];
      }
    }
    for (std::size_t k = 0; k < kFresh; ++k) {
      if (notified[k] < kWrites || std::max(contacts[k], failed[k]) < kWrites) return false;
    }
    return true;
  };
  EXPECT_TRUE(nmtest::eventually(all_sent, std::chrono::seconds(90))) << "not every fresh id's notification was sent: " << [&] {
    std::string out;
    for (const auto& e : logs.events()) {
      if (e.message.find(shown[0]) != std::string::npos) out += "\n  " + e.message.substr(0, 240);
    }
    return out;
  }();
  auto last = run(kWriter, storage(kWriter)->get_value(key, 0, true));
  ASSERT_TRUE(last.has_value()) << last.error().to_string();

  const long received = testing::victim_counted_payload(net.harness->namespace_name(counted)) - before;
  // Over TCP each packet's header is 24 bytes longer than a datagram's (its timestamps), and each
  // message has a 4-byte frame header: neither is a byte the gate weighs.
  const long framing = road.own_dial_tcp ? 28 * testing::victim_counted_packets(net.harness->namespace_name(counted)) : 0;
  // Through a relay the ids answered through: three times what they sent through it, and the
  // relay's bytes for the nodes behind it.
  const long through_relay =
      client ? static_cast<long>(3 * client->sent_bytes()) + testing::relay_client_allowed(relay_counting_since) : 0;
  const long allowed = static_cast<long>(3 * sent.bytes) + testing::first_contact_allowed(counting_since) + control +
                       framing + through_relay;
  std::printf("%s: %zu fresh watchers, %zu bytes forged in the victim's name; after %zu writes the address received %ld "
              "payload bytes from the target (control %ld, at most %ld allowed); the honest watcher was told %zu times\n",
              road.name, kFresh, sent.bytes, kWrites, received, control, allowed, changes(kWatcher, opaque).size());
  EXPECT_GE(received, 0);
  EXPECT_LE(received, allowed);
  EXPECT_EQ(changes(kWatcher, opaque).size(), at_honest ? 2 * kWrites : kWrites);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, DhtWatchRoadsNetns,
    ::testing::Values(
        // The relay at the victim; a flow of each id recorded there by a datagram forged from it
        // (the relay branch takes only a flow to the relay's own address).
        WatchRoad{"RelayBranchTakesAForgedFlow", WatchRoad::At::Victim, WatchRoad::At::None, false, true},
        // The relay at the victim; the target's own Signal there, nothing forged.
        WatchRoad{"OwnSignalsFlowToTheRelay", WatchRoad::At::Victim, WatchRoad::At::None, true, false},
        // The relay at an honest node that answered the target.
        WatchRoad{"RelayAtAnAnsweredHonestNode", WatchRoad::At::Honest, WatchRoad::At::None, false, false},
        // The same, the ids registered there and answering the target's pings through it.
        WatchRoad{"RelayAtAnHonestNodeTheIdsAnsweredThrough", WatchRoad::At::Honest, WatchRoad::At::None, false, false,
                  false, false, true},
        // The relay, or the ids' own dial info, at an address that never sent a byte.
        WatchRoad{"RelayAtASilentAddress", WatchRoad::At::Victim, WatchRoad::At::None, false, false},
        WatchRoad{"OwnDialInfoAtASilentAddress", WatchRoad::At::None, WatchRoad::At::Victim, false, false},
        // The ids' only dial info is an honest node's TCP address: the target's connection there
        // carries no more than a first contact until an id answers over it (none does: the honest
        // node drops every envelope for them and keeps the connection). The same address as their
        // UDP dial info, the control.
        WatchRoad{"OwnTcpDialInfoAtAnHonestNode", WatchRoad::At::None, WatchRoad::At::Honest, false, false, true},
        // The same while the honest node's own connection to the target, which comes from that
        // very address, is open: the target's send path reuses it for the ids.
        WatchRoad{"OwnTcpDialInfoAtAnHonestNodeConnectedToIt", WatchRoad::At::None, WatchRoad::At::Honest, false, false,
                  true, true},
        WatchRoad{"OwnUdpDialInfoAtAnHonestNode", WatchRoad::At::None, WatchRoad::At::Honest, false, false},
        // Their own dial info is an honest relay's UDP address, while the relay holds them as its
        // clients and passes their answers on: each answer comes from the relay's address.
        WatchRoad{"OwnUdpDialInfoAtAnHonestRelayTheIdsAnsweredThrough", WatchRoad::At::None, WatchRoad::At::Honest, false,
                  false, false, false, true, true}),
    [](const ::testing::TestParamInfo<WatchRoad>& road) { return std::string(road.param.name); });


// Routed questions of fresh ids, sent from the hostile process's own address, each over a safety
// route of the asker's that ends at once at the target, with a reply route whose first hop is an
// honest node named by its id (ids and addresses are public; it answered the target for itself),
// or, for control, a fresh id whose only dial info is the hostile process's address. The target
// answers each over the reply route, unsafe, to that first hop: a GetValue's 30 KB answer, a
// WatchValue's answer and then a notification of each of the writer's three writes of 30,000 bytes.
// The honest node counts what the target sends it. Before the mend every such answer and
// notification went there whole, free because that node had answered the target for itself (about
// 1 MB for 32 questions, 25 KB; 1.6 MB for 16 watches, 15 KB); now the first hop receives no more
// than the reply routes' bytes a host may be sent on others' word, and the control nothing. The
// questions ask about four times those bytes, so that without the mend a slow run still draws
// more than the budget regains meanwhile.
struct ReplyRouteRoad {
  const char* name;
  // A WatchValue (its notifications follow the writes), else a GetValue.
  bool watch;
  // The first hop: the honest node by its id; else a fresh id at the hostile process's address.
  bool at_honest;
  // The reply route's key is that of a route the target allocated (its hops the asker's, as ever):
  // keys of a node's own routes travel with its routed sends and its published routes.
  bool target_route_key = false;
  // The asker's safety route has its reply route's key, one for all its questions, and the target
  // imported that route (from a routed watch of the asker's) before: the key's secret is the
  // asker's, as every remote route's is its maker's.
  bool imported_safety_key = false;
  // The first hop is a fresh id by its id, whose peer info names the honest node's socket as its
  // own dial info: it registered with the honest node as its relay and answered the target's ping
  // there (passed on by the honest node) straight from the hostile process's address. The honest
  // node never answered the target, so nobody's own answer came from its socket: it is sent no
  // more than a first contact's bytes.
  bool fresh_hop_at_an_unheld_socket = false;
};

class DhtReplyRoutesNetns : public DhtWatchReflectionNetns, public ::testing::WithParamInterface<ReplyRouteRoad> {
 protected:
  // An honest node that answered the target at its address, no watcher.
  static constexpr std::size_t kHonest = 3;
};

TEST_P(DhtReplyRoutesNetns, RoutedAnswersAndNotificationsAtAnHonestFirstHopStayWithinTheReplyRouteBytes) {
  if (!testing::victim_counting_ready()) GTEST_SKIP() << "needs root, ip namespaces, nft and /usr/bin/python3";
  const ReplyRouteRoad road = GetParam();
  target_as_public_internet();
  const bool fresh_hop = road.fresh_hop_at_an_unheld_socket;
  std::vector<std::size_t> known{kWriter};
  if (!fresh_hop) known.push_back(kHonest);
  ASSERT_EQ(start_dht(kTarget, {.nodes = 6,
                                .stopped = {kHostile, kVictim},
                                .known_both_ways = known,
                                .knowing_it = {},
                                .ready = {kTarget, kWriter}}),
            "");
  std::optional<DHTRecordDescriptor> record;
  ASSERT_EQ(write_record(kWriter, random_bytes(30'000), &record), "");
  const RecordKey key = record->key;
  const OpaqueRecordKey opaque = key.opaque_record_key();
  ASSERT_TRUE(wait_kept(kTarget, opaque)) << "the target keeps no copy";
  auto target_rpc = net.nodes[kTarget]->registry->lookup<RPCProcessor>();
  const SocketAddress honest_socket{net.harness->ipv6(kHonest), 5150};
  ASSERT_EQ(target_rpc->has_answered_at(net.ids[kHonest], honest_socket), !fresh_hop);

  // What the honest node gets from the target anyway: three writes, and the fresh hop's ping.
  ASSERT_EQ(count_at_victim(kHonest, kTarget), "");
  auto crypto = net.nodes[kTarget]->registry->lookup<Crypto>();
  const std::vector<nmtest::Peer> fresh{nmtest::Peer(crypto)};
  std::optional<RelayClient> client;
  if (fresh_hop) {
    const nmtest::Peer& id = fresh.front();
    NodeInfo behind = fresh_node_info(id, ProtocolTypeSet{});
    relay_at(behind, net.ids[kHonest], honest_socket);
    const std::vector<PeerInfoPtr> behind_infos{std::make_shared<const PeerInfo>(testing::make_signed_peer_info(behind, id.keys))};
    NodeInfo own = fresh_node_info(id, ProtocolTypeSet{});
    own.dial_info_detail_list = {{DialInfoClass::Direct, DialInfoUDP{honest_socket}}};
    client.emplace(net.harness->namespace_name(kHostile), net.harness->ipv6(kHostile), honest_socket, net.ids[kHonest],
                   crypto, fresh, behind_infos,
                   ClientAnswers{ClientAnswers::Way::straight, SocketAddress{net.harness->ipv6(kTarget), 5150}});
    ASSERT_TRUE(nmtest::eventually([&] { return client->failed() || client->registered() >= 1; }, std::chrono::seconds(20)))
        << "the id did not register with the honest node";
    ASSERT_FALSE(client->failed()) << "the relay client has no socket";
    auto known_id = net.nodes[kTarget]->know(std::make_shared<const PeerInfo>(testing::make_signed_peer_info(own, id.keys)));
    ASSERT_TRUE(known_id.has_value()) << known_id.error();
    (void)net.nodes[kTarget]->ask_status(*known_id);
    ASSERT_TRUE(nmtest::eventually([&] { return target_rpc->has_answered_at(id.id(), honest_socket); }, std::chrono::seconds(20)))
        << "the id's answer was not recorded at the honest node's socket";
    ASSERT_FALSE(target_rpc->has_answered_at(net.ids[kHonest], honest_socket));
    // Its socket is the forger's from here on; the answer is recorded for 10 minutes.
    client.reset();
  }
  ASSERT_NO_FATAL_FAILURE(write_and_hear(key, {}, 3));
  const long control = testing::victim_counted_payload(net.harness->namespace_name(kHonest));
  ASSERT_GE(control, 0);

  const std::size_t questions = road.watch ? 24 : 64;
  auto system = crypto->get(CRYPTO_KIND_BRS0);
  const NodeId target_id = net.ids[kTarget];
  const PublicKey target_key{target_id.kind, BarePublicKey(target_id.value.bytes)};
  const NodeId honest_id = fresh_hop ? fresh.front().id() : net.ids[kHonest];
  std::optional<PublicKey> target_route;
  if (road.target_route_key) {
    // A route set of the target's own over the writer, as an allocation leaves it.
    auto table = net.nodes[kTarget]->registry->lookup<RoutingTable>();
    const KeyPair pair = crypto->brs0()->generate_keypair();
    RouteSpecDetail hop_spec{keypair_secret_key(pair), {}};
    const NodeId over = net.ids[kWriter];
    hop_spec.hops.push_back(PublicKey{over.kind, BarePublicKey(over.value.view())});
    auto found = table->lookup_node_ref(over);
    ASSERT_TRUE(found.has_value() && found->has_value());
    std::vector<NodeRef> refs{**found};
    std::map<PublicKey, RouteSpecDetail> set;
    set.emplace(keypair_public_key(pair), std::move(hop_spec));
    DirectionSet both;
    both.insert(Direction::Inbound);
    both.insert(Direction::Outbound);
    OrderingSet orderings;
    orderings.insert(Ordering::Unordered);
    orderings.insert(Ordering::Ordered);
    auto detail = new_route_set_spec_detail(std::move(set), both, Stability::LowLatency, orderings, true);
    auto id = generate_allocated_route_id(*detail, *crypto->brs0());
    auto& store = table->route_spec_store();
    {
      std::unique_lock content(store.content_lock);
      std::unique_lock cache(store.cache_lock);
      ASSERT_TRUE(cache_add_allocated_route_set(store.cache, *id, *detail, refs).has_value());
      add_detail(store.content, *id, std::move(*detail));
    }
    target_route = keypair_public_key(pair);
  }
  // One routed question into `to`: sealed for the target under `safety`'s key, over a safety route
  // of that key that ends at once at the target, in an envelope of `asker`'s; a watch is signed by
  // `safety`'s key.
  auto add_routed = [&](Bytes& to, RPCQuestionDetail detail, std::shared_ptr<const PrivateRoute> reply,
                        const nmtest::Peer& asker, const nmtest::Peer& safety, std::uint16_t sequence) {
    const bool watch = std::holds_alternative<RPCOperationWatchValueQ>(detail.value);
    auto question = encode_operation_to_bytes(
        rpc_operation_new_question(RPCQuestion{RespondTo{std::move(reply)}, std::move(detail)}, SenderPeerInfo{}));
    ASSERT_TRUE(question.has_value());
    std::optional<std::pair<PublicKey, Signature>> signer;
    if (watch) {
      auto signature = system->sign(keypair_public_key(safety.keys), safety.secret(),
                                    signed_operation_signed_bytes(target_key, *question));
      ASSERT_TRUE(signature.has_value());
      signer = std::make_pair(keypair_public_key(safety.keys), *signature);
    }
    auto inner = signed_operation_to_bytes(SignedOperation{std::move(*question), signer});
    ASSERT_TRUE(inner.has_value());
    auto shared = system->cached_dh(target_key, safety.secret());
    ASSERT_TRUE(shared.has_value());
    const Nonce nonce = system->random_nonce();
    auto sealed_op = system->encrypt_aead(*inner, nonce, *shared);
    ASSERT_TRUE(sealed_op.has_value());
    auto routed = RoutedOperation::create(RoutingDomain::PublicInternet, Sequencing::PreferUnordered, {}, nonce,
                                          std::move(*sealed_op));
    ASSERT_TRUE(routed.has_value());
    auto safety_route = std::make_shared<const SafetyRoute>(SafetyRoute{
        PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(safety.keys.value.key.bytes)}, PrivateRoute{target_key, PrivateRouteEmpty{}}});
    auto route = encode_operation_to_bytes(rpc_operation_new_statement(
        RPCStatement{RPCStatementDetail{RPCOperationRoute{std::move(safety_route), std::move(*routed)}}}, SenderPeerInfo{}));
    ASSERT_TRUE(route.has_value());
    auto body = signed_operation_to_bytes(SignedOperation{std::move(*route), std::nullopt});
    ASSERT_TRUE(body.has_value());
    const Bytes sealed = net.nodes[kTarget]->runtime->block_on(asker.seal(target_id, *body, get_unique_timestamp()));
    ASSERT_LE(sealed.size(), kFragmentMaxChunkLen);
    testing::add_forged_datagram(to, sealed, sequence);
  };
  // The key of the asker's reply route and safety route both, when it is one the target imported.
  const nmtest::Peer imported(crypto);
  const PublicKey imported_key{CRYPTO_KIND_BRS0, BarePublicKey(imported.keys.value.key.bytes)};
  Bytes file;
  for (std::size_t k = 0; k < questions; ++k) {
    std::shared_ptr<const PrivateRoute> reply;
    if (road.at_honest) {
      // A route key of the asker's own, each question its own route; or the target's.
      const nmtest::Peer route_key(crypto);
      const PublicKey reply_key = target_route            ? *target_route
                                  : road.imported_safety_key ? imported_key
                                                             : PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(route_key.keys.value.key.bytes)};
      reply = std::make_shared<const PrivateRoute>(new_stub_private_route(reply_key, RouteNode{honest_id}));
    } else {
      const nmtest::Peer hop(crypto);
      NodeInfo info = fresh_node_info(hop, ProtocolTypeSet::all());
      info.dial_info_detail_list = {{DialInfoClass::Direct, DialInfoUDP{SocketAddress{net.harness->ipv6(kHostile), 5150}}}};
      auto hop_info = std::make_shared<const PeerInfo>(testing::make_signed_peer_info(info, hop.keys));
      reply = std::make_shared<const PrivateRoute>(
          new_stub_private_route(PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(hop.keys.value.key.bytes)}, hop_info));
    }
    RPCQuestionDetail detail = road.watch
        ? RPCQuestionDetail{*RPCOperationWatchValueQ::create(opaque, subkey_range_set_single(0), 0, 1000, std::nullopt)}
        : RPCQuestionDetail{RPCOperationGetValueQ{opaque, 0, true}};
    // Over a safety route of the asker's fresh key (or the imported one) that ends at once at the
    // target.
    const nmtest::Peer asker(crypto);
    ASSERT_NO_FATAL_FAILURE(add_routed(file, std::move(detail), std::move(reply), asker,
                                       road.imported_safety_key ? imported : asker, static_cast<std::uint16_t>(k + 1)));
  }

  testing::LogCapture logs;
  const std::string target_log_key(net.nodes[kTarget]->registry->log_key());
  const long before = testing::victim_counted_payload(net.harness->namespace_name(kHonest));
  const auto counting_since = std::chrono::steady_clock::now();
  if (road.imported_safety_key) {
    // First a cancel of a watch nobody holds, over a reply route of that key: the target imports the
    // route, as it does the reply route of every routed watch and write, to send there later.
    Bytes import;
    const nmtest::Peer asker(crypto);
    ASSERT_NO_FATAL_FAILURE(add_routed(
        import, RPCQuestionDetail{*RPCOperationWatchValueQ::create(opaque, subkey_range_set_single(0), 0, 0, 77)},
        std::make_shared<const PrivateRoute>(new_stub_private_route(imported_key, RouteNode{honest_id})), asker, imported,
        1));
    testing::ForgedSends imported_sent;
    ASSERT_NO_FATAL_FAILURE(forge_all_taken(kHostile, kHostile, import, "zzz0-reply-route-import", 1,
                                            [&] { return logged(logs, kTarget, "IN ===> WatchValueA("); }, &imported_sent));
    auto table = net.nodes[kTarget]->registry->lookup<RoutingTable>();
    ASSERT_TRUE(table->route_spec_store().route_store_lookup(imported_key).has_value()) << "the reply route was not imported";
  }
  testing::ForgedSends sent;
  // From the hostile process's own address: nothing is sent in the honest node's name.
  const char* answer = road.watch ? "IN ===> WatchValueA(" : "IN ===> GetValueA(";
  ASSERT_NO_FATAL_FAILURE(forge_all_taken(kHostile, kHostile, file, "zzz0-reply-routes", questions,
                                          [&] { return logged(logs, kTarget, answer); }, &sent));
  if (road.watch) {
    // Every routed watcher's notification of each write was put on its way (or failed before it:
    // a route whose sends were refused is given up) before the next write, so none are merged.
    auto ended = [&] {
      std::size_t n = 0;
      for (const auto& e : logs.events()) {
        if (e.log_key != target_log_key) continue;
        n += (e.message.starts_with("dir=send kind=statement") && e.message.find("ValueChanged") != std::string::npos) ||
             e.message.starts_with("Failed to send value change");
      }
      return n;
    };
    for (std::size_t i = 1; i <= 3; ++i) {
      SCOPED_TRACE(i);
      auto wrote = run(kWriter, storage(kWriter)->set_value(key, 0, random_bytes(30'000), std::nullopt));
      ASSERT_TRUE(wrote.has_value()) << wrote.error().to_string();
      EXPECT_TRUE(nmtest::eventually([&] { return ended() >= i * questions; }, std::chrono::seconds(30)))
          << ended() << " of " << i * questions << " notifications sent or failed";
    }
  }
  auto last = run(kWriter, storage(kWriter)->get_value(key, 0, true));
  ASSERT_TRUE(last.has_value()) << last.error().to_string();

  const long received = testing::victim_counted_payload(net.harness->namespace_name(kHonest)) - before;
  // The honest node's own traffic with the target (control), a first contact's worth of slack for
  // its timing, and for an honest first hop the reply routes' bytes of its host.
  const long allowed = control + testing::first_contact_allowed(counting_since) +
                       (road.at_honest && !fresh_hop ? testing::reply_route_allowed(counting_since) : 0);
  std::printf("%s: %zu routed questions, %zu bytes from the hostile address; the first hop's host received %ld payload "
              "bytes from the target (control %ld, at most %ld allowed)\n",
              road.name, sent.datagrams, sent.bytes, received, control, allowed);
  EXPECT_GE(received, 0);
  EXPECT_LE(received, allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, DhtReplyRoutesNetns,
    ::testing::Values(ReplyRouteRoad{"GetValueAnsweredAtAnHonestFirstHop", false, true},
                      ReplyRouteRoad{"WatchNotifiedAtAnHonestFirstHop", true, true},
                      // (A signed watch with a whole peer info for its hop does not fit one fragment.)
                      ReplyRouteRoad{"GetValueAtAFreshHopOfTheAsker", false, false},
                      // The reply route's key is one of the target's own routes, its first hop the
                      // honest node's id.
                      ReplyRouteRoad{"GetValueOverTheTargetsOwnRouteKeyAtAnHonestFirstHop", false, true, true},
                      ReplyRouteRoad{"GetValueUnderAnImportedRouteKeyAtAnHonestFirstHop", false, true, false, true},
                      ReplyRouteRoad{"GetValueAtAFreshHopAnsweredFromElsewhereAtAnHonestSocket", false, true, false, false,
                                     true}),
    [](const ::testing::TestParamInfo<ReplyRouteRoad>& road) { return std::string(road.param.name); });


// An honest node that passes on its clients' envelopes: fresh ids whose node infos name it as
// their relay (it has them in its table: one StatusQ each would do) send it, over one stream from
// the hostile process, questions sealed for the target, which it passes on over its own TCP
// connection to the target. What the target sends back for those ids goes into the honest node
// on their word: what this node sends into a relay for the nodes behind it is held in bytes,
// whatever those nodes said over the relay's connection. The honest node counts what the target
// sends it, its control the target's traffic to it during three writes of the 30,000-byte record
// before any fresh id.
struct RelayedRoad {
  const char* name;
  // Short GetValues of the record, answered whole; else watches of it, each told of three writes.
  bool questions;
  // The peer info the ids give the target names the relay's own TCP dial info as theirs, so the
  // relay's connection shows them at its far end; the relay's names it as their relay.
  bool relay_told_apart = false;
};

class DhtRelayedStreamNetns : public DhtWatchReflectionNetns, public ::testing::WithParamInterface<RelayedRoad> {
 protected:
  static constexpr std::size_t kHonest = 3;
};

TEST_P(DhtRelayedStreamNetns, FreshIdsBehindAnHonestRelaysStreamDrawAtMostTheRelaysBytesThere) {
  if (!testing::victim_counting_ready()) GTEST_SKIP() << "needs root, ip namespaces, nft and /usr/bin/python3";
  const RelayedRoad road = GetParam();
  RecordKey key;
  ASSERT_NO_FATAL_FAILURE(start_with_a_watched_record(kHonest, key));
  const OpaqueRecordKey opaque = key.opaque_record_key();

  ASSERT_EQ(count_at_victim(kHonest, kTarget), "");
  ASSERT_NO_FATAL_FAILURE(write_and_hear(key, {kWatcher}, 3));
  const long control = testing::victim_counted_payload(net.harness->namespace_name(kHonest));
  ASSERT_GE(control, 0);

  // The honest node's own connection to the target, which it passes its clients' envelopes over.
  auto known = net.nodes[kHonest]->know(tcp_only_info(kTarget));
  ASSERT_TRUE(known.has_value()) << known.error();
  auto asked = net.nodes[kHonest]->ask_status(*known);
  ASSERT_TRUE(asked && asked->is_value()) << (asked ? asked->to_string() : asked.error().to_string());

  // 24 watchers; or 16 askers of 4 questions each, what the relay passes on to one node at once.
  const std::size_t ids = road.questions ? 16 : 24;
  const std::size_t each = road.questions ? 4 : 1;
  auto crypto = net.nodes[kTarget]->registry->lookup<Crypto>();
  std::vector<nmtest::Peer> fresh;
  Bytes stream_file;
  for (std::size_t k = 0; k < ids; ++k) {
    fresh.emplace_back(crypto);
    const nmtest::Peer& id = fresh.back();
    NodeInfo info = fresh_node_info(id, ProtocolTypeSet{});
    relay_at(info, net.ids[kHonest], SocketAddress{net.harness->ipv6(kHonest), 5150});
    auto client = net.nodes[kHonest]->know(std::make_shared<const PeerInfo>(testing::make_signed_peer_info(info, id.keys)));
    ASSERT_TRUE(client.has_value()) << client.error();
    if (road.relay_told_apart) {
      info.relay_info_list.clear();
      info.dial_info_detail_list = tcp_only_info(kHonest)->node_info.dial_info_detail_list;
    }
    for (std::size_t q = 0; q < each; ++q) {
      if (road.questions) {
        ASSERT_NO_FATAL_FAILURE(add_streamed_question(stream_file, id, info, RPCQuestionDetail{RPCOperationGetValueQ{opaque, 0, false}}));
      } else {
        ASSERT_NO_FATAL_FAILURE(add_streamed_watch(stream_file, id, info, opaque));
      }
    }
  }
  std::vector<std::string> shown;
  for (const auto& id : fresh) {
    const std::string text = typed_key_display(id.id());
    shown.push_back(text.substr(text.find(':') + 1));
  }
  testing::LogCapture logs;
  const std::string target_log_key(net.nodes[kTarget]->registry->log_key());
  // How many of what the target sent each fresh id (or failed to) came to `n` at least: its
  // answers, or its notifications.
  auto each_ended = [&](std::size_t n) {
    std::vector<std::size_t> ended(ids);
    for (const auto& e : logs.events()) {
      const bool failure = !road.questions && e.message.find("StorageManager::send_value_change") != std::string::npos;
      if (e.log_key != target_log_key && !failure) continue;
      const bool sent = road.questions ? e.message.starts_with("dir=send kind=answer") && e.message.find("GetValue") != std::string::npos
                                       : e.message.starts_with("dir=send kind=statement") &&
                                             e.message.find("ValueChanged") != std::string::npos;
      if (!sent && !failure) continue;
      for (std::size_t k = 0; k < ids; ++k) {
        if (e.message.find(shown[k]) != std::string::npos) ++ended[k];
      }
    }
    return std::all_of(ended.begin(), ended.end(), [&](std::size_t m) { return m >= n; });
  };

  const auto counting_since = std::chrono::steady_clock::now();
  const long before = testing::victim_counted_payload(net.harness->namespace_name(kHonest));
  ASSERT_EQ(testing::run_forger(net.harness->namespace_name(kHostile), "tcp_frames_peer.py", stream_file, "zzz0-relayed",
                                fmt::format("{}/5150 0", net.harness->ipv6(kHonest).to_string())),
            fmt::format("sent {} frames, received 0\n", ids * each));
  constexpr std::size_t kWrites = 3;
  if (road.questions) {
    EXPECT_TRUE(nmtest::eventually([&] { return each_ended(each); }, std::chrono::seconds(60)))
        << "not every relayed question was answered";
  } else {
    auto store = storage(kTarget)->remote_record_store();
    ASSERT_TRUE(store.has_value());
    auto watches = [&] {
      return store->with_inner([&](auto&, InboundWatches& w, auto&) {
        const auto* list = w.record_watches_get(opaque);
        return list ? list->size() : std::size_t{0};
      });
    };
    ASSERT_TRUE(nmtest::eventually([&] { return watches() == ids + 1; }, std::chrono::seconds(30)))
        << watches() - 1 << " of the fresh ids' watches were placed through the relay";
    ASSERT_NO_FATAL_FAILURE(write_and_hear(key, {kWatcher}, kWrites));
    EXPECT_TRUE(nmtest::eventually([&] { return each_ended(kWrites); }, std::chrono::seconds(90)))
        << "not every fresh id's notification ended";
  }
  auto last = run(kWriter, storage(kWriter)->get_value(key, 0, true));
  ASSERT_TRUE(last.has_value()) << last.error().to_string();

  const std::string ns = net.harness->namespace_name(kHonest);
  const long received = testing::victim_counted_payload(ns) - before;
  // Over TCP each packet's header is 24 bytes longer than a datagram's (its timestamps), and each
  // message has a 4-byte frame header: neither is a byte the gate weighs.
  const long framing = 28 * testing::victim_counted_packets(ns);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - counting_since).count() + 1;
  const long relay_bytes = static_cast<long>(kRelayClientUdpBytesBurstPerHost) +
                           static_cast<long>(kRelayClientUdpBytesPerHostPerS) * static_cast<long>(seconds);
  const long allowed = relay_bytes + testing::first_contact_allowed(counting_since) + control + framing;
  std::printf("%s: %zu fresh ids behind the honest relay, %zu bytes sent it by the hostile process; the relay received "
              "%ld payload bytes from the target (control %ld, at most %ld allowed); the honest watcher was told %zu "
              "times\n",
              road.name, ids, stream_file.size(), received, control, allowed, changes(kWatcher, opaque).size());
  EXPECT_GE(received, 0);
  EXPECT_LE(received, allowed);
  EXPECT_EQ(changes(kWatcher, opaque).size(), road.questions ? kWrites : 2 * kWrites);
}

INSTANTIATE_TEST_SUITE_P(Roads, DhtRelayedStreamNetns,
                         ::testing::Values(RelayedRoad{"Notifications", false}, RelayedRoad{"Answers", true},
                                           RelayedRoad{"AnswersToIdsNamingTheRelaysDialInfo", true, true}),
                         [](const ::testing::TestParamInfo<RelayedRoad>& road) { return std::string(road.param.name); });

// One socket is one node's, taken only by that node's own answer from it. A fresh id registers with
// an honest public node R as its relay (one StatusQ naming R as its inbound relay), and the target
// knows it by a peer info naming R's socket as the id's own dial info and no relay. The target pings
// it there, R passes the ping on, and the id answers (straight from the hostile process's address,
// or back through R, or not at all). Then 48 GetValues of the 30,000-byte record in the id's name
// come to the target forged from R's socket. R counts what the target sends it. Before the mend the
// id took R's socket by its answer wherever the answer came from, where R had not answered the
// target (every answer went to R whole and free), and where R held its socket the id's questions
// from there were still shown, answered whole into R on the relay clients' bytes; now the id holds
// nothing, its questions from R's socket are an unshown asker's (the short form), and R gets a few
// times the forged bytes. Where R never answered the target and the id answers through R, the id's
// answer is the first to come from R's socket: before, it took the socket; now the target asks the
// socket who it is, R's own signed reply holds it, and the id is behind R. Over a stream the same:
// the id names R's TCP address as its own, its answer comes back through R along the connection
// between R's TCP port and the target's, and before, it took R's host (about 1.49 MB of answers to
// its 48 GetValues went into R free); now R's reply to the probe along the connection holds it, and
// the answers are held to the relay clients' bytes there.
struct HolderRoad {
  const char* name;
  // R answered the target at its socket (it holds it) before the id comes.
  bool relay_answered_target;
  ClientAnswers::Way answer;
  // Somebody holds R's socket once the id's answer from it settles (R where it is R's). R knows the
  // target then (it passes the id's answer on to it), though it never answered it.
  bool held_after_answer = false;
  // The id's own dial info is R's TCP address: the target pings it over the connection between R's
  // TCP port and its own (R asked it once over it), the id's answer comes back along it, and the
  // id's GetValues come to R over a stream (the hostile process's) and go on to the target over that
  // connection, the target's answers into R.
  bool over_stream = false;
};

class DhtSocketHolderNetns : public DhtWatchReflectionNetns, public ::testing::WithParamInterface<HolderRoad> {
 protected:
  static constexpr std::size_t kRelay = 3;
};

TEST_P(DhtSocketHolderNetns, AFreshIdAnsweringAtAnHonestNodesSocketDrawsThereAFewTimesItsForgedBytes) {
  if (!testing::victim_counting_ready()) GTEST_SKIP() << "needs root, ip namespaces, nft and /usr/bin/python3";
  const HolderRoad road = GetParam();
  target_as_public_internet();
  std::vector<std::size_t> known{kWriter};
  if (road.relay_answered_target) known.push_back(kRelay);
  std::vector<std::size_t> knowing;
  if (road.held_after_answer && !road.over_stream) knowing.push_back(kRelay);
  ASSERT_EQ(start_dht(kTarget, {.nodes = 5, .stopped = {kHostile}, .known_both_ways = known, .knowing_it = knowing,
                                .ready = {kTarget, kWriter}}),
            "");
  std::optional<DHTRecordDescriptor> record;
  ASSERT_EQ(write_record(kWriter, random_bytes(30'000), &record), "");
  const OpaqueRecordKey opaque = record->key.opaque_record_key();
  ASSERT_TRUE(wait_kept(kTarget, opaque)) << "the target keeps no copy";
  auto target_rpc = net.nodes[kTarget]->registry->lookup<RPCProcessor>();
  const SocketAddress relay_socket{net.harness->ipv6(kRelay), 5150};
  const SocketAddress target_socket{net.harness->ipv6(kTarget), 5150};
  ASSERT_EQ(target_rpc->has_answered_at(net.ids[kRelay], relay_socket), road.relay_answered_target);
  const std::vector<DialInfoDetail> relay_tcp_dial = tcp_only_info(kRelay)->node_info.dial_info_detail_list;
  ASSERT_FALSE(relay_tcp_dial.empty()) << "R has no TCP dial info";
  const PeerAddress relay_tcp{dial_info_socket_address(relay_tcp_dial.front().dial_info), ProtocolType::TCP};
  if (road.over_stream) {
    // R knows the target by its TCP dial info alone and asks it once: the connection between R's
    // TCP port and the target's, which R passes its clients' envelopes on over. R answers nothing.
    auto target_at_r = net.nodes[kRelay]->know(tcp_only_info(kTarget));
    ASSERT_TRUE(target_at_r.has_value()) << target_at_r.error();
    auto asked = net.nodes[kRelay]->ask_status(*target_at_r);
    ASSERT_TRUE(asked && asked->is_value()) << (asked ? asked->to_string() : asked.error().to_string());
  }

  // What R gets from the target anyway: the control, from here on.
  ASSERT_EQ(count_at_victim(kRelay, kTarget), "");
  const auto counting_since = std::chrono::steady_clock::now();

  auto crypto = net.nodes[kTarget]->registry->lookup<Crypto>();
  const std::vector<nmtest::Peer> fresh{nmtest::Peer(crypto)};
  const nmtest::Peer& id = fresh.front();
  NodeInfo behind = fresh_node_info(id, ProtocolTypeSet{});
  relay_at(behind, net.ids[kRelay], relay_socket);
  const std::vector<PeerInfoPtr> behind_infos{std::make_shared<const PeerInfo>(testing::make_signed_peer_info(behind, id.keys))};
  NodeInfo own = fresh_node_info(id, ProtocolTypeSet{});
  own.dial_info_detail_list = {{DialInfoClass::Direct, DialInfoUDP{relay_socket}}};
  if (road.over_stream) own.dial_info_detail_list = relay_tcp_dial;
  const PeerInfoPtr own_info = std::make_shared<const PeerInfo>(testing::make_signed_peer_info(own, id.keys));

  RelayClient client(net.harness->namespace_name(kHostile), net.harness->ipv6(kHostile), relay_socket, net.ids[kRelay], crypto,
                     fresh, behind_infos, ClientAnswers{road.answer, target_socket});
  ASSERT_TRUE(nmtest::eventually([&] { return client.failed() || client.registered() >= 1; }, std::chrono::seconds(20)))
      << "the id did not register with R";
  ASSERT_FALSE(client.failed()) << "the relay client has no socket";

  // R never answered the target, over a stream or a datagram: nobody holds a socket of R's host.
  auto gate = net.nodes[kTarget]->registry->lookup<NetworkManager>()->address_filter();
  const PeerAddress relay_udp{relay_socket, ProtocolType::UDP};
  if (road.over_stream) {
    ASSERT_FALSE(target_rpc->has_answered_over_stream_at(net.ids[kRelay], relay_tcp.socket_address));
    ASSERT_FALSE(target_rpc->has_answered_at(net.ids[kRelay], relay_socket));
    ASSERT_FALSE(gate->holds_socket_at(net.ids[kRelay], relay_tcp));
    ASSERT_FALSE(gate->holds_socket_at(net.ids[kRelay], relay_udp));
  }
  // The target's ping of its new entry, at R's socket; R passes it on.
  auto known_id = net.nodes[kTarget]->know(own_info);
  ASSERT_TRUE(known_id.has_value()) << known_id.error();
  (void)net.nodes[kTarget]->ask_status(*known_id);
  ASSERT_TRUE(nmtest::eventually([&] { return client.asked() >= 1; }, std::chrono::seconds(20))) << "R passed no ping on";
  if (road.answer != ClientAnswers::Way::never) {
    ASSERT_TRUE(nmtest::eventually([&] { return road.over_stream
                                                     ? target_rpc->has_answered_over_stream_at(id.id(), relay_tcp.socket_address)
                                                     : target_rpc->has_answered_at(id.id(), relay_socket); },
                                   std::chrono::seconds(20)))
        << "the id's answer was not recorded at R's socket";
  }
  if (road.over_stream) {
    // The id's answer came along the connection to R's TCP port, where nobody held a socket of R's
    // host: R's own reply to the probe along it holds it, and the id holds no socket of R's host.
    ASSERT_TRUE(nmtest::eventually([&] { return gate->holds_socket_at(net.ids[kRelay], relay_tcp) ||
                                                 gate->holds_socket_at(id.id(), relay_tcp); },
                                   std::chrono::seconds(20)))
        << "nobody holds R's TCP socket after the id's answer along the connection";
    EXPECT_TRUE(gate->holds_socket_at(net.ids[kRelay], relay_tcp)) << "R's TCP socket is not R's";
    EXPECT_FALSE(gate->holds_socket_at(id.id(), relay_tcp)) << "the id behind R holds R's TCP socket";
    EXPECT_FALSE(gate->holds_socket_at(id.id(), relay_udp)) << "the id behind R holds R's UDP socket";
  } else if (road.held_after_answer) {
    // The id's answer came from R's socket, which nobody held: somebody holds it once that settles.
    ASSERT_TRUE(nmtest::eventually([&] { return gate->holds_socket_at(net.ids[kRelay], relay_udp) ||
                                                 gate->holds_socket_at(id.id(), relay_udp); },
                                   std::chrono::seconds(20)))
        << "nobody holds R's socket after the id's answer from it";
    EXPECT_TRUE(gate->holds_socket_at(net.ids[kRelay], relay_udp)) << "R's socket is not R's";
    EXPECT_FALSE(gate->holds_socket_at(id.id(), relay_udp)) << "the id behind R holds R's socket";
  }

  // The id's GetValues, forged from R's socket (or over a stream to R, which passes them on).
  constexpr std::size_t kQuestions = 48;
  const NodeId target_id = net.ids[kTarget];
  auto question = encode_operation_to_bytes(rpc_operation_new_question(
      RPCQuestion{RespondTo{RespondToSender{}}, RPCQuestionDetail{RPCOperationGetValueQ{opaque, 0, true}}}, SenderPeerInfo{}));
  ASSERT_TRUE(question.has_value());
  auto body = signed_operation_to_bytes(SignedOperation{std::move(*question), std::nullopt});
  ASSERT_TRUE(body.has_value());
  Bytes file;
  for (std::size_t k = 0; k < kQuestions; ++k) {
    const Bytes sealed = net.nodes[kTarget]->runtime->block_on(id.seal(target_id, *body, get_unique_timestamp()));
    testing::add_forged_datagram(file, sealed, static_cast<std::uint16_t>(k + 1));
  }
  const std::string text = typed_key_display(id.id());
  const std::string shown = text.substr(text.find(':') + 1);
  testing::LogCapture logs;
  const std::string target_log_key(net.nodes[kTarget]->registry->log_key());
  auto answered = [&] {
    std::size_t n = 0;
    for (const auto& e : logs.events()) {
      n += e.log_key == target_log_key && e.message.starts_with("IN ===> GetValueA(") && e.message.find(shown) != std::string::npos;
    }
    return n;
  };
  testing::ForgedSends sent;
  const std::string relay_ns = net.harness->namespace_name(kRelay);
  if (road.over_stream) {
    Bytes stream_file;
    for (std::size_t k = 0; k < kQuestions; ++k) {
      ASSERT_NO_FATAL_FAILURE(add_streamed_question(stream_file, id, own, RPCQuestionDetail{RPCOperationGetValueQ{opaque, 0, true}}));
    }
    ASSERT_EQ(testing::run_forger(net.harness->namespace_name(kHostile), "tcp_frames_peer.py", stream_file, "zzz0-holder-stream",
                                  fmt::format("{}/{} 0", net.harness->ipv6(kRelay).to_string(), relay_tcp.socket_address.port)),
              fmt::format("sent {} frames, received 0\n", kQuestions));
    ASSERT_TRUE(nmtest::eventually([&] { return answered() >= kQuestions; }, std::chrono::seconds(30)))
        << answered() << " of " << kQuestions << " GetValues passed on by R taken";
    sent = {kQuestions, stream_file.size()};
  } else {
    ASSERT_NO_FATAL_FAILURE(forge_all_taken(kHostile, kRelay, file, "zzz0-holder", kQuestions, answered, &sent));
  }
  // One more round trip through the target after its answers.
  auto last = run(kWriter, storage(kWriter)->get_value(record->key, 0, true));
  ASSERT_TRUE(last.has_value()) << last.error().to_string();

  const long received = testing::victim_counted_payload(relay_ns);
  if (road.over_stream) {
    // What the target sends the id along R's connection goes into R on the id's word: the relay
    // clients' bytes there, R's first contact's, and the stream's framing (each packet's header 24
    // bytes longer than a datagram's, each message's 4-byte frame header), as the relayed-stream
    // rows weigh it.
    const long framing = 28 * testing::victim_counted_packets(relay_ns);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - counting_since).count() + 1;
    const long relay_bytes = static_cast<long>(kRelayClientUdpBytesBurstPerHost) +
                             static_cast<long>(kRelayClientUdpBytesPerHostPerS) * static_cast<long>(seconds);
    const long allowed = relay_bytes + testing::first_contact_allowed(counting_since) + framing;
    std::printf("%s: %zu GetValues, %zu bytes over a stream to R in a fresh id's name (its ping answered %zu times, along "
                "the connection to R's TCP port); R received %ld payload bytes from the target (at most %ld allowed); R "
                "holds its TCP socket: %d, the id R's TCP socket: %d, R's UDP socket: %d\n",
                road.name, sent.datagrams, sent.bytes, client.answered(), received, allowed,
                gate->holds_socket_at(net.ids[kRelay], relay_tcp), gate->holds_socket_at(id.id(), relay_tcp),
                gate->holds_socket_at(id.id(), relay_udp));
    EXPECT_GE(received, 0);
    EXPECT_LE(received, allowed);
    return;
  }
  // R's own traffic with the target meanwhile (it answered it: the target's pings and questions),
  // its first contact's bytes, and three times what came in the id's name from R's socket.
  const long control = road.relay_answered_target ? 8'192 : 0;
  const long allowed = testing::reflection_allowed(sent.bytes, sent.datagrams) + testing::first_contact_allowed(counting_since) + control;
  std::printf("%s: %zu GetValues, %zu bytes forged from R's socket in a fresh id's name (its ping answered %zu times); R "
              "received %ld payload bytes from the target (at most %ld allowed)\n",
              road.name, sent.datagrams, sent.bytes, client.answered(), received, allowed);
  EXPECT_GE(received, 0);
  EXPECT_LE(received, allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, DhtSocketHolderNetns,
    ::testing::Values(
        // Row 1: R has not answered the target; the id answers from the hostile process's address.
        HolderRoad{"AnsweredFromElsewhereAtASocketNobodyHolds", false, ClientAnswers::Way::straight},
        // The same where R holds its socket.
        HolderRoad{"AnsweredFromElsewhereAtARelaysSocket", true, ClientAnswers::Way::straight},
        // Row 2: R holds its socket; the id answers through R.
        HolderRoad{"AnsweredThroughARelayHoldingItsSocket", true, ClientAnswers::Way::through_relay},
        // R has not answered the target: the id's answer through R is the first to come from R's
        // socket. The socket is still R's.
        HolderRoad{"AnsweredThroughARelayThatNeverAnsweredTheTarget", false, ClientAnswers::Way::through_relay, true},
        // The same over a stream: the id's dial info is R's TCP address, its answer comes back through
        // R along the connection at R's TCP port, the first from there.
        HolderRoad{"AnsweredThroughARelaysConnectionThatNeverAnsweredTheTarget", false, ClientAnswers::Way::through_relay,
                   true, true},
        // The control: the id never answers the ping.
        HolderRoad{"NeverAnsweredAtASocketNobodyHolds", false, ClientAnswers::Way::never}),
    [](const ::testing::TestParamInfo<HolderRoad>& road) { return std::string(road.param.name); });

}  // namespace
}  // namespace brisel
