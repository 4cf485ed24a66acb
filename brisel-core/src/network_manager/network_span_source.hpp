#pragma once
// The network manager's span record as the liveness rules read it. Kinds: 1 is the time the node is
// offline on the public internet, as its online detector decides (from going offline to the next
// return online); no other kind is recorded, and asking for one gives 0.
#include <cstdint>

#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

inline constexpr std::uint8_t kOfflineSpanKind = 1;

// What the liveness rules subtract from an age: the recorded span time of a kind within a window.
// The network manager implements it; it is found in the registry by this interface.
class NetworkSpanSource {
 public:
  virtual ~NetworkSpanSource() = default;
  // The microseconds within [from, to] covered by the spans of `kind`, an open span counting up
  // to `to`.
  virtual TimestampDuration span_time(std::uint8_t kind, Timestamp from, Timestamp to) const = 0;
};

}  // namespace brisel
