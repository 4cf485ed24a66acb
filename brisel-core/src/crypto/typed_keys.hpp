#pragma once
// Crypto kinds, bare and typed keys, key groups and record keys: the values every component
// passes around. Text forms are the kind's four characters, ":" and the bare key in unpadded
// URL-safe base64.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-tools/src/bytes.hpp"

namespace brisel {

// Four-character code of a cryptosystem (and of other codes of the same form).
struct FourCC {
  std::array<std::uint8_t, 4> bytes{};

  constexpr FourCC() = default;
  constexpr explicit FourCC(std::array<std::uint8_t, 4> b) : bytes(b) {}
  // From a four-character literal: FourCC("BRS0").
  constexpr explicit FourCC(const char (&text)[5])
      : bytes{static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]),
              static_cast<std::uint8_t>(text[2]), static_cast<std::uint8_t>(text[3])} {}

  // The four characters; bytes that are not valid UTF-8 show as U+FFFD.
  std::string to_string() const;
  friend constexpr bool operator==(const FourCC&, const FourCC&) = default;
  friend constexpr auto operator<=>(const FourCC&, const FourCC&) = default;
};

using CryptoKind = FourCC;
inline constexpr CryptoKind CRYPTO_KIND_BRS0{"BRS0"};

// Crypto-kind preference: BRS0 first, then the others by their code bytes.
std::strong_ordering compare_crypto_kind(const CryptoKind& a, const CryptoKind& b);

// A bare key: bytes without a kind. The text forms do not check lengths; the cryptosystem does.
template <class Tag>
struct BareKey {
  Bytes bytes;
  BareKey() = default;
  explicit BareKey(Bytes b) : bytes(std::move(b)) {}
  explicit BareKey(ByteView b) : bytes(b.begin(), b.end()) {}
  ByteView view() const { return bytes; }
  std::size_t size() const { return bytes.size(); }
  friend bool operator==(const BareKey&, const BareKey&) = default;
  // Unsigned bytes from the first, a proper prefix first.
  friend std::strong_ordering operator<=>(const BareKey& a, const BareKey& b) {
    return std::lexicographical_compare_three_way(a.bytes.begin(), a.bytes.end(), b.bytes.begin(),
                                                  b.bytes.end());
  }
};

struct PublicKeyTag { static constexpr std::string_view name = "PublicKey"; };
struct SecretKeyTag { static constexpr std::string_view name = "SecretKey"; };
struct SignatureTag { static constexpr std::string_view name = "Signature"; };
struct SharedSecretTag { static constexpr std::string_view name = "SharedSecret"; };
struct NodeIdTag { static constexpr std::string_view name = "NodeId"; };
struct MemberIdTag { static constexpr std::string_view name = "MemberId"; };
struct RouteIdTag { static constexpr std::string_view name = "RouteId"; };
struct HashDigestTag { static constexpr std::string_view name = "HashDigest"; };
struct OpaqueRecordKeyTag { static constexpr std::string_view name = "OpaqueRecordKey"; };
struct HashCoordinateTag { static constexpr std::string_view name = "HashCoordinate"; };

using BarePublicKey = BareKey<PublicKeyTag>;
using BareSecretKey = BareKey<SecretKeyTag>;
using BareSignature = BareKey<SignatureTag>;
using BareSharedSecret = BareKey<SharedSecretTag>;
using BareNodeId = BareKey<NodeIdTag>;
using BareMemberId = BareKey<MemberIdTag>;
using BareRouteId = BareKey<RouteIdTag>;
using BareHashDigest = BareKey<HashDigestTag>;
using BareOpaqueRecordKey = BareKey<OpaqueRecordKeyTag>;
using BareHashCoordinate = BareKey<HashCoordinateTag>;

// A typed key: a crypto kind and a bare key. Equal when kind and bytes are equal.
template <class Bare>
struct CryptoTyped {
  CryptoKind kind = CRYPTO_KIND_BRS0;
  Bare value;
  friend bool operator==(const CryptoTyped&, const CryptoTyped&) = default;
  friend std::strong_ordering operator<=>(const CryptoTyped& a, const CryptoTyped& b) {
    if (auto c = compare_crypto_kind(a.kind, b.kind); c != 0) return c;
    return a.value <=> b.value;
  }
};

using PublicKey = CryptoTyped<BarePublicKey>;
using SecretKey = CryptoTyped<BareSecretKey>;
using Signature = CryptoTyped<BareSignature>;
using SharedSecret = CryptoTyped<BareSharedSecret>;
using NodeId = CryptoTyped<BareNodeId>;
using MemberId = CryptoTyped<BareMemberId>;
using RouteId = CryptoTyped<BareRouteId>;
using HashDigest = CryptoTyped<BareHashDigest>;
using OpaqueRecordKey = CryptoTyped<BareOpaqueRecordKey>;
using HashCoordinate = CryptoTyped<BareHashCoordinate>;

}  // namespace brisel
