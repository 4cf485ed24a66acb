#pragma once
// Record keys, member ids and record-key checks: pure derivations over the BRS0 cryptosystem, the
// same on every node.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/record_key.hpp"

namespace brisel {

class Crypto;

// BLAKE3 over "BRS0", the owner key's 32 bytes and the schema's encoded bytes. Checks, in order:
// the owner key's kind ("unsupported cryptosystem"), the encryption key as a shared secret, the
// schema. The hash runs through the crypto guard.
// The checks live here rather than only in get_record_key: record creation calls this too, with
// the schema it has already checked, so a second pass costs little and no caller can hash an
// unchecked schema or encryption key. It takes the schema and encodes it itself for the same
// reason: the bytes hashed are always the encoding of a schema that passed the checks.
boost::asio::awaitable<APIResult<RecordKey>> make_record_key(const Crypto& crypto, const DHTSchema& schema,
                                                             const PublicKey& owner_key,
                                                             const std::optional<SharedSecret>& encryption_key);
// The bytes the record key hashes (exposed so that tests check them against an independent hasher).
Bytes record_key_hash_input(const DHTSchema& schema, const PublicKey& owner_key);

// A 32-byte key is its own member id; otherwise BRS0 hashes it.
APIResult<MemberId> derive_member_id(const Crypto& crypto, const PublicKey& writer_key);

// Kind BRS0, 32-byte opaque key, and an encryption key of the shared-secret length when present.
APIResult<void> check_record_key(const Crypto& crypto, const RecordKey& key);

}  // namespace brisel
