#pragma once
// Operations over keys that components reach through the core context: key pair groups,
// signatures with every key pair of a list, and typed 32-byte digests.
#include <vector>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/crypto_system.hpp"

namespace brisel {

// One pair per crypto kind: a pair of a kind already present replaces it in place (its secret is
// wiped as it goes); otherwise the pair is appended and the group kept in kind preference order.
void key_pair_group_add(KeyPairGroup& group, KeyPair pair);

// Signs `message` with every BRS0 pair of `pairs`, in order; other kinds are skipped. The first
// signing failure is the result.
APIResult<std::vector<Signature>> generate_signatures(const CryptoSystem& cryptosystem, ByteView message,
                                                      const std::vector<KeyPair>& pairs);

// The one rule for typed 32-byte ids: a 32-byte value as it is (any kind), anything else the
// first 32 bytes of its BRS0 hash.
APIResult<HashDigest> hash_digest_from_bytes(const BriselComponentRegistryAccessor& core_context,
                                             const CryptoKind& kind, ByteView bytes);

template <class Bare>
APIResult<HashDigest> hash_digest_from_bytes(const BriselComponentRegistryAccessor& core_context,
                                             const CryptoTyped<Bare>& value) {
  return hash_digest_from_bytes(core_context, value.kind, value.value.view());
}

}  // namespace brisel
