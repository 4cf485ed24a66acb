#pragma once
// HPKE sealed blobs: data sealed to the holder of one X25519 key pair (RFC 9180 base mode,
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20-Poly1305).
//
// Blob: version byte 1, the four kind bytes, the encapsulated key (32 bytes for BRS0), then the
// ciphertext with its 16-byte tag, running to the end.
#include <cstddef>
#include <utility>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/bytes.hpp"

namespace brisel {

inline constexpr std::uint8_t kHpkeBlobVersion = 1;

// "brisel-hpke/1" followed by the kind's four bytes.
Bytes hpke_blob_info(const CryptoKind& kind);

// (encapsulated key, ciphertext). A recipient key that does not decode: InvalidArgument
// {"hpke_seal", "recipient", HPKE error}; any other HPKE failure: Generic with its text.
APIResult<std::pair<Bytes, Bytes>> hpke_seal(ByteView recipient, ByteView info, ByteView associated_data,
                                             ByteView plaintext);
// A secret that does not decode: InvalidArgument {"hpke_open", "secret", HPKE error}; every
// other failure: Generic with the HPKE text.
APIResult<Bytes> hpke_open(ByteView secret, ByteView info, ByteView encapsulated_key, ByteView ciphertext,
                           ByteView associated_data);

// Views into `blob`: (encapsulated key, ciphertext).
APIResult<std::pair<ByteView, ByteView>> read_sealed_blob(const CryptoKind& expected_kind,
                                                          std::size_t encapsulated_key_length, ByteView blob);
Bytes write_sealed_blob(const CryptoKind& kind, ByteView encapsulated_key, ByteView ciphertext);

// HPKE DeriveKeyPair for DHKEM(X25519, HKDF-SHA256): (X25519 public key, X25519 secret), kind BRS0.
KeyPair hpke_derive_keypair(ByteView ikm);

}  // namespace brisel
