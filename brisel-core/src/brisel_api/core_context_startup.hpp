#pragma once
// Start-up and shutdown of a node. A node is identified in the process by its program name and
// namespace: start-up and shutdown of one identity never overlap, and one identity runs at most
// once at a time.
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/brisel_api/api.hpp"
#include "brisel-core/src/brisel_api/types/api_error.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/core_context.hpp"

namespace brisel {

// (program_name, namespace)
using NodeIdentity = std::pair<std::string, std::string>;

// Whether the identity's start-up completed and its shutdown has not yet removed it.
bool node_is_running(const NodeIdentity& identity);

// Constructs and registers the node's components in their fixed order.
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
// The build's feature list, bracketed, each name quoted: ["a", "b", ...].
std::string build_features();

}  // namespace brisel
