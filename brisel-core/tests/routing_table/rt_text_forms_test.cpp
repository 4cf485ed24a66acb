// Plain, alternate and debug text forms of the routing vocabulary that log lines print.
#include <gtest/gtest.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store_content.hpp"
#include "brisel-core/src/routing_table/types/routing_text.hpp"
#include "brisel-core/tests/routing_table/rt_fixture.hpp"

namespace brisel::rt_test {
namespace {

// Checks the exact text that routing values take in log lines, so a changed spelling, separator or
// abbreviation fails here. The display functions take a flag, off by default, that selects the
// alternate form, while debug_form gives the debug text. Enumerations are rendered in all three
// forms and matched by name against a table of literals. The composite forms are checked against
// literals or against strings put together from the text functions of their parts, so those tests
// fix the wrapping and not the parts. Key pairs are checked for what must not appear as well.
TEST(RtTextForms, EnumerationsInEachForm) {
  struct Case {
    std::string plain, alternate, debug;
  };
  // EnsureOrdered and Unordered ask for debug text with the flag set, the others without it; the
  // expected text is the plain enumerator name both ways.
  const std::vector<std::pair<std::string, Case>> cases = {
      {"LocalNetwork", {std::string(routing_domain_display(RoutingDomain::LocalNetwork)),
                        std::string(routing_domain_display(RoutingDomain::LocalNetwork, true)),
                        debug_form(RoutingDomain::LocalNetwork)}},
      {"PublicInternet", {std::string(routing_domain_display(RoutingDomain::PublicInternet)),
                          std::string(routing_domain_display(RoutingDomain::PublicInternet, true)),
                          debug_form(RoutingDomain::PublicInternet)}},
      {"IPV6", {std::string(address_type_display(AddressType::IPV6)),
                std::string(address_type_display(AddressType::IPV6, true)), debug_form(AddressType::IPV6)}},
      {"PreferUnordered", {std::string(sequencing_display(Sequencing::PreferUnordered)),
                           std::string(sequencing_display(Sequencing::PreferUnordered, true)),
                           debug_form(Sequencing::PreferUnordered)}},
      {"EnsureOrdered", {std::string(sequencing_display(Sequencing::EnsureOrdered)),
                         std::string(sequencing_display(Sequencing::EnsureOrdered, true)),
                         debug_form(Sequencing::EnsureOrdered, true)}},
      {"Ordered", {std::string(ordering_display(Ordering::Ordered)), std::string(ordering_display(Ordering::Ordered, true)),
                   debug_form(Ordering::Ordered)}},
      {"Unordered", {std::string(ordering_display(Ordering::Unordered)),
                     std::string(ordering_display(Ordering::Unordered, true)), debug_form(Ordering::Unordered, true)}},
      {"LowLatency", {std::string(stability_display(Stability::LowLatency)),
                      std::string(stability_display(Stability::LowLatency, true)), debug_form(Stability::LowLatency)}},
      {"Reliable", {std::string(stability_display(Stability::Reliable)),
                    std::string(stability_display(Stability::Reliable, true)), debug_form(Stability::Reliable)}},
      {"Inbound", {std::string(direction_display(Direction::Inbound)), std::string(direction_display(Direction::Inbound, true)),
                   debug_form(Direction::Inbound)}},
  };
  // The alternate form is not always an abbreviation: IPV6 reads the same in all three, and a
  // direction is lower case in the plain form and capitalised in the alternate one.
  const std::map<std::string, Case> want = {
      {"LocalNetwork", {"LocalNetwork", "LOC", "LocalNetwork"}},
      {"PublicInternet", {"PublicInternet", "PUB", "PublicInternet"}},
      {"IPV6", {"IPV6", "IPV6", "IPV6"}},
      {"PreferUnordered", {"PreferUnordered", "PRU", "PreferUnordered"}},
      {"EnsureOrdered", {"EnsureOrdered", "ENO", "EnsureOrdered"}},
      {"Ordered", {"Ordered", "ord", "Ordered"}},
      {"Unordered", {"Unordered", "uno", "Unordered"}},
      {"LowLatency", {"LowLatency", "low", "LowLatency"}},
      {"Reliable", {"Reliable", "rel", "Reliable"}},
      {"Inbound", {"inbound", "Inbound", "Inbound"}},
  };
  for (const auto& [name, got] : cases) {
    // at() throws for a name that is missing here, so a new case needs a row in both tables under
    // the same name.
    const Case& w = want.at(name);
    EXPECT_EQ(got.plain, w.plain) << name;
    EXPECT_EQ(got.alternate, w.alternate) << name;
    EXPECT_EQ(got.debug, w.debug) << name;
  }
  EXPECT_EQ(direction_display(Direction::Outbound), "outbound");
  EXPECT_EQ(direction_display(Direction::Outbound, true), "Outbound");
}

TEST(RtTextForms, SafetySelectionWrapsItsValueInTheSameForm) {
  // The type held decides the word: a bare Sequencing prints as Unsafe, a SafetySpec as Safe. The
  // alternate flag is passed on to the inner value, which turns EnsureOrdered into ENO.
  EXPECT_EQ(safety_selection_display(SafetySelection{Sequencing::EnsureOrdered}), "Unsafe(EnsureOrdered)");
  EXPECT_EQ(safety_selection_display(SafetySelection{Sequencing::EnsureOrdered}, true), "Unsafe(ENO)");
  const SafetySpec spec{std::nullopt, 2, Stability::LowLatency, Sequencing::PreferOrdered};
  // The inner text comes from debug_form itself, so this fixes only the "Safe(...)" around it, not
  // how the spec's fields are printed.
  EXPECT_EQ(safety_selection_display(SafetySelection{spec}), "Safe(" + debug_form(spec) + ")");
  EXPECT_EQ(debug_form(SafetySelection{Sequencing::EnsureOrdered}), "Unsafe(EnsureOrdered)");
}

TEST(RtTextForms, KeepaliveAndOptimizedTimes) {
  // The plain form prints the raw numbers, and the alternate form runs both through
  // format_timestamp. The line break between the two parts belongs to the text.
  EXPECT_EQ(keepalive_optimized_display(5, 12), "Keepalive:5\nOptimized:12");
  EXPECT_EQ(keepalive_optimized_display(kStart, kStart + 1000, true),
            "Keepalive:" + format_timestamp(kStart) + "\nOptimized:" + format_timestamp(kStart + 1000));
}

TEST(RtTextForms, NodeRefWithItsDialInfo) {
  RtNode node;
  ASSERT_TRUE(node.start().has_value());
  const NodeId id = id_in_bucket(node.own_id(), 4, 9);
  auto ref = node.table->register_node_with_peer_info(public_peer(id, 3), false);
  ASSERT_TRUE(ref) << ref.error();
  // The dial info is an argument of its own, and the display joins it to the node's typed id with
  // "@".
  const DialInfo dial = DialInfoUDP{SocketAddress{Address::ipv4({8, 8, 8, 8}), 5150}};
  EXPECT_EQ(node_ref_dial_info_display(ref->node_ref, dial), typed_key_display(id) + "@" + dial_info_log_text(dial));
}

}  // namespace
}  // namespace brisel::rt_test

namespace brisel::rt_test {
namespace {

TEST(RtTextForms, KeyPairsHideTheirSecret) {
  // The lengths cover an empty secret and each remainder of the three-byte base64 group: 0, 1, 2,
  // 3, 31, 32 and 64 bytes encode to 0, 2, 3, 4, 42, 43 and 86 characters.
  for (std::size_t n : {0u, 1u, 2u, 3u, 31u, 32u, 64u}) {
    const Bytes secret(n, 0xee);
    const BareKeyPair pair{BarePublicKey(Bytes(32, 1)), BareSecretKey(secret)};
    const std::string text = bare_key_pair_masked_display(pair);
    const std::string secret_text = encode_base64url(secret);
    // There is one asterisk for each character of the encoded secret, so the text gives away its
    // length but none of its content. With an empty secret it ends at the colon.
    EXPECT_EQ(text, encode_base64url(Bytes(32, 1)) + ":" + std::string(secret_text.size(), '*')) << n;
  }
  const KeyPair typed{CRYPTO_KIND_BRS0, BareKeyPair{BarePublicKey(Bytes(32, 2)), BareSecretKey(Bytes(32, 3))}};
  const std::string text = key_pair_masked_display(typed);
  // 32 bytes are 256 bits, which need 43 characters of 6 bits without padding, hence 43 asterisks.
  // The typed form puts the kind in front.
  EXPECT_EQ(text, "BRS0:" + encode_base64url(Bytes(32, 2)) + ":" + std::string(43, '*'));
  // The public and secret parts are filled with different bytes, so finding the encoded secret
  // could only mean that the mask had let it through.
  EXPECT_EQ(text.find(encode_base64url(Bytes(32, 3))), std::string::npos);
}

}  // namespace
}  // namespace brisel::rt_test
