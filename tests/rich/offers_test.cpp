/*
 * Exercises the life of a rich offer: creation and signing, verification against a roster and a
 * time, the text form, the replay floor, and the stored code that is reused until it expires. The
 * fixture holds one device with its roster, contact card and store, and the tests derive altered
 * offers from it. Times are passed as arguments relative to one base time, so limits can be hit to
 * the exact second. Store contents are compared before and after calls that must write nothing.
 */
#include "src/rich/offers.hpp"

#include <gtest/gtest.h>

#include "src/address_book/contact_card.hpp"
#include "src/identity/device_signatures.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/rich/offer_forms.hpp"
#include "src/rich/rich_records.hpp"
#include "tests/identity/identity_support.hpp"
#include "tests/secure_store/fixture.hpp"

namespace zantle::rich {
namespace {

using namespace identity_testing;

constexpr std::uint64_t kT = kNow;

// Members are initialized in declaration order, and later ones depend on earlier ones: the roster
// is signed with the keys in me, and the card embeds the roster.
class RichOfferUpkeep : public ::testing::Test {
 protected:
  FakeClock clock;
  LocalDeviceKeys me = new_identity();
  SignedDeviceRoster roster = *create_initial_device_roster(me.identity_keypair.view(), me.device_credential);
  ContactShareCard card = card_of(roster);
  secure_store::testing::StoreFixture f;

  ContactShareCard card_of(const SignedDeviceRoster& r) {
    ContactShareCard c{0, me.identity_id, "Me", "", "", b64_of(32, 9), r, ""};
    // The fields are signed after they are filled in, since a later change would no longer match
    // the signature.
    EXPECT_TRUE(sign_contact_card_fields(c, me.identity_keypair.view()).has_value());
    return c;
  }
  RichOfferCard offer(std::uint64_t generation = 1, std::uint64_t now = kT) {
    // The default arguments give generation 1 at the base time; tests that need an ordering of
    // offers pass other generations.
    auto o = create_rich_offer(card, me.device_keypair.view(), me.device_credential, generation,
                               local_rich_capabilities(), now);
    EXPECT_TRUE(o) << o.error();
    return *o;
  }
  // The same offer re-signed after a change to its body.
  RichOfferCard resigned(RichOfferCard o) {
    // The signature covers the encoded body, so the body has to be encoded again after the change;
    // the old signature would fail before the check under test is reached.
    auto body = encode_rich_offer_body(o.body);
    o.device_signature = *sign_as_authorized_device(me.identity_id, me.device_keypair.view(), me.device_credential,
                                                    body->bytes(), kRichOfferSignatureLabel);
    return o;
  }
  secure_store::LocalIdentityState local() {
    // Builds a fresh copy on each call, so a test can alter the roster in one without affecting
    // later calls.
    return {me.identity_id, me.device_id, brisel::SecretString(me.device_keypair.view()), me.device_credential, roster};
  }
};

// Turns success into an empty string, so one comparison covers both the accepted and the refused
// cases in the table.
std::string outcome(const brisel::Result<void, std::string>& r) { return r ? "" : r.error(); }

TEST_F(RichOfferUpkeep, OfferChecks) {
  const auto o = offer();
  // Created offers last 2700 s, or 45 minutes, while the table shows that verification accepts
  // lifetimes up to 86400 s.
  EXPECT_EQ(o.body.expires_at_unix, kT + 2700);
  EXPECT_EQ(o.body.expires_at_unix - o.body.issued_at_unix, RICH_OFFER_LIFETIME_SECONDS);
  EXPECT_TRUE(verify_rich_offer(o, kT));
  EXPECT_TRUE(verify_rich_offer_for_roster(o, roster, kT));
  const std::string kStale = "The rich offer is stale, incomplete or uses an unsupported profile.";
  struct Case {
    const char* name;
    std::function<void(RichOfferBody&)> change;
    std::uint64_t now;
    std::string error;
  };
  // Most rows come in pairs around a limit. An issue time 300 s ahead of now passes and 301 s does
  // not; an offer is already stale at the second it expires; generation 0 and the 64-bit maximum
  // are both refused, while the maximum less one is accepted.
  const Case cases[] = {
      {"lifetime 86400", [](auto& b) { b.expires_at_unix = b.issued_at_unix + 86400; }, kT, ""},
      {"lifetime 86401", [](auto& b) { b.expires_at_unix = b.issued_at_unix + 86401; }, kT, kStale},
      {"300 s ahead", [](auto& b) { b.issued_at_unix = kT + 300; b.expires_at_unix = kT + 1000; }, kT, ""},
      {"301 s ahead", [](auto& b) { b.issued_at_unix = kT + 301; b.expires_at_unix = kT + 1000; }, kT, kStale},
      {"at expiry", [](auto&) {}, kT + 2700, kStale},
      {"generation max - 1", [](auto& b) { b.generation = ~std::uint64_t{0} - 1; }, kT, ""},
      {"generation 0", [](auto& b) { b.generation = 0; }, kT, kStale},
      {"generation max", [](auto& b) { b.generation = ~std::uint64_t{0}; }, kT, kStale},
      {"other profile", [](auto& b) { b.profile = "zantle-rich-2"; }, kT, kStale},
      {"other revision", [](auto& b) { b.roster_revision += 1; }, kT, kStale},
      {"unknown device", [&](auto& b) { b.device_id = me.identity_id; }, kT,
       "The offering device is not active in the signed roster."},
  };
  for (const auto& c : cases) {
    // Starts from the untouched offer on each pass, so one row's change does not carry over into
    // the next.
    auto changed = o;
    c.change(changed.body);
    EXPECT_EQ(outcome(verify_rich_offer(resigned(changed), c.now)), c.error) << c.name;
  }
  auto forged = o;
  // Changed without signing again: the body is still well formed and in date, so the signature is
  // what gives it away.
  forged.body.capabilities.insert(RichCapability::DeviceHistory);
  EXPECT_EQ(outcome(verify_rich_offer(forged, kT)), "The rich capability offer failed device authentication.");
  // Creation refuses generation 0 as well, so such an offer is not even signed.
  EXPECT_EQ(create_rich_offer(card, me.device_keypair.view(), me.device_credential, 0, local_rich_capabilities(), kT)
                .error(),
            "An active authorized device and monotonic offer generation are required.");
}

TEST_F(RichOfferUpkeep, ContactCodesAndReplayFloors) {
  const auto o = offer(5);
  auto text = encode_rich_offer_text(o);
  ASSERT_TRUE(text);
  // A trailing newline, as left by copying a line of text, is tolerated, while a trailing "=" is
  // refused as bad encoding.
  auto back = parse_rich_offer_text(*text + "\n", kT);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, o);
  EXPECT_EQ(parse_rich_offer_text(*text + "=", kT).error(), "The rich offer encoding is invalid.");
  EXPECT_EQ(parse_rich_offer_text(*text, kT + 2700).error(),
            "The rich offer is stale, incomplete or uses an unsupported profile.");

  // Generation 0 with an empty hash is the starting floor, before an offer has been accepted.
  auto floor = advance_offer_replay_floor(OfferReplayFloor{0, ""}, o);
  ASSERT_TRUE(floor);
  EXPECT_EQ(floor->generation, 5u);
  // The offer already recorded passes again, because both its generation and its hash match the
  // floor.
  EXPECT_TRUE(advance_offer_replay_floor(*floor, o));
  EXPECT_TRUE(advance_offer_replay_floor(*floor, offer(6)));
  EXPECT_EQ(advance_offer_replay_floor(*floor, offer(4)).error(), "A stale or conflicting rich offer was rejected.");
  // A second offer made with generation 5 is a different offer under the same number, so it
  // conflicts with the recorded hash; equal generations are not enough.
  EXPECT_EQ(advance_offer_replay_floor(*floor, offer(5)).error(), "A stale or conflicting rich offer was rejected.");
  // A hash without a generation contradicts the starting state, so the floor itself is rejected
  // before the offer can advance it.
  EXPECT_EQ(advance_offer_replay_floor(OfferReplayFloor{0, "x"}, o).error(),
            "The rich offer replay floor is inconsistent.");
}

TEST_F(RichOfferUpkeep, CurrentCodeIsReusedThenRenewed) {
  auto first = current_rich_contact_code(local(), f.store, card, kT);
  ASSERT_TRUE(first) << first.error();
  // A snapshot of the whole table, so the reuse below is shown to write nothing at all, not just
  // to return the same text.
  const auto stored = secure_store::testing::table_contents(f.store.db);
  EXPECT_EQ(*current_rich_contact_code(local(), f.store, card, kT + 100), *first);
  EXPECT_EQ(secure_store::testing::table_contents(f.store.db), stored);
  const std::string scope = protected_rich_scope(me.identity_id, me.device_id);
  EXPECT_EQ(**load_local_offer_generation(f.store, scope), 1u);

  // Expired: a new offer of the next generation, stored with the counter and the card.
  auto renewed = current_rich_contact_code(local(), f.store, card, kT + 2700);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(**load_local_offer_generation(f.store, scope), 2u);
  EXPECT_EQ((*load_rich_offer(f.store, scope, "offer-local-current"))->body.generation, 2u);

  // An exhausted counter stores nothing.
  std::vector<ExtensionWrite> w;
  // The stored counter is set to the maximum less one, the last generation that verification
  // accepts. One more step would reach the maximum, which is refused, so no further offer can be
  // made.
  ASSERT_TRUE(stage_rich_counter(w, "offer-local-generation", ~std::uint64_t{0} - 1));
  secure_store::ExtensionUpdate u{scope, std::move(w), {"offer-local-current"}};
  ASSERT_TRUE(secure_store::commit_extension_updates(f.store, std::span<const secure_store::ExtensionUpdate>(&u, 1)));
  const auto before = secure_store::testing::table_contents(f.store.db);
  EXPECT_EQ(current_rich_contact_code(local(), f.store, card, kT).error(), "The local rich offer counter is exhausted.");
  EXPECT_EQ(secure_store::testing::table_contents(f.store.db), before);

  auto other = local();
  // Raising the revision in the local roster makes it disagree with the roster inside the card,
  // and the mismatch stops the call.
  other.roster->body.revision += 1;
  EXPECT_EQ(current_rich_contact_code(other, f.store, card, kT).error(),
            "The local share code does not match the current signed device roster.");
}

}  // namespace
}  // namespace zantle::rich
