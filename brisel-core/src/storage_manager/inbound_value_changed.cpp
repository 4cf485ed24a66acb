// A ValueChanged statement from a node holding one of this node's outbound watches: accepted only
// from a node the watch lists, under its watch id, with a count that does not go back; narrowed to
// the subkeys still wanted; its value checked against the record and kept only when newer; then
// stored (or, for a record in a transaction, only remembered as reported) and handed to the
// application. An ignored statement ends as Value and tells the sender nothing.
#include <fmt/format.h>

#include "brisel-core/src/crypto/core_context_crypto.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/storage_manager/outbound_watch_manager/outbound_watch_debug.hpp"
#include "brisel-core/src/storage_manager/record_store/record_debug.hpp"
#include "brisel-core/src/storage_manager/record_store/record.hpp"
#include "brisel-core/src/storage_manager/signed_value_validation.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/storage_manager/types/value_subkey_check.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/debug_form.hpp"

namespace brisel {
namespace {

constexpr std::string_view kInboundChangeStor = "stor";

// The set must not be empty, as front() has no meaning then; callers test for that first. It also
// counts on the ranges being in ascending order.
ValueSubkey lowest_subkey(const ValueSubkeyRangeSet& s) { return s.ranges().front().first; }

// Drops one subkey, not the whole first range: {3-5, 9} becomes {4-5, 9}, while {3, 9} becomes {9}
// because a range of one disappears.
ValueSubkeyRangeSet without_lowest(const ValueSubkeyRangeSet& s) {
  ValueSubkeyRangeSet out;
  bool first = true;
  for (auto [a, b] : s.ranges()) {
    if (first) {
      first = false;
      if (a != b) out.insert_range(a + 1, b);
      continue;
    }
    out.insert_range(a, b);
  }
  return out;
}

// Newer: with no previous entry at all, always; else only with a number above the previous one
// (or over a previous entry without a number).
bool value_is_newer(std::optional<std::optional<ValueSeqNum>> previous, std::optional<ValueSeqNum> seq) {
  // The outer optional tells whether an entry exists, the inner one whether it has a number. After
  // an entry with 7, a 7 is refused and an 8 passes; a value without a number passes only when
  // there is no entry.
  if (!previous) return true;
  if (!seq) return false;
  return !*previous || *seq > **previous;
}

}  // namespace

// The sender knows only the opaque key, so the encryption key is added from the opened record; a
// record that is not open cannot be resolved. The function takes mutex_ itself, so
// inbound_value_changed calls it before its own locked blocks.
APIResult<RecordKey> StorageManager::resolve_opaque_record_key(const OpaqueRecordKey& key) {
  std::lock_guard lock(mutex_);
  auto it = inner_.opened_records.find(key);
  if (it == inner_.opened_records.end()) {
    return Err(BriselAPIError::generic("record must be open to resolve opaque record key"));
  }
  return RecordKey{key.kind, key.value, it->second.encryption_key};
}

// Reads and edits inner_ without locking, so the caller must hold mutex_. True means the statement
// counts and the node's state has been brought up to date; false means it is to be ignored.
bool StorageManager::check_and_update_per_node_state(const RecordKey& key, std::uint32_t count,
                                                     const NodeId& inbound_node_id, std::uint64_t watch_id) {
  auto& m = inner_.outbound_watch_manager;
  auto* watch = outbound_watches_get(m, key.opaque_record_key());
  if (!watch || !watch->state) return false;
  // The per-node key contains the full record key, encryption key included, so the opaque key must
  // have been resolved before this lookup.
  const PerNodeKey per_node{key, inbound_node_id};
  const auto& nodes = watch->state->nodes;
  if (std::find(nodes.begin(), nodes.end(), per_node) == nodes.end()) return false;
  auto it = m.per_node_states.find(per_node);
  if (it == m.per_node_states.end()) {
    BRISEL_WARN_K(kInboundChangeStor, log_key(), "Missing per node state in outbound watch: {}", debug_value(per_node));
    return false;
  }
  auto& st = it->second;
  if (st.watch_id != watch_id) {
    BRISEL_DEBUG_K(kInboundChangeStor, log_key(), "Incorrect watch id for per node state in outbound watch: {} {} != {}",
                   debug_value(per_node), st.watch_id, watch_id);
    return false;
  }
  const std::string record_text = typed_key_display(key.opaque_record_key());
  const std::string node_text = typed_key_display(inbound_node_id);
  // A rising count does more than fail this statement. With 4 stored, a statement of 6 sets the
  // stored count to 0, and a later 3 is then refused as well, since 3 > 0.
  if (count > st.count) {
    BRISEL_DEBUG_K(kInboundChangeStor, log_key(), "Watch count went backward: {} @ {} id={}: {} > {}", record_text,
                   node_text, watch_id, count, st.count);
    st.count = 0;
    return false;
  }
  // An equal count is still accepted; whether its value is a repeat is decided later by sequence
  // number.
  if (count == st.count) {
    BRISEL_DEBUG_K(kInboundChangeStor, log_key(), "Watch count duplicate: {} @ {} id={}: {} == {}", record_text,
                   node_text, watch_id, count, st.count);
  } else {
    BRISEL_DEBUG_K(kInboundChangeStor, log_key(), "Watch count decremented: {} @ {} id={}: {} < {}", record_text,
                   node_text, watch_id, count, st.count);
    st.count = count;
  }
  watch->state->edit(m.per_node_states, m.log_key,
                     [](OutboundWatchState& s) { s.last_value_changed_ts = get_monotonic_timestamp(); });
  return true;
}

// Takes over the record's Watch guard and passes it on with the report, so the lock stays held
// through the decryption. A null value reports the subkeys without data, and subkey is then not
// used.
boost::asio::awaitable<APIResult<NetworkResult<void>>> StorageManager::report_watched_value_change(
    RecordLockTable::Guard guard, const RecordKey& key, ValueSubkeyRangeSet subkeys,
    std::shared_ptr<const SignedValueData> value, ValueSubkey subkey) {
  std::uint32_t count = 0;
  {
    std::lock_guard lock(mutex_);
    auto& m = inner_.outbound_watch_manager;
    auto* watch = outbound_watches_get(m, key.opaque_record_key());
    if (watch && watch->state) {
      // Stops at 0 because the unsigned subtraction would wrap: 3 becomes 2, and 0 stays 0.
      // Without an active watch the reported count is 0 too.
      count = watch->state->remaining_count == 0 ? 0 : watch->state->remaining_count - 1;
      watch->state->edit(m.per_node_states, m.log_key, [&](OutboundWatchState& s) {
        s.remaining_count = count;
        // Remembered for plain records too: an inspection that read the network before this
        // notice came must not report the same value again.
        if (value) s.last_reported_subkey_seqs[subkey] = value_seq(*value);
      });
    }
  }
  std::optional<ValueData> plain;
  if (value) {
    // Runs after the block above has released mutex_, which must not be held while the coroutine
    // is suspended.
    auto decrypted = co_await decrypt_value_data(crypto()->get(key.kind), key, value->value_data);
    if (!decrypted) co_return Err(decrypted.error());
    plain = std::move(*decrypted);
  }
  report_value_change(std::move(guard), key, std::move(subkeys), count, std::move(plain));
  co_return NetworkResult<void>::value();
}

// An error result stands for a failure on this node and an invalid message for a fault in the sent
// value. The mutex is taken only in short blocks between awaits, so what one block has checked may
// have changed by the next.
boost::asio::awaitable<APIResult<NetworkResult<void>>> StorageManager::inbound_value_changed(
    OpaqueRecordKey opaque, ValueSubkeyRangeSet subkeys, std::uint32_t count, std::shared_ptr<const SignedValueData> value,
    NodeId inbound_node_id, std::uint64_t watch_id) {
  using Out = NetworkResult<void>;
  auto resolved = resolve_opaque_record_key(opaque);
  if (!resolved) co_return Out::value();
  const RecordKey key = std::move(*resolved);
  {
    // Only a node the watch lists may make this node wait for the record's Watch lock: any other
    // sender could otherwise queue lock waits on every watched record.
    std::lock_guard lock(mutex_);
    auto* watch = outbound_watches_get(inner_.outbound_watch_manager, opaque);
    if (!watch || !watch->state) co_return Out::value();
    const auto& nodes = watch->state->nodes;
    if (std::find(nodes.begin(), nodes.end(), PerNodeKey{key, inbound_node_id}) == nodes.end()) co_return Out::value();
  }
  // The watch can be changed or dropped during this wait, so the node's place in it is checked
  // again under the mutex below.
  auto guard = co_await record_lock_table_.lock_record(opaque, RecordLockPurpose::Watch);
  auto local = local_record_store();
  if (!local) co_return Err(BriselAPIError::not_initialized());
  auto looked = local->with_inner([&](auto& index, auto&, auto&) {
    return index.modify_cached_record(RecordTableKey{opaque},
                                      [](LocalRecord& record) { return record.detail.transaction_membership.has_value(); });
  });
  if (!looked) co_return Err(std::move(looked.error()));
  const bool in_transaction = looked->value_or(false);
  {
    std::lock_guard lock(mutex_);
    if (subkeys.empty()) co_return Out::value();
    const ValueSubkey s0 = lowest_subkey(subkeys);
    // A single value cannot cover several subkeys, so it is dropped and the subkeys are reported
    // as changed without data.
    if (subkeys.len() > 1) value.reset();
    auto desired = desired_watch_subkeys(inner_.outbound_watch_manager.outbound_watches, key);
    if (!desired) co_return Out::value();
    // The node's count is updated before the subkeys are narrowed, so a statement about subkeys no
    // longer wanted still moves it on.
    if (!check_and_update_per_node_state(key, count, inbound_node_id, watch_id)) co_return Out::value();
    subkeys = subkey_range_set_intersection(subkeys, *desired);
    // The value belongs to the subkey first named. If {4} is announced while only {5-9} is wanted,
    // the intersection is empty, the value goes and the statement ends unreported. A value that
    // survives this line therefore guarantees a non-empty set below.
    if (subkeys.empty() || lowest_subkey(subkeys) != s0) value.reset();
  }
  if (value) {
    const ValueSubkey subkey = lowest_subkey(subkeys);
    auto read = co_await read_value_subkey(*this, opaque, subkey);
    if (!read) co_return Err(read.error());
    if (!*read || !(*read)->descriptor || !*(*read)->descriptor) {
      // An opened record the local store holds always has its descriptor.
      co_return Err(BriselAPIError::internal(fmt::format("missing descriptor for {}", typed_key_display(opaque))));
    }
    const auto descriptor = *(*read)->descriptor;
    auto crypto_component = crypto();
    auto valid = co_await validate_value_with_descriptor(*crypto_component, opaque, *descriptor, *value, subkey);
    if (!valid.is_value()) co_return valid;
    auto schema = decode_dht_schema(descriptor->schema_data);
    if (!schema) co_return Err(schema.error());
    const Crypto& crypto_ref = *crypto_component;
    const MemberIdDerivation member_id_of = [&crypto_ref](const PublicKey& k) { return hash_digest_from_bytes(crypto_ref, k); };
    if (!check_value_for_subkey(member_id_of, *schema, descriptor->owner, subkey, value->value_data)) {
      co_return Out::invalid_message(fmt::format("Schema validation failed on subkey {}", subkey));
    }
    // What counts as previous depends on where the last value was kept. In a transaction nothing
    // is stored here, so the last reported number is the measure: with 3 stored and 5 already
    // reported, another 5 is ignored.
    std::optional<std::optional<ValueSeqNum>> previous;
    if (in_transaction) {
      std::lock_guard lock(mutex_);
      auto* watch = outbound_watches_get(inner_.outbound_watch_manager, opaque);
      if (watch && watch->state) {
        auto it = watch->state->last_reported_subkey_seqs.find(subkey);
        if (it != watch->state->last_reported_subkey_seqs.end()) previous = it->second;
      }
    } else if ((*read)->value) {
      previous = value_seq(**(*read)->value);
    }
    if (!value_is_newer(previous, value_seq(*value))) {
      subkeys = without_lowest(subkeys);
      // A value comes with one subkey only: nothing is left to report.
      if (subkeys.empty()) co_return Out::value();
      value.reset();
    } else if (in_transaction) {
      co_return co_await report_watched_value_change(std::move(guard), key, std::move(subkeys), std::move(value), subkey);
    } else {
      // Stored before it is reported, so a local read prompted by the report already finds the
      // value; if storing fails, no report is made.
      if (auto stored = co_await store_local_subkey(opaque, subkey, value); !stored) co_return Err(stored.error());
      co_return co_await report_watched_value_change(std::move(guard), key, std::move(subkeys), std::move(value), subkey);
    }
  }
  if (subkeys.empty()) co_return Out::value();
  // Reached when the statement has no usable value; the 0 only fills the subkey argument, which is
  // read solely together with a value.
  co_return co_await report_watched_value_change(std::move(guard), key, std::move(subkeys), nullptr, 0);
}

}  // namespace brisel
