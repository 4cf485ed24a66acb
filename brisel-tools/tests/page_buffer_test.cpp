#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "brisel-tools/src/page_buffer.hpp"

namespace brisel {
namespace {

// Which pages of the buffer the system holds in memory.
std::vector<bool> resident_pages(const PageBuffer& buffer) {
  const std::size_t page = PageBuffer::page_size();
  const std::size_t pages = (buffer.size() + page - 1) / page;
  std::vector<unsigned char> flags(pages);
  EXPECT_EQ(::mincore(buffer.span().data(), buffer.size(), flags.data()), 0);
  std::vector<bool> out;
  for (unsigned char f : flags) out.push_back((f & 1) != 0);
  return out;
}

std::size_t count(const std::vector<bool>& v) { return static_cast<std::size_t>(std::count(v.begin(), v.end(), true)); }

// A receive buffer costs the pages its data reached, and a release gives back the pages past what
// is kept: they read as zeros again, and the kept bytes stay as written.
TEST(PageBuffer, OnlyWrittenPagesAreResidentAndAReleaseGivesBackThePagesPastTheKeptBytes) {
  const std::size_t page = PageBuffer::page_size();
  PageBuffer buffer(65536);
  ASSERT_EQ(buffer.size(), 65536u);
  EXPECT_EQ(count(resident_pages(buffer)), 0u);

  auto bytes = buffer.span();
  bytes[0] = 0x5a;
  bytes[page + 1] = 0x5b;
  bytes[9 * page + 7] = 0x5c;
  auto resident = resident_pages(buffer);
  EXPECT_EQ(count(resident), 3u);
  EXPECT_TRUE(resident[0] && resident[1] && resident[9]);

  // Keeping part of the second page keeps that page whole.
  buffer.release_after(page + 2);
  resident = resident_pages(buffer);
  EXPECT_EQ(count(resident), 2u);
  EXPECT_TRUE(resident[0] && resident[1]);
  EXPECT_EQ(bytes[0], 0x5a);
  EXPECT_EQ(bytes[page + 1], 0x5b);
  EXPECT_EQ(bytes[9 * page + 7], 0) << "a released page reads as zeros";

  // Nothing past the end to give back; every byte but the kept ones is zero.
  buffer.release_after(buffer.size());
  std::size_t nonzero = 0;
  for (auto b : bytes) nonzero += b != 0;
  EXPECT_EQ(nonzero, 2u);
  buffer.release_after(0);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[page + 1], 0);
}

}  // namespace
}  // namespace brisel
