// The group journal (operations, index, load checks) and the group composer records.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/tests/freed_memory_scan.hpp"
#include "src/records/group_ops.hpp"
#include "src/records/text_forms.hpp"
#include "tests/records/signing_support.hpp"
#include "tests/records_ii/support.hpp"

namespace zantle::groups {
namespace {

using namespace records::testing;
using records::decode_record_json;

// A key is 32 copies of one byte, so small fill numbers give distinct, repeatable ids. Text order
// need not follow fill order, because base64url places digits after letters while ASCII places
// them before.
std::string key_text(std::uint8_t fill) { return "BRS0:" + brisel::encode_base64url(brisel::Bytes(32, fill)); }
const std::string kMe = key_text(1), kMyDev = key_text(2);
const std::string kGroup = "2b4e28ba-2fa1-41d2-883f-0016d3cca427";
const std::string kOp = "3b4e28ba-2fa1-41d2-883f-0016d3cca427";
const CredentialVerifier kVerify = real_credential_verifier();

// This is the valid baseline that the load check accepts. The operation id, group id and creation
// time each appear twice, once in the operation and once inside its event, and the two must agree.
// The audience is in ascending order by identity and then device, so a new recipient has to go in
// at its sorted place. Each call returns a fresh value that a case may edit freely.
GroupOperation operation() {
  GroupOperation op;
  op.version = 1;
  op.owner_identity_id = kMe;
  op.owner_device_id = kMyDev;
  op.operation_id = kOp;
  op.group_id = kGroup;
  op.request_hash = brisel::encode_base64url(brisel::Bytes(32, 3));
  op.created_at_unix = 1000;
  op.event = RichEvent{RichEvent::GroupText{kOp, 1000, kGroup, 2, brisel::encode_base64url(brisel::Bytes(32, 4)), "hi",
                                            std::nullopt}};
  op.audience = {{key_text(5), key_text(6)}, {key_text(5), key_text(7)}, {key_text(8), key_text(9)}};
  return op;
}

TEST(GroupOperations, ShapesAndReading) {
  auto op = operation();
  op.queued.items.insert(*group_copy_id(kGroup, kOp, kMyDev, key_text(6)));
  const std::string text = compact(op);
  EXPECT_EQ(python_compact(text), text);
  EXPECT_EQ(rewrite<GroupOperation>(text), text);
  // The errors speak of Operation and Index, not of the C++ type names, so renaming a type must
  // leave these texts alone.
  EXPECT_EQ(refusal<GroupOperation>("[1]"), "invalid length 1, expected struct Operation with 10 elements");
  EXPECT_EQ(refusal<GroupOperationIndex>("[]"), "invalid length 0, expected struct Index with 1 element");
  EXPECT_EQ(refusal<Recipient>("[\"a\"]"), "invalid length 1, expected struct Recipient with 2 elements");
  EXPECT_EQ(rewrite<GroupOperationIndex>(R"({"operations":[]})"), R"({"operations":[]})");
  // A recipient with a third key fails the whole operation.
  std::string extra = text;
  // The opening quote in the search text keeps the match off "owner_device_id", where an
  // underscore stands before "device_id".
  extra.insert(extra.find(R"("device_id")"), R"("x":1,)");
  EXPECT_NE(refusal<GroupOperation>(extra).find("unknown field `x`"), std::string::npos);
  std::string queued = text;
  const std::string q = R"("queued":[)";
  // The replacement runs to the end of the text and closes the object itself, which works because
  // queued is the last field written. Reading b, a, a gives the set a, b: duplicates merge and do
  // not fail the read.
  queued.replace(queued.find(q), std::string::npos, q + R"("b","a","a"]})");
  auto read = decode_record_json<GroupOperation>(queued);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->queued, (TextSet{"a", "b"}));

  auto enc = encode_group_operation(op);
  ASSERT_TRUE(enc);
  auto big = op;
  // The names alone come to 2000 times 80, or 160,000 characters. The encoder answers with its
  // size error; the limit on the number of recipients belongs to check_group_operation.
  big.audience.assign(2000, Recipient{std::string(40, 'x'), std::string(40, 'y')});
  EXPECT_EQ(encode_group_operation(big).error(), "The protected group operation exceeds its bound.");
}

TEST(GroupOperations, CopyIdMatchesPython) {
  auto id = group_copy_id(kGroup, kOp, kMyDev, key_text(6));
  ASSERT_TRUE(id);
  const std::string json = R"([")" + kGroup + R"(",")" + kOp + R"(",")" + kMyDev + R"(",")" + key_text(6) + R"("])";
  // The reference hashes a label, a zero byte and the four ids as a compact JSON array, then keeps
  // the first 16 bytes of the digest. Two bytes are adjusted to mark a version 5 UUID: in byte 6
  // the high half becomes 5, so ab turns into 5b, and in byte 8 the top two bits become 10, so ff
  // turns into bf. A different order of ids or any added space would change the result.
  const std::string py = run_python(
      "import hashlib,sys,uuid; d=hashlib.sha256(b\"ZANTLE-GROUP-COPY-V1\\x00\"+sys.stdin.buffer.read()).digest(); "
      "b=bytearray(d[:16]); b[6]=(b[6]&0x0f)|0x50; b[8]=(b[8]&0x3f)|0x80; sys.stdout.write(str(uuid.UUID(bytes=bytes(b))))",
      json);
  EXPECT_EQ(*id, py);
  EXPECT_EQ(group_copy_id("x", kOp, kMyDev, "d").error(), "The group operation identifier is invalid.");
}

TEST(GroupOperations, IndexChecks) {
  GroupOperationIndex index;
  for (std::uint32_t i = 0; i < 4096; ++i) {
    Uuid u{};
    // Without this byte the first id would be the all-zero UUID, which the index check refuses
    // below. The counter is spread over the last two bytes, so 4095 gives 0f and ff and the ids
    // stay distinct.
    u[0] = 1;
    u[14] = static_cast<std::uint8_t>(i >> 8);
    u[15] = static_cast<std::uint8_t>(i);
    index.operations.push_back(uuid_text(u));
  }
  EXPECT_TRUE(check_group_operation_index(index));
  // 4096 entries are still a valid index but leave no room for another. Recording is therefore
  // refused beforehand, and an index that already holds 4097 fails its own check.
  EXPECT_EQ(check_record_operation(index, kOp).error(), "The protected group journal is full; existing operations were kept.");
  index.operations.push_back(kOp);
  EXPECT_EQ(check_group_operation_index(index).error(), "The protected group operation limit is exceeded.");
  GroupOperationIndex small{{kOp}};
  EXPECT_EQ(check_record_operation(small, kOp).error(), "This group operation was already recorded.");
  EXPECT_TRUE(check_record_operation(small, kGroup));
  EXPECT_EQ(check_group_operation_index({{"3B4E28BA-2FA1-41D2-883F-0016D3CCA427"}}).error(),
            "The group operation identifier must be canonical.");
  EXPECT_EQ(check_group_operation_index({{"00000000-0000-0000-0000-000000000000"}}).error(),
            "The group operation identifier must be canonical.");
  EXPECT_EQ(check_group_operation_index({{"not a uuid"}}).error(), "The group operation identifier is invalid.");
  // The repeated id is not next to its twin, so comparing neighbours in the given order would miss
  // it.
  EXPECT_EQ(check_group_operation_index({{kOp, kGroup, kOp}}).error(), "The group operation index contains duplicates.");
}

TEST(GroupOperations, LoadCheckTable) {
  struct Case {
    const char* name;
    // Each edit is applied to a fresh operation(), so rows do not affect one another and may be
    // reordered.
    std::function<void(GroupOperation&)> edit;
    const char* error;
  };
  // The 15-recipient row uses fills 100 to 114, which are not in text order: 102 encodes with Zm
  // at the start and 103 with Z2, and the digit sorts first. It still gets this error, so the size
  // limit is tested before the order.
  const char* kLimits = "The protected group operation does not match this device or its limits.";
  // Order is strict over identity and device together: swapping the first two recipients fails
  // although they share an identity, and so does an exact repeat.
  const char* kAudience = "The group audience is duplicated or contains this device.";
  // Queued entries are hashes, so they are matched against copy ids computed from the audience:
  // device 9 is a recipient and passes, device 30 is not. The hash row adds a padding sign to the
  // 43 characters that 32 bytes take. The "this device" row sorts again after adding itself, so
  // that order is not what fails. The upper-case group id also differs from the event's, yet the
  // id's form is reported first.
  const Case cases[] = {
      {"valid", [](GroupOperation&) {}, ""},
      {"queued copy of a member", [](GroupOperation& o) { o.queued.items.insert(*group_copy_id(kGroup, kOp, kMyDev, key_text(9))); }, ""},
      {"queued stranger", [](GroupOperation& o) { o.queued.items.insert(*group_copy_id(kGroup, kOp, kMyDev, key_text(30))); },
       "The group operation contains an unapproved queued recipient."},
      {"version 2", [](GroupOperation& o) { o.version = 2; }, kLimits},
      {"other owner", [](GroupOperation& o) { o.owner_device_id = key_text(3); }, kLimits},
      {"no audience", [](GroupOperation& o) { o.audience.clear(); }, kLimits},
      {"15 recipients",
       [](GroupOperation& o) {
         o.audience.clear();
         for (std::uint8_t i = 0; i < 15; ++i) o.audience.push_back({key_text(5), key_text(static_cast<std::uint8_t>(100 + i))});
       },
       kLimits},
      {"padded hash", [](GroupOperation& o) { o.request_hash += "="; }, kLimits},
      {"descending", [](GroupOperation& o) { std::swap(o.audience[0], o.audience[1]); }, kAudience},
      {"twice", [](GroupOperation& o) { o.audience[1] = o.audience[0]; }, kAudience},
      {"this device", [](GroupOperation& o) { o.audience.push_back({kMe, kMyDev}); std::sort(o.audience.begin(), o.audience.end(), [](const Recipient& a, const Recipient& b) { return std::tie(a.identity_id, a.device_id) < std::tie(b.identity_id, b.device_id); }); }, kAudience},
      {"group id upper", [](GroupOperation& o) { o.group_id = "2B4E28BA-2FA1-41D2-883F-0016D3CCA427"; },
       "The group operation identifier must be canonical."},
      {"logical id differs",
       [](GroupOperation& o) { std::get<RichEvent::GroupText>(o.event.value).logical_message_id = kGroup; },
       "The group journal contains another event type or conversation."},
      {"text event", [](GroupOperation& o) { o.event = RichEvent{RichEvent::Text{"x"}}; },
       "The group journal contains another event type or conversation."},
  };
  for (const auto& c : cases) {
    auto op = operation();
    c.edit(op);
    auto r = check_group_operation(op, kOp, kMe, kMyDev, kVerify);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.name;
  }
  // A well-formed id that names another operation gives the mismatch error, while text that is no
  // UUID is refused as an identifier.
  EXPECT_EQ(check_group_operation(operation(), kGroup, kMe, kMyDev, kVerify).error(),
            "The protected group operation does not match this device or its limits.");
  EXPECT_EQ(check_group_operation(operation(), "bad", kMe, kMyDev, kVerify).error(),
            "The group operation identifier is invalid.");
}

// An operation's event holds a group text this device wrote: the journal keeps, copies out, sorts
// and overwrites these, and no copy may go unwiped, a short text kept inside the string itself
// included; nor the copy the load check encodes.
TEST(GroupOperations, EveryCopyWipesItsTextWhenItGoesOrIsOverwritten) {
  using Scan = brisel::test::FreedMemoryScan;
  // The lengths matter: the first two texts need a heap buffer of their own, while the 12
  // characters of the third fit inside the string object in common standard libraries. The two
  // kinds are wiped in different places.
  const std::string longer = "ZZZ0 a group text long enough to live in its own buffer";
  const std::string other = "ZZZ0 another group text that takes the first one's place";
  const std::string shorter = "ZZZ0 short 6";
  // The time given here serves as the sort key below and does not match the event's 1000, so these
  // values would not pass the load check.
  const auto with_text = [](std::uint64_t at, std::string text) {
    auto op = operation();
    op.created_at_unix = at;
    std::get<RichEvent::GroupText>(op.event.value).text = std::move(text);
    return op;
  };
  // Made before the scan starts: their own temporaries are freed unwiped. A moved short text keeps
  // all but its first byte.
  std::vector<Scan::Pattern> patterns{Scan::text("longer", longer), Scan::text("other", other),
                                      Scan::text("shorter", std::string_view(shorter).substr(1))};
  auto held = with_text(4, longer);
  const auto replacing = with_text(5, other);
  auto moved = with_text(6, other);
  std::vector<GroupOperation> ops;
  ops.push_back(with_text(3, longer));
  ops.push_back(with_text(1, shorter));
  ops.push_back(with_text(2, other));
  const auto checked = with_text(1000, longer);  // its event's own time
  std::string kept;
  Scan scan(std::move(patterns));
  {
    // Sorting moves operations through temporaries and over one another, which is one of the ways
    // a text can be left behind. Afterwards the order is shorter, other, longer.
    std::sort(ops.begin(), ops.end(),
              [](const GroupOperation& a, const GroupOperation& b) { return a.created_at_unix < b.created_at_unix; });
    auto copies = ops;
    ops.clear();
    // Overwritten by a copy and by a move: the buffer each held goes too.
    held = replacing;
    held = std::move(moved);
    // A short text now replaces a long one, so the string may keep a buffer larger than its new
    // content.
    held = copies.front();
    kept = std::get<RichEvent::GroupText>(held.event.value).text;
    auto check = check_group_operation(checked, kOp, kMe, kMyDev, kVerify);
    EXPECT_TRUE(check) << check.error();
  }
  // The last text in held is overwritten before the result is taken. The values still alive at
  // that point have not been freed and are not part of the result.
  held = GroupOperation();
  const auto found = scan.found();
  EXPECT_EQ(kept, shorter);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

TEST(GroupComposer, RecordsAndSendRules) {
  EXPECT_EQ(rewrite<Composer>(R"({"body":""})"), R"({"body":"","reply":null})");
  EXPECT_EQ(rewrite<Composer>(R"({"body":"","reply":null})"), R"({"body":"","reply":null})");
  expect_reads<Composer>({
      {"only reply", R"({"reply":null})", "missing field `body`"},
      {"third key", R"({"body":"","reply":null,"z":[]})", "unknown field `z`, expected `body` or `reply`"},
      {"array of 1", R"([""])", "invalid length 1, expected struct Composer with 2 elements"},
  });
  // As an object a draft may leave out reply, but in array form all five positions are required.
  expect_reads<Draft>({
      {"no reply", R"({"id":"i","body":"b","epoch":1,"hash":"h"})", ""},
      {"no hash", R"({"id":"i","body":"b","epoch":1})", "missing field `hash`"},
      {"array of 4", R"(["i","b",1,"h"])", "invalid length 4, expected struct Draft with 5 elements"},
  });
  EXPECT_TRUE(check_composer_text(std::string(65536, 'a')));
  EXPECT_EQ(check_composer_text(std::string(65537, 'a')).error(), "The unsent message is too long.");
  // Nothing is saved when body and reply are both empty. A reply alone is still worth a record,
  // and an empty reply text is stored as no reply.
  EXPECT_FALSE(composer_to_save("", ""));
  EXPECT_EQ(*composer_to_save("", kOp), (Composer{"", kOp}));
  EXPECT_EQ(*composer_to_save("x", ""), (Composer{"x", std::nullopt}));
  EXPECT_TRUE(check_composer_account(composer_record_id(kMe, kMyDev, kGroup), kMe, kMyDev, kGroup));
  EXPECT_EQ(check_composer_account("x:y:z", kMe, kMyDev, kGroup).error(),
            "The unsent message belongs to another account context.");

  const Draft d{kOp, "hello", 7, brisel::encode_base64url(brisel::Bytes(32, 4)), std::nullopt};
  EXPECT_TRUE(check_draft_matches(d, "hello", std::nullopt));
  // Once saved, a draft can be retried only with the same body and the same reply, so that its
  // operation id keeps standing for one message.
  EXPECT_EQ(check_draft_matches(d, "hello!", std::nullopt).error(), "Retry the original saved group message before editing it.");
  EXPECT_FALSE(check_draft_matches(d, "hello", kGroup));
  EXPECT_TRUE(check_draft_ids(kGroup, d));
  auto bad = d;
  bad.reply = "nope";
  EXPECT_EQ(check_draft_ids(kGroup, bad).error(), "The group operation identifier is invalid.");
  auto hash = group_text_request_hash(kGroup, d);
  ASSERT_TRUE(hash);
  // The hash covers a fixed word, the group, body, epoch, membership hash and reply, with null for
  // no reply. The draft's id is not part of it. The body is plain ASCII, so Python's default
  // escaping of other characters plays no part.
  const std::string py = run_python(
      "import hashlib,sys,base64,json; a=json.loads(sys.stdin.read()); "
      "t=json.dumps(a,separators=(\",\",\":\")).encode(); "
      "sys.stdout.write(base64.urlsafe_b64encode(hashlib.sha256(t).digest()).decode().rstrip(\"=\"))",
      R"(["text",")" + kGroup + R"(","hello",7,")" + d.hash + R"(",null])");
  EXPECT_EQ(*hash, py);
  auto saved = operation();
  saved.request_hash = *hash;
  EXPECT_TRUE(check_saved_request_hash(saved, *hash));
  EXPECT_EQ(check_saved_request_hash(saved, "x").error(),
            "This immutable group action belongs to different content, membership or consent.");
  EXPECT_TRUE(check_draft_membership(d, 7, d.hash));
  // The epoch counts by itself: 8 against the draft's 7 is refused although the membership hash is
  // the same.
  EXPECT_EQ(check_draft_membership(d, 8, d.hash).error(),
            "Group membership changed; review the current audience before sending.");
}

}  // namespace
}  // namespace zantle::groups
