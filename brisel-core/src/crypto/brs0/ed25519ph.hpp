#pragma once
// Ed25519 pieces the BRS0 cryptosystem needs beyond what libsodium offers as single calls:
// Ed25519ph (SHA-512 pre-hash, dom2 with a context) signing and strict verification, the point
// decompression test, and the Edwards-to-Montgomery conversion without small-order rejection.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace brisel::ed25519 {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

// The public key of a 32-byte seed (RFC 8032 key generation).
Bytes32 public_key_from_seed(std::span<const std::uint8_t, 32> seed);

// True when the 32 bytes decode to a point of the curve (any order; y is taken modulo p).
bool decompresses(std::span<const std::uint8_t, 32> point);

// Montgomery u-coordinate (1 + y) / (1 - y) of a compressed Edwards point; nothing when the bytes
// do not decompress. y = 1 gives u = 0.
std::optional<Bytes32> to_montgomery(std::span<const std::uint8_t, 32> point);

// Whether `public_key` is the public key of `seed`. The first check of a pair on a thread derives
// the key; a matching pair is then remembered (by a keyed fingerprint of the seed, never the seed)
// and a mismatched one is derived and refused every time.
bool pair_matches(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 32> public_key);

// Ed25519ph signature (R || S) of SHA-512(message) with the given context (at most 255 bytes).
// The caller has checked that `public_key` belongs to `seed` (pair_matches).
Bytes64 sign_ph(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 32> public_key,
                std::string_view context, std::span<const std::uint8_t> message);
// The same from an already computed SHA-512 pre-hash.
Bytes64 sign_prehashed(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 32> public_key,
                       std::string_view context, std::span<const std::uint8_t, 64> prehash);

// Strict verification: canonical S; A canonical and of prime order; R not of small order; and the
// encoding of [S]B - [k]A equal to R byte for byte.
// The same with a key that does not decompress told apart from a signature that does not verify.
enum class Verdict : std::uint8_t { Valid, Invalid, NotAPoint };
Verdict verify_ph_checked(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> public_key,
                          std::string_view context, std::span<const std::uint8_t> message);
// The same for a message published to anyone (a peer info): one of up to kRememberedMessageLimit
// bytes that verified is remembered whole, so the same one again costs a byte comparison and no
// pre-hash; a longer one is remembered by its pre-hash, as verify_ph_checked does. Never for a
// message whose bytes are private: they would stay in the process's memory.
inline constexpr std::size_t kRememberedMessageLimit = 1024;
Verdict verify_published_ph_checked(std::span<const std::uint8_t, 64> signature,
                                    std::span<const std::uint8_t, 32> public_key, std::string_view context,
                                    std::span<const std::uint8_t> message);
Verdict verify_prehashed_checked(std::span<const std::uint8_t, 64> signature,
                                 std::span<const std::uint8_t, 32> public_key, std::string_view context,
                                 std::span<const std::uint8_t, 64> prehash);
// SHA-512 of a message: the pre-hash the *_prehashed forms take.
Bytes64 prehash(std::span<const std::uint8_t> message);
bool verify_ph(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> public_key,
               std::string_view context, std::span<const std::uint8_t> message);
bool verify_prehashed(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> public_key,
                      std::string_view context, std::span<const std::uint8_t, 64> prehash);

namespace detail {
// The slot a public key takes in the verifier's key caches of `slots` entries.
std::size_t cache_slot_of_key(std::span<const std::uint8_t, 32> point, std::size_t slots);
// Encoding of [s]B - [k]P by the verifier's variable-time arithmetic (public inputs only; P of any
// order; s and k below 2^253); nothing when `point` does not decompress.
std::optional<Bytes32> double_scalar_vartime(std::span<const std::uint8_t, 32> s, std::span<const std::uint8_t, 32> k,
                                             std::span<const std::uint8_t, 32> point);
}  // namespace detail

}  // namespace brisel::ed25519
