/*
 * Holds entries by bare id and does the adding, dropping, trimming, saving and refilling of one
 * bucket. An entry can be shared between buckets, which is why saving writes indexes into a common
 * entry list and loading resolves them against that list. The bucket takes no lock of its own, so
 * its callers have to keep changes to it apart.
 */
#include "brisel-core/src/routing_table/bucket.hpp"

#include <algorithm>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/logging/log_key.hpp"

namespace brisel {
namespace {
constexpr std::string_view kBucketTarget = "rtab";
}

BucketEntryPtr Bucket::entry(const BareNodeId& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

// An entry already held under this id is replaced, not merged.
BucketEntryPtr Bucket::add_new_entry(const BareNodeId& id, Timestamp now) {
  BRISEL_TRACE_K(kBucketTarget, registry_.log_key(), "Node added: {}:{}", kind_.to_string(), bare_key_to_text(id.view()));
  auto e = std::make_shared<BucketEntry>(registry_, NodeId{kind_, id}, now);
  entries_[id] = e;
  return e;
}

void Bucket::add_existing_entry(const BareNodeId& id, BucketEntryPtr entry) {
  BRISEL_TRACE_K(kBucketTarget, registry_.log_key(), "Existing node added: {}:{}", kind_.to_string(),
                 bare_key_to_text(id.view()));
  entries_[id] = std::move(entry);
}

void Bucket::remove_entry(const BareNodeId& id) {
  BRISEL_TRACE_K(kBucketTarget, registry_.log_key(), "Node removed: {}:{}", kind_.to_string(), bare_key_to_text(id.view()));
  entries_.erase(id);
}

std::optional<std::set<BareNodeId>> Bucket::kick(std::size_t bucket_depth, const std::set<BareNodeId>& exempt_node_ids,
                                                 Timestamp now) {
  if (entries_.size() <= bucket_depth) return std::nullopt;
  // `id` points at the key inside entries_, which stays put until it is erased; the ids are copied
  // into `dead` before the first removal.
  struct Candidate {
    const BareNodeId* id;
    BucketEntryState state;
    Timestamp time_added;
  };
  std::vector<Candidate> candidates;
  for (const auto& [id, e] : entries_) {
    if (e->ref_count() != 0 || exempt_node_ids.contains(id)) continue;
    auto [state, added] = e->with([&](const BucketEntryLiveState& st) {
      return std::pair{e->state_reason(st, now).state, st.time_added};
    });
    candidates.push_back({&id, state, added});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.state != b.state) return a.state < b.state;
    return a.time_added > b.time_added;
  });
  const std::size_t excess = entries_.size() - bucket_depth;
  std::set<BareNodeId> dead;
  // Referenced and exempt entries still count towards the excess. With 20 entries, a depth of 16
  // and 3 candidates, the excess is 4 but 3 go, and the bucket stays at 17.
  for (std::size_t i = 0; i < candidates.size() && i < excess; ++i) dead.insert(*candidates[i].id);
  for (const auto& id : dead) remove_entry(id);
  if (dead.empty()) return std::nullopt;
  return dead;
}

std::string Bucket::save_bucket(std::vector<BucketEntryPtr>& saved_entries,
                                std::unordered_map<const BucketEntry*, std::uint32_t>& entry_index_map) const {
  SerializedBucketData data;
  for (const auto& [id, e] : entries_) {
    // The index is the list's size before the append, hence the entry's own position: with 5 saved
    // so far, a new entry gets 5. One that is already in the map keeps its earlier index.
    auto [it, inserted] = entry_index_map.try_emplace(e.get(), static_cast<std::uint32_t>(saved_entries.size()));
    if (inserted) saved_entries.push_back(e);
    data.entries.push_back({id, it->second});
  }
  return write_serialized_bucket_data(data);
}

Result<void, std::string> Bucket::load_bucket(std::string_view text, const std::vector<BucketEntryPtr>& saved_entries) {
  auto data = read_serialized_bucket_data(text);
  // A text that cannot be read leaves the bucket as it was. On success, too, entries already held
  // stay unless a pair names the same id.
  if (!data) return Err(data.error().to_string());
  for (const auto& pair : data->entries) {
    if (pair.value >= saved_entries.size() || !saved_entries[pair.value]) {
      BRISEL_DEBUG_K(kBucketTarget, registry_.log_key(), "bucket references missing entry index {}", pair.value);
      continue;
    }
    const auto& e = saved_entries[pair.value];
    const bool has = e->with([&](const BucketEntryLiveState& st) {
      return typed_key_group_contains(st.node_ids, NodeId{kind_, pair.key});
    });
    if (!has) {
      BRISEL_DEBUG_K(kBucketTarget, registry_.log_key(), "dropping bucket entry with no node id for {}:{}", kind_.to_string(),
                     bare_key_to_text(pair.key.view()));
      continue;
    }
    entries_[pair.key] = e;
  }
  return {};
}

}  // namespace brisel
