// The node's JSON value helpers over the shared JSON layer: API errors carry the reader's text and
// the input, and 64-bit integers stay exact.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "brisel-core/src/brisel_api/serialize_helpers/serialize_json.hpp"

namespace brisel {
namespace {

TEST(JsonValueHelpers, SerializeAndDeserialize) {
  EXPECT_EQ(serialize_json(std::vector<std::string>{}), "[]");
  EXPECT_EQ(serialize_json_bytes(std::map<std::string, std::string>{}), (Bytes{'{', '}'}));
  const std::map<std::string, std::string> names{{"a", "x"}, {"b", "y\n"}};
  const Bytes bytes = serialize_json_bytes(names);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"({"a":"x","b":"y\n"})");
  auto back = deserialize_json_bytes<std::map<std::string, std::string>>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, names);
  auto empty_map = deserialize_json_bytes<std::map<std::string, std::string>>(Bytes{'{', '}'});
  ASSERT_TRUE(empty_map);
  EXPECT_TRUE(empty_map->empty());

  auto empty = deserialize_json_bytes<std::map<std::string, std::string>>(Bytes{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), BriselAPIError::Kind::ParseError);
  EXPECT_EQ(empty.error().message(), "EOF while parsing a value at line 1 column 0");
  EXPECT_TRUE(empty.error().value().starts_with("deserialize_json_bytes:\n---\n[]\n---\n to type std::map<"))
      << empty.error().value();

  const std::string bad = R"({"a":1})";
  auto wrong = deserialize_json_bytes<std::map<std::string, std::string>>(Bytes(bad.begin(), bad.end()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid type: integer `1`, expected a string at line 1 column 6");
  EXPECT_TRUE(wrong.error().value().starts_with("deserialize_json_bytes:\n---\n[123, 34, 97, 34, 58, 49, 125]\n---\n"));

  auto dup = deserialize_json<std::map<std::string, std::string>>(R"({"a":"1","a":"2"})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->at("a"), "2");
  auto trailing = deserialize_json<std::vector<std::uint64_t>>("[1] x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().value(), "deserialize_json:\n---\n[1] x\n---\n to type std::vector<unsigned long, std::allocator<unsigned long> >");
}

TEST(JsonValueHelpers, LargeIntegersStayExact) {
  auto v = deserialize_json<std::vector<std::uint64_t>>("[18446744073709551615,9007199254740993]");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0], UINT64_MAX);
  EXPECT_EQ((*v)[1], 9007199254740993ull);
  EXPECT_EQ(serialize_json(*v), "[18446744073709551615,9007199254740993]");
}

}  // namespace
}  // namespace brisel
