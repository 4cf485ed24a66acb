// The device-snapshot jobs on a test node over the in-memory DHT: a device publishes into banks
// 0, 1, 0 and its peer fetches the newest each time; chunk sizes at their bounds; a sequence that
// does not advance writes nothing; the manifest rules of the two banks; the refusals before the
// network.
#include "src/backend/snapshot_jobs.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "brisel-core/src/brisel_api/routing_context.hpp"
#include "brisel-core/src/node/core_context_startup.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/testing/test_node.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "src/device_sync/snapshot_merge.hpp"
#include "src/device_sync/snapshot_record.hpp"
#include "src/device_sync/snapshot_sealing.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/records/record_json.hpp"
#include "tests/identity/identity_support.hpp"

namespace zantle {
namespace {

using namespace identity_testing;
using Done = brisel::Result<void, std::string>;

// Runs the publish and refresh jobs against one node and checks both what they return and what
// lands in the record. One identity has two devices, `a` and `a2`, listed in one signed roster
// under one sync key. A test seals a snapshot with `sealed_of`, publishes it as `a2` and reads it
// back as `a` through `refresh`, while `banks_of_a2` and `rewrite_a2` go to the record directly.
// The roster is shared state: sealing, requests and the record key take their epoch from it, so a
// test that replaces it moves them together.
class SnapshotJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = runtime.block_on(brisel::api_startup_with(
        node.update_callback(), brisel::testing::test_node_config("ZZZ0-snap", "ZZZ0-snap"), node.components()));
    // A fatal failure here skips the test body but not TearDown, which is why TearDown checks
    // `api_` before the shutdown. The helpers dereference `api_` without a check and rely on this
    // step having passed.
    ASSERT_TRUE(api) << api.error().to_string();
    api_.emplace(*api);
    // The same 32 bytes go into the roster, the sealing and the record key derivation. A different
    // key in one of them would make the peer look for another record or fail to match the roster.
    sync_key = brisel::SecretBytes(brisel::Bytes(32, 0x42));
    auto r = create_initial_sync_roster(a.identity_keypair.view(), a.device_credential, sync_key);
    ASSERT_TRUE(r) << r.error();
    // The second call extends the roster made by the first, so the order is fixed: `a` founds it,
    // `a2` joins. Both steps are signed with the identity key, not with a device key.
    r = add_device_to_roster(a.identity_keypair.view(), *r, a2.device_credential, sync_key);
    ASSERT_TRUE(r) << r.error();
    roster = *r;
  }
  void TearDown() override {
    if (api_) runtime.block_on(api_->shutdown());
  }
  // Each call builds a fresh lock table, so two jobs share no locks. That is enough here because
  // `block_on` finishes one job before the next starts. The progress callback holds `this` and
  // appends to `progress`, which therefore collects the texts of all jobs in a test.
  mailbox::JobContext context() {
    return mailbox::JobContext{*api_,
                               runtime.executor(),
                               nullptr,
                               mailbox::RecordLockTable::create(),
                               mailbox::system_unix_clock,
                               mailbox::identity_roster_checks(),
                               [this](std::string_view t) { progress.emplace_back(t); }};
  }
  // A sealed snapshot of device `d`, padded with JSON white space to `size` bytes when given.
  std::string sealed_of(const LocalDeviceKeys& d, std::uint64_t sequence, std::size_t size = 0) {
    AddressBook book;
    book.identity_id = d.identity_id;
    book.device_id = d.device_id;
    book.device_encryption_key = d.device_encryption_key.clone();
    // The sequence is part of the profile name, so the sealed content differs from one publication
    // to the next, not just the header.
    book.profile.name = "ZZZ0 " + std::to_string(sequence);
    auto s = build_own_device_snapshot(book, d.device_credential, roster, sequence, sync_key);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. A failed build is
    // reported here and the caller goes on with an empty text.
    EXPECT_TRUE(s) << s.error();
    std::string text = s ? *s : "";
    // White space after a JSON document does not change how it parses, so the sealed header stays
    // readable at the larger size. A `size` below the natural length leaves the text as it is;
    // ChunkBounds checks the resulting size for that reason.
    if (size > text.size()) text.append(size - text.size(), ' ');
    return text;
  }
  // The sequence and the sealed text are separate arguments, so a test can make them disagree.
  // Secrets are cloned, which leaves the fixture's keys in place for the next request.
  command::PublishSnapshot publication(const LocalDeviceKeys& d, std::uint64_t sequence, const std::string& sealed) {
    command::PublishSnapshot c;
    c.identity_id = d.identity_id;
    c.device_id = d.device_id;
    c.device_keypair = d.device_keypair.clone();
    c.credential = d.device_credential;
    c.roster = roster;
    c.sync_key = sync_key.clone();
    c.sync_epoch = roster.body.sync_epoch;
    c.sequence = sequence;
    c.sealed_snapshot = brisel::Bytes(sealed.begin(), sealed.end());
    return c;
  }
  Done publish(const LocalDeviceKeys& d, std::uint64_t sequence, const std::string& sealed) {
    return runtime.block_on(publish_device_snapshot(context(), publication(d, sequence, sealed)));
  }
  brisel::Result<std::vector<FetchedDeviceSnapshot>, std::string> refresh(const LocalDeviceKeys& d) {
    command::RefreshSnapshots c{d.identity_id, d.device_credential, roster, sync_key.clone()};
    return runtime.block_on(refresh_device_snapshots(context(), c));
  }
  // The manifest each bank of a2's record holds now.
  brisel::RecordKey a2_record_key() {
    auto secret = derive_snapshot_record_key(a.identity_id, a2.device_id, roster.body.sync_epoch, sync_key);
    auto owner = brisel::keypair_public_key(*parse_keypair_text(a2.device_keypair.view()));
    // The key is computed, not looked up: the epoch's schema, the public key of `a2` as owner and
    // the secret derived from identity, device, epoch and sync key settle it together. Changing
    // the roster's epoch therefore leads to a different record.
    auto key = runtime.block_on(api_->get_dht_record_key(
        *snapshot_record_schema(roster.body.sync_epoch), owner,
        brisel::SharedSecret{brisel::CRYPTO_KIND_BRS0, brisel::BareSharedSecret(secret->view())}));
    EXPECT_TRUE(key);
    return *key;
  }
  // Writes `data` into one subkey of a2's record with a2's own key: a peer that publishes a record
  // its readers must refuse.
  void rewrite_a2(std::uint32_t subkey, brisel::Bytes data) {
    const auto key = a2_record_key();
    const auto keypair = *parse_keypair_text(a2.device_keypair.view());
    auto routing = api_->routing_context();
    ASSERT_TRUE(runtime.block_on(routing->open_dht_record(key, keypair)));
    // The manifest and the other chunks stay as published; just this subkey changes. The write
    // must succeed and hand back no value.
    auto written = runtime.block_on(
        routing->set_dht_value(key, subkey, std::move(data), brisel::SetDHTValueOptions{keypair, brisel::AllowOffline{false}}));
    EXPECT_TRUE(written && !*written);
    ASSERT_TRUE(runtime.block_on(routing->close_dht_record(key)));
  }
  std::pair<std::optional<SnapshotManifest>, std::optional<SnapshotManifest>> banks_of_a2() {
    const auto key = std::optional<brisel::RecordKey>(a2_record_key());
    auto routing = api_->routing_context();
    // Opened without a writer, as reading needs none. In the returned pair an empty entry stands
    // for a bank without a manifest, but also for a failed fetch, which the EXPECT below reports.
    EXPECT_TRUE(runtime.block_on(routing->open_dht_record(*key, std::nullopt)));
    auto b0 = runtime.block_on(fetch_snapshot_manifest(*routing, *key, 0, a.identity_id, a2.device_id, roster));
    auto b1 = runtime.block_on(fetch_snapshot_manifest(*routing, *key, 1, a.identity_id, a2.device_id, roster));
    EXPECT_TRUE(runtime.block_on(routing->close_dht_record(*key)));
    EXPECT_TRUE(b0 && b1);
    return {b0 ? *b0 : std::nullopt, b1 ? *b1 : std::nullopt};
  }

  // Members are destroyed in reverse order, so the runtime outlives the node and the API that were
  // started with its help.
  brisel::Runtime runtime{2};
  brisel::testing::TestNode node;
  std::optional<brisel::BriselAPI> api_;
  LocalDeviceKeys a = new_identity();
  // Made from `a`, so it has to be declared after it.
  LocalDeviceKeys a2 = new_device(a);
  brisel::SecretBytes sync_key;
  SignedDeviceRoster roster;
  std::vector<std::string> progress;
};

TEST_F(SnapshotJobs, BanksAlternateAndThePeerFetchesTheNewest) {
  // The roster already lists `a2`, yet its missing record is not an error: the refresh succeeds
  // with an empty list.
  EXPECT_TRUE(refresh(a)->empty());  // nothing published yet
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    const std::string sealed = sealed_of(a2, sequence);
    ASSERT_TRUE(publish(a2, sequence, sealed)) << sequence;
    auto [b0, b1] = banks_of_a2();
    // Sequence 1 goes to bank 0, 2 to bank 1, and 3 replaces 1 in bank 0. In the last round bank 1
    // still holds sequence 2, so the refresh has to compare the banks to return 3.
    const auto& written = sequence % 2 == 1 ? b0 : b1;
    ASSERT_TRUE(written) << sequence;
    EXPECT_EQ(written->sequence, sequence);
    EXPECT_EQ(written->bank, sequence % 2 == 1 ? 0 : 1);
    auto fetched = refresh(a);
    ASSERT_TRUE(fetched) << fetched.error();
    ASSERT_EQ(fetched->size(), 1u);
    EXPECT_EQ((*fetched)[0].device_id, a2.device_id);
    EXPECT_EQ((*fetched)[0].writer, a2.device_id);
    EXPECT_EQ((*fetched)[0].snapshot, sealed);
  }
  EXPECT_EQ(progress.front(), "Opening the device snapshot DHT record…");
  EXPECT_EQ(progress.back(), "Closing the device snapshot DHT record…");

  // The same sequence again, or an older one: refused and nothing written.
  const std::string stale = "The device snapshot sequence did not advance beyond the current DHT value.";
  // The sealed header carries the same sequence as the request, so nothing but the comparison with
  // the stored value, 3, is left to refuse these two.
  EXPECT_EQ(publish(a2, 3, sealed_of(a2, 3)).error(), stale);
  EXPECT_EQ(publish(a2, 2, sealed_of(a2, 2)).error(), stale);

  // The fetched snapshot merges into the other device's book.
  AddressBook book;
  book.identity_id = a.identity_id;
  book.device_id = a.device_id;
  book.device_encryption_key = a.device_encryption_key.clone();
  book.device_credential = a.device_credential;
  book.device_roster = roster;
  book.sync_key = SecretString(brisel::encode_base64url(sync_key.view()));
  // Sequence 3 lies above this floor of 1, so the snapshot counts as new to the book. The callback
  // passed to the merge reports success without storing anything.
  book.device_sync_sequence_floors[a2.device_id] = 1;
  auto merged = merge_device_snapshots(book, roster.body.sync_epoch, std::move(*refresh(a)),
                                       [](const AddressBook&) { return Done{}; });
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(*merged, 1u);
}

TEST_F(SnapshotJobs, ChunkBounds) {
  // 30,000 bytes: one chunk; 30,001: two; 450,000: fifteen; 450,001 refused before the network.
  const struct {
    std::size_t size;
    std::uint8_t chunks;
  } cases[] = {{30000, 1}, {30001, 2}, {450000, 15}};
  std::uint64_t sequence = 0;
  for (const auto& c : cases) {
    // The sequence must rise with each case because all three go into the same record. The third,
    // at sequence 3, puts fifteen chunks into bank 0, where the first had put one.
    const std::string sealed = sealed_of(a2, ++sequence, c.size);
    ASSERT_EQ(sealed.size(), c.size);
    ASSERT_TRUE(publish(a2, sequence, sealed)) << c.size;
    auto [b0, b1] = banks_of_a2();
    const auto& m = sequence % 2 == 1 ? b0 : b1;
    ASSERT_TRUE(m);
    EXPECT_EQ(m->chunk_count, c.chunks) << c.size;
    EXPECT_EQ(m->length, c.size);
    auto fetched = refresh(a);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ((*fetched)[0].snapshot, sealed);
  }
  const auto records = node.dht->record_count();
  ++sequence;
  // The sequence advances and matches the sealed header, which leaves the size as the one reason
  // to refuse: 450,001 is one byte over 15 chunks of 30,000.
  EXPECT_EQ(publish(a2, sequence, sealed_of(a2, sequence, 450001)).error(),
            "The encrypted sync snapshot is empty or exceeds the supported sync limit.");
  EXPECT_EQ(node.dht->record_count(), records);
}

// A peer's record that its own key wrote but that does not hold what its manifest says: a chunk of
// the wrong size, one changed byte, a manifest ahead of the sealed header. Each ends the refresh
// with its sentence and returns no snapshot.
TEST_F(SnapshotJobs, AHostilePeerRecordIsRefused) {
  struct Case {
    const char* name;
    // Rewrites a2's record after a2 published `sealed` (three chunks) into bank `bank`.
    std::function<void(std::uint8_t bank, const std::string& sealed, std::uint64_t sequence)> tamper;
    std::string error;
  };
  const auto bytes_of = [](std::string_view text) { return brisel::Bytes(text.begin(), text.end()); };
  const std::vector<Case> cases = {
      {"second chunk one byte short",
       [&](std::uint8_t bank, const std::string& sealed, std::uint64_t) {
         // Chunks count from 1, so chunk 2 covers bytes 30,000 to 59,999 of the text. This keeps
         // its first 29,999 bytes, and the untouched manifest gives the size away.
         rewrite_a2(snapshot_chunk_subkey(bank, 2), bytes_of(std::string_view(sealed).substr(30000, 29999)));
       },
       "Encrypted snapshot chunk 2 has an invalid size."},
      {"one byte changed",
       [&](std::uint8_t bank, const std::string& sealed, std::uint64_t) {
         std::string chunk = sealed.substr(0, 30000);
         // The replacement differs from whatever byte stood there, and the chunk keeps its 30,000
         // bytes. The size check passes and the checksum has to catch the change.
         chunk[29999] = chunk[29999] == ' ' ? '\t' : ' ';
         rewrite_a2(snapshot_chunk_subkey(bank, 1), bytes_of(chunk));
       },
       "The encrypted snapshot chunks do not match their manifest checksum."},
      {"manifest ahead of the sealed header",
       [&](std::uint8_t bank, const std::string&, std::uint64_t sequence) {
         auto [b0, b1] = banks_of_a2();
         SnapshotManifest m = bank == 0 ? *b0 : *b1;
         // Length, chunk count and checksum still hold, so the chunks pass and the sealed header
         // is what disagrees. This case must stay last: it leaves the record one sequence ahead,
         // and the next round's publication would no longer advance it.
         m.sequence = sequence + 1;
         rewrite_a2(snapshot_manifest_subkey(bank), records::encode_record_compact(m)->to_bytes());
       },
       "The encrypted snapshot does not match its authenticated manifest."},
  };
  std::uint64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++sequence;
    // 60,001 bytes make chunks of 30,000, 30,000 and 1.
    const std::string sealed = sealed_of(a2, sequence, 60001);
    ASSERT_TRUE(publish(a2, sequence, sealed));
    const std::uint8_t bank = sequence % 2 == 1 ? 0 : 1;
    // Shows that the refusal below comes from the tampering. It also passes over the other bank,
    // which may still hold the damage of the previous case, because the new publication has the
    // higher sequence.
    auto fetched = refresh(a);
    ASSERT_TRUE(fetched) << fetched.error();
    ASSERT_EQ(fetched->size(), 1u) << "as published, the record reads";
    c.tamper(bank, sealed, sequence);
    auto refused = refresh(a);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
}

// At an epoch of 2 or more the epoch's own record is read first and the older layout's record after
// it: a peer that wrote only the older layout is still read; a peer with neither adds nothing.
TEST_F(SnapshotJobs, AnOlderLayoutRecordIsReadWhenTheEpochRecordIsMissing) {
  auto epoch3 = reseal_and_sign_roster(a.identity_keypair.view(), a.identity_id, roster.body.revision + 1, 3,
                                       roster.body.devices, sync_key);
  ASSERT_TRUE(epoch3) << epoch3.error();
  // From here on `sealed_of` and `refresh` work at epoch 3. Sealing before this line would give a
  // header of the old epoch.
  roster = *epoch3;
  EXPECT_TRUE(refresh(a)->empty()) << "neither record exists";

  // a2's snapshot of epoch 3, written by hand into a record of the older layout.
  const std::string sealed = sealed_of(a2, 1);
  const brisel::Bytes bytes(sealed.begin(), sealed.end());
  auto secret = derive_snapshot_record_key(a.identity_id, a2.device_id, 3, sync_key);
  ASSERT_TRUE(secret) << secret.error();
  const brisel::SharedSecret encryption{brisel::CRYPTO_KIND_BRS0, brisel::BareSharedSecret(secret->view())};
  const auto keypair = *parse_keypair_text(a2.device_keypair.view());
  // The candidates come in reading order, the epoch's own layout first, so `back()` is the older
  // one. The secret is still derived for epoch 3; the schema alone sets the two records apart.
  auto schemas = snapshot_record_schema_candidates(3);
  ASSERT_TRUE(schemas && schemas->size() == 2u);
  auto routing = api_->routing_context();
  auto made = runtime.block_on(
      routing->create_dht_record_with_encryption_key(brisel::CRYPTO_KIND_BRS0, schemas->back(), keypair, encryption));
  ASSERT_TRUE(made) << made.error().to_string();
  const brisel::SetDHTValueOptions options{keypair, brisel::AllowOffline{false}};
  // Epoch 3, sequence 1, bank 0, one chunk. The unpadded sealed text fits a single chunk, so its
  // length is also the chunk's size. The digest starts empty and is filled in by the next
  // statement, over the whole text.
  SnapshotManifest m{std::string(kSnapshotManifestFormat), 1, a.identity_id, a2.device_id, 3, 1, 0, 1,
                     static_cast<std::uint32_t>(sealed.size()), {}};
  crypto_hash_sha256(m.sha256.bytes.data(), bytes.data(), bytes.size());
  // The chunk goes in before the manifest that describes it, so the manifest does not point at a
  // chunk that is still absent.
  ASSERT_TRUE(runtime.block_on(routing->set_dht_value(made->key, snapshot_chunk_subkey(0, 1), bytes, options)));
  ASSERT_TRUE(runtime.block_on(
      routing->set_dht_value(made->key, snapshot_manifest_subkey(0), records::encode_record_compact(m)->to_bytes(), options)));
  ASSERT_TRUE(runtime.block_on(routing->close_dht_record(made->key)));

  auto fetched = refresh(a);
  ASSERT_TRUE(fetched) << fetched.error();
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_EQ((*fetched)[0].device_id, a2.device_id);
  EXPECT_EQ((*fetched)[0].snapshot, sealed);
}

TEST_F(SnapshotJobs, RefusalsBeforeTheNetwork) {
  const std::string unauthorized = "The current signed roster does not authorize this device snapshot.";
  const std::string sealed = sealed_of(a2, 1);
  auto wrong_epoch = publication(a2, 1, sealed);
  // The rest of the request is valid, so the mismatch with the roster's epoch alone makes it
  // unauthorized.
  wrong_epoch.sync_epoch += 1;
  EXPECT_EQ(runtime.block_on(publish_device_snapshot(context(), wrong_epoch)).error(), unauthorized);
  auto other_key = publication(a2, 1, sealed);
  // The key of `a` belongs to a device the roster lists, but the request names `a2`. Being listed
  // is not enough; the key must belong to the named device.
  other_key.device_keypair = a.device_keypair.clone();
  EXPECT_EQ(runtime.block_on(publish_device_snapshot(context(), other_key)).error(),
            "The device writer key does not match its signed device ID.");
  // The request says 2 while the sealed header says 1.
  EXPECT_EQ(publish(a2, 2, sealed).error(), "The encrypted snapshot header does not match the publication request.");
  EXPECT_EQ(node.dht->record_count(), 0u);

  // Only this device active: nothing to fetch. Sync off: refused.
  auto alone = create_initial_sync_roster(a.identity_keypair.view(), a.device_credential, sync_key);
  // A device is not its own peer, so a roster that lists just the reader gives an empty list, not
  // an error.
  EXPECT_TRUE(list_snapshot_peer_devices(a.identity_id, a.device_credential, *alone)->empty());
  auto no_sync = create_initial_device_roster(a.identity_keypair.view(), a.device_credential);
  EXPECT_EQ(list_snapshot_peer_devices(a.identity_id, a.device_credential, *no_sync).error(),
            "The signed roster does not enable device sync.");
  // The new device belongs to the same identity but was not added to the roster, and its
  // credential alone does not let it read.
  EXPECT_EQ(list_snapshot_peer_devices(a.identity_id, new_device(a).device_credential, roster).error(),
            "This device is revoked or unlisted and cannot read synchronized data.");
}

TEST(SnapshotManifestBanks, CurrentOfTwo) {
  // `digest` fills the whole checksum with one byte value, so two manifests have equal content
  // exactly when their `digest` arguments are equal.
  auto m = [](std::uint64_t epoch, std::uint64_t sequence, std::uint8_t bank, std::uint8_t digest) {
    SnapshotManifest x;
    x.sync_epoch = epoch;
    x.sequence = sequence;
    x.bank = bank;
    x.sha256.bytes.fill(digest);
    return std::optional<SnapshotManifest>(x);
  };
  const std::optional<SnapshotManifest> none;
  EXPECT_EQ(*current_snapshot_manifest(none, none), none);
  EXPECT_EQ((*current_snapshot_manifest(m(3, 9, 0, 1), m(3, 10, 1, 2)))->bank, 1);
  // The epoch is compared before the sequence: epoch 4 with sequence 1 beats epoch 3 with sequence
  // 10.
  EXPECT_EQ((*current_snapshot_manifest(m(4, 1, 0, 1), m(3, 10, 1, 2)))->bank, 0);
  // The same version in both banks is accepted while the checksums agree, and bank 0 is returned.
  // With different checksums, as in the next check, neither bank can be preferred and the result
  // is an error.
  EXPECT_EQ((*current_snapshot_manifest(m(3, 10, 0, 1), m(3, 10, 1, 1)))->bank, 0);
  EXPECT_EQ(current_snapshot_manifest(m(3, 10, 0, 1), m(3, 10, 1, 2)).error(),
            "The device snapshot banks contain a conflicting version.");
  EXPECT_EQ((*current_snapshot_manifest(none, m(1, 1, 1, 1)))->bank, 1);
}

}  // namespace
}  // namespace zantle
