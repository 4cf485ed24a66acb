#include "brisel-core/src/routing_table/types/hash_coordinate.hpp"

#include <algorithm>
#include <bit>

#include "brisel-core/src/types/key_text.hpp"

namespace brisel {

CoordinateDistance distance(ByteView a, ByteView b) {
  const std::size_t n = std::min(a.size(), b.size());
  CoordinateDistance d;
  d.bytes.resize(n);
  for (std::size_t i = 0; i < n; ++i) d.bytes[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
  return d;
}

BareHashCoordinate coordinate_add(const BareHashCoordinate& a, const BareHashCoordinate& b) {
  const std::size_t n = std::min(a.size(), b.size());
  Bytes out(n, 0);
  unsigned carry = 0;
  for (std::size_t i = n; i-- > 0;) {
    const unsigned sum = unsigned{a.bytes[i]} + unsigned{b.bytes[i]} + carry;
    out[i] = static_cast<std::uint8_t>(sum & 0xff);
    carry = sum >> 8;
  }
  return BareHashCoordinate(std::move(out));
}

std::string coordinate_text(ByteView bytes) { return bare_key_to_text(bytes); }

std::string debug_form(const HashCoordinate& c, bool) {
  return "HashCoordinate(" + coordinate_text(c.value.view()) + ")";
}

Result<std::optional<std::uint16_t>, std::string> bucket_index_of(ByteView own_id, ByteView id) {
  if (id.size() != BUCKET_COUNT / 8 || own_id.size() != BUCKET_COUNT / 8) return Err(std::string(kNodeIdLengthError));
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto x = static_cast<std::uint8_t>(own_id[i] ^ id[i]);
    if (x != 0) return std::optional<std::uint16_t>(static_cast<std::uint16_t>(8 * i + std::countl_zero(x)));
  }
  return std::optional<std::uint16_t>{};
}

std::size_t bucket_depth(std::size_t index) { return index < 8 ? (std::size_t{256} >> index) : 1; }

}  // namespace brisel
