// Key-package publication, lookup and claims between two devices on two nodes.
#include <gtest/gtest.h>

#include "brisel-core/src/types/base64url.hpp"
#include "src/mailbox/key_package_jobs.hpp"
#include "tests/mailbox/mailbox_test_support.hpp"

namespace zantle::mailbox {
namespace {

using brisel::Bytes;
using testing::TwoNodes;

// The ID is the base64url text of the SHA-256 of the bytes, which publication checks. The same
// number gives the same package each time, so tests can call this again to name a package they
// published earlier.
StoredKeyPackage pool_package(std::uint8_t n) {
  Bytes bytes(200, n);
  return StoredKeyPackage{brisel::encode_base64url(sha256(bytes)), bytes};
}

// Here a publishes packages and reads claims, while b fetches and claims. The helpers look into
// the DHT directly, with a's derived records, to see what was really stored.
class KeyPackageJobs : public ::testing::Test, public TwoNodes {
 protected:
  std::optional<brisel::Bytes> stored_claim(std::uint16_t slot) {
    auto records = run(derive_pairwise_records(*a_api, pair_of(a, b), true, a_context->checks)).value();
    auto record = a_node.dht->find(records.key_package_key.opaque_record_key());
    if (!record) return std::nullopt;
    auto it = record->subkeys.find(*claim_slot_subkey(slot));
    if (it == record->subkeys.end()) return std::nullopt;
    return it->second.data;
  }
  // The record and a claim in this slot must already exist. The number rises with each write of
  // the subkey, so comparing two readings tells whether a job wrote in between.
  std::uint32_t claim_seq(std::uint16_t slot) {
    auto records = run(derive_pairwise_records(*a_api, pair_of(a, b), true, a_context->checks)).value();
    return a_node.dht->find(records.key_package_key.opaque_record_key())->subkeys.at(*claim_slot_subkey(slot)).seq;
  }
};

TEST_F(KeyPackageJobs, PublishFetchClaimAndLookUpClaims) {
  auto published = run(publish_key_packages(*a_context, pair_of(a, b), {pool_package(1), pool_package(2), pool_package(3)}));
  ASSERT_TRUE(published) << published.error();
  EXPECT_TRUE(published->empty());

  auto fetched = run(fetch_peer_key_packages(*b_context, pair_of(b, a)));
  ASSERT_TRUE(fetched) << fetched.error();
  // Packages fill the slots in the order given: packages 1, 2 and 3 lie in slots 0, 1 and 2, which
  // is why slot 1 holds package 2.
  ASSERT_EQ(fetched->size(), 3u);
  EXPECT_EQ((*fetched)[1].slot, 1);
  EXPECT_EQ((*fetched)[1].key_package, pool_package(2).bytes);

  ASSERT_TRUE(run(claim_peer_key_package(*b_context, pair_of(b, a), 1, pool_package(2).bytes)));
  const auto first_seq = claim_seq(1);
  // Claiming the same package again writes nothing.
  ASSERT_TRUE(run(claim_peer_key_package(*b_context, pair_of(b, a), 1, pool_package(2).bytes)));
  EXPECT_EQ(claim_seq(1), first_seq);
  // Three refusals with different causes: slot 2 holds package 3 and not 9, slot 5 is in range but
  // empty, and slot 32 is past the last one, 31.
  EXPECT_EQ(run(claim_peer_key_package(*b_context, pair_of(b, a), 2, pool_package(9).bytes)).error(),
            "The published key package changed before its claim was recorded.");
  EXPECT_EQ(run(claim_peer_key_package(*b_context, pair_of(b, a), 5, pool_package(9).bytes)).error(),
            "The claimed key package is no longer published.");
  EXPECT_EQ(run(claim_peer_key_package(*b_context, pair_of(b, a), 32, pool_package(9).bytes)).error(),
            "The key-package claim slot is outside its supported range.");

  auto claims = run(refresh_key_package_claims(*a_context, pair_of(a, b)));
  ASSERT_TRUE(claims) << claims.error();
  // A single claim is found, so the refused attempts left nothing behind.
  ASSERT_EQ(claims->size(), 1u);
  EXPECT_EQ((*claims)[0].slot, 1);
  // The claim carries the digest of the package bytes, which lets the publisher tell which package
  // was taken.
  EXPECT_EQ((*claims)[0].digest, sha256(pool_package(2).bytes));
}

// With all 32 slots in use a new package can only replace an old one. A claimed slot goes first;
// failing that, the slot of a package that has left the pool.
TEST_F(KeyPackageJobs, AFullRecordReusesClaimedSlotsThenThoseOfPackagesNoLongerPooled) {
  std::vector<StoredKeyPackage> all;
  for (std::uint8_t n = 0; n < 32; ++n) all.push_back(pool_package(n));
  ASSERT_TRUE(run(publish_key_packages(*a_context, pair_of(a, b), all)));
  ASSERT_TRUE(run(claim_peer_key_package(*b_context, pair_of(b, a), 7, pool_package(7).bytes)));

  // The pool is what is published. The first new package takes the claimed slot 7.
  std::vector<StoredKeyPackage> pool = all;
  // Package 7 was claimed, so it leaves the pool as package 100 comes in.
  pool[7] = pool_package(100);
  ASSERT_TRUE(run(publish_key_packages(*a_context, pair_of(a, b), pool)));
  // Package 0 leaves the pool (it ran out of lifetime): its unclaimed slot takes package 101.
  pool.erase(pool.begin());
  // The pool now starts with package 1, so its positions no longer match the slots. Packages must
  // be recognised by content and not by position, or nearly all would be moved.
  pool.push_back(pool_package(101));
  ASSERT_TRUE(run(publish_key_packages(*a_context, pair_of(a, b), pool)));
  auto fetched = run(fetch_peer_key_packages(*b_context, pair_of(b, a))).value();
  ASSERT_EQ(fetched.size(), 32u);
  EXPECT_EQ(fetched[7].key_package, pool_package(100).bytes);
  EXPECT_EQ(fetched[0].key_package, pool_package(101).bytes);
  // The other 30 packages stay where they were, so a slot number that the peer has already fetched
  // still names the same package.
  for (std::size_t slot = 1; slot < 32; ++slot) {
    if (slot != 7) {
      EXPECT_EQ(fetched[slot].key_package, pool_package(static_cast<std::uint8_t>(slot)).bytes) << slot;
    }
  }
  // The old claim names the old digest: slot 7 is no longer claimed.
  EXPECT_TRUE(run(refresh_key_package_claims(*a_context, pair_of(a, b))).value().empty());

  // One more than the 32 slots; the whole publication is refused.
  std::vector<StoredKeyPackage> too_many(33, pool_package(1));
  EXPECT_EQ(run(publish_key_packages(*a_context, pair_of(a, b), too_many)).error(),
            "The key-package publication exceeds the 32-slot peer limit.");
  // The ID must be the exact unpadded text. Added padding is refused even though the bytes are
  // right.
  StoredKeyPackage padded = pool_package(1);
  padded.id += "=";
  EXPECT_EQ(run(publish_key_packages(*a_context, pair_of(a, b), {padded})).error(),
            "A key-package ID does not match its package bytes.");
}

// Looking for packages or claims in a record that does not exist gives an empty success, but
// claiming needs the record and fails. Only the start of that message is fixed, as the rest gives
// the cause. None of the three calls creates a record.
TEST_F(KeyPackageJobs, NothingPublishedYet) {
  EXPECT_TRUE(run(fetch_peer_key_packages(*b_context, pair_of(b, a))).value().empty());
  EXPECT_TRUE(run(refresh_key_package_claims(*a_context, pair_of(a, b))).value().empty());
  EXPECT_TRUE(run(claim_peer_key_package(*b_context, pair_of(b, a), 0, pool_package(1).bytes))
                  .error()
                  .starts_with("Could not open the peer key-package record: "));
  EXPECT_EQ(a_node.dht->record_count(), 0u);
}

}  // namespace
}  // namespace zantle::mailbox
