#pragma once
// The few cryptographic and compression steps of the table store, in one place, so the store
// reaches them through one door. They mirror the BRS0 cryptosystem's operations and the
// size-prepended LZ4 form; when the crypto component's own versions are wired in, only this file's
// implementation changes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "brisel-core/src/crypto/typed_keys.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"

namespace brisel::table_store_crypto {

inline constexpr std::size_t NONCE_LENGTH = 24;
inline constexpr std::size_t SHARED_SECRET_LENGTH = 32;
inline constexpr std::size_t AEAD_OVERHEAD = 16;
inline constexpr std::size_t HASH_DIGEST_LENGTH = 32;

void random_bytes(std::span<std::uint8_t> out);

// BLAKE3, 32 bytes.
std::array<std::uint8_t, HASH_DIGEST_LENGTH> generate_hash(ByteView data);

// XChaCha20 keystream XOR, no authentication. in.size() == out.size(); in and out may be equal.
void crypt_b2b_no_auth(ByteView in, std::span<std::uint8_t> out, ByteView nonce, ByteView key);

// Argon2id (v19, m=19456 KiB, t=2, p=1), 32 bytes. Fails with "invalid salt length" or Argon2's text.
Result<SecretBytes, std::string> derive_shared_secret(ByteView password, ByteView salt);

// XChaCha20-Poly1305 without associated data: ciphertext followed by the 16-byte tag.
Bytes encrypt_aead(ByteView plaintext, ByteView nonce, ByteView key);
Result<SecretBytes, std::string> decrypt_aead(ByteView ciphertext, ByteView nonce, ByteView key);

// Size-prepended LZ4 form: u32 LE uncompressed length, then one raw LZ4 block. Deterministic.
Bytes compress_prepend_size(ByteView data);
// Refuses before allocating: "failed to get uncompressed size: {}" for fewer than 4 bytes,
// "decompression exceeded maximum size: {} > {}" above max_size; the decoder's failure otherwise.
// A block that decodes to fewer bytes than declared gives the shorter result.
Result<Bytes, std::string> decompress_size_prepended(ByteView data, std::size_t max_size);

}  // namespace brisel::table_store_crypto
