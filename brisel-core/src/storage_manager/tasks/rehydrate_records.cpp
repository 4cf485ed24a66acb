/*
 * Turns a batch of taken rehydration requests into one coroutine each and runs them through a
 * bounded queue. An item asks the routines object for the record check, which forwards to the
 * storage manager, and then decides by the result: success ends it, TryAgain queues the request
 * again at the manager, another error is logged and the request is gone. The manager and routines
 * are held by plain pointer, so both must outlive the run.
 */
#include "brisel-core/src/storage_manager/tasks/rehydrate_records.hpp"

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-tools/src/future_queue.hpp"

namespace brisel {
namespace {

constexpr std::string_view kRehydrationTaskTarget = "stor";

// One taken request: the record checked, a TryAgain put back for a later run.
boost::asio::awaitable<void> rehydration_work_item(StorageManager* manager, StorageTaskRoutines* routines,
                                                   OpaqueRecordKey key, RehydrationRequest request, StopToken stop) {
  // The key and subkeys are passed as copies because the TryAgain branch needs both again to queue
  // the request anew; moving them here would put back an empty request.
  auto result = co_await routines->rehydrate_record(*manager, key, request.subkeys, request.consensus_count,
                                                    std::move(stop));
  if (result) co_return;
  if (result.error().kind() == BriselAPIError::Kind::TryAgain) {
    BRISEL_DEBUG_K(kRehydrationTaskTarget, manager->log_key(), "Rehydration request skipped: {}",
                   result.error().to_string());
    manager->add_rehydration_request(key, request.subkeys, request.consensus_count);
    co_return;
  }
  BRISEL_ERROR_K(kRehydrationTaskTarget, manager->log_key(), "Rehydration request failed: {}",
                 result.error().to_string());
}

}  // namespace

boost::asio::awaitable<void> run_rehydration_work_items(StorageManager& manager, StorageTaskRoutines& routines,
                                                        std::vector<std::pair<OpaqueRecordKey, RehydrationRequest>> requests,
                                                        StopToken stop) {
  if (requests.empty()) co_return;
  std::vector<boost::asio::awaitable<void>> items;
  items.reserve(requests.size());
  for (auto& [key, request] : requests) {
    // The stop token is copied into each item, so that a running check sees the stop itself; only
    // the last use below may move it.
    items.push_back(rehydration_work_item(&manager, &routines, std::move(key), std::move(request), stop));
  }
  // Awaiting the queue keeps the two pointers valid for the items it is running.
  co_await run_future_queue(std::move(items), kRehydrationInFlight, std::move(stop));
}

// The record check of the storage manager: the network's view of the record, and the subkeys it
// lacks or holds on too few nodes written back.
boost::asio::awaitable<APIResult<RehydrationReport>> StorageTaskRoutines::rehydrate_record(StorageManager& manager,
                                                                                          OpaqueRecordKey key,
                                                                                          ValueSubkeyRangeSet subkeys,
                                                                                          std::uint64_t consensus_count,
                                                                                          StopToken stop) {
  co_return co_await manager.check_record_rehydration(std::move(key), std::move(subkeys), consensus_count,
                                                      std::move(stop));
}

}  // namespace brisel
