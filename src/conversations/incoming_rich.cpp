/*
 * Negotiates, loads and uses the rich messaging session between this device and one contact
 * device, and takes in the events that arrive over it. A session is built from both devices'
 * signed offers and is reused only while it still matches both rosters and the peer's offer;
 * otherwise loading it starts a new one. Handshake frames move it to the ready stage, and ordinary
 * events are checked against it before they reach the stored history. An incoming event is staged
 * piece by piece and stored by one commit at the end. Current sessions are kept in a process-wide
 * cache, and messages that may seed a history in the connection's memory.
 */
#include "src/conversations/incoming_rich.hpp"

#include <atomic>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "src/address_book/contact_card.hpp"
#include "src/conversations/conversation_receiver.hpp"
#include "src/conversations/conversation_sending.hpp"
#include "src/conversations/history_journal.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/record_nonces.hpp"
#include "src/conversations/rich_state_reads.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/text_forms.hpp"
#include "src/rich/offers.hpp"
#include "src/rich/rich_records.hpp"
#include "src/secure_store/connection_memory.hpp"
#include "src/secure_store/conversation_state.hpp"
#include "src/secure_store/rich_delivery_checks.hpp"

namespace zantle {
namespace {

using brisel::Err;
using rich::NegotiationState;

// The identity decides, and the device ID only breaks a tie between two devices of one identity.
// start_negotiation picks the initiator with this, so both ends must reach the same answer from
// the same two pairs.
bool pair_less(std::string_view ia, std::string_view da, std::string_view ib, std::string_view db) {
  if (ia != ib) return bytes_less(ia, ib);
  return bytes_less(da, db);
}

bool selected(const NegotiationState& s, RichCapability c) {
  return std::find(s.transcript.selected.begin(), s.transcript.selected.end(), c) != s.transcript.selected.end();
}

// Shifts the enumerator's value up by one. The result goes into the handshake message ID and into
// the envelope itself, so reordering the enumerators would change what is sent and make the two
// ends disagree.
std::uint8_t phase_number(NegotiationPhase p) { return static_cast<std::uint8_t>(static_cast<unsigned>(p) + 1); }

// Commits a single record as an update of its own. It suits a change that depends on no other
// record; import_peer_rich_offer and accept_incoming_rich_event gather their writes and commit
// them together instead.
RichResult<void> commit_one_write(secure_store::SecureStore& store, std::string scope, std::string id,
                                  brisel::SecretBytes bytes) {
  secure_store::ExtensionUpdate update{std::move(scope), {}, {}};
  update.writes.push_back(secure_store::ExtensionWrite{std::move(id), std::move(bytes)});
  return secure_store::commit_extension_updates(store, std::span<const secure_store::ExtensionUpdate>(&update, 1));
}

}  // namespace

// The hash covers the encoded signed roster as a whole. A transcript built on it is therefore tied
// to one exact roster, and check_peer_context refuses any other, even one with the same revision
// number.
RichResult<std::string> rich_roster_hash(const SignedDeviceRoster& roster) {
  auto json = records::encode_record_compact(roster);
  if (!json) return Err(std::string("The rich roster context could not be encoded."));
  return labelled_hash(kRosterHashLabel, json->bytes());
}

// The roster hash is taken from the contact card inside the offer, not from the address book.
// Comparing it with the saved roster is left to check_peer_context, which is how a session is
// found to be outdated once the saved roster moves on.
RichResult<TranscriptPeer> transcript_peer_from_offer(const rich::RichOfferCard& card) {
  auto offer_hash = rich::rich_offer_hash(card);
  if (!offer_hash) return Err(offer_hash.error());
  auto contact = parse_contact_card_text(card.body.contact_card);
  if (!contact) return Err(contact.error());
  auto roster_hash = rich_roster_hash(contact->roster);
  if (!roster_hash) return Err(roster_hash.error());
  return TranscriptPeer{card.body.identity_id, card.body.device_id,  card.body.roster_revision, card.body.sync_epoch,
                        card.body.generation,  std::move(*offer_hash), std::move(*roster_hash)};
}

// Works from its arguments alone and stores nothing; the callers save the result. Both devices
// must build an identical transcript, so the sides are placed by pair_less and not by who is
// local. If the local identity sorts after the peer's, the peer becomes the initiator, local_first
// is false and this device starts in the stage for the responder.
RichResult<NegotiationState> start_negotiation(const rich::RichOfferCard& local_offer,
                                               const rich::RichOfferCard& peer_offer,
                                               const SignedDeviceRoster& local_roster,
                                               const SignedDeviceRoster& peer_roster, std::string_view conversation_id,
                                               const rich::OfferReplayFloor& peer_floor, std::uint64_t now) {
  if (auto c = rich::verify_rich_offer_for_roster(local_offer, local_roster, now); !c) return Err(c.error());
  if (auto c = rich::verify_rich_offer_for_roster(peer_offer, peer_roster, now); !c) return Err(c.error());
  // The floor is only tested here and the advanced one is dropped; import_peer_rich_offer is where
  // a new floor is stored.
  if (auto c = rich::advance_offer_replay_floor(peer_floor, peer_offer); !c) return Err(c.error());
  auto local = transcript_peer_from_offer(local_offer);
  if (!local) return Err(local.error());
  auto peer = transcript_peer_from_offer(peer_offer);
  if (!peer) return Err(peer.error());
  const bool local_first = pair_less(local->identity_id, local->device_id, peer->identity_id, peer->device_id);
  auto chosen = rich::select_capabilities(local_offer.body.capabilities, peer_offer.body.capabilities);
  if (!chosen) return Err(chosen.error());
  NegotiationTranscript transcript{std::string(rich::kRichProfile), std::string(conversation_id),
                                   local_first ? *local : *peer, local_first ? *peer : *local, std::move(*chosen)};
  // This capability is required and not optional: negotiation_is_ready asks for it too, so a
  // session without it could go through the handshake and still not carry an ordinary event.
  if (std::find(transcript.selected.begin(), transcript.selected.end(), RichCapability::MailboxBudget6k) ==
      transcript.selected.end()) {
    return Err(std::string("Exchange current private contact codes on both devices before using this rich profile."));
  }
  if (auto c = validate_negotiation_transcript(transcript); !c) return Err(c.error());
  return NegotiationState{1, std::move(transcript), local_first, rich::initial_stage(local_first), now};
}

// The saved roster must be exactly the one the transcript was built on, and it must still list the
// device as active. With a transcript at revision 4 and a saved roster at revision 5, the check
// fails even if the device itself did not change. load_rich_session answers such a failure by
// negotiating again.
rich::Check check_peer_context(const TranscriptPeer& peer, const SignedDeviceRoster& roster) {
  if (auto c = require_messaging_roster(peer.identity_id, roster); !c) return c;
  auto hash = rich_roster_hash(roster);
  if (!hash) return Err(hash.error());
  const bool active = roster_lists_active_device(roster, peer.device_id);
  if (roster.body.identity_id != peer.identity_id || roster.body.revision != peer.roster_revision ||
      roster.body.sync_epoch != peer.sync_epoch || *hash != peer.roster_hash || !active) {
    return Err(std::string(kNegotiatedContextChanged));
  }
  return {};
}

// Both sides are compared with their rosters, because a change to this device's own roster
// outdates the session just as a change to the peer's does.
rich::Check check_rich_negotiation(const NegotiationState& state, const SignedDeviceRoster& local_roster,
                                   const SignedDeviceRoster& peer_roster, std::string_view conversation_id) {
  if (auto c = rich::check_saved_negotiation(state, conversation_id); !c) return c;
  if (auto c = check_peer_context(local_transcript_side(state), local_roster); !c) return c;
  return check_peer_context(peer_transcript_side(state), peer_roster);
}

// Being at the ready stage is not enough: the transcript is validated again on each call, so a
// stored state that claims to be ready with an invalid transcript carries no events.
bool negotiation_is_ready(const NegotiationState& state) {
  return state.version == 1 && state.stage == NegotiationStage::Ready &&
         validate_negotiation_transcript(state.transcript) && selected(state, RichCapability::MailboxBudget6k);
}

bool negotiation_allows(const NegotiationState& state, RichCapability capability) {
  return negotiation_is_ready(state) && selected(state, capability);
}

// Decides whether an ordinary event may be taken from the peer. The envelope must name the peer's
// identity, device and generation as the transcript has them, so an event from an earlier
// generation is refused even though its sender is the same device. An event kind that needs no
// capability passes on the session's readiness alone. Expired typing notices do not come through
// here; accept_incoming_rich_event judges them itself.
rich::Check check_peer_event_allowed(const NegotiationState& state, const RichEnvelopeV3& envelope,
                                     std::uint64_t now) {
  if (auto c = secure_store::check_rich_event_clock(envelope, now, identity_credential_verifier()); !c) return c;
  const TranscriptPeer& peer = peer_transcript_side(state);
  const auto needed = rich::required_rich_capability(envelope.event.kind_index());
  // A handshake frame needs no capability, yet it is not an ordinary event: it moves the
  // negotiation itself and is taken only by the frame check.
  const bool handshake = std::holds_alternative<RichEvent::Negotiate>(envelope.event.value);
  if (handshake || !negotiation_is_ready(state) || envelope.identity_id != peer.identity_id ||
      envelope.device_id != peer.device_id || envelope.generation != peer.generation ||
      (needed && !selected(state, *needed))) {
    return Err(std::string("The rich event is not enabled for this authenticated peer session."));
  }
  return {};
}

// The ID depends only on the transcript hash and the phase, with no random part. Building the same
// frame again therefore gives the same message ID, and a repeat is recognisable as the message
// already sent.
std::string handshake_message_id(std::string_view transcript_hash, NegotiationPhase phase) {
  brisel::Bytes input(transcript_hash.begin(), transcript_hash.end());
  input.push_back(phase_number(phase));
  // labelled over the label, a NUL, then the hash text and the phase byte
  brisel::Bytes all(kHandshakeMessageLabel.begin(), kHandshakeMessageLabel.end());
  all.push_back(0);
  all.insert(all.end(), input.begin(), input.end());
  auto digest = sha256(all);
  Uuid id{};
  std::copy_n(digest.begin(), 16, id.begin());
  // The first 16 digest bytes are given the version and variant bits of a UUID. The upper half of
  // byte 6 becomes 5, so 0xAB turns into 0x5B; the top two bits of byte 8 become 10, so 0xFF turns
  // into 0xBF.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x50);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return uuid_text(id);
}

// Builds the frame this device owes the peer, or nothing while it waits or is ready. The state is
// left as it was: only mark_negotiation_sent moves it on. Since the ID and the time both come from
// the state, calling this again before the frame is marked as sent yields the same envelope.
RichResult<std::optional<RichEnvelopeV3>> next_negotiation_event(const NegotiationState& state) {
  std::optional<NegotiationPhase> phase;
  switch (state.stage) {
    case NegotiationStage::SelectPending: phase = NegotiationPhase::Select; break;
    case NegotiationStage::ConfirmPending: phase = NegotiationPhase::Confirm; break;
    case NegotiationStage::FinalizePending: phase = NegotiationPhase::Finalize; break;
    default: return std::optional<RichEnvelopeV3>{};
  }
  auto hash = rich_transcript_hash(state.transcript);
  if (!hash) return std::optional<RichEnvelopeV3>{};
  const TranscriptPeer& local = local_transcript_side(state);
  RichEnvelopeV3 envelope{3,
                          handshake_message_id(*hash, *phase),
                          local.identity_id,
                          local.device_id,
                          local.generation,
                          phase_number(*phase),
                          state.created_at_unix,
                          RichEvent{RichEvent::Negotiate{NegotiationFrame{*phase, state.transcript, *hash}}}};
  if (auto c = validate_rich_envelope(envelope, identity_credential_verifier()); !c) return Err(c.error());
  return std::optional<RichEnvelopeV3>{std::move(envelope)};
}

// Moves the stage on once a frame is sent, and accepts a repeated report of the same send without
// a change. From SelectPending, Select leads to AwaitConfirm; a second Select is then accepted and
// the stage stays AwaitConfirm, while Finalize at that point is refused and also changes nothing.
rich::Check mark_negotiation_sent(NegotiationState& state, NegotiationPhase phase) {
  using S = NegotiationStage;
  using P = NegotiationPhase;
  const S s = state.stage;
  if (s == S::SelectPending && phase == P::Select) {
    state.stage = S::AwaitConfirm;
  } else if (s == S::ConfirmPending && phase == P::Confirm) {
    state.stage = S::AwaitFinalize;
  } else if (s == S::FinalizePending && phase == P::Finalize) {
    // The side that sends Finalize is ready at once, as no answer to that frame is awaited.
    state.stage = S::Ready;
  } else if (!((s == S::AwaitConfirm && phase == P::Select) || (s == S::AwaitFinalize && phase == P::Confirm) ||
               (s == S::Ready && phase == P::Finalize))) {
    return Err(std::string("The rich negotiation send is out of order."));
  }
  return {};
}

// Resolves a contact to one device pair and its conversation ID. The contact must be found as
// verified in the book before anything is derived, so the callers that start from this context
// cannot reach an unverified peer's records. The peer device comes from the resolved messaging
// target.
RichResult<attachments::TransferContext> messaging_context_for_contact(const AddressBook& book,
                                                                       const SavedContact& contact) {
  if (!find_verified_contact(book, contact)) {
    return Err(std::string("Verify this private contact before using rich messages."));
  }
  auto target = messaging_target_for_contact(book, contact);
  if (!target) return Err(target.error());
  const std::string& peer_device = target->peer_device.body.device_id;
  return attachments::TransferContext{
      book.identity_id, book.device_id, contact.zantle_address, peer_device,
      derive_conversation_id(book.identity_id, book.device_id, contact.zantle_address, peer_device)};
}

namespace {

// A stored session found current (its negotiation matching both rosters and the peer's offer) is
// kept under the nonces of its two records and the rosters' signatures: each pump tick, send and
// list asks for every pair's session, and most find it as it was.
struct SessionKey {
  std::string identity_id;
  std::string device_id;
  std::string conversation_id;
  std::string peer_device_id;
  std::string local_roster_signature;
  std::string peer_roster_signature;
  std::uint64_t local_roster_revision = 0;
  std::uint64_t peer_roster_revision = 0;
  // Nonces of the session record and then of the peer's offer, in that fixed order. A write to
  // either record gives it a new nonce, so the old cache entry no longer matches.
  brisel::Bytes nonces;
  auto operator<=>(const SessionKey&) const = default;
};

NonceKeyedCache<SessionKey, rich::Session, 512> current_sessions;

}  // namespace

std::uint64_t rich_session_record_loads() { return current_sessions.loads(); }

// Returns the cached session, the stored one, or a new one. This is not a plain read: when the
// stored session no longer matches the rosters or the peer's offer, a fresh negotiation replaces
// it and is committed before the call returns. contact_supports_capability serves callers that
// must not start a session.
RichResult<RichSessionState> load_rich_session(const AddressBook& book, const SavedContact& contact,
                                               secure_store::SecureStore& store) {
  auto context = messaging_context_for_contact(book, contact);
  if (!context) return Err(context.error());
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  if (!book.device_roster) return Err(std::string("The local roster is unavailable."));
  if (!contact.peer_roster) return Err(std::string("The peer roster is unavailable."));
  const std::string session_id = rich::session_record_id(context->conversation_id);
  const std::string peer_offer_id = "offer-peer-" + context->peer_device_id;
  SessionKey key{book.identity_id,
                 book.device_id,
                 context->conversation_id,
                 context->peer_device_id,
                 book.device_roster->root_signature,
                 contact.peer_roster->root_signature,
                 book.device_roster->body.revision,
                 contact.peer_roster->body.revision,
                 {}};
  RecordNonceReader nonces(store, scope);
  const std::string ids[] = {session_id, peer_offer_id};
  if (auto r = nonces.append_each(key.nonces, ids); !r) return Err(r.error());
  if (auto kept = current_sessions.find(key)) return RichSessionState{std::move(*kept), std::move(*context)};
  auto stored = rich::load_rich_session(store, scope, session_id);
  if (!stored) return Err(stored.error());
  if (*stored) {
    const rich::Session& s = **stored;
    // A stored session that is malformed in itself is an error and stays as it is. One that is
    // well formed but no longer matches the rosters or the offer falls through to the negotiation
    // below.
    if (auto c = rich::check_session(s); !c) return Err(c.error());
    if (check_rich_negotiation(s.negotiation, *book.device_roster, *contact.peer_roster, context->conversation_id)) {
      auto peer_offer = rich::load_rich_offer(store, scope, peer_offer_id);
      if (!peer_offer) return Err(peer_offer.error());
      if (*peer_offer) {
        if (rich::offer_hash_matches(s, **peer_offer)) {
          // The nonces were read before the records: a write in between leaves an entry under
          // nonces that no record holds any more, which is never found.
          current_sessions.keep(std::move(key), s);
          return RichSessionState{s, std::move(*context)};
        }
      }
    }
  }
  auto local_offer = rich::load_rich_offer(store, scope, "offer-local-current");
  if (!local_offer) return Err(local_offer.error());
  if (!*local_offer) return Err(std::string("Share an updated private contact code to enable rich messages."));
  auto peer_offer = rich::load_rich_offer(store, scope, peer_offer_id);
  if (!peer_offer) return Err(peer_offer.error());
  if (!*peer_offer) return Err(std::string("Exchange updated private contact codes before using rich messages."));
  // The offer was looked up under the device's ID, but the record's name proves nothing about its
  // contents, so the device named inside is compared as well.
  if ((*peer_offer)->body.device_id != context->peer_device_id) {
    return Err(std::string("The rich code belongs to another device."));
  }
  auto floor = rich::load_offer_floor(store, scope, "floor-peer-" + context->peer_device_id);
  if (!floor) return Err(floor.error());
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  auto negotiation = start_negotiation(**local_offer, **peer_offer, *book.device_roster, *contact.peer_roster,
                                       context->conversation_id, floor->value_or(rich::OfferReplayFloor{}), *now);
  if (!negotiation) return Err(negotiation.error());
  std::uint64_t next_sequence = rich::kFirstEventSequence;
  // Event sequence numbers go on counting while this device's own generation stays the same, so a
  // renegotiation does not hand out a number twice within it. If the stored session stands at 20
  // and both generations are 2, the new session also starts at 20; if the new generation is 3, it
  // starts at the first event number again.
  if (*stored &&
      local_transcript_side((*stored)->negotiation).generation == local_transcript_side(*negotiation).generation) {
    next_sequence = (*stored)->next_sequence;
  }
  rich::Session session{1, std::move(*negotiation), next_sequence};
  std::vector<secure_store::ExtensionWrite> writes;
  if (auto r = rich::stage_rich_session(writes, session_id, session); !r) return Err(r.error());
  // Only the first staged write is taken, which relies on stage_rich_session staging the session
  // as one record. The new session is not put in the cache: its write changed the nonce, so the
  // next load reads it back and keeps it then.
  if (auto r = commit_one_write(store, scope, session_id, std::move(writes.front().data)); !r) return Err(r.error());
  return RichSessionState{std::move(session), std::move(*context)};
}

// Answers from what is stored and changes nothing. A store error, an absent session or offer, an
// outdated roster and an unfinished handshake all give false, so a caller cannot tell a failure
// from a capability that is really absent. It does not use the session cache, so each call reads
// the records.
bool contact_supports_capability(const AddressBook& book, const SavedContact& contact,
                                 secure_store::SecureStore& store, RichCapability capability) {
  auto context = messaging_context_for_contact(book, contact);
  if (!context) return false;
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  auto stored = rich::load_rich_session(store, scope, rich::session_record_id(context->conversation_id));
  if (!stored || !*stored) return false;
  const rich::Session& s = **stored;
  auto peer_offer = rich::load_rich_offer(store, scope, "offer-peer-" + context->peer_device_id);
  if (!peer_offer || !*peer_offer) return false;
  if (!rich::offer_hash_matches(s, **peer_offer)) return false;
  if (s.version != 1 || s.next_sequence <= 3) return false;
  if (!negotiation_allows(s.negotiation, capability)) return false;
  if (!book.device_roster || !contact.peer_roster) return false;
  return static_cast<bool>(
      check_rich_negotiation(s.negotiation, *book.device_roster, *contact.peer_roster, context->conversation_id));
}

// Stores a new offer from a known contact, together with its replay floor and, where needed, a
// renegotiated session. The contact must already be in the book with a roster, because the offer
// is verified against that saved roster and not against the one it carries.
RichResult<void> import_peer_rich_offer(const AddressBook& book, secure_store::SecureStore& store,
                                        const rich::RichOfferCard& offer) {
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  const SavedContact* contact = nullptr;
  for (const auto& c : book.contacts) {
    if (c.zantle_address == offer.body.identity_id) {
      contact = &c;
      break;
    }
  }
  if (!contact) return Err(std::string("Import the signed contact before its rich offer."));
  if (!contact->peer_roster) return Err(std::string("The peer has no trusted device roster."));
  if (auto c = rich::verify_rich_offer_for_roster(offer, *contact->peer_roster, *now); !c) return Err(c.error());
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  const std::string floor_id = "floor-peer-" + offer.body.device_id;
  auto floor = rich::load_offer_floor(store, scope, floor_id);
  if (!floor) return Err(floor.error());
  // An offer the floor refuses ends the import here, before anything is staged, so the offer
  // stored earlier stays in place.
  auto next_floor = rich::advance_offer_replay_floor(floor->value_or(rich::OfferReplayFloor{}), offer);
  if (!next_floor) return Err(next_floor.error());
  secure_store::ExtensionUpdate update{scope, {}, {}};
  if (auto r = rich::stage_rich_offer(update.writes, "offer-peer-" + offer.body.device_id, offer); !r) {
    return Err(r.error());
  }
  if (auto r = rich::stage_offer_floor(update.writes, floor_id, *next_floor); !r) return Err(r.error());
  // The session is touched only when the offer comes from the device this contact's messages go
  // to. For another device of the contact, or a contact without a usable context, the offer and
  // its floor are still saved.
  if (auto context = messaging_context_for_contact(book, *contact);
      context && context->peer_device_id == offer.body.device_id) {
    const std::string session_id = rich::session_record_id(context->conversation_id);
    auto stored = rich::load_rich_session(store, scope, session_id);
    if (!stored) return Err(stored.error());
    auto local_offer = rich::load_rich_offer(store, scope, "offer-local-current");
    if (!local_offer) return Err(local_offer.error());
    if (*stored && *local_offer) {
      auto local_hash = rich::rich_offer_hash(**local_offer);
      if (!local_hash) return Err(local_hash.error());
      const auto& old = (*stored)->negotiation;
      // Renegotiate only if one of the two offers differs from those the session was built on.
      // Importing the same offer again thus leaves a running handshake or a ready session alone.
      if ((*local_hash != local_transcript_side(old).offer_hash || !rich::offer_matches_negotiation_peer(old, offer)) &&
          book.device_roster) {
        // A negotiation that cannot start does not fail the import: the offer and floor are still
        // committed, and the stored session is left unchanged.
        if (auto fresh = start_negotiation(**local_offer, offer, *book.device_roster, *contact->peer_roster,
                                           context->conversation_id, *next_floor, *now)) {
          // The same rule as in load_rich_session: an unchanged local generation keeps its count.
          // It must be worked out before fresh is moved into the session below.
          const std::uint64_t next = local_transcript_side(old).generation == local_transcript_side(*fresh).generation
                                         ? (*stored)->next_sequence
                                         : rich::kFirstEventSequence;
          if (auto r = rich::stage_rich_session(update.writes, session_id, rich::Session{1, std::move(*fresh), next});
              !r) {
            return Err(r.error());
          }
        }
      }
    }
  }
  // The offer, its floor and any new session are committed as one update, so a failure cannot
  // leave the floor ahead of the offer it belongs to.
  return secure_store::commit_extension_updates(store, std::span<const secure_store::ExtensionUpdate>(&update, 1));
}

namespace {

// The conversation's stored messages from before rich messaging join the projection as legacy
// seeds, so that later rich events (reactions, edits, replies, read receipts) can find them: of
// the latest 512 by time, then ID, as many of the newest as leave room; system rows and IDs that
// are not canonical UUID texts are left out, and so is a message no seed can hold (no time, an
// empty or over-long text): a peer's empty plain message must not make the whole history
// unreadable.
// The messages that may seed: a pure function of the stored rows, so a connection keeps it until
// any row of its store changes, and a history loaded again does not read every message again.
std::atomic<std::uint64_t> seed_loads{0};

// The first of the messages (sorted by time, then message ID) that may seed, and whether one does.
std::size_t first_seed_candidate(const std::vector<LocalMessage>& messages) {
  // The window is cut before may_seed filters it, so rows left out still use up places. With a
  // limit of 512, 600 messages start at index 88, and if 10 of the last 512 are system rows, 502
  // candidates remain. With 300 messages the start is 0; the comparison keeps the unsigned
  // subtraction from wrapping.
  return messages.size() > rich::kMaxProjectionMessages ? messages.size() - rich::kMaxProjectionMessages : 0;
}

bool may_seed(const LocalMessage& m) {
  if (m.direction == MessageDirection::System || !records::is_canonical_non_nil_uuid(m.message_id)) return false;
  return m.created_at_unix != 0 && !m.content.empty() && m.content.size() <= kMaxRichTextBytes;
}

// The result points into the connection's memory and is not a copy, so it should be used before
// anything can replace the kept entry. It is const because later calls with the same stamp share
// it.
RichResult<const std::vector<LocalMessage>*> seed_candidates(secure_store::SecureStore& store,
                                                             std::string_view conversation_id) {
  // The stamp is read before the messages. If a row changes in between, the newer messages are
  // kept under the older stamp, and the next call, seeing another stamp, loads them again.
  auto stamp = secure_store::store_change_stamp(store);
  if (!stamp) return Err(stamp.error());
  auto& memory = secure_store::connection_memory(store);
  if (const auto* kept = secure_store::find_kept_seed_messages(memory, conversation_id, *stamp)) return &kept->messages;
  seed_loads.fetch_add(1, std::memory_order_relaxed);
  auto messages = secure_store::load_conversation_messages(store, conversation_id);
  if (!messages) return Err(messages.error());
  secure_store::KeptConversationMessages kept;
  kept.conversation_id = std::string(conversation_id);
  kept.stamp = *stamp;
  // Already sorted by time, then message ID.
  for (std::size_t n = first_seed_candidate(*messages); n < messages->size(); ++n) {
    LocalMessage& m = (*messages)[n];
    if (may_seed(m)) kept.messages.push_back(std::move(m));
  }
  // A moved-from short text leaves its bytes in the string itself: wipe each whole buffer.
  for (auto& m : *messages) brisel::secure_wipe(m.content.data(), m.content.capacity());
  return &secure_store::keep_seed_messages(memory, std::move(kept)).messages;
}

// Seeds fill the projection to 64 entries short of its message limit: new messages then join the
// window a while before the oldest seeds have to leave, and a load after that, with the window
// full of rich messages, adds no seed that the next message would only push out again.
constexpr std::size_t kSeedRoom = 64;

// Adds older plain messages to a projection in memory; they reach the store only if the caller
// stages the projection afterwards. One message ID standing for two different messages is an
// error, as later events refer to messages by ID and could not tell which was meant. Lack of room
// is not an error.
RichResult<void> seed_legacy_messages(secure_store::SecureStore& store, std::string_view conversation_id,
                                      rich::RichProjection& projection) {
  auto candidates = seed_candidates(store, conversation_id);
  if (!candidates) return Err(candidates.error());
  // Every candidate the projection holds is checked against its stored message; the new ones are
  // listed oldest first.
  std::vector<const LocalMessage*> fresh;
  // The keys are views into the kept messages, which do not change while this function runs.
  std::map<std::string_view, const LocalMessage*> listed;
  for (const LocalMessage& m : **candidates) {
    // An ID that already belongs to a rich event needs no seed, and its contents are not compared.
    if (projection.events.contains(m.message_id)) continue;
    const bool outgoing = m.direction == MessageDirection::Outgoing;
    if (auto held = projection.legacy.find(m.message_id); held != projection.legacy.end()) {
      if (held->second.outgoing == outgoing && held->second.created_at_unix == m.created_at_unix &&
          held->second.text == m.content) {
        continue;
      }
      return Err(std::string("The legacy message ID already belongs to another immutable message."));
    }
    if (auto twin = listed.find(m.message_id); twin != listed.end()) {
      const LocalMessage& o = *twin->second;
      if (o.direction == m.direction && o.created_at_unix == m.created_at_unix && o.content == m.content) continue;
      return Err(std::string("The legacy message ID already belongs to another immutable message."));
    }
    listed.emplace(m.message_id, &m);
    fresh.push_back(&m);
  }
  // Only the newest that fit are seeded, and a projection without room is loaded as it is: the
  // window of a long conversation never stops the conversation.
  const std::size_t held = rich::projection_message_count(projection);
  const std::size_t limit = rich::kMaxProjectionMessages - kSeedRoom;
  // With a message limit of 512 the seeds may fill it to 448. If 440 are held and 20 are fresh,
  // the 8 newest are taken, at indexes 12 to 19. At 448 or more the result is 0, which also keeps
  // the subtraction from wrapping.
  std::size_t take = held >= limit ? 0 : std::min(fresh.size(), limit - held);
  const CredentialVerifier verify = identity_credential_verifier();
  while (take > 0) {
    std::vector<std::string> added;
    for (std::size_t n = fresh.size() - take; n < fresh.size(); ++n) {
      const LocalMessage& m = *fresh[n];
      projection.legacy.emplace(m.message_id, rich::LegacySeed{m.message_id, m.direction == MessageDirection::Outgoing,
                                                               m.created_at_unix, m.content, m.created_at_unix});
      added.push_back(m.message_id);
    }
    // Seeds only lower the count of unavailable targets; what can refuse them is the encoded size,
    // and then half as many are tried.
    if (rich::check_rich_projection_quota(projection, verify)) return {};
    // Take back exactly what this round added, so the next one starts from the projection as it
    // was loaded. None of these IDs was among the legacy messages before, since the loop above
    // passed over those. From 8 the rounds go to 4, 2, 1 and then 0, which ends with success and
    // no seeds.
    for (const auto& id : added) {
      auto node = projection.legacy.extract(id);
      if (node) brisel::secure_wipe(node.mapped().text.data(), node.mapped().text.capacity());
    }
    take /= 2;
  }
  return {};
}

}  // namespace

std::uint64_t seed_message_loads() { return seed_loads.load(std::memory_order_relaxed); }

// Lets a caller that has already read the conversation spare seed_candidates the same read. The
// messages must be the whole conversation, sorted by time and then message ID, as the store held
// it at the given stamp; a wrong pairing would be served until the stamp changes. They are copied,
// since the caller keeps its own list.
void keep_seed_candidates(secure_store::SecureStore& store, std::string_view conversation_id,
                          std::pair<std::int64_t, std::int64_t> stamp, const std::vector<LocalMessage>& messages) {
  auto& memory = secure_store::connection_memory(store);
  if (secure_store::find_kept_seed_messages(memory, conversation_id, stamp)) return;
  secure_store::KeptConversationMessages kept;
  kept.conversation_id = std::string(conversation_id);
  kept.stamp = stamp;
  for (std::size_t n = first_seed_candidate(messages); n < messages.size(); ++n) {
    if (may_seed(messages[n])) kept.messages.push_back(messages[n]);
  }
  secure_store::keep_seed_messages(memory, std::move(kept));
}

// Loads the pair's history, or starts an empty one if nothing was stored, and then adds seeds. The
// count record decides which: without it no fragment may exist, and with it every counted fragment
// must. A damaged history is an error and does not become an empty one, because the next staged
// event would then overwrite it. Nothing is written here.
RichResult<rich::RichProjection> load_rich_projection(const AddressBook& book, secure_store::SecureStore& store,
                                                      const attachments::TransferContext& context,
                                                      const rich::Session& session) {
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  const auto& t = session.negotiation.transcript;
  auto count_bytes = secure_store::read_extension_record(store, scope, rich::projection_count_id(context.conversation_id));
  if (!count_bytes) return Err(count_bytes.error());
  rich::RichProjection projection;
  // Every return wipes what is left here: all of it on a refusal, only the moved-from shell when
  // the projection is handed back.
  const records::WipedOnExit wipe_projection(projection);
  if (!*count_bytes) {
    // Look for fragments under each possible number. A leftover one means that a history exists
    // whose count is gone, and starting afresh would replace it.
    for (std::size_t i = 0; i < rich::kMaxProjectionFragments; ++i) {
      auto part = secure_store::read_extension_record(store, scope, rich::projection_fragment_id(context.conversation_id, i));
      if (!part) return Err(part.error());
      if (*part) return Err(std::string("A rich history index is missing; existing fragments were preserved."));
    }
    if (!validate_negotiation_transcript(t) ||
        (context.local_device_id != t.initiator.device_id && context.local_device_id != t.responder.device_id)) {
      return Err(std::string("The rich projection does not belong to this device."));
    }
    projection.version = 1;
    projection.context = t;
    projection.local_device_id = context.local_device_id;
  } else {
    auto count = rich::read_projection_fragment_count(
        std::string_view(reinterpret_cast<const char*>((*count_bytes)->data()), (*count_bytes)->size()));
    if (!count) return Err(count.error());
    // The decrypted chunks, then their join: held in wiping buffers sized once, so that no early
    // return and no growth leaves history text behind in freed memory.
    std::vector<brisel::SecretBytes> parts;
    parts.reserve(*count);
    std::size_t total = 0;
    for (std::size_t i = 0; i < *count; ++i) {
      auto part =
          secure_store::read_extension_record(store, scope, rich::projection_fragment_id(context.conversation_id, i));
      if (!part) return Err(part.error());
      if (!*part) return Err(std::string("A protected rich history fragment is missing; existing data was kept."));
      total += (*part)->size();
      // Checked as each fragment arrives, so the joined buffer is not allocated for an oversized
      // history.
      if (total > rich::kMaxProjectionBytes) return Err(std::string("Protected rich history exceeds its size limit."));
      parts.push_back(std::move(**part));
    }
    brisel::SecretBytes joined(total);
    std::size_t at = 0;
    for (const auto& part : parts) {
      if (!part.empty()) std::memcpy(joined.data() + at, part.data(), part.size());
      at += part.size();
    }
    parts.clear();
    const std::string_view text(reinterpret_cast<const char*>(joined.data()), joined.size());
    auto decoded = records::decode_record_json<rich::RichProjection>(text, records::DecodeLimits{text.size() + 1});
    constexpr std::string_view kMalformed = "Protected rich history is malformed; existing data was kept.";
    if (!decoded) return Err(std::string(kMalformed));
    projection = std::move(*decoded);
    if (projection.local_device_id != context.local_device_id) return Err(std::string(kMalformed));
    // The history is first validated under the context it was saved with. If that context is
    // replaced below, it is validated once more, because its events must also hold under the new
    // one.
    if (auto c = rich::validate_rich_projection(projection, identity_credential_verifier()); !c) return Err(c.error());
    if (!(projection.context == t)) {
      // A re-derived session keeps the history of the same two devices under its new transcript,
      // never under an older one.
      const auto& old = projection.context;
      // Both devices must keep their roles, and neither generation may go back. Going from
      // generations 2 and 5 to 3 and 5 is accepted; going to 1 and 6 is refused, although one of
      // them rose.
      const bool same_pair = old.conversation_id == t.conversation_id &&
                             old.initiator.identity_id == t.initiator.identity_id &&
                             old.initiator.device_id == t.initiator.device_id &&
                             old.responder.identity_id == t.responder.identity_id &&
                             old.responder.device_id == t.responder.device_id &&
                             t.initiator.generation >= old.initiator.generation &&
                             t.responder.generation >= old.responder.generation;
      if (!same_pair) return Err(std::string("A different or older device context cannot replace this private history."));
      projection.context = t;
      if (auto c = rich::validate_rich_projection(projection, identity_credential_verifier()); !c) {
        return Err(c.error());
      }
    }
  }
  // Seeding runs for a stored history as well as a new one, so plain messages saved since the last
  // load can still join it.
  if (auto seeded = seed_legacy_messages(store, context.conversation_id, projection); !seeded) {
    return Err(seeded.error());
  }
  return projection;
}

// Stages the whole projection anew, not just what changed. For three parts it writes fragments 0
// to 2 and the count 3, and removes each number from 3 up to the limit. The writes and removals
// must be committed together: a new count beside old fragments would join pieces of two different
// histories.
RichResult<void> stage_rich_projection(std::vector<secure_store::ExtensionWrite>& writes,
                                       std::vector<std::string>& removals, const attachments::TransferContext& context,
                                       const rich::RichProjection& projection) {
  auto encoded = rich::encode_rich_projection(projection);
  if (!encoded) return Err(encoded.error());
  auto parts = rich::split_projection_fragments(encoded->view());
  if (!parts) return Err(parts.error());
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const auto& part = (*parts)[i];
    writes.push_back(secure_store::ExtensionWrite{
        rich::projection_fragment_id(context.conversation_id, i),
        brisel::SecretBytes(brisel::ByteView(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()))});
  }
  // The count is stored as decimal text, the form load_rich_projection hands to
  // read_projection_fragment_count.
  std::string count = std::to_string(parts->size());
  writes.push_back(secure_store::ExtensionWrite{
      rich::projection_count_id(context.conversation_id),
      brisel::SecretBytes(brisel::ByteView(reinterpret_cast<const std::uint8_t*>(count.data()), count.size()))});
  brisel::secure_wipe(count.data(), count.size());
  // Every chunk number the new count does not use goes, whatever was stored before.
  for (std::size_t i = parts->size(); i < rich::kMaxProjectionFragments; ++i) {
    removals.push_back(rich::projection_fragment_id(context.conversation_id, i));
  }
  return {};
}

// Checks one incoming event and stores all its effects in a single commit at the end. Handshake
// frames, expired typing notices and other events take separate paths, which only change local
// copies and staged writes. A refusal on any path therefore returns before the event or the new
// provider state is stored. Loading the session at the start is the exception, as it may commit a
// fresh negotiation of its own.
RichResult<void> accept_incoming_rich_event(const AddressBook& book, const SavedContact& contact,
                                            secure_store::SecureStore& store, const RichEnvelopeV3& envelope,
                                            const brisel::SecretBytes& provider_state,
                                            AttachmentServices& attachments, GroupEvents& groups) {
  auto loaded = load_rich_session(book, contact, store);
  if (!loaded) return Err(loaded.error());
  rich::Session session = std::move(loaded->session);
  // A reference into loaded, whose session was moved out above while its context stays whole.
  const attachments::TransferContext& context = loaded->context;
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  const CredentialVerifier verify = identity_credential_verifier();
  if (auto c = validate_rich_envelope(envelope, verify); !c) return Err(c.error());
  // Tested before the paths divide, so handshake frames and expired notices are bound to the
  // delivering device too.
  if (envelope.identity_id != context.peer_identity_id || envelope.device_id != context.peer_device_id) {
    return Err(std::string("The rich event does not match its authenticated delivery sender."));
  }
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  std::vector<secure_store::ExtensionWrite> writes;
  std::vector<std::string> removals;
  std::optional<secure_store::ExtensionUpdate> transfer;
  std::vector<secure_store::ExtensionUpdate> group_changes;
  if (const auto* negotiate = std::get_if<RichEvent::Negotiate>(&envelope.event.value)) {
    const auto& frame = negotiate->frame;
    // Only a Select frame may bring in another transcript. A later phase with a foreign transcript
    // skips this block and is judged against the session as it stands.
    if (frame.phase == NegotiationPhase::Select && !(frame.transcript == session.negotiation.transcript)) {
      // The peer restarted with other offers: rebuild from the current signed offers first.
      auto local_offer = rich::load_rich_offer(store, scope, "offer-local-current");
      if (!local_offer) return Err(local_offer.error());
      if (!*local_offer) return Err(std::string("The updated local rich offer is unavailable."));
      auto peer_offer = rich::load_rich_offer(store, scope, "offer-peer-" + context.peer_device_id);
      if (!peer_offer) return Err(peer_offer.error());
      if (!*peer_offer) return Err(std::string("The peer rich offer is unavailable."));
      auto floor = rich::load_offer_floor(store, scope, "floor-peer-" + context.peer_device_id);
      if (!floor) return Err(floor.error());
      if (!book.device_roster) return Err(std::string("The local roster is unavailable."));
      if (!contact.peer_roster) return Err(std::string("The peer roster is unavailable."));
      auto fresh = start_negotiation(**local_offer, **peer_offer, *book.device_roster, *contact.peer_roster,
                                     context.conversation_id, floor->value_or(rich::OfferReplayFloor{}), *now);
      if (!fresh) return Err(fresh.error());
      // The peer's transcript is not adopted on its word: it must equal the one this device
      // derives from the stored offers, and only then is the session's negotiation replaced.
      if (!(fresh->transcript == frame.transcript)) {
        return Err(std::string("This capability restart does not match the exact current signed offers."));
      }
      // The count restarts only with a new local generation; otherwise the session keeps its next
      // number, as in load_rich_session.
      if (local_transcript_side(session.negotiation).generation != local_transcript_side(*fresh).generation) {
        session.next_sequence = rich::kFirstEventSequence;
      }
      session.negotiation = std::move(*fresh);
    }
    // This comes after a possible restart, so the frame is checked against the negotiation it
    // belongs to.
    if (auto c = rich::check_negotiation_event(session.negotiation, envelope, verify); !c) return Err(c.error());
  } else if (const auto* typing = std::get_if<RichEvent::Typing>(&envelope.event.value);
             typing && typing->expires_at_unix <= *now) {
    // A typing notice that arrives too late is not refused: once checked it goes on to the commit
    // with its provider state, but is not applied to the history. It must still come from a ready
    // session, the current generation and a peer with the capability.
    const auto& peer = peer_transcript_side(session.negotiation);
    if (!negotiation_is_ready(session.negotiation) || envelope.generation != peer.generation ||
        !selected(session.negotiation, RichCapability::Typing)) {
      return Err(std::string("This transient event belongs to another session."));
    }
    // The clock check is made as of the last second the notice was live, since the present time is
    // already past it. A notice that expires at 1000 and arrives at 1005 is checked at 999. An
    // expiry of 0 stays 0, as subtracting would wrap around.
    const std::uint64_t reference = typing->expires_at_unix == 0 ? 0 : typing->expires_at_unix - 1;
    if (auto c = secure_store::check_rich_event_clock(envelope, reference, verify); !c) return Err(c.error());
  } else {
    if (auto c = check_peer_event_allowed(session.negotiation, envelope, *now); !c) return Err(c.error());
    if (const auto* file = std::get_if<RichEvent::Attachment>(&envelope.event.value)) {
      if (auto c = validate_rich_attachment(file->attachment); !c) return Err(c.error());
      // The incoming transfer is registered with the event, so its chunks find a descriptor.
      auto registered = attachments.check_incoming_attachment(store, context, file->attachment, *now);
      if (!registered) return Err(registered.error());
      transfer = std::move(*registered);
    }
    if (is_group_event(envelope)) {
      // A refused group event stays unacknowledged in the inbox.
      auto changes = groups.accept_copy_in(book, contact, store, envelope);
      if (!changes) return Err(changes.error());
      group_changes = std::move(*changes);
    }
    // A membership snapshot was taken in by the groups; the pair's history does not hold it.
    if (!std::holds_alternative<RichEvent::GroupMembership>(envelope.event.value)) {
      auto projection = load_rich_projection(book, store, context, session);
      if (!projection) return Err(projection.error());
      // The decoded history: its texts go with it, on every return.
      const records::WipedOnExit wipe_projection(*projection);
      auto applied = rich::apply_rich_event(*projection, envelope, *now, verify);
      if (!applied) return Err(applied.error());
      // A duplicate stages no history, yet the acceptance goes on, so a repeated delivery still
      // reaches the commit with its provider state. Seeds added by the load are not saved in that
      // case.
      if (*applied != rich::ApplyOutcome::Duplicate) {
        // The limit is tested after the event is applied and before anything is staged, so an
        // event that would overfill the history is refused and the stored history keeps its
        // earlier form.
        if (auto c = rich::check_rich_projection_quota(*projection, verify); !c) return Err(c.error());
        if (auto r = stage_rich_projection(writes, removals, context, *projection); !r) {
          return Err(r.error());
        }
      }
    }
  }
  // The session is written for each accepted event, changed or not. The write gives its record a
  // new nonce, so the next load_rich_session misses the cache and reads it again.
  if (auto r = rich::stage_rich_session(writes, rich::session_record_id(context.conversation_id), session); !r) {
    return Err(r.error());
  }
  const auto shown = rich_display_message(envelope, MessageDirection::Incoming);
  auto journal = stage_history_entry(book, context, store, envelope, HistoryDirection::Incoming, *now);
  if (!journal) return Err(journal.error());
  std::optional<secure_store::ExtensionBatch> batch(std::in_place);
  batch->updates.push_back(secure_store::ExtensionUpdate{scope, std::move(writes), std::move(removals)});
  // An event kind that is not journaled and an event already in the journal both add nothing to
  // the batch.
  if (*journal && !((*journal)->writes.empty() && (*journal)->removals.empty())) {
    batch->updates.push_back(std::move(**journal));
  }
  if (transfer) batch->updates.push_back(std::move(*transfer));
  for (auto& change : group_changes) batch->updates.push_back(std::move(change));
  const brisel::Bytes marker(context.conversation_id.begin(), context.conversation_id.end());
  // Session, history, journal, transfer and group changes all go in through this one call, along
  // with the event and the provider state. Committing any of them earlier could leave its change
  // behind after a later refusal.
  auto committed = secure_store::accept_conversation_event(store, context.conversation_id, envelope.message_id, shown,
                                                           marker, provider_state.view(), std::nullopt, std::nullopt,
                                                           batch);
  if (!committed) return Err(committed.error());
  return {};
}

}  // namespace zantle
