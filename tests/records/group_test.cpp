// Group records and the record-level membership checks.
#include <gtest/gtest.h>

#include <algorithm>

#include "src/records/group.hpp"
#include "src/records/text_forms.hpp"
#include "tests/records/record_test_support.hpp"
#include "tests/records/signing_support.hpp"

namespace zantle {
namespace {

using namespace records::testing;

// Tests group records at two levels: how their JSON is read, written and refused, and which
// well-formed memberships validate_group_membership still turns down. The fixture generates device
// keys and has its identities issue credentials for them, so the credential checks work on real
// signatures. Its membership is the valid starting point: the reader tests embed its compact text,
// and the last test copies it and spoils the copy in a different way for each case. The group id
// below is a lower-case, non-nil UUID, as those checks require.
const std::string kGroupId = "0b6c8a52-3d2e-4f6a-9b1c-2d3e4f5a6b7c";

// A membership of two devices of two identities, the first administrating.
struct GroupFixture {
  TestIdentity alice, bob;
  brisel::KeyPair alice_device = brisel::standalone_brs0().generate_keypair();
  brisel::KeyPair bob_device = brisel::standalone_brs0().generate_keypair();
  SignedGroupMembership membership() const {
    GroupMember a{alice.id(), "", alice.credential(alice_device)};
    // The device id is taken from the credential just issued, so that member and credential name
    // the same device. This must come before the members are copied into the vector, or the copies
    // would keep the empty id.
    a.device_id = a.credential.body.device_id;
    GroupMember b{bob.id(), "", bob.credential(bob_device)};
    b.device_id = b.credential.body.device_id;
    std::vector<GroupMember> members{a, b};
    // Nothing here fixes which identity sorts first, so the members are put in order by identity
    // id, then device id. Without this the ordering check could refuse the membership in some
    // runs.
    std::sort(members.begin(), members.end(), [](const auto& x, const auto& y) {
      return x.identity_id != y.identity_id ? x.identity_id < y.identity_id : x.device_id < y.device_id;
    });
    // The administrator is the first identity wherever the sort puts it, so tests have to find
    // that member by device id and not by index. The signature is a fixed text: the checks tested
    // here ask that it not be empty, and the valid case passes with it.
    return SignedGroupMembership{{1, kGroupId, 1, "Team", a.identity_id, a.device_id, a.credential, members}, "BRS0:SIG"};
  }
};

TEST(GroupRecords, ReadersAndWriters) {
  GroupFixture f;
  const auto m = f.membership();
  const std::string text = compact(m);
  EXPECT_EQ(rewrite<SignedGroupMembership>(text), text);
  // Both inputs also lack members, but the unknown key is what gets reported. Key names are
  // matched with their case, so "Identity_id" is unknown.
  expect_reads<GroupMember>({
      {"extra key", R"({"role":"x","identity_id":"I","device_id":"D"})",
       "unknown field `role`, expected one of `identity_id`, `device_id`, `credential`"},
      {"Capitalised key", R"({"Identity_id":"I"})",
       "unknown field `Identity_id`, expected one of `identity_id`, `device_id`, `credential`"},
  });
  // The seven values stop after the administrator's credential, leaving out the members list. The
  // other rows are incomplete as well, yet the bad value is reported rather than the missing
  // members.
  expect_reads<GroupMembershipBody>({
      {"seven values", R"([1,"g",1,"t","a","d",[[1,"I","D","D",null,1],"S"]])", "invalid length 7, expected struct GroupMembershipBody with 8 elements"},
      {"epoch -1", R"({"epoch":-1})", "invalid value: integer `-1`, expected u64"},
      {"version 256", R"({"version":256})", "invalid value: integer `256`, expected u8"},
      {"members as object", R"({"members":{}})", "invalid type: map, expected a sequence"},
  });
  // The body is spliced in as an object inside an array, so the two forms may be mixed between
  // nesting levels.
  expect_reads<SignedGroupMembership>({
      {"short array", "[" + compact(m.body) + "]", "invalid length 1, expected struct SignedGroupMembership with 2 elements"},
      {"long array", "[" + compact(m.body) + R"(,"s","x"])", "trailing characters"},
      {"array", "[" + compact(m.body) + R"(,"s"])", ""},
  });
}

TEST(GroupRecords, GroupRecordFrozenAndSeenEpochs) {
  GroupFixture f;
  const std::string membership = compact(f.membership());
  // The first argument is a fragment with its own leading comma, or empty to leave the member out
  // altogether. The second is the complete value of seen_epochs.
  auto rec = [&](std::string frozen, std::string seen) {
    return R"({"version":1,"local_identity_id":"I","local_device_id":"D","membership":)" + membership +
           R"(,"joined":true)" + frozen + R"(,"seen_epochs":)" + seen + "}";
  };
  auto removed = records::decode_record_json<GroupRecord>(rec(R"(,"frozen":"removed")", "{}"));
  // A reason may be a bare name or an object with that name as its single key and null as its
  // value; both give the same result.
  auto removed_obj = records::decode_record_json<GroupRecord>(rec(R"(,"frozen":{"removed":null})", "{}"));
  ASSERT_TRUE(removed && removed_obj);
  EXPECT_EQ(removed->frozen, GroupFreezeReason::Removed);
  EXPECT_EQ(removed_obj->frozen, GroupFreezeReason::Removed);
  auto absent = records::decode_record_json<GroupRecord>(rec("", R"({"7":"a","7":"b","10":"c","9":"d"})"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->frozen);
  // The second "7" replaces the first, and keys are ordered as numbers. Ordered as text, "10"
  // would come before "7" and "9".
  EXPECT_EQ(absent->seen_epochs, (records::U64Map<std::string>{{7, "b"}, {9, "d"}, {10, "c"}}));
  // Written with null for an absent reason and epochs in numeric order.
  EXPECT_NE(compact(*absent).find(R"("frozen":null,"seen_epochs":{"7":"b","9":"d","10":"c"}})"), std::string::npos);
  // Reason names are matched with their case, and the object form allows one key with null as its
  // value. An epoch key must be digits to its end, without a sign or a leading zero, though "0"
  // alone is accepted. 18446744073709551616 is 2 to the power of 64, one more than a u64 holds.
  expect_reads<GroupRecord>({
      {"left_locally", rec(R"(,"frozen":"left_locally")", "{}"), ""},
      {"capital R", rec(R"(,"frozen":"Removed")", "{}"),
       "unknown variant `Removed`, expected one of `equivocation`, `authorization`, `removed`, `left_locally`"},
      {"object value not null", rec(R"(,"frozen":{"removed":true})", "{}"), "invalid type: boolean `true`, expected unit"},
      {"empty object value on text input", rec(R"(,"frozen":{"removed":{}})", "{}"), "invalid type: map, expected unit"},
      {"two names", rec(R"(,"frozen":{"removed":null,"equivocation":null})", "{}"),
       "invalid length 2, expected map with a single key"},
      {"leading zero key", rec("", R"({"07":"a"})"), "invalid number: leading zero in map key"},
      {"blank after digits", rec("", R"({"7 ":"a"})"), "expected numeric map key"},
      {"negative key", rec("", R"({"-1":"a"})"), "invalid value: negative map key, expected u64"},
      {"key past u64", rec("", R"({"18446744073709551616":"a"})"), "invalid value: map key out of range, expected u64"},
      {"word key", rec("", R"({"x":"a"})"), "expected numeric map key"},
      {"zero key", rec("", R"({"0":"a"})"), ""},
  });
  // The array form needs all seven elements, frozen as null.
  EXPECT_EQ(refusal<GroupRecord>(R"([1,"I","D",)" + membership + R"(,true,{}])"),
            "invalid length 0, expected map with a single key");
  // With null in the sixth place the reader gets to the end of the array and finds seen_epochs
  // missing. The input above has {} in that place, which is taken as a reason object without a
  // name and refused first.
  EXPECT_EQ(refusal<GroupRecord>(R"([1,"I","D",)" + membership + R"(,true,null])"),
            "invalid length 6, expected struct GroupRecord with 7 elements");
  EXPECT_EQ(rewrite<GroupIndex>(R"({"groups":["a","b"],"version":1})"), R"({"version":1,"groups":["a","b"]})");
}

TEST(GroupRecords, MembershipChecks) {
  GroupFixture f;
  const auto verify = real_credential_verifier();
  const auto good = f.membership();
  // An identity outside the membership, used below to replace the administrator with a member
  // whose credential is valid.
  TestIdentity carol;
  const brisel::KeyPair carol_device = brisel::standalone_brs0().generate_keypair();
  // The unchanged membership has to pass first, otherwise the refusals below would not show that a
  // case's change caused them.
  ASSERT_TRUE(validate_group_membership(good, verify)) << validate_group_membership(good, verify).error();
  auto digest = membership_digest(good, verify);
  ASSERT_TRUE(digest);
  // The digest covers the encoded body alone, so the outer signature has no part in it.
  EXPECT_EQ(*digest, sha256_base64url(encode_group_membership_body(good.body)->bytes()));
  // A SHA-256 digest has 256 bits. At 6 bits a character that takes 43 characters when no padding
  // is written.
  EXPECT_EQ(digest->size(), 43u);

  // One refusal: change edits a copy of the good membership, and message is the exact error that
  // must follow. The name appears only in failure output, where it tells apart the cases that
  // share a message.
  struct Case {
    const char* name;
    std::function<void(SignedGroupMembership&)> change;
    std::string message;
  };
  // Both ends of the epoch range, 0 and the largest u64, are refused. U+202E is the right-to-left
  // override, an invisible character that reorders the text shown after it.
  const std::vector<Case> cases = {
      {"upper-case group id", [](auto& m) { m.body.group_id = "0B6C8A52-3D2E-4F6A-9B1C-2D3E4F5A6B7C"; },
       "The group identifier is not canonical."},
      {"nil group id", [](auto& m) { m.body.group_id = "00000000-0000-0000-0000-000000000000"; },
       "The group identifier is not canonical."},
      {"not a uuid", [](auto& m) { m.body.group_id = "group"; }, "The group identifier is invalid."},
      {"epoch 0", [](auto& m) { m.body.epoch = 0; }, "The signed group membership is outside supported limits."},
      {"epoch max", [](auto& m) { m.body.epoch = UINT64_MAX; }, "The signed group membership is outside supported limits."},
      {"title with a trailing space", [](auto& m) { m.body.title = "Team "; },
       "The signed group membership is outside supported limits."},
      {"title with U+202E", [](auto& m) { m.body.title = "Te\u202Eam"; },
       "The signed group membership is outside supported limits."},
      {"title of 129 bytes", [](auto& m) { m.body.title = std::string(129, 'x'); },
       "The signed group membership is outside supported limits."},
      {"one member", [](auto& m) { m.body.members.resize(1); }, "The signed group membership is outside supported limits."},
      {"empty signature", [](auto& m) { m.signature.clear(); }, "The signed group membership is outside supported limits."},
      {"descending members", [](auto& m) { std::swap(m.body.members[0], m.body.members[1]); },
       "Group members must have unique canonical ordering."},
      {"admin not listed",
       [&](auto& m) {
         for (auto& member : m.body.members) {
           if (member.device_id == m.body.admin_device_id) {
             // The replacement is consistent in itself, with a credential that matches its ids, so
             // the missing administrator is the only thing left to refuse.
             member.credential = carol.credential(carol_device);
             member.identity_id = carol.id();
             member.device_id = member.credential.body.device_id;
           }
         }
         // The new identity may belong at another place in the order. Without sorting again, the
         // ordering message could come up instead of the one expected here.
         std::sort(m.body.members.begin(), m.body.members.end(), [](const auto& x, const auto& y) {
           return x.identity_id != y.identity_id ? x.identity_id < y.identity_id : x.device_id < y.device_id;
         });
       },
       "The group administrator must be an active member."},
      {"forged member credential",
       [](auto& m) {
         for (auto& member : m.body.members) {
           // Adding a second to the issue time after signing leaves a signature that no longer
           // fits the body. The administrator's entry is left alone, so the refusal comes from the
           // other member.
           if (member.device_id != m.body.admin_device_id) member.credential.body.issued_at_unix += 1;
         }
       },
       "The group member does not match a root-authorized device."},
      // Another valid base64url character: a flipped bit could make an invalid one, which is refused
      // as malformed text before the signature is checked.
      {"forged admin credential",
       [](auto& m) {
         auto& c = m.body.admin_credential.root_signature[10];
         // Writes B over an A and A over anything else, so the character differs whatever it was
         // before.
         c = c == 'A' ? 'B' : 'A';
       },
       "The group member does not match a root-authorized device."},
  };
  for (const auto& c : cases) {
    // Each case starts from a new copy, so that changes do not add up from one case to the next.
    auto m = good;
    c.change(m);
    auto r = validate_group_membership(m, verify);
    // A case that is wrongly accepted ends the test here, because the next line reads the error,
    // which exists only on a refusal.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
  // 128 bytes is the longest title accepted; the 129-byte case above is one over.
  EXPECT_TRUE(group_title_allowed(std::string(128, 'x')));
  EXPECT_FALSE(group_title_allowed(" "));
}

}  // namespace
}  // namespace zantle
