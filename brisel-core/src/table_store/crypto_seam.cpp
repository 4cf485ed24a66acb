/*
 * Wraps libsodium, BLAKE3, Argon2 and LZ4 as free functions over byte views that keep no state
 * between calls apart from libsodium's one-time start-up. Lengths are checked here, since the
 * libraries take bare pointers. The encrypting and compressing calls panic on wrong lengths, while
 * derive_shared_secret, decrypt_aead and decompress_size_prepended hand failures back as text. No
 * nonce is placed in an output, so the caller keeps the one it used for the matching decryption.
 */
#include "brisel-core/src/table_store/crypto_seam.hpp"

#include <argon2.h>
#include <lz4.h>
#include <sodium.h>

#include <blake3/blake3.hpp>
#include <fmt/format.h>

#include "brisel-tools/src/panic.hpp"

namespace brisel::table_store_crypto {

namespace {
void ensure_sodium() {
  // The static local runs sodium_init once, even when several threads arrive together; it returns
  // 1 if the library was already initialised, so 0 and 1 both pass.
  static const bool ok = sodium_init() >= 0;
  if (!ok) panic("tstore", "sodium_init failed");
}
}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::array<std::uint8_t, HASH_DIGEST_LENGTH> generate_hash(ByteView data) {
  blake3::Hasher h;
  h.update(data);
  return h.finalize();
}

// XOR with the keystream is its own inverse, so the same call with the same nonce and key turns
// the output back into the input; a changed byte goes unnoticed.
void crypt_b2b_no_auth(ByteView in, std::span<std::uint8_t> out, ByteView nonce, ByteView key) {
  ensure_sodium();
  if (in.size() != out.size() || nonce.size() != crypto_stream_xchacha20_NONCEBYTES ||
      key.size() != crypto_stream_xchacha20_KEYBYTES)
    panic("tstore", "crypt_b2b_no_auth: invalid lengths");
  if (in.empty()) return;
  crypto_stream_xchacha20_xor(out.data(), in.data(), in.size(), nonce.data(), key.data());
}

Result<SecretBytes, std::string> derive_shared_secret(ByteView password, ByteView salt) {
  if (salt.size() < 8 || salt.size() > 48) return Err(std::string("invalid salt length"));
  SecretBytes out(SHARED_SECRET_LENGTH);
  // The cost settings and the output length all feed the result, so changing one gives another
  // secret for the same password and salt.
  int rc = argon2id_hash_raw(2, 19456, 1, password.data(), password.size(), salt.data(), salt.size(), out.data(),
                             out.size());
  if (rc != ARGON2_OK) return Err(std::string(argon2_error_message(rc)));
  return out;
}

Bytes encrypt_aead(ByteView plaintext, ByteView nonce, ByteView key) {
  ensure_sodium();
  if (nonce.size() != NONCE_LENGTH || key.size() != SHARED_SECRET_LENGTH) panic("tstore", "encrypt_aead: invalid lengths");
  Bytes out(plaintext.size() + AEAD_OVERHEAD);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, plaintext.data(), plaintext.size(), nullptr, 0, nullptr,
                                             nonce.data(), key.data());
  out.resize(n);
  return out;
}

Result<SecretBytes, std::string> decrypt_aead(ByteView ciphertext, ByteView nonce, ByteView key) {
  ensure_sodium();
  if (nonce.size() != NONCE_LENGTH || key.size() != SHARED_SECRET_LENGTH) return Err(std::string("invalid lengths"));
  // Checked before the subtraction below, which would wrap for 10 - 16; exactly 16 bytes is a bare
  // tag and gives an empty plaintext.
  if (ciphertext.size() < AEAD_OVERHEAD) return Err(std::string("Decryption failed"));
  SecretBytes out(ciphertext.size() - AEAD_OVERHEAD);
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, ciphertext.data(), ciphertext.size(),
                                                 nullptr, 0, nonce.data(), key.data()) != 0)
    return Err(std::string("Decryption failed"));
  return out;
}

Bytes compress_prepend_size(ByteView data) {
  // LZ4 takes int lengths, so this bound must hold before the casts below.
  if (data.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) panic("tstore", "value too large to compress");
  const int bound = LZ4_compressBound(static_cast<int>(data.size()));
  Bytes out(4 + static_cast<std::size_t>(bound));
  const auto n = static_cast<std::uint32_t>(data.size());
  // Least significant byte first: 1000 (0x3E8) is stored as E8 03 00 00.
  out[0] = static_cast<std::uint8_t>(n);
  out[1] = static_cast<std::uint8_t>(n >> 8);
  out[2] = static_cast<std::uint8_t>(n >> 16);
  out[3] = static_cast<std::uint8_t>(n >> 24);
  int written = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(out.data() + 4),
                                     static_cast<int>(data.size()), bound);
  if (written <= 0 && !data.empty()) panic("tstore", "lz4 compression failed");
  out.resize(4 + static_cast<std::size_t>(written < 0 ? 0 : written));
  return out;
}

Result<Bytes, std::string> decompress_size_prepended(ByteView data, std::size_t max_size) {
  if (data.size() < 4)
    return Err(fmt::format("failed to get uncompressed size: {}", "input is shorter than the 4-byte length prefix"));
  // Widened before shifting, as a byte of 0x80 or more moved 24 places would not fit the int it is
  // promoted to.
  const std::uint32_t n = static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
                          (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
  if (n > max_size) return Err(fmt::format("decompression exceeded maximum size: {} > {}", n, max_size));
  Bytes out(n);
  const ByteView block = data.subspan(4);
  if (n == 0) {
    // Nothing to produce; an empty or one-token block is the only sane input.
    return out;
  }
  if (block.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE) || n > static_cast<std::uint32_t>(LZ4_MAX_INPUT_SIZE))
    return Err(std::string("the block is too large to decode"));
  int got = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                static_cast<int>(block.size()), static_cast<int>(n));
  if (got < 0) return Err(std::string("the block is malformed or decodes to more bytes than declared"));
  out.resize(static_cast<std::size_t>(got));
  return out;
}

}  // namespace brisel::table_store_crypto
