/*
 * Seals and opens data with HPKE and packs the outcome into a blob. hpke_seal gives an
 * encapsulated key and a ciphertext, which write_sealed_blob joins behind the version and kind; on
 * the way back read_sealed_blob splits the blob and hpke_open decrypts. Both sides must pass the
 * same info and associated data, or opening fails.
 */
#include "brisel-core/src/crypto/hpke_blob.hpp"

#include <string>

#include <hpke/hpke.hpp>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-tools/src/gcc_false_positive.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {
namespace {

// Sealing and opening share this suite. The blob does not name it, so changing it without a new
// blob version would make existing blobs fail to open.
const hpke::Suite kSuite{hpke::KemId::DhkemX25519HkdfSha256, hpke::KdfId::HkdfSha256, hpke::AeadId::ChaCha20Poly1305};

std::string hpke_text(hpke::Error e) { return std::string(hpke::error_message(e)); }

}  // namespace

// The info is bound into the HPKE key derivation, so data sealed for one kind does not open under
// the info of another.
Bytes hpke_blob_info(const CryptoKind& kind) {
  Bytes info(kBrs0HpkeInfoPrefix.begin(), kBrs0HpkeInfoPrefix.end());
  // g++ 12 at -O3 misreads the vector's growth here as a copy out of bounds (from the prefix or
  // past it, depending on what else its batch inlines).
  BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Warray-bounds")
  BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wstringop-overread")
  info.insert(info.end(), kind.bytes.begin(), kind.bytes.end());
  BRISEL_GCC_FALSE_POSITIVE_END
  BRISEL_GCC_FALSE_POSITIVE_END
  return info;
}

APIResult<std::pair<Bytes, Bytes>> hpke_seal(ByteView recipient, ByteView info, ByteView associated_data,
                                             ByteView plaintext) {
  // Checking the length first lets the error name the argument; failures inside seal_base come
  // back as Generic.
  if (recipient.size() != hpke::N_PK)
    return Err(BriselAPIError::invalid_argument("hpke_seal", "recipient", hpke_text(hpke::Error::InvalidPublicKey)));
  auto sealed = hpke::seal_base(kSuite, recipient, info, associated_data, plaintext);
  if (!sealed) return Err(BriselAPIError::generic(hpke_text(sealed.error())));
  return std::pair<Bytes, Bytes>{std::move(sealed->enc), std::move(sealed->ciphertext)};
}

APIResult<Bytes> hpke_open(ByteView secret, ByteView info, ByteView encapsulated_key, ByteView ciphertext,
                           ByteView associated_data) {
  if (secret.size() != hpke::N_SK)
    return Err(BriselAPIError::invalid_argument("hpke_open", "secret", hpke_text(hpke::Error::InvalidPrivateKey)));
  if (encapsulated_key.size() != hpke::N_ENC) return Err(BriselAPIError::generic(hpke_text(hpke::Error::InvalidPublicKey)));
  // open_base takes the encapsulated key before the secret and the associated data before the
  // ciphertext, unlike this function. All of them are ByteView here, so a swap would still
  // compile.
  auto opened = hpke::open_base(kSuite, encapsulated_key, secret, info, associated_data, ciphertext);
  if (!opened) return Err(BriselAPIError::generic(hpke_text(opened.error())));
  return Bytes(opened->begin(), opened->end());  // the HPKE library hands plaintext back in a wiping buffer
}

APIResult<std::pair<ByteView, ByteView>> read_sealed_blob(const CryptoKind& expected_kind,
                                                          std::size_t encapsulated_key_length, ByteView blob) {
  // Five bytes cover the version and the kind, which makes the reads of blob[0] to blob[4] valid.
  if (blob.size() < 5) return Err(BriselAPIError::parse_error("sealed blob is truncated", std::to_string(blob.size())));
  if (blob[0] != kHpkeBlobVersion)
    return Err(BriselAPIError::parse_error("unsupported hpke version", std::to_string(blob[0])));
  const CryptoKind kind(std::array<std::uint8_t, 4>{blob[1], blob[2], blob[3], blob[4]});
  if (kind != expected_kind)
    return Err(BriselAPIError::invalid_argument("sealed blob crypto kind does not match", "sealed", kind.to_string()));
  // With a 32-byte key the blob needs at least 37 bytes. Exactly 37 passes and yields an empty
  // ciphertext, which hpke_open then refuses for want of a tag.
  if (blob.size() < 5 + encapsulated_key_length)
    return Err(BriselAPIError::parse_error("sealed blob is truncated", std::to_string(blob.size())));
  return std::pair<ByteView, ByteView>{blob.subspan(5, encapsulated_key_length), blob.subspan(5 + encapsulated_key_length)};
}

// No length is stored for the encapsulated key, so the reader must know it from the kind. A
// 32-byte key and a 48-byte ciphertext give 5 + 32 + 48 = 85 bytes.
Bytes write_sealed_blob(const CryptoKind& kind, ByteView encapsulated_key, ByteView ciphertext) {
  Bytes out;
  out.reserve(5 + encapsulated_key.size() + ciphertext.size());
  out.push_back(kHpkeBlobVersion);
  out.insert(out.end(), kind.bytes.begin(), kind.bytes.end());
  out.insert(out.end(), encapsulated_key.begin(), encapsulated_key.end());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

// The derivation is deterministic: the same ikm gives the same pair. A failure goes to
// unwrap_or_log instead of an error value, so callers must pass ikm the library accepts.
KeyPair hpke_derive_keypair(ByteView ikm) {
  auto pair = unwrap_or_log(hpke::derive_key_pair(ikm));
  KeyPair out = make_keypair(CRYPTO_KIND_BRS0, BarePublicKey(ByteView(pair.public_key)),
                             BareSecretKey(ByteView(pair.private_key.data(), pair.private_key.size())));
  return out;
}

}  // namespace brisel
