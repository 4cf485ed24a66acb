/*
 * Turns routing table counts and latencies into one attachment state. A calculation gathers the
 * inputs from the table, grades them with a pure function and then stores inputs and result under
 * a mutex for later readers. The grade rests on live and responsive entries, network size and
 * median latency; the reliable and excess counts are only carried along for reporting.
 */
#include "brisel-core/src/attachment_manager/attachment_level_calculator.hpp"

#include <algorithm>
#include <limits>

#include "brisel-tools/src/panic.hpp"

namespace brisel {

AttachmentState attachment_level_for(const AttachmentLevelInputs& in) {
  if (in.live_count == 0) return AttachmentState::Attaching;
  // Half the network, held within 1 to 32: size 10 gives 5, size 1000 gives 32, and size 0 gives
  // 1, which keeps the division below from dividing by zero.
  const std::uint64_t target = std::min<std::uint64_t>(32, std::max<std::uint64_t>(1, in.estimated_network_size / 2));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping, so a huge count cannot score low.
  const std::uint64_t scaled = in.responsive_count > kMax / 5 ? kMax : in.responsive_count * 5;
  // With target 32, 20 responsive entries score 100 / 32 = 3; a median latency of 250'000 then
  // takes off 2, leaving index 1, AttachedWeak.
  const std::uint64_t score = std::min<std::uint64_t>(5, scaled / target);
  std::uint64_t penalty = 0;
  if (in.median_latency) {
    const TimestampDuration m = *in.median_latency;
    if (m >= 500'000) {
      penalty = 3;
    } else if (m >= 250'000) {
      penalty = 2;
    } else if (m >= 100'000) {
      penalty = 1;
    }
  }
  // The values are unsigned, so a penalty above the score has to stop at 0.
  const std::uint64_t index = score > penalty ? score - penalty : 0;
  switch (index) {
    case 0:
    case 1: return AttachmentState::AttachedWeak;
    case 2: return AttachmentState::AttachedFair;
    case 3: return AttachmentState::AttachedGood;
    case 4: return AttachmentState::AttachedStrong;
    default: return AttachmentState::AttachedFull;
  }
}

AttachmentLevelCalculator::AttachmentLevelCalculator(RoutingTableLookup routing_table, Clock clock)
    : routing_table_(std::move(routing_table)), clock_(std::move(clock)) {}

AttachmentState AttachmentLevelCalculator::calculate_level() {
  const std::shared_ptr<const RoutingTableHealthSource> rt = routing_table_ ? routing_table_() : nullptr;
  if (rt == nullptr) panic("attach", "called `Option::unwrap_or_log()` on a `None` value");

  AttachmentLevelInputs in;
  const auto counts = rt->entry_state_counts();
  auto count = [&](BucketEntryState s) { return counts[static_cast<std::size_t>(s)]; };
  in.reliable_count = count(BucketEntryState::Reliable);
  in.responsive_count = count(BucketEntryState::Unreliable) + count(BucketEntryState::Reliable);
  in.live_count = count(BucketEntryState::Initial) + in.responsive_count;
  in.estimated_network_size = rt->estimated_network_size();
  auto latencies = rt->reliable_entry_p75_latencies(clock_());
  // Without samples the median stays empty and no penalty applies.
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    // Index n / 2: for an even count, the upper of the two middle values.
    in.median_latency = latencies[latencies.size() / 2];
  }
  in.excess_kickable = rt->excess_kickable_count();

  const AttachmentState result = attachment_level_for(in);
  std::lock_guard lock(mutex_);
  last_inputs_ = in;
  last_state_ = result;
  return result;
}

AttachmentLevelInputs AttachmentLevelCalculator::last_inputs() const {
  std::lock_guard lock(mutex_);
  return last_inputs_;
}

AttachmentState AttachmentLevelCalculator::last_state() const {
  std::lock_guard lock(mutex_);
  return last_state_;
}

}  // namespace brisel
