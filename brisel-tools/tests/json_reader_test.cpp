// The shared JSON layer: syntax refusals, record shapes, enumerations, counts and writer escaping.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "brisel-tools/src/json/json_record.hpp"
#include "brisel-tools/src/json/json_values.hpp"

namespace brisel {
namespace {

using json::Field;
using json::FieldMode;
using json::Reader;

// Reads any one value and requires the end of input.
Result<int, json::JsonError> read_any(std::string_view text) {
  return json::read_document<int>(text, [](Reader& r) {
    // skip_value reads a value of whatever type is there, so the errors this can give concern the
    // text itself and not an expected type. The 0 returned is filler, as the callers look only at
    // success or error.
    r.skip_value();
    return 0;
  });
}

// Success becomes the fixed text `<ok>`, so one table can hold accepted and refused inputs side by
// side. The error goes through to_string, which adds line and column; rec_error below compares the
// bare message instead.
std::string error_of(std::string_view text) {
  auto res = read_any(text);
  return res ? std::string("<ok>") : res.error().to_string();
}

TEST(JsonSyntax, RefusalsCarryTheReaderTextAndPosition) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{}\n", "<ok>"},
      {" [1] \r\n\t", "<ok>"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[x]", "expected value at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\n\n  [x]", "expected value at line 3 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.expected) << c.input;
}

// The parser sees each run of plain string characters as one: positions after long strings, and
// faults inside them, still count in the text itself, and the strings read back whole.
TEST(JsonSyntax, LongStringsKeepPositionsAndValues) {
  // A body with runs, escapes, a non-ASCII character and a control escape.
  std::string body;
  // Each round adds 97 equal letters, then an escaped quote, an escaped and a raw two-byte
  // character, and an escaped newline: 109 bytes of text that decode to 103. The letter changes
  // from round to round, so a run lost or put in the wrong place shows up in the comparison.
  for (int i = 0; i < 40; ++i) body += std::string(97, static_cast<char>('a' + i % 26)) + "\\\"\\u00e9\xc3\xa9\\n";
  const std::string decoded_run = [] {
    std::string d;
    for (int i = 0; i < 40; ++i) d += std::string(97, static_cast<char>('a' + i % 26)) + "\"\xc3\xa9\xc3\xa9\n";
    return d;
  }();
  auto value = json::read_document<std::string>("\"" + body + "\"", [](Reader& r) { return r.read_string(); });
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  EXPECT_EQ(*value, decoded_run);

  // Each document, with S standing for a short and for a long body: the same fault, its column
  // moved by the bodies' difference in length.
  const std::string short_body = "ab";
  // The escape counts as two bytes here because columns measure the text and not the decoded
  // value: 5000 + 2 + 3000 is 8002 bytes, so each S moves the fault 8000 columns further than the
  // short body does.
  const std::string long_body = std::string(5000, 'y') + "\\t" + std::string(3000, 'z');
  // In each template the fault lies after the last S, so the whole length of the bodies counts
  // towards its column. A new template has to keep to that, and must use a capital S only as the
  // placeholder.
  const std::string docs[] = {
      "{\"k\":\"S\",}", "[\"S\" 1]", "\"S", "\"S\x01\"", "\"S\\q\"", "[\"S\",\"S\"]x", "{\"S\":1 2}", "\"S\xff\"",
  };
  // The search resumes behind the inserted text, so a body is never scanned for placeholders
  // itself.
  const auto fill = [](std::string doc, const std::string& with) {
    for (auto at = doc.find('S'); at != std::string::npos; at = doc.find('S', at + with.size())) doc.replace(at, 1, with);
    return doc;
  };
  const auto split = [](const std::string& error) {
    const auto at = error.rfind(" column ");
    return std::pair{error.substr(0, at), at == std::string::npos ? -1L : std::stol(error.substr(at + 8))};
  };
  for (const auto& doc : docs) {
    const auto shorter = split(error_of(fill(doc, short_body)));
    const auto longer = split(error_of(fill(doc, long_body)));
    // Counted in the template, before filling. The document with two strings expects a shift of
    // 16000, the others 8000.
    const long bodies = static_cast<long>(std::count(doc.begin(), doc.end(), 'S'));
    EXPECT_EQ(longer.first, shorter.first) << doc;
    EXPECT_EQ(longer.second - shorter.second, bodies * static_cast<long>(long_body.size() - short_body.size())) << doc;
  }
}

// Only the start of each message is compared, so these rows say nothing about positions. They
// cover an unknown escape, a raw control byte, half a surrogate pair of either kind, incomplete
// numbers, a number beyond the range of a double, a byte that is not UTF-8, and a byte order mark,
// which is not skipped as white space.
TEST(JsonSyntax, StringAndNumberFaults) {
  struct Case {
    std::string input;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"\"\\x\"", "invalid escape"},
      {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"\\ud800x\"", "unexpected end of hex escape"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape"},
      {"[-]", "invalid number"},
      {"[1.]", "invalid number"},
      {"[1e400]", "number out of range"},
      {std::string("\"\xff\""), "invalid unicode code point"},
      {std::string("\xEF\xBB\xBF[]"), "expected value"},
  };
  for (const auto& c : cases) EXPECT_TRUE(error_of(c.input).starts_with(c.message_prefix)) << c.input << " -> " << error_of(c.input);
}

// Bytes after the top-level value are refused, NUL included (the parser alone would take a NUL
// for the end of input); white space alone may follow.
TEST(JsonSyntax, AnythingButWhiteSpaceAfterTheValueIsTrailing) {
  using namespace std::string_literals;
  // The `s` suffix matters: it builds the string with its full length, while a plain literal would
  // be cut at the first NUL and the row would test a different document.
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"123\0"s, "trailing characters at line 1 column 4"},
      {"123 \0 "s, "trailing characters at line 1 column 5"},
      {"[1]\0"s, "trailing characters at line 1 column 4"},
      {"{}\n\0"s, "trailing characters at line 2 column 1"},
      {"\"a\"\0x"s, "trailing characters at line 1 column 4"},
      {"true\0"s, "trailing characters at line 1 column 5"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\0"s, "expected value at line 1 column 1"},
      {" 123 \n\t\r ", "<ok>"},
      {"[1]", "<ok>"},
  };
  // PrintToString shows the NUL bytes in escaped form, which streaming the string directly would
  // not.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.error) << ::testing::PrintToString(c.input);
  // A reader that allows trailing content still reads the value before a NUL.
  auto first = json::read_document<std::uint64_t>("7\0"s, [](Reader& r) { return r.read_u64(); }, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 7u);
}

// Integers beyond 64 bits reach the reader as floating point from the parser; integer readers
// refuse them as out-of-range integers, with the literal as written.
TEST(JsonSyntax, IntegersBeyond64BitsAreOutOfRangeIntegers) {
  const auto read_u64 = [](std::string_view text) {
    return json::read_document<std::uint64_t>(text, [](Reader& r) { return r.read_u64(); });
  };
  // The largest 64-bit value is still accepted; the first row below is exactly one more, so the
  // two together fix the boundary.
  auto max = read_u64("18446744073709551615");
  ASSERT_TRUE(max);
  EXPECT_EQ(*max, UINT64_MAX);
  // The third row is one below the smallest signed 64-bit integer, while `-1` fits a signed
  // integer and is refused only for its sign. A fraction or an exponent makes a number floating
  // point even when its value is whole: `1e3` is refused as a type, and is shown as `1000.0` and
  // not as written.
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
      {"[99999999999999999999999]", "invalid value: integer `99999999999999999999999`, expected u64 at line 1 column 24"},
      {"-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected u64 at line 1 column 20"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
  };
  for (const auto& c : cases) {
    // The bracketed row needs a reader that steps into the array first. It shows that the column
    // counts from the start of the document and not of the number: one bracket and 23 digits give
    // column 24.
    auto res = c.input.starts_with("[")
                   ? json::read_document<std::uint64_t>(c.input, [](Reader& r) {
                       std::uint64_t v = 0;
                       // array_has_next has to be asked before the element is read. The closing
                       // bracket is left unread, which suits only a row that is expected to fail
                       // at the number.
                       if (r.begin_array_or_fail("a sequence") && r.array_has_next()) v = r.read_u64();
                       return v;
                     })
                   : read_u64(c.input);
    ASSERT_FALSE(res) << c.input;
    EXPECT_EQ(res.error().to_string(), c.error) << c.input;
  }
  // Types other than integers still name it as an integer.
  auto as_string = json::read_document<std::string>("18446744073709551616", [](Reader& r) { return r.read_string(); });
  ASSERT_FALSE(as_string);
  EXPECT_EQ(as_string.error().message, "invalid type: integer `18446744073709551616`, expected a string");
}

// The boundary is tested from both sides: 127 nested arrays are read, 128 are refused.
TEST(JsonSyntax, NestingBudget) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(error_of(ok), "<ok>");
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(error_of(deep).starts_with("recursion limit exceeded")) << error_of(deep);
  // Nothing here is ever closed, so the depth refusal has to come while reading forward, ahead of
  // any complaint about the end of input.
  const std::string objects = std::string(200, '[') + "{\"a\":" + std::string(100, '{');
  EXPECT_TRUE(error_of(objects).starts_with("recursion limit exceeded"));
}

// A small record: "class" required, "opt" optional (u32), "ts" defaulted count.
struct TestRec {
  std::string klass;
  std::optional<std::uint32_t> opt;
  // Keeps the 7 when the document has no `ts`; the tests rely on that number to tell a default
  // from a value that was read.
  std::uint64_t ts = 7;
};
// The order is part of the contract: a field's place here is the index handed to the switch in
// read_test_rec and its position in the array form. A change here must be matched in that switch,
// and the number of entries shows up in the `with 3 elements` messages.
constexpr Field kTestRecFields[] = {
    {"class", FieldMode::Required}, {"opt", FieldMode::Optional}, {"ts", FieldMode::Defaulted}};

Result<TestRec, json::JsonError> read_test_rec(std::string_view text) {
  return json::read_document<TestRec>(text, [](Reader& r) {
    TestRec v;
    // read_record finds the fields and reports missing and duplicate ones; the callback is given
    // the index of a field in the table and reads that field's value from the same reader.
    json::read_record(r, "struct TestRec", kTestRecFields, [&](std::size_t i) {
      switch (i) {
        case 0: v.klass = r.read_string(); break;
        case 1: json::read_json(r, v.opt); break;
        // The count is carried as a string of digits, so a bare 5 is refused with `expected a
        // string`. A leading plus is allowed, a minus is not.
        case 2: v.ts = r.read_u64_text(); break;
      }
    });
    return v;
  });
}

// Returns the message without its position, so the record tables need no line and column.
std::string rec_error(std::string_view text) {
  auto res = read_test_rec(text);
  return res ? std::string("<ok>") : res.error().message;
}

TEST(JsonRecord, ObjectAndArrayForms) {
  auto a = read_test_rec(R"({"class":"x","opt":3,"ts":"+5"})");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->klass, "x");
  EXPECT_EQ(a->opt, 3u);
  EXPECT_EQ(a->ts, 5u);
  // In the array form only the defaulted field may be left off the end. `["x",3]` is complete and
  // leaves `ts` at 7, while `["x"]` is refused below with length 1, although the object form may
  // omit `opt`.
  auto b = read_test_rec(R"(["x",3])");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ts, 7u);
  // Members may come in any order, and an unknown one is skipped together with everything nested
  // in it.
  auto rec3 = read_test_rec(R"({"ts":"1","zzz":[{"deep":[1,2,{}]}],"class":"y"})");
  ASSERT_TRUE(rec3);
  EXPECT_FALSE(rec3->opt.has_value());

  struct Case {
    std::string input;
    std::string message;
  };
  // Names match by exact case, so `Class` counts as an unknown member and the required field is
  // reported missing. For `opt`, 4294967296 is the first value past 32 bits, and `1.0` is refused
  // by type even though its value is whole.
  const Case cases[] = {
      {R"({"Class":"x"})", "missing field `class`"},
      {R"({"class":"x","class":"y"})", "duplicate field `class`"},
      {R"(["x"])", "invalid length 1, expected struct TestRec with 3 elements"},
      {R"([])", "invalid length 0, expected struct TestRec with 3 elements"},
      {R"(["x",1,"2",3])", "trailing characters"},
      {R"(["x",1,"2",])", "trailing comma"},
      {R"("x")", "invalid type: string \"x\", expected struct TestRec"},
      {R"(5)", "invalid type: integer `5`, expected struct TestRec"},
      {R"(null)", "invalid type: unit value, expected struct TestRec"},
      {R"({"class":"x","opt":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"class":"x","opt":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"class":"x","opt":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"class":"x","opt":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"class":"x","ts":5})", "invalid type: integer `5`, expected a string"},
      {R"({"class":"x","ts":""})", "cannot parse integer from empty string"},
      {R"({"class":"x","ts":"+"})", "invalid digit found in string"},
      {R"({"class":"x","ts":"-5"})", "invalid digit found in string"},
      {R"({"class":"x","ts":"18446744073709551616"})", "number too large to fit in target type"},
      {R"({"class":[1],"ts":"1"})", "invalid type: sequence, expected a string"},
      {R"({"class":{},"ts":"1"})", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(rec_error(c.input), c.message) << c.input;
  EXPECT_EQ(read_test_rec(R"({"class":"x","ts":"18446744073709551615"})")->ts, UINT64_MAX);
}

// This holds because the record is read in the same pass as the syntax. If the whole text were
// checked first, the stray `x` would win in both cases.
TEST(JsonRecord, ShapeFaultBeforeSyntaxFaultIsReportedFirst) {
  // The type fault comes first in reading order, the syntax fault later.
  EXPECT_EQ(rec_error(R"({"class":5, x})"), "invalid type: integer `5`, expected a string");
  // Here the first value has the right type, so reading goes on to the unquoted `x` and the syntax
  // fault is the one reported.
  EXPECT_EQ(rec_error(R"({"class":"a", x})"), "key must be a string");
}

// The position of a name is the result of a successful read, and refusals list the names in this
// order.
constexpr std::string_view kClassNames[] = {"Direct", "Mapped", "Blocked"};

std::string enum_result(std::string_view text) {
  auto res = json::read_document<std::size_t>(text, [](Reader& r) { return json::read_unit_enum(r, kClassNames); });
  return res ? std::to_string(*res) : res.error().message;
}

// A variant without data can be written as its name or as an object with that name as its single
// member and null as its value; `{"Blocked":null}` gives index 2. Case counts, and an empty object
// or a second member is refused.
TEST(JsonEnum, UnitVariantForms) {
  struct Case {
    std::string input;
    std::string result;
  };
  const Case cases[] = {
      {R"("Direct")", "0"},
      {R"({"Blocked":null})", "2"},
      {R"("direct")", "unknown variant `direct`, expected one of `Direct`, `Mapped`, `Blocked`"},
      {R"({"Direct":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "expected value"},
      {R"({"Direct":null,"Mapped":null})", "expected value"},
      {R"(5)", "expected value"},
  };
  for (const auto& c : cases) EXPECT_EQ(enum_result(c.input), c.result) << c.input;
  // With exactly two names the message joins them by `or` in place of the `one of` list.
  constexpr std::string_view two[] = {"Inbound", "Outbound"};
  auto r = json::read_document<std::size_t>(R"("x")", [&](Reader& rd) { return json::read_unit_enum(rd, two); });
  EXPECT_EQ(r.error().message, "unknown variant `x`, expected `Inbound` or `Outbound`");
}

// Refusals name a found string by its text up to 16 bytes and by its length beyond: long strings
// are where key texts sit, and a refusal must not carry one into an error value.
TEST(JsonRefusals, LongFoundStringsAreNamedByLength) {
  // 5 + 43 makes the 48 bytes named in the messages below.
  const std::string key_text = "BRS0:" + std::string(43, 'k');
  struct Case {
    std::string input;
    std::string message;
  };
  // The first two rows sit on either side of the limit: 16 bytes are quoted, 17 are only counted.
  // The last row shows that the rule also holds for a field's value inside a record.
  const Case cases[] = {
      {R"("0123456789abcdef")", "invalid type: string \"0123456789abcdef\", expected struct TestRec"},
      {R"("0123456789abcdefg")", "invalid type: string (17 bytes), expected struct TestRec"},
      {"\"" + key_text + "\"", "invalid type: string (48 bytes), expected struct TestRec"},
      // The length is that of the decoded string: one escape, one byte.
      {R"("0123456789abcde\n")", "invalid type: string \"0123456789abcde\\n\", expected struct TestRec"},
      {R"({"class":"x","opt":")" + key_text + "\"}", "invalid type: string (48 bytes), expected u32"},
  };
  for (const auto& c : cases) {
    const std::string message = rec_error(c.input);
    EXPECT_EQ(message, c.message) << c.input;
    // Looks for a piece of the key and not the whole, so a message carrying a shortened copy would
    // fail as well.
    EXPECT_EQ(message.find(std::string(20, 'k')), std::string::npos);
  }
  auto variant = json::read_document<std::size_t>("\"" + key_text + "\"",
                                                  [](Reader& r) { return json::read_unit_enum(r, kClassNames); });
  EXPECT_EQ(variant.error().message, "unknown variant (48 bytes), expected one of `Direct`, `Mapped`, `Blocked`");
  auto short_variant = json::read_document<std::size_t>(R"("directdirectdire")",
                                                        [](Reader& r) { return json::read_unit_enum(r, kClassNames); });
  EXPECT_EQ(short_variant.error().message,
            "unknown variant `directdirectdire`, expected one of `Direct`, `Mapped`, `Blocked`");
}

// A variant named by an object's member name is held to the same rule as one named by a string:
// the member name is as free as any string of the document.
TEST(JsonRefusals, LongVariantMemberNamesAreNamedByLength) {
  const std::string key_text = "BRS0:" + std::string(43, 'k');
  // Runs parallel to kClassNames, one shape for each name in the same order.
  constexpr json::VariantShape kShapes[] = {json::VariantShape::Unit, json::VariantShape::Newtype,
                                            json::VariantShape::Unit};
  auto unit_enum = [](const std::string& text) {
    auto r = json::read_document<std::size_t>(text, [](Reader& rd) { return json::read_unit_enum(rd, kClassNames); });
    return r ? std::to_string(*r) : r.error().message;
  };
  auto data_enum = [&](const std::string& text) {
    auto r = json::read_document<std::size_t>(text, [&](Reader& rd) {
      // Only refusals are read here: a matched name's content is never reached.
      return json::read_variant_begin(rd, kClassNames, kShapes).index;
    });
    return r ? std::to_string(*r) : r.error().message;
  };
  const std::string expected = ", expected one of `Direct`, `Mapped`, `Blocked`";
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"{\"" + key_text + "\":null}", "unknown variant (48 bytes)" + expected},
      {R"({"directdirectdire":null})", "unknown variant `directdirectdire`" + expected},
      {R"({"directdirectdirec":null})", "unknown variant (17 bytes)" + expected},
  };
  for (const auto& c : cases) {
    // Both enum readers must give the same text for the same bad name, whether or not the variants
    // can carry data.
    for (const auto& message : {unit_enum(c.input), data_enum(c.input)}) {
      EXPECT_EQ(message, c.message) << c.input;
      EXPECT_EQ(message.find(std::string(20, 'k')), std::string::npos);
    }
  }
}

TEST(JsonValues, BitsetsAndByteArrays) {
  // The 7 acts as a mask: of 255 only the lowest three bits remain, and the unknown bits are
  // dropped without an error. 256 no longer fits a byte and is refused before any masking.
  auto set = json::read_document<std::uint8_t>("255", [](Reader& r) { return r.read_bitset(7); });
  EXPECT_EQ(*set, 7);
  auto big = json::read_document<std::uint8_t>("256", [](Reader& r) { return r.read_bitset(7); });
  EXPECT_EQ(big.error().message, "invalid value: integer `256`, expected u8");
  auto bytes = json::read_document<Bytes>("[0,255,7]", [](Reader& r) { return r.read_byte_array(); });
  EXPECT_EQ(*bytes, (Bytes{0, 255, 7}));
  // A string is accepted in place of an array of numbers, and its bytes become the result.
  auto text = json::read_document<Bytes>(R"("ab")", [](Reader& r) { return r.read_byte_array(); });
  EXPECT_EQ(*text, (Bytes{'a', 'b'}));
  auto obj = json::read_document<Bytes>("{}", [](Reader& r) { return r.read_byte_array(); });
  EXPECT_EQ(obj.error().message, "invalid type: map, expected byte array");
  auto over = json::read_document<Bytes>("[256]", [](Reader& r) { return r.read_byte_array(); });
  EXPECT_EQ(over.error().message, "invalid value: integer `256`, expected u8");
}

TEST(JsonWriter, CompactOutputAndEscaping) {
  json::Writer w;
  w.begin_object();
  w.key("a");
  w.string(std::string("q\"\\\b\t\n\f\r\x1f\x7f/\xc3\xa9", 13));
  w.key("n");
  w.begin_array();
  w.uint(0);
  // Written in quotes, the form that read_u64_text takes; uint writes a bare number.
  w.u64_text(UINT64_MAX);
  w.null();
  w.boolean(false);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.str(),
            "{\"a\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u001f\x7f/\xc3\xa9\",\"n\":[0,\"18446744073709551615\",null,false,{}]}");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, the bytes EF BF BD. The literals are
  // split because the `A` would otherwise be taken as another hex digit of the escape before it.
  EXPECT_EQ(json::quote_json("\xff" "A"), "\"\xEF\xBF\xBD" "A\"");
}

// Byte arrays give the text of their bytes written one number at a time: every byte value, an
// empty array, members after them, and the same after a secret (when the text grows the wiping way).
TEST(JsonWriter, ByteArraysWriteEveryByteValue) {
  Bytes all(256);
  // Fills the array downwards from 255 to 0, so every byte value occurs once.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  for (bool secret : {false, true}) {
    json::Writer w;
    json::Writer expected;
    // Both writers get the same beginning, so the outputs can differ only in how the byte arrays
    // are written.
    for (auto* x : {&w, &expected}) {
      x->begin_array();
      if (secret) x->secret_string("k");
    }
    w.byte_array(all);
    w.byte_array(ByteView{});
    expected.begin_array();
    for (auto b : all) expected.uint(b);
    expected.end_array();
    expected.begin_array();
    expected.end_array();
    for (auto* x : {&w, &expected}) {
      // One more element after the arrays shows that byte_array leaves the writer ready to put the
      // next comma, just as begin_array and end_array do.
      x->uint(7);
      x->end_array();
    }
    EXPECT_EQ(w.str(), expected.str()) << "after a secret: " << secret;
  }
  json::Writer small;
  // The values lie on both sides of each change in digit count: 9 and 10, 99 and 100.
  small.byte_array(Bytes{0, 9, 10, 99, 100, 255});
  EXPECT_EQ(small.str(), "[0,9,10,99,100,255]");
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

TEST(JsonSyntax, InputSizeIsBoundedBeforeParsing) {
  // The text is a valid document apart from its size, so only the limit can refuse it. The leading
  // spaces count: 20 of them and one digit make 21 bytes against the 10 allowed.
  auto res = json::read_document<int>(std::string(20, ' ') + "1", [](json::Reader& r) {
    r.skip_value();
    return 0;
  }, false, json::ReaderLimits{128, 10});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "input too large: 21 bytes, at most 10");
}

}  // namespace
}  // namespace brisel
