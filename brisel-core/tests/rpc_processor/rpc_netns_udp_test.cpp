// Two whole nodes, each in a network namespace the test makes, exchange status questions over UDP
// alone: the question leaves and the answer comes back on a UDP flow to the other node's address
// in each routing domain, and the status call sets the per-domain flag on both nodes' entries.
#include <gtest/gtest.h>

#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/rpc_processor/rpc_operations.hpp"
#include "brisel-core/testing/netns_node_pair.hpp"

namespace brisel {
namespace {

using testing::NetnsHarness;
using testing::WiredNode;
using testing::WiredNodeConfig;
using testing::netns_node_config;


// The reference, limited to UDP.
FilteredNodeRef udp_only(FilteredNodeRef ref) {
  ref.filter.dial_info_filter.protocol_type_set = ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(ProtocolType::UDP));
  return ref;
}

bool domain_flag(const FilteredNodeRef& ref, RoutingDomain domain) {
  return ref.node_ref.operate([&](const BucketEntryLiveState& st) { return st.domain(domain).node_status.has_value(); });
}

class RpcNetnsUdp : public testing::NetnsNodePair {
 protected:
  void SetUp() override {
    // The processor's own StatusQ handler, which sets the flag on the asking node.
    make_nodes("rpc-udp-ns", [](WiredNodeConfig& c) { c.customize = [](NodeComponentOptions& o) { o.rpc_handlers = nullptr; }; });
    if (IsSkipped() || HasFatalFailure()) return;
    for (auto& n : nodes) {
      auto started = n->start();
      ASSERT_TRUE(started.has_value()) << started.error();
      ASSERT_TRUE(n->attach()) << "the node's network did not start";
    }
  }
};

TEST_F(RpcNetnsUdp, StatusRoundTripsOverUdpInBothDomainsAndFlagTheDomain) {
  WiredNode& a = *nodes[0];
  WiredNode& b = *nodes[1];
  struct Case {
    RoutingDomain domain;
    Address b_address;
  };
  const Case cases[] = {{RoutingDomain::PublicInternet, harness->ipv6(1)}, {RoutingDomain::LocalNetwork, harness->ipv4(1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(routing_domain_name(c.domain)));
    const RoutingDomain other =
        c.domain == RoutingDomain::PublicInternet ? RoutingDomain::LocalNetwork : RoutingDomain::PublicInternet;
    auto a_knows_b = a.know(b.signed_peer_info(c.domain));
    ASSERT_TRUE(a_knows_b.has_value()) << a_knows_b.error();
    auto b_knows_a = b.know(a.signed_peer_info(c.domain));
    ASSERT_TRUE(b_knows_a.has_value()) << b_knows_a.error();
    const FilteredNodeRef to_b = udp_only(*a_knows_b);
    const bool other_flag_before = domain_flag(*a_knows_b, other);

    // A plain question: the answer arrives over UDP from b's address in the domain.
    auto answer = a.ask_status(to_b);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_TRUE(answer->is_value()) << answer->to_string();
    const auto& direct = std::get<RPCMessageHeaderDetailDirect>((*answer)->value.header.detail);
    EXPECT_EQ(direct.routing_domain, c.domain);
    EXPECT_EQ(direct.flow.remote.protocol_type, ProtocolType::UDP);
    EXPECT_EQ(direct.flow.remote.socket_address.address, c.b_address);
    EXPECT_EQ(direct.envelope.sender_id(), b.node_id());

    // The status call: sent and answered over UDP, the flag set for this domain on both ends.
    auto rpc = a.registry->lookup<RPCProcessor>();
    ASSERT_TRUE(rpc);
    auto status = a.run(rpc->rpc_call_status(Destination::direct(table_rpc_node_ref(to_b), Sequencing::PreferUnordered)));
    ASSERT_TRUE(status.has_value()) << status.error();
    const auto* answered = std::get_if<StatusAnswered>(&*status);
    ASSERT_NE(answered, nullptr) << "status index " << status->index();
    EXPECT_EQ(answered->unique_flow.flow.remote.protocol_type, ProtocolType::UDP);
    EXPECT_EQ(answered->unique_flow.flow.remote.socket_address.address, c.b_address);
    EXPECT_TRUE(domain_flag(*a_knows_b, c.domain));
    EXPECT_EQ(domain_flag(*a_knows_b, other), other_flag_before);
    EXPECT_TRUE(domain_flag(*b_knows_a, c.domain));
  }
}

}  // namespace
}  // namespace brisel
