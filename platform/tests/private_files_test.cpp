/*
 * Exercises the file helpers on real files in a folder that is emptied before each test. Contents
 * are read back through read_file, so the write and create tests depend on it too, while modes are
 * checked with stat.
 */
#include "platform/src/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zantle::platform {
namespace {

namespace fs = std::filesystem;

class PrivateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pf_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PrivateFilesTest, AtomicWriteReplacesWithExactMode) {
  const auto f = dir_ / "f";
  const brisel::Bytes one = {1, 2, 3}, two = {4, 5};
  ASSERT_TRUE(write_file_atomic(f, one, 0600));
  EXPECT_EQ(*read_file(f, 10), one);
  ::chmod(f.c_str(), 0644);
  // The mode was widened to 0644 just before, so 0600 afterwards shows that the old file's mode is
  // not carried over.
  ASSERT_TRUE(write_file_atomic(f, two, 0600));
  EXPECT_EQ(*read_file(f, 10), two);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t n = 0;
  // A single entry means the write left no temporary file beside the target.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
  EXPECT_EQ(n, 1u);
}

TEST_F(PrivateFilesTest, ReadBoundsAndErrors) {
  const auto f = dir_ / "f";
  ASSERT_TRUE(write_file_atomic(f, brisel::Bytes(11, 0), 0600));
  EXPECT_EQ(read_file(f, 10).error().error_number, EFBIG);  // refused before allocating
  // The limit is inclusive: 11 bytes pass with 11 and fail with 10.
  EXPECT_EQ(read_file(f, 11)->size(), 11u);
  EXPECT_EQ(read_file(dir_ / "missing", 10).error().error_number, ENOENT);
  EXPECT_FALSE(read_file(dir_, 10));  // a folder is not a file
  // A symbolic link is not followed.
  fs::create_symlink(f, dir_ / "link");
  EXPECT_FALSE(read_file(dir_ / "link", 100));
}

TEST_F(PrivateFilesTest, ExclusiveCreateNeverReplaces) {
  const auto f = dir_ / "key";
  const brisel::Bytes first = {1}, second = {2};
  EXPECT_EQ(create_file_exclusive(f, first, 0600), true);
  // An existing file is reported as the value false, not as an error.
  EXPECT_EQ(create_file_exclusive(f, second, 0600), false);
  EXPECT_EQ(*read_file(f, 10), first);
  EXPECT_EQ(remove_file(f).has_value(), true);
  EXPECT_EQ(remove_file(f).error().error_number, ENOENT);
}

}  // namespace
}  // namespace zantle::platform
