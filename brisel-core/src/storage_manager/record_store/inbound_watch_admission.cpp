#include "brisel-core/src/storage_manager/record_store/inbound_watch_admission.hpp"

namespace brisel {
namespace {

bool same_member(const MemberId& a, const MemberId& b) { return a.kind == b.kind && a.value.bytes == b.value.bytes; }

}  // namespace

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
  if (duplicate || count >= limit) return InboundWatchOutcome{InboundWatchOutcome::Refused{}};
  const Timestamp expiration = params.expiration;
  auto id = watches.add_watch(record_key, std::move(params));
  if (!id) return Err(id.error());
  return InboundWatchOutcome{InboundWatchOutcome::Added{*id, expiration}};
}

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
    if (!same_member(w.params.watcher_member_id, params.watcher_member_id)) {
      return InboundWatchOutcome{InboundWatchOutcome::Refused{}};
    }
    const Timestamp expiration = params.expiration;
    w.params = std::move(params);
    return InboundWatchOutcome{InboundWatchOutcome::Updated{expiration}};
  }
  return InboundWatchOutcome{InboundWatchOutcome::Refused{}};
}

APIResult<InboundWatchOutcome> cancel_inbound_watch(InboundWatches& watches, const OpaqueRecordKey& record_key,
                                                    InboundWatchId watch_id, const MemberId& watcher_member_id) {
  const auto* list = watches.record_watches_get(record_key);
  if (!list) return InboundWatchOutcome{InboundWatchOutcome::Refused{}};
  for (const auto& w : *list) {
    if (w.id != watch_id) continue;
    if (!same_member(w.params.watcher_member_id, watcher_member_id)) break;
    if (auto removed = watches.remove_watch_by_id(watch_id); !removed) return Err(removed.error());
    return InboundWatchOutcome{InboundWatchOutcome::Cancelled{}};
  }
  return InboundWatchOutcome{InboundWatchOutcome::Refused{}};
}

APIResult<bool> is_inbound_watch_id_allocated(const InboundWatches& watches, InboundWatchId watch_id) {
  if (watch_id == 0) return Err(BriselAPIError::internal("invalid watch id"));
  return watches.contains_watch_id(watch_id);
}

}  // namespace brisel
