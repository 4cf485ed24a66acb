#include "brisel-core/testing/test_node.hpp"

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/testing/log_capture.hpp"

namespace brisel::testing {
namespace {

boost::asio::awaitable<void> drive_maintainer(std::shared_ptr<TestClock> clock,
                                              std::shared_ptr<std::weak_ptr<AttachmentManager>> manager) {
  clock->advance(1'000'000);
  if (auto m = manager->lock()) co_await m->attachment_maintainer(clock->now.load());
}

}  // namespace

UpdateCallback TestNode::update_callback() const {
  return [log = updates](BriselUpdate update) {
    {
      std::lock_guard lock(log->mutex);
      log->updates.push_back(std::move(update));
    }
    test_notifier().notify();
  };
}

std::vector<BriselUpdate> UpdateLog::all() const {
  std::lock_guard lock(mutex);
  return updates;
}

std::vector<AttachmentState> UpdateLog::attachment_states() const {
  std::vector<AttachmentState> out;
  for (const auto& u : all()) {
    if (const auto* a = std::get_if<BriselStateAttachment>(&u.detail)) out.push_back(a->state);
  }
  return out;
}

std::size_t UpdateLog::count_of_kind(std::size_t kind) const {
  std::size_t n = 0;
  for (const auto& u : all()) n += u.kind() == kind ? 1 : 0;
  return n;
}

AttachmentManagerOptions TestNode::attachment_options() const {
  AttachmentManagerOptions options;
  options.clock = clock->source();
  options.calculator_clock = clock->source();
  options.start_tick_interval = start_tick_interval;
  return options;
}

std::function<void(BriselComponentRegistry&)> TestNode::components() const {
  return [script = script, dht = dht, clock = clock, options = attachment_options()](BriselComponentRegistry& r) {
    r.register_with<ScriptedProtectedStore>(script);
    r.register_component<Crypto>();
    r.register_with<ScriptedTableStore>(script);
    r.register_with<ScriptedRoutingTable>(script);
    r.register_with<InMemoryStorageManager>(dht);
    r.register_with<ScriptedNetworkManager>(script);
    r.register_with<ScriptedRPCProcessor>(script);
    // pre_terminate waits for Detached; with no interval, each of its waits runs one maintainer step.
    auto manager_slot = std::make_shared<std::weak_ptr<AttachmentManager>>();
    auto with_poll = options;
    with_poll.poll_sleep = [clock, manager_slot](std::uint32_t) {
      return drive_maintainer(clock, manager_slot);
    };
    r.register_with<AttachmentManager>(std::move(with_poll));
    *manager_slot = r.lookup<AttachmentManager>();
  };
}

BriselConfig test_node_config(std::string program_name, std::string namespace_) {
  auto config = new_default_config(program_name, "brisel-tests", "test", "/tmp/brisel-h9-tests",
                                   "/tmp/brisel-h9-tests");
  config.namespace_ = std::move(namespace_);
  // Test nodes run on the host's network: no gateway search leaves it.
  config.network.upnp = false;
  return config;
}

}  // namespace brisel::testing
