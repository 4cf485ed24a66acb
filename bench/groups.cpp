// Private groups: the group view's pass over a full journal of 4,096 own texts against raw reads of
// the same records with an in-memory sort and dedupe; keeping the group composer's unsent text
// against one raw upsert of the same sealed record; journalling a group text into a journal of 4,095
// operations against one raw commit of the same records; and a fan-out run of 16 copies against 16
// bare rich-intent queue calls of the same events, both over three devices with Ready pairs.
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
#include "bench/rich_mesh_fixture.hpp"
#include "src/conversations/groups/group_actions.hpp"
#include "src/conversations/desktop/group_handlers.hpp"
#include "src/conversations/groups/group_view.hpp"
#include "src/records/record_json.hpp"
#include "src/secure_store/extension_records.hpp"
#include "src/window/recording_window.hpp"

namespace bench_groups {
namespace {

using namespace zantle;

// Measures group operations in pairs, a full call and then a floor that does only the storage or
// queue work on equivalent data. The view and composer pairs share one store with a directly
// written journal, built on first use. The fan-out pair builds a new three-device mesh per
// benchmark call, because its runs pile up state, while the journalling pair shares one mesh and
// undoes each commit before the next iteration. Set-up failures are kept as a flag or an error
// text, which the benchmarks test before their loops and report through SkipWithError.
const std::size_t kOperations = brisel::bench::fixture_size<std::size_t>(4096, 16);
constexpr std::string_view kGroup = "6f1c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f";
// Identity and device IDs in their canonical typed-key form.
const std::string kBenchIdentity = "BRS0:" + std::string(42, 'A') + "A";
const std::string kBenchDevice = "BRS0:" + std::string(42, 'B') + "A";

// Owns a temporary directory and the store inside it. `ready` turns true only once the whole
// journal is committed, so a set-up that stops early still returns an object, and the benchmarks
// must test the flag before using it. `ids` lists the operations in journal order, so that the raw
// reads need not decode the index.
struct GroupBenchStore {
  std::filesystem::path dir;
  secure_store::SecureStore store;
  AddressBook book;
  std::vector<std::string> ids;
  bool ready = false;
  ~GroupBenchStore() {
    // Members are destroyed only after this body has run, so the database is replaced by an empty
    // one here to close it before its directory is deleted.
    store.db = brisel::sqlite::Database();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// A fixed 32-byte key holding the values 7 to 38, so each run seals its records under the same
// key.
brisel::SecretBytes group_bench_key() {
  brisel::SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(7 + i);
  return key;
}

// Gives distinct IDs that sort in the order of n, as the number is zero-padded hex: n = 0 gives
// 00000001-…, n = 4095 gives 00001000-…. The fixed ending keeps them apart from the IDs made by
// queue_texts.
std::string op_id(std::size_t n) { return fmt::format("{:08x}-0000-4000-8000-00000000beef", n + 1); }

// A store whose journal holds kOperations group texts of this device, written directly.
std::unique_ptr<GroupBenchStore> journal_store() {
  auto s = std::make_unique<GroupBenchStore>();
  // A mutable string, because mkdtemp writes the final directory name over the X characters in
  // place.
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
    // The same ID serves as operation ID and as the text's message ID, and the times rise by one
    // per operation from 1000. The texts repeat after 97 operations (n = 97 gives "text 0" again),
    // but their message IDs differ, so a dedupe by ID keeps all the rows.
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
  // The index joins the operations in one update, so a single commit writes both: 4,097 records
  // for 4,096 operations.
  writes.push_back({"index", brisel::SecretBytes(encoded_index->bytes())});
  const secure_store::ExtensionUpdate update{scope, std::move(writes), {}};
  s->ready = static_cast<bool>(secure_store::commit_extension_updates(s->store, std::span(&update, 1)));
  return s;
}

// Built on the first call and kept until the program exits, so its set-up runs once, before the
// first timed loop that needs it. The view and composer benchmarks all work on this one store.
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
    // Keyed by group and message ID, which does the dedupe: emplace keeps the first row and
    // ignores a later one with the same key. The value puts the time first so that the rows can be
    // sorted by it.
    std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, std::string>> rows;
    // Read for its cost only; the IDs come from w.ids. The outer test catches a failed read, the
    // inner one an absent record.
    auto index = secure_store::read_extension_record(w.store, scope, "index");
    if (!index || !*index) return state.SkipWithError("no index");
    for (const auto& id : w.ids) {
      auto bytes = secure_store::read_extension_record(w.store, scope, groups::operation_record_id(id));
      if (!bytes || !*bytes) return state.SkipWithError("a record is missing");
      auto op = records::decode_record_json<groups::GroupOperation>((*bytes)->view());
      if (!op) return state.SkipWithError("a record does not decode");
      // Throws if the event is of another kind; journal_store writes nothing but group texts.
      const auto& t = std::get<RichEvent::GroupText>(op->event.value);
      rows.emplace(std::make_pair(t.group_id, t.logical_message_id), std::make_pair(t.sent_at_unix, t.text));
    }
    // The map is ordered by ID, so the rows are copied out and sorted again by time, then by text
    // where times are equal.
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
  // The context key comes from the same book and group as the key of the raw upsert below.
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
    // The same text as in the benchmark above: 1,024 letters and a counter, so 1,025 characters
    // for n = 0 to 9 and 1,026 from n = 10. The key stays the same, so each pass replaces one
    // record and the store gains no new ones.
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

// Three devices, every pair Ready; device 0 administers a group of all three, whose creation was
// fanned out already.
struct GroupMeshWorld {
  // Declared before the mesh, which is given its address: members are destroyed in reverse order,
  // so the events outlive the mesh.
  groups::PrivateGroupEvents events;
  bench_rich_mesh::RichMesh mesh{3, &events};
  std::string error;
  std::uint64_t epoch = 0;
  std::string membership_hash;
  std::size_t texts = 0;

  // The order matters: the devices are linked before their contacts are looked up, and the group
  // is created before its membership is read. A MeshError ends the set-up and leaves its text in
  // `error`; a world with a non-empty `error` must not be used.
  GroupMeshWorld() {
    try {
      mesh.link_all();
      auto& admin = mesh[0];
      const std::vector<std::int32_t> members{admin.contact_for(mesh[1]).id, admin.contact_for(mesh[2]).id};
      bench_rich_mesh::must(groups::queue_group_creation(admin.book, admin.store, kGroup, "ZZZ0 group", members),
                            "group creation");
      // Sends the creation's copies out now, so that they do not take up places in the first
      // measured run, which has to queue exactly its own 16.
      bench_rich_mesh::must(groups::pump_group_fanout(admin.book, admin.store), "creation fan-out");
      auto current = bench_rich_mesh::must(groups::current_group_membership(admin.store, admin.book, kGroup),
                                           "membership");
      // The epoch and the digest of this membership go into the texts journalled later, so both
      // are taken from the same record.
      epoch = current->body.epoch;
      membership_hash = *bench_rich_mesh::must(groups::group_membership_digest(*current), "digest");
    } catch (const bench_rich_mesh::MeshError& e) {
      error = e.what();
    }
  }
  // Journals `count` more texts to both members (two copies each).
  bool queue_texts(std::size_t count) {
    auto& admin = mesh[0];
    for (std::size_t i = 0; i < count; ++i) {
      // Counted up before use, so the first ID carries 1 and no ID repeats within a world. The
      // bare-queue benchmark and FullJournalWorld rebuild these IDs from `texts`, so the format
      // must stay the same in all three places.
      const std::string id = fmt::format("{:08x}-2222-4222-8222-222222222222", ++texts);
      if (!groups::queue_group_text(admin.book, admin.store, kGroup, id, "ZZZ0 text", epoch, membership_hash,
                                    std::nullopt)) {
        // Texts journalled before the failing one stay in the journal.
        return false;
      }
    }
    return true;
  }
};

// Each fan-out run or baseline pass queues 16 more intents that are never sent and grows the
// journal by 8 texts, so each repetition builds its own devices: every repetition starts from the
// same state, and a fixed number of runs keeps every contact's pending list far below its cap.
const int kFanoutRuns = brisel::bench::fixture_size(16, 1);

void BM_PumpGroupFanout16(benchmark::State& state) {
  GroupMeshWorld w;
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto& admin = w.mesh[0];
  for (auto _ : state) {
    state.PauseTiming();
    // Eight texts to two members make the 16 copies that one run is expected to queue. Journalling
    // them is left out of the time.
    const bool queued = w.queue_texts(8);
    state.ResumeTiming();
    if (!queued) return state.SkipWithError("a group text could not be journalled");
    auto n = groups::pump_group_fanout(admin.book, admin.store);
    // A run that queued fewer copies would look faster than it is, so a wrong count ends the
    // benchmark.
    if (!n || *n != groups::kMaxCopiesPerFanout) return state.SkipWithError("the run did not queue 16 copies");
  }
}
ZANTLE_BENCHMARK(BM_PumpGroupFanout16)->Iterations(kFanoutRuns);

// The floor: the same 16 events queued by 16 bare queue calls under their copy IDs.
void BM_PumpGroupFanoutBareQueue16(benchmark::State& state) {
  GroupMeshWorld w;
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto& admin = w.mesh[0];
  for (auto _ : state) {
    state.PauseTiming();
    // The texts of this pass are those numbered first + 1 up to the new value of `texts`; with 8
    // already journalled, that is 9 to 16.
    const std::size_t first = w.texts;
    const bool queued = w.queue_texts(8);
    struct Copy {
      const SavedContact* contact;
      std::string id;
      RichEvent event;
    };
    std::vector<Copy> copies;
    // If journalling failed, the loop does not run. That case and the early breaks inside leave
    // fewer than 16 copies, which the count check after the loop reports.
    for (std::size_t t = first + 1; queued && t <= w.texts; ++t) {
      auto op = groups::load_journal_operation(admin.store, admin.book,
                                               fmt::format("{:08x}-2222-4222-8222-222222222222", t));
      if (!op || !*op) break;
      for (const auto& r : (*op)->audience) {
        auto contact = groups::resolve_group_recipient(admin.book, r);
        // The copy ID is made from the group, the operation, the sending device and the receiving
        // device, so it is worked out per recipient.
        auto copy = groups::group_copy_id(kGroup, (*op)->operation_id, admin.book.device_id, r.device_id);
        if (!contact || !copy) break;
        // Finds the book's own entry for the resolved contact by its ID. The copy keeps a pointer
        // into admin.book.contacts, so that list must not change until the queue calls are done.
        const SavedContact* saved = nullptr;
        for (const auto& c : admin.book.contacts) {
          if (c.id == contact->id) saved = &c;
        }
        copies.push_back({saved, *copy, (*op)->event});
      }
    }
    state.ResumeTiming();
    if (copies.size() != groups::kMaxCopiesPerFanout) return state.SkipWithError("the copies could not be made");
    for (auto& c : copies) {
      if (!queue_rich_intent(admin.book, *c.contact, admin.store, c.id, c.event, &w.events)) {
        return state.SkipWithError("a bare queue call failed");
      }
    }
  }
}
ZANTLE_BENCHMARK(BM_PumpGroupFanoutBareQueue16)->Iterations(kFanoutRuns);

// The admin's journal filled to 4,095 operations (written directly), and the next group text.
struct FullJournalWorld : GroupMeshWorld {
  // The operation that both journalling benchmarks commit. It is not in the journal between
  // iterations.
  groups::GroupOperation next;
  // The encoded index of the filled journal, which undo() writes back. It is set near the end of
  // the constructor, so it is empty if the set-up failed.
  std::optional<brisel::SecretBytes> saved_index;
  std::string scope;

  // The base constructor has already run, so its error is tested first. One text is then
  // journalled the normal way and serves as the pattern for the filler operations, which are
  // encoded and written straight to the store.
  FullJournalWorld() {
    if (!error.empty()) return;
    auto& admin = mesh[0];
    scope = groups::fanout_scope(admin.book.identity_id, admin.book.device_id);
    auto index = secure_store::read_extension_record(admin.store, scope, "index");
    if (!index || !*index) {
      error = "no journal index";
      return;
    }
    auto decoded = records::decode_record_json<groups::GroupOperationIndex>((*index)->view());
    // The index was decoded before this text is queued, so it does not list the text yet; its ID
    // is appended below.
    if (!decoded || !queue_texts(1)) {
      error = "the journal could not be read";
      return;
    }
    auto sample = groups::load_journal_operation(admin.store, admin.book,
                                                 fmt::format("{:08x}-2222-4222-8222-222222222222", texts));
    if (!sample || !*sample) {
      error = "no journalled text";
      return;
    }
    next = **sample;
    std::vector<secure_store::ExtensionWrite> writes;
    decoded->operations.push_back(next.operation_id);
    // Starts from the number of operations already listed, so the total comes to 4,095 whatever
    // the set-up left. With 2 listed, n runs from 2 to 4094 and adds 4,093.
    for (std::size_t n = decoded->operations.size(); n < 4095; ++n) {
      groups::GroupOperation op = next;
      op.operation_id = op_id(n);
      // The message ID inside the event has to change together with the operation ID, or the
      // fillers would all carry the sample's message.
      std::get<RichEvent::GroupText>(op.event.value).logical_message_id = op.operation_id;
      auto encoded = groups::encode_group_operation(op);
      if (!encoded) {
        error = encoded.error();
        return;
      }
      writes.push_back({groups::operation_record_id(op.operation_id), brisel::SecretBytes(encoded->bytes())});
      decoded->operations.push_back(op.operation_id);
    }
    auto encoded_index = groups::encode_group_operation_index(*decoded);
    if (!encoded_index) {
      error = encoded_index.error();
      return;
    }
    // Replaces the stored index in the same commit that adds the filler records, so the index and
    // the records it lists arrive together.
    writes.push_back({"index", brisel::SecretBytes(encoded_index->bytes())});
    const secure_store::ExtensionUpdate update{scope, std::move(writes), {}};
    if (!secure_store::commit_extension_updates(admin.store, std::span(&update, 1))) {
      error = "the journal could not be filled";
      return;
    }
    // The first copy of these bytes was moved into the update, so another is made for undo().
    saved_index = brisel::SecretBytes(encoded_index->bytes());
    // An ID with an ending that neither op_id nor queue_texts uses, so the measured commit adds a
    // new operation and does not meet an existing one.
    next.operation_id = "7fffffff-3333-4333-8333-333333333333";
    std::get<RichEvent::GroupText>(next.event.value).logical_message_id = next.operation_id;
  }
  // Back to 4,095 operations.
  bool undo() {
    // Puts the old index back and removes the added operation in one commit. It needs saved_index,
    // so it may be called only when `error` is empty. The index is copied from its view, which
    // leaves the saved bytes for the next call.
    std::vector<secure_store::ExtensionWrite> writes;
    writes.push_back({"index", brisel::SecretBytes(saved_index->view())});
    const secure_store::ExtensionUpdate update{scope, std::move(writes), {groups::operation_record_id(next.operation_id)}};
    return static_cast<bool>(secure_store::commit_extension_updates(mesh[0].store, std::span(&update, 1)));
  }
};

// One world for both journalling benchmarks, built on first use. Each iteration must end with
// undo(), or the next one would start from a longer journal.
FullJournalWorld& full_journal_world() {
  static FullJournalWorld w;
  return w;
}

void BM_RecordGroupOperationAt4095(benchmark::State& state) {
  auto& w = full_journal_world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto& admin = w.mesh[0];
  for (auto _ : state) {
    // Staging, grouping by scope and the commit are all timed. The batch is made anew per
    // iteration, so it starts with nothing staged.
    groups::ExtensionUpdateBatch batch(admin.store);
    if (auto r = groups::record_group_operation(batch, admin.book, w.next); !r) {
      return state.SkipWithError(r.error().c_str());
    }
    auto updates = groups::group_updates_by_scope(batch);
    if (!groups::commit_group_updates(admin.store, updates)) return state.SkipWithError("the commit failed");
    state.PauseTiming();
    const bool undone = w.undo();
    state.ResumeTiming();
    // Without the undo the next iteration would no longer start at 4,095 operations, so the
    // benchmark stops.
    if (!undone) return state.SkipWithError("the journal could not be put back");
  }
}
ZANTLE_BENCHMARK(BM_RecordGroupOperationAt4095);

// The floor: one commit of the same records (the operation and the grown index).
void BM_RecordGroupOperationRawCommit(benchmark::State& state) {
  auto& w = full_journal_world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto& admin = w.mesh[0];
  // Staged once, before the loop, so that only the commit is timed. The same records can be
  // committed again each time because undo() brings the journal back to the state they were staged
  // against.
  groups::ExtensionUpdateBatch batch(admin.store);
  if (auto r = groups::record_group_operation(batch, admin.book, w.next); !r) {
    return state.SkipWithError(r.error().c_str());
  }
  const auto staged = groups::group_updates_by_scope(batch);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<secure_store::ExtensionUpdate> updates;
    for (const auto& u : staged) {
      std::vector<secure_store::ExtensionWrite> writes;
      // Each record is copied through its view while the clock is stopped, so the staged originals
      // remain for the next iteration and the copying does not count.
      for (const auto& wr : u.writes) writes.push_back({wr.id, brisel::SecretBytes(wr.data.view())});
      updates.push_back({u.scope, std::move(writes), u.removals});
    }
    state.ResumeTiming();
    if (!secure_store::commit_extension_updates(admin.store, updates)) return state.SkipWithError("the commit failed");
    state.PauseTiming();
    const bool undone = w.undo();
    state.ResumeTiming();
    if (!undone) return state.SkipWithError("the journal could not be put back");
  }
}
ZANTLE_BENCHMARK(BM_RecordGroupOperationRawCommit);

}  // namespace
}  // namespace bench_groups
