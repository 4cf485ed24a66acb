// Another node's transaction on the remote store against the store doing the same row work in the
// same run: begin, 1,000 staged subkeys, end and commit, against two record snapshots and one
// write of the same 1,000 values to the record.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/record_store_fixture.hpp"
#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store_transactions.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace bench_dht_transactions {
namespace {

using namespace brisel;
using brisel::bench::fixture_size;

const int kTxnSubkeys = fixture_size(1000, 20);

using brisel::bench::run_io;
using NoLocks = brisel::bench::NoRecordLocks;

TableDB make_table(const std::string& name) { return brisel::bench::scratch_table("brisel-bench-dhttxn", name); }
OpaqueRecordKey record_key(std::uint64_t i) { return brisel::bench::numbered_record_key(i); }
std::shared_ptr<const SignedValueDescriptor> descriptor(std::uint16_t o_cnt) {
  return brisel::bench::default_schema_descriptor(o_cnt);
}

SharedSignedValueData value(ValueSeqNum seq) {
  PublicKey writer;
  writer.value = BarePublicKey(Bytes(32, 9));
  auto evd = EncryptedValueData::create(seq, Bytes(100, 0x5a), writer, std::nullopt);
  Signature sig;
  sig.value = BareSignature(Bytes(64, 7));
  return std::make_shared<const SignedValueData>(SignedValueData{*evd, sig});
}

RemoteRecordStore open_store(const std::string& name) {
  RecordStoreLimits l;
  l.subkey_cache_size = 4096;
  l.member_transaction_limit = 4;
  l.public_transaction_limit = 4;
  l.transaction_timeout = 60'000'000;
  auto r = run_io(RemoteRecordStore::open("remote", l, make_table(name + "_records"), make_table(name + "_subkeys"),
                                          "bench", std::make_shared<NoLocks>()));
  if (!r) throw std::runtime_error(r.error().to_string());
  auto store = std::move(*r);
  run_io([&]() -> boost::asio::awaitable<int> {
    (void)co_await store.new_record(record_key(1),
                                    *make_record<RemoteRecordDetail>(1, descriptor(static_cast<std::uint16_t>(kTxnSubkeys)), {}));
    (void)co_await store.flush();
    co_return 0;
  }());
  return store;
}

InboundTransactionContext context() {
  InboundTransactionContext c;
  c.member_id_of = [](const PublicKey& k) -> APIResult<MemberId> {
    return MemberId{k.kind, BareMemberId(Bytes(k.value.view().begin(), k.value.view().end()))};
  };
  c.log_key = "bench";
  return c;
}

// Begin, every subkey staged, end and commit, as another node drives it.
void InboundCommit(benchmark::State& state) {
  auto store = open_store("inbound_commit");
  const auto ctx = context();
  ValueSeqNum seq = 1;
  for (auto _ : state) {
    auto ok = run_io([&]() -> boost::asio::awaitable<bool> {
      InboundBeginParams params;
      params.signing_member_id = MemberId{CRYPTO_KIND_BRS0, BareMemberId(Bytes(32, 0x40))};
      auto begun = co_await begin_inbound_transaction(store, record_key(1), params, ctx);
      if (!begun || !std::holds_alternative<InboundBeginOpened>(*begun)) co_return false;
      const auto id = std::get<InboundBeginOpened>(*begun).transaction_id;
      for (ValueSubkey s = 0; s < static_cast<ValueSubkey>(kTxnSubkeys); ++s) {
        auto set = co_await run_inbound_transact_command(store, record_key(1), id, TransactCommand::Set, s,
                                                         std::optional<SharedSignedValueData>(value(seq)), ctx);
        if (!set) co_return false;
      }
      auto ended = co_await run_inbound_transact_command(store, record_key(1), id, TransactCommand::End, std::nullopt,
                                                         std::nullopt, ctx);
      auto committed = co_await run_inbound_transact_command(store, record_key(1), id, TransactCommand::Commit,
                                                             std::nullopt, std::nullopt, ctx);
      co_return ended.has_value() && committed.has_value() &&
          std::holds_alternative<InboundCommandOutcome>(*committed) &&
          std::holds_alternative<InboundCommandDone>(std::get<InboundCommandOutcome>(*committed));
    }());
    ++seq;
    if (!ok) state.SkipWithError("inbound commit failed");
  }
  state.SetItemsProcessed(state.iterations() * kTxnSubkeys);
}

// The same row work without the transaction: two snapshots and one write of every subkey.
void SnapshotsAndOneWrite(benchmark::State& state) {
  auto store = open_store("snapshots_write");
  ValueSeqNum seq = 1;
  for (auto _ : state) {
    auto ok = run_io([&]() -> boost::asio::awaitable<bool> {
      auto a = co_await store.take_record_snapshot(record_key(1));
      auto b = co_await store.take_record_snapshot(record_key(1));
      RemoteRecordStore::SubkeyWrites writes;
      for (ValueSubkey s = 0; s < static_cast<ValueSubkey>(kTxnSubkeys); ++s) writes.emplace_back(s, value(seq));
      std::vector<std::pair<OpaqueRecordKey, RemoteRecordStore::SubkeyWrites>> batch;
      batch.emplace_back(record_key(1), std::move(writes));
      auto w = co_await store.set_subkeys_multiple_records(std::move(batch));
      co_return a.has_value() && b.has_value() && w.has_value();
    }());
    ++seq;
    if (!ok) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * kTxnSubkeys);
}

ZANTLE_BENCHMARK(InboundCommit)->Unit(benchmark::kMillisecond);
ZANTLE_BENCHMARK(SnapshotsAndOneWrite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_dht_transactions
