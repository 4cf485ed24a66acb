/*
 * Saves a working book once a callback confirms it, then hands the UI a copy, with a gate that
 * bars UI edits meanwhile. The gate rises after the confirmation. It falls when the save fails,
 * when the copy cannot be delivered, or when root_commit_adopted reports that the UI has taken the
 * book over.
 */
#include "src/root_operations/root_commit.hpp"

#include "src/address_book/address_book_file.hpp"
#include "src/address_book/contacts.hpp"

namespace zantle {
namespace {

std::optional<SecretString> clone_optional(const std::optional<SecretString>& s) {
  if (!s) return std::nullopt;
  return s->clone();
}

}  // namespace

// Written field by field because secrets are duplicated through clone(). A field added to
// AddressBook must be added here too: otherwise copies hold its default, and
// apply_contact_revocation would save that default over the real value.
AddressBook copy_address_book(const AddressBook& b) {
  AddressBook c;
  for (const auto& contact : b.contacts) c.contacts.push_back(copy_contact(contact));
  c.profile = b.profile;
  c.next_contact_id = b.next_contact_id;
  c.identity_id = b.identity_id;
  c.device_keypair = b.device_keypair.clone();
  c.device_encryption_key = b.device_encryption_key.clone();
  c.sync_key = b.sync_key.clone();
  c.roster_record_key = b.roster_record_key.clone();
  c.device_credential = b.device_credential;
  c.device_roster = b.device_roster;
  c.pending_pairing_request = b.pending_pairing_request;
  c.pending_pairing_device_keypair = b.pending_pairing_device_keypair.clone();
  c.pending_pairing_encryption_key = b.pending_pairing_encryption_key.clone();
  c.device_id = b.device_id;
  c.identity_format_version = b.identity_format_version;
  c.identity_may_be_shared = b.identity_may_be_shared;
  c.clock = b.clock;
  c.deleted_contacts = b.deleted_contacts;
  c.sync_sequence = b.sync_sequence;
  c.device_sync_sequences = b.device_sync_sequences;
  c.device_sync_sequence_floors = b.device_sync_sequence_floors;
  c.identity_keypair = clone_optional(b.identity_keypair);
  if (b.sync)
    c.sync = LegacySyncState{b.sync->record_key.clone(), b.sync->device_slot, b.sync->max_devices, b.sync->sync_code.clone()};
  c.storage_locked = b.storage_locked;
  return c;
}

brisel::Result<void, std::string> commit_root_operation(RootOperationContext& context, const AddressBook& working) {
  // A context without a callback counts as a refusal, and a refusal leaves the flags and the gate
  // untouched.
  auto confirmed = context.confirm_persistence ? context.confirm_persistence()
                                               : brisel::Result<void, std::string>(brisel::Err(std::string(
                                                     "The window closed before the root operation could commit.")));
  if (!confirmed) return brisel::Err(confirmed.error());
  context.persistence_confirmed.store(true);
  // Raised before the save, so the UI cannot make edits that the copy sent below would overwrite.
  context.gate->pending.store(true);
  auto saved = save_address_book(working, context.book_path, context.protector);
  if (!saved) {
    context.gate->pending.store(false);
    return brisel::Err(saved.error());
  }
  // Set as soon as the save succeeds: what follows concerns the UI alone and cannot turn the
  // commit into a failure.
  context.committed.store(true);
  // The book is saved; a UI that has gone away changes nothing.
  if (!context.send_to_ui || !context.send_to_ui(RootOperationCommit{context.operation, copy_address_book(working)}))
    context.gate->pending.store(false);
  return {};
}

brisel::Result<void, std::string> ui_edit_allowed(const RootCommitGate& gate) {
  if (gate.pending.load())
    return brisel::Err(std::string("A confirmed identity change is being saved. Try again when it has finished."));
  return {};
}

// Until this is called after a delivered commit, ui_edit_allowed keeps refusing edits.
void root_commit_adopted(RootCommitGate& gate) { gate.pending.store(false); }

}  // namespace zantle
