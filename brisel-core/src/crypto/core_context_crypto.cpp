/*
 * Thin wrappers that apply key groups, signing and digests to the types used with the core
 * context, leaving the cryptography to the cryptosystem and the crypto component.
 */
#include "brisel-core/src/crypto/core_context_crypto.hpp"

#include "brisel-core/src/crypto/crypto.hpp"

namespace brisel {

void key_pair_group_add(KeyPairGroup& group, KeyPair pair) { typed_key_group_add(group, std::move(pair)); }

APIResult<std::vector<Signature>> generate_signatures(const CryptoSystem& cryptosystem, ByteView message,
                                                      const std::vector<KeyPair>& pairs) {
  std::vector<Signature> signatures;
  signatures.reserve(pairs.size());
  for (const auto& pair : pairs) {
    if (pair.kind != CRYPTO_KIND_BRS0) continue;
    auto signature = cryptosystem.sign(keypair_public_key(pair), keypair_secret_key(pair), message);
    // Signatures already made are dropped here, so a caller gets the whole list or an error. A
    // list without BRS0 pairs gives an empty list, not an error.
    if (!signature) return Err(signature.error());
    signatures.push_back(std::move(*signature));
  }
  return signatures;
}

APIResult<HashDigest> hash_digest_from_bytes(const BriselComponentRegistryAccessor& core_context,
                                             const CryptoKind& kind, ByteView bytes) {
  // A 32-byte value needs no crypto component; the hashing rule lives with the component.
  if (bytes.size() == 32) return HashDigest{kind, BareHashDigest(bytes)};
  // Picks the overload that takes the crypto component; it returns a MemberId, which is rewrapped
  // below as a HashDigest.
  auto id = hash_digest_from_bytes(*core_context.crypto(), kind, bytes);
  if (!id) return Err(id.error());
  return HashDigest{id->kind, BareHashDigest(id->value.view())};
}

}  // namespace brisel
