#pragma once
// Start-up and shutdown of a node. A node is identified in the process by its program name and
// namespace: start-up and shutdown of one identity never overlap, and one identity runs at most
// once at a time.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/attachment_manager/attachment_manager.hpp"
#include "brisel-core/src/brisel_api/api.hpp"
#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/src/protected_store/protected_store.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_controllers.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/table_store/table_store.hpp"

namespace brisel {

// (program_name, namespace)
using NodeIdentity = std::pair<std::string, std::string>;

// Whether the identity's start-up completed and its shutdown has not yet removed it.
bool node_is_running(const NodeIdentity& identity);

// What the node's components are built with. The parts of the node that other subsystems will
// provide (the routing domains, the platform network, the sending of data to a node) come in
// here: without a routing-domain factory, a platform network and a sending of data the node
// starts and stops but its attach fails.
struct NodeComponentOptions {
  // The credential vault of the protected store; the current user's when empty.
  ProtectedStore::VaultOpener protected_store_vault;
  TableStoreOptions table_store;
  RoutingTableOptions routing_table;
  // Changes to the node's own routing domains' options (only when `routing_table` brings no
  // controllers of its own).
  std::function<void(RoutingDomainsOptions&)> routing_domains;
  // Registers a storage manager in its place in the order in place of the node's own (tests).
  std::function<void(BriselComponentRegistry&)> storage_manager;
  NetworkManagerOptions network_manager;
  RPCProcessorOptions rpc_processor;
  AttachmentManagerOptions attachment_manager;
  // Runs once the RPC processor is registered (its operation handlers are installed here).
  std::function<void(const std::shared_ptr<RPCProcessor>&)> rpc_handlers;
};

// Registers the node's components in their fixed order: protected store, crypto, table store,
// routing table, storage manager, network manager, RPC processor, attachment manager. The bridges
// through which the routing table, the network manager and the RPC processor reach one another
// follow the last of the two components each joins (the routing table's probes send their status
// questions through the RPC processor's; the network manager is the routing table's online state).
std::function<void(BriselComponentRegistry&)> node_components(NodeComponentOptions options);
// node_components with the default options.
void register_node_components(BriselComponentRegistry& registry);

// Validates the configuration, creates the node's core context with its components, starts them
// and hands back the API object of the running node. On failure nothing of the node is left
// running.
boost::asio::awaitable<APIResult<BriselAPI>> api_startup(UpdateCallback update_callback, BriselConfig config);

// The core context of a validated configuration: callback registered under the log key,
// components registered, initialised and post-initialised. `register_components` defaults to
// register_node_components (tests pass their own).
boost::asio::awaitable<APIResult<BriselComponentRegistry>> create_core_context(
    BriselStartupOptions startup_options,
    std::function<void(BriselComponentRegistry&)> register_components = register_node_components);

// As api_startup, with the components given by the caller.
boost::asio::awaitable<APIResult<BriselAPI>> api_startup_with(
    UpdateCallback update_callback, BriselConfig config,
    std::function<void(BriselComponentRegistry&)> register_components);

// Brings a running node down: pre-terminate and terminate its components in reverse order,
// detach its logging and callback, and free its identity. A node that is not running is left
// alone. `send_shutdown_update` hands the application's callback its last update.
boost::asio::awaitable<void> core_shutdown_sequence(
    BriselComponentRegistry core_context,
    std::function<void(const UpdateCallback&)> send_shutdown_update = {});

// The start-up log lines' constants.
inline constexpr std::string_view kBriselVersion = "0.5.7";
std::string_view build_target();
// The optional facilities this build was made with: sixteen names, in alphabetical order.
std::vector<std::string> framework_feature_names();
// The framework's version: major.minor.patch.
std::string framework_version_text();

}  // namespace brisel
