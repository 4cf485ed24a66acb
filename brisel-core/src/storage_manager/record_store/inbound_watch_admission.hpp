#pragma once
// What a watcher may do with the watches of a stored record: place one within the per-record
// limits (members counted per member, everyone else sharing the public limit by source block: in
// a full record the oldest watch of the block holding the most gives way to a lighter block's;
// never two of one class with the same target), change its own watch by id, and cancel only its
// own watch. Every operation runs under the store's mutex (inside RecordStore::with_inner).
#include <cstdint>
#include <functional>
#include <variant>

#include "brisel-core/src/storage_manager/record_store/inbound_bookkeeping.hpp"

namespace brisel {

struct InboundWatchOutcome {
  struct Added {
    InboundWatchId id = 0;
    Timestamp expiration = 0;
  };
  struct Updated {
    Timestamp expiration = 0;
  };
  struct Cancelled {};
  struct Refused {};
  std::variant<Added, Updated, Cancelled, Refused> value;
};

// Answers whether a watcher's member id is the record owner's or a schema member's.
using WatcherMembershipTest = std::function<bool(const MemberId&)>;

APIResult<InboundWatchOutcome> add_inbound_watch(InboundWatches& watches, const OpaqueRecordKey& record_key,
                                                 InboundWatchParameters params, const WatcherMembershipTest& is_member,
                                                 std::uint32_t public_watch_limit, std::uint32_t member_watch_limit);

// Count 0 and expiration 0 are the caller's faults (Internal); another watcher's id is Refused.
APIResult<InboundWatchOutcome> change_inbound_watch(InboundWatches& watches, const OpaqueRecordKey& record_key,
                                                    InboundWatchParameters params, InboundWatchId watch_id);

// Cancelled only for a watch of this record placed by this watcher; anyone else who learned the id
// is Refused and the watch stays.
APIResult<InboundWatchOutcome> cancel_inbound_watch(InboundWatches& watches, const OpaqueRecordKey& record_key,
                                                    InboundWatchId watch_id, const MemberId& watcher_member_id);

// Internal "invalid watch id" for 0.
APIResult<bool> is_inbound_watch_id_allocated(const InboundWatches& watches, InboundWatchId watch_id);

}  // namespace brisel
