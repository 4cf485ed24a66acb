#pragma once
// DNS queries of the node's bootstrap: the TXT records of a name, each as its character strings in
// answer order. Blocking (the caller runs it off the runtime's threads), bounded by the options:
// every server is tried `tries` times with `timeout_ms` each.
#include <cstdint>
#include <string>
#include <vector>

#include "brisel-tools/src/result.hpp"

namespace zantle::platform {

struct DnsQueryOptions {
  // "address" or "address:port" ("[v6]:port"); empty: the system's resolver configuration.
  std::vector<std::string> servers;
  std::uint32_t timeout_ms = 2000;
  std::uint32_t tries = 2;
};

// The TXT records of `name`; an empty list when the name has none. The error text is the
// resolver's ("Domain name not found", "Timeout while contacting DNS servers", ...).
brisel::Result<std::vector<std::vector<std::string>>, std::string> dns_query_txt(const std::string& name,
                                                                                 const DnsQueryOptions& options);

// The target names of the PTR records of `name` (a reverse name such as "4.3.2.1.in-addr.arpa"),
// in the answer's order; an empty list when the name has none.
brisel::Result<std::vector<std::string>, std::string> dns_query_ptr(const std::string& name, const DnsQueryOptions& options);

}  // namespace zantle::platform
