#pragma once
// Grades how well the node is attached from the routing table's health.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "brisel-core/src/attachment_manager/types/attachment_state.hpp"
#include "brisel-core/src/routing_table/routing_table_attachment_api.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

struct AttachmentLevelInputs {
  std::uint64_t reliable_count = 0;
  std::uint64_t responsive_count = 0;
  std::uint64_t live_count = 0;
  std::uint64_t estimated_network_size = 0;
  std::optional<TimestampDuration> median_latency;
  std::uint64_t excess_kickable = 0;

  friend bool operator==(const AttachmentLevelInputs&, const AttachmentLevelInputs&) = default;
};

// The grade of a set of inputs: Attaching, or AttachedWeak..AttachedFull.
AttachmentState attachment_level_for(const AttachmentLevelInputs& inputs);

class AttachmentLevelCalculator {
 public:
  // `routing_table` answers the routing table's health; null when there is none, which is a broken
  // invariant when a level is asked for. The calculator keeps what it is given for the whole
  // calculation, so a release of the components at shutdown cannot free the table under it.
  using RoutingTableLookup = std::function<std::shared_ptr<const RoutingTableHealthSource>()>;
  using Clock = std::function<Timestamp()>;

  explicit AttachmentLevelCalculator(RoutingTableLookup routing_table, Clock clock = get_raw_timestamp);

  // Called with the attachment manager's inner mutex held, so calculations never overlap.
  AttachmentState calculate_level();

  AttachmentLevelInputs last_inputs() const;
  AttachmentState last_state() const;

 private:
  RoutingTableLookup routing_table_;
  Clock clock_;
  mutable std::mutex mutex_;
  AttachmentLevelInputs last_inputs_;
  AttachmentState last_state_ = AttachmentState::Detached;
};

}  // namespace brisel
