// The own secret keys' group: a replaced key of the same kind is wiped before its memory is freed.
#include <gtest/gtest.h>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/tests/freed_memory_scan.hpp"

namespace brisel {
namespace {

Bytes key_bytes(std::uint8_t seed) {
  Bytes b(32);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + 37 * i);
  return b;
}

TEST(RtSecretKeyGroup, ReplacingAKeyOfTheSameKindWipesTheOldOne) {
  const Bytes old_bytes = key_bytes(11);
  const Bytes new_bytes = key_bytes(99);
  SecretKeyGroup group;
  typed_key_group_add(group, SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(old_bytes)});
  SecretKey replacement{CRYPTO_KIND_BRS0, BareSecretKey(new_bytes)};
  std::vector<test::FreedMemoryScan::Pattern> patterns = {{"old key", old_bytes}};
  {
    test::FreedMemoryScan scan(std::move(patterns));
    typed_key_group_add(group, std::move(replacement));
    EXPECT_EQ(scan.found(), std::vector<std::string>{});
  }
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group.items[0].value.bytes, new_bytes);

  SecretKeyGroup other;
  typed_key_group_add(other, SecretKey{CryptoKind("ZZZ0"), BareSecretKey(new_bytes)});
  EXPECT_EQ(other.size(), 1u);
  // A second kind joins in kind order: BRS0 first.
  typed_key_group_add(other, SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(old_bytes)});
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other.items[0].kind, CRYPTO_KIND_BRS0);
}

}  // namespace
}  // namespace brisel
