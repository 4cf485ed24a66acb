#pragma once
// What a victim's namespace receives from a node under attack, counted by nftables in that
// namespace's input chain: the reflection tests forge the victim's source and weigh what comes back.
#include <string>

#include <fmt/format.h>

#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/testing/netns_harness.hpp"

namespace brisel::testing {

// Root, namespaces, nft for the counter and /usr/bin/python3 for the forger.
inline bool victim_counting_ready() {
  return !NetnsHarness::unavailable_reason() && NetnsHarness::sh("test -x /usr/bin/python3").first == 0 &&
         NetnsHarness::sh("command -v nft").first == 0;
}

// Starts counting in `ns` what arrives from `from` (a table of the test's own, gone with the namespace).
inline bool start_victim_counting(const std::string& ns, const Address& from) {
  return NetnsHarness::sh(fmt::format(
                              "ip netns exec {0} nft add table inet zzz0_reflect && "
                              "ip netns exec {0} nft add chain inet zzz0_reflect input '{{ type filter hook input priority 0; }}' && "
                              "ip netns exec {0} nft add rule inet zzz0_reflect input ip6 saddr {1} counter",
                              ns, from.to_string()))
             .first == 0;
}

// The bytes counted so far; -1 when the counter cannot be read.
inline long victim_counted_bytes(const std::string& ns) {
  const auto out = NetnsHarness::sh(fmt::format("ip netns exec {} nft list chain inet zzz0_reflect input", ns));
  const auto at = out.second.find("bytes ");
  if (out.first != 0 || at == std::string::npos) return -1;
  return std::stol(out.second.substr(at + 6));
}

}  // namespace brisel::testing
