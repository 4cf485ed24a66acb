#pragma once
// The rich session of a device pair: its transfer context, the session derived from the two
// current signed capability offers (kept while it still matches them), the negotiation checks,
// the conversation's projection in bounded chunks, and the acceptance of an authenticated incoming
// rich event in one store transaction with the pair's new MLS state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/records/attachments.hpp"
#include "src/records/contacts.hpp"
#include "src/records/rich_state.hpp"
#include "src/secure_store/extension_records.hpp"

namespace zantle {

template <class T>
using RichResult = brisel::Result<T, std::string>;

inline constexpr std::string_view kRosterHashLabel = "ZANTLE-RICH-ROSTER-CONTEXT-V1";
inline constexpr std::string_view kHandshakeMessageLabel = "ZANTLE-RICH-HANDSHAKE-MESSAGE-ID-V1";
inline constexpr std::string_view kNegotiatedContextChanged =
    "The negotiated device context changed; rich messages are held.";

// ---- negotiation ----
RichResult<std::string> rich_roster_hash(const SignedDeviceRoster& roster);
RichResult<TranscriptPeer> transcript_peer_from_offer(const rich::RichOfferCard& card);
RichResult<rich::NegotiationState> start_negotiation(const rich::RichOfferCard& local_offer,
                                                     const rich::RichOfferCard& peer_offer,
                                                     const SignedDeviceRoster& local_roster,
                                                     const SignedDeviceRoster& peer_roster,
                                                     std::string_view conversation_id,
                                                     const rich::OfferReplayFloor& peer_floor, std::uint64_t now);
rich::Check check_peer_context(const TranscriptPeer& peer, const SignedDeviceRoster& roster);
// The saved negotiation against the pair and both current rosters.
rich::Check check_rich_negotiation(const rich::NegotiationState& state, const SignedDeviceRoster& local_roster,
                                   const SignedDeviceRoster& peer_roster, std::string_view conversation_id);
bool negotiation_is_ready(const rich::NegotiationState& state);
bool negotiation_allows(const rich::NegotiationState& state, RichCapability capability);
rich::Check check_peer_event_allowed(const rich::NegotiationState& state, const RichEnvelopeV3& envelope,
                                     std::uint64_t now);
// The handshake event the stage asks for, or none.
RichResult<std::optional<RichEnvelopeV3>> next_negotiation_event(const rich::NegotiationState& state);
rich::Check mark_negotiation_sent(rich::NegotiationState& state, NegotiationPhase phase);
std::string handshake_message_id(std::string_view transcript_hash, NegotiationPhase phase);

// ---- session ----
struct RichSessionState {
  rich::Session session;
  attachments::TransferContext context;
};

RichResult<attachments::TransferContext> messaging_context_for_contact(const AddressBook& book,
                                                                       const SavedContact& contact);
// A stored session still current for both rosters and the peer's offer is kept while its session
// and offer records and both rosters stay as they were (any write to either record misses).
RichResult<RichSessionState> load_rich_session(const AddressBook& book, const SavedContact& contact,
                                               secure_store::SecureStore& store);
// How many times a session had to be opened from its records (a miss), since start.
std::uint64_t rich_session_record_loads();
bool contact_supports_capability(const AddressBook& book, const SavedContact& contact,
                                 secure_store::SecureStore& store, RichCapability capability);

// Stores a peer device's offer behind its replay floor, re-deriving the pair's session in the same
// transaction when it no longer rests on the current offers.
RichResult<void> import_peer_rich_offer(const AddressBook& book, secure_store::SecureStore& store,
                                        const rich::RichOfferCard& offer);

// ---- projection ----
RichResult<rich::RichProjection> load_rich_projection(const AddressBook& book, secure_store::SecureStore& store,
                                                      const attachments::TransferContext& context,
                                                      const rich::Session& session);
// Stages the projection's chunks of at most 1 MiB and their count, and the removal of every chunk
// number up to 3 the count does not use; over 4 MiB nothing is staged.
RichResult<void> stage_rich_projection(std::vector<secure_store::ExtensionWrite>& writes,
                                       std::vector<std::string>& removals, const attachments::TransferContext& context,
                                       const rich::RichProjection& projection);

// ---- incoming ----
class AttachmentServices;
class GroupEvents;

// An attachment event's transfer is registered with the attachments, and what a group event changes
// of the groups is stored, in the event's own commit, after the pair's session has taken the event.
RichResult<void> accept_incoming_rich_event(const AddressBook& book, const SavedContact& contact,
                                            secure_store::SecureStore& store, const RichEnvelopeV3& envelope,
                                            const brisel::SecretBytes& provider_state,
                                            AttachmentServices& attachments, GroupEvents& groups);

}  // namespace zantle
