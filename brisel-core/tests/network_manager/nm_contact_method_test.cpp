// The contact-method choice: refusals before any computation, the cache of candidate lists, and
// the choice among candidates by their last failure.
#include <gtest/gtest.h>

#include <map>

#include "brisel-core/tests/network_manager/nm_test_support.hpp"

namespace brisel {
namespace {

using testing::NmNode;
using testing::NmNodeConfig;

PeerInfoPtr peer_info(RoutingDomain domain, Timestamp ts, const NodeId& id) {
  auto p = std::make_shared<PeerInfo>();
  p->routing_domain = domain;
  p->node_ids.items.push_back(id);
  p->node_info.timestamp = ts;
  p->node_info.outbound_protocols = ProtocolTypeSet::all();
  p->node_info.address_types = AddressTypeSet::all();
  return p;
}

DialInfo udp(std::uint8_t last) { return DialInfoUDP{SocketAddress{nmtest::v6(last), 5150}}; }

// Scripted routing-table and routing-domain answers; counts the computations.
class ScriptedEnvironment final : public ContactMethodEnvironment {
 public:
  std::optional<RoutingDomain> domain = RoutingDomain::PublicInternet;
  PeerInfoPtr own;
  PeerInfoPtr published;
  PeerInfoPtr target;
  Result<std::vector<ContactMethod>, std::string> candidates = std::vector<ContactMethod>{};
  mutable int computations = 0;
  mutable ProtocolTypeSet last_protocols;
  mutable bool last_published_is_current = false;
  std::map<std::string, Timestamp> failures;

  std::optional<RoutingDomain> best_routing_domain(const NetFilteredNodeRef& t) const override {
    if (!domain || !t.routing_domain_set.contains(*domain)) return std::nullopt;
    return domain;
  }
  PeerInfoPtr own_peer_info(RoutingDomain) const override { return own; }
  PeerInfoPtr own_published_peer_info(RoutingDomain) const override { return published; }
  PeerInfoPtr target_peer_info(const NetFilteredNodeRef&, RoutingDomain) const override { return target; }
  Result<std::vector<ContactMethod>, std::string> compute_contact_methods(RoutingDomain, const PeerInfoPtr&,
                                                                          const PeerInfoPtr&, ProtocolTypeSet protocols,
                                                                          AddressTypeSet, Sequencing,
                                                                          bool published_is_current) const override {
    ++computations;
    last_protocols = protocols;
    last_published_is_current = published_is_current;
    return candidates;
  }
  Timestamp contact_method_failure(const NetFilteredNodeRef&, const ContactMethod& m) const override {
    auto it = failures.find(contact_method_to_string(m));
    return it == failures.end() ? 0 : it->second;
  }
  void set_contact_method_outcome(const NetFilteredNodeRef&, const ContactMethod& m, bool succeeded,
                                  Timestamp now) override {
    if (succeeded) {
      failures.erase(contact_method_to_string(m));
    } else {
      failures[contact_method_to_string(m)] = now;
    }
  }
};

class ContactMethodChoice : public ::testing::Test {
 protected:
  ContactMethodChoice() {
    NmNodeConfig config;
    config.options.contact_methods = env;
    node.emplace(std::move(config));
    nmtest::Peer other(node->registry->lookup<Crypto>());
    target_id = other.id();
    target.node = node->routing->add_node(target_id);
    env->own = peer_info(RoutingDomain::PublicInternet, 100, node->node_id());
    env->published = env->own;
    env->target = peer_info(RoutingDomain::PublicInternet, 200, target_id);
  }

  NodeContactMethodResult choose() {
    auto r = node->manager->get_contact_method(target);
    EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error());
    return r ? *r : NodeContactMethodResult{};
  }

  std::shared_ptr<ScriptedEnvironment> env = std::make_shared<ScriptedEnvironment>();
  std::optional<NmNode> node;
  NodeId target_id;
  NetFilteredNodeRef target;
};

TEST_F(ContactMethodChoice, RefusalsComeBeforeAnyComputation) {
  // No peer info of the target in its domain.
  env->target = nullptr;
  EXPECT_EQ(choose().kind, NodeContactMethodResultKind::NoPeerInfo);
  // The filter leaves out the only domain the target is known in.
  env->target = peer_info(RoutingDomain::PublicInternet, 200, target_id);
  target.routing_domain_set = RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::LocalNetwork));
  EXPECT_EQ(choose().kind, NodeContactMethodResultKind::NoRoutingDomain);
  // A punished node id wins over everything, the domain included.
  node->manager->address_filter()->punish_node_id(target_id, PunishmentCause::Manual);
  EXPECT_EQ(choose().kind, NodeContactMethodResultKind::Punished);
  EXPECT_EQ(env->computations, 0);
}

TEST_F(ContactMethodChoice, EmptyListIsNoContactMethodAndNotCached) {
  EXPECT_EQ(choose().kind, NodeContactMethodResultKind::NoContactMethod);
  EXPECT_EQ(choose().kind, NodeContactMethodResultKind::NoContactMethod);
  EXPECT_EQ(env->computations, 2);
  EXPECT_EQ(node->manager->contact_method_cache().size(), 0u);
  EXPECT_EQ(node->manager->contact_method_cache().cache_stats(), (HitMissStats{0, 2}));
}

TEST_F(ContactMethodChoice, CacheHitsUntilEitherNodeInfoChanges) {
  env->candidates = std::vector<ContactMethod>{ContactMethodDirect{udp(9)}};
  const auto first = choose();
  ASSERT_EQ(first.kind, NodeContactMethodResultKind::Resolved);
  EXPECT_EQ(choose(), first);
  EXPECT_EQ(env->computations, 1);
  EXPECT_EQ(node->manager->contact_method_cache().cache_stats(), (HitMissStats{1, 1}));
  EXPECT_TRUE(env->last_published_is_current);

  // This node signs its node info again, unchanged but for the timestamp (its relay re-signed),
  // and the published one stays: a miss, and the published one still counts as current.
  env->own = peer_info(RoutingDomain::PublicInternet, 101, node->node_id());
  (void)choose();
  EXPECT_EQ(env->computations, 2);
  EXPECT_TRUE(env->last_published_is_current);
  // A new node info that says something else and is not yet published: a miss, computed without
  // the published flag.
  auto changed = std::make_shared<PeerInfo>(*peer_info(RoutingDomain::PublicInternet, 102, node->node_id()));
  changed->node_info.dial_info_detail_list.push_back(DialInfoDetail{DialInfoClass::PortRestrictedNAT, udp(3)});
  env->own = changed;
  (void)choose();
  EXPECT_EQ(env->computations, 3);
  EXPECT_FALSE(env->last_published_is_current);
  // The target's node info changes: a miss again.
  env->target = peer_info(RoutingDomain::PublicInternet, 201, target_id);
  (void)choose();
  EXPECT_EQ(env->computations, 4);
  // The target reference's sequencing is part of the key.
  target.sequencing = Sequencing::EnsureOrdered;
  (void)choose();
  EXPECT_EQ(env->computations, 5);
}

TEST_F(ContactMethodChoice, TargetFilterIsIntersectedWithOwnOutboundProtocols) {
  auto own = std::make_shared<PeerInfo>(*env->own);
  own->node_info.outbound_protocols = ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(ProtocolType::TCP));
  env->own = own;
  env->published = own;
  target.protocol_type_set =
      ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(ProtocolType::UDP) | ProtocolTypeSet::bit(ProtocolType::TCP));
  env->candidates = std::vector<ContactMethod>{ContactMethodExisting{}};
  (void)choose();
  EXPECT_EQ(env->last_protocols, ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(ProtocolType::TCP)));
}

TEST_F(ContactMethodChoice, FailedMethodsGoLastOldestFailureFirst) {
  const ContactMethod direct = ContactMethodDirect{udp(9)};
  const ContactMethod reverse = ContactMethodSignalReverse{udp(7)};
  const ContactMethod inbound = ContactMethodInboundRelay{udp(8)};
  env->candidates = std::vector<ContactMethod>{direct, reverse, inbound};
  EXPECT_EQ(choose(), NodeContactMethodResult::resolved(direct));

  // Direct failed: the next candidate that never failed is taken, though the list is cached.
  // The failure is stamped with the wall clock.
  const Timestamp before = get_raw_timestamp();
  node->manager->record_contact_method_result(target, NodeContactMethodResult::resolved(direct), false);
  const Timestamp after = get_raw_timestamp();
  ASSERT_TRUE(env->failures.contains(contact_method_to_string(direct)));
  EXPECT_GE(env->failures[contact_method_to_string(direct)], before);
  EXPECT_LE(env->failures[contact_method_to_string(direct)], after);
  EXPECT_EQ(choose(), NodeContactMethodResult::resolved(reverse));
  // Every one failed: the one that failed longest ago comes first.
  env->failures[contact_method_to_string(reverse)] = 50;
  env->failures[contact_method_to_string(inbound)] = 60;
  env->failures[contact_method_to_string(direct)] = 70;
  EXPECT_EQ(choose(), NodeContactMethodResult::resolved(reverse));
  // A reported success clears the method's failure.
  node->manager->record_contact_method_result(target, NodeContactMethodResult::resolved(direct), true);
  EXPECT_EQ(choose(), NodeContactMethodResult::resolved(direct));
  EXPECT_EQ(env->computations, 1);

  const auto cache = node->manager->contact_method_cache();
  EXPECT_EQ(cache.kind_stats(ContactMethodKind::Direct), (HitMissStats{1, 1}));
  node->manager->record_contact_method_result(target, NodeContactMethodResult::refused(NodeContactMethodResultKind::Punished),
                                              false);
  EXPECT_EQ(node->manager->contact_method_cache().kind_stats(ContactMethodKind::Punished), (HitMissStats{0, 1}));
}

TEST_F(ContactMethodChoice, ComputationErrorsPassThrough) {
  env->candidates = Err(std::string("ZZZ0 domain refused"));
  auto r = node->manager->get_contact_method(target);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "ZZZ0 domain refused");
}

TEST(ContactMethodForms, PrintableForms) {
  const DialInfo a = DialInfoUDP{SocketAddress{Address::ipv4({1, 2, 3, 4}), 5150}};
  const DialInfo b = DialInfoTCP{SocketAddress{Address::ipv4({5, 6, 7, 8}), 5150}};
  EXPECT_EQ(contact_method_to_string(ContactMethodExisting{}), "Existing");
  EXPECT_EQ(contact_method_to_string(ContactMethodDirect{a}), "Direct(udp|1.2.3.4:5150)");
  EXPECT_EQ(contact_method_to_string(ContactMethodSignalHolePunch{a, b, a}),
            "SignalHolePunch(relay=udp|1.2.3.4:5150, hole_punch=tcp|5.6.7.8:5150, reverse_hole_punch=udp|1.2.3.4:5150)");
  EXPECT_EQ(node_contact_method_result_debug(NodeContactMethodResult::resolved(ContactMethodOutboundRelay{b})),
            "Resolved(OutboundRelay { relay_di: tcp|5.6.7.8:5150 })");
  EXPECT_EQ(node_contact_method_result_debug(NodeContactMethodResult::refused(NodeContactMethodResultKind::NoPeerInfo)),
            "NoPeerInfo");
  EXPECT_EQ(contact_method_kind_of(NodeContactMethodResult::resolved(ContactMethodSignalReverse{a})),
            ContactMethodKind::SignalReverse);
}

NodeContactMethodCacheKey cache_key(std::uint8_t peer, Timestamp target_ts) {
  NodeContactMethodCacheKey k;
  k.node_ids = {NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, peer))}};
  k.own_node_info_ts = 100;
  k.target_node_info_ts = target_ts;
  k.target_routing_domain_set = RoutingDomainSet::bit(RoutingDomain::PublicInternet);
  return k;
}

TEST(ContactMethodCacheBound, LeastRecentlyUsedKeyIsEvicted) {
  NodeContactMethodCache cache(2);
  cache.insert(cache_key(1, 1), {ContactMethodExisting{}});
  cache.insert(cache_key(2, 1), {ContactMethodExisting{}});
  ASSERT_TRUE(cache.lookup(cache_key(1, 1)));  // 1 becomes the most recent
  cache.insert(cache_key(3, 1), {ContactMethodExisting{}});
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.lookup(cache_key(2, 1)));
  EXPECT_TRUE(cache.lookup(cache_key(1, 1)));
  EXPECT_TRUE(cache.lookup(cache_key(3, 1)));
}

// A target's entries under node infos older than the one just computed are never asked for again:
// they leave at once, and only they (the same target under another filter or sequencing, and the
// other targets, stay), so a long-lived node holds about one entry per peer and filter.
TEST(ContactMethodCacheBound, NewerNodeInfoReplacesOnlyThatTargetsOlderEntries) {
  NodeContactMethodCache cache;
  const ContactMethod direct = ContactMethodDirect{DialInfoUDP{SocketAddress{Address::ipv4({10, 0, 0, 9}), 5150}}};
  auto ordered = cache_key(1, 200);
  ordered.target_node_ref_sequencing = Sequencing::EnsureOrdered;
  auto udp_only = cache_key(1, 200);
  udp_only.target_protocol_type_set = ProtocolTypeSet::bit(ProtocolType::UDP);
  cache.insert(cache_key(1, 200), {ContactMethodExisting{}});
  cache.insert(ordered, {ContactMethodExisting{}});
  cache.insert(udp_only, {ContactMethodExisting{}});
  cache.insert(cache_key(2, 200), {ContactMethodExisting{}});
  cache.insert(cache_key(0, 200), {ContactMethodExisting{}});
  ASSERT_EQ(cache.size(), 5u);

  // The target signs a new node info.
  cache.insert(cache_key(1, 201), {direct});
  EXPECT_EQ(cache.size(), 5u);
  EXPECT_FALSE(cache.lookup(cache_key(1, 200)));
  EXPECT_EQ(cache.lookup(cache_key(1, 201)), std::vector<ContactMethod>{direct});
  EXPECT_TRUE(cache.lookup(ordered));
  EXPECT_TRUE(cache.lookup(udp_only));
  EXPECT_TRUE(cache.lookup(cache_key(2, 200)));
  EXPECT_TRUE(cache.lookup(cache_key(0, 200)));

  // This node signs a new node info: the target's entry under the old one goes the same way, and
  // the eviction order stays sound (the least recently used of what is left goes first).
  auto own_newer = cache_key(2, 200);
  own_newer.own_node_info_ts = 101;
  cache.insert(own_newer, {direct});
  EXPECT_EQ(cache.size(), 5u);
  EXPECT_FALSE(cache.lookup(cache_key(2, 200)));
  NodeContactMethodCache small(2);
  small.insert(cache_key(1, 1), {ContactMethodExisting{}});
  small.insert(cache_key(2, 1), {ContactMethodExisting{}});
  small.insert(cache_key(1, 2), {ContactMethodExisting{}});
  small.insert(cache_key(3, 1), {ContactMethodExisting{}});
  EXPECT_EQ(small.size(), 2u);
  EXPECT_FALSE(small.lookup(cache_key(2, 1)));
  EXPECT_TRUE(small.lookup(cache_key(1, 2)));
  EXPECT_TRUE(small.lookup(cache_key(3, 1)));
}

}  // namespace
}  // namespace brisel
