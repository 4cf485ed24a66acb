// Get value: one subkey of an opened record, from the local record store when it holds a value and
// no refresh is asked, else from the nodes closest to the record key; a newer value found there is
// kept locally (no watch is told) and the nodes that held values are remembered for the record.
#include <fmt/format.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/tasks/record_store_access.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {
namespace {

// The largest value of one subkey: what each node asked at once may send back.
constexpr std::uint64_t kGetValueAnswerBytes = 32768;

// The record moves to the front of the local store's cache with a fresh touch time.
APIResult<void> touch_record_for_get(LocalRecordStore& local, const OpaqueRecordKey& key) {
  auto touched = local.with_inner(
      [&](auto& index, auto&, auto&) { return index.update_cached_record(RecordTableKey{key}, [](LocalRecord&) {}); });
  if (!touched) return Err(touched.error());
  return {};
}

// Whether the subkey may hold a value: one beyond the schema holds none anywhere, and the nodes
// refuse the question, so no answer is needed to know it. Without a descriptor nothing is known.
bool subkey_in_schema(const std::shared_ptr<const SignedValueDescriptor>& descriptor, ValueSubkey subkey) {
  if (!descriptor) return true;
  auto schema = decode_dht_schema(descriptor->schema_data);
  return !schema || subkey < dht_schema_subkey_count(*schema);
}

}  // namespace

boost::asio::awaitable<APIResult<std::optional<SubkeyReadResult>>> read_value_subkey(RecordStoreHandleSource& stores,
                                                                                    const OpaqueRecordKey& key,
                                                                                    ValueSubkey subkey) {
  auto local = stores.local_record_store();
  if (!local) co_return Err(BriselAPIError::not_initialized());
  // A subkey the schema lacks holds no value; the descriptor still lets the caller's schema check
  // name the fault.
  auto beyond = local->with_inner([&](auto& index, auto&, auto&) -> std::optional<SubkeyReadResult> {
    const auto* record = index.peek_record(RecordTableKey{key});
    if (!record || subkey < record->subkey_count) return std::nullopt;
    return SubkeyReadResult{std::nullopt, record->descriptor};
  });
  if (beyond) co_return std::optional<SubkeyReadResult>(std::move(*beyond));
  co_return co_await read_local_subkey(stores, key, subkey, true);
}

BriselAPIError record_not_open_error(const OpaqueRecordKey& key) {
  return BriselAPIError::invalid_argument("record not open", "record_key", typed_key_display(key));
}

const BriselConfigInternalDHT& value_dht_tuning(const std::optional<BriselConfigInternal>& tuning) {
  return tuning ? tuning->network.dht : builtin_internal_config().network.dht;
}

APIResult<std::vector<NodeId>> StorageManager::get_value_nodes(const OpaqueRecordKey& key) {
  auto local = local_record_store();
  if (!local) return Err(BriselAPIError::not_initialized());
  return local->with_inner([&](auto& index, auto&, auto&) {
    std::vector<NodeId> out;
    if (const auto* record = index.peek_record(RecordTableKey{key})) {
      for (const auto& [id, detail] : record->detail.nodes) out.push_back(id);
    }
    return out;
  });
}

APIResult<bool> StorageManager::record_fanout_nodes(const OpaqueRecordKey& key, const ValueSubkeyRangeSet& subkeys,
                                                    const ValueFanoutResult& result, bool is_set) {
  auto local = local_record_store();
  if (!local) return Err(BriselAPIError::not_initialized());
  const std::size_t width = value_dht_tuning(options_.tuning).consensus_width;
  const Timestamp now = get_raw_timestamp();
  return local->with_inner([&](auto& index, auto&, auto&) {
    return index.update_cached_record(RecordTableKey{key}, [&](LocalRecord& record) {
      update_record_nodes(record.detail.nodes, key, subkeys, result, is_set, width, now);
    });
  });
}

boost::asio::awaitable<APIResult<std::optional<ValueData>>> StorageManager::get_value(RecordKey key, ValueSubkey subkey,
                                                                                      bool force_refresh) {
  using Out = std::optional<ValueData>;
  auto entered = startup_lock_->enter();
  if (!entered) co_return Err(BriselAPIError::not_initialized());
  const OpaqueRecordKey opaque = key.opaque_record_key();
  auto system = crypto()->get(opaque.kind);
  std::optional<RecordLockTable::SubkeyGuard> lock;
  if (!force_refresh) {
    lock = record_lock_table_.try_lock_subkey(opaque, subkey, SubkeyLockPurpose::Get);
    if (!lock && opened_record(opaque)) {
      // Busy: a stored value answers at once rather than after the write or read that holds it.
      auto read = co_await read_value_subkey(*this, opaque, subkey);
      if (!read) co_return Err(read.error());
      if (*read && (*read)->value) {
        auto plain = co_await decrypt_value_data(system, key, (**(*read)->value).value_data);
        if (!plain) co_return Err(plain.error());
        co_return Out(std::move(*plain));
      }
    }
  }
  if (!lock) lock.emplace(co_await record_lock_table_.lock_subkey(opaque, subkey, SubkeyLockPurpose::Get));
  auto opened = opened_record(opaque);
  if (!opened) co_return Err(record_not_open_error(opaque));
  auto read = co_await read_value_subkey(*this, opaque, subkey);
  if (!read) co_return Err(read.error());
  std::shared_ptr<const SignedValueData> local_value;
  std::shared_ptr<const SignedValueDescriptor> local_descriptor;
  if (*read) {
    if ((*read)->value) local_value = *(*read)->value;
    if ((*read)->descriptor) local_descriptor = *(*read)->descriptor;
  }
  if (local_value && !force_refresh) {
    auto plain = co_await decrypt_value_data(system, key, local_value->value_data);
    if (!plain) co_return Err(plain.error());
    co_return Out(std::move(*plain));
  }
  if (!is_online()) co_return Err(BriselAPIError::try_again("offline, try again later"));
  {
    auto local = local_record_store();
    if (!local) co_return Err(BriselAPIError::not_initialized());
    if (auto touched = touch_record_for_get(*local, opaque); !touched) co_return Err(touched.error());
  }
  const std::optional<ValueSeqNum> last_seq = local_value ? value_seq(*local_value) : std::nullopt;
  const auto& dht = value_dht_tuning(options_.tuning);
  auto permits = co_await acquire_transfer_permits(std::nullopt, std::uint64_t{dht.get_value_fanout} * kGetValueAnswerBytes);
  auto nodes = get_value_nodes(opaque);
  if (!nodes) co_return Err(nodes.error());
  auto stop = startup_lock_->stop_token();
  if (!stop) co_return Err(BriselAPIError::not_initialized());
  OutboundGetValueRequest request{ValueFanoutStart{opaque, opened->safety_selection, std::move(*nodes), std::move(*stop)},
                                  subkey, local_value, local_descriptor};
  auto outcome = co_await outbound_get_value(registry(), std::move(request));
  if (!outcome) co_return Err(outcome.error());
  // No node that holds the record's place answered, with a value or without: the network said
  // nothing, and the local value (or none) would pass for its answer. Failing as a read while
  // offline does lets the caller ask again instead of taking a stale or missing value as current.
  if (fanout_heard_nobody(outcome->fanout) && subkey_in_schema(local_descriptor, subkey)) {
    BRISEL_DEBUG_K("stor", log_key(), "GetValue heard from no node: {}:{}", typed_key_display(opaque), subkey);
    co_return Err(BriselAPIError::try_again("no node answered, try again later"));
  }
  // What the network had: nothing anywhere leaves the node list alone.
  if (!outcome->value) co_return Out{};
  auto recorded = record_fanout_nodes(opaque, subkey_range_set_single(subkey), outcome->fanout, false);
  if (!recorded) co_return Err(recorded.error());
  if (!*recorded) co_return Err(BriselAPIError::key_not_found(opaque));
  if (value_seq(*outcome->value) != last_seq) {
    if (auto stored = co_await store_local_subkey(opaque, subkey, outcome->value); !stored) co_return Err(stored.error());
  }
  auto plain = co_await decrypt_value_data(system, key, outcome->value->value_data);
  if (!plain) co_return Err(plain.error());
  co_return Out(std::move(*plain));
}

}  // namespace brisel
