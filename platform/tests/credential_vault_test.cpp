/*
 * Exercises the credential vault on real files in a temporary folder per test: round trips,
 * permissions, path-like names, size limits, damaged entries and key handling. The fixture opens
 * the vault by path, and since its openings within a test work on the same folder, a second one
 * stands for another process of the user. Tests that damage or count files go around the vault and
 * touch its folder directly, so they depend on its layout of one file per entry plus a separate
 * key file.
 */
#include "platform/src/credential_vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/src/known_folders.hpp"
#include "platform/src/private_files.hpp"
#include "platform/tests/env_guard.hpp"

namespace zantle::platform {
namespace {

namespace fs = std::filesystem;

brisel::SecretBytes secret(std::string_view s) {
  return brisel::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

Credential make(std::string target, std::string_view blob, std::string user = "user") {
  Credential c;
  c.target_name = std::move(target);
  c.user_name = std::move(user);
  c.blob = secret(blob);
  c.persist = CredentialPersist::Enterprise;
  return c;
}

// The mask drops the file type bits, leaving the permissions. A failed stat is recorded as a test
// failure and gives 0, as st is zeroed.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class CredentialVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vault_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Not created here: opening the vault has to make it.
    local_ = root_ / "local";
  }
  void TearDown() override { fs::remove_all(root_); }
  CredentialVault vault() {
    auto v = CredentialVault::open_in(local_);
    EXPECT_TRUE(v) << v.error().message();
    return std::move(*v);
  }
  std::size_t files_in(const fs::path& dir) {
    std::size_t n = 0;
    // Counts direct entries, folders included, and does not descend.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
  }
  fs::path root_, local_;
};

TEST_F(CredentialVaultTest, WriteReadReplaceRemove) {
  const CredentialVault v = vault();
  auto missing = v.read("app\tkey\tservice");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().hresult(), 0x80070490u);

  Credential c = make("app\tkey\tservice", "first");
  c.comment = "note";
  ASSERT_TRUE(v.write(c));
  auto got = v.read("app\tkey\tservice");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->target_name, "app\tkey\tservice");
  EXPECT_EQ(got->user_name, "user");
  EXPECT_EQ(got->comment, "note");
  EXPECT_EQ(got->persist, CredentialPersist::Enterprise);
  EXPECT_TRUE(got->blob == secret("first"));

  // The same target name again, so this must replace the entry instead of adding one.
  ASSERT_TRUE(v.write(make("app\tkey\tservice", "second")));
  EXPECT_TRUE(v.read("app\tkey\tservice")->blob == secret("second"));
  EXPECT_EQ(files_in(v.folder()), 1u);  // replaced, no temporary left

  // Empty blobs are kept as empty, not as missing.
  ASSERT_TRUE(v.write(make("empty", "")));
  EXPECT_EQ(v.read("empty")->blob.size(), 0u);

  ASSERT_TRUE(v.remove("app\tkey\tservice"));
  EXPECT_TRUE(v.read("app\tkey\tservice").error().not_found());
  // Removing twice is an error, not a silent success.
  auto again = v.remove("app\tkey\tservice");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().not_found());
}

TEST_F(CredentialVaultTest, FolderAndKeyArePrivateAndShared) {
  {
    // The inner scope destroys this vault, so the checks below see just what it left on disk.
    const CredentialVault v = vault();
    ASSERT_TRUE(v.write(make("t", "shared")));
  }
  EXPECT_EQ(mode_of(local_ / kVaultFolderName), 0700u);
  EXPECT_EQ(mode_of(local_ / kVaultKeyFileName), 0600u);
  EXPECT_EQ(fs::file_size(local_ / kVaultKeyFileName), 32u);
  for (const auto& e : fs::directory_iterator(local_ / kVaultFolderName)) EXPECT_EQ(mode_of(e.path()), 0600u);
  // A second opening (another process of the same user) reads what the first wrote.
  EXPECT_TRUE(vault().read("t")->blob == secret("shared"));
  // The blob is not stored in the clear.
  for (const auto& e : fs::directory_iterator(local_ / kVaultFolderName)) {
    auto bytes = read_file(e.path(), 1 << 20);
    ASSERT_TRUE(bytes);
    const std::string content(bytes->begin(), bytes->end());
    EXPECT_EQ(content.find("shared"), std::string::npos);
  }
}

// Target names are data: none of them can name a file outside the vault folder.
TEST_F(CredentialVaultTest, TargetNamesStayInsideTheFolder) {
  const CredentialVault v = vault();
  const std::string targets[] = {"../escape", "../../local/credentials.key", "/etc/passwd", "a/b", ".", "..",
                                 std::string(kMaxTargetNameLength, 'x'), "\xff\xfe odd bytes"};
  for (std::size_t i = 0; i < std::size(targets); ++i) {
    SCOPED_TRACE(i);
    const std::string value = "v" + std::to_string(i);
    ASSERT_TRUE(v.write(make(targets[i], value)));
    auto got = v.read(targets[i]);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->blob == secret(value));
  }
  // Each value was read back straight after its write, so two targets sharing a file would go
  // unnoticed until here: eight targets must give eight files.
  EXPECT_EQ(files_in(v.folder()), std::size(targets));
  EXPECT_EQ(files_in(local_), 2u);  // the folder and the key only
  EXPECT_EQ(fs::file_size(local_ / kVaultKeyFileName), 32u);
}

TEST_F(CredentialVaultTest, InvalidParametersRefused) {
  const CredentialVault v = vault();
  std::vector<Credential> bad;
  bad.push_back(make("", "x"));
  bad.push_back(make(std::string(kMaxTargetNameLength + 1, 'x'), "x"));
  // The explicit length of 10 keeps the characters behind the NUL; without it the string would end
  // as the valid name "nul".
  bad.push_back(make(std::string("nul\0inside", 10), "x"));
  bad.push_back(make("t", std::string(kMaxCredentialBlobSize + 1, 'b')));
  bad.push_back(make("t", "x", std::string(kMaxUserNameLength + 1, 'u')));
  for (const auto& c : bad) {
    auto r = v.write(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, VaultErrorCode::InvalidParameter);
  }
  // A refused write must leave no file behind. The next line then shows that a blob of exactly the
  // maximum size passes.
  EXPECT_EQ(files_in(v.folder()), 0u);
  EXPECT_TRUE(v.write(make("t", std::string(kMaxCredentialBlobSize, 'b'))));
  // An empty name is refused on reading too, rather than reported as not found.
  EXPECT_EQ(v.read("").error().code, VaultErrorCode::InvalidParameter);
}

// A damaged, foreign or swapped file is reported as invalid data, never as missing, and is left
// in place.
TEST_F(CredentialVaultTest, DamagedEntriesReportedAndKept) {
  const CredentialVault v = vault();
  ASSERT_TRUE(v.write(make("a", "alpha")));
  // With one entry stored, the first directory entry must be a's file. The test does not predict
  // file names, so b's file is found below as the one that differs.
  const fs::path file_a = fs::directory_iterator(v.folder())->path();
  ASSERT_TRUE(v.write(make("b", "beta")));
  fs::path file_b;
  for (const auto& e : fs::directory_iterator(v.folder()))
    if (e.path() != file_a) file_b = e.path();
  const auto original_a = *read_file(file_a, 1 << 20);
  const auto original_b = *read_file(file_b, 1 << 20);

  brisel::Bytes flipped = original_a;
  flipped[flipped.size() / 2] ^= 1;
  brisel::Bytes bad_magic = original_a;
  bad_magic[0] = 'X';
  const std::pair<const char*, brisel::Bytes> cases[] = {
      {"bit flip", flipped},
      {"bad magic", bad_magic},
      {"truncated", brisel::Bytes(original_a.begin(), original_a.begin() + 20)},
      {"empty", {}},
      {"other entry's file", original_b},  // sealed correctly, but for another target name
  };
  for (const auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    // Each case overwrites the whole of a's file, so no damage carries over to the next.
    ASSERT_TRUE(write_file_atomic(file_a, content, 0600));
    auto r = v.read("a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, VaultErrorCode::InvalidData);
    EXPECT_EQ(*read_file(file_a, 1 << 20), content);  // left in place
  }
  EXPECT_TRUE(v.read("b")->blob == secret("beta"));
}

TEST_F(CredentialVaultTest, AnotherUsersKeyCannotRead) {
  // This vault is a temporary, so the read below opens again and cannot use a key held in memory.
  ASSERT_TRUE(vault().write(make("t", "mine")));
  fs::remove(local_ / kVaultKeyFileName);  // a fresh key, as another user would have
  auto r = vault().read("t");
  ASSERT_FALSE(r);
  // The entry's file is still there, so the answer is invalid data and not a missing entry.
  EXPECT_EQ(r.error().code, VaultErrorCode::InvalidData);
}

TEST_F(CredentialVaultTest, DamagedKeyFileIsNotReplaced) {
  // No vault was opened yet, so the folder has to be made first.
  ASSERT_TRUE(create_private_folder(local_));
  // 31 bytes of value 7, one short of the key's 32.
  const brisel::Bytes short_key(31, 7);
  ASSERT_TRUE(write_file_atomic(local_ / kVaultKeyFileName, short_key, 0600));
  auto v = CredentialVault::open_in(local_);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, VaultErrorCode::InvalidData);
  // A fresh key in its place would leave existing entries unreadable, as AnotherUsersKeyCannotRead
  // shows, so the bytes must stay as they were.
  EXPECT_EQ(*read_file(local_ / kVaultKeyFileName, 100), short_key);
}

TEST_F(CredentialVaultTest, OpenUsesLocalFolderOrReportsNoSession) {
  testing::EnvGuard env;
  env.set("ZANTLE_HOME", local_.string());
  auto v = CredentialVault::open();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->folder(), local_ / kVaultFolderName);

  // With these three variables unset no local folder can be found, which the vault reports as a
  // missing logon session.
  env.set("ZANTLE_HOME", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  auto none = CredentialVault::open();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, VaultErrorCode::NoSuchLogonSession);
  EXPECT_EQ(none.error().hresult(), 0x80070520u);
}

}  // namespace
}  // namespace zantle::platform
