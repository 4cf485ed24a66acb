// The storage manager's hot paths against the plainest code that does the same work: a subkey
// lock and a 16-record lock against raw async mutexes (target: within 3x), and the value and
// descriptor checks against the cryptosystem's bare verification (plus one BLAKE3 hash for the
// descriptor; target: within 1.3x); the metadata save against one raw table transaction of the
// same texts (target: within 1.5x); the transaction book's tallies and stage consensus against
// brute-force models (target: within 3x).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/storage_manager/outbound_transaction_manager/outbound_transaction_state.hpp"
#include "brisel-core/src/storage_manager/record_lock_table/record_lock_table.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/src/storage_manager/signed_value_validation.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-tools/src/async_locks/async_mutex.hpp"
#include "brisel-tools/src/runtime.hpp"
#include <blake3/blake3.hpp>

namespace bench_storage_manager {
namespace {

using brisel::Task;

// All 32 bytes of the key hold `fill`, so two keys are equal exactly when their fills are, and
// their byte order follows the fill. LockSubkeyUncontended calls this inside its timed loop, so
// building the key counts towards its figure.
brisel::OpaqueRecordKey bench_key(std::uint8_t fill) {
  return brisel::OpaqueRecordKey{brisel::CRYPTO_KIND_BRS0, brisel::BareOpaqueRecordKey(brisel::Bytes(32, fill))};
}

// Lock turns run inside one block_on, which spreads the cost of entering the runtime over the
// whole batch. Keep it a multiple of 16: the 16-record benchmarks run kBatch / 16 = 64 turns and
// count their items by the same division.
constexpr std::int64_t kBatch = 1024;

// A single coroutine takes each guard and drops it at the end of the turn, before asking for the
// next, so no lock is ever waited for. The figure covers both taking and releasing.
void LockSubkeyUncontended(benchmark::State& state) {
  brisel::Runtime rt(1);
  brisel::RecordLockTable table("bench");
  for (auto _ : state) {
    rt.block_on([](brisel::RecordLockTable& t) -> Task<void> {
      for (std::int64_t i = 0; i < kBatch; ++i) {
        // The mask cycles through subkeys 0 to 7 of one record: i = 8 asks for subkey 0 again,
        // whose guard went out of scope eight turns earlier.
        auto guard = co_await t.lock_subkey(bench_key(1), static_cast<brisel::ValueSubkey>(i & 7),
                                            brisel::SubkeyLockPurpose::Set);
        benchmark::DoNotOptimize(guard);
      }
    }(table));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
ZANTLE_BENCHMARK(LockSubkeyUncontended);

// The same three holds taken on raw locks that live as long as the benchmark.
void LockSubkeyRawMutexes(benchmark::State& state) {
  brisel::Runtime rt(1);
  auto lifetime = std::make_shared<brisel::AsyncMutex<>>();
  auto transaction = std::make_shared<brisel::AsyncMutex<>>();
  auto subkey = std::make_shared<brisel::AsyncMutex<>>();
  for (auto _ : state) {
    rt.block_on([](auto a, auto b, auto c) -> Task<void> {
      for (std::int64_t i = 0; i < kBatch; ++i) {
        // All three guards are held together and released in reverse order (gc, gb, ga) when the
        // turn ends. That makes one trio the counterpart of one lock_subkey hold, and the item
        // count below treats it as a single item.
        auto ga = co_await brisel::AsyncMutex<>::lock_arc(a);
        auto gb = co_await brisel::AsyncMutex<>::lock_arc(b);
        auto gc = co_await brisel::AsyncMutex<>::lock_arc(c);
        benchmark::DoNotOptimize(gc);
      }
    }(lifetime, transaction, subkey));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
ZANTLE_BENCHMARK(LockSubkeyRawMutexes);

void LockRecords16(benchmark::State& state) {
  brisel::Runtime rt(1);
  brisel::RecordLockTable table("bench");
  std::vector<brisel::OpaqueRecordKey> keys;
  // The fills run from 16 down to 1, so the sixteen keys are distinct and reach lock_records in
  // descending byte order.
  for (std::uint8_t i = 0; i < 16; ++i) keys.push_back(bench_key(static_cast<std::uint8_t>(16 - i)));
  for (auto _ : state) {
    rt.block_on([](brisel::RecordLockTable& t, const std::vector<brisel::OpaqueRecordKey>& k) -> Task<void> {
      for (std::int64_t i = 0; i < kBatch / 16; ++i) {
        auto guards = co_await t.lock_records(k, brisel::RecordLockPurpose::TransactBegin);
        benchmark::DoNotOptimize(guards);
      }
    }(table, keys));
  }
  // One item is a whole call for 16 records, 64 of them per iteration, so the cost per record is a
  // sixteenth of the time per item. The raw counterpart must count the same way for the two to
  // compare.
  state.SetItemsProcessed(state.iterations() * (kBatch / 16));
}
ZANTLE_BENCHMARK(LockRecords16);

void LockRecords16RawMutexes(benchmark::State& state) {
  brisel::Runtime rt(1);
  std::vector<std::shared_ptr<brisel::AsyncMutex<>>> locks;
  // 32 mutexes stand against the 16 records of LockRecords16, two for each record. If the number
  // of keys there changes, this number has to follow or the ratio loses its meaning.
  for (int i = 0; i < 32; ++i) locks.push_back(std::make_shared<brisel::AsyncMutex<>>());
  for (auto _ : state) {
    rt.block_on([](const std::vector<std::shared_ptr<brisel::AsyncMutex<>>>& l) -> Task<void> {
      for (std::int64_t i = 0; i < kBatch / 16; ++i) {
        std::vector<brisel::AsyncMutex<>::ArcGuard> guards;
        // Reserving up front keeps the vector from growing and moving guards while locks are being
        // taken. All 32 stay held until the vector is destroyed at the end of the turn.
        guards.reserve(l.size());
        for (const auto& m : l) guards.push_back(co_await brisel::AsyncMutex<>::lock_arc(m));
        benchmark::DoNotOptimize(guards);
      }
    }(locks));
  }
  state.SetItemsProcessed(state.iterations() * (kBatch / 16));
}
ZANTLE_BENCHMARK(LockRecords16RawMutexes);

// One fresh key pair signs both a value of `size` bytes and a descriptor, and all of it is
// prepared before any timing starts. The validating benchmarks and their raw counterparts take
// their inputs from here, so both sides of a ratio check the same kind of material.
struct SignedFixture {
  brisel::BriselComponentRegistry registry{brisel::BriselStartupOptions{}};
  std::shared_ptr<brisel::Crypto> crypto;
  brisel::CryptoSystemPtr brs0;
  brisel::KeyPair owner;
  std::optional<brisel::SignedValueData> value;
  brisel::SignedValueDescriptor descriptor;
  brisel::OpaqueRecordKey record;
  // The exact bytes that the value's signature covers, kept so that VerifyPayloadRaw can verify
  // without building them again.
  brisel::Bytes payload;

  explicit SignedFixture(std::size_t size) {
    registry.register_component<brisel::Crypto>();
    crypto = registry.lookup<brisel::Crypto>();
    brs0 = crypto->get(brisel::CRYPTO_KIND_BRS0);
    owner = brs0->generate_keypair();
    const auto pub = brisel::keypair_public_key(owner);
    auto data = brisel::EncryptedValueData::create(1, brisel::Bytes(size, 0x5a), pub, std::nullopt);
    // The owner's public key and the 0 given here are part of what is signed.
    // ValidateSignedValueData has to pass the same two, or the signature would be checked against
    // a different payload.
    payload = brisel::value_signature_payload(*data, pub, 0);
    value.emplace(brisel::SignedValueData{*data, *brs0->sign(pub, brisel::keypair_secret_key(owner), payload)});
    descriptor.owner = pub;
    descriptor.schema_data = brisel::encode_dht_schema(brisel::DHTSchemaDFLT{2});
    descriptor.signature = *brs0->sign(pub, brisel::keypair_secret_key(owner), descriptor.schema_data);
    // The record key is the hash of the crypto kind's bytes, the owner's public key and the
    // encoded schema, joined in that order. VerifyDescriptorRawPlusBlake3 joins the same parts
    // again, so a change of layout has to be made in both places.
    brisel::Bytes input(brisel::CRYPTO_KIND_BRS0.bytes.begin(), brisel::CRYPTO_KIND_BRS0.bytes.end());
    input.insert(input.end(), pub.value.bytes.begin(), pub.value.bytes.end());
    input.insert(input.end(), descriptor.schema_data.begin(), descriptor.schema_data.end());
    record = brisel::OpaqueRecordKey{brisel::CRYPTO_KIND_BRS0,
                                     brisel::BareOpaqueRecordKey(brs0->generate_hash(input).value.view())};
  }
  // The fixture's own handles go first, so that it no longer holds the crypto component when the
  // registry releases its components.
  ~SignedFixture() {
    brs0.reset();
    crypto.reset();
    registry.release_components();
  }
};

void ValidateSignedValueData(benchmark::State& state) {
  SignedFixture f(static_cast<std::size_t>(state.range(0)));
  brisel::Runtime rt(1);
  for (auto _ : state) {
    auto ok = rt.block_on(brisel::validate_signed_value_data(*f.value, brisel::keypair_public_key(f.owner), 0, f.brs0));
    // The first test catches a call that failed, the second a call that succeeded with a negative
    // verdict. Either one marks the run as an error, so a fast rejection can't pass for a good
    // time.
    if (!ok || !*ok) state.SkipWithError("did not validate");
  }
}
ZANTLE_BENCHMARK(ValidateSignedValueData)->Arg(1)->Arg(32768);

// The system's own verification of the same payload (prehashed Ed25519 with its context, as the
// cryptosystem signs), without the payload's construction or the task around it.
void VerifyPayloadRaw(benchmark::State& state) {
  // Takes the same sizes as ValidateSignedValueData (1 and 32768 bytes), so the two figures are
  // compared argument by argument.
  SignedFixture f(static_cast<std::size_t>(state.range(0)));
  const auto pub = brisel::keypair_public_key(f.owner);
  for (auto _ : state) {
    auto ok = f.brs0->verify(pub, f.payload, f.value->signature);
    if (!ok || !*ok) state.SkipWithError("did not verify");
  }
}
ZANTLE_BENCHMARK(VerifyPayloadRaw)->Arg(1)->Arg(32768);

void ValidateSignedValueDescriptor(benchmark::State& state) {
  // The value's size doesn't matter here, since only the descriptor and the record key are used;
  // one byte keeps the setup small.
  SignedFixture f(1);
  brisel::Runtime rt(1);
  for (auto _ : state) {
    auto ok = rt.block_on(brisel::validate_signed_value_descriptor(f.descriptor, f.brs0, f.record));
    if (!ok) state.SkipWithError("did not validate");
  }
}
ZANTLE_BENCHMARK(ValidateSignedValueDescriptor);

void VerifyDescriptorRawPlusBlake3(benchmark::State& state) {
  SignedFixture f(1);
  // Joined once before the loop, so only the hashing of these bytes is timed and not their
  // assembly.
  brisel::Bytes input(brisel::CRYPTO_KIND_BRS0.bytes.begin(), brisel::CRYPTO_KIND_BRS0.bytes.end());
  input.insert(input.end(), f.descriptor.owner.value.bytes.begin(), f.descriptor.owner.value.bytes.end());
  input.insert(input.end(), f.descriptor.schema_data.begin(), f.descriptor.schema_data.end());
  for (auto _ : state) {
    // The signature covers the schema bytes alone. The owner and the crypto kind enter through the
    // hash below, which is why the baseline needs both steps.
    auto ok = f.brs0->verify(f.descriptor.owner, f.descriptor.schema_data, f.descriptor.signature);
    if (!ok || !*ok) state.SkipWithError("did not verify");
    auto digest = blake3::hash(input);
    benchmark::DoNotOptimize(digest);
  }
}
ZANTLE_BENCHMARK(VerifyDescriptorRawPlusBlake3);

// ---- the metadata save ----

class MetadataBenchSecrets final : public brisel::UserSecretStore {
 public:
  // An unknown key is a success holding an empty optional, not an error. A known one is returned
  // as a new SecretBytes made from the stored bytes.
  brisel::APIResult<std::optional<brisel::SecretBytes>> load_user_secret(std::string_view key) override {
    auto it = entries_.find(std::string(key));
    if (it == entries_.end()) return std::optional<brisel::SecretBytes>{};
    return std::optional<brisel::SecretBytes>{brisel::SecretBytes(brisel::ByteView(it->second))};
  }
  brisel::APIResult<bool> save_user_secret(std::string_view key, brisel::ByteView value) override {
    // Has to be read before the assignment, because operator[] inserts a missing key. The first
    // save of a key thus returns false, and a later one overwrites the bytes and returns true.
    const bool existed = entries_.contains(std::string(key));
    entries_[std::string(key)] = brisel::Bytes(value.begin(), value.end());
    return existed;
  }

 private:
  std::map<std::string, brisel::Bytes> entries_;
};

// A started storage manager holding 1,000 offline writes and 2,560 descriptor cache keys.
struct MetadataFixture {
  // The process id keeps two concurrent runs apart. Fixtures within one process share the path, so
  // the directory is removed both before setup and after teardown, and no fixture starts with
  // another's tables.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("brisel-bench-smeta-{}", ::getpid());
  // Declared before the registry and the component handles, so it is destroyed after them; the
  // destructor still needs it to run the terminate tasks.
  brisel::Runtime rt{2};
  // Optional because the registry needs the configuration, which is only put together in the
  // constructor's body.
  std::optional<brisel::BriselComponentRegistry> registry;
  std::shared_ptr<brisel::TableStore> store;
  std::shared_ptr<brisel::StorageManager> manager;

  MetadataFixture() {
    std::filesystem::remove_all(dir);
    auto config = std::make_shared<brisel::BriselConfig>(brisel::new_default_config("sm-bench", "", "", dir.string()));
    config->table_store.directory = (dir / "tables").string();
    registry.emplace(brisel::BriselStartupOptions{brisel::UpdateCallback{}, config});
    registry->register_component<brisel::Crypto>();
    registry->register_with<brisel::TableStore>(
        brisel::TableStoreOptions{std::make_shared<MetadataBenchSecrets>(), [] { return std::uint64_t{1}; }});
    registry->register_with<brisel::StorageManager>(brisel::StorageManagerOptions{});
    store = registry->lookup<brisel::TableStore>();
    manager = registry->lookup<brisel::StorageManager>();
    (void)rt.block_on(registry->lookup<brisel::Crypto>()->init());
    (void)rt.block_on(store->init());
    (void)rt.block_on(manager->init());
    for (std::uint32_t i = 0; i < brisel::bench::fixture_size<std::uint32_t>(1000, 100); ++i) {
      brisel::Bytes k(32, 0);
      // Writes i into the first four bytes, lowest byte first, so each key is different: i = 300
      // gives 44, 1, 0, 0, followed by zeros. Without distinct keys the fixture would hold fewer
      // entries than the loop adds.
      for (int b = 0; b < 4; ++b) k[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
      manager->add_offline_subkey_write(brisel::OpaqueRecordKey{brisel::CRYPTO_KIND_BRS0, brisel::BareOpaqueRecordKey(k)},
                                        i % 7, brisel::Sequencing::EnsureOrdered);
    }
    const auto keys = brisel::bench::fixture_size<std::uint32_t>(brisel::kDescriptorCacheCapacity, 256);
    for (std::uint32_t i = 0; i < keys; ++i) {
      // The counter goes into the first four bytes of both keys, while the remaining bytes stay 1
      // in the record key and 2 in the node id. Each pair is therefore new, and the full-size run
      // adds exactly as many as the cache's capacity.
      brisel::Bytes k(32, 1), n(32, 2);
      for (int b = 0; b < 4; ++b) {
        k[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
        n[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
      }
      manager->put_descriptor_cache_key({brisel::OpaqueRecordKey{brisel::CRYPTO_KIND_BRS0, brisel::BareOpaqueRecordKey(k)},
                                         brisel::NodeId{brisel::CRYPTO_KIND_BRS0, brisel::BareNodeId(n)}});
    }
  }
  // The order matters: the manager terminates while the store is still running, then the store
  // goes through its two steps, then the handles are dropped and the components released. The
  // files are deleted last, when the store is done with them.
  ~MetadataFixture() {
    (void)rt.block_on(manager->terminate());
    (void)rt.block_on(store->pre_terminate());
    (void)rt.block_on(store->terminate());
    manager.reset();
    store.reset();
    registry->release_components();
    std::filesystem::remove_all(dir);
  }
};

// Nothing changes the manager's state between iterations, so each save is asked to write the same
// contents.
void SaveMetadata(benchmark::State& state) {
  MetadataFixture f;
  for (auto _ : state) {
    auto r = f.rt.block_on(f.manager->save_metadata());
    if (!r) state.SkipWithError("save failed");
  }
}
ZANTLE_BENCHMARK(SaveMetadata);

// The same four texts written by one raw table transaction, without building them.
void SaveMetadataRawTransaction(benchmark::State& state) {
  MetadataFixture f;
  (void)f.rt.block_on(f.manager->save_metadata());
  // The save just above puts the rows into this table; without it the loads below would find
  // nothing to copy. `db` is declared after the fixture, so it is destroyed before the fixture
  // terminates the store.
  auto db = f.rt.block_on(f.store->open("storage_manager_metadata", 1));
  if (!db) {
    state.SkipWithError("no table");
    return;
  }
  std::vector<std::pair<brisel::Bytes, brisel::Bytes>> rows;
  for (const char* key : {"offline_subkey_writes", "outbound_watch_manager", "rehydration_requests", "descriptor_cache"}) {
    // The pointer pair leaves out the terminating zero: "descriptor_cache" becomes a key of 16
    // bytes. A key with the zero included would not match the saved one.
    const brisel::Bytes k(key, key + std::char_traits<char>::length(key));
    auto v = f.rt.block_on(db->load(0, k));
    if (!v || !*v) {
      state.SkipWithError("nothing saved");
      return;
    }
    rows.emplace_back(k, brisel::Bytes((*v)->begin(), (*v)->end()));
  }
  for (auto _ : state) {
    auto r = f.rt.block_on([](brisel::TableDB d, const std::vector<std::pair<brisel::Bytes, brisel::Bytes>>& rs)
                               -> Task<brisel::APIResult<void>> {
      // All four rows go into one transaction with a single commit. If a store fails, the
      // coroutine returns that error and never reaches the commit.
      auto tx = d.transact();
      for (const auto& [k, v] : rs) {
        if (auto s = co_await tx.store(0, k, v); !s) co_return brisel::Err(s.error());
      }
      co_return co_await tx.commit();
    }(*db, rows));
    if (!r) state.SkipWithError("commit failed");
  }
}
ZANTLE_BENCHMARK(SaveMetadataRawTransaction);

// ---- the transaction book ----

// Smaller in the test build's smoke run.
const std::size_t kBookSubkeys = brisel::bench::fixture_size<std::size_t>(1024, 64);
// Used both as the answers per subkey and as the node transactions per record. The consensus
// threshold of 7 used below is measured against this number.
constexpr std::size_t kBookNodes = 10;

// Ten answers per subkey: mostly the newest value, some older or other data, some absent.
std::vector<std::vector<std::optional<brisel::SharedSignedValueData>>> book_answers() {
  const brisel::PublicKey writer{brisel::CRYPTO_KIND_BRS0, brisel::BarePublicKey(brisel::Bytes(32, 3))};
  auto make = [&](brisel::ValueSeqNum seq, std::uint8_t fill) {
    auto d = brisel::EncryptedValueData::create(seq, brisel::Bytes(64, fill), writer, std::nullopt);
    return std::make_shared<const brisel::SignedValueData>(brisel::SignedValueData{*d, brisel::Signature{}});
  };
  // Half of the draws give sequence 5 with fill 1; an older value, the same sequence with other
  // data and an absent answer get a sixth each. Ten draws thus hold about five agreeing answers,
  // often short of 7. The three equal entries are separate objects, so equality can't be settled
  // by comparing pointers.
  const std::vector<std::optional<brisel::SharedSignedValueData>> pool = {make(5, 1), make(5, 1), make(5, 1),
                                                                         make(4, 1), make(5, 2), std::nullopt};
  // The fixed seed gives BookTallies and its brute-force model identical answers. Taking the
  // remainder of the raw output, instead of using a standard distribution, keeps the draws the
  // same across standard libraries.
  std::mt19937 rng(11);
  std::vector<std::vector<std::optional<brisel::SharedSignedValueData>>> out(kBookSubkeys);
  for (auto& answers : out) {
    for (std::size_t n = 0; n < kBookNodes; ++n) answers.push_back(pool[rng() % pool.size()]);
  }
  return out;
}

void BookTallies(benchmark::State& state) {
  const auto answers = book_answers();
  for (auto _ : state) {
    for (const auto& subkey : answers) {
      // The first answer starts the tally, so the loop adds the other nine from index 1; starting
      // at 0 would count the first one twice.
      auto tally = brisel::SubkeyConsensus::first(subkey[0]);
      for (std::size_t n = 1; n < subkey.size(); ++n) tally.add_value(subkey[n], 7);
      benchmark::DoNotOptimize(tally);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBookSubkeys));
}
ZANTLE_BENCHMARK(BookTallies);

// Brute force: every answer compared with every other, the most agreed newest value wins.
void BookTalliesBruteForce(benchmark::State& state) {
  const auto answers = book_answers();
  for (auto _ : state) {
    for (const auto& subkey : answers) {
      std::size_t best = 0, best_count = 0;
      for (std::size_t i = 0; i < subkey.size(); ++i) {
        std::size_t count = 0;
        for (std::size_t j = 0; j < subkey.size(); ++j) {
          const auto& a = subkey[i];
          const auto& b = subkey[j];
          // Two absent answers agree with each other, so absence can win like a value. The
          // pointers are only followed once both answers are known to be present.
          const bool same = (!a && !b) || (a && b && (*a)->value_data.seq() == (*b)->value_data.seq() &&
                                           (*a)->value_data.data() == (*b)->value_data.data());
          count += same ? 1 : 0;
        }
        // The strict comparison keeps the earliest index on a tie: if two values have four answers
        // each, the one seen first stays. Each answer also matches itself, so the count is at
        // least 1.
        if (count > best_count) {
          best = i;
          best_count = count;
        }
      }
      benchmark::DoNotOptimize(best);
      benchmark::DoNotOptimize(best_count);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBookSubkeys));
}
ZANTLE_BENCHMARK(BookTalliesBruteForce);

// 1,024 records of 10 node transactions each, mostly at Begin.
std::vector<brisel::OutboundTransactionRecordState> book_records() {
  auto descriptor = std::make_shared<const brisel::SignedValueDescriptor>();
  std::mt19937 rng(13);
  std::vector<brisel::OutboundTransactionRecordState> records(kBookSubkeys);
  // Runs on across records instead of restarting, so ids are unique in the whole book: the first
  // record gets 0 to 9, the second 10 to 19. The brute-force model collects the ids of all records
  // in shared sets, where repeated ids would merge.
  std::uint64_t id = 0;
  for (auto& rs : records) {
    rs.record_params.required_strict_consensus_count = 7;
    rs.descriptor = descriptor;
    for (std::size_t n = 0; n < kBookNodes; ++n) {
      brisel::NodeTransaction nt;
      // About one node in ten is Failed. A record keeps the required 7 at Begin with up to three
      // failures; a fourth leaves 6 and no agreement on Begin.
      nt.stage = rng() % 10 == 0 ? brisel::TransactionStage::Failed : brisel::TransactionStage::Begin;
      rs.node_transactions_by_id.emplace(brisel::LocalNodeTransactionId{id++}, std::move(nt));
    }
  }
  return records;
}

void BookStageConsensus(benchmark::State& state) {
  const auto records = book_records();
  for (auto _ : state) {
    // One call covers the whole book, while the item count below is per record, as in the
    // brute-force model.
    auto c = brisel::stage_consensus(records);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBookSubkeys));
}
ZANTLE_BENCHMARK(BookStageConsensus);

// Brute force: per record, each node's stage counted against every other node's.
void BookStageConsensusBruteForce(benchmark::State& state) {
  const auto records = book_records();
  for (auto _ : state) {
    // Built anew in each iteration and filled from all records, so the allocation of the set nodes
    // is part of the measured cost.
    std::set<brisel::LocalNodeTransactionId> rollback, drop;
    std::optional<brisel::TransactionStage> agreed;
    for (const auto& rs : records) {
      std::optional<brisel::TransactionStage> stage;
      for (const auto& [i, a] : rs.node_transactions_by_id) {
        std::size_t same = 0;
        for (const auto& [j, b] : rs.node_transactions_by_id) same += a.stage == b.stage ? 1 : 0;
        // Each node counts itself too. With 7 required out of 10, two different stages can't both
        // qualify (7 + 7 > 10), so repeated assignments within a record store the same stage, and
        // it stays empty if none reaches 7.
        if (same >= rs.record_params.required_strict_consensus_count) stage = a.stage;
      }
      for (const auto& [i, a] : rs.node_transactions_by_id) {
        if (a.stage == brisel::TransactionStage::Failed) {
          rollback.insert(i);
          drop.insert(i);
        }
      }
      agreed = stage;
    }
    benchmark::DoNotOptimize(agreed);
    benchmark::DoNotOptimize(rollback);
    benchmark::DoNotOptimize(drop);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBookSubkeys));
}
ZANTLE_BENCHMARK(BookStageConsensusBruteForce);

}  // namespace
}  // namespace bench_storage_manager
