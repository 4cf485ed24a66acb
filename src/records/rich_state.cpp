/*
 * Holds the rules of a rich conversation, from exchanged offers through negotiation to the
 * projection of its events. An offer is encoded, hashed and guarded against replay; the
 * negotiation then fixes a transcript, whose peers and capabilities decide which events
 * apply_rich_event accepts. An event enters the projection only after both have passed their
 * checks, and it leaves again if a limit refuses it. Messages in a projection are either legacy
 * seeds or events, with IDs that may not overlap. The functions work on the objects passed in and
 * do no storing or sending themselves.
 */
#include "src/records/rich_state.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <variant>

#include "brisel-tools/src/secret.hpp"

#include "src/records/text_forms.hpp"
#include "src/records/text_error.hpp"

namespace zantle::rich {

using brisel::Err;
using records::decode_record_json;
using records::encode_record_compact;

namespace {

// These must equal the positions in RichEvent::Value, because they are compared with kind_index().
// Nothing here would fail to compile if the variant were reordered.
constexpr std::size_t kText = 0, kAttachment = 1, kRead = 2, kTyping = 3, kReaction = 4, kReply = 5, kEdit = 6,
                      kDelete = 7, kNegotiate = 8, kGroupMembership = 9, kGroupText = 10, kHistoryRequest = 11,
                      kHistoryRelay = 12;

// The kinds that count towards the message limit and can be the target of a change. The others
// either alter such a message or steer the conversation.
bool is_message_kind(std::size_t k) { return k == kText || k == kAttachment || k == kReply || k == kGroupText; }

// The target of a read, reaction, edit or delete event.
const std::string* change_target(const RichEvent& e) {
  return std::visit(
      [](const auto& v) -> const std::string* {
        using V = std::decay_t<decltype(v)>;
        // Reply also has a target_message_id but is left out, since a reply is a message in its
        // own right and stays when its target goes. The returned pointer refers into the event and
        // lives no longer than it does.
        if constexpr (std::is_same_v<V, RichEvent::Read> || std::is_same_v<V, RichEvent::Reaction> ||
                      std::is_same_v<V, RichEvent::Edit> || std::is_same_v<V, RichEvent::Delete>) {
          return &v.target_message_id;
        } else {
          return nullptr;
        }
      },
      e.value);
}

bool capability_selected(const NegotiationTranscript& t, RichCapability c) {
  for (auto s : t.selected) {
    if (s == c) return true;
  }
  return false;
}
}  // namespace

// ---- offers ----------------------------------------------------------------------------------

brisel::Result<Bytes, std::string> rich_offer_signing_bytes(const RichOfferBody& body) {
  auto enc = encode_record_compact(body);
  // An empty encoding is refused along with an oversized one, so there is never a signature over
  // the label alone.
  if (!enc || enc->size() == 0 || enc->size() > kMaxOfferBodyBytes) {
    return Err(std::string("The offer could not be encoded."));
  }
  Bytes out(kOfferSignatureLabel.begin(), kOfferSignatureLabel.end());
  // The zero byte separates the label from the encoded body. Signer and verifier need exactly this
  // layout: label, zero, body.
  out.push_back(0);
  out.insert(out.end(), enc->bytes().begin(), enc->bytes().end());
  return out;
}

brisel::Result<std::string, std::string> rich_offer_hash(const RichOfferCard& card) {
  // Covers the whole card, whereas the signing bytes cover only its body. The result is what the
  // replay floor and a transcript's offer_hash are compared with.
  auto enc = encode_record_compact(card);
  if (!enc) return Err(std::string("The rich offer could not be encoded."));
  return labelled_hash(kOfferHashLabel, enc->bytes());
}

brisel::Result<std::string, std::string> encode_rich_offer_text(const RichOfferCard& card) {
  auto enc = encode_record_compact(card);
  if (!enc) return Err(std::string("The rich offer could not be encoded."));
  std::string out = std::string(kRichCodePrefix) + records::encode_base64url(enc->bytes());
  // The limit applies to the finished text, prefix included, and parse_rich_offer_text measures
  // the trimmed text against the same limit.
  if (out.size() > kMaxRichCodeBytes) return Err(std::string("The rich offer exceeds its sharing budget."));
  return out;
}

brisel::Result<RichOfferCard, std::string> parse_rich_offer_text(std::string_view text) {
  // Only the ends are trimmed. White space inside the code fails the alphabet test further down.
  const std::string_view t = trim_unicode_white_space(text);
  if (t.size() > kMaxRichCodeBytes) return Err(std::string("The rich offer is too large."));
  if (t.size() < kRichCodePrefix.size() || t.substr(0, kRichCodePrefix.size()) != kRichCodePrefix) {
    return Err(std::string("This is not an authenticated rich offer."));
  }
  const std::string_view rest = t.substr(kRichCodePrefix.size());
  auto decoded = brisel::Result<Bytes, std::string>(Err(std::string()));
  {
    // Tell a text that is not base64url from one that decodes but is not in its one canonical form.
    bool alphabet = rest.size() % 4 != 1;
    // The starting value has already ruled out a length that leaves one character over: four
    // characters carry three bytes, and a single extra one has only six bits, too few for a byte.
    for (char c : rest) {
      alphabet = alphabet && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '_');
    }
    if (!alphabet) return Err(std::string("The rich offer encoding is invalid."));
    auto strict = records::decode_base64url_strict(rest);
    if (!strict) return Err(std::string("The rich offer encoding is not canonical."));
    decoded = std::move(*strict);
  }
  const std::string_view json(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  auto card = decode_record_json<RichOfferCard>(json, records::DecodeLimits{kMaxRichCodeBytes});
  if (!card) return Err(std::string("The rich offer shape is unsupported."));
  // Encoding the card again and comparing bytes leaves one accepted text per card. Extra spaces
  // between the JSON tokens, for instance, would decode to the same card but differ here. The
  // card's signature is not checked in this function.
  auto again = encode_record_compact(*card);
  if (!again) return Err(std::string("The rich offer could not be encoded."));
  if (again->view() != json) return Err(std::string("The rich offer is not canonical."));
  return std::move(*card);
}

brisel::Result<OfferReplayFloor, std::string> advance_offer_replay_floor(const OfferReplayFloor& floor,
                                                                         const RichOfferCard& card) {
  auto h = rich_offer_hash(card);
  if (!h) return Err(h.error());
  // Generation 0 stands for a floor that has seen no offer yet, so it must have no hash. Any other
  // floor needs a hash that decodes, or the comparison below would mean nothing.
  if (floor.generation != 0) {
    if (auto k = decode_rich_key32(floor.offer_hash); !k) return Err(k.error());
  } else if (!floor.offer_hash.empty()) {
    return Err(std::string("The rich offer replay floor is inconsistent."));
  }
  const std::uint64_t g = card.body.generation;
  // With a floor at generation 4, a card of generation 5 raises it, and the same generation 4 card
  // may be shown again. A different card of generation 4 conflicts, and one of generation 3 is
  // stale.
  if (g > floor.generation || (g == floor.generation && *h == floor.offer_hash)) {
    return OfferReplayFloor{g, std::move(*h)};
  }
  return Err(std::string("A stale or conflicting rich offer was rejected."));
}

// ---- negotiation -----------------------------------------------------------------------------

brisel::Result<std::vector<RichCapability>, std::string> select_capabilities(const CapabilitySet& local,
                                                                            const CapabilitySet& peer) {
  CapabilitySet both;
  // Only what both sides offer remains. The cast is needed because the bitwise operator widens its
  // operands to int.
  both.bits = static_cast<std::uint16_t>(local.bits & peer.bits);
  if (!both.contains(RichCapability::MailboxBudget6k)) {
    return Err(std::string("Exchange current private contact codes on both devices before using this rich profile."));
  }
  return both.list();
}

NegotiationStage initial_stage(bool local_is_initiator) {
  // The initiator has the first frame to send, while the responder starts by waiting for it.
  return local_is_initiator ? NegotiationStage::SelectPending : NegotiationStage::AwaitSelect;
}

namespace {
bool stage_of_role(NegotiationStage s, bool initiator) {
  using S = NegotiationStage;
  // Ready belongs to both roles; each other stage belongs to one. Without this test a saved state
  // with the wrong role could wait for a frame that its peer will never send.
  if (initiator) return s == S::SelectPending || s == S::AwaitConfirm || s == S::FinalizePending || s == S::Ready;
  return s == S::AwaitSelect || s == S::ConfirmPending || s == S::AwaitFinalize || s == S::Ready;
}
}  // namespace

Check check_saved_negotiation(const NegotiationState& s, std::string_view conversation_id) {
  if (auto ok = validate_negotiation_transcript(s.transcript); !ok) return ok;
  // The conversation ID is compared with the one the caller asked for, so a valid state filed
  // under another conversation is not taken over.
  if (s.version != 1 || s.created_at_unix == 0 || s.transcript.conversation_id != conversation_id ||
      !stage_of_role(s.stage, s.local_is_initiator)) {
    return text_error("The saved rich negotiation is inconsistent.");
  }
  return {};
}

Check check_negotiation_event(NegotiationState& state, const RichEnvelopeV3& envelope, const CredentialVerifier& verify) {
  // Every check comes before the first write to state, so a refused event leaves the negotiation
  // where it was. The order runs from the envelope's own validity to its sender, the transcript
  // hash, the transcript itself and last the phase.
  if (auto ok = validate_rich_envelope(envelope, verify); !ok) return ok;
  const TranscriptPeer& remote = state.local_is_initiator ? state.transcript.responder : state.transcript.initiator;
  if (envelope.identity_id != remote.identity_id || envelope.device_id != remote.device_id ||
      envelope.generation != remote.generation) {
    return text_error("The rich negotiation sender or generation changed.");
  }
  const auto* negotiate = std::get_if<RichEvent::Negotiate>(&envelope.event.value);
  if (!negotiate) return text_error("A negotiation event is required.");
  if (auto ok = check_transcript_hash(negotiate->frame); !ok) return ok;
  // The hash check above shows only that the frame agrees with itself. This comparison ties it to
  // the transcript held on this side.
  if (!(negotiate->frame.transcript == state.transcript)) {
    return text_error("The rich negotiation does not match both authenticated offers.");
  }
  using S = NegotiationStage;
  using P = NegotiationPhase;
  const P phase = negotiate->frame.phase;
  const S stage = state.stage;
  // A frame either moves the stage on or repeats one already handled, which succeeds without a
  // change. For an initiator in AwaitConfirm the first Confirm leads to FinalizePending, and a
  // second Confirm leaves it there. A Confirm during SelectPending is out of order.
  std::optional<S> next;
  bool unchanged = false;
  if (state.local_is_initiator) {
    if (phase == P::Confirm && stage == S::AwaitConfirm) next = S::FinalizePending;
    if (phase == P::Confirm && (stage == S::FinalizePending || stage == S::Ready)) unchanged = true;
  } else {
    // The responder receives two phases. Select is accepted again in every later stage, Finalize
    // again only in Ready. A Finalize that arrives in ConfirmPending is refused, because the
    // responder's own Confirm is still pending then.
    if (phase == P::Select && stage == S::AwaitSelect) next = S::ConfirmPending;
    if (phase == P::Select && (stage == S::ConfirmPending || stage == S::AwaitFinalize || stage == S::Ready)) {
      unchanged = true;
    }
    if (phase == P::Finalize && stage == S::AwaitFinalize) next = S::Ready;
    if (phase == P::Finalize && stage == S::Ready) unchanged = true;
  }
  if (next) {
    // Received frames end only the waiting stages. Leaving SelectPending, ConfirmPending or
    // FinalizePending is not done in this function.
    state.stage = *next;
    return {};
  }
  if (unchanged) return {};
  return text_error("The rich negotiation phase is out of order.");
}

bool offer_matches_negotiation_peer(const NegotiationState& state, const RichOfferCard& card) {
  auto h = rich_offer_hash(card);
  // A card that cannot be hashed counts as no match, so the caller gets no separate error for it.
  if (!h) return false;
  const TranscriptPeer& peer = state.local_is_initiator ? state.transcript.responder : state.transcript.initiator;
  return *h == peer.offer_hash;
}

bool offer_hash_matches(const Session& session, const RichOfferCard& stored_peer_offer) {
  return offer_matches_negotiation_peer(session.negotiation, stored_peer_offer);
}

// ---- session, intents, packets, index --------------------------------------------------------

std::string rich_scope(std::string_view identity_id, std::string_view device_id) {
  return fmt::format("m7-rich:{}:{}", identity_id, device_id);
}
// The prefixes keep records apart that share an ID: one message can have an intent, a receipt and
// a packet record at the same time.
std::string session_record_id(std::string_view conversation_id) { return fmt::format("session-{}", conversation_id); }
std::string intent_record_id(std::string_view message_id) { return fmt::format("intent-{}", message_id); }
std::string receipt_record_id(std::string_view message_id) { return fmt::format("receipt-{}", message_id); }
std::string packet_record_id(std::string_view message_id) { return fmt::format("packet-{}", message_id); }

Check check_session(const Session& session) {
  // Sequences below kFirstEventSequence are never handed out by a session that passes this check,
  // because take_next_sequence starts from the stored value.
  if (session.version != 1 || session.next_sequence < kFirstEventSequence) {
    return text_error("Protected rich session state is inconsistent.");
  }
  return {};
}

Check check_queue_room(const RichIndex& index, bool indicator) {
  // An indicator has to fit both limits: the general queue first, then its own smaller share of
  // the rules. Other intents are not held back by a full indicator queue.
  if (index.pending.size() >= kMaxPendingIntents) return text_error("The private rich queue is full; the draft was kept.");
  if (indicator && index.indicators.size() >= kMaxIndicatorIntents) {
    return text_error("The private indicator queue is full; no update was sent.");
  }
  return {};
}

brisel::Result<std::uint64_t, std::string> take_next_sequence(Session& session) {
  // Refusing at the maximum keeps the counter from wrapping to 0 and repeating sequences, which
  // apply_rich_event would reject as reused. The last number handed out is UINT64_MAX - 1. The
  // session changes in memory only, so the caller has to save it.
  if (session.next_sequence == UINT64_MAX) return Err(std::string("The rich sequence counter is exhausted."));
  return session.next_sequence++;
}

brisel::Result<Bytes, std::string> decode_packet_base64(const PacketRecord& record, std::string_view fault) {
  // 8112 bytes are 10816 characters; anything longer is refused before decoding.
  if (record.packet_base64.size() > (kMaxPacketBytes * 4 + 2) / 3) return Err(std::string(fault));
  auto bytes = records::decode_base64url_strict(record.packet_base64);
  // An empty packet is a fault too. All failures give the caller's own sentence, so this function
  // does not tell a bad encoding from a bad size.
  if (!bytes || bytes->empty() || bytes->size() > kMaxPacketBytes) return Err(std::string(fault));
  return std::move(*bytes);
}

DeliveryView delivery_view(const PacketRecord* receipt, std::uint64_t packet_expires_at_unix, std::uint64_t now_unix,
                           const Intent* intent) {
  // A receipt takes precedence over the intent, and a final status over the clock: a stored packet
  // stays Delivered long after its expiry. The clock matters only for the remaining statuses, and
  // a packet whose expiry equals now is not yet expired.
  if (receipt) {
    if (receipt->status == "canceled") return DeliveryView::Canceled;
    if (receipt->status == "expired") return DeliveryView::Expired;
    if (receipt->status == "stored") return DeliveryView::Delivered;
    if (now_unix > packet_expires_at_unix) return DeliveryView::Expired;
    return receipt->status == "submitted" ? DeliveryView::Submitted : DeliveryView::Queued;
  }
  if (intent && intent->canceled) return DeliveryView::Canceled;
  return DeliveryView::Queued;
}

std::string acknowledged_status(std::string_view current, bool stored) {
  // Once stored, a message stays stored even if a later acknowledgement says otherwise. Current
  // "stored" with stored false gives "stored"; "submitted" with stored false gives "expired".
  if (current == "stored" || stored) return "stored";
  return "expired";
}

// ---- projections -----------------------------------------------------------------------------

Check check_legacy_message_id(std::string_view text) {
  if (!records::is_canonical_non_nil_uuid(text)) return text_error("A canonical legacy message ID is required.");
  return {};
}

std::optional<RichCapability> required_rich_capability(std::size_t kind) {
  using C = RichCapability;
  // Text and negotiate need no capability and fall to the default, as does a number beyond the
  // last kind. Nullopt therefore means that no capability is asked for, not that the kind is
  // allowed.
  switch (kind) {
    case kAttachment: return C::Attachments;
    case kRead: return C::Read;
    case kTyping: return C::Typing;
    case kReaction: return C::Reaction;
    case kReply: return C::Reply;
    case kEdit: return C::Edit;
    case kDelete: return C::Delete;
    case kGroupMembership:
    case kGroupText: return C::Groups;
    case kHistoryRequest:
    case kHistoryRelay: return C::DeviceHistory;
    default: return std::nullopt;
  }
}

const TranscriptPeer* find_projection_author(const RichProjection& p, const RichEnvelopeV3& e) {
  // Identity and device must both match; another device of the same identity is not an author
  // here. The pointer refers into the projection's context, so it must not outlive it.
  for (const TranscriptPeer* peer : {&p.context.initiator, &p.context.responder}) {
    if (peer->identity_id == e.identity_id && peer->device_id == e.device_id) return peer;
  }
  return nullptr;
}

std::optional<ProjectionMessage> find_projection_message(const RichProjection& p, std::string_view message_id) {
  const std::string id(message_id);
  // Legacy seeds are searched first, but the order does not affect the result in a valid
  // projection, where no ID occurs in both maps.
  if (auto it = p.legacy.find(id); it != p.legacy.end()) {
    const LegacySeed& s = it->second;
    // If the local device is not the initiator, it is taken to be the responder. This relies on
    // validate_rich_projection, which requires the local device to be one of the two.
    const bool local_is_initiator = p.context.initiator.device_id == p.local_device_id;
    const TranscriptPeer& local = local_is_initiator ? p.context.initiator : p.context.responder;
    const TranscriptPeer& other = local_is_initiator ? p.context.responder : p.context.initiator;
    // Built in place: a message wipes its text when it goes, so it has no move to hand it on with.
    std::optional<ProjectionMessage> m(std::in_place);
    m->message_id = s.id;
    m->author = s.outgoing ? local : other;
    m->text = s.text;
    m->display_at_unix = s.created_at_unix;
    m->received_at_unix = s.received_at_unix;
    return m;
  }
  auto it = p.events.find(id);
  if (it == p.events.end()) return std::nullopt;
  const StoredEvent& ev = it->second;
  const RichEnvelopeV3& env = ev.envelope;
  // An ID that belongs to a read, reaction, edit or delete is treated like an unknown one, so such
  // events cannot themselves be targets. The text returned below is that of the original event;
  // later edits are not worked in.
  if (!is_message_kind(env.event.kind_index())) return std::nullopt;
  const TranscriptPeer* author = find_projection_author(p, env);
  if (!author) return std::nullopt;
  std::optional<ProjectionMessage> m(std::in_place);
  m->message_id = env.message_id;
  m->author = *author;
  m->generation = env.generation;
  m->sequence = env.sequence;
  m->display_at_unix = env.created_at_unix;
  m->received_at_unix = ev.received_at_unix;
  if (const auto* t = std::get_if<RichEvent::Text>(&env.event.value)) m->text = t->text;
  if (const auto* a = std::get_if<RichEvent::Attachment>(&env.event.value)) m->text = a->caption;
  if (const auto* r = std::get_if<RichEvent::Reply>(&env.event.value)) m->text = r->text;
  // The envelope's creation time set above is replaced by the group's sent_at_unix. Setting the
  // scope also marks the message as a group message for may_change_message and for the reply
  // rules.
  if (const auto* g = std::get_if<RichEvent::GroupText>(&env.event.value)) {
    m->text = g->text;
    m->display_at_unix = g->sent_at_unix;
    m->group = GroupScope{g->group_id, g->epoch, g->membership_hash, g->reply_to};
  }
  return m;
}

bool may_change_message(const RichEnvelopeV3& e, const ProjectionMessage& target) {
  // The change events handled here name no group, so none of them may touch a message that has a
  // group scope.
  if (target.group) return false;
  const std::size_t k = e.event.kind_index();
  if (k == kEdit || k == kDelete) {
    // Generation is compared first, sequence only when generations are equal. For a target at
    // generation 2, sequence 9, an edit at 3 and 1 passes, while 2 and 9 or 2 and 8 does not.
    return target.author.identity_id == e.identity_id && target.author.device_id == e.device_id &&
           std::tie(e.generation, e.sequence) > std::tie(target.generation, target.sequence);
  }
  if (k == kReaction) return true;
  // A device cannot report its own message as read. Reactions, by contrast, are open to both
  // sides.
  if (k == kRead) return target.author.device_id != e.device_id;
  return false;
}

std::size_t projection_message_count(const RichProjection& p) {
  // Each legacy seed is a message, whereas of the events only the message kinds count.
  std::size_t messages = p.legacy.size();
  for (const auto& [id, ev] : p.events) messages += is_message_kind(ev.envelope.event.kind_index()) ? 1 : 0;
  return messages;
}

namespace {

// Entries taken out of a projection to make room, put back as they were when the new event is
// refused after all, or wiped (they held decrypted text) when it is kept.
struct LeftEntries {
  // Map nodes are held instead of copies, so taking an entry out and putting it back moves no text
  // to a new buffer that would need wiping as well.
  std::vector<std::map<std::string, LegacySeed>::node_type> legacy;
  std::vector<std::map<std::string, StoredEvent>::node_type> events;

  void put_back(RichProjection& p) {
    for (auto& n : legacy) p.legacy.insert(std::move(n));
    for (auto& n : events) p.events.insert(std::move(n));
    // Emptying the lists after the return matters for the destructor, which would otherwise still
    // visit the handles whose entries now belong to the projection again.
    legacy.clear();
    events.clear();
  }
  ~LeftEntries() {
    // Wipes the whole capacity and not just the current length, since a buffer can be larger than
    // the text it now holds.
    const auto wipe = [](std::string& s) { brisel::secure_wipe(s.data(), s.capacity()); };
    for (auto& n : legacy) {
      if (n) wipe(n.mapped().text);
    }
    for (auto& n : events) {
      if (!n) continue;
      std::visit(
          [&](auto& v) {
            // Chosen by member rather than by kind: Text, Reply, Edit and GroupText have a text,
            // Attachment has a caption, and the other kinds pass through both tests untouched.
            if constexpr (requires { v.text; }) wipe(v.text);
            if constexpr (requires { v.caption; }) wipe(v.caption);
          },
          n.mapped().envelope.event.value);
    }
  }
};

// Takes the oldest message entries out until `room` more fit beside the rest: legacy seeds first,
// then message events, each by time, then ID. A change event whose target left goes with it: it
// could change nothing any more and would only count against the unavailable-target limit.
void make_message_room(RichProjection& p, std::size_t room, LeftEntries& left) {
  const std::size_t held = projection_message_count(p);
  if (held + room <= kMaxProjectionMessages) return;
  // With the projection exactly at its limit and room for one wanted, the excess is 1 and a single
  // message leaves.
  std::size_t excess = held + room - kMaxProjectionMessages;
  std::set<std::string> gone;
  using Aged = std::pair<std::uint64_t, std::string>;
  std::vector<Aged> order;
  for (const auto& [id, seed] : p.legacy) order.emplace_back(seed.created_at_unix, id);
  std::sort(order.begin(), order.end());
  // All legacy seeds go before any event, even if a seed is the newer of the two. Excess falls by
  // one with each entry taken, and whatever remains is taken from the events.
  for (std::size_t n = 0; n < order.size() && excess > 0; ++n, --excess) {
    gone.insert(order[n].second);
    left.legacy.push_back(p.legacy.extract(order[n].second));
  }
  if (excess > 0) {
    order.clear();
    for (const auto& [id, ev] : p.events) {
      // Age is the envelope's creation time, also for group texts, although these are displayed
      // with another time. The ID settles ties, so equal times still give a fixed order.
      if (is_message_kind(ev.envelope.event.kind_index())) order.emplace_back(ev.envelope.created_at_unix, id);
    }
    std::sort(order.begin(), order.end());
    for (std::size_t n = 0; n < order.size() && excess > 0; ++n, --excess) {
      gone.insert(order[n].second);
      left.events.push_back(p.events.extract(order[n].second));
    }
  }
  for (auto it = p.events.begin(); it != p.events.end();) {
    const std::string* target = change_target(it->second.envelope.event);
    // The next position is taken before the extraction, which invalidates the current iterator.
    // The target pointer is still good for the test because the entry has not left yet.
    auto next = std::next(it);
    if (target && gone.contains(*target)) left.events.push_back(p.events.extract(it));
    it = next;
  }
}

}  // namespace

Check validate_rich_projection(const RichProjection& p, const CredentialVerifier& verify) {
  if (auto ok = validate_negotiation_transcript(p.context); !ok) return ok;
  constexpr std::string_view kFull = "The protected rich projection is invalid or full.";
  // The local device must be one of the two peers, since the lookups decide from it which side is
  // local. The event limit counts change events as well, the message limit below does not.
  if (p.version != 1 ||
      (p.local_device_id != p.context.initiator.device_id && p.local_device_id != p.context.responder.device_id) ||
      p.events.size() > kMaxProjectionEvents) {
    return text_error(kFull);
  }
  if (projection_message_count(p) > kMaxProjectionMessages) return text_error(kFull);
  for (const auto& [id, ev] : p.events) {
    if (auto ok = validate_rich_envelope(ev.envelope, verify); !ok) return ok;
    const std::size_t k = ev.envelope.event.kind_index();
    const TranscriptPeer* author = find_projection_author(p, ev.envelope);
    // The map key must equal the ID inside the envelope, or a lookup would return another message.
    // Events from earlier generations remain valid: with the author at generation 3, an event of
    // generation 2 passes and one of generation 4 does not.
    if (id != ev.envelope.message_id || ev.received_at_unix == 0 || k == kNegotiate || k == kHistoryRequest ||
        k == kHistoryRelay || !author || ev.envelope.generation > author->generation) {
      return text_error("The protected rich event context is invalid.");
    }
  }
  for (const auto& [id, seed] : p.legacy) {
    if (auto ok = check_legacy_message_id(id); !ok) return ok;
    // A seed may not share its ID with an event, because find_projection_message would return the
    // seed and hide the event.
    if (id != seed.id || seed.created_at_unix == 0 || seed.received_at_unix == 0 || seed.text.empty() ||
        seed.text.size() > kMaxRichTextBytes || p.events.count(id) != 0) {
      return text_error("The protected legacy message seed is invalid.");
    }
  }
  return {};
}

brisel::Result<records::EncodedRecord, std::string> encode_rich_projection(const RichProjection& projection) {
  return encode_record_compact(projection);
}

Check check_rich_projection_quota(const RichProjection& p, const CredentialVerifier& verify) {
  // Validity comes first, then the encoded size, and the search for lost targets last. Encoding
  // the whole projection on each call makes this a costly check.
  if (auto ok = validate_rich_projection(p, verify); !ok) return ok;
  auto enc = encode_rich_projection(p);
  if (!enc) return text_error("The rich projection could not be encoded.");
  if (enc->size() > kMaxProjectionBytes) {
    return text_error("The private rich history quota is full; existing messages were kept.");
  }
  std::size_t dangling = 0;
  for (const auto& [id, ev] : p.events) {
    const std::string* target = change_target(ev.envelope.event);
    // Counts change events whose target is not held, whether it has not arrived yet or is no
    // message at all. Replies are not counted. A few are tolerated, so that a change may arrive
    // before its message.
    if (target && !find_projection_message(p, *target)) ++dangling;
  }
  if (dangling > kMaxDanglingRichEvents) return text_error("Too many rich events reference unavailable messages.");
  return {};
}

brisel::Result<ApplyOutcome, std::string> apply_rich_event(RichProjection& p, const RichEnvelopeV3& e,
                                                           std::uint64_t now, const CredentialVerifier& verify) {
  // The projection is checked before it is used, because the author lookup and the target lookups
  // below rely on its peers and keys being consistent.
  if (auto ok = validate_rich_projection(p, verify); !ok) return Err(ok.error());
  if (auto ok = validate_rich_envelope(e, verify); !ok) return Err(ok.error());
  const TranscriptPeer* author = find_projection_author(p, e);
  if (!author) return Err(std::string("The rich event author is outside this authenticated conversation."));
  const std::size_t k = e.event.kind_index();
  // Allows a sender's clock to run ahead by 300: at now 1000, a creation time of 1300 passes and
  // 1301 is refused. Close to the largest value the sum would wrap to a small number, so the limit
  // stays at the maximum instead.
  const std::uint64_t latest = now > UINT64_MAX - 300 ? UINT64_MAX : now + 300;
  const auto needed = required_rich_capability(k);
  // Stricter than validate_rich_projection: a new event must have exactly the author's generation,
  // while stored ones may be older. Group membership is also refused here, along with negotiation
  // and history traffic.
  if (now == 0 || e.generation != author->generation || e.created_at_unix > latest || k == kNegotiate ||
      k == kGroupMembership || k == kHistoryRequest || k == kHistoryRelay ||
      (needed && !capability_selected(p.context, *needed))) {
    return Err(std::string("The rich event belongs to an obsolete or unsupported conversation context."));
  }
  // This has to come before the sequence test, since an event delivered twice carries its own
  // sequence again and would be refused there as a reuse.
  if (auto it = p.events.find(e.message_id); it != p.events.end()) {
    if (it->second.envelope == e) return ApplyOutcome::Duplicate;
    return Err(std::string("The rich event ID already belongs to another immutable event."));
  }
  if (p.legacy.count(e.message_id)) return Err(std::string("The rich event ID collides with an existing message."));
  for (const auto& [id, ev] : p.events) {
    const RichEnvelopeV3& o = ev.envelope;
    // Sequences are unique per identity, device and generation, so both peers may use the same
    // number, and a new generation may start over.
    if (o.identity_id == e.identity_id && o.device_id == e.device_id && o.generation == e.generation &&
        o.sequence == e.sequence) {
      return Err(std::string("The rich device sequence was reused by another event."));
    }
  }
  bool target_unknown = false;
  if (const std::string* target = change_target(e.event)) {
    auto held = find_projection_message(p, *target);
    if (!held) {
      // An unknown target is no error, but the outcome tells the caller about it. Permission
      // cannot be judged without the target's author and is not tested in that case.
      target_unknown = true;
    } else if (!may_change_message(e, *held)) {
      return Err(std::string("The rich event is not authorized to change that message."));
    }
  } else if (const auto* reply = std::get_if<RichEvent::Reply>(&e.event.value)) {
    auto held = find_projection_message(p, reply->target_message_id);
    if (held && held->group) return Err(std::string("A group reply requires its authenticated group context."));
  } else if (const auto* gt = std::get_if<RichEvent::GroupText>(&e.event.value); gt && gt->reply_to) {
    auto held = find_projection_message(p, *gt->reply_to);
    if (held && (!held->group || held->group->group_id != gt->group_id)) {
      return Err(std::string("The quoted message belongs to another conversation scope."));
    }
  }
  // The typing notice has passed all checks by now, so an expired one is reported as a success
  // that stores nothing.
  if (const auto* typing = std::get_if<RichEvent::Typing>(&e.event.value); typing && typing->expires_at_unix <= now) {
    return ApplyOutcome::ExpiredTyping;
  }
  // The new event joins in place and leaves again if the limits refuse it, and what made room for
  // it comes back: the caller's projection is never left changed by a refusal.
  LeftEntries left;
  // Only a message pushes older messages out. A change event that meets a full projection is
  // refused by the limits instead.
  if (is_message_kind(k)) make_message_room(p, 1, left);
  auto [it, inserted] = p.events.emplace(e.message_id, StoredEvent{e, now});
  (void)inserted;
  // The new event has to be in place for this check, because its size and a missing target count
  // towards the limits. On refusal it is erased first, then the removed entries return. On success
  // they are wiped when left goes out of scope.
  if (auto ok = check_rich_projection_quota(p, verify); !ok) {
    p.events.erase(it);
    left.put_back(p);
    return Err(ok.error());
  }
  return target_unknown ? ApplyOutcome::StoredTargetUnknown : ApplyOutcome::Stored;
}

// The pieces are views into encoded and copy nothing, so the caller must keep that buffer alive
// and unchanged while using them.
brisel::Result<std::vector<std::string_view>, std::string> split_projection_fragments(std::string_view encoded) {
  if (encoded.size() > kMaxProjectionBytes) {
    return Err(std::string("Private rich history is full; existing messages were kept."));
  }
  std::vector<std::string_view> out;
  // Every fragment has the full size except perhaps the last, as substr stops at the end of the
  // input. Two and a half fragments' worth of bytes gives three pieces, and joining them in order
  // restores the input.
  for (std::size_t at = 0; at < encoded.size(); at += kProjectionFragmentBytes) {
    out.push_back(encoded.substr(at, kProjectionFragmentBytes));
  }
  // Empty input produces no fragment, and a count of 0 is one that read_projection_fragment_count
  // refuses, so it is an error here already.
  if (out.empty()) return Err(std::string(text::kStateEncode));
  return out;
}

brisel::Result<std::size_t, std::string> read_projection_fragment_count(std::string_view bytes) {
  brisel::json::Reader r(bytes, brisel::json::ReaderLimits{4, 64});
  const std::uint64_t n = r.read_u64();
  // The number must be the whole content: anything after it is treated as malformed, just like a
  // value that is no unsigned integer.
  if (!r.failed()) r.expect_end();
  if (r.failed()) return Err(std::string(text::kStateMalformed));
  if (n == 0) return Err(std::string("The rich history fragment count is invalid; existing data was kept."));
  // Tested before narrowing to size_t, so a huge stored count can neither be cut short nor make
  // the caller look for that many fragments.
  if (n > kMaxProjectionFragments) return Err(std::string("Protected rich history exceeds its fragment limit."));
  return static_cast<std::size_t>(n);
}

std::string projection_fragment_id(std::string_view conversation_id, std::size_t index) {
  // Index 0 of conversation c gives projection-c-0. The count record shares the prefix but ends in
  // a word, so it cannot collide with a numbered fragment of the same conversation.
  return fmt::format("projection-{}-{}", conversation_id, index);
}
std::string projection_count_id(std::string_view conversation_id) {
  return fmt::format("projection-{}-count", conversation_id);
}

}  // namespace zantle::rich
