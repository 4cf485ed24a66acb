#pragma once
// The process-wide table of the application's update callbacks, one per running node, keyed by
// the node's log key.
#include <string_view>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

// AlreadyInitialized when the key already has a callback (the held one stays).
Result<void, BriselAPIError> add_api_callback(std::string_view log_key, UpdateCallback update_callback);
// NotInitialized when the key has no callback. Removing the last entry discards the table.
Result<void, BriselAPIError> remove_api_callback(std::string_view log_key);
// The callback registered under the key, if any.
std::optional<UpdateCallback> api_callback(std::string_view log_key);
// Whether the table exists (it does while at least one key is registered).
bool api_callback_table_exists();

}  // namespace brisel
