// The connection table and the connection manager's protection of relay connections, over
// protocol connections the test controls.
#include <atomic>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/connection_table.hpp"
#include "brisel-core/src/node/node_contact.hpp"
#include "brisel-core/src/routing_table/bucket_entry/bucket_entry.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-core/tests/network/net_test_support.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel {
namespace {

using nettest::eventually;
using testing::LogCapture;

// A stream connection that stays open until the test ends it (the peer then "closes").
class ScriptedConnection final : public ProtocolNetworkConnection {
 public:
  // The flag is shared because the connection itself is moved away to its new owner, while the
  // test must still be able to set the flag and so end the receive.
  ScriptedConnection(Flow flow, ConnectionDirection direction, std::shared_ptr<WaitableFlag> ended)
      : flow_(std::move(flow)), direction_(direction), ended_(std::move(ended)) {}
  std::string debug_string() const override { return "Scripted"; }
  const Flow& flow() const override { return flow_; }
  ConnectionDirection direction() const override { return direction_; }
  Task<IoResult<NetworkResult<>>> close() override { co_return NetworkResult<>::value(); }
  // Sends succeed at once and drop their bytes, so the outcome of a test turns on the receive
  // side, on close and on the table.
  Task<IoResult<NetworkResult<>>> send_message(Bytes) override { co_return NetworkResult<>::value(); }
  // The receive stays suspended until the test sets the flag, then reports a reset connection, as
  // if the peer had gone away. While the flag is unset, the connection has to be ended by a close.
  Task<IoResult<NetworkResult<Bytes>>> recv() override {
    co_await ended_->wait();
    co_return NetworkResult<Bytes>::no_connection(IoError::of_kind(IoErrorKind::ConnectionReset, "ended"));
  }

 private:
  Flow flow_;
  ConnectionDirection direction_;
  std::shared_ptr<WaitableFlag> ended_;
};

// Only the last byte tells these addresses apart. Admissions are counted by address without the
// port, so flows that differ only in port share one count in the filter.
SocketAddress addr(std::uint8_t last, std::uint16_t port) { return {Address::ipv4({192, 0, 2, last}), port}; }

// The local side has a default because most tests need only a distinct remote; passing
// std::nullopt makes a flow without a local address.
Flow tcp_flow(std::uint8_t last, std::uint16_t port, std::optional<SocketAddress> local = SocketAddress{
                                                        Address::ipv4({10, 0, 0, 1}), 5000}) {
  return Flow{PeerAddress{addr(last, port), ProtocolType::TCP}, local};
}

struct TableFixture : ::testing::Test {
  // Declared before the node and therefore destroyed after it, since members go in reverse order.
  Runtime runtime{2};
  testing::NetworkTestNode node{"ZZZ0-table"};
  std::vector<std::shared_ptr<WaitableFlag>> ends;

  // Makes a connection under an id the caller chooses, with no manager stop behind it. The lambda
  // is a temporary that lives until block_on returns, so the references its coroutine captured
  // stay valid for the whole run.
  std::unique_ptr<NetworkConnection> connection(std::uint64_t id, Flow flow) {
    ends.push_back(std::make_shared<WaitableFlag>());
    auto end = ends.back();
    return runtime.block_on([&]() -> Task<std::unique_ptr<NetworkConnection>> {
      co_return NetworkConnection::from_protocol(*node.manager, StopToken{},
                                                 std::make_unique<ScriptedConnection>(flow, ConnectionDirection::Out, end),
                                                 id, std::nullopt);
    }());
  }
  // Tests that still have connections listed in a table of their own call this before that table
  // goes out of scope.
  void join(ConnectionTable& table) { runtime.block_on(table.join()); }
};

TEST_F(TableFixture, AFullTableEvictsTheLeastRecentlyUsedConnectionNobodyNeeds) {
  ConnectionTable table(*node.registry, 4);
  for (std::uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(table.add_connection(connection(i, tcp_flow(1, 100 + i))));
  table.touch_connection_by_id(0);  // a send moves 0 away from eviction
  // After the touch the order is 1, 2, 3, 0, so the fifth connection pushes out 1. A successful
  // add hands the evicted connection back, and it is then the caller who closes and joins it; an
  // empty pointer would mean that nothing had to go.
  auto added = table.add_connection(connection(4, tcp_flow(1, 104)));
  ASSERT_TRUE(added);
  ASSERT_TRUE(*added);
  EXPECT_EQ((*added)->connection_id(), 1u);
  (*added)->close();
  runtime.block_on((*added)->join());
  EXPECT_EQ(table.ids_lru_order(), (std::vector<std::uint64_t>{2, 3, 0, 4}));
  // Five connections were admitted from this address and the evicted one gave its admission back,
  // which leaves four, the number still listed.
  EXPECT_EQ(node.filter->connection_count(addr(1, 0).address), 4u);
  join(table);
}

// A host that opens connections and keeps them busy must evict its own, not the peers it shares
// the table with: the victim comes from the address holding the most (the newcomer counted).
TEST_F(TableFixture, AFullTableEvictsFromTheAddressHoldingTheMost) {
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::uint8_t> fill;  // the remote address of each connection, in the order added
    bool busy;                       // every connection but those of address 50 is touched after
    std::uint8_t newcomer;
    std::uint8_t victim;
  };
  // In the first case address 1 holds 7 and the newcomer makes 8, so it loses one although 50 is
  // the least recently used. In the second the newcomer brings address 2 to 4, level with address
  // 1; the tie goes to 1, whose connections were touched earlier. In the third, address 2 holds
  // two and loses one although 1 is older. In the last each address holds one, so plain recency
  // decides and 1 goes.
  const std::vector<Case> cases = {
      {"one address refreshing its connections", 8, {50, 1, 1, 1, 1, 1, 1, 1}, true, 1, 1},
      {"two addresses refreshing theirs", 8, {50, 1, 1, 1, 1, 2, 2, 2}, true, 2, 1},
      {"a heavier address before a less recent one", 4, {1, 2, 2, 3}, false, 4, 2},
      {"every address once: the least recently used", 4, {1, 2, 3, 4}, false, 5, 1},
  };
  std::uint64_t next_id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionTable table(*node.registry, static_cast<std::uint32_t>(c.size));
    std::uint16_t port = 1000;
    std::vector<std::uint64_t> busy;
    for (std::uint8_t a : c.fill) {
      const std::uint64_t id = next_id++;
      ASSERT_TRUE(table.add_connection(connection(id, tcp_flow(a, port++))));
      if (a != 50) busy.push_back(id);
    }
    // Touching in the order of adding keeps the relative order of the busy connections and leaves
    // address 50 at the front, where eviction by recency alone would take it.
    if (c.busy) {
      for (std::uint64_t id : busy) table.touch_connection_by_id(id);
    }
    auto added = table.add_connection(connection(next_id++, tcp_flow(c.newcomer, port++)));
    ASSERT_TRUE(added);
    ASSERT_TRUE(*added);
    EXPECT_EQ((*added)->flow().remote.socket_address.address, addr(c.victim, 0).address);
    (*added)->close();
    runtime.block_on((*added)->join());
    EXPECT_EQ(table.connection_count(), c.size);
    join(table);
    // The filter belongs to the fixture's node and outlives the table of each case, so the counts
    // are cleared to let the next case start from zero.
    node.filter->reset_connection_counts();
  }
}

TEST_F(TableFixture, InUseProtectedAndPriorityConnectionsAreNeverEvicted) {
  ConnectionTable table(*node.registry, 32);
  ConnectionTable small(*node.registry, 4);
  // Ids 0 to 3 get ports 100 to 103, and each is then shielded in one way: 0 and 3 by a reference,
  // 1 by the priority flow on port 101, and 2 by the protected address on port 102. One unshielded
  // connection would be enough for the add below to succeed.
  for (std::uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(small.add_connection(connection(i, tcp_flow(2, 100 + i))));
  ASSERT_TRUE(small.ref_connection_by_id(0, true));
  small.add_priority_flow(tcp_flow(2, 101));
  small.apply_protections({{addr(2, 102), ProtectedAddress{std::make_shared<testing::FakeNodeRef>("ZZZ0-relay"), 0, 0}}}, 0);
  ASSERT_TRUE(small.ref_connection_by_id(3, true));
  // Taken before the attempt, to show that a connection turned away by a full table leaves no
  // admission behind in the filter.
  const auto before = node.filter->connection_count(addr(2, 0).address);
  auto refused = small.add_connection(connection(9, tcp_flow(2, 109)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ConnectionTableAddErrorKind::TableFull);
  EXPECT_EQ(node.filter->connection_count(addr(2, 0).address), before);
  // A refused connection comes back inside the error, still running and owned by the caller, who
  // has to close it and wait for its loop.
  refused.error().connection->close();
  runtime.block_on(refused.error().connection->join());
  // Both references taken by hand are given back before the table is joined.
  small.ref_connection_by_id(0, false);
  small.ref_connection_by_id(3, false);
  join(small);
  join(table);
}

TEST_F(TableFixture, DuplicatesAreRefusedAndOnlyADuplicateIdIsLogged) {
  ConnectionTable table(*node.registry, 32);
  ASSERT_TRUE(table.add_connection(connection(1, tcp_flow(3, 100))));
  LogCapture logs;
  // Connection tasks trace their start; only errors matter here.
  auto errors = [&logs] {
    std::vector<std::string> out;
    for (const auto& e : logs.events()) {
      if (e.target == "net" && e.level == LogLevel::Error) out.push_back(e.message);
    }
    return out;
  };
  // The id is new but the flow is already listed. This is reported to the caller alone, without an
  // error in the log.
  auto same_flow = table.add_connection(connection(2, tcp_flow(3, 100)));
  ASSERT_FALSE(same_flow);
  EXPECT_EQ(same_flow.error().kind, ConnectionTableAddErrorKind::AlreadyExists);
  EXPECT_TRUE(errors().empty());
  // Here the flow is new and the id repeats, which is logged as an error as well as refused.
  auto same_id = table.add_connection(connection(1, tcp_flow(3, 101)));
  ASSERT_FALSE(same_id);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_TRUE(errors()[0].starts_with("duplicate connection id: "));
  for (auto* refused : {&same_flow, &same_id}) {
    refused->error().connection->close();
    runtime.block_on(refused->error().connection->join());
  }
  join(table);
}

TEST_F(TableFixture, PriorityFlowsKeepAQuarterOfTheLimit) {
  ConnectionTable table(*node.registry, 32);
  // A quarter of 32 is 8, so the ninth flow displaces the first: ports 101 to 108 remain and 100
  // is forgotten. A priority flow needs no listed connection, as this table has none.
  for (std::uint16_t i = 0; i < 9; ++i) table.add_priority_flow(tcp_flow(4, 100 + i));
  EXPECT_EQ(table.priority_flow_count(), 8u);
  EXPECT_FALSE(table.has_priority_flow(tcp_flow(4, 100)));
  EXPECT_TRUE(table.has_priority_flow(tcp_flow(4, 108)));
}

TEST_F(TableFixture, BestConnectionByRemoteSharesTcpAndWsAndPrefersTheLocalPort) {
  ConnectionTable table(*node.registry, 32);
  const SocketAddress local_a{Address::ipv4({10, 0, 0, 1}), 6001};
  const SocketAddress local_b{Address::ipv4({10, 0, 0, 1}), 6002};
  ASSERT_TRUE(table.add_connection(connection(1, Flow{PeerAddress{addr(5, 80), ProtocolType::TCP}, local_a})));
  ASSERT_TRUE(table.add_connection(connection(2, Flow{PeerAddress{addr(5, 80), ProtocolType::WS}, local_b})));
  const PeerAddress remote{addr(5, 80), ProtocolType::TCP};
  // Both connections go to the same remote address and port, one over TCP and one over WS, and a
  // TCP lookup considers both. With no local port asked for, the later one wins; port 6001 selects
  // the first; port 7000 matches neither and falls back to the later one, even though the first
  // was handed out just before.
  EXPECT_EQ(table.get_best_connection_by_remote(std::nullopt, remote)->connection_id(), 2u);
  EXPECT_EQ(table.get_best_connection_by_remote(6001, remote)->connection_id(), 1u);
  EXPECT_EQ(table.get_best_connection_by_remote(7000, remote)->connection_id(), 2u);
  // Sharing does not extend to UDP: the same addresses under that protocol find nothing.
  EXPECT_FALSE(table.peek_connection_by_flow(Flow{PeerAddress{addr(5, 80), ProtocolType::UDP}, local_a}));
  auto removed = table.remove_connection_by_id(2);
  removed->close();  // dead, still listed nowhere
  runtime.block_on(removed->join());
  EXPECT_EQ(table.get_best_connection_by_remote(std::nullopt, remote)->connection_id(), 1u);
  auto last = table.remove_connection_by_id(1);
  last->close();
  runtime.block_on(last->join());
  EXPECT_FALSE(table.get_best_connection_by_remote(std::nullopt, remote));
  // Each removal also gave back its admission, so the address ends with none.
  EXPECT_EQ(node.filter->connection_count(addr(5, 0).address), 0u);
}

// A node reference is kept with its connection only while the table holds that connection (a
// hit makes it the most recently used); otherwise the reference is released at once.
TEST_F(TableFixture, ANodeReferenceStaysPairedOnlyWithALiveConnection) {
  ConnectionTable table(*node.registry, 8);
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(table.add_connection(connection(i, tcp_flow(9, 100 + i))));
  auto entry = std::make_shared<BucketEntry>(*node.registry, NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, 0x3C))}, 1);
  {
    // The reference passed in moves into the result on a hit, so the entry's count stays at one
    // until the result is destroyed. The temporary reference made for the comparison below is gone
    // before the count is read.
    auto kept = node_ref_with_live_connection(table, NodeRef(*node.registry, entry), 0);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->connection_id, 0u);
    EXPECT_TRUE(kept->node_ref.same_entry(NodeRef(*node.registry, entry)));
    EXPECT_EQ(entry->ref_count(), 1u);
    // The hit moved 0 behind 1 and 2.
    EXPECT_EQ(table.ids_lru_order(), (std::vector<std::uint64_t>{1, 2, 0}));
  }
  EXPECT_EQ(entry->ref_count(), 0u);
  auto dropped = table.remove_connection_by_id(1);
  ASSERT_TRUE(dropped);
  dropped->close();
  runtime.block_on(dropped->join());
  // Id 1 has just been removed and 77 was never listed. Both miss, the references passed in are
  // released, and the order of the remaining connections does not change.
  EXPECT_FALSE(node_ref_with_live_connection(table, NodeRef(*node.registry, entry), 1));
  EXPECT_FALSE(node_ref_with_live_connection(table, NodeRef(*node.registry, entry), 77));
  EXPECT_EQ(entry->ref_count(), 0u);
  EXPECT_EQ(table.ids_lru_order(), (std::vector<std::uint64_t>{2, 0}));
  join(table);
}

TEST_F(TableFixture, ADeadConnectionIsNotHandedOutThoughStillListed) {
  ConnectionTable table(*node.registry, 32);
  auto c = connection(1, tcp_flow(6, 100));
  // Ownership moves into the table on the next line; the raw pointer stays usable because the
  // table goes on holding the connection until the join.
  auto* raw = c.get();
  ASSERT_TRUE(table.add_connection(std::move(c)));
  raw->close();
  // Closing marks the connection dead without taking it off the list, so the lookup must check for
  // that itself while the count still includes it.
  EXPECT_FALSE(table.peek_connection_by_flow(tcp_flow(6, 100)));
  EXPECT_EQ(table.connection_count(), 1u);
  join(table);
}

TEST_F(TableFixture, OnlyConnectionsOnVanishedSpecificLocalAddressesAreCollected) {
  ConnectionTable table(*node.registry, 32);
  ASSERT_TRUE(table.add_connection(connection(1, tcp_flow(7, 1, SocketAddress{Address::ipv4({10, 0, 0, 1}), 1}))));
  ASSERT_TRUE(table.add_connection(connection(2, tcp_flow(7, 2, SocketAddress{Address::ipv4({10, 0, 0, 2}), 1}))));
  ASSERT_TRUE(table.add_connection(connection(3, tcp_flow(7, 3, std::nullopt))));
  ASSERT_TRUE(table.add_connection(connection(4, tcp_flow(7, 4, SocketAddress{Address::ipv4({0, 0, 0, 0}), 1}))));
  ASSERT_TRUE(table.add_connection(connection(5, tcp_flow(7, 5, SocketAddress{Address::ipv4({127, 0, 0, 1}), 1}))));
  // Connection 1 is on an address still present and 2 is on one that is gone. Connection 3 has no
  // local address, 4 has the unspecified one and 5 the loopback one; these three are spared
  // although the set contains none of their addresses.
  std::set<Address, AddressLess> present{Address::ipv4({10, 0, 0, 1})};
  EXPECT_EQ(table.connection_ids_not_on_addresses(present), (std::vector<std::uint64_t>{2}));
  join(table);
}

TEST_F(TableFixture, ARefScopeCountsTheConnectionAsInUseOnlyWhileItLives) {
  // The scope is asked of the manager and looks in the manager's own table, which is why this test
  // starts the manager and does not build a table itself.
  ASSERT_TRUE(runtime.block_on([&]() -> Task<bool> { co_return node.manager->startup().has_value(); }()));
  ConnectionTable& table = node.manager->connection_table();
  ASSERT_TRUE(table.add_connection(connection(7, tcp_flow(8, 100))));
  EXPECT_FALSE(node.manager->try_connection_ref_scope(99));
  {
    auto scope = node.manager->try_connection_ref_scope(7);
    ASSERT_TRUE(scope);
    EXPECT_FALSE(table.remove_connection_by_id(1000));
  }
  auto c = table.remove_connection_by_id(7);
  ASSERT_TRUE(c);
  // The scope has ended by now, so its reference is gone and the connection leaves the table with
  // none outstanding.
  EXPECT_EQ(c->ref_count(), 0u);
  c->close();
  runtime.block_on(c->join());
  runtime.block_on(node.manager->shutdown());
  // Asking after shutdown must simply give no scope.
  EXPECT_FALSE(node.manager->try_connection_ref_scope(7));
}

// ---- Protection of relay connections ----------------------------------------------------------

struct ProtectionFixture : ::testing::Test {
  Runtime runtime{2};
  // The test moves this clock while connection tasks run on the runtime's threads, hence the
  // atomic. It counts microseconds, so adding 1'000'000 is one second.
  std::shared_ptr<std::atomic<Timestamp>> now = std::make_shared<std::atomic<Timestamp>>(1'000'000'000);
  testing::NetworkTestNode node{"ZZZ0-protect", 32, [n = now] { return n->load(); }};
  std::shared_ptr<testing::FakeNodeRef> relay = std::make_shared<testing::FakeNodeRef>("ZZZ0-relay");
  const SocketAddress relay_addr = addr(9, 5150);
  std::uint16_t next_port = 40000;

  void SetUp() override {
    ASSERT_TRUE(runtime.block_on([&]() -> Task<bool> { co_return node.manager->startup().has_value(); }()));
    // The relay has to be in the routing double before update_protections runs, because that call
    // turns the relay's addresses into protected ones. The assertion after it keeps a test from
    // running against an unprotected address.
    node.routing->relays[RoutingDomain::PublicInternet] = {RelayAddresses{relay, {PeerAddress{relay_addr, ProtocolType::TCP}}}};
    node.manager->update_protections();
    ASSERT_TRUE(node.manager->protected_address(relay_addr));
  }
  // Every scripted connection's receive side; shutdown waits for the connections, so a step that
  // failed before ending one must not leave it open.
  std::vector<std::shared_ptr<WaitableFlag>> ends;

  void TearDown() override {
    for (auto& e : ends) e->set();
    runtime.block_on(node.manager->shutdown());
  }

  // An accepted connection from the relay that the peer drops at once.
  void drop_once() {
    auto ended = std::make_shared<WaitableFlag>();
    ends.push_back(ended);
    // Read before the connection exists, so that the last wait below can recognise the
    // confirmation this drop causes.
    const auto confirms_before = node.platform->confirm_requests(RoutingDomain::PublicInternet);
    // A fresh local port gives each dropped connection a flow of its own.
    const Flow flow{PeerAddress{relay_addr, ProtocolType::TCP}, SocketAddress{Address::ipv4({10, 0, 0, 1}), next_port++}};
    // The manager takes over this lock together with the connection. It must be free on entry,
    // which holds for repeated drops because each one waits for the lock's release.
    auto guard = node.manager->address_lock_table()->try_lock_tag(relay_addr);
    ASSERT_TRUE(guard);
    node.manager->on_accepted_protocol_network_connection(
        std::make_unique<ScriptedConnection>(flow, ConnectionDirection::In, ended), std::move(*guard));
    // Seeing the connection listed comes before ending it; otherwise the wait for an empty table
    // could succeed before the connection had ever been added.
    ASSERT_TRUE(eventually([&] { return node.manager->connection_table().connection_count() == 1; }));
    ended->set();
    ASSERT_TRUE(eventually([&] { return node.manager->connection_table().connection_count() == 0; }));
    // The retirement of the dead connection releases the address lock.
    ASSERT_TRUE(eventually([&] { return node.manager->address_lock_table()->len() == 0; }));
    // The drop is counted after the connection has left the table, on the connection's own task;
    // the dial info confirmation of the emptied table comes last, so wait for it.
    ASSERT_TRUE(eventually(
        [&] { return node.platform->confirm_requests(RoutingDomain::PublicInternet) > confirms_before; }));
  }
};

TEST_F(ProtectionFixture, FlapPenaltyDecaysWithItsHalfLife) {
  LogCapture logs;
  for (int i = 0; i < 4; ++i) {
    // The penalty is recorded on the connection's own task: wait for it before the clock moves on.
    const double before = node.manager->flap_penalty();
    drop_once();
    ASSERT_TRUE(eventually([&] { return node.manager->flap_penalty() > before; }));
    *now += 1'000'000;
  }
  // A drop first decays the penalty for the time since the previous drop and then adds 1. With a
  // half-life of 60 seconds one second keeps about 0.9885, so four drops give 1 + 0.9885 + 0.9772
  // + 0.9659, about 3.93. Reading it does not decay it further, though the clock has moved on a
  // second. The fifth drop makes it 3.93 x 0.9885 + 1, about 4.89.
  EXPECT_NEAR(node.manager->flap_penalty(), 3.93, 0.005);
  EXPECT_FALSE(node.manager->flapping());
  drop_once();
  // The penalty is updated on the connection's own task, which may finish after the lock is gone.
  EXPECT_TRUE(eventually([&] { return node.manager->flap_penalty() > 4.5; }));
  EXPECT_NEAR(node.manager->flap_penalty(), 4.89, 0.005);
  EXPECT_TRUE(node.manager->flapping());
  EXPECT_TRUE(logs.contains("net", "DEBUGWARN: protected connection FLAPPING (penalty=4.9): node ZZZ0-relay"));
  // Each of the five drops also recorded a lifetime on the relay's node reference.
  EXPECT_EQ(relay->lifetimes().size(), 5u);
}

TEST_F(ProtectionFixture, FourDropsAtOneInstantReachExactlyTheThreshold) {
  LogCapture logs;
  for (int i = 0; i < 4; ++i) drop_once();
  // The clock stands still, so nothing decays and four drops add up to exactly 4.0. The report
  // that follows shows that reaching the threshold is enough; it need not be exceeded.
  EXPECT_DOUBLE_EQ(node.manager->flap_penalty(), 4.0);
  EXPECT_TRUE(logs.contains("net", "DEBUGWARN: protected connection FLAPPING (penalty=4.0): node ZZZ0-relay"));
  logs.clear();
  drop_once();  // still flapping: no second report
  for (const auto& m : logs.messages("net")) EXPECT_FALSE(m.starts_with("DEBUGWARN: protected connection FLAPPING"));
}

TEST_F(ProtectionFixture, ThreeDropsInTenSecondsRecordAFailedSendAndStartAFreshWindow) {
  LogCapture logs;
  drop_once();
  drop_once();
  // Two drops stay below the three that make a failed send.
  EXPECT_EQ(relay->failed_sends(), 0u);
  drop_once();
  // Drops are counted on the connection's own task, which may finish after the lock is gone:
  // wait for each count before the clock moves on.
  ASSERT_TRUE(eventually([&] { return relay->failed_sends() == 1u; }));
  // The third drop was turned into the failed send and set the count back to zero, so the drop ten
  // seconds later counts as 1, not as 4.
  EXPECT_EQ(node.manager->protected_address(relay_addr)->drop_count, 0u);
  *now += 10'000'000;
  drop_once();
  EXPECT_TRUE(eventually([&] { return node.manager->protected_address(relay_addr)->drop_count == 1u; }));
  // The confirmation follows the emptied table on the connection's own task, after the lock is gone.
  EXPECT_TRUE(eventually([&] { return node.platform->confirm_requests(RoutingDomain::PublicInternet) >= 4u; }));
  EXPECT_TRUE(logs.contains("net", "Connection table is empty, triggering dial info confirmation"));
  bool cannot_reconnect = false;
  // The scripted connections arrive as accepted ones, and the manager reports that it cannot
  // reconnect to such a peer. One matching message among those captured is enough.
  for (const auto& m : logs.messages("net")) cannot_reconnect |= m.starts_with("Can't reconnect to accepted protected connection: ");
  EXPECT_TRUE(cannot_reconnect);
}

TEST_F(ProtectionFixture, DropsWhileOfflineLeaveThePenaltyAndLifetimesAlone) {
  // Set before the first drop, so both happen while offline. The drop count still rises, and at 2
  // it has not reached the three that would reset it.
  node.network->public_internet_offline = true;
  drop_once();
  drop_once();
  EXPECT_EQ(node.manager->flap_penalty(), 0.0);
  EXPECT_TRUE(relay->lifetimes().empty());
  EXPECT_EQ(node.manager->protected_address(relay_addr)->drop_count, 2u);
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

TEST_F(TableFixture, ClosingAConnectionEndsItsLoopAtOnce) {
  auto c = connection(1, tcp_flow(9, 100));
  c->close();
  const auto start = std::chrono::steady_clock::now();
  // Nobody sets this connection's flag, so its receive never completes and the close is what ends
  // the loop. The elapsed time is checked only after the join has returned.
  runtime.block_on(c->join());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace brisel
