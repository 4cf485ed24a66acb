/*
 * Lays out and reads integer fields in byte buffers, and encrypts and decrypts values with
 * libsodium. Sealing appends behind whatever the buffer already holds, so a header written with
 * the put functions can stay in front of its ciphertext. Opening takes ciphertext, associated data
 * and nonce separately, and the last two must match those used for sealing. The seal and open
 * functions each initialise libsodium themselves and report failure as false.
 */
#include "src/mailbox/sealing.hpp"

#include <algorithm>
#include <string_view>

#include <sodium.h>

namespace zantle::mailbox::sealing {

void put_u16(brisel::Bytes& out, std::uint16_t v) {
  // High byte first, so 0x0102 is stored as 01 02; the cast on the next line drops the high byte.
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_u32(brisel::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_u64(brisel::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put(brisel::Bytes& out, brisel::ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Reads without a bounds check, as do the wider getters: the caller must know that all the field's
// bytes lie inside `in`.
std::uint16_t get_u16(brisel::ByteView in, std::size_t at) {
  return static_cast<std::uint16_t>((std::uint16_t{in[at]} << 8) | in[at + 1]);
}
std::uint32_t get_u32(brisel::ByteView in, std::size_t at) {
  std::uint32_t v = 0;
  // Each round moves earlier bytes up by eight bits, so 00 00 01 02 gives 0, 0, 1 and then 258.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | in[at + i];
  return v;
}
std::uint64_t get_u64(brisel::ByteView in, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | in[at + i];
  return v;
}
bool has_magic(brisel::ByteView in, std::string_view magic) {
  // The size test comes first so that the comparison can't run past a short input. The cast
  // matters where char is signed, as a byte above 0x7F would otherwise compare as negative.
  return in.size() >= magic.size() && std::equal(magic.begin(), magic.end(), in.begin(), [](char a, std::uint8_t b) {
           return static_cast<std::uint8_t>(a) == b;
         });
}

std::array<std::uint8_t, kNonceBytes> fresh_nonce() {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  return nonce;
}

bool seal_append(brisel::Bytes& out, brisel::ByteView plaintext, brisel::ByteView associated_data,
                 brisel::ByteView nonce, const brisel::SecretBytes& key) {
  if (key.size() != kKeyBytes || nonce.size() != kNonceBytes) return false;
  // Returns 1 when the library is already initialised, so only a negative result is a failure and
  // repeated calls do no harm.
  if (sodium_init() < 0) return false;
  const std::size_t start = out.size();
  // May move the buffer's storage, so neither input may point into `out`, and the output pointer
  // is taken afterwards.
  out.resize(start + plaintext.size() + kTagBytes);
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data() + start, &written, plaintext.data(), plaintext.size(), associated_data.data(),
      associated_data.size(), nullptr, nonce.data(), key.data());
  if (rc != 0 || written != plaintext.size() + kTagBytes) {
    // Cuts the buffer back to what it held before, so a failed call leaves no partial ciphertext
    // behind.
    out.resize(start);
    return false;
  }
  return true;
}

bool open_into(brisel::SecretBytes& plaintext, brisel::ByteView ciphertext_and_tag, brisel::ByteView associated_data,
               brisel::ByteView nonce, const brisel::SecretBytes& key) {
  // The tag minimum also keeps the subtraction below from wrapping: 16 bytes of input give length
  // 0, which is a valid empty plaintext.
  if (key.size() != kKeyBytes || nonce.size() != kNonceBytes || ciphertext_and_tag.size() < kTagBytes) return false;
  if (sodium_init() < 0) return false;
  const std::size_t length = ciphertext_and_tag.size() - kTagBytes;
  // One spare byte so an empty plaintext still has a valid output pointer.
  brisel::SecretBytes out(length + 1);
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      out.data(), &written, nullptr, ciphertext_and_tag.data(), ciphertext_and_tag.size(), associated_data.data(),
      associated_data.size(), nonce.data(), key.data());
  if (rc != 0 || written != length) return false;
  // Takes only the first `length` bytes, leaving out the spare one. The caller's buffer is
  // assigned only here, after authentication succeeded.
  plaintext = brisel::SecretBytes(std::span<const std::uint8_t>(out.data(), length));
  return true;
}

bool open_public_into(brisel::Bytes& plaintext, brisel::ByteView ciphertext_and_tag, brisel::ByteView associated_data,
                      brisel::ByteView nonce, const brisel::SecretBytes& key) {
  if (key.size() != kKeyBytes || nonce.size() != kNonceBytes || ciphertext_and_tag.size() < kTagBytes) return false;
  if (sodium_init() < 0) return false;
  const std::size_t length = ciphertext_and_tag.size() - kTagBytes;
  // One spare byte so an empty plaintext still has a valid output pointer. The tag is checked
  // before anything is decrypted, so a forged packet leaves nothing here.
  plaintext.resize(length + 1);
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plaintext.data(), &written, nullptr, ciphertext_and_tag.data(), ciphertext_and_tag.size(), associated_data.data(),
      associated_data.size(), nonce.data(), key.data());
  if (rc != 0 || written != length) {
    plaintext.clear();
    return false;
  }
  // Drops the spare byte: 100 bytes of input give a length of 84, held in 85 bytes until here.
  plaintext.resize(length);
  return true;
}

}  // namespace zantle::mailbox::sealing
