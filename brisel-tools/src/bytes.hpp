#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "brisel-tools/src/gcc_false_positive.hpp"

namespace brisel {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// std::less's order of byte strings (unsigned bytes from the first, a proper prefix first), for the
// keys of sets and maps of Bytes.
struct BytesLess {
  bool operator()(const Bytes& a, const Bytes& b) const {
    // libstdc++ 12 compares with memcmp over a length g++ cannot prove non-negative, so g++ sees a
    // read of more than half the address space on a path that never runs.
    BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wstringop-overread")
    return a < b;
    BRISEL_GCC_FALSE_POSITIVE_END
  }
};

}  // namespace brisel
