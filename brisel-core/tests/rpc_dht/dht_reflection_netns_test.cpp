// A forger of UDP sources against whole nodes (namespaces; as root, skipped elsewhere): a hostile
// process sends a DHT node signed GetValue questions, each naming a record whose subkey holds
// 30,000 bytes, from a victim's address, or asks from its own address and moves its entry's flow
// to the victim's with a datagram forged in its name. The victim, a namespace of its own, counts
// what the node sends it; an honest peer reads the record meanwhile.
#include <gtest/gtest.h>

#include <capnp/message.h>

#include <cstdio>
#include <string>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/rpc_processor/coders/message_io.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/operation.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/signed_operation.hpp"
#include "brisel-core/src/rpc_processor/coders/private_safety_route.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/testing/cluster_netns_test.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/peer_info_verifier_stand_in.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"
#include "brisel-core/testing/victim_byte_counter.hpp"
#include "brisel-core/testing/wired_node.hpp"
#include "brisel-core/tests/network_manager/nm_test_support.hpp"
#include "brisel-tools/src/assembly_buffer.hpp"
#include "brisel-tools/src/tools.hpp"
#include "rpc.capnp.h"

namespace brisel {
namespace {

class DhtReflectionNetns : public testing::ClusterNetnsTest {
 protected:
  static constexpr std::size_t kTarget = 0;
  static constexpr std::size_t kHonest = 1;
  static constexpr std::size_t kHostile = 2;
  static constexpr std::size_t kVictim = 3;
  // A reader the target has never asked anything.
  static constexpr std::size_t kFresh = 4;
  // Node i's record of one subkey of 30,000 random bytes, which the target keeps, and that value;
  // asserts on the way.
  void large_record(std::size_t i, std::optional<DHTRecordDescriptor>* record, Bytes* value) {
    *value = random_bytes(30'000);
    ASSERT_EQ(write_record(i, *value, record), "");
    ASSERT_TRUE(wait_kept(kTarget, (*record)->key.opaque_record_key())) << "the target keeps no copy";
  }
  // Three whole reads of `key` by the honest peer while the target works through a flood: how
  // many brought `value`.
  void read_honestly(const RecordKey& key, const Bytes& value, std::size_t* reads) {
    for (int i = 0; i < 3; ++i) {
      auto read = run(kHonest, storage(kHonest)->get_value(key, 0, true));
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      if (read->has_value() && (*read)->data == value) ++*reads;
    }
  }
  // Waits for the target's answers to the forged questions, then makes one more round trip after
  // the last answer was built, so its datagrams have left.
  void wait_answered(const testing::LogCapture& logs, std::size_t questions, const RecordKey& key) {
    auto answered = [&] { return logged(logs, kTarget, "IN ===> GetValueA("); };
    EXPECT_TRUE(nmtest::eventually([&] { return answered() >= questions; }, std::chrono::seconds(30)))
        << answered() << " of " << questions << " questions answered";
    auto last = run(kHonest, storage(kHonest)->get_value(key, 0, true));
    ASSERT_TRUE(last.has_value()) << last.error().to_string();
  }
  // A signed question of no sender's key (the envelope names who asks).
  static Bytes signed_question(RPCQuestionDetail detail) {
    auto op = encode_operation_to_bytes(
        rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, std::move(detail)}, SenderPeerInfo{}));
    EXPECT_TRUE(op.has_value());
    auto body = signed_operation_to_bytes(SignedOperation{op ? std::move(*op) : Bytes{}, std::nullopt});
    EXPECT_TRUE(body.has_value());
    return body ? std::move(*body) : Bytes{};
  }
};

// Before the mend every question drew its 30,000-byte answer at the victim, up to the answer rate
// (32 a second): a hundred times what the forger sent. Now the node sends the victim no more than
// three times the bytes forged in its name, and the honest peer, whose address the node knows,
// reads the whole value throughout.
TEST_F(DhtReflectionNetns, ForgedQuestionsForALargeValueReflectAtMostThreeTimesTheirBytesAtTheVictim) {
  if (!testing::victim_counting_ready()) GTEST_SKIP() << "needs root, ip namespaces, nft and /usr/bin/python3";
  ASSERT_EQ(start_dht(kTarget, {.nodes = 4, .stopped = {kHostile, kVictim}, .known_both_ways = {kHonest}, .knowing_it = {},
                                .ready = {kTarget, kHonest}}),
            "");
  std::optional<DHTRecordDescriptor> record;
  Bytes large;
  ASSERT_NO_FATAL_FAILURE(large_record(kHonest, &record, &large));
  const OpaqueRecordKey opaque = record->key.opaque_record_key();

  // The forger's questions: signed envelopes of fresh keys, each wanting the descriptor too.
  constexpr std::size_t kQuestions = 64;
  auto crypto = net.nodes[kTarget]->registry->lookup<Crypto>();
  const NodeId target_id = net.ids[kTarget];
  const Bytes body = signed_question(RPCQuestionDetail{RPCOperationGetValueQ{opaque, 0, true}});
  ASSERT_FALSE(body.empty());
  Bytes file;
  for (std::size_t k = 0; k < kQuestions; ++k) {
    const nmtest::Peer from(crypto);
    const Bytes sealed = net.nodes[kTarget]->runtime->block_on(from.seal(target_id, body, get_unique_timestamp()));
    ASSERT_LE(sealed.size(), kFragmentMaxChunkLen);
    testing::add_forged_datagram(file, sealed, static_cast<std::uint16_t>(k + 1));
  }
  ASSERT_EQ(count_at_victim(kVictim, kTarget), "");

  testing::LogCapture logs;
  testing::ForgedSends sent;
  ASSERT_EQ(forge(kHostile, kVictim, kTarget, file, "zzz0-reflect", &sent), "");
  ASSERT_EQ(sent.datagrams, kQuestions);

  // The honest peer reads the whole value while the target works through the flood.
  std::size_t honest_reads = 0;
  ASSERT_NO_FATAL_FAILURE(read_honestly(record->key, large, &honest_reads));
  ASSERT_NO_FATAL_FAILURE(wait_answered(logs, kQuestions, record->key));

  const long reflected = victim_bytes(kVictim);
  const long allowed = testing::reflection_allowed(sent.bytes, sent.datagrams);
  std::printf("forged: %zu datagrams, %zu bytes; the victim received %ld bytes from the target (at most %ld allowed); "
              "honest reads %zu of 3\n",
              sent.datagrams, sent.bytes, reflected, allowed, honest_reads);
  EXPECT_GE(reflected, 0);
  EXPECT_LE(reflected, allowed);
  EXPECT_EQ(honest_reads, 3u);
}

// The asker answered this node once at its own address (a ping of its entry), then asks from there
// for the large value, each question followed at once by a small datagram signed by the same id
// from the victim's address. Before the mend each answer went to the asker's entry over its newest
// flow, which that datagram had just moved to the victim: whole 30,000-byte answers reached it,
// twenty times what was forged in its name. Now every answer leaves over its question's flow, the
// victim receives no more than three times the bytes forged in its name, an honest reader is
// answered all along, and a reader the target has never asked anything reads the whole value.
TEST_F(DhtReflectionNetns, AForgedDatagramInAnAnsweredAskersNameDrawsNoAnswerOfItsQuestionsAtTheVictim) {
  if (!testing::victim_counting_ready()) GTEST_SKIP() << "needs root, ip namespaces, nft and /usr/bin/python3";
  ASSERT_EQ(start_dht(kTarget, {.nodes = 5, .stopped = {kVictim}, .known_both_ways = {kHonest, kHostile}, .knowing_it = {},
                                .ready = {kTarget, kHonest, kFresh}}),
            "");
  std::optional<DHTRecordDescriptor> record;
  Bytes large;
  ASSERT_NO_FATAL_FAILURE(large_record(kHonest, &record, &large));
  const OpaqueRecordKey opaque = record->key.opaque_record_key();

  // The asker is the hostile node itself: the target has had an answer from its id at its address.
  const Address target_at = net.harness->ipv6(kTarget);
  const Address asker_at = net.harness->ipv6(kHostile);
  const Address victim_at = net.harness->ipv6(kVictim);
  const NodeId asker_id = net.ids[kHostile];
  auto target_rpc = net.nodes[kTarget]->registry->lookup<RPCProcessor>();
  ASSERT_TRUE(target_rpc->has_answered_at(asker_id, SocketAddress{asker_at, 5150}));
  ASSERT_FALSE(target_rpc->has_answered_at(asker_id, SocketAddress{victim_at, 5150}));

  constexpr std::size_t kQuestions = 32;
  auto crypto = net.nodes[kTarget]->registry->lookup<Crypto>();
  nmtest::Peer asker(crypto);
  asker.keys = net.nodes[kHostile]->key_pair();
  ASSERT_EQ(asker.id(), asker_id);
  const NodeId target_id = net.ids[kTarget];
  const Bytes read_body = signed_question(RPCQuestionDetail{RPCOperationGetValueQ{opaque, 0, true}});
  const Bytes status_body = signed_question(RPCQuestionDetail{RPCOperationStatusQ{std::nullopt}});
  // Each datagram names its source first: 0 is the asker's own address and port, 1 the victim's.
  Bytes file;
  std::uint16_t sequence = 0;
  auto add = [&](std::uint8_t source, const Bytes& body) {
    const Bytes sealed = net.nodes[kTarget]->runtime->block_on(asker.seal(target_id, body, get_unique_timestamp()));
    ASSERT_LE(sealed.size(), kFragmentMaxChunkLen);
    file.push_back(source);
    testing::add_forged_datagram(file, sealed, ++sequence);
  };
  for (std::size_t k = 0; k < kQuestions; ++k) {
    add(0, read_body);
    add(1, status_body);
  }
  ASSERT_EQ(count_at_victim(kVictim, kTarget), "");

  testing::LogCapture logs;
  const std::string sent = testing::run_forger(
      net.harness->namespace_name(kHostile), "interleaved_source_udp_peer.py", file, "zzz0-interleave",
      fmt::format("{}/5150 {}/5150 {}/5150", target_at.to_string(), asker_at.to_string(), victim_at.to_string()));
  std::size_t asked = 0, asked_bytes = 0, forged = 0, forged_bytes = 0, failed = 0;
  ASSERT_EQ(std::sscanf(sent.c_str(), "source 0: %zu datagrams %zu bytes, source 1: %zu datagrams %zu bytes, %zu failed",
                        &asked, &asked_bytes, &forged, &forged_bytes, &failed),
            5)
      << sent;
  ASSERT_EQ(asked, kQuestions);
  ASSERT_EQ(forged, kQuestions);

  std::size_t honest_reads = 0;
  ASSERT_NO_FATAL_FAILURE(read_honestly(record->key, large, &honest_reads));
  // A reader new to the target (it knows the target, the target has not asked it anything yet)
  // opens and reads the record: its first answers over UDP are held to what its own questions
  // bought, and it has the whole value, over a stream when told to ask there.
  ASSERT_EQ(net.introduce(kFresh, kTarget), "");
  const bool fresh_unanswered = !target_rpc->has_answered_at(net.ids[kFresh], SocketAddress{net.harness->ipv6(kFresh), 5150});
  auto opened = run(kFresh, storage(kFresh)->open_record(record->key, std::nullopt, Sequencing::PreferUnordered));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto fresh_read = run(kFresh, storage(kFresh)->get_value(record->key, 0, true));
  ASSERT_TRUE(fresh_read.has_value()) << fresh_read.error().to_string();
  ASSERT_TRUE(fresh_read->has_value());
  EXPECT_EQ((*fresh_read)->data, large);
  ASSERT_NO_FATAL_FAILURE(wait_answered(logs, kQuestions, record->key));

  const long reflected = victim_bytes(kVictim);
  const long allowed = testing::reflection_allowed(forged_bytes, forged);
  std::printf("asked: %zu datagrams, %zu bytes from the asker's address; forged: %zu datagrams, %zu bytes; the victim "
              "received %ld bytes from the target (at most %ld allowed); honest reads %zu of 3; a new reader %s\n",
              asked, asked_bytes, forged, forged_bytes, reflected, allowed, honest_reads,
              fresh_unanswered ? "the target had not asked yet read the value" : "read the value (the target had asked it)");
  EXPECT_GE(reflected, 0);
  EXPECT_LE(reflected, allowed);
  EXPECT_EQ(honest_reads, 3u);
}

// A question over a safety route is answered over the reply route it carries, unsafe to that
// route's first hop, whose peer info the asker writes. The hostile process asks from its own
// address, each question under a fresh id over a safety route of no hops of its own, with a reply
// route whose first hop is a fresh id whose only dial info is the victim's address: nothing comes
// in the victim's name. Before the gate the ~30 KiB answers went there whole, for a question of a
// few hundred bytes each, neither the bound of unverified answers nor the answer rate applying to
// a routed one. Now the victim gets no more than the first-contact budget of an address that never
// answered, and an honest reader is answered all along.
TEST_F(DhtReflectionNetns, RoutedQuestionsWhoseReplyRouteBeginsAtTheVictimDrawNoAnswersThere) {
  if (!testing::victim_counting_ready()) GTEST_SKIP() << "needs root, ip namespaces, nft and /usr/bin/python3";
  ASSERT_EQ(start_dht(kTarget, {.nodes = 4, .stopped = {kHostile, kVictim}, .known_both_ways = {kHonest}, .knowing_it = {},
                                .ready = {kTarget, kHonest}}),
            "");
  std::optional<DHTRecordDescriptor> record;
  Bytes large;
  ASSERT_NO_FATAL_FAILURE(large_record(kHonest, &record, &large));
  const OpaqueRecordKey opaque = record->key.opaque_record_key();

  constexpr std::size_t kQuestions = 8;
  auto crypto = net.nodes[kTarget]->registry->lookup<Crypto>();
  auto system = crypto->get(CRYPTO_KIND_BRS0);
  const NodeId target_id = net.ids[kTarget];
  const PublicKey target_key{target_id.kind, BarePublicKey(target_id.value.bytes)};
  const Address victim_at = net.harness->ipv6(kVictim);
  Bytes file;
  for (std::size_t k = 0; k < kQuestions; ++k) {
    // The reply route: one hop, a fresh id's own peer info naming the victim's address.
    const nmtest::Peer hop(crypto);
    NodeInfo info;
    info.timestamp = get_raw_timestamp();
    info.envelope_support = {kEnvelopeMagicEnv0};
    info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, hop.keys.value.key}};
    info.outbound_protocols = ProtocolTypeSet::all();
    info.address_types = AddressTypeSet::all();
    info.capabilities = {Capability("ROUT")};
    info.dial_info_detail_list = {{DialInfoClass::Direct, DialInfoUDP{SocketAddress{victim_at, 5150}}}};
    auto hop_info = std::make_shared<const PeerInfo>(testing::make_signed_peer_info(info, hop.keys));
    auto reply = std::make_shared<const PrivateRoute>(
        new_stub_private_route(PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(hop.keys.value.key.bytes)}, hop_info));
    auto question = encode_operation_to_bytes(rpc_operation_new_question(
        RPCQuestion{RespondTo{reply}, RPCQuestionDetail{RPCOperationGetValueQ{opaque, 0, true}}}, SenderPeerInfo{}));
    ASSERT_TRUE(question.has_value());
    auto inner = signed_operation_to_bytes(SignedOperation{std::move(*question), std::nullopt});
    ASSERT_TRUE(inner.has_value());
    // Over a safety route of the asker's fresh key that ends at once at the target.
    const nmtest::Peer asker(crypto);
    auto shared = system->cached_dh(target_key, asker.secret());
    ASSERT_TRUE(shared.has_value());
    const Nonce nonce = system->random_nonce();
    auto sealed_op = system->encrypt_aead(*inner, nonce, *shared);
    ASSERT_TRUE(sealed_op.has_value());
    auto routed = RoutedOperation::create(RoutingDomain::PublicInternet, Sequencing::PreferUnordered, {}, nonce,
                                          std::move(*sealed_op));
    ASSERT_TRUE(routed.has_value());
    auto safety = std::make_shared<const SafetyRoute>(SafetyRoute{
        PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(asker.keys.value.key.bytes)}, PrivateRoute{target_key, PrivateRouteEmpty{}}});
    auto route = encode_operation_to_bytes(rpc_operation_new_statement(
        RPCStatement{RPCStatementDetail{RPCOperationRoute{std::move(safety), std::move(*routed)}}}, SenderPeerInfo{}));
    ASSERT_TRUE(route.has_value());
    auto body = signed_operation_to_bytes(SignedOperation{std::move(*route), std::nullopt});
    ASSERT_TRUE(body.has_value());
    const Bytes sealed = net.nodes[kTarget]->runtime->block_on(asker.seal(target_id, *body, get_unique_timestamp()));
    ASSERT_LE(sealed.size(), kFragmentMaxChunkLen);
    testing::add_forged_datagram(file, sealed, static_cast<std::uint16_t>(k + 1));
  }
  ASSERT_EQ(count_at_victim(kVictim, kTarget), "");
  const auto counting_since = std::chrono::steady_clock::now();

  testing::LogCapture logs;
  testing::ForgedSends sent;
  // From the hostile process's own address: nothing is sent in the victim's name.
  ASSERT_EQ(forge(kHostile, kHostile, kTarget, file, "zzz0-routed", &sent), "");
  ASSERT_EQ(sent.datagrams, kQuestions);
  std::size_t honest_reads = 0;
  ASSERT_NO_FATAL_FAILURE(read_honestly(record->key, large, &honest_reads));
  ASSERT_NO_FATAL_FAILURE(wait_answered(logs, kQuestions, record->key));

  const long reflected = victim_bytes(kVictim);
  const long payload = testing::victim_counted_payload(net.harness->namespace_name(kVictim));
  const long allowed = testing::first_contact_allowed(counting_since);
  std::printf("asked: %zu routed questions, %zu bytes from the hostile address; the victim received %ld bytes from the "
              "target, %ld of them payload (at most %ld allowed); honest reads %zu of 3\n",
              sent.datagrams, sent.bytes, reflected, payload, allowed, honest_reads);
  EXPECT_GE(payload, 0);
  EXPECT_LE(payload, allowed);
  EXPECT_EQ(honest_reads, 3u);
}

// A safety route's layers are all its sender's: a hostile process sends the target, over a stream
// from its own address, one routed operation whose safety route names the target and an honest
// node in turn, its data 16,000 bytes. Over 48 hops each pass through the target sent the whole
// operation on to the honest node again (about 490 KB there for the 24 KB sent). Over 3 hops whose
// last, the target again, switches to a private route beginning at the honest node, the target
// sent it on there a second time. Now each node passes an operation on once as a hop of a safety
// route, its last hop's switch included, and the honest node gets it from the target once.
struct RouteLoop {
  const char* name;
  std::size_t hops;
  // The last hop's private route begins at the honest node; else at a node nobody knows.
  bool private_route_at_honest;
};

class DhtRouteLoopNetns : public DhtReflectionNetns, public ::testing::WithParamInterface<RouteLoop> {};

TEST_P(DhtRouteLoopNetns, ARoutedOperationWhoseSafetyRouteLoopsOverTheTargetIsPassedOnByItOnce) {
  if (!testing::victim_counting_ready()) GTEST_SKIP() << "needs root, ip namespaces, nft and /usr/bin/python3";
  const RouteLoop loop = GetParam();
  ASSERT_EQ(start_dht(kTarget, {.nodes = 4, .stopped = {kHostile, kVictim}, .known_both_ways = {kHonest}, .knowing_it = {},
                                .ready = {}}),
            "");
  // Both pass routed operations on.
  net.nodes[kTarget]->public_internet_capabilities = {Capability("DHTV"), Capability("ROUT")};
  net.publish(kTarget);
  net.nodes[kHonest]->public_internet_capabilities = {Capability("ROUT")};
  net.publish(kHonest);

  auto crypto = net.nodes[kTarget]->registry->lookup<Crypto>();
  auto system = crypto->get(CRYPTO_KIND_BRS0);
  const NodeId target_id = net.ids[kTarget];
  const NodeId hops[2] = {target_id, net.ids[kHonest]};
  const std::size_t kHops = loop.hops;
  const nmtest::Peer safety(crypto);
  // From the innermost layer out: the last hop's, a private route to a node nobody knows (the
  // operation ends there); each one before it names the next hop and carries its layer sealed.
  auto layer_bytes = [](auto encode) -> Bytes {
    capnp::MallocMessageBuilder message;
    encode(message);
    auto bytes = message_to_single_segment_bytes(message);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::move(*bytes) : Bytes{};
  };
  const nmtest::Peer nowhere(crypto);
  Bytes plain = layer_bytes([&](capnp::MallocMessageBuilder& m) {
    EXPECT_TRUE(encode_private_route(new_stub_private_route(PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(nowhere.keys.value.key.bytes)},
                                                            RouteNode{loop.private_route_at_honest ? net.ids[kHonest]
                                                                                                   : nowhere.id()}),
                                     m.initRoot<rpc_schema::PrivateRoute>())
                    .has_value());
  });
  plain.push_back(0x01);
  RouteHopData outer;
  for (std::size_t pos = kHops; pos-- > 0;) {
    const NodeId& hop = hops[pos % 2];
    auto shared = system->cached_dh(PublicKey{hop.kind, BarePublicKey(hop.value.bytes)}, safety.secret());
    ASSERT_TRUE(shared.has_value());
    const Nonce nonce = system->random_nonce();
    auto sealed = system->encrypt_aead(plain, nonce, *shared);
    ASSERT_TRUE(sealed.has_value());
    outer = RouteHopData{nonce, std::move(*sealed)};
    if (pos == 0) break;
    plain = layer_bytes([&](capnp::MallocMessageBuilder& m) {
      EXPECT_TRUE(encode_route_hop(RouteHop{hop, outer}, m.initRoot<rpc_schema::RouteHop>()).has_value());
    });
    plain.push_back(0x00);
  }
  auto routed = RoutedOperation::create(RoutingDomain::PublicInternet, Sequencing::PreferUnordered, {},
                                        system->random_nonce(), random_bytes(16'000));
  ASSERT_TRUE(routed.has_value());
  auto safety_route = std::make_shared<const SafetyRoute>(
      SafetyRoute{PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(safety.keys.value.key.bytes)}, std::move(outer)});
  auto route = encode_operation_to_bytes(rpc_operation_new_statement(
      RPCStatement{RPCStatementDetail{RPCOperationRoute{std::move(safety_route), std::move(*routed)}}}, SenderPeerInfo{}));
  ASSERT_TRUE(route.has_value());
  auto body = signed_operation_to_bytes(SignedOperation{std::move(*route), std::nullopt});
  ASSERT_TRUE(body.has_value());
  const nmtest::Peer sender(crypto);
  const Bytes sealed = net.nodes[kTarget]->runtime->block_on(sender.seal(target_id, *body, get_unique_timestamp()));
  ASSERT_LT(sealed.size(), std::size_t{65'535});
  Bytes stream_file;
  stream_file.push_back(static_cast<std::uint8_t>(sealed.size() >> 8));
  stream_file.push_back(static_cast<std::uint8_t>(sealed.size()));
  stream_file.insert(stream_file.end(), sealed.begin(), sealed.end());

  ASSERT_EQ(count_at_victim(kHonest, kTarget), "");
  const auto counting_since = std::chrono::steady_clock::now();
  testing::LogCapture logs;
  // Every pass of either node ends in its send on, or in its refusal to pass it on again; the last
  // hop's private route goes nowhere, or to the honest node.
  // A second pass of the target's ends the wait at once: it is what the test is for.
  const std::string target_log_key(net.nodes[kTarget]->registry->log_key());
  auto ended = [&] {
    std::size_t n = 0;
    std::size_t target_passes = 0;
    for (const auto& e : logs.events()) {
      n += e.message.find("safety route passes this node again") != std::string::npos ||
           e.message.find("could not get route node hop ref") != std::string::npos;
      target_passes += e.log_key == target_log_key && e.message.starts_with("dir=send kind=statement") &&
                       e.message.find("desc=Route ") != std::string::npos;
    }
    return n + (target_passes >= 2);
  };
  ASSERT_EQ(testing::run_forger(net.harness->namespace_name(kHostile), "tcp_frames_peer.py", stream_file, "zzz0-route-loop",
                                fmt::format("{}/5150 0", net.harness->ipv6(kTarget).to_string())),
            "sent 1 frames, received 0\n");
  EXPECT_TRUE(nmtest::eventually([&] { return ended() >= 1; }, std::chrono::seconds(60))) << "the operation's passes did not end";
  // One more round trip between the two after the last pass.
  auto table = net.nodes[kTarget]->registry->lookup<RoutingTable>();
  auto honest = table->lookup_node_ref(net.ids[kHonest]);
  ASSERT_TRUE(honest.has_value() && honest->has_value());
  auto rpc = net.nodes[kTarget]->registry->lookup<RPCProcessor>();
  const FilteredNodeRef to(**honest, domain_filter(RoutingDomain::PublicInternet), Sequencing::PreferUnordered);
  (void)run(kTarget, rpc->rpc_call_status(Destination::direct(table_rpc_node_ref(to), Sequencing::PreferUnordered)));

  const long received = testing::victim_counted_payload(net.harness->namespace_name(kHonest));
  // Once: the operation, a layer or more less than what came, and the status round trip's share.
  const long allowed = static_cast<long>(sealed.size()) + testing::first_contact_allowed(counting_since);
  std::printf("%s: one routed operation of %zu bytes over a safety route of %zu hops, the target and the honest node in "
              "turn; the honest node received %ld payload bytes from the target (at most %ld allowed)\n",
              loop.name, sealed.size(), kHops, received, allowed);
  EXPECT_GE(received, 0);
  EXPECT_LE(received, allowed);
}

INSTANTIATE_TEST_SUITE_P(Roads, DhtRouteLoopNetns,
                         ::testing::Values(RouteLoop{"FortyEightSafetyHops", 48, false},
                                           RouteLoop{"SwitchingToAPrivateRouteAtTheHonestNode", 3, true}),
                         [](const ::testing::TestParamInfo<RouteLoop>& loop) { return std::string(loop.param.name); });

}  // namespace
}  // namespace brisel
