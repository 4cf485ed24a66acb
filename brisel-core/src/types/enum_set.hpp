/*
 * Packs the set into one byte so that membership, union and intersection are single bit
 * operations. Mask names the bits that all() sets and from_bits() keeps; insert and the operators
 * do not apply it.
 */
#pragma once
// A set of enumeration values held in 8 bits: bit n stands for the value numbered n.
#include <cstdint>

namespace brisel {

template <class E, std::uint8_t Mask>
struct EnumSet {
  std::uint8_t bits = 0;

  static constexpr std::uint8_t mask = Mask;
  static constexpr EnumSet all() { return EnumSet{Mask}; }
  static constexpr EnumSet from_bits(std::uint8_t b) { return EnumSet{static_cast<std::uint8_t>(b & Mask)}; }
  // Value 3 gives 1 << 3 = 8. Values must be below 8: a higher bit is lost in the narrowing to 8
  // bits.
  static constexpr std::uint8_t bit(E e) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(e)); }

  constexpr bool contains(E e) const { return (bits & bit(e)) != 0; }
  constexpr bool empty() const { return bits == 0; }
  constexpr void insert(E e) { bits = static_cast<std::uint8_t>(bits | bit(e)); }
  constexpr void remove(E e) { bits = static_cast<std::uint8_t>(bits & ~bit(e)); }
  constexpr EnumSet operator|(EnumSet o) const { return EnumSet{static_cast<std::uint8_t>(bits | o.bits)}; }
  constexpr EnumSet operator&(EnumSet o) const { return EnumSet{static_cast<std::uint8_t>(bits & o.bits)}; }
  friend constexpr bool operator==(EnumSet, EnumSet) = default;
};

}  // namespace brisel
