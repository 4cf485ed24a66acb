/*
 * Adapts the hpke library's single-shot base mode calls to this library's Result and SecretBytes
 * types. Sealing and opening share one fixed suite, and a failure is turned into an Errc value
 * that carries the hpke library's own message text.
 */
#include "hpke_suite.hpp"

#include <hpke/hpke.hpp>


namespace mls::detail {
namespace {
const hpke::Suite kSuite{hpke::KemId::DhkemX25519HkdfSha256, hpke::KdfId::HkdfSha256, hpke::AeadId::Aes128Gcm};
}

Result<SecretBytes> hpke_derive_private_key(BytesView ikm) {
  auto kp = hpke::derive_key_pair(ikm);
  if (!kp) return fail(Errc::crypto_failure, std::string(hpke::error_message(kp.error())));
  return SecretBytes(hpke::view(kp->private_key));
}

Result<HpkeCiphertext> hpke_seal_base(BytesView public_key, BytesView info, BytesView aad, BytesView plaintext) {
  auto sealed = hpke::seal_base(kSuite, public_key, info, aad, plaintext);
  if (!sealed) return fail(Errc::crypto_failure, std::string(hpke::error_message(sealed.error())));
  return HpkeCiphertext{std::move(sealed->enc), std::move(sealed->ciphertext)};
}

// Opening needs the same info and aad bytes that were given to seal; a mismatch in either comes
// back as decryption_failed, not crypto_failure.
Result<SecretBytes> hpke_open_base(BytesView private_key, BytesView info, BytesView aad, const HpkeCiphertext& ct) {
  auto opened = hpke::open_base(kSuite, ct.kem_output, private_key, info, aad, ct.ciphertext);
  if (!opened) return fail(Errc::decryption_failed, std::string(hpke::error_message(opened.error())));
  return SecretBytes(hpke::view(*opened));
}

}  // namespace mls::detail
