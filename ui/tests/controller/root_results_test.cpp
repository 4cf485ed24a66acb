// Root operations on the start-up code's real runner and its worker thread, with the test thread as
// the UI thread: the commit answered from the live book, a saved-then-failed operation adopted, one
// operation at a time. Identity creation on a scripted key maker: one creation at a time, a save
// failure restoring the book and removing the unused root key, a created identity adopted.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brisel-core/testing/scratch_folder.hpp"
#include "platform/src/clipboard.hpp"
#include "platform/src/data_protection.hpp"
#include "src/address_book/contact_card.hpp"
#include "src/backend/backend_queue.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/secure_store/store.hpp"
#include "src/root_operations/context_digests.hpp"
#include "src/root_operations/root_commit.hpp"
#include "src/window/recording_window.hpp"
#include "tests/identity/identity_support.hpp"
#include "ui/controller/identity_creation.hpp"
#include "ui/controller/root_operation_results.hpp"

namespace zantle::ui {
namespace {

namespace fs = std::filesystem;
// Bound on real waiting. A poll loop that reaches it returns false, so a stuck worker fails the
// test instead of hanging it; the job pop in the publication test uses the same length as its
// deadline.
constexpr auto kRootResultsBound = std::chrono::seconds(10);

// start() hands a body to the runner and raises the pending flag; run_to_end() then applies the
// worker's messages on the test thread until that flag drops. Nothing is applied between those two
// calls, so a test can change the book or the window in the gap and decide what the worker's
// answer will meet.
struct RootResultsFixture {
  // Process id plus test name keeps test processes running side by side apart. Fixtures built one
  // after another in a test's case loop get the same path, so each one has to start by clearing
  // it.
  fs::path dir = fs::temp_directory_path() /
                 ("root-results-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Optional because it takes a path inside the folder that the constructor body creates first. It
  // is declared before the runner, which receives its address, so member destruction cannot end
  // the protector first.
  std::optional<platform::UserKeyDataProtector> protector;
  std::shared_ptr<RootOperationController> runner;
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  WindowRef ref = WindowRef::on_this_thread(window);
  ControllerState state;
  UiCell<RootOperationWaits> waits;
  UiCell<LockedIdentity> locked;
  // Passed anew on each tick, so a test sets the hooks it needs before run_to_end().
  RootResultServices services;

  RootResultsFixture() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    protector.emplace(dir / "user");
    // The protector must already be emplaced here: dereferencing an empty optional to take its
    // address would be undefined.
    runner = std::make_shared<RootOperationController>(dir / "address-book.dat", &*protector);
    state.address_book.borrow_mut()->profile.name = "ZZZ0";
  }
  ~RootResultsFixture() {
    // Dropping the fixture's reference first means that, when it is the last one, the runner is
    // gone before its folder is deleted.
    runner.reset();
    fs::remove_all(dir);
  }
  // The body works on a copy, while the live book is borrowed for the length of this call alone.
  // Edits a test makes afterwards therefore reach the live book and not the copy in the worker's
  // hands.
  brisel::Result<void, std::string> start(RootOperationBody body, std::uint8_t surface = 1) {
    auto book = state.address_book.borrow();
    auto started = start_root_operation_with_context(*runner, *book, copy_address_book(*book), std::move(body), 0, 0,
                                                     surface);
    // run_to_end() waits for this flag to drop, so it is raised on a successful start and left
    // alone on a refusal, where no operation exists whose end could lower it.
    if (started) state.flags.root_operation_pending.set(true);
    return started;
  }
  // Ticks the timer's root-operation step until the operation has been applied (bounded).
  bool run_to_end() {
    // The steady clock keeps the bound correct if the system time is changed during the run.
    const auto end = std::chrono::steady_clock::now() + kRootResultsBound;
    while (std::chrono::steady_clock::now() < end) {
      // The flag is read right after this step, so the tick that applies the final outcome also
      // ends the loop. Until then each pass may find nothing to do and just yields to the worker.
      apply_root_operation_messages(state, ref, *runner, waits, locked, services);
      if (!state.flags.root_operation_pending.get()) return true;
      std::this_thread::yield();
    }
    return false;
  }
};

// The gate fixes the order of events: the worker cannot ask for its commit until the live book has
// been edited. The edit touches the name while the worker changes the phone, so the refusal does
// not depend on both sides changing the same field.
TEST(RootResultsTest, AnEditDuringVerificationRefusesTheCommitAndNothingIsSaved) {
  RootResultsFixture f;
  auto gate = std::make_shared<std::promise<void>>();
  // share() turns the move-only future into a copyable one, which keeps the body that captures it
  // copyable too.
  auto opened = gate->get_future().share();
  ASSERT_TRUE(f.start([opened](AddressBook& copy, RootWorkerState& worker) -> RootOperationOutcome {
    opened.wait();  // the user is looking at the prompt
    copy.profile.phone = "ZZZ0 candidate";
    // A refused commit comes back as an error value, and the body must return it as its own
    // outcome; going on would report success for something that was not saved.
    if (auto saved = worker.commit_and_save_address_book(copy); !saved) return {RootOperationOutcome::Failed{saved.error()}};
    return {RootOperationOutcome::Completed{worker.take_persisted(), root_result::Done{"ZZZ0 done"}}};
  }));
  // The temporary borrow ends with this statement, before the gate opens and before run_to_end()
  // needs the book.
  f.state.address_book.borrow_mut()->profile.name = "ZZZ0 edited";  // saving the profile meanwhile
  gate->set_value();
  ASSERT_TRUE(f.run_to_end());
  // The worker was refused its commit; its final outcome no longer applies either.
  EXPECT_EQ(f.window->status_text(), kRootResultNoLongerApplies);
  EXPECT_FALSE(fs::exists(f.dir / "address-book.dat"));
  // The fixture sets a name and no phone, so an empty phone shows that the candidate stayed in the
  // worker's copy.
  EXPECT_EQ(f.state.address_book.borrow()->profile.phone, "");
  EXPECT_FALSE(f.state.flags.protected_update_pending.get());
}

// The body commits successfully and then returns Failed, without handing over the saved state
// through take_persisted(). The live book must still take the saved phone, or it would disagree
// with the file on disk.
TEST(RootResultsTest, AStateSavedBeforeALaterFailureIsAdoptedWithItsText) {
  RootResultsFixture f;
  std::vector<std::string> redrawn;
  // Records the phone in the book it is given, so the later comparison with a one-element list
  // proves two things: the lists were redrawn exactly once, and from the adopted book, not the old
  // one.
  f.services.refresh_contact_lists = [&](window::MainWindowPort&, const AddressBook& book, secure_store::SecureStore*) {
    redrawn.push_back(book.profile.phone);
  };
  ASSERT_TRUE(f.start([](AddressBook& copy, RootWorkerState& worker) -> RootOperationOutcome {
    copy.profile.phone = "ZZZ0 saved";
    if (auto saved = worker.commit_and_save_address_book(copy); !saved) return {RootOperationOutcome::Failed{saved.error()}};
    return {RootOperationOutcome::Failed{"ZZZ0 later step"}};
  }));
  ASSERT_TRUE(f.run_to_end());
  EXPECT_EQ(f.window->status_text(), "The protected local update was saved, but later root work failed: ZZZ0 later step");
  EXPECT_EQ(f.state.address_book.borrow()->profile.phone, "ZZZ0 saved");
  EXPECT_EQ(redrawn, std::vector<std::string>{"ZZZ0 saved"});
  EXPECT_TRUE(fs::exists(f.dir / "address-book.dat"));
  EXPECT_FALSE(f.state.flags.protected_update_pending.get());
  EXPECT_FALSE(f.state.flags.root_operation_pending.get());
}

// A renewed roster goes to the backend's publication job with the book's identity and record key and
// the operation's root key pair; a refused queue says so beside the operation's own message.
TEST(RootResultsTest, ARenewedRosterIsQueuedForPublicationWithItsRootKeyPair) {
  struct Case {
    bool queue_open;
    std::string status;
  };
  const std::vector<Case> cases = {
      {true, "ZZZ0 renewed. The signed roster is queued for Brisel publication."},
      {false, "ZZZ0 renewed. Publication could not be queued: Could not queue the Brisel roster update: sending on a "
              "closed channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A new fixture for each case, so the closed queue and the texts of one case cannot reach the
    // next.
    RootResultsFixture f;
    {
      // The block ends this mutable borrow before start() borrows the same book.
      auto book = f.state.address_book.borrow_mut();
      book->identity_id = "ZZZ0-identity";
      book->roster_record_key = brisel::SecretString("ZZZ0-record-key");
    }
    // Both the connected flag and a backend handle are needed to get as far as the queue; without
    // either one the text names a different reason, as the offline test shows.
    f.state.flags.network_connected.set(true);
    auto queue = std::make_shared<BackendQueue>();
    // Closed before the handle is installed, so the job meets a closed channel and the operation's
    // message gains the second sentence.
    if (!c.queue_open) close_backend_queue(*queue);
    {
      BackendHandle handle;
      handle.queue = queue;
      f.state.backend.borrow_mut()->emplace(std::move(handle));
    }
    SignedDeviceRoster roster;
    roster.body.revision = 7;
    // The outcome carries no persisted state. The identity and record key expected in the job are
    // therefore those written into the live book above, while the roster and the root key pair
    // come from the result.
    ASSERT_TRUE(f.start([roster](AddressBook&, RootWorkerState&) -> RootOperationOutcome {
      return {RootOperationOutcome::Completed{
          std::nullopt, root_result::RosterChanged{roster, "ZZZ0 renewed.", {}, brisel::SecretString("ZZZ0-root-pair")}}};
    }));
    ASSERT_TRUE(f.run_to_end());
    EXPECT_EQ(f.window->status_text(), c.status);
    if (!c.queue_open) continue;
    // Popped with a deadline, so a job that was not queued fails the next assertion instead of
    // blocking.
    auto popped = pop_next_job(*queue, Clock::now() + kRootResultsBound, std::nullopt);
    ASSERT_TRUE(popped.command);
    auto* publish = std::get_if<command::PublishRoster>(&*popped.command);
    // get_if yields null for another kind of command; the fatal assertion stops the test before
    // the pointer is used.
    ASSERT_TRUE(publish);
    EXPECT_EQ(publish->identity_id, "ZZZ0-identity");
    EXPECT_EQ(publish->root_keypair.view(), "ZZZ0-root-pair");
    EXPECT_EQ(publish->roster_record_key.view(), "ZZZ0-record-key");
    EXPECT_EQ(publish->revision(), 7u);
    EXPECT_EQ(publish->roster, roster);
  }
}

// The signed contact card an operation hands back: refused while the membership is invalid or the
// window's profile fields changed meanwhile, not copied without the protected store, else kept as
// the account code and copied as it was signed.
TEST(RootResultsTest, ASignedCardIsCopiedOnlyWithAValidMembershipAndUnchangedFields) {
  using namespace identity_testing;
  // Real keys, because the roster and the card are really signed with them. One owner, roster and
  // card serve all cases; what varies is the state that the card meets on its return.
  const LocalDeviceKeys owner = new_identity();
  brisel::SecretBytes sync_key{brisel::Bytes(32, 4)};
  auto roster = create_initial_sync_roster(owner.identity_keypair.view(), owner.device_credential, sync_key);
  ASSERT_TRUE(roster) << roster.error();
  ContactShareCard card{0, owner.identity_id, "ZZZ0", "+1", "p@x", b64_of(32, 9), *roster, ""};
  ASSERT_TRUE(sign_contact_card_fields(card, owner.identity_keypair.view()));
  // Encoded after signing, so the text includes the signed fields. The same string goes through
  // the worker and is compared with the clipboard at the end, which would show any re-encoding or
  // change on the way.
  const std::string card_text = *encode_contact_card_text(card);
  // The first three rows each spoil one condition and leave the others good, so a row's text can
  // be traced to a single cause; the last row spoils none.
  struct Case {
    const char* name;
    bool roster;
    const char* window_name;
    bool store;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"no roster", false, "ZZZ0", true,
       "Profile saved; the device membership is invalid. Review the identity before sharing."},
      {"name edited meanwhile", true, "ZZZ0 edited", true,
       "Profile saved; its fields changed during verification. Copy the contact card again."},
      {"store closed", true, "ZZZ0", false,
       "Profile saved, but the contact card was not copied: Protected storage is unavailable."},
      {"copied", true, "ZZZ0", true, "Signed contact card copied to clipboard."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RootResultsFixture f;
    const brisel::testing::ScratchFolder folder("zantle-root-card-");
    auto clipboard = std::make_shared<platform::MemoryClipboard>();
    f.services.clipboard = clipboard;
    // Counts how often the account code is kept: once for the copied card and zero times for each
    // refusal, so a refused card leaves neither a clipboard text nor a code behind.
    int kept = 0;
    f.services.apply_own_contact_code = [&kept](secure_store::SecureStore&, const AddressBook&,
                                                const ContactShareCard&) -> TextResult<void> {
      ++kept;
      return {};
    };
    {
      auto book = f.state.address_book.borrow_mut();
      book->identity_id = owner.identity_id;
      book->device_id = owner.device_id;
      // Name, phone and email match the card and, except in the edited row, the window fields set
      // below. In that row the window says \"ZZZ0 edited\" against \"ZZZ0\" here, and that one
      // difference is enough to refuse.
      book->profile.name = "ZZZ0";
      book->profile.phone = "+1";
      book->profile.email = "p@x";
      if (c.roster) book->device_roster = *roster;
    }
    // Without this step the state holds no store, which is what the \"store closed\" row needs.
    if (c.store) {
      auto store = secure_store::open_secure_state_database_with_key(folder / "secure-state.db", brisel::SecretBytes(32));
      ASSERT_TRUE(store) << store.error();
      f.state.secure_store.borrow_mut()->emplace(std::move(*store));
    }
    f.window->set_profile_name(c.window_name);
    f.window->set_profile_phone("+1");
    f.window->set_profile_email("p@x");
    ASSERT_TRUE(f.start([card_text](AddressBook&, RootWorkerState&) -> RootOperationOutcome {
      return {RootOperationOutcome::Completed{std::nullopt, root_result::ContactCardSigned{card_text, false}}};
    }));
    ASSERT_TRUE(f.run_to_end());
    EXPECT_EQ(f.window->profile_status(), c.status);
    // Derived from the expected text, which equals the success message in the last row alone.
    const bool copied = c.status == "Signed contact card copied to clipboard.";
    const auto on_clipboard = clipboard->read_text();
    EXPECT_EQ(on_clipboard.has_value(), copied);
    // The clipboard result is tested before it is dereferenced, so a missing text is reported by
    // the check above and does not crash the test.
    if (copied && on_clipboard) {
      EXPECT_EQ(*on_clipboard, card_text);
    }
    EXPECT_EQ(kept, copied ? 1 : 0);
  }
}

// A renewed roster while offline is saved, and its text says why it was not published; an approval's
// grant frames are put on show and counted at the end of the text.
TEST(RootResultsTest, OfflinePublicationAndGrantFramesSayWhatHappened) {
  struct Case {
    bool connected;
    std::vector<std::string> frames;
    std::string status;
  };
  const std::vector<Case> cases = {
      {false, {},
       "ZZZ0 renewed. Publication could not be queued: Brisel is offline. Renew and publish after reconnecting."},
      {true, {},
       "ZZZ0 renewed. Publication could not be queued: The Brisel node is not running."},
      {false, {"ZZZ0-frame-1", "ZZZ0-frame-2", "ZZZ0-frame-3"},
       "ZZZ0 renewed. Publication could not be queued: Brisel is offline. Renew and publish after reconnecting. "
       "Send all 3 signed grant QR frame(s) to the new device."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    RootResultsFixture f;
    f.state.address_book.borrow_mut()->identity_id = "ZZZ0-identity";
    // No row installs a backend. Offline rows stop at the network check, and the connected row
    // gets past it and stops at the missing node, which also shows that the network is checked
    // first.
    f.state.flags.network_connected.set(c.connected);
    SignedDeviceRoster roster;
    roster.body.revision = 7;
    // The init-capture gives the body its own copy of the frames, since a member such as c.frames
    // cannot be named in a plain capture.
    ASSERT_TRUE(f.start([roster, frames = c.frames](AddressBook&, RootWorkerState&) -> RootOperationOutcome {
      return {RootOperationOutcome::Completed{
          std::nullopt, root_result::RosterChanged{roster, "ZZZ0 renewed.", frames, brisel::SecretString("ZZZ0-pair")}}};
    }));
    ASSERT_TRUE(f.run_to_end());
    EXPECT_EQ(f.window->status_text(), c.status);
    // All frames are kept in the pairing state while the window shows the first; with three frames
    // the status text ends by asking for \"all 3\".
    if (!c.frames.empty()) {
      EXPECT_EQ(f.state.pairing.borrow()->qr_frames, c.frames);
      EXPECT_EQ(f.window->pairing_qr_text(), "ZZZ0-frame-1");
    }
  }
}

// The identity section shows an operation's text in red only when the operation failed: an unlock's
// own success text is not an error.
TEST(RootResultsTest, TheIdentitySectionMarksOnlyFailuresAsErrors) {
  // The three outcomes carry the same text on purpose, so the red mark can come from the kind of
  // outcome alone and not from the wording.
  struct Case {
    const char* name;
    RootOperationOutcome outcome;
    bool error;
  };
  // Builds new cases for each surface, because the loop below moves every outcome away; a shared
  // list would give the second surface moved-from values.
  const auto make_cases = [] {
    std::vector<Case> cases;
    cases.push_back({"done", {RootOperationOutcome::Completed{std::nullopt, root_result::Done{"ZZZ0 unlocked"}}}, false});
    cases.push_back(
        {"failure detail", {RootOperationOutcome::Completed{std::nullopt, root_result::Failure{"ZZZ0 unlocked"}}}, true});
    cases.push_back({"failed", {RootOperationOutcome::Failed{"ZZZ0 unlocked"}}, true});
    return cases;
  };
  // Surface 0 (unlock) and 1 (replacement, asked from the identity card, whose page shows no main
  // status line) both answer on the card's line.
  for (const std::uint8_t surface : {std::uint8_t{0}, std::uint8_t{1}}) {
    for (Case& c : make_cases()) {
      SCOPED_TRACE(std::string(c.name) + " on surface " + std::to_string(surface));
      RootResultsFixture f;
      // Starts from the opposite of the expected value, so the final check passes only if applying
      // the outcome really wrote the mark.
      f.window->set_identity_status_is_error(!c.error);
      // The body is not mutable, so an outcome captured by value would be const and could not be
      // moved out. Behind the pointer it can, which makes this body good for one run.
      auto outcome = std::make_shared<RootOperationOutcome>(std::move(c.outcome));
      ASSERT_TRUE(f.start([outcome](AddressBook&, RootWorkerState&) { return std::move(*outcome); }, surface));
      ASSERT_TRUE(f.run_to_end());
      EXPECT_EQ(f.window->identity_status(), "ZZZ0 unlocked");
      EXPECT_EQ(f.window->identity_status_is_error(), c.error);
    }
  }
}

// The pending flag is raised by hand while the runner is idle. The refusal thus comes from the
// shared flag, and the idle runner at the end shows that the request did not reach it.
TEST(RootResultsTest, TheStarterAdmitsOneOperationAtATime) {
  RootResultsFixture f;
  const StartRootOperation start = root_operation_starter(f.state, f.runner, {});
  f.state.flags.root_operation_pending.set(true);
  auto refused = start(*f.state.address_book.borrow(), AddressBook{}, root_op::RenewRoster{}, ResultSurface::RosterRenewal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Another Windows verification or root operation is still pending. Finish it before retrying.");
  EXPECT_FALSE(f.runner->pending());
}

// ---- identity creation ----

struct CreationFixture {
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  WindowRef ref = WindowRef::on_this_thread(window);
  ControllerState state;
  UiCell<IdentityCreationState> creation;
  IdentityCreationServices services;
  // Atomic and shared with the create hook by value, so the count can be raised off the test
  // thread and stays valid for as long as the hook does.
  std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
  std::vector<std::string> cleaned;
  bool save_fails = false;
  std::vector<std::string> saved_ids;

  CreationFixture() {
    state.address_book.borrow_mut()->profile.name = "ZZZ0 before";
    services.verify = [] { return brisel::Result<RootKeyAuthorization, std::string>(RootKeyAuthorizationTestAccess::make()); };
    services.create = [made = made](const IdentityProgress& progress, const IdentityVerification& verify)
        -> brisel::Result<NewIdentity, std::string> {
      // Verification comes before the count and the keys, so a refusal would leave made at zero
      // and return the verifier's own error.
      if (auto v = verify(); !v) return brisel::Err(v.error());
      progress("ZZZ0 progress");
      ++*made;
      auto keys = identity_testing::new_identity();
      NewIdentity n;
      n.identity_id = keys.identity_id;
      n.device_id = keys.device_id;
      n.device_keypair = keys.device_keypair.clone();
      n.device_encryption_key = keys.device_encryption_key.clone();
      n.device_credential = keys.device_credential;
      n.creation_authorized = true;
      n.cleanup_authorized = true;
      return n;
    };
    // Logs the identity whose root key is to be removed. An empty answer means there is nothing to
    // report; a text would be the reason the cleanup could not be scheduled.
    services.schedule_cleanup = [this](std::string id, RootKeyAuthorization) -> std::optional<std::string> {
      cleaned.push_back(std::move(id));
      return std::nullopt;
    };
    services.save = [this](const AddressBook& book) -> TextResult<void> {
      // Fails before the id is recorded, so saved_ids lists successful saves and nothing else.
      if (save_fails) return brisel::Err(std::string("ZZZ0 disk full"));
      saved_ids.push_back(book.identity_id);
      return {};
    };
  }
  bool run_to_end() {
    const auto end = std::chrono::steady_clock::now() + kRootResultsBound;
    while (std::chrono::steady_clock::now() < end) {
      // The result is applied here, on the test thread. Whatever a test changes in the book
      // between create_identity() and the first tick is therefore in place when the new identity
      // arrives.
      apply_identity_creation_updates(state, ref, creation, services);
      if (!creation.borrow()->running) return true;
      std::this_thread::yield();
    }
    return false;
  }
};

// Both presses come before the first tick, so the second meets a creation that has not been
// applied yet. It must neither make a second key nor disturb the busy mark and prompt text left by
// the first.
TEST(IdentityCreationTest, TwoPressesCreateOneIdentityWhichIsSaved) {
  CreationFixture f;
  create_identity(f.state, f.ref, f.creation, f.services);
  create_identity(f.state, f.ref, f.creation, f.services);
  EXPECT_TRUE(f.window->identity_busy());
  EXPECT_EQ(f.window->profile_status(), kApproveToCreate);
  ASSERT_TRUE(f.run_to_end());
  join_identity_creation(f.creation);
  EXPECT_EQ(f.made->load(), 1);
  EXPECT_EQ(f.window->identity_status(), kIdentityCreated);
  EXPECT_FALSE(f.window->identity_busy());
  EXPECT_FALSE(f.state.flags.root_operation_pending.get());
  // Fatal, because the next line indexes the first entry.
  ASSERT_EQ(f.saved_ids.size(), 1u);
  EXPECT_EQ(f.state.address_book.borrow()->identity_id, f.saved_ids[0]);
  EXPECT_EQ(f.state.address_book.borrow()->identity_format_version, 3);
  EXPECT_TRUE(f.cleaned.empty()) << "an adopted root key stays";
}

// The new identity has to be undone as a whole: id, device key pair and credential are empty
// again, while the name set before the creation is kept. The identity line carries the save's own
// error and the profile line the fixed text.
TEST(IdentityCreationTest, ASaveFailureRestoresTheBookAndRemovesTheUnusedRootKey) {
  CreationFixture f;
  f.save_fails = true;
  create_identity(f.state, f.ref, f.creation, f.services);
  ASSERT_TRUE(f.run_to_end());
  join_identity_creation(f.creation);
  EXPECT_EQ(f.window->identity_status(), "ZZZ0 disk full");
  EXPECT_TRUE(f.window->identity_status_is_error());
  EXPECT_EQ(f.window->profile_status(), kIdentityNotSaved);
  auto book = f.state.address_book.borrow();
  EXPECT_TRUE(book->identity_id.empty());
  EXPECT_TRUE(book->device_keypair.empty());
  EXPECT_FALSE(book->device_credential.has_value());
  EXPECT_EQ(book->profile.name, "ZZZ0 before");
  EXPECT_EQ(f.cleaned.size(), 1u);
}

// The creation starts while the book has no identity, and the id is written before the first tick.
// The late result must then give way: nothing is saved, and the key made for it goes to cleanup
// once.
TEST(IdentityCreationTest, AProfileThatGainedAnIdentityMeanwhileCancelsTheCreation) {
  CreationFixture f;
  create_identity(f.state, f.ref, f.creation, f.services);
  f.state.address_book.borrow_mut()->identity_id = "ZZZ0-paired";  // a pairing finished meanwhile
  ASSERT_TRUE(f.run_to_end());
  join_identity_creation(f.creation);
  EXPECT_EQ(f.window->identity_status(), kProfileChangedCleanupScheduled);
  EXPECT_EQ(f.window->profile_status(), kProfileChangedCard);
  EXPECT_EQ(f.cleaned.size(), 1u);
  EXPECT_TRUE(f.saved_ids.empty());
}

TEST(IdentityCreationTest, ACleanupThatCannotBeScheduledSaysSoOnce) {
  CreationFixture f;
  std::vector<std::string> requested;
  // Replaced before create_identity() is called. The adapter turns the failing Result into the
  // hook's optional text, which ends up after the colon in the expected status.
  f.services.schedule_cleanup = root_key_cleanup_scheduler([&](RootKeyCleanupRequest request) -> KeyResult<void> {
    requested.push_back(request.identity_id);
    return brisel::Err(std::string("Could not schedule root-key cleanup: ZZZ0 no threads"));
  });
  create_identity(f.state, f.ref, f.creation, f.services);
  f.state.address_book.borrow_mut()->identity_id = "ZZZ0-paired";
  ASSERT_TRUE(f.run_to_end());
  join_identity_creation(f.creation);
  EXPECT_EQ(f.window->identity_status(),
            "The profile changed before identity creation completed, and the unused root key may remain in the OS "
            "credential vault: Could not schedule root-key cleanup: ZZZ0 no threads");
  EXPECT_TRUE(f.window->identity_status_is_error());
  // One request in all: the failure is reported to the user and not retried.
  EXPECT_EQ(requested.size(), 1u);
}

}  // namespace
}  // namespace zantle::ui
