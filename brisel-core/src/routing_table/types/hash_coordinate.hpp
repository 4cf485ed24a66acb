#pragma once
// Positions in the 256-bit key space and the XOR distance between them: bucket placement,
// closest-node searches and the peers carried in DHT answers all compare distances this way.
#include <array>
#include <compare>
#include <cstdint>
#include <string>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

inline constexpr std::size_t BUCKET_COUNT = 256;

// The byte-wise exclusive-or of two coordinates; ordered as a 256-bit big-endian number (a
// shorter value that is a prefix of a longer one is smaller).
struct CoordinateDistance {
  Bytes bytes;
  friend bool operator==(const CoordinateDistance&, const CoordinateDistance&) = default;
  friend std::strong_ordering operator<=>(const CoordinateDistance& a, const CoordinateDistance& b) {
    return std::lexicographical_compare_three_way(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), b.bytes.end());
  }
};

// Exclusive-or over the common length (32 bytes for every coordinate the node makes).
CoordinateDistance distance(ByteView a, ByteView b);
template <class TagA, class TagB>
CoordinateDistance distance(const BareKey<TagA>& a, const BareKey<TagB>& b) {
  return distance(a.view(), b.view());
}
// a + b as 256-bit big-endian numbers, modulo 2^256.
BareHashCoordinate coordinate_add(const BareHashCoordinate& a, const BareHashCoordinate& b);

// A bare id or key seen as a coordinate, unchanged.
template <class Tag>
BareHashCoordinate as_coordinate(const BareKey<Tag>& key) {
  return BareHashCoordinate(key.view());
}
template <class Tag>
HashCoordinate as_typed_coordinate(const CryptoTyped<BareKey<Tag>>& key) {
  return HashCoordinate{key.kind, BareHashCoordinate(key.value.view())};
}

// "HashCoordinate(<base64url>)"; distances print in the same key text.
std::string debug_form(const HashCoordinate& c, bool alternate = false);
std::string coordinate_text(ByteView bytes);

// The address of one bucket: crypto kind, then index 0..255.
struct BucketIndex {
  CryptoKind kind;
  std::uint16_t index = 0;
  friend bool operator==(const BucketIndex&, const BucketIndex&) = default;
  friend std::strong_ordering operator<=>(const BucketIndex&, const BucketIndex&) = default;
};

// The number of leading zero bits of own XOR id: 0 for a first differing bit, 255 when only the
// last bit differs. Both must be 32 bytes; an equal id has no bucket (nullopt).
Result<std::optional<std::uint16_t>, std::string> bucket_index_of(ByteView own_id, ByteView id);
inline constexpr std::string_view kNodeIdLengthError = "NodeId should be hashed down to BUCKET_COUNT bits";

// Entries a bucket keeps when kicked: 256 >> index for indexes below 8, then 1.
std::size_t bucket_depth(std::size_t index);

}  // namespace brisel
