/*
 * Keeps a callback registered with the process-wide deadline watcher for as long as an entry
 * object lives, stretches a reply timeout for long safety routes, and checks by which route an
 * answer arrived. The two functions keep no state and can be called in any order.
 */
#include "brisel-core/src/rpc_processor/rpc_reply.hpp"

#include <limits>

#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-core/src/rpc_processor/rpc_channel.hpp"

namespace brisel {

namespace detail {

DeadlineEntry::DeadlineEntry(std::uint32_t ms, std::function<void()> on_due) {
  const auto id = DeadlineWatcher::process().add(DeadlineWatcher::Clock::now() + std::chrono::milliseconds(ms),
                                                 std::move(on_due));
  deadline_ = id.deadline;
  sequence_ = id.sequence;
}

DeadlineEntry::~DeadlineEntry() { DeadlineWatcher::process().remove(DeadlineWatcher::Id{deadline_, sequence_}); }

}  // namespace detail

TimestampDuration reply_timeout(TimestampDuration timeout, std::optional<std::uint64_t> safe_hop_count) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (!safe_hop_count || *safe_hop_count <= 2) return timeout;
  const std::uint64_t h = *safe_hop_count;
  // 2h - 4 > 0 here; each step saturates.
  const std::uint64_t extra_hops = h > kMax / 2 ? kMax : 2 * h - 4;
  // Half a second for each extra hop: five hops give 2 * 5 - 4 = 6, so 3'000'000 microseconds, or
  // three seconds, are added.
  const std::uint64_t extra = extra_hops > kMax / 500'000 ? kMax : extra_hops * 500'000;
  return timeout > kMax - extra ? kMax : timeout + extra;
}

RPCResult<void> check_reply_route(const RPCMessageHeaderDetail& detail, const PublicKey& expected_route,
                                  const std::optional<PublicKey>& own_key) {
  if (std::holds_alternative<RPCMessageHeaderDetailDirect>(detail)) {
    return Err(RPCError::protocol("should have received reply over private route or stub"));
  }
  if (std::holds_alternative<RPCMessageHeaderDetailSafetyRouted>(detail)) {
    // A missing own key counts as a mismatch, so the answer is refused rather than accepted
    // unchecked.
    if (!own_key || *own_key != expected_route) {
      return Err(RPCError::protocol("should have received reply from safety route to a stub"));
    }
    return {};
  }
  if (std::get<RPCMessageHeaderDetailPrivateRouted>(detail).private_route != expected_route) {
    return Err(RPCError::protocol("received reply over the wrong private route"));
  }
  return {};
}

}  // namespace brisel
