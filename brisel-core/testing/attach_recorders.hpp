#pragma once
// Network manager and RPC processor stand-ins for the routing table's attach sequence: each start
// answers with the next scripted outcome, and every start, stop and update is journaled in one
// shared list so that tests can check the unwinding order.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/network_manager/network_manager_attachment_api.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor_attachment_api.hpp"
#include "brisel-core/testing/quiet_component.hpp"

namespace brisel::testing {

struct AttachScript {
  std::mutex mutex;
  // Outcomes of the next network starts; Success once empty.
  std::deque<Result<StartupDisposition, ComponentError>> network_outcomes;
  std::deque<ComponentResult> rpc_outcomes;
  // Set to hold the network start until released (a waiting attach).
  std::shared_ptr<brisel::detail::WaitNode> hold_network_start;
  // "network startup", "network shutdown", "network update", "rpc startup", "rpc shutdown".
  std::vector<std::string> journal;
  void note(std::string s);
  std::vector<std::string> take();
};

class RecordingNetworkManager final : public QuietComponent,
                                      public NetworkManagerStartupAPI,
                                      public NetworkManagerAttachmentAPI {
 public:
  RecordingNetworkManager(const BriselComponentRegistry& r, std::shared_ptr<AttachScript> s)
      : QuietComponent(r, "NetworkManager"), script_(std::move(s)) {}

  boost::asio::awaitable<Result<StartupDisposition, ComponentError>> startup() override;
  bool network_needs_restart() const override { return false; }
  boost::asio::awaitable<void> shutdown() override;
  void send_network_update() override { script_->note("network update"); }
  BriselStateNetwork network_state() const override { return {}; }

 private:
  std::shared_ptr<AttachScript> script_;
};

class RecordingRPCProcessor final : public QuietComponent, public RPCProcessorStartupAPI, public RPCProcessorAttachmentAPI {
 public:
  RecordingRPCProcessor(const BriselComponentRegistry& r, std::shared_ptr<AttachScript> s)
      : QuietComponent(r, "RPCProcessor"), script_(std::move(s)) {}

  ComponentResult startup() override;
  boost::asio::awaitable<void> shutdown() override;

 private:
  std::shared_ptr<AttachScript> script_;
};

// A task set that only journals its ticks and its stop.
class RecordingTasks final : public RoutingTableTasks {
 public:
  explicit RecordingTasks(std::shared_ptr<AttachScript> s) : script_(std::move(s)) {}
  boost::asio::awaitable<ComponentResult> tick() override;
  boost::asio::awaitable<ComponentResult> tick_kick() override;
  boost::asio::awaitable<void> stop() override;

 private:
  std::shared_ptr<AttachScript> script_;
};

}  // namespace brisel::testing
