/*
 * Carries out one root operation on the worker's copy of the address book and reports what was
 * saved and what the UI should show. run_root_operation handles reading a recovery file and
 * unlocking a saved identity by itself; the others go through perform_root_operation, which
 * verifies the user, unlocks the root key where it is needed and picks the handler. Handlers that
 * change the roster put the new one into the copy first and then commit it, so a failed step can
 * leave the copy changed but unsaved. The worker state remembers whether a save took place, and
 * that decides the final outcome ahead of the handler's own result.
 */
#include "src/root_operations/root_operations.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "brisel-core/src/types/base64url.hpp"
#include "src/address_book/address_book_file.hpp"
#include "src/address_book/contacts.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/identity/saved_identity.hpp"
#include "src/address_book/contact_card.hpp"
#include "src/pairing_transfer/pairing_frames.hpp"
#include "src/records/record_json.hpp"
#include "src/recovery_file.hpp"
#include "src/root_operations/context_digests.hpp"
#include "src/root_operations/pairing_operations.hpp"
#include "src/root_operations/recovery_operations.hpp"
#include "src/identity/pairing_request.hpp"
#include "src/root_key/windows_verification.hpp"

namespace zantle {
namespace {

using Text = brisel::Result<void, std::string>;

constexpr const char* kNoRosterYet = "This identity has no signed device roster yet.";

brisel::Err<std::string> root_op_fail(std::string_view text) { return brisel::Err(std::string(text)); }

brisel::Result<RootKeyAuthorization, std::string> verify_user(const RootOperationServices& services) {
  return services.verify ? services.verify() : verify_windows_user();
}

// The file must still be the one start-up left locked.
Text check_address_book_unchanged(const RootWorkerState& state, const std::array<std::uint8_t, 32>& digest) {
  // A digest that cannot be read, a missing digest and a different digest are treated alike: each
  // stops the unlock with the same message.
  auto now = address_book_file_digest(state.book_path());
  if (!now || !*now || **now != digest)
    return root_op_fail(
        "The protected address book changed while locked. Restart Zantle before unlocking; the changed file was kept.");
  return {};
}

// Runs cheap checks first, then the user's verification, the commit approval, the migration and
// the save. The file digest is compared before the verification, after the approval and again just
// before the save, because the file could change during any of those waits and the save would then
// overwrite that change.
brisel::Result<root_result::Done, std::string> unlock_saved_identity(AddressBook& copy,
                                                                   const root_op::UnlockSavedIdentity& op,
                                                                   RootWorkerState& state,
                                                                   const RootOperationServices& services) {
  if (!copy.storage_locked) return root_op_fail("This address book has no pending identity unlock.");
  // An error here means the saved identity could not be checked, while a successful check that
  // needs no verification means there is nothing to unlock. The two are reported with different
  // messages.
  auto check = check_saved_identity(copy, services.root_keys);
  if (!check) return brisel::Err(check.error());
  if (!check->verification_needed) return root_op_fail("This address book has no pending identity unlock.");
  if (auto same = check_address_book_unchanged(state, op.file_digest); !same) return brisel::Err(same.error());
  auto authorization = verify_user(services);
  if (!authorization) return brisel::Err(authorization.error());
  // Approval is awaited here, and not left to the save alone, because the migration below already
  // works with the root key store.
  if (auto approved = state.await_root_commit(); !approved) return brisel::Err(approved.error());
  if (auto same = check_address_book_unchanged(state, op.file_digest); !same) return brisel::Err(same.error());
  // This clears the flag on the copy alone. The error returns that follow, up to the save, leave
  // without writing it, so the address book file keeps its locked state.
  copy.storage_locked = false;
  if (auto migrated = migrate_saved_identity(copy, &*authorization, services.root_keys); !migrated)
    return brisel::Err(migrated.error());
  if (auto same = check_address_book_unchanged(state, op.file_digest); !same) return brisel::Err(same.error());
  if (auto saved = state.commit_and_save_address_book(copy); !saved) return brisel::Err(saved.error());
  return root_result::Done{"Saved identity unlocked. Your existing identity and conversations were kept."};
}

// Creates the new root key, moves the identity over in the copy, commits, and deletes the old root
// key last. With this order a failure before the commit leaves the old identity's root key in
// place for the address book that is still on disk.
RootOperationResult replace_identity(AddressBook& copy, RootWorkerState& state, const RootOperationServices& services) {
  const std::string old_identity = copy.identity_id;
  // The verification made inside the creation also authorises the removals below.
  std::optional<RootKeyAuthorization> authorization;
  // create_identity_keys asks for the verification through this callback, and the grant is also
  // kept outside it. Both later dereferences of authorization rely on the creation having called
  // this and been granted before it succeeds.
  IdentityVerification verify = [&]() -> brisel::Result<RootKeyAuthorization, std::string> {
    auto granted = verify_user(services);
    if (granted) authorization.emplace(*granted);
    return granted;
  };
  auto made = create_identity_keys({}, verify, services.root_keys);
  if (!made) return root_result::Failure{made.error()};
  // Identity, device keys, credential, roster and sync key have to change together, since a roster
  // from one identity does not match the keys or the id of another.
  copy.identity_id = made->identity_id;
  copy.device_id = made->device_id;
  copy.device_keypair = std::move(made->device_keypair);
  copy.device_encryption_key = std::move(made->device_encryption_key);
  copy.sync_key = std::move(made->sync_key);
  copy.device_credential = made->device_credential;
  copy.device_roster = made->device_roster;
  // The old identity's record key is not carried over to the new roster. Pairing invitations and
  // contact cards check this field before they are made.
  copy.roster_record_key = SecretString();
  copy.identity_format_version = 3;
  copy.identity_may_be_shared = false;
  if (auto committed = commit_roster_change(state, copy); !committed) {
    // The new root key is already in the credential vault, but the commit did not go through, so
    // it is removed again. If that fails too, the message joins both errors, so the user learns of
    // the leftover key.
    auto removed = delete_root_key_credential(*authorization, made->identity_id, services.root_keys);
    if (removed) return root_result::Failure{committed.error()};
    return root_result::Failure{fmt::format("{} The unused replacement root key may remain in the credential vault: {}",
                                            committed.error(), removed.error())};
  }
  // An address book that had no identity before has no old key to delete. Failing to delete an old
  // one still yields Done, because the new identity is already saved and cannot be reported as
  // failed.
  if (!old_identity.empty()) {
    if (auto removed = delete_root_key_credential(*authorization, old_identity, services.root_keys); !removed)
      return root_result::Done{fmt::format(
          "New identity saved, but the old root key could not be removed from the OS credential vault: {}",
          removed.error())};
  }
  return root_result::Done{
      "New identity created. Share its new Zantle ID and have contacts verify it; old copies cannot be recalled."};
}

// Signs the current roster again with the root key. The local credential must still be listed as
// active, so a device that was revoked cannot put out a roster of its own.
RootOperationResult renew_roster(AddressBook& copy, RootWorkerState& state, const SecretString& root) {
  if (!copy.device_roster) return root_result::Failure{kNoRosterYet};
  if (!copy.device_credential) return root_result::Failure{"This installation has no local device credential."};
  auto listed = roster_lists_active_credential(copy.identity_id, *copy.device_roster, *copy.device_credential);
  if (!listed) return root_result::Failure{listed.error()};
  if (!*listed) return root_result::Failure{"This device is revoked or unlisted and cannot publish the roster."};
  auto renewed = renew_device_roster(root.view(), *copy.device_roster);
  if (!renewed) return root_result::Failure{renewed.error()};
  copy.device_roster = *renewed;
  if (auto committed = commit_roster_change(state, copy); !committed) return root_result::Failure{committed.error()};
  // The copy received its own roster above, so the local one can be moved out. The result also
  // gets a clone of the root key, because the caller still owns the original behind this
  // reference.
  return root_result::RosterChanged{std::move(*renewed), "The renewed signed roster was saved locally.", {},
                                    root.clone()};
}

// Marks another device as revoked and replaces the sync key in the same commit. Saving both
// together avoids a roster that excludes the device while the old sync key stays in use.
RootOperationResult revoke_device(AddressBook& copy, const root_op::RevokeDevice& op, RootWorkerState& state,
                                  const SecretString& root) {
  if (op.device_id.empty() || op.device_id == copy.device_id)
    return root_result::Failure{"Choose another active device; this device cannot revoke itself."};
  if (!copy.device_roster) return root_result::Failure{kNoRosterYet};
  // The present roster has to pass the freshness check before a revocation is built on top of it.
  // commit_roster_change then applies the same check to the roster that results.
  if (auto fresh = require_fresh_device_roster(copy.identity_id, *copy.device_roster); !fresh)
    return root_result::Failure{fresh.error()};
  // The new sync key is 32 random bytes from libsodium. The roster revocation takes the raw bytes,
  // while the address book stores the same key as base64url text.
  brisel::SecretBytes sync_key(32);
  randombytes_buf(sync_key.data(), sync_key.size());
  auto revoked = revoke_roster_device(root.view(), *copy.device_roster, op.device_id, sync_key);
  if (!revoked) return root_result::Failure{revoked.error()};
  copy.device_roster = *revoked;
  std::string text = brisel::encode_base64url(sync_key.view());
  copy.sync_key = SecretString(text);
  // The encoded key sits in an ordinary string, which does not clear its memory when destroyed, so
  // it is wiped by hand once the SecretString has been built.
  brisel::secure_wipe(text.data(), text.size());
  // Gives up the raw key before the commit, which can wait for approval and write to disk.
  sync_key = brisel::SecretBytes();
  if (auto committed = commit_roster_change(state, copy); !committed) return root_result::Failure{committed.error()};
  return root_result::RosterChanged{std::move(*revoked), "The revocation and rotated sync key were saved locally.", {},
                                    root.clone()};
}

// Checked before the verification and again after it.
std::optional<std::string> recovery_export_refusal(const AddressBook& copy) {
  // Returns the reason for a refusal, or nothing when the export may go ahead. The tests run from
  // plain presence to the signature check, as the later ones dereference the roster and the
  // credential.
  if (copy.identity_may_be_shared) return "Rotate this exposed legacy identity before creating a recovery file.";
  if (!copy.device_roster) return "This identity has no signed device roster to recover.";
  if (!copy.device_credential) return "This device has no signed credential.";
  auto valid = verify_signed_device_roster(copy.identity_id, *copy.device_roster);
  if (!valid) return valid.error();
  const auto& local = *copy.device_credential;
  const auto& devices = copy.device_roster->body.devices;
  // The local device counts as active when an entry has no revocation revision, holds the same
  // credential and has the same encryption public key. An entry with a matching credential but a
  // revocation revision of 4, for example, does not count.
  const bool active = *valid && std::any_of(devices.begin(), devices.end(), [&](const DeviceRosterEntry& e) {
    return !e.revoked_at_revision && e.credential == local &&
           e.credential.body.encryption_public_key == local.body.encryption_public_key;
  });
  // This one refusal covers a roster that does not verify, a device that is not listed and a
  // device that was revoked.
  if (!active) return "A revoked device cannot create a recovery export.";
  return std::nullopt;
}

// Builds a separate payload from the copy and seals it into file bytes, leaving the address book
// itself unchanged. Secret fields are cloned explicitly, so wiping the payload afterwards does not
// touch the copy's own keys.
RootOperationResult export_recovery_file(AddressBook& copy, const root_op::ExportRecoveryFile& op,
                                         RootWorkerState& state, const SecretString& root) {
  if (auto refused = recovery_export_refusal(copy)) return root_result::Failure{*refused};
  RecoveryPayload payload;
  payload.identity_id = copy.identity_id;
  payload.root_keypair = root.clone();
  payload.profile = copy.profile;
  payload.contacts.reserve(copy.contacts.size());
  for (const auto& c : copy.contacts) payload.contacts.push_back(copy_contact(c));
  payload.next_contact_id = copy.next_contact_id;
  payload.device_roster = *copy.device_roster;
  payload.sync_key = copy.sync_key.clone();
  payload.roster_record_key = copy.roster_record_key.clone();
  payload.clock = copy.clock;
  payload.deleted_contacts = copy.deleted_contacts;
  payload.device_sync_sequences = copy.device_sync_sequences;
  payload.device_sync_sequence_floors = copy.device_sync_sequence_floors;
  // Sealing comes before the approval, so an export that cannot be built fails without asking for
  // a commit. Nothing is written to the path until the approval has been given.
  auto bytes = seal_recovery_export(payload, op.passphrase.view());
  if (!bytes) return root_result::Failure{bytes.error()};
  if (auto approved = state.await_root_commit(); !approved) return root_result::Failure{approved.error()};
  if (auto written = write_new_recovery_file(op.path, *bytes); !written) return root_result::Failure{written.error()};
  return root_result::RecoveryExported{};
}

bool is_published_record_key(const SecretString& text) {
  return is_key32_base64url(text.view());
}

// Reads the copy without changing it, so there is no commit here. The signed invitation is encoded
// as a compact record and then split into QR frames, and each step's error ends the operation.
RootOperationResult create_pairing_invitation(const AddressBook& copy, const SecretString& root) {
  if (!is_published_record_key(copy.roster_record_key))
    return root_result::Failure{"Publish this identity's signed roster before creating a pairing invitation."};
  if (!copy.device_roster) return root_result::Failure{kNoRosterYet};
  auto invitation = issue_pairing_invitation(root.view(), *copy.device_roster);
  if (!invitation) return root_result::Failure{invitation.error()};
  auto encoded = records::encode_record_compact(*invitation);
  if (!encoded) return root_result::Failure{fmt::format("Could not encode the pairing invitation: {}", encoded.error())};
  auto frames = pairing_qr_frames(encoded->view());
  if (!frames) return root_result::Failure{frames.error()};
  return root_result::InvitationReady{std::move(*frames)};
}

// Before the verification and again after the unlock.
std::optional<std::string> contact_card_refusal(const AddressBook& copy) {
  if (!is_published_record_key(copy.roster_record_key))
    return "Publish your signed Brisel roster before sharing a secure contact card.";
  if (!copy.device_roster) return "This identity has no signed device roster.";
  if (auto ok = require_messaging_roster(copy.identity_id, *copy.device_roster); !ok) return ok.error();
  return std::nullopt;
}

// Fills the card from the copy, signs it and then encodes it as text. Signing has to follow the
// last field and come before the encoding, so a new field belongs above the signing call. Saving
// the profile is left to run_root_operation.
RootOperationResult sign_own_contact_card(const AddressBook& copy, const root_op::SignContactCard& op,
                                          const SecretString& root) {
  if (auto refused = contact_card_refusal(copy)) return root_result::Failure{*refused};
  ContactShareCard card;
  card.version = 2;
  card.identity_id = copy.identity_id;
  card.display_name = copy.profile.name;
  card.phone = copy.profile.phone;
  card.email = copy.profile.email;
  card.roster_record_key = std::string(copy.roster_record_key.view());
  card.roster = *copy.device_roster;
  if (auto signed_card = sign_contact_card_fields(card, root.view()); !signed_card)
    return root_result::Failure{signed_card.error()};
  auto text = encode_contact_card_text(card);
  brisel::secure_wipe(card.roster_record_key.data(), card.roster_record_key.size());
  if (!text) return root_result::Failure{text.error()};
  return root_result::ContactCardSigned{std::move(*text), op.rich_code};
}

// Accepts a card text only if it describes exactly what this installation holds now: the same
// identity id, the same roster and the same record key. A card signed before the latest roster
// change is refused, since its roster no longer equals the copy's.
RootOperationResult install_account_code(const AddressBook& copy, const root_op::InstallAccountCode& op,
                                         RootWorkerState& state) {
  auto card = parse_contact_card_text(op.card_text);
  if (!card) return root_result::Failure{card.error()};
  const bool same = card->identity_id == copy.identity_id && copy.device_roster && *copy.device_roster == card->roster &&
                    card->roster_record_key == copy.roster_record_key.view();
  // The wipe stands after the comparison, which reads the key, and ahead of the test, so a match
  // and a mismatch both pass through it.
  brisel::secure_wipe(card->roster_record_key.data(), card->roster_record_key.size());
  if (!same) return root_result::Failure{"This installation needs its current administrator-signed account code."};
  if (auto approved = state.await_root_commit(); !approved) return root_result::Failure{approved.error()};
  return root_result::ContactCardSigned{op.card_text, true};
}

RootOperationResult apply_recovery(AddressBook& copy, const root_op::ApplyRecovery& op, RootWorkerState& state,
                                   const RootKeyAuthorization& authorization, const RootOperationServices& services) {
  // The operation is const, but the payload behind its shared pointer is not, and the import below
  // moves it out. The same operation therefore cannot be applied a second time, even though the
  // pointer is still set.
  if (!op.recovered) return root_result::Failure{"Recovery completed without a signed device roster."};
  RootOperationContext context;
  bind_root_operation_context(context, state);
  // The recovered root key pair signs the publication of the roster the recovery commits.
  SecretString root = op.recovered->root_keypair.clone();
  auto message = apply_recovery_import(copy, std::move(*op.recovered), op.fetched, authorization, context,
                                       services.root_keys);
  if (!message) return root_result::Failure{message.error()};
  // The roster is read from the copy after the import, so the result carries what the import put
  // there and not the fetched roster from the operation.
  if (!copy.device_roster) return root_result::Failure{"Recovery completed without a signed device roster."};
  return root_result::RosterChanged{*copy.device_roster, std::move(*message), {}, std::move(root)};
}

// The grant step works on the copy and gets the worker's state through the context. Encoding and
// framing come after it, so they can fail when the roster may already be saved; run_root_operation
// looks at the saved state for that reason.
RootOperationResult approve_pairing_request(AddressBook& copy, const root_op::ApprovePairingRequest& op,
                                            RootWorkerState& state, const RootKeyAuthorization& authorization,
                                            const SecretString& root) {
  RootOperationContext context;
  bind_root_operation_context(context, state);
  auto grant = grant_pairing_request(copy, root.view(), op.request, op.fetched, authorization, context);
  if (!grant) return root_result::Failure{grant.error()};
  auto encoded = records::encode_record_compact(*grant);
  if (!encoded) return root_result::Failure{fmt::format("Could not encode the pairing grant: {}", encoded.error())};
  auto frames = pairing_qr_frames(encoded->view());
  if (!frames) return root_result::Failure{frames.error()};
  if (!copy.device_roster) return root_result::Failure{"The root operation produced no signed device roster."};
  return root_result::RosterChanged{*copy.device_roster, "Device added to the saved roster.", std::move(*frames),
                                    root.clone()};
}

RootOperationResult perform_root_operation(const RootOperation& operation, AddressBook& copy, RootWorkerState& state,
                                           const RootOperationServices& services) {
  // Replacement is sent off before the common verification, because it asks for its own while
  // creating the keys. Placed further down, it would prompt the user twice.
  if (std::holds_alternative<root_op::ReplaceIdentity>(operation)) return replace_identity(copy, state, services);
  // Export and card signing are tested here so that the user is not asked to verify for something
  // bound to be refused. Their handlers repeat the test later, when the copy is about to be used.
  if (std::holds_alternative<root_op::ExportRecoveryFile>(operation)) {
    if (auto refused = recovery_export_refusal(copy)) return root_result::Failure{*refused};
  }
  if (std::holds_alternative<root_op::SignContactCard>(operation)) {
    if (auto refused = contact_card_refusal(copy)) return root_result::Failure{*refused};
  }
  auto authorization = verify_user(services);
  if (!authorization) return root_result::Failure{authorization.error()};
  // Approving history sharing and installing an account code need the user's verification and a
  // commit approval, but not the root key, so they return before it is unlocked.
  if (const auto* sharing = std::get_if<root_op::ApproveHistorySharing>(&operation)) {
    if (auto approved = state.await_root_commit(); !approved) return root_result::Failure{approved.error()};
    return root_result::HistorySharingApproved{sharing->device_id};
  }
  if (const auto* code = std::get_if<root_op::InstallAccountCode>(&operation))
    return install_account_code(copy, *code, state);
  // Recovery brings its root key in the recovered payload. It has to branch off before the unlock
  // below, which looks for a key under the copy's present identity id.
  if (const auto* recovery = std::get_if<root_op::ApplyRecovery>(&operation))
    return apply_recovery(copy, *recovery, state, *authorization, services);
  auto root = unlock_root_key(*authorization, copy.identity_id, services.root_keys);
  if (!root) return root_result::Failure{root.error()};
  if (std::holds_alternative<root_op::RenewRoster>(operation)) return renew_roster(copy, state, *root);
  if (std::holds_alternative<root_op::CreatePairingInvitation>(operation)) return create_pairing_invitation(copy, *root);
  if (const auto* card = std::get_if<root_op::SignContactCard>(&operation)) return sign_own_contact_card(copy, *card, *root);
  if (const auto* approval = std::get_if<root_op::ApprovePairingRequest>(&operation))
    return approve_pairing_request(copy, *approval, state, *authorization, *root);
  if (const auto* exported = std::get_if<root_op::ExportRecoveryFile>(&operation))
    return export_recovery_file(copy, *exported, state, *root);
  // The last case is taken without a test. An operation type added to the variant without a branch
  // above would reach this line, and std::get would throw std::bad_variant_access.
  // UnlockSavedIdentity and ReadRecoveryFile do not come here, as run_root_operation handles them
  // first.
  return revoke_device(copy, std::get<root_op::RevokeDevice>(operation), state, *root);
}

}  // namespace

// Maps the operation's type to a number at compile time. SignContactCard, InstallAccountCode and
// ApproveHistorySharing share 6. ExportRecoveryFile has no line of its own and gets the final 5,
// as would a newly added type, without any compiler error.
std::uint8_t root_operation_reply_kind(const RootOperation& operation) {
  return std::visit(
      [](const auto& op) -> std::uint8_t {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, root_op::UnlockSavedIdentity>) return 0;
        if constexpr (std::is_same_v<T, root_op::ReplaceIdentity>) return 1;
        if constexpr (std::is_same_v<T, root_op::CreatePairingInvitation>) return 2;
        if constexpr (std::is_same_v<T, root_op::SignContactCard> || std::is_same_v<T, root_op::InstallAccountCode>)
          return 6;
        if constexpr (std::is_same_v<T, root_op::ApplyRecovery>) return 7;
        if constexpr (std::is_same_v<T, root_op::ApprovePairingRequest>) return 9;
        if constexpr (std::is_same_v<T, root_op::RenewRoster>) return 3;
        if constexpr (std::is_same_v<T, root_op::RevokeDevice>) return 4;
        if constexpr (std::is_same_v<T, root_op::ApproveHistorySharing>) return 6;
        if constexpr (std::is_same_v<T, root_op::ReadRecoveryFile>) return 8;
        return 5;
      },
      operation);
}

brisel::Result<void, std::string> commit_roster_change(RootWorkerState& state, const AddressBook& copy) {
  if (!copy.device_roster) return root_op_fail("The root operation produced no signed device roster.");
  if (auto fresh = require_fresh_device_roster(copy.identity_id, *copy.device_roster); !fresh)
    return brisel::Err(fresh.error());
  return state.commit_and_save_address_book(copy);
}

RecoveryVerifiers recovery_verifiers() {
  return RecoveryVerifiers{
      [](std::string_view keypair) { return identity_id_from_keypair(keypair); },
      [](const SignedDeviceRoster& roster, std::string_view identity_id) {
        return verify_signed_device_roster(identity_id, roster);
      }};
}

brisel::Result<brisel::Bytes, std::string> seal_recovery_export(RecoveryPayload& payload, std::string_view passphrase) {
  // The guard holds a reference, and its destructor runs after the return value has been built,
  // also if building it throws. It clears whatever the move left behind in the caller's payload.
  struct WipeOnExit {
    RecoveryPayload& record;
    ~WipeOnExit() { wipe_recovered_identity(record); }
  } wipe{payload};
  return build_recovery_file(std::move(payload), passphrase, recovery_verifiers());
}

RootOperationOutcome run_root_operation(AddressBook& copy, const RootOperation& operation, RootWorkerState& state,
                                        const RootOperationServices& services) {
  // Reading a recovery file needs its passphrase but no user verification and no commit, and it
  // leaves the copy alone. Its outcome therefore carries no saved address book.
  if (const auto* read = std::get_if<root_op::ReadRecoveryFile>(&operation)) {
    auto payload = read_recovery_file(read->path, read->passphrase.view(), recovery_verifiers());
    if (!payload) return {RootOperationOutcome::Failed{payload.error()}};
    return {RootOperationOutcome::Completed{
        std::nullopt, root_result::RecoveryRead{share_recovered_identity(std::move(*payload))}}};
  }
  if (const auto* unlock = std::get_if<root_op::UnlockSavedIdentity>(&operation)) {
    auto done = unlock_saved_identity(copy, *unlock, state, services);
    if (!done) return {RootOperationOutcome::Failed{done.error()}};
    return {RootOperationOutcome::Completed{state.take_persisted(), std::move(*done)}};
  }
  RootOperationResult result = perform_root_operation(operation, copy, state, services);
  // The profile the UI put into the copy is saved even when signing the card failed.
  if (std::holds_alternative<root_op::SignContactCard>(operation)) {
    // A failed save replaces the signing result, even a good one. After a successful save the
    // result is kept, so a refused card can still end as a completed operation.
    if (auto saved = state.commit_and_save_address_book(copy); !saved) return {RootOperationOutcome::Failed{saved.error()}};
  }
  // A save outranks the handler's result. If a pairing roster was saved but its QR frames could
  // not be made, the outcome is Completed with the saved data and a Failure inside, so the UI can
  // still take over what is on disk. Without a save, the same Failure becomes Failed below.
  if (state.persisted()) return {RootOperationOutcome::Completed{state.take_persisted(), std::move(result)}};
  if (auto* failure = std::get_if<root_result::Failure>(&result))
    return {RootOperationOutcome::Failed{std::move(failure->message)}};
  return {RootOperationOutcome::Completed{std::nullopt, std::move(result)}};
}

RootOperationBody root_operation_body(RootOperation operation, RootOperationServices services) {
  // Shared: the operation may hold secrets that cannot be copied, and the body must be copyable.
  auto shared = std::make_shared<RootOperation>(std::move(operation));
  // Copies of this body share one operation, so they also share a recovery payload that an earlier
  // run has already moved out.
  return [shared, services = std::move(services)](AddressBook& copy, RootWorkerState& state) {
    return run_root_operation(copy, *shared, state, services);
  };
}

}  // namespace zantle
