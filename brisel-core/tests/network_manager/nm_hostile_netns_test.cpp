// Hostile peers on a real network (namespaces; as root, skipped elsewhere): a UDP peer process in
// a namespace of its own asks a node for bootstrap peers with a bare datagram and a padded one and
// counts what comes back; it replays a captured envelope and floods the node with envelopes of
// fresh keys, while an honest sender in a third namespace still gets through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/bootstrap/direct_bootstrap.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/tests/network_manager/nm_test_support.hpp"
#include "brisel-tools/src/assembly_buffer.hpp"

namespace brisel {
namespace {

using testing::LogCapture;
using testing::NetnsHarness;
using testing::NmNode;
using testing::NmNodeConfig;
using nmtest::Peer;

constexpr std::uint16_t kHostilePort = 5262;
constexpr std::size_t kHostileThreads = 2;

std::size_t hostile_log_count(const LogCapture& log, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& m : log.messages("net")) n += m.find(needle) != std::string::npos;
  return n;
}

// A node with listeners in namespace `index`.
struct HostileNetnsNode {
  HostileNetnsNode(const NetnsHarness& h, std::size_t index, NmNodeConfig config = {}) : v6(h.ipv6(index)) {
    entered = h.enter_runtime(runtime, kHostileThreads, index);
    config.name = "ZZZ" + std::to_string(index);
    config.listen = {v6};
    config.listen_port = kHostilePort;
    node.emplace(std::move(config));
  }
  ~HostileNetnsNode() {
    if (started) runtime.block_on(node->manager->shutdown());
  }
  bool start() {
    auto r = runtime.block_on(node->manager->startup());
    started = r && *r == StartupDisposition::Success;
    return started;
  }
  Runtime runtime{kHostileThreads};
  Address v6;
  bool entered = false;
  bool started = false;
  std::optional<NmNode> node;
};

// Messages as the UDP peer sends them: framed, each frame a datagram of the file.
class DatagramFile {
 public:
  void add_message(const Bytes& message, std::uint16_t sequence) {
    for (std::size_t offset = 0; offset < message.size(); offset += kFragmentMaxChunkLen) {
      const std::size_t n = std::min(kFragmentMaxChunkLen, message.size() - offset);
      const Bytes frame = build_fragment_frame(ByteView(message.data() + offset, n), static_cast<std::uint16_t>(offset),
                                               static_cast<std::uint16_t>(message.size()), sequence);
      bytes_.push_back(static_cast<std::uint8_t>(frame.size() >> 8));
      bytes_.push_back(static_cast<std::uint8_t>(frame.size()));
      bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    }
  }
  std::string write(const std::string& name) const {
    const std::string path = std::filesystem::temp_directory_path() / ("zzz0-hostile-" + std::to_string(::getpid()) + "-" + name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes_.data()),
                                                 static_cast<std::streamsize>(bytes_.size()));
    return path;
  }

 private:
  Bytes bytes_;
};

struct PeerReport {
  std::size_t sent_bytes = 0;
  std::size_t received_bytes = 0;
  long message = -1;
};

// Runs the hostile peer in namespace `ns`: sends the file to the node (16 datagrams at a time,
// each burst after a byte on the FIFO `pace`, when one is given), then waits up to `wait_s` for
// one whole message back.
PeerReport run_hostile_peer(const std::string& ns, const std::string& file, const Address& node, double wait_s,
                            const std::string& pace = {}) {
  const auto out = NetnsHarness::sh(fmt::format("ip netns exec {} /usr/bin/python3 {}/brisel-core/tests/network_manager/hostile_udp_peer.py {} {} {} {} {}",
                                                ns, ZANTLE_SOURCE_DIR, file, node.to_string(), kHostilePort, wait_s, pace));
  std::remove(file.c_str());
  PeerReport r;
  std::size_t sent = 0;
  std::size_t got = 0;
  if (std::sscanf(out.second.c_str(), "sent %zu datagrams %zu bytes; received %zu datagrams %zu bytes; message %ld", &sent,
                  &r.sent_bytes, &got, &r.received_bytes, &r.message) != 5) {
    ADD_FAILURE() << "hostile peer: " << out.second;
  }
  return r;
}

PeerInfoPtr netns_boot_peer(std::uint8_t n) {
  PeerInfo p;
  p.routing_domain = RoutingDomain::PublicInternet;
  p.node_ids.items.push_back(NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, n))});
  for (std::uint8_t i = 1; i <= 8; ++i) {
    p.node_info.dial_info_detail_list.push_back(
        DialInfoDetail{DialInfoClass::Direct, DialInfoUDP{SocketAddress{Address::ipv4({11, 0, n, i}), 5150}}});
  }
  p.node_info_message = Bytes(600, n);
  return std::make_shared<const PeerInfo>(std::move(p));
}

bool netns_ready() { return !NetnsHarness::unavailable_reason() && NetnsHarness::sh("test -x /usr/bin/python3").first == 0; }

TEST(HostileNetns, ABootstrapAnswerToADatagramCostsTheAskerAsMuchAsItsTarget) {
  if (!netns_ready()) GTEST_SKIP() << "needs root, ip namespaces and /usr/bin/python3";
  NetnsHarness harness(3);
  ASSERT_EQ(harness.error(), "");
  NmNodeConfig config;
  config.options.boot_replies_per_source_per_s = 100;
  HostileNetnsNode server(harness, 0, std::move(config));
  ASSERT_TRUE(server.entered);
  const std::vector<PeerInfoPtr> peers = {netns_boot_peer(1), netns_boot_peer(2), netns_boot_peer(3)};
  server.node->routing->bootstrap_peers = peers;
  ASSERT_TRUE(server.start());
  const std::size_t full = write_boot_v0_reply(peers).size();
  ASSERT_GT(full, 3 * kFragmentMaxChunkLen);

  // A bare request (one 12-byte datagram): the answer is the empty list, no larger.
  DatagramFile bare;
  bare.add_message(Bytes{'B', 'O', 'O', 'T'}, 1);
  const PeerReport small = run_hostile_peer(harness.namespace_name(1), bare.write("bare"), server.v6, 5);
  EXPECT_EQ(small.message, 2);
  EXPECT_LE(small.received_bytes, small.sent_bytes);
  // A request padded as a client pads it: the whole answer, still no larger than the request.
  DatagramFile padded_request;
  Bytes padded{'B', 'O', 'O', 'T'};
  padded.resize(kBootUdpRequestLen, 0);
  padded_request.add_message(padded, 2);
  const PeerReport large = run_hostile_peer(harness.namespace_name(1), padded_request.write("padded"), server.v6, 5);
  EXPECT_EQ(large.message, static_cast<long>(full));
  EXPECT_LE(large.received_bytes, large.sent_bytes);

  // A bootstrapping node gets every peer.
  HostileNetnsNode client(harness, 2);
  ASSERT_TRUE(client.entered);
  ASSERT_TRUE(client.start());
  auto got = client.runtime.block_on(client.node->manager->direct_bootstrap(DialInfoUDP{SocketAddress{server.v6, kHostilePort}}));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) EXPECT_EQ((*got)[i]->node_ids, peers[i]->node_ids);
}

TEST(HostileNetns, ReplayedCapturesAndFreshKeyFloodsLeaveHonestSendersThrough) {
  if (!netns_ready()) GTEST_SKIP() << "needs root, ip namespaces and /usr/bin/python3";
  NetnsHarness harness(3);
  ASSERT_EQ(harness.error(), "");
  // The fresh-key budget refills by the second: on the node's own clock the flood would get as
  // many more records as the machine is slow. Its clock stands still for this test, so the burst
  // alone decides which senders get a record.
  const Timestamp frozen = steady_now_us();
  NmNodeConfig config;
  config.options.filter_clock = [frozen] { return frozen; };
  HostileNetnsNode target(harness, 0, std::move(config));
  ASSERT_TRUE(target.entered);
  ASSERT_TRUE(target.start());
  auto crypto = target.node->registry->lookup<Crypto>();
  const NodeId to = target.node->node_id();
  const Peer honest(crypto);
  auto seal = [&](const Peer& from, Timestamp ts) {
    return target.runtime.block_on(from.seal(to, nmtest::text_bytes("ZZZ0 operation"), ts));
  };

  // The hostile peer replays a capture of the honest sender's from a minute ago, then sends
  // envelopes of 400 fresh keys from its one prefix.
  constexpr std::size_t kFlood = 400;
  DatagramFile attack;
  std::uint16_t sequence = 1;
  attack.add_message(seal(honest, get_unique_timestamp() - 60'000'000), sequence++);
  for (std::size_t i = 0; i < kFlood; ++i) attack.add_message(seal(Peer(crypto), get_unique_timestamp()), sequence++);
  LogCapture log;
  auto handled = [&] {
    return target.node->rpc->received().size() + hostile_log_count(log, "Timestamp behind from");
  };
  // Paced by what the node has handled: the next 16 go out once the last burst is accounted for.
  const std::string pace = std::filesystem::temp_directory_path() / ("zzz0-hostile-pace-" + std::to_string(::getpid()));
  std::filesystem::remove(pace);
  ASSERT_EQ(::mkfifo(pace.c_str(), 0600), 0);
  std::thread feeder([&] {
    int fd = -1;
    // O_NONBLOCK opens only once the peer reads, so a peer that never starts cannot hang the test.
    nmtest::eventually([&] { return (fd = ::open(pace.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, std::chrono::seconds(30));
    if (fd < 0) return;
    for (std::size_t burst = 16; burst < kFlood + 1; burst += 16) {
      if (!nmtest::eventually([&] { return handled() >= burst; }, std::chrono::seconds(30))) break;
      if (::write(fd, "n", 1) != 1) break;
    }
    ::close(fd);
  });
  (void)run_hostile_peer(harness.namespace_name(1), attack.write("flood"), target.v6, 0, pace);
  feeder.join();
  std::filesystem::remove(pace);
  auto settled = [&] { return handled() == kFlood + 1; };
  ASSERT_TRUE(nmtest::eventually(settled, std::chrono::seconds(30)))
      << target.node->rpc->received().size() << " delivered";
  EXPECT_EQ(hostile_log_count(log, "Timestamp behind from " + typed_key_display(honest.id())), 1u);
  // Every fresh in-window envelope is taken: the prefix's burst with timing records, the rest
  // without, so a flood past the budget locks no newcomer out. The replay got nothing through.
  const std::size_t delivered = target.node->rpc->received().size();
  EXPECT_EQ(delivered, kFlood);
  EXPECT_GT(kFlood, kNewSendersBurstPerPrefix);
  for (const auto& m : target.node->rpc->received()) EXPECT_NE(m.envelope.sender_id(), honest.id());

  // The honest sender, from a prefix of its own, is heard.
  DatagramFile fresh;
  fresh.add_message(seal(honest, get_unique_timestamp()), 1);
  (void)run_hostile_peer(harness.namespace_name(2), fresh.write("honest"), target.v6, 0);
  ASSERT_TRUE(nmtest::eventually([&] {
    for (const auto& m : target.node->rpc->received())
      if (m.envelope.sender_id() == honest.id()) return true;
    return false;
  }));
}

}  // namespace
}  // namespace brisel
