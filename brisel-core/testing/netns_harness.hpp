#pragma once
// Network namespaces for tests that run real network code: one namespace per node, each joined by
// a veth pair to a bridge in a namespace of its own, none of it linked to the host's network.
// Node i's link-local address is fe80::<i+1> (given, not derived from the link: in use at once).
// Node i has the IPv6 address 3fff:0:<run>:<i+1><n>::<i+1>/64, a /56 of its own, with the run's /48
// on the link (global by the node's address rules: PublicInternet) and the IPv4 address 10.<run>.<n>.<i+1>/24 (LocalNetwork), default routes via the
// bridge namespace (which holds ::fe and .254 of those networks: a gateway for the node's address
// rules), and loopback up. On request each node also has 11.<run>.<n>.<i+1>/24, which the node's
// rules count as public IPv4; the IPv4 default route then goes via 11.<run>.<n>.254. On request a
// node sits behind a router namespace of its own (Options::behind_nat). Names are unique per process
// and harness; the destructor removes exactly the namespaces it made.
//
// A node's sockets must be made on threads inside its namespace: enter_runtime moves every worker
// thread of a runtime there (setns acts on the calling thread only).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel::testing {

class NetnsHarness {
 public:
  // Why namespaces cannot be made here (not root, no `ip`), or none.
  static std::optional<std::string> unavailable_reason();
  // Whether the calling thread is in the host's network namespace (that of process 1).
  static bool in_host_namespace();
  // Runs a command through /bin/sh; the exit code and the combined output.
  static std::pair<int, std::string> sh(const std::string& command);
  // Runs each command as sh() does, a few at a time; the results in the commands' order.
  static std::vector<std::pair<int, std::string>> sh_each(const std::vector<std::string>& commands);

  struct Options {
    // An 11.0.0.0/8 address per node (public IPv4 inside the test's namespaces only).
    bool public_ipv4 = false;
    // Nodes behind a router namespace of their own (needs public_ipv4): the node has only an
    // IPv4 address on the router's LAN (10/8, a /24 of its own) and its link-local IPv6; the
    // router's WAN port on the bridge holds the node's public_ipv4(), masquerades the LAN
    // behind it and drops every new inbound connection (replies to the LAN's own traffic pass).
    std::vector<std::size_t> behind_nat = {};
    // Delays each node's link this many milliseconds each way (0: none), as a home's uplink would:
    // between its port and the bridge sit a hub and a delaying wire (vde_switch and wirefilter, run
    // in the bridge namespace), so two nodes see four times this as their round trip. Every node
    // then has fixed link addresses and permanent neighbour entries for the others and the
    // gateway, so that no address lookup waits a delayed round trip of its own. Nodes behind NAT
    // are not delayed.
    unsigned link_delay_ms = 0;
  };
  explicit NetnsHarness(std::size_t nodes) : NetnsHarness(nodes, Options{}) {}
  NetnsHarness(std::size_t nodes, Options options);
  ~NetnsHarness();
  NetnsHarness(const NetnsHarness&) = delete;
  NetnsHarness& operator=(const NetnsHarness&) = delete;

  // Empty when every namespace, link and address was made.
  const std::string& error() const { return error_; }
  std::size_t size() const { return nodes_.size(); }
  const std::string& namespace_name(std::size_t node) const { return nodes_[node]; }
  // The prefix every name of this harness starts with.
  const std::string& prefix() const { return prefix_; }
  // A node behind NAT has no such IPv6 address.
  Address ipv6(std::size_t node) const;
  // 10.<run>.<n>.<node+1>; behind NAT, its LAN address 10.<run>.<n+1+node>.1.
  Address ipv4(std::size_t node) const;
  // 11.<run>.<n>.<node+1> (only with Options::public_ipv4); behind NAT, the router's WAN address.
  Address public_ipv4(std::size_t node) const;
  bool behind_nat(std::size_t node) const;
  // The router namespace of a node behind NAT (empty for the others).
  std::string router_namespace(std::size_t node) const;
  // The bridge namespace's addresses on the nodes' networks (the gateways).
  const std::string& bridge_namespace() const { return bridge_; }
  // The bridge's port that node `node`'s link ends at (not for a node behind NAT, whose router's
  // link ends there).
  std::string bridge_port(std::size_t node) const { return "p" + std::to_string(node); }
  Address bridge_ipv4() const;
  Address bridge_ipv6() const;
  // Whether some namespace of this run has a link other than lo, its veth and the bridge's ports,
  // or the bridge namespace a route beyond the test's networks (checked before nodes start).
  std::optional<std::string> uplink_found() const;

  // dnsmasq in the bridge namespace on port 53 of bridge_ipv4() and bridge_ipv6(), serving only the
  // given TXT records (name, text) and PTR records (reverse name, target). Its process is stopped
  // by stop_dns() or the destructor. Empty when it answers, else why not.
  std::string start_dns(const std::vector<std::pair<std::string, std::string>>& txt_records,
                        const std::vector<std::pair<std::string, std::string>>& ptr_records = {});
  void stop_dns();

  // Moves each of the runtime's `threads` worker threads into the node's namespace and checks that
  // none stayed in the host's. Waits at most 10 s for the workers; false when any did not make it.
  bool enter_runtime(Runtime& runtime, std::size_t threads, std::size_t node) const;

 private:
  bool run(const std::string& command);
  // Runs `ip` (in namespace `ns`, or the caller's when empty) once over the given commands, one a
  // line; false, with the failed command in error(), when one failed.
  bool run_batch(const std::string& ns, const std::vector<std::string>& commands);
  // run_batch for each namespace and its batch, a few at a time.
  bool run_batches(const std::vector<std::string>& namespaces, const std::vector<std::vector<std::string>>& batches);
  // Polls, bounded, until every node's link is up and none of its addresses is tentative.
  void wait_links_ready();
  // The delaying wire of every node's port (Options::link_delay_ms); false, with error(), when one
  // did not start.
  bool start_link_delays(unsigned delay_ms);
  void stop_link_delays();
  // Permanent neighbour entries on every node's link and on the bridge (with delayed links).
  bool add_static_neighbours();
  // Deletes namespaces under this harness's prefix that a dead process left behind.
  void remove_stale_namespaces();
  // Node i's namespace `ns` behind a router namespace of its own, the router's WAN on `port`.
  bool add_natted_node(std::size_t i, const std::string& ns, const std::string& port, const std::string& gw11);
  std::string prefix_;
  std::string bridge_;
  std::vector<std::string> nodes_;
  std::vector<std::string> made_;  // namespaces to remove
  std::uint8_t run_octet_ = 1;
  std::uint8_t serial_ = 0;
  std::string error_;
  bool public_ipv4_ = false;
  std::vector<bool> natted_;
  int dns_pid_ = -1;
  std::string dns_dir_;
  bool fixed_link_addresses_ = false;
  // The delaying processes (a hub and a wire a node), and the write end of each one's standard
  // input: they end at its end of file, so they never outlive this process.
  struct DelayProcess {
    int pid = -1;
    int stdin_fd = -1;
  };
  std::vector<DelayProcess> delay_processes_;
  std::string delay_dir_;
};

}  // namespace brisel::testing
