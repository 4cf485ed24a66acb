/*
 * Keeps subkey numbers as merged ranges in a map from first to last, along with a running count of
 * the numbers held. Additions, including unions and JSON input, go through insert_range, which
 * keeps the ranges disjoint and non-touching and the count in step. Lookup and the fullness test
 * depend on that.
 */
#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"

#include "brisel-tools/src/json/json_record.hpp"
#include "brisel-tools/src/json/json_writer.hpp"

namespace brisel {

void ValueSubkeyRangeSet::insert_range(ValueSubkey first, ValueSubkey last) {
  if (last < first) return;
  std::uint64_t lo = first;
  std::uint64_t hi = last;
  // Start from the range that begins at or before `first`, if it reaches `first - 1`.
  auto it = ranges_.upper_bound(first);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (static_cast<std::uint64_t>(prev->second) + 1 >= lo) it = prev;
  }
  // Swallow every range that overlaps or touches lo..=hi.
  while (it != ranges_.end() && static_cast<std::uint64_t>(it->first) <= hi + 1) {
    lo = std::min<std::uint64_t>(lo, it->first);
    hi = std::max<std::uint64_t>(hi, it->second);
    count_ -= static_cast<std::uint64_t>(it->second) - it->first + 1;
    it = ranges_.erase(it);
  }
  ranges_.emplace(static_cast<ValueSubkey>(lo), static_cast<ValueSubkey>(hi));
  count_ += hi - lo + 1;
}

bool ValueSubkeyRangeSet::contains(ValueSubkey n) const {
  // Finds the first range starting after n; as ranges are disjoint, only the one before it can
  // hold n.
  auto it = ranges_.upper_bound(n);
  if (it == ranges_.begin()) return false;
  --it;
  return n <= it->second;
}

std::vector<std::pair<ValueSubkey, ValueSubkey>> ValueSubkeyRangeSet::ranges() const {
  // A copy, so the set may be changed while a caller walks the result.
  return {ranges_.begin(), ranges_.end()};
}

ValueSubkeyRangeSet subkey_range_set_full() {
  ValueSubkeyRangeSet s;
  s.insert_range(0, UINT32_MAX);
  return s;
}

ValueSubkeyRangeSet subkey_range_set_single(ValueSubkey n) {
  ValueSubkeyRangeSet s;
  s.insert(n);
  return s;
}

bool subkey_range_set_is_full(const ValueSubkeyRangeSet& s) {
  // Touching ranges are merged, so a full set is one range holding 2^32 numbers.
  return s.range_count() == 1 && s.len() == std::uint64_t{UINT32_MAX} + 1;
}

ValueSubkeyRangeSet subkey_range_set_union(const ValueSubkeyRangeSet& a, const ValueSubkeyRangeSet& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  ValueSubkeyRangeSet out = a;
  for (const auto& [first, last] : b.ranges()) out.insert_range(first, last);
  return out;
}

void write_json(json::Writer& w, const ValueSubkeyRangeSet& v) {
  w.begin_array();
  for (const auto& [first, last] : v.ranges()) {
    w.begin_array();
    w.uint(first);
    w.uint(last);
    w.end_array();
  }
  w.end_array();
}

void read_json(json::Reader& r, ValueSubkeyRangeSet& v) {
  v = ValueSubkeyRangeSet{};
  json::read_seq(r, [&] {
    ValueSubkey first = 0, last = 0;
    json::read_tuple2(r, [&] { first = r.read_u32(); }, [&] { last = r.read_u32(); });
    // Skips a pair that failed to read. Pairs may come in any order or overlap, since insertion
    // merges them; after a failure, v keeps the pairs read before it.
    if (!r.failed()) v.insert_range(first, last);
  });
}

}  // namespace brisel
