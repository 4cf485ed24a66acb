// Attachments against their plainest baselines: sealing 8 MiB into a staged transfer against
// encrypting the same 1,366 chunks alone plus the store's own commit of the frames; accepting every chunk of an 8 MiB transfer (with the
// final reassembly) against raw SQLite inserts of the same frames, one transaction each; one
// 49,152-byte read range against opening its 8 frames alone; the upload sweep over 289 uploads
// against 289 raw record reads.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <random>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "src/attachments/upload_staging.hpp"
#include "src/secure_store/store.hpp"

namespace bench_attachments {
namespace {

using namespace zantle;
using namespace zantle::attachments;

// mkdtemp rewrites the six trailing X characters in place, so the template has to be a writable
// string, and the same string then holds the created path. An empty path means creation failed.
// Nothing here deletes the directory; the benchmark that asked for it does so with remove_all.
std::filesystem::path scratch_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zantle-bench-attach-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

// Every store gets the same key, so stores differ only in their directory. The open result is
// dereferenced at once, so dir must be a place where opening succeeds.
secure_store::SecureStore open_store(const std::filesystem::path& dir) {
  brisel::SecretBytes key(32);
  key.span()[0] = 9;
  return std::move(*secure_store::open_secure_state_database_with_key(dir / "secure-state.db", std::move(key)));
}

// Gives either end of one transfer. The last field is the same for both, and only the local and
// peer roles change, so frames sealed under bench_context(true) can be offered to a store that
// uses bench_context(false).
TransferContext bench_context(bool sender) {
  TransferContext c{"ZZZ0-identity-a", "ZZZ0-device-a", "ZZZ0-identity-b", "ZZZ0-device-b",
                    "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d0e"};
  // Identity and device swap together; swapping just one would pair an identity with the other
  // side's device.
  if (!sender) {
    std::swap(c.local_identity_id, c.peer_identity_id);
    std::swap(c.local_device_id, c.peer_device_id);
  }
  return c;
}

// The fixed seed makes the content identical on each call, so benchmarks that build their own copy
// still work on the same bytes. The cast keeps the low 8 bits of each generated number.
brisel::Bytes bench_file(std::size_t n) {
  std::mt19937 gen(11);
  brisel::Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// In chunks of 6,144 bytes the full 8,388,608 bytes make 1,366 chunks, the last of 2,048 bytes.
// The smoke size of 65,536 makes 11, the last of 4,096, which is still more than the eight chunks
// the range benchmarks use.
std::size_t file_size() { return brisel::bench::fixture_size<std::size_t>(8388608, 65536); }

// Each iteration seals into a new store in a new directory, so rows from earlier iterations can't
// slow down or collide with later ones. Creating the store and deleting the directory happen while
// the timer is paused.
void SealStagedTransfer(benchmark::State& state) {
  const auto file = bench_file(file_size());
  unsigned n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = scratch_dir();
    auto store = open_store(dir);
    state.ResumeTiming();
    // The counter supplies the last two hex digits of the 36-character id: n = 10 ends it in "0a".
    // The modulo holds it to two digits, so n = 256 gives "00" again, which meets no earlier
    // record because the store is new.
    auto d = seal_attachment_chunks(store, bench_context(true), "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d" + fmt::format("{:02x}", n++ % 256),
                                    "f.bin", "application/octet-stream", file, 1700000000);
    state.PauseTiming();
    // Removal comes before the error check so that the failing path, which breaks out of the loop,
    // also leaves no directory behind.
    std::filesystem::remove_all(dir);
    // Skipping leaves the timing loop: no timing calls may follow.
    if (!d) {
      state.SkipWithError(d.error().c_str());
      break;
    }
    state.ResumeTiming();
  }
}
ZANTLE_BENCHMARK(SealStagedTransfer)->Unit(benchmark::kMillisecond);

// Runs only the cipher over the same chunk sizes, with no store, no records and no frame headers.
// Each chunk overwrites the previous output.
void SealChunksAloneBaseline(benchmark::State& state) {
  const auto file = bench_file(file_size());
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 24> nonce{};
  // Room for a full chunk and its 16-byte tag; the shorter last chunk fits in the same buffer.
  brisel::Bytes out(6144 + 16);
  for (auto _ : state) {
    for (std::size_t at = 0; at < file.size(); at += 6144) {
      // Shortens the last chunk to what is left: at offset 8,386,560 of the full file, n is 2,048.
      const std::size_t n = std::min<std::size_t>(6144, file.size() - at);
      unsigned long long written = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, file.data() + at, n, nullptr, 0, nullptr,
                                                 nonce.data(), key.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
}
ZANTLE_BENCHMARK(SealChunksAloneBaseline)->Unit(benchmark::kMillisecond);

// The store's own commit of the same bytes, for the seal's floor: every frame sealed once more at
// rest (XChaCha20-Poly1305 under a fixed key) and inserted with two 32-byte tags and its nonce into
// a table of the extension table's shape, in one transaction of a fresh protected store (its
// pragmas and file). What it leaves out is the record format's own cost: the base64url text, the
// JSON record, the tags' and the row key's derivation.
void SealCommitFloor(benchmark::State& state) {
  // Only the length of the file counts here. The frames built from it hold a constant filler byte,
  // and are sized like real ones so that the cipher and SQLite handle the same volume.
  const auto file = bench_file(file_size());
  std::vector<brisel::Bytes> frames;
  for (std::size_t at = 0; at < file.size(); at += 6144) {
    const std::size_t n = std::min<std::size_t>(6144, file.size() - at);
    frames.emplace_back(n + kFrameOverheadBytes, 0x5A);  // a frame's size: header, nonce, ciphertext, tag
  }
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 24> nonce{};
  std::array<std::uint8_t, 32> scope_tag{};
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = scratch_dir();
    auto store = open_store(dir);
    // Borrowed from the store, so the statements below run on the store's own connection; it must
    // not be used after store.db is replaced.
    sqlite3* db = store.db.handle();
    sqlite3_exec(db,
                 "CREATE TABLE zzz0_rows (scope_tag BLOB NOT NULL, record_tag BLOB NOT NULL, nonce BLOB NOT NULL, "
                 "ciphertext BLOB NOT NULL, PRIMARY KEY(scope_tag,record_tag))",
                 nullptr, nullptr, nullptr);
    // Prepared once while the timer is paused, so the timed part has no SQL parsing for the
    // insert.
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO zzz0_rows VALUES (?1, ?2, ?3, ?4)", -1, &insert, nullptr);
    state.ResumeTiming();
    // Takes the write lock up front. One transaction spans all frames, so the commit cost is paid
    // once per iteration, not once per frame.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    brisel::Bytes sealed;
    for (std::uint32_t i = 0; i < frames.size(); ++i) {
      std::array<std::uint8_t, 32> record_tag{};
      // The frame's index fills the first four bytes of the tag. As scope_tag is the same for each
      // row, this is what keeps the primary key unique.
      std::memcpy(record_tag.data(), &i, sizeof i);
      sealed.resize(frames[i].size() + 16);
      unsigned long long written = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &written, frames[i].data(), frames[i].size(), nullptr,
                                                 0, nullptr, nonce.data(), key.data());
      // SQLITE_STATIC makes SQLite keep the pointers without copying, so each buffer has to stay
      // alive and unchanged until sqlite3_step has run. record_tag lasts for one pass of the loop,
      // and all four parameters are bound again before the next step.
      sqlite3_bind_blob(insert, 1, scope_tag.data(), 32, SQLITE_STATIC);
      sqlite3_bind_blob(insert, 2, record_tag.data(), 32, SQLITE_STATIC);
      sqlite3_bind_blob(insert, 3, nonce.data(), 24, SQLITE_STATIC);
      sqlite3_bind_blob(insert, 4, sealed.data(), static_cast<int>(sealed.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    // The statement goes before its connection, since SQLite won't fully close a connection that
    // still has prepared statements.
    sqlite3_finalize(insert);
    store.db = brisel::sqlite::Database();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
ZANTLE_BENCHMARK(SealCommitFloor)->Unit(benchmark::kMillisecond);

// A sealed transfer taken out of its store. The directory still exists when this is handed over,
// and whoever receives it has to remove it.
struct Staged {
  std::filesystem::path dir;
  RichAttachment descriptor;
  std::vector<brisel::Bytes> frames;
};

// Seals the file as the sender, then reads the stored chunks back in index order, so frames[i] is
// chunk i. The floor and baseline benchmarks rely on that order when they pair a frame with its
// index.
Staged stage_frames() {
  Staged s;
  s.dir = scratch_dir();
  auto store = open_store(s.dir);
  const auto file = bench_file(file_size());
  auto d = seal_attachment_chunks(store, bench_context(true), "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d0f", "f.bin",
                                  "application/octet-stream", file, 1700000000);
  s.descriptor = *d;
  const std::string key = *attachment_context_key(bench_context(true));
  for (std::uint32_t i = 0; i < d->chunk_count; ++i) {
    auto frame = read_attachment_record(store, chunk_record_id(key, d->attachment_id, i));
    // Copies the bytes, because the record read here is gone at the end of each pass while the
    // frames outlive the store.
    s.frames.emplace_back(frame->data(), frame->data() + frame->size());
  }
  return s;
}

// Plays the receiving side. Each iteration registers the descriptor in a new store with the timer
// paused, so the timed loop starts with no chunk accepted and contains only the accept calls, in
// chunk order.
void AcceptEveryChunk(benchmark::State& state) {
  const Staged s = stage_frames();
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = scratch_dir();
    auto store = open_store(dir);
    (void)register_incoming_transfer(store, bench_context(false), s.descriptor, 1700000000);
    state.ResumeTiming();
    for (const auto& f : s.frames) {
      auto a = accept_attachment_chunk(store, bench_context(false), f, 1700000001);
      if (!a) state.SkipWithError(a.error().c_str());
    }
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(s.dir);
}
ZANTLE_BENCHMARK(AcceptEveryChunk)->Unit(benchmark::kMillisecond);

void RawSqliteInsertsBaseline(benchmark::State& state) {
  const Staged s = stage_frames();
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = scratch_dir();
    sqlite3* db = nullptr;
    sqlite3_open((dir / "raw.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?2)", -1, &insert, nullptr);
    state.ResumeTiming();
    std::int64_t id = 0;
    for (const auto& f : s.frames) {
      // The transaction sits inside the loop, giving one commit per frame: 1,366 in a full run.
      // Moving it outside would measure a single bulk insert instead, as SealCommitFloor does.
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_bind_int64(insert, 1, id++);
      sqlite3_bind_blob(insert, 2, f.data(), static_cast<int>(f.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    state.PauseTiming();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(s.dir);
}
ZANTLE_BENCHMARK(RawSqliteInsertsBaseline)->Unit(benchmark::kMillisecond);

// The store's own floor under accepting: the same two records each accept commits (the frame and
// a transfer record of 1,366 chunks), written through the protected store with no checks.
void AcceptStoreWritesFloor(benchmark::State& state) {
  const Staged s = stage_frames();
  // Both flag vectors have one entry per chunk and stay all false; the record is never updated as
  // frames are written.
  TransferRecord record{1, bench_context(false), TransferDirection::Incoming, s.descriptor,
                        std::vector<bool>(s.descriptor.chunk_count, false),
                        std::vector<bool>(s.descriptor.chunk_count, false), false, 1700000000, std::nullopt};
  const std::string key = *attachment_context_key(bench_context(false));
  // Encoded once before the loop, so the timed writes carry a record of realistic size without the
  // cost of encoding it.
  const auto encoded = *encode_transfer_record(record);
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = scratch_dir();
    auto store = open_store(dir);
    state.ResumeTiming();
    for (std::uint32_t i = 0; i < s.frames.size(); ++i) {
      std::vector<ExtensionWrite> writes;
      writes.push_back(
          ExtensionWrite{chunk_record_id(key, s.descriptor.attachment_id, i), brisel::SecretBytes(s.frames[i])});
      // The write takes ownership of its bytes, so each frame gets a clone and the original
      // remains for the next one.
      writes.push_back(ExtensionWrite{transfer_record_id(key, s.descriptor.attachment_id), encoded.clone()});
      if (auto ok = commit_attachment_updates(store, std::move(writes), {}); !ok) {
        state.SkipWithError(ok.error().c_str());
      }
    }
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(s.dir);
}
ZANTLE_BENCHMARK(AcceptStoreWritesFloor)->Unit(benchmark::kMillisecond);

// Reading changes nothing this benchmark depends on, so one store sealed before the loop serves
// all iterations and no timer pauses are needed.
void ReadOneRange(benchmark::State& state) {
  const auto dir = scratch_dir();
  auto store = open_store(dir);
  const auto file = bench_file(file_size());
  auto d = seal_attachment_chunks(store, bench_context(true), "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d10", "f.bin",
                                  "application/octet-stream", file, 1700000000);
  if (!d) {
    state.SkipWithError(d.error().c_str());
    std::filesystem::remove_all(dir);
    return;
  }
  for (auto _ : state) {
    // From offset 0, 49,152 bytes are exactly 8 chunks of 6,144, so the range covers chunks 0 to 7
    // with no partial chunk at either end.
    auto r = read_attachment_range(store, bench_context(true), d->attachment_id, 0, 49152);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  std::filesystem::remove_all(dir);
}
ZANTLE_BENCHMARK(ReadOneRange)->Unit(benchmark::kMicrosecond);

// Descriptor and frame headers are parsed before the loop, which leaves only the opening of each
// chunk in the timing.
void OpenEightFramesBaseline(benchmark::State& state) {
  const Staged s = stage_frames();
  auto bounded = parse_bounded_descriptor(s.descriptor);
  std::vector<ParsedChunkFrame> frames;
  for (std::size_t i = 0; i < 8 && i < s.frames.size(); ++i) frames.push_back(*parse_attachment_chunk_header(s.frames[i]));
  for (auto _ : state) {
    for (const auto& f : frames) {
      auto plain = open_attachment_chunk(f, *bounded, kNetworkChunkBytes);
      benchmark::DoNotOptimize(plain);
    }
  }
  std::filesystem::remove_all(s.dir);
}
ZANTLE_BENCHMARK(OpenEightFramesBaseline)->Unit(benchmark::kMicrosecond);

// The store's own floor under a range: reading the transfer record and the 8 chunk records alone.
void ReadRangeRecordsFloor(benchmark::State& state) {
  const auto dir = scratch_dir();
  auto store = open_store(dir);
  const auto file = bench_file(file_size());
  auto d = seal_attachment_chunks(store, bench_context(true), "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d11", "f.bin",
                                  "application/octet-stream", file, 1700000000);
  if (!d) {
    state.SkipWithError(d.error().c_str());
    std::filesystem::remove_all(dir);
    return;
  }
  const std::string key = *attachment_context_key(bench_context(true));
  // The ids are derived ahead of the loop, so only reads are timed: one transfer record plus eight
  // chunks makes nine per iteration.
  std::vector<std::string> ids{transfer_record_id(key, d->attachment_id)};
  for (std::uint32_t i = 0; i < 8 && i < d->chunk_count; ++i) ids.push_back(chunk_record_id(key, d->attachment_id, i));
  for (auto _ : state) {
    for (const auto& id : ids) {
      auto bytes = read_attachment_record(store, id);
      benchmark::DoNotOptimize(bytes);
    }
  }
  std::filesystem::remove_all(dir);
}
ZANTLE_BENCHMARK(ReadRangeRecordsFloor)->Unit(benchmark::kMicrosecond);

// Carries the same identity and device as the local side of bench_context(true), which the upload
// records are built with.
AddressBook sweep_book() {
  AddressBook book;
  book.identity_id = "ZZZ0-identity-a";
  book.device_id = "ZZZ0-device-a";
  return book;
}

// 289 finished uploads that no sweep removes.
void fill_uploads(const AddressBook& book, secure_store::SecureStore& store) {
  // This tag goes into the key of each record and of the index. RawUploadReadsBaseline derives it
  // again from an equal book to find the same rows.
  const std::string owner = *upload_owner_tag(book);
  UploadIndex index;
  std::vector<ExtensionWrite> writes;
  for (unsigned i = 0; i < 289; ++i) {
    // Counts from 1 in eight hex digits: the first token starts with 00000001 and the last, for i
    // = 288, with 00000121. RawUploadReadsBaseline rebuilds these strings, so the format and the
    // count of 289 must change in both places.
    const std::string token = fmt::format("{:08x}-0000-4000-8000-000000000000", i + 1);
    index.tokens.push_back(token);
    UploadRecord r{1, book.identity_id, book.device_id, 1, bench_context(true), token, "f.bin",
                   "application/octet-stream", std::nullopt, 1700000000, {}, token, std::nullopt};
    writes.push_back(ExtensionWrite{upload_record_tag(owner, token), *encode_upload_record(r)});
  }
  // The index joins the same batch as the records it lists, 290 writes in all.
  writes.push_back(ExtensionWrite{upload_index_tag(owner), *encode_upload_index(index)});
  (void)commit_upload_batch(store, std::move(writes), {});
}

// The store is filled once, outside the loop. That works because a sweep leaves these uploads in
// place, so each iteration meets the same 289.
void SweepUploads(benchmark::State& state) {
  const auto dir = scratch_dir();
  auto store = open_store(dir);
  const AddressBook book = sweep_book();
  fill_uploads(book, store);
  for (auto _ : state) {
    auto r = sweep_uploads(book, store, 1700000001);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  std::filesystem::remove_all(dir);
}
ZANTLE_BENCHMARK(SweepUploads)->Unit(benchmark::kMillisecond);

// Looks up each record directly by its tag, without going through the index or decoding what it
// reads. Building the token and the tag happens inside the loop and is part of the measured time.
void RawUploadReadsBaseline(benchmark::State& state) {
  const auto dir = scratch_dir();
  auto store = open_store(dir);
  const AddressBook book = sweep_book();
  fill_uploads(book, store);
  const std::string owner = *upload_owner_tag(book);
  for (auto _ : state) {
    for (unsigned i = 0; i < 289; ++i) {
      auto v = secure_store::read_extension_record(
          store, kUploadScope, upload_record_tag(owner, fmt::format("{:08x}-0000-4000-8000-000000000000", i + 1)));
      benchmark::DoNotOptimize(v);
    }
  }
  std::filesystem::remove_all(dir);
}
ZANTLE_BENCHMARK(RawUploadReadsBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_attachments
