// Secrets of an open must not outlive it in freed memory: the known secret values of an RFC 9180
// vector are looked for in every buffer the C++ heap gets back while a scan is armed.
#include <hpke/hpke.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <string>
#include <vector>

#include "libs/hpke/tests/freed_memory_scan.hpp"
#include "libs/hpke/tests/vector_support.hpp"

namespace {

using freed_memory_scan::FreedMemoryScan;
using freed_memory_scan::Pattern;
using hpke::Bytes;
using hpke_testing::unhex;

TEST(HpkeWipe, OpenLeavesNoSecretBehindOnSuccessOrFailure) {
  for (const auto& tv : hpke_testing::vectors()) {
    const hpke::Suite suite = hpke_testing::suite_of(tv);
    SCOPED_TRACE("aead " + std::to_string(static_cast<int>(suite.aead)));
    const auto field = [&](const char* name) { return unhex(tv.at(name).get<std::string>()); };
    const auto& first = tv.at("encryptions").at(0);  // sequence number 0
    const Bytes enc = field("enc"), sk = field("skRm"), info = field("info");
    const Bytes aad = unhex(first.at("aad")), ct = unhex(first.at("ct")), pt = unhex(first.at("pt"));
    Bytes bad_tag = ct;
    bad_tag.back() ^= 0x01;
    // The X25519 value and the KEM's extract step come before the vector's first listed secret.
    Bytes dh(crypto_scalarmult_BYTES);
    ASSERT_EQ(crypto_scalarmult(dh.data(), sk.data(), enc.data()), 0);
    const hpke::SecretBytes eae_prk =
        hpke::labeled_extract(hpke::kem_suite_id(suite.kem), {}, "eae_prk", dh);
    const std::vector<Pattern> secrets = {
        {"dh", dh},
        {"eae_prk", Bytes(eae_prk.begin(), eae_prk.end())},
        {"shared_secret", field("shared_secret")},
        {"secret", field("secret")},
        {"key", field("key")},
        {"base_nonce", field("base_nonce")},
        {"exporter_secret", field("exporter_secret")},
    };
    std::vector<Pattern> with_plaintext = secrets;
    with_plaintext.push_back({"plaintext", pt});

    {
      // The plaintext the caller gets back is wiped when the caller drops it, as are the secrets.
      FreedMemoryScan scan(with_plaintext);
      {
        auto opened = hpke::open_base(suite, enc, sk, info, aad, ct);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(*opened == pt);
      }
      EXPECT_EQ(scan.found(), std::vector<std::string>{}) << "successful open";
    }
    {
      // The same through a recipient context and through the bare AEAD.
      const Bytes key = field("key"), nonce = hpke::compute_nonce(field("base_nonce"), 0);
      FreedMemoryScan scan(with_plaintext);
      {
        auto recipient = hpke::setup_base_r(suite, enc, sk, info);
        ASSERT_TRUE(recipient);
        auto opened = recipient->open(aad, ct);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(*opened == pt);
        auto again = hpke::aead_open(suite.aead, key, nonce, aad, ct);
        ASSERT_TRUE(again);
        EXPECT_TRUE(*again == pt);
      }
      EXPECT_EQ(scan.found(), std::vector<std::string>{}) << "context open and bare AEAD open";
    }
    {
      FreedMemoryScan scan(with_plaintext);
      auto refused = hpke::open_base(suite, enc, sk, info, aad, bad_tag);
      EXPECT_FALSE(refused);
      EXPECT_EQ(scan.found(), std::vector<std::string>{}) << "failed open";
    }
    {
      // The sending side shares the key schedule and the nonce arithmetic.
      auto ephemeral = hpke::derive_key_pair(field("ikmE"));
      ASSERT_TRUE(ephemeral);
      hpke::Result<Bytes> sealed;
      {
        FreedMemoryScan scan(secrets);
        {
          auto sender = hpke::setup_base_s_with_ephemeral(suite, field("pkRm"), info, *ephemeral);
          EXPECT_TRUE(sender);
          if (sender) sealed = sender->context.seal(aad, pt);
        }
        EXPECT_EQ(scan.found(), std::vector<std::string>{}) << "seal";
      }
      ASSERT_TRUE(sealed);
      EXPECT_EQ(*sealed, ct);
    }
  }
}

}  // namespace
