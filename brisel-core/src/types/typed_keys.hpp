#pragma once
// Crypto kinds, bare and typed keys, key groups and record keys: the values every component
// passes around. Text forms are the kind's four characters, ":" and the bare key in unpadded
// URL-safe base64.
#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/secret.hpp"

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

// Printable form: the code's text, "BRS0".
std::string debug_form(const FourCC& code, bool alternate = false);

using CryptoKind = FourCC;
inline constexpr CryptoKind CRYPTO_KIND_BRS0{"BRS0"};

// Crypto-kind preference: BRS0 first, then the others by their code bytes.
std::strong_ordering compare_crypto_kind(const CryptoKind& a, const CryptoKind& b);

// A tag whose values are secret: their bytes are wiped when a holder releases them, and no
// diagnostic form shows them.
template <class Tag>
inline constexpr bool is_secret_tag = requires { requires Tag::secret; };

// A bare key: bytes without a kind. The text forms do not check lengths; the cryptosystem does.
// Secret kinds (secret keys, shared secrets) overwrite their bytes with zeros whenever a holder lets
// go of them: on destruction and before an assignment replaces them.
template <class Tag>
struct BareKey {
  Bytes bytes;
  BareKey() = default;
  explicit BareKey(Bytes b) : bytes(std::move(b)) {}
  explicit BareKey(ByteView b) : bytes(b.begin(), b.end()) {}
  BareKey(const BareKey&) = default;
  BareKey(BareKey&&) noexcept = default;
  BareKey& operator=(const BareKey& other) {
    if (this != &other) {
      wipe_if_secret();
      bytes = other.bytes;
    }
    return *this;
  }
  BareKey& operator=(BareKey&& other) noexcept {
    if (this != &other) {
      wipe_if_secret();
      bytes = std::move(other.bytes);
    }
    return *this;
  }
  ~BareKey() { wipe_if_secret(); }

  ByteView view() const { return bytes; }
  std::size_t size() const { return bytes.size(); }
  friend bool operator==(const BareKey&, const BareKey&) = default;
  // Unsigned bytes from the first, a proper prefix first.
  friend std::strong_ordering operator<=>(const BareKey& a, const BareKey& b) {
    // libstdc++ 12 compares with memcmp over a length g++ cannot prove non-negative, so g++ sees a
    // read of more than half the address space on a path that never runs.
    BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wstringop-overread")
    return std::lexicographical_compare_three_way(a.bytes.begin(), a.bytes.end(), b.bytes.begin(),
                                                  b.bytes.end());
    BRISEL_GCC_FALSE_POSITIVE_END
  }

 private:
  void wipe_if_secret() noexcept {
    if constexpr (is_secret_tag<Tag>) secure_wipe(bytes.data(), bytes.size());
  }
};

struct PublicKeyTag { static constexpr std::string_view name = "PublicKey"; };
struct SecretKeyTag {
  static constexpr std::string_view name = "SecretKey";
  static constexpr bool secret = true;
};
struct SignatureTag { static constexpr std::string_view name = "Signature"; };
struct SharedSecretTag {
  static constexpr std::string_view name = "SharedSecret";
  static constexpr bool secret = true;
};
struct NodeIdTag { static constexpr std::string_view name = "NodeId"; };
struct MemberIdTag { static constexpr std::string_view name = "MemberId"; };
struct RouteIdTag { static constexpr std::string_view name = "RouteId"; };
struct HashDigestTag { static constexpr std::string_view name = "HashDigest"; };
struct OpaqueRecordKeyTag { static constexpr std::string_view name = "OpaqueRecordKey"; };
struct HashCoordinateTag { static constexpr std::string_view name = "HashCoordinate"; };
struct NonceTag { static constexpr std::string_view name = "Nonce"; };

using BarePublicKey = BareKey<PublicKeyTag>;
using BareSecretKey = BareKey<SecretKeyTag>;
using BareSignature = BareKey<SignatureTag>;
using BareSharedSecret = BareKey<SharedSecretTag>;
using BareNodeId = BareKey<NodeIdTag>;

// Whether `id` is no node's: the all-zero id of a node id's 32 bytes, which no key pair has (an
// envelope to it is a question to whoever reads the socket, passed on by no relay).
inline bool is_no_node(const BareNodeId& id) {
  return id.bytes.size() == 32 && std::all_of(id.bytes.begin(), id.bytes.end(), [](std::uint8_t b) { return b == 0; });
}
using BareMemberId = BareKey<MemberIdTag>;
using BareRouteId = BareKey<RouteIdTag>;
using BareHashDigest = BareKey<HashDigestTag>;
using BareOpaqueRecordKey = BareKey<OpaqueRecordKeyTag>;
using BareHashCoordinate = BareKey<HashCoordinateTag>;
// A nonce carries no crypto kind: 24 bytes for BRS0.
using Nonce = BareKey<NonceTag>;

// A public key and its secret key, without a kind. Text form: the two keys in unpadded base64url
// joined by ':'.
struct BareKeyPair {
  BarePublicKey key;
  BareSecretKey secret;
  friend bool operator==(const BareKeyPair&, const BareKeyPair&) = default;
  friend std::strong_ordering operator<=>(const BareKeyPair& a, const BareKeyPair& b) {
    if (auto c = a.key <=> b.key; c != 0) return c;
    return a.secret <=> b.secret;
  }
};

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
using KeyPair = CryptoTyped<BareKeyPair>;

inline KeyPair make_keypair(const CryptoKind& kind, BarePublicKey key, BareSecretKey secret) {
  return KeyPair{kind, BareKeyPair{std::move(key), std::move(secret)}};
}
// The typed halves of a key pair (copies; the secret copy wipes itself).
inline PublicKey keypair_public_key(const KeyPair& pair) { return PublicKey{pair.kind, pair.value.key}; }
inline SecretKey keypair_secret_key(const KeyPair& pair) { return SecretKey{pair.kind, pair.value.secret}; }

// Texts of secret keys built in wiping holders, never through temporaries: the same texts as
// the plain forms (typed_key_to_text, bare_key_to_text, key_pair_display).
SecretString secret_typed_key_text(const CryptoKind& kind, ByteView secret);
SecretString secret_bare_key_text(ByteView secret);
SecretString key_pair_secret_text(const KeyPair& pair);

// A group of typed keys: at most one per crypto kind, kept in crypto-kind preference order
// (BRS0 first, then by code bytes).
template <class Typed>
struct CryptoTypedGroup {
  std::vector<Typed> items;
  friend bool operator==(const CryptoTypedGroup&, const CryptoTypedGroup&) = default;
  bool empty() const { return items.empty(); }
  std::size_t size() const { return items.size(); }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
};

using NodeIdGroup = CryptoTypedGroup<NodeId>;
using PublicKeyGroup = CryptoTypedGroup<PublicKey>;
using SecretKeyGroup = CryptoTypedGroup<SecretKey>;
using SignatureGroup = CryptoTypedGroup<Signature>;
using KeyPairGroup = CryptoTypedGroup<KeyPair>;

// Merges a list of keys: a key of a kind the group holds replaces that member in place (a replaced
// secret is wiped as it is released), any other is appended as a copy; then the members are sorted
// (BRS0 first, then by kind, then by key bytes), equal ones keeping their order.
template <class Typed>
void typed_key_group_merge(CryptoTypedGroup<Typed>& group, const std::vector<Typed>& keys) {
  for (const auto& key : keys) {
    auto it = std::find_if(group.items.begin(), group.items.end(), [&](const Typed& item) { return item.kind == key.kind; });
    if (it != group.items.end()) {
      *it = key;
    } else {
      group.items.push_back(key);
    }
  }
  if (group.items.size() > 1) std::stable_sort(group.items.begin(), group.items.end());
}

// Adds one key: the merge of a one-key list, so every group the node builds follows the same
// replace-or-append and ordering rules.
template <class Typed>
void typed_key_group_add(CryptoTypedGroup<Typed>& group, Typed key) {
  std::vector<Typed> one;
  one.push_back(std::move(key));
  typed_key_group_merge(group, one);
}

// A copy of the group's member of that kind, if any.
template <class Typed>
std::optional<Typed> typed_key_group_get(const CryptoTypedGroup<Typed>& group, const CryptoKind& kind) {
  for (const auto& item : group.items) {
    if (item.kind == kind) return item;
  }
  return std::nullopt;
}

template <class Typed>
bool typed_key_group_contains(const CryptoTypedGroup<Typed>& group, const Typed& key) {
  for (const auto& item : group.items) {
    if (item == key) return true;
  }
  return false;
}

// The kinds present, in group order.
template <class Typed>
std::vector<CryptoKind> typed_key_group_kinds(const CryptoTypedGroup<Typed>& group) {
  std::vector<CryptoKind> kinds;
  kinds.reserve(group.items.size());
  for (const auto& item : group.items) kinds.push_back(item.kind);
  return kinds;
}

}  // namespace brisel
