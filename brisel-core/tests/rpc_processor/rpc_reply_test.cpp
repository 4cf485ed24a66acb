// How long a question waits for its answer, and the route its answer must come back over.
#include <gtest/gtest.h>

#include "brisel-core/src/rpc_processor/rpc_reply.hpp"
#include "brisel-core/testing/rpc_test_node.hpp"

namespace brisel {
namespace {

// An absent hop count and counts up to two keep the base time-out of 5'000'000 microseconds.
// Beyond that each hop adds 1'000'000: 4 hops give 5'000'000 + (4 - 2) * 1'000'000 = 7'000'000.
TEST(RpcReplyTimeout, OneSecondPerHopBeyondTwo) {
  struct Case {
    std::optional<std::uint64_t> hops;
    TimestampDuration expected;
  };
  for (const Case& c : {Case{std::nullopt, 5'000'000}, Case{0, 5'000'000}, Case{1, 5'000'000}, Case{2, 5'000'000},
                        Case{3, 6'000'000}, Case{4, 7'000'000}}) {
    // The 99 only marks an absent hop count in the failure text; the function itself is given the
    // empty optional.
    EXPECT_EQ(reply_timeout(5'000'000, c.hops), c.expected) << (c.hops ? *c.hops : 99);
  }
  // Both overflows end at the largest value instead of wrapping: first the seconds for a huge hop
  // count, then a base 10 below the maximum to which one extra hop adds 1'000'000. A wrapped sum
  // would be a very short time-out.
  EXPECT_EQ(reply_timeout(5'000'000, ~std::uint64_t{0}), ~std::uint64_t{0});
  EXPECT_EQ(reply_timeout(~std::uint64_t{0} - 10, 3), ~std::uint64_t{0});
}

TEST(RpcReplyRoute, TheSixReplyTargetCases) {
  const PublicKey route{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 7))};
  const PublicKey other{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 8))};
  const RPCMessageHeaderDetailDirect direct{testing::rpc_test_envelope(2, 1), testing::rpc_test_node_ref(2), Flow{},
                                            RoutingDomain::PublicInternet};
  struct Case {
    std::string name;
    RPCMessageHeaderDetail detail;
    std::optional<PublicKey> own_key;
    std::optional<std::string> error;
  };
  // A safety-routed answer passes when the expected route is the node's own key, and a
  // private-routed one when the key it names is the expected route, whatever the own key is.
  const std::vector<Case> cases = {
      {"direct", direct, route, "should have received reply over private route or stub"},
      {"stub route: own key is the route", RPCMessageHeaderDetailSafetyRouted{direct, other, Sequencing::PreferOrdered, 1},
       route, std::nullopt},
      {"safety-routed to another key", RPCMessageHeaderDetailSafetyRouted{direct, other, Sequencing::PreferOrdered, 1},
       other, "should have received reply from safety route to a stub"},
      {"safety-routed, no own key of the kind", RPCMessageHeaderDetailSafetyRouted{direct, other, Sequencing::PreferOrdered, 1},
       std::nullopt, "should have received reply from safety route to a stub"},
      {"the expected private route", RPCMessageHeaderDetailPrivateRouted{direct, other, route, SafetySpec{}, 1}, other,
       std::nullopt},
      {"another private route", RPCMessageHeaderDetailPrivateRouted{direct, other, other, SafetySpec{}, 1}, other,
       "received reply over the wrong private route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_reply_route(c.detail, route, c.own_key);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      // The whole error is compared, so a refusal of another kind than protocol fails too.
      EXPECT_EQ(r.error(), RPCError::protocol(*c.error));
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

}  // namespace
}  // namespace brisel
