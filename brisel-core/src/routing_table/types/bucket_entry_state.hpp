#pragma once
// The states of a routing table's bucket entries, in the routing table's order.
#include <cstddef>
#include <cstdint>

namespace brisel {

enum class BucketEntryState : std::uint8_t { Punished = 0, Dead, Missing, Initial, Unreliable, Reliable };
inline constexpr std::size_t kBucketEntryStateCount = 6;

}  // namespace brisel
