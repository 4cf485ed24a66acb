#pragma once
// Scriptable stand-ins for the routing table, network manager and RPC processor: a test sets the
// routing table's health, the domains' readiness, the attach outcomes and the restart flag, and
// reads back the journal of what the node asked of them.
#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/network_manager/network_manager_attachment_api.hpp"
#include "brisel-core/src/routing_table/routing_table_attachment_api.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor_attachment_api.hpp"

namespace brisel::testing {

using AttachOutcome = Result<StartupDisposition, ComponentError>;

struct NodeScript {
  mutable std::mutex mutex;
  // Routing table health.
  std::array<std::uint64_t, kBucketEntryStateCount> counts{};
  std::uint64_t estimate = 0;
  std::vector<TimestampDuration> p75_latencies;
  std::uint64_t excess_kickable = 0;
  bool public_internet_ready = false;
  bool local_network_ready = false;
  // Outcomes of the next attach sequences, in order; Success once empty.
  std::deque<AttachOutcome> attach_outcomes;
  // Cleared by the network manager's shutdown.
  bool needs_restart = false;
  bool network_started = false;
  // "attach", "stop_tasks", "network shutdown", "rpc shutdown", "network update", and the
  // lifecycle calls of every scripted component ("init RoutingTable", "pre_terminate RPCProcessor"...).
  std::vector<std::string> journal;

  void note(std::string entry);
  std::vector<std::string> take_journal();
  void set_count(BucketEntryState state, std::uint64_t count);
};

// A component that only journals its lifecycle, named by Tag::kName (stand-ins for the stores).
class JournalingComponent : public BriselComponent {
 public:
  JournalingComponent(const BriselComponentRegistry& registry, std::shared_ptr<NodeScript> script,
                      std::string_view name);
  std::string_view name() const override { return name_; }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  boost::asio::awaitable<ComponentResult> init() override;
  boost::asio::awaitable<ComponentResult> post_init() override;
  boost::asio::awaitable<void> pre_terminate() override;
  boost::asio::awaitable<void> terminate() override;

 protected:
  std::shared_ptr<NodeScript> script_;

 private:
  std::string_view name_;
};

class ScriptedProtectedStore final : public JournalingComponent {
 public:
  ScriptedProtectedStore(const BriselComponentRegistry& r, std::shared_ptr<NodeScript> s)
      : JournalingComponent(r, std::move(s), "ProtectedStore") {}
};

class ScriptedTableStore final : public JournalingComponent {
 public:
  ScriptedTableStore(const BriselComponentRegistry& r, std::shared_ptr<NodeScript> s)
      : JournalingComponent(r, std::move(s), "TableStore") {}
};

class ScriptedRoutingTable final : public JournalingComponent, public RoutingTableAttachmentAPI {
 public:
  ScriptedRoutingTable(const BriselComponentRegistry& r, std::shared_ptr<NodeScript> s)
      : JournalingComponent(r, std::move(s), "RoutingTable") {}
  std::array<std::uint64_t, kBucketEntryStateCount> entry_state_counts() const override;
  std::uint64_t estimated_network_size() const override;
  std::vector<TimestampDuration> reliable_entry_p75_latencies(Timestamp now) const override;
  std::uint64_t excess_kickable_count() const override;
  bool routing_domain_ready(RoutingDomain domain) const override;
  boost::asio::awaitable<AttachOutcome> attach() override;
  boost::asio::awaitable<void> stop_tasks() override;
};

class ScriptedNetworkManager final : public JournalingComponent, public NetworkManagerAttachmentAPI {
 public:
  ScriptedNetworkManager(const BriselComponentRegistry& r, std::shared_ptr<NodeScript> s)
      : JournalingComponent(r, std::move(s), "NetworkManager") {}
  bool network_needs_restart() const override;
  boost::asio::awaitable<void> shutdown() override;
  void send_network_update() override;
  BriselStateNetwork network_state() const override;
};

class ScriptedRPCProcessor final : public JournalingComponent, public RPCProcessorAttachmentAPI {
 public:
  ScriptedRPCProcessor(const BriselComponentRegistry& r, std::shared_ptr<NodeScript> s)
      : JournalingComponent(r, std::move(s), "RPCProcessor") {}
  boost::asio::awaitable<void> shutdown() override;
};

}  // namespace brisel::testing
