// The mailbox jobs over the real DHT: twelve whole nodes in namespaces the test makes (root only;
// skipped visibly otherwise), bootstrapped from one signed TXT record through their own routing
// domains. Two devices on two of them run the jobs exactly as the messenger does, through the
// API's default (safety-routed) routing context: key packages published, fetched and one claimed,
// a message sent, polled and acknowledged, the acknowledgement collected and its slot reused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brisel-core/src/routing_table/route_spec_store/route_spec_store.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "src/mailbox/ack_jobs.hpp"
#include "src/mailbox/key_package_jobs.hpp"
#include "src/mailbox/poll_job.hpp"
#include "src/mailbox/send_job.hpp"
#include "src/records/text_forms.hpp"
#include "src/secure_store/delivery.hpp"
#include "tests/mailbox/mailbox_netns_support.hpp"

namespace zantle::mailbox {
namespace {

using brisel::Bytes;
using testing::NetnsMailboxNodes;

constexpr std::size_t kMnOwner = NetnsMailboxNodes::kFirst;    // A: owns the mailbox and the key-package record
constexpr std::size_t kMnMember = NetnsMailboxNodes::kSecond;  // B: reads, claims and acknowledges

std::string fmt_hex(std::uint8_t byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[byte >> 4], kDigits[byte & 0xf]};
}

StoredKeyPackage mn_pool_package(std::uint8_t n) {
  Bytes bytes(200, n);
  return StoredKeyPackage{brisel::encode_base64url(sha256(bytes)), bytes};
}

class MailboxNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = NetnsMailboxNodes::unavailable_reason()) GTEST_SKIP() << *reason;
    ASSERT_EQ(nodes.bring_up(), "");
    a = testing::make_device(*nodes.node(kMnOwner).api, "BRS0:ZZZ0-identity-a");
    b = testing::make_device(*nodes.node(kMnMember).api, "BRS0:ZZZ0-identity-b");
    nodes.a_context->clock = nodes.b_context->clock = [this] { return std::optional(now); };
  }
  void TearDown() override { EXPECT_TRUE(nodes.stop()) << "a namespace was left"; }

  // A read job (`make` gives it) on the owner's or the member's node, run again while the network
  // asks to try again later, as the messenger's timers would on a later pass.
  template <class Make>
  auto owner_reads(const char* what, Make make) {
    return testing::run_again_while_asked(
        what, [&] { return nodes.run_job(kMnOwner, make()); }, [&] { nodes.recover(kMnOwner); });
  }
  template <class Make>
  auto member_reads(const char* what, Make make) {
    return testing::run_again_while_asked(
        what, [&] { return nodes.run_job(kMnMember, make()); }, [&] { nodes.recover(kMnMember); });
  }
  // A write job on node i and the wait for it to settle there, run again in the same way.
  template <class Make>
  auto write_settled(const char* what, std::size_t i, Make make) {
    return testing::run_again_while_asked(
        what, [&] { return nodes.write_settled(what, i, make()); }, [&] { nodes.recover(i); });
  }

  // What the jobs' nodes logged at WARN or above, and their value operations, for a failure's
  // message.
  std::string value_log(const brisel::testing::LogCapture& logs) const {
    std::string out;
    std::size_t lines = 0;
    for (const auto& e : logs.events()) {
      const bool ours =
          e.log_key == "rtns" + std::to_string(kMnOwner) || e.log_key == "rtns" + std::to_string(kMnMember);
      const bool value_op = e.target == "stor" || e.target == "dht" || e.target == "fanout";
      if (!ours || (e.level > brisel::LogLevel::Warn && !value_op)) continue;
      if (++lines > 400) break;
      out += e.log_key + " " + e.target + ": " + e.message.substr(0, 300) + "\n";
    }
    return out;
  }

  // A's send of a packet, settled, run again as the messenger's delivery outbox runs a send that
  // did not go through: a send the network could not place now ("try again later", e.g. while
  // the node's safety routes are being replaced under load) is due again after the outbox's retry
  // delay on the devices' clock. Bounded; any other failure ends it.
  template <class Job>
  TextResult<void> send_as_the_outbox_does(const char* what, std::uint64_t sequence, Job job) {
    constexpr std::uint64_t kAttempts = 3;
    std::string message_id;
    for (const auto byte : metadata(sequence).message_id) message_id += fmt_hex(byte);
    TextResult<void> out = nodes.write_settled(what, kMnOwner, job());
    for (std::uint64_t attempt = 1; attempt < kAttempts && !out && testing::asks_to_try_again(out.error());
         ++attempt) {
      std::printf("%s, attempt %llu: %s; due again after the outbox's delay\n", what,
                  static_cast<unsigned long long>(attempt), out.error().c_str());
      now += static_cast<std::uint64_t>(secure_store::delivery_retry_delay(message_id, attempt));
      nodes.recover(kMnOwner);
      out = nodes.write_settled(what, kMnOwner, job());
    }
    return out;
  }

  PacketMetadata metadata(std::uint64_t sequence) const {
    PacketMetadata m;
    m.message_id.fill(static_cast<std::uint8_t>(sequence));
    m.conversation_id.fill(0x33);
    m.sequence = sequence;
    m.created_at_unix = now;
    m.expires_at_unix = now + 3600;
    return m;
  }
  Bytes seal(const PairwiseRecords& records, std::uint64_t sequence, std::size_t payload_size) const {
    return seal_message_packet(Bytes(payload_size, 0x5C), metadata(sequence), records.packet_key).value();
  }
  std::size_t allocated_route_sets(std::size_t i) {
    return nodes.node(i).registry->lookup<brisel::RoutingTable>()->route_spec_store().allocated_route_views().size();
  }

  NetnsMailboxNodes nodes;
  testing::TestDevice a;
  testing::TestDevice b;
  std::uint64_t now = *system_unix_clock();
};

TEST_F(MailboxNetns, KeyPackagesAMessageAndItsAcknowledgementCrossTheRealDht) {
  const DevicePairContext a_to_b = testing::pair_of(a, b);
  const DevicePairContext b_to_a = testing::pair_of(b, a);
  auto derived = nodes.run_job(kMnOwner, derive_pairwise_records(*nodes.node(kMnOwner).api, a_to_b.clone(), true,
                                                                 nodes.a_context->checks));
  ASSERT_TRUE(derived) << derived.error();
  const PairwiseRecords& records = *derived;
  // The jobs' routing context is the API's default one: safety-routed.
  auto routing_context = nodes.node(kMnOwner).api->routing_context();
  ASSERT_TRUE(routing_context);
  ASSERT_TRUE(std::holds_alternative<brisel::SafetySpec>(routing_context->safety_selection()));
  brisel::testing::LogCapture logs;
  // Debug, not trace: twelve nodes tracing every envelope measure the logger, not the network.
  brisel::set_max_log_level(brisel::LogLevel::Debug);

  // Nothing to read before anything was published: no node holds either record.
  auto nothing = member_reads("first poll", [&] { return poll_mailbox(*nodes.b_context, b_to_a.clone(), now); });
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_TRUE(nothing->empty());
  auto no_packages =
      member_reads("first fetch", [&] { return fetch_peer_key_packages(*nodes.b_context, b_to_a.clone()); });
  ASSERT_TRUE(no_packages) << no_packages.error();
  EXPECT_TRUE(no_packages->empty());

  // Key packages: A publishes three, B reads them from the network and claims the second, A
  // sees the claim.
  auto published = write_settled("key packages", kMnOwner, [&] {
    return publish_key_packages(*nodes.a_context, a_to_b.clone(),
                                {mn_pool_package(1), mn_pool_package(2), mn_pool_package(3)});
  });
  ASSERT_TRUE(published) << published.error() << "\n" << value_log(logs);
  EXPECT_TRUE(published->empty());
  auto fetched = member_reads("fetch", [&] { return fetch_peer_key_packages(*nodes.b_context, b_to_a.clone()); });
  ASSERT_TRUE(fetched) << fetched.error() << "\n" << value_log(logs);
  ASSERT_EQ(fetched->size(), 3u) << value_log(logs);
  for (std::uint16_t slot = 0; slot < 3; ++slot) {
    EXPECT_EQ((*fetched)[slot].slot, slot);
    EXPECT_EQ((*fetched)[slot].key_package, mn_pool_package(static_cast<std::uint8_t>(slot + 1)).bytes);
  }
  auto claimed = write_settled("claim", kMnMember, [&] {
    return claim_peer_key_package(*nodes.b_context, b_to_a.clone(), 1, mn_pool_package(2).bytes);
  });
  ASSERT_TRUE(claimed) << claimed.error() << "\n" << value_log(logs);
  auto claims = owner_reads("claims", [&] { return refresh_key_package_claims(*nodes.a_context, a_to_b.clone()); });
  ASSERT_TRUE(claims) << claims.error() << "\n" << value_log(logs);
  ASSERT_EQ(claims->size(), 1u) << value_log(logs);
  EXPECT_EQ((*claims)[0].slot, 1);
  EXPECT_EQ((*claims)[0].digest, sha256(mn_pool_package(2).bytes));

  // The largest packet a slot takes goes from A's mailbox to B.
  const Bytes first = seal(records, 5, max_mailbox_value_bytes - kMessageOverheadBytes);
  ASSERT_EQ(first.size(), 8128u);
  auto sent = send_as_the_outbox_does(
      "first packet", 5, [&] { return send_mailbox_packet(*nodes.a_context, a_to_b.clone(), first, 3, now); });
  ASSERT_TRUE(sent) << sent.error() << "\n" << value_log(logs);
  auto polled = member_reads("poll", [&] { return poll_mailbox(*nodes.b_context, b_to_a.clone(), now); });
  ASSERT_TRUE(polled) << polled.error() << "\n" << value_log(logs);
  ASSERT_EQ(polled->size(), 1u) << value_log(logs);
  const ReceivedMailboxPacket& got = polled->front();
  EXPECT_EQ(got.slot, 3);
  EXPECT_TRUE(got.packet.current());
  EXPECT_EQ(got.packet.metadata.sequence, 5u);
  EXPECT_EQ(got.packet.payload, Bytes(max_mailbox_value_bytes - kMessageOverheadBytes, 0x5C));
  EXPECT_EQ(got.packet_bytes, first);

  // While unacknowledged, the slot is A's to keep.
  EXPECT_EQ(owner_reads("occupied slot",
                        [&] { return send_mailbox_packet(*nodes.a_context, a_to_b.clone(), seal(records, 6, 32), 3, now); })
                .error(),
            "The mailbox slot is still occupied by an unacknowledged message.");

  // B acknowledges; A collects the acknowledgement and frees the slot, which then takes the next
  // packet.
  const auto& m = got.packet.metadata;
  const DeliveryAck ack{m.message_id, m.conversation_id, m.sequence, packet_digest(got.packet_bytes), kAckDelivered};
  auto acked = write_settled("acknowledgement", kMnMember,
                             [&] { return publish_mailbox_ack(*nodes.b_context, b_to_a.clone(), ack, got.slot); });
  ASSERT_TRUE(acked) << acked.error() << "\n" << value_log(logs);
  auto collected = owner_reads("collection", [&] { return collect_mailbox_acks(*nodes.a_context, a_to_b.clone(), {3}); });
  ASSERT_TRUE(collected) << collected.error() << "\n" << value_log(logs);
  ASSERT_EQ(collected->size(), 1u) << value_log(logs);
  EXPECT_EQ((*collected)[0], (CollectedAck{3, ack}));
  const Bytes second = seal(records, 6, 32);
  auto resent = send_as_the_outbox_does(
      "second packet", 6, [&] { return send_mailbox_packet(*nodes.a_context, a_to_b.clone(), second, 3, now); });
  ASSERT_TRUE(resent) << resent.error() << "\n" << value_log(logs);
  auto again = member_reads("second poll", [&] { return poll_mailbox(*nodes.b_context, b_to_a.clone(), now); });
  ASSERT_TRUE(again) << again.error() << "\n" << value_log(logs);
  ASSERT_EQ(again->size(), 1u) << value_log(logs);
  EXPECT_EQ(again->front().packet.metadata.sequence, 6u);
  EXPECT_EQ(again->front().packet_bytes, second);

  // The questions went over safety routes the nodes allocated themselves.
  EXPECT_GE(allocated_route_sets(kMnOwner), 1u);
  EXPECT_GE(allocated_route_sets(kMnMember), 1u);
  // No node logged either record's encryption key or a full record key.
  const std::string locator = brisel::encode_base64url(records.locator_key.view());
  const std::string mailbox_text = brisel::record_key_display(records.mailbox_key);
  const std::string packages_text = brisel::record_key_display(records.key_package_key);
  for (const auto& e : logs.events()) {
    for (const std::string* secret : {&locator, &mailbox_text, &packages_text}) {
      ASSERT_EQ(e.message.find(*secret), std::string::npos) << e.target << " logged a key";
      ASSERT_EQ(e.log_key.find(*secret), std::string::npos) << e.target << " logged a key";
    }
  }
}

}  // namespace
}  // namespace zantle::mailbox
