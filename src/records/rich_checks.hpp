#pragma once
// The checks every rich envelope passes before it is sent, accepted or kept, its canonical
// encoding with size limits, and the record-level checks of the records nested in it (transcript,
// attachment descriptor, history batch). Each refusal is one sentence for the user.
#include <string>
#include <string_view>

#include "src/records/rich_envelope.hpp"

namespace zantle {

inline constexpr std::size_t kMaxRichTextBytes = 16384;
inline constexpr std::size_t kMaxRichEnvelopeBytes = 5120;
inline constexpr std::size_t kMaxLargeRichEnvelopeBytes = 7168;  // group_membership, history_relay
inline constexpr std::size_t kMaxHistoryBatchBytes = 6144;
inline constexpr std::uint64_t kLatestDisplayTime = 253402300799;
inline constexpr std::string_view kRichProfile = "zantle-rich-3";
inline constexpr std::string_view kRichHandshakeLabel = "ZANTLE-RICH-HANDSHAKE-V1";

using Check = brisel::Result<void, std::string>;

Check check_rich_text(std::string_view text);
Check check_attachment_name_and_mime(std::string_view name, std::string_view mime);
Check validate_rich_attachment(const RichAttachment& descriptor);

Check validate_transcript_peer(const TranscriptPeer& peer);
Check validate_negotiation_transcript(const NegotiationTranscript& transcript);
brisel::Result<std::string, std::string> rich_transcript_hash(const NegotiationTranscript& transcript);
Check check_transcript_hash(const NegotiationFrame& frame);

// `verify` is the credential check used by the group-membership kind.
Check validate_rich_envelope(const RichEnvelopeV3& envelope, const CredentialVerifier& verify);
brisel::Result<records::EncodedRecord, std::string> encode_rich_envelope(const RichEnvelopeV3& envelope,
                                                                         const CredentialVerifier& verify);
brisel::Result<RichEnvelopeV3, std::string> decode_rich_envelope(std::string_view bytes, const CredentialVerifier& verify);

Check check_history_entry(const HistoryEntry& entry, std::string_view source_identity, std::string_view source_device,
                          const CredentialVerifier& verify);
Check validate_device_history_batch(const DeviceHistoryBatch& batch, const CredentialVerifier& verify);

}  // namespace zantle
