// The clipboard's checks: size before anything else, then encoding.
#include <string>

#include <gtest/gtest.h>

#include "platform/src/clipboard.hpp"

namespace zantle::platform {
namespace {

TEST(ClipboardTest, RefusesOversizedAndBrokenTexts) {
  MemoryClipboard clipboard;
  EXPECT_EQ(clipboard.read_text().error(), kClipboardNoText);
  // place_raw() puts in text that write_text() would refuse, here 3 MiB, so the check on reading
  // is exercised by itself.
  clipboard.place_raw(std::string(3 * 1024 * 1024, 'a'));
  EXPECT_EQ(clipboard.read_text().error(), kClipboardTooLarge);
  // The limit is inclusive: exactly this size reads back, and one byte more is refused on writing
  // below.
  clipboard.place_raw(std::string(kClipboardTextLimit, 'a'));
  ASSERT_TRUE(clipboard.read_text().has_value());
  EXPECT_EQ(clipboard.read_text()->size(), kClipboardTextLimit);
  // The byte 0xff cannot occur in UTF-8.
  clipboard.place_raw(std::string("\xff\xfe", 2));
  EXPECT_EQ(clipboard.read_text().error(), kClipboardNotUtf8);
  EXPECT_EQ(clipboard.write_text(std::string(kClipboardTextLimit + 1, 'b')).error(), kClipboardTooLarge);
  EXPECT_EQ(clipboard.read_text().error(), kClipboardNotUtf8);  // the refused write left it alone
  ASSERT_TRUE(clipboard.write_text("ZZZ0 payload \xe2\x9c\x93").has_value());
  // The last three bytes are one character, which must come back unchanged.
  EXPECT_EQ(*clipboard.read_text(), "ZZZ0 payload \xe2\x9c\x93");
}

}  // namespace
}  // namespace zantle::platform
