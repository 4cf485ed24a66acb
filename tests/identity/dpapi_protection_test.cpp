// The protected form of local secrets over the platform's data protection.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "src/address_book/dpapi_protection.hpp"

namespace zantle {
namespace {

namespace fs = std::filesystem;

class DpapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the key directories apart when tests run side by side, so
    // that one test cannot delete or reuse another's key.
    dir = fs::temp_directory_path() / ("identity-dpapi-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so files from an earlier run that ended early could still be here.
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  static brisel::Bytes bytes(std::string_view s) { return brisel::Bytes(s.begin(), s.end()); }
  fs::path dir;
};

TEST_F(DpapiTest, RoundTripInTheStoredForm) {
  platform::UserKeyDataProtector user(dir / "user");
  const auto secret = bytes("a local secret");
  auto stored = protect_local_secret(secret, &user);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  // The stored form starts with a 16-character marker that names the format, and the protected
  // blob follows it.
  EXPECT_EQ(std::string(stored->begin(), stored->begin() + 16), "ZANTLE-DPAPI-01:");
  auto back = unprotect_local_secret(*stored, &user);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(brisel::Bytes(back->view().begin(), back->view().end()), secret);
}

TEST_F(DpapiTest, FormatsAndForeignBlobs) {
  platform::UserKeyDataProtector user(dir / "user");
  // A separate directory gives a separate key, which plays the part of a second user.
  platform::UserKeyDataProtector other(dir / "other");
  const std::string unsupported = "The protected local secret has an unsupported format.";
  const std::string unavailable = "This protected address book format is not available on Windows.";
  // The colon belongs to the marker. Without it the format is unknown; with it the format is
  // recognised but cannot be opened here, which is a different error.
  EXPECT_EQ(unprotect_local_secret(bytes("ZANTLE-XCHACHA-01"), &user).error(), unsupported);
  EXPECT_EQ(unprotect_local_secret(bytes("ZANTLE-XCHACHA-01:anything"), &user).error(), unavailable);
  // The marker is cut to 14 of its 16 characters, and a partial match must not count.
  EXPECT_EQ(unprotect_local_secret(bytes("ZANTLE-DPAPI-0"), &user).error(), unsupported);
  EXPECT_EQ(unprotect_with_dpapi("ZANTLE-XCHACHA-01:", bytes("x"), &user).error(), unavailable);

  auto mine = protect_local_secret(bytes("secret"), &user);
  ASSERT_TRUE(mine.has_value());
  ASSERT_TRUE(protect_local_secret(bytes("x"), &other).has_value());  // the other user has a key too
  EXPECT_EQ(unprotect_local_secret(*mine, &other).error(),
            "Windows could not unlock local contact data: Key not valid for use in specified state.");
  // A damaged blob, and a truncated one.
  auto damaged = *mine;
  // Changes one bit at the end of the blob and leaves the marker whole, so the failure comes from
  // the unlocking step and not from the format check.
  damaged.back() ^= 1;
  EXPECT_TRUE(unprotect_local_secret(damaged, &user).error().starts_with("Windows could not unlock local contact data: "));
  // 20 bytes are the 16-byte marker and only 4 bytes of the blob, too few to be valid data.
  auto truncated = brisel::Bytes(mine->begin(), mine->begin() + 20);
  EXPECT_EQ(unprotect_local_secret(truncated, &user).error(),
            "Windows could not unlock local contact data: The data is invalid.");
  // Protecting nothing works; opening it gives the empty-result text.
  auto empty = protect_local_secret({}, &user);
  ASSERT_TRUE(empty.has_value());
  // An empty secret can be stored, but opening it is reported as an error, so a caller that gets a
  // result back does not receive an empty one.
  EXPECT_EQ(unprotect_local_secret(*empty, &user).error(), "Windows returned an empty address book.");
}

}  // namespace
}  // namespace zantle
