#pragma once
// The routing table's liveness probes as status questions of the RPC processor. The probe
// processor finds the status call in the registry by its interface; this component implements it
// over the node's real RPCProcessor, turning a probe's destination into the processor's own and
// the call's four ends into the probe's. It keeps no state and looks the processor up on every call.
#include <memory>
#include <string>
#include <vector>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/routing_table/tasks/ping_validation.hpp"
#include "brisel-core/src/rpc_processor/destination.hpp"
#include "brisel-core/src/rpc_processor/rpc_operations.hpp"

namespace brisel {

class RPCProcessor;

// The RPC processor's destination of a probe: a direct question to the node under its
// reference's filter and sequencing, or a question to the private route.
Destination rpc_destination_of(const PingDestination& destination);
// A status call's end as a probe reads it: the RPC error, an answer, no answer (with the flow the
// question left on and the contact method's dial info) or not sent (the network result's text).
PingStatusResult ping_status_result(RPCResult<StatusCallResult> result);

class RPCPingStatusBridge final : public BriselComponent, public PingStatusCallAPI {
 public:
  explicit RPCPingStatusBridge(const BriselComponentRegistry& registry) : BriselComponent(registry) {}

  std::string_view name() const override { return "RPCPingStatusBridge"; }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  boost::asio::awaitable<ComponentResult> init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<ComponentResult> post_init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<void> pre_terminate() override { co_return; }
  boost::asio::awaitable<void> terminate() override { co_return; }

  boost::asio::awaitable<PingStatusResult> rpc_call_status(const PingDestination& destination) override;
};

}  // namespace brisel
