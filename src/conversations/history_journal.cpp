/*
 * Turns one rich envelope into the store changes that add it to this device's own history journal.
 * It first proves that the local device is still listed in its own verified roster, then checks
 * that the entry is valid, encodable and small enough to travel. Only then does it load the
 * journal, append to a copy in memory and return the resulting record writes and removals.
 */
#include "src/conversations/history_journal.hpp"

#include "src/conversations/conversation_receiver.hpp"
#include "src/device_history/history_frames.hpp"
#include "src/device_history/private_history.hpp"
#include "src/identity/device_roster.hpp"
#include "src/records/history.hpp"

namespace zantle {
namespace {

using brisel::Err;

}  // namespace

brisel::Result<std::optional<secure_store::ExtensionUpdate>, std::string> stage_history_entry(
    const AddressBook& book, const attachments::TransferContext& context, secure_store::SecureStore& store,
    const RichEnvelopeV3& envelope, HistoryDirection direction, std::uint64_t observed_at_unix) {
  using Out = std::optional<secure_store::ExtensionUpdate>;
  if (!history::is_history_kind(envelope)) return Out{};
  HistoryEntry entry{context.peer_identity_id, context.peer_device_id, direction, observed_at_unix, envelope};
  if (!book.device_roster) return Err(std::string("The current own roster is unavailable."));
  if (auto c = require_messaging_roster(book.identity_id, *book.device_roster); !c) return Err(c.error());
  if (!book.device_credential) return Err(std::string("The local device credential is unavailable."));
  constexpr std::string_view kUnlisted = "The local history device is revoked or unlisted.";
  auto valid = verify_signed_device_roster(book.identity_id, *book.device_roster);
  if (!valid) return Err(valid.error());
  bool listed = false;
  for (const auto& e : book.device_roster->body.devices) {
    // The whole credential must match, not just a device ID, and the roster entry must not be
    // revoked.
    if (!e.revoked_at_revision && e.credential == *book.device_credential) listed = true;
  }
  if (!*valid || !listed) return Err(std::string(kUnlisted));
  const CredentialVerifier verify = identity_credential_verifier();
  if (auto c = check_history_entry(entry, book.identity_id, book.device_id, verify); !c) return Err(c.error());
  // The encoded bytes are dropped; the call only tests that the envelope can be encoded.
  if (auto e = encode_rich_envelope(envelope, verify); !e) return Err(e.error());
  // A batch holding this one entry is built as a trial and then dropped. An entry too large to be
  // sent even on its own is refused here, before it takes a place in the journal.
  DeviceHistoryBatch batch{1, book.identity_id, book.device_id, 1, 1, {entry}};
  if (auto c = validate_device_history_batch(batch, verify); !c) return Err(c.error());
  auto batch_bytes = encode_history_batch(batch);
  if (!batch_bytes) return Err(batch_bytes.error());
  if (batch_bytes->size() > device_history::kMaxHistoryBatchBytes) {
    return Err(std::string("The own-device history batch exceeds its transport limit."));
  }
  auto scope = device_history::private_history_scope(book);
  if (!scope) return Err(scope.error());
  auto journal = device_history::load_history_journal(store, *scope);
  if (!journal) return Err(journal.error());
  history::Journal next = journal->value_or(history::Journal{});
  auto encoded = records::encode_record_compact(entry);
  if (!encoded) return Err(encoded.error());
  auto appended = history::append_journal_entry(next, history::journal_key(entry), encoded->bytes());
  if (!appended) return Err(appended.error());
  secure_store::ExtensionUpdate update{*scope, {}, {}};
  // No sequence number means that the journal already holds this entry. The update then has a
  // scope and no changes, and accept_incoming_rich_event leaves it out of its commit.
  if (!appended->sequence) return Out{std::move(update)};
  update.writes.push_back(
      secure_store::ExtensionWrite{history::event_record_id(*appended->sequence), brisel::SecretBytes(encoded->bytes())});
  auto journal_json = device_history::encode_history_journal(next);
  if (!journal_json) return Err(journal_json.error());
  update.writes.push_back(secure_store::ExtensionWrite{"journal", brisel::SecretBytes(journal_json->bytes())});
  // Entries pushed out by the append lose their event records in the same update that rewrites the
  // journal, so the two stay in step.
  for (auto seq : appended->dropped) update.removals.push_back(history::event_record_id(seq));
  return Out{std::move(update)};
}

}  // namespace zantle
