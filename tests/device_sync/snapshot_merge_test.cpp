// Merging fetched snapshots and publishing the own one, on real sealed snapshots of an identity
// with three devices: skips, refusals that merge nothing from the whole batch, checkpoints, and a
// failed save that puts the book back exactly.
#include "src/device_sync/snapshot_merge.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "brisel-core/src/types/base64url.hpp"
#include "src/backend/backend_queue.hpp"
#include "src/backend/backend_worker.hpp"
#include "src/device_sync/snapshot_sealing.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/records/record_json.hpp"
#include "src/root_operations/root_commit.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "tests/identity/identity_support.hpp"
#include "tests/secure_store/fixture.hpp"

namespace zantle {
namespace {

using namespace identity_testing;

class SnapshotMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    sync_key = brisel::SecretBytes(brisel::Bytes(32, 0x42));
    auto roster = create_initial_sync_roster(a.identity_keypair.view(), a.device_credential, sync_key);
    ASSERT_TRUE(roster) << roster.error();
    for (const auto* d : {&a2, &a3}) {
      roster = add_device_to_roster(a.identity_keypair.view(), *roster, d->device_credential, sync_key);
      ASSERT_TRUE(roster) << roster.error();
    }
    book = book_of(a, *roster, sync_key);
    book.clock = 5;
  }
  // A snapshot of device `d` holding one contact named `name`.
  FetchedDeviceSnapshot snapshot_of(const LocalDeviceKeys& d, std::uint64_t sequence, const std::string& name) {
    AddressBook theirs = book_of(d, *book.device_roster, sync_key);
    theirs.clock = 3;
    SavedContact c;
    c.id = 1;
    c.sync_id = "ZZZ0-" + name;
    c.name = name;
    c.version = VersionStamp{3, d.device_id};
    theirs.contacts.push_back(std::move(c));
    auto sealed = build_own_device_snapshot(theirs, d.device_credential, *book.device_roster, sequence, sync_key);
    EXPECT_TRUE(sealed) << sealed.error();
    return FetchedDeviceSnapshot{d.device_id, d.device_credential.body.device_public_key, sealed ? *sealed : ""};
  }
  std::uint64_t epoch() const { return book.device_roster->body.sync_epoch; }
  brisel::Result<std::size_t, std::string> merge(std::vector<FetchedDeviceSnapshot> items) {
    return merge_device_snapshots(book, epoch(), std::move(items), saver);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : book.contacts) out.push_back(c.name);
    return out;
  }

  LocalDeviceKeys a = new_identity();
  LocalDeviceKeys a2 = new_device(a);
  LocalDeviceKeys a3 = new_device(a);
  brisel::SecretBytes sync_key;
  AddressBook book;
  int saves = 0;
  bool save_works = true;
  SnapshotBookSaver saver = [this](const AddressBook&) -> brisel::Result<void, std::string> {
    ++saves;
    if (!save_works) return brisel::Err(std::string("ZZZ0 disk full."));
    return {};
  };
};

TEST_F(SnapshotMerge, SequencesAndCheckpoints) {
  book.device_sync_sequences[a2.device_id] = 7;
  EXPECT_EQ(*merge({snapshot_of(a2, 7, "Seven")}), 0u);  // nothing new
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(*merge({snapshot_of(a2, 8, "Eight")}), 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{"Eight"}));
  EXPECT_EQ(book.device_sync_sequences[a2.device_id], 8u);
  EXPECT_EQ(saves, 1);

  // A floor of 10: 9 is stale, 10 is merged.
  book.device_sync_sequence_floors[a2.device_id] = 10;
  EXPECT_EQ(merge({snapshot_of(a2, 9, "Nine")}).error(),
            "A stale snapshot from device " + a2.device_id +
                " is below its trusted sequence checkpoint; no data was merged. Retry sync after Brisel refreshes the "
                "device snapshot.");
  EXPECT_EQ(*merge({snapshot_of(a2, 10, "Ten")}), 1u);
  EXPECT_EQ(book.device_sync_sequences[a2.device_id], 10u);
}

TEST_F(SnapshotMerge, OneRefusalMergesNothingFromTheBatch) {
  book.device_sync_sequences[a2.device_id] = 1;
  // a3 has neither a floor nor a merged sequence.
  EXPECT_EQ(merge({snapshot_of(a2, 2, "Two"), snapshot_of(a3, 2, "Three")}).error(),
            "This device has no trusted snapshot checkpoint for an active peer. Sync from a trusted device before "
            "importing its data.");
  EXPECT_TRUE(book.contacts.empty());
  book.device_sync_sequences[a3.device_id] = 1;

  // The second of three fails to open.
  auto broken = snapshot_of(a3, 2, "Broken");
  auto j = nlohmann::ordered_json::parse(broken.snapshot);
  j["sequence"] = 3;  // authenticated data changed
  broken.snapshot = j.dump();
  EXPECT_EQ(merge({snapshot_of(a2, 2, "Two"), broken, snapshot_of(a2, 3, "Three")}).error(),
            "The sync snapshot authentication failed.");
  EXPECT_TRUE(book.contacts.empty());
  EXPECT_EQ(saves, 0);

  auto forged = snapshot_of(a2, 2, "Two");
  forged.writer = a3.device_credential.body.device_public_key;
  EXPECT_EQ(merge({forged}).error(), "A snapshot writer does not match its active roster credential.");
  EXPECT_EQ(merge_device_snapshots(book, epoch() + 1, {snapshot_of(a2, 2, "Two")}, saver).error(),
            "The signed device roster changed before snapshot merge.");
}

TEST_F(SnapshotMerge, RevokedDevicesAreSkippedAndAFailedSaveRestores) {
  book.device_sync_sequences[a2.device_id] = 1;
  book.device_sync_sequences[a3.device_id] = 1;
  book.profile.name = "ZZZ0 own";
  SavedContact own;
  own.id = 4;
  own.sync_id = "ZZZ0-own";
  own.name = "Own";
  own.version = VersionStamp{2, a.device_id};
  book.contacts.push_back(std::move(own));
  book.next_contact_id = 5;
  const auto a3_snapshot = snapshot_of(a3, 2, "Three");

  save_works = false;
  const std::string before = records::encode_record_compact(book)->str();
  EXPECT_EQ(merge({snapshot_of(a2, 2, "Two"), a3_snapshot}).error(),
            "The encrypted snapshots were validated, but the merged address book could not be saved: ZZZ0 disk full.");
  EXPECT_EQ(records::encode_record_compact(book)->str(), before);

  // a3 revoked: its snapshot is skipped without a message.
  save_works = true;
  auto revoked = revoke_roster_device(a.identity_keypair.view(), *book.device_roster, a3.device_id, sync_key);
  ASSERT_TRUE(revoked) << revoked.error();
  book.device_roster = *revoked;
  // The revocation moved the epoch on; a3's snapshot of the old epoch is skipped either way.
  EXPECT_EQ(*merge({a3_snapshot}), 0u);
}

// A message queued before its conversation was ready is filed under the contact's local id; a
// merge that brings a newer copy of the contact from a device where its id is another, and a new
// contact carrying the same id and sorting first, leave it under that id, still there to be sent.
TEST_F(SnapshotMerge, QueuedMessagesStayWithTheirContact) {
  const std::string peer = "BRS0:" + std::string(43, 'P');
  book.device_sync_sequences[a2.device_id] = 1;
  SavedContact bob;
  bob.id = 2;
  bob.sync_id = "ZZZ0-bob";
  bob.name = "Bob";
  bob.zantle_address = peer;
  bob.version = VersionStamp{2, a.device_id};
  book.contacts.push_back(copy_contact(bob));
  book.next_contact_id = 3;

  secure_store::testing::StoreFixture store;
  const PendingMessage queued{book.identity_id, book.device_id, peer, 2, "",
                                            secure_store::testing::uuid_n(7), 1700000000, "ZZZ0 queued"};
  ASSERT_TRUE(secure_store::queue_pending_message(store.store, queued));

  // a2 edited Bob (its id for him is 1) and added Aaron, whose id there is 2.
  AddressBook theirs = book_of(a2, *book.device_roster, sync_key);
  theirs.clock = 4;
  SavedContact edited = copy_contact(bob);
  edited.id = 1;
  edited.phone = "ZZZ0-555";
  edited.version = VersionStamp{4, a2.device_id};
  SavedContact aaron;
  aaron.id = 2;
  aaron.sync_id = "ZZZ0-aaron";
  aaron.name = "Aaron";
  aaron.version = VersionStamp{3, a2.device_id};
  theirs.contacts.push_back(std::move(aaron));
  theirs.contacts.push_back(std::move(edited));
  auto sealed = build_own_device_snapshot(theirs, a2.device_credential, *book.device_roster, 2, sync_key);
  ASSERT_TRUE(sealed) << sealed.error();
  ASSERT_EQ(*merge({FetchedDeviceSnapshot{a2.device_id, a2.device_credential.body.device_public_key, *sealed}}), 1u);

  ASSERT_EQ(names(), (std::vector<std::string>{"Aaron", "Bob"}));
  const SavedContact& merged = book.contacts[1];
  EXPECT_EQ(merged.phone, "ZZZ0-555");
  EXPECT_EQ(merged.id, 2);
  EXPECT_EQ(book.contacts[0].id, 3);
  EXPECT_GE(book.next_contact_id, 4);
  auto loaded = secure_store::load_pending_messages(store.store, book.identity_id, book.device_id, merged.id,
                                                    merged.zantle_address);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0], queued);
}

// The publication goes through the backend's own queue, so what the user reads is what a closed or
// full queue really answers.
class SnapshotPublication : public SnapshotMerge {
 protected:
  void SetUp() override {
    SnapshotMerge::SetUp();
    backend.queue = std::make_shared<BackendQueue>();
  }
  brisel::Result<void, std::string> publish(bool refresh) {
    return publish_own_device_snapshot(book, snapshot_job_queue(backend), refresh, saver);
  }
  // What the worker would take, in order.
  std::vector<BackendCommand> taken() {
    std::vector<BackendCommand> out;
    while (auto p = pop_next_job(*backend.queue, Clock::now(), std::nullopt).command) out.push_back(std::move(*p));
    return out;
  }
  void fill(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(backend_queue_push(*backend.queue, command::PollMailbox{}));
  }
  BackendHandle backend;
};

TEST_F(SnapshotPublication, SequenceAdvancesOnceAndIsNeverReused) {
  ASSERT_TRUE(publish(true));
  auto jobs = taken();
  ASSERT_EQ(jobs.size(), 2u);
  const auto* published = std::get_if<command::PublishSnapshot>(&jobs[0]);
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(published->sequence, 1u);
  EXPECT_TRUE(std::holds_alternative<command::RefreshSnapshots>(jobs[1]));
  EXPECT_EQ(book.sync_sequence, 1u);
  EXPECT_EQ(book.device_sync_sequences[a.device_id], 1u);
  const std::string sealed(published->sealed_snapshot.begin(), published->sealed_snapshot.end());
  EXPECT_EQ(read_device_snapshot_header(sealed)->sequence, 1u);

  // A queue that refuses keeps the saved sequence: the next publication uses the following number.
  fill(kBackendQueueCapacity);
  EXPECT_FALSE(publish(false));
  EXPECT_EQ(book.sync_sequence, 2u);
  taken();
  ASSERT_TRUE(publish(false));
  jobs = taken();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(std::get<command::PublishSnapshot>(jobs[0]).sequence, 3u);

  // A failed save puts the sequences back and queues nothing.
  save_works = false;
  EXPECT_EQ(publish(false).error(), "ZZZ0 disk full.");
  EXPECT_EQ(book.sync_sequence, 3u);
  EXPECT_EQ(book.device_sync_sequences[a.device_id], 3u);
  EXPECT_TRUE(taken().empty());

  book.sync_sequence = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(publish(false).error(), "The local snapshot sequence is exhausted.");
}

// Each refusal names what could not be queued once, then the queue's own reason.
TEST_F(SnapshotPublication, QueueRefusalsReadAsTheQueueGivesThem) {
  enum class Queue { Closed, Full, RoomForOne, Gone };
  struct Case {
    const char* name;
    Queue queue;
    bool refresh;
    const char* error;
    std::size_t published;
  };
  const Case cases[] = {
      {"closed", Queue::Closed, false, "Could not queue the encrypted sync snapshot: sending on a closed channel", 0},
      {"full", Queue::Full, true, "Could not queue the encrypted sync snapshot: sending on a full channel", 0},
      {"full after the publication", Queue::RoomForOne, true,
       "Could not queue device snapshot refresh: sending on a full channel", 1},
      {"no queue", Queue::Gone, true, "Could not queue the encrypted sync snapshot: sending on a closed channel", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.queue = std::make_shared<BackendQueue>();
    if (c.queue == Queue::Closed) close_backend_queue(*backend.queue);
    if (c.queue == Queue::Full) fill(kBackendQueueCapacity);
    if (c.queue == Queue::RoomForOne) fill(kBackendQueueCapacity - 1);
    auto queue = backend.queue;
    if (c.queue == Queue::Gone) backend.queue.reset();
    const std::uint64_t before = book.sync_sequence;

    auto result = publish(c.refresh);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(book.sync_sequence, before + 1) << "the sequence stays used";
    std::size_t published = 0;
    backend.queue = queue;
    if (c.queue != Queue::Closed) {
      for (const auto& job : taken()) published += std::holds_alternative<command::PublishSnapshot>(job);
    }
    EXPECT_EQ(published, c.published);
  }
}

}  // namespace
}  // namespace zantle
