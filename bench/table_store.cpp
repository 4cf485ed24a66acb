// Table store against raw SQLite doing the same inserts and selects in the same run: small and
// 4 KiB values, one per transaction and batched. The ratio of the two is the figure to watch
// (compression, encryption and the key-value layer on top of SQLite).
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/record_store_fixture.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/table_store/table_db.hpp"

namespace bench_table_store {
namespace {

using brisel::Bytes;
using brisel::ByteView;

constexpr int kBatch = 100;
// Distinct keys the writes cycle through, and rows the loads read from.
const int kKeys = brisel::bench::fixture_size(10000, 2 * kBatch);
const int kLoadRows = brisel::bench::fixture_size(1000, 100);

std::filesystem::path scratch(const char* name) { return brisel::bench::scratch_database("brisel-bench-tstore-", name); }

Bytes key_of(std::int64_t i) {
  const std::string k = fmt::format("bench-key-{:08}", i);
  return Bytes(k.begin(), k.end());
}

Bytes value_of(std::size_t size, std::int64_t i) {
  Bytes v(size);
  // Half repetitive, half varying: neither best nor worst case for LZ4.
  for (std::size_t j = 0; j < size; ++j) v[j] = static_cast<std::uint8_t>(j % 2 ? (i * 31 + j * 7) : 'a');
  return v;
}

brisel::TableDB make_table(const std::filesystem::path& path) {
  auto kv = brisel::KeyValueDatabase::open(path.string(), 1);
  if (!kv) throw std::runtime_error(kv.error().to_string());
  auto ctx = std::make_shared<brisel::TableStoreContext>();
  ctx->config = [] { return brisel::TableStoreConfig{}; };
  brisel::SharedSecret key;
  key.value = brisel::BareSharedSecret(Bytes(32, 0x42));
  std::optional<brisel::SharedSecret> k1 = key, k2 = key;
  brisel::BriselComponentRegistry registry{brisel::BriselStartupOptions{}};
  registry.register_component<brisel::Crypto>();
  return brisel::TableDB("bench", registry.lookup<brisel::Crypto>()->brs0(), ctx, *kv, std::move(k1), std::move(k2), 1);
}

// ---- table store

void TableStoreStore(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int per_commit = static_cast<int>(state.range(1));
  auto table = make_table(scratch("ts_store"));
  std::int64_t i = 0;
  for (auto _ : state) {
    auto tx = table.transact();
    for (int n = 0; n < per_commit; ++n, ++i) (void)tx.store_now(0, key_of(i % kKeys), value_of(size, i));
    if (!tx.commit_now()) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * per_commit);
}

// The same through the async operations the node's components use: the cipher goes through the
// crypto guard (the keyed-nonce hash yields once per key) and the commit takes the async lock.
void TableStoreStoreAsync(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int per_commit = static_cast<int>(state.range(1));
  auto table = make_table(scratch("ts_store_async"));
  boost::asio::io_context io;
  std::int64_t i = 0;
  for (auto _ : state) {
    bool ok = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto tx = table.transact();
          for (int n = 0; n < per_commit; ++n, ++i) {
            const Bytes k = key_of(i % kKeys);
            const Bytes v = value_of(size, i);
            (void)co_await tx.store(0, k, v);
          }
          ok = (co_await tx.commit()).has_value();
        },
        boost::asio::detached);
    io.restart();
    io.run();
    if (!ok) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * per_commit);
}

// The table store's own work on a batch, without the engine: compression and encryption of 100
// keys and values queued into a transaction that is then rolled back.
void TableStoreQueueOnly(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto table = make_table(scratch("ts_queue"));
  std::int64_t i = 0;
  for (auto _ : state) {
    auto tx = table.transact();
    for (int n = 0; n < kBatch; ++n, ++i) (void)tx.store_now(0, key_of(i % kKeys), value_of(size, i));
    tx.rollback();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void TableStoreLoad(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto table = make_table(scratch("ts_load"));
  {
    auto tx = table.transact();
    for (int i = 0; i < kLoadRows; ++i) (void)tx.store_now(0, key_of(i), value_of(size, i));
    (void)tx.commit_now();
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    auto v = table.load_now(0, key_of(i++ % kLoadRows));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- raw SQLite, same settings and statements

struct RawDb {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  explicit RawDb(const std::filesystem::path& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=normal; PRAGMA journal_size_limit=6144000;"
                 "CREATE TABLE IF NOT EXISTS column_0 (id INTEGER PRIMARY KEY AUTOINCREMENT, [key] TEXT UNIQUE, value BLOB)",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO column_0 ([key], value) VALUES(?, ?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT value FROM column_0 WHERE [key] = ? LIMIT 1", -1, &select, nullptr);
  }
  ~RawDb() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close_v2(db);
  }
  void put(const Bytes& k, const Bytes& v) {
    sqlite3_bind_text(insert, 1, reinterpret_cast<const char*>(k.data()), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  Bytes get(const Bytes& k) {
    sqlite3_bind_text(select, 1, reinterpret_cast<const char*>(k.data()), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    Bytes out;
    if (sqlite3_step(select) == SQLITE_ROW) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(select, 0));
      out.assign(p, p + sqlite3_column_bytes(select, 0));
    }
    sqlite3_reset(select);
    return out;
  }
};

void RawSqliteStore(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int per_commit = static_cast<int>(state.range(1));
  RawDb raw(scratch("raw_store"));
  std::int64_t i = 0;
  for (auto _ : state) {
    sqlite3_exec(raw.db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    for (int n = 0; n < per_commit; ++n, ++i) raw.put(key_of(i % kKeys), value_of(size, i));
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * per_commit);
}

void RawSqliteLoad(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  RawDb raw(scratch("raw_load"));
  sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < kLoadRows; ++i) raw.put(key_of(i), value_of(size, i));
  sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  std::int64_t i = 0;
  for (auto _ : state) {
    auto v = raw.get(key_of(i++ % kLoadRows));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

// Raw SQLite writing exactly the rows the table store writes (its encrypted keys in key text form
// and its encrypted values), precomputed: what the stored form itself costs SQLite, apart from the
// table store's own work. Encrypted keys land at random places of the key index, so a batch dirties
// many more pages than the plain sequential keys of RawSqliteStore.
void RawSqliteStoredFormStore(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int per_commit = static_cast<int>(state.range(1));
  auto table = make_table(scratch("raw_form_keys"));
  std::vector<Bytes> keys;
  keys.reserve(static_cast<std::size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) {
    const std::string text = brisel::key_to_text(table.stored_key(key_of(i)));
    keys.emplace_back(text.begin(), text.end());
  }
  std::vector<Bytes> values;
  for (int i = 0; i < 256; ++i) values.push_back(table.stored_value(value_of(size, i)));
  RawDb raw(scratch("raw_form_store"));
  std::int64_t i = 0;
  for (auto _ : state) {
    sqlite3_exec(raw.db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    for (int n = 0; n < per_commit; ++n, ++i) raw.put(keys[static_cast<std::size_t>(i % kKeys)], values[static_cast<std::size_t>(i % 256)]);
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * per_commit);
}

// Arguments: value size, values per commit.
void store_args(benchmark::internal::Benchmark* b) {
  for (int size : {32, 4096})
    for (int per : {1, kBatch}) b->Args({size, per});
}

ZANTLE_BENCHMARK(TableStoreStore)->Apply(store_args);
ZANTLE_BENCHMARK(TableStoreStoreAsync)->Apply(store_args);
ZANTLE_BENCHMARK(RawSqliteStore)->Apply(store_args);
ZANTLE_BENCHMARK(RawSqliteStoredFormStore)->Apply(store_args);
ZANTLE_BENCHMARK(TableStoreQueueOnly)->Arg(32)->Arg(4096);
ZANTLE_BENCHMARK(TableStoreLoad)->Arg(32)->Arg(4096);
ZANTLE_BENCHMARK(RawSqliteLoad)->Arg(32)->Arg(4096);

}  // namespace
}  // namespace bench_table_store
