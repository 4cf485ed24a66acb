// The three network statements (ReturnReceipt, ValidateDialInfo, Signal) over a real network
// manager with a platform network that records what it sends and punches (no sockets).
#include <gtest/gtest.h>

#include "brisel-core/src/rpc_processor/network_statements.hpp"
#include "brisel-core/tests/network_manager/nm_test_support.hpp"

namespace brisel {
namespace {

using testing::NmNode;
using nmtest::Peer;
using nmtest::v4;
using nmtest::v6;

using Handler = boost::asio::awaitable<RPCResult<NetworkResult<void>>> (*)(NetworkStatementServices&,
                                                                           NetworkStatementMessage);

PeerInfoPtr make_peer_info(RoutingDomain domain, const NodeId& id, std::vector<Capability> caps,
                           std::vector<DialInfoDetail> details = {}) {
  auto p = std::make_shared<PeerInfo>();
  p->routing_domain = domain;
  p->node_ids.items.push_back(id);
  p->node_info.capabilities = std::move(caps);
  p->node_info.dial_info_detail_list = std::move(details);
  p->node_info.outbound_protocols = ProtocolTypeSet::all();
  p->node_info.address_types = AddressTypeSet::all();
  return p;
}

DialInfo udp_at(const Address& a) { return DialInfoUDP{SocketAddress{a, 5150}}; }

class ScriptedServices final : public NetworkStatementServices {
 public:
  explicit ScriptedServices(NetworkManagerStatementAPI& nm) : nm_(nm) {}
  std::map<RoutingDomain, PeerInfoPtr> published;
  std::vector<std::pair<NetNodeRefPtr, PeerInfoPtr>> candidates;
  std::vector<NetworkResult<void>> outcomes;  // per forwarded statement, in order
  std::vector<std::pair<NetNodeRefPtr, RPCOperationValidateDialInfo>> forwarded;

  PeerInfoPtr published_peer_info(RoutingDomain d) const override {
    auto it = published.find(d);
    return it == published.end() ? nullptr : it->second;
  }
  std::vector<NetNodeRefPtr> find_non_local_peers(RoutingDomain d, std::size_t count,
                                                  std::function<bool(const PeerInfoPtr&)> filter) const override {
    std::vector<NetNodeRefPtr> out;
    if (d == RoutingDomain::LocalNetwork) return out;
    for (const auto& [node, info] : candidates) {
      if (out.size() < count && filter(info)) out.push_back(node);
    }
    return out;
  }
  std::uint32_t max_find_node_count() const override { return 20; }
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> send_validate_dial_info(
      NetNodeRefPtr peer, RPCOperationValidateDialInfo statement) override {
    forwarded.emplace_back(std::move(peer), std::move(statement));
    const std::size_t i = forwarded.size() - 1;
    co_return i < outcomes.size() ? outcomes[i] : NetworkResult<void>::value();
  }
  NetworkManagerStatementAPI& network_manager() override { return nm_; }
  NetNodeRefPtr sender_node_ref(const RPCNodeRefPtr&) const override { return nullptr; }

 private:
  NetworkManagerStatementAPI& nm_;
};

class NetworkStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    // The signals below come in over the flow of this node's relay (its dial info over each protocol).
    const SocketAddress relay_at{v6(7), 5150};
    node.routing->relays = {RelayAddresses{nullptr,
                                           {PeerAddress{relay_at, ProtocolType::UDP}, PeerAddress{relay_at, ProtocolType::TCP},
                                            PeerAddress{relay_at, ProtocolType::WS}}}};
    ASSERT_TRUE(runtime.block_on(node.manager->startup()).has_value());
  }
  void TearDown() override { runtime.block_on(node.manager->shutdown()); }

  RPCResult<NetworkResult<void>> run(Handler handler, NetworkStatementMessage message) {
    return runtime.block_on(handler(services, std::move(message)));
  }
  NetworkStatementMessage direct(RPCStatementDetail detail, RoutingDomain domain = RoutingDomain::PublicInternet,
                                 ProtocolType protocol = ProtocolType::UDP) {
    NetworkStatementMessage m;
    m.header.kind = NetworkStatementHeader::Kind::Direct;
    m.header.routing_domain = domain;
    m.header.sender_id = asker.id();
    m.header.sender_noderef = node.routing->add_node(asker.id());
    m.header.flow = testing::nm_flow(protocol, v6(7));
    m.statement = RPCStatement{std::move(detail)};
    return m;
  }
  // The datagram that carried a statement over UDP, as the receive path counts it once its
  // signature holds, before handing the statement on: what its signer may be sent at its source
  // (the envelope's size is of the order of this).
  void arrived(const NodeId& sender, const Flow& flow, std::uint64_t bytes = 300) {
    if (flow.remote.protocol_type == ProtocolType::UDP) {
      node.manager->address_filter()->udp_datagram_received(sender, flow.remote.socket_address.address, bytes);
    }
  }
  Bytes receipt_bytes(std::size_t extra = 0) {
    return runtime.block_on(asker.receipt(node.registry->lookup<Crypto>()->get(CRYPTO_KIND_BRS0)->random_nonce(),
                                          Bytes(extra, 0x5a)));
  }
  static std::string text(const RPCResult<NetworkResult<void>>& r) {
    if (!r) return "error: " + r.error().to_string();
    if (const auto* e = r->io_error()) return r->to_string() + " " + e->to_string();
    return r->to_string();
  }

  // The filter's budgets (a Signal's targets) regain nothing during a test.
  static NmNodeConfig frozen_filter() {
    NmNodeConfig c;
    c.options.filter_clock = [] { return Timestamp{1'000'000'000}; };
    return c;
  }

  Runtime runtime{2};
  NmNode node{frozen_filter()};
  Peer asker{node.registry->lookup<Crypto>()};
  ScriptedServices services{*node.manager};
};

// ---- ReturnReceipt ----

TEST_F(NetworkStatements, ReturnReceiptReachesItsWaiterByHowItArrived) {
  const Bytes bytes = receipt_bytes(5);
  auto receipt = runtime.block_on(Receipt::from_signed_data(*node.registry->lookup<Crypto>(), bytes));
  ASSERT_TRUE(receipt.has_value());
  auto rm = node.manager->receipt_manager();
  OneShotCompletion completion;
  auto waiter = completion.waiter();
  rm->record_single_shot_receipt(*receipt, rm->now() + 5'000'000, std::move(completion));

  auto first = run(handle_return_receipt_statement, direct({RPCOperationReturnReceipt{bytes}}));
  EXPECT_EQ(text(first), "Value");
  auto outcome = waiter.try_get();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, ReceiptOutcomeKind::InBand);
  ASSERT_TRUE(outcome->node);
  EXPECT_EQ(outcome->node->best_node_id(), asker.id());

  // A second return of the same receipt finds nothing; over a safety route the same.
  auto again = direct({RPCOperationReturnReceipt{bytes}});
  again.header.kind = NetworkStatementHeader::Kind::SafetyRouted;
  EXPECT_EQ(text(run(handle_return_receipt_statement, std::move(again))), "InvalidMessage(receipt not recorded)");
}

TEST_F(NetworkStatements, GeneratedReceiptsAreRecordedAndBounded) {
  auto largest = runtime.block_on(node.manager->generate_single_shot_receipt(5'000'000, Bytes(1250, 7)));
  ASSERT_TRUE(largest.has_value()) << largest.error();
  EXPECT_EQ(largest->receipt.size(), 1380u);
  auto too_large = runtime.block_on(node.manager->generate_single_shot_receipt(5'000'000, Bytes(1251, 7)));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_NE(too_large.error().find("extra data too large for receipt"), std::string::npos) << too_large.error();
  EXPECT_EQ(node.manager->receipt_manager()->record_count(), 1u);

  // Returned over a private route: the waiter learns that route.
  auto bare = runtime.block_on(node.manager->generate_single_shot_receipt(5'000'000, Bytes{}));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->receipt.size(), 130u);
  auto routed = direct({RPCOperationReturnReceipt{bare->receipt}});
  routed.header.kind = NetworkStatementHeader::Kind::PrivateRouted;
  routed.header.private_route = RouteId{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, 0x44))};
  EXPECT_EQ(text(run(handle_return_receipt_statement, std::move(routed))), "Value");
  ASSERT_TRUE(bare->waiter.try_get().has_value());
  EXPECT_EQ(bare->waiter.try_get()->kind, ReceiptOutcomeKind::Private);
  EXPECT_EQ(bare->waiter.try_get()->route, (RouteId{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, 0x44))}));

  runtime.block_on(node.manager->shutdown());
  // Shutdown cancelled the record still waiting.
  const auto cancelled = largest->waiter.try_get();
  EXPECT_TRUE(cancelled && cancelled->kind == ReceiptOutcomeKind::Cancelled);
  auto stopped = runtime.block_on(node.manager->generate_single_shot_receipt(5'000'000, Bytes{}));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "network is not started");
  ASSERT_TRUE(runtime.block_on(node.manager->startup()).has_value());
}

TEST_F(NetworkStatements, ReturnReceiptRefusals) {
  auto question = direct({RPCOperationReturnReceipt{receipt_bytes()}});
  question.operation_kind = NetworkOperationKind::Question;
  auto r = run(handle_return_receipt_statement, std::move(question));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RPCError::internal("not a statement"));

  r = run(handle_return_receipt_statement, direct({RPCOperationAppMessage{Bytes{1, 2}}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RPCError::internal("not a return receipt"));

  Bytes broken = receipt_bytes();
  broken[70] ^= 0x01;  // inside the signed part
  EXPECT_NE(text(run(handle_return_receipt_statement, direct({RPCOperationReturnReceipt{broken}}))).find(
                "InvalidMessage(Parse error: 'signature failure in receipt'"),
            std::string::npos);

  runtime.block_on(node.manager->shutdown());
  EXPECT_EQ(text(run(handle_return_receipt_statement, direct({RPCOperationReturnReceipt{receipt_bytes()}}))),
            "ServiceUnavailable(network is not started)");
  ASSERT_TRUE(runtime.block_on(node.manager->startup()).has_value());
}

// ---- ValidateDialInfo ----

TEST_F(NetworkStatements, ValidateDialInfoChecksBeforeSending) {
  const Bytes receipt = receipt_bytes();
  auto vdi = [&](DialInfo d, bool redirect = false) {
    return RPCStatementDetail{RPCOperationValidateDialInfo{std::move(d), receipt, redirect}};
  };
  // No published peer info, no "DIAL", or a restricted dial info class: not offered.
  EXPECT_EQ(text(run(process_validate_dial_info, direct(vdi(udp_at(v6(9)))))),
            "ServiceUnavailable(validate dial info is not available)");
  services.published[RoutingDomain::PublicInternet] = make_peer_info(
      RoutingDomain::PublicInternet, node.node_id(), {CAP_VALIDATE_DIAL_INFO},
      {DialInfoDetail{DialInfoClass::PortRestrictedNAT, udp_at(v6(1))}});
  EXPECT_EQ(text(run(process_validate_dial_info, direct(vdi(udp_at(v6(9)))))),
            "ServiceUnavailable(validate dial info is not available)");
  // "DIAL" and no dial info at all passes.
  services.published[RoutingDomain::PublicInternet] =
      make_peer_info(RoutingDomain::PublicInternet, node.node_id(), {CAP_VALIDATE_DIAL_INFO});

  auto routed = direct(vdi(udp_at(v6(9))));
  routed.header.kind = NetworkStatementHeader::Kind::PrivateRouted;
  EXPECT_EQ(text(run(process_validate_dial_info, std::move(routed))),
            "InvalidMessage(validate_dial_info must be direct)");
  EXPECT_EQ(text(run(process_validate_dial_info, direct({RPCOperationAppMessage{Bytes{1}}}))),
            "InvalidMessage(not a validate dial info)");
  EXPECT_TRUE(node.recorder()->sent().empty());
}

TEST_F(NetworkStatements, ValidateDialInfoRefusesReflectionTargets) {
  services.published[RoutingDomain::PublicInternet] =
      make_peer_info(RoutingDomain::PublicInternet, node.node_id(), {CAP_VALIDATE_DIAL_INFO});
  services.published[RoutingDomain::LocalNetwork] =
      make_peer_info(RoutingDomain::LocalNetwork, node.node_id(), {CAP_VALIDATE_DIAL_INFO});
  const Bytes receipt = receipt_bytes();
  struct Case {
    DialInfo dial_info;
    RoutingDomain domain;
    bool sent;
  };
  const Case cases[] = {
      {DialInfoUDP{SocketAddress{Address::ipv4({127, 0, 0, 1}), 5150}}, RoutingDomain::PublicInternet, false},
      {DialInfoUDP{SocketAddress{Address::ipv4({127, 0, 0, 1}), 5150}}, RoutingDomain::LocalNetwork, false},
      {DialInfoUDP{SocketAddress{Address::ipv4({192, 0, 2, 1}), 5150}}, RoutingDomain::PublicInternet, false},
      {DialInfoTCP{SocketAddress{*Address::parse_ipv6("::1"), 5150}}, RoutingDomain::LocalNetwork, false},
      {DialInfoUDP{SocketAddress{v4(5), 5150}}, RoutingDomain::PublicInternet, false},  // LAN from the Internet
      {DialInfoUDP{SocketAddress{v4(5), 0}}, RoutingDomain::LocalNetwork, false},
      {DialInfoUDP{SocketAddress{v4(5), 5150}}, RoutingDomain::LocalNetwork, true},
      {DialInfoUDP{SocketAddress{v6(9), 5150}}, RoutingDomain::PublicInternet, true},
  };
  std::size_t expected_sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(dial_info_to_string(c.dial_info));
    // Each from the dial info's own address, which alone a non-validator may have validated.
    auto m = direct(RPCStatementDetail{RPCOperationValidateDialInfo{c.dial_info, receipt, false}}, c.domain);
    m.header.flow = testing::nm_flow(ProtocolType::UDP, dial_info_socket_address(c.dial_info).address);
    arrived(m.header.sender_id, m.header.flow);
    auto r = run(process_validate_dial_info, std::move(m));
    if (c.sent) {
      EXPECT_EQ(text(r), "Value");
      ++expected_sent;
      ASSERT_EQ(node.recorder()->sent().size(), expected_sent);
      EXPECT_EQ(node.recorder()->sent().back().dial_info, c.dial_info);
      EXPECT_EQ(node.recorder()->sent().back().data, receipt);  // unchanged bytes
    } else {
      EXPECT_EQ(text(r), "InvalidMessage(dial info not allowed for validation in this routing domain)");
      EXPECT_EQ(node.recorder()->sent().size(), expected_sent);
    }
  }
}

// The dial info and the receipt are the asker's word. A receipt goes out of band only as a receipt
// of the asker's making with nothing added, to the address the asker's own flow comes from (a
// datagram's source is forged at will, so a stream target needs a stream flow), within what that
// asker may have sent there; or, asked by a validator passing on a redirect, within the target's
// own budget, which Signals spend too. WebSocket only in this node's own request form.
TEST_F(NetworkStatements, OutOfBandReceiptsGoOnlyToTheAskersOwnAddressOrWithinTheTargetsBudget) {
  services.published[RoutingDomain::PublicInternet] =
      make_peer_info(RoutingDomain::PublicInternet, node.node_id(), {CAP_VALIDATE_DIAL_INFO, CAP_SIGNAL});
  const Bytes receipt = receipt_bytes();
  const Address own = v6(30);
  auto ask = [&](const Peer& from, DialInfo d, ProtocolType over, const Address& from_at, Bytes r = {},
                 bool validator = false) {
    auto m = direct(RPCStatementDetail{RPCOperationValidateDialInfo{std::move(d), r.empty() ? receipt : r, false}});
    m.header.sender_id = from.id();
    m.header.flow = testing::nm_flow(over, from_at, 40000);
    arrived(m.header.sender_id, m.header.flow);
    if (validator) {
      m.header.sender_peer_info =
          make_peer_info(RoutingDomain::PublicInternet, from.id(), {CAP_VALIDATE_DIAL_INFO});
    }
    return text(run(process_validate_dial_info, std::move(m)));
  };
  const std::string own_form = socket_address_to_string(SocketAddress{own, 5150}) + "/ws";
  struct Case {
    const char* what;
    DialInfo dial_info;
    ProtocolType over;
    Bytes receipt;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"a third party", udp_at(v6(9)), ProtocolType::TCP, {}, "InvalidMessage(validated dial info is not the sender's address)"},
      {"a stream target from a datagram", DialInfoTCP{SocketAddress{own, 25}}, ProtocolType::UDP, {},
       "InvalidMessage(validated dial info is not the sender's address)"},
      {"another request path", DialInfoWS{SocketAddress{own, 5150}, socket_address_to_string(SocketAddress{own, 5150}) + "/zzz0"},
       ProtocolType::TCP, {}, "InvalidMessage(validated dial info is not in this node's request form)"},
      {"another host", DialInfoWS{SocketAddress{own, 5150}, "zzz0.test/ws"}, ProtocolType::TCP, {},
       "InvalidMessage(validated dial info is not in this node's request form)"},
      {"extra data", udp_at(own), ProtocolType::UDP, receipt_bytes(40), "InvalidMessage(out-of-band receipt carries extra data)"},
      {"any datagram", udp_at(own), ProtocolType::UDP, Bytes(130, 0x5a), ""},
      {"own UDP address over UDP", DialInfoUDP{SocketAddress{own, 53}}, ProtocolType::UDP, {}, "Value"},
      {"own TCP address over TCP", DialInfoTCP{SocketAddress{own, 25}}, ProtocolType::TCP, {}, "Value"},
      {"own WebSocket in this node's form", DialInfoWS{SocketAddress{own, 5150}, own_form}, ProtocolType::WS, {}, "Value"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    const std::string got = ask(asker, c.dial_info, c.over, own, c.receipt);
    if (c.outcome.empty()) {
      EXPECT_EQ(got.rfind("InvalidMessage(", 0), 0u) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.outcome) << c.what;
    }
    if (got == "Value") {
      ++sent;
      ASSERT_EQ(node.recorder()->sent().size(), sent) << c.what;
      EXPECT_EQ(node.recorder()->sent().back().dial_info, c.dial_info) << c.what;
      EXPECT_EQ(node.recorder()->sent().back().data, receipt) << c.what;
    }
    EXPECT_EQ(node.recorder()->sent().size(), sent) << c.what;
  }

  // The asker's own address takes a few of its receipts, then none; another asker at the same
  // address (a forged datagram, say) spends nothing of them and gets its own few.
  for (std::size_t k = sent; k < kOwnAddressTargetsBurst; ++k) EXPECT_EQ(ask(asker, udp_at(own), ProtocolType::UDP, own), "Value");
  EXPECT_EQ(ask(asker, udp_at(own), ProtocolType::UDP, own), "ServiceUnavailable(validation target is over its budget)");
  const Peer forger{node.registry->lookup<Crypto>()};
  const Bytes forged_receipt =
      runtime.block_on(forger.receipt(node.registry->lookup<Crypto>()->get(CRYPTO_KIND_BRS0)->random_nonce(), Bytes{}));
  for (std::uint32_t k = 0; k < kOwnAddressTargetsBurst; ++k)
    EXPECT_EQ(ask(forger, udp_at(own), ProtocolType::UDP, own, forged_receipt), "Value");
  EXPECT_EQ(node.recorder()->sent().size(), 2 * kOwnAddressTargetsBurst);

  // A validator passing on a redirect may name another address: within that address's budget,
  // which a Signal aimed there spends too.
  const Peer validator{node.registry->lookup<Crypto>()};
  const DialInfo third = udp_at(v6(40));
  for (std::uint32_t k = 0; k + 1 < kSignalTargetsBurstPerAddress; ++k)
    EXPECT_EQ(ask(validator, third, ProtocolType::TCP, v6(41), {}, true), "Value") << k;
  const auto info = make_peer_info(RoutingDomain::PublicInternet, asker.id(), {}, {{DialInfoClass::Direct, third}});
  EXPECT_EQ(text(run(handle_signal_statement,
                     direct(RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoHolePunch{receipt, info, third}}}}))),
            "Value");
  EXPECT_EQ(ask(validator, third, ProtocolType::TCP, v6(41), {}, true), "ServiceUnavailable(validation target is over its budget)");
  EXPECT_EQ(node.recorder()->sent().size(), 2 * kOwnAddressTargetsBurst + kSignalTargetsBurstPerAddress - 1);

  // A receipt to a datagram's source passes the UDP send gate as every datagram does: a source
  // whose datagrams bought less than the receipt has it go on the address's first-contact bytes,
  // within the pair's budget; once those are spent, none.
  const std::size_t before = node.recorder()->sent().size();
  const Address thin = v6(31);
  auto thin_ask = [&] {
    auto m = direct(RPCStatementDetail{RPCOperationValidateDialInfo{udp_at(thin), receipt, false}});
    m.header.flow = testing::nm_flow(ProtocolType::UDP, thin, 40000);
    return text(run(process_validate_dial_info, std::move(m)));
  };
  node.manager->address_filter()->udp_datagram_received(asker.id(), thin, (receipt.size() - 1) / kUnverifiedAnswerFactor);
  for (std::uint32_t i = 0; i < kOwnAddressTargetsBurst; ++i) EXPECT_EQ(thin_ask(), "Value");
  EXPECT_EQ(node.recorder()->sent().size(), before + kOwnAddressTargetsBurst);
  // The gate's first-contact bytes at that address, spent by anything else sent there, refuse it.
  for (std::size_t i = 0; i <= kFirstContactUdpBytesBurstPerAddress / kUdpSendGateMinCharge; ++i) {
    if (!node.manager->address_filter()->udp_send_permit(UdpSendFor::no_node(), SocketAddress{thin, 5150}, 1)) break;
  }
  const Address spent = thin;
  auto m = direct(RPCStatementDetail{RPCOperationValidateDialInfo{udp_at(spent), receipt, false}});
  m.header.sender_id = forger.id();
  m.header.flow = testing::nm_flow(ProtocolType::UDP, spent, 40000);
  (void)run(process_validate_dial_info, std::move(m));
  EXPECT_EQ(node.recorder()->sent().size(), before + kOwnAddressTargetsBurst);
}

TEST_F(NetworkStatements, ValidateDialInfoRedirects) {
  services.published[RoutingDomain::PublicInternet] =
      make_peer_info(RoutingDomain::PublicInternet, node.node_id(), {CAP_VALIDATE_DIAL_INFO});
  services.published[RoutingDomain::LocalNetwork] =
      make_peer_info(RoutingDomain::LocalNetwork, node.node_id(), {CAP_VALIDATE_DIAL_INFO});
  // The asker's own address: the one its statement came from.
  const DialInfo target = udp_at(v6(7));
  const Bytes receipt = receipt_bytes();
  auto redirect = [&](RoutingDomain d = RoutingDomain::PublicInternet, Bytes r = {}) {
    return direct(RPCStatementDetail{RPCOperationValidateDialInfo{target, r.empty() ? receipt : r, true}}, d);
  };

  EXPECT_EQ(text(run(process_validate_dial_info, redirect(RoutingDomain::LocalNetwork, {}))),
            "NoConnection(Other) no peers able to reach dialinfo 'udp|[3fff::7]:5150'");
  // Other nodes are never asked to send to an address that is not the asker's.
  services.candidates.emplace_back(
      node.routing->add_node(asker.id()),
      make_peer_info(RoutingDomain::PublicInternet, asker.id(), {CAP_VALIDATE_DIAL_INFO}));
  EXPECT_EQ(text(run(process_validate_dial_info,
                     direct(RPCStatementDetail{RPCOperationValidateDialInfo{udp_at(v6(9)), receipt, true}}))),
            "InvalidMessage(redirected dial info is not the sender's address)");
  EXPECT_TRUE(services.forwarded.empty());

  // The only candidate is the asker itself.
  EXPECT_EQ(text(run(process_validate_dial_info, redirect())),
            "NoConnection(Other) could not redirect, no peers were reachable");

  // A candidate that cannot validate is filtered out; the first reachable one times out.
  Peer p1(node.registry->lookup<Crypto>()), p2(node.registry->lookup<Crypto>()), p3(node.registry->lookup<Crypto>());
  services.candidates.emplace_back(node.routing->add_node(p1.id()),
                                   make_peer_info(RoutingDomain::PublicInternet, p1.id(), {}));
  services.candidates.emplace_back(node.routing->add_node(p2.id()),
                                   make_peer_info(RoutingDomain::PublicInternet, p2.id(), {CAP_VALIDATE_DIAL_INFO}));
  services.candidates.emplace_back(node.routing->add_node(p3.id()),
                                   make_peer_info(RoutingDomain::PublicInternet, p3.id(), {CAP_VALIDATE_DIAL_INFO}));
  services.outcomes = {NetworkResult<void>::timeout(), NetworkResult<void>::value()};
  EXPECT_EQ(text(run(process_validate_dial_info, redirect())), "Value");
  ASSERT_EQ(services.forwarded.size(), 2u);
  EXPECT_EQ(services.forwarded[0].first->best_node_id(), p2.id());
  EXPECT_EQ(services.forwarded[1].first->best_node_id(), p3.id());
  EXPECT_FALSE(services.forwarded[1].second.redirect);
  EXPECT_EQ(services.forwarded[1].second.receipt, receipt);
  EXPECT_TRUE(node.recorder()->sent().empty());

  // A receipt outside 130..1380 bytes is refused before anything is forwarded.
  services.forwarded.clear();
  auto short_receipt = run(process_validate_dial_info, redirect(RoutingDomain::PublicInternet, Bytes(129, 1)));
  ASSERT_FALSE(short_receipt.has_value());
  EXPECT_EQ(short_receipt.error(), RPCError::internal("ValidateDialInfo receipt too short to set"));
  EXPECT_TRUE(services.forwarded.empty());
}

TEST_F(NetworkStatements, OutOfBandReceiptWhileStoppedSendsNothing) {
  runtime.block_on(node.manager->shutdown());
  auto r = runtime.block_on(node.manager->send_out_of_band_receipt(
      udp_at(v6(9)), receipt_bytes(), OutOfBandReceiptAsker{asker.id(), testing::nm_flow(ProtocolType::UDP, v6(9)), false}));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_value());
  ASSERT_TRUE(runtime.block_on(node.manager->startup()).has_value());
  EXPECT_TRUE(node.recorder()->sent().empty());
}

// ---- Signal ----

TEST_F(NetworkStatements, SignalChecksComeInOrder) {
  const Bytes receipt = receipt_bytes();
  auto reverse = [&](PeerInfoPtr info) {
    return RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoReverseConnect{receipt, std::move(info)}}}};
  };
  const auto asker_info = make_peer_info(RoutingDomain::PublicInternet, asker.id(), {});
  auto routed = direct(reverse(asker_info));
  routed.header.kind = NetworkStatementHeader::Kind::SafetyRouted;
  // The capability comes first, even for a routed signal.
  EXPECT_EQ(text(run(handle_signal_statement, routed)), "ServiceUnavailable(signal is not available)");
  services.published[RoutingDomain::PublicInternet] =
      make_peer_info(RoutingDomain::PublicInternet, node.node_id(), {CAP_SIGNAL});
  EXPECT_EQ(text(run(handle_signal_statement, routed)), "InvalidMessage(signal must be direct)");
  EXPECT_EQ(text(run(handle_signal_statement, direct({RPCOperationAppMessage{Bytes{1}}}))),
            "InvalidMessage(not a signal)");

  // Someone else's peer info: this node would connect to a node that never asked.
  Peer third(node.registry->lookup<Crypto>());
  EXPECT_EQ(text(run(handle_signal_statement,
                     direct(reverse(make_peer_info(RoutingDomain::PublicInternet, third.id(), {}))))),
            "InvalidMessage(signal peer info is not the sender's)");
  // Over any flow but one of this node's relays: no asker signals a node that way, and acting on
  // it would aim this node wherever any peer says, relay or not. Nothing is sent.
  auto elsewhere = direct(reverse(asker_info));
  elsewhere.header.flow = testing::nm_flow(ProtocolType::UDP, v6(8));
  EXPECT_EQ(text(run(handle_signal_statement, elsewhere)), "ServiceUnavailable(signal did not come over a relay of this node)");
  auto punch_elsewhere = direct(RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoHolePunch{receipt, asker_info, std::nullopt}}}});
  punch_elsewhere.header.flow = testing::nm_flow(ProtocolType::TCP, v6(8));
  EXPECT_EQ(text(run(handle_signal_statement, punch_elsewhere)), "ServiceUnavailable(signal did not come over a relay of this node)");
  // The relay's address is not its flow: a datagram forged from it at another port, or a stream
  // from another program at that address, is refused the same.
  auto other_port = direct(reverse(asker_info));
  other_port.header.flow = testing::nm_flow(ProtocolType::UDP, v6(7), 40000);
  EXPECT_EQ(text(run(handle_signal_statement, other_port)), "ServiceUnavailable(signal did not come over a relay of this node)");
  EXPECT_TRUE(node.recorder()->punched().empty());
  // This node's own id in the peer info is refused by the registration.
  auto own = std::make_shared<PeerInfo>(*make_peer_info(RoutingDomain::PublicInternet, node.node_id(), {},
                                                        {{DialInfoClass::Direct, udp_at(Address::ipv4({198, 51, 100, 30}))}}));
  own->node_ids.items.push_back(asker.id());
  EXPECT_EQ(text(run(handle_signal_statement, direct(reverse(own)))),
            "InvalidMessage(unable to register reverse connect peerinfo: can't register own node id in routing table)");
  EXPECT_TRUE(node.rpc->return_receipts.empty());
}

TEST_F(NetworkStatements, ReverseConnectSendsTheReceiptWithTheFlowsOrdering) {
  services.published[RoutingDomain::PublicInternet] =
      make_peer_info(RoutingDomain::PublicInternet, node.node_id(), {CAP_SIGNAL});
  const Bytes receipt = receipt_bytes();
  const SocketAddress at{Address::ipv4({198, 51, 100, 31}), 5150};
  const auto info = make_peer_info(RoutingDomain::PublicInternet, asker.id(), {},
                                   {{DialInfoClass::Direct, DialInfoUDP{at}}, {DialInfoClass::Direct, DialInfoTCP{at}}});
  auto signal = RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoReverseConnect{receipt, info}}}};
  EXPECT_EQ(text(run(handle_signal_statement, direct(signal, RoutingDomain::PublicInternet, ProtocolType::UDP))), "Value");
  EXPECT_EQ(text(run(handle_signal_statement, direct(signal, RoutingDomain::PublicInternet, ProtocolType::WS))), "Value");
  ASSERT_EQ(node.rpc->return_receipts.size(), 2u);
  EXPECT_EQ(node.rpc->return_receipts[0].sequencing, Sequencing::PreferUnordered);
  EXPECT_EQ(node.rpc->return_receipts[0].node.sequencing, Sequencing::PreferUnordered);
  EXPECT_EQ(node.rpc->return_receipts[1].sequencing, Sequencing::EnsureOrdered);
  EXPECT_EQ(node.rpc->return_receipts[1].node.sequencing, Sequencing::EnsureOrdered);
  EXPECT_EQ(node.rpc->return_receipts[1].receipt, receipt);

  node.rpc->return_receipt_outcome = [](const auto&) -> Result<NetworkResult<void>, std::string> {
    return Err(std::string("[RPCError: Internal(ZZZ0)]"));
  };
  auto failed = run(handle_signal_statement, direct(signal));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), RPCError::network("rpc failure"));
}

// A WebSocket dial info's host and path are the asker's own words, sent as they stand in the
// connect-back's request: a connect-back over a stream goes to a WebSocket dial info only in the
// form this node's own take, the address itself and this node's own request path; with no other
// stream dial info it is refused.
TEST_F(NetworkStatements, AConnectBackUsesWebSocketOnlyWithThisNodesOwnRequestForm) {
  services.published[RoutingDomain::PublicInternet] =
      make_peer_info(RoutingDomain::PublicInternet, node.node_id(), {CAP_SIGNAL});
  const Bytes receipt = receipt_bytes();
  struct Case {
    const char* what;
    std::string path_and_host;  // empty: the address itself
    std::string path;
    bool over_ws;
  };
  const std::vector<Case> cases = {
      {"own form", "", "ws", true},
      {"another path", "", "zzz0", false},
      {"another host", "zzz0.test:5150", "ws", false},
  };
  std::uint8_t last = 20;
  for (const auto& c : cases) {
    const SocketAddress at{v6(last++), 5150};
    const std::string host = c.path_and_host.empty() ? socket_address_to_string(at) : c.path_and_host;
    const DialInfo ws = DialInfoWS{at, host + "/" + c.path};
    const auto info = make_peer_info(RoutingDomain::PublicInternet, asker.id(), {},
                                     {{DialInfoClass::Direct, DialInfoUDP{at}}, {DialInfoClass::Direct, ws}});
    const auto signal = RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoReverseConnect{receipt, info}}}};
    const std::size_t before = node.rpc->return_receipts.size();
    const std::string outcome = text(run(handle_signal_statement, direct(signal, RoutingDomain::PublicInternet, ProtocolType::WS)));
    if (!c.over_ws) {
      EXPECT_EQ(outcome.rfind("NoConnection(Other) No reverse connect capable dialinfo found for node: ", 0), 0u)
          << c.what << ": " << outcome;
      EXPECT_EQ(node.rpc->return_receipts.size(), before) << c.what;
      continue;
    }
    ASSERT_EQ(outcome, "Value") << c.what;
    const auto& call = node.rpc->return_receipts.back();
    EXPECT_EQ(call.to, std::optional<DialInfo>(ws)) << c.what;
    EXPECT_EQ(call.node.protocol_type_set, ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(ProtocolType::WS))) << c.what;
  }
}

TEST_F(NetworkStatements, HolePunchPunchesThenAnswersOverThePunchedFlow) {
  services.published[RoutingDomain::PublicInternet] =
      make_peer_info(RoutingDomain::PublicInternet, node.node_id(), {CAP_SIGNAL});
  const Bytes receipt = receipt_bytes();
  const DialInfo tcp = DialInfoTCP{SocketAddress{v6(7), 5150}};
  const DialInfo udp1 = udp_at(v6(7));
  const DialInfo udp2 = DialInfoUDP{SocketAddress{v6(7), 5151}};
  auto punch = [&](PeerInfoPtr info, std::optional<DialInfo> di) {
    return RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoHolePunch{receipt, std::move(info), di}}}};
  };

  // Only stream dial info and none named: nothing to punch to.
  const auto tcp_only = make_peer_info(RoutingDomain::PublicInternet, asker.id(), {}, {{DialInfoClass::Direct, tcp}});
  const std::string none = text(run(handle_signal_statement, direct(punch(tcp_only, std::nullopt))));
  EXPECT_EQ(none.rfind("NoConnection(Other) No hole punch capable dialinfo found for node: ", 0), 0u) << none;
  EXPECT_NE(none.find(typed_key_display(asker.id())), std::string::npos);
  // A named TCP dial info reaches the platform, which cannot punch over TCP.
  EXPECT_EQ(text(run(handle_signal_statement, direct(punch(tcp_only, tcp)))),
            "ServiceUnavailable(unimplemented for this protocol)");
  EXPECT_TRUE(node.rpc->return_receipts.empty());

  // The named UDP dial info is punched exactly, then the receipt goes over the punched flow.
  const auto both_udp = make_peer_info(RoutingDomain::PublicInternet, asker.id(), {},
                                       {{DialInfoClass::Direct, udp1}, {DialInfoClass::Direct, udp2}});
  EXPECT_EQ(text(run(handle_signal_statement, direct(punch(both_udp, udp2)))), "Value");
  ASSERT_EQ(node.recorder()->punched().back(), udp2);
  ASSERT_EQ(node.rpc->return_receipts.size(), 1u);
  const auto& call = node.rpc->return_receipts[0];
  EXPECT_EQ(call.sequencing, Sequencing::PreferUnordered);
  EXPECT_EQ(call.node.routing_domain_set, RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::PublicInternet)));
  EXPECT_EQ(call.node.protocol_type_set, ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(ProtocolType::UDP)));
  ASSERT_TRUE(call.last_flow_at_send.has_value());
  EXPECT_EQ(call.last_flow_at_send->first.remote.socket_address, dial_info_socket_address(udp2));

  // Without a named one, the first UDP dial info of an outbound address type.
  EXPECT_EQ(text(run(handle_signal_statement, direct(punch(both_udp, std::nullopt)))), "Value");
  EXPECT_EQ(node.recorder()->punched().back(), udp1);
}

// A Signal's peer info and named dial info are its sender's own choice: senders aiming this node's
// hole punches and connect-back receipts at one third party's address get a few of them, at its
// network a few more, then none, while a target elsewhere is still served.
TEST_F(NetworkStatements, SignalsAimedAtOneTargetPrefixGetAFewSendsThenNone) {
  services.published[RoutingDomain::PublicInternet] =
      make_peer_info(RoutingDomain::PublicInternet, node.node_id(), {CAP_SIGNAL});
  const Bytes receipt = receipt_bytes();
  const DialInfo victim = udp_at(Address::ipv4({198, 51, 100, 9}));
  const auto info = make_peer_info(RoutingDomain::PublicInternet, asker.id(), {}, {{DialInfoClass::Direct, victim}});
  const auto punch_at = [&](const DialInfo& to) {
    return RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoHolePunch{receipt, info, to}}}};
  };
  const auto reverse = RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoReverseConnect{receipt, info}}}};
  for (std::uint32_t i = 0; i < kSignalTargetsBurstPerAddress; ++i) {
    EXPECT_EQ(text(run(handle_signal_statement, direct(punch_at(victim)))), "Value") << i;
  }
  EXPECT_EQ(node.recorder()->punched().size(), kSignalTargetsBurstPerAddress);
  EXPECT_EQ(text(run(handle_signal_statement, direct(punch_at(victim)))), "ServiceUnavailable(signal target is over its budget)");
  EXPECT_EQ(text(run(handle_signal_statement, direct(reverse))), "ServiceUnavailable(signal target is over its budget)");
  // Other addresses of the same /24 share the prefix's budget: all of them together get no more.
  std::uint32_t served = kSignalTargetsBurstPerAddress;
  for (std::uint8_t host = 10; served < kSignalTargetsBurstPerPrefix; ++host, ++served) {
    EXPECT_EQ(text(run(handle_signal_statement, direct(punch_at(udp_at(Address::ipv4({198, 51, 100, host})))))), "Value")
        << int(host);
  }
  EXPECT_EQ(text(run(handle_signal_statement, direct(punch_at(udp_at(Address::ipv4({198, 51, 100, 200})))))),
            "ServiceUnavailable(signal target is over its budget)");
  const std::size_t punched = node.recorder()->punched().size();
  const std::size_t receipts = node.rpc->return_receipts.size();
  EXPECT_EQ(punched, kSignalTargetsBurstPerPrefix);
  // A refused signal of a fresh key leaves no entry naming the target behind: the routing table's
  // own pings would otherwise follow it there.
  for (const bool hole_punch : {false, true}) {
    const Peer fresh{node.registry->lookup<Crypto>()};
    const auto named = make_peer_info(RoutingDomain::PublicInternet, fresh.id(), {}, {{DialInfoClass::Direct, victim}});
    auto m = direct(hole_punch ? RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoHolePunch{receipt, named, std::nullopt}}}}
                               : RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoReverseConnect{receipt, named}}}});
    m.header.sender_id = fresh.id();
    m.header.sender_noderef = nullptr;
    EXPECT_EQ(text(run(handle_signal_statement, std::move(m))), "ServiceUnavailable(signal target is over its budget)");
    EXPECT_EQ(node.routing->node(fresh.id()), nullptr) << "hole punch " << hole_punch;
  }
  // A target of another prefix is punched.
  const DialInfo elsewhere = udp_at(Address::ipv4({203, 0, 113, 5}));
  const auto other = make_peer_info(RoutingDomain::PublicInternet, asker.id(), {}, {{DialInfoClass::Direct, elsewhere}});
  EXPECT_EQ(text(run(handle_signal_statement,
                     direct(RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoReverseConnect{receipt, other}}}}))),
            "Value");
  EXPECT_EQ(node.rpc->return_receipts.size(), receipts + 1);
}

// Signals naming an honest node's address spend that address's shared budget: the node's own
// signals for it are then served from a budget of its own, once it has shown the address is its
// own (its entry answered this node steadily and last exchanged envelopes with it there, not over
// this node's relay). An asker that has not shown it still finds the shared budget spent.
TEST_F(NetworkStatements, ASignalAimedAtTheAskersOwnAddressIsServedFromItsOwnBudget) {
  services.published[RoutingDomain::PublicInternet] =
      make_peer_info(RoutingDomain::PublicInternet, node.node_id(), {CAP_SIGNAL});
  const Bytes receipt = receipt_bytes();
  const SocketAddress own_at{Address::ipv4({198, 51, 100, 9}), 5150};
  const DialInfo own = DialInfoUDP{own_at};
  const auto punch = [&](const Peer& from, const DialInfo& to) {
    const auto info = make_peer_info(RoutingDomain::PublicInternet, from.id(), {}, {{DialInfoClass::Direct, to}});
    auto m = direct(RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoHolePunch{receipt, info, to}}}});
    m.header.sender_id = from.id();
    m.header.sender_noderef = node.routing->add_node(from.id());
    return text(run(handle_signal_statement, std::move(m)));
  };
  const std::string over = "ServiceUnavailable(signal target is over its budget)";
  const SocketAddress relay_at{v6(7), 5150};
  const DialInfo relay = DialInfoUDP{relay_at};
  // Another sender spends the addresses' shared budgets.
  const Peer hostile{node.registry->lookup<Crypto>()};
  for (const DialInfo& to : {own, relay}) {
    for (std::uint32_t k = 0; k < kSignalTargetsBurstPerAddress; ++k) EXPECT_EQ(punch(hostile, to), "Value") << k;
    EXPECT_EQ(punch(hostile, to), over);
  }
  const std::size_t punched = node.recorder()->punched().size();

  struct Case {
    const char* what;
    bool reliable;
    PeerAddress last;
    DialInfo target;
    bool served;
  };
  const std::vector<Case> cases = {
      {"an entry that has not answered steadily", false, PeerAddress{own_at, ProtocolType::UDP}, own, false},
      {"a last flow at another address", true,
       PeerAddress{SocketAddress{Address::ipv4({198, 51, 100, 10}), 5150}, ProtocolType::UDP}, own, false},
      // What came over this node's relay is recorded as the asker's flow: the relay is not the asker.
      {"the relay's flow", true, PeerAddress{relay_at, ProtocolType::UDP}, relay, false},
      {"its own address", true, PeerAddress{own_at, ProtocolType::UDP}, own, true},
  };
  for (const auto& c : cases) {
    const Peer asking{node.registry->lookup<Crypto>()};
    auto entry = node.routing->add_node(asking.id());
    entry->set_reliable(c.reliable);
    entry->set_last_flow(Flow{c.last, SocketAddress{v6(1), 5150}}, 1);
    if (!c.served) {
      EXPECT_EQ(punch(asking, c.target), over) << c.what;
      continue;
    }
    for (std::uint32_t k = 0; k < kOwnAddressTargetsBurst; ++k)
      EXPECT_EQ(punch(asking, c.target), "Value") << c.what << " " << k;
    EXPECT_EQ(punch(asking, c.target), over) << c.what;
  }
  EXPECT_EQ(node.recorder()->punched().size(), punched + kOwnAddressTargetsBurst);
}

// The connect-back goes where the routing table's peer info for the asker says, which stays when
// it is newer than the one the signal carries: that is what is charged, and what decides whether
// the connect-back may use WebSocket, not the carried one.
TEST_F(NetworkStatements, AConnectBackIsChargedForTheAddressesItGoesTo) {
  services.published[RoutingDomain::PublicInternet] =
      make_peer_info(RoutingDomain::PublicInternet, node.node_id(), {CAP_SIGNAL});
  const Bytes receipt = receipt_bytes();
  const SocketAddress held_at{Address::ipv4({198, 51, 100, 9}), 5150};
  const DialInfo held_ws = DialInfoWS{held_at, "zzz0.test/ws"};
  node.routing->held_peer_info_is_newer = true;
  node.routing->add_node(asker.id())->set_dial_info(RoutingDomain::PublicInternet, {DialInfoUDP{held_at}, held_ws});
  const SocketAddress carried_at{Address::ipv4({203, 0, 113, 5}), 5150};
  const auto carried = make_peer_info(RoutingDomain::PublicInternet, asker.id(), {},
                                      {{DialInfoClass::Direct, DialInfoUDP{carried_at}}});
  const auto reverse = RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoReverseConnect{receipt, carried}}}};
  for (std::uint32_t k = 0; k < kSignalTargetsBurstPerAddress; ++k) {
    ASSERT_EQ(text(run(handle_signal_statement, direct(reverse))), "Value") << k;
    EXPECT_FALSE(node.rpc->return_receipts.back().node.protocol_type_set.contains(ProtocolType::WS)) << k;
  }
  // The held address's budget is spent: a punch there from another asker is refused.
  const Peer other{node.registry->lookup<Crypto>()};
  const DialInfo at_held = DialInfoUDP{held_at};
  const auto named = make_peer_info(RoutingDomain::PublicInternet, other.id(), {}, {{DialInfoClass::Direct, at_held}});
  auto m = direct(RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoHolePunch{receipt, named, at_held}}}});
  m.header.sender_id = other.id();
  EXPECT_EQ(text(run(handle_signal_statement, std::move(m))), "ServiceUnavailable(signal target is over its budget)");
  EXPECT_TRUE(node.recorder()->punched().empty());
}

// A connect-back's peer info is its sender's own: listing sixty-four honest nodes' addresses, a
// fresh id's ReverseConnect spends only the one dial info the connect-back goes to, and the receipt
// goes to exactly that one. Every other listed address keeps its whole budget for its own node's
// first punches.
TEST_F(NetworkStatements, AConnectBackListingManyAddressesSpendsOnlyTheOneItGoesTo) {
  services.published[RoutingDomain::PublicInternet] =
      make_peer_info(RoutingDomain::PublicInternet, node.node_id(), {CAP_SIGNAL});
  const Bytes receipt = receipt_bytes();
  // Sixty-four honest addresses, each of a /24 of its own (their prefixes' budgets play no part).
  std::vector<DialInfoDetail> honest;
  for (std::uint8_t k = 0; k < 64; ++k) {
    honest.push_back({DialInfoClass::Direct, udp_at(Address::ipv4({198, 18, k, 9}))});
  }
  const Flow relay_flow = testing::nm_flow(ProtocolType::UDP, v6(7));
  std::optional<DialInfo> went_to;
  constexpr int kHostileSignals = 16;
  int served = 0;
  for (int s = 0; s < kHostileSignals; ++s) {
    const Peer fresh{node.registry->lookup<Crypto>()};
    const auto listing = make_peer_info(RoutingDomain::PublicInternet, fresh.id(), {}, honest);
    auto m = direct(RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoReverseConnect{receipt, listing}}}});
    m.header.sender_id = fresh.id();
    m.header.sender_noderef = nullptr;
    m.header.flow = relay_flow;
    // A datagram forged from another address under the same id recorded a live flow there first.
    node.routing->add_node(fresh.id())->set_last_flow(testing::nm_flow(ProtocolType::UDP, Address::ipv4({203, 0, 113, 77})), 2);
    const std::string outcome = text(run(handle_signal_statement, std::move(m)));
    if (outcome != "Value") continue;
    ++served;
    const auto& call = node.rpc->return_receipts.back();
    ASSERT_TRUE(call.to.has_value());
    if (!went_to) went_to = *call.to;
    EXPECT_EQ(*call.to, *went_to) << "the connect-back went to another of the listed addresses";
    EXPECT_NE(std::find_if(honest.begin(), honest.end(), [&](const DialInfoDetail& d) { return d.dial_info == *call.to; }),
              honest.end())
        << "the receipt went to an address the peer info does not list (a recorded flow?)";
    EXPECT_EQ(call.node.protocol_type_set, ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(ProtocolType::UDP)));
  }
  EXPECT_EQ(served, static_cast<int>(kSignalTargetsBurstPerAddress)) << "the chosen address's budget bounds the connect-backs";
  ASSERT_TRUE(went_to.has_value());
  // Each other listed address still has its whole budget: its own node's punches there are served.
  std::size_t honest_served = 0;
  for (const auto& d : honest) {
    if (d.dial_info == *went_to) continue;
    const Peer owner{node.registry->lookup<Crypto>()};
    const auto own = make_peer_info(RoutingDomain::PublicInternet, owner.id(), {}, {d});
    auto m = direct(RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoHolePunch{receipt, own, d.dial_info}}}});
    m.header.sender_id = owner.id();
    m.header.sender_noderef = nullptr;
    honest_served += text(run(handle_signal_statement, std::move(m))) == "Value";
  }
  EXPECT_EQ(honest_served, honest.size() - 1) << "honest first punches refused";
}

// Over a stream the connect-back takes a stream dial info; a WebSocket one only in this node's own
// form; none usable refuses the signal before its peer info is taken in.
TEST_F(NetworkStatements, TheConnectBackDialInfoFollowsTheSignalsTransport) {
  services.published[RoutingDomain::PublicInternet] =
      make_peer_info(RoutingDomain::PublicInternet, node.node_id(), {CAP_SIGNAL});
  const Bytes receipt = receipt_bytes();
  const SocketAddress at{Address::ipv4({198, 51, 100, 40}), 5150};
  const DialInfo udp = DialInfoUDP{at};
  const DialInfo tcp = DialInfoTCP{at};
  const DialInfo foreign_ws = DialInfoWS{at, "zzz0.test/ws"};
  struct Case {
    const char* what;
    std::vector<DialInfo> listed;
    ProtocolType over;
    std::optional<DialInfo> to;  // none: refused
  };
  const std::vector<Case> cases = {
      {"datagram signal, UDP listed", {tcp, udp}, ProtocolType::UDP, udp},
      {"datagram signal, only TCP", {tcp}, ProtocolType::UDP, tcp},
      {"stream signal", {udp, tcp}, ProtocolType::TCP, tcp},
      {"stream signal, only UDP", {udp}, ProtocolType::TCP, std::nullopt},
      {"a WebSocket in another form only", {foreign_ws}, ProtocolType::UDP, std::nullopt},
  };
  for (const auto& c : cases) {
    const Peer asking{node.registry->lookup<Crypto>()};
    std::vector<DialInfoDetail> details;
    for (const auto& d : c.listed) details.push_back({DialInfoClass::Direct, d});
    const auto info = make_peer_info(RoutingDomain::PublicInternet, asking.id(), {}, details);
    auto m = direct(RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoReverseConnect{receipt, info}}}},
                    RoutingDomain::PublicInternet, c.over);
    m.header.sender_id = asking.id();
    m.header.sender_noderef = nullptr;
    const std::size_t before = node.rpc->return_receipts.size();
    const std::string outcome = text(run(handle_signal_statement, std::move(m)));
    if (!c.to) {
      EXPECT_EQ(outcome.rfind("NoConnection(Other) No reverse connect capable dialinfo found for node: ", 0), 0u)
          << c.what << ": " << outcome;
      EXPECT_EQ(node.routing->node(asking.id()), nullptr) << c.what;
      EXPECT_EQ(node.rpc->return_receipts.size(), before) << c.what;
      continue;
    }
    ASSERT_EQ(outcome, "Value") << c.what;
    ASSERT_EQ(node.rpc->return_receipts.size(), before + 1) << c.what;
    EXPECT_EQ(node.rpc->return_receipts.back().to, c.to) << c.what;
  }
}

// A receipt or a connect-back that would open a stream connection asks the side that admitted the
// statement first, with the dial info it chose; refused, it sends nothing. A datagram one never asks.
TEST_F(NetworkStatements, StreamConnectsOfStatementsAskTheirGateFirst) {
  services.published[RoutingDomain::PublicInternet] =
      make_peer_info(RoutingDomain::PublicInternet, node.node_id(), {CAP_SIGNAL});
  const SocketAddress at{Address::ipv4({198, 51, 100, 50}), 5150};
  const DialInfo udp = DialInfoUDP{at};
  const DialInfo tcp = DialInfoTCP{at};
  struct Case {
    const char* what;
    bool signal;  // else an out-of-band receipt to the asker's own address
    DialInfo to;
    ProtocolType over;
    bool gate_allows;
    bool asked;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"connect-back over a stream, refused", true, tcp, ProtocolType::TCP, false, true,
       "ServiceUnavailable(too many connect-backs in progress)"},
      {"connect-back over a stream, allowed", true, tcp, ProtocolType::TCP, true, true, "Value"},
      {"connect-back to a datagram address", true, udp, ProtocolType::UDP, false, false, "Value"},
      {"stream receipt, refused", false, tcp, ProtocolType::TCP, false, true,
       "ServiceUnavailable(too many validation connects in progress)"},
      {"stream receipt, allowed", false, tcp, ProtocolType::TCP, true, true, "Value"},
      {"datagram receipt", false, udp, ProtocolType::UDP, false, false, "Value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DialInfo> asked;
    NamedConnectGate gate = [&asked, allows = c.gate_allows](const DialInfo& d) {
      asked.push_back(d);
      return allows;
    };
    const std::size_t receipts_before = node.rpc->return_receipts.size();
    const std::size_t sent_before = node.recorder()->sent().size();
    std::string outcome;
    if (c.signal) {
      const Peer asking{node.registry->lookup<Crypto>()};
      NetworkSignal signal;
      signal.kind = NetworkSignal::Kind::ReverseConnect;
      signal.receipt = receipt_bytes();
      signal.peer_info = make_peer_info(RoutingDomain::PublicInternet, asking.id(), {}, {{DialInfoClass::Direct, c.to}});
      signal.before_connect = gate;
      auto r = runtime.block_on(node.manager->handle_signal(std::move(signal), testing::nm_flow(c.over, v6(7))));
      outcome = r ? r->to_string() : "error: " + r.error();
    } else {
      arrived(asker.id(), testing::nm_flow(c.over, at.address, 40000));
      auto r = runtime.block_on(node.manager->send_out_of_band_receipt(
          c.to, receipt_bytes(), OutOfBandReceiptAsker{asker.id(), testing::nm_flow(c.over, at.address, 40000), false, gate}));
      outcome = r ? r->to_string() : "error: " + r.error();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(asked, c.asked ? std::vector<DialInfo>{c.to} : std::vector<DialInfo>{});
    const bool went = outcome == "Value";
    EXPECT_EQ(node.rpc->return_receipts.size(), receipts_before + (c.signal && went ? 1 : 0));
    EXPECT_EQ(node.recorder()->sent().size(), sent_before + (!c.signal && went ? 1 : 0));
  }

  // Refused at the gate, a connect-back spends nothing of its target's budget: after many of them
  // the address still takes its few.
  const DialInfo fresh_target = DialInfoTCP{SocketAddress{Address::ipv4({198, 51, 100, 51}), 5150}};
  auto connect_back = [&](bool allows) {
    const Peer asking{node.registry->lookup<Crypto>()};
    NetworkSignal signal;
    signal.kind = NetworkSignal::Kind::ReverseConnect;
    signal.receipt = receipt_bytes();
    signal.peer_info = make_peer_info(RoutingDomain::PublicInternet, asking.id(), {}, {{DialInfoClass::Direct, fresh_target}});
    signal.before_connect = [allows](const DialInfo&) { return allows; };
    auto r = runtime.block_on(node.manager->handle_signal(std::move(signal), testing::nm_flow(ProtocolType::TCP, v6(7))));
    return r ? r->to_string() : "error: " + r.error();
  };
  for (std::uint32_t k = 0; k < 2 * kSignalTargetsBurstPerAddress; ++k) {
    EXPECT_EQ(connect_back(false), "ServiceUnavailable(too many connect-backs in progress)") << k;
  }
  for (std::uint32_t k = 0; k < kSignalTargetsBurstPerAddress; ++k) EXPECT_EQ(connect_back(true), "Value") << k;
  EXPECT_EQ(connect_back(true), "ServiceUnavailable(signal target is over its budget)");
}

}  // namespace
}  // namespace brisel
