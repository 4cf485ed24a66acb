/*
 * Reads what the conversation pane and the history listing show from the stored rich state, and
 * keeps this device's own share card. Both readers first load the pair's session and check its
 * negotiation against the current rosters, then load the projection, apply the privacy settings
 * and build rows for the current time. The decoded projection is wiped on leaving either reader.
 * The share card is checked on import and again on load, because the roster it must match can
 * change in between.
 */
#include "src/conversations/conversation_view.hpp"

#include "src/address_book/contact_card.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/conversations/rich_pump.hpp"
#include "src/conversations/rich_state_reads.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/rich/rich_records.hpp"

namespace zantle {
namespace {

using brisel::Err;

// One fixed record ID within the scope of this identity and device, so a new import takes the
// place of the earlier card.
constexpr std::string_view kOwnCardRecord = "own-card";

// Owns its context and session, both moved out of load_view_base, so it does not depend on the
// lookups that produced them.
struct ViewBase {
  attachments::TransferContext context;
  rich::Session session;
  bool stale = false;  // the rosters moved on since the negotiation
};

// Whether a side's roster only moved on since the negotiation: the same identity and sync epoch, a
// higher revision (or the very roster negotiated), and the side's device still active (a device
// paired to either identity). Another roster under the negotiated revision is a fork, not a move.
bool side_roster_moved_on(const TranscriptPeer& side, const SignedDeviceRoster& roster) {
  if (!require_messaging_roster(side.identity_id, roster)) return false;
  // With revision 4 negotiated, a roster at 3 is refused here, one at 4 must also match the
  // negotiated hash below, and one at 5 goes straight to the device check. A changed sync epoch is
  // refused whatever the revision.
  if (roster.body.identity_id != side.identity_id || roster.body.sync_epoch != side.sync_epoch ||
      roster.body.revision < side.roster_revision) {
    return false;
  }
  if (roster.body.revision == side.roster_revision) {
    auto hash = rich_roster_hash(roster);
    if (!hash || *hash != side.roster_hash) return false;
  }
  return roster_lists_active_device(roster, side.device_id);
}

// Steps shared by the pane and the group listing: the pair's context, the stored session as it
// is, and its negotiation against both current rosters. With `keep_moved_rosters` a negotiation
// whose rosters only moved on (a device was paired) still gives its base, marked stale: the
// history it accepted stays valid for the same two devices, though the session cannot carry new
// events until it is negotiated again.
EventResult<ViewBase> load_view_base(const AddressBook& book, const SavedContact& contact,
                                     secure_store::SecureStore& store, std::string_view missing_session,
                                     bool keep_moved_rosters = false) {
  auto context = messaging_context_for_contact(book, contact);
  if (!context) return Err(context.error());
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  auto session = rich::load_rich_session(store, scope, rich::session_record_id(context->conversation_id));
  if (!session) return Err(session.error());
  // The caller supplies the wording, since a missing session means something different to the pane
  // than to the listing.
  if (!*session) return Err(std::string(missing_session));
  if (!book.device_roster) return Err(std::string("The local roster is unavailable."));
  if (!contact.peer_roster) return Err(std::string("The peer roster is unavailable."));
  // Refers into the session, so it must not be used once the return has moved that session out.
  const rich::NegotiationState& negotiation = (*session)->negotiation;
  bool stale = false;
  if (auto c = check_rich_negotiation(negotiation, *book.device_roster, *contact.peer_roster, context->conversation_id);
      !c) {
    // Only the error for a changed context can be forgiven, and only if the conversation is the
    // same and both sides pass. When any test fails, the caller gets the negotiation's original
    // error.
    stale = keep_moved_rosters && c.error() == kNegotiatedContextChanged &&
            negotiation.transcript.conversation_id == context->conversation_id &&
            side_roster_moved_on(local_transcript_side(negotiation), *book.device_roster) &&
            side_roster_moved_on(peer_transcript_side(negotiation), *contact.peer_roster);
    if (!stale) return Err(c.error());
  }
  return ViewBase{std::move(*context), std::move(**session), stale};
}

// Retention and the two visibility settings come from the user's privacy choices; only the row
// limit differs between the callers.
rich::RichHistoryPolicy view_policy(const Privacy& privacy, std::size_t limit) {
  return rich::RichHistoryPolicy{privacy.retention_seconds, limit, privacy.read_receipts, privacy.typing_indicators};
}

}  // namespace

// Looks only for the presence of stored records and needs no session, roster or decoding, so it
// can answer even when the view itself cannot be loaded.
EventResult<bool> rich_projection_exists(const AddressBook& book, const SavedContact& contact,
                                         secure_store::SecureStore& store) {
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  auto count = secure_store::read_extension_record(store, scope, rich::projection_count_id(contact.conversation_id));
  if (!count) return Err(count.error());
  if (*count) return true;  // the bytes wipe themselves
  // Even without a count record, a single leftover fragment means that history exists. A false
  // result therefore needs every possible slot to be read and found empty, and a read error is
  // returned instead of being taken for absence.
  for (std::size_t i = 0; i < rich::kMaxProjectionFragments; ++i) {
    auto chunk =
        secure_store::read_extension_record(store, scope, rich::projection_fragment_id(contact.conversation_id, i));
    if (!chunk) return Err(chunk.error());
    if (*chunk) return true;
  }
  return false;
}

// Builds the pane's rows and typing state, and accepts a session whose rosters only moved on. In
// that case the history still shows, but session_ready stays false.
EventResult<RichConversationView> load_rich_conversation_view(const AddressBook& book, const SavedContact& contact,
                                                              secure_store::SecureStore& store) {
  auto base = load_view_base(book, contact, store, "Exchange updated contact codes to enable rich messages.", true);
  if (!base) return Err(base.error());
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  // The offer is stored per peer device, so another device of the same contact has its own record.
  auto peer_offer = rich::load_rich_offer(store, scope, "offer-peer-" + base->context.peer_device_id);
  if (!peer_offer) return Err(peer_offer.error());
  if (!*peer_offer) return Err(std::string("The peer rich offer is unavailable."));
  // A peer offer that no longer matches the negotiated one stops the view here, before any history
  // is decoded.
  if (!rich::offer_matches_negotiation_peer(base->session.negotiation, **peer_offer)) {
    return Err(std::string("The peer offered a new profile; confirmation is pending."));
  }
  auto projection = load_rich_projection(book, store, base->context, base->session);
  if (!projection) return Err(projection.error());
  // The decoded history: its texts go once the rows are drawn from it.
  const records::WipedOnExit wipe_projection(*projection);
  auto privacy = load_privacy_settings(book, store);
  if (!privacy) return Err(privacy.error());
  // One reading serves both the rows and the typing check, so retention and typing expiry are
  // judged at the same moment.
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  const CredentialVerifier verify = identity_credential_verifier();
  RichConversationView view;
  // Both conditions are needed: a negotiation may have been completed and yet be stale against the
  // current rosters.
  view.session_ready = !base->stale && negotiation_is_ready(base->session.negotiation);
  auto rows = rich::build_rich_history_rows(*projection, view_policy(*privacy, kConversationViewRows), *now, verify);
  if (!rows) return Err(rows.error());
  view.rows = std::move(*rows);
  auto typing = rich::active_peer_typing(*projection, privacy->typing_indicators, *now, verify);
  if (!typing) return Err(typing.error());
  view.peer_typing = typing->has_value();
  return view;
}

// Unlike the pane, this leaves keep_moved_rosters off, so a roster change since the negotiation is
// an error and not a stale view. It also uses the history row limit in place of the pane's.
EventResult<std::vector<rich::RichHistoryRow>> load_rich_history_events(const AddressBook& book,
                                                                        const SavedContact& contact,
                                                                        secure_store::SecureStore& store) {
  auto base = load_view_base(book, contact, store, "The private rich session is unavailable.");
  if (!base) return Err(base.error());
  auto privacy = load_privacy_settings(book, store);
  if (!privacy) return Err(privacy.error());
  auto projection = load_rich_projection(book, store, base->context, base->session);
  if (!projection) return Err(projection.error());
  // Set up as soon as the projection exists, so the clock error below wipes it too. On success the
  // rows are built before the wipe runs.
  const records::WipedOnExit wipe_projection(*projection);
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  return rich::build_rich_history_rows(*projection, view_policy(*privacy, rich::kMaxHistoryRowLimit), *now,
                                       identity_credential_verifier());
}

// Saves a card for this device's own identity only after its own verification and a comparison
// with the address book; nothing is staged until both pass.
EventResult<void> import_own_share_card(const AddressBook& book, secure_store::SecureStore& store,
                                        const ContactShareCard& card) {
  if (auto c = verify_contact_card(card); !c) return Err(c.error());
  // The card must carry the identical roster, not merely the same identity, and the same roster
  // record key. The test for a local roster comes before the comparison that dereferences it.
  if (card.identity_id != book.identity_id || !book.device_roster || !(card.roster == *book.device_roster) ||
      card.roster_record_key != book.roster_record_key.view()) {
    return Err(std::string(
        "The own contact code does not match this linked account's current roster and reader capability."));
  }
  secure_store::ExtensionUpdate update{rich::rich_scope(book.identity_id, book.device_id), {}, {}};
  if (auto r = rich::stage_own_card(update.writes, std::string(kOwnCardRecord), card); !r) return Err(r.error());
  // The span covers the one local update, which stays alive until the call returns.
  return secure_store::commit_extension_updates(store, std::span<const secure_store::ExtensionUpdate>(&update, 1));
}

// Returns the saved card only while it still fits the current roster. After a roster change the
// stored record stays, but loading it fails until a card with the new roster is imported.
EventResult<ContactShareCard> load_own_share_card(const AddressBook& book, secure_store::SecureStore& store) {
  auto bytes =
      secure_store::read_extension_record(store, rich::rich_scope(book.identity_id, book.device_id), kOwnCardRecord);
  if (!bytes) return Err(bytes.error());
  if (!*bytes) {
    return Err(std::string("Import an administrator's current own-device share code before sharing from this linked "
                           "device."));
  }
  // The decrypted bytes are a wiping buffer, dropped on every path below.
  auto card = records::decode_record_json<ContactShareCard>((*bytes)->view());
  // The decoder's own error is replaced by the general text for malformed records.
  if (!card) return Err(std::string(rich::kRichMalformed));
  if (card->identity_id != book.identity_id || !book.device_roster || !(card->roster == *book.device_roster)) {
    return Err(std::string("The saved own-device share code needs a current administrator update."));
  }
  // Verified again on each load, so the import check is not relied on for a record read back from
  // the store.
  if (auto c = verify_contact_card(*card); !c) return Err(c.error());
  return std::move(*card);
}

}  // namespace zantle
