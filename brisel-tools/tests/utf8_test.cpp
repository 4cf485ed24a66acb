/*
 * Checks the UTF-8 helpers on hand-written byte strings. A table drives the search for the first
 * fault and the plain validity check together, so the two must agree on each row. A second test
 * asks for the sequence length at chosen offsets of one mixed string.
 */
#include "brisel-tools/src/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brisel {
namespace {

// No fault means the text is valid. Otherwise `index` is the byte offset where the bad sequence
// starts and `length` the bytes it covers, with 0 kept for text that ends mid-sequence.
struct FaultCase {
  std::string text;
  std::optional<Utf8Fault> fault;
};

TEST(Utf8, FirstFaultAndValidity) {
  const FaultCase cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xC3\xA9t\xC3\xA9", std::nullopt},                // é
      {"\xE2\x82\xAC", std::nullopt},                     // €
      {"\xF0\x9F\x98\x80", std::nullopt},                 // U+1F600
      {"\xF4\x8F\xBF\xBF", std::nullopt},                 // U+10FFFF
      {"a\xFF", Utf8Fault{1, 1}},                         // never a lead byte
      {"\xC0\x80", Utf8Fault{0, 1}},                      // overlong NUL
      {"\xE0\x80\x80", Utf8Fault{0, 1}},                  // overlong three-byte
      {"\xED\xA0\x80", Utf8Fault{0, 1}},                  // surrogate
      {"\xF4\x90\x80\x80", Utf8Fault{0, 1}},              // above U+10FFFF
      {"\xE2\x82x", Utf8Fault{0, 2}},                     // third byte not a continuation
      {"\xF0\x9F\x98x", Utf8Fault{0, 3}},                 // fourth byte not a continuation
      {"ab\xE2\x82", Utf8Fault{2, 0}},                    // cut short at the end
      {"\xF0", Utf8Fault{0, 0}},
      {"\x80", Utf8Fault{0, 1}},                          // lone continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const auto got = utf8_first_fault(c.text);
    // Must stop on a mismatch, because the block below dereferences the expected fault whenever
    // one was found.
    ASSERT_EQ(got.has_value(), c.fault.has_value());
    if (got) {
      EXPECT_EQ(got->index, c.fault->index);
      EXPECT_EQ(got->length, c.fault->length);
    }
    EXPECT_EQ(is_valid_utf8(c.text), !c.fault.has_value());
  }
}

TEST(Utf8, SequenceLengthAtEachPosition) {
  // Sequences start at offsets 0, 1, 3 and 6, ten bytes in all; cutting to nine leaves the last
  // one a byte short.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8_sequence_length(text, 0), 1u);
  EXPECT_EQ(utf8_sequence_length(text, 1), 2u);
  EXPECT_EQ(utf8_sequence_length(text, 2), 0u);  // continuation byte
  EXPECT_EQ(utf8_sequence_length(text, 3), 3u);
  EXPECT_EQ(utf8_sequence_length(text, 6), 4u);
  EXPECT_EQ(utf8_sequence_length(std::string_view(text).substr(0, 9), 6), 0u);  // cut short
}

}  // namespace
}  // namespace brisel
