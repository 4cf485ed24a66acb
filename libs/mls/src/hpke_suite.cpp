#include "hpke_suite.hpp"

#include <sodium.h>

#include <string_view>

namespace mls::detail {
namespace {

constexpr std::uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr std::uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};

Bytes cat(std::initializer_list<BytesView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
BytesView sv(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

SecretBytes labeled_extract(BytesView suite, BytesView salt, std::string_view label, BytesView ikm) {
  Bytes input = cat({sv("HPKE-v1"), suite, sv(label), ikm});
  SecretBytes out = hkdf_extract(salt, input);
  sodium_memzero(input.data(), input.size());
  return out;
}
SecretBytes labeled_expand(BytesView suite, BytesView prk, std::string_view label, BytesView info, std::size_t len) {
  const std::uint8_t l[2] = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  Bytes input = cat({BytesView(l, 2), sv("HPKE-v1"), suite, sv(label), info});
  return hkdf_expand(prk, input, len);
}

SecretBytes extract_and_expand(BytesView dh, BytesView kem_context) {
  SecretBytes prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  return labeled_expand(kKemSuite, prk.view(), "shared_secret", kem_context, 32);
}

struct Context {
  SecretBytes key;
  SecretBytes nonce;
};
Context key_schedule(BytesView shared_secret, BytesView info) {
  SecretBytes psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
  SecretBytes info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info);
  Bytes ks_context = cat({Bytes{0x00}, psk_id_hash.view(), info_hash.view()});
  SecretBytes secret = labeled_extract(kHpkeSuite, shared_secret, "secret", {});
  Context c{labeled_expand(kHpkeSuite, secret.view(), "key", ks_context, 16),
            labeled_expand(kHpkeSuite, secret.view(), "base_nonce", ks_context, 12)};
  return c;
}

}  // namespace

SecretBytes hpke_derive_private_key(BytesView ikm) {
  SecretBytes prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  return labeled_expand(kKemSuite, prk.view(), "sk", {}, 32);
}

Result<HpkeCiphertext> hpke_seal_base(BytesView public_key, BytesView info, BytesView aad, BytesView plaintext) {
  if (public_key.size() != crypto_scalarmult_BYTES) return fail(Errc::malformed, "HPKE public key length");
  HpkeKeyPair eph = generate_hpke_key_pair();
  SecretBytes dh(crypto_scalarmult_BYTES);
  if (crypto_scalarmult(dh.data(), eph.private_key.data(), public_key.data()) != 0)
    return fail(Errc::crypto_failure, "X25519 produced the zero point");
  Bytes kem_context = cat({eph.public_key, public_key});
  SecretBytes shared = extract_and_expand(dh.view(), kem_context);
  Context ctx = key_schedule(shared.view(), info);
  HpkeCiphertext out;
  out.kem_output = eph.public_key;
  out.ciphertext = aead_seal(ctx.key.view(), ctx.nonce.view(), aad, plaintext);
  return out;
}

Result<SecretBytes> hpke_open_base(BytesView private_key, BytesView info, BytesView aad, const HpkeCiphertext& ct) {
  if (private_key.size() != crypto_scalarmult_SCALARBYTES || ct.kem_output.size() != crypto_scalarmult_BYTES)
    return fail(Errc::decryption_failed, "HPKE key or encapsulation length");
  SecretBytes dh(crypto_scalarmult_BYTES);
  if (crypto_scalarmult(dh.data(), private_key.data(), ct.kem_output.data()) != 0)
    return fail(Errc::decryption_failed, "X25519 produced the zero point");
  Bytes pk_r(crypto_scalarmult_BYTES);
  crypto_scalarmult_base(pk_r.data(), private_key.data());
  Bytes kem_context = cat({ct.kem_output, pk_r});
  SecretBytes shared = extract_and_expand(dh.view(), kem_context);
  Context ctx = key_schedule(shared.view(), info);
  return aead_open(ctx.key.view(), ctx.nonce.view(), aad, ct.ciphertext);
}

}  // namespace mls::detail
