/*
 * Checks that group and attachment records are validated again when they are read back from the
 * encrypted store. Most tests file a record through a raw extension update, which accepts damaged
 * values as readily as good ones, then load it and compare the value or the exact error text.
 * Journal entries and group state are judged against the local identity and device, and
 * memberships against real signatures. Attachment chunks are read through a cursor that carries
 * its own position and error from call to call.
 */
#include "src/secure_store/group_stores.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "src/records/attachments.hpp"
#include "src/records/record_json.hpp"
#include "tests/records/signing_support.hpp"
#include "tests/secure_store/fixture.hpp"

namespace zantle::secure_store {
namespace {

using records::testing::real_credential_verifier;
using records::testing::TestIdentity;
using testing::StoreFixture;
using testing::uuid_n;

const CredentialVerifier kVerify = real_credential_verifier();

struct Journal {
  StoreFixture f;
  LocalContext local{testing::test_device(1).device_id, testing::test_device(2).device_id};
  // Computed from local, so it must stay declared after it.
  std::string scope = groups::fanout_scope(local.identity_id, local.device_id);

  // Takes raw JSON so that a test can store text no encoder would produce. Writing an id again
  // replaces the earlier record, which the tests rely on to swap in bad versions. A failed ASSERT
  // leaves only this helper; the calling test runs on, though it is marked as failed.
  void put(std::string_view scope_name, std::string id, std::string_view json) {
    ExtensionUpdate u{std::string(scope_name), {}, {}};
    u.writes.push_back(ExtensionWrite{std::move(id), SecretBytes(text_bytes(json))});
    ASSERT_TRUE(commit_extension_updates(f.store, std::span<const ExtensionUpdate>(&u, 1)));
  }
  template <class T>
  void put_record(std::string_view scope_name, std::string id, const T& value) {
    auto json = records::encode_record_compact(value);
    ASSERT_TRUE(json);
    put(scope_name, std::move(id), json->view());
  }
  // Builds an operation that passes the load checks for an audience of 1 to 14, so each case can
  // break one thing at a time. The event repeats the operation's own id and group, and the
  // 43-character hash is the accepted length.
  groups::GroupOperation text_operation(unsigned op, std::size_t audience) {
    groups::GroupOperation o;
    o.version = 1;
    o.owner_identity_id = local.identity_id;
    o.owner_device_id = local.device_id;
    o.operation_id = uuid_n(op);
    o.group_id = uuid_n(900);
    o.request_hash = std::string(43, 'h');
    o.created_at_unix = 1700000000;
    o.event = RichEvent{RichEvent::GroupText{uuid_n(op), 1700000000, uuid_n(900), 1, std::string(43, 'A'), "hi",
                                             std::nullopt}};
    for (std::size_t i = 0; i < audience; ++i) {
      // Numbering starts at 10 so the suffixes keep two digits and text order equals numeric
      // order, as the ascending audience rule needs. Starting at 0 would put identity-10 before
      // identity-2.
      o.audience.push_back(groups::Recipient{"ZZZ0-identity-" + std::to_string(10 + i), "ZZZ0-device"});
    }
    return o;
  }
};

// Gives the error text, or an empty string on success, so one comparison covers both outcomes. A
// record that is simply absent also counts as success here, so callers check has_value separately.
std::string outcome_of(const auto& r) { return r ? "" : r.error(); }

TEST(SecureStoreGroupJournal, IndexBoundsAndIdentifiers) {
  Journal j;
  EXPECT_TRUE(load_group_operation_index(j.f.store, j.local)->empty());
  groups::GroupOperationIndex index;
  // 4096 entries is the largest index accepted, and the ids are distinct because uuid_n numbers
  // them.
  for (unsigned i = 0; i < 4096; ++i) index.operations.push_back(uuid_n(i));
  j.put_record(j.scope, "index", index);
  EXPECT_EQ(load_group_operation_index(j.f.store, j.local)->size(), 4096u);
  // 5000 lies outside the 0 to 4095 already used, so the 4097th entry breaks the limit without
  // also being a duplicate.
  index.operations.push_back(uuid_n(5000));
  j.put_record(j.scope, "index", index);
  EXPECT_EQ(outcome_of(load_group_operation_index(j.f.store, j.local)),
            "The protected group operation limit is exceeded.");
  j.put_record(j.scope, "index", groups::GroupOperationIndex{{uuid_n(1), uuid_n(1)}});
  EXPECT_EQ(outcome_of(load_group_operation_index(j.f.store, j.local)), "The group operation index contains duplicates.");
  std::string upper = uuid_n(1);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // uuid_n(1) holds digits only, so upper-casing leaves it unchanged; this letter is what makes
  // the identifier non-canonical.
  upper[0] = 'A';
  j.put_record(j.scope, "index", groups::GroupOperationIndex{{upper}});
  EXPECT_EQ(outcome_of(load_group_operation_index(j.f.store, j.local)),
            "The group operation identifier must be canonical.");
  // Valid JSON of the wrong shape: an array where an object is expected.
  j.put(j.scope, "index", "[]");
  EXPECT_EQ(outcome_of(load_group_operation_index(j.f.store, j.local)),
            "The encrypted group operation is malformed; it was preserved.");
  // Another device's journal is another scope: not seen here.
  EXPECT_TRUE(load_group_operation_index(j.f.store, LocalContext{j.local.identity_id, "ZZZ0-other"})->empty());
}

TEST(SecureStoreGroupJournal, OperationChecks) {
  Journal j;
  // An operation that was never stored is a success holding an empty optional, not an error.
  EXPECT_FALSE(load_group_operation(j.f.store, j.local, uuid_n(1), kVerify)->has_value());
  const std::string kLimits = "The protected group operation does not match this device or its limits.";
  struct Case {
    const char* name;
    std::function<void(groups::GroupOperation&)> change;
    std::string error;
  };
  // Each change starts from a valid operation with 14 recipients, numbered 10 to 23. The added
  // identity-99 sorts after them, so only the count is wrong in that case. Swapping the first two
  // gives 11 before 10: a strictly ascending list cannot hold duplicates, which is why wrong order
  // and duplication share one error.
  const Case cases[] = {
      {"14 recipients", [](auto&) {}, ""},
      {"15 recipients", [&](auto& o) { o.audience.push_back({"ZZZ0-identity-99", "d"}); }, kLimits},
      {"no recipient", [](auto& o) { o.audience.clear(); }, kLimits},
      {"44-character hash", [](auto& o) { o.request_hash += "h"; }, kLimits},
      {"descending audience", [](auto& o) { std::swap(o.audience[0], o.audience[1]); },
       "The group audience is duplicated or contains this device."},
      {"this device in the audience",
       [&](auto& o) {
         o.audience.back() = groups::Recipient{j.local.identity_id, j.local.device_id};
       },
       "The group audience is duplicated or contains this device."},
      {"queued copy outside the audience",
       [&](auto& o) {
         // The copy id is derived from the group, operation, sending device and recipient device.
         // No audience member has the device ZZZ0-stranger, so this id matches none of the
         // approved copies.
         o.queued.items.insert(*groups::group_copy_id(o.group_id, o.operation_id, j.local.device_id, "ZZZ0-stranger"));
       },
       "The group operation contains an unapproved queued recipient."},
      {"plain text event", [](auto& o) { o.event = RichEvent{RichEvent::Text{"hi"}}; },
       "The group journal contains another event type or conversation."},
  };
  for (const auto& c : cases) {
    auto op = j.text_operation(1, 14);
    c.change(op);
    // Every case writes to the same record id, so each load sees only the current case's
    // operation.
    j.put_record(j.scope, groups::operation_record_id(uuid_n(1)), op);
    auto loaded = load_group_operation(j.f.store, j.local, uuid_n(1), kVerify);
    EXPECT_EQ(outcome_of(loaded), c.error) << c.name;
    if (loaded) {
      ASSERT_TRUE(loaded->has_value()) << c.name;
      EXPECT_EQ(**loaded, op) << c.name;
    }
  }
  // An approved queued copy passes.
  auto op = j.text_operation(1, 2);
  // Every recipient built by text_operation uses the device ZZZ0-device, so this id belongs to an
  // approved copy.
  op.queued.items.insert(*groups::group_copy_id(op.group_id, op.operation_id, j.local.device_id, "ZZZ0-device"));
  j.put_record(j.scope, groups::operation_record_id(uuid_n(1)), op);
  EXPECT_TRUE(load_group_operation(j.f.store, j.local, uuid_n(1), kVerify));
}

TEST(SecureStoreGroupJournal, MembershipPointers) {
  Journal j;
  StagedUpdates staged;
  ASSERT_TRUE(stage_membership_operation(staged, j.scope, "membership-operation-g-1", uuid_n(1)));
  ASSERT_TRUE(stage_membership_operation(staged, j.scope, "membership-operation-g-1", uuid_n(2)));
  // Staging the same scope and id twice keeps one entry, holding the later pointer. The value is a
  // JSON string, so its quotes are part of the stored bytes.
  ASSERT_EQ(staged.size(), 1u);
  const auto& value = staged.begin()->second;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.data()), value.size()), "\"" + uuid_n(2) + "\"");
  // With its two quotes this value encodes to 65537 bytes, which is over the bound.
  EXPECT_EQ(outcome_of(stage_membership_operation(staged, j.scope, "big", std::string(65535, 'x'))),
            "The protected group operation exceeds its bound.");

  // Staging only collects updates in memory, so the store has no pointer until one is committed
  // below.
  EXPECT_FALSE(read_membership_operation(j.f.store, j.scope, "membership-operation-g-1")->has_value());
  j.put(j.scope, "membership-operation-g-1", "\"" + uuid_n(2) + "\"");
  EXPECT_EQ(**read_membership_operation(j.f.store, j.scope, "membership-operation-g-1"), uuid_n(2));
  j.put(j.scope, "membership-operation-g-1", "7");
  EXPECT_EQ(outcome_of(read_membership_operation(j.f.store, j.scope, "membership-operation-g-1")),
            "The encrypted group operation is malformed; it was preserved.");
}

// A real membership of two identities' devices, signed by the first as administrator.
struct SignedGroup {
  TestIdentity alice, bob;
  brisel::KeyPair alice_device = brisel::standalone_brs0().generate_keypair();
  brisel::KeyPair bob_device = brisel::standalone_brs0().generate_keypair();
  std::string group_id = uuid_n(900);

  SignedGroupMembership membership(std::uint64_t epoch = 1) const {
    GroupMember a{alice.id(), "", alice.credential(alice_device)};
    // The device id is taken from the credential, so the member entry and its credential cannot
    // disagree.
    a.device_id = a.credential.body.device_id;
    GroupMember b{bob.id(), "", bob.credential(bob_device)};
    b.device_id = b.credential.body.device_id;
    std::vector<GroupMember> members{a, b};
    // compare_member_pairs is true for equal members, but std::sort requires a strict order, so
    // equality is excluded here.
    std::sort(members.begin(), members.end(),
              [](const auto& x, const auto& y) { return compare_member_pairs(x, y) && !(x == y); });
    SignedGroupMembership m{{1, group_id, epoch, "Team", a.identity_id, a.device_id, a.credential, members}, ""};
    auto body = encode_group_membership_body(m.body);
    // The signature covers the label and the encoded body, made with the device key whose
    // credential the body names as administrator. Any later change to the body, even to the title,
    // makes it invalid.
    auto sig = brisel::standalone_brs0().sign(brisel::keypair_public_key(alice_device),
                                              brisel::keypair_secret_key(alice_device),
                                              records::testing::signing_bytes("ZANTLE-GROUP-MEMBERSHIP-V1", body->view()));
    m.signature = brisel::typed_key_display(*sig);
    return m;
  }
};

TEST(SecureStoreGroupState, RecordsAreCheckedAgainstOwnerSignatureAndEpoch) {
  Journal j;
  SignedGroup g;
  const auto m = g.membership();
  EXPECT_TRUE(verify_group_membership(m, kVerify));
  auto forged = m;
  forged.body.title = "Other";
  EXPECT_EQ(outcome_of(verify_group_membership(forged, kVerify)), "The group membership signature is invalid.");

  GroupRecord record{1, j.local.identity_id, j.local.device_id, m, true, std::nullopt, {}};
  // The entry for the membership's own epoch must be that membership's digest, or the record is
  // refused.
  record.seen_epochs[1] = *membership_digest(m, kVerify);
  // The id contains a digest of the local identity and device, so another device looks under a
  // different id and finds nothing rather than an error.
  const std::string id = "state-" + *records::owner_digest_hex(j.local.identity_id, j.local.device_id) + "-" + g.group_id;
  EXPECT_FALSE(load_group_record(j.f.store, j.local, g.group_id, kVerify)->has_value());
  j.put_record(kGroupsScope, id, record);
  auto loaded = load_group_record(j.f.store, j.local, g.group_id, kVerify);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, record);
  // Another identity or device on the same store does not find it.
  EXPECT_FALSE(load_group_record(j.f.store, LocalContext{j.local.identity_id, "ZZZ0-other"}, g.group_id, kVerify)
                   ->has_value());

  const std::string kFloor = "The group state does not match its local owner or epoch floor.";
  auto wrong_hash = record;
  wrong_hash.seen_epochs[1] = std::string(43, 'B');
  j.put_record(kGroupsScope, id, wrong_hash);
  EXPECT_EQ(outcome_of(load_group_record(j.f.store, j.local, g.group_id, kVerify)), kFloor);
  auto too_many = record;
  // Epochs 2 to 65 add 64 entries to the one for epoch 1, making 65 in all.
  for (std::uint64_t e = 2; e <= 65; ++e) too_many.seen_epochs[e] = std::string(43, 'C');
  j.put_record(kGroupsScope, id, too_many);
  EXPECT_EQ(outcome_of(load_group_record(j.f.store, j.local, g.group_id, kVerify)), kFloor);
  auto unsigned_record = record;
  // The epoch table still holds the genuine membership's digest, yet the error expected is the one
  // for the signature.
  unsigned_record.membership = forged;
  j.put_record(kGroupsScope, id, unsigned_record);
  EXPECT_EQ(outcome_of(load_group_record(j.f.store, j.local, g.group_id, kVerify)),
            "The group membership signature is invalid.");
  j.put(kGroupsScope, id, "{}");
  EXPECT_EQ(outcome_of(load_group_record(j.f.store, j.local, g.group_id, kVerify)), "The encrypted group state is invalid.");

  EXPECT_TRUE(membership_has_device(m.body.members, m.body.members[0].identity_id, m.body.members[0].device_id));
  // Both halves exist in the group but belong to different members, so the identity and device
  // must match as a pair.
  EXPECT_FALSE(membership_has_device(m.body.members, m.body.members[0].identity_id, m.body.members[1].device_id));
  // The identity decides first and the device only breaks ties. So a/c comes before ab/a, although
  // the joined texts ac and aba would sort the other way.
  const GroupMember x{"a", "b", {}}, y{"a", "c", {}}, z{"ab", "a", {}};
  EXPECT_TRUE(compare_member_pairs(x, y));
  EXPECT_TRUE(compare_member_pairs(x, x));
  EXPECT_FALSE(compare_member_pairs(y, x));
  EXPECT_TRUE(compare_member_pairs(y, z));
}

// A journal entry carrying a membership: it must be the operation's group and signed by its
// administrator; any other is refused as an event this journal does not hold, and stays stored.
TEST(SecureStoreGroupJournal, AMembershipOperationMustBeSignedForItsGroup) {
  Journal j;
  SignedGroup g;
  const std::string kOther = "The group journal contains another event type or conversation.";
  auto forged = g.membership();
  forged.body.title = "Other";
  auto elsewhere = g.membership();
  // Changing the group id after signing also breaks the signature; either refusal gives the same
  // text.
  elsewhere.body.group_id = uuid_n(901);
  const struct {
    const char* name;
    SignedGroupMembership membership;
    std::string error;
  } cases[] = {
      {"signed", g.membership(), ""},
      {"signature does not verify", forged, kOther},
      {"another group", elsewhere, kOther},
  };
  for (const auto& c : cases) {
    auto op = j.text_operation(1, 2);
    op.event = RichEvent{RichEvent::GroupMembership{c.membership}};
    j.put_record(j.scope, groups::operation_record_id(uuid_n(1)), op);
    auto loaded = load_group_operation(j.f.store, j.local, uuid_n(1), kVerify);
    EXPECT_EQ(outcome_of(loaded), c.error) << c.name;
    if (loaded) {
      ASSERT_TRUE(loaded->has_value()) << c.name;
      EXPECT_EQ(**loaded, op) << c.name;
    }
    // Reads the record without the journal's checks, to show that a refused load deletes nothing.
    auto kept = read_extension_record(j.f.store, j.scope, groups::operation_record_id(uuid_n(1)));
    EXPECT_TRUE(kept && *kept) << c.name << ": the refused entry stays stored";
  }
}

// Builds a frame with a 29-byte header: four letters, a byte of 1, the 16 UUID bytes, then the
// index and the number 3. The rest is filler up to 77 plus index bytes, so frame 0 has 48 filler
// bytes and frame 2 has 50, and mixed-up frames differ in length as well.
Bytes chunk_frame(std::uint32_t index) {
  Bytes f = {'B', 'A', 'T', 'T', 1};
  const auto id = *parse_uuid(uuid_n(77));
  f.insert(f.end(), id.begin(), id.end());
  for (std::uint32_t v : {index, 3u}) {
    // Writes the highest byte first, so index 2 becomes 00 00 00 02.
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(v >> s));
  }
  f.resize(77 + index, 0xcc);
  return f;
}

TEST(SecureStoreAttachmentChunks, ChunksInOrderUntilOneIsMissing) {
  Journal j;
  const std::string key = "ZZZ0-context";
  // Chunk 1 is left out on purpose, so the cursor meets a gap with a stored chunk beyond it.
  for (std::uint32_t n : {0u, 2u}) {
    const Bytes frame = chunk_frame(n);
    ExtensionUpdate u{std::string(kAttachmentsScope), {}, {}};
    u.writes.push_back(ExtensionWrite{attachments::chunk_record_id(key, uuid_n(77), n), SecretBytes(frame)});
    ASSERT_TRUE(commit_extension_updates(j.f.store, std::span<const ExtensionUpdate>(&u, 1)));
  }
  ChunkCursor cursor{&j.f.store, key, uuid_n(77), 0, 3, std::nullopt};
  auto first = next_attachment_chunk(cursor);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index, 0u);
  EXPECT_EQ(first->frame, chunk_frame(0));
  EXPECT_FALSE(next_attachment_chunk(cursor));
  // An empty return alone does not tell a clean end from a failure; the cursor's error does.
  EXPECT_EQ(cursor.error, "The attachment descriptor or chunk is unavailable; existing data was kept.");
  // A further call must not step over the gap and return chunk 2.
  EXPECT_FALSE(next_attachment_chunk(cursor));

  Bytes bad = chunk_frame(0);
  // The record is present and readable but its first letter is wrong, so the error concerns the
  // framing and not a missing chunk.
  bad[0] = 'X';
  ExtensionUpdate u{std::string(kAttachmentsScope), {}, {}};
  u.writes.push_back(ExtensionWrite{attachments::chunk_record_id(key, uuid_n(78), 0), SecretBytes(bad)});
  ASSERT_TRUE(commit_extension_updates(j.f.store, std::span<const ExtensionUpdate>(&u, 1)));
  ChunkCursor damaged{&j.f.store, key, uuid_n(78), 0, 1, std::nullopt};
  EXPECT_FALSE(next_attachment_chunk(damaged));
  EXPECT_EQ(damaged.error, "The attachment chunk framing is invalid.");
}

}  // namespace
}  // namespace zantle::secure_store
