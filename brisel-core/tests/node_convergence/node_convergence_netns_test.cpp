// Whole nodes in namespaces the test makes (root only): nodes bootstrapping from one TXT record
// that a real DNS server serves fill every table on their own ticks, a stopped node turns Missing
// in its peers' tables, a node search walks a line of nodes, and discovery through one node
// registers the nodes it knows, and a node cut off for a minute and a half is taken back on both
// sides. Every wait is bounded by a deadline and stops as soon as its condition holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/routing_table/types/hash_coordinate.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/operation.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/signed_operation.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/peer_info_verifier_stand_in.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"
#include "brisel-core/testing/victim_byte_counter.hpp"
#include "brisel-core/testing/wired_node.hpp"
#include "brisel-core/tests/network_manager/nm_test_support.hpp"

namespace brisel {
namespace {

using testing::count_known;
using testing::entry_state;
using testing::NetnsHarness;
using testing::RtNetnsCluster;
using testing::WiredNode;
using Clock = std::chrono::steady_clock;

// A cluster per test; skipped (visibly) without root; no namespace of the test may be left.
class NodeConvergenceNetns : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(net.stop()) << "a namespace was left"; }

  void make(std::size_t n, std::map<std::size_t, RtNetnsCluster::HandlerMaker> handlers = {}) {
    if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
    const std::string failed = net.start(n, std::move(handlers));
    ASSERT_EQ(failed, "");
  }
  // Nodes on their own routing domains, bootstrapping from node 0's TXT record.
  void make_bootstrapped(std::size_t n) {
    if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
    if (NetnsHarness::sh("command -v dnsmasq").first != 0) GTEST_SKIP() << "dnsmasq is not installed";
    const std::string failed = net.start_bootstrapped(n);
    ASSERT_EQ(failed, "");
  }
  using Handlers = std::map<std::size_t, RtNetnsCluster::HandlerMaker>;

  RtNetnsCluster net;
};

TEST_F(NodeConvergenceNetns, EightNodesBootstrapFromOneTxtRecordAndHoldEachOther) {
  constexpr std::size_t kNodes = 8;
  testing::LogCapture logs;
  make_bootstrapped(kNodes);
  if (IsSkipped() || HasFatalFailure()) return;

  const auto begin = Clock::now();
  const bool converged = net.wait_each_held(BucketEntryState::Unreliable, std::chrono::seconds(90));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  std::printf("converged=%d after %zu rounds, %lld ms\n", converged ? 1 : 0, net.rounds, static_cast<long long>(took.count()));
  if (!converged) {
    // What the bootstrap and the stages said, to tell where the joining stopped.
    std::size_t shown = 0;
    for (const auto& e : logs.events()) {
      const bool telling = e.message.find("ootstrap") != std::string::npos || e.message.find("stage:") != std::string::npos ||
                           (e.level <= LogLevel::Info && e.log_key == "rtns1");
      if (telling && shown++ < 80) std::printf("%s %s: %s\n", e.log_key.c_str(), e.target.c_str(), e.message.substr(0, 200).c_str());
    }
  }
  for (std::size_t i = 0; i < kNodes; ++i) {
    SCOPED_TRACE(fmt::format("node {}", i));
    // Held as live once (the wait above), and still held.
    EXPECT_EQ(count_known(*net.nodes[i], net.others(i), BucketEntryState::Missing), kNodes - 1) << net.bucket_line(i);
    // Each node published its own peer info, with its public IPv4 dial info.
    const PeerInfoPtr own = net.public_info(i);
    ASSERT_NE(own, nullptr);
    bool public_v4 = false;
    for (const auto& d : own->node_info.dial_info_detail_list)
      public_v4 = public_v4 || dial_info_socket_address(d.dial_info).address == net.harness->public_ipv4(i);
    EXPECT_TRUE(public_v4);
  }
  // Every node but node 0 (which has no bootstrap entry) finishes a bootstrap from the record. Its
  // last stage (the searches around the peer and around itself, then a flush) can end after the
  // tables are full: the test waits for each node's own line. Nodes, not lines, are counted: a node
  // can bootstrap again and write its lines twice before a slower node writes its first.
  const auto without_line = [&](std::string_view line) {
    const auto events = logs.events();
    std::string out;
    for (std::size_t i = 1; i < kNodes; ++i) {
      const std::string key(net.nodes[i]->registry->log_key());
      if (std::none_of(events.begin(), events.end(),
                       [&](const auto& e) { return e.log_key == key && e.message.starts_with(line); }))
        out += fmt::format(" {}", i);
    }
    return out;
  };
  EXPECT_TRUE(net.wait_until([&] { return without_line("Bootstrap finished in").empty(); }, std::chrono::seconds(60), {},
                             false))
      << "bootstrap not finished on node(s)" << without_line("Bootstrap finished in");
  // The record names its node without a signature of its own: each bootstrap reached it directly,
  // had its signed peer info (asked for it until it came) and then searched for capable nodes (a
  // run's finish line follows that line of the same node).
  for (const auto& e : logs.events()) {
    EXPECT_FALSE(e.message.starts_with("invalid contact method for bootstrap")) << e.log_key << ": " << e.message;
  }
  EXPECT_EQ(without_line("Bootstrap of BRS0 successful via "), "") << "node(s) without a successful bootstrap search";
}

// A node that stops turns Missing (or worse) in every peer's table once the ping schedule reaches
// it: the table clocks are moved on past the 5 s between pings of an Unreliable node, so what is
// left is at most three lost questions of 5 s each (the unordered threshold and the RPC time-out).
// The live nodes keep each other, though not at every instant: a route test that ran through the
// stopped node charges every hop of its route with a failed send (the loopback cannot tell which
// hop lost it), so a live hop is Missing until its next ping, which a Missing node gets on the next
// validator tick. So the test waits for the live nodes to hold each other again, with the clocks
// standing still: moved on five times faster than real time they multiply the routed traffic and
// can slow a node past the RPC time-out, which is a lost question of its own.
TEST_F(NodeConvergenceNetns, StoppedNodeTurnsMissingInItsPeersTables) {
  // A node holding fewer than four others keeps bootstrapping and pings nobody: six nodes.
  constexpr std::size_t kNodes = 6;
  make_bootstrapped(kNodes);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(net.wait_each_held(BucketEntryState::Unreliable, std::chrono::seconds(90))) << "the nodes did not converge";

  const std::size_t gone = kNodes - 1;
  net.nodes[gone]->shutdown();
  auto missing_everywhere = [&] {
    for (std::size_t i = 0; i < gone; ++i) {
      auto st = entry_state(*net.nodes[i], net.ids[gone]);
      if (!st || *st > BucketEntryState::Missing) return false;
    }
    return true;
  };
  // Three lost questions of up to 5 s each, on ticks a second apart, with room for a loaded machine.
  constexpr auto kLimit = std::chrono::seconds(40);
  const auto begin = Clock::now();
  const bool missing = net.wait_until(missing_everywhere, kLimit, [&] {
    for (std::size_t i = 0; i < gone; ++i) *net.nodes[i]->table_clock_offset_us += 5'000'000;
  });
  std::printf("missing after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count()));
  EXPECT_TRUE(missing);
  for (std::size_t i = 0; i < gone; ++i) {
    SCOPED_TRACE(fmt::format("node {}", i));
    auto table = net.nodes[i]->registry->lookup<RoutingTable>();
    auto ref = table->lookup_node_ref(net.ids[gone]);
    ASSERT_TRUE(ref && *ref);
    EXPECT_LE((*ref)->state(table->now()), BucketEntryState::Missing) << state_reason_text((*ref)->state_reason(table->now()));
    const std::size_t flows = (*ref)->operate([](const BucketEntryLiveState& st) { return st.last_flows.size(); });
    std::printf("node %zu holds %zu flows to the stopped node\n", i, flows);
  }

  // Which live nodes another live node holds below Unreliable, and why (empty: none).
  auto live_below_unreliable = [&] {
    std::string out;
    for (std::size_t i = 0; i < gone; ++i) {
      auto table = net.nodes[i]->registry->lookup<RoutingTable>();
      for (std::size_t j = 0; j < gone; ++j) {
        if (j == i) continue;
        auto ref = table->lookup_node_ref(net.ids[j]);
        if (!ref || !*ref) {
          out += fmt::format(" node {} lost node {};", i, j);
          continue;
        }
        const auto reason = (*ref)->state_reason(table->now());
        if (reason.state < BucketEntryState::Unreliable)
          out += fmt::format(" node {} holds node {} {};", i, j, state_reason_text(reason));
      }
    }
    return out;
  };
  const std::string after_stop = live_below_unreliable();
  if (!after_stop.empty()) std::printf("live nodes below Unreliable when the stopped one was Missing:%s\n", after_stop.c_str());
  const auto again = Clock::now();
  const bool held = net.wait_until([&] { return live_below_unreliable().empty(); }, std::chrono::seconds(30));
  std::printf("live nodes held each other after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - again).count()));
  EXPECT_TRUE(held) << "still below Unreliable:" << live_below_unreliable();
}

// A key pair whose node id (the public key) falls into bucket `bucket` of the node `near`.
KeyPair key_in_bucket(const KeyPair& near, std::uint16_t bucket) {
  const Brs0CryptoSystem brs0;
  for (;;) {
    KeyPair k = brs0.generate_keypair();
    auto index = bucket_index_of(near.value.key.view(), k.value.key.view());
    if (index && *index && **index == bucket) return k;
  }
}

// Two peers of node 1 fall into one of its buckets that keeps a single entry (index 8: their ids
// share exactly the first eight bits with node 1's). The first is held live when the second joins,
// and node 1 meets the second only through that node's own questions: the second bootstraps from
// node 0 and then pings node 1. Every node still ends up holding every other: a bucket's kick spares
// the live DHT peers closest to the own id, so node 1 must question the newcomer before a kick may
// drop it unheard. The other peers sit in buckets 0, 1 and 2 of node 1, so no other table has a
// bucket over its depth.
TEST_F(NodeConvergenceNetns, APeerJoiningAFullSingleEntryBucketIsHeld) {
  constexpr std::size_t kNodes = 6;
  const KeyPair near = Brs0CryptoSystem().generate_keypair();
  const std::vector<KeyPair> keys{key_in_bucket(near, 1), near, key_in_bucket(near, 8), key_in_bucket(near, 0),
                                  key_in_bucket(near, 2), key_in_bucket(near, 8)};
  net.configure_node = [keys](std::size_t i, BriselConfig& config) {
    typed_key_group_add(config.network.routing_table.public_keys, keypair_public_key(keys[i]));
    typed_key_group_add(config.network.routing_table.secret_keys, keypair_secret_key(keys[i]));
  };
  net.held_back = 1;
  make_bootstrapped(kNodes);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(net.wait_each_held(BucketEntryState::Unreliable, std::chrono::seconds(90))) << "the first five did not converge";

  ASSERT_EQ(net.start_held_back(), "");
  for (std::size_t i = 0; i < kNodes; ++i)
    ASSERT_TRUE(net.ids[i] == (NodeId{CRYPTO_KIND_BRS0, BareNodeId(keys[i].value.key.view())})) << "node " << i;
  EXPECT_TRUE(net.wait_each_held(BucketEntryState::Unreliable, std::chrono::seconds(60)));
  const auto counts = net.nodes[1]->registry->lookup<RoutingTable>()->bucket_entry_counts(CRYPTO_KIND_BRS0);
  ASSERT_GT(counts.size(), 8u);
  EXPECT_EQ(counts[8], 2u) << net.bucket_line(1);
  for (std::size_t i = 0; i < kNodes; ++i)
    EXPECT_EQ(count_known(*net.nodes[i], net.others(i), BucketEntryState::Missing), kNodes - 1) << "node " << i << net.bucket_line(i);
}

// The node's table asks `via` for the nodes close to itself, on the node's runtime.
RoutingTable::DiscoveryResult close_to_self(WiredNode& node, const FilteredNodeRef& via) {
  auto table = node.registry->lookup<RoutingTable>();
  return node.run([](std::shared_ptr<RoutingTable> t, FilteredNodeRef ref) -> boost::asio::awaitable<RoutingTable::DiscoveryResult> {
    std::vector<Capability> none;
    std::set<NodeId> excluded;
    co_return co_await t->find_nodes_close_to_self(CRYPTO_KIND_BRS0, ref, none, excluded);
  }(table, via));
}

std::vector<DialInfoDetail> public_dial_info(WiredNode& node, const NodeId& id) {
  auto table = node.registry->lookup<RoutingTable>();
  auto found = table->lookup_node_ref(id);
  if (!found || !*found) return {};
  return (*found)->operate([](const BucketEntryLiveState& st) {
    const auto& pi = st.peer_info(RoutingDomain::PublicInternet);
    return pi ? pi->node_info.dial_info_detail_list : std::vector<DialInfoDetail>{};
  });
}

// The discovery of a node that knows one other: through it, the third is registered.
TEST_F(NodeConvergenceNetns, ThirdNodeLearnsTheNodesOfTheOneItKnows) {
  make(3);
  if (IsSkipped() || HasFatalFailure()) return;
  WiredNode& a = *net.nodes[0];
  WiredNode& b = *net.nodes[1];
  WiredNode& c = *net.nodes[2];
  ASSERT_TRUE(a.know(net.public_info(1)).has_value());
  ASSERT_TRUE(b.know(net.public_info(0)).has_value());
  auto c_knows_a = c.know(net.public_info(0));
  ASSERT_TRUE(c_knows_a.has_value()) << c_knows_a.error();
  for (std::size_t i = 0; i < 3; ++i) std::printf("before: node %zu:%s\n", i, net.bucket_line(i).c_str());
  ASSERT_FALSE(entry_state(c, b.node_id()).has_value());

  auto found = close_to_self(c, *c_knows_a);
  for (std::size_t i = 0; i < 3; ++i) std::printf("after:  node %zu:%s\n", i, net.bucket_line(i).c_str());
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->is_value()) << found->to_string();
  bool named_b = false;
  for (const auto& ref : found->get()) named_b = named_b || ref.best_node_id() == b.node_id();
  EXPECT_TRUE(named_b) << "the answer of A did not name B";
  // B is held with the dial info it published, and A answered (Unreliable or better now).
  EXPECT_EQ(public_dial_info(c, b.node_id()), net.public_info(1)->node_info.dial_info_detail_list);
  auto a_state = entry_state(c, a.node_id());
  ASSERT_TRUE(a_state.has_value());
  EXPECT_GE(*a_state, BucketEntryState::Unreliable);
  std::printf("A holds C after its question: %s\n", entry_state(a, c.node_id()) ? "yes" : "no");
}

// Eight nodes in a line, each knowing only the next (nothing discovers on its own): the first finds the last
// by node search.
TEST_F(NodeConvergenceNetns, NodeSearchWalksALineToItsFarEnd) {
  constexpr std::size_t kNodes = 8;
  make(kNodes);
  if (IsSkipped() || HasFatalFailure()) return;
  for (std::size_t i = 0; i + 1 < kNodes; ++i) {
    auto known = net.nodes[i]->know(net.public_info(i + 1));
    ASSERT_TRUE(known.has_value()) << known.error();
  }
  ASSERT_FALSE(entry_state(*net.nodes[0], net.ids[kNodes - 1]).has_value());
  auto rpc = net.nodes[0]->registry->lookup<RPCProcessor>();
  const auto begin = Clock::now();
  auto found = net.nodes[0]->run(rpc->public_internet_peer_search(net.ids[kNodes - 1], Sequencing::PreferUnordered));
  const auto took = Clock::now() - begin;
  std::printf("node search took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_NE(*found, nullptr) << "the search ended without the node";
  EXPECT_EQ((*found)->best_node_id(), net.ids[kNodes - 1]);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(public_dial_info(*net.nodes[0], net.ids[kNodes - 1]), net.public_info(kNodes - 1)->node_info.dial_info_detail_list);
}

// A node that answers FindNode with peer infos naming other nodes' ids: none is registered, and
// every node the asker held keeps its own address.
TEST_F(NodeConvergenceNetns, PeerInfosWithLyingNodeIdsAreRefused) {
  // Node 0 asks, node 1 lies, nodes 2-4 are the nodes it claims to be.
  auto forged = std::make_shared<std::pair<std::mutex, std::vector<PeerInfoPtr>>>();
  Handlers handlers;
  handlers[1] = [forged](std::weak_ptr<RPCProcessor> weak) -> RPCOperationHandler {
    return [forged, weak](RPCMessage message) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
      auto rpc = weak.lock();
      if (!rpc) co_return Err(RPCError::try_again("not started up"));
      std::vector<PeerInfoPtr> list;
      {
        std::lock_guard lock(forged->first);
        list = forged->second;
      }
      auto answer = RPCOperationFindNodeA::create(std::move(list));
      if (!answer) co_return Err(std::move(answer.error()));
      // Named values: a temporary aggregate inside a co_await is destroyed twice by the compiler in use.
      RPCAnswer reply{RPCAnswerDetail{std::move(*answer)}};
      co_return co_await rpc->answer(std::move(message), std::move(reply));
    };
  };
  make(5, handlers);
  if (IsSkipped() || HasFatalFailure()) return;
  WiredNode& asker = *net.nodes[0];
  const PeerInfoPtr liar = net.public_info(1);
  std::vector<PeerInfoPtr> lies;
  // Three of the liar's own (validly signed) infos under a victim's id.
  for (std::size_t v = 2; v <= 4; ++v) {
    auto lie = std::make_shared<PeerInfo>(*liar);
    lie->node_ids = NodeIdGroup{};
    typed_key_group_add(lie->node_ids, net.ids[v]);
    lies.push_back(lie);
  }
  // Two naming a victim's key in the node info, signed with the liar's key.
  for (std::size_t v = 2; v <= 3; ++v) {
    NodeInfo info = liar->node_info;
    info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, net.nodes[v]->key_pair().value.key}};
    auto lie = std::make_shared<PeerInfo>(testing::make_signed_peer_info(info, net.nodes[1]->key_pair()));
    lie->node_ids = NodeIdGroup{};
    typed_key_group_add(lie->node_ids, net.ids[v]);
    lies.push_back(lie);
  }
  {
    std::lock_guard lock(forged->first);
    forged->second = lies;
  }
  std::map<NodeId, std::vector<DialInfoDetail>> before;
  for (std::size_t v = 2; v <= 4; ++v) {
    ASSERT_TRUE(asker.know(net.public_info(v)).has_value());
    before[net.ids[v]] = public_dial_info(asker, net.ids[v]);
    ASSERT_FALSE(before[net.ids[v]].empty());
  }
  auto knows_liar = asker.know(liar);
  ASSERT_TRUE(knows_liar.has_value()) << knows_liar.error();
  auto table = asker.registry->lookup<RoutingTable>();
  const auto entries_before = table->live_entry_count();

  auto found = close_to_self(asker, *knows_liar);
  ASSERT_TRUE(found.has_value()) << found.error();
  // The answer is either taken with every lie dropped or refused whole (then the question ends
  // unanswered); either way nothing of it is registered.
  if (found->is_value()) {
    EXPECT_TRUE(found->get().empty()) << found->get().size() << " forged peers registered";
  } else {
    std::printf("the forged answer was refused whole (timeout=%d)\n", found->is_timeout() ? 1 : 0);
  }
  EXPECT_EQ(table->live_entry_count(), entries_before);
  for (std::size_t v = 2; v <= 4; ++v) {
    SCOPED_TRACE(fmt::format("victim {}", v));
    EXPECT_EQ(public_dial_info(asker, net.ids[v]), before[net.ids[v]]);
  }
  EXPECT_EQ(public_dial_info(asker, net.ids[1]), liar->node_info.dial_info_detail_list);
}

// A FindNode to a node that never answers ends as a time-out within the RPC time-out.
TEST_F(NodeConvergenceNetns, FindNodeToASinkEndsInBoundedTime) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  Handlers handlers;
  handlers[1] = [asked](std::weak_ptr<RPCProcessor>) -> RPCOperationHandler {
    return [asked](RPCMessage) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
      ++*asked;
      co_return NetworkResult<void>::value();
    };
  };
  make(2, handlers);
  if (IsSkipped() || HasFatalFailure()) return;
  auto sink = net.nodes[0]->know(net.public_info(1));
  ASSERT_TRUE(sink.has_value()) << sink.error();
  const auto begin = Clock::now();
  auto found = close_to_self(*net.nodes[0], *sink);
  const auto took = Clock::now() - begin;
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_TRUE(found->is_timeout()) << found->to_string();
  EXPECT_EQ(asked->load(), 1);
  // The RPC time-out (5 s by default) with room for a loaded machine, never open-ended.
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_GE(took, std::chrono::milliseconds(4900));
}

// A signed StatusQ from a fresh key carrying `peer_info` as its sender's, sealed for `to`.
Bytes forged_status_question(const nmtest::Peer& from, const NodeId& to, const PeerInfoPtr& peer_info, Runtime& runtime) {
  auto op = encode_operation_to_bytes(rpc_operation_new_question(
      RPCQuestion{RespondTo{RespondToSender{}}, RPCQuestionDetail{RPCOperationStatusQ{}}}, SenderPeerInfo{peer_info, 0}));
  EXPECT_TRUE(op.has_value());
  auto body = signed_operation_to_bytes(SignedOperation{op ? std::move(*op) : Bytes{}, std::nullopt});
  EXPECT_TRUE(body.has_value());
  return runtime.block_on(from.seal(to, body ? *body : Bytes{}, get_unique_timestamp()));
}

// A desktop whose upstream link drops for a minute and a half, its interfaces unchanged: every
// frame to and from its port on the bridge is dropped, so its sends succeed and go unanswered. Each
// peer that asked it in the first minute of the outage holds it Dead (one lost question and 60 s),
// and a Dead entry is neither pinged nor picked. The node takes itself for offline; its return
// online counts as a change of its own network: it renews its peer info, so each peer it asks
// takes the newer one and revives it, and its own marks are cleared, so each peer info it hears
// again revives the entry it charged. Every peer that held it Dead holds it live again, and it
// holds every peer live, within a minute of the link's return; without the renewal no peer takes
// it back (nothing of its own changed, and the peers ask it nothing). The discount of its offline
// time from its entries' ages is not what this shows: with the span source unregistered the test
// still passes, the cleared marks taking its peers back (the discount has its own unit test,
// NetworkSpans.OfflineTimeIsKindOneAndComesOffTheAgeOfALostQuestionRun). While the link is down,
// datagrams forged in its name (a
// fresh key carrying a newer peer info signed by the node, and an envelope naming the node under a
// signature of another key) revive nothing.
TEST_F(NodeConvergenceNetns, ANodeCutOffForNinetySecondsIsHeldLiveAgainByEachPeerThatHeldItDead) {
  constexpr std::size_t kNodes = 6;
  if (!testing::victim_counting_ready()) GTEST_SKIP() << "needs root, ip namespaces, nft and /usr/bin/python3";
  // The cut-off node speaks UDP alone, as a node with no connection-oriented transport in use does:
  // a connection of its own that closes in the outage would leave its connection table empty, and
  // the dial info confirmation that asks for renews its peer info anyway.
  net.configure_node = [](std::size_t i, BriselConfig& config) {
    if (i != kNodes - 1) return;
    config.network.protocol.tcp.connect = false;
    config.network.protocol.tcp.listen = false;
    config.network.protocol.ws.connect = false;
    config.network.protocol.ws.listen = false;
  };
  make_bootstrapped(kNodes);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(net.wait_each_held(BucketEntryState::Unreliable, std::chrono::seconds(120))) << "the nodes did not converge";

  // Not node 0: the waits follow its ticks.
  const std::size_t cut = kNodes - 1;
  auto manager = net.nodes[cut]->registry->lookup<NetworkManager>();
  auto state_of = [&](std::size_t holder, std::size_t held) {
    return entry_state(*net.nodes[holder], net.ids[held]).value_or(BucketEntryState::Punished);
  };
  // The node's peer info as each peer holds it and as the node hands it out: the cut starts once
  // the node holds the relays it needs (without TCP it needs one for that) and every peer holds the
  // peer info it hands out, so that no newer one of its start is left to revive it (the node's dial
  // info and relay are still being settled when the tables first fill).
  auto held_timestamp = [&](std::size_t holder) -> Timestamp {
    auto found = net.nodes[holder]->registry->lookup<RoutingTable>()->lookup_node_ref(net.ids[cut]);
    if (!found || !*found) return 0;
    const PeerInfoPtr pi = (*found)->operate([](const BucketEntryLiveState& st) { return st.peer_info(RoutingDomain::PublicInternet); });
    return pi ? pi->node_info.timestamp : 0;
  };
  auto handed_out = [&]() -> Timestamp {
    const PeerInfoPtr pi = net.nodes[cut]->registry->lookup<RoutingTable>()->public_internet_controller()->get_peer_info();
    return pi ? pi->node_info.timestamp : 0;
  };
  auto settled = [&] {
    const RoutingDomainState domain = net.nodes[cut]->registry->lookup<RoutingTable>()->public_internet_controller()->compute_domain_state();
    if (domain.relays_required != domain.has_relays) return false;
    const Timestamp own = handed_out();
    for (std::size_t i = 0; i < cut; ++i) {
      if (held_timestamp(i) != own) return false;
    }
    return own != 0;
  };
  ASSERT_TRUE(net.wait_until(settled, std::chrono::seconds(60), {}, false)) << "the peers did not take the node's peer info";
  const Timestamp info_before = handed_out();
  // The upstream link goes silent: every frame to or from the node's port is dropped at the bridge
  // (forwarded to the other nodes, or for the bridge's own DNS server), so the node's own sends
  // succeed and simply go unanswered, as on a real outage.
  const std::string bridge_ns = net.harness->bridge_namespace();
  const std::string port = net.harness->bridge_port(cut);
  ASSERT_EQ(NetnsHarness::sh(fmt::format(
                                 "ip netns exec {0} nft add table bridge zzz0_outage && "
                                 "ip netns exec {0} nft add chain bridge zzz0_outage forward '{{ type filter hook forward priority 0; }}' && "
                                 "ip netns exec {0} nft add chain bridge zzz0_outage input '{{ type filter hook input priority 0; }}' && "
                                 "ip netns exec {0} nft add chain bridge zzz0_outage output '{{ type filter hook output priority 0; }}' && "
                                 "ip netns exec {0} nft add rule bridge zzz0_outage forward iifname {1} drop && "
                                 "ip netns exec {0} nft add rule bridge zzz0_outage forward oifname {1} drop && "
                                 "ip netns exec {0} nft add rule bridge zzz0_outage input iifname {1} drop && "
                                 "ip netns exec {0} nft add rule bridge zzz0_outage output oifname {1} drop",
                                 bridge_ns, port))
                .first,
            0);
  const auto dropped = Clock::now();

  // The outage lasts 90 s, and on until a peer holds the node Dead (a reliable node is asked at
  // most 120 s apart, so one lost question and its 60 s come within 180 s).
  std::vector<bool> held_dead(kNodes, false);
  bool went_offline = false;
  auto outage_done = [&] {
    went_offline = went_offline || manager->online_detector().public_internet_offline();
    bool any = false;
    for (std::size_t i = 0; i < cut; ++i) {
      held_dead[i] = held_dead[i] || state_of(i, cut) == BucketEntryState::Dead;
      any = any || held_dead[i];
    }
    return any && Clock::now() - dropped >= std::chrono::seconds(90);
  };
  ASSERT_TRUE(net.wait_until(outage_done, std::chrono::seconds(200), {}, false))
      << "no peer held the cut-off node Dead:\n" << net.held_below(BucketEntryState::Unreliable);
  // Without failures of both framings in use the node may not take itself for offline: it then
  // holds its peers Dead too and falls back to a bootstrap.
  std::string dead_holders;
  for (std::size_t i = 0; i < cut; ++i) {
    held_dead[i] = state_of(i, cut) == BucketEntryState::Dead;
    if (held_dead[i]) dead_holders += fmt::format(" {}", i);
  }
  ASSERT_FALSE(dead_holders.empty()) << "the peers that held the node Dead took it back during the outage";
  std::printf("outage of %lld s; held Dead by node(s)%s; the node took itself for offline: %d\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - dropped).count()),
              dead_holders.c_str(), went_offline ? 1 : 0);

  // Forged in the node's name at a peer that holds it Dead, from the bridge's namespace with the
  // node's own source address: neither revives it.
  std::size_t victim_peer = 0;
  while (!held_dead[victim_peer]) ++victim_peer;
  {
    auto crypto = net.nodes[victim_peer]->registry->lookup<Crypto>();
    const nmtest::Peer fresh(crypto);
    const PeerInfoPtr held = net.public_info(cut);
    ASSERT_NE(held, nullptr);
    NodeInfo newer_info = held->node_info;
    newer_info.timestamp = held->node_info.timestamp + 1'000'000;
    const auto newer = std::make_shared<const PeerInfo>(testing::make_signed_peer_info(newer_info, net.nodes[cut]->key_pair()));
    Bytes file;
    // An envelope whose header names the node, its signature by another key.
    Bytes misnamed = forged_status_question(fresh, net.ids[victim_peer], newer, *net.nodes[victim_peer]->runtime);
    ASSERT_GE(misnamed.size(), 106u);
    std::copy(net.ids[cut].value.bytes.begin(), net.ids[cut].value.bytes.end(), misnamed.begin() + 42);
    testing::add_forged_datagram(file, misnamed, 1);
    // A fresh key's question that offers the node's newer peer info as its own.
    testing::add_forged_datagram(file, forged_status_question(fresh, net.ids[victim_peer], newer, *net.nodes[victim_peer]->runtime), 2);
    testing::ForgedSends sent;
    ASSERT_EQ(testing::send_forged(net.harness->bridge_namespace(), file, "zzz0-outage", net.harness->ipv6(cut),
                                   net.harness->ipv6(victim_peer), &sent),
              "");
    ASSERT_EQ(sent.datagrams, 2u);
    // The fresh key is punished once its question is read (the second datagram, after the first).
    auto filter = net.nodes[victim_peer]->registry->lookup<NetworkManager>()->address_filter();
    ASSERT_TRUE(net.wait_until([&] { return filter->is_node_id_punished(fresh.id()); }, std::chrono::seconds(20), {}, false))
        << "the forged question was not read";
    EXPECT_EQ(state_of(victim_peer, cut), BucketEntryState::Dead) << "a forged datagram revived the node";
  }

  ASSERT_EQ(NetnsHarness::sh(fmt::format("ip netns exec {} nft delete table bridge zzz0_outage", bridge_ns)).first, 0);
  const auto restored = Clock::now();
  auto since_restore = [&] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restored).count());
  };

  // Each peer that held the node Dead holds it live again (answered since), and the node holds
  // each peer live: each time taken at the check that first sees it, both sides in one wait.
  std::vector<long long> peer_took(kNodes, -1);
  std::vector<long long> node_took(kNodes, -1);
  auto first_seen = [&](long long& at, bool live) {
    if (at < 0 && live) at = since_restore();
    return at >= 0;
  };
  auto peers_took_it_back = [&] {
    bool all = true;
    for (std::size_t i = 0; i < cut; ++i) {
      if (held_dead[i] && !first_seen(peer_took[i], state_of(i, cut) >= BucketEntryState::Unreliable)) all = false;
    }
    return all;
  };
  auto node_took_them_back = [&] {
    bool all = true;
    for (std::size_t i = 0; i < cut; ++i) {
      if (!first_seen(node_took[i], state_of(cut, i) >= BucketEntryState::Unreliable)) all = false;
    }
    return all;
  };
  constexpr auto kWithin = std::chrono::seconds(60);
  (void)net.wait_until(
      [&] {
        const bool peers = peers_took_it_back();
        return node_took_them_back() && peers;
      },
      kWithin, {}, false);
  const bool taken_back = peers_took_it_back();
  std::string took;
  for (std::size_t i = 0; i < cut; ++i) {
    if (held_dead[i]) took += fmt::format(" node {}: {} ms;", i, peer_took[i]);
  }
  std::printf("peers held the node live again after:%s\n", took.c_str());
  EXPECT_TRUE(taken_back) << "still below Unreliable:\n" << net.held_below(BucketEntryState::Unreliable);
  if (node_took_them_back()) {
    std::printf("the node held every peer live again after %lld ms\n", *std::max_element(node_took.begin(), node_took.end()));
  }
  // And still holds them all (each known, none below Missing).
  const std::string node_holds = net.wait_node_holds_each(cut, BucketEntryState::Unreliable, kWithin);
  std::printf("the peer info the node hands out was renewed: %d\n", handed_out() > info_before ? 1 : 0);
  EXPECT_EQ(node_holds, "") << net.held_below(BucketEntryState::Unreliable);
}

}  // namespace
}  // namespace brisel
