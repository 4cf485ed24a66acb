// What a node may be sent at a UDP address where it has not answered for what came from it there in
// its name: three times its bytes, spent at the send, kept a while, in a table of a fixed size.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/native/protocol_connection.hpp"
#include "brisel-core/src/network_manager/network_connection.hpp"
#include "brisel-core/src/network_manager/types/socket_holders.hpp"
#include "brisel-core/src/network_manager/types/udp_send_credit.hpp"
#include "brisel-core/src/network_manager/network_manager_surfaces.hpp"
#include "brisel-core/testing/quiet_component.hpp"

namespace brisel {
namespace {

constexpr Timestamp kCreditT0 = 7'000'000;

Address credit_v4(std::uint8_t d) { return Address::ipv4({203, 0, 113, d}); }
// A node id of its own for each number.
NodeId credit_id(std::uint32_t n) {
  Bytes id(32, 0x11);
  id[0] = static_cast<std::uint8_t>(n >> 24);
  id[1] = static_cast<std::uint8_t>(n >> 16);
  id[2] = static_cast<std::uint8_t>(n >> 8);
  id[3] = static_cast<std::uint8_t>(n);
  return NodeId{CRYPTO_KIND_BRS0, BareNodeId(std::move(id))};
}
Address credit_v6(std::uint8_t last) {
  std::array<std::uint8_t, 16> o{0x3f, 0xff, 0, 1};
  o[15] = last;
  return Address::ipv6(o);
}

TEST(UdpSendCredit, ThreeTimesWhatCameSpentByWhatLeaves) {
  UdpSendCredit credit;
  const NodeId n = credit_id(1);
  const Address a = credit_v4(1);
  EXPECT_EQ(credit.available(n, a, kCreditT0), 0u);
  EXPECT_FALSE(credit.try_spend(n, a, 1, kCreditT0));  // nothing came from it
  credit.received(n, a, 100, kCreditT0);
  EXPECT_EQ(credit.available(n, a, kCreditT0), 3 * 100u);
  EXPECT_TRUE(credit.try_spend(n, a, 250, kCreditT0));
  // Past what is left: refused, and nothing spent.
  EXPECT_FALSE(credit.try_spend(n, a, 51, kCreditT0));
  EXPECT_EQ(credit.available(n, a, kCreditT0), 50u);
  EXPECT_TRUE(credit.try_spend(n, a, 50, kCreditT0));
  EXPECT_EQ(credit.available(n, a, kCreditT0), 0u);
  // Each datagram adds its own bytes, three times.
  credit.received(n, a, 10, kCreditT0);
  credit.received(n, a, 20, kCreditT0);
  EXPECT_EQ(credit.available(n, a, kCreditT0), 90u);
  // Another address has its own.
  EXPECT_EQ(credit.available(n, credit_v4(2), kCreditT0), 0u);
}

// What one node's datagrams from an address bought is that node's to be sent there: another id at
// the same address (one datagram forged in its name from there, say) has only what its own bought,
// and spending it takes nothing from the first. The address is canonical, its IPv4-mapped form too.
TEST(UdpSendCredit, KeyedOnTheSignerAndTheAddressItsIpv4MappedFormIncluded) {
  UdpSendCredit credit;
  const NodeId honest = credit_id(1);
  const NodeId other = credit_id(2);
  const Address mapped = Address::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 7});
  credit.received(honest, mapped, 20'000, kCreditT0);
  EXPECT_EQ(credit.available(honest, credit_v4(7), kCreditT0), 60'000u);
  EXPECT_EQ(credit.available(other, credit_v4(7), kCreditT0), 0u);
  EXPECT_FALSE(credit.try_spend(other, credit_v4(7), 1, kCreditT0));
  // Same bytes, another kind: another node.
  NodeId other_kind = honest;
  other_kind.kind = FourCC("ZZZ0");
  EXPECT_EQ(credit.available(other_kind, credit_v4(7), kCreditT0), 0u);
  credit.received(other, credit_v4(7), 10, kCreditT0);
  EXPECT_FALSE(credit.try_spend(other, mapped, 31, kCreditT0));
  EXPECT_TRUE(credit.try_spend(other, mapped, 30, kCreditT0));
  EXPECT_EQ(credit.available(other, credit_v4(7), kCreditT0), 0u);
  EXPECT_EQ(credit.available(honest, mapped, kCreditT0), 60'000u);
  EXPECT_EQ(credit.size(), 2u);
}

TEST(UdpSendCredit, AnAddressQuietForTheKeepTimeHoldsNothingAndWhatOneHoldsIsCapped) {
  UdpSendCredit credit(16, 60'000'000, 1000);
  const NodeId n = credit_id(1);
  const Address a = credit_v6(1);
  credit.received(n, a, 100, kCreditT0);
  EXPECT_EQ(credit.available(n, a, kCreditT0 + 60'000'000), 300u);
  EXPECT_EQ(credit.available(n, a, kCreditT0 + 60'000'001), 0u);
  EXPECT_FALSE(credit.try_spend(n, a, 1, kCreditT0 + 60'000'001));
  // It starts afresh: what it held before is not added.
  credit.received(n, a, 1, kCreditT0 + 60'000'001);
  EXPECT_EQ(credit.available(n, a, kCreditT0 + 60'000'001), 3u);
  // A datagram refreshes the keep time of everything held.
  credit.received(n, a, 10, kCreditT0 + 100'000'000);
  EXPECT_EQ(credit.available(n, a, kCreditT0 + 150'000'000), 33u);
  // Never more than the cap, however much came.
  for (int i = 0; i < 10; ++i) credit.received(n, a, 200, kCreditT0 + 150'000'000);
  EXPECT_EQ(credit.available(n, a, kCreditT0 + 150'000'000), 1000u);
  credit.received(n, a, std::uint64_t{1} << 62, kCreditT0 + 150'000'000);  // no overflow
  EXPECT_EQ(credit.available(n, a, kCreditT0 + 150'000'000), 1000u);
}

// A flood of fresh ids fills the table: it never holds more than its capacity, and pushes out the
// entry that holds the least (of equals, the one heard from least recently), which is then as one
// that never sent anything (what an eviction costs an honest peer: the sends to it wait for its
// next datagram, or its answer). Quiet entries go first, whatever they hold.
TEST(UdpSendCredit, TheTableHoldsItsCapacityForgettingTheEntryThatHoldsLeast) {
  constexpr std::size_t kCapacity = 64;
  UdpSendCredit credit(kCapacity, 60'000'000);
  const NodeId honest = credit_id(1'000);
  const Address at = credit_v6(200);
  credit.received(honest, at, 100, kCreditT0);
  for (std::uint8_t i = 0; i < kCapacity - 1; ++i) credit.received(credit_id(i), credit_v4(i), 10, kCreditT0);
  EXPECT_EQ(credit.size(), kCapacity);
  // Of the forged ones, which hold the same, the one heard from least recently goes first.
  credit.received(credit_id(0), credit_v4(0), 1, kCreditT0 + 1);
  credit.received(credit_id(200), credit_v4(200), 10, kCreditT0 + 1);
  EXPECT_EQ(credit.size(), kCapacity);
  EXPECT_EQ(credit.available(credit_id(1), credit_v4(1), kCreditT0 + 1), 0u);
  EXPECT_EQ(credit.available(credit_id(0), credit_v4(0), kCreditT0 + 1), 33u);
  EXPECT_EQ(credit.available(honest, at, kCreditT0 + 1), 300u);
  // Fresh ones that each bought less than the honest entry holds never push it out...
  for (std::uint8_t i = 0; i < kCapacity; ++i) credit.received(credit_id(300 + i), credit_v6(i), 10, kCreditT0 + 2);
  EXPECT_EQ(credit.size(), kCapacity);
  EXPECT_EQ(credit.available(honest, at, kCreditT0 + 2), 300u);
  // ...but once what it held is spent, it is the least, and the next fresh one takes its place.
  EXPECT_TRUE(credit.try_spend(honest, at, 290, kCreditT0 + 2));
  credit.received(credit_id(500), credit_v4(250), 10, kCreditT0 + 2);
  EXPECT_EQ(credit.available(honest, at, kCreditT0 + 2), 0u);
  EXPECT_FALSE(credit.try_spend(honest, at, 1, kCreditT0 + 2));
  EXPECT_EQ(credit.available(credit_id(500), credit_v4(250), kCreditT0 + 2), 30u);
  // Entries that bought as much as it held push it out too, the least recently heard first.
  credit.received(honest, at, 100, kCreditT0 + 3);
  for (std::uint8_t i = 0; i < kCapacity; ++i) credit.received(credit_id(600 + i), credit_v6(100 + i), 100, kCreditT0 + 4);
  EXPECT_EQ(credit.available(honest, at, kCreditT0 + 4), 0u);
  // After the keep time every quiet entry makes way at the next datagram.
  credit.received(honest, at, 1, kCreditT0 + 70'000'000);
  EXPECT_EQ(credit.size(), 1u);
}

// A datagram that bought less must not push out an address that bought more: else 16,384 forged
// datagrams of one byte from fresh sources (an empty one makes an entry too: the receive path
// credits its source before it looks at the bytes), under 0.5 MB on the wire, push out an honest
// first-time asker between its question and the answer (or the ping that would validate it),
// which is then not sent.
TEST(UdpSendCredit, TinyDatagramsFromFreshSourcesPushOutNoAddressThatBoughtMore) {
  UdpSendCredit credit;
  const NodeId asker = credit_id(0xffff'ffff);
  const Address honest = credit_v4(1);
  credit.received(asker, honest, 400, kCreditT0);
  for (std::uint32_t i = 0; i < kUdpSendCreditAddresses; ++i) {
    std::array<std::uint8_t, 16> o{0x3f, 0xff, 0, 2};
    o[12] = static_cast<std::uint8_t>(i >> 24);
    o[13] = static_cast<std::uint8_t>(i >> 16);
    o[14] = static_cast<std::uint8_t>(i >> 8);
    o[15] = static_cast<std::uint8_t>(i);
    credit.received(credit_id(i), Address::ipv6(o), 1, kCreditT0 + 1);
    credit.received(credit_id(i + kUdpSendCreditAddresses), Address::ipv6(o), 0, kCreditT0 + 1);
  }
  EXPECT_EQ(credit.available(asker, honest, kCreditT0 + 2), 3 * 400u);
  // Empty datagrams make no entry at all.
  UdpSendCredit empty(4);
  for (std::uint32_t i = 0; i < 8; ++i) empty.received(credit_id(i), credit_v4(static_cast<std::uint8_t>(i)), 0, kCreditT0);
  EXPECT_EQ(empty.size(), 0u);
}

// A send gate on a clock each case moves; a case registers the RPC processor whose answers it needs
// (by default no node answered anywhere).
class SendGateOnClock : public ::testing::Test {
 protected:
  BriselComponentRegistry registry{BriselStartupOptions{UpdateCallback{}, std::make_shared<const BriselConfig>()}};
  Timestamp now = kCreditT0;
  AddressFilter gate{registry, [this] { return now; }};
};
class UdpSendGate : public SendGateOnClock {};
class StreamSendGate : public SendGateOnClock {};

// The one UDP send gate, for an address where the node has not answered (no RPC processor here
// has seen an answer): loopback goes free; else what the node's own datagrams from there bought,
// three times; else the address's first-contact bytes, shared by every node sent to there, at
// least a small datagram's worth each; a reply for no node within its request. Refusals spend
// nothing, and a permit covers its own address and bytes only.
TEST_F(UdpSendGate, CreditThenFirstContactBytesThenNothing) {
  const SocketAddress to{credit_v4(9), 5150};
  const NodeId a = credit_id(1);
  const NodeId b = credit_id(2);
  auto permit = [&](const UdpSendFor& f, std::uint64_t bytes) { return gate.udp_send_permit(f, to, bytes).has_value(); };
  struct Case {
    const char* what;
    UdpSendFor send_for;
    std::uint64_t bytes;
    bool passes;
  };
  gate.udp_datagram_received(a, to.address, 100);
  const Case cases[] = {
      {"a's credit, whole", UdpSendFor::node(std::vector<NodeId>(1, a)), 300, true},
      {"more than the first-contact bytes", UdpSendFor::node(std::vector<NodeId>(1, a)), kFirstContactUdpBytesBurstPerAddress + 1, false},
      {"another id: the address's first-contact bytes", UdpSendFor::node(std::vector<NodeId>(1, b)), kFirstContactUdpBytesBurstPerAddress - 100, true},
      {"an empty punch charged as a small datagram", UdpSendFor::node(std::vector<NodeId>(1, b)), 0, true},
      {"what is left, less than the least charge", UdpSendFor::node(std::vector<NodeId>(1, a)), 100 - kUdpSendGateMinCharge, false},
      {"then nothing, for any node", UdpSendFor::node(std::vector<NodeId>(1, b)), 1, false},
      {"nor for no node", UdpSendFor::no_node(), 1, false},
      {"a reply within its request", UdpSendFor::reply(200), 200, true},
      {"a reply larger than its request", UdpSendFor::reply(200), 201, false},
  };
  for (const auto& c : cases) EXPECT_EQ(permit(c.send_for, c.bytes), c.passes) << c.what;
  // A second regains a second's bytes.
  now += 1'000'000;
  EXPECT_TRUE(permit(UdpSendFor::node(std::vector<NodeId>(1, b)), kFirstContactUdpBytesPerAddressPerS));
  EXPECT_FALSE(permit(UdpSendFor::node(std::vector<NodeId>(1, b)), kUdpSendGateMinCharge));
  // Loopback is this host's own sockets.
  EXPECT_TRUE(gate.udp_send_permit(UdpSendFor::no_node(), SocketAddress{Address::ipv4({127, 0, 0, 1}), 9}, 1u << 16));
  // Another address has bytes of its own; the permit covers its own address and bytes.
  const SocketAddress other{credit_v4(10), 5150};
  auto issued = gate.udp_send_permit(UdpSendFor::node(std::vector<NodeId>(1, b)), other, 500);
  ASSERT_TRUE(issued);
  EXPECT_TRUE(issued->covers(other, 500));
  EXPECT_FALSE(issued->covers(other, 501));
  EXPECT_FALSE(issued->covers(to, 500));
}

// Fresh ids whose peer infos name 4,096 IPv6 /64s (nothing need be there) have this node ping each
// of them, holding the gate's table of first-contact hosts full of spending ones, and name more
// /64s of the same networks beyond it. The hosts beyond the table share their network's bytes
// (an IPv6 /48, an IPv4 /24), not one bucket: an honest new node in another network is still
// pinged while the flood lasts, and the flood's further hosts draw one network's burst.
TEST_F(UdpSendGate, AFloodOfNamedHostsLeavesAFirstContactInAnotherNetworkItsBytes) {
  constexpr std::uint64_t kPing = 1'000;
  std::uint32_t next_id = 100;
  auto ping = [&](const Address& at) {
    return gate.udp_send_permit(UdpSendFor::node(std::vector<NodeId>(1, credit_id(next_id++))), SocketAddress{at, 5150},
                                kPing).has_value();
  };
  struct Case {
    const char* name;
    // The flood's n-th host (a /64 or an IPv4 address): its n-th 256 in one network each (an IPv6
    // /48, an IPv4 /24), so the hosts beyond the table lie in 16 networks.
    std::function<Address(std::uint32_t)> flooded;
    Address honest;
  };
  const Case cases[] = {
      {"IPv6 /64s",
       [](std::uint32_t n) {
         return Address::ipv6({0x3f, 0xff, 0, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0,
                               0, 0, 0, 0, 0, 0, 0, 1});
       },
       Address::ipv6({0x3f, 0xff, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7})},
      {"IPv4 addresses",
       [](std::uint32_t n) {
         return Address::ipv4({10, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
       },
       Address::ipv4({10, 0, 0x80, 7})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now += 3'600'000'000ull;  // the last case's table has regained everything
    for (std::uint32_t n = 0; n < kSourceBudgetPrefixes; ++n) ASSERT_TRUE(ping(c.flooded(n))) << n;
    // More hosts of the flood's networks, beyond the full table: each network's burst, no more.
    std::uint64_t beyond = 0;
    for (std::uint32_t n = kSourceBudgetPrefixes; n < 2 * kSourceBudgetPrefixes; ++n) beyond += ping(c.flooded(n)) ? kPing : 0;
    EXPECT_EQ(beyond, 16 * (kFirstContactUdpBytesBurstPerAddress / kPing) * kPing);
    // The honest new node's first words: its validating ping and the question after it.
    EXPECT_TRUE(ping(c.honest));
    EXPECT_TRUE(ping(c.honest));
  }
}

// No stream send is made without the gate's permit: the connection's queue and the protocol's own
// send take one, and nothing but the gate (and the tests' door) makes one.
template <class H>
concept QueuesWithoutPermit = requires(const H& h, Bytes b) { h.send_async(std::move(b)); };
template <class C>
concept WritesWithoutPermit = requires(C& c, Bytes b) { c.send(std::move(b)); };
template <class C>
concept WritesPastTheCheck = requires(C& c, Bytes b) { c.send_message(std::move(b)); };
static_assert(!QueuesWithoutPermit<ConnectionHandle>);
static_assert(!WritesWithoutPermit<ProtocolNetworkConnection>);
static_assert(!WritesPastTheCheck<ProtocolNetworkConnection>);
static_assert(!std::is_constructible_v<StreamSendPermit, SocketAddress, std::uint64_t>);
static_assert(!std::is_copy_constructible_v<StreamSendPermit>);

// The same gate for a stream message. A connection over which the node's own answer came, and
// loopback, go free; one it only spoke over (an honest peer's own connection to this node comes
// from its dial info) carries what goes into its far end, the relay clients' bytes, until then;
// any other connection to an address a node's peer info named carries the host's first-contact
// bytes, the very bytes its datagrams spend, so one host has one budget whatever the transport. A refused send spends nothing; a permit covers its own address and
// bytes, once.
TEST_F(StreamSendGate, AConnectionCarriesTheHostsFirstContactBytesUntilTheNodeSpokeOverIt) {
  const SocketAddress to{credit_v4(9), 5150};
  const UdpSendFor for_a = UdpSendFor::node(std::vector<NodeId>(1, credit_id(1)));
  const UdpSendFor for_b = UdpSendFor::node(std::vector<NodeId>(1, credit_id(2)));
  // Whoever made the connection: a peer's own connection to this node comes from its dial info.
  const StreamSendOver made_here{to};
  const StreamSendOver a_spoke{to, true};
  struct Case {
    const char* what;
    UdpSendFor send_for;
    StreamSendOver over;
    std::uint64_t bytes;
    bool passes;
  };
  const Case cases[] = {
      {"a whole record over a connection the node spoke over, into its far end", for_a, a_spoke, 30'000, true},
      {"a whole record over one this node made", for_a, made_here, 30'000, false},
      {"refused, it spent nothing: the whole burst is left", for_b, made_here, kFirstContactUdpBytesBurstPerAddress - 1'000, true},
      {"a datagram to the host then spends the same bytes", for_b, made_here, 0, true},
      {"what is left, for another node", for_a, made_here, 1'000 - kUdpSendGateMinCharge, true},
      {"then nothing", for_a, made_here, 1, false},
      {"nor for no node", UdpSendFor::no_node(), made_here, 1, false},
      {"a reply within its request", UdpSendFor::reply(200), made_here, 200, true},
      {"a reply larger than its request", UdpSendFor::reply(200), made_here, 201, false},
      {"this node's own request to a configured host", UdpSendFor::configured_address(), made_here, 16'384, true},
      {"loopback", for_a, StreamSendOver{SocketAddress{Address::ipv4({127, 0, 0, 1}), 5150}}, 30'000, true},
  };
  for (const auto& c : cases) {
    if (c.bytes == 0) {
      // The datagram: an empty hole punch, charged as a small one.
      EXPECT_TRUE(gate.udp_send_permit(c.send_for, to, 0).has_value()) << c.what;
      continue;
    }
    EXPECT_EQ(gate.stream_send_permit(c.send_for, c.over, c.bytes).has_value(), c.passes) << c.what;
  }
  // Nothing went free at once where the gate would have had to spend.
  EXPECT_FALSE(gate.free_stream_send_permit(for_a, made_here, 1).has_value());
  EXPECT_FALSE(gate.free_stream_send_permit(for_a, a_spoke, 1).has_value());
  // Its answer over the connection makes it the far end: free there.
  gate.node_answered_at(for_a.node_ids, PeerAddress{to, ProtocolType::TCP});
  EXPECT_TRUE(gate.free_stream_send_permit(for_a, a_spoke, 1u << 20).has_value());
  // A second regains a second's bytes, shared with the host's datagrams.
  now += 1'000'000;
  EXPECT_TRUE(gate.stream_send_permit(for_b, made_here, kFirstContactUdpBytesPerAddressPerS).has_value());
  EXPECT_FALSE(gate.udp_send_permit(for_b, to, 0).has_value());
  // A permit covers its own address and bytes, and a moved-from one nothing.
  auto issued = gate.stream_send_permit(for_a, a_spoke, 500);
  ASSERT_TRUE(issued);
  EXPECT_TRUE(issued->covers(to, 500));
  EXPECT_FALSE(issued->covers(to, 501));
  EXPECT_FALSE(issued->covers(SocketAddress{credit_v4(10), 5150}, 500));
  StreamSendPermit taken = std::move(*issued);
  EXPECT_FALSE(issued->covers(to, 0));
  EXPECT_TRUE(taken.covers(to, 500));
}

// An RPC processor that has seen every node answer this node wherever `Where` says: over UDP at
// every address, over UDP at every host (any port), over a stream at every address.
struct AnsweredWhere {
  bool at_address = false;
  bool at_host = false;
  bool over_stream = false;
};
template <AnsweredWhere Where>
class Answered final : public testing::QuietComponent, public RPCProcessorNetworkAPI {
 public:
  explicit Answered(const BriselComponentRegistry& registry) : QuietComponent(registry, "RPCProcessor") {}
  boost::asio::awaitable<Result<NetNodeRefPtr, std::string>> resolve_node(NodeId, SafetySelection) override {
    co_return Err(std::string("none"));
  }
  boost::asio::awaitable<Result<NetworkResult<void>, std::string>> rpc_call_return_receipt(NetFilteredNodeRef, Sequencing,
                                                                                         DialInfo, Bytes) override {
    co_return Err(std::string("none"));
  }
  bool has_answered_at(const NodeId&, const SocketAddress&) const override { return ++udp_asked, Where.at_address; }
  bool has_answered_at_host(const NodeId&, const Address&) const override { return Where.at_host; }
  bool has_answered_over_stream_at(const NodeId&, const SocketAddress&) const override {
    return ++stream_asked, Where.over_stream;
  }
  // How often the gate asked, for the cases that count it.
  mutable std::size_t udp_asked = 0;
  mutable std::size_t stream_asked = 0;
};
using AnsweredEverywhere = Answered<AnsweredWhere{.at_address = true, .over_stream = true}>;
using AnsweredAtEveryHost = Answered<AnsweredWhere{.at_host = true}>;
using AnsweredOverUdpEverywhere = Answered<AnsweredWhere{.at_address = true}>;

// A node's answers free what is sent it for itself; a send on another party's word to it is held to
// its road's bytes at the host, whatever it answered: a reply route's first hop, a relay (where the
// node behind it may first spend what it sent through it). Each road's bytes are its own, per host.
TEST_F(UdpSendGate, OnOthersWordNeverFreeHeldToTheRoadsBytes) {
  registry.register_component<AnsweredEverywhere>();
  const SocketAddress hop{credit_v4(20), 5150};
  const NodeId a = credit_id(1);
  const std::vector<NodeId> ids(1, a);
  const auto route = UdpSendFor::on_word(ids, OnWordOf{OnWordRoad::reply_route});
  const auto relay = UdpSendFor::on_word(ids, OnWordOf{OnWordRoad::relay_client});
  auto permit = [&](const UdpSendFor& f, const SocketAddress& to, std::uint64_t bytes) {
    return gate.udp_send_permit(f, to, bytes).has_value();
  };
  const SocketAddress hop_other_port{credit_v4(20), 5151};
  const SocketAddress other_host{credit_v4(21), 5150};
  gate.udp_datagram_received(a, hop.address, 1000);
  for (const SocketAddress& at : {hop, hop_other_port, other_host}) gate.node_answered_at(ids, PeerAddress{at, ProtocolType::UDP});
  struct Case {
    const char* what;
    UdpSendFor send_for;
    SocketAddress to;
    std::uint64_t bytes;
    bool passes;
  };
  const Case cases[] = {
      {"for itself: free", UdpSendFor::node(ids), hop, 1u << 20, true},
      {"a reply route's bytes, nearly all", route, hop, kReplyRouteUdpBytesBurstPerHost - kUdpSendGateMinCharge + 1, true},
      {"then none at that host", route, hop_other_port, kUdpSendGateMinCharge, false},
      {"into a relay: first what the node sent through it, all of it left", relay, hop, 3000, true},
      {"then the relay's bytes", relay, hop, kRelayClientUdpBytesBurstPerHost, true},
      {"then none", relay, hop_other_port, 1, false},
      {"another host has its own", route, other_host, kReplyRouteUdpBytesBurstPerHost, true},
      {"for itself still free", UdpSendFor::node(ids), hop, 1u << 20, true},
  };
  for (const auto& c : cases) EXPECT_EQ(permit(c.send_for, c.to, c.bytes), c.passes) << c.what;
  EXPECT_FALSE(gate.free_udp_send_permit(route, hop, 1));
  // A second regains a second's bytes.
  now += 1'000'000;
  EXPECT_TRUE(permit(route, hop, kReplyRouteUdpBytesPerHostPerS));
  EXPECT_FALSE(permit(route, hop, kUdpSendGateMinCharge));
  EXPECT_TRUE(permit(relay, hop, kRelayClientUdpBytesPerHostPerS));
  EXPECT_FALSE(permit(relay, hop, kUdpSendGateMinCharge));
  // This host's own sockets reach no third party.
  EXPECT_TRUE(gate.udp_send_permit(route, SocketAddress{Address::ipv4({127, 0, 0, 1}), 9}, 1u << 20));
}

// The busiest honest use of the reply routes' bytes measured: one node's answers to a messenger's
// mailbox polls (each rereads every listed slot, four at a time, from every node holding the
// record) at one of the messenger's route first hops while a 1 MiB attachment came in, replayed at
// their own times. A budget smaller than that use refuses some of them, and the attachment takes
// longer.
TEST_F(UdpSendGate, AMessengerTakingInAnAttachmentIsSentEveryAnswerAtItsRouteFirstHop) {
  const std::string path = std::string(ZANTLE_SOURCE_DIR) + "/brisel-core/tests/network_manager/reply_route_attachment_trace.txt";
  std::ifstream trace(path);
  ASSERT_TRUE(trace) << "cannot read " << path;
  registry.register_component<AnsweredEverywhere>();
  const SocketAddress hop{credit_v4(20), 5150};
  const auto route = UdpSendFor::on_word(std::vector<NodeId>(1, credit_id(1)), OnWordOf{OnWordRoad::reply_route});
  gate.node_answered_at(route.node_ids, PeerAddress{hop, ProtocolType::UDP});
  std::size_t sends = 0;
  std::vector<std::size_t> refused;
  std::string line;
  while (std::getline(trace, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    Timestamp at_us = 0;
    std::uint64_t bytes = 0;
    ASSERT_TRUE(fields >> at_us >> bytes) << "malformed trace line: " << line;
    now = kCreditT0 + at_us;
    if (!gate.udp_send_permit(route, hop, bytes)) refused.push_back(sends);
    ++sends;
  }
  EXPECT_EQ(sends, 934u) << "the trace was not read whole";
  EXPECT_TRUE(refused.empty()) << refused.size() << " of " << sends << " sends refused, the first the "
                               << (refused.empty() ? 0 : refused.front() + 1) << "th";
}

// A host that answered as the node over UDP is the node's: a connection to a stream port there
// carries a whole write for it (the retry with ordering ensured that its short answer asks for),
// as a dial there spends no unanswered dial; a datagram to another port of the host is still held.
TEST_F(StreamSendGate, AHostThatAnsweredAsTheNodeOverUdpTakesItsWholeMessagesOverAStream) {
  registry.register_component<AnsweredAtEveryHost>();
  const SocketAddress at{credit_v4(20), 5151};
  const UdpSendFor for_a = UdpSendFor::node(std::vector<NodeId>(1, credit_id(1)));
  gate.node_answered_at(for_a.node_ids, PeerAddress{SocketAddress{credit_v4(20), 5150}, ProtocolType::UDP});
  EXPECT_TRUE(gate.free_stream_send_permit(for_a, StreamSendOver{at}, 40'000).has_value());
  EXPECT_FALSE(gate.udp_send_permit(for_a, at, kFirstContactUdpBytesBurstPerAddress + 1).has_value());
}

// Over a stream the same: a node that answered over a stream to an address is sent there free on a
// connection this node made, for itself; on another party's word the road's bytes hold it, the
// very bytes a datagram there spends, whoever made the connection and whatever the node said on it.
TEST_F(StreamSendGate, ANodesStreamAnswerFreesItsOwnSendsOnlyAndOthersWordIsHeldToTheRoadsBytes) {
  registry.register_component<AnsweredEverywhere>();
  const SocketAddress hop{credit_v4(20), 5150};
  const std::vector<NodeId> ids(1, credit_id(1));
  const auto route = UdpSendFor::on_word(ids, OnWordOf{OnWordRoad::reply_route});
  gate.node_answered_at(ids, PeerAddress{hop, ProtocolType::TCP});
  for (const StreamSendOver& over : {StreamSendOver{hop}, StreamSendOver{hop, true}}) {
    EXPECT_TRUE(gate.free_stream_send_permit(UdpSendFor::node(ids), over, 1u << 20).has_value());
    EXPECT_FALSE(gate.free_stream_send_permit(route, over, 1).has_value());
  }
  EXPECT_TRUE(gate.stream_send_permit(route, StreamSendOver{hop, true}, kReplyRouteUdpBytesBurstPerHost).has_value());
  EXPECT_FALSE(gate.stream_send_permit(route, StreamSendOver{hop}, kUdpSendGateMinCharge).has_value());
  EXPECT_FALSE(gate.udp_send_permit(route, hop, kUdpSendGateMinCharge).has_value());
  EXPECT_TRUE(gate.stream_send_permit(UdpSendFor::node(ids), StreamSendOver{hop}, 1u << 20).has_value());
}

// Every datagram and stream message asks the gate: whether the node answered is asked once a send,
// whichever case it falls in (free, into the socket's holder on the relay clients' bytes, on
// another party's word).
TEST_F(UdpSendGate, WhetherTheNodeAnsweredIsAskedOnceASend) {
  registry.register_component<AnsweredEverywhere>();
  auto asked = registry.lookup<AnsweredEverywhere>();
  ASSERT_TRUE(asked);
  const SocketAddress held{credit_v4(45), 5150};
  const NodeId holder = credit_id(1);
  const NodeId behind = credit_id(2);
  gate.node_answered_at({holder}, PeerAddress{held, ProtocolType::UDP});
  gate.node_answered_at({holder}, PeerAddress{SocketAddress{credit_v4(45), 5151}, ProtocolType::TCP});
  const auto route = [](const NodeId& id) { return UdpSendFor::on_word({id}, OnWordOf{OnWordRoad::reply_route}); };
  struct Case {
    const char* what;
    UdpSendFor send_for;
    bool passes;
  };
  const Case cases[] = {
      {"free: it holds the socket", UdpSendFor::node({holder}), true},
      {"into the holder", UdpSendFor::node({behind}), true},
      {"on another party's word", route(holder), true},
  };
  for (const auto& c : cases) {
    asked->udp_asked = 0;
    EXPECT_EQ(gate.udp_send_permit(c.send_for, held, 1'000).has_value(), c.passes) << c.what;
    EXPECT_EQ(asked->udp_asked, 1u) << c.what;
    asked->stream_asked = 0;
    EXPECT_EQ(gate.stream_send_permit(c.send_for, StreamSendOver{SocketAddress{credit_v4(45), 5151}}, 1'000).has_value(), c.passes)
        << c.what;
    EXPECT_EQ(asked->stream_asked, 1u) << c.what << ", over a stream";
  }
}

// Where the node has not answered, a send on another's word is any first contact: what the node's
// own datagrams from there bought, then the host's first-contact bytes, never a road's larger
// budget (a fresh id naming a silent address as its relay or a route's first hop draws no more there).
TEST_F(UdpSendGate, OnOthersWordWhereTheNodeNeverAnsweredIsAFirstContact) {
  const SocketAddress silent{credit_v4(30), 5150};
  const std::vector<NodeId> ids(1, credit_id(5));
  for (const OnWordRoad road : {OnWordRoad::reply_route, OnWordRoad::relay_client}) {
    SCOPED_TRACE(static_cast<int>(road));
    const auto word = UdpSendFor::on_word(ids, OnWordOf{road});
    EXPECT_FALSE(gate.udp_send_permit(word, silent, kFirstContactUdpBytesBurstPerAddress + 1));
    EXPECT_TRUE(gate.udp_send_permit(word, silent, kFirstContactUdpBytesBurstPerAddress / 2));
  }
  EXPECT_FALSE(gate.udp_send_permit(UdpSendFor::node(ids), silent, kUdpSendGateMinCharge));
}

// A node recorded as answering at a socket where nobody's own answer came from (its answer came from
// elsewhere) shows nothing about who is there: what another party's word sends it there is a first
// contact, over UDP and over a stream to that host, its road's bytes untouched. Once a node's own
// answer comes from the socket, the stranger is behind it and the road's bytes go into it. A relay
// a peer info names keeps its clients' bytes whoever holds it: a node behind NAT is answered
// through a relay this node may never have heard from.
TEST_F(UdpSendGate, OnOthersWordAtASocketNobodysAnswerCameFromIsAFirstContact) {
  registry.register_component<AnsweredEverywhere>();
  const SocketAddress socket{credit_v4(31), 5150};
  const SocketAddress stream_port{credit_v4(31), 5151};
  const std::vector<NodeId> stranger(1, credit_id(6));
  const auto route = UdpSendFor::on_word(stranger, OnWordOf{OnWordRoad::reply_route});
  const auto relay = UdpSendFor::on_word(stranger, OnWordOf{OnWordRoad::relay_client});
  EXPECT_FALSE(gate.udp_send_permit(route, socket, kFirstContactUdpBytesBurstPerAddress + 1).has_value());
  EXPECT_TRUE(gate.udp_send_permit(route, socket, kFirstContactUdpBytesBurstPerAddress / 2).has_value());
  EXPECT_TRUE(gate.stream_send_permit(route, StreamSendOver{stream_port}, kFirstContactUdpBytesBurstPerAddress / 2).has_value());
  EXPECT_FALSE(gate.udp_send_permit(route, socket, kUdpSendGateMinCharge).has_value());
  EXPECT_FALSE(gate.stream_send_permit(route, StreamSendOver{stream_port}, kUdpSendGateMinCharge).has_value());
  // The relay clients' road is the relay's whoever answered there.
  EXPECT_TRUE(gate.udp_send_permit(relay, socket, kRelayClientUdpBytesBurstPerHost).has_value());
  EXPECT_FALSE(gate.udp_send_permit(relay, socket, kUdpSendGateMinCharge).has_value());
  // The owner's own answer from the socket: the stranger is behind it, on the road's bytes there.
  gate.node_answered_at({credit_id(7)}, PeerAddress{socket, ProtocolType::UDP});
  EXPECT_TRUE(gate.udp_send_permit(route, socket, kReplyRouteUdpBytesBurstPerHost).has_value());
  EXPECT_FALSE(gate.udp_send_permit(route, socket, kUdpSendGateMinCharge).has_value());
}

// A relay's connection carries its clients' envelopes too: only the node shown at its far end is
// sent free over it. The ids it passed on share the relay's bytes with datagrams into it, and any
// number of them, or of ids whose dial info names the far end's, push the far end out of nothing.
TEST_F(StreamSendGate, IdsARelayPassedOnShareItsBytesAndPushOutNoneOfItsFarEnd) {
  // The clients answered through the relay over UDP too: a datagram into it for one takes the relay's bytes.
  registry.register_component<AnsweredOverUdpEverywhere>();
  const SocketAddress relay{credit_v4(30), 5150};
  const NodeId far_end = credit_id(1);
  gate.node_answered_at({far_end}, PeerAddress{relay, ProtocolType::TCP});
  ConnectionSpeakers speakers;
  speakers.spoke(far_end, true);
  constexpr std::uint32_t kPassedOn = 2 * kMaxConnectionSpeakers;
  for (std::uint32_t k = 0; k < kPassedOn; ++k) speakers.spoke(credit_id(100 + k), false);
  // Nor any number of ids whose dial info names the far end's address.
  for (std::uint32_t k = 0; k < kPassedOn; ++k) speakers.spoke(credit_id(200 + k), true);
  auto over = [&](const NodeId& id) {
    const std::vector<NodeId> ids(1, id);
    return StreamSendOver{relay, speakers.any_at_far_end(ids), speakers.any_passed_on(ids)};
  };
  auto send = [&](const NodeId& id, std::uint64_t bytes) {
    return gate.stream_send_permit(UdpSendFor::node({id}), over(id), bytes).has_value();
  };
  EXPECT_TRUE(over(far_end).node_spoke_over_it);
  EXPECT_TRUE(gate.free_stream_send_permit(UdpSendFor::node({far_end}), over(far_end), 1u << 20).has_value());
  const NodeId newest = credit_id(100 + kPassedOn - 1);
  EXPECT_TRUE(over(newest).node_passed_on_over_it);
  EXPECT_FALSE(gate.free_stream_send_permit(UdpSendFor::node({newest}), over(newest), 1).has_value());
  // The relay's burst once, whichever of its clients spends it; then neither a stream send to
  // another client nor a datagram into the relay for one that answered through it.
  EXPECT_TRUE(send(newest, kRelayClientUdpBytesBurstPerHost));
  EXPECT_FALSE(send(credit_id(100 + kPassedOn - 2), kUdpSendGateMinCharge));
  const auto client = UdpSendFor::on_word({newest}, OnWordOf{OnWordRoad::relay_client});
  EXPECT_FALSE(gate.udp_send_permit(client, relay, kUdpSendGateMinCharge).has_value());
  now += 1'000'000;
  EXPECT_TRUE(send(newest, kRelayClientUdpBytesPerHostPerS));
  EXPECT_FALSE(send(newest, kUdpSendGateMinCharge));
  // The far end is still free. An id later shown at the far end leaves the passed-on list, but the
  // socket is the far end's: that id's dial info names it, and the relay there carries what goes to
  // it, on the bytes its clients share.
  EXPECT_TRUE(send(far_end, 1u << 20));
  // What keeping the earliest leaves: a far end that first speaks after 16 ids naming its dial info
  // churns the newest place with them (it is sent free there once it answered this node there).
  ConnectionSpeakers late;
  for (std::uint32_t k = 0; k < kMaxConnectionSpeakers; ++k) late.spoke(credit_id(300 + k), true);
  late.spoke(far_end, true);
  EXPECT_TRUE(late.any_at_far_end({far_end}));
  late.spoke(credit_id(400), true);
  EXPECT_FALSE(late.any_at_far_end({far_end}));
  speakers.spoke(newest, true);
  EXPECT_FALSE(over(newest).node_passed_on_over_it);
  EXPECT_FALSE(gate.free_stream_send_permit(UdpSendFor::node({newest}), over(newest), 1).has_value());
  EXPECT_FALSE(send(newest, kUdpSendGateMinCharge));
  now += 1'000'000;
  EXPECT_TRUE(send(newest, kRelayClientUdpBytesPerHostPerS));
  EXPECT_TRUE(send(far_end, 1u << 20));
}

// One socket is one node's. A second node answering at a socket another answered at from it is
// behind that one (a relay passes on its clients' envelopes from its own address, so a client naming
// the relay's address as its own dial info answers there): what goes to it there goes into the
// holder on the relay clients' bytes, over UDP and over a stream, and nothing of it is free. A node
// of its own socket at another port of the host is free there; over a stream, where any port of the
// host frees, only a node that holds a socket of the host, or a host no node holds.
TEST_F(UdpSendGate, OneSocketIsOneNodesAndAnotherAnsweringThereIsSentIntoItOnTheRelayBytes) {
  registry.register_component<AnsweredEverywhere>();
  const SocketAddress relay{credit_v4(40), 5150};
  const SocketAddress relay_tcp{credit_v4(40), 5151};
  const SocketAddress second_node{credit_v4(40), 5152};
  const NodeId holder = credit_id(1);
  const NodeId claimer = credit_id(2);
  const NodeId neighbour = credit_id(3);
  const auto for_id = [](const NodeId& id) { return UdpSendFor::node({id}); };
  enum class Over { udp, free_udp, stream, free_stream };
  struct Case {
    const char* what;
    NodeId id;
    Over over;
    SocketAddress to;
    std::uint64_t bytes;
    bool passes;
  };
  gate.node_answered_at({holder}, PeerAddress{relay, ProtocolType::UDP});
  gate.node_answered_at({holder}, PeerAddress{relay_tcp, ProtocolType::TCP});
  gate.node_answered_at({neighbour}, PeerAddress{second_node, ProtocolType::UDP});
  const Case cases[] = {
      {"the node whose answer came from there holds the socket", holder, Over::udp, relay, 1u << 20, true},
      {"another node answering there is not free", claimer, Over::free_udp, relay, 1, false},
      {"it takes the relay clients' bytes", claimer, Over::udp, relay, kRelayClientUdpBytesBurstPerHost, true},
      {"and no more", claimer, Over::udp, relay, kUdpSendGateMinCharge, false},
      {"nor over a stream to the host", claimer, Over::stream, relay_tcp, kUdpSendGateMinCharge, false},
      {"the holder is still free, over UDP", holder, Over::udp, relay, 1u << 20, true},
      {"and over a stream to another port of its host", holder, Over::free_stream, relay_tcp, 1u << 20, true},
      {"a node of its own socket at another port of the host", neighbour, Over::free_udp, second_node, 1u << 20, true},
      {"then free over a stream to another port of the host", neighbour, Over::free_stream, SocketAddress{credit_v4(40), 5153},
       1u << 20, true},
      {"but not at a socket the first node holds", neighbour, Over::free_stream, relay_tcp, 1, false},
  };
  for (const auto& c : cases) {
    bool passed = false;
    switch (c.over) {
      case Over::udp: passed = gate.udp_send_permit(for_id(c.id), c.to, c.bytes).has_value(); break;
      case Over::free_udp: passed = gate.free_udp_send_permit(for_id(c.id), c.to, c.bytes).has_value(); break;
      case Over::stream: passed = gate.stream_send_permit(for_id(c.id), StreamSendOver{c.to, true}, c.bytes).has_value(); break;
      case Over::free_stream:
        passed = gate.free_stream_send_permit(for_id(c.id), StreamSendOver{c.to, true}, c.bytes).has_value();
        break;
    }
    EXPECT_EQ(passed, c.passes) << c.what;
  }
  // A node's answer there for itself holds its socket before any free send to it went (the send
  // path records it): a stranger answering there after it is not free.
  const SocketAddress answered_only{credit_v4(41), 5150};
  gate.node_answered_at({holder}, PeerAddress{answered_only, ProtocolType::UDP});
  EXPECT_FALSE(gate.free_udp_send_permit(for_id(claimer), answered_only, 1).has_value());
  EXPECT_TRUE(gate.free_udp_send_permit(for_id(holder), answered_only, 1).has_value());
  // An answer over a stream to another port of that host (the relay's other listening socket, which
  // it passes on through) takes nothing there: the holder holds a socket of the host, it none.
  const SocketAddress other_listener{credit_v4(41), 5160};
  gate.node_answered_at({claimer}, PeerAddress{other_listener, ProtocolType::TCP});
  EXPECT_FALSE(gate.free_stream_send_permit(for_id(claimer), StreamSendOver{other_listener}, 1).has_value());
  EXPECT_TRUE(gate.free_stream_send_permit(for_id(holder), StreamSendOver{other_listener}, 1u << 20).has_value());
  // The holder keeps the socket while its answers from it go on, free sends renewing nothing; once
  // none came for the keep time, the next node whose answer comes from there takes it (a node that
  // changed its id at the same address).
  now += kSocketHolderKeepUs;
  EXPECT_TRUE(gate.free_udp_send_permit(for_id(holder), relay, 1).has_value());
  now += 1;
  EXPECT_FALSE(gate.free_udp_send_permit(for_id(holder), relay, 1).has_value());
  gate.node_answered_at({holder}, PeerAddress{relay, ProtocolType::UDP});
  now += kSocketHolderKeepUs;
  gate.node_answered_at({claimer}, PeerAddress{relay, ProtocolType::UDP});
  EXPECT_FALSE(gate.free_udp_send_permit(for_id(claimer), relay, 1).has_value());
  now += 1;
  gate.node_answered_at({claimer}, PeerAddress{relay, ProtocolType::UDP});
  EXPECT_TRUE(gate.free_udp_send_permit(for_id(claimer), relay, 1).has_value());
  EXPECT_FALSE(gate.free_udp_send_permit(for_id(holder), relay, 1).has_value());
}

// A send takes no socket, and neither does an answer from it: a stranger this node sends to first
// at a socket holds nothing and is not free there (a first contact), and its answer from that very
// socket (a relay passes on what comes there for it) takes nothing either: the socket is to be
// asked who it is. The signer of the socket's reply to that probe (its owner) holds it, free, and
// the stranger is behind it, on the relay clients' bytes; answers from there ask nothing more
// (the owner's renew its hold) and no number of further ids answering there takes it. The table
// keeps its capacity, giving up the socket answered at least recently.
TEST_F(UdpSendGate, AStrangerSentToFirstHoldsNoSocketAndItsOwnersAnswerFromItHoldsIt) {
  registry.register_component<AnsweredEverywhere>();
  const SocketAddress relay{credit_v4(50), 5150};
  const PeerAddress relay_udp{relay, ProtocolType::UDP};
  const NodeId stranger = credit_id(1);
  const NodeId owner = credit_id(2);
  EXPECT_FALSE(gate.free_udp_send_permit(UdpSendFor::node({stranger}), relay, 1).has_value());
  EXPECT_FALSE(gate.udp_send_permit(UdpSendFor::node({stranger}), relay, kFirstContactUdpBytesBurstPerAddress + 1).has_value());
  EXPECT_TRUE(gate.udp_send_permit(UdpSendFor::node({stranger}), relay, kFirstContactUdpBytesBurstPerAddress).has_value());
  EXPECT_FALSE(gate.udp_send_permit(UdpSendFor::node({stranger}), relay, kUdpSendGateMinCharge).has_value());
  EXPECT_FALSE(gate.free_stream_send_permit(UdpSendFor::node({stranger}), StreamSendOver{relay, true}, 1).has_value());
  EXPECT_TRUE(gate.answered_from({stranger}, relay_udp)) << "an answer from a socket nobody holds asks who it is";
  EXPECT_FALSE(gate.free_udp_send_permit(UdpSendFor::node({stranger}), relay, 1).has_value()) << "the answer took it";
  EXPECT_FALSE(gate.holds_socket_at(stranger, relay_udp));
  EXPECT_TRUE(gate.answered_from({owner}, relay_udp)) << "still nobody's";
  EXPECT_FALSE(gate.free_udp_send_permit(UdpSendFor::node({owner}), relay, 1).has_value());
  // The probe's reply, signed by the owner.
  gate.node_answered_at({owner}, relay_udp);
  EXPECT_TRUE(gate.free_udp_send_permit(UdpSendFor::node({owner}), relay, 1u << 20).has_value());
  EXPECT_TRUE(gate.udp_send_permit(UdpSendFor::node({owner}), relay, 1u << 20).has_value());
  EXPECT_TRUE(gate.udp_send_permit(UdpSendFor::node({stranger}), relay, kRelayClientUdpBytesBurstPerHost).has_value());
  EXPECT_FALSE(gate.udp_send_permit(UdpSendFor::node({stranger}), relay, kUdpSendGateMinCharge).has_value());
  EXPECT_FALSE(gate.answered_from({stranger}, relay_udp)) << "held by another: no probe";
  // The owner's later answers from there keep its hold past the time an answer keeps it.
  now += kSocketHolderKeepUs;
  EXPECT_FALSE(gate.answered_from({owner}, relay_udp)) << "its own: renewed, no probe";
  now += kSocketHolderKeepUs;
  EXPECT_TRUE(gate.holds_socket_at(owner, relay_udp));
  for (std::uint32_t k = 0; k < 64; ++k) {
    EXPECT_FALSE(gate.answered_from({credit_id(100 + k)}, relay_udp));
    gate.node_answered_at({credit_id(100 + k)}, relay_udp);
    EXPECT_FALSE(gate.free_udp_send_permit(UdpSendFor::node({credit_id(100 + k)}), relay, 1).has_value());
  }
  gate.node_answered_at({stranger}, relay_udp);
  EXPECT_FALSE(gate.free_udp_send_permit(UdpSendFor::node({stranger}), relay, 1).has_value());
  EXPECT_TRUE(gate.free_udp_send_permit(UdpSendFor::node({owner}), relay, 1u << 20).has_value());
  // Unheld again once its answers stop: the next answer from there asks again.
  now += kSocketHolderKeepUs + 1;
  EXPECT_TRUE(gate.answered_from({stranger}, relay_udp));
  // Over a stream too: a relay passes its clients' answers on over its connections. The far end's
  // reply to the probe holds the host, and its later answers renew that; loopback asks nothing.
  const SocketAddress tcp{credit_v4(51), 5151};
  const PeerAddress tcp_at{tcp, ProtocolType::TCP};
  EXPECT_TRUE(gate.answered_from({stranger}, tcp_at)) << "an answer over a connection nobody holds asks who it is";
  EXPECT_FALSE(gate.holds_socket_at(stranger, tcp_at));
  gate.node_answered_at({owner}, tcp_at);
  EXPECT_FALSE(gate.answered_from({owner}, tcp_at));
  EXPECT_TRUE(gate.holds_socket_at(owner, tcp_at));
  EXPECT_FALSE(gate.answered_from({stranger}, tcp_at)) << "held by another: no probe";
  EXPECT_FALSE(gate.holds_socket_at(stranger, PeerAddress{SocketAddress{credit_v4(51), 5152}, ProtocolType::TCP}));
  // A node holding one socket of a host takes no other on an answer over a stream: any port of its
  // host frees its streams, but that port's datagram socket stays nobody's (a host's UDP and TCP
  // sockets may share a port number; a NAT's other mappings are other nodes').
  gate.node_answered_at({stranger}, PeerAddress{SocketAddress{credit_v4(52), 6000}, ProtocolType::UDP});
  const PeerAddress shared_tcp{SocketAddress{credit_v4(52), 5150}, ProtocolType::TCP};
  EXPECT_FALSE(gate.answered_from({stranger}, shared_tcp)) << "its host's streams are free to it already";
  EXPECT_TRUE(gate.holds_socket_at(stranger, shared_tcp));
  EXPECT_FALSE(gate.holds_socket_at(stranger, PeerAddress{SocketAddress{credit_v4(52), 5150}, ProtocolType::UDP}))
      << "a stream answer took the host's datagram socket of that port";
  EXPECT_FALSE(gate.answered_from({owner}, PeerAddress{SocketAddress{Address::ipv4({127, 0, 0, 1}), 5150}, ProtocolType::UDP}));

  SocketHolders table(2);
  const auto at = [](std::uint16_t port) { return SocketAddress{credit_v4(60), port}; };
  EXPECT_TRUE(table.hold({credit_id(1)}, at(1), false, now));
  EXPECT_TRUE(table.hold({credit_id(2)}, at(2), false, now + 1));
  EXPECT_TRUE(table.hold({credit_id(1)}, at(1), false, now + 2));
  EXPECT_TRUE(table.hold({credit_id(3)}, at(3), false, now + 3));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.hold({credit_id(4)}, at(1), false, now + 4)) << "the socket sent to last is kept";
  EXPECT_TRUE(table.hold({credit_id(4)}, at(2), false, now + 4)) << "the one sent to least recently went";
  EXPECT_FALSE(table.hold({}, at(9), false, now + 5)) << "no node holds nothing";
  EXPECT_FALSE(table.held_by({credit_id(5)}, at(7), false, now + 5)) << "nobody holding frees nothing";
  EXPECT_FALSE(table.held_by({credit_id(5)}, at(7), true, now + 5));
  EXPECT_EQ(table.size(), 2u) << "asking takes nothing";
  EXPECT_TRUE(table.held_by({credit_id(4)}, at(2), false, now + 5));

  // Nodes minted behind one block push out that block's holders alone.
  SocketHolders blocks(64, kSocketHolderKeepUs, 2);
  const SocketAddress relay_socket{credit_v4(70), 5150};
  EXPECT_TRUE(blocks.hold({credit_id(1)}, relay_socket, false, now));
  for (std::uint16_t port = 1; port <= 40; ++port) {
    EXPECT_TRUE(blocks.hold({credit_id(1000u + port)}, SocketAddress{credit_v4(71), port}, false, now + port));
  }
  EXPECT_EQ(blocks.size(), 3u);
  EXPECT_FALSE(blocks.hold({credit_id(2)}, relay_socket, false, now + 41)) << "the relay's socket is still its own";
}

// Over a stream as over UDP: a node answered at a host only from elsewhere (its answer was recorded
// where the question went, an honest node's socket that passed it on) holds nothing there, and
// where no node's own answer came from any socket of the host nothing shows anyone there talks to
// this node: a connection this node makes there carries the host's first-contact bytes, the ones
// its datagrams spend, not the relay clients' far larger ones. Once the host's own node holds a
// socket of it, the stranger is behind that node, on the relay clients' bytes; a connection the
// stranger spoke over carries them whoever holds the host.
TEST_F(StreamSendGate, ANodeAnsweredAtAHostNobodyHoldsIsAFirstContactThereOverAStream) {
  registry.register_component<AnsweredAtEveryHost>();
  const SocketAddress honest_udp{credit_v4(80), 5150};
  const SocketAddress honest_tcp{credit_v4(80), 5151};
  const SocketAddress spoke_at{credit_v4(81), 5151};
  const NodeId stranger = credit_id(1);
  const NodeId owner = credit_id(2);
  const UdpSendFor for_stranger = UdpSendFor::node({stranger});
  struct Case {
    const char* what;
    StreamSendOver over;
    std::uint64_t bytes;
    bool passes;
  };
  const Case nobody_holds[] = {
      {"more than a first contact's burst", StreamSendOver{honest_tcp}, kFirstContactUdpBytesBurstPerAddress + 1, false},
      {"a first contact's burst", StreamSendOver{honest_tcp}, kFirstContactUdpBytesBurstPerAddress, true},
      {"then nothing", StreamSendOver{honest_tcp}, kUdpSendGateMinCharge, false},
      {"a connection it spoke over, into its far end", StreamSendOver{spoke_at, true}, kRelayClientUdpBytesBurstPerHost, true},
  };
  for (const auto& c : nobody_holds) {
    EXPECT_EQ(gate.stream_send_permit(for_stranger, c.over, c.bytes).has_value(), c.passes) << c.what;
  }
  EXPECT_FALSE(gate.udp_send_permit(for_stranger, honest_udp, kUdpSendGateMinCharge).has_value())
      << "the datagrams' bytes were the same";
  gate.node_answered_at({owner}, PeerAddress{honest_udp, ProtocolType::UDP});
  EXPECT_TRUE(gate.free_stream_send_permit(UdpSendFor::node({owner}), StreamSendOver{honest_tcp}, 1u << 20).has_value());
  EXPECT_TRUE(gate.stream_send_permit(for_stranger, StreamSendOver{honest_tcp}, kRelayClientUdpBytesBurstPerHost).has_value())
      << "behind the host's node: its clients' bytes";
  EXPECT_FALSE(gate.stream_send_permit(for_stranger, StreamSendOver{honest_tcp}, kUdpSendGateMinCharge).has_value());
}

}  // namespace
}  // namespace brisel
