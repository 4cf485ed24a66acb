// Key packages on an injected clock: the pool, stale packages leaving it, the judgement of a
// received package, and Welcomes made late in a package's life.
#include <gtest/gtest.h>

#include "mls/group.hpp"
#include "mls/key_package.hpp"
#include "src/secure_store/mls_conversation.hpp"
#include "tests/conversations/conversation_support.hpp"

namespace zantle::conversation_testing {
namespace {

// Checks key packages against a clock the tests move by hand, so expiry and grace times are
// reached without waiting. Two befriended instances play both sides: one makes packages in its
// store for the other's device, and the other judges them or starts a conversation with one, which
// its maker then joins. A provider is a working copy loaded from a store, so the tests load
// another one to see what was really saved.
class KeyPackageCycle : public ::testing::Test {
 protected:
  // The calls below are never handed this clock, though it decides their outcome. Being the first
  // member, it is built before the instances and destroyed after them.
  FakeClock clock;
  Instance a{3}, b{4};
  RefusingGroupEvents groups;
  UnavailableAttachmentServices files;
  void SetUp() override { befriend(a, b); }
  // Each call reads the store again, so a second provider shows what was saved and not what an
  // earlier one holds in memory.
  MlsProvider provider(Instance& i) {
    auto p = secure_store::load_mls_provider(i.store, i.book.identity_id, i.book.device_id, i.book.device_keypair.view());
    EXPECT_TRUE(p) << p.error();
    return std::move(*p);
  }
  // The two identity and device IDs decide which side may invite, so the tests ask here and do not
  // assume that it is a.
  Instance& inviter() {
    return local_device_invites(a.book.identity_id, a.book.device_id, b.book.identity_id, b.book.device_id) ? a : b;
  }
  Instance& joiner() { return &inviter() == &a ? b : a; }
};

TEST_F(KeyPackageCycle, ThePoolGrowsToTheTargetAndSavesOnce) {
  auto p = provider(a);
  // With 0 and 33 refused here and 32 accepted at the end, the allowed pool size runs from 1 to
  // 32.
  EXPECT_EQ(create_key_packages(p, a.store, b.book.device_id, 0).error(),
            "The requested key-package pool is outside the supported limit.");
  EXPECT_EQ(create_key_packages(p, a.store, b.book.device_id, 33).error(),
            "The requested key-package pool is outside the supported limit.");
  EXPECT_EQ(create_key_packages(p, a.store, "", 1).error(), "The peer device identifier is invalid.");
  auto five = create_key_packages(p, a.store, b.book.device_id, 5);
  ASSERT_TRUE(five) << five.error();
  // A target below the pool's size returns the first packages in order and removes none: the other
  // two of the five are still there when the pool grows to eight.
  auto three = create_key_packages(p, a.store, b.book.device_id, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, std::vector<StoredKeyPackage>(five->begin(), five->begin() + 3));
  // Saved: a fresh load sees the same pool, and growing it keeps the order.
  auto reloaded = provider(a);
  auto eight = create_key_packages(reloaded, a.store, b.book.device_id, 8);
  ASSERT_TRUE(eight);
  ASSERT_EQ(eight->size(), 8u);
  EXPECT_EQ(std::vector<StoredKeyPackage>(eight->begin(), eight->begin() + 5), *five);
  for (const auto& k : *eight) {
    EXPECT_EQ(k.id.size(), 43u);
    EXPECT_EQ(k.id, key_package_id(k.bytes));
    // The receiving side judges with its own provider, against the maker's identity, device and
    // credential. The device the package was made for is read out of the package itself.
    auto v = validate_peer_key_package(provider(b), k.bytes, a.book.identity_id, a.book.device_id, b.book.device_id,
                                       a.book.device_credential.value());
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->intended_peer_device_id, b.book.device_id);
  }
  EXPECT_TRUE(create_key_packages(reloaded, a.store, b.book.device_id, 32));
}

TEST_F(KeyPackageCycle, ReceivedPackagesAreJudged) {
  auto p = provider(a);
  auto made = create_key_packages(p, a.store, b.book.device_id, 1);
  ASSERT_TRUE(made);
  const brisel::Bytes good = made->front().bytes;
  auto pb = provider(b);
  Instance carol{6};
  const DeviceCredential& cred = a.book.device_credential.value();
  // expected_device is the maker and local_device the one judging. An empty error means that the
  // package must be accepted.
  struct Case {
    const char* name;
    brisel::Bytes bytes;
    std::string expected_device;
    std::string local_device;
    DeviceCredential credential;
    std::string error;
  };
  brisel::Bytes suite3 = good, suite9 = good;
  // An MLS key package starts with a two-byte version and a two-byte ciphersuite, so index 3 is
  // the suite's low byte. Suite 3 is decoded and then refused as unsupported, while suite 9
  // already fails decoding, hence the two different errors.
  suite3[3] = 0x03;
  suite9[3] = 0x09;
  brisel::Bytes big(32769, 0);
  big[1] = 1;
  big[3] = 1;
  // Exactly at the size limit, with the same version and suite bytes as the larger one. It passes
  // the size check and fails only in decoding, so the differing errors pin the limit between
  // 32,768 and 32,769 bytes.
  brisel::Bytes max(32768, 0);
  max[1] = 1;
  max[3] = 1;
  brisel::Bytes bad_sig = good;
  // The signature is the last field of a key package. Flipping one bit of it leaves every length
  // intact, so the package still decodes and fails only in validation.
  bad_sig.back() ^= 1;
  const Case cases[] = {
      {"valid", good, a.book.device_id, b.book.device_id, cred, ""},
      {"made for another local device", good, a.book.device_id, carol.book.device_id, cred,
       "The received key package is not bound to the expected Zantle device pair."},
      {"suite 0x0003", suite3, a.book.device_id, b.book.device_id, cred,
       "The received key package uses an unsupported ciphersuite."},
      {"suite 0x0009", suite9, a.book.device_id, b.book.device_id, cred, "The received MLS key package is malformed."},
      {"empty", {}, a.book.device_id, b.book.device_id, cred, "The received key package is empty or too large."},
      {"32,769 bytes", big, a.book.device_id, b.book.device_id, cred,
       "The received key package is empty or too large."},
      {"32,768 bytes are judged", max, a.book.device_id, b.book.device_id, cred,
       "The received MLS key package is malformed."},
      {"bad signature", bad_sig, a.book.device_id, b.book.device_id, cred,
       "The received key package failed cryptographic validation or is expired."},
      {"foreign device credential", good, a.book.device_id, b.book.device_id, carol.book.device_credential.value(),
       "The expected device credential is not signed by this identity."},
  };
  for (const auto& c : cases) {
    auto r = validate_peer_key_package(pb, c.bytes, a.book.identity_id, c.expected_device, c.local_device,
                                       c.credential);
    // Success is turned into an empty string, so one comparison covers accepted and refused cases.
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.name;
  }
  // The package is checked against its lifetime on the receiving side's clock.
  clock.advance(85 * kDay);
  EXPECT_EQ(validate_peer_key_package(pb, good, a.book.identity_id, a.book.device_id, b.book.device_id, cred).error(),
            "The received key package failed cryptographic validation or is expired.");
  std::vector<PeerKeyPackage> list{{suite9, {}, 0}, {good, {}, 1}, {good, {}, 2}};
  // Back inside the lifetime, the good package is valid again. Entry 0 is passed over for its
  // suite, and entry 1 is taken before the equally good entry 2.
  clock.advance(-85 * kDay);
  EXPECT_EQ(first_valid_peer_key_package(list, pb, a.book.identity_id, a.book.device_id, b.book.device_id, cred), 1u);
}

TEST_F(KeyPackageCycle, StalePackagesRotateAndAConversationStartsLate) {
  Instance& from = inviter();
  Instance& to = joiner();
  auto p = provider(to);
  // The joiner makes the packages, bound to the inviter's device, because the inviter needs them
  // to address its invitation.
  auto first = create_key_packages(p, to.store, from.book.device_id, 4);
  ASSERT_TRUE(first);
  // Day 80: less than 14 days are left, so the whole pool is made anew.
  clock.advance(80 * kDay);
  auto rotated = create_key_packages(p, to.store, from.book.device_id, 4);
  ASSERT_TRUE(rotated);
  for (const auto& k : *rotated) {
    EXPECT_EQ(std::find(first->begin(), first->end(), k), first->end());
  }
  // Day 85: the first packages have expired, the rotated ones start the conversation.
  clock.advance(5 * kDay);
  std::vector<PeerKeyPackage> offered;
  for (const auto& k : *first) offered.push_back({k.bytes, sha256(k.bytes), 0});
  // With all four offers expired, the send fails with a waiting message and does not report the
  // expired packages.
  auto stale = send_conversation_invitation(from.book, from.contact(), from.store, offered);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Waiting for the verified contact's encryption keys. Zantle will retry automatically.");
  offered.clear();
  // Every offer carries slot 7, so the 7 expected in the invitation must come from the offer that
  // was chosen.
  for (const auto& k : *rotated) offered.push_back({k.bytes, sha256(k.bytes), 7});
  auto invitation = send_conversation_invitation(from.book, from.contact(), from.store, offered);
  ASSERT_TRUE(invitation) << invitation.error();
  EXPECT_EQ(invitation->key_package_slot, 7);
  ConversationEvents events(to.book, groups, files);
  auto ack = deliver(from, to, invitation->delivery.delivery.packet, events);
  ASSERT_TRUE(ack) << ack.error().error;
  EXPECT_TRUE(contact_has_active_session(to.book, to.contact(), &to.store));
}

TEST_F(KeyPackageCycle, AWelcomeMadeJustBeforeTheEndStillJoinsAndRetiredSecretsGoLater) {
  Instance& from = inviter();
  Instance& to = joiner();
  auto p = provider(to);
  auto made = create_key_packages(p, to.store, from.book.device_id, 1);
  ASSERT_TRUE(made);
  // The end time is read from the package itself, so the test does not depend on how long a
  // lifetime is.
  auto kp = mls::decode_key_package(made->front().bytes);
  ASSERT_TRUE(kp);
  const auto not_after = static_cast<std::int64_t>(kp->leaf_node.lifetime.not_after);
  // The package leaves the pool (claimed); its private keys stay.
  p.pending_key_packages.clear();
  ASSERT_TRUE(secure_store::save_mls_provider(to.store, p));
  // One second of the lifetime is left, so the inviter still accepts the package.
  clock.set(not_after - 1);
  auto invitation = send_conversation_invitation(from.book, from.contact(), from.store,
                                                 {{made->front().bytes, sha256(made->front().bytes), 0}});
  ASSERT_TRUE(invitation) << invitation.error();
  // Delivered a day after the package's end: the joiner still holds the private keys.
  clock.set(not_after + kDay);
  // A day past the end is within the grace time, so nothing is erased. A Welcome made before the
  // end can arrive after it and needs these private keys.
  auto swept = erase_expired_key_package_secrets(p, static_cast<std::uint64_t>(clock.now()));
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 0u);
  ConversationEvents events(to.book, groups, files);
  auto ack = deliver(from, to, invitation->delivery.delivery.packet, events);
  ASSERT_TRUE(ack) << ack.error().error;

  // Another retired package's keys go once the grace time is over, not a second before.
  auto p2 = provider(to);
  auto more = create_key_packages(p2, to.store, from.book.device_id, 1);
  ASSERT_TRUE(more);
  auto kp2 = mls::decode_key_package(more->front().bytes);
  const std::uint64_t end2 = kp2->leaf_node.lifetime.not_after;
  // The time is passed in, so the sweep is tried at exact seconds without moving the clock. The 0
  // also shows that the join left no keys of the first package behind, since that one ended
  // earlier.
  EXPECT_EQ(*erase_expired_key_package_secrets(p2, end2 + kRetiredKeyPackageGraceSeconds + 1), 0u)
      << "a pooled package keeps its keys";
  p2.pending_key_packages.clear();
  // The limit itself still counts as grace: at exactly end plus grace the keys stay, and one
  // second later the one package's keys go.
  EXPECT_EQ(*erase_expired_key_package_secrets(p2, end2 + kRetiredKeyPackageGraceSeconds), 0u);
  EXPECT_EQ(*erase_expired_key_package_secrets(p2, end2 + kRetiredKeyPackageGraceSeconds + 1), 1u);

  // A pool top-up sweeps on its own and saves the sweep: the stale package leaves the pool, and its
  // keys go with the grace time over.
  clock.set(static_cast<std::int64_t>(end2 + kRetiredKeyPackageGraceSeconds + 1));
  // Clearing p2's pool was never saved, so the store still lists that package as pooled. The
  // top-up must first drop it from the pool, as a pooled package keeps its keys.
  auto p3 = provider(to);
  ASSERT_TRUE(create_key_packages(p3, to.store, from.book.device_id, 1));
  auto reloaded = provider(to);
  // Counted on a fresh load: had the top-up not saved its sweep, the old keys would still be there
  // and this would give 1.
  EXPECT_EQ(*erase_expired_key_package_secrets(reloaded, static_cast<std::uint64_t>(clock.now())), 0u);
}

}  // namespace
}  // namespace zantle::conversation_testing
