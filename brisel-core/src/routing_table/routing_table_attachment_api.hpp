#pragma once
// What the attachment manager uses of the routing table: its health (for the attached grade and the
// published peer figures), the readiness of its routing domains, the attach sequence that brings the
// network side up, and the stop of its background tasks when the node detaches. The routing table
// component implements it; the attachment manager finds it in the registry through this interface.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/component_error.hpp"
#include "brisel-core/src/routing_table/types/bucket_entry_state.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

// What the attachment manager's level calculator reads of the routing table's health.
class RoutingTableHealthSource {
 public:
  virtual ~RoutingTableHealthSource() = default;
  // Per-state entry counts, indexed by BucketEntryState.
  virtual std::array<std::uint64_t, kBucketEntryStateCount> entry_state_counts() const = 0;
  // The network-size estimate for the BRS0 crypto kind.
  virtual std::uint64_t estimated_network_size() const = 0;
  // For each entry that is Reliable at `now` and has latency statistics: its 75th-percentile latency.
  virtual std::vector<TimestampDuration> reliable_entry_p75_latencies(Timestamp now) const = 0;
  virtual std::uint64_t excess_kickable_count() const = 0;
};

// The outcome of a start-up that did not fail.
enum class StartupDisposition : std::uint8_t {
  Success = 0,
  // The platform network asked to be started again later; everything was unwound.
  BindRetry = 1,
};

// Posted on the event bus when a routing domain's readiness changes; only its arrival matters.
struct RoutingDomainReadyEvent {
  static constexpr std::string_view kEventTypeName = "RoutingDomainReadyEvent";
  RoutingDomain routing_domain = RoutingDomain::LocalNetwork;
  bool inbound_ready = false;
  bool outbound_ready = false;
};

class RoutingTableAttachmentAPI : public RoutingTableHealthSource {
 public:
  // The current ready flag of a routing domain.
  virtual bool routing_domain_ready(RoutingDomain domain) const = 0;
  // The attach sequence: network manager start-up, RPC processor, routing-domain controllers.
  // Logs "Attaching..." and "Attach successful"; failures are returned, not logged.
  virtual boost::asio::awaitable<Result<StartupDisposition, ComponentError>> attach() = 0;
  // Stops the routing table's background tasks and waits for them (first step of a detach).
  virtual boost::asio::awaitable<void> stop_tasks() = 0;
};

}  // namespace brisel
