// Own-roster answers against real signed rosters: the forward-only update with its sequence floors
// and sync key (saved together or put back), the freshness rule of a sync, and the routing of plain
// and tagged answers. The update check and the sync-key opening are doubles of the identity code.
#include <memory>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "src/records/record_json.hpp"
#include "src/window/recording_window.hpp"
#include "tests/identity/identity_support.hpp"
#include "ui/controller/pairing_actions.hpp"
#include "ui/controller/roster_results.hpp"

namespace zantle::ui {
namespace {

using namespace identity_testing;

// Runs the roster-result handlers on rosters really signed with the identity's root key, while the
// update check, the opening of the sync key and the save are lambdas that the tests steer. The
// fixture starts with a stored roster at revision 1 that lists this device as active and the
// second as revoked; the third is not listed yet. A test signs a roster with roster(), sends its
// JSON through apply(), then looks at the returned text, the book and the count of saves. The last
// tests drive the event handlers instead, with a ControllerState and a window that records what is
// shown.
struct RosterResultFixture {
  FakeClock clock;
  LocalDeviceKeys identity = new_identity();
  // Members are initialised in the order of declaration, so `identity` has to stay above the two
  // devices made from it.
  LocalDeviceKeys second = new_device(identity);
  LocalDeviceKeys third = new_device(identity);
  AddressBook book;
  int saves = 0;
  bool save_fails = false;
  std::string opened_key = "ZZZ0-sync-key";
  RosterUpdateServices services;

  RosterResultFixture() {
    book.identity_id = identity.identity_id;
    book.device_id = identity.device_id;
    book.device_credential = identity.device_credential;
    book.device_roster = roster({entry_of(identity), revoked(entry_of(second))}, 1);
    // The update rule as the identity code states it: forward only, equal at the same revision.
    services.check_update = [](std::string_view, const SignedDeviceRoster* stored,
                               const SignedDeviceRoster& fetched) -> brisel::Result<RosterChange, std::string> {
      // With no stored roster any revision counts as new; otherwise only a higher one does, such
      // as 2 over a stored 1.
      if (!stored || fetched.body.revision > stored->body.revision) return RosterChange::New;
      if (fetched.body.revision < stored->body.revision) {
        return brisel::Err(std::string("Rejected a rollback to an older roster revision."));
      }
      if (!(fetched == *stored)) return brisel::Err(std::string("Rejected a conflicting roster at the current revision."));
      return RosterChange::Unchanged;
    };
    // This lambda and the save below hold `this` and read the fields at the time of the call, so a
    // test can change opened_key or save_fails between calls. A copied fixture would still read
    // the fields of the one it was copied from.
    services.open_sync_key = [this](const AddressBook&, const SignedDeviceRoster&) {
      return brisel::SecretString(std::string_view(opened_key));
    };
    services.save = [this](const AddressBook&) -> brisel::Result<void, std::string> {
      // Counted before the failure is decided, so `saves` is the number of attempts, not of
      // successes.
      ++saves;
      if (save_fails) return brisel::Err(std::string("disk full"));
      return {};
    };
  }
  // Takes the entry by value, so the caller's own stays active. The mark is revision 1, the lowest
  // these tests sign, so it is never later than the roster that holds it.
  static DeviceRosterEntry revoked(DeviceRosterEntry e) {
    e.revoked_at_revision = 1;
    return e;
  }
  SignedDeviceRoster roster(std::vector<DeviceRosterEntry> entries, std::uint64_t revision, std::uint64_t epoch = 0) {
    auto body = body_of(identity, std::move(entries), revision);
    body.sync_epoch = epoch;
    // Epoch 0 leaves the entries without envelopes. Any other epoch gives one to each device that
    // is not revoked, and this has to happen before signing because the signature covers the body.
    if (epoch != 0) {
      for (auto& entry : body.devices) {
        if (!entry.revoked_at_revision) entry.sync_key_envelope = shaped_envelope(epoch);
      }
    }
    auto signed_roster = sign_device_roster(identity.identity_keypair.view(), body);
    // A function that returns a value cannot use ASSERT, so a signing failure is recorded here and
    // an empty roster is handed back.
    EXPECT_TRUE(signed_roster) << signed_roster.error();
    return signed_roster ? *signed_roster : SignedDeviceRoster{};
  }
  static std::string json(const SignedDeviceRoster& r) { return records::encode_record_compact(r)->str(); }
  // Works on the fixture's own book, so a second call meets whatever the first one left there.
  brisel::Result<std::string, std::string> apply(const SignedDeviceRoster& r, bool for_sync = false) {
    return apply_refreshed_roster(json(r), book, for_sync, services);
  }
};

TEST(ApplyRefreshedRosterTest, ANewRosterGivesFloorsOnlyToNewlyListedActiveDevices) {
  RosterResultFixture f;
  // A floor for a device that neither roster lists; it has to survive the update untouched.
  f.book.device_sync_sequence_floors["ZZZ9-existing"] = 7;
  // Revision 2 makes the second device active again and lists the third for the first time.
  const auto next = f.roster({entry_of(f.identity), entry_of(f.second), entry_of(f.third)}, 2);
  f.book.device_sync_sequence_floors[f.third.device_id] = 5;  // never lowered or raised here
  auto applied = f.apply(next);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, "Accepted roster revision 2. This device remains authorized.");
  EXPECT_EQ(f.book.device_roster, next);
  EXPECT_EQ(f.book.sync_key.view(), "ZZZ0-sync-key");
  // The second device was listed before (revoked): no floor; the third keeps its own.
  EXPECT_EQ(f.book.device_sync_sequence_floors,
            (SequenceMap{{"ZZZ9-existing", 7}, {f.third.device_id, 5}}));
  // Roster, key and floors are written by a single save.
  EXPECT_EQ(f.saves, 1);
  // A rollback and a conflict at the same revision are refused and store nothing.
  EXPECT_EQ(f.apply(f.roster({entry_of(f.identity)}, 1)).error(), "Rejected a rollback to an older roster revision.");
  // Revision 2 again, but with one device instead of the stored three, so it is neither newer nor
  // equal.
  EXPECT_EQ(f.apply(f.roster({entry_of(f.identity)}, 2)).error(),
            "Rejected a conflicting roster at the current revision.");
  EXPECT_EQ(f.book.device_roster, next);
  EXPECT_EQ(f.apply(SignedDeviceRoster{}).error().empty(), false);
  // Broken JSON cannot come out of the fixture's encoder, so this calls the handler directly.
  EXPECT_EQ(apply_refreshed_roster("{", f.book, false, f.services).error(), kRefreshedRosterUndecodable);
}

TEST(ApplyRefreshedRosterTest, AFailedSavePutsRosterKeyAndFloorsBack) {
  RosterResultFixture f;
  f.book.sync_key = brisel::SecretString(std::string_view("ZZZ0-old-key"));
  // A copy, because the update works on the book's own roster.
  const auto before = *f.book.device_roster;
  f.save_fails = true;
  // The third device is newly listed and has no floor yet, so this update could add one; the empty
  // map checked below shows that none stays behind.
  auto applied = f.apply(f.roster({entry_of(f.identity), entry_of(f.third)}, 2));
  EXPECT_EQ(applied.error(), "The refreshed roster was valid but could not be saved: disk full");
  EXPECT_EQ(f.book.device_roster, before);
  EXPECT_EQ(f.book.sync_key.view(), "ZZZ0-old-key");
  EXPECT_TRUE(f.book.device_sync_sequence_floors.empty());

  // The same roster with a changed sync key: the key goes back too.
  auto same = f.apply(before);
  // An unchanged roster still leads to a save here, because the opened key differs from the old
  // one in the book. The text differs from that of a failed new roster.
  EXPECT_EQ(same.error(), "The roster is current, but its local sync key could not be saved: disk full");
  EXPECT_EQ(f.book.sync_key.view(), "ZZZ0-old-key");
}

TEST(ApplyRefreshedRosterTest, TheTextFollowsAuthorizationAndTheSyncKey) {
  struct Case {
    const char* name;
    bool revoke_this;
    std::uint64_t epoch;
    bool key_opens;
    bool same;
    const char* text;
  };
  // The revoked rows let the key open, so its loss there comes from the missing authorization
  // alone. With epoch 0 a key that does not open is not mentioned in the text, yet the book's key
  // is still cleared.
  const Case cases[] = {
      {"revoked", true, 0, true, false,
       "Accepted roster revision 2. This device is revoked or unlisted and must not send or accept messages."},
      {"epoch, no key", false, 3, false, false,
       "Accepted roster revision 2. This device remains authorized, but its sync key could not be opened. Sync is "
       "disabled on this device."},
      {"epoch 0, no key", false, 0, false, false, "Accepted roster revision 2. This device remains authorized."},
      {"current", false, 0, true, true, "Roster revision 1 is already current."},
      {"current, revoked", true, 0, true, true,
       "Roster revision 1 is current, but this device is revoked or unlisted. Sync is disabled."},
      {"current, no key", false, 3, false, true,
       "Roster revision 1 is current and this device remains authorized, but its sync key could not be opened. Sync "
       "is disabled on this device."},
  };
  for (const Case& c : cases) {
    RosterResultFixture f;
    // Differs from the key the double opens, so a kept, a replaced and a cleared key can be told
    // apart.
    f.book.sync_key = brisel::SecretString(std::string_view("ZZZ0-old-key"));
    if (!c.key_opens) f.opened_key.clear();
    auto self = c.revoke_this ? RosterResultFixture::revoked(entry_of(f.identity)) : entry_of(f.identity);
    const auto fetched = f.roster({self, entry_of(f.second)}, c.same ? 1 : 2, c.epoch);
    // Without this, the fetched revision 1 would conflict with the fixture's own revision 1, which
    // lists the second device as revoked.
    if (c.same) f.book.device_roster = fetched;
    auto applied = f.apply(fetched);
    ASSERT_TRUE(applied) << c.name << ": " << applied.error();
    // The `||` binds tighter than `?:`, so either condition alone expects an empty key.
    EXPECT_EQ(*applied, c.text) << c.name;
    // A device that is not authorized, or whose key does not open, keeps no sync key.
    EXPECT_EQ(f.book.sync_key.view(), c.revoke_this || !c.key_opens ? "" : "ZZZ0-sync-key") << c.name;
  }
}

TEST(ApplyRefreshedRosterTest, ABookWithoutItsCredentialTakesOnlyASignedNewerRosterAndNoKey) {
  // What a looked-up roster can do to a book that lost its own credential: one its root key did not
  // sign, or one older than the stored one, changes nothing; a signed newer one is kept with no
  // sync key and says this device may not send.
  struct Case {
    const char* name;
    bool forged;
    std::uint64_t stored, fetched;
    const char* outcome;
    bool kept;
  };
  const Case cases[] = {
      {"signed, newer", false, 1, 2,
       "Accepted roster revision 2. This device is revoked or unlisted and must not send or accept messages.", true},
      {"altered after signing", true, 1, 2, "The signed device roster is invalid.", false},
      {"older", false, 3, 2, "Rejected a rollback to an older roster revision.", false},
  };
  for (const Case& c : cases) {
    RosterResultFixture f;
    f.book.device_roster = f.roster({entry_of(f.identity)}, c.stored);
    // The roster still lists this device as active, so the "revoked or unlisted" text of the first
    // row comes from the missing credential.
    f.book.device_credential.reset();
    f.book.sync_key = brisel::SecretString(std::string_view("ZZZ0-old-key"));
    const auto before = *f.book.device_roster;
    auto fetched = sign_device_roster(f.identity.identity_keypair.view(),
                                      body_of(f.identity, {entry_of(f.identity)}, c.fetched));
    ASSERT_TRUE(fetched) << fetched.error();
    // A device slipped in after the signature: the root key never signed this list.
    if (c.forged) fetched->body.devices.push_back(entry_of(f.third));
    auto applied = f.apply(*fetched);
    EXPECT_EQ(applied ? *applied : applied.error(), c.outcome) << c.name;
    EXPECT_EQ(f.saves, c.kept ? 1 : 0) << c.name;
    EXPECT_EQ(f.book.device_roster, c.kept ? *fetched : before) << c.name;
    EXPECT_EQ(f.book.sync_key.view(), c.kept ? "" : "ZZZ0-old-key") << c.name;
  }
}

TEST(ApplyRefreshedRosterTest, ASyncWantsARosterSignedWithinTenMinutes) {
  RosterResultFixture f;
  const auto next = f.roster({entry_of(f.identity)}, 2);
  // Ten minutes are 600 seconds, so the roster signed just above is now one second too old for a
  // sync.
  f.clock.advance(601);
  EXPECT_NE(f.apply(next, true).error().find("more than 10 minutes old"), std::string::npos);
  EXPECT_EQ(f.saves, 0);
  // The same roster at the same age is accepted when no sync asks for it.
  EXPECT_TRUE(f.apply(next, false));
}

TEST(OwnRosterResultTest, PlainAnswersOfAnotherIdentityAndOrphanedTaggedAnswersChangeNothing) {
  RosterResultFixture f;
  auto window = std::make_shared<window::RecordingWindow>();
  const WindowRef ref = WindowRef::on_this_thread(window);
  ControllerState state;
  // Copied before the book is moved into the state; after that f.book must not be read. The
  // roster() call below needs only the identity's keys.
  const auto stored = *f.book.device_roster;
  *state.address_book.borrow_mut() = std::move(f.book);
  const auto newer = f.roster({entry_of(f.identity)}, 5);

  event::OwnRosterLookedUp other;
  other.identity_id = "ZZZ1-other";
  // The roster is newer and properly signed, so only the identity in the event can cause the
  // refusal.
  other.roster_json = RosterResultFixture::json(newer);
  apply_own_roster_result(state, ref, f.services, other);
  EXPECT_EQ(window->status_text(), kOtherIdentityRoster);

  // A tagged answer goes to the continuations as the controller routes it; the approval that waits
  // has another number, so this answer's wait is gone: dropped, the newer roster is not stored and
  // no root operation starts.
  std::vector<int> started;
  // Records each start, so an empty list at the end proves that no root operation began.
  const StartRootOperation start = [&started](const AddressBook&, AddressBook, RootOperation, ResultSurface surface) {
    started.push_back(static_cast<int>(surface));
    return brisel::Result<void, std::string>{};
  };
  state.pairing.borrow_mut()->pending_approval =
      PairingDialogState::PendingApproval{PairingRequest{}, f.identity.identity_id, f.identity.device_id, 2};
  f.services.tagged_result = [&](event::OwnRosterLookedUp result) {
    apply_approval_roster_check(state, ref, start, result);
  };
  event::OwnRosterLookedUp tagged;
  tagged.identity_id = f.identity.identity_id;
  // The waiting approval has number 2, so this answer matches no wait.
  tagged.approval_check = 3;
  tagged.roster_json = RosterResultFixture::json(newer);
  // Taken here because the refused answer above has already written to the window.
  const std::size_t changes_before = window->changes().size();
  apply_own_roster_result(state, ref, f.services, tagged);
  EXPECT_EQ(state.address_book.borrow()->device_roster, stored);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(window->changes().size(), changes_before) << "nothing is said";
  ASSERT_TRUE(state.pairing.borrow()->pending_approval.has_value()) << "another number's wait stays";
  EXPECT_EQ(state.pairing.borrow()->pending_approval->approval_id, 2u);

  event::OwnRosterLookedUp plain = tagged;
  // Without its number the same answer is plain, and revision 5 now replaces the stored 1.
  plain.approval_check.reset();
  plain.for_device_sync = true;  // no backend: the sync's refusal is shown after the roster is stored
  apply_own_roster_result(state, ref, f.services, plain);
  EXPECT_EQ(state.address_book.borrow()->device_roster, newer);
  EXPECT_EQ(window->roster_status(), "The Brisel node is not running.");
}

}  // namespace
}  // namespace zantle::ui

namespace zantle::ui {
namespace {

// Covers when a published roster's new record key replaces the stored one: identity and revision
// must both match, and the save must succeed.
TEST(RosterPublicationTest, OnlyTheStoredRevisionOfThisIdentityKeepsItsRecordKey) {
  auto window = std::make_shared<window::RecordingWindow>();
  const WindowRef ref = WindowRef::on_this_thread(window);
  ControllerState state;
  {
    auto book = state.address_book.borrow_mut();
    book->identity_id = "ZZZ0-identity";
    book->device_roster.emplace();
    // Only the revision is set; the roster is not signed, as this path compares just identity and
    // revision.
    book->device_roster->body.revision = 4;
    book->roster_record_key = brisel::SecretString(std::string_view("old-key"));
  }
  bool fails = false;
  auto save = [&fails](const AddressBook&) -> brisel::Result<void, std::string> {
    if (fails) return brisel::Err(std::string("disk full"));
    return {};
  };
  auto published = [](std::string identity, std::uint64_t revision) {
    return event::RosterPublished{std::move(identity), revision, brisel::SecretString(std::string_view("new-key"))};
  };
  // Each of these two events is wrong in one point only: the first in the identity, the second in
  // the revision, 3 against the stored 4.
  apply_roster_publication(state, ref, save, published("ZZZ1-other", 4));
  apply_roster_publication(state, ref, save, published("ZZZ0-identity", 3));
  EXPECT_EQ(state.address_book.borrow()->roster_record_key.view(), "old-key");
  EXPECT_TRUE(window->changes().empty());
  fails = true;
  // Both points match now, but the save fails: the old key is put back and the window warns that
  // the record may need republishing.
  apply_roster_publication(state, ref, save, published("ZZZ0-identity", 4));
  EXPECT_EQ(state.address_book.borrow()->roster_record_key.view(), "old-key");
  EXPECT_EQ(window->roster_status(), "Roster revision 4 reached Brisel, but its DHT encryption key could not be saved "
                                     "locally: disk full. The record may need to be republished.");
  fails = false;
  // The same event as before succeeds once saving works, so the failed attempt left nothing in the
  // way.
  apply_roster_publication(state, ref, save, published("ZZZ0-identity", 4));
  EXPECT_EQ(state.address_book.borrow()->roster_record_key.view(), "new-key");
  EXPECT_EQ(window->roster_status(),
            "Roster revision 4 is published and its DHT encryption key is protected on this device.");
}

}  // namespace
}  // namespace zantle::ui
