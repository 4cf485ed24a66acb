/*
 * Derives record keys and member ids by hashing, and checks the shape of a finished record key.
 * The same schema and owner key lead to the same opaque key. The cryptosystem is looked up by the
 * kind of the key at hand, and a missing one comes back as an error result.
 */
#include "brisel-core/src/storage_manager/record_key_derivation.hpp"

#include <fmt/format.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/guard.hpp"

namespace brisel {

namespace {
constexpr std::size_t kMemberIdLength = 32;
}  // namespace

// The parts are joined without separators or lengths, so their order and every byte of the schema
// encoding decide the key; a change here would give existing records other keys.
Bytes record_key_hash_input(const DHTSchema& schema, const PublicKey& owner_key) {
  Bytes out(owner_key.kind.bytes.begin(), owner_key.kind.bytes.end());
  out.insert(out.end(), owner_key.value.bytes.begin(), owner_key.value.bytes.end());
  const Bytes encoded = encode_dht_schema(schema);
  out.insert(out.end(), encoded.begin(), encoded.end());
  return out;
}

boost::asio::awaitable<APIResult<RecordKey>> make_record_key(const Crypto& crypto, const DHTSchema& schema,
                                                             const PublicKey& owner_key,
                                                             const std::optional<SharedSecret>& encryption_key) {
  auto system = crypto.get(owner_key.kind);
  if (!system) co_return Err(BriselAPIError::generic("unsupported cryptosystem"));
  if (encryption_key) {
    if (auto r = validate_typed_shared_secret(crypto, *encryption_key); !r) co_return Err(r.error());
  }
  if (auto e = validate_dht_schema(schema)) co_return Err(*e);
  const Bytes input = record_key_hash_input(schema, owner_key);
  const HashDigest digest = co_await CryptoGuard(system).generate_hash(input);
  RecordKey key;
  key.kind = owner_key.kind;
  key.opaque = BareOpaqueRecordKey(digest.value.view());
  // The encryption key travels with the record key but is not hashed: two calls that differ in it
  // alone give the same opaque part.
  if (encryption_key) key.encryption_key = encryption_key->value;
  co_return key;
}

APIResult<MemberId> derive_member_id(const Crypto& crypto, const PublicKey& writer_key) {
  // A key of this length is returned before the cryptosystem lookup, so its kind is not checked
  // here.
  if (writer_key.value.size() == kMemberIdLength) {
    return MemberId{writer_key.kind, BareMemberId(writer_key.value.view())};
  }
  auto system = crypto.get(writer_key.kind);
  if (!system) return Err(BriselAPIError::generic("unsupported cryptosystem"));
  const HashDigest digest = system->generate_hash(writer_key.value.view());
  // first() requires that many bytes to be present, so a shorter digest has to be turned away
  // beforehand; a longer one is cut to its first 32 bytes.
  if (digest.value.size() < kMemberIdLength) {
    return Err(BriselAPIError::internal(fmt::format("generate_hash needs to produce at least {} bytes", kMemberIdLength)));
  }
  return MemberId{writer_key.kind, BareMemberId(ByteView(digest.value.bytes).first(kMemberIdLength))};
}

APIResult<void> check_record_key(const Crypto& crypto, const RecordKey& key) {
  auto system = crypto.get(key.kind);
  if (!system) return Err(BriselAPIError::generic("unsupported record key kind"));
  if (key.opaque.size() != 32) {
    return Err(BriselAPIError::generic(fmt::format("invalid record key length: {} != 32", key.opaque.size())));
  }
  // The expected length comes from the cryptosystem of the key's kind; a record key without an
  // encryption key passes.
  if (key.encryption_key && key.encryption_key->size() != system->shared_secret_length()) {
    return Err(BriselAPIError::generic(fmt::format("invalid encryption key length: {} != {}",
                                                   key.encryption_key->size(), system->shared_secret_length())));
  }
  return {};
}

}  // namespace brisel
