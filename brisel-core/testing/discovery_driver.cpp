#include "brisel-core/testing/discovery_driver.hpp"

#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/events/tick_event.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"

namespace brisel::testing {

namespace asio = boost::asio;

DiscoveryDriver::DiscoveryDriver(WiredNode& node, RoutingDomain domain) : node_(node), domain_(domain) {
  // The bus drops its subscriptions when the node shuts down; the handler holds only the counter.
  node_.registry->event_bus().subscribe<TickEvent>([seen = seen_](std::shared_ptr<const TickEvent>) -> asio::awaitable<void> {
    {
      std::lock_guard lock(seen->mutex);
      ++seen->count;
    }
    seen->changed.notify_all();
    co_return;
  });
}

bool DiscoveryDriver::wait_node_tick(std::chrono::milliseconds limit) {
  std::unique_lock lock(seen_->mutex);
  const std::uint64_t from = seen_->count;
  return seen_->changed.wait_for(lock, limit, [&] { return seen_->count > from; });
}

void DiscoveryDriver::publish() {
  auto state = node_.domains.state(domain_);
  auto own = node_.signed_peer_info(domain_);
  std::lock_guard lock(state->mutex);
  state->own_peer_info = std::move(own);
  state->inbound_ready = true;
  state->outbound_ready = true;
}

Result<void, std::string> DiscoveryDriver::set_bootstrap(const PeerInfoPtr& bootstrap) {
  auto known = node_.know(bootstrap);
  if (!known) return Err(std::move(known.error()));
  bootstrap_ = std::move(*known);
  return {};
}

DiscoveryDriver::Tick DiscoveryDriver::tick() {
  ++ticks_;
  auto rt = node_.registry->lookup<RoutingTable>();
  const bool ask_close = bootstrap_ && rt->live_entry_count() < 4;
  return node_.run([](std::shared_ptr<RoutingTable> table, RoutingDomain domain, bool close, bool wide,
                      std::optional<FilteredNodeRef> bootstrap) -> asio::awaitable<Tick> {
    Tick done;
    if (close) {
      ++done.close_to_self;
      std::vector<Capability> none;
      std::set<NodeId> excluded;
      auto r = co_await table->find_nodes_close_to_self(CRYPTO_KIND_BRS0, *bootstrap, none, excluded);
      if (!r) done.errors.push_back(r.error().to_string());
    }
    if (wide) {
      ++done.wide;
      std::vector<Capability> none;
      std::set<NodeId> excluded;
      auto r = co_await table->find_new_nodes_wide(domain, CRYPTO_KIND_BRS0, none, excluded);
      if (!r) done.errors.push_back(r.error());
    }
    const std::string name = domain == RoutingDomain::PublicInternet ? "Reliability(PUB)" : "Reliability(LCL)";
    for (auto& [priority, refs] : table->get_nodes_needing_ping(domain, table->now())) {
      std::vector<PingDestination> destinations;
      for (auto& ref : refs) destinations.push_back(PingDestination::node(std::move(ref)));
      done.pings += destinations.size();
      table->enqueue_destination_pings(name, static_cast<std::uint8_t>(PingValidationKind::Reliability), priority,
                                       std::move(destinations));
    }
    co_return done;
  }(rt, domain_, ask_close, ticks_ % 10 == 0, bootstrap_));
}

std::optional<BucketEntryState> entry_state(WiredNode& node, const NodeId& id) {
  auto table = node.registry->lookup<RoutingTable>();
  auto found = table->lookup_node_ref(id);
  if (!found || !*found) return std::nullopt;
  return (*found)->state(table->now());
}

std::size_t count_known(WiredNode& node, const std::vector<NodeId>& ids, BucketEntryState minimum) {
  std::size_t n = 0;
  for (const auto& id : ids) {
    auto s = entry_state(node, id);
    if (s && *s >= minimum) ++n;
  }
  return n;
}

}  // namespace brisel::testing
