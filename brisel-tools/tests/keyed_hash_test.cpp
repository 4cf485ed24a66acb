// SipHash-2-4 under a per-map key: the reference vectors of the algorithm's authors (key 00..0f,
// message 00..n-1), and fresh keys that differ.
#include <array>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "brisel-tools/src/keyed_hash.hpp"

namespace brisel {
namespace {

std::array<std::uint8_t, 16> reference_key() {
  std::array<std::uint8_t, 16> k{};
  for (int i = 0; i < 16; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(KeyedHash, ReferenceVectors) {
  const KeyedHasher h(reference_key());
  struct Case { std::size_t len; std::uint64_t want; };
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ull},
      {1, 0x74f839c593dc67fdull},
      {15, 0xa129ca6149be45e5ull},
  };
  for (const auto& c : cases) EXPECT_EQ(h.hash(counting(c.len)), c.want) << c.len;
  // The 8-byte little-endian form of an id is what is hashed.
  EXPECT_EQ(h.hash_u64(0x0706050403020100ull), h.hash(counting(8)));
}

TEST(KeyedHash, FreshHashersDrawDifferentKeysAndCopiesShareTheirs) {
  const KeyedHasher a, b;
  const Bytes msg = counting(36);
  EXPECT_NE(a.hash(msg), b.hash(msg));
  const KeyedHasher copy = a;
  EXPECT_EQ(copy.hash(msg), a.hash(msg));
  std::unordered_set<std::uint64_t, KeyedU64Hash> ids;
  for (std::uint64_t i = 1; i <= 100; ++i) ids.insert(i);
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_TRUE(ids.contains(42));
}

}  // namespace
}  // namespace brisel
