// Address filter: admission counts and rates per IPv4 address and IPv6 /56 block, punishments of
// addresses and node ids with their expiry, and the caps on every punishment table.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/network_doubles.hpp"

namespace brisel {
namespace {

using testing::LogCapture;

Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Address::ipv4({a, b, c, d}); }
Address v6(std::string_view text) { return *Address::parse_ipv6(text); }

struct FilterFixture : ::testing::Test {
  std::shared_ptr<std::atomic<Timestamp>> now = std::make_shared<std::atomic<Timestamp>>(1'000'000'000);
  testing::NetworkTestNode node{"ZZZ0-filter", 32, {}, [n = now] { return n->load(); }};
  AddressFilter& filter = *node.filter;
  void advance(TimestampDuration us) { *now += us; }
};

TEST(AddressFilterBlocks, PrefixBlocksOfTheBuiltInSizeAndTheEdges) {
  struct Case {
    std::uint64_t prefix;
    std::string_view address;
    std::string_view block;
  };
  const Case cases[] = {
      {56, "2001:db8:1:2:3:4:5:6", "2001:db8:1:ff:ffff:ffff:ffff:ffff"},
      {56, "2001:db8:1:10::1", "2001:db8:1:ff:ffff:ffff:ffff:ffff"},
      {56, "2001:db8:1:100::1", "2001:db8:1:1ff:ffff:ffff:ffff:ffff"},
      {0, "2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {128, "2001:db8::1", "2001:db8::1"},
      {200, "2001:db8::1", "2001:db8::1"},
      {60, "2001:db8:1:2::", "2001:db8:1:f:ffff:ffff:ffff:ffff"},
      // A part of a byte at each end and just past a whole one.
      {57, "2001:db8:1:2:3:4:5:6", "2001:db8:1:7f:ffff:ffff:ffff:ffff"},
      {127, "2001:db8::2", "2001:db8::3"},
      {1, "2001:db8::1", "7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ip_prefix_block(c.prefix, v6(c.address)).to_string(), c.block) << c.address << "/" << c.prefix;
  }
  EXPECT_EQ(ip_prefix_block(56, v4(192, 0, 2, 7)), v4(192, 0, 2, 7));
}

// A quarter of the smallest connection table: one address cannot fill the table.
TEST_F(FilterFixture, EightConnectionsPerAddressThenCountExceededUntilOneIsReleased) {
  LogCapture logs;
  const Address a = v4(192, 0, 2, 7);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(filter.admit_connection(a)) << i;
  auto refused = filter.admit_connection(a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AddressFilterError::CountExceeded);
  EXPECT_TRUE(logs.contains("net", "Address filter count exceeded: 192.0.2.7"));
  EXPECT_EQ(filter.connection_count(a), 8u);
  EXPECT_TRUE(filter.release_connection(a));
  EXPECT_TRUE(filter.admit_connection(a));
  // Another address is counted apart.
  EXPECT_TRUE(filter.admit_connection(v4(192, 0, 2, 8)));
}

TEST_F(FilterFixture, OneHundredTwentyEightAdmissionsAMinuteThenRateExceededUntilTheOldestAges) {
  LogCapture logs;
  const Address a = v4(198, 51, 100, 1);
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(filter.admit_connection(a)) << i;
    ASSERT_TRUE(filter.release_connection(a));
    advance(100'000);
  }
  auto refused = filter.admit_connection(a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AddressFilterError::RateExceeded);
  EXPECT_TRUE(logs.contains("net", "Address filter rate exceeded: 198.51.100.1"));
  // The first admission was 12.8 s ago; it leaves the window at 60 s.
  advance(60'000'000 - 12'800'000 - 1);
  EXPECT_FALSE(filter.admit_connection(a));
  advance(1);
  EXPECT_TRUE(filter.admit_connection(a));
}

TEST_F(FilterFixture, AddressesOfOneSlash56ShareACount) {
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(filter.admit_connection(i % 2 ? v6("2001:db8:1:2:3:4:5:6") : v6("2001:db8:1:10::1")));
  EXPECT_EQ(filter.admit_connection(v6("2001:db8:1:ff::9")).error(), AddressFilterError::CountExceeded);
  EXPECT_TRUE(filter.admit_connection(v6("2001:db8:1:100::1")));
  // An IPv4-mapped address is the IPv4 address.
  ASSERT_TRUE(filter.admit_connection(v6("::ffff:192.0.2.9")));
  EXPECT_EQ(filter.connection_count(v4(192, 0, 2, 9)), 1u);
}

TEST_F(FilterFixture, ReleaseOfAnAddressNeverAdmittedFailsQuietly) {
  LogCapture logs;
  EXPECT_FALSE(filter.release_connection(v4(203, 0, 113, 5)));
  EXPECT_TRUE(logs.messages("net").empty());
}

TEST_F(FilterFixture, ResetKeepsTheRateAndThePunishments) {
  const Address a = v4(192, 0, 2, 50);
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(filter.admit_connection(a));
    ASSERT_TRUE(filter.release_connection(a));
  }
  filter.punish_address(v4(192, 0, 2, 51), PunishmentCause::ShortPacket);
  filter.reset_connection_counts();
  EXPECT_EQ(filter.admit_connection(a).error(), AddressFilterError::RateExceeded);
  EXPECT_TRUE(filter.is_address_punished(v4(192, 0, 2, 51)));
}

// A stream peer's punishment is its own host's: its IPv6 /64 or its IPv4 address, never the /56
// admission block its provider's other subscribers share.
TEST_F(FilterFixture, APunishmentRefusesThePeersSlash64SilentlyAndIpv4OnlyItself) {
  LogCapture logs;
  filter.punish_address(v6("2001:db8:1:2::1"), PunishmentCause::InvalidFraming);
  EXPECT_TRUE(logs.contains("net", "DEBUGWARN: Punished: 2001:db8:1:2::1 for InvalidFraming"));
  logs.clear();
  EXPECT_TRUE(filter.is_address_punished(v6("2001:db8:1:2:ab::99")));
  EXPECT_EQ(filter.admit_connection(v6("2001:db8:1:2:ab::99")).error(), AddressFilterError::AddressPunished);
  EXPECT_TRUE(logs.messages("net").empty());
  // The rest of the /56 is not punished, though it shares the admission count.
  for (std::string_view other : {"2001:db8:1:3::1", "2001:db8:1:ab::99", "2001:db8:1:100::1"}) {
    EXPECT_FALSE(filter.is_address_punished(v6(other))) << other;
  }
  EXPECT_TRUE(filter.admit_connection(v6("2001:db8:1:3::1")));
  filter.punish_address(v4(192, 0, 2, 1), PunishmentCause::ShortPacket);
  EXPECT_TRUE(filter.is_address_punished(v4(192, 0, 2, 1)));
  EXPECT_TRUE(filter.is_address_punished(v6("::ffff:192.0.2.1")));
  EXPECT_FALSE(filter.is_address_punished(v4(192, 0, 2, 2)));
}

// The punishment has a mutex of its own: one imposed after admission looked at it and before the
// count was taken (here from within admission's own clock read) must still refuse the connection,
// and leave no count behind.
TEST(AddressFilterLocks, APunishmentImposedWhileAdmissionIsUnderWayRefusesIt) {
  const Address a = v4(192, 0, 2, 60);
  AddressFilter* filter_ptr = nullptr;
  std::atomic<bool> armed{false};
  auto clock = [&]() -> Timestamp {
    if (armed.exchange(false)) filter_ptr->punish_address(a, PunishmentCause::ShortPacket);
    return 1'000'000'000;
  };
  testing::NetworkTestNode node{"ZZZ0-race", 32, {}, clock};
  filter_ptr = node.filter.get();
  armed = true;
  auto admitted = node.filter->admit_connection(a);
  ASSERT_FALSE(armed) << "admission never read its clock";
  ASSERT_FALSE(admitted) << "an address punished during its admission was admitted";
  EXPECT_EQ(admitted.error(), AddressFilterError::AddressPunished);
  EXPECT_EQ(node.filter->connection_count(a), 0u);
  EXPECT_EQ(node.filter->admit_connection(a).error(), AddressFilterError::AddressPunished);
}

TEST_F(FilterFixture, PunishmentLastsSixtyMinutesFromItsLastRefresh) {
  LogCapture logs;
  const Address a = v4(192, 0, 2, 20);
  filter.punish_address(a, PunishmentCause::FailedToDecodeEnvelope);
  advance(30ULL * 60'000'000);
  filter.punish_address(a, PunishmentCause::ShortPacket);  // refresh restarts the hour
  advance(60ULL * 60'000'000);
  filter.address_filter_task_routine();
  EXPECT_TRUE(filter.is_address_punished(a)) << "exactly 60 minutes old is still in force";
  advance(1);
  filter.address_filter_task_routine();
  EXPECT_FALSE(filter.is_address_punished(a));
  EXPECT_TRUE(logs.contains("net", "Forgiving 1 punished addresses and 0 punished node ids"));
}

TEST(AddressFilterClock, AWallClockStepDoesNotTouchAnything) {
  // A filter on its default clock: its intervals run on the steady clock, so a wall clock stepped
  // two hours ahead neither ends a punishment nor ages an admission out of the rate window.
  testing::NetworkTestNode plain{"ZZZ0-plain", 32};
  AddressFilter& filter = *plain.filter;
  const Address a = v4(192, 0, 2, 30);
  const Address b = v4(192, 0, 2, 31);
  filter.punish_address(a, PunishmentCause::Manual);
  ASSERT_TRUE(filter.admit_connection(b));
  const Timestamp wall = get_raw_timestamp();
  const auto previous = set_wall_clock_source([wall] { return wall + 2ULL * 3600 * 1'000'000; });
  filter.address_filter_task_routine();
  set_wall_clock_source(previous);
  EXPECT_TRUE(filter.is_address_punished(a));
  EXPECT_EQ(filter.admission_time_count(b), 1u);
}

NodeId node_id(std::uint32_t n) {
  NodeId id;
  id.value.bytes.assign(32, 0);
  for (int i = 0; i < 4; ++i) id.value.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return id;
}

TEST_F(FilterFixture, NodeIdPunishmentMarksTheEntryAndForgivenessClearsIt) {
  auto known = std::make_shared<testing::FakeNodeRef>("ZZZ0-node");
  node.routing->nodes[node_id(7)] = known;
  filter.punish_node_id(node_id(7), PunishmentCause::WrongSenderPeerInfo);
  filter.punish_node_id(node_id(8), PunishmentCause::FailedToDecodeOperation);  // unknown to the table
  EXPECT_EQ(known->punishment(), PunishmentCause::WrongSenderPeerInfo);
  EXPECT_EQ(known->last_flows_cleared(), 1u);
  EXPECT_TRUE(filter.is_node_id_punished(node_id(7)));
  EXPECT_TRUE(filter.is_node_id_punished(node_id(8)));
  advance(61ULL * 60'000'000);
  filter.address_filter_task_routine();
  EXPECT_FALSE(filter.is_node_id_punished(node_id(7)));
  EXPECT_FALSE(filter.is_node_id_punished(node_id(8)));
  EXPECT_EQ(known->punishment(), std::nullopt);
}

TEST_F(FilterFixture, AFullNodeIdTableForgetsItsOldestForANewAbuser) {
  auto oldest = std::make_shared<testing::FakeNodeRef>("ZZZ0-oldest");
  node.routing->nodes[node_id(1)] = oldest;
  for (std::uint32_t i = 0; i < kMaxPunishmentTableEntries; ++i) filter.punish_node_id(node_id(i), PunishmentCause::Manual);
  ASSERT_EQ(filter.punished_node_id_count(), kMaxPunishmentTableEntries);
  // Refreshed later, node 0 is no longer the oldest; of the rest, node 1 comes first.
  advance(1'000'000);
  filter.punish_node_id(node_id(0), PunishmentCause::Manual);
  ASSERT_EQ(oldest->punishment(), PunishmentCause::Manual);
  auto late = std::make_shared<testing::FakeNodeRef>("ZZZ0-late");
  node.routing->nodes[node_id(0xffffff)] = late;
  LogCapture logs;
  filter.punish_node_id(node_id(0xffffff), PunishmentCause::ShortPacket);
  EXPECT_EQ(filter.punished_node_id_count(), kMaxPunishmentTableEntries);
  EXPECT_TRUE(filter.is_node_id_punished(node_id(0xffffff)));
  EXPECT_EQ(late->punishment(), PunishmentCause::ShortPacket);
  EXPECT_FALSE(filter.is_node_id_punished(node_id(1)));
  EXPECT_TRUE(filter.is_node_id_punished(node_id(0)));
  // The forgotten entry's mark goes too: no expiry would clear it any more.
  EXPECT_EQ(oldest->punishment(), std::nullopt);
  EXPECT_EQ(logs.messages("net"),
            (std::vector<std::string>{"DEBUGWARN: Punishment table full, oldest forgotten: " + typed_key_display(node_id(1)),
                                      "DEBUGWARN: Punished: " + typed_key_display(node_id(0xffffff)) + " for ShortPacket"}));
}

TEST_F(FilterFixture, AFullAddressTableForgetsItsOldestForANewAbuser) {
  auto address = [](std::uint32_t i) {
    return Address::ipv4({10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
  };
  for (std::uint32_t i = 0; i < kMaxPunishmentTableEntries; ++i) filter.punish_address(address(i), PunishmentCause::ShortPacket);
  advance(1'000'000);
  filter.punish_address(address(0), PunishmentCause::ShortPacket);
  LogCapture logs;
  filter.punish_address(v4(192, 0, 2, 99), PunishmentCause::ShortPacket);
  EXPECT_TRUE(filter.is_address_punished(v4(192, 0, 2, 99)));
  EXPECT_EQ(filter.admit_connection(v4(192, 0, 2, 99)).error(), AddressFilterError::AddressPunished);
  EXPECT_FALSE(filter.is_address_punished(address(1)));
  EXPECT_TRUE(filter.is_address_punished(address(0)));
  EXPECT_EQ(filter.punished_address_count(), kMaxPunishmentTableEntries);
  EXPECT_EQ(logs.messages("net"), (std::vector<std::string>{"DEBUGWARN: Punishment table full, oldest forgotten: 10.0.0.1",
                                                            "DEBUGWARN: Punished: 192.0.2.99 for ShortPacket"}));
}

// Fresh keys whose bodies do not open are punished at the rate they arrive: a punishment under
// way (here held in its clock read, the table full) must not hold up the checks every received
// envelope takes.
TEST(AddressFilterLocks, APunishmentUnderWayHoldsUpNoEnvelopeCheck) {
  std::atomic<bool> hold{false};
  std::atomic<std::thread::id> punisher{};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto clock = [&]() -> Timestamp {
    if (hold && std::this_thread::get_id() == punisher.load()) {
      hold = false;
      entered.set_value();
      released.wait();
    }
    return 1'000'000'000;
  };
  testing::NetworkTestNode node{"ZZZ0-locks", 32, {}, clock};
  AddressFilter& filter = *node.filter;
  for (std::uint32_t i = 0; i < kMaxPunishmentTableEntries; ++i) filter.punish_node_id(node_id(i), PunishmentCause::Manual);
  hold = true;
  std::thread punishing([&] {
    punisher = std::this_thread::get_id();
    filter.punish_node_id(node_id(0xfffff0), PunishmentCause::FailedToDecryptEnvelopeBody);
  });
  if (entered.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    release.set_value();
    punishing.join();
    FAIL() << "the punishment never read its clock";
  }
  auto checks = std::async(std::launch::async, [&] {
    const Address source = v6("2001:db8:9::1");
    const bool allowed = filter.datagram_envelope_allowed(source);
    const bool fresh = !filter.refuse_before_signature(node_id(0xfffff1), 2'000'000, 2'000'000);
    const bool timed = filter.check_envelope_timing(node_id(0xfffff1), 2'000'000, 2'000'000, source).has_value();
    return allowed && fresh && timed;
  });
  const bool done = checks.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  punishing.join();
  ASSERT_TRUE(done) << "an envelope check waited for a punishment";
  EXPECT_TRUE(checks.get());
  EXPECT_TRUE(filter.is_node_id_punished(node_id(0xfffff0)));
  EXPECT_EQ(filter.punished_node_id_count(), kMaxPunishmentTableEntries);
}

// A flood of broken bodies from fresh keys fills the node id table; an hour later it all expires
// in one tick. The tick clears the routing-table marks without the punishment mutex held (every
// receive thread asks that mutex whether its sender is punished), and logs one line, not one each.
TEST_F(FilterFixture, AFullTableExpiringAtOnceHoldsUpNoPunishmentCheckAndLogsOneLine) {
  for (std::uint32_t i = 0; i < kMaxPunishmentTableEntries; ++i) filter.punish_node_id(node_id(i), PunishmentCause::Manual);
  filter.punish_address(v4(192, 0, 2, 70), PunishmentCause::ShortPacket);
  auto known = std::make_shared<testing::FakeNodeRef>("ZZZ0-known");
  {
    std::lock_guard lock(node.routing->mutex);
    node.routing->nodes[node_id(5)] = known;
  }
  known->set_punishment(PunishmentCause::Manual);
  // On the tick's first routing-table lookup, a receive thread asks whether an address is punished.
  std::vector<std::future<bool>> asked;
  std::optional<bool> answered_in_time;
  std::size_t lookups = 0;
  node.routing->on_lookup = [&](const NodeId&) {
    ++lookups;
    if (answered_in_time) return;
    asked.push_back(std::async(std::launch::async, [&] { return filter.is_address_punished(v4(192, 0, 2, 71)); }));
    answered_in_time = asked.back().wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  };
  advance(61ULL * 60'000'000);
  LogCapture logs;
  filter.address_filter_task_routine();
  node.routing->on_lookup = nullptr;
  for (auto& f : asked) f.wait();
  ASSERT_TRUE(answered_in_time.has_value()) << "the tick looked up no entry";
  EXPECT_TRUE(*answered_in_time) << "a punishment check waited for the expiry tick";
  EXPECT_EQ(filter.punished_node_id_count(), 0u);
  EXPECT_EQ(filter.punished_address_count(), 0u);
  EXPECT_EQ(known->punishment(), std::nullopt);
  EXPECT_EQ(lookups, kMaxPunishmentTableEntries);
  std::size_t forgiving = 0;
  for (const auto& m : logs.messages("net")) forgiving += m.find("Forgiving") != std::string::npos;
  EXPECT_EQ(forgiving, 1u);
  EXPECT_TRUE(logs.contains("net", fmt::format("Forgiving 1 punished addresses and {} punished node ids", kMaxPunishmentTableEntries)));
}

// An id punished again after the tick let go of the table keeps that punishment's mark.
TEST_F(FilterFixture, AnIdPunishedAgainDuringTheTickKeepsItsMark) {
  auto known = std::make_shared<testing::FakeNodeRef>("ZZZ0-again");
  {
    std::lock_guard lock(node.routing->mutex);
    node.routing->nodes[node_id(9)] = known;
  }
  filter.punish_node_id(node_id(9), PunishmentCause::Manual);
  advance(61ULL * 60'000'000);
  bool punished_again = false;
  node.routing->on_lookup = [&](const NodeId& id) {
    if (id != node_id(9) || punished_again) return;
    punished_again = true;
    filter.punish_node_id(node_id(9), PunishmentCause::ShortPacket);
  };
  filter.address_filter_task_routine();
  node.routing->on_lookup = nullptr;
  EXPECT_TRUE(filter.is_node_id_punished(node_id(9)));
  EXPECT_EQ(known->punishment(), PunishmentCause::ShortPacket);
}

TEST(PunishmentCauseForms, NamesTextsAndCodes) {
  EXPECT_EQ(punishment_cause_name(PunishmentCause::InvalidFraming), "InvalidFraming");
  EXPECT_EQ(fmt::format("{}", PunishmentCause::InvalidFraming), "Invalid framing");
  EXPECT_EQ(fmt::format("{:#}", PunishmentCause::FailedToRegisterSenderPeerInfo), "PSPREG");
  std::set<std::string_view> codes;
  for (int i = 0; i < 8; ++i) {
    auto code = punishment_cause_code(static_cast<PunishmentCause>(i));
    EXPECT_EQ(code.size(), 6u);
    EXPECT_EQ(code[0], 'P');
    codes.insert(code);
  }
  EXPECT_EQ(codes.size(), 8u);
}

}  // namespace
}  // namespace brisel
