#pragma once
// The limits of the storage manager's two record stores, from the node's configuration and the
// built-in DHT tuning.
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store_limits.hpp"

namespace brisel {

// No record count or storage limit; one commit at a time.
RecordStoreLimits local_limits_from_config(const BriselConfig& config, const BriselConfigInternal& tuning);
// `hardware_threads` sets the commit concurrency: (threads + 3) / 4.
RecordStoreLimits remote_limits_from_config(const BriselConfig& config, const BriselConfigInternal& tuning,
                                            unsigned hardware_threads);

}  // namespace brisel
