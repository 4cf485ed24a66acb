#pragma once
// HPKE base mode for cipher suite 1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM.
#include "mls/crypto.hpp"

namespace mls::detail {

Result<SecretBytes> hpke_derive_private_key(BytesView ikm);
Result<HpkeCiphertext> hpke_seal_base(BytesView public_key, BytesView info, BytesView aad, BytesView plaintext);
Result<SecretBytes> hpke_open_base(BytesView private_key, BytesView info, BytesView aad, const HpkeCiphertext& ct);

}  // namespace mls::detail
