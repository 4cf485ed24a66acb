// Whole nodes on their own routing domains and native network, in namespaces the test makes (root
// only): two nodes on one local network record each other's status there and then ask no more
// than their ping schedule says; a node behind a NAT router joins, is reached through the inbound
// relay it chose, and through another once that relay stops, and finds its router's address again
// once its peers reach it through that relay; two nodes each behind a NAT router
// of its own reach each other by a hole punch; a node behind a router that forwards its port has
// its public address validated by its peers; eight nodes with one behind NAT
// bootstrap and hold each other; a node whose shutdown hangs ends the run instead of hanging it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brisel-core/src/network_manager/connection_manager.hpp"
#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/bucket_entry/entry_flows.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_controllers.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-core/src/types/key_text.hpp"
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

class NetnsCluster : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(net.stop()) << "a namespace was left"; }
  void make_bootstrapped(std::size_t n) {
    if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
    if (NetnsHarness::sh("command -v dnsmasq").first != 0) GTEST_SKIP() << "dnsmasq is not installed";
    ASSERT_EQ(net.start_bootstrapped(n), "");
  }
  RtNetnsCluster net;
};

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

bool relay_names(const PeerInfoPtr& info, const NodeId& id) {
  if (!info) return false;
  for (const auto& r : info->node_info.relay_info_list)
    for (const auto& n : r.node_ids.items)
      if (n == id) return true;
  return false;
}

// The cluster's tests; start_with_nat makes its last node sit behind the router namespace
// (masquerade, new inbound dropped).
class RoutingDomainsNetns : public NetnsCluster {
 protected:
  // With `relays`, only those public nodes offer to relay. An asker whose direct traffic with the
  // node behind NAT is blocked must stay outside its relay path. And the node replaces a relay
  // that ranks among the slowest two thirds of its candidates at any of its checks, every 10 s,
  // which on a loaded machine is any of them now and then: the relay it left refuses at once what
  // is still sent through it, and an asker holding the older peer info loses its question there.
  // A lone candidate always ranks first, so a test that asks through the relay keeps one.
  void start_with_nat(std::size_t n, std::vector<std::size_t> relays = {}) {
    logs.emplace();
    if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
    if (NetnsHarness::sh("command -v dnsmasq").first != 0) GTEST_SKIP() << "dnsmasq is not installed";
    if (NetnsHarness::sh("command -v nft").first != 0) GTEST_SKIP() << "nft is not installed";
    nat = n - 1;
    if (!relays.empty()) {
      net.configure_node = [relays, nat = nat](std::size_t i, BriselConfig& config) {
        if (i != nat && std::find(relays.begin(), relays.end(), i) == relays.end())
          config.capabilities.disable.push_back(FourCC("RLAY"));
      };
    }
    // Until it publishes, the node behind NAT holds only the nodes named in node 0's bootstrap
    // answer, and its refreshes ask only nodes that offer to relay (the closest-peers one waits for
    // the publishing): a candidate node 0 had not yet heard of when it answered (on a loaded
    // machine, now and then) would stay unknown to it, with no relay to publish. With candidates
    // named, it starts once node 0 has heard from each.
    if (!relays.empty()) net.held_back = 1;
    ASSERT_EQ(net.start_bootstrapped(n, {}, {nat}), "");
    log_name = net.harness->prefix();
    net.on_stop_hang = [this] {
      if (logs) std::fprintf(stderr, "logs of the hung run in %s\n", dump_logs(*logs, log_name).c_str());
    };
    if (relays.empty()) return;
    const auto unheard = [&] {
      std::string out;
      for (const std::size_t r : relays) {
        const auto state = testing::entry_state(*net.nodes[0], net.ids[r]);
        if (r != 0 && (!state || *state < BucketEntryState::Unreliable)) out += fmt::format(" node {};", r);
      }
      return out;
    };
    ASSERT_TRUE(net.wait_until([&] { return unheard().empty(); }, std::chrono::seconds(40), {}, false))
        << "node 0 has not heard from the relay candidates" << unheard();
    ASSERT_EQ(net.start_held_back(), "");
  }

  WiredNode& natted() { return *net.nodes[nat]; }
  PeerInfoPtr nat_published() { return natted().published_peer_info(RoutingDomain::PublicInternet); }
  // The running public node `info` names as its relay.
  std::optional<std::size_t> relay_of(const PeerInfoPtr& info) const {
    for (std::size_t j = 0; j < nat; ++j)
      if (net.nodes[j]->api && relay_names(info, net.ids[j])) return j;
    return std::nullopt;
  }

  // Waits until the node behind NAT has held each running public node, finds nobody can reach it
  // from outside and publishes a peer info naming one of them as its relay, and no directly
  // reachable class, within `limit`; `not_relay`, when given, must not be named any more.
  void wait_relayed(PeerInfoPtr& published, std::size_t& relay, std::optional<std::size_t> not_relay = std::nullopt,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
    // Each at one check, not all at one: with six peers one of them is often Missing at any one
    // instant on a loaded machine (a question unanswered in time, until its next answer).
    const std::string never_held = net.wait_node_holds_each(nat, BucketEntryState::Unreliable, std::chrono::seconds(40));
    ASSERT_EQ(never_held, "") << "the node behind NAT holds" << net.bucket_line(nat) << "; logs in "
                              << dump_logs(*logs, log_name);
    const bool relayed = net.wait_until(
        [&] {
          published = nat_published();
          return relay_of(published).has_value() && !(not_relay && relay_names(published, net.ids[*not_relay]));
        },
        limit);
    ASSERT_TRUE(relayed) << "no relay among the running public nodes published: "
                         << (published ? debug_form(*published, false) : std::string("(none)")) << "; logs in "
                         << dump_logs(*logs, log_name);
    relay = *relay_of(published);
    for (const auto& d : published->node_info.dial_info_detail_list) {
      EXPECT_GE(static_cast<int>(d.class_), static_cast<int>(DialInfoClass::Blocked))
          << "a directly reachable class published: " << dial_info_to_string(d.dial_info);
    }
  }

  // Whether `d` is one of the dial infos node `relay` published.
  bool of_node(std::size_t relay, const DialInfo& d) const {
    const PeerInfoPtr info = net.public_info(relay);
    if (!info) return false;
    for (const auto& r : info->node_info.dial_info_detail_list)
      if (r.dial_info == d) return true;
    return false;
  }

  // Public node `asker` (not the relay) learns `published` and reaches the node behind NAT only
  // through `relay`: every contact method it computes goes through the relay, and a StatusQ is
  // answered with direct traffic between the two blocked at the router and old flows forgotten.
  // With `fallback`, the asker's log must also show the question going on as InboundRelay after
  // the reverse connection could not reach it.
  void reach_through_relay(std::size_t relay, std::size_t asker, const PeerInfoPtr& published, bool fallback = true) {
    WiredNode& a = *net.nodes[asker];
    auto ref = a.know(published);
    ASSERT_TRUE(ref.has_value()) << ref.error();
    // The asker's candidates all go through the relay: a reverse connection it signals there, and
    // the relay passing the traffic on.
    ContactMethodRequest request;
    request.peer_a = a.published_peer_info(RoutingDomain::PublicInternet);
    request.peer_b = published;
    request.own_node_info_published = true;
    const auto candidates = a.registry->lookup<RoutingTable>()
                                ->routing_domain_controller(RoutingDomain::PublicInternet)
                                ->contact_methods(request);
    std::size_t inbound_relay = 0;
    for (const auto& m : candidates) {
      if (const auto* r = std::get_if<ContactMethodSignalReverse>(&m)) {
        EXPECT_TRUE(of_node(relay, r->relay_di)) << contact_method_to_string(m);
      } else if (const auto* in = std::get_if<ContactMethodInboundRelay>(&m)) {
        EXPECT_TRUE(of_node(relay, in->relay_di)) << contact_method_to_string(m);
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

    // From here on nothing passes between the asker and the node behind NAT directly, and the
    // asker forgets its flows to it: whatever reaches the node now went through the relay. The
    // reverse connection cannot reach the asker either, so the question goes on through the relay.
    const std::string router = net.harness->router_namespace(nat);
    for (const char* side : {"saddr", "daddr"}) {
      const auto blocked = NetnsHarness::sh(fmt::format("ip netns exec {} nft insert rule inet zt_filter forward ip {} {} drop",
                                                        router, side, net.harness->public_ipv4(asker).to_string()));
      ASSERT_EQ(blocked.first, 0) << blocked.second;
    }
    // A stream connection between the two that was open before the block stays open at both ends
    // (the router drops the close too) and would carry whatever is sent over it into the drop:
    // each side closes its own connections to the other's address. What was already on its way
    // may still record a direct flow or complete a connection: close and forget until a whole
    // tick of node 0 passes with neither. Only direct flows count: the asker's own pings of the
    // node keep signalling through the relay and falling back to it, and each of those sends (and
    // each relayed answer) records the relay's flow under the node, on a loaded machine at every
    // tick; a question sent over such a flow goes through the relay all the same (counted below).
    const Address nat_at = net.harness->public_ipv4(nat);
    const Address asker_at = net.harness->public_ipv4(asker);
    const auto recorded_flows = [&] {
      return ref->node_ref.operate([](const BucketEntryLiveState& st) {
        std::vector<Flow> out;
        for (const auto& [key, flow] : st.last_flows) out.push_back(flow.first);
        return out;
      });
    };
    auto direct_left = [&] {
      std::string out;
      if (const auto n = connections_to(a, nat_at).size()) out += fmt::format(" the asker holds {} connection(s);", n);
      if (const auto n = connections_to(natted(), asker_at).size())
        out += fmt::format(" the node behind NAT holds {} connection(s);", n);
      for (const Flow& f : recorded_flows())
        if (f.remote.socket_address.address == nat_at) out += " the asker records the flow " + flow_debug(f) + ";";
      return out;
    };
    int rounds = 0;
    std::printf("connections open across the block: asker %zu, node behind NAT %zu\n", connections_to(a, nat_at).size(),
                connections_to(natted(), asker_at).size());
    ASSERT_TRUE(net.wait_until(
        [&] { return direct_left().empty(); }, std::chrono::seconds(10),
        [&] {
          ++rounds;
          close_connections_to(a, nat_at);
          close_connections_to(natted(), asker_at);
          ref->node_ref.operate_mut([](BucketEntryLiveState& st) { clear_last_flows(st, DialInfoFilter{}); });
        },
        false))
        << "still direct between the asker and the node behind NAT:" << direct_left() << " logs in "
        << dump_logs(*logs, log_name);
    std::printf("direct paths gone after %d round(s); flows through the relay recorded since the last: %zu\n", rounds,
                recorded_flows().size());
    const std::string relay_key(net.nodes[relay]->registry->log_key());
    const std::size_t mark = logs->events().size();
    const int answered_before = natted().status_answers->load();
    auto answer = a.ask_status(*ref);
    ASSERT_TRUE(answer.has_value() && answer->is_value())
        << "unanswered: " << (answer.has_value() ? answer->to_string() : answer.error().to_string()) << "; logs from line "
        << mark << " in " << dump_logs(*logs, log_name);
    EXPECT_GT(natted().status_answers->load(), answered_before);
    const auto events = logs->events();
    std::size_t passed_on = 0;
    const std::string asker_key(a.registry->log_key());
    std::size_t relayed_sends = 0;
    // A relayed send records its flow to the relay under the target. A signal that went out over
    // two transports and timed out over one leaves the other's flow in place, and the question then
    // goes on over it as an existing connection: to the relay's own address, so through the relay
    // all the same.
    std::vector<std::string> relay_addresses;
    if (const PeerInfoPtr info = net.public_info(relay)) {
      for (const auto& r : info->node_info.dial_info_detail_list) {
        relay_addresses.push_back(
            fmt::format("socket_address: {} }}", socket_address_to_string(dial_info_socket_address(r.dial_info))));
      }
    }
    const std::string target_ids = debug_form(published->node_ids);
    const auto over_relay_flow = [&](const std::string& m) {
      if (!m.starts_with("ExistingConnection: Flow { remote: PeerAddress") || m.find(target_ids) == std::string::npos) {
        return false;
      }
      return std::any_of(relay_addresses.begin(), relay_addresses.end(),
                         [&](const std::string& at) { return m.find(at) != std::string::npos; });
    };
    for (std::size_t k = mark; k < events.size(); ++k) {
      const auto& e = events[k];
      if (e.log_key == relay_key && e.message.starts_with("inbound relaying")) ++passed_on;
      if (e.log_key == asker_key &&
          (e.message.starts_with("ContactMethod: InboundRelay(relay=") || over_relay_flow(e.message))) {
        ++relayed_sends;
      }
    }
    EXPECT_GE(passed_on, 2u) << "the relay passed on neither the signal nor the question; logs in " << dump_logs(*logs, log_name);
    std::printf("InboundRelay sends after the signal: %zu\n", relayed_sends);
    if (fallback) {
      EXPECT_GE(relayed_sends, 1u) << "the question did not go on through the relay; logs in " << dump_logs(*logs, log_name);
    }
  }

  // The stream connections `node` holds to `remote`'s address, and their closing through the
  // node's own connection manager (as a finished connection is retired).
  static std::vector<std::uint64_t> connections_to(WiredNode& node, const Address& remote) {
    return node.registry->lookup<NetworkManager>()->connection_manager()->connection_table().connection_ids_to_address(remote);
  }
  static void close_connections_to(WiredNode& node, const Address& remote) {
    auto connections = node.registry->lookup<NetworkManager>()->connection_manager();
    for (const std::uint64_t id : connections->connection_table().connection_ids_to_address(remote))
      connections->report_connection_finished(id);
  }

  // The PublicInternet peer info public node p holds of the node behind NAT (none when it holds no
  // such peer info, or not the node at all).
  PeerInfoPtr held_of_nat(std::size_t p) {
    auto found = net.nodes[p]->registry->lookup<RoutingTable>()->lookup_node_ref(net.ids[nat]);
    if (!found || !*found) return nullptr;
    return (*found)->operate([](const BucketEntryLiveState& st) { return st.peer_info(RoutingDomain::PublicInternet); });
  }

  // Whether public node p holds the node behind NAT with a peer info naming a running relay, and
  // its contact method goes through that relay (an existing flow when p is the relay); else why not.
  std::string held_through_relay(std::size_t p) {
    WiredNode& node = *net.nodes[p];
    auto table = node.registry->lookup<RoutingTable>();
    auto found = table->lookup_node_ref(net.ids[nat]);
    if (!found || !*found) return "does not hold it";
    const PeerInfoPtr held = held_of_nat(p);
    const auto relay = relay_of(held);
    if (!relay) return "holds a peer info naming no running relay";
    FilteredNodeRef ref(**found, domain_filter(RoutingDomain::PublicInternet), Sequencing::PreferUnordered);
    auto method = node.registry->lookup<NetworkManager>()->get_contact_method(table_net_filtered(ref));
    if (!method) return "no contact method: " + method.error();
    const std::string shown = node_contact_method_result_debug(*method);
    if (!method->method) return shown;
    if (p == *relay) return std::holds_alternative<ContactMethodExisting>(*method->method) ? "" : "the relay uses " + shown;
    if (const auto* r = std::get_if<ContactMethodSignalReverse>(&*method->method))
      return of_node(*relay, r->relay_di) ? "" : "signals elsewhere: " + shown;
    if (const auto* in = std::get_if<ContactMethodInboundRelay>(&*method->method))
      return of_node(*relay, in->relay_di) ? "" : "relays elsewhere: " + shown;
    return "not through the relay: " + shown;
  }

  // Waits until the chosen relay holds the node behind NAT with a peer info naming it and a live
  // flow from it. The node tells its relay of a new peer info only with its next message there (a
  // ping or any other question), which may come a second or more after it published; until then
  // the relay holds no PublicInternet peer info of it and refuses to pass traffic on to it. A test
  // that hands the published peer info to an asker straight from the node's controller is faster
  // than that, so it waits here before asking.
  void wait_relay_holds(std::size_t relay) {
    auto not_yet = [&] {
      if (!relay_names(held_of_nat(relay), net.ids[relay])) return std::string("holds no peer info naming it");
      return held_through_relay(relay);
    };
    ASSERT_TRUE(net.wait_until([&] { return not_yet().empty(); }, std::chrono::seconds(30), {}, false))
        << "the relay: " << not_yet() << "; logs in " << dump_logs(*logs, log_name);
  }

  void TearDown() override {
    NetnsCluster::TearDown();
    logs.reset();
  }

  std::optional<testing::LogCapture> logs;
  std::size_t nat = 0;
  std::string log_name;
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

  // Each reaches the other directly at a dial info it published in the local network.
  for (const auto& [from, to] : {std::pair{0, 1}, std::pair{1, 0}}) {
    WiredNode& node = *net.nodes[from];
    auto found = node.registry->lookup<RoutingTable>()->lookup_node_ref(net.ids[to]);
    ASSERT_TRUE(found && *found) << from << " does not hold " << to;
    FilteredNodeRef ref(**found, domain_filter(RoutingDomain::LocalNetwork), Sequencing::PreferUnordered);
    auto method = node.registry->lookup<NetworkManager>()->get_contact_method(table_net_filtered(ref));
    ASSERT_TRUE(method.has_value()) << method.error();
    const auto* direct = method->method ? std::get_if<ContactMethodDirect>(&*method->method) : nullptr;
    ASSERT_NE(direct, nullptr) << from << " -> " << to << ": " << node_contact_method_result_debug(*method);
    const PeerInfoPtr theirs = to == 1 ? lb : la;
    EXPECT_TRUE(std::any_of(theirs->node_info.dial_info_detail_list.begin(), theirs->node_info.dial_info_detail_list.end(),
                            [&](const DialInfoDetail& d) { return d.dial_info == direct->target_di; }))
        << "not a LocalNetwork dial info it published: " << dial_info_to_string(direct->target_di);
  }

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
    // A destination filtered to the local network prints as "<node>+<sequencing>/LocalNetwork".
    if (m.starts_with("dir=send kind=question") && m.find("desc=StatusQ") != std::string::npos) {
      const std::string dest = field(m, "dest=");
      if (dest.ends_with("/LocalNetwork")) local_questions.insert(field(m, "op_id="));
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

// A node behind the router namespace among six public nodes: its questions are answered through
// the masquerade, its dial-info checks find that nobody can reach it from outside, it picks one of
// the public nodes as its inbound relay and publishes peer info naming it, and another public node
// reaches it through that relay.
TEST_F(RoutingDomainsNetns, NodeBehindNatIsReachedThroughItsInboundRelay) {
  constexpr std::size_t kAsker = 5;
  constexpr std::size_t kRelay = 1;
  start_with_nat(7, {kRelay});
  if (IsSkipped() || HasFatalFailure()) return;
  PeerInfoPtr published;
  std::size_t relay = 0;
  wait_relayed(published, relay);
  if (HasFatalFailure()) return;
  wait_relay_holds(relay);
  if (HasFatalFailure()) return;
  reach_through_relay(relay, kAsker, published);
}

// The node behind NAT confirms its dial info again once its peers reach it through its relay: its
// UDP flow to the relay is then the last flow it holds for them, since the relay passes their
// envelopes on. The status questions of its survey still go straight to each peer, and every
// answer names its router's address; over the relay's flow each peer would see the relay instead,
// and the survey would fail at every try.
TEST_F(RoutingDomainsNetns, ANodeBehindNatReachedThroughItsRelayStillFindsItsRouterAddress) {
  // One relay candidate (see start_with_nat): what follows stands for the relay chosen first (its
  // holding of the node's peer info, its flow set as each peer's last), and a relay replaced on
  // a loaded machine meanwhile would leave that for a node no longer the relay. Which public node
  // relays does not matter: the survey asks the public nodes that validate dial info, which all do.
  constexpr std::size_t kRelay = 1;
  start_with_nat(7, {kRelay});
  if (IsSkipped() || HasFatalFailure()) return;
  PeerInfoPtr published;
  std::size_t relay = 0;
  wait_relayed(published, relay);
  if (HasFatalFailure()) return;
  wait_relay_holds(relay);
  if (HasFatalFailure()) return;
  // Its first confirmation has ended (a request made while one runs is overwritten by its result).
  const auto at_router = [&] {
    const PeerInfoPtr info = nat_published();
    if (!info) return false;
    return std::any_of(info->node_info.dial_info_detail_list.begin(), info->node_info.dial_info_detail_list.end(),
                       [&](const DialInfoDetail& d) {
                         return dial_info_socket_address(d.dial_info).address == net.harness->public_ipv4(nat);
                       });
  };
  ASSERT_TRUE(net.wait_until(at_router, std::chrono::seconds(60), {}, false))
      << "no dial info at the router's address published; logs in " << dump_logs(*logs, log_name);
  // What the relay's passing on of the peers' envelopes leaves at the node behind NAT: its UDP IPv4
  // flow to the relay as the last flow it holds for each of them (set here for every peer at once,
  // instead of waiting for each to have asked it through the relay).
  const TransportKey udp4{ProtocolType::UDP, AddressType::IPV4};
  auto table = natted().registry->lookup<RoutingTable>();
  auto relay_entry = table->lookup_node_ref(net.ids[relay]);
  ASSERT_TRUE(relay_entry && *relay_entry);
  // The relay's UDP IPv4 flow is recorded by the node's next UDP exchange with it (a ping of either
  // side within seconds), which on a loaded machine may not have come yet: waited for, not read once.
  std::optional<Flow> to_relay;
  ASSERT_TRUE(net.wait_until(
      [&] {
        to_relay = (*relay_entry)->operate([&](const BucketEntryLiveState& st) -> std::optional<Flow> {
          auto it = st.last_flows.find(udp4);
          if (it == st.last_flows.end()) return std::nullopt;
          return it->second.first;
        });
        return to_relay.has_value();
      },
      std::chrono::seconds(30), {}, false))
      << "the node behind NAT holds no UDP flow to its relay; logs in " << dump_logs(*logs, log_name);
  for (std::size_t p = 0; p < nat; ++p) {
    if (p == relay) continue;
    auto found = table->lookup_node_ref(net.ids[p]);
    ASSERT_TRUE(found && *found) << "the node behind NAT does not hold node " << p;
    (*found)->operate_mut([&](BucketEntryLiveState& st) { st.last_flows[udp4] = {*to_relay, table->now()}; });
  }

  const std::size_t mark = logs->events().size();
  ASSERT_TRUE(natted().registry->lookup<NetworkManager>()->net()->routing_domain_request_confirm_dial_info(
      RoutingDomain::PublicInternet));
  const std::string router = net.harness->public_ipv4(nat).to_string() + ":";
  // A survey that found its five answers. One that got too few is tried again at the node's next
  // tick: on a loaded machine a question may go unanswered within its time-out, while over the
  // relay's flow every try would fail the same way.
  std::optional<std::string> surveyed;
  std::vector<std::string> too_few;
  const bool found = net.wait_until(
      [&] {
        const auto events = logs->events();
        too_few.clear();
        for (std::size_t k = mark; k < events.size() && !surveyed; ++k) {
          const auto& m = events[k].message;
          if (m.starts_with("External Addresses (UDP:IPV4):") && m.find(router) != std::string::npos) surveyed = m;
          if (m.starts_with("not enough peers") && m.ends_with("UDP:IPV4")) too_few.push_back(m);
        }
        return surveyed.has_value();
      },
      std::chrono::seconds(60), {}, false);
  const std::string ended =
      too_few.empty() ? std::string("none ended") : fmt::format("{} ({} such)", too_few.front(), too_few.size());
  ASSERT_TRUE(found) << "no UDP IPv4 survey of the node behind NAT found its router's address; " << ended << "; logs in "
                     << dump_logs(*logs, log_name);
  std::size_t answers = 0;
  for (std::size_t at = surveyed->find("\n    "); at != std::string::npos; at = surveyed->find("\n    ", at + 1)) {
    ++answers;
    EXPECT_EQ(surveyed->compare(at + 5, router.size(), router), 0) << *surveyed;
  }
  EXPECT_EQ(answers, 5u) << *surveyed;
}

// A public node reaches the node behind NAT by a signalled reverse connection: the signal goes
// through the relay, the node behind NAT connects back and returns the receipt in band, and the
// question goes over that new direct connection instead of on through the relay.
TEST_F(RoutingDomainsNetns, ASignalledReverseConnectionCarriesTheQuestion) {
  constexpr std::size_t kAsker = 5;
  constexpr std::size_t kRelay = 1;
  start_with_nat(7, {kRelay});
  if (IsSkipped() || HasFatalFailure()) return;
  PeerInfoPtr published;
  std::size_t relay = 0;
  wait_relayed(published, relay);
  if (HasFatalFailure()) return;
  wait_relay_holds(relay);
  if (HasFatalFailure()) return;
  WiredNode& a = *net.nodes[kAsker];
  auto ref = a.know(published);
  ASSERT_TRUE(ref.has_value()) << ref.error();
  auto method = a.registry->lookup<NetworkManager>()->get_contact_method(table_net_filtered(*ref));
  ASSERT_TRUE(method.has_value() && method->method.has_value()) << (method ? node_contact_method_result_debug(*method) : method.error());
  ASSERT_TRUE(std::holds_alternative<ContactMethodSignalReverse>(*method->method)) << node_contact_method_result_debug(*method);

  const Address nat_at = net.harness->public_ipv4(nat);
  const Address asker_at = net.harness->public_ipv4(kAsker);
  const std::string asker_key(a.registry->log_key());
  const std::string relay_key(net.nodes[relay]->registry->log_key());
  const std::string nat_key(natted().registry->log_key());
  auto asker_logged = [&](std::size_t from, const std::string& prefix) {
    const auto events = logs->events();
    for (std::size_t k = from; k < events.size(); ++k)
      if (events[k].log_key == asker_key && events[k].message.starts_with(prefix)) return true;
    return false;
  };
  // How the question's own send went: the first contact line of the asker for the node behind NAT
  // after the question's send line. A ping of the asker to the same node in the same round signals
  // too, so a signal anywhere in the round does not show that the question signalled.
  const std::string target_ids = debug_form(published->node_ids);
  const std::string question_filter = "protocols: 0x7, address_types: 0x3";
  auto question_contact = [&](std::size_t from, std::uint64_t op_id) -> std::string {
    const auto events = logs->events();
    const std::string sent = fmt::format("dir=send kind=question op_id={} desc=StatusQ", op_id);
    std::size_t k = from;
    while (k < events.size() && !(events[k].log_key == asker_key && events[k].message.starts_with(sent))) ++k;
    for (; k < events.size(); ++k) {
      const auto& m = events[k].message;
      if (events[k].log_key != asker_key || m.find(target_ids) == std::string::npos ||
          m.find(question_filter) == std::string::npos) {
        continue;
      }
      if (m.starts_with("No last flow in reverse connect for ")) return "signalled";
      if (m.starts_with("ExistingConnection: ") || m.starts_with("ContactMethod: Existing for ")) {
        return "over an existing flow";
      }
      if (m.starts_with("ContactMethod: InboundRelay(")) return "through the relay";
    }
    return "(not found in the log)";
  };
  // The node behind NAT may reach the asker on its own (its pings) between the forgetting and the
  // question, which leaves the asker a flow to send the question over and no signal to send: that
  // round asks again, a bounded number of times.
  std::size_t mark = 0;
  std::string contact;
  long long took_ms = 0;
  std::uint64_t question_op_id = 0;
  for (int round = 0; round < 4 && contact != "signalled"; ++round) {
    close_connections_to(a, nat_at);
    close_connections_to(natted(), asker_at);
    ref->node_ref.operate_mut([](BucketEntryLiveState& st) { clear_last_flows(st, DialInfoFilter{}); });
    mark = logs->events().size();
    const auto began = Clock::now();
    auto answer = a.ask_status(*ref);
    took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    ASSERT_TRUE(answer.has_value() && answer->is_value())
        << "unanswered: " << (answer.has_value() ? answer->to_string() : answer.error().to_string()) << "; logs from line "
        << mark << " in " << dump_logs(*logs, log_name);
    const RPCMessage& reply = (**answer).value;
    contact = question_contact(mark, reply.operation.op_id);
    question_op_id = reply.operation.op_id;
    std::printf("round %d: the question went %s\n", round, contact.c_str());
  }
  ASSERT_EQ(contact, "signalled") << "the question never had to signal; logs in " << dump_logs(*logs, log_name);
  std::printf("signalled status question answered in %lld ms\n", took_ms);

  // The receipt came back in band, over the connection the node behind NAT opened, and the
  // question went over it: nothing went on through the relay, which passed on the signal.
  EXPECT_TRUE(asker_logged(mark, "<<== RECEIPT ")) << "no receipt returned; logs in " << dump_logs(*logs, log_name);
  const auto events = logs->events();
  std::size_t in_band = 0, relayed_sends = 0, passed_on = 0, unhandled = 0, refused = 0;
  for (std::size_t k = mark; k < events.size(); ++k) {
    const auto& e = events[k];
    if (e.log_key == asker_key && e.message.starts_with("<<== RECEIPT ") && e.message.find("<- InBand(") != std::string::npos)
      ++in_band;
    // The question's own sends only: a ping whose signal ran out falls back to the relay too.
    if (e.log_key == asker_key && e.message.starts_with("ContactMethod: InboundRelay(relay=") &&
        e.message.find(target_ids) != std::string::npos && e.message.find(question_filter) != std::string::npos) {
      ++relayed_sends;
    }
    if (e.log_key == relay_key && e.message.starts_with("inbound relaying")) ++passed_on;
    if (e.log_key == nat_key && e.message.find("no handler for Signal") != std::string::npos) ++unhandled;
    if (e.log_key == nat_key && e.message.find("signal already in progress") != std::string::npos) ++refused;
  }
  EXPECT_GE(in_band, 1u) << "logs in " << dump_logs(*logs, log_name);
  EXPECT_EQ(relayed_sends, 0u) << "the question fell back to the relay (signals refused by the node behind NAT: "
                               << refused << "); logs in " << dump_logs(*logs, log_name);
  EXPECT_GE(passed_on, 1u) << "the relay did not pass the signal on; logs in " << dump_logs(*logs, log_name);
  EXPECT_EQ(unhandled, 0u);
  // The question reached the node behind NAT straight from the asker, over the connection the node
  // opened from behind its router, not through the relay. Read where the node received it: the
  // asker's recorded flows are no witness (a ping of the round whose answer the closing above cut
  // off is lost in the meantime, and a lost question clears every flow recorded for the node), nor
  // is the answer's flow (the node may answer over its relay: a relayed signal leaves the relay's
  // connection as the asker's last flow there).
  const auto came_over = natted().status_flows->of(question_op_id);
  ASSERT_TRUE(came_over.has_value()) << "the node behind NAT did not answer the question itself";
  EXPECT_EQ(came_over->remote.socket_address.address, asker_at)
      << "the question came over " << flow_debug(*came_over) << ", not straight from the asker; logs in "
      << dump_logs(*logs, log_name);
}

// Two nodes, each behind a router namespace of its own (masquerade, which keeps the node's port;
// from outside only what answers the LAN's own traffic), among six public nodes: each finds it
// is behind a restricted NAT, publishes that UDP dial info at its router's address beside a relay,
// and one reaches the other by a signalled hole punch: it punches toward the other's router, the
// signal goes through the other's relay, the other punches back and returns the receipt in band
// over the punched path, and the question and its answer go straight between the two routers over
// UDP, through neither relay.
TEST_F(RoutingDomainsNetns, TwoNodesBehindNatReachEachOtherByAHolePunch) {
  // A node's external address takes five answers from public peers, of the fastest it asks: one
  // to spare.
  constexpr std::size_t kNodes = 8;
  constexpr std::size_t kA = 6;
  constexpr std::size_t kB = 7;
  logs.emplace();
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  if (NetnsHarness::sh("command -v dnsmasq").first != 0) GTEST_SKIP() << "dnsmasq is not installed";
  if (NetnsHarness::sh("command -v nft").first != 0) GTEST_SKIP() << "nft is not installed";
  nat = kA;  // relay_of looks among the public nodes, the ones before it
  // The two speak UDP only, what a punch opens. With TCP and WS on as well, the punched question
  // went on through B's relay, and its answer came back that way, in 3 of 9 runs three side by side.
  net.configure_node = [](std::size_t i, BriselConfig& config) {
    if (i != kA && i != kB) return;
    auto& protocol = config.network.protocol;
    protocol.tcp.connect = protocol.tcp.listen = false;
    protocol.ws.connect = protocol.ws.listen = false;
  };
  ASSERT_EQ(net.start_bootstrapped(kNodes, {}, {kA, kB}), "");
  log_name = net.harness->prefix();
  net.on_stop_hang = [this] {
    if (logs) std::fprintf(stderr, "logs of the hung run in %s\n", dump_logs(*logs, log_name).c_str());
  };
  WiredNode& a = *net.nodes[kA];
  WiredNode& b = *net.nodes[kB];

  // A UDP dial info at the node's router address, of a class that is reached only by punching.
  const auto punchable = [&](const PeerInfoPtr& info, std::size_t i) -> std::optional<DialInfo> {
    if (!info) return std::nullopt;
    for (const auto& d : info->node_info.dial_info_detail_list) {
      const SocketAddress sa = dial_info_socket_address(d.dial_info);
      if (dial_info_protocol_type(d.dial_info) == ProtocolType::UDP && sa.address == net.harness->public_ipv4(i) &&
          (d.class_ == DialInfoClass::AddressRestrictedNAT || d.class_ == DialInfoClass::PortRestrictedNAT)) {
        return d.dial_info;
      }
    }
    return std::nullopt;
  };
  PeerInfoPtr pa, pb;
  const bool published = net.wait_until(
      [&] {
        pa = a.published_peer_info(RoutingDomain::PublicInternet);
        pb = b.published_peer_info(RoutingDomain::PublicInternet);
        return relay_of(pa) && relay_of(pb) && punchable(pa, kA) && punchable(pb, kB);
      },
      std::chrono::seconds(90));
  ASSERT_TRUE(published) << "A: " << (pa ? debug_form(*pa, false) : std::string("(none)"))
                         << "\nB: " << (pb ? debug_form(*pb, false) : std::string("(none)")) << "\nlogs in "
                         << dump_logs(*logs, log_name);
  const std::size_t relay_b = *relay_of(pb);
  // B's relay passes traffic on to B only once it holds B's peer info naming it.
  const auto relay_holds_b = [&] {
    auto found = net.nodes[relay_b]->registry->lookup<RoutingTable>()->lookup_node_ref(net.ids[kB]);
    if (!found || !*found) return false;
    const PeerInfoPtr held =
        (*found)->operate([](const BucketEntryLiveState& st) { return st.peer_info(RoutingDomain::PublicInternet); });
    return relay_names(held, net.ids[relay_b]);
  };
  ASSERT_TRUE(net.wait_until(relay_holds_b, std::chrono::seconds(30), {}, false))
      << "B's relay holds no peer info of B naming it; logs in " << dump_logs(*logs, log_name);

  auto ref = a.know(pb);
  ASSERT_TRUE(ref.has_value()) << ref.error();
  // What node `from` computes for node `to` (as if its own peer info were published).
  const auto candidates_of = [&](std::size_t from, std::size_t to) {
    WiredNode& node = *net.nodes[from];
    auto controller = node.registry->lookup<RoutingTable>()->routing_domain_controller(RoutingDomain::PublicInternet);
    const PeerInfoPtr own = controller->get_peer_info();
    const PeerInfoPtr mine = node.published_peer_info(RoutingDomain::PublicInternet);
    auto found = node.registry->lookup<RoutingTable>()->lookup_node_ref(net.ids[to]);
    const PeerInfoPtr theirs = found && *found ? (*found)->operate([](const BucketEntryLiveState& st) {
      return st.peer_info(RoutingDomain::PublicInternet);
    })
                                               : nullptr;
    std::string out = fmt::format("node {} for node {}: published timestamp is the current one: {}", from, to,
                                  own && mine && own->node_info.timestamp == mine->node_info.timestamp);
    ContactMethodRequest request;
    request.peer_a = own;
    request.peer_b = theirs;
    request.own_node_info_published = true;
    for (const auto& m : controller->contact_methods(request)) out += "\n  " + contact_method_to_string(m);
    return out;
  };
  auto method = a.registry->lookup<NetworkManager>()->get_contact_method(table_net_filtered(*ref));
  ASSERT_TRUE(method.has_value() && method->method.has_value())
      << (method ? node_contact_method_result_debug(*method) : method.error());
  const auto* punch = std::get_if<ContactMethodSignalHolePunch>(&*method->method);
  ASSERT_NE(punch, nullptr) << node_contact_method_result_debug(*method) << "\n" << candidates_of(kA, kB) << "\n"
                            << candidates_of(kB, kA) << "\nlogs in " << dump_logs(*logs, log_name);
  EXPECT_TRUE(of_node(relay_b, punch->relay_di)) << contact_method_to_string(*method->method);
  EXPECT_EQ(punch->hole_punch_di, *punchable(pb, kB)) << contact_method_to_string(*method->method);
  EXPECT_EQ(punch->reverse_hole_punch_di, *punchable(pa, kA)) << contact_method_to_string(*method->method);

  const std::string a_key(a.registry->log_key());
  const std::string target_ids = debug_form(pb->node_ids);
  // The question's own sends (A's answers to B's pings go out under other filters).
  const std::string question_filter = "protocols: 0x7, address_types: 0x3";
  // How the question's own send went: A's first contact line for B after the question's send line
  // (A's pings of B punch too, so a punch anywhere in the round does not show the question's).
  auto question_contact = [&](std::size_t from, std::uint64_t op_id) -> std::string {
    const auto events = logs->events();
    const std::string sent = fmt::format("dir=send kind=question op_id={} desc=StatusQ", op_id);
    std::size_t k = from;
    while (k < events.size() && !(events[k].log_key == a_key && events[k].message.starts_with(sent))) ++k;
    for (; k < events.size(); ++k) {
      const auto& m = events[k].message;
      if (events[k].log_key != a_key || m.find(target_ids) == std::string::npos) continue;
      if (m.starts_with("No last flow in hole punch for ")) return "punched";
      if (m.starts_with("ExistingConnection: ") || m.starts_with("ContactMethod: Existing for ")) {
        return "over an existing flow";
      }
      if (m.starts_with("ContactMethod: InboundRelay(")) return "through the relay";
    }
    return "(not found in the log)";
  };
  // Each forgets its flows to the other, so the question finds none and punches. A ping of either
  // between the forgetting and the question leaves a flow behind: that round asks again, a bounded
  // number of times.
  auto b_entry = b.registry->lookup<RoutingTable>()->lookup_node_ref(net.ids[kA]);
  std::size_t mark = 0;
  std::string contact;
  std::optional<RPCMessage> reply;
  for (int round = 0; round < 4 && contact != "punched"; ++round) {
    ref->node_ref.operate_mut([](BucketEntryLiveState& st) { clear_last_flows(st, DialInfoFilter{}); });
    if (b_entry && *b_entry) {
      (*b_entry)->operate_mut([](BucketEntryLiveState& st) { clear_last_flows(st, DialInfoFilter{}); });
    }
    mark = logs->events().size();
    const auto began = Clock::now();
    auto answer = a.ask_status(*ref);
    const long long took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    ASSERT_TRUE(answer.has_value() && answer->is_value())
        << "unanswered: " << (answer.has_value() ? answer->to_string() : answer.error().to_string()) << "; logs from line "
        << mark << " in " << dump_logs(*logs, log_name);
    reply = (**answer).value;
    contact = question_contact(mark, reply->operation.op_id);
    std::printf("round %d: the question went %s, answered in %lld ms\n", round, contact.c_str(), took_ms);
  }
  ASSERT_EQ(contact, "punched") << "the question never had to punch; logs in " << dump_logs(*logs, log_name);

  // The receipt came back in band: B punched toward A and answered over that path.
  const auto events = logs->events();
  std::size_t in_band = 0, relayed_sends = 0;
  for (std::size_t k = mark; k < events.size(); ++k) {
    const auto& e = events[k];
    if (e.log_key != a_key) continue;
    if (e.message.starts_with("<<== RECEIPT ") && e.message.find("<- InBand(") != std::string::npos) ++in_band;
    if (e.message.starts_with("ContactMethod: InboundRelay(") && e.message.find(target_ids) != std::string::npos &&
        e.message.find(question_filter) != std::string::npos) {
      ++relayed_sends;
    }
  }
  EXPECT_GE(in_band, 1u) << "no receipt came back in band; logs in " << dump_logs(*logs, log_name);
  EXPECT_EQ(relayed_sends, 0u) << "A fell back to B's relay; logs in " << dump_logs(*logs, log_name);
  // B got the question straight from A's router over UDP, and A the answer straight from B's: both
  // relays are public nodes at addresses of their own.
  const auto came_over = b.status_flows->of(reply->operation.op_id);
  ASSERT_TRUE(came_over.has_value()) << "B did not answer the question itself";
  EXPECT_EQ(came_over->remote.protocol_type, ProtocolType::UDP) << flow_debug(*came_over);
  EXPECT_EQ(came_over->remote.socket_address.address, net.harness->public_ipv4(kA))
      << "the question came over " << flow_debug(*came_over) << "\n" << candidates_of(kB, kA) << "\nlogs in "
      << dump_logs(*logs, log_name);
  const auto* answered_over = std::get_if<RPCMessageHeaderDetailDirect>(&reply->header.detail);
  ASSERT_NE(answered_over, nullptr);
  EXPECT_EQ(answered_over->flow.remote.protocol_type, ProtocolType::UDP) << flow_debug(answered_over->flow);
  EXPECT_EQ(answered_over->flow.remote.socket_address.address, net.harness->public_ipv4(kB))
      << "the answer came over " << flow_debug(answered_over->flow) << "; logs in " << dump_logs(*logs, log_name);
}

// The relay stops: the node behind NAT lets it go within a bound (found dead, or ranked among the
// slowest while it shuts down), chooses another public node, publishes a peer info naming that
// one, and is reached through it.
TEST_F(RoutingDomainsNetns, AStoppedRelayIsReplacedAndTheNodeReachedThroughTheNewOne) {
  constexpr std::size_t kAsker = 5;
  // Two candidates: the first relay, and the one left to replace it once it stops.
  start_with_nat(7, {1, 2});
  if (IsSkipped() || HasFatalFailure()) return;
  PeerInfoPtr first;
  std::size_t old_relay = 0;
  wait_relayed(first, old_relay);
  if (HasFatalFailure()) return;

  // The node behind NAT may drop the relay while the relay is still shutting down (its closed
  // connections tell it first): the log is read from before the stop.
  const std::size_t mark = logs->events().size();
  net.stop_node(old_relay);
  const auto stopped = Clock::now();
  PeerInfoPtr second;
  std::size_t new_relay = 0;
  // A relay that stopped answering is kept while it is only Missing; its lost questions make it
  // Dead within about a minute (and its closed ports fail sends sooner).
  wait_relayed(second, new_relay, old_relay, std::chrono::seconds(100));
  if (HasFatalFailure()) return;
  std::printf("relay %zu replaced by %zu after %lld ms\n", old_relay, new_relay,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count()));
  EXPECT_GT(second->node_info.timestamp, first->node_info.timestamp);
  // The node lets the stopped relay go either once it is found dead (or no longer fit to relay),
  // or earlier, when its answers while it shuts down rank it among the slowest third of the
  // public nodes at its next relay check ("optimizing relay"): a stop that takes seconds on a
  // loaded machine often ends that way. Either line must name the old relay.
  const std::string nat_key(natted().registry->log_key());
  const std::string old_id = typed_key_display(net.ids[old_relay]);
  std::size_t dropped = 0;
  const auto events = logs->events();
  for (std::size_t k = mark; k < events.size(); ++k) {
    const auto& m = events[k].message;
    if (events[k].log_key != nat_key) continue;
    const auto at = m.find(", dropping relay ") != std::string::npos ? m.find(", dropping relay ") : m.find(" optimizing relay ");
    if (at == std::string::npos || m.find(old_id, at) == std::string::npos) continue;
    if (dropped++ == 0) std::printf("%s\n", m.substr(0, 300).c_str());
  }
  EXPECT_GE(dropped, 1u) << "no line tells the old relay was let go; logs in " << dump_logs(*logs, log_name);

  // The new relay passes traffic on only once it holds the node's new peer info and a live flow
  // from it: asking before that tests the relay's start, not the replacement.
  ASSERT_TRUE(net.wait_until([&] { return held_through_relay(new_relay).empty(); }, std::chrono::seconds(30), {}, false))
      << "the new relay: " << held_through_relay(new_relay) << "; logs in " << dump_logs(*logs, log_name);

  // Whatever reaches the node goes through the new relay; whether the asker's own log shows the
  // InboundRelay fallback after the signal varies from run to run here (seen once in four).
  reach_through_relay(new_relay, kAsker, second, false);
}

// Eight nodes, the last behind NAT, bootstrapping from node 0: each bootstrapped node finishes its
// bootstrap, each publishes, each holds the other seven, every public node reaches the NAT node
// through the relay it holds for it, and every node gets its safety routes and is ready to operate.
TEST_F(RoutingDomainsNetns, EightNodesWithOneBehindNatBootstrapAndHoldEachOther) {
  constexpr std::size_t kNodes = 8;
  start_with_nat(kNodes);
  if (IsSkipped() || HasFatalFailure()) return;
  const bool converged = net.wait_each_held(BucketEntryState::Unreliable, std::chrono::seconds(90));
  std::string lines;
  for (std::size_t i = 0; i < kNodes; ++i) lines += fmt::format("\nnode {}:{}", i, net.bucket_line(i));
  ASSERT_TRUE(converged) << "not every node holds every other:" << lines << "\nlogs in " << dump_logs(*logs, log_name);

  auto why_not_through_relay = [&] {
    std::string out;
    for (std::size_t p = 0; p < nat; ++p)
      if (auto why = held_through_relay(p); !why.empty()) out += fmt::format(" node {}: {};", p, why);
    return out;
  };
  ASSERT_TRUE(net.wait_until([&] { return why_not_through_relay().empty(); }, std::chrono::seconds(30), {}, false))
      << why_not_through_relay() << " logs in " << dump_logs(*logs, log_name);

  auto stage = [&](std::size_t i) {
    auto controller = net.nodes[i]->registry->lookup<RoutingTable>()->routing_domain_controller(RoutingDomain::PublicInternet);
    const auto* common = dynamic_cast<const RoutingDomainControllerCommon*>(controller.get());
    return common ? common->compute_domain_state().outbound_stage : RoutingDomainOutboundStage::Invalid;
  };
  // With the table's own route store, safety routes come too: every node is ready to operate.
  auto not_ready = [&] {
    std::string out;
    for (std::size_t i = 0; i < kNodes; ++i)
      if (stage(i) != RoutingDomainOutboundStage::ReadyToOperate)
        out += fmt::format(" node {}: {};", i, outbound_stage_name(stage(i)));
    return out;
  };
  EXPECT_TRUE(net.wait_until([&] { return not_ready().empty(); }, std::chrono::seconds(60), {}, false))
      << "not ready to operate:" << not_ready() << " logs in " << dump_logs(*logs, log_name);

  // A bootstrap's last stage can end after the tables are full: wait for every bootstrapped node's
  // own line (node 0 has no bootstrap entry). Count nodes, not lines: a node can bootstrap again
  // and write its line twice before a slower node writes its first.
  const auto unfinished = [&] {
    const auto events = logs->events();
    std::string out;
    for (std::size_t i = 1; i < kNodes; ++i) {
      const std::string key(net.nodes[i]->registry->log_key());
      if (std::none_of(events.begin(), events.end(), [&](const auto& e) {
            return e.log_key == key && e.message.starts_with("Bootstrap finished in");
          }))
        out += fmt::format(" {}", i);
    }
    return out;
  };
  EXPECT_TRUE(net.wait_until([&] { return unfinished().empty(); }, std::chrono::seconds(60), {}, false))
      << "bootstrap not finished on node(s)" << unfinished();
  const auto events = logs->events();
  for (std::size_t i = 0; i < kNodes; ++i) {
    SCOPED_TRACE(fmt::format("node {}", i));
    const PeerInfoPtr own = net.public_info(i);
    ASSERT_NE(own, nullptr) << "nothing published";
    if (i == nat) {
      EXPECT_TRUE(relay_of(own).has_value());
    } else {
      bool public_v4 = false;
      for (const auto& d : own->node_info.dial_info_detail_list)
        public_v4 = public_v4 || dial_info_socket_address(d.dial_info).address == net.harness->public_ipv4(i);
      EXPECT_TRUE(public_v4);
    }
    if (i == 0) continue;  // the bootstrap node has no bootstrap entry
    const std::string key(net.nodes[i]->registry->log_key());
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const auto& e) {
      return e.log_key == key && e.message.starts_with("Bootstrap finished in");
    }));
  }
}

// A node behind the router namespace, whose router forwards the node's port to it, finds its own
// public address through its peers and has them validate it: the peer it asks passes the request
// on, another one sends the receipt to the router's address, and it reaches the node through the
// forward. The node then publishes that address as a class the others reach directly.
TEST_F(RoutingDomainsNetns, ANodeBehindAForwardingNatHasItsAddressValidatedByItsPeers) {
  // Dial-info confirmation waits for five peers.
  constexpr std::size_t kNodes = 7;
  constexpr std::size_t kNat = kNodes - 1;
  logs.emplace();
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  if (NetnsHarness::sh("command -v dnsmasq").first != 0) GTEST_SKIP() << "dnsmasq is not installed";
  if (NetnsHarness::sh("command -v nft").first != 0) GTEST_SKIP() << "nft is not installed";
  nat = kNat;
  std::string forward_error;
  net.configure_node = [this, &forward_error](std::size_t i, BriselConfig& config) {
    if (i != kNat) return;
    // This node detects its public address (the cluster's nodes otherwise take theirs from their
    // interfaces); its router forwards UDP and TCP port 5150, the node's, to it.
    config.network.detect_address_changes = true;
    const std::string router = net.harness->router_namespace(kNat);
    const std::string lan = net.harness->ipv4(kNat).to_string();
    for (const std::string& rule : {
             std::string("add table ip zt_fwd"),
             std::string("add chain ip zt_fwd prerouting { type nat hook prerouting priority -100 ; }"),
             fmt::format("add rule ip zt_fwd prerouting iifname wan0 udp dport 5150 dnat to {}:5150", lan),
             fmt::format("add rule ip zt_fwd prerouting iifname wan0 tcp dport 5150 dnat to {}:5150", lan),
             std::string("insert rule inet zt_filter forward iifname wan0 ct status dnat accept"),
         }) {
      const auto done = NetnsHarness::sh(fmt::format("ip netns exec {} nft '{}'", router, rule));
      if (done.first != 0 && forward_error.empty()) forward_error = rule + ": " + done.second;
    }
  };
  // The receipts of the NAT node's validations travel through another peer and the router; on a
  // loaded machine they may come after the built-in second, and an expired one reads as a port the
  // router does not pass: the node then publishes a restricted class. Its window is widened to
  // the RPC time-out.
  net.customize_node = [](std::size_t i, NodeComponentOptions& options) {
    if (i != kNat) return;
    BriselConfigInternalDHT dht = builtin_internal_config().network.dht;
    dht.validate_dial_info_receipt_time_ms = 5'000;
    options.rpc_processor.dht_tuning = dht;
  };
  // The NAT node joins once the others hold each other: the bootstrap's answer then names all of
  // them, enough reporters for the confirmation. Started with the rest, it may hear of only a few,
  // and its peer refresh skips peers it asked anything within a minute, which its pings keep doing.
  net.held_back = 1;
  ASSERT_EQ(net.start_bootstrapped(kNodes, {}, {kNat}), "");
  log_name = net.harness->prefix();
  net.on_stop_hang = [this] {
    if (logs) std::fprintf(stderr, "logs of the hung run in %s\n", dump_logs(*logs, log_name).c_str());
  };
  // Each pair once, not all at one instant: on a loaded machine a live entry is Missing now and
  // then, until its next answer.
  ASSERT_TRUE(net.wait_each_held(BucketEntryState::Unreliable, std::chrono::seconds(60)))
      << "the public nodes do not hold each other; logs in " << dump_logs(*logs, log_name);
  ASSERT_EQ(net.start_held_back(), "");
  ASSERT_EQ(forward_error, "");

  const Address wan = net.harness->public_ipv4(kNat);
  auto validated = [&] {
    const PeerInfoPtr published = nat_published();
    if (!published) return false;
    for (const auto& d : published->node_info.dial_info_detail_list) {
      if (dial_info_socket_address(d.dial_info).address == wan && d.class_ < DialInfoClass::Blocked) return true;
    }
    return false;
  };
  const bool reached = net.wait_until(validated, std::chrono::seconds(120), {}, false);
  const PeerInfoPtr published = nat_published();
  ASSERT_TRUE(reached) << "published: " << (published ? debug_form(*published, false) : std::string("(none)"))
                       << "; logs in " << dump_logs(*logs, log_name);
}

// A node whose shutdown hangs (both of its runtime's workers held) ends the run within the stop
// limit instead of hanging it: the report names the node and carries every thread's backtrace, and
// the run's namespaces are gone.
TEST(NetnsClusterTeardown, AHungNodeEndsTheRunWithAReportAndLeavesNoNamespace) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's statement runs in a child started for it: it names the file by its parent.
  const std::string prefix_file = fmt::format("/tmp/netns-teardown-{}.txt", ::getpid());
  const auto child_prefix_file = [] { return fmt::format("/tmp/netns-teardown-{}.txt", ::getppid()); };
  std::remove(prefix_file.c_str());
  const auto begin = Clock::now();
  EXPECT_EXIT(
      {
        RtNetnsCluster hung;
        if (!hung.start(1).empty()) std::_Exit(3);
        if (FILE* f = std::fopen(child_prefix_file().c_str(), "w")) {
          std::fputs(hung.harness->prefix().c_str(), f);
          std::fclose(f);
        }
        // Never released: every task of the node's shutdown waits behind these two.
        auto never = std::make_shared<std::promise<void>>();
        std::shared_future<void> held = never->get_future().share();
        for (int k = 0; k < 2; ++k) boost::asio::post(hung.nodes[0]->runtime->executor(), [held] { held.wait(); });
        hung.stop_limit = std::chrono::seconds(2);
        (void)hung.stop();
        std::_Exit(4);  // not reached: the stop ends the process
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), "node\\(s\\) 0 did not shut down within 2000 ms; every thread's backtrace is in");
  std::printf("the hung run ended after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count()));
  std::string prefix;
  if (FILE* f = std::fopen(prefix_file.c_str(), "r")) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, f)) prefix = buf;
    std::fclose(f);
  }
  std::remove(prefix_file.c_str());
  ASSERT_FALSE(prefix.empty()) << "the hung run did not start";
  EXPECT_EQ(NetnsHarness::sh("ip netns list").second.find(prefix), std::string::npos) << "a namespace was left";
  const std::string traces = "/tmp/" + prefix + "stop-hang.txt";
  std::ifstream in(traces);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(text.empty()) << "no backtrace file";
  std::remove(traces.c_str());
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

// The layout the harness promises, for every node of a network large enough that its set-up runs
// side by side: the node's addresses on an up link, none of them still tentative, its default
// routes via the bridge, and a node behind its router on the router's LAN only; two public nodes
// at the ends of the list exchange UDP.
TEST(NetnsHarnessLayout, EveryNodeHasItsAddressesAndRoutesOnAnUpLink) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  if (NetnsHarness::sh("test -x /usr/bin/python3").first != 0) GTEST_SKIP() << "no /usr/bin/python3";
  if (NetnsHarness::sh("command -v nft").first != 0) GTEST_SKIP() << "nft is not installed";
  constexpr std::size_t kNodes = 12;
  constexpr std::size_t kNatted = 5;
  std::string prefix;
  {
    NetnsHarness h(kNodes, NetnsHarness::Options{.public_ipv4 = true, .behind_nat = {kNatted}});
    ASSERT_EQ(h.error(), "");
    ASSERT_EQ(h.size(), kNodes);
    prefix = h.prefix();
    for (std::size_t i = 0; i < kNodes; ++i) {
      const std::string ns = h.namespace_name(i);
      const std::string link = NetnsHarness::sh("ip -n " + ns + " -o link show dev eth0").second;
      const std::string addresses = NetnsHarness::sh("ip -n " + ns + " -o addr show dev eth0").second;
      EXPECT_NE(link.find("state UP"), std::string::npos) << ns << ": " << link;
      EXPECT_EQ(addresses.find("tentative"), std::string::npos) << ns << ": " << addresses;
      EXPECT_NE(addresses.find("inet6 fe80::"), std::string::npos) << ns << ": " << addresses;
      EXPECT_NE(addresses.find("inet " + h.ipv4(i).to_string() + "/24"), std::string::npos) << ns << ": " << addresses;
      const std::string v4_default = NetnsHarness::sh("ip -n " + ns + " route show default").second;
      if (i == kNatted) {
        EXPECT_EQ(addresses.find("inet6 3fff:"), std::string::npos) << ns << ": " << addresses;
        EXPECT_NE(v4_default.find("via "), std::string::npos) << ns << ": " << v4_default;
        continue;
      }
      EXPECT_NE(addresses.find("inet6 " + h.ipv6(i).to_string() + "/64"), std::string::npos) << ns << ": " << addresses;
      EXPECT_NE(addresses.find("inet " + h.public_ipv4(i).to_string() + "/24"), std::string::npos) << ns << ": " << addresses;
      const auto gw11 = h.public_ipv4(i).to_string();
      EXPECT_NE(v4_default.find("via " + gw11.substr(0, gw11.rfind('.')) + ".254 dev eth0"), std::string::npos)
          << ns << ": " << v4_default;
      const std::string v6_default = NetnsHarness::sh("ip -n " + ns + " -6 route show default").second;
      EXPECT_NE(v6_default.find("via " + h.bridge_ipv6().to_string() + " dev eth0"), std::string::npos)
          << ns << ": " << v6_default;
    }
    EXPECT_EQ(udp_exchange(h, 0, kNodes - 1, h.public_ipv4(0)), h.public_ipv4(kNodes - 1).to_string() + "\n");
  }
  EXPECT_EQ(NetnsHarness::sh("ip netns list").second.find(prefix), std::string::npos) << "a namespace was left";
}

// Delayed links: each node's link holds its delay each way, so two nodes' round trip is at least
// four times it, in both families; every address is answered from a permanent neighbour entry
// (nothing waits a delayed lookup); the hubs and wires end with the harness. (The patterns given
// to pgrep are bracketed so that they do not match the shell that runs it.)
TEST(NetnsHarnessLayout, DelayedLinksHoldTheirDelayEachWayAndEndWithTheHarness) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  if (NetnsHarness::sh("test -x /usr/bin/python3").first != 0) GTEST_SKIP() << "no /usr/bin/python3";
  constexpr unsigned kDelayMs = 15;
  std::string prefix;
  {
    NetnsHarness h(3, NetnsHarness::Options{.public_ipv4 = true, .link_delay_ms = kDelayMs});
    ASSERT_EQ(h.error(), "");
    prefix = h.prefix();
    EXPECT_NE(NetnsHarness::sh("pgrep -f '[" + prefix.substr(0, 1) + "]" + prefix.substr(1) + "'").second, "") << "no hub or wire runs";
    const std::string neighbours = NetnsHarness::sh("ip -n " + h.namespace_name(0) + " neigh show dev eth0").second;
    for (const auto& a : {h.public_ipv4(1), h.ipv4(2), h.ipv6(1), h.bridge_ipv4(), h.bridge_ipv6()}) {
      EXPECT_NE(neighbours.find(a.to_string() + " lladdr "), std::string::npos) << a.to_string() << ": " << neighbours;
    }
    EXPECT_EQ(neighbours.find("REACHABLE"), std::string::npos) << neighbours;
    // The fewest milliseconds of three exchanges, each one datagram and its answer.
    auto fastest_ms = [&](const Address& to, const char* family) {
      const std::string serve = fmt::format(
          "import socket; s=socket.socket(socket.{},socket.SOCK_DGRAM); s.bind(('',5198)); s.settimeout(8); print('ready', flush=True)\n"
          "try:\n for i in range(3):\n  d,a=s.recvfrom(64); s.sendto(d,a)\nexcept OSError: pass",
          family);
      const std::string ask = fmt::format(
          "import socket,time; s=socket.socket(socket.{},socket.SOCK_DGRAM); s.settimeout(1); best=None\n"
          "for i in range(3):\n t=time.monotonic(); s.sendto(b'x',('{}',5198))\n try:\n  s.recv(64); ms=(time.monotonic()-t)*1000; "
          "best=ms if best is None else min(best,ms)\n except OSError: pass\nprint(-1 if best is None else int(best))",
          family, to.to_string());
      // The asker starts once the server says it is bound (its line through a fifo, at most 10 s).
      const auto out = NetnsHarness::sh(fmt::format(
          "d=$(mktemp -d) && mkfifo $d/ready && (ip netns exec {} /usr/bin/python3 -c \"{}\" > $d/ready &) ; "
          "timeout 10 head -n 1 $d/ready > /dev/null; ip netns exec {} /usr/bin/python3 -c \"{}\"; rm -rf $d",
          h.namespace_name(1), serve, h.namespace_name(0), ask));
      return std::atoi(out.second.c_str());
    };
    // A round trip crosses four delayed links; a figure a millisecond or two short is the timers' slack
    // and its truncation, not a missing delay (without one the answer takes well under 1 ms).
    EXPECT_GE(fastest_ms(h.public_ipv4(1), "AF_INET"), static_cast<int>(4 * kDelayMs) - 2);
    EXPECT_GE(fastest_ms(h.ipv6(1), "AF_INET6"), static_cast<int>(4 * kDelayMs) - 2);
  }
  EXPECT_EQ(NetnsHarness::sh("pgrep -f '[" + prefix.substr(0, 1) + "]" + prefix.substr(1) + "'").second, "") << "a hub or wire outlived its harness";
  EXPECT_EQ(NetnsHarness::sh("ip netns list").second.find(prefix), std::string::npos) << "a namespace was left";
}

// A process that died before its harness cleaned up leaves namespaces named for its id; a later
// process given the same id must not fail on them.
TEST(NetnsHarnessNames, NamespacesADeadProcessLeftUnderThisProcesssNamesAreReplaced) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  std::string next;
  {
    NetnsHarness probe(1);
    ASSERT_EQ(probe.error(), "");
    // "zt<pid>-<serial>-": the next harness of this process takes the next serial.
    const std::string& p = probe.prefix();
    const auto dash = p.rfind('-', p.size() - 2);
    const unsigned serial = static_cast<unsigned>(std::stoul(p.substr(dash + 1)));
    next = p.substr(0, dash + 1) + std::to_string(serial + 1) + "-";
  }
  ASSERT_EQ(NetnsHarness::sh("ip netns add " + next + "br").first, 0);
  ASSERT_EQ(NetnsHarness::sh("ip netns add " + next + "n0").first, 0);
  {
    NetnsHarness h(1);
    EXPECT_EQ(h.prefix(), next);
    EXPECT_EQ(h.error(), "");
  }
  EXPECT_EQ(NetnsHarness::sh("ip netns list").second.find(next), std::string::npos) << "a namespace was left";
}

}  // namespace
}  // namespace brisel
