/*
 * Seals and opens the two values that carry and claim an MLS key package. The sealing functions
 * draw a fresh nonce and hand over to their fixed_nonce namesakes, which write a cleartext header,
 * keep a copy of it as associated data and append the sealed part. The openers check format and
 * size first, then authenticate, and only then return the header's fields. Writers and readers
 * share fixed byte offsets, so a changed header field must be changed in both and in the size
 * constants.
 */
#include "src/mailbox/key_package_slots.hpp"

#include <algorithm>

#include "src/mailbox/sealing.hpp"

namespace zantle::mailbox {
namespace {

using brisel::Bytes;
using brisel::ByteView;
using brisel::Err;
using brisel::SecretBytes;
using namespace sealing;

// Magic 4, version 1, slot 2, digest 32 and nonce 24 make 63; the 16-byte tag brings a claim to
// the 79 bytes of kKeyPackageClaimBytes.
constexpr std::size_t kClaimHeaderBytes = 63;

std::string key_package_slots_text(std::string_view s) { return std::string(s); }

ByteView magic(std::string_view m) { return {reinterpret_cast<const std::uint8_t*>(m.data()), m.size()}; }

// The copy has no bounds check, so the caller must already know that `in` holds 32 bytes from
// `at`.
Digest32 read_digest(ByteView in, std::size_t at) {
  Digest32 d{};
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), d.size(), d.begin());
  return d;
}

}  // namespace

namespace fixed_nonce {

brisel::Result<Bytes, std::string> seal_key_package_slot(std::uint16_t slot, ByteView key_package,
                                                         const SecretBytes& packet_key, const Nonce24& nonce) {
  if (key_package.empty() || key_package.size() > kMaxSealedKeyPackageBytes) {
    return Err(key_package_slots_text("The MLS key package is empty or exceeds the encrypted DHT slot limit."));
  }
  // Offsets the opener relies on: version 4, slot 5, length 7, digest 11, nonce 43, ciphertext
  // from 67.
  Bytes out;
  out.reserve(kKeyPackageOverheadBytes + key_package.size());
  put(out, magic("BKPG"));
  out.push_back(1);
  put_u16(out, slot);
  put_u32(out, static_cast<std::uint32_t>(key_package.size()));
  put(out, sha256(key_package));
  put(out, nonce);
  // A separate copy, so the associated data stays exactly the header while seal_append extends
  // `out`.
  const Bytes header(out.begin(), out.end());
  if (!seal_append(out, key_package, header, nonce, packet_key)) return Err(key_package_slots_text("Could not encrypt the MLS key package."));
  return out;
}

brisel::Result<Bytes, std::string> seal_key_package_claim(std::uint16_t slot, ByteView key_package,
                                                          const SecretBytes& packet_key, const Nonce24& nonce) {
  // The limit applies to the package being named; the claim itself is 79 bytes whatever the
  // package's size.
  if (key_package.empty() || key_package.size() > kMaxClaimedKeyPackageBytes) {
    return Err(key_package_slots_text("The claimed key package is empty or too large."));
  }
  Bytes out;
  out.reserve(kKeyPackageClaimBytes);
  put(out, magic("BKPC"));
  out.push_back(1);
  put_u16(out, slot);
  put(out, sha256(key_package));
  put(out, nonce);
  const Bytes header(out.begin(), out.end());
  // With no plaintext only the tag is appended, and it authenticates the slot and digest in the
  // header.
  if (!seal_append(out, {}, header, nonce, packet_key)) return Err(key_package_slots_text("Could not authenticate the key-package claim."));
  return out;
}

}  // namespace fixed_nonce

brisel::Result<Bytes, std::string> seal_key_package_slot(std::uint16_t slot, ByteView key_package,
                                                         const SecretBytes& packet_key) {
  auto nonce = fresh_nonce();
  auto out = fixed_nonce::seal_key_package_slot(slot, key_package, packet_key, nonce);
  brisel::secure_wipe(nonce.data(), nonce.size());
  return out;
}

brisel::Result<Bytes, std::string> seal_key_package_claim(std::uint16_t slot, ByteView key_package,
                                                          const SecretBytes& packet_key) {
  auto nonce = fresh_nonce();
  auto out = fixed_nonce::seal_key_package_claim(slot, key_package, packet_key, nonce);
  brisel::secure_wipe(nonce.data(), nonce.size());
  return out;
}

brisel::Result<OpenedKeyPackage, std::string> open_key_package_slot(ByteView value, std::uint16_t slot,
                                                                    const SecretBytes& packet_key) {
  // The size test comes first so that the magic, the version byte and the fixed offsets below are
  // read within the value.
  if (value.size() < kKeyPackageOverheadBytes || value.size() > kMaxSubkeyValueBytes || !has_magic(value, "BKPG") ||
      value[4] != 1) {
    return Err(key_package_slots_text("The encrypted MLS key package has an invalid format or size."));
  }
  const std::uint16_t header_slot = get_u16(value, 5);
  const std::uint32_t length = get_u32(value, 7);
  // For example, a value of 183 bytes must state a length of 100, since 83 bytes are header and
  // tag.
  if (header_slot != slot || value.size() != std::size_t{length} + kKeyPackageOverheadBytes) {
    return Err(key_package_slots_text("The encrypted key package does not match its DHT slot or length."));
  }
  // A key package is public: opened straight into the bytes the caller gets.
  Bytes plain;
  if (!open_public_into(plain, value.subspan(kKeyPackageHeaderBytes), value.first(kKeyPackageHeaderBytes),
                        value.subspan(43, kNonceBytes), packet_key)) {
    return Err(key_package_slots_text("The MLS key package failed authentication."));
  }
  const Digest32 digest = read_digest(value, 11);
  // Authentication shows that the header is the one that was sealed, not that its digest fits the
  // plaintext, so the digest is computed again before it is returned.
  if (plain.size() != length || sha256(plain) != digest) {
    return Err(key_package_slots_text("The MLS key package failed its authenticated checksum."));
  }
  return OpenedKeyPackage{std::move(plain), digest, header_slot};
}

brisel::Result<KeyPackageClaim, std::string> open_key_package_claim(ByteView value, const SecretBytes& packet_key) {
  if (value.size() != kKeyPackageClaimBytes || !has_magic(value, "BKPC") || value[4] != 1) {
    return Err(key_package_slots_text("The key-package claim has an invalid format or size."));
  }
  SecretBytes empty;
  // Nothing is decrypted into `empty`; the call serves to verify the tag over the 63 header bytes.
  if (!open_into(empty, value.subspan(kClaimHeaderBytes), value.first(kClaimHeaderBytes),
                 value.subspan(39, kNonceBytes), packet_key)) {
    return Err(key_package_slots_text("The key-package claim failed authentication."));
  }
  return KeyPackageClaim{get_u16(value, 5), read_digest(value, 7)};
}

}  // namespace zantle::mailbox
