// The node's JSON value helpers over the shared JSON layer: API errors carry the reader's text and
// the input's size (never the input), and 64-bit integers stay exact.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "brisel-core/src/serialize_helpers/serialize_json.hpp"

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
  EXPECT_TRUE(empty.error().value().starts_with("deserialize_json_bytes:\n---\n(0 bytes not shown)\n---\n to type std::map<"))
      << empty.error().value();

  const std::string bad = R"({"a":1})";
  auto wrong = deserialize_json_bytes<std::map<std::string, std::string>>(Bytes(bad.begin(), bad.end()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid type: integer `1`, expected a string at line 1 column 6");
  EXPECT_TRUE(wrong.error().value().starts_with("deserialize_json_bytes:\n---\n(7 bytes not shown)\n---\n to type std::map<"))
      << wrong.error().value();

  auto dup = deserialize_json<std::map<std::string, std::string>>(R"({"a":"1","a":"2"})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->at("a"), "2");
  auto trailing = deserialize_json<std::vector<std::uint64_t>>("[1] x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "trailing characters at line 1 column 5");
  EXPECT_EQ(trailing.error().value(), "deserialize_json:\n---\n(5 bytes not shown)\n---\n to type std::vector<unsigned long, std::allocator<unsigned long> >");
  auto one = deserialize_json<std::uint64_t>("x");
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().value().starts_with("deserialize_json:\n---\n(1 byte not shown)\n---\n")) << one.error().value();
}

// A refused document may hold key text: neither the message nor the value of the error may show it,
// whether the refusal comes at the start, in the middle or after the value.
TEST(JsonValueHelpers, RefusalsNeverCarryTheInput) {
  const std::string key = "ZZZ0:c2VjcmV0LWtleS10ZXh0LXRoYXQtbXVzdC1ub3QtbGVhaw";
  const std::string docs[] = {
      R"({"a":")" + key + R"(","b":1})",      // wrong type after the key
      R"({"a":")" + key + R"("} )" + key,     // trailing text that is the key
      R"(")" + key + R"(")",                  // the key where a map was expected
      R"({"a":")" + key,                      // cut inside the key
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    auto as_text = deserialize_json<std::map<std::string, std::string>>(doc);
    auto as_bytes = deserialize_json_bytes<std::map<std::string, std::string>>(Bytes(doc.begin(), doc.end()));
    for (const auto* r : {&as_text, &as_bytes}) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().kind(), BriselAPIError::Kind::ParseError);
      EXPECT_FALSE(r->error().to_string().empty());
      EXPECT_NE(r->error().message().find("line 1 column"), std::string::npos) << r->error().message();
      EXPECT_EQ(r->error().message().find("c2VjcmV0"), std::string::npos) << r->error().message();
      EXPECT_EQ(r->error().value().find("c2VjcmV0"), std::string::npos) << r->error().value();
      EXPECT_EQ(r->error().to_string().find("c2VjcmV0"), std::string::npos);
      EXPECT_NE(r->error().value().find("(" + std::to_string(doc.size()) + " bytes not shown)"), std::string::npos);
    }
  }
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
