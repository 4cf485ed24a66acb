/*
 * Runs the attachment cache against real test stores: a file is sealed into chunk frames on one
 * side, carried to the other, acknowledged and read back. Pair holds the two stores with their
 * contexts and plays both sides in one process; Incoming is the shorter setup for the receiving
 * side, with frames sealed by a test helper. Refusals are checked by their message and often also
 * by a StoreView taken before and after, which shows that nothing was written. Records that the
 * normal calls would not produce are committed directly through put_raw, put_bytes or
 * commit_attachment_updates. Time is an argument of the calls, so expiry is tested to the second.
 */
#include "src/attachments/attachment_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "src/records/record_json.hpp"
#include "tests/attachments/support.hpp"

namespace zantle::attachments {
namespace {

using secure_store::testing::StoreFixture;
using secure_store::testing::uuid_n;
using testing::descriptor_for;
using testing::file_bytes;
using testing::outcome;
using testing::receiver_context;
using testing::seal_frames;
using testing::sender_context;

// The common start time in Unix seconds. An unfinished transfer made at kT0 is alive at kT0 +
// 604799 and expired at kT0 + 604800, one week later; tests below use both sides of that limit.
constexpr std::uint64_t kT0 = 1700000000;

// Rows of the extension table and a fingerprint of their nonces: any rewrite changes it.
struct StoreView {
  std::int64_t rows = 0;
  std::int64_t fingerprint = 0;
  friend bool operator==(const StoreView&, const StoreView&) = default;
};
// Gives {0, 0} while the table does not exist yet, so a store without attachment writes can be
// viewed too. For each row the query adds the 1-based positions of the first 'A' and the first '7'
// in the nonce's hex text (0 when absent), weighted, and the ciphertext length. It is a sum, so
// row order does not matter, and COALESCE turns the NULL of an empty table into 0.
StoreView view_of(StoreFixture& f) {
  auto exists = secure_store::query_store_count(
      f.store.db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'm7_auxiliary'", {});
  if (!exists || *exists == 0) return {};
  auto rows = secure_store::query_store_count(f.store.db, "SELECT COUNT(*) FROM m7_auxiliary", {});
  auto print = secure_store::query_store_count(
      f.store.db,
      "SELECT COALESCE(SUM(instr(hex(nonce), 'A') + 37 * instr(hex(nonce), '7') + 1009 * length(ciphertext)), 0) "
      "FROM m7_auxiliary",
      {});
  return {*rows, *print};
}

// Stores the bytes under the given id without an encoder, so a test can plant malformed or
// differently spaced JSON. The ASSERT needs a void function and leaves only this helper: after a
// failure the calling test still goes on.
void put_raw(StoreFixture& f, std::string id, std::string_view bytes) {
  std::vector<ExtensionWrite> writes;
  writes.push_back(ExtensionWrite{std::move(id), brisel::SecretBytes(secure_store::text_bytes(bytes))});
  ASSERT_TRUE(commit_attachment_updates(f.store, std::move(writes), {}));
}
// The same for binary content, such as an encoded record or a damaged frame.
void put_bytes(StoreFixture& f, std::string id, brisel::ByteView bytes) {
  std::vector<ExtensionWrite> writes;
  writes.push_back(ExtensionWrite{std::move(id), brisel::SecretBytes(bytes)});
  ASSERT_TRUE(commit_attachment_updates(f.store, std::move(writes), {}));
}

// Side a sends and side b receives, each with its own store and its own view of the conversation.
// Nothing passes between them unless a test carries it.
struct Pair {
  StoreFixture a, b;
  TransferContext ca = sender_context(), cb = receiver_context();
  // Members are initialised in the order of declaration, so the contexts have to stay above the
  // keys computed from them.
  std::string key_a = *attachment_context_key(ca), key_b = *attachment_context_key(cb);

  // The default token is the same at each call, so a second stage() on one Pair repeats the stage
  // intent instead of making a new attachment. A function that returns a value cannot use ASSERT,
  // so a failure is recorded and an empty descriptor handed back.
  RichAttachment stage(brisel::ByteView file, const std::string& token = uuid_n(500), std::uint64_t now = kT0) {
    auto d = seal_attachment_chunks(a.store, ca, token, "report.pdf", "application/pdf", file, now);
    EXPECT_TRUE(d) << d.error();
    return d ? *d : RichAttachment{};
  }
  // Reads the sealed frame from the sender's store by its record id, which lets a test deliver a
  // chosen chunk without asking for a send window.
  brisel::Bytes frame_of(const RichAttachment& d, std::uint32_t i) {
    auto bytes = read_attachment_record(a.store, chunk_record_id(key_a, d.attachment_id, i));
    EXPECT_TRUE(bytes);
    return brisel::Bytes(bytes->data(), bytes->data() + bytes->size());
  }
};

// ---- end to end ----

class AttachmentEndToEnd : public ::testing::TestWithParam<std::size_t> {};

// Each round takes a window of unacknowledged chunks, delivers them shuffled and acknowledges
// them, until a window comes back empty. With 8 chunks the first round stores all of them but
// acknowledges 7, and the second round brings back only the one left over.
TEST_P(AttachmentEndToEnd, SealRegisterCarryAcknowledgeAndRead) {
  const std::size_t size = GetParam();
  Pair p;
  const auto file = file_bytes(size, static_cast<unsigned>(size));
  const RichAttachment d = p.stage(file);
  ASSERT_EQ(d.size, size);
  ASSERT_EQ(d.chunk_bytes, kNetworkChunkBytes);
  ASSERT_TRUE(register_incoming_transfer(p.b.store, p.cb, d, kT0 + 5));

  // Seeded with the file size, so a failing order comes back on the next run.
  std::mt19937 gen(static_cast<unsigned>(size));
  bool first_window = true;
  std::uint32_t windows = 0;
  // What the receiver should hold by now, by chunk index; it predicts already_stored for each
  // delivery.
  std::vector<bool> stored(d.chunk_count, false);
  for (;;) {
    auto window = attachment_send_window(p.a.store, p.ca, d.attachment_id, 8, kT0 + 10);
    ASSERT_TRUE(window) << window.error();
    if (window->empty()) break;
    ASSERT_LE(window->size(), 8u);
    ++windows;
    auto items = std::move(*window);
    std::shuffle(items.begin(), items.end(), gen);
    for (std::size_t k = 0; k < items.size(); ++k) {
      auto accepted = accept_attachment_chunk(p.b.store, p.cb, items[k].frame, kT0 + 20);
      ASSERT_TRUE(accepted) << accepted.error();
      // Only the chunk whose acknowledgement was lost arrives a second time.
      EXPECT_EQ(accepted->already_stored, stored[items[k].index]);
      stored[items[k].index] = true;
      // Done once per run, right after the first chunk is stored, because both the repeat and the
      // conflict need a stored frame to be compared with.
      if (first_window && k == 0) {
        // The same packet again, then another sealing of the same chunk.
        auto again = accept_attachment_chunk(p.b.store, p.cb, items[k].frame, kT0 + 20);
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(again->already_stored);
        auto bounded = parse_bounded_descriptor(d);
        ASSERT_TRUE(bounded);
        // A fixed nonce other than the one used at staging: the same plaintext then gives a
        // different frame, which is enough for a conflict.
        std::array<std::uint8_t, kFrameNonceBytes> nonce{};
        nonce.fill(0xee);
        // Chunk i starts at i × 6144 in the file. For 6145 bytes chunk 1 starts at 6144 and the
        // min() below cuts it to the one byte left.
        const std::size_t at = std::size_t{items[k].index} * kNetworkChunkBytes;
        auto conflicting = seal_chunk_frame(
            *bounded, items[k].index, nonce,
            brisel::ByteView(file).subspan(at, std::min<std::size_t>(kNetworkChunkBytes, file.size() - at)));
        ASSERT_TRUE(conflicting);
        EXPECT_EQ(outcome(accept_attachment_chunk(p.b.store, p.cb, *conflicting, kT0 + 20)),
                  "A stored attachment chunk conflicts with this packet.");
        brisel::Bytes forged = items[k].frame;
        // One flipped bit. The frame now also differs from the stored one, yet the message is
        // about authentication, so that check comes before the comparison.
        forged[40] ^= 1;
        EXPECT_EQ(outcome(accept_attachment_chunk(p.b.store, p.cb, forged, kT0 + 20)),
                  "The attachment chunk failed authentication.");
      }
      // The first window's first acknowledgement is lost: the next window sends that chunk again.
      if (first_window && k == 0 && items.size() > 1) continue;
      ASSERT_TRUE(record_chunk_acknowledgement(p.a.store, p.ca, d.attachment_id, items[k].index, items[k].intent,
                                               kT0 + 30));
    }
    first_window = false;
    // Stops the test if acknowledgements have no effect, when the loop would otherwise get the
    // same window for ever.
    ASSERT_LT(windows, 400u);
  }
  auto sent = get_transfer_summary(p.a.store, p.ca, d.attachment_id);
  ASSERT_TRUE(sent);
  // Completion on the sending side means that every chunk was acknowledged; it also takes away the
  // expiry time.
  EXPECT_TRUE(sent->completed);
  EXPECT_FALSE(sent->expires_at_unix);
  EXPECT_EQ(sent->peer_stored_chunks, d.chunk_count);

  auto got = get_transfer_summary(p.b.store, p.cb, d.attachment_id);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->verified);
  EXPECT_TRUE(got->completed);
  auto whole = read_verified_attachment(p.b.store, p.cb, d.attachment_id);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(std::equal(file.begin(), file.end(), whole->data(), whole->data() + whole->size()));

  brisel::Bytes by_ranges;
  // Reads on in steps of the largest allowed range until eof. A file of 49152 bytes ends exactly
  // at the end of the first range, and eof is set on that read, not on an empty one after it.
  for (std::uint64_t offset = 0;; offset += kMaxReadRange) {
    auto range = read_attachment_range(p.b.store, p.cb, d.attachment_id, offset, kMaxReadRange);
    ASSERT_TRUE(range) << range.error();
    by_ranges.insert(by_ranges.end(), range->bytes.data(), range->bytes.data() + range->bytes.size());
    if (range->eof) break;
  }
  EXPECT_EQ(by_ranges, file);
}

// One byte, exactly one chunk, one byte more than a chunk (two chunks), and 8 × 6144 = 49152,
// which fills one window of eight.
INSTANTIATE_TEST_SUITE_P(Sizes, AttachmentEndToEnd, ::testing::Values(1, 6144, 6145, 49152));

// 8 MiB in two halves (each of its 1,366 chunks costs a record read and a commit per side): the
// receiving side takes every frame in any order and reads the file back; the sending side hands
// out windows until every chunk is acknowledged.
TEST(AttachmentEndToEndLarge, ReceivingSideTakesEveryFrameInAnyOrder) {
  Pair p;
  const auto file = file_bytes(8388608, 8);
  const RichAttachment d = p.stage(file);
  // 1365 full chunks cover 8386560 bytes, and the last one holds the remaining 2048.
  ASSERT_EQ(d.chunk_count, 1366u);
  ASSERT_TRUE(register_incoming_transfer(p.b.store, p.cb, d, kT0));
  std::vector<std::uint32_t> order(d.chunk_count);
  for (std::uint32_t i = 0; i < d.chunk_count; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(8));
  for (std::size_t k = 0; k < order.size(); ++k) {
    auto accepted = accept_attachment_chunk(p.b.store, p.cb, p.frame_of(d, order[k]), kT0 + 1);
    ASSERT_TRUE(accepted) << accepted.error();
    // Only the delivery that fills the last gap may verify the file, whichever index it has.
    ASSERT_EQ(accepted->verified, k + 1 == order.size());
  }
  auto whole = read_verified_attachment(p.b.store, p.cb, d.attachment_id);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(std::equal(file.begin(), file.end(), whole->data(), whole->data() + whole->size()));
  // Starts 100 bytes before the end and asks for far more; the range is cut at the end of the
  // file.
  auto last = read_attachment_range(p.b.store, p.cb, d.attachment_id, 8388608 - 100, kMaxReadRange);
  ASSERT_TRUE(last) << last.error();
  EXPECT_TRUE(last->eof);
  EXPECT_TRUE(std::equal(file.end() - 100, file.end(), last->bytes.data()));
}

TEST(AttachmentEndToEndLarge, SendingSideCompletesThroughWindowsOfEight) {
  Pair p;
  const RichAttachment d = p.stage(file_bytes(8388608, 9));
  std::uint32_t windows = 0;
  for (;; ++windows) {
    auto window = attachment_send_window(p.a.store, p.ca, d.attachment_id, 8, kT0 + 10);
    ASSERT_TRUE(window) << window.error();
    if (window->empty()) break;
    // Each window is acknowledged in full before the next is asked for, so window n starts at
    // chunk 8n. A gap or a repeat would shift the first index.
    ASSERT_EQ(window->front().index, windows * 8);
    for (const auto& item : *window) {
      ASSERT_TRUE(record_chunk_acknowledgement(p.a.store, p.ca, d.attachment_id, item.index, item.intent, kT0 + 20));
    }
  }
  // 1366 = 170 × 8 + 6, so 170 full windows and one of six. The empty window that ends the loop is
  // not counted, since the break comes before the increment.
  EXPECT_EQ(windows, 171u);
  auto sent = get_transfer_summary(p.a.store, p.ca, d.attachment_id);
  EXPECT_TRUE(sent->completed);
  EXPECT_EQ(sent->peer_stored_chunks, 1366u);
}

// ---- staging ----

TEST(AttachmentStaging, RepeatReturnsTheStoredDescriptorAndOtherPayloadsAreRefused) {
  Pair p;
  EXPECT_EQ(view_of(p.a).rows, 0);
  const auto file = file_bytes(2 * 6144 + 1);
  const RichAttachment d = p.stage(file);
  const StoreView after = view_of(p.a);
  EXPECT_EQ(after.rows, 2 + 3);  // catalog, transfer, three chunks
  const RichAttachment again = p.stage(file);
  // The repeat gives back the first descriptor, and the unchanged view below shows that it neither
  // sealed the file again nor rewrote a row. A caller may therefore retry a staging with the same
  // token.
  EXPECT_EQ(again, d);
  EXPECT_EQ(view_of(p.a), after);
  auto other = file;
  // Same length, one bit changed: the payload is told apart by its content and not only by its
  // size.
  other[0] ^= 1;
  // Either a changed file or a changed name makes it another payload under a token already in use.
  for (auto [name, bytes] : {std::pair{std::string("report.pdf"), other}, std::pair{std::string("other.pdf"), file}}) {
    EXPECT_EQ(outcome(seal_attachment_chunks(p.a.store, p.ca, uuid_n(500), name, "application/pdf", bytes, kT0)),
              "The attachment intent already belongs to another payload.");
  }
  EXPECT_EQ(view_of(p.a), after);
  // The values just outside the accepted range of 1 to 8388608 bytes.
  for (std::size_t n : {std::size_t{0}, std::size_t{8388609}}) {
    EXPECT_EQ(outcome(seal_attachment_chunks(p.a.store, p.ca, uuid_n(501), "x.bin", "application/octet-stream",
                                             file_bytes(n), kT0)),
              "Choose a nonempty attachment no larger than 8 MiB.");
  }
  // A well-formed UUID in capital letters. One identifier has one accepted spelling, so two
  // spellings cannot stand for the same token.
  EXPECT_EQ(outcome(seal_attachment_chunks(p.a.store, p.ca, "0B7E6D8C-1F2A-4C3B-9D4E-5F6A7B8C9D0E", "x.bin",
                                           "application/octet-stream", file, kT0)),
            "The attachment identifier is not canonical.");
  auto summary = get_transfer_summary(p.a.store, p.ca, d.attachment_id);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->direction, TransferDirection::Outgoing);
  // The sender holds all its own chunks from the start, so received_chunks is already 3;
  // peer_stored_chunks moves only with acknowledgements.
  EXPECT_EQ(summary->received_chunks, 3u);
  EXPECT_EQ(summary->peer_stored_chunks, 0u);
  EXPECT_EQ(summary->expires_at_unix, kT0 + 604800);
}

TEST(AttachmentStaging, OneTokenStagedForTwoContextsIsRefusedBeforeAnythingIsWritten) {
  // The catalog loader refuses a stage intent used twice; writing such a catalog would stop every
  // later operation on the cache.
  Pair p;
  const auto file = file_bytes(100);
  p.stage(file);
  // Another peer and conversation give another context, while uuid_n(500) is the token that
  // stage() has just used. The token must be unique over the whole catalog, not just within one
  // context.
  TransferContext third = p.ca;
  third.peer_identity_id = "ZZZ0-identity-c";
  third.peer_device_id = "ZZZ0-device-c";
  third.conversation_id = uuid_n(900);
  const StoreView before = view_of(p.a);
  EXPECT_EQ(outcome(seal_attachment_chunks(p.a.store, third, uuid_n(500), "report.pdf", "application/pdf", file, kT0)),
            "An attachment intent is duplicated.");
  EXPECT_EQ(view_of(p.a), before);
  // The catalog can still be loaded, so the refusal came before a duplicate intent could be saved.
  EXPECT_TRUE(load_attachment_catalog(p.a.store));
}

// ---- quota and catalog ----

TEST(AttachmentCatalog, ReservationsAndTheQuota) {
  const auto one = descriptor_for(file_bytes(1));
  EXPECT_EQ(reservation_bytes(one.size, one.chunk_count), 8808u);
  Catalog catalog;
  const std::string key(64, 'a');
  // The descriptors are made from one byte and then given the size and chunk count of an 8 MiB
  // file, since reserving looks at the numbers and not at the content.
  for (unsigned i = 0; i < 5; ++i) {
    RichAttachment big = descriptor_for(file_bytes(1), kNetworkChunkBytes, uuid_n(i));
    big.size = 8388608;
    big.chunk_count = 1366;
    ASSERT_TRUE(reserve_catalog_entry(catalog, key, big, std::nullopt)) << i;
  }
  RichAttachment sixth = descriptor_for(file_bytes(1), kNetworkChunkBytes, uuid_n(9));
  sixth.size = 8388608;
  sixth.chunk_count = 1366;
  // Five such reservations fit and the sixth does not. The refusal leaves the catalog as it was,
  // with five entries.
  EXPECT_EQ(outcome(reserve_catalog_entry(catalog, key, sixth, std::nullopt)), text::kCacheFull);
  EXPECT_EQ(catalog.transfers.size(), 5u);

  Catalog many;
  // Here the limit is the number of entries: 128 are allowed and the 129th is refused. Their
  // reservations come to 128 × 8808 = 1127424 bytes, far less than the five large files above.
  for (unsigned i = 0; i < 127; ++i) ASSERT_TRUE(reserve_catalog_entry(many, key, descriptor_for(file_bytes(1), 6144, uuid_n(i)), std::nullopt));
  EXPECT_TRUE(reserve_catalog_entry(many, key, descriptor_for(file_bytes(1), 6144, uuid_n(127)), std::nullopt));
  EXPECT_EQ(many.transfers.size(), 128u);
  EXPECT_EQ(outcome(reserve_catalog_entry(many, key, descriptor_for(file_bytes(1), 6144, uuid_n(128)), std::nullopt)),
            text::kCacheFull);
}

TEST(AttachmentCatalog, LoaderRefusesMalformedCatalogs) {
  const std::string key(64, 'a');
  // The intent and the reservation are pasted in as raw JSON, so a case can pass null, a quoted id
  // or a number at the edge of 64 bits.
  auto entry = [&](std::string k, std::string id, std::string intent, std::string reserved) {
    return "{\"context_key\":\"" + k + "\",\"attachment_id\":\"" + id + "\",\"stage_intent_id\":" + intent +
           ",\"reserved_bytes\":" + reserved + "}";
  };
  auto catalog = [](std::string version, std::string entries) {
    return "{\"version\":" + version + ",\"transfers\":[" + entries + "]}";
  };
  std::string upper = key;
  // Context keys are accepted in lower-case hex only, so one capital letter is enough to refuse
  // the entry.
  upper[3] = 'A';
  std::string many;
  // 129 entries, one above the limit. The ids differ and the reservations are small, so nothing
  // but the count is wrong with them.
  for (unsigned i = 0; i < 129; ++i) many += (i ? "," : "") + entry(key, uuid_n(i), "null", "8192");
  struct Case {
    std::string json;
    std::string message;
  };
  // Each case breaks one rule, and the message shows which check caught it. A reservation may not
  // be below 8192, so 8191 fails. Two entries clash when both context and attachment id are the
  // same, and a stage intent may appear once. The largest 64-bit number plus 8192 would wrap round
  // to 8191 and look small; it is reported as an invalid quota, unlike the sum 67108864 + 8192,
  // which is merely too large.
  const std::vector<Case> cases = {
      {"{", "The encrypted attachment index is invalid."},
      {catalog("1", "") + " x", "The encrypted attachment index is invalid."},
      {catalog("2", ""), "The attachment index is outside supported limits."},
      {catalog("1", many), "The attachment index is outside supported limits."},
      {catalog("1", entry(upper, uuid_n(1), "null", "8192")), "The attachment index has invalid or duplicate entries."},
      {catalog("1", entry(key, uuid_n(1), "null", "8191")), "The attachment index has invalid or duplicate entries."},
      {catalog("1", entry(key, uuid_n(1), "null", "8192") + "," + entry(key, uuid_n(1), "null", "8192")),
       "The attachment index has invalid or duplicate entries."},
      {catalog("1", entry(key, uuid_n(1), "\"" + uuid_n(5) + "\"", "8192") + "," +
                        entry(key, uuid_n(2), "\"" + uuid_n(5) + "\"", "8192")),
       "An attachment intent is duplicated."},
      {catalog("1", entry(key, uuid_n(1), "null", "67108864") + "," + entry(key, uuid_n(2), "null", "8192")),
       "The attachment cache exceeds its supported quota."},
      {catalog("1", entry(key, uuid_n(1), "null", "18446744073709551615") + "," +
                        entry(key, uuid_n(2), "null", "8192")),
       "The attachment quota is invalid."},
  };
  for (const Case& c : cases) {
    // A fresh store for each case, so no catalog from an earlier one is left behind.
    StoreFixture f;
    put_raw(f, "catalog", c.json);
    EXPECT_EQ(outcome(load_attachment_catalog(f.store)), c.message) << c.json.substr(0, 120);
  }
  // The same attachment in two contexts is two entries, not a duplicate.
  StoreFixture f;
  put_raw(f, "catalog", catalog("1", entry(key, uuid_n(1), "null", "8192") + "," +
                                         entry(std::string(64, 'b'), uuid_n(1), "null", "8192")));
  EXPECT_TRUE(load_attachment_catalog(f.store));
  StoreFixture empty;
  // A store with no catalog record counts as an empty catalog, not as an error.
  auto none = load_attachment_catalog(empty.store);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->transfers.empty());
}

// ---- incoming transfers ----

TEST(AttachmentIncoming, RegisterTwiceAndConflictingDescriptors) {
  Pair p;
  const auto file = file_bytes(7000);
  const auto d = descriptor_for(file);
  auto first = register_incoming_transfer(p.b.store, p.cb, d, kT0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->received_chunks, 0u);
  const StoreView after = view_of(p.b);
  // Registering again with the same descriptor is accepted and changes nothing. The row is not
  // rewritten, so the later time does not extend the transfer's life.
  auto second = register_incoming_transfer(p.b.store, p.cb, d, kT0 + 9);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(view_of(p.b), after);
  auto other = d;
  // The id stays and the name changes: an id is bound to the whole descriptor it was first
  // registered with.
  other.name = "other.pdf";
  EXPECT_EQ(outcome(register_incoming_transfer(p.b.store, p.cb, other, kT0)),
            "An attachment ID already belongs to a different descriptor.");
  // A new id, so the refusal is about the chunk size and not about a conflict with the transfer
  // above.
  EXPECT_EQ(outcome(register_incoming_transfer(p.b.store, p.cb, descriptor_for(file, kLegacyChunkBytes, uuid_n(3)), kT0)),
            "This attachment uses an older unsupported network layout; its local copy was kept.");
  EXPECT_EQ(view_of(p.b), after);
}

TEST(AttachmentIncoming, OnePeerHoldsAtMostAQuarterOfTheCacheInUnfinishedTransfers) {
  Pair p;
  RichAttachment big = descriptor_for(file_bytes(8388608));
  ASSERT_TRUE(register_incoming_transfer(p.b.store, p.cb, big, kT0));
  RichAttachment second = big;
  // The same large file under another id. One 8 MiB transfer fits in a context's share of the
  // cache, two do not.
  second.attachment_id = uuid_n(2);
  EXPECT_EQ(outcome(register_incoming_transfer(p.b.store, p.cb, second, kT0)), text::kCacheFull);
  // Another conversation still has room.
  TransferContext other = p.cb;
  other.peer_identity_id = "ZZZ0-identity-c";
  other.peer_device_id = "ZZZ0-device-c";
  other.conversation_id = uuid_n(901);
  EXPECT_TRUE(register_incoming_transfer(p.b.store, other, second, kT0));
  // Small transfers stop at a quarter of the entries.
  TransferContext small_peer = other;
  small_peer.conversation_id = uuid_n(902);
  // 32 is a quarter of the 128 entries. This context has the same peer identity as the one above,
  // which already holds a large transfer, and still gets all 32, so the share is counted by
  // context.
  for (unsigned i = 0; i < 32; ++i) {
    ASSERT_TRUE(register_incoming_transfer(p.b.store, small_peer, descriptor_for(file_bytes(10), 6144, uuid_n(100 + i)),
                                           kT0))
        << i;
  }
  EXPECT_EQ(outcome(register_incoming_transfer(p.b.store, small_peer, descriptor_for(file_bytes(10), 6144, uuid_n(200)),
                                               kT0)),
            text::kCacheFull);
}

TEST(AttachmentIncoming, SameAttachmentInTwoContexts) {
  Pair p;
  const auto d = descriptor_for(file_bytes(10));
  TransferContext other = p.cb;
  // Only the peer device and the conversation differ, which is enough for a separate context with
  // its own copy of the transfer.
  other.peer_device_id = "ZZZ0-device-a2";
  other.conversation_id = uuid_n(903);
  ASSERT_TRUE(register_incoming_transfer(p.b.store, p.cb, d, kT0));
  ASSERT_TRUE(register_incoming_transfer(p.b.store, other, d, kT0));
  auto both = find_transfer_contexts(p.b.store, p.cb.local_identity_id, p.cb.local_device_id, d.attachment_id);
  ASSERT_TRUE(both);
  // The contexts come back in the order in which they were registered.
  EXPECT_EQ(*both, (std::vector<TransferContext>{p.cb, other}));
  auto none = find_transfer_contexts(p.b.store, "ZZZ0-identity-x", p.cb.local_device_id, d.attachment_id);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // remove_transfer() only prepares the update; the records disappear from the store with the
  // commit two lines below. That lets a caller commit the removal together with other changes.
  auto removal = remove_transfer(p.b.store, p.cb, d.attachment_id);
  ASSERT_TRUE(removal);
  ASSERT_TRUE(secure_store::commit_extension_updates(p.b.store, std::span<const ExtensionUpdate>(&*removal, 1)));
  auto left = find_transfer_contexts(p.b.store, p.cb.local_identity_id, p.cb.local_device_id, d.attachment_id);
  EXPECT_EQ(*left, std::vector<TransferContext>{other});
  // The first context has lost its entry, so a second removal finds nothing, though the other
  // context still holds the same attachment id.
  EXPECT_EQ(outcome(remove_transfer(p.b.store, p.cb, d.attachment_id)), text::kTransferUnavailable);
}

// ---- chunk acceptance ----

struct Incoming {
  Pair p;
  brisel::Bytes file;
  RichAttachment d;
  std::vector<brisel::Bytes> frames;
  // Each member is computed from the ones before it: the descriptor from the file, the frames from
  // both. Their order of declaration has to stay as it is.
  explicit Incoming(std::size_t size) : file(file_bytes(size)), d(descriptor_for(file)), frames(seal_frames(d, file)) {
    EXPECT_TRUE(register_incoming_transfer(p.b.store, p.cb, d, kT0));
  }
  brisel::Result<AcceptedChunk, std::string> accept(const brisel::Bytes& f, std::uint64_t now = kT0 + 1) {
    return accept_attachment_chunk(p.b.store, p.cb, f, now);
  }
};

TEST(ChunkAcceptance, ReverseOrderVerifiesOnTheLastMissingChunk) {
  Incoming in(4 * 6144 + 3);
  // Five chunks, delivered from index 4 down to 0. The test in the loop compares before it
  // decrements, so the unsigned index stops after 0.
  for (std::size_t i = in.frames.size(); i-- > 0;) {
    auto a = in.accept(in.frames[i]);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->index, i);
    EXPECT_EQ(a->verified, i == 0);
  }
  auto again = in.accept(in.frames[2], kT0 + 604800 * 3);  // complete transfers do not expire
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->already_stored);
  EXPECT_TRUE(again->verified);
}

// Each accept writes the transfer record as the encoder would, whatever the order, however the
// record was last written (by another transfer's accept, or from outside in an equivalent or a
// changed form).
TEST(ChunkAcceptance, StoredRecordIsTheEncodersBytesAfterEveryAccept) {
  // Eight chunks here and three in the other transfer, which lives in a store of its own.
  Incoming in(7 * 6144 + 5);
  Incoming other(3 * 6144);
  const std::string id = transfer_record_id(in.p.key_b, in.d.attachment_id);
  auto stored = [&] { return testing::text_of(*read_attachment_record(in.p.b.store, id)); };
  // Loads the record, encodes it afresh and compares that with the stored bytes. An accept that
  // changed the stored text in place has to arrive at exactly what the encoder writes.
  auto expect_canonical = [&](const std::string& when) {
    auto record = load_transfer_record(in.p.b.store, in.p.cb, in.d.attachment_id);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(stored(), testing::text_of(*encode_transfer_record(*record))) << when;
  };
  std::vector<std::uint32_t> order(in.frames.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  for (std::size_t n = 0; n < order.size(); ++n) {
    if (n == 3) {
      // The same record with white space, as another writer may leave it: read the same.
      std::string spaced = stored();
      // The search text is 13 characters long, the count that replace() takes out below. The new
      // text means the same JSON, but no longer has the spacing of the encoder.
      const auto at = spaced.find(",\"received\":[");
      ASSERT_NE(at, std::string::npos);
      spaced.replace(at, 13, ", \"received\" : [ ");
      put_raw(in.p.b, id, spaced);
    }
    if (n == 5) {
      // Another transfer's accept in between.
      ASSERT_TRUE(other.accept(other.frames[1]));
    }
    auto a = in.accept(in.frames[order[n]]);
    ASSERT_TRUE(a) << n << ": " << a.error();
    EXPECT_FALSE(a->already_stored);
    EXPECT_EQ(a->verified, n + 1 == order.size());
    // After n == 3 this also shows that the extra white space is gone again, and after n == 5 that
    // the other transfer's accept left no trace in this record.
    expect_canonical("after accept " + std::to_string(n));
    auto summary = get_transfer_summary(in.p.b.store, in.p.cb, in.d.attachment_id);
    EXPECT_EQ(summary->received_chunks, n + 1);
  }
  auto whole = read_verified_attachment(in.p.b.store, in.p.cb, in.d.attachment_id);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(brisel::Bytes(whole->data(), whole->data() + whole->size()), in.file);

  // A record changed from outside after an accept is what the next accept reads: here it became
  // a week old, so the transfer expired.
  ASSERT_TRUE(other.accept(other.frames[0]));
  const std::string other_id = transfer_record_id(other.p.key_b, other.d.attachment_id);
  auto old = load_transfer_record(other.p.b.store, other.p.cb, other.d.attachment_id);
  ASSERT_TRUE(old);
  // The record now expires at kT0, and accept() runs at kT0 + 1. An accept that trusted a copy
  // kept in memory would miss the change and take the frame.
  old->created_at_unix = kT0 - 604800;
  put_bytes(other.p.b, other_id, encode_transfer_record(*old)->view());
  EXPECT_EQ(outcome(other.accept(other.frames[2])),
            "The incomplete attachment expired. Send it again as a new attachment.");
}

// A transfer record's plaintext, and with it the file key, stays in memory between calls only while
// its incoming chunks are being accepted: not after a staging, nor after any other read, nor once
// the transfer is complete or removed.
TEST(ChunkAcceptance, OnlyAnUnfinishedAcceptanceKeepsTheTransferInMemory) {
  // transfer_record_kept() names no store or transfer, so it reports on state shared by every
  // fixture in this test. The steps depend on their order: each block has to end with nothing kept
  // before the next begins.
  Incoming done(1);
  ASSERT_TRUE(done.accept(done.frames[0]));
  EXPECT_FALSE(transfer_record_kept()) << "a completed transfer";
  Pair p;
  const auto d = p.stage(file_bytes(6145));
  EXPECT_FALSE(transfer_record_kept()) << "after the staging";
  ASSERT_TRUE(load_transfer_descriptor(p.a.store, p.ca, d.attachment_id));
  ASSERT_TRUE(get_transfer_summary(p.a.store, p.ca, d.attachment_id));
  ASSERT_TRUE(attachment_send_window(p.a.store, p.ca, d.attachment_id, 8, kT0));
  EXPECT_FALSE(transfer_record_kept()) << "after the reads of an outgoing transfer";

  Incoming in(3 * 6144);
  // One of three chunks: the transfer is unfinished, so its record stays in memory for the next
  // accept.
  ASSERT_TRUE(in.accept(in.frames[0]));
  EXPECT_TRUE(transfer_record_kept()) << "between the chunks of one transfer";
  // A summary read between two accepts is allowed; the transfer is still kept after the second
  // one.
  ASSERT_TRUE(get_transfer_summary(in.p.b.store, in.p.cb, in.d.attachment_id));
  ASSERT_TRUE(in.accept(in.frames[1]));
  EXPECT_TRUE(transfer_record_kept());
  ASSERT_TRUE(in.accept(in.frames[2]));
  EXPECT_FALSE(transfer_record_kept()) << "once the transfer is complete";

  Incoming dropped(2 * 6144);
  ASSERT_TRUE(dropped.accept(dropped.frames[0]));
  ASSERT_TRUE(transfer_record_kept());
  // The returned update is not committed here, so the copy in memory is dropped by the call itself
  // and not by the commit.
  ASSERT_TRUE(remove_transfer(dropped.p.b.store, dropped.p.cb, dropped.d.attachment_id));
  EXPECT_FALSE(transfer_record_kept()) << "once the transfer is removed";
}

TEST(ChunkAcceptance, OneChunkTransferIsVerifiedAtOnce) {
  Incoming in(1);
  auto a = in.accept(in.frames[0]);
  ASSERT_TRUE(a) << a.error();
  // The only chunk is also the last missing one, so storing it and verifying the whole file happen
  // in one call.
  EXPECT_TRUE(a->verified);
  EXPECT_FALSE(a->already_stored);
}

TEST(ChunkAcceptance, RefusalsLeaveTheStoreAsItWas) {
  Incoming in(6145);
  // One of two chunks is stored first. The conflict case needs a stored frame, and the expiry case
  // an unfinished transfer.
  ASSERT_TRUE(in.accept(in.frames[0]));
  const StoreView before = view_of(in.p.b);
  const auto other = seal_frames(in.d, in.file, 90);  // same chunks, other nonces
  struct Case {
    brisel::Bytes frame;
    std::uint64_t now;
    std::string message;
  };
  const brisel::Bytes short_frame(in.frames[1].begin(), in.frames[1].begin() + 76);
  // Four reasons for refusal: a frame cut to 76 bytes, another sealing of stored chunk 0, a good
  // frame exactly one week after registration, and a frame of an attachment that was never
  // registered. The last is refused as unavailable because the attachment id is taken from the
  // frame itself; the caller passes only the context.
  const std::vector<Case> cases = {
      {short_frame, kT0 + 1, "The attachment chunk framing is invalid."},
      {other[0], kT0 + 1, "A stored attachment chunk conflicts with this packet."},
      {in.frames[1], kT0 + 604800, "The incomplete attachment expired. Send it again as a new attachment."},
      {seal_frames(descriptor_for(in.file, 6144, uuid_n(44)), in.file)[0], kT0 + 1,
       std::string(text::kTransferUnavailable)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(in.accept(c.frame, c.now)), c.message);
    EXPECT_EQ(view_of(in.p.b), before);
  }
  // A repeat of the stored frame succeeds, but like the refusals it writes nothing.
  auto dup = in.accept(in.frames[0]);
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->already_stored);
  EXPECT_EQ(view_of(in.p.b), before);
  // One second earlier than the expired case above, the same frame is still taken and completes
  // the file.
  auto last = in.accept(in.frames[1], kT0 + 604799);
  ASSERT_TRUE(last) << last.error();
  EXPECT_TRUE(last->verified);
}

TEST(ChunkAcceptance, DamagedStoredFrameFailsReassemblyAndTheLastChunkIsNotStored) {
  Incoming in(3 * 6144);
  ASSERT_TRUE(in.accept(in.frames[0]));
  ASSERT_TRUE(in.accept(in.frames[1]));
  brisel::Bytes damaged = in.frames[1];
  damaged[100] ^= 1;
  // Replaces a frame that was good when it was accepted, so only the check of the whole file at
  // the end can notice the damage.
  put_bytes(in.p.b, chunk_record_id(in.p.key_b, in.d.attachment_id, 1), damaged);
  // Taken after the damage, so the comparison below sees only what the failing accept does.
  const StoreView before = view_of(in.p.b);
  // The last chunk is good in itself; the failure comes from stored chunk 1 during reassembly. The
  // accept is then dropped as a whole: frame 2 is not stored and the count stays at two of three.
  EXPECT_EQ(outcome(in.accept(in.frames[2])), "An attachment chunk failed authentication.");
  EXPECT_EQ(view_of(in.p.b), before);
  auto summary = get_transfer_summary(in.p.b.store, in.p.cb, in.d.attachment_id);
  EXPECT_EQ(summary->received_chunks, 2u);
  EXPECT_FALSE(summary->verified);
}

TEST(ChunkAcceptance, OutgoingAndOlderLayoutTransfersTakeNoChunks) {
  Pair p;
  const auto file = file_bytes(100);
  const auto d = p.stage(file);
  // The sender's own frame, which is genuine and known to this store. The direction of the
  // transfer alone rules it out.
  EXPECT_EQ(outcome(accept_attachment_chunk(p.a.store, p.ca, p.frame_of(d, 0), kT0)),
            "The attachment chunk has the wrong transfer direction.");
  // An older-layout incoming transfer, as an earlier version stored it.
  const auto legacy = descriptor_for(file, kLegacyChunkBytes, uuid_n(61));
  // Built by hand, because registering refuses this layout. The 100 bytes make one chunk, hence
  // one flag in each list.
  TransferRecord record{1, p.cb, TransferDirection::Incoming, legacy, {false}, {false}, false, kT0, std::nullopt};
  Catalog catalog{1, {CatalogEntry{p.key_b, legacy.attachment_id, std::nullopt, 9000}}};
  std::vector<ExtensionWrite> writes;
  // Catalog entry and transfer record go into one commit, so the store does not hold one without
  // the other.
  writes.push_back(*encode_catalog_write(catalog));
  writes.push_back(*encode_transfer_write(p.key_b, record));
  ASSERT_TRUE(commit_attachment_updates(p.b.store, std::move(writes), {}));
  EXPECT_EQ(outcome(accept_attachment_chunk(p.b.store, p.cb, seal_frames(legacy, file)[0], kT0)),
            "This attachment uses an older unsupported network layout; its local copy was kept.");
}

// ---- acknowledgements, expiry and removal ----

TEST(AttachmentAcknowledgement, OnlyTheChunksOwnIntentCounts) {
  Pair p;
  const auto d = p.stage(file_bytes(2 * 6144));
  // An intent is derived from the context key, the attachment id and the chunk index, so the test
  // can compute the value that the sender expects for each chunk.
  const std::string i0 = derive_chunk_intent(p.key_a, d.attachment_id, 0);
  const std::string i1 = derive_chunk_intent(p.key_a, d.attachment_id, 1);
  const std::string_view refused = "The attachment acknowledgement does not match its chunk intent.";
  EXPECT_EQ(outcome(record_chunk_acknowledgement(p.a.store, p.ca, d.attachment_id, 0, i1, kT0)), refused);
  // The file has chunks 0 and 1 only. An index past the end gets the same refusal as a wrong
  // intent.
  EXPECT_EQ(outcome(record_chunk_acknowledgement(p.a.store, p.ca, d.attachment_id, 2, i1, kT0)), refused);
  ASSERT_TRUE(record_chunk_acknowledgement(p.a.store, p.ca, d.attachment_id, 0, i0, kT0));
  // A repeated acknowledgement is accepted but not counted twice: after two for chunk 0 the
  // transfer is still incomplete, because chunk 1 is missing.
  ASSERT_TRUE(record_chunk_acknowledgement(p.a.store, p.ca, d.attachment_id, 0, i0, kT0));
  EXPECT_FALSE(get_transfer_summary(p.a.store, p.ca, d.attachment_id)->completed);
  ASSERT_TRUE(record_chunk_acknowledgement(p.a.store, p.ca, d.attachment_id, 1, i1, kT0 + 7));
  auto s = get_transfer_summary(p.a.store, p.ca, d.attachment_id);
  EXPECT_TRUE(s->completed);
  EXPECT_FALSE(s->expires_at_unix);
  // The receiving side has no intent to match.
  Incoming in(10);
  EXPECT_EQ(outcome(record_chunk_acknowledgement(in.p.b.store, in.p.cb, in.d.attachment_id, 0,
                                                 derive_chunk_intent(in.p.key_b, in.d.attachment_id, 0), kT0)),
            refused);
}

TEST(AttachmentPrune, ExpiryRetentionAndOtherContexts) {
  Pair p;
  const auto d = p.stage(file_bytes(10));
  // One second before the week is over nothing is removed, and the call returns the number of
  // transfers it removed.
  EXPECT_EQ(*prune_transfers(p.a.store, p.ca, kT0 + 604799, std::nullopt), 0u);
  TransferContext other = p.ca;
  other.peer_device_id = "ZZZ0-device-b2";
  other.conversation_id = uuid_n(904);
  auto elsewhere = seal_attachment_chunks(p.a.store, other, uuid_n(600), "a.txt", "text/plain", file_bytes(20), kT0);
  ASSERT_TRUE(elsewhere);
  // Pumping one conversation also expires the other's abandoned transfer.
  EXPECT_EQ(*prune_transfers(p.a.store, p.ca, kT0 + 604800, std::nullopt), 2u);
  EXPECT_TRUE(load_attachment_catalog(p.a.store)->transfers.empty());
  // The transfer and chunk rows of both contexts are gone as well; the empty catalog keeps its own
  // row.
  EXPECT_EQ(view_of(p.a).rows, 1);  // the catalog
  EXPECT_EQ(outcome(get_transfer_summary(p.a.store, other, elsewhere->attachment_id)), text::kTransferUnavailable);

  Incoming in(10);
  ASSERT_TRUE(in.accept(in.frames[0], kT0 + 100));
  // Without a retention time a completed transfer stays, even after ten weeks.
  EXPECT_EQ(*prune_transfers(in.p.b.store, in.p.cb, kT0 + 604800 * 10, std::nullopt), 0u);
  // Retention runs from the completion at kT0 + 100, not from the registration at kT0: with 3600
  // seconds the transfer stays until kT0 + 3699 and goes at kT0 + 3700.
  EXPECT_EQ(*prune_transfers(in.p.b.store, in.p.cb, kT0 + 100 + 3599, 3600), 0u);
  EXPECT_EQ(*prune_transfers(in.p.b.store, in.p.cb, kT0 + 100 + 3600, 3600), 1u);
  (void)d;
}

TEST(AttachmentPrune, ExpiredTransfersMakeRoomBeforeTheCacheIsFull) {
  StoreFixture f;
  const auto ctx = sender_context();
  TransferContext other = ctx;
  other.peer_device_id = "ZZZ0-device-b3";
  other.conversation_id = uuid_n(905);
  const auto tiny = file_bytes(1);
  // Fills the catalog to its 128 entries. Start times are one second apart, so the transfers also
  // expire one by one, beginning with the one in the other context.
  for (unsigned i = 0; i < 128; ++i) {
    ASSERT_TRUE(seal_attachment_chunks(f.store, i == 0 ? other : ctx, uuid_n(700 + i), "t.bin",
                                       "application/octet-stream", tiny, kT0 + i))
        << i;
  }
  // The oldest transfer still has one second to live, so there is nothing to clear away and the
  // cache is full.
  EXPECT_EQ(outcome(seal_attachment_chunks(f.store, ctx, uuid_n(990), "t.bin", "application/octet-stream", tiny,
                                           kT0 + 604799)),
            text::kCacheFull);
  // The first transfer (another conversation's) has expired by then: it makes room.
  auto next = seal_attachment_chunks(f.store, ctx, uuid_n(990), "t.bin", "application/octet-stream", tiny,
                                     kT0 + 604800);
  ASSERT_TRUE(next) << next.error();
  auto catalog = load_attachment_catalog(f.store);
  // Only the first had expired, as the second lasts until kT0 + 604801. So 127 remain, and the new
  // one brings the count back to 128.
  EXPECT_EQ(catalog->transfers.size(), 128u);
  // The catalog's first entry was the other context's; it has been removed and not merely skipped.
  EXPECT_NE(catalog->transfers.front().context_key, *attachment_context_key(other));
}

TEST(AttachmentRemoval, ContextRemovalListsEveryRecord) {
  Pair p;
  const auto d = p.stage(file_bytes(6145));
  auto update = remove_context_transfers(p.a.store, p.ca);
  ASSERT_TRUE(update) << update.error();
  // The transfer record comes first, then its chunks in index order; 6145 bytes make two chunks.
  // The catalog is not in the list, because its row is kept and accounts for the one row left
  // after the commit.
  EXPECT_EQ(update->removals, (std::vector<std::string>{transfer_record_id(p.key_a, d.attachment_id),
                                                        chunk_record_id(p.key_a, d.attachment_id, 0),
                                                        chunk_record_id(p.key_a, d.attachment_id, 1)}));
  ASSERT_TRUE(secure_store::commit_extension_updates(p.a.store, std::span<const ExtensionUpdate>(&*update, 1)));
  EXPECT_EQ(view_of(p.a).rows, 1);
}

// ---- read ranges and send windows ----

TEST(AttachmentRange, BoundsAndSlices) {
  // 61445 bytes in eleven chunks, the last of which holds five.
  Incoming in(10 * 6144 + 5);
  for (const auto& f : in.frames) ASSERT_TRUE(in.accept(f));
  auto read = [&](std::uint64_t offset, std::uint64_t length) {
    return read_attachment_range(in.p.b.store, in.p.cb, in.d.attachment_id, offset, length);
  };
  EXPECT_EQ(outcome(read(0, 0)), "The attachment read range exceeds supported limits.");
  // 49152 bytes is the longest range allowed, and a length of 0 is refused as well.
  EXPECT_EQ(outcome(read(0, 49153)), "The attachment read range exceeds supported limits.");
  // Starting one byte past the end is refused, while starting exactly at the end is allowed and
  // gives an empty result, as a case below shows.
  EXPECT_EQ(outcome(read(in.d.size + 1, 10)), "The attachment is not fully verified or the read range is invalid.");
  struct Case {
    std::uint64_t offset, length;
    bool eof;
  };
  // 6000 + 300 and 6143 + 2 both cross the border at 6144, the second with one byte on each side.
  // Size − 10 asks for more than there is and gets ten bytes. 61440 is the start of the last
  // chunk, whose five bytes end exactly at the end of the file, so eof is set although nothing was
  // cut off.
  for (const Case& c : {Case{0, 49152, false}, Case{6000, 300, false}, Case{6143, 2, false},
                        Case{in.d.size - 10, 49152, true}, Case{in.d.size, 1, true}, Case{61440, 5, true}}) {
    auto r = read(c.offset, c.length);
    ASSERT_TRUE(r) << r.error();
    const std::uint64_t end = std::min(in.d.size, c.offset + c.length);
    EXPECT_EQ(brisel::Bytes(r->bytes.data(), r->bytes.data() + r->bytes.size()),
              brisel::Bytes(in.file.begin() + static_cast<long>(c.offset), in.file.begin() + static_cast<long>(end)))
        << c.offset;
    EXPECT_EQ(r->eof, c.eof) << c.offset;
  }
  // One of two chunks is present. Even bytes that have already arrived cannot be read until the
  // whole file is verified.
  Incoming partial(2 * 6144);
  ASSERT_TRUE(partial.accept(partial.frames[0]));
  EXPECT_EQ(outcome(read_attachment_range(partial.p.b.store, partial.p.cb, partial.d.attachment_id, 0, 10)),
            "The attachment is not fully verified or the read range is invalid.");
}

TEST(AttachmentWindow, UnacknowledgedChunksInOrderAndTheRefusals) {
  Pair p;
  const auto d = p.stage(file_bytes(10 * 6144));
  // Leaves a gap: with 0 and 2 acknowledged, a window of three has to skip 2 and give 1, 3 and 4.
  for (std::uint32_t i : {0u, 2u}) {
    ASSERT_TRUE(record_chunk_acknowledgement(p.a.store, p.ca, d.attachment_id, i,
                                             derive_chunk_intent(p.key_a, d.attachment_id, i), kT0));
  }
  // The last second before expiry, when sending is still possible.
  auto window = attachment_send_window(p.a.store, p.ca, d.attachment_id, 3, kT0 + 604799);
  ASSERT_TRUE(window) << window.error();
  std::vector<std::uint32_t> indexes;
  for (const auto& item : *window) {
    indexes.push_back(item.index);
    EXPECT_EQ(item.intent, derive_chunk_intent(p.key_a, d.attachment_id, item.index));
    EXPECT_EQ(item.frame, p.frame_of(d, item.index));
  }
  EXPECT_EQ(indexes, (std::vector<std::uint32_t>{1, 3, 4}));
  EXPECT_EQ(outcome(attachment_send_window(p.a.store, p.ca, d.attachment_id, 3, kT0 + 604800)),
            "The incomplete attachment expired. Send it again as a new attachment.");
  // The window size may be 1 to 8; these are the values next to both ends.
  for (std::uint32_t size : {0u, 9u}) {
    EXPECT_EQ(outcome(attachment_send_window(p.a.store, p.ca, d.attachment_id, size, kT0)),
              "The attachment send window is outside supported limits.");
  }
  // Acknowledges all ten, including 0 and 2 for a second time, which is allowed.
  for (std::uint32_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(record_chunk_acknowledgement(p.a.store, p.ca, d.attachment_id, i,
                                             derive_chunk_intent(p.key_a, d.attachment_id, i), kT0));
  }
  // Two weeks later the finished transfer gives an empty window and no expiry error, so a sender
  // can tell that it is done.
  auto empty = attachment_send_window(p.a.store, p.ca, d.attachment_id, 8, kT0 + 604800 * 2);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  // A receiving side holds no staged file and therefore has nothing to send.
  Incoming in(10);
  EXPECT_EQ(outcome(attachment_send_window(in.p.b.store, in.p.cb, in.d.attachment_id, 1, kT0)),
            "The attachment has not been staged for sending.");
}

TEST(AttachmentWindow, OlderLayoutIsReadableButNotSent) {
  Pair p;
  // Nine bytes more than one chunk of the older layout, so there are two frames and two flags in
  // each list.
  const auto file = file_bytes(30720 + 9);
  const auto legacy = descriptor_for(file, kLegacyChunkBytes, uuid_n(62));
  // Marked as fully received and verified but with nothing acknowledged, so it can be read, and a
  // send window would otherwise have both chunks to offer.
  TransferRecord record{1, p.ca, TransferDirection::Outgoing, legacy, {true, true}, {false, false}, true, kT0,
                        std::nullopt};
  Catalog catalog{1, {CatalogEntry{p.key_a, legacy.attachment_id, std::nullopt, 90000}}};
  std::vector<ExtensionWrite> writes;
  writes.push_back(*encode_catalog_write(catalog));
  writes.push_back(*encode_transfer_write(p.key_a, record));
  const auto frames = seal_frames(legacy, file);
  for (std::uint32_t i = 0; i < 2; ++i) {
    writes.push_back(ExtensionWrite{chunk_record_id(p.key_a, legacy.attachment_id, i), brisel::SecretBytes(frames[i])});
  }
  ASSERT_TRUE(commit_attachment_updates(p.a.store, std::move(writes), {}));
  // The range starts 20 bytes before the border of the two chunks and is cut at the end of the
  // file: 20 + 9 = 29 bytes.
  auto r = read_attachment_range(p.a.store, p.ca, legacy.attachment_id, 30700, 49152);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->bytes.size(), 29u);
  EXPECT_TRUE(r->eof);
  EXPECT_TRUE(read_verified_attachment(p.a.store, p.ca, legacy.attachment_id));
  // Only sending is refused. The reads above have shown that the stored copy can still be used.
  EXPECT_EQ(outcome(attachment_send_window(p.a.store, p.ca, legacy.attachment_id, 8, kT0)),
            "This attachment uses an older unsupported network layout; its local copy was kept.");
}

}  // namespace
}  // namespace zantle::attachments
