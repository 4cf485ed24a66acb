// The roster actions and the periodic refresh against a real signed roster, a real backend queue and
// the in-memory clipboard; the root-operation runner is a recording double.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/window/recording_window.hpp"
#include "tests/identity/identity_support.hpp"
#include "ui/controller/roster_callbacks.hpp"

namespace zantle::ui {
namespace {

using namespace identity_testing;

// Holds a book with a validly signed roster that lists this device and a second one. It starts
// offline and without a backend, so a test switches on just what it needs, and each refusal can be
// tied to what is still missing or was spoiled.
struct RosterCallbackFixture {
  // Declared first so that it exists before the identity and roster are made; the stale-roster
  // case then moves it forward to age them.
  FakeClock clock;
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  WindowRef ref = WindowRef::on_this_thread(window);
  ControllerState state;
  LocalDeviceKeys identity = new_identity();
  LocalDeviceKeys second = new_device(identity);
  std::vector<std::string> started;  // "revoke <id>" / "renew"
  // The default value is success. It is read at each call, so a test can turn later starts into
  // refusals by assigning an error.
  brisel::Result<void, std::string> start_answer{};
  // Records the request before answering, so a refused start is listed as well. It also checks
  // that each kind of operation arrives with its own result surface, since the wrong one would
  // send the answer to another place.
  StartRootOperation start = [this](const AddressBook&, AddressBook, RootOperation operation, ResultSurface surface) {
    if (auto* revoke = std::get_if<root_op::RevokeDevice>(&operation)) {
      EXPECT_EQ(surface, ResultSurface::Revocation);
      started.push_back("revoke " + revoke->device_id);
    } else {
      EXPECT_TRUE(std::holds_alternative<root_op::RenewRoster>(operation));
      EXPECT_EQ(surface, ResultSurface::RosterRenewal);
      started.push_back("renew");
    }
    return start_answer;
  };
  RosterCallbackFixture() {
    auto book = state.address_book.borrow_mut();
    book->identity_id = identity.identity_id;
    book->device_id = identity.device_id;
    book->device_credential = identity.device_credential;
    book->roster_record_key = brisel::SecretString(std::string_view("ZZZ0-roster-key"));
    auto roster = sign_device_roster(identity.identity_keypair.view(),
                                     body_of(identity, {entry_of(identity), entry_of(second)}));
    // Non-fatal on purpose: gtest's ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(roster) << roster.error();
    book->device_roster = std::move(*roster);
  }
  // The handle gets a queue and no consumer, so jobs stay countable until a test pops them.
  void with_backend() {
    BackendHandle handle;
    handle.queue = std::make_shared<BackendQueue>();
    state.backend.borrow_mut()->emplace(std::move(handle));
  }
  // Needs with_backend() first, because it dereferences the optional handle.
  std::size_t queued() { return (*state.backend.borrow())->queue->size(); }
};

// Pins the order of the checks: an empty or own device id is refused first, then a missing roster,
// then an old one. None of these may reach the starter, hence the empty lists.
TEST(RosterCallbacksTest, RevocationChecksTheDeviceAndTheRosterFirst) {
  RosterCallbackFixture f;
  for (std::string id : {std::string(), f.identity.device_id}) {
    revoke_device(f.state, f.ref, f.start, id);
    EXPECT_EQ(f.window->roster_status(), kCannotRevokeSelf);
  }
  f.state.address_book.borrow_mut()->device_roster.reset();
  revoke_device(f.state, f.ref, f.start, f.identity.device_id);  // self comes before the missing roster
  EXPECT_EQ(f.window->roster_status(), kCannotRevokeSelf);
  revoke_device(f.state, f.ref, f.start, f.second.device_id);
  EXPECT_EQ(f.window->roster_status(), "This identity has no signed device roster yet.");
  EXPECT_TRUE(f.started.empty());

  RosterCallbackFixture stale;
  // Ten minutes are 600 seconds, so 601 is just past the limit.
  stale.clock.advance(601);
  revoke_device(stale.state, stale.ref, stale.start, stale.second.device_id);
  EXPECT_NE(stale.window->roster_status().find("more than 10 minutes old"), std::string::npos)
      << stale.window->roster_status();
  EXPECT_TRUE(stale.started.empty());

  RosterCallbackFixture fresh;
  revoke_device(fresh.state, fresh.ref, fresh.start, fresh.second.device_id);
  EXPECT_EQ(fresh.started, (std::vector<std::string>{"revoke " + fresh.second.device_id}));
  EXPECT_EQ(fresh.window->roster_status(), kWaitingToRevoke);
  // Now the starter refuses, and its text must replace the waiting message; otherwise the line
  // would promise a prompt that is not coming.
  fresh.start_answer = brisel::Err(std::string("Another Windows verification or root operation is still pending. Finish it before retrying."));
  revoke_device(fresh.state, fresh.ref, fresh.start, fresh.second.device_id);
  EXPECT_EQ(fresh.window->roster_status(), "Another Windows verification or root operation is still pending. Finish it before retrying.");
}

// With the network off and the roster gone, the offline text wins; once connected, the same book
// gives the missing-roster text. The cases that follow keep a roster and spoil one property of it
// or of the device's credential.
TEST(RosterCallbacksTest, PublishingNeedsTheNetworkAndAnActiveEntryOfThisDevice) {
  RosterCallbackFixture f;
  f.state.address_book.borrow_mut()->device_roster.reset();
  publish_device_roster(f.state, f.ref, f.start);  // offline comes first
  EXPECT_EQ(f.window->roster_status(), kWaitToPublish);
  f.state.flags.network_connected.set(true);
  publish_device_roster(f.state, f.ref, f.start);
  EXPECT_EQ(f.window->roster_status(), "This identity has no signed device roster yet.");

  struct Case {
    const char* name;
    std::function<void(RosterCallbackFixture&)> spoil;
  };
  const Case cases[] = {
      {"revoked entry",
       [](RosterCallbackFixture& g) {
         auto book = g.state.address_book.borrow_mut();
         auto body = book->device_roster->body;
         for (auto& entry : body.devices) {
           // The changed body is signed again below, so the signature holds and the revocation
           // alone causes the refusal.
           if (entry.credential == *book->device_credential) entry.revoked_at_revision = 1;
         }
         book->device_roster = *sign_device_roster(g.identity.identity_keypair.view(), body);
       }},
      {"other credential",
       [](RosterCallbackFixture& g) {
         // Moves the issue time in the book's own credential by one second. The roster is
         // untouched and still validly signed, but no entry equals this credential any more.
         g.state.address_book.borrow_mut()->device_credential->body.issued_at_unix += 1;
       }},
      {"bad signature",
       [](RosterCallbackFixture& g) { g.state.address_book.borrow_mut()->device_roster->body.revision += 1; }},
  };
  // All spoiled rosters share one message, the bad signature included, whose revision is raised
  // without signing again. A fresh fixture per case keeps the damage apart.
  for (const Case& c : cases) {
    RosterCallbackFixture g;
    g.state.flags.network_connected.set(true);
    c.spoil(g);
    publish_device_roster(g.state, g.ref, g.start);
    EXPECT_EQ(g.window->roster_status(), kRevokedOrUnlisted) << c.name;
    EXPECT_TRUE(g.started.empty()) << c.name;
  }
  RosterCallbackFixture ok;
  ok.state.flags.network_connected.set(true);
  publish_device_roster(ok.state, ok.ref, ok.start);
  EXPECT_EQ(ok.started, (std::vector<std::string>{"renew"}));
  EXPECT_EQ(ok.window->roster_status(), kWaitingToRenew);
}

TEST(RosterCallbacksTest, LookupsAreQueuedOrRefusedInTheirOwnStatusLine) {
  RosterCallbackFixture f;
  // The roster card's refusals reach the roster line, which the profile page shows, beside the
  // main status line.
  refresh_device_roster(f.state, f.ref);
  EXPECT_EQ(f.window->status_text(), kWaitToRefresh);
  EXPECT_EQ(f.window->roster_status(), kWaitToRefresh);
  f.state.flags.network_connected.set(true);
  refresh_device_roster(f.state, f.ref);
  EXPECT_EQ(f.window->status_text(), "The Brisel node is not running.");
  EXPECT_EQ(f.window->roster_status(), "The Brisel node is not running.");
  f.with_backend();
  refresh_device_roster(f.state, f.ref);
  EXPECT_EQ(f.window->roster_status(), kRefreshingRoster);
  sync_devices(f.state, f.ref);
  EXPECT_EQ(f.window->roster_status(), kRefreshingBeforeSync);
  // One job from the refresh and one from the sync; the refused attempts before them added none.
  EXPECT_EQ(f.queued(), 2u);
  // A full queue: the prefix and the queue's own reason.
  while (f.queued() < kBackendQueueCapacity) queue_periodic_roster_refresh(f.state);
  refresh_device_roster(f.state, f.ref);
  EXPECT_EQ(f.window->status_text(), "Could not queue the Brisel roster refresh: sending on a full channel");
  EXPECT_EQ(f.window->roster_status(), "Could not queue the Brisel roster refresh: sending on a full channel");
  sync_devices(f.state, f.ref);
  EXPECT_EQ(f.window->roster_status(), "Could not queue a fresh roster check for device sync: sending on a full channel");

  RosterCallbackFixture g;  // a protected update: refused in both lines even offline
  g.state.flags.protected_update_pending.set(true);
  sync_devices(g.state, g.ref);
  EXPECT_EQ(g.window->status_text(), "A protected update is being saved. Retry this action after it completes.");
  EXPECT_EQ(g.window->roster_status(), "A protected update is being saved. Retry this action after it completes.");
  // The network is still off, so lifting the protected update uncovers the offline refusal behind
  // it.
  g.state.flags.protected_update_pending.set(false);
  sync_devices(g.state, g.ref);
  EXPECT_EQ(g.window->roster_status(), kWaitToSync);
  g.state.flags.network_connected.set(true);
  // This fixture has no backend, yet the answer asks for an identity: that check comes before the
  // one for a running node.
  g.state.address_book.borrow_mut()->identity_id.clear();
  sync_devices(g.state, g.ref);
  EXPECT_EQ(g.window->roster_status(), kCreateBeforeSync);
  refresh_device_roster(g.state, g.ref);
  EXPECT_EQ(g.window->status_text(), kCreateBeforeRefresh);
  EXPECT_EQ(g.window->roster_status(), kCreateBeforeRefresh);
}

TEST(RosterCallbacksTest, ThePeriodicRefreshIsSilentAndNeedsOnlyAnIdentity) {
  RosterCallbackFixture f;
  f.with_backend();
  // Forgets the changes recorded so far, so the empty list at the end speaks for the periodic
  // calls alone.
  f.window->clear_record();
  queue_periodic_roster_refresh(f.state);  // offline
  EXPECT_EQ(f.queued(), 0u);
  f.state.flags.network_connected.set(true);
  f.state.address_book.borrow_mut()->roster_record_key = brisel::SecretString();
  queue_periodic_roster_refresh(f.state);  // an empty record key still goes
  EXPECT_EQ(f.queued(), 1u);
  auto popped = pop_after_ack(*(*f.state.backend.borrow())->queue);
  ASSERT_TRUE(popped);
  // std::get throws if another command was queued, which fails the test.
  const auto& lookup = std::get<command::LookupOwnRoster>(*popped);
  EXPECT_EQ(lookup.identity_id, f.identity.identity_id);
  EXPECT_TRUE(lookup.roster_record_key.view().empty());
  EXPECT_FALSE(lookup.for_device_sync);
  EXPECT_FALSE(lookup.has_request_tag());
  // The attachment's refresh wants the record key as well.
  EXPECT_FALSE(queue_attached_roster_refresh(f.state));
  // Network and backend are both present here, so the missing identity is the one reason left for
  // not queuing.
  f.state.address_book.borrow_mut()->identity_id.clear();
  queue_periodic_roster_refresh(f.state);
  // Zero because the single job was popped above, and neither the refused attachment refresh nor
  // this last call added another.
  EXPECT_EQ(f.queued(), 0u);
  EXPECT_TRUE(f.window->changes().empty());
}

TEST(RosterCallbacksTest, TheIdentityIdGoesToTheClipboardAsItStands) {
  RosterCallbackFixture f;
  platform::MemoryClipboard clipboard;
  copy_identity_id(f.state, f.ref, clipboard);
  EXPECT_EQ(f.window->status_text(), kIdCopied);
  EXPECT_EQ(*clipboard.read_text(), f.identity.identity_id);
  // The button sits on the identity card, whose page shows the card's line, not the main one.
  EXPECT_EQ(f.window->identity_status(), kIdCopied);
  EXPECT_FALSE(f.window->identity_status_is_error());

  // Fails both directions with a known text, so the expected status can be split into the fixed
  // prefix and the clipboard's own reason.
  struct Refusing final : platform::Clipboard {
    brisel::Result<std::string, std::string> read_text() override { return brisel::Err(std::string("ZZZ0 busy")); }
    brisel::Result<void, std::string> write_text(std::string_view) override {
      return brisel::Err(std::string("ZZZ0 busy"));
    }
  } refusing;
  // Runs on the fixture that has just copied successfully, so the new text must replace the
  // success message on both lines and the error mark must change from false to true.
  copy_identity_id(f.state, f.ref, refusing);
  EXPECT_EQ(f.window->status_text(), "Clipboard unavailable: ZZZ0 busy");
  EXPECT_EQ(f.window->identity_status(), "Clipboard unavailable: ZZZ0 busy");
  EXPECT_TRUE(f.window->identity_status_is_error());
}

}  // namespace
}  // namespace zantle::ui
