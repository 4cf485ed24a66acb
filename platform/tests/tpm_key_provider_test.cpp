// The software TPM key provider: NCrypt's failure codes, keys kept across restarts, and OAEP
// (SHA-256) wraps made by openssl's pkeyutl unwrapped here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/src/private_files.hpp"
#include "platform/src/tpm_key_provider.hpp"
#include "platform/tests/env_guard.hpp"
#include "platform/tests/swtpm_fixture.hpp"

namespace zantle::platform {
namespace {

namespace fs = std::filesystem;

class TpmSoftwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs apart, for example
    // tpm-4711-CodesAndRestart. The folder is only named and cleared here, not made, so a test
    // that writes files of its own into it needs something else to have created it first.
    dir = fs::temp_directory_path() / ("tpm-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// Each step leans on the one before: the name is refused while absent, taken once created, opened
// by a second provider, and absent again after deletion. The wrap made through the first provider
// is the one unwrapped through the second, which shows that the private key was kept on disk and
// not merely its name.
TEST_F(TpmSoftwareTest, CodesAndRestart) {
  auto provider = make_software_tpm_provider(dir);
  EXPECT_FALSE(provider->hardware_backed());
  auto missing = provider->open_key("ZZZ0-key", 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, NTE_BAD_KEYSET);
  EXPECT_EQ(provider->delete_key("ZZZ0-key").error().code, NTE_BAD_KEYSET);
  auto key = provider->create_key("ZZZ0-key");
  ASSERT_TRUE(key.has_value()) << key.error().text;
  EXPECT_EQ(provider->create_key("ZZZ0-key").error().code, NTE_EXISTS);
  const brisel::Bytes dek(32, 0x42);
  auto wrapped = (*key)->wrap(dek);
  ASSERT_TRUE(wrapped.has_value());
  // An RSA ciphertext is as long as the modulus, so 256 bytes means a 2048-bit key (256 * 8),
  // whatever the length of the wrapped data.
  EXPECT_EQ(wrapped->size(), 256u);
  EXPECT_EQ((*key)->unwrap(*wrapped, 0).error().code, NTE_INVALID_PARAMETER);  // OAEP must be asked for
  // A new provider over the same folder (a restart) opens the same key.
  auto again = make_software_tpm_provider(dir)->open_key("ZZZ0-key", NCRYPT_SILENT_FLAG);
  ASSERT_TRUE(again.has_value());
  auto unwrapped = (*again)->unwrap(*wrapped, NCRYPT_PAD_OAEP_FLAG | NCRYPT_SILENT_FLAG);
  ASSERT_TRUE(unwrapped.has_value());
  EXPECT_EQ(brisel::Bytes(unwrapped->view().begin(), unwrapped->view().end()), dek);
  auto tampered = *wrapped;
  // Flipping the lowest bit of one byte keeps the length at 256, so a length check cannot be what
  // refuses the block.
  tampered[10] ^= 1;
  EXPECT_EQ((*again)->unwrap(tampered, NCRYPT_PAD_OAEP_FLAG).error().code, NTE_BAD_DATA);
  // The key file holds no clear key material.
  for (const auto& f : fs::directory_iterator(dir / TPM_KEY_FOLDER_NAME)) {
    auto bytes = read_file(f.path(), 8192);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->at(0), 1);  // a data-protection blob
    // The comparison is for equality under the permission mask, so the mode must be exactly 0600;
    // a group or other bit, or a missing owner bit, fails.
    EXPECT_EQ(fs::status(f.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  ASSERT_TRUE(provider->delete_key("ZZZ0-key").has_value());
  EXPECT_EQ(provider->open_key("ZZZ0-key", 0).error().code, NTE_BAD_KEYSET);
}

TEST_F(TpmSoftwareTest, UnwrapsOpensslOaepSha256Wraps) {
  auto key = make_software_tpm_provider(dir)->create_key("ZZZ0-openssl");
  ASSERT_TRUE(key.has_value());
  auto der = (*key)->public_key_der();
  ASSERT_TRUE(der.has_value());
  const fs::path pub = dir / "pub.der", dek = dir / "dek", out = dir / "wrapped";
  std::ofstream(pub, std::ios::binary).write(reinterpret_cast<const char*>(der->data()), static_cast<std::streamsize>(der->size()));
  const brisel::Bytes secret(32, 0x17);
  std::ofstream(dek, std::ios::binary).write(reinterpret_cast<const char*>(secret.data()), 32);
  // OAEP unwraps only when both sides agree on the label hash and the mask generation hash, so
  // both are spelled out as SHA-256 instead of being left to openssl's default.
  const std::string cmd = "openssl pkeyutl -encrypt -pubin -keyform DER -inkey " + pub.string() +
                          " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 -in " +
                          dek.string() + " -out " + out.string() + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl is not available";
  auto wrapped = read_file(out, 4096);
  ASSERT_TRUE(wrapped.has_value());
  auto unwrapped = (*key)->unwrap(*wrapped, NCRYPT_PAD_OAEP_FLAG);
  ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().text;
  EXPECT_EQ(brisel::Bytes(unwrapped->view().begin(), unwrapped->view().end()), secret);
}

// Both choices must fail with the same code, and only then is the setting cleared to get the
// software provider. Software keys are thus reached by making no choice, not by a choice that
// failed.
TEST_F(TpmSoftwareTest, ChosenProviderNeverFallsBack) {
  testing::EnvGuard env;
  env.set("ZANTLE_HOME", dir.string());
  // The TSS2 provider whose TPM refuses connections, and a provider name that does not exist.
  testing::RefusedPort refused;
  ASSERT_NE(refused.port(), 0);
  env.set("TSS2_FAPICONF", testing::write_fapi_config(dir / "fapi", refused.tcti(), dir / "fapi" / "system",
                                                      dir / "fapi" / "user")
                               .string());
  for (const char* chosen : {"tss2", "ZZZ0"}) {
    env.set("ZANTLE_TPM_PROVIDER", chosen);
    auto opened = open_platform_tpm_provider();
    ASSERT_FALSE(opened.has_value()) << chosen;
    EXPECT_EQ(opened.error().code, NTE_PROV_DLL_NOT_FOUND) << chosen;
  }
  EXPECT_FALSE(fs::exists(dir / TPM_KEY_FOLDER_NAME));  // no software key was made instead
  env.set("ZANTLE_TPM_PROVIDER", std::nullopt);
  auto software = open_platform_tpm_provider();
  ASSERT_TRUE(software.has_value());
  EXPECT_FALSE((*software)->hardware_backed());
}

}  // namespace
}  // namespace zantle::platform
