#pragma once
// Hashing for maps whose keys an outside party chooses: SipHash-2-4 (libsodium's
// crypto_shorthash) under a random key drawn per map, so nobody can predict which keys collide.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "brisel-tools/src/bytes.hpp"

namespace brisel {

inline constexpr std::size_t kKeyedHashKeyBytes = 16;

class KeyedHasher {
 public:
  // A fresh random key.
  KeyedHasher();
  // A given key (tests and reference vectors).
  explicit KeyedHasher(const std::array<std::uint8_t, kKeyedHashKeyBytes>& key);

  // The 64-bit SipHash-2-4 of the bytes, read little-endian from the 8 output bytes.
  std::uint64_t hash(ByteView data) const;
  std::uint64_t hash_u64(std::uint64_t value) const;

 private:
  // Copies of one hasher (a map copies its hash function) share its key.
  std::shared_ptr<const std::array<std::uint8_t, kKeyedHashKeyBytes>> key_;
};

// Hash functor for maps keyed by 64-bit ids.
struct KeyedU64Hash {
  KeyedHasher hasher;
  std::size_t operator()(std::uint64_t v) const { return static_cast<std::size_t>(hasher.hash_u64(v)); }
};

}  // namespace brisel
