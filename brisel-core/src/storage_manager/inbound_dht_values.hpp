#pragma once
// The storage side of the DHT questions other nodes ask this node: reading a subkey and the
// sequence numbers of a record, writing a subkey value, and placing, changing or cancelling a
// watch. Only the remote record store (the records other nodes wrote here) is consulted.
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/storage_manager/record_store/inbound_watch_admission.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/types/dht/target.hpp"
#include "brisel-tools/src/network_result.hpp"

namespace brisel {

class Crypto;

// What a SetValue offer comes to: written (or identical to what is stored), answered with the
// node's own newer or different value, or waiting for the record's descriptor.
struct InboundSetValueResult {
  enum class Kind : std::uint8_t { Stored, CurrentValue, NeedDescriptor };
  Kind kind = Kind::Stored;
  SharedSignedValueData current_value;
};

// The offer against the stored state, in order: sequence numbers (before any signature work),
// descriptor (the stored one wins; a different owner or schema is refused), signatures, schema
// check, then the write (the record created first when absent). The caller holds the record's
// lock from before this read to after the write, so two offers never interleave. A record created
// here is counted against `creator` (the asking node and its address block) when one is known.
boost::asio::awaitable<APIResult<NetworkResult<InboundSetValueResult>>> inbound_set_value(
    RemoteRecordStore store, const Crypto& crypto, OpaqueRecordKey key, ValueSubkey subkey, SharedSignedValueData value,
    std::optional<SignedValueDescriptor> descriptor, Target target, std::optional<RecordCreator> creator = std::nullopt);

// A watch question of an accepted watcher: a cancel (count 0, by the watcher that placed it), a
// change (with its id) or a new watch, the expiration clamped to the store's limits on the
// monotonic clock. A watch id of 0 is the peer's fault: an invalid message, not an error of ours.
boost::asio::awaitable<APIResult<NetworkResult<InboundWatchOutcome>>> inbound_watch_value(
    RemoteRecordStore store, const Crypto& crypto, OpaqueRecordKey key, InboundWatchParameters params,
    std::optional<InboundWatchId> watch_id);

}  // namespace brisel
