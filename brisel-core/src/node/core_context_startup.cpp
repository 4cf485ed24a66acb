#include "brisel-core/src/node/core_context_startup.hpp"

#include <array>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "brisel-core/src/network_manager/native/native_network.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_controllers.hpp"
#include "brisel-core/src/node/bootstrap_bridge.hpp"
#include "brisel-core/src/node/contact_method_bridge.hpp"
#include "brisel-core/src/node/find_node_bridge.hpp"
#include "brisel-core/src/node/network_statements_bridge.hpp"
#include "brisel-core/src/node/ping_status_bridge.hpp"
#include "brisel-core/src/node/route_allocation_bridge.hpp"
#include "brisel-core/src/node/routing_domains_discovery_bridge.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/node/rpc_network_bridge.hpp"
#include "brisel-core/src/node/value_changed_bridge.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/component.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/logging/api_callbacks.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-tools/src/async_locks/async_tag_lock.hpp"
#include "brisel-tools/src/debug_form.hpp"

namespace brisel {
namespace {

constexpr std::string_view kTarget = "corectx";

struct NodeIdentityHash {
  std::size_t operator()(const NodeIdentity& id) const {
    return std::hash<std::string>{}(id.first) * 31 + std::hash<std::string>{}(id.second);
  }
};

using NodeStartupLocks = AsyncTagLockTable<NodeIdentity, NodeIdentityHash>;

std::shared_ptr<NodeStartupLocks> node_startup_locks() {
  static const auto table = NodeStartupLocks::create();
  return table;
}

struct RunningNodes {
  std::mutex mutex;
  std::set<NodeIdentity> identities;
};

RunningNodes& running_nodes() {
  static RunningNodes nodes;
  return nodes;
}

NodeIdentity identity_of(const BriselConfig& config) { return {config.program_name, config.namespace_}; }

void log_startup_lines(std::string_view log_key, const BriselConfig& config) {
  BRISEL_INFO_K(kTarget, log_key, "Brisel API starting up");
  BRISEL_INFO_K(kTarget, log_key, "Build Target: {}", build_target());
  BRISEL_INFO_K(kTarget, log_key, "Program Name: {}", config.program_name);
  if (!config.namespace_.empty()) BRISEL_INFO_K(kTarget, log_key, "Namespace:    {}", config.namespace_);
  std::vector<std::string> features;
  for (const auto& name : framework_feature_names()) features.push_back(debug_quoted(name));
  BRISEL_INFO_K(kTarget, log_key, "Features:     {}", debug_list(features));
  BRISEL_INFO_K(kTarget, log_key, "Version:      {}", framework_version_text());
}

// The callback goes when the start failed; a failure to remove it replaces the start's error.
BriselAPIError failed_start(std::string_view log_key, BriselAPIError error) {
  if (auto r = remove_api_callback(log_key); !r) return r.error();
  return error;
}

}  // namespace

std::string_view build_target() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#else
  return "unknown-linux-gnu";
#endif
}

std::vector<std::string> framework_feature_names() {
  // What this build has, and nothing it lacks (there is no TLS transport, so none is named).
  static constexpr std::array<std::string_view, 16> kFeatures = {
      "bootstrap-txt",        "crypto-brs0",     "dht",          "dht-transactions",
      "lz4",                  "network-result",  "private-routes", "protected-store-file",
      "protected-store-keyring", "protocol-tcp", "protocol-udp", "protocol-ws",
      "rt-asio",              "sqlite-table-store", "upnp",      "watch-values"};
  return {kFeatures.begin(), kFeatures.end()};
}

std::string framework_version_text() { return std::string(kBriselVersion); }

bool node_is_running(const NodeIdentity& identity) {
  auto& nodes = running_nodes();
  std::lock_guard lock(nodes.mutex);
  return nodes.identities.contains(identity);
}

std::function<void(BriselComponentRegistry&)> node_components(NodeComponentOptions options) {
  return [options = std::move(options)](BriselComponentRegistry& registry) {
    if (options.protected_store_vault) {
      registry.register_with<ProtectedStore>(options.protected_store_vault);
    } else {
      registry.register_component<ProtectedStore>();
    }
    registry.register_component<Crypto>();
    registry.register_with<TableStore>(options.table_store);
    // One TXT resolver, and so one cache, for the bootstrap task and the bootstrap responder.
    zantle::platform::DnsQueryOptions dns;
    if (const auto config = registry.config()) dns.servers = config->network.routing_table.bootstrap_resolvers;
    auto txt_resolver = std::make_shared<TxtBootstrapResolver>(WeakBriselComponentRegistry(registry), std::move(dns));
    // The node's own routing domains unless the caller brings others; they see the network as up
    // while the network manager runs.
    RoutingTableOptions routing_table = options.routing_table;
    if (!routing_table.controller_factory) {
      const WeakBriselComponentRegistry weak(registry);
      RoutingDomainsOptions domains;
      domains.network_is_up = [weak] {
        auto node = weak.lock();
        auto network = node ? node->lookup<NetworkManager>() : nullptr;
        return network && network->is_started();
      };
      domains.bootstrap_sources = node_bootstrap_sources(weak, txt_resolver);
      wire_route_store_into_domains(domains, weak);
      // Watch keepalives reach the nodes that hold this node's outbound watches.
      wire_watch_book_into_domains(domains, weak);
      if (options.routing_domains) options.routing_domains(domains);
      routing_table.controller_factory = routing_domain_controller_factory(std::move(domains));
    }
    if (!routing_table.route_allocation_domain) {
      routing_table.route_allocation_domain = std::make_shared<RouteAllocationBridge>(WeakBriselComponentRegistry(registry));
    }
    registry.register_with<RoutingTable>(std::move(routing_table));
    registry.register_component<RoutingTableNetworkBridge>();
    registry.register_component<RoutingTableRPCBridge>();
    if (options.storage_manager) {
      options.storage_manager(registry);
    } else {
      // The node's own id, which a record's schema may not list as a member.
      const WeakBriselComponentRegistry weak(registry);
      StorageManagerOptions storage;
      storage.own_node_id = [weak]() -> std::optional<NodeId> {
        auto node = weak.lock();
        auto table = node ? node->lookup<RoutingTable>() : nullptr;
        if (!table) return std::nullopt;
        return table->node_id(CRYPTO_KIND_BRS0);
      };
      // The transaction book's node transactions are bound to the routing table's nodes.
      storage.lookup_node_ref = [weak](const NodeId& id) -> Result<RPCNodeRefPtr, std::string> {
        auto node = weak.lock();
        auto bridge = node ? node->lookup<RoutingTableRPCBridge>() : nullptr;
        if (!bridge) return RPCNodeRefPtr{};
        return bridge->lookup_node_ref(id);
      };
      // Value changes reach the watchers of this node's stored records as ValueChanged statements.
      storage.value_changed_sender = std::make_shared<ValueChangedStatementBridge>(
          weak, [weak](const RouteId& id) -> std::shared_ptr<const PrivateRoute> {
            auto node = weak.lock();
            auto table = node ? node->lookup<RoutingTable>() : nullptr;
            return table ? table->route_spec_store().best_remote_private_route(id) : nullptr;
          });
      // A watch whose value changes come over a private route this node no longer knows is renewed.
      storage.route_known = [weak](const RouteId& id) {
        auto node = weak.lock();
        auto table = node ? node->lookup<RoutingTable>() : nullptr;
        if (!table) return true;  // shutting down: nothing to renew
        auto& store = table->route_spec_store();
        return store.allocated_route_set(id) != nullptr || store.is_route_id_remote(id);
      };
      registry.register_with<StorageManager>(std::move(storage));
    }
    // The host's own network unless the caller brings a platform network of its own.
    NetworkManagerOptions network_manager = options.network_manager;
    if (!network_manager.platform_factory) network_manager.platform_factory = native_platform_factory();
    // How a node is reached is the routing domains' choice unless the caller brings its own.
    if (!network_manager.contact_methods) {
      network_manager.contact_methods = std::make_shared<RoutingDomainsContactMethods>(WeakBriselComponentRegistry(registry));
    }
    if (!network_manager.bootstrap) {
      network_manager.bootstrap = txt_resolver;
    }
    registry.register_with<NetworkManager>(std::move(network_manager));
    registry.register_with<RPCProcessor>(options.rpc_processor);
    registry.register_component<RPCNetworkBridge>();
    registry.register_component<RPCPingStatusBridge>();
    registry.register_component<RPCFindNodeBridge>();
    // The handlers of the Signal and ReturnReceipt statements reach the node through it.
    registry.register_component<NetworkStatementsBridge>();
    // Dial-info confirmation and discovery read the routing domains and ask peers through it.
    registry.register_component<RoutingDomainsDiscoveryBridge>();
    if (options.rpc_handlers) {
      if (auto rpc = registry.lookup<RPCProcessor>()) options.rpc_handlers(rpc);
    }
    registry.register_with<AttachmentManager>(options.attachment_manager);
  };
}

void register_node_components(BriselComponentRegistry& registry) { node_components({})(registry); }

boost::asio::awaitable<APIResult<BriselComponentRegistry>> create_core_context(
    BriselStartupOptions startup_options, std::function<void(BriselComponentRegistry&)> register_components) {
  const BriselConfig& config = *startup_options.config;
  const std::string_view log_key = make_log_key(config.program_name, config.namespace_);
  if (auto r = add_api_callback(log_key, startup_options.update_callback); !r) co_return Err(r.error());

  std::optional<BriselComponentRegistry> registry(std::in_place, std::move(startup_options));
  const BriselConfig& kept = *registry->config();

  if (kept.internal && *kept.internal != builtin_internal_config()) {
    BRISEL_WARN_K(kTarget, log_key,
                  "BriselConfig.internal footgun tuning was provided but the 'footgun-config' feature is not "
                  "enabled; ignoring it and using built-in defaults");
  }
  log_startup_lines(log_key, kept);

  register_components(*registry);

  if (auto r = co_await registry->registry_init(); !r) {
    registry->release_components();
    co_return Err(failed_start(log_key, api_error_from_report(std::move(r.error()))));
  }
  if (auto r = co_await registry->registry_post_init(); !r) {
    co_await registry->registry_terminate();
    registry->release_components();
    co_return Err(failed_start(log_key, api_error_from_report(std::move(r.error()))));
  }
  BRISEL_INFO_K(kTarget, log_key, "Brisel API startup complete");
  co_return std::move(*registry);
}

boost::asio::awaitable<APIResult<BriselAPI>> api_startup_with(
    UpdateCallback update_callback, BriselConfig config,
    std::function<void(BriselComponentRegistry&)> register_components) {
  const NodeIdentity identity = identity_of(config);
  auto tag = co_await NodeStartupLocks::lock_tag(node_startup_locks(), identity);
  if (node_is_running(identity)) co_return Err(BriselAPIError::already_initialized());

  auto options = make_startup_options(std::move(config), std::move(update_callback));
  if (!options) co_return Err(options.error());

  auto context = co_await create_core_context(std::move(*options), std::move(register_components));
  if (!context) co_return Err(context.error());
  BriselAPI api(std::move(*context));

  {
    auto& nodes = running_nodes();
    std::lock_guard lock(nodes.mutex);
    nodes.identities.insert(identity);
  }
  co_return api;
}

boost::asio::awaitable<APIResult<BriselAPI>> api_startup(UpdateCallback update_callback, BriselConfig config) {
  return api_startup_with(std::move(update_callback), std::move(config), register_node_components);
}

boost::asio::awaitable<void> core_shutdown_sequence(BriselComponentRegistry core_context,
                                                    std::function<void(const UpdateCallback&)> send_shutdown_update) {
  const NodeIdentity identity(std::string(core_context.program_name()), std::string(core_context.namespace_()));
  auto tag = co_await NodeStartupLocks::lock_tag(node_startup_locks(), identity);
  if (!node_is_running(identity)) co_return;

  const std::string_view log_key = core_context.log_key();
  BRISEL_INFO_K(kTarget, log_key, "Brisel API shutting down");
  co_await core_context.registry_pre_terminate();
  co_await core_context.registry_terminate();
  BRISEL_INFO_K(kTarget, log_key, "Brisel API shutdown complete");

  if (auto r = remove_api_callback(make_log_key(core_context.program_name(), core_context.namespace_())); !r) {
    // Logged outside the node: no log key on this event.
    BRISEL_ERROR("brisel_core::core_context", "Error removing callback from ApiTracingLayer: {}", r.error());
  }
  // The application's last update from this node.
  if (send_shutdown_update) send_shutdown_update(core_context.update_callback());
  core_context.release_components();
  {
    auto& nodes = running_nodes();
    std::lock_guard lock(nodes.mutex);
    nodes.identities.erase(identity);
  }
}

}  // namespace brisel
