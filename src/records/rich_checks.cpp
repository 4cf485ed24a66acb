/*
 * Decides whether rich events, their attachments, handshake transcripts and history batches are
 * well formed, and encodes or decodes event envelopes under those rules. An envelope passes
 * through its header checks, then through a visitor that checks the fields of its event kind, and
 * last through the rules that tie sequence and times to that kind. Encoding validates first;
 * decoding validates and then encodes again to compare bytes. A history batch carries whole
 * envelopes, which go back through the same validation. Each step returns the first fault it
 * meets, and later steps rely on the earlier ones.
 */
#include "src/records/rich_checks.hpp"

#include "src/records/text_forms.hpp"
#include "src/records/text_error.hpp"

namespace zantle {

using brisel::Err;

namespace {

// Stops at the maximum instead of wrapping. With a at UINT64_MAX - 10 and b at 300, a plain sum
// would be 289, and a time limit built from it would refuse valid times.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }
// Directional embeddings, overrides and isolates: they can make a file name display in another
// order than its characters are stored, for example to disguise its extension.
bool is_bidi_control(char32_t c) { return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069); }

constexpr std::string_view kRichTextFault = "The rich text is empty, invalid or too large.";
}  // namespace

// Trimming only tests that something visible remains; the text itself may keep white space at its
// ends. Of the control characters only the zero byte is refused, so line breaks and tabs pass.
Check check_rich_text(std::string_view text) {
  if (text.size() > kMaxRichTextBytes || trim_unicode_white_space(text).empty() ||
      text.find('\0') != std::string_view::npos) {
    return text_error(kRichTextFault);
  }
  return {};
}

// Comparing the trimmed length with the full one refuses white space at either end of the name.
// The empty test must stay first, because name.back() needs at least one character.
Check check_attachment_name_and_mime(std::string_view name, std::string_view mime) {
  bool name_ok = !name.empty() && name.size() <= 128 && trim_unicode_white_space(name).size() == name.size() &&
                 name != "." && name != ".." && name.back() != '.';
  // The loop has no step of its own: next_code_point moves i past the character it returns.
  for (std::size_t i = 0; name_ok && i < name.size();) {
    const char32_t c = next_code_point(name, i);
    if (is_control(c) || is_bidi_control(c) || c == '/' || c == ':' || c == '\\') name_ok = false;
  }
  if (!name_ok) return text_error("The attachment display name is unsafe or too long.");
  const auto slash = mime.find('/');
  // Requires exactly one slash with text on both sides. Upper case, spaces and ";" are not in the
  // allowed set, so "Image/PNG" and a type with a charset parameter are both refused.
  bool mime_ok = mime.size() <= 128 && slash != std::string_view::npos && slash > 0 && slash + 1 < mime.size() &&
                 mime.find('/', slash + 1) == std::string_view::npos;
  for (char c : mime) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         std::string_view("/!#$&^_.+-").find(c) != std::string_view::npos;
    mime_ok = mime_ok && allowed;
  }
  if (!mime_ok) return text_error("The attachment MIME type is invalid.");
  return {};
}

Check validate_rich_attachment(const RichAttachment& d) {
  if (auto ok = parse_rich_uuid(d.attachment_id); !ok) return ok;
  if (auto ok = check_attachment_name_and_mime(d.name, d.mime); !ok) return ok;
  // The count must be the size divided by the chunk size, rounded up: 6145 bytes in chunks of 6144
  // give (6145 + 6143) / 6144 = 2. The range tests come first, so the sum works on small numbers
  // and the divisor is not zero.
  const bool layout_ok = d.size >= 1 && d.size <= 8388608 && d.chunk_count != 0 &&
                         (d.chunk_bytes == 6144 || d.chunk_bytes == 30720) &&
                         d.chunk_count == (d.size + d.chunk_bytes - 1) / d.chunk_bytes;
  if (!layout_ok) return text_error("The attachment size or chunk layout is unsupported.");
  // Hash and key are decoded only to prove their form; the decoded values are dropped.
  if (auto k = decode_rich_key32(d.sha256); !k) return Err(k.error());
  if (auto k = decode_rich_key32(d.file_key); !k) return Err(k.error());
  return {};
}

Check validate_transcript_peer(const TranscriptPeer& p) {
  if (auto ok = parse_rich_identity(p.identity_id); !ok) return ok;
  if (auto ok = parse_rich_identity(p.device_id); !ok) return ok;
  if (auto k = decode_rich_key32(p.offer_hash); !k) return Err(k.error());
  if (auto k = decode_rich_key32(p.roster_hash); !k) return Err(k.error());
  if (p.roster_revision == 0 || p.sync_epoch == 0 || p.generation == 0 || p.generation == UINT64_MAX) {
    return text_error("The negotiated device context is unsupported.");
  }
  return {};
}

// Both peers are checked before their IDs are compared or used to derive the conversation ID.
Check validate_negotiation_transcript(const NegotiationTranscript& t) {
  if (auto ok = validate_transcript_peer(t.initiator); !ok) return ok;
  if (auto ok = validate_transcript_peer(t.responder); !ok) return ok;
  if (auto ok = parse_rich_uuid(t.conversation_id); !ok) return ok;
  const auto& a = t.initiator;
  const auto& b = t.responder;
  // The initiator must be the side with the smaller identity ID; device IDs decide only when the
  // identities are equal. One pair of devices thus has a single valid order, and so one transcript
  // layout to hash. The comparison is strict, so a device cannot negotiate with itself.
  const bool ordered = a.identity_id != b.identity_id ? a.identity_id < b.identity_id : a.device_id < b.device_id;
  if (t.profile != kRichProfile || !ordered ||
      t.conversation_id != derive_conversation_id(a.identity_id, a.device_id, b.identity_id, b.device_id)) {
    return text_error("The rich transcript belongs to another profile or conversation.");
  }
  return {};
}

// Validates before hashing, so a caller that gets a hash also knows the transcript is valid.
// check_transcript_hash depends on this and makes no separate validation call.
brisel::Result<std::string, std::string> rich_transcript_hash(const NegotiationTranscript& t) {
  if (auto ok = validate_negotiation_transcript(t); !ok) return Err(ok.error());
  auto bytes = records::encode_record_compact(t);
  if (!bytes) return Err(std::string("The rich transcript could not be encoded."));
  return labelled_hash(kRichHandshakeLabel, bytes->bytes());
}

Check check_transcript_hash(const NegotiationFrame& frame) {
  auto hash = rich_transcript_hash(frame.transcript);
  if (!hash) return Err(hash.error());
  if (*hash != frame.transcript_hash) return text_error("The rich negotiation transcript hash does not match.");
  return {};
}

namespace {

// Limits both bytes and code points: sixteen code points of four bytes reach 64 bytes exactly. An
// emoji joined from several code points counts once for each of them. The loop stops early on a
// control character, which leaves chars short, but ok is false by then.
Check check_reaction(std::string_view reaction) {
  std::size_t chars = 0;
  bool ok = !reaction.empty() && reaction.size() <= 64 && trim_unicode_white_space(reaction).size() == reaction.size();
  for (std::size_t i = 0; ok && i < reaction.size(); ++chars) {
    if (is_control(next_code_point(reaction, i))) ok = false;
  }
  if (!ok || chars > 16) return text_error("The reaction is empty or unsupported.");
  return {};
}

// Visitor with one overload for each event kind; std::visit does not compile if a kind has none
// that fits. It holds references only, so it must not outlive the envelope and verifier it was
// built from.
struct KindFields {
  const RichEnvelopeV3& envelope;
  const CredentialVerifier& verify;

  Check operator()(const RichEvent::Text& e) const { return check_rich_text(e.text); }
  Check operator()(const RichEvent::Attachment& e) const {
    if (auto ok = validate_rich_attachment(e.attachment); !ok) return ok;
    // A caption may be empty, so check_rich_text, which refuses blank text, cannot be used here.
    if (e.caption.size() > 4096 || e.caption.find('\0') != std::string::npos) return text_error(kRichTextFault);
    return {};
  }
  Check operator()(const RichEvent::Read& e) const { return parse_rich_uuid(e.target_message_id); }
  Check operator()(const RichEvent::Delete& e) const { return parse_rich_uuid(e.target_message_id); }
  Check operator()(const RichEvent::Typing& e) const {
    // Only presence is tested here; the allowed window depends on the envelope's creation time and
    // is applied in check_time_and_sequence.
    if (e.expires_at_unix == 0) return text_error("A typing expiry is required.");
    return {};
  }
  Check operator()(const RichEvent::Reaction& e) const {
    if (auto ok = parse_rich_uuid(e.target_message_id); !ok) return ok;
    return check_reaction(e.reaction);
  }
  Check operator()(const RichEvent::Reply& e) const {
    if (auto ok = parse_rich_uuid(e.target_message_id); !ok) return ok;
    return check_rich_text(e.text);
  }
  Check operator()(const RichEvent::Edit& e) const {
    if (auto ok = parse_rich_uuid(e.target_message_id); !ok) return ok;
    return check_rich_text(e.text);
  }
  Check operator()(const RichEvent::Negotiate& e) const { return check_transcript_hash(e.frame); }
  Check operator()(const RichEvent::GroupMembership& e) const { return validate_group_membership(e.membership, verify); }
  Check operator()(const RichEvent::GroupText& e) const {
    if (auto ok = parse_rich_uuid(e.logical_message_id); !ok) return ok;
    if (auto ok = parse_rich_uuid(e.group_id); !ok) return ok;
    if (auto k = decode_rich_key32(e.membership_hash); !k) return Err(k.error());
    if (e.epoch == 0 || e.epoch == UINT64_MAX || e.sent_at_unix == 0 || e.sent_at_unix > kLatestDisplayTime) {
      return text_error("The group epoch or display timestamp is invalid.");
    }
    if (e.reply_to) {
      if (auto ok = parse_rich_uuid(*e.reply_to); !ok) return ok;
    }
    return check_rich_text(e.text);
  }
  Check operator()(const RichEvent::HistoryRequest& e) const {
    // Nothing can come after the largest sequence number, so a request starting there is refused.
    if (e.after_sequence == UINT64_MAX || e.limit < 1 || e.limit > 32) {
      return text_error("The own-device history request is outside its bounded range.");
    }
    return {};
  }
  // Leads back into validate_rich_envelope for every entry of the batch.
  Check operator()(const RichEvent::HistoryRelay& e) const { return validate_device_history_batch(e.batch, verify); }
};

constexpr std::string_view kReservedSequence = "The rich application sequence uses the reserved control namespace.";

// Sequences 1 to 3 are kept out of reach of ordinary events, which start at 4. A negotiation frame
// must instead use its phase value plus one, so phase 0 goes with sequence 1. These rules need the
// envelope and the event together, which is why they run after the visitor.
Check check_time_and_sequence(const RichEnvelopeV3& env) {
  const auto& ev = env.event.value;
  if (const auto* g = std::get_if<RichEvent::GroupText>(&ev)) {
    // With a creation time of 1000, a display time up to 1300 passes. There is no lower limit
    // relative to the creation time.
    if (g->sent_at_unix > saturating_add(env.created_at_unix, 300)) {
      return text_error("The group display timestamp is later than its authenticated send context.");
    }
    if (env.sequence < 4) return text_error(kReservedSequence);
    return {};
  }
  if (const auto* n = std::get_if<RichEvent::Negotiate>(&ev)) {
    if (env.sequence != static_cast<std::uint64_t>(n->frame.phase) + 1) {
      return text_error("The rich handshake control sequence is invalid.");
    }
    return {};
  }
  if (env.sequence < 4) return text_error(kReservedSequence);
  if (const auto* t = std::get_if<RichEvent::Typing>(&ev)) {
    // The expiry must lie 1 to 30 seconds after creation: an envelope created at 1000 may expire
    // from 1001 to 1030.
    if (t->expires_at_unix <= env.created_at_unix || t->expires_at_unix > saturating_add(env.created_at_unix, 30)) {
      return text_error("The typing indicator exceeds its privacy lifetime.");
    }
  }
  return {};
}

}  // namespace

Check validate_rich_envelope(const RichEnvelopeV3& env, const CredentialVerifier& verify) {
  if (env.version != 3 || env.generation == 0 || env.created_at_unix == 0) {
    return text_error("The rich application profile or generation is unsupported.");
  }
  if (auto ok = parse_rich_uuid(env.message_id); !ok) return ok;
  if (auto ok = parse_rich_identity(env.identity_id); !ok) return ok;
  if (auto ok = parse_rich_identity(env.device_id); !ok) return ok;
  if (auto ok = std::visit(KindFields{env, verify}, env.event.value); !ok) return ok;
  return check_time_and_sequence(env);
}

brisel::Result<records::EncodedRecord, std::string> encode_rich_envelope(const RichEnvelopeV3& env,
                                                                         const CredentialVerifier& verify) {
  if (auto ok = validate_rich_envelope(env, verify); !ok) return Err(ok.error());
  auto bytes = records::encode_record_compact(env);
  if (!bytes) return Err(std::string("The rich event could not be encoded."));
  // These two kinds carry nested records and get the larger limit; all others must fit the
  // ordinary one.
  const bool large = std::holds_alternative<RichEvent::GroupMembership>(env.event.value) ||
                     std::holds_alternative<RichEvent::HistoryRelay>(env.event.value);
  if (bytes->size() > (large ? kMaxLargeRichEnvelopeBytes : kMaxRichEnvelopeBytes)) {
    return Err(std::string("Message is too long. Shorten it or attach a document."));
  }
  return bytes;
}

brisel::Result<RichEnvelopeV3, std::string> decode_rich_envelope(std::string_view bytes, const CredentialVerifier& verify) {
  // The kind is unknown until the bytes are parsed, so the larger limit applies here. The tighter
  // limit for ordinary kinds is enforced when the event is encoded again below.
  if (bytes.empty() || bytes.size() > kMaxLargeRichEnvelopeBytes) return Err(std::string("The rich event size is unsupported."));
  auto env = read_rich_envelope(bytes);
  if (!env) return Err(std::string("The rich event shape is unsupported."));
  if (auto ok = validate_rich_envelope(*env, verify); !ok) return Err(ok.error());
  auto again = encode_rich_envelope(*env, verify);  // wiped when it goes out of scope
  if (!again) return Err(again.error());
  // The same event written with extra white space would parse to an equal record but differ from
  // the compact encoding. Refusing it leaves one accepted byte form for each event.
  if (again->view() != bytes) return Err(std::string("The rich event is not in its canonical profile encoding."));
  return std::move(*env);
}

Check check_history_entry(const HistoryEntry& e, std::string_view source_identity, std::string_view source_device,
                          const CredentialVerifier& verify) {
  // One bit for each kind index: 0 to 2 and 4 to 7 are set, giving 247. Index 3 is refused, since
  // 247 >> 3 is 30, whose lowest bit is 0, and so are the indexes from 8 up. Renumbering the kinds
  // would silently change what may enter history.
  static constexpr std::size_t kAllowed = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 4) | (1u << 5) | (1u << 6) | (1u << 7);
  const bool in_scope = !e.peer_identity_id.empty() && e.peer_identity_id.size() <= 512 && !e.peer_device_id.empty() &&
                        e.peer_device_id.size() <= 512 && e.peer_identity_id != source_identity &&
                        e.observed_at_unix >= 1 && e.observed_at_unix <= kLatestDisplayTime &&
                        ((kAllowed >> e.envelope.event.kind_index()) & 1u) != 0;
  if (!in_scope) return text_error("The history entry is outside the selected private pairwise-message scope.");
  if (auto ok = validate_rich_envelope(e.envelope, verify); !ok) return ok;
  const bool incoming = e.direction == HistoryDirection::Incoming;
  // An incoming entry must have been written by the peer, an outgoing one by the source device.
  // The envelope's own IDs are compared with that, so a wrong direction is refused.
  const std::string_view author_identity = incoming ? std::string_view(e.peer_identity_id) : source_identity;
  const std::string_view author_device = incoming ? std::string_view(e.peer_device_id) : source_device;
  if (e.envelope.identity_id != author_identity || e.envelope.device_id != author_device ||
      e.envelope.created_at_unix > saturating_add(e.observed_at_unix, 300)) {
    return text_error("The history author differs from its attested direction or original device.");
  }
  return {};
}

Check validate_device_history_batch(const DeviceHistoryBatch& b, const CredentialVerifier& verify) {
  // The tests run in order: the entry count is capped at 32 before it is subtracted, and the last
  // test keeps start_sequence plus the count from wrapping past the 64-bit maximum.
  const bool bounded = b.version == 1 && !b.identity_id.empty() && b.identity_id.size() <= 512 &&
                       !b.source_device_id.empty() && b.source_device_id.size() <= 512 && b.available_from >= 1 &&
                       b.start_sequence >= b.available_from && !b.entries.empty() && b.entries.size() <= 32 &&
                       b.start_sequence <= UINT64_MAX - b.entries.size();
  if (!bounded) return text_error("The own-device history batch is invalid or unbounded.");
  for (const auto& e : b.entries) {
    if (auto ok = check_history_entry(e, b.identity_id, b.source_device_id, verify); !ok) return ok;
  }
  // Encoded only to measure it: entries that each pass can still exceed the limit for the whole
  // batch together.
  auto bytes = encode_history_batch(b);
  if (!bytes) return text_error("Could not encode bounded history.");
  if (bytes->size() > kMaxHistoryBatchBytes) return text_error("The own-device history batch exceeds its transport limit.");
  return {};
}

}  // namespace zantle
