#pragma once
// What the record-store benchmarks and the benchmarks of transactions on the store share: scratch
// database files, an encrypted table over them, a runtime for one operation at a time, a lock table
// that never waits, record keys and a default-schema descriptor.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/testing/run_to_end.hpp"
#include "brisel-core/testing/scratch_folder.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel::bench {

// `name`'s database file in this process's scratch folder for `prefix` (removed at exit), with the
// files an earlier run of this process left under that name removed.
inline std::filesystem::path scratch_database(std::string_view prefix, const std::string& name) {
  auto path = brisel::testing::process_scratch_folder(prefix) / name;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  return path;
}

inline CryptoSystemPtr bench_cryptosystem() {
  static auto* registry = [] {
    auto* r = new BriselComponentRegistry{BriselStartupOptions{}};
    r->register_component<Crypto>();
    return r;
  }();
  return registry->lookup<Crypto>()->brs0();
}

inline TableDB scratch_table(std::string_view prefix, const std::string& name) {
  auto kv = KeyValueDatabase::open(scratch_database(prefix, name).string(), 1);
  if (!kv) throw std::runtime_error(kv.error().to_string());
  auto ctx = std::make_shared<TableStoreContext>();
  ctx->config = [] { return TableStoreConfig{}; };
  SharedSecret key;
  key.value = BareSharedSecret(Bytes(32, 0x42));
  return TableDB(name, bench_cryptosystem(), ctx, *kv, key, key, 1);
}

// One operation on a context of its own; what it throws comes out of the call.
template <class T>
T run_io(boost::asio::awaitable<T> op) {
  return brisel::testing::run_to_end(std::move(op));
}

struct NoRecordLocks final : RecordStoreLockTable {
  struct Hold final : RecordLockHold {};
  boost::asio::awaitable<RecordLockHoldPtr> lock_record(const OpaqueRecordKey&, RecordStoreLockPurpose) override {
    co_return std::make_unique<Hold>();
  }
  boost::asio::awaitable<RecordLockHoldPtr> lock_records(std::vector<OpaqueRecordKey>, RecordStoreLockPurpose) override {
    co_return std::make_unique<Hold>();
  }
  boost::asio::awaitable<RecordLockHoldPtr> lock_subkey(const OpaqueRecordKey&, ValueSubkey,
                                                        RecordStoreSubkeyLockPurpose) override {
    co_return std::make_unique<Hold>();
  }
  boost::asio::awaitable<RecordLockHoldPtr> peek_lock(const OpaqueRecordKey&) override {
    co_return std::make_unique<Hold>();
  }
};

// Key `i`: its number in the first eight bytes, the rest zero.
inline OpaqueRecordKey numbered_record_key(std::uint64_t i) {
  OpaqueRecordKey k;
  Bytes b(32, 0);
  for (int j = 0; j < 8; ++j) b[j] = static_cast<std::uint8_t>(i >> (8 * j));
  k.value = BareOpaqueRecordKey(b);
  return k;
}

// A default-schema descriptor of `o_cnt` owner subkeys; its signature is never checked here.
inline std::shared_ptr<const SignedValueDescriptor> default_schema_descriptor(std::uint16_t o_cnt) {
  auto d = std::make_shared<SignedValueDescriptor>();
  d->owner.value = BarePublicKey(Bytes(32, 1));
  d->schema_data = encode_dht_schema(DHTSchema{DHTSchemaDFLT{o_cnt}});
  d->signature.value = BareSignature(Bytes(64, 1));
  return d;
}

}  // namespace brisel::bench
