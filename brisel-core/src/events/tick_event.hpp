#pragma once
// The node's heartbeat on the event bus: the attachment manager posts it after every tick's
// maintainer step; components with periodic work (the table store's flush ...) subscribe to it.
#include <optional>
#include <string_view>

#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

struct TickEvent {
  static constexpr std::string_view kEventTypeName = "brisel_core::attachment_manager::TickEvent";
  std::optional<Timestamp> last_tick_ts;
  Timestamp cur_tick_ts = 0;
};

}  // namespace brisel
