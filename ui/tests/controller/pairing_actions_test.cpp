// The pairing dialog's steps with real signed invitations and requests, a real backend queue and a
// recording root-operation start: the new device's request kept (or the previous one kept when the
// save fails), a multipart request collected frame by frame before the approval checks, the
// approval's roster check and its continuation, and "Clear pending".
#include <filesystem>
#include <functional>
#include <memory>
#include <unistd.h>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/backend/backend_queue.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "src/records/device_link.hpp"
#include "src/address_book/contact_card.hpp"
#include "src/conversations/conversation_view.hpp"
#include "src/device_sync/snapshot_sealing.hpp"
#include "src/secure_store/store.hpp"
#include "src/identity/pairing_grant.hpp"
#include "src/identity/pairing_request.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/records/record_json.hpp"
#include "src/window/recording_window.hpp"
#include "tests/identity/identity_support.hpp"
#include "ui/controller/pairing_actions.hpp"
#include "ui/controller/root_operation_results.hpp"

namespace zantle::ui {
namespace {

using namespace identity_testing;

// Drives the pairing dialog's free functions against one shared ControllerState and reads their
// effects back from the recording window and the address book. No network takes part: an action
// such as approving or finishing leaves a numbered wait in the pairing state, and the test plays
// the network by handing an OwnRosterLookedUp or OwnRosterLookupFailed with that number to the
// matching apply function. The fixture's identity plays the inviting device even where the book is
// empty and stands for the new one. Its lambdas capture this, so a fixture must stay where it was
// built and must not be copied.
struct PairingActionsFixture {
  FakeClock clock;
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  // Built from the member above it, so window has to stay declared before ref.
  WindowRef ref = WindowRef::on_this_thread(window);
  ControllerState state;
  LocalDeviceKeys identity = new_identity();
  PairingServices services;
  bool save_fails = false;
  std::vector<std::string> started;
  // Records the call and reports success without running the operation, so a test sees that an
  // approval was handed over but not its outcome. Each entry is the operation's index and the
  // surface's number, joined by a slash.
  StartRootOperation start = [this](const AddressBook&, AddressBook, RootOperation operation, ResultSurface surface) {
    started.push_back(std::to_string(operation.index()) + "/" + std::to_string(static_cast<int>(surface)));
    return brisel::Result<void, std::string>{};
  };

  PairingActionsFixture() {
    // save_fails is read on each call, so a test can let one save succeed and flip the flag before
    // the next.
    services.save = [this](const AddressBook&) -> TextResult<void> {
      if (save_fails) return brisel::Err(std::string("ZZZ0 disk full"));
      return {};
    };
  }
  // The existing device's book: identity, credential, a fresh roster listing it.
  void as_existing_device() {
    auto book = state.address_book.borrow_mut();
    book->identity_id = identity.identity_id;
    book->device_id = identity.device_id;
    book->device_credential = identity.device_credential;
    book->roster_record_key = brisel::SecretString(std::string_view("ZZZ0-key"));
    // The roster is signed by the identity's own key and lists this one device, which is what lets
    // the approval tests hand the same roster back as the published one.
    auto roster = sign_device_roster(identity.identity_keypair.view(), body_of(identity, {entry_of(identity)}));
    EXPECT_TRUE(roster) << roster.error();
    book->device_roster = std::move(*roster);
  }
  // Signs a new one-device roster on each call instead of reading the book, so it also works while
  // the book is still empty and the fixture acts as the new device.
  std::string invitation_json() {
    auto roster = sign_device_roster(identity.identity_keypair.view(), body_of(identity, {entry_of(identity)}));
    auto invitation = issue_pairing_invitation(identity.identity_keypair.view(), *roster);
    EXPECT_TRUE(invitation) << invitation.error();
    return records::encode_record_compact(*invitation)->str();
  }
  // Plays both sides: issues an invitation, reads it back and answers it as another device would.
  // The request alone is returned; the rest of the pending result is dropped, so these requests
  // suit the approval side and cannot be finished.
  std::string request_json() {
    auto invitation = records::decode_record_json<PairingInvitation>(invitation_json());
    auto pending = build_pairing_request(std::move(*invitation));
    EXPECT_TRUE(pending) << pending.error();
    return records::encode_record_compact(pending->request)->str();
  }
  // Nothing in the fixture takes entries out of this queue, so its size counts what the actions
  // have put in.
  void with_backend() {
    BackendHandle handle;
    handle.queue = std::make_shared<BackendQueue>();
    state.backend.borrow_mut()->emplace(std::move(handle));
  }
};

TEST(PairingActionsTest, TheNewDeviceKeepsItsRequestOrThePreviousOneWhenTheSaveFails) {
  PairingActionsFixture f;
  // Text that is no JSON is refused first, while the book is empty, so the request found after the
  // next call can come from the valid invitation alone.
  create_pairing_request(f.state, f.ref, f.services, "not json");
  EXPECT_EQ(f.window->pairing_status(), kNotAnInvitation);
  create_pairing_request(f.state, f.ref, f.services, f.invitation_json());
  ASSERT_TRUE(f.state.address_book.borrow()->pending_pairing_request.has_value()) << f.window->pairing_status();
  // A copy, not a reference into the book, because it must still hold the first request after the
  // next attempt has had its chance to replace it.
  const PairingRequest first = *f.state.address_book.borrow()->pending_pairing_request;
  EXPECT_FALSE(f.window->pairing_qr_text().empty());
  EXPECT_GE(f.state.pairing.borrow()->qr_frames.size(), 1u);

  // The invitation is valid here, so the save is the step that fails. The book must then hold the
  // first request as before, or memory would be ahead of what was stored.
  f.save_fails = true;
  create_pairing_request(f.state, f.ref, f.services, f.invitation_json());
  EXPECT_EQ(f.window->pairing_status(), "ZZZ0 disk full");
  EXPECT_EQ(*f.state.address_book.borrow()->pending_pairing_request, first);

  // Once the book has an identity, the same kind of invitation that worked above is refused: a
  // device that already belongs to an identity cannot ask to join one.
  f.as_existing_device();
  create_pairing_request(f.state, f.ref, f.services, f.invitation_json());
  EXPECT_EQ(f.window->pairing_status(), kAlreadyHasIdentity);
}

TEST(PairingActionsTest, AMultipartRequestIsCollectedBeforeTheApprovalChecksAndQueuesOneRosterCheck) {
  PairingActionsFixture f;
  f.as_existing_device();
  const std::string request = f.request_json();
  auto frames = split_pairing_payload(request);
  ASSERT_TRUE(frames) << frames.error();
  // With a single frame the loop below would not run at all and the collecting would go untested,
  // so the request has to be long enough to split.
  ASSERT_GE(frames->size(), 2u);
  // Stops one short of the end. With three frames it sends i = 0 and i = 1 and expects "Received 1
  // of 3" and "Received 2 of 3"; the third frame is sent after the loop.
  for (std::size_t i = 0; i + 1 < frames->size(); ++i) {
    // The action takes its text as an argument, so the input field is filled separately. Without
    // this the check for an emptied field would pass even if the action left the field alone.
    f.window->set_pairing_input((*frames)[i]);
    approve_pairing_request(f.state, f.ref, (*frames)[i]);
    EXPECT_EQ(f.window->pairing_status(),
              fmt::format("Received {} of {} QR frames. Paste the remaining frames and press this action after each one.",
                          i + 1, frames->size()));
    EXPECT_EQ(f.window->pairing_input(), "");
  }
  // Completing the set sends the joined request on to the approval checks. The network flag is
  // still unset, so the request to wait shows that collecting has ended and the next stage was
  // reached.
  approve_pairing_request(f.state, f.ref, frames->back());
  EXPECT_EQ(f.window->pairing_status(), kWaitBeforeApproving) << "the last frame reaches the checks";

  f.state.flags.network_connected.set(true);
  // From here the whole request is passed as one text, which is accepted without frames. The
  // connection check now passes and the missing backend handle is what stops it.
  approve_pairing_request(f.state, f.ref, request);
  EXPECT_EQ(f.window->pairing_status(), "The Brisel node is not running.");
  f.with_backend();
  approve_pairing_request(f.state, f.ref, request);
  EXPECT_EQ(f.window->pairing_status(), kCheckingBeforeApproval);
  // One press queues one lookup. The press after this finds the approval already waiting and is
  // refused with its own text.
  EXPECT_EQ((*f.state.backend.borrow())->queue->size(), 1u);
  approve_pairing_request(f.state, f.ref, request);
  EXPECT_EQ(f.window->pairing_status(), kApprovalWaiting);

  // The roster check's answer starts the approval as a root operation, once.
  event::OwnRosterLookedUp result;
  // The first queued approval has number 1, so the attempts refused earlier for the network or the
  // backend did not use up a number.
  result.approval_check = 1;
  result.identity_id = f.identity.identity_id;
  // The published roster is given as the very one in the book, so the check finds no difference
  // and the approval can go on.
  result.roster_json = records::encode_record_compact(*f.state.address_book.borrow()->device_roster)->str();
  apply_approval_roster_check(f.state, f.ref, f.start, result);
  EXPECT_EQ(f.window->pairing_status(), kApprovalRosterChecked);
  ASSERT_EQ(f.started.size(), 1u);
  // This is "index/surface" as written by the fixture's start: operation alternative 11 shown on
  // surface 9. Reordering the alternatives of RootOperation or the values of ResultSurface changes
  // this text although the behaviour is the same.
  EXPECT_EQ(f.started[0], "11/9");
  // The same answer delivered twice must not approve twice. The first delivery removed the wait,
  // so the second finds nothing to continue.
  apply_approval_roster_check(f.state, f.ref, f.start, result);
  EXPECT_EQ(f.started.size(), 1u) << "the waiting approval was taken out";
}

// The dialog covers the window, so a protected update's refusal of its four guarded actions is
// written to the dialog's own line as well as to the main status line, and changes nothing else.
TEST(PairingActionsTest, AProtectedUpdateRefusesTheGuardedActionsInTheDialogsLine) {
  const std::string refusal = "A protected update is being saved. Retry this action after it completes.";
  // The create case passes a valid invitation, so the flag is the one reason left to refuse it.
  // Approve and finish pass text that is no payload, which shows that the flag is looked at before
  // the text is read.
  const std::pair<const char*, std::function<void(PairingActionsFixture&)>> cases[] = {
      {"create request", [](PairingActionsFixture& f) { create_pairing_request(f.state, f.ref, f.services, f.invitation_json()); }},
      {"approve", [](PairingActionsFixture& f) { approve_pairing_request(f.state, f.ref, "ZZZ0"); }},
      {"finish", [](PairingActionsFixture& f) { finish_pairing(f.state, f.ref, "ZZZ0"); }},
      {"clear", [](PairingActionsFixture& f) { clear_pending_pairing(f.state, f.ref, f.services); }},
  };
  for (const auto& [name, call] : cases) {
    // A fresh fixture for each case, so that a status left by one action cannot satisfy the check
    // of the next.
    PairingActionsFixture f;
    f.state.flags.protected_update_pending.set(true);
    call(f);
    EXPECT_EQ(f.window->pairing_status(), refusal) << name;
    EXPECT_EQ(f.window->status_text(), refusal) << name;
    EXPECT_FALSE(f.state.address_book.borrow()->pending_pairing_request.has_value()) << name;
    // A clear that got through would have moved the generation to 1, so 0 shows that the refusal
    // came before any state was touched.
    EXPECT_EQ(f.state.pairing.borrow()->pairing_generation, 0u) << name;
  }
}

TEST(PairingActionsTest, ClearingForgetsTheRequestTheApprovalAndTheFramesAndAdvancesTheGeneration) {
  PairingActionsFixture f;
  create_pairing_request(f.state, f.ref, f.services, f.invitation_json());
  // An empty approval is enough, since the test asks merely whether one is present.
  f.state.pairing.borrow_mut()->pending_approval = PairingDialogState::PendingApproval{};
  // A finish still waiting for its roster check, with its copies of the pending keys.
  {
    // The inner block ends this mutable borrow before the actions below borrow the pairing state
    // themselves.
    auto pairing = f.state.pairing.borrow_mut();
    pairing->pending_finish.emplace();
    // Cloned because the book must keep its own key pair; clearing has to drop both the book's
    // copy and the one held by the waiting finish.
    pairing->pending_finish->device_keypair = f.state.address_book.borrow()->pending_pairing_device_keypair.clone();
  }
  f.state.flags.protected_update_pending.set(true);
  // The refused clear comes first, on a state that has something to lose, so the request still
  // being there afterwards means something.
  clear_pending_pairing(f.state, f.ref, f.services);
  EXPECT_EQ(f.window->status_text(), "A protected update is being saved. Retry this action after it completes.");
  EXPECT_TRUE(f.state.address_book.borrow()->pending_pairing_request.has_value());
  f.state.flags.protected_update_pending.set(false);
  clear_pending_pairing(f.state, f.ref, f.services);
  EXPECT_EQ(f.window->pairing_status(), kPendingCleared);
  EXPECT_FALSE(f.state.address_book.borrow()->pending_pairing_request.has_value());
  // The private keys go together with the request. Keys left behind would belong to a request that
  // no longer exists.
  EXPECT_TRUE(f.state.address_book.borrow()->pending_pairing_device_keypair.empty());
  EXPECT_FALSE(f.state.pairing.borrow()->pending_approval.has_value());
  EXPECT_FALSE(f.state.pairing.borrow()->pending_finish.has_value());
  // Two clears were pressed but one took effect, so the generation is 1: a refused clear does not
  // advance it.
  EXPECT_EQ(f.state.pairing.borrow()->pairing_generation, 1u);
  // "Finish pairing" is no longer refused as waiting: it asks for a request again.
  f.state.flags.network_connected.set(true);
  // The network flag is set for this one call so that a missing connection is not what decides the
  // status. What matters is that the old wait no longer blocks a new attempt.
  finish_pairing(f.state, f.ref, "ZZZ0");
  EXPECT_NE(f.window->pairing_status(), "Pairing is already waiting for the published roster check.");
  f.state.flags.network_connected.set(false);
  EXPECT_EQ(f.window->pairing_qr_text(), "");
  EXPECT_EQ(f.window->pairing_qr_frame_count(), 0);

  // After clearing, the book still has no identity, so there is nothing to invite to, and the
  // recorder must show that no root operation was started.
  create_pairing_invitation(f.state, f.ref, f.start);
  EXPECT_EQ(f.window->pairing_status(), kPublishBeforeInvitation);
  EXPECT_TRUE(f.started.empty());
}

TEST(PairingActionsTest, TheNewDeviceFinishesAgainstThePublishedRosterAndAdoptsTheIdentity) {
  PairingActionsFixture f;
  brisel::SecretBytes sync_key(32), roster_key(32);
  sync_key.data()[0] = 1;
  roster_key.data()[0] = 2;
  // The same sync key goes into the roster here and into the grant further down, and both are
  // signed with the same identity key, so that the two belong together.
  auto roster = create_initial_sync_roster(f.identity.identity_keypair.view(), f.identity.device_credential, sync_key);
  ASSERT_TRUE(roster) << roster.error();
  auto invitation = issue_pairing_invitation(f.identity.identity_keypair.view(), *roster);
  ASSERT_TRUE(invitation) << invitation.error();
  create_pairing_request(f.state, f.ref, f.services, records::encode_record_compact(*invitation)->str());
  ASSERT_TRUE(f.state.address_book.borrow()->pending_pairing_request.has_value()) << f.window->pairing_status();
  // The grant answers the request now held in the book, so it has to be issued after
  // create_pairing_request. A grant made for an earlier request would not fit the pending keys.
  auto grant = issue_pairing_grant(f.identity.identity_keypair.view(), *roster,
                                   *f.state.address_book.borrow()->pending_pairing_request, sync_key, roster_key,
                                   SyncFloors{{f.identity.device_id, 5}});
  ASSERT_TRUE(grant) << grant.error();
  const std::string grant_json = records::encode_record_compact(*grant)->str();

  // Tried while offline first: the grant is valid, but it is not accepted on its own word, because
  // its roster has to be compared with the published one.
  finish_pairing(f.state, f.ref, grant_json);
  EXPECT_EQ(f.window->pairing_status(), "Wait for Brisel to connect before completing pairing; Zantle must confirm the "
                                        "grant roster is published and current.");
  f.state.flags.network_connected.set(true);
  f.with_backend();
  finish_pairing(f.state, f.ref, grant_json);
  EXPECT_EQ(f.window->pairing_status(), kCheckingGrantRoster);
  // The first press left a wait behind, so a second press is refused instead of starting another
  // lookup.
  finish_pairing(f.state, f.ref, grant_json);
  EXPECT_EQ(f.window->pairing_status(), "Pairing is already waiting for the published roster check.");

  event::OwnRosterLookedUp result;
  // Number 1 belongs to the finish that was queued; the offline attempt before it did not take a
  // number.
  result.completion_check = 1;
  result.identity_id = f.identity.identity_id;
  // The published roster equals the grant's own roster, which is the condition for the pairing to
  // complete.
  result.roster_json = records::encode_record_compact(grant->body.roster)->str();
  apply_finish_roster_check(f.state, f.ref, f.services, {}, result);
  EXPECT_EQ(f.window->pairing_status(),
            fmt::format("Pairing completed against published roster revision {}. The device private keys remain local; "
                        "the root key was not transferred.",
                        grant->body.roster.body.revision));
  auto book = f.state.address_book.borrow();
  // The identity comes from the grant, since this book started without one. Request and wait are
  // gone as well, so the same answer has nothing left to complete.
  EXPECT_EQ(book->identity_id, f.identity.identity_id);
  EXPECT_FALSE(book->pending_pairing_request.has_value());
  EXPECT_FALSE(f.state.pairing.borrow()->pending_finish.has_value());
}

// A device link text is read as the grant it carries: malformed links are refused with their own
// texts and leave no wait behind, and a well-formed link finishes the pairing as the bare grant does.
TEST(PairingActionsTest, ADeviceLinkFinishesThePairingAndMalformedLinksAreRefused) {
  PairingActionsFixture f;
  brisel::SecretBytes sync_key(32), roster_key(32);
  sync_key.data()[0] = 3;
  roster_key.data()[0] = 4;
  auto roster = create_initial_sync_roster(f.identity.identity_keypair.view(), f.identity.device_credential, sync_key);
  ASSERT_TRUE(roster) << roster.error();
  auto invitation = issue_pairing_invitation(f.identity.identity_keypair.view(), *roster);
  ASSERT_TRUE(invitation) << invitation.error();
  create_pairing_request(f.state, f.ref, f.services, records::encode_record_compact(*invitation)->str());
  ASSERT_TRUE(f.state.address_book.borrow()->pending_pairing_request.has_value()) << f.window->pairing_status();
  auto grant = issue_pairing_grant(f.identity.identity_keypair.view(), *roster,
                                   *f.state.address_book.borrow()->pending_pairing_request, sync_key, roster_key,
                                   SyncFloors{{f.identity.device_id, 5}});
  ASSERT_TRUE(grant) << grant.error();
  // Builds a link as the fixed prefix followed by the base64url form of the compact JSON record.
  // The version is a parameter so that a link can be correct in every other respect and still
  // carry an unsupported number. The text view points into json, which therefore has to live until
  // the encoding is done.
  const auto link_text = [&](std::uint8_t version) {
    auto json = records::encode_record_compact(PairingLink{version, *grant, std::nullopt});
    const std::string_view text = json->view();
    return "ZANTLE-LINK-1:" +
           brisel::encode_base64url(brisel::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  f.state.flags.network_connected.set(true);
  f.with_backend();

  const std::string link = link_text(1);
  // Each text fails at a different step: nothing after the prefix, a padding sign added to a good
  // encoding, a good record with version 2, and a prefix in lower case. The prefix has 14
  // characters, so substr(14) keeps just the encoded part. As the prefix is matched by case, the
  // last text is not taken for a link and is read as a bare grant, hence the grant's message.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"ZANTLE-LINK-1:", "The device link fields are malformed or unsupported."},
      {link + "=", "The device link encoding is invalid."},
      {link_text(2), "The device link version is unsupported."},
      {"zantle-link-1:" + link.substr(14), "The legacy public grant is malformed."},
  };
  // All cases share one fixture, so a wait left by one would make the next fail with the "already
  // waiting" text instead of its own.
  for (const auto& [text, message] : refused) {
    finish_pairing(f.state, f.ref, text);
    EXPECT_EQ(f.window->pairing_status(), message) << text;
    EXPECT_FALSE(f.state.pairing.borrow()->pending_finish.has_value());
  }

  finish_pairing(f.state, f.ref, link);
  // An assert, not an expectation, because the next lines read through pending_finish, which
  // exists only if the wait was created.
  ASSERT_EQ(f.window->pairing_status(), kCheckingGrantRoster);
  EXPECT_FALSE(f.state.pairing.borrow()->pending_finish->bootstrap_snapshot.has_value());
  event::OwnRosterLookedUp result;
  // The number is read from the wait itself, so the test does not depend on whether refused links
  // use up numbers.
  result.completion_check = f.state.pairing.borrow()->pending_finish->completion_id;
  result.identity_id = f.identity.identity_id;
  result.roster_json = records::encode_record_compact(grant->body.roster)->str();
  apply_finish_roster_check(f.state, f.ref, f.services, {}, result);
  EXPECT_EQ(f.state.address_book.borrow()->identity_id, f.identity.identity_id) << f.window->pairing_status();
  EXPECT_FALSE(f.state.address_book.borrow()->pending_pairing_request.has_value());
}

// A link's protected bootstrap: its own contact code needs the secure store and is kept there for
// the joined identity before the pairing is saved; without the store nothing is saved.
TEST(PairingActionsTest, ALinkBootstrapKeepsItsOwnContactCodeBeforeThePairingIsSaved) {
  PairingActionsFixture f;
  brisel::SecretBytes sync_key(brisel::Bytes(32, 0x43)), roster_key(brisel::Bytes(32, 0x53));
  auto roster = create_initial_sync_roster(f.identity.identity_keypair.view(), f.identity.device_credential, sync_key);
  ASSERT_TRUE(roster) << roster.error();
  auto invitation = issue_pairing_invitation(f.identity.identity_keypair.view(), *roster);
  ASSERT_TRUE(invitation) << invitation.error();
  create_pairing_request(f.state, f.ref, f.services, records::encode_record_compact(*invitation)->str());
  ASSERT_TRUE(f.state.address_book.borrow()->pending_pairing_request.has_value()) << f.window->pairing_status();
  auto grant = issue_pairing_grant(f.identity.identity_keypair.view(), *roster,
                                   *f.state.address_book.borrow()->pending_pairing_request, sync_key, roster_key,
                                   SyncFloors{{f.identity.device_id, 5}});
  ASSERT_TRUE(grant) << grant.error();
  // A reference into grant, used down to the end of the test, so grant must not be moved from or
  // reassigned.
  const SignedDeviceRoster& fetched = grant->body.roster;
  // The card carries the same roster key and the same roster as the grant, so link and card
  // describe one identity.
  ContactShareCard card{2, f.identity.identity_id, "ZZZ0", "", "", brisel::encode_base64url(roster_key.view()), fetched,
                        ""};
  // Signing has to come after the fields are filled and before the card is encoded into the
  // payload below; a later change to a field would no longer match the signature.
  ASSERT_TRUE(sign_contact_card_fields(card, f.identity.identity_keypair.view()));
  // Identity, device, epoch and the number 5 are repeated in the sealing call, and 5 is also the
  // floor the grant gives for this device. Change one of these places and the others have to
  // follow.
  PairingBootstrapPayload payload{2, std::string(kPairingBootstrapKind), f.identity.identity_id, f.identity.device_id,
                                  fetched.body.sync_epoch, 5, *encode_contact_card_text(card)};
  // Sealed with the sync key that the grant hands over, so the joining device can open it with
  // what the link brings and needs no other secret.
  auto sealed = seal_device_snapshot(f.identity.identity_id, f.identity.device_id, fetched.body.sync_epoch, 5,
                                     sync_key, records::encode_record_compact(payload)->bytes());
  ASSERT_TRUE(sealed) << sealed.error();
  // Sealing returns the record as text, while the link holds it as a typed record, so it is read
  // back before being put in.
  auto bootstrap = records::decode_record_json<EncryptedDeviceSnapshot>(*sealed);
  ASSERT_TRUE(bootstrap);
  auto json = records::encode_record_compact(PairingLink{1, *grant, *bootstrap});
  const std::string_view json_text = json->view();
  const std::string link =
      "ZANTLE-LINK-1:" + brisel::encode_base64url(brisel::ByteView(
                             reinterpret_cast<const std::uint8_t*>(json_text.data()), json_text.size()));
  f.state.flags.network_connected.set(true);
  f.with_backend();
  // Runs one whole attempt and is used twice with the same link, without and with a store. A
  // failed assert inside returns from this lambda and not from the test, so the expectations after
  // each call still run.
  const auto finish_and_answer = [&] {
    finish_pairing(f.state, f.ref, link);
    ASSERT_EQ(f.window->pairing_status(), kCheckingGrantRoster);
    ASSERT_TRUE(f.state.pairing.borrow()->pending_finish->bootstrap_snapshot.has_value());
    event::OwnRosterLookedUp result;
    result.completion_check = f.state.pairing.borrow()->pending_finish->completion_id;
    result.identity_id = f.identity.identity_id;
    result.roster_json = records::encode_record_compact(fetched)->str();
    apply_finish_roster_check(f.state, f.ref, f.services, {}, result);
  };

  // The first attempt has no secure store, so the contact code cannot be kept. The pairing is then
  // given up before the book changes, and the pending request stays, which is what lets the second
  // attempt use the same link.
  finish_and_answer();
  EXPECT_EQ(f.window->pairing_status(), "Pairing was not completed: Protected storage is unavailable.");
  EXPECT_TRUE(f.state.address_book.borrow()->identity_id.empty());
  EXPECT_TRUE(f.state.address_book.borrow()->pending_pairing_request.has_value());

  // The process number in the name keeps test processes that run at the same time out of each
  // other's directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("zantle-link-bootstrap-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto store = secure_store::open_secure_state_database_with_key(dir / "secure-state.db", brisel::SecretBytes(32));
  ASSERT_TRUE(store) << store.error();
  f.state.secure_store.borrow_mut()->emplace(std::move(*store));
  finish_and_answer();
  {
    auto book = f.state.address_book.borrow();
    EXPECT_EQ(book->identity_id, f.identity.identity_id) << f.window->pairing_status();
    // Loads the card through the book that has just joined, which shows that it was stored under
    // the new identity and not merely accepted.
    auto kept = load_own_share_card(*book, **f.state.secure_store.borrow_mut());
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, card);
  }
  // The store is dropped before its directory is deleted, so the database is not open while its
  // file is removed. The block above has already ended its borrow of the book.
  f.state.secure_store.borrow_mut()->reset();
  std::filesystem::remove_all(dir);
}

// The three waits on an own-roster lookup (recovery, approval, pairing finish), each with its own
// number and identity.
struct RosterWaitsFixture : PairingActionsFixture {
  UiCell<RootOperationWaits> waits;
  // Puts three waits side by side with the numbers 4 for approval, 5 for finish and 6 for
  // recovery. They differ so that a handler reacting to another wait's number would be noticed.
  // The book already has an identity, which approval and recovery expect but a finishing device
  // must not have; the finish cases below build on that.
  RosterWaitsFixture() {
    as_existing_device();
    auto pairing = state.pairing.borrow_mut();
    pairing->pending_approval = PairingDialogState::PendingApproval{PairingRequest{}, identity.identity_id,
                                                                    identity.device_id, 4};
    PairingDialogState::PendingFinish finish;
    finish.grant.body.identity_id = identity.identity_id;
    finish.completion_id = 5;
    pairing->pending_finish = std::move(finish);
    auto recovered = std::make_shared<RecoveryPayload>();
    recovered->identity_id = identity.identity_id;
    waits.borrow_mut()->recovery_import = PendingRecoveryImport{recovered, identity.identity_id, identity.device_id, 6};
  }
  // As the controller hands a failure over: every handler looks at it.
  void fail(const event::OwnRosterLookupFailed& failure) {
    apply_recovery_roster_failure(ref, waits, failure);
    apply_approval_roster_failure(state, ref, failure);
    apply_finish_roster_failure(state, ref, failure);
  }
  bool approval_waits() { return state.pairing.borrow()->pending_approval.has_value(); }
  bool finish_waits() { return state.pairing.borrow()->pending_finish.has_value(); }
  bool recovery_waits() { return waits.borrow()->recovery_import.has_value(); }
  // Carries no check number, so on its own it answers no wait. The caller sets the one field for
  // the wait it means.
  event::OwnRosterLookedUp answer() {
    event::OwnRosterLookedUp result;
    result.identity_id = identity.identity_id;
    result.roster_json = records::encode_record_compact(*state.address_book.borrow()->device_roster)->str();
    return result;
  }
};

// Three neighbouring parameters share one type, so a swapped pair still compiles. The order is
// recovery, completion, approval, the same as in the Case struct below.
event::OwnRosterLookupFailed lookup_failure(std::optional<std::uint64_t> recovery, std::optional<std::uint64_t> completion,
                                            std::optional<std::uint64_t> approval, std::string identity) {
  event::OwnRosterLookupFailed failure;
  failure.recovery_check = recovery;
  failure.completion_check = completion;
  failure.approval_check = approval;
  failure.identity_id = std::move(identity);
  failure.error = "ZZZ0 lookup timed out.";
  return failure;
}

TEST(RosterLookupWaitsTest, AFailureEndsOnlyTheWaitOfItsNumberAndIdentityWithThatWaitsText) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> recovery, completion, approval;
    bool same_identity;
  };
  // Number 9 belongs to no wait, while 6, 5 and 4 are the right numbers sent with a foreign
  // identity. Both parts have to match, so none of these may end a wait.
  const Case unmatched[] = {
      {"no number", std::nullopt, std::nullopt, std::nullopt, true},
      {"another recovery", 9, std::nullopt, std::nullopt, true},
      {"recovery of another identity", 6, std::nullopt, std::nullopt, false},
      {"another completion", std::nullopt, 9, std::nullopt, true},
      {"completion of another identity", std::nullopt, 5, std::nullopt, false},
      {"another approval", std::nullopt, std::nullopt, 9, true},
      {"approval of another identity", std::nullopt, std::nullopt, 4, false},
  };
  for (const Case& c : unmatched) {
    SCOPED_TRACE(c.name);
    RosterWaitsFixture f;
    f.fail(lookup_failure(c.recovery, c.completion, c.approval,
                          c.same_identity ? f.identity.identity_id : std::string("ZZZ1-other")));
    EXPECT_TRUE(f.recovery_waits());
    EXPECT_TRUE(f.approval_waits());
    EXPECT_TRUE(f.finish_waits());
    // The fixture's constructor does not write to the window, so an empty record means that the
    // failure was passed over without a word.
    EXPECT_TRUE(f.window->changes().empty());
  }

  // One failure for the recovery and the approval ends both, each with its own text.
  RosterWaitsFixture f;
  // Numbers 6 and 4 end recovery and approval in one go. The completion number is missing, so the
  // finish with number 5 goes on waiting although the identity is right.
  f.fail(lookup_failure(6, std::nullopt, 4, f.identity.identity_id));
  EXPECT_FALSE(f.recovery_waits());
  EXPECT_FALSE(f.approval_waits());
  EXPECT_TRUE(f.finish_waits());
  EXPECT_EQ(f.window->recovery_status(),
            "Zantle could not check the latest device roster; recovery was not applied. ZZZ0 lookup timed out.");
  EXPECT_EQ(f.window->pairing_status(),
            "Zantle could not check the latest signed roster; the device was not approved. ZZZ0 lookup timed out.");
  // Ends the one remaining wait. Approval and finish share the pairing status line, so this text
  // replaces the approval's.
  f.fail(lookup_failure(std::nullopt, 5, std::nullopt, f.identity.identity_id));
  EXPECT_FALSE(f.finish_waits());
  EXPECT_EQ(f.window->pairing_status(),
            "Zantle could not confirm the published pairing roster; pairing was not completed. The local request "
            "remains available to retry. ZZZ0 lookup timed out.");
}

TEST(RosterLookupWaitsTest, AnAnswerAfterTheIdentityChangedIsRefusedAndItsWaitTakenOut) {
  const std::string approval_changed = "The local identity changed while pairing checked the network; start approval again.";
  const std::string recovery_changed =
      "The local identity changed while recovery checked the network; select the recovery file again.";
  const std::string grant_changed =
      "Pairing was not completed: The local identity or pairing grant changed while Zantle checked the published "
      "roster.";
  struct Case {
    const char* name;
    bool change_book_device;  // the book's device differs from the one the wait recorded
    bool other_answer;        // the answer names another identity
    int wait;                 // 0 approval, 1 recovery, 2 finish
    std::string text;
  };
  // The fifth case sets neither flag: its book already has an identity, and that alone is enough
  // to refuse a finish. The two recovery cases have different texts, since a changed device and a
  // foreign answer are told apart there, while approval uses one text for both.
  const Case cases[] = {
      {"approval, device changed", true, false, 0, approval_changed},
      {"approval, answer of another identity", false, true, 0, approval_changed},
      {"recovery, device changed", true, false, 1, recovery_changed},
      {"recovery, answer of another identity", false, true, 1,
       "The fetched Brisel roster belongs to a different recovery identity."},
      {"finish, the device has an identity", false, false, 2, grant_changed},
      {"finish, answer of another identity", false, true, 2, grant_changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RosterWaitsFixture f;
    // The waits recorded the device when they were made, so changing the book afterwards looks
    // like an identity change during the lookup.
    if (c.change_book_device) f.state.address_book.borrow_mut()->device_id = "ZZZ9-device";
    auto result = f.answer();
    // Just the named identity is replaced; the roster in the answer is still the real one.
    if (c.other_answer) result.identity_id = "ZZZ1-other";
    // A new device: no identity yet, so only the answer's identity can differ.
    if (c.wait == 2 && c.other_answer) f.state.address_book.borrow_mut()->identity_id.clear();
    if (c.wait == 0) {
      // The number has to be that of the wait, here 4, with 6 and 5 in the other branches. The
      // answer then reaches its wait and is refused for its content, not passed over as unknown.
      result.approval_check = 4;
      apply_approval_roster_check(f.state, f.ref, f.start, result);
      EXPECT_FALSE(f.approval_waits());
      EXPECT_EQ(f.window->pairing_status(), c.text);
    } else if (c.wait == 1) {
      result.recovery_check = 6;
      apply_recovery_roster_check(f.state, f.ref, f.waits, f.start, result);
      EXPECT_FALSE(f.recovery_waits());
      EXPECT_EQ(f.window->recovery_status(), c.text);
    } else {
      result.completion_check = 5;
      apply_finish_roster_check(f.state, f.ref, f.services, {}, result);
      EXPECT_FALSE(f.finish_waits());
      EXPECT_EQ(f.window->pairing_status(), c.text);
    }
    // The wait is taken out even though the answer was refused, so the user has to start again,
    // and nothing signed with the root key may have begun.
    EXPECT_TRUE(f.started.empty()) << "no root operation after a refusal";
  }
}

}  // namespace
}  // namespace zantle::ui
