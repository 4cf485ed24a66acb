// A full probe table against sockets that never answer a probe: it gives up only probes whose
// last send went unanswered past the time-out, never one still within its time or not yet sent.
#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/types/socket_probe.hpp"

namespace brisel {
namespace socket_probe_room_test {

constexpr Timestamp kT0 = 7'000'000;
constexpr TimestampDuration kTimeout = 2'000'000;

SocketProbeNonce nonce_of(std::uint8_t n) {
  SocketProbeNonce out{};
  out.fill(n);
  return out;
}
NodeId asker_id(std::uint8_t n) { return NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, n))}; }
SocketAddress at_v4(std::uint8_t d) { return SocketAddress{Address::ipv4({203, 0, 113, d}), 5150}; }

TEST(SocketProbeRoom, AFullTableGivesUpItsOldestProbeUnansweredPastItsTimeOnly) {
  SocketProbes table(3, 4, 32, 16, kTimeout, 3);
  for (std::uint8_t d = 1; d <= 3; ++d) ASSERT_TRUE(table.want(at_v4(d), asker_id(d), nonce_of(d), kT0));
  // Not one sent yet: none may go.
  EXPECT_FALSE(table.want(at_v4(10), asker_id(10), nonce_of(10), kT0 + 1));
  ASSERT_EQ(table.due(kT0 + 1).size(), 3u);
  // All three sent and within their time: none may go, and each still answers.
  EXPECT_FALSE(table.want(at_v4(10), asker_id(10), nonce_of(10), kT0 + kTimeout));
  EXPECT_EQ(table.size(), 3u);
  // Past the time-out, unanswered: the oldest gives way, and only one.
  EXPECT_TRUE(table.want(at_v4(10), asker_id(10), nonce_of(10), kT0 + 1 + kTimeout));
  EXPECT_FALSE(table.pending(at_v4(1)));
  EXPECT_TRUE(table.pending(at_v4(2)));
  EXPECT_TRUE(table.pending(at_v4(3)));
  EXPECT_TRUE(table.pending(at_v4(10)));
  // The newcomer's probe is sent, and its socket's reply still finds it.
  const auto due = table.due(kT0 + 1 + kTimeout);
  bool newcomer_sent = false;
  for (const auto& s : due) newcomer_sent = newcomer_sent || s.to == at_v4(10);
  EXPECT_TRUE(newcomer_sent);
  EXPECT_EQ(table.answered(at_v4(10), nonce_of(10), kT0 + 2 + kTimeout), asker_id(10));
  // A repeat sent again is within its time once more: not given up for another newcomer.
  EXPECT_TRUE(table.want(at_v4(11), asker_id(11), nonce_of(11), kT0 + 2 + kTimeout)) << "a place freed by the answer";
  EXPECT_FALSE(table.want(at_v4(12), asker_id(12), nonce_of(12), kT0 + 2 + kTimeout));
}

}  // namespace socket_probe_room_test
}  // namespace brisel
