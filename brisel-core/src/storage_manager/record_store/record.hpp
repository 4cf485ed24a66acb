#pragma once
// Operations on a store's Record: creation from a descriptor's schema, entering one subkey value's
// bookkeeping within the record's subkey range and data limit, rebuilding the per-subkey
// bookkeeping, and listing sequence numbers.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/src/storage_manager/record_store/record_document.hpp"

namespace brisel {

using SharedSignedValueData = std::shared_ptr<const SignedValueData>;
using SharedRecordData = std::shared_ptr<const RecordData>;

inline constexpr ValueSeqNum kNoValueSeq = 0xffffffffu;

// The stored size of a value: the length of its serialised value message.
inline std::uint64_t value_stored_size(const SignedValueData& v) { return v.value_data.message_bytes().size(); }
inline std::uint64_t record_data_stored_size(const RecordData& d) {
  return d.signed_value_data ? value_stored_size(*d.signed_value_data) : 0;
}
// None for the all-ones sequence number.
inline std::optional<ValueSeqNum> value_seq(const SignedValueData& v) {
  const ValueSeqNum s = v.value_data.seq();
  return s == kNoValueSeq ? std::nullopt : std::optional<ValueSeqNum>(s);
}
// Same shared value, or equal message and signature.
inline bool record_data_equal(const SharedRecordData& a, const SharedRecordData& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->signed_value_data == b->signed_value_data) return true;
  if (!a->signed_value_data || !b->signed_value_data) return false;
  return *a->signed_value_data == *b->signed_value_data;
}

template <class Detail>
bool records_equal(const Record<Detail>& a, const Record<Detail>& b) {
  const bool same_descriptor =
      a.descriptor == b.descriptor || (a.descriptor && b.descriptor && *a.descriptor == *b.descriptor);
  return same_descriptor && a.subkey_count == b.subkey_count && a.stored_subkeys == b.stored_subkeys &&
         a.subkey_seqs == b.subkey_seqs && a.subkey_sizes == b.subkey_sizes && a.last_touched_ts == b.last_touched_ts &&
         a.record_data_size == b.record_data_size && a.detail == b.detail;
}

// A record without stored values, its subkey count from the descriptor's schema.
template <class Detail>
APIResult<Record<Detail>> make_record(Timestamp cur_ts, std::shared_ptr<const SignedValueDescriptor> descriptor,
                                      Detail detail) {
  if (!descriptor) return Err(BriselAPIError::internal("record without descriptor"));
  auto schema = decode_dht_schema(descriptor->schema_data);
  if (!schema) return Err(schema.error());
  Record<Detail> r;
  r.subkey_count = dht_schema_subkey_count(*schema);
  r.subkey_seqs.assign(r.subkey_count, kNoValueSeq);
  r.subkey_sizes.assign(r.subkey_count, 0);
  r.last_touched_ts = cur_ts;
  r.record_data_size = 0;
  r.descriptor = std::move(descriptor);
  r.detail = std::move(detail);
  return r;
}

// Enters one subkey value's sequence number and size; true when the subkey held no value before.
// Nothing changes on failure.
template <class Detail>
APIResult<bool> record_set_subkey(Record<Detail>& r, ValueSubkey subkey, const SignedValueData& value,
                                  std::uint64_t max_record_data_size) {
  if (r.subkey_count == 0 || subkey > r.subkey_count - 1) {
    return Err(api_error_invalid_argument_u32("subkey out of range", "subkey", subkey));
  }
  const std::uint64_t stored = value_stored_size(value);
  // A size that does not fit the 16-bit bookkeeping would be recorded wrongly.
  if (stored > 0xffff) {
    return Err(BriselAPIError::internal(fmt::format("record exceeds maximum subkey size: {} > {}", stored, 0xffff)));
  }
  const auto new_size = static_cast<std::uint16_t>(stored);
  const std::uint16_t old_size = subkey < r.subkey_sizes.size() ? r.subkey_sizes[subkey] : 0;
  const std::uint64_t new_total =
      new_size >= old_size ? r.record_data_size + (new_size - old_size) : r.record_data_size - (old_size - new_size);
  if (new_total > max_record_data_size) {
    return Err(BriselAPIError::internal(
        fmt::format("record exceeds maximum data size: {} > {}", new_total, max_record_data_size)));
  }
  r.record_data_size = new_total;
  const bool added = !r.stored_subkeys.contains(subkey);
  r.stored_subkeys.insert(subkey);
  if (r.subkey_seqs.size() < r.subkey_count) r.subkey_seqs.resize(r.subkey_count, 0);
  r.subkey_seqs[subkey] = value_seq(value).value_or(kNoValueSeq);
  if (r.subkey_sizes.size() < r.subkey_count) r.subkey_sizes.resize(r.subkey_count, 0);
  r.subkey_sizes[subkey] = new_size;
  return added;
}

using SubkeyInfo = std::pair<std::optional<ValueSeqNum>, std::uint16_t>;

// Rebuilds the bookkeeping from one (sequence number, size) entry per subkey in order. Subkeys
// without an entry read as holding no value.
template <class Detail>
void record_replace_subkey_infos(Record<Detail>& r, const std::vector<SubkeyInfo>& infos) {
  r.subkey_seqs.assign(r.subkey_count, kNoValueSeq);
  r.subkey_sizes.assign(r.subkey_count, 0);
  r.record_data_size = 0;
  r.stored_subkeys = ValueSubkeyRangeSet{};
  for (std::size_t i = 0; i < infos.size() && i < r.subkey_count; ++i) {
    r.subkey_seqs[i] = infos[i].first.value_or(kNoValueSeq);
    r.subkey_sizes[i] = infos[i].second;
    r.record_data_size += infos[i].second;
    if (infos[i].first) r.stored_subkeys.insert(static_cast<ValueSubkey>(i));
  }
}

// One optional sequence number per subkey of the set, ascending; a subkey beyond the record fails.
template <class Detail>
APIResult<std::vector<std::optional<ValueSeqNum>>> record_subkey_seqs_for(const Record<Detail>& r,
                                                                          const ValueSubkeyRangeSet& subkeys) {
  std::vector<std::optional<ValueSeqNum>> out;
  for (auto [first, last] : subkeys.ranges()) {
    for (std::uint64_t s = first; s <= last; ++s) {
      if (r.subkey_count == 0 || s > r.subkey_count - 1) {
        return Err(api_error_invalid_argument_u32("subkey out of range", "subkey", static_cast<ValueSubkey>(s)));
      }
      const ValueSeqNum seq = s < r.subkey_seqs.size() ? r.subkey_seqs[s] : kNoValueSeq;
      out.push_back(seq == kNoValueSeq ? std::nullopt : std::optional<ValueSeqNum>(seq));
    }
  }
  return out;
}

}  // namespace brisel
