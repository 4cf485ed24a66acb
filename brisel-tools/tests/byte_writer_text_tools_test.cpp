/*
 * Checks that BytesWriter writes over existing bytes from its position and grows the buffer past
 * the end, and pins the exact text that format_text_list and ResolverError produce.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brisel-tools/src/bytes_writer.hpp"
#include "brisel-tools/src/text_tools.hpp"

namespace brisel {
namespace {

TEST(ByteWriter, OverwritesThenAppends) {
  BytesWriter w;
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(w.write(abc), 3u);
  EXPECT_EQ(w.buffer(), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(w.position(), 3u);

  // Moving back to 1 keeps 'a' and makes the two bytes replace 'b' and 'c', so the length stays 3.
  w.set_position(1);
  const std::uint8_t xy[] = {'x', 'y'};
  EXPECT_EQ(w.write(xy), 2u);
  EXPECT_EQ(w.buffer(), (Bytes{'a', 'x', 'y'}));
  EXPECT_EQ(w.position(), 3u);

  w.set_position(2);
  const std::uint8_t pqr[] = {'p', 'q', 'r'};
  EXPECT_EQ(w.write(pqr), 3u);  // one byte overwritten, two appended
  EXPECT_EQ(w.buffer(), (Bytes{'a', 'x', 'p', 'q', 'r'}));
  EXPECT_EQ(w.position(), 5u);

  // Starting at position 0 of a filled buffer, one write replaces only the 1; the bytes after it
  // are kept, not truncated.
  BytesWriter at_start(Bytes{1, 2, 3, 4}, 0);
  const std::uint8_t nine[] = {9};
  at_start.write(nine);
  w.flush();
  EXPECT_EQ(std::move(at_start).into_buffer(), (Bytes{9, 2, 3, 4}));
}

std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::to_string(i));
  return out;
}

// Joins the half-open range [from, to) with bare commas; `to` must not exceed t.size(), since
// indexing is unchecked.
std::string joined(const std::vector<std::string>& t, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i != from) out += ',';
    out += t[i];
  }
  return out;
}

TEST(TextTools, FormatTextListRows) {
  EXPECT_EQ(format_text_list({"a", "b", "c"}, 32, 4, true, true), "[a,b,c]");
  EXPECT_EQ(format_text_list({}, 32, 4, true, true), "[]");
  EXPECT_EQ(format_text_list({}, 32, 4, false, true), "");
  const auto t33 = numbered(33);
  // One item over the row length forces wrapping: 0 to 31 fill the first row, 32 gets its own,
  // each indented by 4.
  EXPECT_EQ(format_text_list(t33, 32, 4, true, true), "[\n    " + joined(t33, 0, 32) + ",\n    32\n]");
  EXPECT_EQ(format_text_list(t33, 0, 4, true, true), "[" + joined(t33, 0, 33) + "]");  // row length 0 never wraps
  // Without brackets the first row is still indented, and no newline surrounds the rows.
  EXPECT_EQ(format_text_list({"a", "b", "c"}, 2, 1, false, false), " a,b,\n c");
}

TEST(TextTools, ResolverErrorDisplay) {
  EXPECT_EQ(ResolverError{"no answer"}.to_string(), "Generic resolver error: no answer");
}

}  // namespace
}  // namespace brisel
