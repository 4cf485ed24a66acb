#pragma once
// What the attachment manager uses of the routing table: its health (for the attached grade and the
// published peer figures), the readiness of its routing domains, the attach sequence that brings the
// network side up, and the stop of its background tasks when the node detaches. The routing table
// component implements it; the attachment manager finds it in the registry through this interface.
#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/attachment_manager/attachment_level_calculator.hpp"
#include "brisel-core/src/component_error.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

// The outcome of a start-up that did not fail.
enum class StartupDisposition : std::uint8_t {
  Success = 0,
  // The platform network asked to be started again later; everything was unwound.
  BindRetry = 1,
};

// Posted on the event bus when a routing domain's readiness changes; only its arrival matters.
struct RoutingDomainReadyEvent {
  static constexpr std::string_view kEventTypeName = "RoutingDomainReadyEvent";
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
