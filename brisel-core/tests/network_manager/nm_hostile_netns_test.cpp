// Hostile peers on a real network (namespaces; as root, skipped elsewhere): a UDP peer process in
// a namespace of its own asks a node for bootstrap peers with a bare datagram and a padded one and
// counts what comes back; it replays a captured envelope and floods the node with envelopes of
// fresh keys, while an honest sender in a third namespace still gets through. Whole nodes: a
// hostile process floods one node from many prefixes with fresh keys, through the node that
// relays to it, and with signals naming a third party, while an honest peer's DHT writes, reads
// and messages reach the node, and the third party gets no more than a few sends; with broken
// bodies of fresh keys past a full punishment table, while an honest peer's questions are answered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/bootstrap/direct_bootstrap.hpp"
#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/src/network_manager/types/source_budget.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/route_spec_store/allocated_route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/operation.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/signed_operation.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/peer_info_verifier_stand_in.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"
#include "brisel-core/testing/wired_node.hpp"
#include "brisel-core/tests/network_manager/nm_test_support.hpp"
#include "brisel-tools/src/assembly_buffer.hpp"

namespace brisel {
namespace {

using testing::LogCapture;
using testing::NetnsHarness;
using testing::NmNode;
using testing::NmNodeConfig;
using testing::RtNetnsCluster;
using testing::WiredNode;
using nmtest::Peer;

constexpr std::uint16_t kHostilePort = 5262;
constexpr std::size_t kHostileThreads = 2;

std::size_t hostile_log_count(const LogCapture& log, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& m : log.messages("net")) n += m.find(needle) != std::string::npos;
  return n;
}

// A failed run leaves the nodes' lines in a file for reading.
struct DumpLogOnFailure {
  const LogCapture& logs;
  std::string name;
  ~DumpLogOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    const std::string path = fmt::format("/tmp/zzz0-{}-{}-log.txt", name, ::getpid());
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      for (const auto& e : logs.events())
        std::fprintf(f, "[%s] %d %s: %s\n", e.log_key.c_str(), static_cast<int>(e.level), e.target.c_str(), e.message.c_str());
      std::fclose(f);
      std::printf("the nodes' lines are in %s\n", path.c_str());
    }
  }
};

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
  // The first write makes the file; a later one appends what was added since (the peer reads the
  // file as it sends, so a paced test adds each burst just before it lets it go).
  std::string write(const std::string& name) {
    const std::string path = std::filesystem::temp_directory_path() / ("zzz0-hostile-" + std::to_string(::getpid()) + "-" + name);
    std::ofstream(path, std::ios::binary | (written_ ? std::ios::app : std::ios::trunc))
        .write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    bytes_.clear();
    written_ = true;
    return path;
  }

 private:
  Bytes bytes_;
  bool written_ = false;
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

  // A bootstrapping node gets every peer; over TCP, where its request is not padded, the whole
  // answer goes back over the connection the request came on.
  HostileNetnsNode client(harness, 2);
  ASSERT_TRUE(client.entered);
  ASSERT_TRUE(client.start());
  const SocketAddress at{server.v6, kHostilePort};
  for (const DialInfo& di : {DialInfo{DialInfoUDP{at}}, DialInfo{DialInfoTCP{at}}}) {
    SCOPED_TRACE(dial_info_to_string(di));
    auto got = client.runtime.block_on(client.node->manager->direct_bootstrap(di));
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), peers.size());
    for (std::size_t i = 0; i < peers.size(); ++i) EXPECT_EQ((*got)[i]->node_ids, peers[i]->node_ids);
  }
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
  // envelopes of 400 fresh keys from its one prefix. Each burst is sealed just before it goes out:
  // sealed all at once, the last ones would wait for the whole flood to be handled first, and on a
  // busy machine reach the node past its 10 s window, refused as behind like the replay.
  constexpr std::size_t kFlood = 400;
  constexpr std::size_t kBurst = 16;
  DatagramFile attack;
  std::uint16_t sequence = 1;
  std::size_t sealed = 0;
  auto seal_fresh = [&](std::size_t n) {
    for (std::size_t i = 0; i < n && sealed < kFlood; ++i, ++sealed)
      attack.add_message(seal(Peer(crypto), get_unique_timestamp()), sequence++);
  };
  attack.add_message(seal(honest, get_unique_timestamp() - 60'000'000), sequence++);
  seal_fresh(kBurst - 1);
  const std::string flood_file = attack.write("flood");
  LogCapture log;
  const DumpLogOnFailure dump_on_failure{log, "replayed"};
  auto handled = [&] {
    return target.node->rpc->received().size() + hostile_log_count(log, "Timestamp behind from");
  };
  // Paced by what the node has handled: the next 16 are sealed and go out once the last burst is
  // accounted for.
  const std::string pace = std::filesystem::temp_directory_path() / ("zzz0-hostile-pace-" + std::to_string(::getpid()));
  std::filesystem::remove(pace);
  ASSERT_EQ(::mkfifo(pace.c_str(), 0600), 0);
  std::thread feeder([&] {
    int fd = -1;
    // O_NONBLOCK opens only once the peer reads, so a peer that never starts cannot hang the test.
    nmtest::eventually([&] { return (fd = ::open(pace.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, std::chrono::seconds(30));
    if (fd < 0) return;
    for (std::size_t burst = kBurst; burst < kFlood + 1; burst += kBurst) {
      if (!nmtest::eventually([&] { return handled() >= burst; }, std::chrono::seconds(30))) break;
      seal_fresh(kBurst);
      attack.write("flood");
      if (::write(fd, "n", 1) != 1) break;
    }
    ::close(fd);
  });
  (void)run_hostile_peer(harness.namespace_name(1), flood_file, target.v6, 0, pace);
  feeder.join();
  std::filesystem::remove(pace);
  std::filesystem::remove(flood_file);
  ASSERT_EQ(sealed, kFlood);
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


// The bytes waiting in the receive queues of the namespace's UDP sockets bound to `port`, or -1.
long udp_receive_queue(const std::string& ns, std::uint16_t port);

// Envelopes of fresh keys whose bodies do not open are punished as they arrive, each a fresh id in
// a punishment table kept full. The hostile process sends them at the node's full rate (each burst
// once the node's socket holds less than it can take at once, so nothing is dropped): an honest
// sender beside it is still heard within a second.
TEST(HostileNetns, BrokenBodiesOfFreshKeysIntoAFullPunishmentTableLeaveAnHonestSenderHeardWithinASecond) {
  if (!netns_ready()) GTEST_SKIP() << "needs root, ip namespaces and /usr/bin/python3";
  NetnsHarness harness(3);
  ASSERT_EQ(harness.error(), "");
  HostileNetnsNode target(harness, 0);
  ASSERT_TRUE(target.entered);
  ASSERT_TRUE(target.start());
  auto filter = target.node->manager->address_filter();
  for (std::uint32_t i = 0; i < kMaxPunishmentTableEntries; ++i) {
    Bytes b(32, 0);
    for (int k = 0; k < 4; ++k) b[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (8 * k));
    filter->punish_node_id(NodeId{CRYPTO_KIND_BRS0, BareNodeId(std::move(b))}, PunishmentCause::Manual);
  }
  ASSERT_EQ(filter->punished_node_id_count(), kMaxPunishmentTableEntries);
  auto crypto = target.node->registry->lookup<Crypto>();
  const NodeId to = target.node->node_id();
  // Bodies that decipher to a compressed size no body can have.
  const Bytes broken(64, 0xff);
  // Each burst is sealed just before it goes out: sealed all at once, the later ones would reach
  // the node past its 10 s window on a busy machine and be refused unopened, no punishment.
  constexpr std::size_t kFlood = 4096;
  constexpr std::size_t kBurst = 16;
  DatagramFile attack;
  std::size_t sealed = 0;
  auto seal_burst = [&] {
    for (std::size_t i = 0; i < kBurst && sealed < kFlood; ++i, ++sealed) {
      attack.add_message(Peer(crypto).seal_raw(to, broken, get_unique_timestamp()), static_cast<std::uint16_t>(sealed + 1));
    }
  };
  seal_burst();
  const std::string flood_file = attack.write("broken-bodies");
  LogCapture log;
  const DumpLogOnFailure dump_on_failure{log, "broken-bodies"};
  auto punished = [&] { return hostile_log_count(log, "failed to decrypt envelope body"); };
  // Bursts go out while the node's socket holds less than half its default buffer: the node is
  // never idle, and the kernel drops nothing.
  const std::string pace = std::filesystem::temp_directory_path() / ("zzz0-broken-pace-" + std::to_string(::getpid()));
  std::filesystem::remove(pace);
  ASSERT_EQ(::mkfifo(pace.c_str(), 0600), 0);
  const std::string target_ns = harness.namespace_name(0);
  std::atomic<bool> stop_feeding{false};
  std::thread feeder([&] {
    int fd = -1;
    nmtest::eventually([&] { return (fd = ::open(pace.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, std::chrono::seconds(30));
    if (fd < 0) return;
    for (std::size_t burst = kBurst; burst <= kFlood && !stop_feeding; burst += kBurst) {
      if (!nmtest::eventually([&] { return stop_feeding || udp_receive_queue(target_ns, kHostilePort) < 96 * 1024; },
                              std::chrono::seconds(30)))
        break;
      seal_burst();
      attack.write("broken-bodies");
      if (::write(fd, "n", 1) != 1) break;
    }
    ::close(fd);
  });
  std::thread flooder([&] { (void)run_hostile_peer(harness.namespace_name(1), flood_file, target.v6, 0, pace); });
  // The flood is under way, the table full and turning over.
  const bool flooding = nmtest::eventually([&] { return punished() >= 512; }, std::chrono::seconds(60));
  // The honest sender, from a namespace of its own, is heard within a second.
  const Peer honest(crypto);
  DatagramFile fresh;
  fresh.add_message(target.runtime.block_on(honest.seal(to, nmtest::text_bytes("ZZZ0 honest"), get_unique_timestamp())), 1);
  const auto sent_at = std::chrono::steady_clock::now();
  (void)run_hostile_peer(harness.namespace_name(2), fresh.write("honest"), target.v6, 0);
  const bool heard = nmtest::eventually(
      [&] {
        for (const auto& m : target.node->rpc->received())
          if (m.envelope.sender_id() == honest.id()) return true;
        return false;
      },
      std::chrono::seconds(10));
  const double heard_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent_at).count();
  const std::size_t during = punished();
  stop_feeding = true;
  feeder.join();
  flooder.join();
  std::filesystem::remove(pace);
  std::filesystem::remove(flood_file);
  std::printf("honest sender heard after %.3f s, %zu broken bodies punished by then\n", heard_s, during);
  ASSERT_TRUE(flooding) << punished() << " broken bodies punished";
  ASSERT_TRUE(heard);
  EXPECT_LT(heard_s, 1.0);
  EXPECT_EQ(filter->punished_node_id_count(), kMaxPunishmentTableEntries);
}


// ---- A flood of a whole node from many prefixes, through its relay, with signals at a third party ----

// Datagrams for the flooder, each with the index of its source address and of its destination.
class FloodFile {
 public:
  void add(const Bytes& message, std::uint8_t source, std::uint8_t destination) {
    ASSERT_LE(message.size(), kFragmentMaxChunkLen);
    const Bytes frame = build_fragment_frame(ByteView(message.data(), message.size()), 0,
                                             static_cast<std::uint16_t>(message.size()), ++sequence_);
    bytes_.push_back(static_cast<std::uint8_t>(frame.size() >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(frame.size()));
    bytes_.push_back(source);
    bytes_.push_back(destination);
    bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    ++count_;
  }
  std::size_t count() const { return count_; }
  // The first write makes the file; a later one appends what was added since (the flooder reads
  // the file as it sends, so a paced test may add each burst just before it lets it go).
  std::string write() {
    const std::string path = std::filesystem::temp_directory_path() / ("zzz0-flood-" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary | (written_ ? std::ios::app : std::ios::trunc))
        .write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    bytes_.clear();
    written_ = true;
    return path;
  }

 private:
  Bytes bytes_;
  std::uint16_t sequence_ = 0;
  std::size_t count_ = 0;
  bool written_ = false;
};

// An operation as a direct send carries it: unsigned, in its envelope.
Bytes operation_body(const RPCOperation& operation) {
  auto data = encode_operation_to_bytes(operation);
  EXPECT_TRUE(data.has_value());
  auto body = signed_operation_to_bytes(SignedOperation{data ? std::move(*data) : Bytes{}, std::nullopt});
  EXPECT_TRUE(body.has_value());
  return body ? std::move(*body) : Bytes{};
}

// The datagrams the namespace's kernel dropped for a full UDP receive buffer, or -1.
long udp_receive_buffer_drops(const std::string& ns) {
  const auto out = NetnsHarness::sh(fmt::format("ip netns exec {} cat /proc/net/snmp6", ns));
  const auto at = out.second.find("Udp6RcvbufErrors");
  if (out.first != 0 || at == std::string::npos) return -1;
  return std::stol(out.second.substr(out.second.find_first_of("0123456789", at + 16)));
}

// The bytes waiting in the receive queues of the namespace's UDP sockets bound to `port`, or -1.
long udp_receive_queue(const std::string& ns, std::uint16_t port) {
  const auto out = NetnsHarness::sh(fmt::format("ip netns exec {} cat /proc/net/udp /proc/net/udp6", ns));
  if (out.first != 0) return -1;
  const std::string bound = fmt::format(":{:04X}", port);
  long queued = 0;
  std::istringstream lines(out.second);
  for (std::string line; std::getline(lines, line);) {
    // sl local_address rem_address st tx_queue:rx_queue ...
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues;
    if (!(fields >> sl >> local >> remote >> state >> queues) || !local.ends_with(bound)) continue;
    const auto colon = queues.find(':');
    if (colon == std::string::npos) continue;
    queued += std::stol(queues.substr(colon + 1), nullptr, 16);
  }
  return queued;
}

// Counts, in the namespace's input chain, every packet from `from` (nft); the command's status and output.
std::pair<int, std::string> count_packets_from(const std::string& ns, const Address& from) {
  return NetnsHarness::sh(fmt::format(
      "ip netns exec {0} nft add table inet zzz0_count && "
      "ip netns exec {0} nft add chain inet zzz0_count input '{{ type filter hook input priority 0; }}' && "
      "ip netns exec {0} nft add rule inet zzz0_count input ip6 saddr {1} counter",
      ns, from.to_string()));
}

// The packets the namespace's input chain counted (nft), or -1.
long counted_packets(const std::string& ns) {
  const auto out = NetnsHarness::sh(fmt::format("ip netns exec {} nft list chain inet zzz0_count input", ns));
  const auto at = out.second.find("packets ");
  if (out.first != 0 || at == std::string::npos) return -1;
  return std::stol(out.second.substr(at + 8));
}

class HostileFloodNetns : public ::testing::Test {
 protected:
  static constexpr std::size_t kTarget = 0;
  static constexpr std::size_t kHonest = 1;
  static constexpr std::size_t kRelay = 2;
  static constexpr std::size_t kHostile = 3;
  static constexpr std::size_t kThirdParty = 4;
  static constexpr std::uint32_t kQuestionBurst = 32;
  // None regained: at any refill rate a slow machine's longer flood would buy the source more.
  static constexpr std::uint32_t kQuestionsPerS = 0;

  void TearDown() override { EXPECT_TRUE(net.stop()) << "a namespace was left"; }
  WiredNode& node(std::size_t i) { return *net.nodes[i]; }
  std::shared_ptr<StorageManager> storage(std::size_t i) { return node(i).registry->lookup<StorageManager>(); }
  std::shared_ptr<RPCProcessor> rpc(std::size_t i) { return node(i).registry->lookup<RPCProcessor>(); }
  std::shared_ptr<RoutingTable> table(std::size_t i) { return node(i).registry->lookup<RoutingTable>(); }
  template <class T>
  T run(std::size_t i, boost::asio::awaitable<T> op) {
    return node(i).run(std::move(op));
  }
  Destination to(std::size_t i, std::size_t j) {
    return Destination::direct(table_rpc_node_ref(*refs[i][j]), Sequencing::PreferUnordered);
  }
  void make_ready(std::size_t i) {
    auto& state = *node(i).domains.public_internet;
    std::lock_guard lock(state.mutex);
    state.inbound_ready = true;
    state.outbound_ready = true;
  }
  // The copy of a record's first subkey node i keeps for another node (or of its own record).
  std::optional<Bytes> kept(std::size_t i, const OpaqueRecordKey& key, bool local = false) {
    auto read = [&](auto store) -> std::optional<Bytes> {
      if (!store) return std::nullopt;
      auto got = run(i, store->get_subkey(key, 0, false));
      if (!got || !*got || !(*got)->value || !*(*got)->value) return std::nullopt;
      return (*(*got)->value)->value_data.message_bytes();
    };
    return local ? read(storage(i)->local_record_store()) : read(storage(i)->remote_record_store());
  }
  // Gives node `owner` a one-hop route set over node `hop`; its id.
  std::optional<RouteId> give_route_over(std::size_t owner, std::size_t hop) {
    auto t = table(owner);
    const KeyPair pair = node(owner).registry->lookup<Crypto>()->brs0()->generate_keypair();
    RouteSpecDetail route{keypair_secret_key(pair), {}};
    const NodeId id = net.ids[hop];
    route.hops.push_back(PublicKey{id.kind, BarePublicKey(id.value.view())});
    auto found = t->lookup_node_ref(id);
    if (!found || !*found) return std::nullopt;
    std::map<PublicKey, RouteSpecDetail> set;
    set.emplace(keypair_public_key(pair), std::move(route));
    OrderingSet orderings;
    orderings.insert(Ordering::Unordered);
    orderings.insert(Ordering::Ordered);
    auto detail = new_route_set_spec_detail(std::move(set), DirectionSet::all(), Stability::LowLatency, orderings, true);
    auto route_id = generate_allocated_route_id(*detail, *node(owner).registry->lookup<Crypto>()->brs0());
    auto& store = t->route_spec_store();
    std::unique_lock a(store.content_lock);
    std::unique_lock b(store.cache_lock);
    if (!cache_add_allocated_route_set(store.cache, *route_id, *detail, {**found})) return std::nullopt;
    add_detail(store.content, *route_id, std::move(*detail));
    return *route_id;
  }

  RtNetnsCluster net;
  std::vector<std::vector<std::optional<FilteredNodeRef>>> refs;
};

// The target offers DHT storage, signals and app messages; the relay passes on to it whatever is
// addressed to it. The hostile process sends, a burst each time the target and the relay have read
// the last one: envelopes of fresh keys from 64
// prefixes straight to the target, envelopes of fresh keys through the relay (more than the
// relay's source prefix has records for), and signals of fresh keys through the relay whose peer
// infos name the third party's address, as hole punches and reverse connections (and a few such
// signals straight to the target, which it refuses: they did not come over its relay). Meanwhile the
// honest peer writes a record, reads the relay's, and sends a message over a route through the
// relay; each succeeds. The third party receives no more than the sends the target's budget for
// its prefix allows in the time the test took.
TEST_F(HostileFloodNetns, FreshKeysFromManyPrefixesThroughTheRelayAndSignalsAtAThirdPartyLeaveAnHonestPeerServed) {
  if (!netns_ready()) GTEST_SKIP() << "needs root, ip namespaces and /usr/bin/python3";
  if (NetnsHarness::sh("command -v nft").first != 0) GTEST_SKIP() << "nft is not installed";
  // The target's DHT question budget is small enough for the flood's questions from one source
  // to spend it within the test's counts, and regains nothing while the test runs, so how long
  // the flood takes does not decide how many pass.
  net.customize_node = [](std::size_t i, NodeComponentOptions& options) {
    if (i != kTarget) return;
    options.rpc_processor.dht_questions_burst_per_source = kQuestionBurst;
    options.rpc_processor.dht_questions_per_source_per_s = kQuestionsPerS;
  };
  ASSERT_EQ(net.start(5), "");
  const std::vector<std::pair<std::size_t, std::vector<Capability>>> offers = {
      {kTarget, {Capability("DHTV"), Capability("SGNL"), Capability("APPM"), Capability("ROUT")}},
      {kHonest, {Capability("APPM"), Capability("ROUT")}},
      {kRelay, {Capability("APPM"), Capability("ROUT")}}};
  for (const auto& [i, caps] : offers) {
    node(i).public_internet_capabilities = caps;
    net.publish(i);
  }
  // The hostile and third-party namespaces keep no node: the hostile process and a counter take
  // their place.
  net.stop_node(kThirdParty);
  net.stop_node(kHostile);
  refs.assign(5, std::vector<std::optional<FilteredNodeRef>>(5));
  for (auto [i, j] : {std::pair{kHonest, kTarget}, std::pair{kTarget, kHonest}, std::pair{kHonest, kRelay},
                      std::pair{kRelay, kHonest}, std::pair{kRelay, kTarget}, std::pair{kTarget, kRelay}}) {
    ASSERT_EQ(net.introduce(i, j, &refs[i][j]), "") << i << " -> " << j;
  }
  for (std::size_t i : {kTarget, kHonest, kRelay}) make_ready(i);
  // The target uses the relay: signals for it come over the relay's flow, and its peer info, as
  // the relay holds it, names the relay (a relay passes envelopes on to no other node).
  {
    auto relay_ref = table(kTarget)->lookup_node_ref(net.ids[kRelay]);
    ASSERT_TRUE(relay_ref.has_value() && relay_ref->has_value());
    auto& state = *node(kTarget).domains.public_internet;
    std::lock_guard lock(state.mutex);
    state.relays = {**relay_ref};
  }
  node(kTarget).public_internet_relays = {net.public_info(kRelay)};
  net.publish(kTarget);
  ASSERT_EQ(net.introduce(kRelay, kTarget, &refs[kRelay][kTarget]), "");
  ASSERT_TRUE(net.wait_until([&] { return storage(kHonest)->is_online() && storage(kRelay)->is_online(); },
                             std::chrono::seconds(30), {}, false))
      << "the nodes did not go online";

  // Before the flood the relay writes a record the honest peer will read; the target keeps it.
  auto relay_record = run(kRelay, storage(kRelay)->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{1}, std::nullopt,
                                                                 Sequencing::PreferUnordered, std::nullopt));
  ASSERT_TRUE(relay_record.has_value()) << relay_record.error().to_string();
  const Bytes before = nmtest::text_bytes("ZZZ0 before");
  auto relay_set = run(kRelay, storage(kRelay)->set_value(relay_record->key, 0, before, std::nullopt));
  ASSERT_TRUE(relay_set.has_value()) << relay_set.error().to_string();
  const OpaqueRecordKey relay_opaque = relay_record->key.opaque_record_key();
  ASSERT_TRUE(net.wait_until([&] { return kept(kTarget, relay_opaque).has_value(); }, std::chrono::seconds(20), {}, false))
      << "the target keeps no copy of the relay's record";
  const auto honest_route = give_route_over(kHonest, kRelay);
  ASSERT_TRUE(honest_route.has_value());

  // The third party counts every packet the target sends it.
  const std::string third_ns = net.harness->namespace_name(kThirdParty);
  const Address target_at = net.harness->ipv6(kTarget);
  const Address third_at = net.harness->ipv6(kThirdParty);
  const auto counter = count_packets_from(third_ns, target_at);
  ASSERT_EQ(counter.first, 0) << counter.second;
  ASSERT_EQ(counted_packets(third_ns), 0);

  // The hostile namespace's 64 source prefixes: its own address and 63 more /56s of the test's /48.
  const std::string hostile_ns = net.harness->namespace_name(kHostile);
  std::vector<std::string> sources{net.harness->ipv6(kHostile).to_string()};
  std::vector<std::string> adds;
  for (std::uint8_t k = 0; k < 63; ++k) {
    auto o = net.harness->ipv6(kHostile).octets;
    o[6] = static_cast<std::uint8_t>(0x80 + k);
    o[7] = 0;
    sources.push_back(Address::ipv6(o).to_string());
    adds.push_back(fmt::format("ip -n {} addr add {}/128 dev eth0 nodad", hostile_ns, sources.back()));
  }
  for (const auto& [rc, out] : NetnsHarness::sh_each(adds)) ASSERT_EQ(rc, 0) << out;

  // What the hostile process sends, interleaved so that each kind lasts the whole flood.
  constexpr std::size_t kDirectPerPrefix = 8;
  constexpr std::size_t kRelayed = 320;
  constexpr std::size_t kSignals = 32;
  constexpr std::size_t kSignalsStraight = 8;
  auto crypto = node(kTarget).registry->lookup<Crypto>();
  const NodeId target_id = net.ids[kTarget];
  // The flood is sealed while the nodes take it in: on a runtime of its own, so that no sealing
  // waits for the target's threads to come round to it (or holds them up).
  Runtime sealer{1};
  auto seal = [&](const nmtest::Peer& from, const Bytes& body) {
    return sealer.block_on(from.seal(target_id, body, get_unique_timestamp()));
  };
  const Bytes status_q = operation_body(rpc_operation_new_question(
      RPCQuestion{RespondTo{RespondToSender{}}, RPCQuestionDetail{RPCOperationStatusQ{}}}, SenderPeerInfo{}));
  auto signal_from = [&](const nmtest::Peer& from, bool punch) {
    NodeInfo info;
    info.timestamp = get_raw_timestamp();
    info.envelope_support = {kEnvelopeMagicEnv0};
    info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, from.keys.value.key}};
    info.outbound_protocols = ProtocolTypeSet::all();
    info.address_types = AddressTypeSet::all();
    const SocketAddress at{third_at, 5150};
    info.dial_info_detail_list = {{DialInfoClass::Direct, DialInfoUDP{at}}, {DialInfoClass::Direct, DialInfoTCP{at}}};
    auto peer = std::make_shared<const PeerInfo>(testing::make_signed_peer_info(info, from.keys));
    const Bytes receipt = sealer.block_on(
        from.receipt(crypto->get(CRYPTO_KIND_BRS0)->random_nonce(), nmtest::text_bytes("ZZZ0")));
    SignalInfo signal = punch ? SignalInfo{SignalInfoHolePunch{receipt, std::move(peer), DialInfoUDP{at}}}
                              : SignalInfo{SignalInfoReverseConnect{receipt, std::move(peer)}};
    return operation_body(rpc_operation_new_statement(RPCStatement{RPCStatementDetail{RPCOperationSignal{std::move(signal)}}},
                                                      SenderPeerInfo{}));
  };
  const Bytes get_value_q = operation_body(rpc_operation_new_question(
      RPCQuestion{RespondTo{RespondToSender{}}, RPCQuestionDetail{RPCOperationGetValueQ{relay_opaque, 0, true}}},
      SenderPeerInfo{}));
  // Each datagram is sealed only just before its burst goes out: sealed all at once, the last ones
  // would reach the nodes as long after their timestamps as the machine is slow to seal and send
  // them, and past 10 s be refused as behind, which is not what the test counts.
  enum class Sent { Status, ReverseConnect, HolePunch, GetValue };
  struct Planned {
    Sent what;
    std::uint8_t source;
    std::uint8_t destination;
  };
  std::vector<Planned> plan;
  constexpr std::uint8_t kToTarget = 0;
  constexpr std::uint8_t kToRelay = 1;
  const std::size_t direct_total = kDirectPerPrefix * sources.size();
  auto signal_kind = [](bool punch) { return punch ? Sent::HolePunch : Sent::ReverseConnect; };
  for (std::size_t k = 0; k < direct_total; ++k) {
    plan.push_back({Sent::Status, static_cast<std::uint8_t>(k % sources.size()), kToTarget});
    if (k % 8 < 5 && k * kRelayed / direct_total < kRelayed) plan.push_back({Sent::Status, 0, kToRelay});
    if (k % 16 == 0) plan.push_back({signal_kind((k / 16) % 2 == 1), 0, kToRelay});
    // DHT questions from one source, past its question budget at the target.
    if (k % 4 == 1) plan.push_back({Sent::GetValue, 0, kToTarget});
    // Signals straight to the target, from prefixes it has no relay in.
    if (k % 64 == 8) plan.push_back({signal_kind((k / 64) % 2 == 1), static_cast<std::uint8_t>(k % sources.size()), kToTarget});
  }
  FloodFile flood;
  std::size_t sealed = 0;
  auto seal_next = [&](std::size_t n) {
    for (std::size_t i = 0; i < n && sealed < plan.size(); ++i, ++sealed) {
      const Planned& p = plan[sealed];
      const nmtest::Peer from(crypto);
      switch (p.what) {
        case Sent::Status: flood.add(seal(from, status_q), p.source, p.destination); break;
        case Sent::GetValue: flood.add(seal(from, get_value_q), p.source, p.destination); break;
        case Sent::ReverseConnect: flood.add(seal(from, signal_from(from, false)), p.source, p.destination); break;
        case Sent::HolePunch: flood.add(seal(from, signal_from(from, true)), p.source, p.destination); break;
      }
    }
  };
  // The flooder sends the first burst by itself.
  seal_next(16);
  if (HasFatalFailure()) return;
  std::printf("flood: %zu datagrams (%zu direct from %zu prefixes, the rest through the relay)\n", plan.size(),
              direct_total, sources.size());

  testing::LogCapture logs;
  const DumpLogOnFailure dump_on_failure{logs, "flood"};
  const std::string target_key(node(kTarget).registry->log_key());
  const std::string relay_key(node(kRelay).registry->log_key());
  auto target_logged = [&](std::string_view needle) {
    std::size_t n = 0;
    for (const auto& e : logs.events()) n += e.log_key == target_key && e.message.find(needle) != std::string::npos;
    return n;
  };
  auto relay_passed_on = [&] {
    std::size_t n = 0;
    for (const auto& e : logs.events()) n += e.log_key == relay_key && e.message.starts_with("inbound relaying");
    return n;
  };
  const std::string file = flood.write();
  const std::string destinations = fmt::format("{}/5150,{}/5150", target_at.to_string(), net.harness->ipv6(kRelay).to_string());
  std::string sources_arg;
  for (const auto& a : sources) sources_arg += (sources_arg.empty() ? "" : ",") + a;
  // Paced by what the receivers have read: the next burst goes out once the target's and the
  // relay's sockets hold nothing more, so no kernel buffer drops what the test counts.
  const std::string pace = std::filesystem::temp_directory_path() / ("zzz0-flood-pace-" + std::to_string(::getpid()));
  std::filesystem::remove(pace);
  ASSERT_EQ(::mkfifo(pace.c_str(), 0600), 0);
  std::jthread feeder([&] {
    int fd = -1;
    // O_NONBLOCK opens only once the flooder reads, so a flooder that never starts cannot hang the test.
    nmtest::eventually([&] { return (fd = ::open(pace.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, std::chrono::seconds(30));
    if (fd < 0) return;
    const std::string target_ns = net.harness->namespace_name(kTarget);
    const std::string relay_ns = net.harness->namespace_name(kRelay);
    auto drained = [&] { return udp_receive_queue(target_ns, 5150) == 0 && udp_receive_queue(relay_ns, 5150) == 0; };
    for (std::size_t burst = 16; burst <= plan.size(); burst += 16) {
      if (!nmtest::eventually(drained, std::chrono::seconds(30))) break;
      seal_next(16);
      flood.write();
      if (::write(fd, "n", 1) != 1) break;
    }
    ::close(fd);
  });
  const auto flood_began = std::chrono::steady_clock::now();
  std::atomic<bool> flood_done{false};
  std::string flood_report;
  std::jthread flooder([&] {
    flood_report = NetnsHarness::sh(fmt::format("ip netns exec {} /usr/bin/python3 {}/brisel-core/tests/network_manager/flood_udp_peer.py {} {} {} {}",
                                                hostile_ns, ZANTLE_SOURCE_DIR, file, sources_arg, destinations, pace))
                       .second;
    while (!flood_report.empty() && flood_report.back() == '\n') flood_report.pop_back();
    flood_done = true;
  });
  // The honest peer starts once the flood reaches the target through the relay.
  const bool reached = nmtest::eventually([&] { return relay_passed_on() >= 16; }, std::chrono::seconds(30));

  // A write: the target takes the honest peer's value.
  auto honest_record = run(kHonest, storage(kHonest)->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{1}, std::nullopt,
                                                                    Sequencing::PreferUnordered, std::nullopt));
  ASSERT_TRUE(honest_record.has_value()) << honest_record.error().to_string();
  const Bytes during = nmtest::text_bytes("ZZZ0 during");
  auto honest_set = run(kHonest, storage(kHonest)->set_value(honest_record->key, 0, during, std::nullopt));
  EXPECT_TRUE(honest_set.has_value()) << honest_set.error().to_string();
  // A read: the target answers what it holds of the relay's record.
  auto inspected = run(kHonest, rpc(kHonest)->rpc_call_inspect_value(to(kHonest, kTarget), relay_opaque,
                                                                     subkey_range_set_single(0), std::nullopt));
  ASSERT_TRUE(inspected.has_value() && inspected->is_value())
      << (inspected.has_value() ? inspected->to_string() : inspected.error().to_string());
  EXPECT_TRUE((*inspected)->reply.accepted);
  EXPECT_EQ((*inspected)->reply.seqs, (ValueSeqNumList{0}));
  auto opened = run(kHonest, storage(kHonest)->open_record(relay_record->key, std::nullopt, Sequencing::PreferUnordered));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto read = run(kHonest, storage(kHonest)->get_value(relay_record->key, 0, true));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_TRUE(read->has_value()) << "the relay's value was not read";
  EXPECT_EQ((*read)->data, before);
  // A message over the honest peer's route through the relay, ending at the target's own key.
  // Statements are not acknowledged: one lost is sent again, a bounded number of times.
  const Bytes payload = nmtest::text_bytes("ZZZ0 message");
  const SafetySpec over_relay{*honest_route, 1, Stability::LowLatency, Sequencing::PreferUnordered};
  bool heard = false;
  int attempts = 0;
  while (!heard && attempts < 3) {
    ++attempts;
    auto message = RPCOperationAppMessage::create(payload);
    ASSERT_TRUE(message.has_value());
    auto sent = run(kHonest, rpc(kHonest)->statement(Destination::direct(table_rpc_node_ref(*refs[kHonest][kTarget]), over_relay),
                                                     RPCStatement{RPCStatementDetail{std::move(*message)}}));
    ASSERT_TRUE(sent.has_value()) << sent.error();
    heard = sent->is_value() && node(kTarget).updates->wait_for(
                                    [&](const BriselUpdate& u) {
                                      const auto* m = std::get_if<BriselAppMessage>(&u.detail);
                                      return m && m->message == payload;
                                    },
                                    std::chrono::seconds(5));
  }
  const bool overlapped = !flood_done;
  const double honest_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_began).count();
  flooder.join();
  feeder.join();
  std::filesystem::remove(pace);
  std::remove(file.c_str());
  std::printf("hostile process: %s; the target's kernel dropped %ld datagrams for a full buffer\n",
              flood_report.c_str(), udp_receive_buffer_drops(net.harness->namespace_name(kTarget)));
  std::printf("honest peer done %.2f s into the flood (flood still running then: %s), message attempts %d\n", honest_s,
              overlapped ? "yes" : "no", attempts);
  EXPECT_TRUE(reached) << "the flood never reached the target through the relay";
  EXPECT_TRUE(heard) << "the target's application never saw the honest message";
  // The target keeps the honest write as the writer's own bytes.
  const OpaqueRecordKey honest_opaque = honest_record->key.opaque_record_key();
  const auto written = kept(kHonest, honest_opaque, true);
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(net.wait_until([&] { return kept(kTarget, honest_opaque) == written; }, std::chrono::seconds(20), {}, false))
      << "the target keeps no copy of the honest write";

  // The flood itself was taken in: the fresh keys' questions reached the target's processor (a
  // full timing table or a spent new-sender budget refuses none of them), through the relay too.
  std::size_t passed_on = 0;
  ASSERT_TRUE(nmtest::eventually([&] { return (passed_on = relay_passed_on()) >= kRelayed / 2; }, std::chrono::seconds(20)))
      << passed_on << " passed on by the relay";
  const std::size_t questions = target_logged("dir=recv kind=question");
  EXPECT_GT(questions, (direct_total + kRelayed) / 2) << "of " << direct_total + kRelayed;
  EXPECT_EQ(target_logged("SenderNotAdmitted"), 0u);
  // The one source's DHT questions past its budget never reach the store; the honest peer's (its
  // own source) were answered above.
  const std::size_t dht_questions = direct_total / 4;
  // Only the hostile source's drops: the relay's and the honest peer's own questions (a retried
  // offline write, say) spend their sources' budgets too, the more the longer the test runs.
  const std::size_t over_budget = target_logged(
      fmt::format("dht question dropped from {}: over the question budget of its source",
                  source_prefix_of(net.harness->ipv6(kHostile), 32, 64).to_string()));
  std::printf("dht questions from one source: %zu sent, %zu dropped over its budget\n", dht_questions, over_budget);
  EXPECT_GE(over_budget, dht_questions / 4);
  EXPECT_LE(over_budget, dht_questions - kQuestionBurst);

  // The signals: every one the relay passed on reached the target; past a few, the third party's
  // prefix is over its budget and nothing more is sent there. Each allowed one sends the third
  // party at most a punch and a receipt; the budget allows 4 at once and 1 a second.
  std::size_t signals = 0;
  for (const auto& e : logs.events()) {
    signals += e.log_key == target_key && e.message.starts_with("dir=recv kind=statement") &&
               e.message.find(" desc=Signal ") != std::string::npos;
  }
  const std::size_t not_relayed = target_logged("signal did not come over a relay of this node");
  const std::size_t refused =
      target_logged("signal target is over its budget") + target_logged("signal already in progress") + not_relayed;
  const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_began).count();
  const long packets = counted_packets(third_ns);
  const long allowed_signals = 4 + static_cast<long>(elapsed_s) + 1;
  std::printf("signals: %zu reached the target, %zu refused (%zu for not coming over its relay); the third party got %ld "
              "packets in %.1f s\n",
              signals, refused, not_relayed, packets, elapsed_s);
  EXPECT_GE(signals, (kSignals + kSignalsStraight) / 2);
  EXPECT_GE(not_relayed, kSignalsStraight / 2) << "signals sent straight to the target were not refused";
  EXPECT_GE(packets, 1) << "no signal was acted on at all";
  EXPECT_LE(packets, 2 * allowed_signals);
  EXPECT_LE(static_cast<long>(signals) - static_cast<long>(refused), allowed_signals) << "signals acted on";
}

// The target validates dial infos. A hostile process beside an honest peer sends it, from fresh
// keys, ValidateDialInfo statements that name a third party's address: UDP, TCP and WebSocket, at
// ports of its choosing, with receipts of its own carrying bytes of its own or none. Half of the
// keys claim in their peer info to validate dial info themselves, as a node passing on a redirect
// does. The honest peer meanwhile has its own UDP dial info validated by the target. The third
// party receives nothing beyond its own budget as a target: the address is not the askers' own,
// so only the claimed validators are served, within the budget Signals aimed there spend.
TEST_F(HostileFloodNetns, ValidationsNamingAThirdPartySendItNoMoreThanItsBudgetWhileAnHonestPeerIsValidated) {
  if (!netns_ready()) GTEST_SKIP() << "needs root, ip namespaces and /usr/bin/python3";
  if (NetnsHarness::sh("command -v nft").first != 0) GTEST_SKIP() << "nft is not installed";
  ASSERT_EQ(net.start(5), "");
  node(kTarget).public_internet_capabilities = {Capability("DIAL"), Capability("ROUT")};
  net.publish(kTarget);
  node(kHonest).public_internet_capabilities = {Capability("ROUT")};
  net.publish(kHonest);
  net.stop_node(kThirdParty);
  net.stop_node(kHostile);
  refs.assign(5, std::vector<std::optional<FilteredNodeRef>>(5));
  for (auto [i, j] : {std::pair{kHonest, kTarget}, std::pair{kTarget, kHonest}}) {
    ASSERT_EQ(net.introduce(i, j, &refs[i][j]), "") << i << " -> " << j;
  }
  for (std::size_t i : {kTarget, kHonest}) make_ready(i);

  const std::string third_ns = net.harness->namespace_name(kThirdParty);
  const Address target_at = net.harness->ipv6(kTarget);
  const Address third_at = net.harness->ipv6(kThirdParty);
  const auto counter = count_packets_from(third_ns, target_at);
  ASSERT_EQ(counter.first, 0) << counter.second;

  constexpr std::size_t kStatements = 96;
  auto crypto = node(kTarget).registry->lookup<Crypto>();
  const NodeId target_id = net.ids[kTarget];
  // A fresh key's own peer info at the hostile process's address, claiming the validator's capability.
  auto claimed_validator = [&](const nmtest::Peer& from) {
    NodeInfo info;
    info.timestamp = get_raw_timestamp();
    info.envelope_support = {kEnvelopeMagicEnv0};
    info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, from.keys.value.key}};
    info.outbound_protocols = ProtocolTypeSet::all();
    info.address_types = AddressTypeSet::all();
    info.capabilities = {Capability("DIAL")};
    info.dial_info_detail_list = {{DialInfoClass::Direct, DialInfoUDP{SocketAddress{net.harness->ipv6(kHostile), 5150}}}};
    return std::make_shared<const PeerInfo>(testing::make_signed_peer_info(info, from.keys));
  };
  const std::vector<DialInfo> aimed = {
      DialInfoUDP{SocketAddress{third_at, 5150}}, DialInfoUDP{SocketAddress{third_at, 53}},
      DialInfoTCP{SocketAddress{third_at, 25}},
      DialInfoWS{SocketAddress{third_at, 80}, socket_address_to_string(SocketAddress{third_at, 80}) + "/ws"},
      DialInfoWS{SocketAddress{third_at, 80}, "zzz0.test/ZZZ0"}};
  FloodFile flood;
  for (std::size_t k = 0; k < kStatements; ++k) {
    const nmtest::Peer from(crypto);
    const Bytes receipt = node(kTarget).runtime->block_on(
        from.receipt(crypto->get(CRYPTO_KIND_BRS0)->random_nonce(), k % 4 >= 2 ? Bytes(40, 0x5a) : Bytes{}));
    SenderPeerInfo sender_peer_info{};
    if (k % 2 == 1) sender_peer_info.opt_peer_info = claimed_validator(from);
    const Bytes body = operation_body(rpc_operation_new_statement(
        RPCStatement{RPCStatementDetail{RPCOperationValidateDialInfo{aimed[k % aimed.size()], receipt, false}}},
        std::move(sender_peer_info)));
    flood.add(node(kTarget).runtime->block_on(from.seal(target_id, body, get_unique_timestamp())), 0, 0);
  }
  if (HasFatalFailure()) return;

  testing::LogCapture logs;
  const DumpLogOnFailure dump_on_failure{logs, "validations"};
  const std::string target_key(node(kTarget).registry->log_key());
  auto validations_received = [&] {
    std::size_t n = 0;
    for (const auto& e : logs.events()) {
      n += e.log_key == target_key && e.message.starts_with("dir=recv kind=statement") &&
           e.message.find(" desc=ValidateDialInfo ") != std::string::npos;
    }
    return n;
  };
  const std::string file = flood.write();
  const auto flood_began = std::chrono::steady_clock::now();
  const std::string hostile_ns = net.harness->namespace_name(kHostile);
  const std::string pace = std::filesystem::temp_directory_path() / ("zzz0-vdi-pace-" + std::to_string(::getpid()));
  std::filesystem::remove(pace);
  ASSERT_EQ(::mkfifo(pace.c_str(), 0600), 0);
  std::jthread feeder([&] {
    int fd = -1;
    nmtest::eventually([&] { return (fd = ::open(pace.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, std::chrono::seconds(30));
    if (fd < 0) return;
    const std::string target_ns = net.harness->namespace_name(kTarget);
    for (std::size_t burst = 16; burst <= flood.count(); burst += 16) {
      if (!nmtest::eventually([&] { return udp_receive_queue(target_ns, 5150) == 0; }, std::chrono::seconds(30))) break;
      if (::write(fd, "n", 1) != 1) break;
    }
    ::close(fd);
  });
  std::string flood_report;
  std::jthread flooder([&] {
    flood_report = NetnsHarness::sh(fmt::format("ip netns exec {} /usr/bin/python3 {}/brisel-core/tests/network_manager/flood_udp_peer.py {} {} {} {}",
                                                hostile_ns, ZANTLE_SOURCE_DIR, file, net.harness->ipv6(kHostile).to_string(),
                                                target_at.to_string() + "/5150", pace))
                       .second;
  });
  // The honest peer's own dial info, validated by the target while the flood goes on.
  const DialInfo honest_dial_info = DialInfoUDP{SocketAddress{net.harness->ipv6(kHonest), 5150}};
  auto validated = run(kHonest, rpc(kHonest)->rpc_call_validate_dial_info(table_rpc_node_ref(*refs[kHonest][kTarget]),
                                                                          honest_dial_info, false));
  flooder.join();
  feeder.join();
  std::filesystem::remove(pace);
  std::remove(file.c_str());
  std::printf("hostile process: %s\n", flood_report.c_str());
  ASSERT_TRUE(validated.has_value()) << validated.error().to_string();
  EXPECT_TRUE(*validated) << "the honest peer's dial info was not validated";
  ASSERT_TRUE(nmtest::eventually([&] { return validations_received() >= kStatements / 2; }, std::chrono::seconds(20)))
      << validations_received() << " of " << kStatements << " validations reached the target";
  const std::size_t handled = validations_received();
  // The target's sends follow the statements' handling, on its own tasks: a loaded machine sees
  // the statements counted before the first send leaves.
  nmtest::eventually([&] { return counted_packets(third_ns) >= 1; }, std::chrono::seconds(10));
  const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_began).count();
  const long packets = counted_packets(third_ns);
  // The third party's address budget: a burst, then its rate over the flood (one packet a send,
  // two for a connection's retry).
  const long budget = kSignalTargetsBurstPerAddress + static_cast<long>(elapsed_s * kSignalTargetsPerAddressPerS) + 1;
  std::printf("validations: %zu reached the target in %.1f s; the third party got %ld packets (budget %ld sends)\n",
              handled, elapsed_s, packets, budget);
  EXPECT_GE(packets, 1) << "no claimed validator was served at all";
  EXPECT_LE(packets, 2 * budget);
}

// A pacer's view of a namespace's UDP traffic, from a thread moved into it: the thread reads its
// own namespace's counters, no process a look, so it keeps up with the receive path.
struct NamespaceUdpCounters {
  // Moves the calling thread into namespace `ns` for good; false when it could not.
  static bool enter(const std::string& ns) {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok && !NetnsHarness::in_host_namespace();
  }
  // The UDP datagrams over IPv6 the namespace's sockets have read or dropped for a full buffer, or -1.
  static long taken() {
    std::ifstream in("/proc/thread-self/net/snmp6");
    long n = 0;
    int seen = 0;
    for (std::string name, value; in >> name >> value;) {
      if (name == "Udp6InDatagrams" || name == "Udp6RcvbufErrors") {
        n += std::stol(value);
        ++seen;
      }
    }
    return seen == 2 ? n : -1;
  }
};

// Whole nodes: a hostile process beside an honest peer sends the target envelopes of fresh keys
// whose bodies do not open, at the rate the target's receive path takes them (a burst goes out
// once the target has read all but the last one: never idle, nothing dropped). Each is a
// punishment of a fresh id: the flood fills the target's punishment table and turns it over. The
// honest peer, in a namespace of its own, asks the target for its status again and again while the
// flood lasts: each question is answered within a second.
TEST_F(HostileFloodNetns, BrokenBodiesOfFreshKeysPastAFullPunishmentTableLeaveAnHonestPeerAnsweredWithinASecond) {
  if (!netns_ready()) GTEST_SKIP() << "needs root, ip namespaces and /usr/bin/python3";
  constexpr std::size_t kFlooder = 2;
  ASSERT_EQ(net.start(3), "");
  // The flooder's namespace keeps no node: the hostile process takes its place.
  net.stop_node(kFlooder);
  refs.assign(3, std::vector<std::optional<FilteredNodeRef>>(3));
  for (auto [i, j] : {std::pair{kHonest, kTarget}, std::pair{kTarget, kHonest}}) {
    ASSERT_EQ(net.introduce(i, j, &refs[i][j]), "") << i << " -> " << j;
  }
  for (std::size_t i : {kTarget, kHonest}) make_ready(i);

  // Most of the table is filled beforehand (sealing 65,536 fresh keys would take the test's time
  // by itself); the flood fills the rest and then evicts the oldest entries, these first.
  constexpr std::size_t kLeftForFlood = 1024;
  constexpr std::size_t kFlood = 8192;
  auto placeholder_id = [](std::uint32_t i) {
    Bytes b(32, 0);
    for (int k = 0; k < 4; ++k) b[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (8 * k));
    return NodeId{CRYPTO_KIND_BRS0, BareNodeId(std::move(b))};
  };
  auto filter = node(kTarget).registry->lookup<NetworkManager>()->address_filter();
  for (std::uint32_t i = 0; i < kMaxPunishmentTableEntries - kLeftForFlood; ++i) {
    filter->punish_node_id(placeholder_id(i), PunishmentCause::Manual);
  }
  ASSERT_EQ(filter->punished_node_id_count(), kMaxPunishmentTableEntries - kLeftForFlood);

  auto crypto = node(kTarget).registry->lookup<Crypto>();
  const NodeId target_id = net.ids[kTarget];
  // Bodies that decipher to a compressed size no body can have.
  const Bytes broken(64, 0xff);
  // Each burst is sealed just before its byte: sealed all at once, the later ones reached a busy
  // machine's target past its 10 s window and were refused unopened, punishing nothing.
  FloodFile flood;
  std::size_t sealed = 0;
  auto seal_next = [&](std::size_t n) {
    for (std::size_t i = 0; i < n && sealed < kFlood; ++i, ++sealed) {
      flood.add(nmtest::Peer(crypto).seal_raw(target_id, broken, get_unique_timestamp()), 0, 0);
    }
  };
  // The flooder sends the first burst by itself.
  seal_next(16);
  if (HasFatalFailure()) return;

  testing::LogCapture logs;
  const DumpLogOnFailure dump_on_failure{logs, "broken-bodies-nodes"};
  const std::string target_key(node(kTarget).registry->log_key());
  auto punished = [&] {
    std::size_t n = 0;
    for (const auto& e : logs.events())
      n += e.log_key == target_key && e.message.find("failed to decrypt envelope body") != std::string::npos;
    return n;
  };
  const std::string file = flood.write();
  const std::string pace = std::filesystem::temp_directory_path() / ("zzz0-broken-nodes-pace-" + std::to_string(::getpid()));
  std::filesystem::remove(pace);
  ASSERT_EQ(::mkfifo(pace.c_str(), 0600), 0);
  const std::string target_ns = net.harness->namespace_name(kTarget);
  std::atomic<bool> watched{true};
  const auto flood_began = std::chrono::steady_clock::now();
  std::jthread feeder([&] {
    if (!NamespaceUdpCounters::enter(target_ns)) {
      watched = false;
      return;
    }
    int fd = -1;
    // O_NONBLOCK opens only once the flooder reads, so a flooder that never starts cannot hang the test.
    nmtest::eventually([&] { return (fd = ::open(pace.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, std::chrono::seconds(30));
    if (fd < 0) return;
    // The flooder sends the first burst by itself; burst n + 1 goes out once the node has taken
    // every burst before burst n. Two bursts at most wait in the socket (some 160 KiB of its 208):
    // the node never waits on the flooder, and the kernel drops nothing. Reading the counters in a
    // loop is the wait; a stall of 30 s ends the flood.
    const long base = NamespaceUdpCounters::taken();
    for (std::size_t burst = 1; burst * 16 < kFlood; ++burst) {
      const long due = base + static_cast<long>((burst - 1) * 16);
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      long taken = 0;
      while ((taken = NamespaceUdpCounters::taken()) >= 0 && taken < due && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
      }
      if (taken < due) break;
      seal_next(16);
      flood.write();
      if (::write(fd, "n", 1) != 1) break;
    }
    ::close(fd);
  });
  std::atomic<bool> flood_done{false};
  std::string flood_report;
  std::jthread flooder([&] {
    flood_report = NetnsHarness::sh(fmt::format("ip netns exec {} /usr/bin/python3 {}/brisel-core/tests/network_manager/flood_udp_peer.py {} {} {} {}",
                                                net.harness->namespace_name(kFlooder), ZANTLE_SOURCE_DIR, file,
                                                net.harness->ipv6(kFlooder).to_string(),
                                                net.harness->ipv6(kTarget).to_string() + "/5150", pace))
                       .second;
    while (!flood_report.empty() && flood_report.back() == '\n') flood_report.pop_back();
    flood_done = true;
  });

  // The honest peer starts once the table is full and turning over: the first placeholder is gone.
  const bool turning_over =
      nmtest::eventually([&] { return !filter->is_node_id_punished(placeholder_id(0)); }, std::chrono::seconds(60));
  const double turned_over_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_began).count();
  constexpr std::size_t kQuestions = 256;
  std::vector<double> answered_s;
  std::vector<std::string> failures;
  while (turning_over && !flood_done && answered_s.size() + failures.size() < kQuestions) {
    const auto asked = std::chrono::steady_clock::now();
    auto reply = node(kHonest).ask_status(*refs[kHonest][kTarget]);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    if (reply.has_value() && reply->is_value()) {
      answered_s.push_back(took);
    } else {
      failures.push_back(reply.has_value() ? reply->to_string() : reply.error().to_string());
    }
  }
  const bool overlapped = !flood_done;
  const std::size_t during = punished();
  flooder.join();
  feeder.join();
  std::filesystem::remove(pace);
  std::remove(file.c_str());
  const double worst = answered_s.empty() ? 0 : *std::max_element(answered_s.begin(), answered_s.end());
  std::printf("hostile process: %s; table turning over %.2f s into the flood\n", flood_report.c_str(), turned_over_s);
  std::printf("honest peer: %zu questions answered during the flood (%zu not), the worst in %.3f s; %zu broken bodies "
              "punished by then; the target's kernel dropped %ld datagrams for a full buffer\n",
              answered_s.size(), failures.size(), worst, during, udp_receive_buffer_drops(target_ns));
  ASSERT_TRUE(watched) << "the pacer could not enter the target's namespace";
  ASSERT_TRUE(turning_over) << punished() << " broken bodies punished; the table was never full";
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GE(answered_s.size(), 8u) << "the flood was over before the honest peer had asked (flood still on: " << overlapped << ")";
  EXPECT_LT(worst, 1.0);
  // The flood went on past the full table, each broken body a punishment, and the table kept its bound.
  EXPECT_GT(during, kLeftForFlood);
  EXPECT_EQ(filter->punished_node_id_count(), kMaxPunishmentTableEntries);
}

// The target's relay passes on ReverseConnect Signals of fresh ids whose signed peer infos list
// sixteen honest nodes' addresses (each of a /56 of its own) beside the sender's own. Then each
// honest node asks for its first hole punch, a Signal naming its own address. Each connect-back
// spends the budget of the one address it goes to, so at most one honest node (the one whose
// address was chosen) finds its budget spent; the rest are punched, as counted where they live.
// The target's filter regains nothing during the test.
TEST_F(HostileFloodNetns, ConnectBacksListingHonestAddressesLeaveTheHonestNodesFirstPunchesServed) {
  if (!netns_ready()) GTEST_SKIP() << "needs root, ip namespaces and /usr/bin/python3";
  if (NetnsHarness::sh("command -v nft").first != 0) GTEST_SKIP() << "nft is not installed";
  net.customize_node = [](std::size_t i, NodeComponentOptions& options) {
    if (i == kTarget) options.network_manager.filter_clock = [] { return Timestamp{1'000'000'000}; };
  };
  ASSERT_EQ(net.start(4), "");
  node(kTarget).public_internet_capabilities = {Capability("SGNL"), Capability("ROUT")};
  node(kRelay).public_internet_capabilities = {Capability("ROUT")};
  net.publish(kTarget);
  net.publish(kRelay);
  // The honest nodes' and the hostile process's namespaces keep no node.
  net.stop_node(kHonest);
  net.stop_node(kHostile);
  refs.assign(4, std::vector<std::optional<FilteredNodeRef>>(4));
  for (auto [i, j] : {std::pair{kRelay, kTarget}, std::pair{kTarget, kRelay}}) {
    ASSERT_EQ(net.introduce(i, j, &refs[i][j]), "") << i << " -> " << j;
  }
  for (std::size_t i : {kTarget, kRelay}) make_ready(i);
  {
    auto relay_ref = table(kTarget)->lookup_node_ref(net.ids[kRelay]);
    ASSERT_TRUE(relay_ref.has_value() && relay_ref->has_value());
    auto& state = *node(kTarget).domains.public_internet;
    std::lock_guard lock(state.mutex);
    state.relays = {**relay_ref};
  }
  node(kTarget).public_internet_relays = {net.public_info(kRelay)};
  net.publish(kTarget);
  ASSERT_EQ(net.introduce(kRelay, kTarget, &refs[kRelay][kTarget]), "");

  // Sixteen honest addresses in the honest namespace, each a /56 of its own; a counter of every
  // packet the target sends there.
  constexpr std::size_t kHonestNodes = 16;
  const std::string honest_ns = net.harness->namespace_name(kHonest);
  std::vector<Address> honest;
  std::vector<std::string> adds;
  for (std::uint8_t k = 0; k < kHonestNodes; ++k) {
    auto o = net.harness->ipv6(kHonest).octets;
    o[6] = static_cast<std::uint8_t>(0x90 + k);
    honest.push_back(Address::ipv6(o));
    adds.push_back(fmt::format("ip -n {} addr add {}/128 dev eth0 nodad", honest_ns, honest.back().to_string()));
  }
  for (const auto& [rc, out] : NetnsHarness::sh_each(adds)) ASSERT_EQ(rc, 0) << out;
  const Address target_at = net.harness->ipv6(kTarget);
  const auto counter = count_packets_from(honest_ns, target_at);
  ASSERT_EQ(counter.first, 0) << counter.second;

  auto crypto = node(kTarget).registry->lookup<Crypto>();
  const NodeId target_id = net.ids[kTarget];
  auto seal = [&](const nmtest::Peer& from, const Bytes& body) {
    return node(kTarget).runtime->block_on(from.seal(target_id, body, get_unique_timestamp()));
  };
  auto signal_from = [&](const nmtest::Peer& from, const std::vector<Address>& listed, std::optional<Address> punch_at) {
    NodeInfo info;
    info.timestamp = get_raw_timestamp();
    info.envelope_support = {kEnvelopeMagicEnv0};
    info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, from.keys.value.key}};
    info.outbound_protocols = ProtocolTypeSet::all();
    info.address_types = AddressTypeSet::all();
    for (const Address& a : listed) info.dial_info_detail_list.push_back({DialInfoClass::Direct, DialInfoUDP{SocketAddress{a, 5150}}});
    auto peer = std::make_shared<const PeerInfo>(testing::make_signed_peer_info(info, from.keys));
    const Bytes receipt = node(kTarget).runtime->block_on(
        from.receipt(crypto->get(CRYPTO_KIND_BRS0)->random_nonce(), nmtest::text_bytes("ZZZ0")));
    SignalInfo signal = punch_at ? SignalInfo{SignalInfoHolePunch{receipt, std::move(peer), DialInfoUDP{SocketAddress{*punch_at, 5150}}}}
                                 : SignalInfo{SignalInfoReverseConnect{receipt, std::move(peer)}};
    return operation_body(rpc_operation_new_statement(RPCStatement{RPCStatementDetail{RPCOperationSignal{std::move(signal)}}},
                                                      SenderPeerInfo{}));
  };
  constexpr std::size_t kHostileSignals = 8;
  std::vector<Address> listed = honest;
  listed.push_back(net.harness->ipv6(kHostile));
  std::vector<Bytes> hostile_signals;
  for (std::size_t k = 0; k < kHostileSignals; ++k) {
    const nmtest::Peer from(crypto);
    hostile_signals.push_back(seal(from, signal_from(from, listed, std::nullopt)));
  }
  std::vector<Bytes> honest_signals;
  for (const Address& a : honest) {
    const nmtest::Peer owner(crypto);
    honest_signals.push_back(seal(owner, signal_from(owner, {a}, a)));
  }
  if (HasFatalFailure()) return;

  testing::LogCapture logs;
  const DumpLogOnFailure dump_on_failure{logs, "connect-backs"};
  const std::string target_key(node(kTarget).registry->log_key());
  auto target_logged = [&](std::string_view needle) {
    std::size_t n = 0;
    for (const auto& e : logs.events()) n += e.log_key == target_key && e.message.find(needle) != std::string::npos;
    return n;
  };
  // A signal's outcome at the target: its receipt sent, or a refusal.
  auto outcomes = [&] {
    return target_logged("desc=ReturnReceipt") + target_logged("signal target is over its budget") +
           target_logged("signal already in progress") + target_logged("capable dialinfo found");
  };
  const std::string hostile_ns = net.harness->namespace_name(kHostile);
  const std::string relay_dest = net.harness->ipv6(kRelay).to_string() + "/5150";
  // One at a time, each once the last was acted on or refused: the signal places in flight play no part.
  std::size_t sent = 0;
  auto send_each = [&](const std::vector<Bytes>& signals) {
    bool all = true;
    for (const Bytes& signal : signals) {
      FloodFile file;
      file.add(signal, 0, 0);
      const std::string path = file.write();
      NetnsHarness::sh(fmt::format("ip netns exec {} /usr/bin/python3 {}/brisel-core/tests/network_manager/flood_udp_peer.py {} {} {} ''",
                                   hostile_ns, ZANTLE_SOURCE_DIR, path, net.harness->ipv6(kHostile).to_string(), relay_dest));
      std::remove(path.c_str());
      ++sent;
      all = nmtest::eventually([&] { return outcomes() >= sent; }, std::chrono::seconds(10)) && all;
    }
    return all;
  };
  const bool hostile_done = send_each(hostile_signals);
  const std::size_t hostile_served = target_logged("desc=ReturnReceipt");
  const long before_honest = counted_packets(honest_ns);
  const std::size_t refused_before = target_logged("signal target is over its budget");
  const bool honest_done = send_each(honest_signals);
  const std::size_t honest_refused = target_logged("signal target is over its budget") - refused_before;
  const std::size_t honest_served = target_logged("desc=ReturnReceipt") - hostile_served;
  // Each honest punch the target acted on is a punch and a receipt to that honest node.
  nmtest::eventually([&] { return counted_packets(honest_ns) - before_honest >= 2 * static_cast<long>(honest_served); },
                     std::chrono::seconds(10));
  const long honest_packets = counted_packets(honest_ns) - before_honest;
  std::printf("connect-backs: %zu of %zu hostile signals acted on (%ld packets to the honest nodes); honest first punches: "
              "%zu served, %zu refused over budget, of %zu; %ld packets reached the honest nodes\n",
              hostile_served, kHostileSignals, before_honest, honest_served, honest_refused, kHonestNodes, honest_packets);
  EXPECT_TRUE(hostile_done) << "a hostile signal was neither acted on nor refused";
  EXPECT_TRUE(honest_done) << "an honest signal was neither acted on nor refused";
  EXPECT_EQ(hostile_served, kSignalTargetsBurstPerAddress) << "the one address connected back to bounds the hostile signals";
  EXPECT_LE(honest_refused, 1u) << "honest nodes' first punches were refused for addresses a connect-back only listed";
  EXPECT_GE(honest_served, kHonestNodes - 1);
  EXPECT_GE(honest_packets, 2 * static_cast<long>(kHonestNodes - 1));
  // The connect-backs went to one address each: at most its budget's worth reached the honest nodes.
  EXPECT_LE(before_honest, static_cast<long>(kSignalTargetsBurstPerAddress));
}

// One TCP connection from a host of another subscriber's /64 in the honest peer's own /56 carries
// one short packet. The target punishes that host, and only it: the honest peer's questions, over
// UDP and over new TCP connections, are all answered after it.
TEST_F(HostileFloodNetns, OneBadStreamPacketFromANeighbouringSlash64LeavesTheHonestPeerOfItsSlash56Answered) {
  if (!netns_ready()) GTEST_SKIP() << "needs root, ip namespaces and /usr/bin/python3";
  ASSERT_EQ(net.start(4), "");
  net.stop_node(kRelay);
  net.stop_node(kHostile);
  refs.assign(4, std::vector<std::optional<FilteredNodeRef>>(4));
  for (auto [i, j] : {std::pair{kHonest, kTarget}, std::pair{kTarget, kHonest}}) {
    ASSERT_EQ(net.introduce(i, j, &refs[i][j]), "") << i << " -> " << j;
  }
  for (std::size_t i : {kTarget, kHonest}) make_ready(i);
  auto filter = node(kTarget).registry->lookup<NetworkManager>()->address_filter();

  // The hostile host: an address of the honest peer's /56, in a /64 of its own.
  const Address honest_at = net.harness->ipv6(kHonest);
  auto o = honest_at.octets;
  o[7] ^= 0x80;
  o[15] = 0x66;
  const Address hostile_at = Address::ipv6(o);
  ASSERT_EQ(ip_prefix_block(56, hostile_at), ip_prefix_block(56, honest_at));
  ASSERT_NE(ip_prefix_block(64, hostile_at), ip_prefix_block(64, honest_at));
  const std::string hostile_ns = net.harness->namespace_name(kHostile);
  const auto added = NetnsHarness::sh(fmt::format("ip -n {} addr add {}/128 dev eth0 nodad", hostile_ns, hostile_at.to_string()));
  ASSERT_EQ(added.first, 0) << added.second;
  std::optional<SocketAddress> target_tcp;
  if (const PeerInfoPtr info = net.public_info(kTarget)) {
    for (const auto& d : info->node_info.dial_info_detail_list) {
      if (const auto* t = std::get_if<DialInfoTCP>(&d.dial_info); t && t->socket_address.address.type == AddressType::IPV6)
        target_tcp = t->socket_address;
    }
  }
  ASSERT_TRUE(target_tcp.has_value()) << "the target publishes no IPv6 TCP dial info";

  // One framed packet of one byte: too short for an envelope.
  const std::string script = fmt::format(
      "import socket\n"
      "s = socket.create_connection(('{}', {}), timeout=5, source_address=('{}', 0))\n"
      "s.sendall(b'BR\\x01\\x00E')\n"
      "s.shutdown(socket.SHUT_WR)\n"
      "s.settimeout(5)\n"
      "try:\n    print('closed' if s.recv(1) == b'' else 'data')\nexcept OSError as e:\n    print('error', e)\n",
      target_tcp->address.to_string(), target_tcp->port, hostile_at.to_string());
  const std::string script_path = std::filesystem::temp_directory_path() / ("zzz0-bad-stream-" + std::to_string(::getpid()) + ".py");
  std::ofstream(script_path) << script;
  const auto sent = NetnsHarness::sh(fmt::format("ip netns exec {} /usr/bin/python3 {}", hostile_ns, script_path));
  std::remove(script_path.c_str());
  EXPECT_NE(sent.second.find("closed"), std::string::npos) << sent.second;
  ASSERT_TRUE(nmtest::eventually([&] { return filter->is_address_punished(hostile_at); }, std::chrono::seconds(10)))
      << "the bad packet was not punished";
  EXPECT_FALSE(filter->is_address_punished(honest_at)) << "the honest peer's /56 was punished with the hostile host";

  // The honest peer asks over UDP and over TCP, each time afresh.
  auto over = [&](ProtocolType protocol) {
    FilteredNodeRef ref = *refs[kHonest][kTarget];
    ref.filter.dial_info_filter.protocol_type_set = ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(protocol));
    ref.filter.dial_info_filter.address_type_set = AddressTypeSet::from_bits(AddressTypeSet::bit(AddressType::IPV6));
    ref.sequencing = protocol == ProtocolType::UDP ? Sequencing::PreferUnordered : Sequencing::EnsureOrdered;
    return ref;
  };
  constexpr int kQuestions = 8;
  int answered_udp = 0;
  int answered_tcp = 0;
  std::string failure;
  for (int k = 0; k < kQuestions; ++k) {
    for (ProtocolType protocol : {ProtocolType::UDP, ProtocolType::TCP}) {
      auto reply = node(kHonest).ask_status(over(protocol));
      if (reply.has_value() && reply->is_value()) {
        ++(protocol == ProtocolType::UDP ? answered_udp : answered_tcp);
      } else if (failure.empty()) {
        failure = reply.has_value() ? reply->to_string() : reply.error().to_string();
      }
    }
  }
  std::printf("honest peer after the bad packet: %d of %d answered over UDP, %d of %d over TCP\n", answered_udp,
              kQuestions, answered_tcp, kQuestions);
  EXPECT_EQ(answered_udp, kQuestions) << failure;
  EXPECT_EQ(answered_tcp, kQuestions) << failure;
  EXPECT_TRUE(filter->is_address_punished(hostile_at));
}

}  // namespace
}  // namespace brisel
