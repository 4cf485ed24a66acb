// Secret keys written to and read from tables as JSON leave no copy in freed memory: not the
// codec's text, not the compressed value before the cipher, not the decrypted value before it is
// expanded. Also the general JSON helpers, the route store's content, and refusals of documents
// that hold a key text where another shape was expected.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel-core/src/serialize_helpers/serialize_json.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/typed_key_json.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store_content.hpp"
#include "brisel-core/src/table_store/table_db.hpp"
#include "brisel-core/tests/freed_memory_scan.hpp"
#include "brisel-core/tests/secret_scan_patterns.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"
#include "brisel-tools/src/json/json_values.hpp"
#include "brisel-tools/src/secret.hpp"

namespace brisel {
namespace {

using test::FreedMemoryScan;

Bytes table_json_wipe_secret_bytes(std::uint8_t seed) { return test::secret_bytes(seed, 53); }
using test::patterns_of;

SecretKey secret_key_of(const Bytes& secret) { return SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(secret)}; }

ByteView name(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

class TableJsonWipe : public test::OpenTableTest {};

// Each way of writing and reading a JSON value: the value round-trips, and the secret reaches
// freed memory in no form (the stored bytes are encrypted under the device key).
TEST_F(TableJsonWipe, StoredAndLoadedSecretKeysLeaveNoCopy) {
  const Bytes secret = table_json_wipe_secret_bytes(5);
  const SecretKey key = secret_key_of(secret);
  struct Way {
    std::string name;
    std::function<APIResult<void>()> store;
  };
  const std::vector<Way> ways = {
      {"async", [&] { return test::run(db->store_json(0, name("async"), key)); }},
      {"now", [&] { return db->store_json_now(0, name("now"), key); }},
      {"transaction",
       [&]() -> APIResult<void> {
         auto tx = db->transact();
         if (auto r = test::run(tx.store_json(0, name("transaction"), key)); !r) return r;
         return test::run(tx.commit());
       }},
      {"transaction now",
       [&]() -> APIResult<void> {
         auto tx = db->transact();
         if (auto r = tx.store_json_now(0, name("transaction now"), key); !r) return r;
         return tx.commit_now();
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    FreedMemoryScan scan(patterns_of(secret));
    {
      ASSERT_TRUE(way.store());
      auto loaded = test::run(db->load_json<SecretKey>(0, name(way.name)));
      ASSERT_TRUE(loaded && *loaded);
      EXPECT_TRUE(**loaded == key);
      auto now = db->load_json_now<SecretKey>(0, name(way.name));
      ASSERT_TRUE(now && *now);
      EXPECT_TRUE(**now == key);
    }
    EXPECT_EQ(scan.found(), std::vector<std::string>{});
  }
}

// Table rows that are not JSON go the same way: the compressed and the decrypted forms are wiped.
TEST_F(TableJsonWipe, RawValuesLeaveOnlyTheReturnedBytes) {
  const Bytes secret = table_json_wipe_secret_bytes(9);
  FreedMemoryScan scan(patterns_of(secret));
  {
    ASSERT_TRUE(test::run(db->store(1, name("raw"), secret)));
    auto loaded = test::run(db->load(1, name("raw")));
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, secret);
    secure_wipe((*loaded)->data(), (*loaded)->size());
    auto removed = test::run(db->delete_(1, name("raw")));
    ASSERT_TRUE(removed && *removed);
    EXPECT_EQ(**removed, secret);
    secure_wipe((*removed)->data(), (*removed)->size());
  }
  EXPECT_EQ(scan.found(), std::vector<std::string>{});
}

// A row large enough for its cipher to run on the CPU pool (8 KiB and more after compression):
// the pool job's copies of the plaintext, before and after the cipher, are wiped too.
TEST_F(TableJsonWipe, LargeRowsCipheredOnThePoolLeaveNoCopy) {
  const Bytes secret = table_json_wipe_secret_bytes(13);
  // Incompressible filler, so the compressed row keeps its size and carries the secret as it is.
  Bytes row(9000);
  std::uint32_t x = 0x9e3779b9u;
  for (auto& b : row) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  std::copy(secret.begin(), secret.end(), row.begin() + 100);
  FreedMemoryScan scan(patterns_of(secret));
  {
    ASSERT_TRUE(test::run(db->store(1, name("large"), row)));
    auto loaded = test::run(db->load(1, name("large")));
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, row);
    secure_wipe((*loaded)->data(), (*loaded)->size());
  }
  EXPECT_EQ(scan.found(), std::vector<std::string>{});
  secure_wipe(row.data(), row.size());
}

TEST(JsonSecretHelpers, SerializedBytesAndRouteContentLeaveOnlyTheirResult) {
  const Bytes secret = table_json_wipe_secret_bytes(13);
  const SecretKey key = secret_key_of(secret);
  {
    FreedMemoryScan scan(patterns_of(secret));
    {
      Bytes bytes = serialize_json_bytes(key);
      auto back = deserialize_json_bytes<SecretKey>(bytes);
      ASSERT_TRUE(back);
      EXPECT_TRUE(*back == key);
      secure_wipe(bytes.data(), bytes.size());
    }
    EXPECT_EQ(scan.found(), std::vector<std::string>{});
  }
  RouteSpecStoreContentData content;
  const PublicKey hop{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 0x21))};
  const RouteId id{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, 0x22))};
  RouteSetSpecDetail detail;
  detail.route_set[hop] = RouteSpecDetail{key, {hop}};
  content.id_by_key[hop] = id;
  content.details.emplace(id, std::move(detail));
  FreedMemoryScan scan(patterns_of(secret));
  {
    const SecretString text = write_route_spec_store_content(content);
    auto back = read_route_spec_store_content(text.view());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(back->details.at(id).route_set.at(hop).secret_key == key);
  }
  EXPECT_EQ(scan.found(), std::vector<std::string>{});
}

// A key text where a number or a struct was expected: the refusal names the string by its length,
// and neither the error nor a dropped message keeps the text.
TEST(JsonSecretHelpers, RefusalsOfMisplacedKeyTextsDoNotQuoteThem) {
  const Bytes secret = table_json_wipe_secret_bytes(17);
  std::string key_text = "\"" + encode_base64url(secret) + "\"";
  std::string in_map = "{\"secret\":" + key_text + "}";
  std::string message_u32, message_map;
  {
    FreedMemoryScan scan(patterns_of(secret));
    {
      auto as_number = json::read_document<std::uint32_t>(key_text, [](json::Reader& r) { return r.read_u32(); });
      ASSERT_FALSE(as_number);
      message_u32 = as_number.error().to_string();
      auto as_map = json::read_document<int>(in_map, [](json::Reader& r) {
        if (r.begin_object_or_fail("a map")) {
          std::string field;
          while (r.object_next_key(field)) r.fail_invalid_type("struct Inner");
        }
        return 0;
      });
      ASSERT_FALSE(as_map);
      message_map = as_map.error().to_string();
    }
    EXPECT_EQ(scan.found(), std::vector<std::string>{});
  }
  EXPECT_EQ(message_u32, "invalid type: string (43 bytes), expected u32 at line 1 column 45");
  EXPECT_EQ(message_map, "invalid type: string (43 bytes), expected struct Inner at line 1 column 55");
  secure_wipe(key_text.data(), key_text.size());
  secure_wipe(in_map.data(), in_map.size());
}

}  // namespace
}  // namespace brisel
