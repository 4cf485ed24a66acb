/*
 * Computes 64-bit hashes under a key that the constructor draws or copies and that the const hash
 * methods then only read.
 */
#include "brisel-tools/src/keyed_hash.hpp"

#include <sodium.h>

#include <stdexcept>

namespace brisel {

// crypto_shorthash takes no key length, so the array must have exactly the size it reads.
static_assert(crypto_shorthash_KEYBYTES == kKeyedHashKeyBytes);

KeyedHasher::KeyedHasher() {
  // Must precede the random draw; a repeated call returns 1, so only negatives are failures.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  auto key = std::make_shared<std::array<std::uint8_t, kKeyedHashKeyBytes>>();
  randombytes_buf(key->data(), key->size());
  key_ = std::move(key);
}

KeyedHasher::KeyedHasher(const std::array<std::uint8_t, kKeyedHashKeyBytes>& key)
    : key_(std::make_shared<const std::array<std::uint8_t, kKeyedHashKeyBytes>>(key)) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

std::uint64_t KeyedHasher::hash(ByteView data) const {
  std::uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, data.data(), data.size(), key_->data());
  std::uint64_t v = 0;
  // Starts at the top byte: output 02 01 followed by zeros gives 258.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

std::uint64_t KeyedHasher::hash_u64(std::uint64_t value) const {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return hash(ByteView(bytes, 8));
}

}  // namespace brisel
