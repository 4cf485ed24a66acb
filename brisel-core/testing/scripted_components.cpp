#include "brisel-core/testing/scripted_components.hpp"

#include "brisel-core/src/events/brisel_update.hpp"

namespace brisel::testing {

void NodeScript::note(std::string entry) {
  std::lock_guard lock(mutex);
  journal.push_back(std::move(entry));
}

std::vector<std::string> NodeScript::take_journal() {
  std::lock_guard lock(mutex);
  return std::exchange(journal, {});
}

void NodeScript::set_count(BucketEntryState state, std::uint64_t count) {
  std::lock_guard lock(mutex);
  counts[static_cast<std::size_t>(state)] = count;
}

JournalingComponent::JournalingComponent(const BriselComponentRegistry& registry, std::shared_ptr<NodeScript> script,
                                         std::string_view name)
    : BriselComponent(registry), script_(std::move(script)), name_(name) {}

boost::asio::awaitable<ComponentResult> JournalingComponent::init() {
  script_->note("init " + std::string(name_));
  co_return ComponentResult{};
}
boost::asio::awaitable<ComponentResult> JournalingComponent::post_init() {
  script_->note("post_init " + std::string(name_));
  co_return ComponentResult{};
}
boost::asio::awaitable<void> JournalingComponent::pre_terminate() {
  script_->note("pre_terminate " + std::string(name_));
  co_return;
}
boost::asio::awaitable<void> JournalingComponent::terminate() {
  script_->note("terminate " + std::string(name_));
  co_return;
}

// ---- routing table ----

std::array<std::uint64_t, kBucketEntryStateCount> ScriptedRoutingTable::entry_state_counts() const {
  std::lock_guard lock(script_->mutex);
  return script_->counts;
}
std::uint64_t ScriptedRoutingTable::estimated_network_size() const {
  std::lock_guard lock(script_->mutex);
  return script_->estimate;
}
std::vector<TimestampDuration> ScriptedRoutingTable::reliable_entry_p75_latencies(Timestamp) const {
  std::lock_guard lock(script_->mutex);
  return script_->p75_latencies;
}
std::uint64_t ScriptedRoutingTable::excess_kickable_count() const {
  std::lock_guard lock(script_->mutex);
  return script_->excess_kickable;
}
bool ScriptedRoutingTable::routing_domain_ready(RoutingDomain domain) const {
  std::lock_guard lock(script_->mutex);
  return domain == RoutingDomain::PublicInternet ? script_->public_internet_ready : script_->local_network_ready;
}
boost::asio::awaitable<AttachOutcome> ScriptedRoutingTable::attach() {
  script_->note("attach");
  AttachOutcome outcome = StartupDisposition::Success;
  {
    std::lock_guard lock(script_->mutex);
    if (!script_->attach_outcomes.empty()) {
      outcome = std::move(script_->attach_outcomes.front());
      script_->attach_outcomes.pop_front();
    }
    if (outcome && *outcome == StartupDisposition::Success) script_->network_started = true;
  }
  co_return outcome;
}
boost::asio::awaitable<void> ScriptedRoutingTable::stop_tasks() {
  script_->note("stop_tasks");
  co_return;
}

// ---- network manager ----

bool ScriptedNetworkManager::network_needs_restart() const {
  std::lock_guard lock(script_->mutex);
  return script_->needs_restart;
}
boost::asio::awaitable<void> ScriptedNetworkManager::shutdown() {
  script_->note("network shutdown");
  std::lock_guard lock(script_->mutex);
  script_->needs_restart = false;
  script_->network_started = false;
  co_return;
}
void ScriptedNetworkManager::send_network_update() {
  script_->note("network update");
  if (auto callback = update_callback()) callback(BriselUpdate{network_state()});
}
BriselStateNetwork ScriptedNetworkManager::network_state() const {
  std::lock_guard lock(script_->mutex);
  BriselStateNetwork state;
  state.started = script_->network_started;
  return state;
}

// ---- RPC processor ----

boost::asio::awaitable<void> ScriptedRPCProcessor::shutdown() {
  script_->note("rpc shutdown");
  co_return;
}

}  // namespace brisel::testing
