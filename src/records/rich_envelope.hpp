/*
 * Declares the messages as plain structs and, at the end, the tables that map them to JSON. An
 * envelope names its sender, generation and sequence and holds one event, a variant whose
 * alternative is the kind. The types form a circle, since a relayed history batch holds entries
 * that each contain a whole envelope, so the order of declarations matters. The EnumNames and
 * RecordFields specializations supply the names and members used for reading and writing.
 * Enumerators and variant alternatives are tied to their name arrays by position, so both have to
 * change together.
 */
#pragma once
// The rich envelope: the plaintext of every conversation message, with its thirteen kinds of rich
// event and the records nested in them (negotiation frame, attachment descriptor, signed group
// membership, own-device history batch); and the plain MLS application envelope.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/records/group.hpp"

namespace zantle {

// The initiator sends Select, the responder answers with Confirm, and the initiator closes with
// Finalize. So check_negotiation_event lets an initiator receive only Confirm, and a responder
// only Select and Finalize.
enum class NegotiationPhase : std::uint8_t { Select, Confirm, Finalize };
// MailboxBudget6k is a condition of the whole negotiation: select_capabilities fails unless both
// sides have it. The lack of one that required_rich_capability returns only blocks the event kinds
// that need it.
enum class RichCapability : std::uint8_t {
  Attachments, Read, Typing, Reaction, Reply, Edit, Delete, Groups, DeviceHistory, MailboxBudget6k
};
// The stages of both roles in one list. The initiator uses SelectPending, AwaitConfirm and
// FinalizePending, the responder AwaitSelect, ConfirmPending and AwaitFinalize, and both end in
// Ready. A saved stage that belongs to the other role is refused by check_saved_negotiation.
enum class NegotiationStage : std::uint8_t {
  SelectPending, AwaitSelect, ConfirmPending, AwaitConfirm, FinalizePending, AwaitFinalize, Ready
};
enum class HistoryDirection : std::uint8_t { Incoming, Outgoing };

// One side of a negotiation, tied to a device and a generation. A received negotiation event must
// match the identity, device and generation given here, and a stored offer belongs to this peer
// only if it hashes to offer_hash.
struct TranscriptPeer {
  std::string identity_id;
  std::string device_id;
  std::uint64_t roster_revision = 0;
  std::uint64_t sync_epoch = 0;
  std::uint64_t generation = 0;
  std::string offer_hash;
  std::string roster_hash;
  friend bool operator==(const TranscriptPeer&, const TranscriptPeer&) = default;
};

// Both sides must hold the same transcript: check_negotiation_event compares the received one with
// the local one as a whole. A field added here joins that comparison through the defaulted
// operator.
struct NegotiationTranscript {
  std::string profile;
  std::string conversation_id;
  TranscriptPeer initiator;
  TranscriptPeer responder;
  // Kept as written, order and repeats included, in a saved session and a projection as in a
  // negotiate event: the transcript hash covers these bytes, and a saved transcript must compare
  // equal to the one the peer's frame carries. This device only ever writes the deduplicated list
  // in capability order (select_capabilities).
  std::vector<RichCapability> selected;
  friend bool operator==(const NegotiationTranscript&, const NegotiationTranscript&) = default;
};

// The phase lies outside the transcript, so the same transcript and hash serve all three steps of
// the negotiation.
struct NegotiationFrame {
  NegotiationPhase phase = NegotiationPhase::Select;
  NegotiationTranscript transcript;
  // Travels beside the transcript and is checked by check_transcript_hash before the transcript is
  // compared with the local one.
  std::string transcript_hash;
  friend bool operator==(const NegotiationFrame&, const NegotiationFrame&) = default;
};

// Describes a file without holding its content. The struct enforces nothing itself;
// validate_rich_attachment is the check for it.
struct RichAttachment {
  std::string attachment_id;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  std::uint32_t chunk_count = 0;
  // The only field of this record whose table entry is marked Presence::Defaulted. A fresh
  // descriptor starts with this value.
  std::uint32_t chunk_bytes = 30720;
  std::string sha256;
  std::string file_key;
  friend bool operator==(const RichAttachment&, const RichAttachment&) = default;
};

// Declared ahead to break the circle from batch to entry to envelope to event and back to batch. A
// vector member may name an incomplete type, provided the type is complete before members of the
// vector are used.
struct HistoryEntry;

struct DeviceHistoryBatch {
  std::uint8_t version = 0;
  std::string identity_id;
  std::string source_device_id;
  std::uint64_t available_from = 0;
  std::uint64_t start_sequence = 0;
  std::vector<HistoryEntry> entries;
};
// Cannot be defaulted inside the struct, because comparing the entries needs the complete
// HistoryEntry, which comes further down.
bool operator==(const DeviceHistoryBatch& a, const DeviceHistoryBatch& b);

// One rich event: a tagged union of thirteen kinds, written with its `kind` first.
struct RichEvent {
  struct Text { std::string text; friend bool operator==(const Text&, const Text&) = default; };
  // Counts as a message in a projection, and its caption is what find_projection_message returns
  // as the text.
  struct Attachment {
    RichAttachment attachment;
    std::string caption;
    friend bool operator==(const Attachment&, const Attachment&) = default;
  };
  // Names a message without being one, as do Reaction, Edit and Delete. If the target is held,
  // only a device other than its author's may report it as read.
  struct Read { std::string target_message_id; friend bool operator==(const Read&, const Read&) = default; };
  // Short-lived: apply_rich_event stores nothing once expires_at_unix is equal to the current time
  // or earlier.
  struct Typing {
    bool active = false;
    std::uint64_t expires_at_unix = 0;
    friend bool operator==(const Typing&, const Typing&) = default;
  };
  struct Reaction {
    std::string target_message_id;
    std::string reaction;
    bool remove = false;
    friend bool operator==(const Reaction&, const Reaction&) = default;
  };
  // Has the same two fields as Edit but is a message of its own. Its target may be unknown to the
  // receiver; if it is held, it must not be a group message.
  struct Reply {
    std::string target_message_id;
    std::string text;
    friend bool operator==(const Reply&, const Reply&) = default;
  };
  // If the target is held, the edit must come from the device that wrote it and carry a later
  // generation, or a later sequence within the same generation.
  struct Edit {
    std::string target_message_id;
    std::string text;
    friend bool operator==(const Edit&, const Edit&) = default;
  };
  struct Delete { std::string target_message_id; friend bool operator==(const Delete&, const Delete&) = default; };
  struct Negotiate { NegotiationFrame frame; friend bool operator==(const Negotiate&, const Negotiate&) = default; };
  struct GroupMembership {
    SignedGroupMembership membership;
    friend bool operator==(const GroupMembership&, const GroupMembership&) = default;
  };
  // Displayed with sent_at_unix, not with the envelope's creation time. Group, epoch and
  // membership hash become the scope of the message, and a quoted message that is held must belong
  // to the same group.
  struct GroupText {
    std::string logical_message_id;
    std::uint64_t sent_at_unix = 0;
    std::string group_id;
    std::uint64_t epoch = 0;
    std::string membership_hash;
    std::string text;
    std::optional<std::string> reply_to;
    friend bool operator==(const GroupText&, const GroupText&) = default;
  };
  // Kept out of projections, like HistoryRelay: apply_rich_event refuses both, and
  // validate_rich_projection rejects a projection that contains either.
  struct HistoryRequest {
    std::uint64_t after_sequence = 0;
    std::uint16_t limit = 0;
    friend bool operator==(const HistoryRequest&, const HistoryRequest&) = default;
  };
  struct HistoryRelay {
    DeviceHistoryBatch batch;
    friend bool operator==(const HistoryRelay& a, const HistoryRelay& b) { return a.batch == b.batch; }
  };

  using Value = std::variant<Text, Attachment, Read, Typing, Reaction, Reply, Edit, Delete, Negotiate, GroupMembership,
                             GroupText, HistoryRequest, HistoryRelay>;
  // The index of the held alternative serves as the number of the kind, both for the names below
  // and for the constants in rich_state.cpp. Inserting a kind in the middle shifts the later ones
  // in all these places.
  Value value;

  // Wire name of the kind ("text", "group_membership", ...).
  std::string_view kind_name() const;
  std::size_t kind_index() const { return value.index(); }
  std::string debug_string(bool alternate = false) const;
  // Wipes the texts of whichever kind it holds.
  void wipe_texts();
  friend bool operator==(const RichEvent&, const RichEvent&) = default;
};

// One name for each alternative of RichEvent::Value, in the same order: index 4 is Reaction, hence
// "reaction". The number of kinds used by the reader is the size of this array.
inline constexpr std::string_view kRichEventKindNames[] = {
    "text", "attachment", "read", "typing", "reaction", "reply", "edit", "delete", "negotiate",
    "group_membership", "group_text", "history_request", "history_relay"};

// Treated as immutable once stored. A second envelope with a known message_id counts as a
// duplicate only if every field is equal, and is an error otherwise. Within one projection,
// identity, device, generation and sequence together may not repeat under another ID either.
struct RichEnvelopeV3 {
  std::uint8_t version = 0;
  std::string message_id;
  std::string identity_id;
  std::string device_id;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  std::uint64_t created_at_unix = 0;
  RichEvent event;
  friend bool operator==(const RichEnvelopeV3&, const RichEnvelopeV3&) = default;
};

// Closes the circle opened by the forward declaration. The envelope keeps its own sender; peer,
// direction and observation time are recorded beside it and do not alter it.
struct HistoryEntry {
  std::string peer_identity_id;
  std::string peer_device_id;
  HistoryDirection direction = HistoryDirection::Incoming;
  std::uint64_t observed_at_unix = 0;
  RichEnvelopeV3 envelope;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// Carries text only. With no generation, sequence or time, it offers nothing by which messages
// could be ordered.
struct MlsApplicationEnvelope {
  std::uint8_t version = 0;
  std::string message_id;
  std::string identity_id;
  std::string device_id;
  std::string text;
  friend bool operator==(const MlsApplicationEnvelope&, const MlsApplicationEnvelope&) = default;
};

// Reader and writer of the tagged union (an object with `kind` anywhere, or an array whose first
// element is the kind); the event is read as a buffered value. Found by argument-dependent lookup.
void read_value(records::RecordReader& rr, RichEvent& v);
void write_value(records::RecordWriter& w, const RichEvent& v);

// Whole-document readers and writers.
brisel::Result<RichEnvelopeV3, records::JsonError> read_rich_envelope(std::string_view bytes);
brisel::Result<MlsApplicationEnvelope, records::JsonError> read_mls_application_envelope(std::string_view bytes);
brisel::Result<records::EncodedRecord, std::string> write_mls_application_envelope(const MlsApplicationEnvelope& e);
// Only encodes; the checks of validate_device_history_batch are not run on the way.
brisel::Result<records::EncodedRecord, std::string> encode_history_batch(const DeviceHistoryBatch& batch);

// Order of the JSON message views built from private history: by "created_at_unix" (a view without
// one first), then by "id" bytewise (a view without one first). For a stable sort. The window has
// no such JSON views yet (synchronized history reaches it as typed rows ordered by their own key),
// so only the tests call it; it is kept as the one definition of that order.
bool history_view_order(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

}  // namespace zantle

namespace zantle::records {

// Names are listed by enumerator position: Confirm has the value 1 and so takes "confirm". The
// three tables after this one work the same way, so a new enumerator needs its name at the same
// place.
template <>
struct EnumNames<NegotiationPhase> {
  static constexpr std::string_view names[] = {"select", "confirm", "finalize"};
};
template <>
struct EnumNames<RichCapability> {
  static constexpr std::string_view names[] = {"attachments", "read", "typing", "reaction", "reply",
                                                "edit", "delete", "groups", "device_history", "mailbox_budget_6k"};
};
template <>
struct EnumNames<NegotiationStage> {
  static constexpr std::string_view names[] = {"select_pending", "await_select", "confirm_pending", "await_confirm",
                                                "finalize_pending", "await_finalize", "ready"};
};
template <>
struct EnumNames<HistoryDirection> {
  static constexpr std::string_view names[] = {"incoming", "outgoing"};
};

// This table and all the record tables below refuse unknown keys, so a record with an added field
// is rejected by a reader that does not have that field yet.
template <>
struct RecordFields<TranscriptPeer> {
  using T = TranscriptPeer;
  static constexpr std::string_view name = "TranscriptPeer";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(
      field("identity_id", &T::identity_id), field("device_id", &T::device_id),
      field("roster_revision", &T::roster_revision), field("sync_epoch", &T::sync_epoch),
      field("generation", &T::generation), field("offer_hash", &T::offer_hash), field("roster_hash", &T::roster_hash));
};
template <>
struct RecordFields<NegotiationTranscript> {
  using T = NegotiationTranscript;
  static constexpr std::string_view name = "NegotiationTranscript";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(
      field("profile", &T::profile), field("conversation_id", &T::conversation_id), field("initiator", &T::initiator),
      field("responder", &T::responder), field("selected", &T::selected));
};
template <>
struct RecordFields<NegotiationFrame> {
  using T = NegotiationFrame;
  static constexpr std::string_view name = "NegotiationFrame";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(field("phase", &T::phase), field("transcript", &T::transcript),
                                                 field("transcript_hash", &T::transcript_hash));
};
template <>
struct RecordFields<RichAttachment> {
  using T = RichAttachment;
  static constexpr std::string_view name = "RichAttachment";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(
      field("attachment_id", &T::attachment_id), field("name", &T::name), field("mime", &T::mime),
      field("size", &T::size), field("chunk_count", &T::chunk_count),
      field("chunk_bytes", &T::chunk_bytes, Presence::Defaulted), field("sha256", &T::sha256),
      field("file_key", &T::file_key));
};
template <>
struct RecordFields<DeviceHistoryBatch> {
  using T = DeviceHistoryBatch;
  static constexpr std::string_view name = "DeviceHistoryBatch";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version), field("identity_id", &T::identity_id),
      field("source_device_id", &T::source_device_id), field("available_from", &T::available_from),
      field("start_sequence", &T::start_sequence), field("entries", &T::entries));
};
template <>
struct RecordFields<HistoryEntry> {
  using T = HistoryEntry;
  static constexpr std::string_view name = "HistoryEntry";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(
      field("peer_identity_id", &T::peer_identity_id), field("peer_device_id", &T::peer_device_id),
      field("direction", &T::direction), field("observed_at_unix", &T::observed_at_unix),
      field("envelope", &T::envelope));
};
// The event member has no field table of its own type. It goes through the hand-written read_value
// and write_value declared above.
template <>
struct RecordFields<RichEnvelopeV3> {
  using T = RichEnvelopeV3;
  static constexpr std::string_view name = "RichEnvelopeV3";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version), field("message_id", &T::message_id), field("identity_id", &T::identity_id),
      field("device_id", &T::device_id), field("generation", &T::generation), field("sequence", &T::sequence),
      field("created_at_unix", &T::created_at_unix), field("event", &T::event));
};
template <>
struct RecordFields<MlsApplicationEnvelope> {
  using T = MlsApplicationEnvelope;
  static constexpr std::string_view name = "MlsApplicationEnvelope";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(field("version", &T::version), field("message_id", &T::message_id),
                                                 field("identity_id", &T::identity_id),
                                                 field("device_id", &T::device_id), field("text", &T::text));
};

// The kinds' field tables: "struct variant RichEvent::<Kind>" in their errors.
#define ZANTLE_RICH_KIND(Kind, ...)                                        \
  template <>                                                              \
  struct RecordFields<RichEvent::Kind> {                                   \
    using T = RichEvent::Kind;                                             \
    static constexpr std::string_view name = "RichEvent::" #Kind;          \
    static constexpr bool is_variant = true;                               \
    static constexpr UnknownKeys unknown = UnknownKeys::Refuse;            \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);           \
  };
// The arguments are pasted inside the specialization, so T means the kind named on that line.
// Their order counts for the array form: ["typing", true, 99] sets active to true and
// expires_at_unix to 99. The tag appears in none of these tables, which is why the object reader
// is told about it separately.
ZANTLE_RICH_KIND(Text, field("text", &T::text))
ZANTLE_RICH_KIND(Attachment, field("attachment", &T::attachment), field("caption", &T::caption))
ZANTLE_RICH_KIND(Read, field("target_message_id", &T::target_message_id))
ZANTLE_RICH_KIND(Typing, field("active", &T::active), field("expires_at_unix", &T::expires_at_unix))
ZANTLE_RICH_KIND(Reaction, field("target_message_id", &T::target_message_id), field("reaction", &T::reaction),
                 field("remove", &T::remove))
ZANTLE_RICH_KIND(Reply, field("target_message_id", &T::target_message_id), field("text", &T::text))
ZANTLE_RICH_KIND(Edit, field("target_message_id", &T::target_message_id), field("text", &T::text))
ZANTLE_RICH_KIND(Delete, field("target_message_id", &T::target_message_id))
ZANTLE_RICH_KIND(Negotiate, field("frame", &T::frame))
ZANTLE_RICH_KIND(GroupMembership, field("membership", &T::membership))
ZANTLE_RICH_KIND(GroupText, field("logical_message_id", &T::logical_message_id),
                 field("sent_at_unix", &T::sent_at_unix), field("group_id", &T::group_id), field("epoch", &T::epoch),
                 field("membership_hash", &T::membership_hash), field("text", &T::text),
                 field("reply_to", &T::reply_to, Presence::Optional))
ZANTLE_RICH_KIND(HistoryRequest, field("after_sequence", &T::after_sequence), field("limit", &T::limit))
ZANTLE_RICH_KIND(HistoryRelay, field("batch", &T::batch))
#undef ZANTLE_RICH_KIND

}  // namespace zantle::records
