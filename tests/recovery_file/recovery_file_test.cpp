// The recovery file on disk: a new file never replaces another, the size limit is checked on the
// opened file itself, and a FIFO put where the file should be is refused at once.
#include "src/recovery_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zantle {
namespace {

class RecoveryFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zantle-rf-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  brisel::Result<RecoveryPayload, std::string> read(const std::filesystem::path& p) {
    return read_recovery_file(p.string(), "ZZZ0 passphrase of sixteen", RecoveryVerifiers{});
  }
  std::filesystem::path dir;
};

TEST_F(RecoveryFileOnDisk, AnExistingFileIsNeverReplaced) {
  const auto path = dir / "existing.zantle-recovery";
  std::ofstream(path) << "ZZZ0 earlier content";
  const brisel::Bytes bytes{1, 2, 3};
  auto written = write_new_recovery_file(path.string(), bytes);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("Could not create the recovery file without overwriting another file: "));
  EXPECT_EQ(read_all(path), "ZZZ0 earlier content");
  const auto fresh = dir / "fresh.zantle-recovery";
  ASSERT_TRUE(write_new_recovery_file(fresh.string(), bytes));
  EXPECT_EQ(read_all(fresh), std::string("\x01\x02\x03", 3));
}

TEST_F(RecoveryFileOnDisk, SizeLimitAndFileKind) {
  const std::string too_large = "The recovery file is empty or larger than 32 MiB.";
  struct Case {
    const char* name;
    std::uintmax_t size;
    bool size_refused;
  } cases[] = {{"empty", 0, true}, {"32 MiB", kMaxRecoveryFileBytes, false}, {"one byte more", kMaxRecoveryFileBytes + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    std::ofstream(path).close();
    std::filesystem::resize_file(path, c.size);  // sparse: no 32 MiB written
    auto got = read(path);
    ASSERT_FALSE(got);
    if (c.size_refused) {
      EXPECT_EQ(got.error(), too_large);
    } else {
      EXPECT_NE(got.error(), too_large);  // read whole, then refused as a document
    }
  }
  // A FIFO without a writer: refused at once, nothing waits for a writer.
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read(fifo).error(), "The recovery file is not a regular file.");
  EXPECT_EQ(read(dir).error(), "The recovery file is not a regular file.");
}

}  // namespace
}  // namespace zantle
