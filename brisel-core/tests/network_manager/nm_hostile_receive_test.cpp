// The receive path against hostile senders: captured envelopes and passed-on ones start no timing
// record, a source prefix whose envelopes keep failing is not checked again for a while, new senders
// past their source's budget are still taken, repeats and stale captures cost no signature check, a datagram
// bootstrap request is answered with no more bytes than it carried, forged datagrams spend only the
// datagram budgets of bootstrap replies (a stream asker has one of its own, shared out among networks;
// bare datagrams spend a road apart from the padded askers'), and the version-1 bootstrap answer
// comes from a background lookup, never from a lookup on the receive loop.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "brisel-core/src/network_manager/bootstrap/direct_bootstrap.hpp"
#include "brisel-core/src/network_manager/types/source_budget.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/tests/network_manager/nm_test_support.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel {
namespace {

using testing::LogCapture;
using testing::NmNode;
using testing::NmNodeConfig;
using testing::NmSentDatagram;
using testing::nm_flow;
using nmtest::Peer;
using nmtest::text_bytes;

constexpr TimestampDuration kHostileS = 1'000'000;

bool hostile_log_has(const LogCapture& log, std::string_view needle) {
  for (const auto& m : log.messages("net"))
    if (m.find(needle) != std::string::npos) return true;
  return false;
}

// 3fff:0:0:<n>::<last>: a /56 of its own per n.
Address hostile_v6(std::uint8_t n, std::uint8_t last = 1) {
  return Address::ipv6({0x3f, 0xff, 0, 0, 0, 0, n, 0, 0, 0, 0, 0, 0, 0, 0, last});
}

struct HostileNode {
  explicit HostileNode(NmNodeConfig config = {}) : node(std::move(config)) {
    EXPECT_TRUE(runtime.block_on(node.manager->startup()).has_value());
  }
  ~HostileNode() { runtime.block_on(node.manager->shutdown()); }
  // The reception's answer; none when it did not end within two seconds.
  std::optional<bool> receive(Bytes data, Flow flow) {
    auto r = runtime.block_on(timeout(2000, node.manager->on_recv_envelope(std::move(data), std::move(flow))));
    if (!r) return std::nullopt;
    EXPECT_TRUE(r->has_value());
    return r->has_value() && **r;
  }
  Bytes seal(const Peer& from, const NodeId& to, std::string_view body, Timestamp ts) {
    return runtime.block_on(from.seal(to, text_bytes(body), ts));
  }

  Runtime runtime{2};
  NmNode node;
};

TEST(HostileReceive, CapturedAndPassedOnEnvelopesStartNoTimingRecord) {
  HostileNode h;
  Peer sender(h.node.registry->lookup<Crypto>());
  Peer other(h.node.registry->lookup<Crypto>());
  const Flow flow = nm_flow(ProtocolType::UDP, hostile_v6(1));

  // A capture a minute old from a sender this node has no record of is refused, not delivered.
  LogCapture log;
  const Timestamp now = get_unique_timestamp();
  EXPECT_EQ(h.receive(h.seal(sender, h.node.node_id(), "old", now - 60 * kHostileS), flow), false);
  EXPECT_TRUE(hostile_log_has(log, "Timestamp behind from " + typed_key_display(sender.id())));
  EXPECT_TRUE(h.node.rpc->received().empty());

  // An envelope for another node is only passed on: it leaves no record, so the sender's own
  // envelope with the same timestamp is no repeat.
  const Timestamp ts = get_unique_timestamp();
  EXPECT_EQ(h.receive(h.seal(sender, other.id(), "for another", ts), flow), false);
  EXPECT_EQ(h.receive(h.seal(sender, h.node.node_id(), "for us", ts), flow), true);
  EXPECT_EQ(h.node.rpc->received().size(), 1u);
  EXPECT_FALSE(hostile_log_has(log, "Duplicate envelope from"));
}

TEST(HostileReceive, ASourcePrefixWhoseEnvelopesKeepFailingIsNotCheckedAgainForAWhile) {
  // The budgets' clock stands still: nothing comes back during the test.
  NmNodeConfig config;
  config.options.filter_clock = [] { return Timestamp{1'000'000'000}; };
  HostileNode h(std::move(config));
  Peer sender(h.node.registry->lookup<Crypto>());
  Bytes bad = h.seal(sender, h.node.node_id(), "x", get_unique_timestamp());
  bad[120] ^= 1;  // the signature no longer verifies
  LogCapture log;
  for (std::uint32_t i = 0; i < kFailedDatagramEnvelopesBurstPerPrefix; ++i) {
    ASSERT_EQ(h.receive(bad, nm_flow(ProtocolType::UDP, hostile_v6(2, static_cast<std::uint8_t>(i)))), false);
  }
  EXPECT_FALSE(hostile_log_has(log, "dropping unchecked"));
  struct Case {
    const char* name;
    Flow flow;
    bool delivered;
  };
  // A relay of this node in that /56: everything relayed to this node comes over its flow to the
  // relay's dial info, so a stranger forging that with broken envelopes cannot have the relay's
  // dropped unchecked. Its address alone, at another port or over another protocol, is no relay's.
  h.node.routing->relays = {RelayAddresses{nullptr, {PeerAddress{SocketAddress{hostile_v6(2, 202), 5150}, ProtocolType::UDP}}}};
  const std::vector<Case> cases = {
      {"same /56 over UDP", nm_flow(ProtocolType::UDP, hostile_v6(2, 200)), false},
      {"the relay's address at another port over UDP", nm_flow(ProtocolType::UDP, hostile_v6(2, 202), 40000), false},
      {"this node's relay in the same /56 over UDP", nm_flow(ProtocolType::UDP, hostile_v6(2, 202)), true},
      {"another /56 over UDP", nm_flow(ProtocolType::UDP, hostile_v6(3)), true},
      {"same /56 over a stream", nm_flow(ProtocolType::TCP, hostile_v6(2, 201)), true},
  };
  for (const auto& c : cases) {
    const std::size_t before = h.node.rpc->received().size();
    EXPECT_EQ(h.receive(h.seal(sender, h.node.node_id(), "good", get_unique_timestamp()), c.flow), c.delivered) << c.name;
    EXPECT_EQ(h.node.rpc->received().size(), before + (c.delivered ? 1 : 0)) << c.name;
  }
  EXPECT_TRUE(hostile_log_has(log, "envelope datagrams from 3fff:0:0:200:: keep failing to decode, dropping unchecked"));
}

// Forged junk "from" a peer's /56 spends that prefix's budget of failed checks; the peer's own
// envelopes, answers to this node's questions among them, are still checked and taken. Junk that
// fails on its header spends nothing, and a stranger of the prefix is dropped unchecked once
// broken signatures have spent it.
TEST(HostileReceive, ForgedJunkFromAPeersPrefixDoesNotSilenceThePeer) {
  NmNodeConfig config;
  config.options.filter_clock = [] { return Timestamp{1'000'000'000}; };
  HostileNode h(std::move(config));
  auto crypto = h.node.registry->lookup<Crypto>();
  Peer peer(crypto);
  const Flow at_peer = nm_flow(ProtocolType::UDP, hostile_v6(8, 1));
  ASSERT_EQ(h.receive(h.seal(peer, h.node.node_id(), "hello", get_unique_timestamp()), at_peer), true);
  LogCapture log;
  // Forged 40-byte datagrams cost a header read: they spend nothing.
  for (std::uint32_t i = 0; i < 4 * kFailedDatagramEnvelopesBurstPerPrefix; ++i) {
    Bytes junk = text_bytes("ENV0");
    junk.resize(40, static_cast<std::uint8_t>(i));
    ASSERT_EQ(h.receive(junk, nm_flow(ProtocolType::UDP, hostile_v6(8, static_cast<std::uint8_t>(100 + i % 100)))), false);
  }
  Peer stranger(crypto);
  EXPECT_EQ(h.receive(h.seal(stranger, h.node.node_id(), "first", get_unique_timestamp()), nm_flow(ProtocolType::UDP, hostile_v6(8, 2))),
            true);
  EXPECT_FALSE(hostile_log_has(log, "dropping unchecked"));
  // Broken signatures spend it.
  for (std::uint32_t i = 0; i < kFailedDatagramEnvelopesBurstPerPrefix; ++i) {
    Bytes bad = h.seal(Peer(crypto), h.node.node_id(), "x", get_unique_timestamp());
    bad[120] ^= 1;
    ASSERT_EQ(h.receive(bad, nm_flow(ProtocolType::UDP, hostile_v6(8, static_cast<std::uint8_t>(100 + i)))), false);
  }
  struct Case {
    const char* name;
    const Peer* from;
    Flow flow;
    bool delivered;
  };
  Peer another(crypto);
  const std::vector<Case> cases = {
      {"the peer at the address it was heard at", &peer, at_peer, true},
      {"the peer at another address of the prefix", &peer, nm_flow(ProtocolType::UDP, hostile_v6(8, 3)), false},
      {"the stranger heard before, at its address", &stranger, nm_flow(ProtocolType::UDP, hostile_v6(8, 2)), true},
      {"a stranger never heard", &another, nm_flow(ProtocolType::UDP, hostile_v6(8, 4)), false},
  };
  for (const auto& c : cases) {
    const std::size_t before = h.node.rpc->received().size();
    EXPECT_EQ(h.receive(h.seal(*c.from, h.node.node_id(), "answer", get_unique_timestamp()), c.flow), c.delivered) << c.name;
    EXPECT_EQ(h.node.rpc->received().size(), before + (c.delivered ? 1 : 0)) << c.name;
  }
  EXPECT_TRUE(hostile_log_has(log, "envelope datagrams from 3fff:0:0:800:: keep failing to decode, dropping unchecked"));
}

// Forged prefixes enough to fill the failed-check budget's table, each kept spending: a sender of
// any other prefix is still checked, not silenced with them.
TEST(HostileReceive, ForgedPrefixesFillingTheFailedCheckTableSilenceNoOtherSender) {
  NmNodeConfig config;
  config.options.filter_clock = [] { return Timestamp{1'000'000'000}; };
  HostileNode h(std::move(config));
  auto crypto = h.node.registry->lookup<Crypto>();
  Bytes bad = h.seal(Peer(crypto), h.node.node_id(), "x", get_unique_timestamp());
  bad[120] ^= 1;
  auto forged = [](std::size_t i) {
    return Address::ipv6({0x3f, 0xfe, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  };
  // One broken signature each: every prefix of the table is then still spending.
  const std::size_t prefixes = kSourceBudgetPrefixes + 2 * kFailedDatagramEnvelopesBurstPerPrefix;
  for (std::size_t i = 0; i < prefixes; ++i) ASSERT_EQ(h.receive(bad, nm_flow(ProtocolType::UDP, forged(i))), false) << i;
  LogCapture log;
  Peer sender(crypto);
  EXPECT_EQ(h.receive(h.seal(sender, h.node.node_id(), "hello", get_unique_timestamp()), nm_flow(ProtocolType::UDP, hostile_v6(9))),
            true);
  EXPECT_FALSE(hostile_log_has(log, "dropping unchecked"));
}

// Fresh keys through one source (a relay passes on every sender behind it from its own address, a
// flooder needs no answer) spend the source's budget of new timing records: the next genuine new
// sender through it, an answer to this node's question perhaps, is still taken, without a record,
// and its repeat is still refused.
TEST(HostileReceive, NewSendersPastTheirSourcesBudgetAreStillTakenAndTheirRepeatsRefused) {
  NmNodeConfig config;
  config.options.filter_clock = [] { return Timestamp{1'000'000'000}; };
  HostileNode h(std::move(config));
  auto crypto = h.node.registry->lookup<Crypto>();
  const Flow relay = nm_flow(ProtocolType::UDP, hostile_v6(5));
  for (std::uint32_t i = 0; i < kNewSendersBurstPerPrefix; ++i) {
    Peer fresh(crypto);
    ASSERT_EQ(h.receive(h.seal(fresh, h.node.node_id(), "flood", get_unique_timestamp()), relay), true) << i;
  }
  LogCapture log;
  Peer genuine(crypto);
  const Bytes answer = h.seal(genuine, h.node.node_id(), "answer", get_unique_timestamp());
  const std::size_t before = h.node.rpc->received().size();
  EXPECT_EQ(h.receive(answer, relay), true);
  EXPECT_EQ(h.node.rpc->received().size(), before + 1);
  EXPECT_EQ(h.receive(answer, relay), false);
  EXPECT_TRUE(hostile_log_has(log, "Duplicate envelope from " + typed_key_display(genuine.id())));
  EXPECT_EQ(h.node.rpc->received().size(), before + 1);
}

// A repeat or a stale capture is refused on its header: its signature is never checked, so a
// rotation of captured envelopes (here with their signatures broken, to show it) costs no
// verification, and charges nothing to the source that passed them on.
TEST(HostileReceive, RepeatsAndStaleCapturesAreRefusedBeforeTheirSignatureIsChecked) {
  NmNodeConfig config;
  config.options.filter_clock = [] { return Timestamp{1'000'000'000}; };
  HostileNode h(std::move(config));
  Peer sender(h.node.registry->lookup<Crypto>());
  const Flow flow = nm_flow(ProtocolType::UDP, hostile_v6(6));
  const Bytes good = h.seal(sender, h.node.node_id(), "once", get_unique_timestamp());
  ASSERT_EQ(h.receive(good, flow), true);
  Bytes repeat = good;
  repeat[repeat.size() - 1] ^= 1;
  Bytes stale = h.seal(sender, h.node.node_id(), "old", get_unique_timestamp() - 60 * kHostileS);
  stale[stale.size() - 1] ^= 1;
  LogCapture log;
  for (std::uint32_t i = 0; i < 2 * kFailedDatagramEnvelopesBurstPerPrefix; ++i) {
    ASSERT_EQ(h.receive(repeat, flow), false);
    ASSERT_EQ(h.receive(stale, flow), false);
  }
  EXPECT_TRUE(hostile_log_has(log, "Duplicate envelope from " + typed_key_display(sender.id())));
  EXPECT_TRUE(hostile_log_has(log, "Timestamp behind from " + typed_key_display(sender.id())));
  EXPECT_FALSE(hostile_log_has(log, "envelope failed to decode"));
  EXPECT_FALSE(hostile_log_has(log, "dropping unchecked"));
  EXPECT_EQ(h.receive(h.seal(sender, h.node.node_id(), "next", get_unique_timestamp()), flow), true);
  EXPECT_EQ(h.node.rpc->received().size(), 2u);
}

PeerInfoPtr hostile_peer(std::uint8_t n) {
  PeerInfo p;
  p.routing_domain = RoutingDomain::PublicInternet;
  p.node_ids.items.push_back(NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, n))});
  for (std::uint8_t i = 0; i < 8; ++i) {
    p.node_info.dial_info_detail_list.push_back(
        DialInfoDetail{DialInfoClass::Direct, DialInfoUDP{SocketAddress{Address::ipv4({192, 0, 2, i}), 5150}}});
  }
  p.node_info_message = Bytes(400, n);
  return std::make_shared<const PeerInfo>(std::move(p));
}

Bytes padded(std::string_view selector, std::size_t length) {
  Bytes b = text_bytes(selector);
  b.resize(length, 0);
  return b;
}

TEST(HostileReceive, DatagramBootAnswersCarryNoMoreThanTheirRequest) {
  NmNodeConfig config;
  config.options.boot_replies_per_source_per_s = 1000;
  config.options.boot_replies_per_s = 1000;
  HostileNode h(std::move(config));
  const std::vector<PeerInfoPtr> peers = {hostile_peer(1), hostile_peer(2), hostile_peer(3)};
  h.node.routing->bootstrap_peers = peers;
  const std::string full = write_boot_v0_reply(peers);
  const std::string one = write_boot_v0_reply({peers[0]});
  ASSERT_LT(full.size(), kBootUdpRequestLen);
  struct Case {
    const char* name;
    std::size_t request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"bare request: the empty list", 4, "[]"},
      {"one short of one peer", one.size() - 1, "[]"},
      {"room for one peer", one.size(), one},
      {"one short of all", full.size() - 1, write_boot_v0_reply({peers[0], peers[1]})},
      {"padded as a client pads", kBootUdpRequestLen, full},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::size_t before = h.node.recorder()->sent().size();
    ASSERT_EQ(h.receive(padded("BOOT", c.request), nm_flow(ProtocolType::UDP, hostile_v6(4, static_cast<std::uint8_t>(i)))),
              true)
        << c.name;
    auto sent = h.node.recorder()->sent();
    ASSERT_EQ(sent.size(), before + 1) << c.name;
    EXPECT_LE(sent.back().data.size(), c.request) << c.name;
    EXPECT_EQ(std::string(sent.back().data.begin(), sent.back().data.end()), c.reply) << c.name;
  }
  // A stream's source completed a handshake: the whole answer to a bare request.
  LogCapture log;
  ASSERT_EQ(h.receive(text_bytes("BOOT"), nm_flow(ProtocolType::TCP, hostile_v6(5))), true);
  EXPECT_TRUE(hostile_log_has(log, "BOOT reponse: " + full));
}

// The wall clock stood still for the test's span, moved by hand.
struct StillWallClock {
  StillWallClock() : previous(set_wall_clock_source([held = now] { return held->load(); })) {}
  ~StillWallClock() { set_wall_clock_source(previous); }
  StillWallClock(const StillWallClock&) = delete;
  StillWallClock& operator=(const StillWallClock&) = delete;
  std::shared_ptr<std::atomic<Timestamp>> now = std::make_shared<std::atomic<Timestamp>>(1'700'000'000'000'000);
  WallClockSource previous;
};

std::size_t boot_log_count(const LogCapture& log, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& m : log.messages("net"))
    if (m.find(needle) != std::string::npos) ++n;
  return n;
}

// 3fff:<net>:<sub>:<block>00::<last>: the /32 3fff:<net>::, its /48s and their /56 blocks.
Address network_v6(std::uint8_t net, std::uint8_t sub = 0, std::uint8_t block = 0, std::uint8_t last = 1) {
  return Address::ipv6({0x3f, 0xff, 0, net, 0, sub, block, 0, 0, 0, 0, 0, 0, 0, 0, last});
}

// The built-in budgets (64 replies a second, 1 a source prefix), the clock still within one second.
TEST(HostileReceive, ForgedDatagramsSpendOnlyTheirOwnBootBudgetAndAStreamAskerGetsOneAnswerASecond) {
  HostileNode h;
  StillWallClock clock;
  const std::vector<PeerInfoPtr> peers = {hostile_peer(1), hostile_peer(2), hostile_peer(3)};
  h.node.routing->bootstrap_peers = peers;
  const std::string answered = "BOOT reponse: " + write_boot_v0_reply(peers);
  const std::string refused = "ServiceUnavailable(bootstrap reply rate exceeded)";
  LogCapture log;
  auto ask = [&](ProtocolType protocol, Address from, std::uint16_t port = 5150) {
    const std::size_t before = boot_log_count(log, answered);
    const std::size_t refused_before = boot_log_count(log, refused);
    const Bytes request = protocol == ProtocolType::UDP ? padded("BOOT", kBootUdpRequestLen) : text_bytes("BOOT");
    EXPECT_EQ(h.receive(request, nm_flow(protocol, std::move(from), port)), true);
    const bool was_answered = boot_log_count(log, answered) == before + 1;
    EXPECT_NE(was_answered, boot_log_count(log, refused) == refused_before + 1);
    return was_answered;
  };

  // Forged datagrams, each from a made-up prefix, spend the datagram budget of this second.
  for (std::uint8_t n = 0; n < 64; ++n) ASSERT_TRUE(ask(ProtocolType::UDP, hostile_v6(100 + n))) << int(n);
  EXPECT_FALSE(ask(ProtocolType::UDP, hostile_v6(200)));
  EXPECT_EQ(h.node.recorder()->sent().size(), 64u);
  // A node asking over a stream is still answered, with the whole answer.
  EXPECT_TRUE(ask(ProtocolType::TCP, hostile_v6(5)));

  // What a stream asker can make this node send: one answer a second for its prefix, over its own
  // stream. Asking again, over another stream or from another address of its prefix, gets nothing.
  EXPECT_FALSE(ask(ProtocolType::TCP, hostile_v6(5)));
  EXPECT_FALSE(ask(ProtocolType::TCP, hostile_v6(5), 5151));
  EXPECT_FALSE(ask(ProtocolType::WS, hostile_v6(5, 2)));
  // Stream askers of 64 blocks at most are answered a second (each of its own /32 here: a network's
  // share is smaller, below); they leave the datagram budget as forged datagrams left it.
  for (std::uint8_t n = 1; n < 64; ++n) ASSERT_TRUE(ask(ProtocolType::TCP, network_v6(n))) << int(n);
  EXPECT_FALSE(ask(ProtocolType::TCP, hostile_v6(90)));
  EXPECT_FALSE(ask(ProtocolType::UDP, hostile_v6(201)));
  EXPECT_EQ(h.node.recorder()->sent().size(), 64u);

  // The next second, both budgets are whole again.
  *clock.now += kHostileS + 1;
  EXPECT_TRUE(ask(ProtocolType::TCP, hostile_v6(5)));
  EXPECT_TRUE(ask(ProtocolType::UDP, hostile_v6(100)));
}

// A network that opens streams from many of its blocks spends its own share of the stream answers
// (4 a second for an IPv6 /48 or an IPv4 /24, 8 for a /32 or a /16), never all 64: an asker of
// another network is still answered within the same second.
TEST(HostileReceive, AStreamNetworkSpendsItsShareOfBootAnswersNeverTheWhole) {
  HostileNode h;
  StillWallClock clock;
  const std::vector<PeerInfoPtr> peers = {hostile_peer(1), hostile_peer(2)};
  h.node.routing->bootstrap_peers = peers;
  const std::string answered = "BOOT reponse: " + write_boot_v0_reply(peers);
  LogCapture log;
  auto ask = [&](const Address& from) {
    const std::size_t before = boot_log_count(log, answered);
    EXPECT_EQ(h.receive(text_bytes("BOOT"), nm_flow(ProtocolType::TCP, from)), true);
    return boot_log_count(log, answered) == before + 1;
  };
  struct Flood {
    const char* name;
    std::function<Address(std::uint8_t)> block;
    std::size_t answered;
  };
  // In this order, within one second: each flood opens a stream from 64 blocks of its own.
  const std::vector<Flood> floods = {
      {"64 /56 blocks of one IPv6 /48", [](std::uint8_t n) { return network_v6(1, 0, n); }, 4},
      {"64 other /48s of that /32: what is left of its share", [](std::uint8_t n) { return network_v6(1, 1 + n); }, 4},
      {"the same /32 again", [](std::uint8_t n) { return network_v6(1, 100 + n); }, 0},
      {"64 addresses of one IPv4 /24", [](std::uint8_t n) { return Address::ipv4({10, 0, 0, n}); }, 4},
      {"64 other /24s of that /16",
       [](std::uint8_t n) { return Address::ipv4({10, 0, static_cast<std::uint8_t>(1 + n), 1}); }, 4},
  };
  for (const auto& f : floods) {
    std::size_t n_answered = 0;
    for (std::uint8_t n = 0; n < 64; ++n) n_answered += ask(f.block(n)) ? 1 : 0;
    EXPECT_EQ(n_answered, f.answered) << f.name;
  }
  // The floods hold 16 of the second's 64 answers: askers of other networks are answered.
  EXPECT_TRUE(ask(network_v6(2)));
  EXPECT_TRUE(ask(Address::ipv4({10, 1, 0, 1})));
  EXPECT_TRUE(ask(Address::ipv4({10, 2, 0, 1})));

  // The next second, the flood's networks have their shares again.
  *clock.now += kHostileS + 1;
  EXPECT_TRUE(ask(network_v6(1, 0, 200)));
  EXPECT_TRUE(ask(Address::ipv4({10, 0, 0, 200})));
}

// Forged bootstrap datagrams against an honest asker over UDP, and what they draw at the address
// they name. Bare requests cost a forger four bytes each: they spend only the short datagrams'
// road, never what a padded asker needs. Padded ones cost it what they cost an honest asker.
TEST(HostileReceive, ForgedBootDatagramsLeaveAPaddedAskerItsAnswer) {
  HostileNode h;
  StillWallClock clock;
  const std::vector<PeerInfoPtr> peers = {hostile_peer(1), hostile_peer(2), hostile_peer(3)};
  h.node.routing->bootstrap_peers = peers;
  const std::string full = write_boot_v0_reply(peers);
  const Bytes bare = text_bytes("BOOT");
  const Bytes asked = padded("BOOT", kBootUdpRequestLen);
  auto forge = [&](const Bytes& request, const Address& from, std::uint16_t port = 5150) {
    ASSERT_EQ(h.receive(request, nm_flow(ProtocolType::UDP, from, port)), true);
  };
  // What this node sent to an address's /56 (every forged source below is its own /56 but these).
  auto sent_to = [&](const Address& to) {
    std::vector<NmSentDatagram> out;
    for (auto& s : h.node.recorder()->sent()) {
      if (source_prefix_of(dial_info_socket_address(s.dial_info).address) == source_prefix_of(to)) out.push_back(s);
    }
    return out;
  };
  const Address honest = network_v6(0xaa);
  const Address victim = network_v6(0xbb);

  // 8 bare forged datagrams from the honest asker's own block (other addresses and ports of it),
  // and 200 from made-up blocks: 64 short answers (one to that block), none larger than its
  // four-byte request.
  for (std::uint8_t i = 0; i < 8; ++i) {
    forge(bare, network_v6(0xaa, 0, 0, 2 + i), static_cast<std::uint16_t>(40000 + i));
  }
  for (std::uint8_t n = 0; n < 200; ++n) forge(bare, network_v6(3, 0, n));
  ASSERT_EQ(h.node.recorder()->sent().size(), 64u);
  for (const auto& s : h.node.recorder()->sent()) EXPECT_LE(s.data.size(), bare.size());
  // The honest padded asker is answered in full.
  forge(asked, honest);
  auto to_honest = sent_to(honest);
  ASSERT_EQ(to_honest.size(), 2u);  // the forged bare request's "[]" and its own answer
  EXPECT_EQ(std::string(to_honest.back().data.begin(), to_honest.back().data.end()), full);
  EXPECT_EQ(dial_info_socket_address(to_honest.back().dial_info), (SocketAddress{honest, 5150}));

  // The next second, at a victim: any number of forged requests from its block draw one answer a
  // second on each datagram road, none larger than its request.
  *clock.now += kHostileS + 1;
  for (std::uint8_t i = 0; i < 20; ++i) {
    forge(asked, network_v6(0xbb, 0, 0, 1 + i), static_cast<std::uint16_t>(5000 + i));
    forge(bare, network_v6(0xbb, 0, 0, 1 + i), static_cast<std::uint16_t>(6000 + i));
  }
  const auto at_victim = sent_to(victim);
  ASSERT_EQ(at_victim.size(), 2u);
  EXPECT_EQ(std::string(at_victim[0].data.begin(), at_victim[0].data.end()), full);
  EXPECT_LE(at_victim[0].data.size(), asked.size());
  EXPECT_LE(at_victim[1].data.size(), bare.size());

  // What a forger pays to refuse padded askers: 63 more padded datagrams from made-up blocks (with
  // the victim's, 64 of 16 KiB: 1 MiB a second). Then an honest asker is refused.
  for (std::uint8_t n = 0; n < 63; ++n) forge(asked, network_v6(4, 0, n));
  const std::size_t before = h.node.recorder()->sent().size();
  forge(asked, honest);
  EXPECT_EQ(h.node.recorder()->sent().size(), before);

  // The next second: a padded datagram forged from the honest asker's block (another port)
  // refuses its ask within that second; that answer went to the port the forger named.
  *clock.now += kHostileS + 1;
  forge(asked, honest, 40000);
  forge(asked, honest);
  to_honest = sent_to(honest);
  ASSERT_EQ(to_honest.size(), 3u);
  EXPECT_EQ(dial_info_socket_address(to_honest.back().dial_info), (SocketAddress{honest, 40000}));
  // And the second after, the honest asker is answered.
  *clock.now += kHostileS + 1;
  forge(asked, honest);
  to_honest = sent_to(honest);
  ASSERT_EQ(to_honest.size(), 4u);
  EXPECT_EQ(dial_info_socket_address(to_honest.back().dial_info), (SocketAddress{honest, 5150}));
}

// TXT lookups that wait on a gate and count; record texts become no peers.
class HostileResolver final : public BootstrapResolver {
 public:
  WaitableFlag gate;
  std::atomic<int> lookups{0};
  bool fail = false;
  boost::asio::awaitable<Result<std::vector<std::string>, std::string>> txt_lookup(std::string) override {
    ++lookups;
    co_await gate.wait();
    if (fail) co_return Err(std::string("resolver down"));
    co_return std::vector<std::string>{"1|ZZZ0 record"};
  }
  boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> record_peers(std::vector<std::string>) override {
    co_return std::vector<PeerInfoPtr>{};
  }
};

TEST(HostileReceive, BootV1IsAnsweredFromTheBackgroundLookupWhichKeepsFailuresToo) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing resolver" : "answering resolver");
    auto resolver = std::make_shared<HostileResolver>();
    resolver->fail = fail;
    NmNodeConfig config;
    config.bootstrap = {"bootstrap.zzz0.test", "udp://192.0.2.1:5150"};
    config.options.bootstrap = resolver;
    config.options.boot_replies_per_source_per_s = 1000;
    HostileNode h(std::move(config));
    LogCapture log;
    // The lookup hangs: the request is still handled at once, and answered with nothing yet.
    ASSERT_EQ(h.receive(padded("B01T", kBootUdpRequestLen), nm_flow(ProtocolType::UDP, hostile_v6(6))), true);
    EXPECT_TRUE(hostile_log_has(log, "ServiceUnavailable(bootstrap records are being looked up): v1 flow="));
    EXPECT_TRUE(h.node.recorder()->sent().empty());
    // Requests meanwhile start no second lookup.
    ASSERT_EQ(h.receive(padded("B01T", kBootUdpRequestLen), nm_flow(ProtocolType::UDP, hostile_v6(6, 2))), true);
    resolver->gate.set();
    ASSERT_TRUE(nmtest::eventually([&] { return h.node.manager->boot_v1_answer_refreshes() == 1; }));
    EXPECT_EQ(resolver->lookups.load(), 1);
    // What was found is the answer now, and it is kept: a failure as much as a success.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(h.receive(padded("B01T", kBootUdpRequestLen), nm_flow(ProtocolType::UDP, hostile_v6(7, 1 + i))), true);
    }
    auto sent = h.node.recorder()->sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(std::string(sent[0].data.begin(), sent[0].data.end()),
              fail ? R"({"records":[],"peers":[]})" : R"({"records":["1|ZZZ0 record"],"peers":[]})");
    EXPECT_EQ(resolver->lookups.load(), 1);
  }
}

// The receive path's clock, stepped by the tests below.
struct ReceiveClock {
  std::shared_ptr<std::atomic<Timestamp>> now = std::make_shared<std::atomic<Timestamp>>(get_unique_timestamp());
  NmNodeConfig config() const {
    NmNodeConfig c;
    c.options.receive_clock = [now = now] { return now->load(); };
    c.options.filter_clock = [] { return Timestamp{1'000'000'000}; };
    return c;
  }
};

// A sender whose clock ran an hour fast (its offset re-learned from a run ahead) and was then set
// right is refused as behind only until a window has passed with nothing of it accepted.
TEST(HostileReceive, ASenderWhoseClockSteppedBackIsTakenAgainAfterAWindow) {
  ReceiveClock clock;
  HostileNode h(clock.config());
  Peer sender(h.node.registry->lookup<Crypto>());
  const Flow flow = nm_flow(ProtocolType::UDP, hostile_v6(7));
  auto deliver = [&](Timestamp at, Timestamp ts) {
    clock.now->store(at);
    return h.receive(h.seal(sender, h.node.node_id(), "x", ts), flow);
  };
  const Timestamp t0 = clock.now->load();
  const Timestamp hour = 3'600 * kHostileS;
  ASSERT_EQ(deliver(t0, t0), true);
  for (Timestamp i = 1; i <= 4; ++i) EXPECT_EQ(deliver(t0 + i * kHostileS, t0 + i * kHostileS + hour), i == 4) << i;
  LogCapture log;
  for (Timestamp i = 5; i <= 14; ++i) EXPECT_EQ(deliver(t0 + i * kHostileS, t0 + i * kHostileS), false) << i;
  EXPECT_TRUE(hostile_log_has(log, "Timestamp behind from " + typed_key_display(sender.id())));
  EXPECT_EQ(deliver(t0 + 15 * kHostileS, t0 + 15 * kHostileS), true);
  EXPECT_EQ(deliver(t0 + 16 * kHostileS, t0 + 16 * kHostileS), true);
  EXPECT_EQ(h.node.rpc->received().size(), 4u);
}

// A carrier that delays each envelope of a sender half a second more than the last gets them
// refused once they come more than the tolerance late (plus the offset's drift of 1 ms a second),
// not minutes late.
TEST(HostileReceive, ACarrierThatDelaysEachEnvelopeMoreGetsThemRefusedPastTheTolerance) {
  ReceiveClock clock;
  HostileNode h(clock.config());
  Peer sender(h.node.registry->lookup<Crypto>());
  const Flow flow = nm_flow(ProtocolType::UDP, hostile_v6(8));
  const Timestamp t0 = clock.now->load();
  clock.now->store(t0);
  ASSERT_EQ(h.receive(h.seal(sender, h.node.node_id(), "x", t0), flow), true);
  TimestampDuration latest = 0;
  for (Timestamp i = 1; i <= 40; ++i) {
    const Timestamp written = t0 + i * kHostileS;
    const TimestampDuration delay = i * kHostileS / 2;
    clock.now->store(written + delay);
    if (h.receive(h.seal(sender, h.node.node_id(), "x", written), flow) == true) latest = delay;
  }
  EXPECT_GT(latest, 9 * kHostileS);
  EXPECT_LE(latest, 10 * kHostileS + 30'000);
}

// A new sender past its source's budget is taken without a record; its envelope may have come up
// to 10 s ahead and passes until 10 s behind, so a replay of it every 100 ms is refused for all of
// that time, however the set's generations fall.
TEST(HostileReceive, AReplayOfAnEnvelopeTakenWithoutARecordIsRefusedWhileItCouldPass) {
  ReceiveClock clock;
  HostileNode h(clock.config());
  auto crypto = h.node.registry->lookup<Crypto>();
  const Flow relay = nm_flow(ProtocolType::UDP, hostile_v6(9));
  const Timestamp t0 = clock.now->load();
  clock.now->store(t0);
  for (std::uint32_t i = 0; i <= kNewSendersBurstPerPrefix; ++i) {
    Peer fresh(crypto);
    ASSERT_EQ(h.receive(h.seal(fresh, h.node.node_id(), "flood", t0 + i), relay), true) << i;
  }
  Peer genuine(crypto);
  const Timestamp at = t0 + 9'900'000;
  const Bytes envelope = h.seal(genuine, h.node.node_id(), "once", at + 9 * kHostileS);
  clock.now->store(at);
  ASSERT_EQ(h.receive(envelope, relay), true);
  const std::size_t delivered = h.node.rpc->received().size();
  int taken = 0;
  for (Timestamp now = at + 100'000; now <= at + 19 * kHostileS; now += 100'000) {
    clock.now->store(now);
    if (h.receive(envelope, relay) != false) ++taken;
  }
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(h.node.rpc->received().size(), delivered);
}

}  // namespace
}  // namespace brisel
