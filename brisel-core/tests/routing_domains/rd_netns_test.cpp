// Whole nodes on their own routing domains and native network, in namespaces the test makes (root
// only): two nodes on one local network record each other's status there and then ask no more
// than their ping schedule says; a node behind a NAT router joins and is reached through the
// inbound relay it chose.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/bucket_entry/entry_flows.hpp"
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

// Every captured line, one per line with the node's log key, into a file named after the harness
// (for reading a failed run).
std::string dump_logs(const testing::LogCapture& logs, const std::string& name) {
  const std::string path = "/tmp/" + name + "log.txt";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return "(no log file)";
  for (const auto& e : logs.events())
    std::fprintf(f, "[%s] %d %s: %s\n", e.log_key.c_str(), static_cast<int>(e.level), e.target.c_str(), e.message.c_str());
  std::fclose(f);
  return path;
}

bool has_relay(const PeerInfoPtr& info) { return info && !info->node_info.relay_info_list.empty(); }

bool relay_names(const PeerInfoPtr& info, const NodeId& id) {
  if (!info) return false;
  for (const auto& r : info->node_info.relay_info_list)
    for (const auto& n : r.node_ids.items)
      if (n == id) return true;
  return false;
}

// A node behind the router namespace (masquerade, new inbound dropped) among six public nodes: its
// questions are answered through the masquerade, its dial-info checks find that nobody can reach
// it from outside, it picks one of the public nodes as its inbound relay and publishes peer info
// naming it, and another public node reaches it through that relay.
TEST_F(RoutingDomainsNetns, NodeBehindNatIsReachedThroughItsInboundRelay) {
  testing::LogCapture logs;
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  if (NetnsHarness::sh("command -v dnsmasq").first != 0) GTEST_SKIP() << "dnsmasq is not installed";
  if (NetnsHarness::sh("command -v nft").first != 0) GTEST_SKIP() << "nft is not installed";
  constexpr std::size_t kNodes = 7;
  constexpr std::size_t kNat = kNodes - 1;
  ASSERT_EQ(net.start_bootstrapped(kNodes, {}, {kNat}), "");
  const std::string log_name = net.harness->prefix();
  WiredNode& natted = *net.nodes[kNat];

  // Its answers come back through the masquerade: it holds every public node.
  const bool held = net.wait_until(
      [&] { return testing::count_known(natted, net.others(kNat), BucketEntryState::Unreliable) == kNat; },
      std::chrono::seconds(40));
  ASSERT_TRUE(held) << "the node behind NAT holds" << net.bucket_line(kNat) << "; logs in " << dump_logs(logs, log_name);

  // It finds it cannot be reached from outside and publishes a relay among the public nodes.
  PeerInfoPtr published;
  const bool relayed = net.wait_until(
      [&] {
        published = natted.published_peer_info(RoutingDomain::PublicInternet);
        return has_relay(published);
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(relayed) << "no relay published; logs in " << dump_logs(logs, log_name);
  for (const auto& d : published->node_info.dial_info_detail_list) {
    EXPECT_GE(static_cast<int>(d.class_), static_cast<int>(DialInfoClass::Blocked))
        << "a directly reachable class published: " << dial_info_to_string(d.dial_info);
  }
  std::optional<std::size_t> relay;
  for (std::size_t j = 0; j < kNat; ++j)
    if (relay_names(published, net.ids[j])) relay = j;
  ASSERT_TRUE(relay.has_value()) << "the relay is none of the public nodes";

  // A public node other than the relay reaches it through the relay.
  const std::size_t asker = *relay == 1 ? 2 : 1;
  WiredNode& a = *net.nodes[asker];
  auto ref = a.know(published);
  ASSERT_TRUE(ref.has_value()) << ref.error();
  // The asker's candidates all go through the relay: a reverse connection it signals there, and
  // the relay passing the traffic on.
  auto of_relay = [&](const DialInfo& d) {
    for (const auto& r : net.public_info(*relay)->node_info.dial_info_detail_list)
      if (r.dial_info == d) return true;
    return false;
  };
  ContactMethodRequest request;
  request.peer_a = a.published_peer_info(RoutingDomain::PublicInternet);
  request.peer_b = published;
  request.own_node_info_published = true;
  const auto candidates =
      a.registry->lookup<RoutingTable>()->routing_domain_controller(RoutingDomain::PublicInternet)->contact_methods(request);
  std::size_t inbound_relay = 0;
  for (const auto& m : candidates) {
    if (const auto* r = std::get_if<ContactMethodSignalReverse>(&m)) {
      EXPECT_TRUE(of_relay(r->relay_di)) << contact_method_to_string(m);
    } else if (const auto* in = std::get_if<ContactMethodInboundRelay>(&m)) {
      EXPECT_TRUE(of_relay(in->relay_di)) << contact_method_to_string(m);
      ++inbound_relay;
    } else {
      ADD_FAILURE() << "not through the relay: " << contact_method_to_string(m);
    }
  }
  EXPECT_GT(inbound_relay, 0u);
  auto method = a.registry->lookup<NetworkManager>()->get_contact_method(table_net_filtered(*ref));
  ASSERT_TRUE(method.has_value()) << method.error();
  ASSERT_TRUE(method->method.has_value()) << node_contact_method_result_debug(*method);
  EXPECT_TRUE(std::holds_alternative<ContactMethodSignalReverse>(*method->method))
      << node_contact_method_result_debug(*method);

  // From here on nothing passes between the asker and the node behind NAT directly, and the asker
  // forgets its flows to it: whatever reaches the node now went through the relay. The reverse
  // connection cannot reach the asker either, so the question goes on through the relay.
  const std::string router = net.harness->router_namespace(kNat);
  for (const char* side : {"saddr", "daddr"}) {
    const auto blocked = NetnsHarness::sh(fmt::format("ip netns exec {} nft insert rule inet zt_filter forward ip {} {} drop",
                                                      router, side, net.harness->public_ipv4(asker).to_string()));
    ASSERT_EQ(blocked.first, 0) << blocked.second;
  }
  // What was already on its way may still record a flow: forget them until a whole tick of node 0
  // passes without one.
  ASSERT_TRUE(net.wait_until(
      [&] { return ref->node_ref.operate([](const BucketEntryLiveState& st) { return st.last_flows.empty(); }); },
      std::chrono::seconds(10),
      [&] { ref->node_ref.operate_mut([](BucketEntryLiveState& st) { clear_last_flows(st, DialInfoFilter{}); }); }, false));
  const std::string relay_key(net.nodes[*relay]->registry->log_key());
  const std::size_t mark = logs.events().size();
  const int answered_before = natted.status_answers->load();
  auto answer = a.ask_status(*ref);
  ASSERT_TRUE(answer.has_value() && answer->is_value())
      << "unanswered: " << (answer.has_value() ? answer->to_string() : answer.error().to_string()) << "; logs from line "
      << mark << " in " << dump_logs(logs, log_name);
  EXPECT_GT(natted.status_answers->load(), answered_before);
  const auto events = logs.events();
  std::size_t passed_on = 0;
  const std::string asker_key(a.registry->log_key());
  std::size_t relayed_sends = 0;
  for (std::size_t k = mark; k < events.size(); ++k) {
    const auto& e = events[k];
    if (e.log_key == relay_key && e.message.starts_with("inbound relaying")) ++passed_on;
    if (e.log_key == asker_key && e.message.starts_with("ContactMethod: InboundRelay(relay=")) ++relayed_sends;
  }
  EXPECT_GE(passed_on, 2u) << "the relay passed on neither the signal nor the question; logs in " << dump_logs(logs, log_name);
  EXPECT_GE(relayed_sends, 1u) << "the question did not go on through the relay; logs in " << dump_logs(logs, log_name);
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
