#pragma once
// An ordered set of subkey numbers held as disjoint inclusive ranges (ranges that overlap or touch
// are merged), with its JSON form: an array of [first, last] pairs in ascending order.
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace brisel {

namespace json {
class Reader;
class Writer;
}  // namespace json

using ValueSubkey = std::uint32_t;

class ValueSubkeyRangeSet {
 public:
  ValueSubkeyRangeSet() = default;

  // Adds first..=last; a range whose last is below its first adds nothing.
  void insert_range(ValueSubkey first, ValueSubkey last);
  void insert(ValueSubkey n) { insert_range(n, n); }
  bool contains(ValueSubkey n) const;
  bool empty() const { return ranges_.empty(); }
  // The count of numbers held (up to 2^32).
  std::uint64_t len() const { return count_; }
  std::vector<std::pair<ValueSubkey, ValueSubkey>> ranges() const;
  std::size_t range_count() const { return ranges_.size(); }

  friend bool operator==(const ValueSubkeyRangeSet&, const ValueSubkeyRangeSet&) = default;

 private:
  std::map<ValueSubkey, ValueSubkey> ranges_;  // first -> last
  std::uint64_t count_ = 0;
};

// Every subkey: the one range 0..=4294967295.
ValueSubkeyRangeSet subkey_range_set_full();
ValueSubkeyRangeSet subkey_range_set_single(ValueSubkey n);
bool subkey_range_set_is_full(const ValueSubkeyRangeSet& s);
ValueSubkeyRangeSet subkey_range_set_union(const ValueSubkeyRangeSet& a, const ValueSubkeyRangeSet& b);

void write_json(json::Writer& w, const ValueSubkeyRangeSet& v);
void read_json(json::Reader& r, ValueSubkeyRangeSet& v);

}  // namespace brisel
