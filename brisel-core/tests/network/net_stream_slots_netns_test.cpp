// Hostile stream peers against a node's listener and connection table, each side in a network
// namespace of its own: one host opening and refreshing many raw TCP connections, or holding many
// silent ones in protocol detection, must not cut an honest peer on another host off.
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-core/tests/network/net_test_support.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace {

using nettest::eventually;
using testing::NetnsHarness;

// stream_flood.py run in a namespace; its lines are read as they come. Every mode ends by itself.
class NamespacePeer {
 public:
  NamespacePeer(const std::string& ns, const std::string& args) {
    const std::string command = fmt::format("ip netns exec {} /usr/bin/python3 {}/brisel-core/tests/network/stream_flood.py {}",
                                            ns, ZANTLE_SOURCE_DIR, args);
    pipe_ = ::popen(command.c_str(), "r");
  }
  ~NamespacePeer() {
    if (pipe_) ::pclose(pipe_);
  }
  NamespacePeer(const NamespacePeer&) = delete;
  NamespacePeer& operator=(const NamespacePeer&) = delete;
  std::string line() {
    char buffer[256];
    if (!pipe_ || !std::fgets(buffer, sizeof buffer, pipe_)) return {};
    std::string s(buffer);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  FILE* pipe_ = nullptr;
};

struct StreamSlotsNetns : ::testing::Test {
  static constexpr std::size_t kNode = 0, kAttacker = 1, kHonest = 2;
  std::optional<NetnsHarness> harness;
  std::optional<Runtime> runtime;
  std::optional<testing::NetworkTestNode> node;

  void SetUp() override {
    if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
    harness.emplace(3);
    ASSERT_EQ(harness->error(), "");
    ASSERT_EQ(harness->uplink_found(), std::nullopt);
    runtime.emplace(2);
    ASSERT_TRUE(harness->enter_runtime(*runtime, 2, kNode));
    node.emplace("ZZZ0-slots");
    testing::LoopbackListenConfig config;
    config.addresses = {harness->ipv4(kNode)};
    config.ws = false;
    config.udp = false;
    auto started = runtime->block_on(node->start(config));
    ASSERT_TRUE(started) << started.error();
  }
  void TearDown() override {
    if (node) runtime->block_on(node->stop());
    node.reset();
    runtime.reset();
    harness.reset();
  }
  std::string target() const {
    return fmt::format("{} {}", harness->ipv4(kNode).to_string(), node->platform->listening_addresses(ProtocolType::TCP).front().port);
  }
  bool honest_in_table() const {
    return !node->manager->connection_table().connection_ids_to_address(harness->ipv4(kHonest)).empty();
  }
};

TEST_F(StreamSlotsNetns, OneHostingManyConnectionsDoesNotCutAnHonestPeerOff) {
  struct Attack {
    const char* name;
    const char* mode;
    int count;
    // The honest peer connects before the attack (and must keep its connection), or during it (and
    // must get in).
    bool honest_first;
  };
  const Attack attacks[] = {
      {"forty connections from one address, kept busy with empty frames", "refresh", 40, true},
      {"seventy silent connections from one address", "silent", 70, false},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    const Address attacker = harness->ipv4(kAttacker);
    std::optional<NamespacePeer> honest;
    auto start_honest = [&](double hold) {
      honest.emplace(harness->namespace_name(kHonest), fmt::format("honest {} {}", target(), hold));
      ASSERT_EQ(honest->line(), "sent");
      EXPECT_TRUE(eventually([&] { return honest_in_table(); })) << "the honest peer was not accepted";
    };
    const std::size_t received_before = node->network->received_messages().size();
    if (attack.honest_first) start_honest(6);
    NamespacePeer flood(harness->namespace_name(kAttacker), fmt::format("{} {} {} 3", attack.mode, target(), attack.count));
    ASSERT_EQ(flood.line(), fmt::format("open {}", attack.count));
    if (!attack.honest_first) {
      // Every stream of the attacker has been taken into detection or turned away.
      const auto& slots = node->platform->accept_slots();
      EXPECT_TRUE(eventually([&] { return slots.in_progress_from(attacker) + slots.refused() + slots.displaced() >= std::size_t(attack.count); }));
      EXPECT_LE(slots.in_progress_from(attacker), slots.per_source());
      start_honest(5);
    }
    const std::string alive = flood.line();
    EXPECT_TRUE(alive.starts_with("alive ")) << alive;
    EXPECT_TRUE(honest_in_table()) << "the honest connection was evicted";
    EXPECT_EQ(honest->line(), "kept");
    // The honest frame reached the node.
    bool honest_frame = false;
    const auto received = node->network->received_messages();
    for (std::size_t i = received_before; i < received.size(); ++i) {
      if (received[i].flow.remote.socket_address.address == harness->ipv4(kHonest) && received[i].message.size() == 8) honest_frame = true;
    }
    EXPECT_TRUE(honest_frame);
    // One address never holds more than its share of the table.
    EXPECT_LE(node->filter->connection_count(attacker), 8u);
    honest.reset();
    EXPECT_TRUE(eventually([&] { return node->manager->connection_table().connection_count() == 0; }));
  }
}

}  // namespace
}  // namespace brisel
