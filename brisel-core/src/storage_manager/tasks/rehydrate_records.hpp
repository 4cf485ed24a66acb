#pragma once
// The rehydration task's run over the requests it took out of the queue: each record checked on
// the network side by side (at most 16, and a run takes at most 4), a request that may succeed
// later put back (merged with one queued meanwhile), any other failure logged and dropped.
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/storage_manager/types/storage_metadata_documents.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

class StorageManager;
class StorageTaskRoutines;

inline constexpr std::size_t kRehydrationInFlight = 16;

// Runs one work item per request through `routines.rehydrate_record`. Returns when all have
// finished, or once `stop` fires and the unfinished ones are waiting (they are dropped without
// putting their requests back; one that ends on the stop itself puts its request back first).
boost::asio::awaitable<void> run_rehydration_work_items(StorageManager& manager, StorageTaskRoutines& routines,
                                                        std::vector<std::pair<OpaqueRecordKey, RehydrationRequest>> requests,
                                                        StopToken stop);

}  // namespace brisel
