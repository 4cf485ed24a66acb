// The receive path over a platform network without sockets: what each packet is answered with,
// what is logged and who is punished.
#include <gtest/gtest.h>

#include <cstdio>

#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/tests/network_manager/nm_test_support.hpp"

namespace brisel {
namespace {

using testing::LogCapture;
using testing::NmNode;
using testing::NmNodeConfig;
using testing::nm_flow;
using nmtest::Peer;
using nmtest::text_bytes;
using nmtest::v4;
using nmtest::v6;

bool any_message_contains(const LogCapture& log, std::string_view needle) {
  for (const auto& m : log.messages("net"))
    if (m.find(needle) != std::string::npos) return true;
  return false;
}

class ReceivePath : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime.block_on(node.manager->startup()).has_value()); }
  void TearDown() override { runtime.block_on(node.manager->shutdown()); }

  bool receive(Bytes data, Flow flow) {
    auto r = runtime.block_on(node.manager->on_recv_envelope(std::move(data), std::move(flow)));
    EXPECT_TRUE(r.has_value());
    return r.has_value() && *r;
  }
  Bytes seal(const Peer& from, ByteView body, Timestamp ts) { return runtime.block_on(from.seal(node.node_id(), body, ts)); }

  Runtime runtime{2};
  NmNode node;
  Peer peer{node.registry->lookup<Crypto>()};
};

TEST_F(ReceivePath, ShortAndEmptyPacketsPunishOnlyStreamSources) {
  LogCapture log;
  EXPECT_TRUE(receive({}, nm_flow(ProtocolType::UDP, v6(2))));
  EXPECT_EQ(node.manager->stats().total_received, 0u);

  // A datagram's source is forged at will: no punishment. A stream peer's is not.
  EXPECT_FALSE(receive(text_bytes("ENV"), nm_flow(ProtocolType::UDP, v6(2))));
  EXPECT_FALSE(node.manager->address_filter()->is_address_punished(v6(2)));
  EXPECT_FALSE(receive(text_bytes("E"), nm_flow(ProtocolType::TCP, v6(3))));
  EXPECT_TRUE(node.manager->address_filter()->is_address_punished(v6(3)));
  EXPECT_EQ(node.manager->stats().total_received, 4u);
  EXPECT_TRUE(log.contains("net", "short packet"));
}

TEST_F(ReceivePath, NotStartedRefusesWithoutCounting) {
  runtime.block_on(node.manager->shutdown());
  EXPECT_FALSE(receive(text_bytes("ENV0xxxx"), nm_flow(ProtocolType::UDP, v6(2))));
  EXPECT_EQ(node.manager->stats().total_received, 0u);
  ASSERT_TRUE(runtime.block_on(node.manager->startup()).has_value());
}

TEST_F(ReceivePath, NoRoutingDomainDropsBeforeDispatch) {
  LogCapture log;
  // 192.168/16 has no domain in the stand-in table.
  EXPECT_FALSE(receive(text_bytes("BOOT"), nm_flow(ProtocolType::UDP, Address::ipv4({192, 168, 1, 1}))));
  EXPECT_TRUE(any_message_contains(log, "no routing domain for envelope received from"));
  EXPECT_TRUE(node.recorder()->sent().empty());
}

struct MalformedCase {
  std::string name;
  std::function<Bytes(const Bytes& good)> mangle;
  std::string text;
};

TEST_F(ReceivePath, MalformedEnvelopesAreRefusedWithTheirTexts) {
  const Bytes good = seal(peer, text_bytes("ZZZ0 hello"), get_unique_timestamp());
  const std::vector<MalformedCase> cases = {
      {"169 bytes", [](const Bytes& g) { return Bytes(g.begin(), g.begin() + 169); }, "envelope data too small"},
      {"size one more", [](const Bytes& g) { Bytes b = g; b.push_back(0); return b; }, "size doesn't match envelope size"},
      {"declares too large",
       [](const Bytes& g) {
         Bytes b = g;
         b[8] = 0xe4;  // 65,508
         b[9] = 0xff;
         return b;
       },
       "envelope too large"},
      {"flipped body bit", [](const Bytes& g) { Bytes b = g; b[120] ^= 1; return b; }, "signature verification of envelope failed"},
      {"other version", [](const Bytes& g) { Bytes b = g; b[3] = '9'; return b; }, "unsupported envelope version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_FALSE(receive(c.mangle(good), nm_flow(ProtocolType::UDP, v6(9))));
    EXPECT_TRUE(any_message_contains(log, "envelope failed to decode: ")) << c.name;
    EXPECT_TRUE(any_message_contains(log, c.text)) << c.name;
    // Over UDP nothing is punished; the same over TCP punishes the address.
    EXPECT_FALSE(node.manager->address_filter()->is_address_punished(v6(9)));
  }
  EXPECT_FALSE(receive(cases[3].mangle(good), nm_flow(ProtocolType::TCP, v6(10))));
  EXPECT_TRUE(node.manager->address_filter()->is_address_punished(v6(10)));
  EXPECT_TRUE(node.rpc->received().empty());
}

TEST_F(ReceivePath, SenderEqualToRecipientIsRefused) {
  // Sealed by the node's own key for itself: a valid signature, but sender == recipient.
  Peer self(node.registry->lookup<Crypto>());
  self.keys = node.routing->own;
  LogCapture log;
  EXPECT_FALSE(receive(seal(self, text_bytes("x"), get_unique_timestamp()), nm_flow(ProtocolType::UDP, v6(4))));
  EXPECT_TRUE(any_message_contains(log, "bare_sender_id should not be same as bare_recipient_id"));
}

// What a datagram buys (three times its size, to be sent at its source) is bought once its
// envelope's signature holds, and for the node that signed it alone: a broken envelope, a stream
// and another id at the same address buy nothing; an envelope this node only passes on buys its
// sender as much.
TEST_F(ReceivePath, ASignedDatagramBuysItsSignerAloneThreeTimesItsSizeAtItsSource) {
  auto* filter = node.manager->address_filter().get();
  const Peer other{node.registry->lookup<Crypto>()};
  const Address at = v6(20);
  const Bytes envelope = seal(peer, text_bytes("ZZZ0 question"), get_unique_timestamp());
  ASSERT_TRUE(receive(envelope, nm_flow(ProtocolType::UDP, at)));
  EXPECT_EQ(filter->unanswered_udp_send_credit(peer.id(), at), kUnverifiedAnswerFactor * envelope.size());
  EXPECT_EQ(filter->unanswered_udp_send_credit(other.id(), at), 0u);
  // Its signature broken: nothing, for the id it names or any other.
  Bytes broken = seal(other, text_bytes("ZZZ0 question"), get_unique_timestamp());
  broken[120] ^= 1;
  EXPECT_FALSE(receive(broken, nm_flow(ProtocolType::UDP, at)));
  EXPECT_EQ(filter->unanswered_udp_send_credit(other.id(), at), 0u);
  EXPECT_EQ(filter->unanswered_udp_send_credit(peer.id(), at), kUnverifiedAnswerFactor * envelope.size());
  // Over a stream: nothing (a stream's address is never held).
  ASSERT_TRUE(receive(seal(other, text_bytes("ZZZ0 question"), get_unique_timestamp()), nm_flow(ProtocolType::TCP, v6(21))));
  EXPECT_EQ(filter->unanswered_udp_send_credit(other.id(), v6(21)), 0u);
  // For another node, passed on or not: its sender's, all the same.
  const Bytes relayed = runtime.block_on(other.seal(peer.id(), text_bytes("ZZZ0 passed on"), get_unique_timestamp()));
  (void)receive(relayed, nm_flow(ProtocolType::UDP, v6(22)));
  EXPECT_EQ(filter->unanswered_udp_send_credit(other.id(), v6(22)), kUnverifiedAnswerFactor * relayed.size());
  EXPECT_EQ(filter->unanswered_udp_send_credit(peer.id(), v6(22)), 0u);
}

TEST_F(ReceivePath, EnvelopeIsDeliveredOnceWithFlowAndDomain) {
  const Bytes body = text_bytes("ZZZ0 question body");
  const Bytes envelope = seal(peer, body, get_unique_timestamp());
  const Flow flow = nm_flow(ProtocolType::TCP, v6(5));
  ASSERT_TRUE(receive(envelope, flow));
  auto got = node.rpc->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].flow, flow);
  EXPECT_EQ(got[0].routing_domain, RoutingDomain::PublicInternet);
  EXPECT_EQ(got[0].envelope.sender_id(), peer.id());
  EXPECT_EQ(got[0].sender.protocol_type_set.bits, ProtocolTypeSet::bit(ProtocolType::TCP));
  auto entry = node.routing->node(peer.id());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->envelope_support(), std::vector<FourCC>{kEnvelopeMagicEnv0});
  ASSERT_TRUE(entry->last_flow().has_value());
  EXPECT_EQ(entry->last_flow()->first, flow);

  // The same bytes again: a duplicate, dropped without punishment.
  LogCapture log;
  EXPECT_FALSE(receive(envelope, flow));
  EXPECT_TRUE(any_message_contains(log, "Duplicate envelope from " + typed_key_display(peer.id())));
  EXPECT_FALSE(node.manager->address_filter()->is_address_punished(v6(5)));
  EXPECT_FALSE(node.manager->address_filter()->is_node_id_punished(peer.id()));
  // A later envelope adds no second version entry.
  ASSERT_TRUE(receive(seal(peer, body, get_unique_timestamp()), flow));
  EXPECT_EQ(entry->envelope_support().size(), 1u);
}

TEST_F(ReceivePath, OversizedPlaintextPunishesTheSenderNodeId) {
  // Declares 65,508 uncompressed bytes: refused before any allocation of that size.
  Bytes plaintext = {0xe4, 0xff, 0x00, 0x00, 0x00};
  LogCapture log;
  EXPECT_FALSE(receive(peer.seal_raw(node.node_id(), plaintext, get_unique_timestamp()), nm_flow(ProtocolType::UDP, v6(6))));
  EXPECT_TRUE(any_message_contains(log, "failed to decrypt envelope body: "));
  EXPECT_TRUE(any_message_contains(log, "decompression exceeded maximum size: 65508 > 65507"));
  EXPECT_TRUE(node.manager->address_filter()->is_node_id_punished(peer.id()));
  EXPECT_FALSE(node.manager->address_filter()->is_address_punished(v6(6)));
  // Punished: the next valid envelope is dropped silently.
  LogCapture quiet;
  EXPECT_FALSE(receive(seal(peer, text_bytes("ok"), get_unique_timestamp()), nm_flow(ProtocolType::UDP, v6(6))));
  EXPECT_TRUE(node.rpc->received().empty());
}

TEST_F(ReceivePath, WrongNetworkKeyFailsAtTheSignature) {
  const Bytes envelope = runtime.block_on([&]() -> Task<Bytes> {
    auto system = node.registry->lookup<Crypto>()->get(CRYPTO_KIND_BRS0);
    SharedSecret key{CRYPTO_KIND_BRS0, BareSharedSecret(Bytes(32, 0x5a))};
    co_return co_await peer.seal(node.node_id(), text_bytes("x"), get_unique_timestamp(), key);
  }());
  LogCapture log;
  EXPECT_FALSE(receive(envelope, nm_flow(ProtocolType::WS, v6(7))));
  // The sender id unmasks to another key: the signature does not verify, or the key is no valid
  // point and the verification itself fails; either way at the signature step.
  EXPECT_TRUE(any_message_contains(log, "envelope failed to decode: "));
  EXPECT_TRUE(node.rpc->received().empty());
  EXPECT_TRUE(node.manager->address_filter()->is_address_punished(v6(7)));
}

// An envelope is passed on only to a node whose node info, in the routing domain it came from,
// names this node as its relay: a node this node merely holds a flow to (here over the local
// network, and with peer info on the public Internet too) gets none, from either domain, and a
// node on the public Internet cannot reach our local network through us.
TEST_F(ReceivePath, RelayPassesOnOnlyToANodeThatRelaysThroughThisNodeInTheFlowsDomain) {
  Peer other(node.registry->lookup<Crypto>());
  auto target = node.routing->add_node(other.id());
  target->set_dial_info(RoutingDomain::LocalNetwork, {DialInfoUDP{SocketAddress{v4(20), 5150}}});
  target->set_last_flow(nm_flow(ProtocolType::UDP, v4(20)), 1);
  const Flow from_internet = nm_flow(ProtocolType::UDP, v6(8));
  const Flow from_local = nm_flow(ProtocolType::UDP, v4(9));
  struct Step {
    const char* what;
    std::function<void()> change;
    Flow from;
    const char* refusal;  // null: passed on
  };
  const std::vector<Step> steps = {
      {"public Internet to a node known only locally", [] {}, from_internet, "across routing domains"},
      {"local network to a node that does not relay through us", [] {}, from_local, "it does not relay through this node"},
      {"public Internet to a node with public peer info that does not relay through us",
       [&] { target->set_dial_info(RoutingDomain::PublicInternet, {DialInfoUDP{SocketAddress{v6(20), 5150}}}); },
       from_internet, "it does not relay through this node"},
      {"local network to a node that relays through us on the public Internet only",
       [&] { target->set_relays_through_this_node(RoutingDomain::PublicInternet, true); }, from_local,
       "it does not relay through this node"},
      {"public Internet to a node that relays through us there", [] {}, from_internet, nullptr},
      {"local network to a node that relays through us there",
       [&] { target->set_relays_through_this_node(RoutingDomain::LocalNetwork, true); }, from_local, nullptr},
  };
  std::size_t passed_on = 0;
  for (const auto& step : steps) {
    step.change();
    LogCapture log;
    const Bytes envelope = runtime.block_on(peer.seal(other.id(), text_bytes("relay me"), get_unique_timestamp()));
    EXPECT_FALSE(receive(envelope, step.from)) << step.what;
    if (step.refusal) {
      EXPECT_TRUE(any_message_contains(log, step.refusal)) << step.what;
      continue;
    }
    ++passed_on;
    const bool relayed = nmtest::eventually([&] { return node.recorder()->sent().size() == passed_on; });
    if (!relayed) for (const auto& m : log.messages("net")) ADD_FAILURE() << m;
    ASSERT_TRUE(relayed) << step.what;
    EXPECT_EQ(node.recorder()->sent().back().data, envelope) << step.what;
  }
  EXPECT_EQ(node.recorder()->sent().size(), passed_on);

  // A client of ours (its node info names this node as its relay) sends through us to a node that
  // does not: its envelopes go out, as its answers to what reached it through us must.
  Peer third(node.registry->lookup<Crypto>());
  auto outside = node.routing->add_node(third.id());
  outside->set_dial_info(RoutingDomain::PublicInternet, {DialInfoUDP{SocketAddress{v6(23), 5150}}});
  outside->set_last_flow(nm_flow(ProtocolType::UDP, v6(23)), 1);
  LogCapture log;
  const Bytes refused = runtime.block_on(peer.seal(third.id(), text_bytes("not yet"), get_unique_timestamp()));
  EXPECT_FALSE(receive(refused, from_internet));
  EXPECT_TRUE(any_message_contains(log, "it does not relay through this node"));
  node.routing->add_node(peer.id())->set_relays_through_this_node(RoutingDomain::PublicInternet, true);
  const Bytes outgoing = runtime.block_on(peer.seal(third.id(), text_bytes("from a client"), get_unique_timestamp()));
  EXPECT_FALSE(receive(outgoing, from_internet));
  ASSERT_TRUE(nmtest::eventually([&] { return node.recorder()->sent().size() == passed_on + 1; }));
  EXPECT_EQ(node.recorder()->sent().back().data, outgoing);
}

// Fresh keys from one source prefix pass on to a client no more than the prefix's budget, and all
// sources together no more than the client's: another prefix is still passed on until the client's
// own budget is spent, and another client's envelopes are untouched. The filter's budgets regain
// nothing during the test.
TEST(ReceivePathRelayBudget, RelayedEnvelopesAreBudgetedPerSourcePrefixAndPerClient) {
  Runtime runtime{2};
  NmNodeConfig config;
  config.options.filter_clock = [] { return Timestamp{1'000'000'000}; };
  NmNode node(config);
  ASSERT_TRUE(runtime.block_on(node.manager->startup()).has_value());
  Peer client(node.registry->lookup<Crypto>());
  Peer other_client(node.registry->lookup<Crypto>());
  for (const Peer* c : {&client, &other_client}) {
    auto target = node.routing->add_node(c->id());
    target->set_relays_through_this_node(RoutingDomain::PublicInternet, true);
    target->set_last_flow(nm_flow(ProtocolType::UDP, v6(c == &client ? 21 : 22)), 1);
    // The client's own traffic there paid for what is passed on to it (the UDP send gate).
    node.manager->address_filter()->udp_datagram_received(c->id(), v6(c == &client ? 21 : 22), kUdpSendCreditMaxBytes);
  }
  LogCapture log;
  std::size_t refused_so_far = 0;
  std::size_t passed = 0;
  // Each from a fresh key, as a flood would send them; refused or queued before receive returns.
  auto pass_on = [&](const Peer& to, const Address& from) {
    const Peer fresh(node.registry->lookup<Crypto>());
    const Bytes envelope = runtime.block_on(fresh.seal(to.id(), text_bytes("x"), get_unique_timestamp()));
    runtime.block_on(node.manager->on_recv_envelope(envelope, nm_flow(ProtocolType::UDP, from)));
    std::size_t refused = 0;
    for (const auto& m : log.messages("net")) refused += m.find("are over their budget") != std::string::npos;
    const bool ok = refused == refused_so_far;
    refused_so_far = refused;
    passed += ok;
    return ok;
  };
  auto prefix = [](std::uint8_t n) {
    auto o = v6(8).octets;
    o[6] = n;
    return Address::ipv6(o);
  };
  std::size_t from_first = 0;
  while (from_first < 2 * kRelayedEnvelopesBurstPerPrefix && pass_on(client, prefix(1))) ++from_first;
  EXPECT_EQ(from_first, kRelayedEnvelopesBurstPerPrefix) << "one prefix passed on past its budget";
  std::size_t total = from_first;
  for (std::uint8_t p = 2; p < 16; ++p) {
    std::size_t n = 0;
    while (n < kRelayedEnvelopesBurstPerPrefix && pass_on(client, prefix(p))) ++n;
    total += n;
    if (n < kRelayedEnvelopesBurstPerPrefix) break;
  }
  EXPECT_EQ(total, kRelayedEnvelopesBurstPerTarget) << "the client was passed on past its budget";
  EXPECT_TRUE(pass_on(other_client, prefix(15))) << "another client's envelope was refused";
  // A client's own envelopes to a node that is no client of ours: a small share per recipient,
  // whatever the number of (fresh) clients sending them.
  Peer outside(node.registry->lookup<Crypto>());
  auto far = node.routing->add_node(outside.id());
  far->set_dial_info(RoutingDomain::PublicInternet, {DialInfoUDP{SocketAddress{v6(23), 5150}}});
  far->set_last_flow(nm_flow(ProtocolType::UDP, v6(23)), 1);
  node.manager->address_filter()->udp_datagram_received(outside.id(), v6(23), kUdpSendCreditMaxBytes);
  std::size_t to_outside = 0;
  for (std::uint8_t p = 20; p < 30 && to_outside <= kClientEnvelopesBurstPerTarget; ++p) {
    const Peer sending_client(node.registry->lookup<Crypto>());
    node.routing->add_node(sending_client.id())->set_relays_through_this_node(RoutingDomain::PublicInternet, true);
    for (int k = 0; k < 16; ++k) {
      const Bytes envelope = runtime.block_on(sending_client.seal(outside.id(), text_bytes("x"), get_unique_timestamp()));
      runtime.block_on(node.manager->on_recv_envelope(envelope, nm_flow(ProtocolType::UDP, prefix(p))));
      std::size_t refused = 0;
      for (const auto& m : log.messages("net")) refused += m.find("are over their budget") != std::string::npos;
      if (refused == refused_so_far) {
        ++to_outside;
        ++passed;
      }
      refused_so_far = refused;
    }
  }
  EXPECT_EQ(to_outside, kClientEnvelopesBurstPerTarget) << "clients passed on past a recipient's share";
  EXPECT_TRUE(nmtest::eventually([&] { return node.recorder()->sent().size() == passed; }))
      << node.recorder()->sent().size() << " of " << passed << " passed on";
  runtime.block_on(node.manager->shutdown());
}

// A client of ours whose stream flow was cleared (a failed send toward it elsewhere) while its
// datagrams still reach us: what arrives for it over a stream goes on over its datagram flow rather
// than being dropped for want of a stream.
TEST_F(ReceivePath, RelayToAClientTakesItsDatagramFlowWhenNoStreamIsLeft) {
  Peer client(node.registry->lookup<Crypto>());
  auto target = node.routing->add_node(client.id());
  target->set_relays_through_this_node(RoutingDomain::PublicInternet, true);
  const Flow datagram = nm_flow(ProtocolType::UDP, v6(21));
  target->set_last_flow(datagram, 1);

  LogCapture log;
  const Bytes envelope = runtime.block_on(peer.seal(client.id(), text_bytes("over a stream"), get_unique_timestamp()));
  EXPECT_FALSE(receive(envelope, nm_flow(ProtocolType::TCP, v6(8))));
  const bool relayed = nmtest::eventually([&] { return node.recorder()->sent().size() == 1; });
  if (!relayed) for (const auto& m : log.messages("net")) ADD_FAILURE() << m;
  ASSERT_TRUE(relayed);
  EXPECT_EQ(node.recorder()->sent()[0].data, envelope);
  EXPECT_EQ(node.recorder()->sent()[0].dial_info, DialInfo(DialInfoUDP{datagram.remote.socket_address}));
}

TEST(ReceivePathConfig, RelayDisabledDropsBeforeLookup) {
  Runtime runtime{2};
  NmNodeConfig config;
  config.disabled_capabilities = {FourCC("RLAY")};
  NmNode node(config);
  ASSERT_TRUE(runtime.block_on(node.manager->startup()).has_value());
  Peer peer(node.registry->lookup<Crypto>());
  Peer other(node.registry->lookup<Crypto>());
  LogCapture log;
  const Bytes envelope = runtime.block_on(peer.seal(other.id(), text_bytes("x"), get_unique_timestamp()));
  auto r = runtime.block_on(node.manager->on_recv_envelope(envelope, nm_flow(ProtocolType::UDP, v6(2))));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(any_message_contains(log, "node has relay capability disabled, dropping relayed envelope from " +
                                            typed_key_display(peer.id()) + " to " + typed_key_display(other.id())));
  runtime.block_on(node.manager->shutdown());
}

TEST_F(ReceivePath, OutOfBandReceiptsCompleteTheirRecord) {
  const Nonce nonce = node.registry->lookup<Crypto>()->get(CRYPTO_KIND_BRS0)->random_nonce();
  const Bytes valid = runtime.block_on(peer.receipt(nonce, text_bytes("extra")));
  struct Case {
    std::string name;
    Bytes data;
    std::string text;
  };
  Bytes flipped = valid;
  flipped[68] ^= 0x01;  // inside the extra data
  Bytes long_one(1381, 0);
  std::memcpy(long_one.data(), "RCP0", 4);
  std::memcpy(long_one.data() + 4, CRYPTO_KIND_BRS0.bytes.data(), 4);
  long_one[8] = 0x65;  // 1381
  long_one[9] = 0x05;
  Bytes short_one = valid;
  short_one.resize(129);
  // The smallest and the largest well-formed receipts are decoded and looked up.
  const Bytes bare = runtime.block_on(peer.receipt(nonce, Bytes{}));
  const Bytes largest = runtime.block_on(peer.receipt(nonce, Bytes(1250, 0x33)));
  ASSERT_EQ(bare.size(), 130u);
  ASSERT_EQ(largest.size(), 1380u);
  const std::vector<Case> cases = {
      {"4 bytes", text_bytes("RCP0"), "receipt too small"},
      {"129 bytes", short_one, "receipt too small"},
      {"1381 bytes", long_one, "receipt size is too large"},
      {"flipped bit", flipped, "signature failure in receipt"},
      {"valid, not recorded", valid, "receipt not recorded"},
      {"130 bytes, not recorded", bare, "receipt not recorded"},
      {"1380 bytes, not recorded", largest, "receipt not recorded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_TRUE(receive(c.data, nm_flow(ProtocolType::UDP, v6(11))));
    EXPECT_TRUE(any_message_contains(log, c.text));
    EXPECT_TRUE(any_message_contains(log, fmt::format(": data.len={}", c.data.size())));
    EXPECT_FALSE(node.manager->address_filter()->is_address_punished(v6(11)));
  }

  // Recorded: the receipt completes its waiter as returned out of band.
  auto receipt = runtime.block_on(Receipt::from_signed_data(*node.registry->lookup<Crypto>(), valid));
  ASSERT_TRUE(receipt.has_value());
  OneShotCompletion completion;
  auto waiter = completion.waiter();
  auto manager = node.manager->receipt_manager();
  manager->record_single_shot_receipt(*receipt, receipt_expiry(manager->now(), 5000), std::move(completion));
  EXPECT_TRUE(receive(valid, nm_flow(ProtocolType::UDP, v6(11))));
  ASSERT_TRUE(waiter.try_get().has_value());
  EXPECT_EQ(waiter.try_get()->kind, ReceiptOutcomeKind::OutOfBand);
  EXPECT_EQ(manager->record_count(), 0u);

  // A receipt manager that is not running: the service is unavailable, the packet is not at fault.
  runtime.block_on(manager->shutdown());
  LogCapture log;
  EXPECT_TRUE(receive(valid, nm_flow(ProtocolType::UDP, v6(11))));
  EXPECT_TRUE(any_message_contains(log, "ServiceUnavailable(receipt manager not started) at "));
  EXPECT_FALSE(any_message_contains(log, "Invalid message("));
}

TEST_F(ReceivePath, BootRepliesAreRateLimitedAndParseInPython) {
  // The stand-in table has no qualifying node: the reply is an empty JSON array, sent back over
  // the request's own flow.
  EXPECT_TRUE(receive(text_bytes("BOOTtrailing bytes"), nm_flow(ProtocolType::UDP, v6(12), 6000)));
  auto sent = node.recorder()->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(dial_info_socket_address(sent[0].dial_info), (SocketAddress{v6(12), 6000}));
  const std::string reply(sent[0].data.begin(), sent[0].data.end());
  EXPECT_EQ(reply, "[]");
  const std::string command = "/usr/bin/python3 -c 'import json,sys; v=json.loads(sys.argv[1]); print(type(v).__name__, len(v))' '" + reply + "'";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  ::pclose(p);
  EXPECT_EQ(std::string(line), "list 0\n");

  // A second request from the same source within the second is not answered; another source is.
  LogCapture log;
  EXPECT_TRUE(receive(text_bytes("BOOT"), nm_flow(ProtocolType::UDP, v6(12), 6001)));
  EXPECT_EQ(node.recorder()->sent().size(), 1u);
  EXPECT_TRUE(any_message_contains(log, "bootstrap reply rate exceeded"));
  EXPECT_TRUE(receive(text_bytes("BOOT"), nm_flow(ProtocolType::UDP, Address::ipv6({0x3f, 0xfe, 1}), 6000)));
  EXPECT_EQ(node.recorder()->sent().size(), 2u);
}

TEST_F(ReceivePath, BootV1WithoutBootstrapsIsServiceUnavailable) {
  LogCapture log;
  EXPECT_TRUE(receive(text_bytes("B01T"), nm_flow(ProtocolType::UDP, v6(13))));
  EXPECT_TRUE(any_message_contains(log, "ServiceUnavailable(no bootstraps configured): v1 flow="));
  EXPECT_TRUE(node.recorder()->sent().empty());
}

}  // namespace
}  // namespace brisel
