#pragma once
// The sealing steps every pairwise value format shares: big-endian fields, fresh nonces and
// XChaCha20-Poly1305 with the whole header as associated data.
#include <array>
#include <cstdint>
#include <span>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/secret.hpp"

namespace zantle::mailbox::sealing {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;

void put_u16(brisel::Bytes& out, std::uint16_t v);
void put_u32(brisel::Bytes& out, std::uint32_t v);
void put_u64(brisel::Bytes& out, std::uint64_t v);
void put(brisel::Bytes& out, brisel::ByteView bytes);
std::uint16_t get_u16(brisel::ByteView in, std::size_t at);
std::uint32_t get_u32(brisel::ByteView in, std::size_t at);
std::uint64_t get_u64(brisel::ByteView in, std::size_t at);
bool has_magic(brisel::ByteView in, std::string_view magic);

// 24 bytes from the system random source.
std::array<std::uint8_t, kNonceBytes> fresh_nonce();

// Appends the ciphertext of `plaintext` and the tag to `out`; false on a key of the wrong size
// or a cipher failure.
bool seal_append(brisel::Bytes& out, brisel::ByteView plaintext, brisel::ByteView associated_data,
                 brisel::ByteView nonce, const brisel::SecretBytes& key);
// Decrypts ciphertext-and-tag into `plaintext` (sized to the ciphertext less the tag); false when
// it does not authenticate. The caller wipes `plaintext`.
bool open_into(brisel::SecretBytes& plaintext, brisel::ByteView ciphertext_and_tag, brisel::ByteView associated_data,
               brisel::ByteView nonce, const brisel::SecretBytes& key);
// The same for a plaintext that is not secret itself (an MLS ciphertext): decrypted straight into
// `plaintext`, with no wiped copy between; left empty when it does not authenticate.
bool open_public_into(brisel::Bytes& plaintext, brisel::ByteView ciphertext_and_tag, brisel::ByteView associated_data,
                      brisel::ByteView nonce, const brisel::SecretBytes& key);

}  // namespace zantle::mailbox::sealing
