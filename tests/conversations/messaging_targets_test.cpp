// Target resolution refuses every unusable local or peer state in its fixed order; the session
// test, the fan-out bound and the own-device route.
#include <gtest/gtest.h>

#include <functional>

#include "tests/conversations/conversation_support.hpp"

namespace zantle::conversation_testing {
namespace {

// Each test starts from two fresh instances that SetUp makes contacts of each other; a change to
// a's own book lasts for the rest of that test.
class ConversationTargets : public ::testing::Test {
 protected:
  FakeClock clock;
  Instance a{3}, b{4};
  void SetUp() override { befriend(a, b); }
};

// Each case spoils the local book, the contact or both, and expects the exact message of the check
// that must catch it. Only the first case breaks two things: with both rosters gone the contact's
// is reported, which pins that it is checked before the local one.
TEST_F(ConversationTargets, FailuresComeInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(AddressBook&, SavedContact&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no contact roster, no own roster either",
       [](AddressBook& book, SavedContact& c) {
         c.peer_roster.reset();
         book.device_roster.reset();
       },
       "Import a current signed Zantle contact card before messaging."},
      {"no own roster", [](AddressBook& book, SavedContact&) { book.device_roster.reset(); },
       "Publish a fresh signed device roster before messaging."},
      {"own roster signature broken",
       [](AddressBook& book, SavedContact&) { book.device_roster->body.revision += 1; },
       "The signed device roster is invalid."},
      {"no own credential", [](AddressBook& book, SavedContact&) { book.device_credential.reset(); },
       "This device has no root-signed Zantle credential."},
      {"own credential differs in its signature only",
       [](AddressBook& book, SavedContact&) {
         // The credential's body still equals the roster's entry, so the refusal shows that the
         // comparison covers the signature too. Picking B when the character is A, and A
         // otherwise, guarantees a real change.
         auto& sig = book.device_credential->root_signature;
         sig[sig.size() - 2] = sig[sig.size() - 2] == 'A' ? 'B' : 'A';
       },
       "This device is revoked or missing from the latest signed roster."},
      {"contact device revoked",
       [](AddressBook&, SavedContact& c) { c.peer_roster->body.devices.front().revoked_at_revision = 1; },
       "The contact has no active authorized devices."},
      {"own keys missing", [](AddressBook& book, SavedContact&) { book.device_encryption_key = {}; },
       "This device's protected signing or encryption key is unavailable."},
  };
  for (const auto& c : cases) {
    // The change edits the book in place, so each case gets its own instance; a shared one would
    // carry a missing roster or key into the next case.
    Instance x{7};
    add_verified_contact(x, b);
    SavedContact contact = copy_contact(x.contact());
    c.change(x.book, contact);
    auto r = messaging_target_for_contact(x.book, contact);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  auto ok = messaging_target_for_contact(a.book, a.contact());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->peer_device, b.book.device_credential.value());
  EXPECT_EQ(ok->pair.peer_identity_id, b.book.identity_id);
  // The mark alone would not show that this key was left out of the printable form, so its absence
  // is checked separately.
  EXPECT_NE(debug_form(ok->pair).find("<redacted>"), std::string::npos);
  EXPECT_EQ(debug_form(ok->pair).find(std::string(a.book.device_encryption_key.view())), std::string::npos);
}

TEST_F(ConversationTargets, SessionTestAnswersFalseForEveryDoubt) {
  struct Case {
    const char* name;
    std::function<void(Instance&, SavedContact&)> change;
    bool with_store = true;
  };
  // The unverified case changes the saved contact in a's book and not the copy, which was taken
  // before the change. The last case changes nothing: it covers a contact in good order whose
  // store holds no session.
  const Case cases[] = {
      {"no store", [](Instance&, SavedContact&) {}, false},
      {"empty conversation ID", [](Instance&, SavedContact& c) { c.conversation_id.clear(); }},
      {"unverified", [](Instance& i, SavedContact&) { i.contact_mut().locally_verified = false; }},
      {"conversation of a revoked device",
       [](Instance&, SavedContact& c) { c.peer_roster->body.devices.front().revoked_at_revision = 1; }},
      {"no MLS state row", [](Instance&, SavedContact&) {}},
  };
  for (const auto& c : cases) {
    SavedContact contact = copy_contact(a.contact());
    c.change(a, contact);
    EXPECT_FALSE(contact_has_active_session(a.book, contact, c.with_store ? &a.store : nullptr)) << c.name;
    // The cases share a, so the one flag that a case clears in its book is put back before the
    // next; the other changes touch only the copy.
    a.contact_mut().locally_verified = true;
  }
}

TEST_F(ConversationTargets, FanOutIsBoundedAndTheOwnRouteIsExact) {
  auto one = contact_fanout_devices(a.book, a.contact());
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().conversation_id, a.contact().conversation_id);
  // Only the ID differs from the contact accepted above, so verification must be looked up by ID
  // in the book rather than taken from the contact passed in.
  SavedContact unverified = copy_contact(a.contact());
  unverified.id = 99;
  EXPECT_EQ(contact_fanout_devices(a.book, unverified).error(), "Verify the contact before selecting its linked devices.");

  // 33 active devices (the check counts before it verifies any of them).
  SavedContact many = copy_contact(a.contact());
  // The contact's one device and 32 copies make 33, one over the bound. The IDs run from
  // ZZZ0-device-100 to ZZZ0-device-131, so no two entries coincide, but the copied signatures no
  // longer match the changed IDs.
  for (int i = 0; i < 32; ++i) {
    auto extra = many.peer_roster->body.devices.front();
    extra.credential.body.device_id = "ZZZ0-device-" + std::to_string(100 + i);
    many.peer_roster->body.devices.push_back(extra);
  }
  EXPECT_EQ(contact_fanout_devices(a.book, many).error(), "The contact has too many active devices for bounded fan-out.");
  many.peer_roster->body.devices.pop_back();
  // 32 pass the bound; the first forged entry then fails its target check and ends the fan-out.
  EXPECT_NE(contact_fanout_devices(a.book, many).error(),
            "The contact has too many active devices for bounded fan-out.");

  // The own-device route: a second device of a's identity.
  auto second = identity_testing::new_device(a.keys);
  auto roster = sign_device_roster(a.keys.identity_keypair.view(),
                                   identity_testing::body_of(a.keys, {identity_testing::entry_of(a.keys),
                                                                      identity_testing::entry_of(second)}, 2));
  ASSERT_TRUE(roster) << roster.error();
  a.book.device_roster = *roster;
  auto route = own_device_route_contact(a.book, second.device_id);
  ASSERT_TRUE(route) << route.error();
  EXPECT_EQ(route->id, kOwnDeviceRouteId);
  EXPECT_EQ(static_cast<std::uint32_t>(route->id), 2147483648u);
  EXPECT_TRUE(is_own_device_route(a.book, *route));
  auto linked = own_history_route_device(a.book, *route);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->body.device_id, second.device_id);
  EXPECT_EQ(own_history_route_device(a.book, a.contact()).error(),
            "History controls require an exact internal own-device route.");
  // Everything but the ID is still the real route, so matching devices and conversation are not
  // enough to be recognised.
  SavedContact other_id = copy_contact(*route);
  other_id.id = 5;
  EXPECT_FALSE(is_own_device_route(a.book, other_id));
  // A newer own roster makes the old route unrecognised.
  auto newer = sign_device_roster(a.keys.identity_keypair.view(),
                                  identity_testing::body_of(a.keys, {identity_testing::entry_of(a.keys),
                                                                     identity_testing::entry_of(second)}, 3));
  // Revision 3 lists the same two devices as revision 2, yet the old route no longer matches. A
  // route contact must therefore be built again after a roster change, not kept.
  a.book.device_roster = *newer;
  EXPECT_FALSE(is_own_device_route(a.book, *route));
  // A device gets no route to itself, although its own roster lists it.
  EXPECT_FALSE(own_device_route_contact(a.book, a.book.device_id));
}

}  // namespace
}  // namespace zantle::conversation_testing
