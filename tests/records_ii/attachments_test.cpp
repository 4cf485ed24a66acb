// Attachment transfers, their contexts and keys, the catalog, uploads and their index.
#include <gtest/gtest.h>

#include "src/records/attachments.hpp"
#include "src/records/text_forms.hpp"
#include "tests/records_ii/support.hpp"

namespace zantle::attachments {
namespace {

using namespace records::testing;
using records::decode_record_json;

// Spelled in the order the record is written back, so the key test can compare it with a shuffled
// copy. Local identity and device equal kMe and kDev below; an upload whose context names another
// owner is refused, so change them together.
const std::string kCtx =
    R"({"local_identity_id":"BRS0:ME","local_device_id":"BRS0:DEV1","peer_identity_id":"BRS0:YOU",)"
    R"("peer_device_id":"BRS0:DEV2","conversation_id":"0a0b0c0d-0000-4000-8000-000000000002"})";
const std::string kAttId = "0a0b0c0d-0000-4000-8000-00000000000a";
const std::string kKey32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
// The numbers agree: 7000 bytes in chunks of 6144 make one full chunk and one of 856, hence
// chunk_count 2 and two entries in each progress array. kAttId and kKey32 must stay above, because
// strings at namespace scope are initialised in order of definition.
const std::string kDesc = R"({"attachment_id":")" + kAttId +
                          R"(","name":"a.txt","mime":"text/plain","size":7000,"chunk_count":2,"chunk_bytes":6144,)"
                          R"("sha256":")" + kKey32 + R"(","file_key":")" + kKey32 + R"("})";

// received, peer and completed are pasted in as raw JSON, so a caller can pass an array of the
// wrong length or null. direction goes between quotes, so the object form of a variant has to be
// spelled out where it is needed.
std::string transfer(const std::string& direction, const std::string& received, const std::string& peer,
                     bool verified, const std::string& completed) {
  return R"({"version":1,"context":)" + kCtx + R"(,"direction":")" + direction + R"(","descriptor":)" + kDesc +
         R"(,"received":)" + received + R"(,"peer_stored":)" + peer + R"(,"verified":)" +
         (verified ? "true" : "false") + R"(,"created_at_unix":1000,"completed_at_unix":)" + completed + "}";
}

// The result is used without a test, so kCtx must stay decodable. Each call decodes anew, and
// callers may edit what they get.
TransferContext ctx() { return *decode_record_json<TransferContext>(kCtx); }

TEST(AttachmentRecords, RoundTripsAndShapes) {
  const std::string t = transfer("outgoing", "[true,true]", "[false,false]", true, "null");
  EXPECT_EQ(rewrite<TransferRecord>(t), t);
  EXPECT_EQ(python_compact(t), t);
  std::string no_completed = t;
  // The erase runs to the end of the text and takes the closing brace with it, so the next line
  // puts one back. The absent time must then be written as null, as it stands in t.
  no_completed.erase(no_completed.find(R"(,"completed_at_unix")"));
  no_completed += "}";
  EXPECT_EQ(rewrite<TransferRecord>(no_completed), t);
  const std::string cat =
      R"({"version":1,"transfers":[{"context_key":"k","attachment_id":"a","stage_intent_id":null,"reserved_bytes":8192}]})";
  EXPECT_EQ(rewrite<Catalog>(cat), cat);
  // A row holds a name, a text and the expected refusal, which is empty for a text that reads.
  // Dropping the last character removes the closing brace and makes room for a tenth key. Eight
  // array values are refused although the ninth is an optional that an object may leave out; the
  // nine-value row also gives the direction as an object, which reads.
  expect_reads<TransferRecord>({
      {"tenth key", t.substr(0, t.size() - 1) + R"(,"z":0})",
       "unknown field `z`, expected one of `version`, `context`, `direction`, `descriptor`, `received`, `peer_stored`, "
       "`verified`, `created_at_unix`, `completed_at_unix`"},
      {"direction Incoming", transfer("Incoming", "[true,true]", "[false,false]", true, "null"),
       "unknown variant `Incoming`, expected `incoming` or `outgoing`"},
      {"direction in", transfer("in", "[]", "[]", false, "null"), "unknown variant `in`, expected `incoming` or `outgoing`"},
      {"array of 8", "[1," + kCtx + R"(,"incoming",)" + kDesc + R"(,[],[],false,1])",
       "invalid length 8, expected struct TransferRecord with 9 elements"},
      {"array of 9", "[1," + kCtx + R"(,{"outgoing":null},)" + kDesc + R"(,[],[],false,1,null])", ""},
  });
  expect_reads<TransferContext>({
      {"array of 4", R"(["a","b","c","d"])", "invalid length 4, expected struct TransferContext with 5 elements"},
      {"extra key", kCtx.substr(0, kCtx.size() - 1) + R"(,"x":1})",
       "unknown field `x`, expected one of `local_identity_id`, `local_device_id`, `peer_identity_id`, "
       "`peer_device_id`, `conversation_id`"},
  });
  expect_reads<CatalogEntry>({{"array of 3", R"(["k","a",null])", "invalid length 3, expected struct CatalogEntry with 4 elements"}});
  expect_reads<Catalog>({{"array of 1", "[1]", "invalid length 1, expected struct Catalog with 2 elements"},
                         {"extra", R"({"version":1,"transfers":[],"x":[]})", "unknown field `x`, expected `version` or `transfers`"}});
  expect_reads<UploadIndex>({{"array of 1", "[1]", "invalid length 1, expected struct UploadIndex with 2 elements"}});
}

TEST(AttachmentRecords, ContextKeyIsSha256OfTheTableOrderForm) {
  // Keys in another order give the same key: it is taken over the context written in table order.
  const std::string reordered =
      R"({"conversation_id":"0a0b0c0d-0000-4000-8000-000000000002","peer_device_id":"BRS0:DEV2",)"
      R"("peer_identity_id":"BRS0:YOU","local_device_id":"BRS0:DEV1","local_identity_id":"BRS0:ME"})";
  auto a = attachment_context_key(ctx());
  auto b = attachment_context_key(*decode_record_json<TransferContext>(reordered));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Independent: Python writes the compact object and hashlib digests it.
  const std::string py = run_python(
      "import json,sys,hashlib; d=json.loads(sys.stdin.read()); "
      "k=[\"local_identity_id\",\"local_device_id\",\"peer_identity_id\",\"peer_device_id\",\"conversation_id\"]; "
      "t=json.dumps({x:d[x] for x in k},separators=(\",\",\":\")); sys.stdout.write(hashlib.sha256(t.encode()).hexdigest())",
      reordered);
  EXPECT_EQ(*a, py);
  EXPECT_EQ(transfer_record_id(*a, kAttId).size(), 110u);

  // edit is a plain function pointer, so the lambdas below can't capture anything. An empty error
  // marks a row that must pass.
  struct Case {
    const char* name;
    void (*edit)(TransferContext&);
    const char* error;
  };
  // The device limit is inclusive: 512 bytes pass, 513 don't. The same-device row copies a valid
  // identifier, so it fails on the comparison of the two and gets its own text. The C1 row holds
  // U+0085 as the UTF-8 bytes c2 85; its literal is split because a b right after it would be read
  // as one more hex digit of the escape.
  const Case cases[] = {
      {"valid", [](TransferContext&) {}, ""},
      {"same device", [](TransferContext& c) { c.peer_device_id = c.local_device_id; },
       "The attachment peer must be a different device."},
      {"device 513 bytes", [](TransferContext& c) { c.peer_device_id = std::string(513, 'd'); },
       "The attachment context is invalid."},
      {"device 512 bytes", [](TransferContext& c) { c.peer_device_id = std::string(512, 'd'); }, ""},
      {"trailing space", [](TransferContext& c) { c.peer_device_id += " "; }, "The attachment context is invalid."},
      {"tab inside", [](TransferContext& c) { c.local_identity_id = "a\tb"; }, "The attachment context is invalid."},
      {"C1 control", [](TransferContext& c) { c.local_identity_id = "a\xc2\x85" "b"; }, "The attachment context is invalid."},
      {"empty identity", [](TransferContext& c) { c.peer_identity_id = ""; }, "The attachment context is invalid."},
      {"conversation not uuid", [](TransferContext& c) { c.conversation_id = "x"; },
       "The attachment identifier is invalid."},
      {"conversation upper", [](TransferContext& c) { c.conversation_id = "0A0B0C0D-0000-4000-8000-000000000002"; },
       "The attachment identifier is not canonical."},
  };
  for (const auto& c : cases) {
    TransferContext x = ctx();
    c.edit(x);
    auto r = attachment_context_key(x);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.name;
  }
}

// Decoding and judging are separate steps: every text in the table must decode, contradictory ones
// too, and check_transfer_record is what refuses them.
TEST(AttachmentRecords, TransferValidityTable) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const char* kMismatch = "The attachment state does not match its context or progress.";
  // The rules behind the rows: received has one entry per chunk, so one entry for two chunks
  // fails; verified needs both chunks received; an incoming transfer has no peer_stored entry set;
  // a completion time needs verified, and for an outgoing transfer a full peer_stored as well.
  const Case cases[] = {
      {"staged outgoing", transfer("outgoing", "[true,true]", "[false,false]", true, "null"), ""},
      {"completed outgoing", transfer("outgoing", "[true,true]", "[true,true]", true, "5"), ""},
      {"fresh incoming", transfer("incoming", "[false,false]", "[false,false]", false, "null"), ""},
      {"short received", transfer("incoming", "[false]", "[false,false]", false, "null"), kMismatch},
      {"verified with a gap", transfer("incoming", "[true,false]", "[false,false]", true, "null"), kMismatch},
      {"incoming peer stored", transfer("incoming", "[true,true]", "[true,false]", true, "null"), kMismatch},
      {"completed outgoing gap", transfer("outgoing", "[true,true]", "[true,false]", true, "5"), kMismatch},
      {"completed unverified", transfer("incoming", "[true,true]", "[false,false]", false, "5"), kMismatch},
  };
  for (const auto& c : cases) {
    auto r = decode_record_json<TransferRecord>(c.text);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    auto ok = check_transfer_record(*r, ctx(), kAttId);
    EXPECT_EQ(ok ? std::string() : ok.error(), c.error) << c.name;
  }
  // From here one record is edited in place, so the order counts: the bad names are undone before
  // the expiry checks, and the completion time comes after the deadline checks because it switches
  // expiry off.
  auto r = *decode_record_json<TransferRecord>(transfer("outgoing", "[true,true]", "[false,false]", true, "null"));
  EXPECT_EQ(check_transfer_record(r, ctx(), "0a0b0c0d-0000-4000-8000-00000000000b").error(), kMismatch);
  auto other = ctx();
  other.peer_identity_id = "BRS0:ZZZ0";
  EXPECT_EQ(check_transfer_record(r, other, kAttId).error(), kMismatch);
  r.descriptor.name = " a.txt";
  EXPECT_FALSE(check_transfer_record(r, ctx(), kAttId));
  r.descriptor.name = "..";
  EXPECT_FALSE(check_transfer_record(r, ctx(), kAttId));
  // Expiry: a week after creation, only while incomplete.
  r.descriptor.name = "a.txt";
  // 604800 is 7 times 86400 seconds. Created at 1000, the record is alive at age 604799 and
  // expired at exactly 604800.
  EXPECT_TRUE(check_transfer_not_expired(r, 1000 + 604799));
  EXPECT_EQ(check_transfer_not_expired(r, 1000 + 604800).error(),
            "The incomplete attachment expired. Send it again as a new attachment.");
  r.completed_at_unix = 2000;
  EXPECT_TRUE(check_transfer_not_expired(r, 1000 + 604800));
  EXPECT_EQ(check_chunk_direction(r).error(), "The attachment chunk has the wrong transfer direction.");
  EXPECT_TRUE(check_lookup_context(r, *attachment_context_key(ctx())));
  EXPECT_EQ(check_lookup_context(r, std::string(64, '0')).error(), "The attachment lookup context does not match.");
}

// Bytes 6 and 8 carry the version 4 and variant bits; n goes into the last two bytes, high byte
// first. For n = 289, or 0x121, these are 01 and 21. With the low byte alone 289 would equal 33,
// and the index test would meet a duplicate instead of the size limit. Values repeat from 65536
// on.
std::string uuid_n(std::size_t n) {
  Uuid u{};
  u[6] = 0x40;
  u[8] = 0x80;
  u[14] = static_cast<std::uint8_t>(n >> 8);
  u[15] = static_cast<std::uint8_t>(n & 0xff);
  u[0] = 1;
  return uuid_text(u);
}

// The entries share one context key and differ in attachment id, so copying an id from one to
// another makes a duplicate. The version keeps its default, which check_catalog accepts.
Catalog catalog_of(std::size_t n, std::uint64_t each) {
  Catalog c;
  for (std::size_t i = 0; i < n; ++i) c.transfers.push_back({std::string(64, 'a'), uuid_n(i), std::nullopt, each});
  return c;
}

TEST(AttachmentRecords, CatalogBoundaries) {
  EXPECT_EQ(reservation_bytes(1, 1), 8808u);
  EXPECT_EQ(reservation_bytes(UINT64_MAX, UINT32_MAX), UINT64_MAX);
  EXPECT_TRUE(check_catalog(catalog_of(128, 8192)));
  EXPECT_EQ(check_catalog(catalog_of(129, 8192)).error(), "The attachment index is outside supported limits.");
  // A valid catalog can still be full: 128 entries pass check_catalog, but there is no room for a
  // further one, while 127 leave a place.
  EXPECT_EQ(check_catalog_room(catalog_of(128, 8192), 8192).error(), text::kCacheFull);
  EXPECT_TRUE(check_catalog_room(catalog_of(127, 8192), 8192));
  auto exact = catalog_of(2, 8192);
  // The two reservations add up to exactly kCacheQuota, which is still valid. One byte more is
  // refused, both as a new reservation and as part of the catalog itself.
  exact.transfers[1].reserved_bytes = kCacheQuota - 8192;
  EXPECT_TRUE(check_catalog(exact));
  EXPECT_EQ(check_catalog_room(exact, 1).error(), text::kCacheFull);
  exact.transfers[1].reserved_bytes += 1;
  EXPECT_EQ(check_catalog(exact).error(), "The attachment cache exceeds its supported quota.");
  // Twice 2^64 - 1 doesn't fit in 64 bits and would wrap to 2^64 - 2. Overflow has its own text,
  // apart from an ordinary excess over the quota.
  auto wrap = catalog_of(2, UINT64_MAX);
  EXPECT_EQ(check_catalog(wrap).error(), "The attachment quota is invalid.");

  const char* kBad = "The attachment index has invalid or duplicate entries.";
  // Three faults share this text: a reservation under 8192 bytes, a capital in the context key,
  // and a key of 63 characters instead of 64.
  auto low = catalog_of(1, 8191);
  EXPECT_EQ(check_catalog(low).error(), kBad);
  auto upper = catalog_of(1, 8192);
  upper.transfers[0].context_key[5] = 'A';
  EXPECT_EQ(check_catalog(upper).error(), kBad);
  auto short_key = catalog_of(1, 8192);
  short_key.transfers[0].context_key.pop_back();
  EXPECT_EQ(check_catalog(short_key).error(), kBad);
  // One attachment in two conversations is two entries; twice in one conversation is a duplicate.
  auto two = catalog_of(2, 8192);
  two.transfers[1].attachment_id = two.transfers[0].attachment_id;
  EXPECT_EQ(check_catalog(two).error(), kBad);
  two.transfers[1].context_key = std::string(64, 'b');
  EXPECT_TRUE(check_catalog(two));
  // The result points into the catalog passed in, so it is good only until that vector is resized
  // or destroyed. Both entries have the same attachment id here, which leaves the context key to
  // tell them apart.
  EXPECT_EQ(find_catalog_entry(two, std::string(64, 'b'), two.transfers[0].attachment_id), &two.transfers[1]);
  auto intents = catalog_of(2, 8192);
  // The attachment ids differ, so the shared intent alone is the fault. Absent intents don't count
  // as duplicates: the catalogs above have none and pass.
  intents.transfers[0].stage_intent_id = uuid_n(7);
  intents.transfers[1].stage_intent_id = uuid_n(7);
  EXPECT_EQ(check_catalog(intents).error(), "An attachment intent is duplicated.");
  intents.transfers[1].stage_intent_id = "nope";
  EXPECT_EQ(check_catalog(intents).error(), "The attachment identifier is invalid.");
  Catalog v2;
  v2.version = 2;
  EXPECT_FALSE(check_catalog(v2));
}

const std::string kMe = "BRS0:ME";
const std::string kDev = "BRS0:DEV1";

// A valid open upload that the table rows edit. Its token must be the one given to
// check_upload_record, and its owner must match both the arguments and the context. The piece list
// and the optional fields keep their defaults.
UploadRecord upload() {
  UploadRecord u;
  u.version = 1;
  u.local_identity_id = kMe;
  u.local_device_id = kDev;
  u.contact_id = 3;
  u.context = ctx();
  u.token = uuid_n(1);
  u.name = "a.txt";
  u.mime = "text/plain";
  u.created_at_unix = 100;
  return u;
}

TEST(AttachmentRecords, UploadRecordsAndOwnerKey) {
  const std::string text = compact(upload());
  EXPECT_EQ(python_compact(text), text);
  EXPECT_NE(text.find(R"("advisory_size":null)"), std::string::npos);
  EXPECT_EQ(rewrite<UploadRecord>(text), text);
  std::string bare = text;
  for (const char* k : {R"(,"advisory_size":null)", R"(,"attachment_id":null)", R"(,"accepted_message_id":null)"}) {
    bare.erase(bare.find(k), std::string(k).size());
  }
  EXPECT_EQ(rewrite<UploadRecord>(bare), text);
  std::string big = text;
  // The lengths are those of the texts replaced: 14 characters with the value 3, then 23 with the
  // ten-digit one. 2147483648 is 2^31, one above the largest i32; -1 reads because the field is
  // signed.
  big.replace(big.find(R"("contact_id":3)"), 14, R"("contact_id":2147483648)");
  EXPECT_EQ(refusal<UploadRecord>(big), "invalid value: integer `2147483648`, expected i32");
  big.replace(big.find(R"("contact_id":2147483648)"), 23, R"("contact_id":-1)");
  EXPECT_EQ(refusal<UploadRecord>(big), "");
  EXPECT_EQ(refusal<UploadRecord>("[1,\"a\"]"), "invalid length 2, expected struct UploadRecord with 13 elements");

  auto key = upload_owner_tag(kMe, kDev);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, python_sha256_hex(R"(["BRS0:ME","BRS0:DEV1"])"));
  EXPECT_EQ(upload_owner_tag("", kDev).error(), "A private upload requires a local identity/device.");
  EXPECT_EQ(upload_owner_tag(kMe, "\xff").error(), "The upload owner is invalid.");

  struct Case {
    const char* name;
    void (*edit)(UploadRecord&);
    const char* error;
  };
  const char* kMismatch = "The upload state does not match its owner or bounded layout.";
  // A piece has 1 to 49152 bytes, and there are at most 171 slots, even when they are empty. The
  // total is bounded too: 170 * 49152 + 32768 = 8388608, exactly 8 MiB, passes, while 171 full
  // pieces make 8404992 and fail. Gaps are allowed while the upload is open. With an attachment id
  // set no slot may remain, and an accepted message needs an attachment id.
  const Case cases[] = {
      {"fresh", [](UploadRecord&) {}, ""},
      {"gaps while open", [](UploadRecord& u) { u.chunk_sizes = {std::nullopt, 49152u, std::nullopt}; }, ""},
      {"zero piece", [](UploadRecord& u) { u.chunk_sizes = {0u}; }, kMismatch},
      {"oversized piece", [](UploadRecord& u) { u.chunk_sizes = {49153u}; }, kMismatch},
      {"172 slots", [](UploadRecord& u) { u.chunk_sizes.assign(172, std::nullopt); }, kMismatch},
      {"171 full slots", [](UploadRecord& u) { u.chunk_sizes.assign(171, 49152u); }, kMismatch},
      {"8 MiB exactly",
       [](UploadRecord& u) {
         u.chunk_sizes.assign(170, 49152u);
         u.chunk_sizes.push_back(32768u);
       },
       ""},
      {"slot and attachment",
       [](UploadRecord& u) {
         u.chunk_sizes = {5u};
         u.attachment_id = uuid_n(9);
       },
       kMismatch},
      {"staged", [](UploadRecord& u) { u.attachment_id = uuid_n(9); }, ""},
      {"accepted without attachment", [](UploadRecord& u) { u.accepted_message_id = uuid_n(9); }, kMismatch},
      {"upper-case attachment", [](UploadRecord& u) { u.attachment_id = "0A0B0C0D-0000-4000-8000-000000000002"; },
       "The attachment broker identifier is not canonical."},
      {"other owner", [](UploadRecord& u) { u.local_device_id = "BRS0:DEV9"; }, kMismatch},
      {"context of another owner", [](UploadRecord& u) { u.context.local_identity_id = "BRS0:X"; }, kMismatch},
      {"version 2", [](UploadRecord& u) { u.version = 2; }, kMismatch},
      {"unsafe name", [](UploadRecord& u) { u.name = "a/b"; }, "The attachment display name is unsafe or too long."},
      {"upper mime", [](UploadRecord& u) { u.mime = "Text/plain"; }, "The attachment MIME type is invalid."},
  };
  for (const auto& c : cases) {
    UploadRecord u = upload();
    c.edit(u);
    auto r = check_upload_record(u, kMe, kDev, uuid_n(1));
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.name;
  }
  EXPECT_FALSE(check_upload_record(upload(), kMe, kDev, uuid_n(2)));
}

TEST(AttachmentRecords, UploadFinishPiecesAndIndex) {
  std::vector<std::optional<std::uint32_t>> full(170, 49152u);
  full.push_back(32768u);
  EXPECT_TRUE(check_upload_finish(full));
  // Finishing is stricter than the record check: no slot may be empty, and no piece before the
  // last may be short, as the 100 is here. The list of 1 and an empty slot breaks both rules, and
  // the missing piece is what gets reported.
  EXPECT_EQ(check_upload_finish({49152u, 100u, 49152u}).error(), "The upload chunk layout is invalid.");
  EXPECT_EQ(check_upload_finish({}).error(), "The attachment upload is incomplete.");
  EXPECT_EQ(check_upload_finish({1u, std::nullopt}).error(), "The attachment upload is incomplete.");
  std::vector<std::optional<std::uint32_t>> over(171, 49152u);
  EXPECT_EQ(check_upload_finish(over).error(), "The uploaded attachment is empty or exceeds 8 MiB.");
  // The broker's own texts for a piece: the index is refused before its text is decoded.
  EXPECT_TRUE(check_upload_piece_index(170));
  // Slots count from zero, so 170 is the 171st and last. For UINT64_MAX, adding one before
  // comparing would wrap to 0 and let it through.
  EXPECT_EQ(check_upload_piece_index(171).error(), "The upload contains too many byte chunks.");
  EXPECT_EQ(check_upload_piece_index(UINT64_MAX).error(), "The upload contains too many byte chunks.");
  EXPECT_TRUE(check_upload_piece_size(49152));
  EXPECT_EQ(check_upload_piece_size(0).error(), "The upload byte chunk is invalid or too large.");
  EXPECT_EQ(check_upload_piece_size(49153).error(), "The upload byte chunk is invalid or too large.");
  EXPECT_TRUE(check_advisory_size(8388608u));
  EXPECT_EQ(check_advisory_size(8388609u).error(), "Choose an attachment no larger than 8 MiB.");
  EXPECT_TRUE(check_open_uploads(31));
  EXPECT_FALSE(check_open_uploads(32));
  auto u = upload();
  // An open upload lasts one day, 86400 seconds, from its start at 100. An attachment id extends
  // that to seven days, so the clock value that has just expired it no longer does.
  EXPECT_FALSE(upload_expired(u, 100 + 86399));
  EXPECT_TRUE(upload_expired(u, 100 + 86400));
  u.attachment_id = uuid_n(3);
  EXPECT_FALSE(upload_expired(u, 100 + 86400));
  EXPECT_TRUE(upload_expired(u, 100 + 604800));
  EXPECT_FALSE(upload_expired(u, 0));  // a clock behind the start is no age

  UploadIndex index;
  // The numbers 0 to 288 give 289 different tokens, the largest index accepted. The one added next
  // is new as well, so its refusal comes from the size.
  for (std::size_t i = 0; i < 289; ++i) index.tokens.push_back(uuid_n(i));
  EXPECT_TRUE(check_upload_index(index));
  index.tokens.push_back(uuid_n(289));
  EXPECT_EQ(check_upload_index(index).error(), "The upload index is outside supported limits.");
  UploadIndex dup{1, {uuid_n(1), uuid_n(1)}};
  EXPECT_EQ(check_upload_index(dup).error(), "The upload index contains duplicate tokens.");
  UploadIndex upper{1, {"0A0B0C0D-0000-4000-8000-000000000002"}};
  EXPECT_EQ(check_upload_index(upper).error(), "The attachment broker identifier is not canonical.");
  UploadIndex junk{1, {"junk"}};
  EXPECT_EQ(check_upload_index(junk).error(), "The attachment broker identifier is invalid.");
}

}  // namespace
}  // namespace zantle::attachments
