/*
 * Works on copies: sizes are checked and space is accounted before this function writes to the
 * cache or the update log, so an error returns ahead of both writes. A key that is not cached
 * gives success with an empty optional, not an error.
 */
#pragma once
// RecordIndex::modify_cached_record: find a cached record, touch it, let the caller's function
// read or change a working copy, account the new size and log the update. Included by
// record_index.hpp.
#include <fmt/format.h>

#include "brisel-tools/src/panic.hpp"

namespace brisel {

template <class D>
template <class F>
APIResult<std::optional<std::invoke_result_t<F, Record<D>&>>> RecordIndex<D>::modify_cached_record(
    const RecordTableKey& key, F&& f) {
  using R = std::invoke_result_t<F, RecordT&>;
  using Out = std::optional<R>;
  RecordT* cached = record_cache_.get(key);
  if (!cached) return Out{};
  RecordT old_record = *cached;
  auto old_size = record_storage_size(key, old_record);
  if (!old_size) return Err(old_size.error());
  RecordT working = *cached;
  working.last_touched_ts = get_monotonic_timestamp();
  R value = f(working);
  auto new_size = record_storage_size(key, working);
  if (!new_size) return Err(new_size.error());
  // Points into old_record, so old_record may be moved from only after make_room_for_record has
  // run.
  const RecordCreator* creator = nullptr;
  if constexpr (std::is_same_v<D, RemoteRecordDetail>) creator = old_record.detail.creator ? &*old_record.detail.creator : nullptr;
  if (auto room = make_room_for_record(*new_size, *old_size, {key}, creator); !room) return Err(room.error());
  auto guard = modify_total_storage_space();
  // The old size leaves before the new one enters: from a total of 1000, replacing 100 with 140
  // goes through 900 to 1040, with no passing peak of 1140 for add to refuse.
  guard.sub(*old_size);
  if (auto added = guard.add(*new_size); !added) return Err(BriselAPIError::internal(added.error().to_string()));
  if (auto committed = std::move(guard).commit(); !committed) {
    return Err(BriselAPIError::internal(committed.error().to_string()));
  }
  record_cache_.insert(key, working, /*evict=*/false);
  add_uncommitted_record_update(key, std::move(working), *new_size, std::move(old_record), *old_size);
  return Out{std::move(value)};
}

}  // namespace brisel
