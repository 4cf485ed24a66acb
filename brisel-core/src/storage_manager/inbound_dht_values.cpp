/*
 * Settles a peer's write or watch request against the remote record store and hands the answer
 * back to the caller. Each entry point ends in a value outcome, an invalid message that puts the
 * fault on the peer, or an error for a failure of this node. A write passes sequence, descriptor,
 * signature and schema checks in that order and changes the store only after the last one. A watch
 * request is first screened without a lock, then takes the record's Watch lock before it reads the
 * descriptor and changes the watch table.
 */
#include "brisel-core/src/storage_manager/inbound_dht_values.hpp"

#include <limits>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/storage_manager/signed_value_validation.hpp"
#include "brisel-core/src/storage_manager/types/value_subkey_check.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"

namespace brisel {
namespace {

using SetOut = NetworkResult<InboundSetValueResult>;
using WatchOut = NetworkResult<InboundWatchOutcome>;

// A stored 4294967295 reads as no number, below every number.
std::optional<ValueSeqNum> inbound_value_seq(const SignedValueData& v) {
  const ValueSeqNum seq = v.value_data.seq();
  if (seq == kInvalidValueSeqNum) return std::nullopt;
  return seq;
}

// Two missing numbers are not lower than each other, so the caller goes on to treat them as equal;
// a missing number is lower than 0, and 0 is not lower than a missing one.
bool inbound_seq_lower(const std::optional<ValueSeqNum>& a, const std::optional<ValueSeqNum>& b) {
  if (!a) return b.has_value();
  return b && *a < *b;
}

// The room left is tested before adding, because the sum itself could overflow: with b = 10 and a
// five below the maximum, a exceeds max - 10 and the maximum is returned.
Timestamp inbound_saturating_add(Timestamp a, TimestampDuration b) {
  return a > std::numeric_limits<Timestamp>::max() - b ? std::numeric_limits<Timestamp>::max() : a + b;
}

}  // namespace

// The coroutine keeps crypto by reference across its suspensions, so the caller must keep it alive
// until the result arrives; the other arguments are taken by value.
boost::asio::awaitable<APIResult<NetworkResult<InboundSetValueResult>>> inbound_set_value(
    RemoteRecordStore store, const Crypto& crypto, OpaqueRecordKey key, ValueSubkey subkey, SharedSignedValueData value,
    std::optional<SignedValueDescriptor> descriptor, Target target, std::optional<RecordCreator> creator) {
  // From the read of the stored value to the commit of the new one: the store's own write hold,
  // never a lock this node's outbound write of the same subkey keeps (see hold_subkey_for_write).
  auto hold = co_await store.hold_subkey_for_write(key, subkey);
  auto last = co_await store.get_subkey(key, subkey, true);
  if (!last) co_return Err(std::move(last.error()));
  std::shared_ptr<const SignedValueDescriptor> stored_descriptor;
  if (*last) {
    if ((*last)->descriptor) stored_descriptor = *(*last)->descriptor;
    if ((*last)->value) {
      const SharedSignedValueData& current = *(*last)->value;
      const auto offered_seq = inbound_value_seq(*value);
      const auto current_seq = inbound_value_seq(*current);
      // With 7 stored, an offer of 5 ends here and the peer receives the stored value; an offer of
      // 8 passes both comparisons and goes on to the descriptor.
      if (inbound_seq_lower(offered_seq, current_seq)) {
        co_return SetOut::value({InboundSetValueResult::Kind::CurrentValue, current});
      }
      if (offered_seq == current_seq) {
        // Signatures take no part: the same data under another signature is the same value.
        if (value->value_data == current->value_data) co_return SetOut::value({InboundSetValueResult::Kind::Stored, nullptr});
        // Same number but different data: the value stored first stays, so two writers using one
        // number cannot keep replacing each other.
        co_return SetOut::value({InboundSetValueResult::Kind::CurrentValue, current});
      }
    }
  }
  SignedValueDescriptor used;
  if (stored_descriptor) {
    // Only owner and schema are compared. Any other difference in the offered descriptor is
    // ignored, since the stored copy is the one used from here on.
    if (descriptor && !(descriptor->owner == stored_descriptor->owner &&
                        descriptor->schema_data == stored_descriptor->schema_data)) {
      co_return SetOut::invalid_message("setvalue descriptor does not match last descriptor");
    }
    used = *stored_descriptor;
  } else if (descriptor) {
    used = std::move(*descriptor);
  } else {
    co_return SetOut::value({InboundSetValueResult::Kind::NeedDescriptor, nullptr});
  }
  auto valid = co_await validate_value_with_descriptor(crypto, key, used, *value, subkey);
  if (!valid.is_value()) co_return valid.template cast<InboundSetValueResult>();
  auto schema = decode_dht_schema(used.schema_data);
  if (!schema) co_return SetOut::invalid_message("invalid schema");
  const MemberIdDerivation member_id_of = [&](const PublicKey& k) { return hash_digest_from_bytes(crypto, k); };
  if (auto checked = check_value_for_subkey(member_id_of, *schema, used.owner, subkey, value->value_data); !checked) {
    co_return SetOut::invalid_message("failed schema validation");
  }
  // Creation waits until every check has passed, so a refused offer leaves no empty record behind.
  if (!store.contains_record(key)) {
    auto shared_descriptor = std::make_shared<const SignedValueDescriptor>(std::move(used));
    auto record = make_record<RemoteRecordDetail>(get_raw_timestamp(), shared_descriptor,
                                                  RemoteRecordDetail{std::move(creator)});
    if (!record) co_return Err(std::move(record.error()));
    auto created = co_await store.new_record(key, std::move(*record));
    // A first write to another subkey may have created the record meanwhile; both descriptors
    // passed the record-key binding, so they name the same owner and schema and the write goes on.
    if (!created && !store.contains_record(key)) co_return Err(std::move(created.error()));
  }
  auto written = co_await store.set_subkey(key, subkey, std::move(value), InboundWatchUpdateMode::ExcludeTarget,
                                           std::move(target), false);
  if (!written) co_return Err(std::move(written.error()));
  co_return SetOut::value({InboundSetValueResult::Kind::Stored, nullptr});
}

boost::asio::awaitable<APIResult<NetworkResult<InboundWatchOutcome>>> inbound_watch_value(
    RemoteRecordStore store, const Crypto& crypto, OpaqueRecordKey key, InboundWatchParameters params,
    std::optional<InboundWatchId> watch_id) {
  using O = InboundWatchOutcome;
  const O refused{O::Refused{}};
  if (params.count == 0 && (!watch_id || *watch_id == 0)) co_return WatchOut::invalid_message("can't cancel watch without id");
  if (watch_id) {
    auto allocated =
        store.with_inner([&](auto&, InboundWatches& w, auto&) { return is_inbound_watch_id_allocated(w, *watch_id); });
    // Its only failure, id 0, comes from the peer: it is answered as a refusal of the question,
    // never logged as ours.
    if (!allocated) co_return WatchOut::invalid_message(allocated.error().message());
    if (!*allocated) co_return WatchOut::value(refused);
  }
  if (!store.contains_record(key)) co_return WatchOut::value(refused);
  // The wait for this lock can outlast the record found above, which is why the lookup below may
  // still come back empty and end in a refusal.
  auto hold = co_await store.lock_record_watched(key, RecordStoreLockPurpose::Watch, "RecordLockTable::lock_record");
  // A watch is a use of the record: it is touched and written back, as a read is.
  auto looked = store.with_inner([&](auto& index, auto&, auto&) {
    return index.modify_cached_record(RecordTableKey{key}, [](RemoteRecord& record) { return record.descriptor; });
  });
  if (!looked) co_return Err(std::move(looked.error()));
  const std::shared_ptr<const SignedValueDescriptor> descriptor = looked->value_or(nullptr);
  if (!descriptor) co_return WatchOut::value(refused);
  const MemberId watcher = params.watcher_member_id;
  // Dereferences watch_id, so it may run only when an id is present: a count of 0 without one was
  // turned away at the top, and the short-expiration branch tests for it.
  auto cancel = [&]() -> APIResult<NetworkResult<InboundWatchOutcome>> {
    auto r = store.with_inner([&](auto&, InboundWatches& w, auto&) { return cancel_inbound_watch(w, key, *watch_id, watcher); });
    if (!r) return Err(std::move(r.error()));
    return WatchOut::value(std::move(*r));
  };
  if (params.count == 0) co_return cancel();
  // Expirations are kept on the monotonic clock the store's sweep reads.
  const Timestamp now = get_monotonic_timestamp();
  const auto& limits = store.limits();
  const Timestamp max = inbound_saturating_add(now, limits.max_watch_expiration);
  // With now = 1000, a maximum of 600 and a minimum of 10, an expiration of 0 or 5000 becomes
  // 1600, 1300 stays as asked, and 1005 falls below 1010 and is not granted.
  if (params.expiration == 0 || params.expiration > max) {
    params.expiration = max;
  } else if (params.expiration < inbound_saturating_add(now, limits.min_watch_expiration)) {
    // Too short an expiration on an existing watch ends that watch instead of leaving its earlier
    // terms running.
    if (watch_id) co_return cancel();
    co_return WatchOut::value(refused);
  }
  auto owner_id = hash_digest_from_bytes(crypto, descriptor->owner);
  if (!owner_id) co_return Err(std::move(owner_id.error()));
  auto schema = decode_dht_schema(descriptor->schema_data);
  if (!schema) co_return Err(std::move(schema.error()));
  // The owner counts as a member even when the schema does not list it.
  WatcherMembershipTest is_member = [&](const MemberId& m) {
    return (m.kind == owner_id->kind && m.value.bytes == owner_id->value.bytes) || schema_has_member(*schema, m.value.view());
  };
  auto outcome = store.with_inner([&](auto&, InboundWatches& w, auto&) -> APIResult<InboundWatchOutcome> {
    // Membership and the two watch limits are passed only for a new watch; a change relies on the
    // id instead.
    if (watch_id) return change_inbound_watch(w, key, std::move(params), *watch_id);
    return add_inbound_watch(w, key, std::move(params), is_member, limits.public_watch_limit, limits.member_watch_limit);
  });
  if (!outcome) co_return Err(std::move(outcome.error()));
  co_return WatchOut::value(std::move(*outcome));
}

}  // namespace brisel
