#include "brisel-core/src/storage_manager/signed_value_validation.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include <blake3/blake3.hpp>
#include <sodium.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {

namespace {

// Value and descriptor signatures that verified. One value reaches a node many times: in the
// answer of every node of a fanout that holds it, in the decoding check of each answer and again
// where the answer is used, in change notices and inbound writes. Each verification costs about
// what a round trip's envelope work does. An entry is a digest of everything a verification reads,
// so a hit stands only for the same key, signature and message; only successes are kept (a
// failure is verified again each time). A digest has two places (a set of two slots), the older
// giving way, so a value and its descriptor, kept together, never push each other out.
class VerifiedSignatures {
 public:
  using Digest = blake3::Hash;

  static Digest digest(CryptoKind system, const PublicKey& key, ByteView data, const Signature& signature) {
    // Keyed, the key random per process: a peer cannot choose values whose entries land on the
    // slot of another's.
    static const std::array<std::uint8_t, blake3::KEY_LEN> process_key = [] {
      std::array<std::uint8_t, blake3::KEY_LEN> k;
      randombytes_buf(k.data(), k.size());
      return k;
    }();
    blake3::Hasher h = blake3::Hasher::new_keyed(process_key);
    const auto framed = [&h](ByteView bytes) {
      std::array<std::uint8_t, 8> length;
      for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(std::uint64_t{bytes.size()} >> (8 * i));
      h.update(length).update(bytes);
    };
    h.update(system.bytes).update(key.kind.bytes).update(signature.kind.bytes);
    framed(key.value.view());
    framed(signature.value.view());
    framed(data);
    return h.finalize();
  }

  bool contains(const Digest& d) {
    std::lock_guard lock(mutex_);
    const Set& set = sets_[index(d)];
    return std::any_of(set.ways.begin(), set.ways.end(), [&](const auto& way) { return way && *way == d; });
  }
  void keep(const Digest& d) {
    std::lock_guard lock(mutex_);
    Set& set = sets_[index(d)];
    if (std::any_of(set.ways.begin(), set.ways.end(), [&](const auto& way) { return way && *way == d; })) return;
    // The way not written last is the older one.
    set.ways[set.newest ^ 1] = d;
    set.newest ^= 1;
  }

 private:
  struct Set {
    std::array<std::optional<Digest>, 2> ways;
    std::size_t newest = 1;
  };
  static std::size_t index(const Digest& d) { return (std::size_t{d[0]} | (std::size_t{d[1]} << 8)) % kSets; }
  static constexpr std::size_t kSets = 512;
  std::mutex mutex_;
  std::array<Set, kSets> sets_;
};

VerifiedSignatures& verified_signatures() {
  static VerifiedSignatures table;
  return table;
}

}  // namespace

boost::asio::awaitable<APIResult<bool>> verify_value_signature(const CryptoSystemPtr& crypto, const PublicKey& key,
                                                               ByteView data, const Signature& signature) {
  const auto digest = VerifiedSignatures::digest(crypto->kind(), key, data, signature);
  if (verified_signatures().contains(digest)) co_return true;
  // Checked on the calling thread, as an envelope's signature is: a value is at most 32 KiB, so
  // the check costs about what its two hand-offs to the CPU pool and back did, and the message
  // that carries the value waits for it either way.
  auto verified = crypto->verify(key, data, signature);
  if (verified && *verified) verified_signatures().keep(digest);
  co_return verified;
}

boost::asio::awaitable<APIResult<bool>> validate_signed_value_data(const SignedValueData& value, const PublicKey& owner,
                                                                   ValueSubkey subkey, CryptoSystemPtr crypto) {
  const PublicKey writer = value.value_data.writer();
  if (writer.kind != crypto->kind() || value.signature.kind != crypto->kind()) co_return false;
  const Bytes payload = value_signature_payload(value.value_data, owner, subkey);
  co_return co_await verify_value_signature(crypto, writer, payload, value.signature);
}

boost::asio::awaitable<APIResult<void>> validate_signed_value_descriptor(const SignedValueDescriptor& descriptor,
                                                                         CryptoSystemPtr crypto,
                                                                         const OpaqueRecordKey& key) {
  const CryptoKind kind = crypto->kind();
  if (descriptor.owner.kind != kind) {
    co_return Err(BriselAPIError::parse_error("wrong kind of owner for signed value descriptor",
                                              typed_key_display(descriptor.owner)));
  }
  if (descriptor.signature.kind != kind) {
    co_return Err(BriselAPIError::parse_error("wrong kind of signature for signed value descriptor",
                                              typed_key_display(descriptor.signature)));
  }
  const CryptoGuard guard(crypto);
  auto verified = co_await verify_value_signature(crypto, descriptor.owner, descriptor.schema_data, descriptor.signature);
  if (!verified) co_return Err(verified.error());
  if (!*verified) {
    co_return Err(BriselAPIError::parse_error("failed to validate signature of signed value descriptor",
                                              typed_key_display(descriptor.signature)));
  }
  if (auto schema = decode_dht_schema(descriptor.schema_data); !schema) co_return Err(schema.error());
  Bytes input(kind.bytes.begin(), kind.bytes.end());
  input.insert(input.end(), descriptor.owner.value.bytes.begin(), descriptor.owner.value.bytes.end());
  input.insert(input.end(), descriptor.schema_data.begin(), descriptor.schema_data.end());
  const HashDigest digest = co_await guard.generate_hash(input);
  const OpaqueRecordKey computed{kind, BareOpaqueRecordKey(digest.value.view())};
  if (computed != key) {
    co_return Err(BriselAPIError::parse_error("failed to validate record key match", typed_key_display(computed)));
  }
  co_return APIResult<void>{};
}

boost::asio::awaitable<NetworkResult<void>> validate_value_with_descriptor(const Crypto& crypto,
                                                                           const OpaqueRecordKey& key,
                                                                           const SignedValueDescriptor& descriptor,
                                                                           const SignedValueData& value,
                                                                           ValueSubkey subkey) {
  auto system = key.kind == CRYPTO_KIND_BRS0 ? crypto.get(CRYPTO_KIND_BRS0) : nullptr;
  if (!system) co_return NetworkResult<void>::invalid_message("unsupported cryptosystem");
  if (auto r = co_await validate_signed_value_descriptor(descriptor, system, key); !r) {
    co_return NetworkResult<void>::invalid_message("invalid descriptor signature or record-key binding");
  }
  auto valid = co_await validate_signed_value_data(value, descriptor.owner, subkey, system);
  if (!valid || !*valid) co_return NetworkResult<void>::invalid_message("invalid signed value data signature");
  co_return NetworkResult<void>::value();
}

BriselAPIError network_result_error_to_api_error(NetworkResultKind kind, std::string_view text,
                                                 const IoError* io_error) {
  switch (kind) {
    case NetworkResultKind::Timeout:
      return BriselAPIError::timeout();
    case NetworkResultKind::ServiceUnavailable:
      return BriselAPIError::invalid_target(std::string(text));
    case NetworkResultKind::NoConnection:
      return BriselAPIError::no_connection(io_error ? io_error->to_string() : std::string());
    case NetworkResultKind::AlreadyExists:
      return BriselAPIError::no_connection("Already exists: " + (io_error ? io_error->to_string() : std::string()));
    case NetworkResultKind::InvalidMessage:
      return BriselAPIError::parse_error("Invalid message", std::string(text));
    case NetworkResultKind::Value:
      break;
  }
  return BriselAPIError::internal("network result has a value");
}

}  // namespace brisel
