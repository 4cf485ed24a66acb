// The controller's side of a device-snapshot refresh, on real sealed snapshots of an identity with
// two devices: what is merged lands in the book and the window, a merge is followed by the own
// snapshot's publication, nothing new, a refusal, another identity or a stopped node each say so,
// and a contact deleted on the other device takes its queued messages along, or stays when they
// cannot be deleted.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "brisel-core/src/types/base64url.hpp"
#include "src/backend/backend_queue.hpp"
#include "src/device_sync/snapshot_merge.hpp"
#include "src/device_sync/snapshot_sealing.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "src/window/recording_window.hpp"
#include "tests/identity/identity_support.hpp"
#include "tests/secure_store/fixture.hpp"
#include "ui/controller/controller_texts.hpp"
#include "ui/controller/messaging_results.hpp"

namespace zantle::ui {
namespace {

using namespace identity_testing;

class SnapshotResults : public ::testing::Test {
 protected:
  void SetUp() override {
    sync_key = brisel::SecretBytes(brisel::Bytes(32, 0x42));
    auto roster = create_initial_sync_roster(a.identity_keypair.view(), a.device_credential, sync_key);
    ASSERT_TRUE(roster) << roster.error();
    roster = add_device_to_roster(a.identity_keypair.view(), *roster, a2.device_credential, sync_key);
    ASSERT_TRUE(roster) << roster.error();
    {
      auto book = state.address_book.borrow_mut();
      *book = book_of(a, *roster, sync_key);
      book->clock = 5;
    }
    services.save = [this](const AddressBook&) -> TextResult<void> {
      ++saves;
      if (save_fails) return brisel::Err(std::string("ZZZ0 disk full"));
      return {};
    };
    services.refresh_contact_lists = [this](window::MainWindowPort&, const AddressBook& b, secure_store::SecureStore*) {
      shown = b.contacts.size();
    };
  }
  // a2's snapshot holding one contact named `name`.
  FetchedDeviceSnapshot snapshot_of(std::uint64_t sequence, const std::string& name) {
    const SignedDeviceRoster roster = *state.address_book.borrow()->device_roster;
    AddressBook theirs = book_of(a2, roster, sync_key);
    theirs.clock = 3;
    SavedContact c;
    c.id = 1;
    c.sync_id = "ZZZ0-" + name;
    c.name = name;
    c.version = VersionStamp{3, a2.device_id};
    theirs.contacts.push_back(std::move(c));
    auto sealed = build_own_device_snapshot(theirs, a2.device_credential, roster, sequence, sync_key);
    EXPECT_TRUE(sealed) << sealed.error();
    return FetchedDeviceSnapshot{a2.device_id, a2.device_credential.body.device_public_key, sealed ? *sealed : ""};
  }
  void refresh(std::string identity, std::vector<FetchedDeviceSnapshot> snapshots) {
    const std::uint64_t epoch = state.address_book.borrow()->device_roster->body.sync_epoch;
    apply_snapshot_refresh(state, ref, services, event::SnapshotsRefreshed{std::move(identity), epoch, std::move(snapshots)});
  }
  std::size_t queued_publications() {
    std::size_t n = 0;
    auto backend = state.backend.borrow();
    for (;;) {
      auto popped = pop_next_job(*(*backend)->queue, Clock::now(), std::nullopt);
      if (!popped.command) break;
      if (std::holds_alternative<command::PublishSnapshot>(*popped.command)) ++n;
    }
    return n;
  }
  void with_backend() {
    BackendHandle handle;
    handle.queue = std::make_shared<BackendQueue>();
    handle.schedule = std::make_shared<MailboxCadenceMap>();
    state.backend.borrow_mut()->emplace(std::move(handle));
  }
  // A store, and Bob, Cat and Dan with one queued message each; a2's snapshot sequence at 1.
  void three_contacts_with_queues() {
    dir.emplace();
    auto opened = secure_store::open_secure_state_database_with_key(*dir / "secure-state.db", brisel::SecretBytes(32));
    ASSERT_TRUE(opened) << opened.error();
    state.secure_store.borrow_mut()->emplace(std::move(*opened));
    {
      auto book = state.address_book.borrow_mut();
      book->device_sync_sequences[a2.device_id] = 1;
      for (auto [id, name, address] : {std::tuple{2, "Bob", bob_address}, std::tuple{3, "Cat", cat_address},
                                       std::tuple{4, "Dan", dan_address}}) {
        SavedContact c;
        c.id = id;
        c.sync_id = std::string("ZZZ0-") + name;
        c.name = name;
        c.zantle_address = address;
        c.version = VersionStamp{2, a.device_id};
        book->contacts.push_back(std::move(c));
      }
      book->next_contact_id = 5;
    }
    queue_one(2, bob_address, 1);
    queue_one(3, cat_address, 2);
    queue_one(4, dan_address, 3);
  }
  void queue_one(std::int32_t id, const std::string& address, int n) {
    auto book = state.address_book.borrow();
    auto store = state.secure_store.borrow_mut();
    ASSERT_TRUE(secure_store::queue_pending_message(
        **store, PendingMessage{book->identity_id, book->device_id, address, id, "", secure_store::testing::uuid_n(n),
                                1700000000, "ZZZ0 queued"}));
  }
  std::size_t queued(std::int32_t id, const std::string& address) {
    auto book = state.address_book.borrow();
    auto store = state.secure_store.borrow_mut();
    auto loaded = secure_store::load_pending_messages(**store, book->identity_id, book->device_id, id, address);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? loaded->size() : 0u;
  }
  // a2's snapshot, written after this device last changed them: Bob deleted, Dan at another address.
  FetchedDeviceSnapshot bob_deleted(std::uint64_t sequence) {
    const SignedDeviceRoster roster = *state.address_book.borrow()->device_roster;
    AddressBook theirs = book_of(a2, roster, sync_key);
    theirs.clock = 4;
    theirs.deleted_contacts.push_back(ContactTombstone{"ZZZ0-Bob", VersionStamp{4, a2.device_id}});
    SavedContact dan;
    dan.id = 1;
    dan.sync_id = "ZZZ0-Dan";
    dan.name = "Dan";
    dan.zantle_address = "BRS0:" + std::string(43, 'E');
    dan.version = VersionStamp{4, a2.device_id};
    theirs.contacts.push_back(std::move(dan));
    auto sealed = build_own_device_snapshot(theirs, a2.device_credential, roster, sequence, sync_key);
    EXPECT_TRUE(sealed) << sealed.error();
    return FetchedDeviceSnapshot{a2.device_id, a2.device_credential.body.device_public_key, sealed ? *sealed : ""};
  }

  LocalDeviceKeys a = new_identity();
  LocalDeviceKeys a2 = new_device(a);
  brisel::SecretBytes sync_key;
  const std::string bob_address = "BRS0:" + std::string(43, 'B');
  const std::string cat_address = "BRS0:" + std::string(43, 'C');
  const std::string dan_address = "BRS0:" + std::string(43, 'D');
  std::optional<secure_store::testing::ScratchFolder> dir;  // outlives the store in `state`
  ControllerState state;
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  WindowRef ref = WindowRef::on_this_thread(window);
  MessagingServices services;
  int saves = 0;
  bool save_fails = false;
  std::size_t shown = 0;
};

TEST_F(SnapshotResults, AMergeIsSavedShownAndFollowedByTheOwnPublication) {
  with_backend();
  state.address_book.borrow_mut()->device_sync_sequences[a2.device_id] = 1;
  refresh(a.identity_id, {snapshot_of(2, "Two")});
  EXPECT_EQ(window->roster_status(),
            "Merged and saved 1 authenticated snapshot(s), then published the merged state for other devices.");
  ASSERT_EQ(state.address_book.borrow()->contacts.size(), 1u);
  EXPECT_EQ(state.address_book.borrow()->contacts[0].name, "Two");
  EXPECT_EQ(shown, 1u);
  EXPECT_GE(saves, 1);
  EXPECT_EQ(queued_publications(), 1u);

  // The same snapshot again: nothing newer, nothing published.
  refresh(a.identity_id, {snapshot_of(2, "Two")});
  EXPECT_EQ(window->roster_status(), kSnapshotsNoneNewer);
  EXPECT_EQ(queued_publications(), 0u);
}

TEST_F(SnapshotResults, RefusalsOtherIdentitiesAndAStoppedNodeSaySo) {
  // Without a trusted checkpoint for the peer nothing is merged; the refusal is the status.
  refresh(a.identity_id, {snapshot_of(2, "Two")});
  EXPECT_EQ(window->roster_status(),
            "This device has no trusted snapshot checkpoint for an active peer. Sync from a trusted device before "
            "importing its data.");
  EXPECT_TRUE(state.address_book.borrow()->contacts.empty());

  // A result for another identity changes nothing.
  window->set_roster_status("kept");
  state.address_book.borrow_mut()->device_sync_sequences[a2.device_id] = 1;
  refresh("ZZZ0-other", {snapshot_of(2, "Two")});
  EXPECT_EQ(window->roster_status(), "kept");
  EXPECT_TRUE(state.address_book.borrow()->contacts.empty());

  // Merged while the node is stopped: kept and shown, the publication's failure said.
  refresh(a.identity_id, {snapshot_of(2, "Two")});
  EXPECT_EQ(state.address_book.borrow()->contacts.size(), 1u);
  EXPECT_EQ(window->roster_status(),
            fmt::format("Merged and saved 1 authenticated snapshot(s), but could not publish the merged state: {}",
                        "The Brisel node is not running."));
}

// A contact deleted on the other device leaves this one in the merge, and its queued messages go
// with it; so do those filed under the old address of a contact readdressed there; another
// contact's queue stays. A forged snapshot keeps them all; a merge that cannot be saved keeps its
// contacts, whose queues went before the save.
TEST_F(SnapshotResults, AContactDeletedOrReaddressedElsewhereTakesItsQueueAlong) {
  three_contacts_with_queues();

  // A deletion that does not pass as the other device's own takes nothing.
  auto forged = bob_deleted(2);
  forged.writer = a.device_credential.body.device_public_key;
  refresh(a.identity_id, {forged});
  EXPECT_EQ(window->roster_status(), "A snapshot writer does not match its active roster credential.");
  EXPECT_EQ(queued(2, bob_address), 1u);
  EXPECT_EQ(queued(4, dan_address), 1u);

  save_fails = true;
  refresh(a.identity_id, {bob_deleted(2)});
  EXPECT_EQ(window->roster_status(),
            "The encrypted snapshots were validated, but the merged address book could not be saved: ZZZ0 disk full");
  EXPECT_EQ(state.address_book.borrow()->contacts.size(), 3u);
  EXPECT_EQ(queued(2, bob_address), 0u);
  EXPECT_EQ(queued(4, dan_address), 0u);
  EXPECT_EQ(queued(3, cat_address), 1u);

  save_fails = false;
  refresh(a.identity_id, {bob_deleted(2)});
  ASSERT_EQ(state.address_book.borrow()->contacts.size(), 2u);
  EXPECT_EQ(state.address_book.borrow()->contacts[0].name, "Cat");
  EXPECT_EQ(state.address_book.borrow()->contacts[1].id, 4);
  EXPECT_EQ(queued(3, cat_address), 1u);
  state.secure_store.borrow_mut()->reset();
}

// The queues go before the merged book is saved, in one transaction; a store that commits nothing
// (here its commit hook turns every commit into a rollback) keeps them all and the merge is not
// saved, so no queue is left that no contact reaches. The next refresh merges and takes them.
TEST_F(SnapshotResults, AMergeWhoseQueuesCannotBeDeletedIsNotSaved) {
  three_contacts_with_queues();
  sqlite3* handle = (*state.secure_store.borrow_mut())->db.handle();
  sqlite3_commit_hook(handle, [](void*) { return 1; }, nullptr);
  refresh(a.identity_id, {bob_deleted(2)});
  sqlite3_commit_hook(handle, nullptr, nullptr);
  EXPECT_TRUE(window->roster_status().starts_with(
      "The encrypted snapshots were validated, but the merged address book could not be saved: Could not delete the "
      "queued messages of merged contacts: "))
      << window->roster_status();
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(state.address_book.borrow()->contacts.size(), 3u);
  EXPECT_EQ(queued(2, bob_address), 1u);
  EXPECT_EQ(queued(4, dan_address), 1u);
  EXPECT_TRUE((*state.secure_store.borrow_mut())->db.is_autocommit());

  refresh(a.identity_id, {bob_deleted(2)});
  EXPECT_TRUE(window->roster_status().starts_with("Merged and saved 1 authenticated snapshot(s)"))
      << window->roster_status();
  EXPECT_EQ(state.address_book.borrow()->contacts.size(), 2u);
  EXPECT_EQ(queued(2, bob_address), 0u);
  EXPECT_EQ(queued(4, dan_address), 0u);
  EXPECT_EQ(queued(3, cat_address), 1u);
  state.secure_store.borrow_mut()->reset();
}

}  // namespace
}  // namespace zantle::ui
