// The TSS2 key provider against a real software TPM (swtpm) on loopback ports: NCrypt's failure
// codes, wraps and unwraps through the TPM, an openssl OAEP-SHA-256 wrap unwrapped by the TPM,
// keys kept across a TPM restart, a key blob that another TPM cannot use, and the provider that
// is unavailable rather than replaced when its key store is not provisioned or its TPM is gone;
// public areas of a key store checked without a TPM. The swtpm tests skip, saying why, where swtpm
// is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/src/private_files.hpp"
#include "platform/src/tpm_key_provider.hpp"
#include "platform/src/tss2_key_provider.hpp"
#include "platform/tests/env_guard.hpp"
#include "platform/tests/swtpm_fixture.hpp"

namespace zantle::platform {
namespace {

namespace fs = std::filesystem;

brisel::Bytes bytes_of(const brisel::SecretBytes& s) { return brisel::Bytes(s.view().begin(), s.view().end()); }

class SwtpmProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto program = testing::find_swtpm();
    if (!program) GTEST_SKIP() << testing::kSwtpmMissing;
    program_ = *program;
    dir = fs::temp_directory_path() / ("swtpm-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    tpm = std::make_unique<testing::Swtpm>(program_, dir / "a" / "state");
    ASSERT_TRUE(tpm->start());
    use_config(testing::write_fapi_config(dir / "a", tpm->tcti(), dir / "a" / "system", dir / "a" / "user"));
    ASSERT_TRUE(testing::provision_fapi());
  }
  void TearDown() override {
    tpm.reset();
    other.reset();
    fs::remove_all(dir);
  }
  void use_config(const fs::path& config) {
    env.set("TSS2_FAPICONF", config.string());
    env.set("ZANTLE_TPM_PROVIDER", "tss2");
  }
  std::unique_ptr<TpmKeyProvider> provider() {
    auto opened = make_tss2_tpm_provider();
    EXPECT_TRUE(opened.has_value()) << opened.error().text;
    return opened ? std::move(*opened) : nullptr;
  }

  std::string program_;
  fs::path dir;
  testing::EnvGuard env;
  std::unique_ptr<testing::Swtpm> tpm;
  std::unique_ptr<testing::Swtpm> other;
};

TEST_F(SwtpmProviderTest, CreateWrapUnwrapDelete) {
  auto chosen = open_platform_tpm_provider();  // the setting picks this provider
  ASSERT_TRUE(chosen.has_value()) << chosen.error().text;
  auto& p = **chosen;
  EXPECT_TRUE(p.hardware_backed());
  EXPECT_EQ(p.open_key("ZZZ0-key", 0).error().code, NTE_BAD_KEYSET);
  EXPECT_EQ(p.delete_key("ZZZ0-key").error().code, NTE_BAD_KEYSET);
  auto key = p.create_key("ZZZ0-key");
  ASSERT_TRUE(key.has_value()) << key.error().text;
  auto taken = p.create_key("ZZZ0-key");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().code, NTE_EXISTS);
  EXPECT_NE(taken.error().text.find("(0x8009000f)"), std::string::npos) << taken.error().text;

  const brisel::Bytes dek(32, 0x42);
  auto wrapped = (*key)->wrap(dek);
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().text;
  EXPECT_EQ(wrapped->size(), 256u);
  EXPECT_EQ((*key)->unwrap(*wrapped, 0).error().code, NTE_INVALID_PARAMETER);  // OAEP must be asked for
  auto unwrapped = (*key)->unwrap(*wrapped, NCRYPT_PAD_OAEP_FLAG);
  ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().text;
  EXPECT_EQ(bytes_of(*unwrapped), dek);
  // The legacy key's silent flag changes nothing here; a key opened again unwraps the same.
  auto reopened = p.open_key("ZZZ0-key", NCRYPT_SILENT_FLAG);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text;
  EXPECT_EQ((*reopened)->public_key_der().value(), (*key)->public_key_der().value());
  auto silent = (*reopened)->unwrap(*wrapped, NCRYPT_PAD_OAEP_FLAG | NCRYPT_SILENT_FLAG);
  ASSERT_TRUE(silent.has_value()) << silent.error().text;
  EXPECT_EQ(bytes_of(*silent), dek);

  // The TPM refuses what is not its OAEP block; oversized input never reaches it.
  auto tampered = *wrapped;
  tampered[10] ^= 1;
  EXPECT_EQ((*key)->unwrap(tampered, NCRYPT_PAD_OAEP_FLAG).error().code, NTE_BAD_DATA);
  EXPECT_EQ((*key)->unwrap(brisel::Bytes(10, 1), NCRYPT_PAD_OAEP_FLAG).error().code, NTE_BAD_DATA);
  EXPECT_EQ((*key)->unwrap(brisel::Bytes(513, 1), NCRYPT_PAD_OAEP_FLAG).error().code, NTE_BAD_DATA);
  EXPECT_EQ((*key)->unwrap({}, NCRYPT_PAD_OAEP_FLAG).error().code, NTE_BAD_DATA);

  // A name must stay one element of the key folder's path.
  for (const std::string& bad :
       std::vector<std::string>{"", "../ZZZ0", "ZZZ0/key", "ZZZ0.key", "ZZZ0 key", std::string(129, 'A')}) {
    EXPECT_EQ(p.open_key(bad, 0).error().code, NTE_INVALID_PARAMETER) << bad;
    EXPECT_EQ(p.create_key(bad).error().code, NTE_INVALID_PARAMETER) << bad;
    EXPECT_EQ(p.delete_key(bad).error().code, NTE_INVALID_PARAMETER) << bad;
  }
  ASSERT_TRUE(p.create_key(std::string(128, 'Z')).has_value());

  ASSERT_TRUE(p.delete_key("ZZZ0-key").has_value());
  EXPECT_EQ(p.open_key("ZZZ0-key", 0).error().code, NTE_BAD_KEYSET);
  // A key deleted meanwhile cannot unwrap through a handle opened before.
  EXPECT_EQ((*key)->unwrap(*wrapped, NCRYPT_PAD_OAEP_FLAG).error().code, NTE_BAD_KEYSET);
}

TEST_F(SwtpmProviderTest, OpensslWrapUnwrapsAndKeysOutliveRestart) {
  brisel::Bytes der, wrapped_here;
  const brisel::Bytes secret(32, 0x17);
  {
    auto p = provider();
    ASSERT_TRUE(p);
    auto key = p->create_key("ZZZ0-openssl");
    ASSERT_TRUE(key.has_value()) << key.error().text;
    der = (*key)->public_key_der().value();
    wrapped_here = (*key)->wrap(secret).value();
  }
  const fs::path pub = dir / "pub.der", dek = dir / "dek", out = dir / "wrapped";
  std::ofstream(pub, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  std::ofstream(dek, std::ios::binary).write(reinterpret_cast<const char*>(secret.data()), 32);
  const std::string cmd = "openssl pkeyutl -encrypt -pubin -keyform DER -inkey " + pub.string() +
                          " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 -in " +
                          dek.string() + " -out " + out.string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl pkeyutl failed";
  auto wrapped_openssl = read_file(out, 4096);
  ASSERT_TRUE(wrapped_openssl.has_value());

  // The TPM saves its state and starts again; the key store's blob loads under the same storage key.
  ASSERT_TRUE(tpm->restart());
  auto p = provider();
  ASSERT_TRUE(p);
  auto key = p->open_key("ZZZ0-openssl", 0);
  ASSERT_TRUE(key.has_value()) << key.error().text;
  for (const auto* wrapped : {&*wrapped_openssl, &wrapped_here}) {
    auto unwrapped = (*key)->unwrap(*wrapped, NCRYPT_PAD_OAEP_FLAG);
    ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().text;
    EXPECT_EQ(bytes_of(*unwrapped), secret);
  }
}

TEST_F(SwtpmProviderTest, AnotherTpmCannotUnwrap) {
  const brisel::Bytes secret(32, 0x5a);
  brisel::Bytes wrapped;
  {
    auto p = provider();
    ASSERT_TRUE(p);
    auto key = p->create_key("ZZZ0-moved");
    ASSERT_TRUE(key.has_value()) << key.error().text;
    wrapped = (*key)->wrap(secret).value();
  }
  // A second TPM with its own state and storage key, given a copy of the first one's key blobs.
  other = std::make_unique<testing::Swtpm>(program_, dir / "b" / "state");
  ASSERT_TRUE(other->start());
  use_config(testing::write_fapi_config(dir / "b", other->tcti(), dir / "b" / "system", dir / "b" / "user"));
  ASSERT_TRUE(testing::provision_fapi());
  fs::copy(dir / "a" / "user", dir / "b" / "user", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  auto p = provider();
  ASSERT_TRUE(p);
  auto key = p->open_key("ZZZ0-moved", 0);
  ASSERT_TRUE(key.has_value()) << key.error().text;  // the blob is there...
  auto unwrapped = (*key)->unwrap(wrapped, NCRYPT_PAD_OAEP_FLAG);
  ASSERT_FALSE(unwrapped.has_value());  // ...but only the first TPM can load it
  EXPECT_NE(unwrapped.error().code, NTE_BAD_KEYSET);
  // The first TPM still can.
  use_config(dir / "a" / "fapi-config.json");
  auto first = provider();
  ASSERT_TRUE(first);
  auto back = first->open_key("ZZZ0-moved", 0).value()->unwrap(wrapped, NCRYPT_PAD_OAEP_FLAG);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(bytes_of(*back), secret);
}

TEST_F(SwtpmProviderTest, UnavailableNeverFallsBack) {
  // A key store that was never provisioned.
  use_config(testing::write_fapi_config(dir / "bare", tpm->tcti(), dir / "bare" / "system", dir / "bare" / "user"));
  auto bare = open_platform_tpm_provider();
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().code, NTE_PROV_DLL_NOT_FOUND);
  EXPECT_NE(bare.error().text.find("no provisioned storage key"), std::string::npos) << bare.error().text;
  // The TPM gone: its port refuses connections.
  testing::RefusedPort refused;
  ASSERT_NE(refused.port(), 0);
  use_config(testing::write_fapi_config(dir / "gone", refused.tcti(), dir / "a" / "system", dir / "a" / "user"));
  auto gone = open_platform_tpm_provider();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, NTE_PROV_DLL_NOT_FOUND);
  // An unknown provider name is not available either.
  env.set("ZANTLE_TPM_PROVIDER", "ZZZ0");
  auto unknown = open_platform_tpm_provider();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, NTE_PROV_DLL_NOT_FOUND);
}

// Public areas as a swtpm's key store holds them: only the provider's own kind of key is taken.
TEST(Tss2PublicArea, OnlyDecryptOnlyRsa2048Keys) {
  const fs::path vectors = fs::path(ZANTLE_TESTDATA_DIR) / "tss2";
  auto blob = [&](const char* name) { return read_file(vectors / name, 4096).value(); };
  const auto decrypt = blob("rsa2048_decrypt");
  auto der = tss2_public_key_der(decrypt);
  ASSERT_TRUE(der.has_value()) << der.error().text;
  // The modulus is the public area's, and the DER is what openssl reads as a 2048-bit key.
  const fs::path out = fs::temp_directory_path() / ("tss2-pub-" + std::to_string(::getpid()) + ".der");
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(der->data()), static_cast<std::streamsize>(der->size()));
  const std::string cmd = "openssl pkey -pubin -inform DER -in " + out.string() + " -noout -text 2>/dev/null | grep -q 'Public-Key: (2048 bit)'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  fs::remove(out);
  struct Case {
    const char* what;
    brisel::Bytes bytes;
  };
  auto trailing = decrypt;
  trailing.push_back(0);
  const std::vector<Case> refused = {
      {"signing key", blob("rsa2048_sign")},
      {"restricted storage key", blob("storage_key")},
      {"truncated", brisel::Bytes(decrypt.begin(), decrypt.begin() + 100)},
      {"trailing byte", trailing},
      {"empty", {}},
  };
  for (const auto& c : refused) EXPECT_EQ(tss2_public_key_der(c.bytes).error().code, NTE_BAD_DATA) << c.what;
}

}  // namespace
}  // namespace zantle::platform
