// Set value: the next value of one subkey of an opened record (sequence number, encryption under
// the record's key, the schema check, the writer's signature), written to the nodes closest to the
// record key, or kept locally as an offline write when the network is out of reach or too few
// nodes took it. An unchanged rewrite sends the stored value again rather than a fresh encryption,
// so that nodes never hold two different values of one sequence number from one writer.
#include <limits>

#include <fmt/format.h>

#include "brisel-core/src/crypto/core_context_crypto.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/storage_manager/types/value_signature_payload.hpp"
#include "brisel-core/src/storage_manager/types/value_subkey_check.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/secret.hpp"

namespace brisel {
namespace {

constexpr std::string_view kSetValueTarget = "stor";

std::uint64_t set_saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Wipes the plain data of a value once it is no longer needed.
struct WipedBytes {
  Bytes bytes;
  ~WipedBytes() { secure_wipe(bytes.data(), bytes.capacity()); }
};

}  // namespace

boost::asio::awaitable<APIResult<NextSignedValue>> make_next_signed_value(const Crypto& crypto, CryptoSystemPtr system,
                                                                          const RecordKey& key, ValueSubkey subkey,
                                                                          ByteView plain, const KeyPair& writer,
                                                                          std::shared_ptr<const SignedValueData> current,
                                                                          const SignedValueDescriptor& descriptor,
                                                                          const DHTSchema& schema,
                                                                          std::string_view log_key) {
  const PublicKey writer_public = keypair_public_key(writer);
  // The sequence number: unchanged data of the same writer keeps it, and the stored value goes out
  // again as it is.
  std::optional<ValueSeqNum> seq;
  bool unchanged = false;
  if (current) {
    auto old = co_await decrypt_value_data(system, key, current->value_data);
    if (!old) co_return Err(old.error());
    WipedBytes old_plain{std::move(old->data)};
    unchanged = std::equal(old_plain.bytes.begin(), old_plain.bytes.end(), plain.begin(), plain.end()) &&
                old->writer == writer_public;
    if (unchanged) {
      seq = old->seq;
    } else {
      auto next = next_value_seq(old->seq);
      if (!next) co_return Err(next.error());
      seq = *next;
    }
  } else {
    seq = 0;
  }
  if (!seq) co_return Err(BriselAPIError::generic("invalid sequence number"));
  if (plain.size() > kMaxValueDataSize) co_return Err(BriselAPIError::generic("invalid size"));
  const MemberIdDerivation member_id_of = [&crypto](const PublicKey& k) { return hash_digest_from_bytes(crypto, k); };
  auto schema_check = [&](const EncryptedValueData& evd) -> APIResult<void> {
    auto checked = check_value_for_subkey(member_id_of, schema, descriptor.owner, subkey, evd);
    if (checked) return {};
    BRISEL_DEBUG_K(kSetValueTarget, log_key, "schema validation error: {}", checked.error());
    return Err(BriselAPIError::generic(
        fmt::format("failed schema validation: {}:{}", typed_key_display(key.opaque_record_key()), subkey)));
  };
  // The stored value that goes out again passes the same check as a new one: the nodes are never
  // sent a value this subkey refuses, whatever stored it.
  if (unchanged) {
    if (auto checked = schema_check(current->value_data); !checked) co_return Err(checked.error());
    co_return NextSignedValue{current, *seq};
  }

  const CryptoGuard guard(system);
  std::optional<Bytes> nonce_bytes;
  Bytes stored_data;
  if (key.encryption_key) {
    const Nonce nonce = co_await guard.random_nonce();
    const SharedSecret secret{key.kind, *key.encryption_key};
    auto cipher = co_await guard.crypt_no_auth_unaligned(plain, nonce, secret);
    if (!cipher) co_return Err(cipher.error());
    stored_data = std::move(*cipher);
    nonce_bytes = nonce.bytes;
  } else {
    stored_data.assign(plain.begin(), plain.end());
  }
  auto evd = EncryptedValueData::create(seq, stored_data, writer_public, std::move(nonce_bytes));
  if (!key.encryption_key) secure_wipe(stored_data.data(), stored_data.capacity());
  if (!evd) co_return Err(evd.error());
  if (auto checked = schema_check(*evd); !checked) co_return Err(checked.error());
  // Signed on the calling thread, as an envelope is: one signature of at most 32 KiB costs less
  // than its hand-off to the CPU pool and back, and the set's first question waits for it.
  auto signature = system->sign(writer_public, keypair_secret_key(writer),
                                value_signature_payload(*evd, descriptor.owner, subkey));
  if (!signature) co_return Err(signature.error());
  co_return NextSignedValue{std::make_shared<const SignedValueData>(SignedValueData{std::move(*evd), std::move(*signature)}),
                            *seq};
}

boost::asio::awaitable<APIResult<std::optional<ValueData>>> StorageManager::set_value(
    RecordKey key, ValueSubkey subkey, Bytes data, std::optional<SetDHTValueOptions> options) {
  using Out = std::optional<ValueData>;
  WipedBytes plain{std::move(data)};
  auto entered = startup_lock_->enter();
  if (!entered) co_return Err(BriselAPIError::not_initialized());
  const OpaqueRecordKey opaque = key.opaque_record_key();
  const std::string key_text = typed_key_display(opaque);
  auto lock = co_await record_lock_table_.lock_subkey(opaque, subkey, SubkeyLockPurpose::Set);
  // A record in a transaction is written only through the transaction, so a plain write would race
  // its commit; the transaction is looked up before the opened record, under the same lock.
  std::optional<OpenedRecord> opened;
  {
    std::lock_guard state(mutex_);
    if (inner_.outbound_transaction_manager.record_transaction_handle_get(opaque)) {
      co_return Err(BriselAPIError::try_again("record is currently in transaction"));
    }
    if (auto it = inner_.opened_records.find(opaque); it != inner_.opened_records.end()) opened = it->second;
  }
  if (!opened) co_return Err(record_not_open_error(opaque));
  std::optional<KeyPair> writer = opened->writer;
  bool allow_offline = true;
  if (options) {
    if (options->writer) writer = options->writer;
    if (options->allow_offline) allow_offline = options->allow_offline->value;
  }
  if (!writer) co_return Err(BriselAPIError::generic("value is not writable"));
  auto local = local_record_store();
  if (!local) co_return Err(BriselAPIError::not_initialized());
  auto touched = local->with_inner(
      [&](auto& index, auto&, auto&) { return index.update_cached_record(RecordTableKey{opaque}, [](LocalRecord&) {}); });
  if (!touched) co_return Err(touched.error());
  auto read = co_await read_value_subkey(*this, opaque, subkey);
  if (!read) co_return Err(read.error());
  std::shared_ptr<const SignedValueData> current;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  if (*read) {
    if ((*read)->value) current = *(*read)->value;
    if ((*read)->descriptor) descriptor = *(*read)->descriptor;
  }
  auto crypto_component = crypto();
  auto system = opaque.kind == CRYPTO_KIND_BRS0 ? crypto_component->get(opaque.kind) : nullptr;
  if (!system) co_return Err(BriselAPIError::generic("unsupported cryptosystem for record key"));
  if (!descriptor) co_return Err(BriselAPIError::generic("must have a descriptor"));
  auto schema = decode_dht_schema(descriptor->schema_data);
  if (!schema) co_return Err(schema.error());
  const PublicKey writer_public = keypair_public_key(*writer);
  auto next = co_await make_next_signed_value(*crypto_component, system, key, subkey, plain.bytes, *writer, current,
                                              *descriptor, *schema, log_key());
  if (!next) co_return Err(next.error());
  const std::optional<ValueSeqNum> seq = next->seq;
  std::shared_ptr<const SignedValueData> value = std::move(next->value);

  const SafetySelection safety = opened->safety_selection;
  if (!is_online()) {
    if (auto r = co_await write_subkey_offline(opaque, subkey, value, safety, allow_offline); !r) co_return Err(r.error());
    co_return Out{};
  }
  BRISEL_DEBUG_K(kSetValueTarget, log_key(), "Writing subkey to the network: {}:{} len={}", key_text, subkey,
                 value->value_data.data_size());
  const auto& dht = value_dht_tuning(options_.tuning);
  std::shared_ptr<const SignedValueData> final_value;
  ValueFanoutResult fanout;
  {
    auto permits =
        co_await acquire_transfer_permits(set_saturating_mul(value->value_data.data_size(), dht.set_value_fanout), std::nullopt);
    APIResult<OutboundSetValueOutcome> outcome = Err(BriselAPIError::not_initialized());
    auto nodes = get_value_nodes(opaque);
    auto stop = startup_lock_->stop_token();
    if (!nodes) {
      outcome = Err(nodes.error());
    } else if (stop) {
      auto cache_mutex = descriptor_cache_mutex_;
      auto cache = descriptor_cache_;
      OutboundSetValueRequest request{ValueFanoutStart{opaque, safety, std::move(*nodes), std::move(*stop)}, subkey,
                                      value, descriptor,
                                      [cache_mutex, cache, opaque](const NodeId& id) {
                                        std::lock_guard l(*cache_mutex);
                                        const DescriptorCacheKey k{opaque, id};
                                        if (!cache->contains(k)) return false;
                                        cache->put(k);
                                        return true;
                                      },
                                      [cache_mutex, cache, opaque](const NodeId& id) {
                                        std::lock_guard l(*cache_mutex);
                                        cache->put(DescriptorCacheKey{opaque, id});
                                      }};
      // Apart: two awaits in one conditional expression free their result twice under this compiler.
      if (options_.set_value_fanout) {
        outcome = co_await options_.set_value_fanout(std::move(request));
      } else {
        outcome = co_await outbound_set_value(registry(), std::move(request));
      }
    }
    if (!outcome) {
      // The write is kept and queued all the same; a TryAgain of the fanout leaves it to the queue.
      if (auto r = co_await write_subkey_offline(opaque, subkey, value, safety, allow_offline); !r) co_return Err(r.error());
      if (outcome.error().kind() == BriselAPIError::Kind::TryAgain) co_return Out{};
      co_return Err(outcome.error());
    }
    final_value = outcome->value;
    fanout = std::move(outcome->fanout);
  }
  const bool too_few = set_result_needs_offline_write(fanout, dht.get_value_count, key_text, subkey, log_key());
  auto recorded = record_fanout_nodes(opaque, subkey_range_set_single(subkey), fanout, true);
  if (!recorded) co_return Err(recorded.error());
  if (!*recorded) co_return Err(BriselAPIError::key_not_found(opaque));
  if (too_few) {
    if (auto r = co_await write_subkey_offline(opaque, subkey, final_value, safety, allow_offline); !r) {
      co_return Err(r.error());
    }
  } else {
    // The value is out: a push of this subkey the offline-write task took before this write got
    // the subkey's lock has nothing left to send, and would otherwise keep the subkey queued.
    drop_offline_subkey(opaque, subkey);
    if (auto r = co_await store_local_subkey(opaque, subkey, final_value); !r) co_return Err(r.error());
  }
  // The fanout ended with the value this write made: it stands, and opening it again would only
  // give back what was written.
  if (final_value == value) co_return Out{};
  auto result = co_await decrypt_value_data(system, key, final_value->value_data);
  if (!result) co_return Err(result.error());
  WipedBytes result_plain{result->data};
  if (result->seq == seq && result_plain.bytes == plain.bytes && result->writer == writer_public) co_return Out{};
  co_return Out(std::move(*result));
}

}  // namespace brisel
