// Private groups: the group view's pass over a full journal of 4,096 own texts against raw reads of
// the same records with an in-memory sort and dedupe; and keeping the group composer's unsent text
// against one raw upsert of the same sealed record.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <stdlib.h>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "src/conversations/desktop/group_handlers.hpp"
#include "src/conversations/groups/group_view.hpp"
#include "src/records/record_json.hpp"
#include "src/secure_store/extension_records.hpp"
#include "src/window/recording_window.hpp"

namespace bench_groups {
namespace {

using namespace zantle;

const std::size_t kOperations = brisel::bench::fixture_size<std::size_t>(4096, 16);
constexpr std::string_view kGroup = "6f1c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f";
// Identity and device IDs in their canonical typed-key form.
const std::string kBenchIdentity = "BRS0:" + std::string(42, 'A') + "A";
const std::string kBenchDevice = "BRS0:" + std::string(42, 'B') + "A";

struct GroupBenchStore {
  std::filesystem::path dir;
  secure_store::SecureStore store;
  AddressBook book;
  std::vector<std::string> ids;
  bool ready = false;
  ~GroupBenchStore() {
    store.db = brisel::sqlite::Database();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

brisel::SecretBytes group_bench_key() {
  brisel::SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(7 + i);
  return key;
}

std::string op_id(std::size_t n) { return fmt::format("{:08x}-0000-4000-8000-00000000beef", n + 1); }

// A store whose journal holds kOperations group texts of this device, written directly.
std::unique_ptr<GroupBenchStore> journal_store() {
  auto s = std::make_unique<GroupBenchStore>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "zantle-bench-groups-XXXXXX").string();
  s->dir = ::mkdtemp(tmpl.data());
  auto opened = secure_store::open_secure_state_database_with_key(s->dir / "secure-state.db", group_bench_key());
  if (!opened) return s;
  s->store = std::move(*opened);
  s->book.identity_id = std::string(kBenchIdentity);
  s->book.device_id = std::string(kBenchDevice);
  const std::string scope = groups::fanout_scope(s->book.identity_id, s->book.device_id);
  std::vector<secure_store::ExtensionWrite> writes;
  groups::GroupOperationIndex index;
  for (std::size_t n = 0; n < kOperations; ++n) {
    const std::string id = op_id(n);
    groups::GroupOperation op{1,
                              s->book.identity_id,
                              s->book.device_id,
                              id,
                              std::string(kGroup),
                              std::string(42, 'h') + "A",
                              1000 + n,
                              RichEvent{RichEvent::GroupText{id, 1000 + n, std::string(kGroup), 1,
                                                             std::string(42, 'm') + "A", fmt::format("text {}", n % 97),
                                                             std::nullopt}},
                              {groups::Recipient{"BRS0:" + std::string(42, 'C') + "A", "BRS0:" + std::string(42, 'D') + "A"}},
                              {}};
    auto encoded = groups::encode_group_operation(op);
    if (!encoded) return s;
    writes.push_back({groups::operation_record_id(id), brisel::SecretBytes(encoded->bytes())});
    index.operations.push_back(id);
    s->ids.push_back(id);
  }
  auto encoded_index = groups::encode_group_operation_index(index);
  if (!encoded_index) return s;
  writes.push_back({"index", brisel::SecretBytes(encoded_index->bytes())});
  const secure_store::ExtensionUpdate update{scope, std::move(writes), {}};
  s->ready = static_cast<bool>(secure_store::commit_extension_updates(s->store, std::span(&update, 1)));
  return s;
}

GroupBenchStore& journal_world() {
  static auto world = journal_store();
  return *world;
}

void BM_BuildGroupConversationsJournal(benchmark::State& state) {
  auto& w = journal_world();
  if (!w.ready) return state.SkipWithError("the journal could not be written");
  for (auto _ : state) {
    auto built = groups::build_group_conversations(w.book, w.store);
    if (!built) return state.SkipWithError(built.error().c_str());
    benchmark::DoNotOptimize(built->size());
  }
}
ZANTLE_BENCHMARK(BM_BuildGroupConversationsJournal);

// The floor: the same records read and decoded, then sorted and deduplicated in memory.
void BM_BuildGroupConversationsRawReads(benchmark::State& state) {
  auto& w = journal_world();
  if (!w.ready) return state.SkipWithError("the journal could not be written");
  const std::string scope = groups::fanout_scope(w.book.identity_id, w.book.device_id);
  for (auto _ : state) {
    std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, std::string>> rows;
    auto index = secure_store::read_extension_record(w.store, scope, "index");
    if (!index || !*index) return state.SkipWithError("no index");
    for (const auto& id : w.ids) {
      auto bytes = secure_store::read_extension_record(w.store, scope, groups::operation_record_id(id));
      if (!bytes || !*bytes) return state.SkipWithError("a record is missing");
      auto op = records::decode_record_json<groups::GroupOperation>((*bytes)->view());
      if (!op) return state.SkipWithError("a record does not decode");
      const auto& t = std::get<RichEvent::GroupText>(op->event.value);
      rows.emplace(std::make_pair(t.group_id, t.logical_message_id), std::make_pair(t.sent_at_unix, t.text));
    }
    std::vector<std::pair<std::uint64_t, std::string>> sorted;
    for (auto& [key, row] : rows) sorted.push_back(row);
    std::sort(sorted.begin(), sorted.end());
    benchmark::DoNotOptimize(sorted.size());
  }
}
ZANTLE_BENCHMARK(BM_BuildGroupConversationsRawReads);

void BM_RetainGroupComposer(benchmark::State& state) {
  auto& w = journal_world();
  if (!w.ready) return state.SkipWithError("the store could not be opened");
  window::RecordingWindow win;
  win.set_current_group_id(std::string(kGroup));
  win.set_group_context_key(desktop::group_record_key(w.book, kGroup));
  std::size_t n = 0;
  for (auto _ : state) {
    // A different text each time, as a keystroke makes it.
    win.set_group_composer_text(std::string(1024, 'a') + std::to_string(n++));
    auto r = desktop::retain_group_composer_text(win, w.book, w.store);
    if (!r) return state.SkipWithError(r.error().c_str());
  }
}
ZANTLE_BENCHMARK(BM_RetainGroupComposer);

// The floor: one upsert of the same sealed record.
void BM_RetainGroupComposerRawUpsert(benchmark::State& state) {
  auto& w = journal_world();
  if (!w.ready) return state.SkipWithError("the store could not be opened");
  const std::string key = desktop::group_record_key(w.book, kGroup);
  std::size_t n = 0;
  for (auto _ : state) {
    const groups::Composer composer{std::string(1024, 'a') + std::to_string(n++), std::nullopt};
    auto encoded = records::encode_record_compact(composer);
    std::vector<secure_store::ExtensionWrite> writes;
    writes.push_back({key, brisel::SecretBytes(encoded->bytes())});
    const secure_store::ExtensionUpdate update{std::string(desktop::kGroupComposerScope), std::move(writes), {}};
    if (!secure_store::commit_extension_updates(w.store, std::span(&update, 1))) {
      return state.SkipWithError("the upsert failed");
    }
  }
}
ZANTLE_BENCHMARK(BM_RetainGroupComposerRawUpsert);

}  // namespace
}  // namespace bench_groups
