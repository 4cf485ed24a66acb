#pragma once
// One bucket of the routing table: the entries whose node id of the bucket's kind falls into it,
// keyed by the bare id. Buckets save and refill themselves and kick their surplus.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "brisel-core/src/routing_table/bucket_entry/bucket_entry.hpp"

namespace brisel {

class Bucket {
 public:
  Bucket(BriselComponentRegistry registry, CryptoKind kind) : registry_(std::move(registry)), kind_(kind) {}

  const CryptoKind& kind() const { return kind_; }
  const std::map<BareNodeId, BucketEntryPtr>& entries() const { return entries_; }
  std::size_t len() const { return entries_.size(); }
  BucketEntryPtr entry(const BareNodeId& id) const;

  BucketEntryPtr add_new_entry(const BareNodeId& id, Timestamp now);
  void add_existing_entry(const BareNodeId& id, BucketEntryPtr entry);
  void remove_entry(const BareNodeId& id);

  // Removes the worst unreferenced, non-exempt entries beyond `bucket_depth`: lowest liveness
  // first, newest first among equals. Nothing when none was removed.
  std::optional<std::set<BareNodeId>> kick(std::size_t bucket_depth, const std::set<BareNodeId>& exempt_node_ids,
                                           Timestamp now);

  // The bucket's SerializedBucketData text; entries not yet in `saved_entries` are appended.
  std::string save_bucket(std::vector<BucketEntryPtr>& saved_entries,
                          std::unordered_map<const BucketEntry*, std::uint32_t>& entry_index_map) const;
  // Refills from a saved text. Pairs that point outside the entry list, at an empty slot, or at an
  // entry without that id of this kind are dropped with a DEBUG line.
  Result<void, std::string> load_bucket(std::string_view data, const std::vector<BucketEntryPtr>& saved_entries);

 private:
  BriselComponentRegistry registry_;
  std::map<BareNodeId, BucketEntryPtr> entries_;
  CryptoKind kind_;
};

}  // namespace brisel
