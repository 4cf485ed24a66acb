#pragma once
// Protected rich state of one-to-one conversations: capability offers and their replay floors, the
// saved negotiation and its event check, the session, queued intents, packet records and queue
// index, and the per-conversation projection of accepted rich events with its checks and event
// acceptance. Pure records and checks; each refusal is one sentence for the user.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/records/attachments.hpp"
#include "src/records/record_json_extra.hpp"
#include "src/records/rich_checks.hpp"

namespace zantle::rich {

using Check = brisel::Result<void, std::string>;
using records::Bytes;
using records::CapabilitySet;
using records::TextSet;

// ---- offers ----
inline constexpr std::string_view kRichCodePrefix = "ZANTLE-RICH-1:";
inline constexpr std::size_t kMaxRichCodeBytes = 245760;
inline constexpr std::string_view kOfferSignatureLabel = "ZANTLE-RICH-CAPABILITY-OFFER-V1";
inline constexpr std::string_view kOfferHashLabel = "ZANTLE-RICH-OFFER-HASH-V1";
inline constexpr std::size_t kMaxOfferBodyBytes = 196608;

struct RichOfferBody {
  std::uint8_t version = 0;
  std::string profile;
  std::string contact_card;
  std::string identity_id;
  std::string device_id;
  std::uint64_t roster_revision = 0;
  std::uint64_t sync_epoch = 0;
  std::uint64_t generation = 0;
  std::string offer_nonce;
  std::uint64_t issued_at_unix = 0;
  std::uint64_t expires_at_unix = 0;
  CapabilitySet capabilities;
  friend bool operator==(const RichOfferBody&, const RichOfferBody&) = default;
};

struct RichOfferCard {
  RichOfferBody body;
  std::string device_signature;
  friend bool operator==(const RichOfferCard&, const RichOfferCard&) = default;
};

struct OfferReplayFloor {
  std::uint64_t generation = 0;
  std::string offer_hash;
  friend bool operator==(const OfferReplayFloor&, const OfferReplayFloor&) = default;
};

// The bytes the device signature covers: the label, one zero byte, the body's compact JSON.
brisel::Result<Bytes, std::string> rich_offer_signing_bytes(const RichOfferBody& body);
// SHA-256 over the hash label, one zero byte and the card's compact JSON, unpadded base64url.
brisel::Result<std::string, std::string> rich_offer_hash(const RichOfferCard& card);
// "ZANTLE-RICH-1:" and the unpadded base64url of the card's compact JSON.
brisel::Result<std::string, std::string> encode_rich_offer_text(const RichOfferCard& card);
// The card of a rich contact code, read and checked for its canonical form. Verifying the offer
// (contact card, roster, signature, times) is the caller's next step.
brisel::Result<RichOfferCard, std::string> parse_rich_offer_text(std::string_view text);
// Moves the peer's floor for an accepted offer, or refuses a stale or conflicting one.
brisel::Result<OfferReplayFloor, std::string> advance_offer_replay_floor(const OfferReplayFloor& floor,
                                                                         const RichOfferCard& card);

// ---- negotiation ----
struct NegotiationState {
  std::uint8_t version = 0;
  NegotiationTranscript transcript;
  bool local_is_initiator = false;
  NegotiationStage stage = NegotiationStage::SelectPending;
  std::uint64_t created_at_unix = 0;
  friend bool operator==(const NegotiationState&, const NegotiationState&) = default;
};

// Capabilities both offers hold, in capability order; mailbox_budget_6k must be among them.
brisel::Result<std::vector<RichCapability>, std::string> select_capabilities(const CapabilitySet& local,
                                                                            const CapabilitySet& peer);
// The first stage of each role: select_pending for the initiator, await_select for the responder.
NegotiationStage initial_stage(bool local_is_initiator);
// Transcript check, then version, time, conversation and the stage's role. The roster rule needs
// the trusted rosters and stays with the conversations.
Check check_saved_negotiation(const NegotiationState& state, std::string_view conversation_id);
// A received negotiate event against the saved state; on success the stage may advance, on
// failure the state is unchanged.
Check check_negotiation_event(NegotiationState& state, const RichEnvelopeV3& envelope, const CredentialVerifier& verify);

// ---- session, intents, packets, index ----
inline constexpr std::size_t kMaxPendingIntents = 512;
inline constexpr std::size_t kMaxIndicatorIntents = 4096;
inline constexpr std::size_t kMaxPacketBytes = 8112;
inline constexpr std::uint64_t kFirstEventSequence = 4;

struct Session {
  std::uint8_t version = 0;
  NegotiationState negotiation;
  std::uint64_t next_sequence = 0;
  friend bool operator==(const Session&, const Session&) = default;
};
// Whether the card is the offer the peer committed to in that negotiation (the role flag selects
// which side's hash that is); an offer that cannot be encoded matches nothing.
bool offer_matches_negotiation_peer(const NegotiationState& state, const RichOfferCard& card);
// The same for a saved session's negotiation.
bool offer_hash_matches(const Session& session, const RichOfferCard& stored_peer_offer);

struct Intent {
  std::uint8_t version = 0;
  // The saved contact's number, unsigned 32-bit as the rich queue writes and matches it: saved
  // contacts are numbered from 1, so every stored intent of a saved contact reads the same as it
  // would signed, and a negative number names no contact.
  std::uint32_t contact_id = 0;
  attachments::TransferContext context;
  RichEnvelopeV3 envelope;
  std::string transcript_hash;
  bool promoted = false;
  bool canceled = false;
  friend bool operator==(const Intent&, const Intent&) = default;
};

struct PacketRecord {
  std::uint8_t version = 0;
  attachments::TransferContext context;
  std::string message_id;
  std::string packet_base64;
  std::optional<std::string> attachment_id;
  std::optional<std::uint32_t> chunk_index;
  std::string status;
  std::string transcript_hash;
  friend bool operator==(const PacketRecord&, const PacketRecord&) = default;
};

struct RichIndex {
  TextSet pending;
  TextSet packets;
  TextSet indicators;
  friend bool operator==(const RichIndex&, const RichIndex&) = default;
};

// Record IDs inside the rich scope.
std::string rich_scope(std::string_view identity_id, std::string_view device_id);
std::string session_record_id(std::string_view conversation_id);
std::string intent_record_id(std::string_view message_id);
std::string receipt_record_id(std::string_view message_id);
std::string packet_record_id(std::string_view message_id);

// "version" 1 and "next_sequence" at least 4.
Check check_session(const Session& session);
// Room for one more intent (and one more indicator when `indicator`).
Check check_queue_room(const RichIndex& index, bool indicator);
// The sequence the next envelope takes, with the session moved on; refused at 2^64 - 1.
brisel::Result<std::uint64_t, std::string> take_next_sequence(Session& session);
// The sealed packet of a record: strict unpadded base64url of at most 8112 bytes; `fault` is the
// caller's own message.
brisel::Result<Bytes, std::string> decode_packet_base64(const PacketRecord& record, std::string_view fault);

enum class DeliveryView : std::uint8_t { Queued, Submitted, Delivered, Expired, Canceled };
// What the window shows for an outgoing message: from its receipt record when there is one (with
// the packet's own expiry time), else from its intent.
DeliveryView delivery_view(const PacketRecord* receipt, std::uint64_t packet_expires_at_unix, std::uint64_t now_unix,
                           const Intent* intent);
// The next status of a packet record for an acknowledgement; a stored record stays stored.
std::string acknowledged_status(std::string_view current, bool stored);

// ---- projections ----
inline constexpr std::size_t kMaxProjectionBytes = 4194304;
inline constexpr std::size_t kProjectionFragmentBytes = 1048576;
inline constexpr std::size_t kMaxProjectionFragments = 4;
inline constexpr std::size_t kMaxProjectionEvents = 4096;
inline constexpr std::size_t kMaxProjectionMessages = 512;
inline constexpr std::size_t kMaxDanglingRichEvents = 256;

struct StoredEvent {
  RichEnvelopeV3 envelope;
  std::uint64_t received_at_unix = 0;
  friend bool operator==(const StoredEvent&, const StoredEvent&) = default;
};

struct LegacySeed {
  std::string id;
  bool outgoing = false;
  std::uint64_t created_at_unix = 0;
  std::string text;
  std::uint64_t received_at_unix = 0;
  friend bool operator==(const LegacySeed&, const LegacySeed&) = default;
};

struct RichProjection {
  std::uint8_t version = 0;
  NegotiationTranscript context;
  std::string local_device_id;
  std::map<std::string, LegacySeed> legacy;
  std::map<std::string, StoredEvent> events;
  friend bool operator==(const RichProjection&, const RichProjection&) = default;
};

// The group fields of a group text, for the rules that keep scopes apart.
struct GroupScope {
  std::string group_id;
  std::uint64_t epoch = 0;
  std::string membership_hash;
  std::optional<std::string> reply_to;
};

// A message of a projection as its rules see it.
struct ProjectionMessage {
  std::string message_id;
  TranscriptPeer author;
  std::string text;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  std::uint64_t display_at_unix = 0;
  std::uint64_t received_at_unix = 0;
  std::optional<GroupScope> group;
  // A copy of a message's text, made on every lookup: wiped when the copy goes.
  ~ProjectionMessage() { records::wipe_text(text); }
};

enum class ApplyOutcome : std::uint8_t { Stored, StoredTargetUnknown, Duplicate, ExpiredTyping };

Check check_legacy_message_id(std::string_view text);
std::optional<RichCapability> required_rich_capability(std::size_t kind_index);
const TranscriptPeer* find_projection_author(const RichProjection& projection, const RichEnvelopeV3& envelope);
std::optional<ProjectionMessage> find_projection_message(const RichProjection& projection, std::string_view message_id);
bool may_change_message(const RichEnvelopeV3& envelope, const ProjectionMessage& target);
Check validate_rich_projection(const RichProjection& projection, const CredentialVerifier& verify);
// The message entries of a projection: its legacy seeds and its message events.
std::size_t projection_message_count(const RichProjection& projection);
brisel::Result<records::EncodedRecord, std::string> encode_rich_projection(const RichProjection& projection);
// Validity, the encoded size and the number of events whose target is not held.
Check check_rich_projection_quota(const RichProjection& projection, const CredentialVerifier& verify);
// Adds one checked envelope to the projection; on a refusal the projection is left as it was. The
// projection is a bounded window of the latest messages: a new message that would pass the message
// limit first makes the oldest entries leave (legacy seeds before events, each oldest by time, then
// ID), together with the change events that named them; the message table still holds them.
brisel::Result<ApplyOutcome, std::string> apply_rich_event(RichProjection& projection, const RichEnvelopeV3& envelope,
                                                           std::uint64_t now_unix, const CredentialVerifier& verify);

// Fragments of an encoded projection: 1 to 4 pieces of at most 1 MiB.
brisel::Result<std::vector<std::string_view>, std::string> split_projection_fragments(std::string_view encoded);
// The fragment count record's value, read as a bare JSON integer and checked.
brisel::Result<std::size_t, std::string> read_projection_fragment_count(std::string_view bytes);
std::string projection_fragment_id(std::string_view conversation_id, std::size_t index);
std::string projection_count_id(std::string_view conversation_id);

namespace text {
inline constexpr std::string_view kStateMalformed = "Protected rich state is malformed; it was preserved.";
inline constexpr std::string_view kStateEncode = "Could not encode protected rich state.";
inline constexpr std::string_view kHistoryMalformed = "Protected rich history is malformed; existing data was kept.";
inline constexpr std::string_view kIntentMissing = "A private rich intent is missing; no new message was made.";
inline constexpr std::string_view kIndicatorMissing = "A saved private indicator intent is missing.";
inline constexpr std::string_view kPacketMissing = "A saved attachment packet is missing.";
inline constexpr std::string_view kAckMismatch = "The rich acknowledgement does not match the saved packet.";
inline constexpr std::string_view kIntentDeleteHeld = "A private intent is malformed; deletion was held.";
inline constexpr std::string_view kPacketDeleteHeld = "A private packet is malformed; deletion was held.";
}  // namespace text

}  // namespace zantle::rich

namespace zantle::records {

ZANTLE_NAMED_RECORD(rich::RichOfferBody, "RichOfferBody", field("version", &T::version), field("profile", &T::profile),
                    field("contact_card", &T::contact_card), field("identity_id", &T::identity_id),
                    field("device_id", &T::device_id), field("roster_revision", &T::roster_revision),
                    field("sync_epoch", &T::sync_epoch), field("generation", &T::generation),
                    field("offer_nonce", &T::offer_nonce), field("issued_at_unix", &T::issued_at_unix),
                    field("expires_at_unix", &T::expires_at_unix), field("capabilities", &T::capabilities))
ZANTLE_NAMED_RECORD(rich::RichOfferCard, "RichOfferCard", field("body", &T::body),
                    field("device_signature", &T::device_signature))
ZANTLE_NAMED_RECORD(rich::OfferReplayFloor, "OfferReplayFloor", field("generation", &T::generation),
                    field("offer_hash", &T::offer_hash))
ZANTLE_NAMED_RECORD(rich::NegotiationState, "NegotiationState", field("version", &T::version),
                    field("transcript", &T::transcript), field("local_is_initiator", &T::local_is_initiator),
                    field("stage", &T::stage), field("created_at_unix", &T::created_at_unix))
ZANTLE_NAMED_RECORD(rich::Session, "Session", field("version", &T::version), field("negotiation", &T::negotiation),
                    field("next_sequence", &T::next_sequence))
ZANTLE_NAMED_RECORD(rich::Intent, "Intent", field("version", &T::version), field("contact_id", &T::contact_id),
                    field("context", &T::context), field("envelope", &T::envelope),
                    field("transcript_hash", &T::transcript_hash), field("promoted", &T::promoted),
                    field("canceled", &T::canceled, Presence::Defaulted))
ZANTLE_NAMED_RECORD(rich::PacketRecord, "PacketRecord", field("version", &T::version), field("context", &T::context),
                    field("message_id", &T::message_id), field("packet_base64", &T::packet_base64),
                    field("attachment_id", &T::attachment_id, Presence::Optional),
                    field("chunk_index", &T::chunk_index, Presence::Optional), field("status", &T::status),
                    field("transcript_hash", &T::transcript_hash))
ZANTLE_NAMED_RECORD(rich::RichIndex, "Index", field("pending", &T::pending), field("packets", &T::packets),
                    field("indicators", &T::indicators, Presence::Defaulted))
ZANTLE_NAMED_RECORD(rich::StoredEvent, "StoredEvent", field("envelope", &T::envelope),
                    field("received_at_unix", &T::received_at_unix))
ZANTLE_NAMED_RECORD(rich::LegacySeed, "LegacySeed", field("id", &T::id), field("outgoing", &T::outgoing),
                    field("created_at_unix", &T::created_at_unix), field("text", &T::text),
                    field("received_at_unix", &T::received_at_unix))
ZANTLE_NAMED_RECORD(rich::RichProjection, "RichProjection", field("version", &T::version),
                    field("context", &T::context), field("local_device_id", &T::local_device_id),
                    field("legacy", &T::legacy), field("events", &T::events))

}  // namespace zantle::records
