// Data protection stand-in: the key file is made only by protect, exclusively and private; blobs
// open only under the key that sealed them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/src/data_protection.hpp"
#include "platform/src/private_files.hpp"

namespace zantle::platform {
namespace {

namespace fs = std::filesystem;

// Shared by the tests that follow. TearDown deletes the folder with whatever keys and blobs the
// test left in it.
class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process ID and test name together keep parallel runs and neighbouring tests apart. The
    // folder is only named here and not created, so the first protect has to make the whole path.
    dir = fs::temp_directory_path() / ("dp-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  static std::string text(const brisel::SecretBytes& b) { return std::string(b.view().begin(), b.view().end()); }
};

TEST_F(DataProtectionTest, ProtectMakesAPrivateKeyOnceUnprotectNever) {
  UserKeyDataProtector p(dir / "local");
  const std::string msg = "hello";
  // One byte longer than the overhead, so the blob is not refused for its length. The expected
  // code is the one for the key, not ERROR_INVALID_DATA_CODE, because no key file exists yet.
  auto early = p.unprotect(brisel::Bytes(DATA_PROTECTION_OVERHEAD + 1, 1));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().code, NTE_BAD_KEY_STATE_CODE);
  EXPECT_FALSE(fs::exists(p.key_file()));

  auto blob = p.protect({reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()});
  ASSERT_TRUE(blob.has_value()) << blob.error().text;
  EXPECT_EQ(blob->size(), msg.size() + DATA_PROTECTION_OVERHEAD);
  EXPECT_EQ((*blob)[0], DATA_PROTECTION_BLOB_VERSION);
  struct stat st{};
  ASSERT_EQ(::stat(p.key_file().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // The limit of 64 is above the 32 key bytes, so a key file that had grown a little would still
  // be read and show up as a difference below.
  auto key_before = read_file(p.key_file(), 64);
  auto second = p.protect({reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()});
  EXPECT_NE(*second, *blob);  // fresh nonce each time
  EXPECT_EQ(*read_file(p.key_file(), 64), *key_before);
  EXPECT_EQ(text(*p.unprotect(*blob)), msg);
  EXPECT_EQ(text(*p.unprotect(*second)), msg);
}

TEST_F(DataProtectionTest, RacingProcessesAgreeOnOneKey) {
  // Built before the fork, so each child starts from the same state with no key file on disk.
  UserKeyDataProtector p(dir / "local");
  constexpr int kChildren = 4;
  const std::string msg = "race";
  std::vector<fs::path> outputs;
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    outputs.push_back(dir / ("blob" + std::to_string(i)));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto blob = p.protect({reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()});
      // _exit skips the test framework's cleanup, which in a child would delete the folder the
      // others still use. The status carries the failure to the parent.
      if (!blob) ::_exit(1);
      // The temporary stream is flushed and closed at the end of this statement, which matters
      // because _exit flushes nothing. The folder exists by now because protect made it.
      std::ofstream(outputs.back(), std::ios::binary).write(reinterpret_cast<const char*>(blob->data()),
                                                            static_cast<std::streamsize>(blob->size()));
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (const auto& out : outputs) {
    auto blob = read_file(out, 4096);
    ASSERT_TRUE(blob.has_value());
    // The parent has sealed nothing itself, so a blob sealed under a key that lost the race could
    // not be opened here.
    auto opened = p.unprotect(*blob);
    ASSERT_TRUE(opened.has_value()) << out;
    EXPECT_EQ(text(*opened), msg);
  }
}

TEST_F(DataProtectionTest, RefusesDamagedBlobsAndKeys) {
  UserKeyDataProtector p(dir / "local");
  auto blob = *p.protect(brisel::Bytes{1, 2, 3});
  // Each lambda damages its own copy, so a row differs from the good blob in one byte. Wrong
  // length or version gives the data code; a flipped bit further in gives the key code.
  struct Case {
    const char* name;
    brisel::Bytes bytes;
    std::uint32_t code;
  } cases[] = {
      {"empty", {}, ERROR_INVALID_DATA_CODE},
      {"short", brisel::Bytes(blob.begin(), blob.begin() + DATA_PROTECTION_OVERHEAD - 1), ERROR_INVALID_DATA_CODE},
      {"version", [&] { auto b = blob; b[0] = 2; return b; }(), ERROR_INVALID_DATA_CODE},
      {"nonce", [&] { auto b = blob; b[3] ^= 1; return b; }(), NTE_BAD_KEY_STATE_CODE},
      {"tag", [&] { auto b = blob; b.back() ^= 1; return b; }(), NTE_BAD_KEY_STATE_CODE},
  };
  for (const auto& c : cases) {
    auto got = p.unprotect(c.bytes);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().code, c.code) << c.name;
  }
  // A key file of the wrong size is refused, not replaced.
  ASSERT_TRUE(write_file_atomic(p.key_file(), brisel::Bytes(31, 1), 0600).has_value());
  EXPECT_FALSE(p.protect(brisel::Bytes{1}).has_value());
  EXPECT_EQ(read_file(p.key_file(), 64)->size(), 31u);
}

}  // namespace
}  // namespace zantle::platform
