/*
 * Signs messages with BRS0 key pairs and turns byte strings of any length into a 32-byte digest,
 * reaching the cryptosystem through a parameter or the component registry.
 */
#include "brisel-core/src/core_context_crypto.hpp"

#include <fmt/format.h>

#include "brisel-core/src/crypto/crypto.hpp"

namespace brisel {

namespace {
constexpr std::size_t kDigestLength = 32;
}  // namespace

void key_pair_group_add(KeyPairGroup& group, KeyPair pair) { typed_key_group_add(group, std::move(pair)); }

APIResult<std::vector<Signature>> generate_signatures(const CryptoSystem& cryptosystem, ByteView message,
                                                      const std::vector<KeyPair>& pairs) {
  std::vector<Signature> signatures;
  signatures.reserve(pairs.size());
  for (const auto& pair : pairs) {
    // Pairs of another kind are skipped without an error, so the result can be shorter than
    // `pairs` and its indexes need not match.
    if (pair.kind != CRYPTO_KIND_BRS0) continue;
    auto signature = cryptosystem.sign(keypair_public_key(pair), keypair_secret_key(pair), message);
    if (!signature) return Err(signature.error());
    signatures.push_back(std::move(*signature));
  }
  return signatures;
}

APIResult<HashDigest> hash_digest_from_bytes(const BriselComponentRegistryAccessor& core_context,
                                             const CryptoKind& kind, ByteView bytes) {
  // Exactly 32 bytes are taken as a finished digest, unhashed and under the caller's kind; 31 or
  // 33 bytes go on to be hashed, which only BRS0 supports.
  if (bytes.size() == kDigestLength) return HashDigest{kind, BareHashDigest(bytes)};
  auto crypto = core_context.crypto();
  if (kind != CRYPTO_KIND_BRS0) return Err(BriselAPIError::generic("unsupported cryptosystem"));
  auto digest = crypto->brs0()->generate_hash(bytes);
  if (digest.value.size() < kDigestLength) {
    return Err(BriselAPIError::internal(fmt::format("generate_hash needs to produce at least {} bytes", kDigestLength)));
  }
  digest.value.bytes.resize(kDigestLength);
  digest.kind = CRYPTO_KIND_BRS0;
  return digest;
}

}  // namespace brisel
