#pragma once
// AES-128-GCM, the one AEAD of this library that needs OpenSSL. It is built apart, in the library
// hpke_aes128_gcm, so that a program whose suites use only ChaCha20-Poly1305 never loads OpenSSL
// (its relocated tables alone are some 400 KB of private memory in every process that loads it).
// A program with an AES-128-GCM suite links that library whole (mls does); in one without it, such
// a suite is unsupported.
#include <hpke/hpke.hpp>

namespace hpke::detail {

// Out is Bytes for sealing and SecretBytes for opening, so a plaintext never sits in a plain buffer.
[[gnu::weak]] Result<Bytes> aes128_gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
[[gnu::weak]] Result<SecretBytes> aes128_gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

inline bool aes128_gcm_linked() { return &aes128_gcm_seal != nullptr && &aes128_gcm_open != nullptr; }

}  // namespace hpke::detail
