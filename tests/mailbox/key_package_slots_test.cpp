// Key-package slot formats: bounds (the format's and the record's cap), slot binding, the
// authenticated checksum and the claim naming one package.
#include <gtest/gtest.h>

#include "src/mailbox/key_package_slots.hpp"

namespace zantle::mailbox {
namespace {

using brisel::Bytes;

// The same fill gives the same key on each call, so sealing and opening can each make their own;
// another fill stands for a wrong key.
brisel::SecretBytes key(std::uint8_t fill = 7) { return brisel::SecretBytes(Bytes(32, fill)); }

// A sealed slot adds 83 bytes to its package: 67 of header and 16 of authentication tag. The
// largest package, 16301 bytes, thus fills a value of 16384.
TEST(KeyPackageSlots, SizeBoundsAndSlotBinding) {
  EXPECT_EQ(kMaxSealedKeyPackageBytes, 16301u);
  auto largest = seal_key_package_slot(3, Bytes(16301, 1), key());
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), max_key_package_value_bytes);
  const std::string too_large = "The MLS key package is empty or exceeds the encrypted DHT slot limit.";
  EXPECT_EQ(seal_key_package_slot(3, Bytes(16302, 1), key()).error(), too_large);
  EXPECT_EQ(seal_key_package_slot(3, Bytes{}, key()).error(), too_large);

  auto opened = open_key_package_slot(*largest, 3, key());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->slot, 3);
  EXPECT_EQ(opened->key_package, Bytes(16301, 1));
  EXPECT_EQ(opened->digest, sha256(Bytes(16301, 1)));

  const std::string mismatch = "The encrypted key package does not match its DHT slot or length.";
  // The wrong slot and a missing last byte get the same message, given before the key is used.
  EXPECT_EQ(open_key_package_slot(*largest, 4, key()).error(), mismatch);
  EXPECT_EQ(open_key_package_slot(Bytes(largest->begin(), largest->end() - 1), 3, key()).error(), mismatch);
  // One byte less than the 83 of overhead, so no package could fit.
  EXPECT_EQ(open_key_package_slot(Bytes(82, 0), 3, key()).error(),
            "The encrypted MLS key package has an invalid format or size.");
  EXPECT_EQ(open_key_package_slot(*largest, 3, key(8)).error(), "The MLS key package failed authentication.");
  Bytes flipped = *largest;
  // The magic, slot and length take the first 11 bytes and the digest the next 32, so byte 20 lies
  // inside it. The package itself is untouched; opening fails because the header is authenticated
  // too.
  flipped[20] ^= 1;  // the digest in the header
  EXPECT_EQ(open_key_package_slot(flipped, 3, key()).error(), "The MLS key package failed authentication.");
}

// Opening allows larger values than sealing does. The sealer stops at 16301 bytes, so this value
// has to be put together by hand.
TEST(KeyPackageSlots, OpenersKeepTheFormatBound) {
  // A value sealed by a peer at the format's limit (32768 bytes) still opens.
  Bytes package(kMaxFormatKeyPackageBytes, 2);
  Nonce24 nonce{};
  Bytes value{'B', 'K', 'P', 'G', 1, 0, 0};
  const std::uint32_t n = static_cast<std::uint32_t>(package.size());
  // The length is written with its highest byte first: 32685 becomes 00 00 7F AD.
  for (int s = 24; s >= 0; s -= 8) value.push_back(static_cast<std::uint8_t>(n >> s));
  const auto digest = sha256(package);
  value.insert(value.end(), digest.begin(), digest.end());
  value.insert(value.end(), nonce.begin(), nonce.end());
  EXPECT_EQ(value.size(), kKeyPackageHeaderBytes);
  // Not sealed: refused at authentication, after the size and slot checks passed.
  value.resize(value.size() + package.size() + 16);
  // Header, package and tag: 67 + 32685 + 16 = 32768, exactly the limit. The next byte turns the
  // error from authentication into size.
  EXPECT_EQ(value.size(), 32768u);
  EXPECT_EQ(open_key_package_slot(value, 0, key()).error(), "The MLS key package failed authentication.");
  value.push_back(0);
  EXPECT_EQ(open_key_package_slot(value, 0, key()).error(), "The encrypted MLS key package has an invalid format or size.");
}

// A claim holds the digest of a package instead of the package, so its size is always 79 bytes
// however large the package is.
TEST(KeyPackageSlots, ClaimsNameOnePackage) {
  const Bytes package{1, 2, 3};
  auto sealed = seal_key_package_slot(9, package, key()).value();
  auto claim_bytes = seal_key_package_claim(9, package, key());
  ASSERT_TRUE(claim_bytes);
  EXPECT_EQ(claim_bytes->size(), 79u);
  auto claim = open_key_package_claim(*claim_bytes, key()).value();
  EXPECT_EQ(claim.slot, 9);
  // Equal digests from the claim and from the opened slot are what tie a claim to one package.
  EXPECT_EQ(claim.digest, open_key_package_slot(sealed, 9, key()).value().digest);
  EXPECT_EQ(seal_key_package_claim(9, Bytes{}, key()).error(), "The claimed key package is empty or too large.");
  EXPECT_EQ(seal_key_package_claim(9, Bytes(32769, 0), key()).error(), "The claimed key package is empty or too large.");
  // One flipped bit in any byte from 5 to 78 must be reported as failed authentication, so no
  // field there, the slot included, can be altered unnoticed.
  for (std::size_t i = 5; i < 79; ++i) {
    Bytes c = *claim_bytes;
    c[i] ^= 1;
    EXPECT_EQ(open_key_package_claim(c, key()).error(), "The key-package claim failed authentication.") << i;
  }
  EXPECT_EQ(open_key_package_claim(Bytes(78, 0), key()).error(), "The key-package claim has an invalid format or size.");
}

}  // namespace
}  // namespace zantle::mailbox
