// The JSON layer's secret paths: secret strings written with the same bytes as plain ones, string
// values decoded from the text itself as the parser would, and secret reads that leave zeros
// behind in the reader.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brisel-tools/src/json/json_record.hpp"
#include "brisel-tools/src/json/json_values.hpp"

namespace brisel {
namespace {

std::string secret_written(std::string_view text) {
  json::Writer w;
  w.secret_string(text);
  return w.take();
}

std::string plain_written(std::string_view text) {
  json::Writer w;
  w.string(text);
  return w.take();
}

// The independent form: nlohmann-json's own escaping, each ill-formed UTF-8 part replaced.
std::string nlohmann_quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Texts that reach every branch of the escaper: short escapes, other control characters, U+007F,
// well-formed sequences of every length, and ill-formed parts (bad leads, overlong and surrogate
// forms, truncated sequences in the middle and at the end).
std::vector<std::string> tricky_texts() {
  return {
      "",
      "BRS0:AAEC-_zz:c2VjcmV0",
      std::string("q\"\\\b\t\n\f\r\x01\x1f\x7f/", 13),
      std::string("\0a", 2),
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
      "\xff",
      "\x80\x80",
      "\xc0\xaf",
      "\xe0\x80\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xf5",
      "\xe2\x82",
      "a\xe2\x82z",
      "\xf0\x9f\x98",
      "\xf0\x9f\x98z\xf0",
      "\xc3",
      "\xe0\xa0",
      "a long run of plain text, then \"a quote\", a \\ and a control\x01; then\xc3\xa9 runs again",
  };
}

TEST(JsonSecretWriter, SameBytesAsThePlainWriter) {
  for (const auto& text : tricky_texts()) {
    EXPECT_EQ(plain_written(text), nlohmann_quoted(text)) << ::testing::PrintToString(text);
    EXPECT_EQ(secret_written(text), plain_written(text)) << ::testing::PrintToString(text);
  }

  // Random byte strings, biased towards the bytes that matter, against nlohmann-json's escaping.
  std::mt19937 rng(20261217);
  const unsigned char alphabet[] = {'a', '"', '\\', 0x00, 0x1f, 0x7f, 0x80, 0x8f, 0x9f, 0xa0, 0xbf,
                                    0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 12, '\0');
    for (auto& c : text) c = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    ASSERT_EQ(plain_written(text), nlohmann_quoted(text)) << ::testing::PrintToString(text);
    ASSERT_EQ(secret_written(text), plain_written(text)) << ::testing::PrintToString(text);
    ASSERT_EQ(json::quote_json(text), plain_written(text)) << ::testing::PrintToString(text);
  }
}

TEST(JsonSecretWriter, SecretAmongOtherMembersAndTheTakenForms) {
  json::Writer w;
  w.begin_object();
  w.key("a");
  w.uint(1);
  w.key("secret");
  w.secret_string("s3cr3t\"");
  EXPECT_TRUE(w.holds_secret());
  w.key("after");
  w.begin_array();
  for (int i = 0; i < 100; ++i) w.uint(static_cast<std::uint64_t>(i));  // grows past the first buffer
  w.end_array();
  w.end_object();
  std::string expected = "{\"a\":1,\"secret\":\"s3cr3t\\\"\",\"after\":[";
  for (int i = 0; i < 100; ++i) expected += (i ? "," : "") + std::to_string(i);
  expected += "]}";
  EXPECT_EQ(w.str(), expected);
  const SecretString taken = w.take_secret();
  EXPECT_EQ(taken.view(), expected);
  EXPECT_TRUE(w.str().empty());
  EXPECT_FALSE(w.holds_secret());
}

// String values come from the reader's own decoding of the text; nlohmann-json's parse is the
// oracle for what each literal means.
TEST(JsonSecretReader, StringsDecodeAsTheParserReadsThem) {
  std::vector<std::string> literals = {
      R"("")",
      R"("plain text")",
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u0000\u001f\u0041\u00e9\u20AC")",
      R"("\ud83d\ude00 and \uD834\uDD1E")",
      "\"raw \xc3\xa9\xf0\x9f\x98\x80\"",
      R"("a\\u0041")",
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::string raw(rng() % 10, '\0');
    for (auto& c : raw) c = static_cast<char>(rng() % 256);
    literals.push_back(json::quote_json(raw));
  }
  for (const auto& literal : literals) {
    const std::string expected = nlohmann::json::parse(literal).get<std::string>();
    json::Reader plain(literal);
    EXPECT_EQ(plain.read_string(), expected) << literal;
    EXPECT_FALSE(plain.failed());
    json::Reader secret(literal);
    EXPECT_EQ(secret.read_secret_string().view(), expected) << literal;
    EXPECT_FALSE(secret.failed());
    // As an object key too.
    json::Reader keyed("{" + literal + ":1}");
    ASSERT_TRUE(keyed.begin_object_or_fail("map"));
    std::string key;
    ASSERT_TRUE(keyed.object_next_key(key));
    EXPECT_EQ(key, expected) << literal;
  }
}

TEST(JsonSecretReader, SecretReadLeavesZerosAndRefusesLikeAPlainRead) {
  json::Reader r(R"(["k3y-text",5])");
  ASSERT_TRUE(r.begin_array_or_fail("a sequence"));
  ASSERT_TRUE(r.array_has_next());
  const auto before = r.mark();
  EXPECT_EQ(r.read_secret_string().view(), "k3y-text");
  r.seek(before);
  EXPECT_EQ(r.read_string(), std::string(8, '\0'));
  ASSERT_TRUE(r.array_has_next());
  EXPECT_TRUE(r.read_secret_string().empty());
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error().to_string(), "invalid type: integer `5`, expected a string at line 1 column 13");

  // A syntax fault is reported as such.
  json::Reader bad(R"("abc)");
  EXPECT_TRUE(bad.read_secret_string().empty());
  EXPECT_EQ(bad.error().message, "EOF while parsing a string");
}

// The parser reads the text with string contents masked: faults inside and after strings keep
// their messages and positions.
TEST(JsonSecretReader, FaultsAroundMaskedStringsKeepTheirPlaces) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {std::string("[\"abc\x01\"]"), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
      {"[\"abc\\qd\"]", "invalid escape at line 1 column 7"},
      {"[\"ab\\u12G4\"]", "invalid escape at line 1 column 9"},
      {"[\"a\\\"b\" 1]", "expected `,` or `]` at line 1 column 9"},
      {"{\"k\\\"ey\" 1}", "expected `:` at line 1 column 10"},
      {"[\"x}\",]", "trailing comma at line 1 column 7"},
      {"[\"a\xff\"]", "invalid unicode code point at line 1 column 4"},
      {"[\"abc", "EOF while parsing a string at line 1 column 5"},
      {"\"done\" \"again\"", "trailing characters at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto res = json::read_document<int>(c.input, [](json::Reader& r) {
      r.skip_value();
      return 0;
    });
    ASSERT_FALSE(res) << c.input;
    EXPECT_EQ(res.error().to_string(), c.expected) << ::testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace brisel
