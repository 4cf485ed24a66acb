// What a UDP address that has not answered may be sent for what came from it: three times its
// bytes, spent at the send, kept a while, in a table of a fixed size.
#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/types/udp_send_credit.hpp"

namespace brisel {
namespace {

constexpr Timestamp kCreditT0 = 7'000'000;

Address credit_v4(std::uint8_t d) { return Address::ipv4({203, 0, 113, d}); }
Address credit_v6(std::uint8_t last) {
  std::array<std::uint8_t, 16> o{0x3f, 0xff, 0, 1};
  o[15] = last;
  return Address::ipv6(o);
}

TEST(UdpSendCredit, ThreeTimesWhatCameSpentByWhatLeaves) {
  UdpSendCredit credit;
  const Address a = credit_v4(1);
  EXPECT_EQ(credit.available(a, kCreditT0), 0u);
  EXPECT_FALSE(credit.try_spend(a, 1, kCreditT0));  // nothing came from it
  credit.received(a, 100, kCreditT0);
  EXPECT_EQ(credit.available(a, kCreditT0), 3 * 100u);
  EXPECT_TRUE(credit.try_spend(a, 250, kCreditT0));
  // Past what is left: refused, and nothing spent.
  EXPECT_FALSE(credit.try_spend(a, 51, kCreditT0));
  EXPECT_EQ(credit.available(a, kCreditT0), 50u);
  EXPECT_TRUE(credit.try_spend(a, 50, kCreditT0));
  EXPECT_EQ(credit.available(a, kCreditT0), 0u);
  // Each datagram adds its own bytes, three times.
  credit.received(a, 10, kCreditT0);
  credit.received(a, 20, kCreditT0);
  EXPECT_EQ(credit.available(a, kCreditT0), 90u);
  // Another address has its own.
  EXPECT_EQ(credit.available(credit_v4(2), kCreditT0), 0u);
}

TEST(UdpSendCredit, KeyedOnTheAddressAloneItsIpv4MappedFormIncluded) {
  UdpSendCredit credit;
  const Address mapped = Address::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 7});
  credit.received(mapped, 10, kCreditT0);
  EXPECT_EQ(credit.available(credit_v4(7), kCreditT0), 30u);
  EXPECT_TRUE(credit.try_spend(credit_v4(7), 30, kCreditT0));
  EXPECT_EQ(credit.available(mapped, kCreditT0), 0u);
  EXPECT_EQ(credit.size(), 1u);
}

TEST(UdpSendCredit, AnAddressQuietForTheKeepTimeHoldsNothingAndWhatOneHoldsIsCapped) {
  UdpSendCredit credit(16, 60'000'000, 1000);
  const Address a = credit_v6(1);
  credit.received(a, 100, kCreditT0);
  EXPECT_EQ(credit.available(a, kCreditT0 + 60'000'000), 300u);
  EXPECT_EQ(credit.available(a, kCreditT0 + 60'000'001), 0u);
  EXPECT_FALSE(credit.try_spend(a, 1, kCreditT0 + 60'000'001));
  // It starts afresh: what it held before is not added.
  credit.received(a, 1, kCreditT0 + 60'000'001);
  EXPECT_EQ(credit.available(a, kCreditT0 + 60'000'001), 3u);
  // A datagram refreshes the keep time of everything held.
  credit.received(a, 10, kCreditT0 + 100'000'000);
  EXPECT_EQ(credit.available(a, kCreditT0 + 150'000'000), 33u);
  // Never more than the cap, however much came.
  for (int i = 0; i < 10; ++i) credit.received(a, 200, kCreditT0 + 150'000'000);
  EXPECT_EQ(credit.available(a, kCreditT0 + 150'000'000), 1000u);
  credit.received(a, std::uint64_t{1} << 62, kCreditT0 + 150'000'000);  // no overflow
  EXPECT_EQ(credit.available(a, kCreditT0 + 150'000'000), 1000u);
}

// A flood of forged sources fills the table: it never holds more than its capacity, and pushes out
// the address heard from least recently, which is then as one that never sent anything (what an
// eviction costs an honest peer: the sends to it wait for its next datagram, or its answer).
// Quiet addresses go first, whatever their place.
TEST(UdpSendCredit, TheTableHoldsItsCapacityForgettingTheAddressHeardFromLeastRecently) {
  constexpr std::size_t kCapacity = 64;
  UdpSendCredit credit(kCapacity, 60'000'000);
  const Address honest = credit_v6(200);
  credit.received(honest, 100, kCreditT0);
  for (std::uint8_t i = 0; i < kCapacity - 1; ++i) credit.received(credit_v4(i), 10, kCreditT0);
  EXPECT_EQ(credit.size(), kCapacity);
  // The honest address is heard again: the oldest forged one goes when the next comes.
  credit.received(honest, 1, kCreditT0 + 1);
  credit.received(credit_v4(200), 10, kCreditT0 + 1);
  EXPECT_EQ(credit.size(), kCapacity);
  EXPECT_EQ(credit.available(credit_v4(0), kCreditT0 + 1), 0u);
  EXPECT_EQ(credit.available(honest, kCreditT0 + 1), 303u);
  // Enough fresh ones push it out too.
  for (std::uint8_t i = 0; i < kCapacity; ++i) credit.received(credit_v6(i), 10, kCreditT0 + 2);
  EXPECT_EQ(credit.size(), kCapacity);
  EXPECT_EQ(credit.available(honest, kCreditT0 + 2), 0u);
  EXPECT_FALSE(credit.try_spend(honest, 1, kCreditT0 + 2));
  // After the keep time every quiet entry makes way at the next datagram.
  credit.received(honest, 1, kCreditT0 + 70'000'000);
  EXPECT_EQ(credit.size(), 1u);
}

// A datagram that bought less must not push out an address that bought more: else 16,384 forged
// datagrams of one byte from fresh sources (an empty one makes an entry too: the receive path
// credits its source before it looks at the bytes), under 0.5 MB on the wire, push out an honest
// first-time asker between its question and the answer (or the ping that would validate it),
// which is then not sent.
TEST(UdpSendCredit, TinyDatagramsFromFreshSourcesPushOutNoAddressThatBoughtMore) {
  UdpSendCredit credit;
  const Address honest = credit_v4(1);
  credit.received(honest, 400, kCreditT0);
  for (std::uint32_t i = 0; i < kUdpSendCreditAddresses; ++i) {
    std::array<std::uint8_t, 16> o{0x3f, 0xff, 0, 2};
    o[12] = static_cast<std::uint8_t>(i >> 24);
    o[13] = static_cast<std::uint8_t>(i >> 16);
    o[14] = static_cast<std::uint8_t>(i >> 8);
    o[15] = static_cast<std::uint8_t>(i);
    credit.received(Address::ipv6(o), 1, kCreditT0 + 1);
  }
  EXPECT_EQ(credit.available(honest, kCreditT0 + 2), 3 * 400u);
}

}  // namespace
}  // namespace brisel
