// Whole nodes on their own routing domains and native network, in namespaces the test makes (root
// only): two nodes on one local network record each other's status there and then ask no more
// than their ping schedule says.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"
#include "brisel-core/testing/wired_node.hpp"

namespace brisel {
namespace {

using testing::NetnsHarness;
using testing::RtNetnsCluster;
using testing::WiredNode;
using Clock = std::chrono::steady_clock;

class RoutingDomainsNetns : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(net.stop()) << "a namespace was left"; }
  void make_bootstrapped(std::size_t n) {
    if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
    if (NetnsHarness::sh("command -v dnsmasq").first != 0) GTEST_SKIP() << "dnsmasq is not installed";
    ASSERT_EQ(net.start_bootstrapped(n), "");
  }
  RtNetnsCluster net;
};

// What `node` holds of `other` in `domain`: whether it has its node status, and whether the node
// info timestamp `other` last reported seeing is this node's published one.
struct DomainView {
  bool status = false;
  bool seen_ours = false;
};
DomainView view_of(WiredNode& node, const NodeId& other, RoutingDomain domain) {
  auto table = node.registry->lookup<RoutingTable>();
  auto found = table->lookup_node_ref(other);
  if (!found || !*found) return {};
  const PeerInfoPtr own = node.published_peer_info(domain);
  return (*found)->operate([&](const BucketEntryLiveState& st) {
    const auto& d = st.domain(domain);
    return DomainView{d.node_status.has_value(), own && d.last_seen_our_node_info_ts == own->node_info.timestamp};
  });
}

std::string field(const std::string& message, const std::string& name) {
  const auto at = message.find(name);
  if (at == std::string::npos) return {};
  const auto from = at + name.size();
  return message.substr(from, message.find_first_of(" ,}", from) - from);
}

TEST_F(RoutingDomainsNetns, LocalNetworkPeersRecordEachOthersStatusAndStopAsking) {
  testing::LogCapture logs;
  make_bootstrapped(2);
  if (IsSkipped() || HasFatalFailure()) return;
  WiredNode& a = *net.nodes[0];
  WiredNode& b = *net.nodes[1];
  PeerInfoPtr la, lb;
  ASSERT_TRUE(net.wait_until(
      [&] {
        la = a.published_peer_info(RoutingDomain::LocalNetwork);
        lb = b.published_peer_info(RoutingDomain::LocalNetwork);
        return la && lb;
      },
      std::chrono::seconds(30), {}, false))
      << "no LocalNetwork peer info published";
  // Both are on the harness's one 10/8 subnet: each offers its address there.
  for (const auto& [info, i] : {std::pair{la, 0}, std::pair{lb, 1}}) {
    bool on_subnet = false;
    for (const auto& d : info->node_info.dial_info_detail_list)
      on_subnet = on_subnet || dial_info_socket_address(d.dial_info).address == net.harness->ipv4(i);
    EXPECT_TRUE(on_subnet) << "node " << i;
  }
  ASSERT_TRUE(a.know(lb).has_value());
  ASSERT_TRUE(b.know(la).has_value());

  auto settled = [&] {
    const auto ab = view_of(a, b.node_id(), RoutingDomain::LocalNetwork);
    const auto ba = view_of(b, a.node_id(), RoutingDomain::LocalNetwork);
    return ab.status && ab.seen_ours && ba.status && ba.seen_ours;
  };
  ASSERT_TRUE(net.wait_until(settled, std::chrono::seconds(30), {}, false))
      << "A->B status " << view_of(a, b.node_id(), RoutingDomain::LocalNetwork).status << " seen "
      << view_of(a, b.node_id(), RoutingDomain::LocalNetwork).seen_ours << "; B->A status "
      << view_of(b, a.node_id(), RoutingDomain::LocalNetwork).status << " seen "
      << view_of(b, a.node_id(), RoutingDomain::LocalNetwork).seen_ours;

  // From here on only the reachability schedule asks: per node and ordering one question when the
  // last is 5 s old. Five ticks of node 0 (about a second apart, more on a loaded machine).
  const std::size_t mark = logs.events().size();
  const auto begin = Clock::now();
  int ticks = 0;
  ASSERT_TRUE(net.wait_until([&] { return ++ticks > 5; }, std::chrono::seconds(30), {}, false));
  const double elapsed_s = std::chrono::duration<double>(Clock::now() - begin).count();
  EXPECT_TRUE(settled()) << "a node lost the other's status or timestamp";

  const auto events = logs.events();
  std::size_t repeats = 0, pings = 0;
  std::set<std::string> local_questions;
  std::map<std::string, std::string> received_in;
  for (std::size_t k = 0; k < events.size(); ++k) {
    const std::string& m = events[k].message;
    if (m.starts_with("dir=send kind=question") && m.find("desc=StatusQ") != std::string::npos &&
        m.find("routing_domain_set: 1,") != std::string::npos) {
      local_questions.insert(field(m, "op_id="));
    }
    if (m.starts_with("dir=recv kind=question") && m.find("desc=StatusQ") != std::string::npos) {
      received_in[field(m, "op_id=")] = field(m, "routing_domain: ");
    }
    if (k < mark) continue;
    if (m.find("rd=LocalNetwork") != std::string::npos &&
        (m.starts_with("Ping reason: node_status is none") || m.starts_with("Ping reason: has not seen our node info"))) {
      ++repeats;
    }
    if (m.starts_with("Enqueued ") && m.find(" pings for Reliability(LOC)") != std::string::npos) {
      pings += std::stoul(m.substr(9));
    }
  }
  EXPECT_EQ(repeats, 0u) << "the status or the node info timestamp was asked for again";
  // Two nodes, two orderings, one question each per 5 s (and one at the window's start).
  const auto allowed = static_cast<std::size_t>(2 * 2 * (elapsed_s / 5.0 + 1.0));
  EXPECT_LE(pings, allowed) << "in " << elapsed_s << " s";
  std::printf("LocalNetwork pings after settling: %zu in %.1f s\n", pings, elapsed_s);

  // Every LocalNetwork question arrived over a flow of the local network, never over one of the
  // public internet (the receiver would file its timestamps under the wrong domain).
  ASSERT_FALSE(local_questions.empty());
  std::size_t matched = 0;
  for (const auto& id : local_questions) {
    auto it = received_in.find(id);
    if (it == received_in.end()) continue;
    ++matched;
    EXPECT_EQ(it->second, "LocalNetwork") << "question " << id;
  }
  EXPECT_GT(matched, 0u);
}

// The harness's router namespace: a node behind it reaches a public node, which sees it at the
// router's WAN address (masquerade); a new exchange started from the public side gets nothing back.
// Real UDP sockets of Python's standard library on both sides.
std::string udp_exchange(const NetnsHarness& h, std::size_t server, std::size_t client, const Address& to) {
  // The server answers with the address it saw the client at; the client sends every 0.2 s (the
  // server may not be bound yet) and gives up after 3 s.
  const std::string serve =
      "import socket; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(('0.0.0.0',5199)); s.settimeout(6)\n"
      "try:\n d,a=s.recvfrom(64); s.sendto(a[0].encode(),a)\nexcept OSError: pass";
  const std::string ask = fmt::format(
      "import socket,time; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(0.2); end=time.time()+3\n"
      "while time.time()<end:\n s.sendto(b'x',('{}',5199))\n try:\n  print(s.recv(64).decode()); break\n"
      " except OSError: pass\nelse:\n print('no answer')",
      to.to_string());
  const auto out = NetnsHarness::sh(fmt::format("(ip netns exec {} /usr/bin/python3 -c \"{}\" &) ; ip netns exec {} /usr/bin/python3 -c \"{}\"",
                                                h.namespace_name(server), serve, h.namespace_name(client), ask));
  return out.second;
}

TEST(NetnsRouterNamespace, MasqueradesTheLanAndDropsNewInbound) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  if (NetnsHarness::sh("test -x /usr/bin/python3").first != 0) GTEST_SKIP() << "no /usr/bin/python3";
  std::string prefix;
  {
    NetnsHarness h(2, NetnsHarness::Options{.public_ipv4 = true, .behind_nat = {1}});
    ASSERT_EQ(h.error(), "");
    prefix = h.prefix();
    EXPECT_TRUE(h.behind_nat(1));
    EXPECT_FALSE(h.behind_nat(0));
    EXPECT_EQ(h.router_namespace(0), "");
    EXPECT_NE(h.router_namespace(1), "");
    EXPECT_EQ(udp_exchange(h, 0, 1, h.public_ipv4(0)), h.public_ipv4(1).to_string() + "\n");
    EXPECT_EQ(udp_exchange(h, 1, 0, h.public_ipv4(1)), "no answer\n");
  }
  EXPECT_EQ(NetnsHarness::sh("ip netns list").second.find(prefix), std::string::npos) << "a namespace was left";
}

}  // namespace
}  // namespace brisel
