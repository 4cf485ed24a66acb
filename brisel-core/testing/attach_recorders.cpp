#include "brisel-core/testing/attach_recorders.hpp"

#include "brisel-tools/src/wait_node.hpp"

namespace brisel::testing {

void AttachScript::note(std::string s) {
  std::lock_guard lock(mutex);
  journal.push_back(std::move(s));
}

std::vector<std::string> AttachScript::take() {
  std::lock_guard lock(mutex);
  return std::exchange(journal, {});
}

boost::asio::awaitable<Result<StartupDisposition, ComponentError>> RecordingNetworkManager::startup() {
  script_->note("network startup");
  std::shared_ptr<detail::WaitNode> hold;
  Result<StartupDisposition, ComponentError> outcome = StartupDisposition::Success;
  {
    std::lock_guard lock(script_->mutex);
    hold = script_->hold_network_start;
    if (!script_->network_outcomes.empty()) {
      outcome = std::move(script_->network_outcomes.front());
      script_->network_outcomes.pop_front();
    }
  }
  if (hold) co_await hold->wait();
  co_return outcome;
}

boost::asio::awaitable<void> RecordingNetworkManager::shutdown() {
  script_->note("network shutdown");
  co_return;
}

ComponentResult RecordingRPCProcessor::startup() {
  script_->note("rpc startup");
  std::lock_guard lock(script_->mutex);
  if (script_->rpc_outcomes.empty()) return ComponentResult{};
  auto r = std::move(script_->rpc_outcomes.front());
  script_->rpc_outcomes.pop_front();
  return r;
}

boost::asio::awaitable<void> RecordingRPCProcessor::shutdown() {
  script_->note("rpc shutdown");
  co_return;
}

boost::asio::awaitable<ComponentResult> RecordingTasks::tick() {
  script_->note("tasks tick");
  co_return ComponentResult{};
}

boost::asio::awaitable<ComponentResult> RecordingTasks::tick_kick() {
  script_->note("kick tick");
  co_return ComponentResult{};
}

boost::asio::awaitable<void> RecordingTasks::stop() {
  script_->note("tasks stop");
  co_return;
}

}  // namespace brisel::testing
