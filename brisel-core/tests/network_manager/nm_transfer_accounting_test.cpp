// The per-address transfer accounting: entries keyed by the address exactly as seen, kept in
// least-recently-used order and bounded, and each received envelope counted once.
#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

#include "brisel-core/testing/two_processors.hpp"
#include "brisel-core/src/network_manager/address_transfer_table.hpp"
#include "brisel-core/tests/network_manager/nm_test_support.hpp"

namespace brisel {
namespace {

using testing::NmNode;
using testing::nm_flow;
using testing::on_two_processors;

Address mapped(std::array<std::uint8_t, 4> v4) {
  std::array<std::uint8_t, 16> o{};
  o[10] = 0xff;
  o[11] = 0xff;
  for (int i = 0; i < 4; ++i) o[12 + i] = v4[i];
  return Address::ipv6(o);
}

TEST(AddressTransferTable, KeysOrderAndBound) {
  const Address v4 = Address::ipv4({192, 0, 2, 7});
  const Address v4_mapped = mapped({192, 0, 2, 7});
  const Address v6 = *Address::parse_ipv6("2001:db8::7");
  AddressTransferTable table(3);
  // The first packet creates the entry with exactly its count in one direction.
  table.touch(v4).received += 40;
  ASSERT_TRUE(table.find(v4));
  EXPECT_EQ(table.find(v4)->received, 40u);
  EXPECT_EQ(table.find(v4)->sent, 0u);
  // IPv4, its IPv4-mapped IPv6 form and another IPv6 address are three keys.
  table.touch(v4_mapped).sent += 5;
  table.touch(v6).sent += 6;
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.find(v4)->sent, 0u);
  EXPECT_EQ(table.find(v4_mapped)->sent, 5u);
  EXPECT_EQ(table.addresses(), (std::vector<Address>{v4, v4_mapped, v6}));
  // A count of 0 still makes the address the most recently used.
  table.touch(v4).received += 0;
  EXPECT_EQ(table.addresses(), (std::vector<Address>{v4_mapped, v6, v4}));
  // Past the bound the least recently used leaves.
  const Address other = Address::ipv4({198, 51, 100, 1});
  table.touch(other).sent += 1;
  EXPECT_EQ(table.addresses(), (std::vector<Address>{v6, v4, other}));
  EXPECT_FALSE(table.find(v4_mapped));
  // A copy is a table of its own, with a working index.
  AddressTransferTable copy = table;
  copy.touch(v6).sent += 100;
  EXPECT_EQ(copy.find(v6)->sent, 106u);
  EXPECT_EQ(table.find(v6)->sent, 6u);
  EXPECT_EQ(copy.addresses(), (std::vector<Address>{v4, other, v6}));
  copy.erase_if([&](const Address& a, const AddressTransferEntry&) { return a == v4; });
  EXPECT_FALSE(copy.find(v4));
  EXPECT_EQ(copy.size(), 2u);
  copy.touch(v4).sent += 2;
  EXPECT_EQ(copy.find(v4)->sent, 2u);
}

// An envelope received over UDP or a stream adds its bytes once, to the node's count and to its
// source address's entry.
TEST(NetworkManagerTransferAccounting, EachReceivedEnvelopeCountsOnce) {
  Runtime runtime{2};
  NmNode node;
  ASSERT_TRUE(runtime.block_on(node.manager->startup()).has_value());
  const Address v4 = Address::ipv4({10, 0, 0, 9});
  const Address v4_mapped = mapped({10, 0, 0, 9});
  struct Case {
    ProtocolType protocol;
    Address from;
    std::size_t bytes;
  };
  const std::vector<Case> cases{{ProtocolType::UDP, v4, 3}, {ProtocolType::TCP, v4, 2}, {ProtocolType::UDP, v4_mapped, 1}};
  std::uint64_t total = 0;
  for (const auto& c : cases) {
    (void)runtime.block_on(node.manager->on_recv_envelope(Bytes(c.bytes, 0x5a), nm_flow(c.protocol, c.from)));
    total += c.bytes;
    EXPECT_EQ(node.manager->stats().total_received, total);
  }
  const auto stats = node.manager->stats();
  ASSERT_TRUE(stats.address_transfer_table.find(v4));
  EXPECT_EQ(stats.address_transfer_table.find(v4)->received, 5u);
  ASSERT_TRUE(stats.address_transfer_table.find(v4_mapped));
  EXPECT_EQ(stats.address_transfer_table.find(v4_mapped)->received, 1u);
  runtime.block_on(node.manager->shutdown());
}


// The relay workers follow the processors the process may run on (its affinity mask).
TEST(NetworkManagerWorkers, SixteenPerProcessorOfTheAffinityMask) {
  std::size_t workers = 0;
  if (!on_two_processors([&] {
        NmNode node;
        workers = node.manager->relay_worker_count();
      })) {
    GTEST_SKIP() << "fewer than three processors available";
  }
  EXPECT_EQ(workers, 32u);
}

}  // namespace
}  // namespace brisel
