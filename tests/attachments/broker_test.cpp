/*
 * Drives the attachment broker through JSON requests, as a client would, and checks its answers
 * together with what is left in the store. A draft is begun under a token, filled with pieces,
 * finished into a sealed attachment with an id of its own, and then read, accepted, cancelled or
 * swept by age. Tokens name uploads and ids name sealed attachments, so later steps need the id
 * that finish returned. The fixture shares one instance, its store and a settable time among the
 * requests of a test. Some tests write records or seal chunks directly, to reach states that would
 * take many requests or an interrupted finish.
 */
#include "src/attachments/attachment_broker.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "brisel-core/src/types/base64url.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/record_json.hpp"
#include "tests/attachments/support.hpp"
#include "tests/conversations/conversation_support.hpp"

namespace zantle::attachments {
namespace {

using conversation_testing::befriend;
using conversation_testing::Instance;
using nlohmann::json;
using secure_store::testing::uuid_n;
using testing::file_bytes;
using testing::outcome;

// Start time for uploads made through the fixture; the sweep tests add offsets to it, so ages are
// exact to the second.
constexpr std::uint64_t kBegin = 1700000000;

// Requests run against instance a, and its contact 1 is the recipient used throughout. The helpers
// build requests with valid defaults, so a test spells out only the field it cares about.
class BrokerTest : public ::testing::Test {
 protected:
  Instance a{3}, b{4};
  // Passed to the broker by call(), so assigning it moves time for the following requests without
  // touching the system clock.
  std::uint64_t now = kBegin;

  void SetUp() override { befriend(a, b); }

  BrokerOutcome call(const json& request) { return handle_attachment_broker_request(a.book, a.store, request, now); }
  // The answer as JSON, or the failure text as a JSON string.
  json ask(const json& request) {
    // A success is a JSON object while a failure or a decline is a JSON string, so is_object()
    // tells them apart and a failure can be compared directly with its message.
    auto r = call(request);
    if (r.kind == BrokerOutcome::Kind::Failed) return r.message;
    if (r.kind == BrokerOutcome::Kind::Declined) return "declined";
    return json::parse(r.answer.view());
  }
  json begin(const std::string& token, const std::string& name = "report.pdf", json size = nullptr) {
    json r{{"op", "attachment_begin"}, {"contact_id", 1}, {"transfer_id", token}, {"name", name},
           {"mime", "application/pdf"}};
    // A null size leaves the field out altogether instead of sending a JSON null.
    if (!size.is_null()) r["size"] = size;
    return ask(r);
  }
  json upload(const std::string& token, std::uint64_t index, brisel::ByteView bytes) {
    return ask({{"op", "attachment_upload"}, {"token", token}, {"index", index},
                {"data_b64", brisel::encode_base64url(bytes)}});
  }
  json finish(const std::string& token) { return ask({{"op", "attachment_finish"}, {"token", token}}); }
  json cancel(const std::string& token) { return ask({{"op", "attachment_cancel"}, {"token", token}}); }
  json read(const std::string& id, std::uint64_t index) {
    return ask({{"op", "attachment_read"}, {"attachment_id", id}, {"index", index}});
  }
  json status(const std::string& id) {
    return ask({{"op", "attachment_draft_status"}, {"attachment_id", id}, {"contact_id", 1}});
  }
  TransferContext context() { return *resolve_attachment_recipient(a.book, 1); }
  // Counts the whole table, so the index, upload records, pieces and the transfer catalog all add
  // to the number. Tests compare it before and after a request to see whether anything was
  // written.
  std::int64_t upload_rows() {
    auto n = secure_store::query_store_count(a.store.db, "SELECT COUNT(*) FROM m7_auxiliary", {});
    return n ? *n : 0;
  }
  // Stages `file` through the broker in 49,152-byte pieces (shuffled, one sent twice).
  json stage(const std::string& token, const brisel::Bytes& file) {
    // The file must hold at least one byte: with no pieces, order.front() below would have nothing
    // to return.
    EXPECT_EQ(begin(token), (json{{"ok", true}, {"token", token}}));
    std::vector<std::uint64_t> order;
    for (std::uint64_t i = 0; i * kUploadPieceBytes < file.size(); ++i) order.push_back(i);
    // The constant seed keeps the upload order the same from run to run, so a failure can be
    // repeated.
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    order.push_back(order.front());
    for (std::uint64_t i : order) {
      const std::size_t at = i * kUploadPieceBytes;
      // The last piece is cut to what remains. For 99,304 bytes, index 2 starts at 98,304 and
      // carries 1,000 bytes.
      const auto piece = brisel::ByteView(file).subspan(at, std::min<std::size_t>(kUploadPieceBytes, file.size() - at));
      // The piece sent twice must get the same answer as the first time, which makes a retry after
      // a lost answer harmless.
      EXPECT_EQ(upload(token, i, piece), (json{{"ok", true}, {"token", token}, {"index", i}}));
    }
    return finish(token);
  }
  // Writes an upload record straight into the store, past the checks that begin makes. With
  // indexed set, the index entry and the record go in one batch, so neither exists without the
  // other. A failed assertion here returns from this helper but does not stop the calling test.
  void put_upload(const UploadRecord& r, bool indexed = true) {
    auto owner = *upload_owner_tag(a.book);
    // Loaded afresh on each call, so tokens added by earlier calls are kept when the index is
    // written back.
    auto index = *load_upload_index(a.book, a.store);
    std::vector<ExtensionWrite> w;
    if (indexed) {
      index.tokens.push_back(r.token);
      w.push_back(ExtensionWrite{upload_index_tag(owner), *encode_upload_index(index)});
    }
    w.push_back(ExtensionWrite{upload_record_tag(owner, r.token), *encode_upload_record(r)});
    ASSERT_TRUE(commit_upload_batch(a.store, std::move(w), {}));
  }
  UploadRecord record(unsigned n) {
    // The values are positional and must follow the member order of UploadRecord. Both trailing
    // ids are empty, which makes this an unfinished draft; tests fill in what they need.
    return UploadRecord{1, a.book.identity_id, a.book.device_id, 1, context(), uuid_n(n), "x.bin",
                        "application/octet-stream", std::nullopt, kBegin, {}, std::nullopt, std::nullopt};
  }
};

// Declined means the request is not the broker's, as opposed to one it owns and refuses. A
// non-object, a missing op, a non-string op and an unknown op all count, and the last case shows
// that a shared attachment_ prefix is not enough.
TEST_F(BrokerTest, NonBrokerRequestsAreDeclined) {
  for (const json& r : {json::array(), json{{"token", "x"}}, json{{"op", 7}}, json{{"op", "attachment_draft"}}}) {
    EXPECT_EQ(call(r).kind, BrokerOutcome::Kind::Declined) << r.dump();
  }
}

TEST_F(BrokerTest, TheDesktopEntryReadsTheClockAndNamesDeclinedRequests) {
  {
    // The override lasts until the end of this block, so the checks below see the real clock. The
    // request also lacks its token, yet the clock error is the one reported: time is read before
    // the fields.
    ScopedUnixClock before_epoch([] { return std::int64_t{-1}; });
    EXPECT_EQ(outcome(run_attachment_operation(a.book, a.store, json{{"op", "attachment_cancel"}})),
              "The system clock is before the Unix epoch.");
  }
  const std::uint64_t start = *unix_now_checked();
  // Here a declined request turns into an error text, because this entry point returns either an
  // answer or a message and has no third outcome.
  EXPECT_EQ(outcome(run_attachment_operation(a.book, a.store, json{{"op", "attachment_draft"}})),
            "The attachment operation is unavailable.");
  EXPECT_EQ(outcome(run_attachment_operation(a.book, a.store, json{{"op", "attachment_cancel"}})),
            "An attachment broker field is missing.");
  auto begun = run_attachment_operation(a.book, a.store,
                                        json{{"op", "attachment_begin"}, {"contact_id", 1}, {"transfer_id", uuid_n(1)},
                                             {"name", "a.txt"}, {"mime", "text/plain"}});
  ASSERT_TRUE(begun) << begun.error();
  // Compared as raw text, so this also pins the key order and the absence of spaces.
  EXPECT_EQ(begun->view(), R"({"ok":true,"token":")" + uuid_n(1) + "\"}");
  const std::uint64_t begun_at = load_upload(a.book, a.store, uuid_n(1))->created_at_unix;
  // The real clock may tick during the call, so the stored time is checked against readings taken
  // before and after it.
  EXPECT_GE(begun_at, start);
  EXPECT_LE(begun_at, *unix_now_checked());
}

TEST_F(BrokerTest, StageReadAndReportInTheSizesThatMatter) {
  // The sizes are one byte, exactly one piece, two pieces plus 1,000 bytes, and the 8 MiB limit,
  // which takes 171 pieces with a short last one.
  for (std::size_t size : {std::size_t{1}, std::size_t{49152}, std::size_t{99304}, std::size_t{8388608}}) {
    const auto file = file_bytes(size, static_cast<unsigned>(size));
    // The remainders are 1, 152, 304 and 608, so each size gets its own token.
    const std::string token = uuid_n(static_cast<unsigned>(size % 1000));
    json done = stage(token, file);
    ASSERT_TRUE(done.is_object()) << done.dump();
    const std::string id = done["attachment"]["id"];
    EXPECT_EQ(done["attachment"], (json{{"id", id}, {"name", "report.pdf"}, {"mime", "application/pdf"},
                                        {"size", size}}));
    EXPECT_EQ(finish(token), done);  // a repeated finish answers from the store
    // The peer has not stored it yet; the local copy reads back range by range.
    brisel::Bytes back;
    // The loop relies on eof to end. Should eof never come, reads past the end turn into failures,
    // which are strings, and the assertion on the object stops the loop.
    for (std::uint64_t i = 0;; ++i) {
      json r = read(id, i);
      ASSERT_TRUE(r.is_object()) << r.dump();
      auto bytes = brisel::decode_base64url(r["data_b64"].get<std::string>());
      ASSERT_TRUE(bytes);
      back.insert(back.end(), bytes->begin(), bytes->end());
      EXPECT_EQ(r["size"], size);
      if (r["eof"]) break;
    }
    EXPECT_EQ(back, file);
    EXPECT_EQ(status(id), (json{{"ok", true}, {"exists", true}}));
    // Cancel still works after finish as long as no message has accepted the attachment, and it
    // takes the sealed copy with it, as the status below shows.
    EXPECT_EQ(cancel(token), (json{{"ok", true}}));
    EXPECT_EQ(status(id), (json{{"ok", true}, {"exists", false}}));
  }
}

// When the size is an exact multiple of the range, index 0 already reports eof. Index 1 starts at
// 49,152, right at the end, and gives an empty range; index 2 would start at 98,304 and is
// refused.
TEST_F(BrokerTest, ReadingAFullRangeFileByIndex) {
  const auto file = file_bytes(49152);
  const std::string id = stage(uuid_n(1), file)["attachment"]["id"];
  json first = read(id, 0);
  EXPECT_EQ(first["eof"], true);
  EXPECT_EQ(first["data_b64"], brisel::encode_base64url(file));
  EXPECT_EQ(read(id, 1), (json{{"ok", true}, {"data_b64", ""}, {"eof", true}, {"size", 49152},
                               {"mime", "application/pdf"}, {"name", "report.pdf"}}));
  EXPECT_EQ(read(id, 2), "The attachment is not fully verified or the read range is invalid.");
  // Multiplying this index by the range size would not fit in 64 bits, so it is refused as an
  // index, with a different message from a range that is merely past the end.
  EXPECT_EQ(read(id, UINT64_MAX), "The attachment read index is invalid.");
  // A read may name a contact, and then it must be the one the attachment was staged for; contact
  // 2 is not.
  EXPECT_EQ(ask({{"op", "attachment_read"}, {"attachment_id", id}, {"index", 0}, {"contact_id", 2}}),
            "The attachment is unavailable or needs an exact current contact context.");
}

// Starts from one valid begin request and spoils a single field per case, so the message can be
// traced to that field.
TEST_F(BrokerTest, FieldReaders) {
  struct Case {
    json request;
    std::string message;
  };
  const json base{{"op", "attachment_begin"}, {"contact_id", 1}, {"transfer_id", uuid_n(3)}, {"name", "a.txt"},
                  {"mime", "text/plain"}};
  auto with = [&](const char* key, json value) {
    json r = base;
    // A discarded value marks the key for removal. Null could not serve as the marker, because it
    // is itself a value a request can carry.
    if (value.is_discarded()) {
      r.erase(key);
    } else {
      r[key] = value;
    }
    return r;
  };
  // Contact ids that are integers but out of range, such as 2,147,483,648, read as invalid, while
  // a float, a number above the signed 64-bit range or an absent key reads as no contact at all.
  // For identifiers, length comes first, then parsing, then canonical form: 37 characters are too
  // long, "nope" does not parse, and upper case parses but is not canonical. The U+202E case holds
  // a right-to-left override, which can make a name display with a different ending.
  const std::vector<Case> cases = {
      {with("contact_id", 2147483648LL), "The attachment contact is invalid."},
      {with("contact_id", -1), "The attachment contact is invalid."},
      {with("contact_id", 1.0), "An attachment contact is required."},
      {with("contact_id", 9223372036854775808ULL), "An attachment contact is required."},
      {with("contact_id", json(json::value_t::discarded)), "An attachment contact is required."},
      {with("contact_id", 2), "Verify the contact identity before staging a private attachment."},
      {with("transfer_id", "0B7E6D8C-1F2A-4C3B-9D4E-5F6A7B8C9D0E"), "The attachment broker identifier is not canonical."},
      {with("transfer_id", "00000000-0000-0000-0000-000000000000"), "The attachment broker identifier is not canonical."},
      {with("transfer_id", uuid_n(3) + "0"), "An attachment broker field is invalid or too long."},
      {with("transfer_id", "nope"), "The attachment broker identifier is invalid."},
      {with("transfer_id", 5), "An attachment broker field is missing."},
      {with("name", ""), "An attachment broker field is invalid or too long."},
      {with("name", "../x"), "The attachment display name is unsafe or too long."},
      {with("name", "a/b"), "The attachment display name is unsafe or too long."},
      {with("name", "C:x"), "The attachment display name is unsafe or too long."},
      {with("name", ".."), "The attachment display name is unsafe or too long."},
      {with("name", "x."), "The attachment display name is unsafe or too long."},
      {with("name", "evil\u202Etxt.exe"), "The attachment display name is unsafe or too long."},
      {with("mime", "Text/plain"), "The attachment MIME type is invalid."},
      {with("size", 8388609), "Choose an attachment no larger than 8 MiB."},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.request), c.message) << c.request.dump();
  // A refused begin leaves no trace, not even an empty index.
  EXPECT_EQ(upload_rows(), 0);
  // An advisory size of any other type is no advisory size.
  EXPECT_TRUE(ask(with("size", "12")).is_object());
  // A new token is needed here, since uuid_n(3) now belongs to the upload begun just above. A
  // negative size is dropped, not refused, so the record holds none.
  json negative = with("transfer_id", uuid_n(5));
  negative["size"] = -5;
  EXPECT_TRUE(ask(negative).is_object());
  EXPECT_EQ(load_upload(a.book, a.store, uuid_n(5))->advisory_size, std::nullopt);
  json largest = with("transfer_id", uuid_n(4));
  // Exactly 8 MiB is accepted; one byte more was refused in the table above.
  largest["size"] = 8388608;
  EXPECT_TRUE(ask(largest).is_object());
  EXPECT_EQ(ask({{"op", "attachment_upload"}, {"token", uuid_n(3)}, {"index", -1}, {"data_b64", "AA"}}),
            "A byte-chunk index is required.");
}

TEST_F(BrokerTest, BeginIsIdempotentPerTokenAndBoundedInDrafts) {
  EXPECT_TRUE(begin(uuid_n(1)).is_object());
  const auto rows = upload_rows();
  // Repeating begin with the same fields gives the same answer and writes no second record, so a
  // client can retry it.
  EXPECT_EQ(begin(uuid_n(1)), (json{{"ok", true}, {"token", uuid_n(1)}}));
  EXPECT_EQ(upload_rows(), rows);
  EXPECT_EQ(begin(uuid_n(1), "other.pdf"), "The upload token already belongs to another attachment intent.");
  // The first begin gave no size, so adding one makes it a different intent even though the name
  // matches.
  EXPECT_EQ(begin(uuid_n(1), "report.pdf", 10), "The upload token already belongs to another attachment intent.");
  // With the token begun above, this makes 32 drafts, which is the limit.
  for (unsigned i = 2; i <= 32; ++i) ASSERT_TRUE(begin(uuid_n(i)).is_object()) << i;
  EXPECT_EQ(begin(uuid_n(33)), "Too many private attachment drafts are staged. Finish or cancel an upload first.");
  // At the limit, a token that already has a draft is still answered, so a retry does not fail for
  // lack of room.
  EXPECT_TRUE(begin(uuid_n(7)).is_object());
}

TEST_F(BrokerTest, PiecesTheirEncodingAndConflicts) {
  const std::string t = uuid_n(1);
  ASSERT_TRUE(begin(t).is_object());
  const auto piece = file_bytes(49152);
  // Index 170 is the last one allowed, because 171 pieces of 49,152 bytes are enough for 8 MiB. It
  // is accepted before any other piece, so pieces may arrive in any order.
  EXPECT_TRUE(upload(t, 170, file_bytes(3)).is_object());
  EXPECT_EQ(upload(t, 171, file_bytes(3)), "The upload contains too many byte chunks.");
  // One byte over a full piece encodes to 65,538 characters, against 65,536 for a full one, and is
  // reported as a field that is too long.
  EXPECT_EQ(upload(t, 0, file_bytes(49153)), "An attachment broker field is invalid or too long.");
  // Base64url is taken here without padding, so the trailing equals sign is refused.
  EXPECT_EQ(ask({{"op", "attachment_upload"}, {"token", t}, {"index", 1}, {"data_b64", "AAA="}}),
            "The upload byte encoding is invalid.");
  // Two characters carry 12 bits for one byte, and the 4 spare bits must be zero. "AB" sets one of
  // them, so accepting it would give the same byte a second spelling.
  EXPECT_EQ(ask({{"op", "attachment_upload"}, {"token", t}, {"index", 1}, {"data_b64", "AB"}}),
            "The upload byte encoding is invalid.");
  ASSERT_TRUE(upload(t, 0, piece).is_object());
  const auto rows = upload_rows();
  EXPECT_TRUE(upload(t, 0, piece).is_object());
  EXPECT_EQ(upload_rows(), rows);
  // The other seed gives different bytes of the same length, so the conflict is found by content
  // and not by size.
  EXPECT_EQ(upload(t, 0, file_bytes(49152, 99)), "An upload chunk conflicts with the previously captured bytes.");
}

TEST_F(BrokerTest, FinishLayouts) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::size_t>> pieces;
    std::string message;
  };
  // A gap or an empty upload is incomplete, because more pieces could still complete it. A short
  // piece before the last one is a layout error: only the final piece may be shorter than 49,152
  // bytes.
  const std::vector<Case> cases = {
      {{{0, 49152}, {2, 49152}}, "The attachment upload is incomplete."},
      {{{0, 49152}, {1, 1000}, {2, 49152}}, "The upload chunk layout is invalid."},
      {{}, "The attachment upload is incomplete."},
  };
  unsigned n = 10;
  for (const Case& c : cases) {
    const std::string t = uuid_n(n++);
    ASSERT_TRUE(begin(t).is_object());
    for (auto [i, size] : c.pieces) ASSERT_TRUE(upload(t, i, file_bytes(size)).is_object());
    EXPECT_EQ(finish(t), c.message);
    // A refused finish keeps the upload, so it can still be cancelled.
    EXPECT_EQ(cancel(t), (json{{"ok", true}}));
  }
  brisel::Bytes file = file_bytes(49152);
  const auto more = file_bytes(49152, 2), tail = file_bytes(1000, 3);
  file.insert(file.end(), more.begin(), more.end());
  file.insert(file.end(), tail.begin(), tail.end());
  // The same three-piece shape passes once the short piece comes last: 49,152 + 49,152 + 1,000 =
  // 99,304.
  EXPECT_EQ(stage(uuid_n(20), file)["attachment"]["size"], 99304);
}

TEST_F(BrokerTest, StagingBudget) {
  UploadRecord one = record(1), two = record(2);
  // Only sizes are written here and no piece rows, so the budget must be worked out from the sizes
  // in the upload records.
  one.chunk_sizes.assign(100, 49152);
  // 100 + 69 full pieces and 41,920 bytes: 40,000 bytes below the budget together.
  two.chunk_sizes.assign(69, 49152);
  two.chunk_sizes.push_back(41920);
  put_upload(one);
  put_upload(two);
  // The sum is 169 × 49,152 + 41,920 = 8,348,608, which leaves 40,000 of 8,388,608 bytes. The same
  // refusal through either token shows that the uploads share one budget.
  EXPECT_EQ(upload(uuid_n(2), 80, file_bytes(40001)),
            "The private upload staging budget is full; finish or cancel another upload.");
  EXPECT_EQ(upload(uuid_n(1), 120, file_bytes(40001)),
            "The private upload staging budget is full; finish or cancel another upload.");
  // Exactly the remaining bytes fit. The refused pieces reserved nothing, and the skipped indexes
  // before 120 cost nothing.
  EXPECT_TRUE(upload(uuid_n(1), 120, file_bytes(40000)).is_object());
}

TEST_F(BrokerTest, SweepExpiresAndBoundsUploads) {
  ASSERT_TRUE(begin(uuid_n(1)).is_object());
  ASSERT_TRUE(upload(uuid_n(1), 0, file_bytes(10)).is_object());
  ASSERT_TRUE(upload(uuid_n(1), 2, file_bytes(10)).is_object());
  const std::string id = stage(uuid_n(2), file_bytes(10))["attachment"]["id"];
  const auto rows = upload_rows();
  // One second short of 24 hours, the unfinished upload is still kept; the limit itself already
  // counts as expired.
  now = kBegin + 86399;
  EXPECT_TRUE(sweep_uploads(a.book, a.store, now));
  EXPECT_EQ(upload_rows(), rows);
  now = kBegin + 86400;
  ASSERT_TRUE(sweep_uploads(a.book, a.store, now));
  EXPECT_EQ(upload_rows(), rows - 3);  // record and pieces 0 and 1 (absent) and 2
  // The finished upload has the same age but survives, since a finished draft is kept for 604,800
  // seconds, or seven days.
  EXPECT_EQ(load_upload_index(a.book, a.store)->tokens, std::vector<std::string>{uuid_n(2)});
  now = kBegin + 604799;
  EXPECT_EQ(status(id)["exists"], true);
  now = kBegin + 604800;
  // No sweep is called directly here, yet the index is empty afterwards: the status request itself
  // drops the expired draft.
  EXPECT_EQ(status(id)["exists"], false);
  EXPECT_TRUE(load_upload_index(a.book, a.store)->tokens.empty());
}

TEST_F(BrokerTest, SweepKeepsTheNewest256Accepted) {
  for (unsigned i = 0; i < 257; ++i) {
    UploadRecord r = record(1000 - i);  // tokens descend while times rise from the second on
    // The first two uploads, tokens 1000 and 999, both get kBegin + 1, and later ones rise by a
    // second each. As the newest upload has the smallest token, a sweep that went by token alone
    // would drop the wrong one.
    r.created_at_unix = kBegin + (i == 0 ? 1 : i);
    r.attachment_id = uuid_n(5000 + i);
    // Having an accepted message is what puts these uploads under the limit of 256.
    r.accepted_message_id = uuid_n(6000 + i);
    put_upload(r);
  }
  // The latest upload is at kBegin + 256, so none lies in the future and none is old enough to
  // expire; the count alone removes one.
  ASSERT_TRUE(sweep_uploads(a.book, a.store, kBegin + 300));
  auto tokens = load_upload_index(a.book, a.store)->tokens;
  EXPECT_EQ(tokens.size(), 256u);
  // Two uploads share the oldest time: the smaller token goes.
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), uuid_n(999)), 0);
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), uuid_n(1000)), 1);
}

TEST_F(BrokerTest, UnverifiedContactStopsStagingButNotCancel) {
  const std::string t = uuid_n(1);
  ASSERT_TRUE(begin(t).is_object());
  ASSERT_TRUE(upload(t, 0, file_bytes(10)).is_object());
  // Verification is withdrawn after the upload began, so it has to be checked again on every later
  // step that adds to the draft. Cancel only removes data and stays possible.
  a.contact_mut().locally_verified = false;
  EXPECT_EQ(upload(t, 1, file_bytes(10)), "Verify the contact identity before staging a private attachment.");
  EXPECT_EQ(finish(t), "Verify the contact identity before staging a private attachment.");
  EXPECT_EQ(cancel(t), (json{{"ok", true}}));
  EXPECT_EQ(upload_rows(), 1);  // the empty index
}

TEST_F(BrokerTest, AcceptanceAndTheAcceptedLifecycle) {
  const std::string t = uuid_n(1);
  const std::string id = stage(t, file_bytes(100))["attachment"]["id"];
  // An id that no upload carries is not an error; the result is a success holding nothing to
  // commit.
  auto none = mark_upload_accepted(a.book, a.store, uuid_n(77), 1, uuid_n(40));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The second round repeats the same message id, so accepting twice for one message must succeed.
  for (int round = 0; round < 2; ++round) {
    auto update = mark_upload_accepted(a.book, a.store, id, 1, uuid_n(40));
    ASSERT_TRUE(update) << update.error();
    ASSERT_TRUE(*update);
    // Marking only prepares the update, and nothing changes until the caller commits it. The two
    // dereferences unwrap the result and then the optional, and the span covers that single
    // update.
    ASSERT_TRUE(secure_store::commit_extension_updates(a.store, std::span<const ExtensionUpdate>(&**update, 1)));
  }
  EXPECT_EQ(outcome(mark_upload_accepted(a.book, a.store, id, 1, uuid_n(41))),
            "The attachment draft already belongs to another accepted message.");
  EXPECT_EQ(status(id), (json{{"ok", true}, {"exists", true}, {"accepted_message_id", uuid_n(40)}}));
  // From here on the attachment belongs to the message, so the draft operations may neither remove
  // it nor change its bytes.
  EXPECT_EQ(cancel(t), "This attachment belongs to an accepted send and cannot be removed as a draft.");
  EXPECT_EQ(upload(t, 0, file_bytes(10)), "This attachment is already staged; its bytes cannot be replaced.");
}

TEST_F(BrokerTest, CancelThatCannotRemoveTheTransferRemovesNothing) {
  const std::string t = uuid_n(1);
  const std::string id = stage(t, file_bytes(100))["attachment"]["id"];
  std::vector<ExtensionWrite> garbage;
  // The record id is derived from the context key and the attachment id, so this write lands on
  // the sealed transfer's own record and leaves it as unparsable JSON.
  garbage.push_back(ExtensionWrite{transfer_record_id(*attachment_context_key(context()), id),
                                   brisel::SecretBytes(secure_store::text_bytes("{"))});
  ASSERT_TRUE(commit_attachment_updates(a.store, std::move(garbage), {}));
  // Counted after the damage, so the comparison covers only what cancel does.
  const auto rows = upload_rows();
  EXPECT_EQ(cancel(t), "The encrypted attachment state is invalid.");
  EXPECT_EQ(upload_rows(), rows);
  // Nor does the draft read as gone: the caller would drop it.
  EXPECT_EQ(status(id), "The encrypted attachment state is invalid.");
}

TEST_F(BrokerTest, CancelAfterAHalfFinishedFinishReleasesTheStagedTransfer) {
  // The seal committed but the upload's own batch did not: the transfer is staged under the token.
  const std::string t = uuid_n(1);
  ASSERT_TRUE(begin(t).is_object());
  ASSERT_TRUE(upload(t, 0, file_bytes(10)).is_object());
  // Sealing directly, with the token and the fields that begin used, leaves the store as if finish
  // had stopped between its two commits.
  ASSERT_TRUE(seal_attachment_chunks(a.store, context(), t, "report.pdf", "application/pdf", file_bytes(10), now));
  ASSERT_EQ(load_attachment_catalog(a.store)->transfers.size(), 1u);
  // The upload record has no attachment id yet, so cancel has to find the transfer through the
  // token. Otherwise the sealed copy would stay behind with no draft pointing to it.
  EXPECT_EQ(cancel(t), (json{{"ok", true}}));
  EXPECT_TRUE(load_attachment_catalog(a.store)->transfers.empty());
  EXPECT_EQ(upload_rows(), 2);  // the index and the empty catalog
}

TEST_F(BrokerTest, RepeatedFinishAfterAFailedUploadBatchSealsNothingNew) {
  const std::string t = uuid_n(1);
  ASSERT_TRUE(begin(t).is_object());
  ASSERT_TRUE(upload(t, 0, file_bytes(10)).is_object());
  auto first = seal_attachment_chunks(a.store, context(), t, "report.pdf", "application/pdf", file_bytes(10), now);
  ASSERT_TRUE(first);
  json done = finish(t);
  // The same id shows that finish picked up the transfer already sealed under this token instead
  // of sealing a second copy.
  EXPECT_EQ(done["attachment"]["id"], first->attachment_id);
  EXPECT_EQ(load_attachment_catalog(a.store)->transfers.size(), 1u);
}

}  // namespace
}  // namespace zantle::attachments
