// Asking a socket (a UDP socket, a connection's far end) who it is: the probe's and the reply's
// bodies, the prober's pending table, the probe's envelope to no node, and what a node does with a
// probe and a reply it receives.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/src/network_manager/types/socket_probe.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/tests/crypto_test_support.hpp"
#include "brisel-core/tests/network_manager/nm_test_support.hpp"

namespace brisel {
namespace socket_probe_test {

constexpr Timestamp kT0 = 5'000'000;

SocketProbeNonce nonce_of(std::uint8_t n) {
  SocketProbeNonce out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(n + i);
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(Bytes a, const SocketProbeNonce& n) {
  a.insert(a.end(), n.begin(), n.end());
  return a;
}

NodeId asker_id(std::uint8_t n) { return NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, n))}; }

SocketAddress at_v4(std::uint8_t d, std::uint16_t port = 5150) { return SocketAddress{Address::ipv4({198, 51, 100, d}), port}; }

// 2001:db8:0:<hi><lo>::<host>: the /56 is 2001:db8:0:<hi>00::/56.
SocketAddress at_v6(std::uint8_t hi, std::uint8_t lo, std::uint8_t host = 1, std::uint16_t port = 5150) {
  return SocketAddress{Address::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, hi, lo, 0, 0, 0, 0, 0, 0, 0, host}), port};
}

SocketAddress mapped(const SocketAddress& v4) {
  const auto& o = v4.address.octets;
  return SocketAddress{Address::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, o[0], o[1], o[2], o[3]}), v4.port};
}

std::vector<SocketAddress> sent_to(const std::vector<SocketProbeSend>& sends) {
  std::vector<SocketAddress> out;
  for (const auto& s : sends) out.push_back(s.to);
  return out;
}

// ---- the bodies ----

TEST(SocketProbeCodec, BothBodiesAreTheirTagAndTheNonceAndRoundTrip) {
  const SocketProbeNonce nonce = nonce_of(0xa0);
  const Bytes probe = encode_socket_probe_body(nonce);
  const Bytes reply = encode_socket_probe_reply_body(nonce);
  EXPECT_EQ(probe, concat(text("SKQ0"), nonce));
  EXPECT_EQ(reply, concat(text("SKA0"), nonce));
  ASSERT_EQ(probe.size(), kSocketProbeBodySize);
  EXPECT_EQ(decode_socket_probe_body(probe), nonce);
  EXPECT_EQ(decode_socket_probe_reply_body(reply), nonce);
  // Any nonce, the all-zero one and the all-ones one among them.
  for (const SocketProbeNonce& n : {SocketProbeNonce{}, [] { SocketProbeNonce f; f.fill(0xff); return f; }()}) {
    EXPECT_EQ(decode_socket_probe_body(encode_socket_probe_body(n)), n);
    EXPECT_EQ(decode_socket_probe_reply_body(encode_socket_probe_reply_body(n)), n);
  }
}

TEST(SocketProbeCodec, EveryOtherBodyIsRefusedByBothDecoders) {
  const SocketProbeNonce nonce = nonce_of(1);
  const Bytes probe = encode_socket_probe_body(nonce);
  const Bytes reply = encode_socket_probe_reply_body(nonce);
  auto shorter = [](Bytes b) { b.pop_back(); return b; };
  auto longer = [](Bytes b) { b.push_back(0); return b; };
  // An RPC message opens with its segment count less one and the segments' sizes in words: one
  // segment of two words, and the same first eight bytes cut to the bodies' size.
  Bytes rpc{0, 0, 0, 0, 2, 0, 0, 0};
  rpc.resize(24, 0x5a);
  Bytes rpc_cut = rpc;
  rpc_cut.resize(kSocketProbeBodySize);
  struct Case {
    const char* what;
    Bytes body;
    bool probe_takes;
    bool reply_takes;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false, false},
      {"the tag alone", text("SKQ0"), false, false},
      {"a probe one byte short", shorter(probe), false, false},
      {"a probe one byte long", longer(probe), false, false},
      {"a reply one byte short", shorter(reply), false, false},
      {"a reply one byte long", longer(reply), false, false},
      {"another tag", concat(text("SKQ1"), nonce), false, false},
      {"the tag in lower case", concat(text("skq0"), nonce), false, false},
      {"the tag shifted by a byte", concat(text(std::string_view("\0SKQ", 4)), nonce), false, false},
      {"an RPC message", rpc, false, false},
      {"an RPC message's start at the bodies' size", rpc_cut, false, false},
      {"a probe", probe, true, false},
      {"a reply", reply, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_socket_probe_body(c.body).has_value(), c.probe_takes) << c.what;
    EXPECT_EQ(decode_socket_probe_reply_body(c.body).has_value(), c.reply_takes) << c.what;
  }
}

TEST(SocketProbeCodec, OnlyTheAllZeroIdOfAKeysSizeIsNoNode) {
  EXPECT_TRUE(is_socket_probe_recipient(socket_probe_recipient()));
  EXPECT_EQ(socket_probe_recipient().bytes, Bytes(32, 0));
  Bytes one_bit(32, 0);
  one_bit[31] = 1;
  EXPECT_FALSE(is_socket_probe_recipient(BareNodeId(one_bit)));
  EXPECT_FALSE(is_socket_probe_recipient(BareNodeId(Bytes(31, 0))));
  EXPECT_FALSE(is_socket_probe_recipient(BareNodeId(Bytes{})));
}

// ---- the prober's pending table ----

TEST(SocketProbeTable, OneProbeASocketKeepsItsFirstNonceAndAsker) {
  SocketProbes table;
  const SocketAddress at = at_v4(7);
  EXPECT_TRUE(table.want(at, asker_id(1), nonce_of(1), kT0));
  EXPECT_FALSE(table.want(at, asker_id(2), nonce_of(2), kT0 + 1)) << "a second probe of a pending socket";
  EXPECT_FALSE(table.want(mapped(at), asker_id(3), nonce_of(3), kT0 + 1)) << "the same socket in its IPv6 form";
  EXPECT_EQ(table.size(), 1u);
  const auto due = table.due(kT0 + 1);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].to, at);
  EXPECT_EQ(due[0].nonce, nonce_of(1));
  EXPECT_FALSE(table.answered(at, nonce_of(2), kT0 + 2)) << "the refused second want's nonce";
  EXPECT_EQ(table.answered(at, nonce_of(1), kT0 + 2), asker_id(1));
  EXPECT_FALSE(table.pending(at));
  // Answered: the socket may be asked about again.
  EXPECT_TRUE(table.want(at, asker_id(2), nonce_of(2), kT0 + 3));
}

TEST(SocketProbeTable, ABlockHoldsAFewProbesAndAnotherBlockIsApart) {
  struct Case {
    const char* what;
    std::vector<SocketAddress> in_block;  // kSocketProbesPerBlock of them
    SocketAddress one_more_in_block;
    SocketAddress other_block;
  };
  const std::vector<Case> cases = {
      {"IPv4: one address, its ports",
       {at_v4(7, 1), at_v4(7, 2), at_v4(7, 3), at_v4(7, 4)},
       mapped(at_v4(7, 5)),
       at_v4(8, 1)},
      {"IPv6: one /56, several /64s and hosts",
       {at_v6(0xab, 0x00), at_v6(0xab, 0xff, 9), at_v6(0xab, 0x12, 1, 6000), at_v6(0xab, 0x12, 2)},
       at_v6(0xab, 0x80, 77),
       at_v6(0xac, 0x00)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.in_block.size(), kSocketProbesPerBlock);
    SocketProbes table;
    for (std::size_t i = 0; i < c.in_block.size(); ++i) {
      EXPECT_TRUE(table.want(c.in_block[i], asker_id(1), nonce_of(static_cast<std::uint8_t>(i)), kT0)) << i;
    }
    EXPECT_FALSE(table.want(c.one_more_in_block, asker_id(1), nonce_of(50), kT0));
    EXPECT_FALSE(table.pending(c.one_more_in_block));
    EXPECT_TRUE(table.want(c.other_block, asker_id(1), nonce_of(51), kT0));
    // A probe answered gives its block's place back.
    ASSERT_EQ(table.due(kT0).size(), kSocketProbesPerBlock + 1);
    EXPECT_TRUE(table.answered(c.in_block[0], nonce_of(0), kT0 + 1));
    EXPECT_TRUE(table.want(c.one_more_in_block, asker_id(1), nonce_of(52), kT0 + 1));
    EXPECT_FALSE(table.want(c.in_block[0], asker_id(1), nonce_of(53), kT0 + 1));
  }
}

TEST(SocketProbeTable, AFullTableOfProbesWithinTheirTimeRefusesAndPushesNoneOut) {
  SocketProbes table(3);
  for (std::uint8_t d = 1; d <= 3; ++d) EXPECT_TRUE(table.want(at_v4(d), asker_id(d), nonce_of(d), kT0 + d));
  EXPECT_FALSE(table.want(at_v4(4), asker_id(4), nonce_of(4), kT0 + 10));
  EXPECT_EQ(table.size(), 3u);
  for (std::uint8_t d = 1; d <= 3; ++d) EXPECT_TRUE(table.pending(at_v4(d))) << int{d};
  EXPECT_FALSE(table.pending(at_v4(4)));
  // One answered: a place again.
  ASSERT_EQ(table.due(kT0 + 10).size(), 3u);
  EXPECT_EQ(table.answered(at_v4(2), nonce_of(2), kT0 + 11), asker_id(2));
  EXPECT_TRUE(table.want(at_v4(4), asker_id(4), nonce_of(4), kT0 + 11));
}

TEST(SocketProbeTable, SendsKeepToTheBurstAndThePerSecondRateOldestAskedFirst) {
  // Four at once, two a second regained; a long time-out keeps repeats out of the count.
  SocketProbes table(64, 64, 4, 2, 60'000'000, 3);
  std::vector<SocketAddress> asked;
  for (std::uint8_t d = 1; d <= 12; ++d) {
    asked.push_back(at_v4(d));
    ASSERT_TRUE(table.want(asked.back(), asker_id(d), nonce_of(d), kT0));
  }
  auto range = [&](std::size_t from, std::size_t to) { return std::vector<SocketAddress>(asked.begin() + from, asked.begin() + to); };
  EXPECT_EQ(sent_to(table.due(kT0)), range(0, 4));
  EXPECT_TRUE(table.due(kT0).empty());
  EXPECT_TRUE(table.due(kT0 + 499'999).empty()) << "half a second less a microsecond regains less than one";
  EXPECT_EQ(sent_to(table.due(kT0 + 500'000)), range(4, 5));
  EXPECT_EQ(sent_to(table.due(kT0 + 1'500'000)), range(5, 7));
  // Idle for longer than the burst takes to regain: the burst, no more.
  EXPECT_EQ(sent_to(table.due(kT0 + 9'500'000)), range(7, 11));
  EXPECT_TRUE(table.due(kT0 + 9'500'000).empty());
  EXPECT_EQ(table.size(), 12u);
}

TEST(SocketProbeTable, AnUnansweredProbeIsSentAgainAfterItsTimeOutUpToItsSendsThenDropped) {
  constexpr TimestampDuration kTimeout = 2'000'000;
  for (std::uint32_t sends : {1u, 3u}) {
    SCOPED_TRACE(sends);
    SocketProbes table(kSocketProbes, kSocketProbesPerBlock, kSocketProbeSendsBurst, kSocketProbeSendsPerS, kTimeout, sends);
    const SocketAddress at = at_v4(7);
    ASSERT_TRUE(table.want(at, asker_id(1), nonce_of(9), kT0));
    for (std::uint32_t k = 0; k < sends; ++k) {
      const Timestamp send_at = kT0 + k * kTimeout;
      if (k > 0) {
        EXPECT_TRUE(table.due(send_at - 1).empty()) << "send " << k << " before its time-out";
      }
      const auto due = table.due(send_at);
      ASSERT_EQ(due.size(), 1u) << "send " << k;
      EXPECT_EQ(due[0].nonce, nonce_of(9)) << "a repeat carries the same nonce";
    }
    const Timestamp last_times_out = kT0 + sends * kTimeout;
    EXPECT_TRUE(table.due(last_times_out - 1).empty());
    EXPECT_TRUE(table.pending(at));
    EXPECT_TRUE(table.due(last_times_out).empty());
    EXPECT_FALSE(table.pending(at)) << "dropped after its last send's time-out";
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.answered(at, nonce_of(9), last_times_out));
  }
  // Past its last time-out it counts for nothing, even before a `due` sweeps it out: a new probe
  // of the socket takes its place, and the old nonce answers nothing.
  SocketProbes table(kSocketProbes, kSocketProbesPerBlock, kSocketProbeSendsBurst, kSocketProbeSendsPerS, kTimeout, 1);
  ASSERT_TRUE(table.want(at_v4(7), asker_id(1), nonce_of(1), kT0));
  ASSERT_EQ(table.due(kT0).size(), 1u);
  EXPECT_FALSE(table.answered(at_v4(7), nonce_of(1), kT0 + kTimeout)) << "answered at its time-out";
  ASSERT_TRUE(table.want(at_v4(8), asker_id(1), nonce_of(2), kT0));
  ASSERT_EQ(table.due(kT0).size(), 1u);
  EXPECT_TRUE(table.want(at_v4(8), asker_id(2), nonce_of(3), kT0 + kTimeout));
  const auto due = table.due(kT0 + kTimeout);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].nonce, nonce_of(3));
  EXPECT_FALSE(table.answered(at_v4(8), nonce_of(2), kT0 + kTimeout));
}

TEST(SocketProbeTable, AProbeTheRateKeepsUnsentTooLongIsDropped) {
  // One send and none regained: the second probe is never sent.
  SocketProbes table(64, 64, 1, 0, 60'000'000, 3);
  ASSERT_TRUE(table.want(at_v4(1), asker_id(1), nonce_of(1), kT0));
  ASSERT_TRUE(table.want(at_v4(2), asker_id(2), nonce_of(2), kT0));
  EXPECT_EQ(sent_to(table.due(kT0)), std::vector<SocketAddress>{at_v4(1)});
  EXPECT_FALSE(table.answered(at_v4(2), nonce_of(2), kT0 + 1)) << "unsent: nothing it could answer";
  EXPECT_TRUE(table.due(kT0 + kSocketProbeUnsentUs).empty());
  EXPECT_TRUE(table.pending(at_v4(2)));
  EXPECT_TRUE(table.due(kT0 + kSocketProbeUnsentUs + 1).empty());
  EXPECT_FALSE(table.pending(at_v4(2))) << "kept unsent past its limit";
  EXPECT_TRUE(table.pending(at_v4(1))) << "the sent one waits on its time-out";
  EXPECT_TRUE(table.want(at_v4(2), asker_id(2), nonce_of(3), kT0 + kSocketProbeUnsentUs + 1));
}

TEST(SocketProbeTable, OnlyTheProbedSocketsReplyWithItsNonceToASentProbeAnswersIt) {
  const SocketAddress at = at_v4(7);
  SocketProbes table;
  ASSERT_TRUE(table.want(at, asker_id(1), nonce_of(1), kT0));
  EXPECT_FALSE(table.answered(at, nonce_of(1), kT0)) << "not sent yet";
  ASSERT_EQ(table.due(kT0).size(), 1u);
  SocketProbeNonce flipped = nonce_of(1);
  flipped[15] ^= 1;
  struct Case {
    const char* what;
    SocketAddress from;
    SocketProbeNonce nonce;
  };
  const std::vector<Case> refused = {
      {"another port of the address", at_v4(7, 5151), nonce_of(1)},
      {"another address, the same port", at_v4(8), nonce_of(1)},
      {"another address of the /24", SocketAddress{Address::ipv4({198, 51, 100, 70}), 5150}, nonce_of(1)},
      {"the socket, a nonce a bit off", at, flipped},
      {"the socket, another probe's nonce", at, nonce_of(2)},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(table.answered(c.from, c.nonce, kT0 + 1)) << c.what;
    EXPECT_TRUE(table.pending(at)) << c.what << ": the pending probe stays";
  }
  EXPECT_EQ(table.answered(mapped(at), nonce_of(1), kT0 + 1), asker_id(1)) << "the socket in its IPv6 form";
  EXPECT_FALSE(table.pending(at));
  EXPECT_FALSE(table.answered(at, nonce_of(1), kT0 + 2)) << "answered once";
}

// ---- the probe's envelope ----

class SocketProbeEnvelope : public ::testing::Test {
 protected:
  crypto_test::CryptoNode writer_node;
  crypto_test::CryptoNode reader_node;
  KeyPair prober = standalone_brs0().generate_keypair();
  KeyPair other = standalone_brs0().generate_keypair();
  Timestamp timestamp = 1'700'000'000'000'000;

  static NodeId id_of(const KeyPair& p) { return NodeId{p.kind, BareNodeId(p.value.key.view())}; }
  EnvelopeENV0 header_to(const NodeId& recipient) const {
    return Envelope::try_new(*writer_node.crypto, CRYPTO_KIND_BRS0, timestamp, standalone_brs0().random_nonce(), id_of(prober),
                             recipient)
        .value();
  }
  APIResult<Bytes> write(const NodeId& recipient, ByteView body, const NetworkKey& key = std::nullopt) const {
    return to_clear_data(header_to(recipient), *writer_node.crypto, body, keypair_secret_key(prober), key);
  }
  static NodeId no_node() { return NodeId{CRYPTO_KIND_BRS0, socket_probe_recipient()}; }
};

TEST_F(SocketProbeEnvelope, TheWriterRefusesAnyRecipientButNoNode) {
  const Bytes body = encode_socket_probe_body(nonce_of(1));
  auto refused = write(id_of(other), body);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("only an envelope to no node"), std::string::npos) << refused.error().to_string();
  Bytes almost_zero(32, 0);
  almost_zero[0] = 1;
  EXPECT_FALSE(write(NodeId{CRYPTO_KIND_BRS0, BareNodeId(almost_zero)}, body));
  EXPECT_TRUE(write(no_node(), body));
  // Within the envelopes' size limit.
  EXPECT_TRUE(write(no_node(), Bytes(ENV0_MAX_ENVELOPE_SIZE - ENV0_MIN_ENVELOPE_SIZE, 1)));
  EXPECT_FALSE(write(no_node(), Bytes(ENV0_MAX_ENVELOPE_SIZE - ENV0_MIN_ENVELOPE_SIZE + 1, 1)));
}

TEST_F(SocketProbeEnvelope, AProbeReadsBackSignedWithAndWithoutANetworkKey) {
  const SocketProbeNonce nonce = nonce_of(0x40);
  const Bytes body = encode_socket_probe_body(nonce);
  const std::vector<std::pair<const char*, NetworkKey>> keys = {{"no network key", std::nullopt},
                                                                 {"a network key", standalone_brs0().random_shared_secret()}};
  for (const auto& [what, key] : keys) {
    SCOPED_TRACE(what);
    auto data = write(no_node(), body, key);
    ASSERT_TRUE(data) << data.error().to_string();
    EXPECT_EQ(data->size(), ENV0_MIN_ENVELOPE_SIZE + kSocketProbeBodySize);
    auto header = Envelope::read_unverified_header(*reader_node.crypto, *data, key);
    ASSERT_TRUE(header) << header.error().to_string();
    EXPECT_EQ(header->sender_id(), id_of(prober));
    EXPECT_TRUE(is_socket_probe_recipient(header->bare_recipient_id));
    EXPECT_EQ(header->timestamp, timestamp);
    EXPECT_TRUE(Envelope::verify_signature(*reader_node.crypto, *data, *header));
    auto clear = Envelope::clear_body(*header, *data);
    ASSERT_TRUE(clear) << clear.error().to_string();
    EXPECT_EQ(Bytes(clear->begin(), clear->end()), body);
    EXPECT_EQ(decode_socket_probe_body(*clear), nonce);
    // Every body byte is signed.
    for (std::size_t i = 0; i < body.size(); ++i) {
      Bytes flipped = *data;
      flipped[kEnv0HeaderSize + i] ^= 0x01;
      auto h = Envelope::read_unverified_header(*reader_node.crypto, flipped, key);
      ASSERT_TRUE(h);
      EXPECT_FALSE(Envelope::verify_signature(*reader_node.crypto, flipped, *h)) << "body byte " << i;
    }
  }
  // Masked by a network key, the recipient is not zero on the wire, and a reader without the key
  // (or with another) reads another sender, whose signature fails.
  const SharedSecret net = standalone_brs0().random_shared_secret();
  const Bytes masked = write(no_node(), body, net).value();
  EXPECT_NE(Bytes(masked.begin() + 74, masked.begin() + 106), Bytes(32, 0));
  for (const NetworkKey& wrong : {NetworkKey{}, NetworkKey{standalone_brs0().random_shared_secret()}}) {
    auto header = Envelope::read_unverified_header(*reader_node.crypto, masked, wrong);
    EXPECT_TRUE(!header || !Envelope::verify_signature(*reader_node.crypto, masked, *header));
  }
}

TEST_F(SocketProbeEnvelope, ASealedEnvelopeToANodeHasNoClearBody) {
  const Bytes body = encode_socket_probe_body(nonce_of(1));
  const Bytes sealed =
      crypto_test::run(to_encrypted_data(header_to(id_of(other)), *writer_node.crypto, body, keypair_secret_key(prober), std::nullopt))
          .value();
  auto header = Envelope::read_unverified_header(*reader_node.crypto, sealed, std::nullopt);
  ASSERT_TRUE(header);
  ASSERT_TRUE(Envelope::verify_signature(*reader_node.crypto, sealed, *header));
  auto clear = Envelope::clear_body(*header, sealed);
  ASSERT_FALSE(clear);
  EXPECT_NE(clear.error().message().find("sealed"), std::string::npos) << clear.error().to_string();
}

// ---- a node receiving probes and replies ----

testing::NmNodeConfig config_on(const std::atomic<Timestamp>* clock) {
  testing::NmNodeConfig config;
  config.options.filter_clock = [clock] { return clock->load(); };
  return config;
}

class SocketProbeNode : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime.block_on(node.manager->startup()).has_value()); }
  void TearDown() override { runtime.block_on(node.manager->shutdown()); }

  bool receive(Bytes data, Flow flow) {
    auto r = runtime.block_on(node.manager->on_recv_envelope(std::move(data), std::move(flow)));
    EXPECT_TRUE(r.has_value());
    return r.has_value() && *r;
  }
  // An envelope to no node from `from`, its body as given, in the clear.
  Bytes clear_from(const nmtest::Peer& from, ByteView body) const {
    auto env = Envelope::try_new(*crypto, CRYPTO_KIND_BRS0, get_unique_timestamp(), standalone_brs0().random_nonce(), from.id(),
                                 NodeId{CRYPTO_KIND_BRS0, socket_probe_recipient()});
    return to_clear_data(*env, *crypto, body, from.secret(), std::nullopt).value();
  }
  Bytes sealed_from(const nmtest::Peer& from, ByteView body) {
    return runtime.block_on(from.seal(node.node_id(), body, get_unique_timestamp()));
  }
  bool logged(const ::brisel::testing::LogCapture& log, std::string_view needle) const {
    for (const auto& m : log.messages("net"))
      if (m.find(needle) != std::string::npos) return true;
    return false;
  }
  std::size_t sent_count() const { return node.recorder()->sent().size(); }
  // As the RPC processor tells it, on a runtime thread.
  void answered_at(const nmtest::Peer& who, const Flow& over) {
    runtime.block_on([&]() -> Task<void> {
      node.manager->node_answered_at(who.id(), over);
      co_return;
    }());
  }

  std::atomic<Timestamp> clock{1'000'000'000};
  Runtime runtime{2};
  testing::NmNode node{config_on(&clock)};
  std::shared_ptr<Crypto> crypto = node.registry->lookup<Crypto>();
  nmtest::Peer prober{crypto};
};

// A probe is answered once, over its own flow (a datagram's source, a stream's connection), by an
// envelope sealed to its signer carrying its nonce, within what it bought there; it registers no
// node, reaches no RPC and starts no probe of its own source.
TEST_F(SocketProbeNode, AProbeGetsOneSealedReplyOverItsFlowCarryingItsNonce) {
  const std::vector<Flow> flows = {testing::nm_flow(ProtocolType::UDP, nmtest::v6(30), 6000),
                                   testing::nm_flow(ProtocolType::TCP, nmtest::v6(31), 40000),
                                   testing::nm_flow(ProtocolType::WS, nmtest::v6(32), 40001)};
  std::size_t replies = 0;
  Bytes first_probe;
  for (const Flow& from : flows) {
    SCOPED_TRACE(flow_to_string(from));
    const SocketProbeNonce nonce = nonce_of(static_cast<std::uint8_t>(0x70 + replies));
    const Bytes probe = clear_from(prober, encode_socket_probe_body(nonce));
    if (first_probe.empty()) first_probe = probe;
    EXPECT_FALSE(receive(probe, from));
    const auto sent = node.recorder()->sent();
    ASSERT_EQ(sent.size(), ++replies);
    // The stand-in network records a send over a flow as a datagram to the flow's far end.
    EXPECT_EQ(sent.back().dial_info, DialInfo(DialInfoUDP{from.remote.socket_address}));
    const Bytes& reply = sent.back().data;
    EXPECT_LE(reply.size(), kUnverifiedAnswerFactor * probe.size()) << "more than the probe bought at its source";
    auto env = runtime.block_on(Envelope::from_signed_data(*crypto, reply, std::nullopt));
    ASSERT_TRUE(env) << env.error().to_string();
    EXPECT_EQ(env->sender_id(), node.node_id());
    EXPECT_EQ(env->recipient_id(), prober.id());
    auto opened = runtime.block_on(Envelope::decrypt_body(*env, *crypto, reply, prober.secret(), std::nullopt));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(*opened, encode_socket_probe_reply_body(nonce));
    EXPECT_FALSE(node.manager->socket_probe_pending(from.remote.socket_address));
    EXPECT_FALSE(node.manager->address_filter()->holds_socket_at(prober.id(), from.remote));
  }
  EXPECT_EQ(node.routing->node(prober.id()), nullptr) << "a probe registered its signer";
  EXPECT_TRUE(node.rpc->received().empty());
  // A captured probe sent again, from anywhere: a repeat, unanswered.
  ::brisel::testing::LogCapture log;
  EXPECT_FALSE(receive(first_probe, flows[0]));
  EXPECT_FALSE(receive(first_probe, testing::nm_flow(ProtocolType::UDP, nmtest::v6(33), 6000)));
  EXPECT_TRUE(logged(log, "Duplicate envelope from"));
  EXPECT_EQ(sent_count(), flows.size());
}

TEST_F(SocketProbeNode, WhatIsNoProbeGetsNoReply) {
  const SocketProbeNonce nonce = nonce_of(0x71);
  Bytes short_body = encode_socket_probe_body(nonce);
  short_body.pop_back();
  Bytes broken = clear_from(prober, encode_socket_probe_body(nonce));
  broken[kEnv0HeaderSize + 5] ^= 0x01;
  struct Case {
    const char* what;
    Bytes data;
    ProtocolType protocol;
  };
  const std::vector<Case> cases = {
      {"its signature broken", broken, ProtocolType::UDP},
      {"a reply's body in the clear", clear_from(prober, encode_socket_probe_reply_body(nonce)), ProtocolType::UDP},
      {"a body one byte short", clear_from(prober, short_body), ProtocolType::UDP},
      {"an empty body", clear_from(prober, Bytes{}), ProtocolType::UDP},
      {"an RPC-looking body", clear_from(prober, Bytes{0, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), ProtocolType::UDP},
      {"a reply's body in the clear over a stream", clear_from(prober, encode_socket_probe_reply_body(nonce)), ProtocolType::TCP},
  };
  std::uint8_t source = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(receive(c.data, testing::nm_flow(c.protocol, nmtest::v6(source++))));
    EXPECT_EQ(sent_count(), 0u);
  }
  EXPECT_EQ(node.routing->node(prober.id()), nullptr);
  EXPECT_TRUE(node.rpc->received().empty());
}

// The prober's side on a public address (loopback asks nothing): a node's answer from a socket
// nobody holds sends that socket one probe on the address's first-contact bytes; only the reply
// from that very socket with that probe's nonce holds it, for the reply's signer; a reply is no
// RPC message and registers no node; and a socket held asks nothing more.
TEST_F(SocketProbeNode, OnlyTheProbedSocketsOwnReplyWithTheNonceHoldsIt) {
  auto* filter = node.manager->address_filter().get();
  const SocketAddress at{nmtest::v6(50), 5150};
  const PeerAddress at_udp{at, ProtocolType::UDP};
  const Flow over = testing::nm_flow(ProtocolType::UDP, at.address, at.port);
  const nmtest::Peer asker{crypto};
  const nmtest::Peer owner{crypto};
  const nmtest::Peer third{crypto};
  auto reply_from = [&](const nmtest::Peer& signer, const SocketProbeNonce& n, ProtocolType protocol, const SocketAddress& from) {
    return receive(sealed_from(signer, encode_socket_probe_reply_body(n)), testing::nm_flow(protocol, from.address, from.port));
  };

  // A reply before any probe: nothing.
  {
    ::brisel::testing::LogCapture log;
    EXPECT_FALSE(reply_from(owner, nonce_of(1), ProtocolType::UDP, at));
    EXPECT_TRUE(logged(log, "answers no pending probe of it"));
    EXPECT_FALSE(filter->holds_socket_at(owner.id(), at_udp));
  }

  answered_at(asker, over);
  ASSERT_TRUE(nmtest::eventually([&] { return sent_count() == 1; }));
  EXPECT_TRUE(node.manager->socket_probe_pending(at));
  const auto probe = node.recorder()->sent()[0];
  EXPECT_EQ(probe.dial_info, DialInfo(DialInfoUDP{at}));
  auto header = Envelope::read_unverified_header(*crypto, probe.data, std::nullopt);
  ASSERT_TRUE(header) << header.error().to_string();
  EXPECT_TRUE(Envelope::verify_signature(*crypto, probe.data, *header));
  EXPECT_EQ(header->sender_id(), node.node_id());
  EXPECT_TRUE(is_socket_probe_recipient(header->bare_recipient_id));
  auto clear = Envelope::clear_body(*header, probe.data);
  ASSERT_TRUE(clear);
  const auto nonce = decode_socket_probe_body(*clear);
  ASSERT_TRUE(nonce);
  // Asked again while pending: no second probe.
  answered_at(asker, over);
  answered_at(third, over);
  EXPECT_FALSE(filter->holds_socket_at(asker.id(), at_udp)) << "an answer from the socket took it";

  SocketProbeNonce wrong = *nonce;
  wrong[0] ^= 0x80;
  struct Refused {
    const char* what;
    SocketProbeNonce nonce;
    ProtocolType protocol;
    SocketAddress from;
  };
  const std::vector<Refused> refused = {
      {"a wrong nonce from the socket", wrong, ProtocolType::UDP, at},
      {"the nonce from another port of the address", *nonce, ProtocolType::UDP, SocketAddress{at.address, 5151}},
      {"the nonce from another address", *nonce, ProtocolType::UDP, SocketAddress{nmtest::v6(51), 5150}},
      {"the nonce over a stream from the socket's address and port", *nonce, ProtocolType::TCP, at},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    ::brisel::testing::LogCapture log;
    EXPECT_FALSE(reply_from(owner, r.nonce, r.protocol, r.from));
    EXPECT_TRUE(logged(log, "answers no pending probe of it"));
    EXPECT_FALSE(filter->holds_socket_at(owner.id(), at_udp));
    EXPECT_FALSE(filter->holds_socket_at(owner.id(), PeerAddress{r.from, r.protocol}));
    EXPECT_TRUE(node.manager->socket_probe_pending(at));
  }
  EXPECT_TRUE(node.rpc->received().empty()) << "a reply reached the RPC processor";

  // The socket's own reply, whoever signs it: its signer holds the socket, and the asker is behind it.
  EXPECT_FALSE(reply_from(owner, *nonce, ProtocolType::UDP, at));
  EXPECT_TRUE(filter->holds_socket_at(owner.id(), at_udp));
  EXPECT_FALSE(filter->holds_socket_at(asker.id(), at_udp));
  EXPECT_FALSE(node.manager->socket_probe_pending(at));
  EXPECT_TRUE(node.rpc->received().empty()) << "a reply reached the RPC processor";
  EXPECT_EQ(node.routing->node(owner.id()), nullptr) << "a reply registered its signer";
  // The nonce once more, from another signer: answered already.
  {
    ::brisel::testing::LogCapture log;
    EXPECT_FALSE(reply_from(third, *nonce, ProtocolType::UDP, at));
    EXPECT_TRUE(logged(log, "answers no pending probe of it"));
    EXPECT_FALSE(filter->holds_socket_at(third.id(), at_udp));
    EXPECT_TRUE(filter->holds_socket_at(owner.id(), at_udp));
  }

  // Held: answers from it ask nothing, the owner's or another's; loopback asks nothing. Another
  // socket nobody holds is asked about: the one probe sent since, from the local socket that
  // answer came to (a NAT or firewall passes back only what answers it), over that flow.
  answered_at(owner, over);
  answered_at(asker, over);
  answered_at(asker, testing::nm_flow(ProtocolType::UDP, Address::ipv4({127, 0, 0, 1})));
  const SocketAddress next{nmtest::v6(53), 5150};
  const Flow to_local{PeerAddress{next, ProtocolType::UDP}, SocketAddress{nmtest::v6(1), 5150}};
  ::brisel::testing::LogCapture sends;
  answered_at(asker, to_local);
  ASSERT_TRUE(nmtest::eventually([&] { return sent_count() >= 2; }));
  EXPECT_TRUE(nmtest::eventually([&] { return logged(sends, "probe of " + peer_address_to_string(to_local.remote) + " sent"); }))
      << "not sent over the answer's flow";
  const auto sent = node.recorder()->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].dial_info, DialInfo(DialInfoUDP{next}));
}

// Over a stream the probe goes along the connection the answer came by, and the far end's reply
// over a stream from that very remote socket holds the host (any port of it); the same nonce over
// UDP from that socket is another road's and holds nothing.
TEST_F(SocketProbeNode, AStreamsProbeGoesAlongItsConnectionAndItsFarEndsReplyHoldsTheHost) {
  auto* filter = node.manager->address_filter().get();
  const Flow over = testing::nm_flow(ProtocolType::TCP, nmtest::v6(60), 40000);
  const nmtest::Peer asker{crypto};
  const nmtest::Peer owner{crypto};
  // The stand-in network records a send over a flow as a datagram to its far end: which road the
  // probe took is in the log line of its send.
  const std::string along_connection = "probe of " + peer_address_to_string(over.remote) + " sent";
  ::brisel::testing::LogCapture sends;
  answered_at(asker, over);
  ASSERT_TRUE(nmtest::eventually([&] { return sent_count() == 1 && logged(sends, along_connection); }))
      << "no probe sent along the connection";
  const auto probe = node.recorder()->sent()[0];
  EXPECT_EQ(probe.dial_info, DialInfo(DialInfoUDP{over.remote.socket_address}));
  auto header = Envelope::read_unverified_header(*crypto, probe.data, std::nullopt);
  ASSERT_TRUE(header);
  auto clear = Envelope::clear_body(*header, probe.data);
  ASSERT_TRUE(clear);
  const auto nonce = decode_socket_probe_body(*clear);
  ASSERT_TRUE(nonce);
  EXPECT_TRUE(node.manager->socket_probe_pending(over.remote.socket_address));
  EXPECT_FALSE(filter->holds_socket_at(asker.id(), over.remote)) << "an answer over the connection took the host";

  {
    ::brisel::testing::LogCapture log;
    EXPECT_FALSE(receive(sealed_from(owner, encode_socket_probe_reply_body(*nonce)),
                         testing::nm_flow(ProtocolType::UDP, over.remote.socket_address.address, over.remote.socket_address.port)));
    EXPECT_TRUE(logged(log, "answers no pending probe of it"));
    EXPECT_TRUE(node.manager->socket_probe_pending(over.remote.socket_address));
  }
  EXPECT_FALSE(receive(sealed_from(owner, encode_socket_probe_reply_body(*nonce)), over));
  EXPECT_FALSE(node.manager->socket_probe_pending(over.remote.socket_address));
  EXPECT_TRUE(filter->holds_socket_at(owner.id(), over.remote));
  EXPECT_TRUE(filter->holds_socket_at(owner.id(), PeerAddress{SocketAddress{nmtest::v6(60), 5150}, ProtocolType::TCP}));
  EXPECT_FALSE(filter->holds_socket_at(asker.id(), over.remote));
  EXPECT_TRUE(node.rpc->received().empty());
  EXPECT_EQ(node.routing->node(owner.id()), nullptr);
}

// Two nodes and no sockets: one node's probe of the other's socket is carried to it, and its reply
// carried back; the reply's signer, the probed node, then holds its socket at the prober. A node of
// another network (another network key, or none against one) answers nothing.
TEST(SocketProbeTwoNodes, AProbeAndItsReplyBetweenTwoNodesHoldTheSocketWithAndWithoutANetworkKey) {
  struct Case {
    const char* what;
    std::optional<std::string> key;
    std::optional<std::string> other_network;
  };
  const std::vector<Case> cases = {{"no network key", std::nullopt, std::string("ZZZ0 other key")},
                                   {"a network key", std::string("ZZZ0 probe key"), std::string("ZZZ0 other key")},
                                   {"a network key, the other node none", std::string("ZZZ0 probe key"), std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<Timestamp> clock{1'000'000'000};
    Runtime runtime{2};
    testing::NmNodeConfig config = config_on(&clock);
    config.network_key_password = c.key;
    testing::NmNodeConfig other_config = config_on(&clock);
    other_config.network_key_password = c.other_network;
    testing::NmNode prober_node{config};
    testing::NmNode probed{config};
    testing::NmNode other{other_config};
    for (auto* n : {&prober_node, &probed, &other}) ASSERT_TRUE(runtime.block_on(n->manager->startup()).has_value());
    const SocketAddress probed_at{nmtest::v6(70), 5150};
    const SocketAddress prober_at{nmtest::v6(71), 5150};
    const nmtest::Peer asker{prober_node.registry->lookup<Crypto>()};

    runtime.block_on([&]() -> Task<void> {
      prober_node.manager->node_answered_at(asker.id(), testing::nm_flow(ProtocolType::UDP, probed_at.address, probed_at.port));
      co_return;
    }());
    ASSERT_TRUE(nmtest::eventually([&] { return prober_node.recorder()->sent().size() == 1; }));
    const Bytes probe = prober_node.recorder()->sent()[0].data;

    EXPECT_FALSE(runtime.block_on(other.manager->on_recv_envelope(probe, testing::nm_flow(ProtocolType::UDP, prober_at.address))).value_or(true));
    EXPECT_TRUE(other.recorder()->sent().empty()) << "a node of another network answered";

    EXPECT_FALSE(runtime.block_on(probed.manager->on_recv_envelope(probe, testing::nm_flow(ProtocolType::UDP, prober_at.address))).value_or(true));
    const auto replies = probed.recorder()->sent();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].dial_info, DialInfo(DialInfoUDP{prober_at}));

    auto* filter = prober_node.manager->address_filter().get();
    const PeerAddress at{probed_at, ProtocolType::UDP};
    EXPECT_FALSE(filter->holds_socket_at(probed.node_id(), at));
    EXPECT_FALSE(runtime.block_on(prober_node.manager->on_recv_envelope(replies[0].data, testing::nm_flow(ProtocolType::UDP, probed_at.address, probed_at.port)))
                     .value_or(true));
    EXPECT_TRUE(filter->holds_socket_at(probed.node_id(), at));
    EXPECT_FALSE(filter->holds_socket_at(asker.id(), at));
    EXPECT_FALSE(prober_node.manager->socket_probe_pending(probed_at));
    EXPECT_TRUE(prober_node.rpc->received().empty());
    for (auto* n : {&prober_node, &probed, &other}) runtime.block_on(n->manager->shutdown());
  }
}

// Each reply costs a key agreement and a signature: a source block is answered 4 probes a second
// and all sources 128, whatever ids sign them, datagrams and streams apart; a network's many nodes
// probing one node over streams at once (a LAN) are each answered.
TEST_F(SocketProbeNode, ProbesAreAnsweredAFewASecondASourceBlockAndAFewScoreInAll) {
  auto probe_from = [&](const Flow& from) {
    const nmtest::Peer signer{crypto};
    (void)receive(clear_from(signer, encode_socket_probe_body(nonce_of(0x33))), from);
  };
  // One source block, fresh signers: 4 answered of 6, then 4 more a second later.
  const Flow one_source = testing::nm_flow(ProtocolType::UDP, nmtest::v4(7), 6000);
  for (int k = 0; k < 6; ++k) probe_from(one_source);
  EXPECT_EQ(sent_count(), kSocketProbeRepliesPerBlockPerS);
  // Its streams are a road of their own.
  for (int k = 0; k < 2; ++k) probe_from(testing::nm_flow(ProtocolType::TCP, nmtest::v4(7), 40000));
  EXPECT_EQ(sent_count(), kSocketProbeRepliesPerBlockPerS + 2);
  clock += 1'000'001;
  for (int k = 0; k < 6; ++k) probe_from(one_source);
  EXPECT_EQ(sent_count(), 2 * kSocketProbeRepliesPerBlockPerS + 2);
  // Twenty nodes of one /24 probing over streams at once: every one answered.
  clock += 1'000'001;
  std::size_t before = sent_count();
  for (std::uint8_t d = 1; d <= 20; ++d) probe_from(testing::nm_flow(ProtocolType::TCP, Address::ipv4({10, 0, 2, d}), 40000));
  EXPECT_EQ(sent_count() - before, 20u) << "a network's nodes share a budget of probe replies";
  // All sources together, each of its own block.
  clock += 1'000'001;
  before = sent_count();
  for (std::uint32_t k = 0; k < kSocketProbeRepliesPerS + 8; ++k) {
    probe_from(testing::nm_flow(ProtocolType::UDP, Address::ipv4({10, 1, static_cast<std::uint8_t>(k / 200), static_cast<std::uint8_t>(1 + k % 200)}), 6000));
  }
  EXPECT_EQ(sent_count() - before, kSocketProbeRepliesPerS);
}

// Probes forged from a holder's socket in other ids' names spend only the strangers' budget of its
// block: the holder's own probes are still answered, back to the socket it holds, on a budget of
// their own that its block's holders share.
TEST_F(SocketProbeNode, ProbesForgedFromAHoldersSocketInOtherNamesLeaveTheHoldersOwnAnswered) {
  const Flow held = testing::nm_flow(ProtocolType::UDP, nmtest::v4(9), 6000);
  node.manager->address_filter()->node_answered_at({prober.id()}, held.remote);
  ASSERT_TRUE(node.manager->address_filter()->holds_socket_at(prober.id(), held.remote));
  // A forger of the holder's address, signing with fresh keys: the block's strangers' share.
  for (std::uint32_t k = 0; k < kSocketProbeRepliesPerBlockPerS + 4; ++k) {
    const nmtest::Peer forger{crypto};
    (void)receive(clear_from(forger, encode_socket_probe_body(nonce_of(0x40))), held);
  }
  ASSERT_EQ(sent_count(), kSocketProbeRepliesPerBlockPerS);
  // The holder's own probes, within the same second: answered up to their block's own share.
  for (std::uint32_t k = 0; k < kSocketProbeHolderRepliesPerBlockPerS + 4; ++k) {
    (void)receive(clear_from(prober, encode_socket_probe_body(nonce_of(static_cast<std::uint8_t>(0x50 + k)))), held);
  }
  const auto sent = node.recorder()->sent();
  ASSERT_EQ(sent.size(), kSocketProbeRepliesPerBlockPerS + kSocketProbeHolderRepliesPerBlockPerS);
  for (std::size_t i = kSocketProbeRepliesPerBlockPerS; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].dial_info, DialInfo(DialInfoUDP{held.remote.socket_address}));
    auto env = runtime.block_on(Envelope::from_signed_data(*crypto, sent[i].data, std::nullopt));
    ASSERT_TRUE(env) << env.error().to_string();
    EXPECT_EQ(env->recipient_id(), prober.id());
  }
  // Another id at another port of the block holds nothing there: the strangers' share, spent.
  const nmtest::Peer neighbour{crypto};
  (void)receive(clear_from(neighbour, encode_socket_probe_body(nonce_of(0x60))), testing::nm_flow(ProtocolType::UDP, nmtest::v4(9), 6001));
  EXPECT_EQ(sent_count(), sent.size());
  // A second later both shares are whole again.
  clock += 1'000'001;
  (void)receive(clear_from(prober, encode_socket_probe_body(nonce_of(0x61))), held);
  const nmtest::Peer later{crypto};
  (void)receive(clear_from(later, encode_socket_probe_body(nonce_of(0x62))), held);
  EXPECT_EQ(sent_count(), sent.size() + 2);
}

// A few held blocks (8 addresses whose sockets this node holds) spending the holders' whole share
// leave another holder as well off as a stranger: it is answered on the strangers' share then.
TEST_F(SocketProbeNode, HoldersOfAFewBlocksSpendingTheirShareLeaveAnotherHolderAStrangersShare) {
  constexpr std::uint32_t kBlocks = kSocketProbeHolderRepliesPerS / kSocketProbeHolderRepliesPerBlockPerS;
  std::vector<nmtest::Peer> held;
  std::vector<Flow> held_at;
  for (std::uint32_t b = 0; b < kBlocks; ++b) {
    held.emplace_back(crypto);
    held_at.push_back(testing::nm_flow(ProtocolType::UDP, nmtest::v4(static_cast<std::uint8_t>(20 + b)), 6000));
    node.manager->address_filter()->node_answered_at({held.back().id()}, held_at.back().remote);
  }
  const Flow honest_at = testing::nm_flow(ProtocolType::UDP, nmtest::v4(9), 6000);
  node.manager->address_filter()->node_answered_at({prober.id()}, honest_at.remote);
  std::uint8_t n = 0;
  for (std::uint32_t b = 0; b < kBlocks; ++b) {
    for (std::uint32_t k = 0; k < kSocketProbeHolderRepliesPerBlockPerS; ++k) {
      (void)receive(clear_from(held[b], encode_socket_probe_body(nonce_of(n++))), held_at[b]);
    }
  }
  ASSERT_EQ(sent_count(), kSocketProbeHolderRepliesPerS);
  // The holders' share is spent: the honest holder's probes take its block's strangers' share.
  for (std::uint32_t k = 0; k < kSocketProbeRepliesPerBlockPerS + 2; ++k) {
    (void)receive(clear_from(prober, encode_socket_probe_body(nonce_of(static_cast<std::uint8_t>(0xa0 + k)))), honest_at);
  }
  EXPECT_EQ(sent_count(), kSocketProbeHolderRepliesPerS + kSocketProbeRepliesPerBlockPerS);
}

// Loopback is held for every id by the send gate, but no loopback prober is a holder here: fresh
// keys probing from a few loopback addresses spend only the strangers' share, and a remote holder
// is still answered on its own.
TEST_F(SocketProbeNode, FreshKeysOnLoopbackSpendNoHoldersShare) {
  const Flow honest_at = testing::nm_flow(ProtocolType::UDP, nmtest::v4(9), 6000);
  node.manager->address_filter()->node_answered_at({prober.id()}, honest_at.remote);
  std::uint8_t n = 0;
  constexpr std::uint8_t kLocal = kSocketProbeHolderRepliesPerS / kSocketProbeHolderRepliesPerBlockPerS;
  for (std::uint8_t a = 1; a <= kLocal; ++a) {
    const Flow local = testing::nm_flow(ProtocolType::UDP, Address::ipv4({127, 0, 0, a}), 6000);
    for (std::uint32_t k = 0; k < kSocketProbeHolderRepliesPerBlockPerS; ++k) {
      const nmtest::Peer fresh{crypto};
      (void)receive(clear_from(fresh, encode_socket_probe_body(nonce_of(n++))), local);
    }
  }
  EXPECT_EQ(sent_count(), kLocal * kSocketProbeRepliesPerBlockPerS) << "loopback keys answered as holders";
  const std::size_t local_replies = sent_count();
  (void)receive(clear_from(prober, encode_socket_probe_body(nonce_of(0xb0))), honest_at);
  EXPECT_EQ(sent_count(), local_replies + 1);
}

}  // namespace socket_probe_test
}  // namespace brisel
