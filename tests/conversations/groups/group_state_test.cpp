// The group state machine, the journal's limits and the fan-out's bound, on the three-instance
// mesh (every pair with a ready rich session, so participant checks pass for real).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <tuple>

#include "src/conversations/groups/group_fanout.hpp"
#include "src/records/record_json.hpp"
#include "tests/conversations/groups/group_mesh.hpp"

namespace zantle::conversation_testing {
namespace {

// Adding one keeps the first block non-zero for small numbers: group_uuid(0) starts with 00000001
// and group_uuid(9) with 0000000a. The fixed 4 and 8 sit where a UUID keeps its version and
// variant, and the hex is lower case, so the result passes the canonical check that upper-case
// identifiers fail further down. Different numbers give different identifiers, so a test keeps its
// groups, messages and fillers apart by keeping their number ranges apart.
std::string group_uuid(std::uint32_t n) { return fmt::format("{:08x}-0000-4000-8000-00000000abcd", n + 1); }

// Adds the shorthands the tests below share. The snapshots are signed with a.book, and the other
// instances take them in through receive(), so a test reads as a series of epochs arriving at one
// device.
class GroupStateMesh : public GroupMesh {
 protected:
  // Built anew from the book and the store on each call. A test that flips a contact's flag
  // therefore sees the effect on the next call and must not hold on to an older directory.
  groups::GroupDirectory directory_of(Instance& i) { return groups::group_capable_contact_devices(i.book, i.store); }
  // The list holds just the peers passed in, in that order; the admin argument adds nobody. Each
  // peer must already have a device credential, since it is dereferenced unchecked.
  std::vector<GroupMember> members_of(Instance& admin, std::initializer_list<Instance*> peers) {
    std::vector<GroupMember> out;
    for (auto* p : peers) out.push_back(groups::member_from_credential(*p->book.device_credential));
    (void)admin;
    return out;
  }
  // A signing failure is reported with EXPECT because gtest's ASSERT macros need a function
  // returning void. The test then goes on with an empty membership, so after a failure here the
  // errors that follow are only consequences.
  SignedGroupMembership snapshot(std::string_view group_id, std::uint64_t epoch, std::string_view title,
                                 std::initializer_list<Instance*> peers) {
    auto m = groups::sign_group_membership(a.book, group_id, epoch, title, members_of(a, peers), directory_of(a));
    EXPECT_TRUE(m) << m.error();
    return m ? *m : SignedGroupMembership{};
  }
  // The checks run against the receiver's own directory, not the signer's. Changing a contact on
  // the receiving instance is thus enough to alter the outcome of a snapshot that was signed
  // without trouble.
  groups::GroupResult<groups::GroupMembershipOutcome> receive(Instance& i, const SignedGroupMembership& m) {
    return groups::receive_group_membership(i.store, i.book, m, directory_of(i));
  }
};

TEST_F(GroupStateMesh, DirectoryHoldsTheGroupCapablePeers) {
  const auto d = directory_of(a);
  // Two entries, and the next two checks name both of them, so the instance's own device is not in
  // its directory.
  EXPECT_EQ(d.size(), 2u);
  EXPECT_TRUE(d.contains({b.book.identity_id, b.book.device_id}));
  EXPECT_TRUE(d.contains({c.book.identity_id, c.book.device_id}));
  // A contact that is no longer verified leaves the directory, and the participant checks fail.
  a.contact_mut(id_of(a, c)).locally_verified = false;
  EXPECT_EQ(directory_of(a).size(), 1u);
  // The member list still names both peers, because it comes from their credentials and not from
  // the contacts. The refusal therefore comes from comparing that list with the shrunken
  // directory.
  auto refused = groups::sign_group_membership(a.book, group_uuid(0), 1, "ZZZ0", members_of(a, {&b, &c}),
                                               directory_of(a));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Every group participant must be an explicitly verified contact.");
}

TEST_F(GroupStateMesh, ReceivingSnapshotsWalksTheStateTable) {
  const std::string g = group_uuid(1);
  // The steps below build on one another: each outcome depends on the epochs that instance b has
  // already taken in for this group.
  const auto first = snapshot(g, 1, "ZZZ0", {&b, &c});
  auto stored = receive(b, first);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, groups::GroupMembershipOutcome::InvitationStored);
  // The same snapshot again changes nothing.
  auto again = receive(b, first);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, groups::GroupMembershipOutcome::Unchanged);
  // A snapshot that does not list the device is no invitation for it.
  const auto without_c = snapshot(group_uuid(2), 1, "ZZZ0", {&b});
  // This instance holds nothing for the group, so a snapshot that leaves it out is an error. Where
  // the group is already held, the same kind of snapshot is accepted and recorded as a removal, as
  // RemovedThenListedAgainIsAnInvitation shows.
  auto not_listed = receive(c, without_c);
  ASSERT_FALSE(not_listed);
  EXPECT_EQ(not_listed.error(), "This group invitation does not include this device.");
  // Newer epochs apply; an older one is stale.
  const auto second = snapshot(g, 2, "ZZZ0 two", {&b, &c});
  // The third snapshot is delivered before the second. The receiver goes from epoch 1 straight to
  // 3 and never records epoch 2, so the late second snapshot has no stored digest to clash with
  // and is merely stale.
  const auto third = snapshot(g, 3, "ZZZ0 three", {&b, &c});
  ASSERT_TRUE(receive(b, third));
  auto stale = receive(b, second);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "The group membership epoch is stale.");
  // An older epoch still in the seen list with another digest is a conflict.
  const auto first_forked = snapshot(g, 1, "ZZZ0 forked", {&b, &c});
  // Epoch 1 is also older than the current 3, but its digest was recorded when the first snapshot
  // arrived. The new title gives another digest for the same epoch, which proves two versions were
  // signed.
  auto conflict = receive(b, first_forked);
  ASSERT_TRUE(conflict) << conflict.error();
  // A conflict is a successful result with its own outcome, not an error: the receiver has to
  // store the evidence by freezing the group. Callers must look at the outcome and not just at
  // success.
  EXPECT_EQ(*conflict, groups::GroupMembershipOutcome::ConflictHeld);
  auto record = groups::require_group_state(b.store, b.book, g);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->frozen, GroupFreezeReason::Equivocation);
  // The group was still a waiting invitation when it was frozen, and the freeze is enough to block
  // accepting it.
  auto join = groups::join_group_state(b.store, b.book, g, directory_of(b));
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error(), "This group invitation cannot be accepted in its current state.");
}

// The index names every group this device keeps. A stored index that breaks its bounds is refused
// as it stands, and nothing is written over it: not even a new invitation, which would rewrite it.
TEST_F(GroupStateMesh, AGroupIndexOutOfBoundsIsRefusedAndLeftAsStored) {
  auto index_id = groups::group_index_record_id(b.book);
  ASSERT_TRUE(index_id) << index_id.error();
  // Writes the text straight into the record, past the encoder, so that an index the group code
  // would refuse can be stored at all. An ASSERT failing in here leaves only the lambda, not the
  // test.
  const auto put_index = [&](std::string json) {
    std::vector<secure_store::ExtensionWrite> writes;
    writes.push_back({*index_id, brisel::SecretBytes(brisel::ByteView(
                                     reinterpret_cast<const std::uint8_t*>(json.data()), json.size()))});
    const secure_store::ExtensionUpdate update{std::string(secure_store::kGroupsScope), std::move(writes), {}};
    ASSERT_TRUE(secure_store::commit_extension_updates(b.store, std::span(&update, 1)));
  };
  // Joins the identifiers by hand without escaping or checking them. For version 1 and two
  // identifiers x and y it gives {"version":1,"groups":["x","y"]}, which lets a case break one
  // rule and keep the layout valid.
  const auto index_of = [](std::uint8_t version, std::vector<std::string> ids) {
    std::string json = fmt::format("{{\"version\":{},\"groups\":[", version);
    for (std::size_t i = 0; i < ids.size(); ++i) json += (i ? ",\"" : "\"") + ids[i] + "\"";
    return json + "]}";
  };
  std::vector<std::string> full;
  for (std::uint32_t n = 0; n < 128; ++n) full.push_back(group_uuid(3000 + n));
  // The extra identifier, 3200, lies outside the range 3000 to 3127 used for the full list. The
  // 129 entries are all different, so the count is the only rule broken.
  auto over = full;
  over.push_back(group_uuid(3200));
  // The repeat is in first and third place, so a check that compared only neighbours would miss
  // it.
  auto twice = std::vector<std::string>{group_uuid(3001), group_uuid(3002), group_uuid(3001)};
  const std::string kLimits = "The group index exceeds supported limits.";
  // Each refused case breaks a single rule so that its message can be tied to that rule. The
  // version 2 case, for instance, holds one valid identifier.
  const struct {
    const char* name;
    std::string json;
    std::string error;
  } cases[] = {
      {"128 groups", index_of(1, full), ""},
      {"129 groups", index_of(1, over), kLimits},
      {"version 2", index_of(2, {group_uuid(3001)}), kLimits},
      {"one identifier twice", index_of(1, twice), "The group index contains duplicate identifiers."},
      {"not a group identifier", index_of(1, {"ZZZ0"}), "The group identifier is invalid."},
      {"not an index", "{\"version\":1}", "The encrypted group index is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the same record every time, so no case depends on what the one before it left.
    put_index(c.json);
    auto loaded = groups::load_group_index(b.store, b.book);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->groups.size(), 128u);
      continue;
    }
    EXPECT_FALSE(loaded) << "loaded";
    // Skips the rest of this case but lets the remaining ones run, which an ASSERT would not.
    if (loaded) continue;
    EXPECT_EQ(loaded.error(), c.error);
    // An invitation that would append to the index is refused with the index's own text.
    auto invited = receive(b, snapshot(group_uuid(3300), 1, "ZZZ0", {&b}));
    ASSERT_FALSE(invited);
    EXPECT_EQ(invited.error(), c.error);
    // Reads the raw record and compares it as text. Loading it through the group code would fail
    // here and could not show whether the bytes were touched.
    auto stored = secure_store::read_extension_record(b.store, secure_store::kGroupsScope, *index_id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(std::string((*stored)->view().begin(), (*stored)->view().end()), c.json);
    // The load itself succeeds and finds nothing. The refused invitation must not leave a group
    // record behind that no index entry names.
    EXPECT_FALSE(groups::load_group_state(b.store, b.book, group_uuid(3300))->has_value());
  }
}

// The administrator named by a held group is the one that may change it: a membership for the same
// group signed by anyone else is refused and changes nothing, however new its epoch.
TEST_F(GroupStateMesh, AnotherAdministratorCannotTakeOverAHeldGroup) {
  const std::string g = group_uuid(12);
  ASSERT_TRUE(receive(c, snapshot(g, 1, "ZZZ0", {&b, &c})));
  const auto before = groups::require_group_state(c.store, c.book, g);
  ASSERT_TRUE(before) << before.error();
  // Epoch 5 is newer than the held epoch 1 and the list names the receiving device, so neither the
  // stale check nor the listing check can be what refuses it.
  auto by_b = groups::sign_group_membership(b.book, g, 5, "ZZZ0 taken", members_of(b, {&c}), directory_of(b));
  ASSERT_TRUE(by_b) << by_b.error();
  auto taken = receive(c, *by_b);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "The group administrator cannot be silently replaced.");
  const auto after = groups::require_group_state(c.store, c.book, g);
  ASSERT_TRUE(after) << after.error();
  // Compares whole records, not just the administrator, so a title or epoch that slipped through
  // would show as well.
  EXPECT_EQ(*after, *before);
}

// Accepting needs every participant still authorized; one that is not is a state the invitation
// cannot be accepted in, said in those words, and the group stays unjoined.
TEST_F(GroupStateMesh, AnInvitationWithAParticipantNoLongerAuthorizedCannotBeAccepted) {
  const std::string g = group_uuid(13);
  ASSERT_TRUE(receive(b, snapshot(g, 1, "ZZZ0", {&b, &c})));
  // The contact changes after the invitation is stored: it was valid on arrival, and acceptance
  // has to check the participants again.
  b.contact_mut(id_of(b, c)).locally_verified = false;
  auto refused = groups::join_group_state(b.store, b.book, g, directory_of(b));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This group invitation cannot be accepted in its current state.");
  EXPECT_FALSE(groups::require_group_state(b.store, b.book, g)->joined);
  // With the contact verified again the same stored invitation is accepted. The refusal left no
  // lasting mark, unlike an authorization failure on an event, which freezes the group.
  b.contact_mut(id_of(b, c)).locally_verified = true;
  ASSERT_TRUE(groups::join_group_state(b.store, b.book, g, directory_of(b)));
  EXPECT_TRUE(groups::require_group_state(b.store, b.book, g)->joined);
}

TEST_F(GroupStateMesh, RemovedThenListedAgainIsAnInvitation) {
  const std::string g = group_uuid(3);
  ASSERT_TRUE(receive(c, snapshot(g, 1, "ZZZ0", {&b, &c})));
  ASSERT_TRUE(groups::join_group_state(c.store, c.book, g, directory_of(c)));
  // Epoch 2 leaves this device out. Because the group is held, the snapshot applies: the record
  // stays, joined is cleared and the reason for the freeze is stored.
  ASSERT_TRUE(receive(c, snapshot(g, 2, "ZZZ0", {&b})));
  auto removed = groups::require_group_state(c.store, c.book, g);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->joined);
  EXPECT_EQ(removed->frozen, GroupFreezeReason::Removed);
  ASSERT_TRUE(receive(c, snapshot(g, 3, "ZZZ0", {&b, &c})));
  auto invited = groups::require_group_state(c.store, c.book, g);
  ASSERT_TRUE(invited);
  // Being listed again lifts the removal but does not bring back the earlier acceptance, so the
  // user has to join anew.
  EXPECT_FALSE(invited->joined);
  EXPECT_FALSE(invited->frozen);
}

TEST_F(GroupStateMesh, SixtyFiveEpochsDropTheOldestFromTheSeenList) {
  const std::string g = group_uuid(4);
  // Each epoch is one higher than the last, so each snapshot applies. The 65th entry goes past the
  // 64 the list keeps and pushes out epoch 1.
  for (std::uint64_t e = 1; e <= 65; ++e) ASSERT_TRUE(receive(b, snapshot(g, e, "ZZZ0", {&b, &c}))) << e;
  auto record = groups::require_group_state(b.store, b.book, g);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->seen_epochs.size(), 64u);
  EXPECT_FALSE(record->seen_epochs.contains(1));
  // A conflicting snapshot for the forgotten epoch is only stale.
  auto stale = receive(b, snapshot(g, 1, "ZZZ0 forked", {&b, &c}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "The group membership epoch is stale.");
}

TEST_F(GroupStateMesh, TheLocalGroupLimitIs128) {
  // Accepted groups fill the index (waiting invitations are capped per administrator first).
  for (std::uint32_t n = 0; n < 128; ++n) {
    // Each invitation is accepted before the next arrives, so at most one is waiting at a time and
    // the per-administrator cap is never reached. The groups use numbers 100 to 227.
    ASSERT_TRUE(receive(b, snapshot(group_uuid(100 + n), 1, "ZZZ0", {&b}))) << n;
    ASSERT_TRUE(groups::join_group_state(b.store, b.book, group_uuid(100 + n), directory_of(b))) << n;
  }
  // No invitation is waiting at this point and number 400 is unused, so the total of 128 is what
  // refuses it.
  auto over = receive(b, snapshot(group_uuid(400), 1, "ZZZ0", {&b}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "The local group limit has been reached.");
  auto listed = groups::list_groups(b.store, b.book);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 128u);
}

TEST_F(GroupStateMesh, OneAdministratorCannotFillTheIndexWithInvitations) {
  // The numbers below rely on this limit lying between 3 and 100: groups 501 and 502 must be among
  // the first batch, and 600 must not be.
  const auto limit = groups::kMaxWaitingInvitationsPerAdministrator;
  for (std::uint32_t n = 0; n < limit; ++n) ASSERT_TRUE(receive(b, snapshot(group_uuid(500 + n), 1, "ZZZ0", {&b})));
  auto over = receive(b, snapshot(group_uuid(600), 1, "ZZZ0", {&b}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Too many group invitations from this administrator are waiting to be accepted.");
  // Removing this device from a waiting group does not free its place for the next invitation.
  ASSERT_TRUE(receive(b, snapshot(group_uuid(500), 2, "ZZZ0", {&c})));
  EXPECT_FALSE(receive(b, snapshot(group_uuid(601), 1, "ZZZ0", {&b})));
  // Accepting one does.
  ASSERT_TRUE(groups::join_group_state(b.store, b.book, group_uuid(501), directory_of(b)));
  // Accepting group 501 frees exactly one place: 602 takes it and 603 is refused again.
  ASSERT_TRUE(receive(b, snapshot(group_uuid(602), 1, "ZZZ0", {&b})));
  EXPECT_FALSE(receive(b, snapshot(group_uuid(603), 1, "ZZZ0", {&b})));
  auto held = groups::list_groups(b.store, b.book);
  ASSERT_TRUE(held);
  // The first batch is still held in full, with the removed group 500 and the joined group 501
  // among it, and 602 adds one. The refused 600, 601 and 603 left nothing.
  EXPECT_EQ(held->size(), limit + 1);
  // Another administrator's invitation is not held back by the first one's.
  auto from_b = groups::sign_group_membership(b.book, group_uuid(700), 1, "ZZZ0", members_of(b, {&c}),
                                              directory_of(b));
  ASSERT_TRUE(from_b) << from_b.error();
  auto at_c = receive(c, *from_b);
  ASSERT_TRUE(at_c) << at_c.error();
  // A held group the administrator only updates is no new invitation and is not refused.
  ASSERT_TRUE(receive(b, snapshot(group_uuid(502), 2, "ZZZ0 two", {&b})));
}

TEST_F(GroupStateMesh, AuthorizationLossFreezesAndANewerSnapshotClearsIt) {
  const std::string g = group_uuid(5);
  ASSERT_TRUE(receive(b, snapshot(g, 1, "ZZZ0", {&b, &c})));
  ASSERT_TRUE(groups::join_group_state(b.store, b.book, g, directory_of(b)));
  auto record = groups::require_group_state(b.store, b.book, g);
  // Taken from the stored membership, so the event below matches the current epoch and hash and
  // can fail on authorization alone.
  auto digest = groups::group_membership_digest(record->membership);
  ASSERT_TRUE(digest);
  // C is no longer verified on B: an event at the current epoch freezes the group.
  b.contact_mut(id_of(b, c)).locally_verified = false;
  auto lost = groups::authorize_group_event(b.store, b.book, g, 1, *digest, a.book.identity_id, a.book.device_id,
                                            directory_of(b));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "A group device or capability is no longer authorized; update membership before sending.");
  // The failed call has itself written the freeze to the store. A caller must not assume that a
  // refusal leaves the group as it was.
  EXPECT_EQ(groups::require_group_state(b.store, b.book, g)->frozen, GroupFreezeReason::Authorization);
  // The administrator's newer snapshot without C clears it.
  ASSERT_TRUE(receive(b, snapshot(g, 2, "ZZZ0", {&b})));
  auto cleared = groups::require_group_state(b.store, b.book, g);
  // Unlike a removal, a freeze for authorization keeps the joined flag, so the user need not
  // accept the group a second time.
  EXPECT_TRUE(cleared->joined);
  EXPECT_FALSE(cleared->frozen);
  // A wrong epoch, hash or sender is refused without a change.
  auto d2 = groups::group_membership_digest(cleared->membership);
  ASSERT_TRUE(d2);
  // Each row has one wrong value and the rest right: the old epoch 1 with the new digest, epoch 2
  // with the old digest, then a listed member's device under the administrator's identity. All
  // three give the same message.
  for (const auto& [epoch, hash, sender] :
       std::vector<std::tuple<std::uint64_t, std::string, std::string>>{{1, *d2, a.book.device_id},
                                                                       {2, *digest, a.book.device_id},
                                                                       {2, *d2, c.book.device_id}}) {
    auto r = groups::authorize_group_event(b.store, b.book, g, epoch, hash, a.book.identity_id, sender,
                                           directory_of(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The event does not match the current group epoch or authorized sender.");
  }
}

// The roads that check a group event over a batch drop the batch on the refusal; the hold for
// authorization must be stored all the same, so the group shows as held for review.
TEST_F(GroupStateMesh, AuthorizationLossOnABatchRoadIsStored) {
  const struct {
    const char* name;
    std::uint32_t group;
    // One signature for both ways in. Queueing a text returns a result of another type, so the
    // first entry reduces it to success or the error text.
    std::function<groups::GroupResult<void>(const std::string&, std::uint64_t, const std::string&)> road;
  } roads[] = {
      {"sending a group text", 9, [&](const std::string& g, std::uint64_t epoch, const std::string& digest) -> groups::GroupResult<void> {
         auto r = groups::queue_group_text(b.book, b.store, g, group_uuid(9001), "t", epoch, digest, std::nullopt);
         if (!r) return brisel::Err(r.error());
         return {};
       }},
      {"receiving a group text", 10, [&](const std::string& g, std::uint64_t epoch, const std::string& digest) {
         // The batch lives only inside this lambda and is dropped uncommitted on return. A freeze
         // found in the store afterwards must have been written separately from it.
         groups::ExtensionUpdateBatch batch(b.store);
         const RichEvent text{RichEvent::GroupText{group_uuid(9002), 1, g, epoch, digest, "t", std::nullopt}};
         return groups::accept_authenticated_group_event(b.book, batch, a.book.identity_id, a.book.device_id, text);
       }},
  };
  for (const auto& road : roads) {
    // Each way in gets its own group, so a freeze left by the first cannot make the second pass.
    const std::string g = group_uuid(road.group);
    ASSERT_TRUE(receive(b, snapshot(g, 1, "ZZZ0", {&b, &c}))) << road.name;
    ASSERT_TRUE(groups::join_group_state(b.store, b.book, g, directory_of(b))) << road.name;
    auto digest = groups::group_membership_digest(groups::require_group_state(b.store, b.book, g)->membership);
    ASSERT_TRUE(digest) << road.name;
    // Unverified just for the call under test. Restoring the contact at once lets the next round
    // join its group, and it shows that the freeze checked below is a stored fact and not worked
    // out from the present contacts.
    b.contact_mut(id_of(b, c)).locally_verified = false;
    auto r = road.road(g, 1, *digest);
    b.contact_mut(id_of(b, c)).locally_verified = true;
    ASSERT_FALSE(r) << road.name;
    EXPECT_EQ(r.error(), "A group device or capability is no longer authorized; update membership before sending.")
        << road.name;
    EXPECT_EQ(groups::require_group_state(b.store, b.book, g)->frozen, GroupFreezeReason::Authorization) << road.name;
  }
}

TEST_F(GroupStateMesh, JournalLimitsAndDuplicates) {
  const std::string g = group_uuid(6);
  // The creation is itself a journal operation and uses the group's identifier as its own, which
  // is why g appears in the index lists below.
  ASSERT_TRUE(groups::queue_group_creation(a.book, a.store, g, "ZZZ0", ids(a, {&b, &c})));
  const std::string scope = groups::fanout_scope(a.book.identity_id, a.book.device_id);
  // Replaces the whole index through the store. The encoder accepts too many identifiers and
  // repeated ones, so the limits tested here are enforced by the code that reads the index.
  auto write_index = [&](std::vector<std::string> ids) {
    groups::GroupOperationIndex index{std::move(ids)};
    auto encoded = groups::encode_group_operation_index(index);
    ASSERT_TRUE(encoded);
    std::vector<secure_store::ExtensionWrite> writes;
    writes.push_back({"index", brisel::SecretBytes(encoded->bytes())});
    const secure_store::ExtensionUpdate update{scope, std::move(writes), {}};
    ASSERT_TRUE(secure_store::commit_extension_updates(a.store, std::span(&update, 1)));
  };
  std::vector<std::string> filler;
  // These 4,094 identifiers name no stored operations. Recording a text does not mind, since it
  // only extends the index; the pump, which loads what the index names, would stop on them.
  for (std::uint32_t n = 0; filler.size() < 4094; ++n) filler.push_back(group_uuid(10000 + n));
  filler.insert(filler.begin(), g);
  write_index(filler);  // 4,095 ids
  auto digest = groups::group_membership_digest(groups::require_group_state(a.store, a.book, g)->membership);
  ASSERT_TRUE(digest);
  const std::string t1 = group_uuid(90000), t2 = group_uuid(90001);
  // Takes the last place: 4,095 entries become 4,096.
  ASSERT_TRUE(groups::queue_group_text(a.book, a.store, g, t1, "one", 1, *digest, std::nullopt));
  EXPECT_EQ(groups::load_journal_index(a.store, a.book)->size(), 4096u);
  auto full = groups::queue_group_text(a.book, a.store, g, t2, "two", 1, *digest, std::nullopt);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "The protected group journal is full; existing operations were kept.");
  filler.push_back(t1);
  // The local list never saw the append, so it still has 4,095 entries, and the two texts bring it
  // to 4,097, one over the limit.
  filler.push_back(t2);
  write_index(filler);  // 4,097 ids
  // The second text is already named in this index, yet the error is about the limit: the size is
  // judged before repeats are looked for.
  auto over = groups::queue_group_text(a.book, a.store, g, t2, "two", 1, *digest, std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "The protected group operation limit is exceeded.");
  auto pumped = groups::pump_group_fanout(a.book, a.store);
  ASSERT_FALSE(pumped);
  EXPECT_EQ(pumped.error(), "The protected group operation limit is exceeded.");
  // The creation named here is really stored, so the repetition is the only thing wrong.
  write_index({g, g});
  auto dup = groups::pump_group_fanout(a.book, a.store);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "The group operation index contains duplicates.");
  // An index naming an operation that is not stored stops the pump and creates nothing.
  write_index({g, t2});
  auto missing = groups::pump_group_fanout(a.book, a.store);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "A saved group fan-out operation is missing; no replacement was created.");
  EXPECT_EQ(groups::load_journal_index(a.store, a.book)->size(), 2u);
}

// The journal grows its stored index in place only when the text is exactly the encoder's form of
// a valid index with room; the result is what decoding, appending and encoding again would give.
TEST(GroupOperationIndexInPlace, AppendsExactlyAsTheEncoderWouldOrDeclines) {
  // Gives the reference form. The in-place append is compared with it byte for byte, so a change
  // to the encoder's layout has to be matched in the append code.
  const auto encode = [](std::vector<std::string> ids) {
    auto encoded = groups::encode_group_operation_index(groups::GroupOperationIndex{std::move(ids)});
    EXPECT_TRUE(encoded);
    return std::string(reinterpret_cast<const char*>(encoded->bytes().data()), encoded->bytes().size());
  };
  // An empty optional means the append declined, not that the index is bad. The caller then
  // decodes the text in full, as the next test shows.
  const auto append = [](std::string_view stored, std::string_view id) -> std::optional<std::string> {
    auto grown = groups::append_to_operation_index(
        brisel::ByteView(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()), id);
    if (!grown) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(grown->data()), grown->size());
  };
  const std::string next = group_uuid(90000);
  // The sizes cover the edges: no entries, where no comma may be written; one; several; and 4,095,
  // the largest index that still has room.
  for (std::size_t n : {0u, 1u, 3u, 4095u}) {
    std::vector<std::string> ids;
    for (std::uint32_t i = 0; i < n; ++i) ids.push_back(group_uuid(i));
    const std::string stored = encode(ids);
    ids.push_back(next);
    // Compares with EXPECT_TRUE so that a mismatch at 4,096 entries does not print two texts of
    // about 160 KB each.
    EXPECT_TRUE(append(stored, next) == encode(ids)) << n << " entries";
  }
  std::vector<std::string> full;
  for (std::uint32_t i = 0; i < 4096; ++i) full.push_back(group_uuid(1000 + i));
  const std::string two = encode({group_uuid(1), group_uuid(2)});
  const std::string upper = "6F1C1D2E-8A3B-4C5D-9E6F-0A1B2C3D4E5F";
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  for (const auto& [stored, id, why] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {two, group_uuid(2), "already recorded"},
           {encode({group_uuid(1), group_uuid(1)}), next, "duplicates"},
           {encode({upper}), next, "a non-canonical entry"},
           {encode({nil}), next, "a nil entry"},
           {encode(full), next, "no room"},
           {two, upper, "a non-canonical new ID"},
           {two, nil, "a nil new ID"},
           {"{\"operations\": [\"" + group_uuid(1) + "\"]}", next, "another layout"},
           {"{\"operations\":[\"" + group_uuid(1) + "\",]}", next, "a trailing comma"},
           {"{\"operations\":[\"" + group_uuid(1) + "\"" + group_uuid(2) + "]}", next, "no separator"},
           {two.substr(0, two.size() - 1), next, "truncated"},
           {"{\"operations\":[\"6f1c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5\\u0066\"]}", next, "an escape"},
           {"", next, "empty"}}) {
    EXPECT_EQ(append(stored, id), std::nullopt) << why;
  }
}

TEST_F(GroupStateMesh, AJournalIndexTheFastPathDeclinesKeepsItsOwnErrorText) {
  const std::string g = group_uuid(11);
  ASSERT_TRUE(groups::queue_group_creation(a.book, a.store, g, "ZZZ0", ids(a, {&b, &c})));
  auto digest = groups::group_membership_digest(groups::require_group_state(a.store, a.book, g)->membership);
  ASSERT_TRUE(digest);
  const std::string t0 = group_uuid(91000);
  ASSERT_TRUE(groups::queue_group_text(a.book, a.store, g, t0, "one", 1, *digest, std::nullopt));
  auto saved = groups::load_journal_operation(a.store, a.book, t0);
  ASSERT_TRUE(saved && *saved);
  // The next text, recorded straight into the journal.
  groups::GroupOperation op = **saved;
  const std::string t = group_uuid(91001);
  op.operation_id = t;
  std::get<RichEvent::GroupText>(op.event.value).logical_message_id = t;
  op.queued.items.clear();
  const std::string scope = groups::fanout_scope(a.book.identity_id, a.book.device_id);
  // Takes raw text, unlike the helper in JournalLimitsAndDuplicates, so that broken JSON and other
  // layouts can be stored.
  const auto write_index = [&](std::string_view text) {
    std::vector<secure_store::ExtensionWrite> writes;
    writes.push_back({"index", brisel::SecretBytes(brisel::ByteView(
                                   reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))});
    const secure_store::ExtensionUpdate update{scope, std::move(writes), {}};
    ASSERT_TRUE(secure_store::commit_extension_updates(a.store, std::span(&update, 1)));
  };
  // Each row is an index the in-place append declines, so the message has to come from the full
  // decoding. In the second row the new identifier is in the index although no such operation is
  // stored: the index alone decides that it was recorded.
  for (const auto& [index, text] : std::vector<std::pair<std::string, std::string>>{
           {"{\"operations\":[\"" + g + "\",\"" + g + "\"]}", "The group operation index contains duplicates."},
           {"{\"operations\":[\"" + g + "\",\"" + t + "\"]}", "This group operation was already recorded."},
           {"{\"operations\":[\"6F1C1D2E-8A3B-4C5D-9E6F-0A1B2C3D4E5F\"]}",
            "The group operation identifier must be canonical."},
           {"{\"operations\":[", std::string(groups::text::kOperationMalformed)}}) {
    write_index(index);
    // A new batch for each row, dropped without a commit, so a refused attempt carries nothing
    // into the next one.
    groups::ExtensionUpdateBatch batch(a.store);
    auto r = groups::record_group_operation(batch, a.book, op);
    ASSERT_FALSE(r) << index;
    EXPECT_EQ(r.error(), text) << index;
  }
  // Another layout of a valid index is decoded and written back in the encoder's form.
  write_index("{ \"operations\" : [ \"" + g + "\" , \"" + t0 + "\" ] }");
  groups::ExtensionUpdateBatch batch(a.store);
  ASSERT_TRUE(groups::record_group_operation(batch, a.book, op));
  // Recording only stages the writes in the batch. They have to be grouped by scope and committed
  // before the reads below, which go to the store, can see them.
  auto updates = groups::group_updates_by_scope(batch);
  ASSERT_TRUE(groups::commit_group_updates(a.store, updates));
  auto index = groups::load_journal_index(a.store, a.book);
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, (std::vector<std::string>{g, t0, t}));
  auto stored = secure_store::read_extension_record(a.store, scope, "index");
  ASSERT_TRUE(stored && *stored);
  auto encoded = groups::encode_group_operation_index(groups::GroupOperationIndex{{g, t0, t}});
  ASSERT_TRUE(encoded);
  // The list above would be the same if the spaces had survived, so the raw bytes are compared
  // too. From here on the stored index can be extended in place again.
  EXPECT_TRUE(std::ranges::equal((*stored)->view(), encoded->bytes()));
}

TEST_F(GroupStateMesh, FanoutQueuesAtMostSixteenCopiesARun) {
  const std::string g = group_uuid(7);
  ASSERT_TRUE(groups::queue_group_creation(a.book, a.store, g, "ZZZ0", ids(a, {&b, &c})));
  auto digest = groups::group_membership_digest(groups::require_group_state(a.store, a.book, g)->membership);
  // Eight texts and the creation make nine operations for two recipients, 18 copies in all.
  for (std::uint32_t n = 0; n < 8; ++n) {
    ASSERT_TRUE(groups::queue_group_text(a.book, a.store, g, group_uuid(20000 + n), "t", 1, *digest, std::nullopt));
  }
  // 9 operations of 2 recipients: 16, then 2.
  EXPECT_EQ(fanout(a), 16u);
  // The two copies beyond the bound are not lost: they stay in the journal until a later run, so
  // sending everything may take several runs.
  EXPECT_EQ(fanout(a), 2u);
  EXPECT_EQ(fanout(a), 0u);
}

TEST_F(GroupStateMesh, AnUnresolvableRecipientHoldsTheGroupUntilTheAdministratorRepairsIt) {
  const std::string g = group_uuid(8);
  ASSERT_TRUE(groups::queue_group_creation(a.book, a.store, g, "ZZZ0", ids(a, {&b, &c})));
  // C is no longer verified: its copy cannot be resolved, and B's copy is not authorized either,
  // since a participant no longer passes the checks; the group is held for authorization.
  a.contact_mut(id_of(a, c)).locally_verified = false;
  EXPECT_EQ(fanout(a), 0u);
  EXPECT_EQ(groups::require_group_state(a.store, a.book, g)->frozen, GroupFreezeReason::Authorization);
  auto op = groups::load_journal_operation(a.store, a.book, g);
  ASSERT_TRUE(op && *op);
  // The operation keeps its full audience of two with nothing queued. Failing to resolve a
  // recipient does not shorten the list or mark a copy as done.
  EXPECT_EQ((*op)->audience.size(), 2u);
  EXPECT_TRUE((*op)->queued.empty());
  a.contact_mut(id_of(a, c)).locally_verified = true;
  // Verifying the contact again is not enough, because the freeze is stored with the group and is
  // not worked out anew on each run.
  EXPECT_EQ(fanout(a), 0u);  // still held
  // The administrator's newer snapshot repairs it; only that snapshot goes out.
  ASSERT_TRUE(groups::queue_group_membership_update(a.book, a.store, group_uuid(80), g, "ZZZ0", ids(a, {&b, &c})));
  EXPECT_FALSE(groups::require_group_state(a.store, a.book, g)->frozen);
  // Two copies, not four: the held creation also had two waiting, and they are no longer sent. The
  // run after this finds nothing, so they are not merely delayed.
  EXPECT_EQ(fanout(a), 2u);
  EXPECT_EQ(fanout(a), 0u);
}

TEST_F(GroupStateMesh, SelectionRules) {
  using V = std::vector<std::int32_t>;
  // One identifier serves every refused attempt and then the valid one at the end, which works
  // only because a refusal records nothing under it.
  const std::string g = group_uuid(9);
  // The eight entries are refused for their number, although most of them match no contact: the
  // count is checked before any contact is looked up.
  for (const auto& [selection, text] : std::vector<std::pair<V, std::string>>{
           {V{}, "Choose one to seven verified contacts for this group."},
           {V{1, 2, 3, 4, 5, 6, 7, 8}, "Choose one to seven verified contacts for this group."},
           {V{1, 1}, "The group contains a repeated contact."},
           {V{1, 42}, "A selected group contact is unavailable."},
           {V{0}, "A selected group contact is unavailable."}}) {
    auto r = groups::queue_group_creation(a.book, a.store, g, "ZZZ0", selection);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  }
  // Correct as a UUID but in upper case, so it is told apart from text that is no UUID at all,
  // which gets the other message below.
  auto bad_id = groups::queue_group_creation(a.book, a.store, "6F1C1D2E-8A3B-4C5D-9E6F-0A1B2C3D4E5F", "ZZZ0", V{1});
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error(), "The group operation identifier must be canonical.");
  auto not_uuid = groups::queue_group_creation(a.book, a.store, "ZZZ0", "ZZZ0", V{1});
  ASSERT_FALSE(not_uuid);
  EXPECT_EQ(not_uuid.error(), "The group operation identifier is invalid.");
  // None of the refusals above left an operation behind.
  EXPECT_TRUE(groups::load_journal_index(a.store, a.book)->empty());
  // One selected contact makes a group of two.
  ASSERT_TRUE(groups::queue_group_creation(a.book, a.store, g, "ZZZ0", V{id_of(a, b)}));
  // The selection names one contact; the creating device is added as the second member.
  EXPECT_EQ(groups::require_group_state(a.store, a.book, g)->membership.body.members.size(), 2u);
}

TEST_F(GroupStateMesh, AccountWithoutIdsHasNoGroups) {
  AddressBook empty;
  // Without an identity the conversation view is empty but valid, so a screen can be drawn, while
  // listing the groups is an error. Callers have to treat the two differently.
  auto view = groups::build_group_conversations(empty, a.store);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->empty());
  auto listed = groups::list_groups(a.store, empty);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "A group requires a local identity and device.");
}

}  // namespace
}  // namespace zantle::conversation_testing
