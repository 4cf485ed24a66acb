/*
 * Decides whether a watch request on a record is added, updated, cancelled or refused, and applies
 * the outcome to the InboundWatches it is given. Members are limited one by one, while all other
 * watchers share a single public limit, within which a crowded source block may have to give up a
 * place. An ordinary no is the Refused outcome; errors are kept for broken preconditions and
 * failures of the underlying tables.
 */
#include "brisel-core/src/storage_manager/record_store/inbound_watch_admission.hpp"

#include <algorithm>
#include <map>
#include <string_view>

namespace brisel {
namespace {

// The kind is compared along with the bytes, so equal bytes under different kinds are different
// members.
bool same_member(const MemberId& a, const MemberId& b) { return a.kind == b.kind && a.value.bytes == b.value.bytes; }

// The public watch to give up so that one from `block` may be placed in a full record: the oldest
// of the block holding the most, when it holds at least two more than `block` (so that two
// blocks never take a place from each other in turn). Ids are free to mint, so one block's
// watchers would otherwise keep every place as long as they renew.
std::optional<InboundWatchId> public_share_victim(const std::vector<InboundWatch>& list, const std::string& block,
                                                  const WatcherMembershipTest& is_member) {
  // The keys are views of the strings inside the list, so the list must not change while this map
  // is in use.
  std::map<std::string_view, std::uint32_t> held;
  for (const auto& w : list) {
    if (!is_member(w.params.watcher_member_id)) ++held[w.params.source_block];
  }
  std::uint32_t most = 0;
  for (const auto& [b, n] : held) most = std::max(most, n);
  const auto own = held.find(block);
  const std::uint32_t own_count = own == held.end() ? 0 : own->second;
  // If the requester's block holds 1, a heaviest block with 2 keeps its places, but one with 3
  // gives up a watch and both then hold 2.
  if (most < own_count + 2) return std::nullopt;
  // The list keeps the order watches were placed in: the first of a heaviest block is its oldest.
  for (const auto& w : list) {
    // Each public block already has an entry from the first loop, so this lookup inserts nothing.
    // When several blocks tie, the earliest watch among them is chosen. A renewal rewrites a watch
    // in place and so doesn't make it younger.
    if (!is_member(w.params.watcher_member_id) && held[w.params.source_block] == most) return w.id;
  }
  return std::nullopt;
}

}  // namespace

// The limit applies to the watches of the same class on this record: a member's own, or those of
// all non-members together.
APIResult<InboundWatchOutcome> add_inbound_watch(InboundWatches& watches, const OpaqueRecordKey& record_key,
                                                 InboundWatchParameters params, const WatcherMembershipTest& is_member,
                                                 std::uint32_t public_watch_limit, std::uint32_t member_watch_limit) {
  const bool member = is_member(params.watcher_member_id);
  const std::uint32_t limit = member ? member_watch_limit : public_watch_limit;
  std::uint32_t count = 0;
  bool duplicate = false;
  if (const auto* list = watches.record_watches_get(record_key)) {
    for (const auto& w : *list) {
      const bool same_class =
          member ? same_member(w.params.watcher_member_id, params.watcher_member_id) : !is_member(w.params.watcher_member_id);
      if (!same_class) continue;
      ++count;
      if (w.params.target == params.target) duplicate = true;
    }
  }
  // Tested before the limit, so a request that is refused as a duplicate never costs another
  // watcher its place.
  if (duplicate) return InboundWatchOutcome{InboundWatchOutcome::Refused{}};
  if (count >= limit) {
    const auto* list = watches.record_watches_get(record_key);
    // Only a public request can displace a watch; a member at its limit is refused. This reads the
    // source block, so it must come before params is moved.
    const auto victim = member || !list ? std::nullopt : public_share_victim(*list, params.source_block, is_member);
    if (!victim) return InboundWatchOutcome{InboundWatchOutcome::Refused{}};
    if (auto removed = watches.remove_watch_by_id(*victim); !removed) return Err(removed.error());
  }
  // Saved now, because params is moved away on the next line.
  const Timestamp expiration = params.expiration;
  auto id = watches.add_watch(record_key, std::move(params));
  if (!id) return Err(id.error());
  return InboundWatchOutcome{InboundWatchOutcome::Added{*id, expiration}};
}

// Replaces the parameters in place, so the watch keeps its id, its position in the list and the
// changes it has pending. Both checks on the parameters come before the lookup, so they fail even
// for an unknown id.
APIResult<InboundWatchOutcome> change_inbound_watch(InboundWatches& watches, const OpaqueRecordKey& record_key,
                                                    InboundWatchParameters params, InboundWatchId watch_id) {
  if (params.count == 0) return Err(BriselAPIError::internal("cancel watch should not have gotten here"));
  if (params.expiration == 0) {
    return Err(BriselAPIError::internal("zero expiration should have been resolved to max by now"));
  }
  auto* list = watches.record_watches_get(record_key);
  if (!list) return InboundWatchOutcome{InboundWatchOutcome::Refused{}};
  for (auto& w : *list) {
    if (w.id != watch_id) continue;
    // Another member's watch gets the same answer as an id that isn't there.
    if (!same_member(w.params.watcher_member_id, params.watcher_member_id)) {
      return InboundWatchOutcome{InboundWatchOutcome::Refused{}};
    }
    const Timestamp expiration = params.expiration;
    w.params = std::move(params);
    return InboundWatchOutcome{InboundWatchOutcome::Updated{expiration}};
  }
  return InboundWatchOutcome{InboundWatchOutcome::Refused{}};
}

// The id is sought only in this record's list, so a valid id that belongs to another record is
// refused.
APIResult<InboundWatchOutcome> cancel_inbound_watch(InboundWatches& watches, const OpaqueRecordKey& record_key,
                                                    InboundWatchId watch_id, const MemberId& watcher_member_id) {
  const auto* list = watches.record_watches_get(record_key);
  if (!list) return InboundWatchOutcome{InboundWatchOutcome::Refused{}};
  for (const auto& w : *list) {
    if (w.id != watch_id) continue;
    if (!same_member(w.params.watcher_member_id, watcher_member_id)) break;
    // The removal erases from the vector this loop walks and may destroy it, so both paths return
    // at once and w isn't touched again.
    if (auto removed = watches.remove_watch_by_id(watch_id); !removed) return Err(removed.error());
    return InboundWatchOutcome{InboundWatchOutcome::Cancelled{}};
  }
  return InboundWatchOutcome{InboundWatchOutcome::Refused{}};
}

APIResult<bool> is_inbound_watch_id_allocated(const InboundWatches& watches, InboundWatchId watch_id) {
  // The allocator never hands out 0, so asking about it is an error and not a plain false.
  if (watch_id == 0) return Err(BriselAPIError::internal("invalid watch id"));
  return watches.contains_watch_id(watch_id);
}

}  // namespace brisel
