/*
 * Implements a record table behind one mutex and the per-node storage manager that works on it. An
 * operation of a node first takes a scripted fault, if one matches, then checks which records the
 * node has open, and then reads or changes the table. Errors from a fault end the operation before
 * the node's or the table's records are touched. The node's mutex and the table's mutex are never
 * held together, and neither is held across a co_await, so a suspended operation blocks no other
 * node. Callbacks given to read and modify run under the table's lock and must not call back into
 * the table.
 */
#include "brisel-core/testing/in_memory_dht.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-core/src/storage_manager/record_key_derivation.hpp"
#include "brisel-core/src/storage_manager/types/encrypted_value_data.hpp"

namespace brisel::testing {
namespace {

// Names the record by its opaque key only: the full key text carries the record's encryption key,
// which must never reach an error value or a log line.
BriselAPIError record_not_open(const RecordKey& key) {
  return BriselAPIError::invalid_argument("record not open", "record_key", typed_key_display(key.opaque_record_key()));
}

// The subkeys a writer may write: all of them for the owner, its member range for a member.
bool may_write(const InMemoryDHT::StoredRecord& record, const PublicKey& writer, const MemberId& member_id,
               ValueSubkey subkey) {
  if (writer == record.owner) return true;
  const auto* smpl = std::get_if<DHTSchemaSMPL>(&record.schema);
  // Under a schema without members the owner is the only writer.
  if (!smpl) return false;
  // Member ranges follow the owner's o_cnt subkeys, in the order the schema lists the members.
  // With o_cnt 2 and members of m_cnt 3 and 1, the first member may write subkeys 2 to 4 and the
  // second only subkey 5. A range belongs to one member id, so a match in id alone is not enough.
  std::uint64_t first = smpl->o_cnt;
  for (const auto& m : smpl->members) {
    const std::uint64_t end = first + m.m_cnt;
    if (m.m_key == member_id.value && subkey >= first && subkey < end) return true;
    first = end;
  }
  return false;
}

// The largest data one subkey of the schema may hold: the record's total spread evenly over all
// its subkeys, never above the limit of any one value. Every storing node applies it.
std::size_t subkey_size_limit(const DHTSchema& schema) {
  constexpr std::uint64_t kMaxRecordDataSize = 1048576;
  // A schema without subkeys gets limit 0, which also keeps the division below from dividing by
  // zero. The division rounds down: 100 subkeys give 10485 bytes each, unless kMaxValueDataSize is
  // lower.
  const std::uint64_t subkeys = dht_schema_subkey_count(schema);
  if (subkeys == 0) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(kMaxValueDataSize, kMaxRecordDataSize / subkeys));
}

// Hex of at most the first 64 bytes, so an error about an oversized value stays at 128 characters
// or fewer. The bytes 0x0a 0xff become "0aff".
std::string printable_prefix(const Bytes& data) {
  std::string out;
  for (std::size_t i = 0; i < data.size() && i < 64; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

}  // namespace

std::size_t InMemoryDHT::record_count() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

// Returns a full copy, values included, so the caller can inspect it without the lock and sees
// none of the later writes.
std::optional<InMemoryDHT::StoredRecord> InMemoryDHT::find(const OpaqueRecordKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

bool InMemoryDHT::insert(StoredRecord record) {
  std::lock_guard lock(mutex_);
  // The key is copied out before the record is moved; taken inside the emplace call, it could be
  // read from a record already moved from. An existing record is left as it was, since emplace
  // does not overwrite.
  const auto key = record.key.opaque_record_key();
  return records_.emplace(key, std::move(record)).second;
}

void InMemoryDHT::script(DhtFault fault) {
  std::lock_guard lock(mutex_);
  // A fault with zero firings is dropped here, because take_fault decrements before it compares
  // with zero and the unsigned count would wrap round.
  if (fault.times > 0) faults_.push_back(std::move(fault));
}

// Counts queued faults, not firings: one with times 3 counts as one until its third firing removes
// it.
std::size_t InMemoryDHT::pending_faults() const {
  std::lock_guard lock(mutex_);
  return faults_.size();
}

std::optional<DhtFault> InMemoryDHT::take_fault(DhtFault::Operation operation, std::optional<ValueSubkey> subkey) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // Faults are tried in the order they were scripted. One without a subkey matches every subkey,
    // so if it stands before one for subkey 3, a read of subkey 3 takes the general fault first.
    if (it->operation != operation || (it->subkey && it->subkey != subkey)) continue;
    // Copied before the decrement, since the erase below destroys the queued entry. A copied hold
    // still shares its DhtHold with the test that scripted it.
    DhtFault fired = *it;
    if (--it->times == 0) faults_.erase(it);
    return fired;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<DhtFault>> InMemoryStorageManager::scripted(DhtFault::Operation operation,
                                                                                 std::optional<ValueSubkey> subkey) {
  auto fault = dht_->take_fault(operation, subkey);
  if (!fault) co_return std::nullopt;
  // A hold ends as "no fault", so the operation then runs normally. Its firing is used up before
  // the wait, so a cancelled caller does not give it back, and no second fault is looked up after
  // the release.
  if (auto* hold = std::get_if<std::shared_ptr<DhtHold>>(&fault->action)) {
    auto gate = *hold;
    gate->reached_.set();
    co_await gate->released_.wait();
    co_return std::nullopt;
  }
  co_return fault;
}

InMemoryStorageManager::InMemoryStorageManager(const BriselComponentRegistry& registry,
                                               std::shared_ptr<InMemoryDHT> dht)
    : BriselComponent(registry), dht_(std::move(dht)) {}

boost::asio::awaitable<ComponentResult> InMemoryStorageManager::init() { co_return ComponentResult{}; }
boost::asio::awaitable<ComponentResult> InMemoryStorageManager::post_init() { co_return ComponentResult{}; }
boost::asio::awaitable<void> InMemoryStorageManager::pre_terminate() {
  std::lock_guard lock(mutex_);
  // Only the open set is cleared. held_ keeps its keys, so closing one of these records afterwards
  // still succeeds.
  opened_.clear();
  co_return;
}
boost::asio::awaitable<void> InMemoryStorageManager::terminate() { co_return; }

boost::asio::awaitable<APIResult<RecordKey>> InMemoryStorageManager::get_record_key(
    const DHTSchema& schema, const PublicKey& owner_key, const std::optional<SharedSecret>& encryption_key) {
  auto crypto = this->crypto<Crypto>();
  co_return co_await make_record_key(*crypto, schema, owner_key, encryption_key);
}

APIResult<MemberId> InMemoryStorageManager::generate_member_id(const PublicKey& writer_key) {
  return derive_member_id(*crypto<Crypto>(), writer_key);
}

APIResult<void> InMemoryStorageManager::validate_record_key(const RecordKey& key) {
  return check_record_key(*crypto<Crypto>(), key);
}

boost::asio::awaitable<APIResult<DHTRecordDescriptor>> InMemoryStorageManager::create_record(
    CryptoKind kind, DHTSchema schema, std::optional<KeyPair> owner, SafetySelection,
    std::optional<SharedSecret> encryption_key) {
  if (auto fault = co_await scripted(DhtFault::Operation::Create, std::nullopt)) {
    // Only an error may arrive here: scripted turns holds into nullopt, and a ValueData scripted
    // for this operation would make std::get throw std::bad_variant_access.
    co_return Err(std::get<BriselAPIError>(fault->action));
  }
  auto crypto = this->crypto<Crypto>();
  auto system = crypto->get(kind);
  if (!system) co_return Err(BriselAPIError::generic("unsupported cryptosystem"));
  CryptoGuard guard(system);
  // A missing owner gets a fresh key pair of the requested kind, and a missing encryption key a
  // random one. Both must be settled before the record key is made from them.
  if (!owner) owner = co_await guard.generate_keypair();
  if (owner->kind != kind) co_return Err(BriselAPIError::generic("owner is wrong crypto kind"));
  if (!encryption_key) encryption_key = co_await guard.random_shared_secret();
  const PublicKey owner_key = keypair_public_key(*owner);
  auto key = co_await make_record_key(*crypto, schema, owner_key, encryption_key);
  if (!key) co_return Err(key.error());

  InMemoryDHT::StoredRecord record{*key, owner_key, schema, {}};
  // Inserted before the node's own maps change, so a duplicate key leaves this node's open records
  // and default writers as they were.
  if (!dht_->insert(std::move(record))) co_return Err(BriselAPIError::internal("record already exists"));
  {
    std::lock_guard lock(mutex_);
    // The owner becomes the default writer, so set_value without options can write every subkey of
    // the schema.
    opened_[key->opaque_record_key()] = OpenedRecord{owner};
    held_.insert(key->opaque_record_key());
  }
  co_return DHTRecordDescriptor{*key, owner_key, keypair_secret_key(*owner), schema};
}

boost::asio::awaitable<APIResult<DHTRecordDescriptor>> InMemoryStorageManager::open_record(
    RecordKey key, std::optional<KeyPair> default_writer, SafetySelection) {
  if (auto fault = co_await scripted(DhtFault::Operation::Open, std::nullopt)) {
    co_return Err(std::get<BriselAPIError>(fault->action));
  }
  // The record's header alone (its values stay in the table).
  std::optional<InMemoryDHT::StoredRecord> stored;
  dht_->read(key.opaque_record_key(), [&](const InMemoryDHT::StoredRecord& record) {
    stored.emplace(InMemoryDHT::StoredRecord{record.key, record.owner, record.schema, {}});
  });
  if (!stored) co_return Err(BriselAPIError::key_not_found(key.opaque_record_key()));
  {
    std::lock_guard lock(mutex_);
    // Opening again replaces the earlier default writer, even with none. Opens are not counted, so
    // one close ends them all.
    opened_[key.opaque_record_key()] = OpenedRecord{default_writer};
    held_.insert(key.opaque_record_key());
  }
  std::optional<SecretKey> owner_secret;
  // The secret is returned only when the given writer is the owner itself; a member's key pair
  // opens the record without it.
  if (default_writer && keypair_public_key(*default_writer) == stored->owner) {
    owner_secret = keypair_secret_key(*default_writer);
  }
  // The caller's key carries the encryption key it knows.
  co_return DHTRecordDescriptor{key, stored->owner, owner_secret, stored->schema};
}

boost::asio::awaitable<APIResult<std::optional<ValueData>>> InMemoryStorageManager::get_value(RecordKey key,
                                                                                              ValueSubkey subkey,
                                                                                              bool) {
  // Runs before the open check, so a scripted value is answered even for a record this node has
  // not opened.
  if (auto fault = co_await scripted(DhtFault::Operation::Get, subkey)) {
    if (auto* value = std::get_if<ValueData>(&fault->action)) co_return std::optional<ValueData>(*value);
    co_return Err(std::get<BriselAPIError>(fault->action));
  }
  {
    std::lock_guard lock(mutex_);
    if (!opened_.contains(key.opaque_record_key())) co_return Err(record_not_open(key));
  }
  // Only the one value is copied out of the table.
  std::optional<ValueData> found;
  // The early return in the callback leaves only the callback, so known stays true. A subkey
  // without a value is thus a success with an empty optional, while an unknown record is an error.
  const bool known = dht_->read(key.opaque_record_key(), [&](const InMemoryDHT::StoredRecord& stored) {
    // As the real storage manager: a subkey the schema lacks holds no value.
    if (subkey >= dht_schema_subkey_count(stored.schema)) return;
    auto it = stored.subkeys.find(subkey);
    if (it != stored.subkeys.end()) found.emplace(ValueData{it->second.seq, it->second.data, it->second.writer});
  });
  if (!known) co_return Err(BriselAPIError::key_not_found(key.opaque_record_key()));
  co_return found;
}

// An empty optional means the value was written. A returned value is a scripted newer one, and
// then nothing was written.
boost::asio::awaitable<APIResult<std::optional<ValueData>>> InMemoryStorageManager::set_value(
    RecordKey key, ValueSubkey subkey, Bytes data, std::optional<SetDHTValueOptions> options) {
  if (auto fault = co_await scripted(DhtFault::Operation::Set, subkey)) {
    if (auto* newer = std::get_if<ValueData>(&fault->action)) co_return std::optional<ValueData>(*newer);
    co_return Err(std::get<BriselAPIError>(fault->action));
  }
  std::optional<KeyPair> writer;
  {
    std::lock_guard lock(mutex_);
    auto it = opened_.find(key.opaque_record_key());
    if (it == opened_.end()) co_return Err(record_not_open(key));
    writer = it->second.writer;
  }
  // Overrides the default writer for this call only; the opened record keeps its own.
  if (options && options->writer) writer = options->writer;
  if (!writer) co_return Err(BriselAPIError::generic("value is not writable"));
  if (data.size() > kMaxValueDataSize) co_return Err(BriselAPIError::generic("invalid size"));
  // The header is copied so that the schema, size and permission checks run without the table's
  // lock.
  std::optional<InMemoryDHT::StoredRecord> stored;
  dht_->read(key.opaque_record_key(), [&](const InMemoryDHT::StoredRecord& record) {
    stored.emplace(InMemoryDHT::StoredRecord{record.key, record.owner, record.schema, {}});
  });
  if (!stored) co_return Err(BriselAPIError::key_not_found(key.opaque_record_key()));
  // As the real storage manager, which names the record by its opaque key only.
  if (subkey >= dht_schema_subkey_count(stored->schema)) {
    co_return Err(BriselAPIError::generic(
        fmt::format("failed schema validation: {}:{}", typed_key_display(key.opaque_record_key()), subkey)));
  }
  // The schema's own limit, which may be tighter than the general one checked above.
  if (data.size() > subkey_size_limit(stored->schema)) {
    co_return Err(BriselAPIError::invalid_argument("value too big", "data", printable_prefix(data)));
  }
  const PublicKey writer_key = keypair_public_key(*writer);
  auto member_id = generate_member_id(writer_key);
  if (!member_id) co_return Err(member_id.error());
  if (!may_write(*stored, writer_key, *member_id, subkey)) co_return Err(BriselAPIError::generic("value is not writable"));

  // The table has no way to erase a record, so the one checked above is still there. The sequence
  // number is read and raised under one lock, so writes from two nodes each get their own. The
  // first write stores 0, and three writes to a subkey leave it at 2. No sequence is compared, so
  // the last write wins.
  dht_->modify(key.opaque_record_key(), [&](InMemoryDHT::StoredRecord& record) {
    auto it = record.subkeys.find(subkey);
    if (it == record.subkeys.end()) {
      record.subkeys.emplace(subkey, InMemoryDHT::StoredValue{0, std::move(data), writer_key});
    } else {
      it->second.seq += 1;
      it->second.data = std::move(data);
      it->second.writer = writer_key;
    }
  });
  co_return std::optional<ValueData>{};
}

boost::asio::awaitable<APIResult<void>> InMemoryStorageManager::close_record(RecordKey key) {
  {
    std::lock_guard lock(mutex_);
    // Counted in its own scope before any fault or hold, so failed and waiting closes count too
    // and the mutex is free while the hold waits.
    ++close_calls_;
  }
  if (auto fault = co_await scripted(DhtFault::Operation::Close, std::nullopt)) {
    // A scripted error returns before the erase, so the record stays open on this node.
    co_return Err(std::get<BriselAPIError>(fault->action));
  }
  std::lock_guard lock(mutex_);
  // A record this node holds but no longer has open closes without error; one it never held is
  // unknown here.
  if (opened_.erase(key.opaque_record_key()) == 0 && !held_.contains(key.opaque_record_key())) {
    co_return Err(BriselAPIError::key_not_found(key.opaque_record_key()));
  }
  co_return APIResult<void>{};
}

std::size_t InMemoryStorageManager::open_record_count() const {
  std::lock_guard lock(mutex_);
  return opened_.size();
}

std::size_t InMemoryStorageManager::close_calls() const {
  std::lock_guard lock(mutex_);
  return close_calls_;
}

}  // namespace brisel::testing
