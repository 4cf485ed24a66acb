#pragma once
// Network namespaces for tests that run real network code: one namespace per node, each joined by
// a veth pair to a bridge in a namespace of its own, none of it linked to the host's network.
// Node i has the IPv6 address 3fff:0:<run>:<n>::<i+1>/64 (global by the node's address rules:
// PublicInternet) and the IPv4 address 10.<run>.<n>.<i+1>/24 (LocalNetwork), a default route on
// its link, and loopback up. Names are unique per process and harness; the destructor removes
// exactly the namespaces it made.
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

  explicit NetnsHarness(std::size_t nodes);
  ~NetnsHarness();
  NetnsHarness(const NetnsHarness&) = delete;
  NetnsHarness& operator=(const NetnsHarness&) = delete;

  // Empty when every namespace, link and address was made.
  const std::string& error() const { return error_; }
  std::size_t size() const { return nodes_.size(); }
  const std::string& namespace_name(std::size_t node) const { return nodes_[node]; }
  // The prefix every name of this harness starts with.
  const std::string& prefix() const { return prefix_; }
  Address ipv6(std::size_t node) const;
  Address ipv4(std::size_t node) const;

  // Moves each of the runtime's `threads` worker threads into the node's namespace and checks that
  // none stayed in the host's. Waits at most 10 s for the workers; false when any did not make it.
  bool enter_runtime(Runtime& runtime, std::size_t threads, std::size_t node) const;

 private:
  bool run(const std::string& command);
  std::string prefix_;
  std::string bridge_;
  std::vector<std::string> nodes_;
  std::vector<std::string> made_;  // namespaces to remove
  std::uint8_t run_octet_ = 1;
  std::uint8_t serial_ = 0;
  std::string error_;
};

}  // namespace brisel::testing
