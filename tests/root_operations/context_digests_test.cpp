// Context digests: what they cover (the read-only mark, the legacy parts) and the exact bytes of
// the no-legacy and no-target forms; the byte order of text pairs.
#include "src/root_operations/context_digests.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "brisel-core/src/types/base64url.hpp"
#include "src/records/record_json.hpp"

namespace zantle {
namespace {

std::array<std::uint8_t, 32> sha256_of(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return out;
}

TEST(ContextDigest, CoversReadOnlyMarkAndLegacyParts) {
  AddressBook book;
  book.identity_id = "ZZZ0:identity";
  book.profile.name = "ZZZ0";
  auto json = records::encode_record_compact(book);
  ASSERT_TRUE(json);
  std::string plain = json->str();
  plain.push_back('\0');
  plain += "null";
  EXPECT_EQ(*root_operation_context_digest(book), sha256_of(plain));

  const auto base = *root_operation_context_digest(book);
  book.storage_locked = true;
  EXPECT_NE(*root_operation_context_digest(book), base);
  book.storage_locked = false;
  book.identity_keypair = SecretString("\"ZZZ0:legacy\"");
  const auto with_key = *root_operation_context_digest(book);
  EXPECT_NE(with_key, base);
  book.sync = LegacySyncState{SecretString("ZZZ0"), 1, 2, SecretString("ZZZ1")};
  EXPECT_NE(*root_operation_context_digest(book), with_key);
}

TEST(ContextDigest, ContactWithoutTargetHashesNull) {
  AddressBook book;
  book.identity_id = "ZZZ0:a";
  book.device_id = "ZZZ0:d";
  SavedContact contact;
  contact.zantle_address = "ZZZ0:\"b\"";
  const auto want = brisel::encode_base64url(sha256_of(R"(["ZZZ0:a","ZZZ0:d","ZZZ0:\"b\"",null,null])"));
  EXPECT_EQ(contact_context_digest(book, contact), want);
  contact.zantle_address = "ZZZ0:c";
  EXPECT_NE(contact_context_digest(book, contact), want);
}

TEST(ContextDigest, TextPairsOrderBytewiseFirstThenSecond) {
  using P = std::pair<std::string, std::string>;
  const struct {
    P a, b;
    bool less;
  } cases[] = {
      {{"a", "z"}, {"b", "a"}, true},   {{"b", "a"}, {"a", "z"}, false}, {{"ab", ""}, {"abc", ""}, true},
      {{"a", "x"}, {"a", "y"}, true},   {{"a", "y"}, {"a", "y"}, false}, {{"B", ""}, {"a", ""}, true},
      {{"\xc3\xa9", ""}, {"z", ""}, false},  // bytes above 0x7f order after ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(text_pair_less(c.a, c.b), c.less) << c.a.first << "/" << c.b.first;
}

}  // namespace
}  // namespace zantle
