#pragma once
// DNS queries of the node's bootstrap: the TXT records of a name, each as its character strings in
// answer order. Blocking (the caller runs it off the runtime's threads), bounded by the options:
// every server is tried `tries` times with `timeout_ms` each.
#include <cstddef>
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

// The readers of a DNS answer message as it came off the wire (exposed for the fuzz target): the
// TXT records' strings, and the PTR target names. An answer without such records is an empty
// list; a malformed one the resolver library's error text.
brisel::Result<std::vector<std::vector<std::string>>, std::string> parse_txt_answer(const unsigned char* answer,
                                                                                    std::size_t length);
brisel::Result<std::vector<std::string>, std::string> parse_ptr_answer(const unsigned char* answer, std::size_t length);

}  // namespace zantle::platform
