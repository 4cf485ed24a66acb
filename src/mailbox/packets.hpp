#pragma once
// The three sealed values of a pairwise mailbox record: message packets ("BMSG") in the message
// slots, acknowledgements ("BACK") in the acknowledgement slots and the active-slot index
// ("BMBI"). Each is XChaCha20-Poly1305 under the pair's packet key with a fresh nonce, its whole
// header bound as associated data; integers are big-endian. Every refusal is one sentence.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"
#include "src/records/text_forms.hpp"

namespace zantle::mailbox {

using Digest32 = std::array<std::uint8_t, 32>;
using Nonce24 = std::array<std::uint8_t, 24>;

inline constexpr std::size_t kMessageHeaderBytes = 89;
inline constexpr std::size_t kMessageOverheadBytes = kMessageHeaderBytes + 16;  // header and tag
inline constexpr std::size_t kMaxMessagePayloadBytes = 32663;
inline constexpr std::size_t kMaxMessagePacketBytes = 32768;
inline constexpr std::size_t kAckPacketBytes = 118;
inline constexpr std::size_t kMailboxIndexBytes = 60;
inline constexpr std::uint64_t kMaxPacketLifetimeSeconds = 604800;
inline constexpr std::uint64_t kMaxClockAheadSeconds = 300;

inline constexpr std::string_view kPacketMetadataRefused = "The message packet metadata is outside supported limits.";

struct PacketMetadata {
  Uuid message_id{};
  Uuid conversation_id{};
  std::uint64_t sequence = 0;
  std::uint64_t created_at_unix = 0;
  std::uint64_t expires_at_unix = 0;
  friend bool operator==(const PacketMetadata&, const PacketMetadata&) = default;
};

// An opened message packet: a current one carries its payload, an expired one only its digest.
struct OpenedPacket {
  enum class State : std::uint8_t { Current, Expired };
  State state = State::Current;
  PacketMetadata metadata;
  brisel::Bytes payload;  // Current only
  Digest32 digest{};      // Expired only
  bool current() const { return state == State::Current; }
};

struct DeliveryAck {
  Uuid message_id{};
  Uuid conversation_id{};
  std::uint64_t sequence = 0;
  Digest32 digest{};
  std::uint8_t status = 0;  // 1 delivered (current), 2 expired
  friend bool operator==(const DeliveryAck&, const DeliveryAck&) = default;
};
inline constexpr std::uint8_t kAckDelivered = 1;
inline constexpr std::uint8_t kAckExpired = 2;

struct MailboxIndex {
  std::uint64_t generation = 0;
  std::uint64_t active_slots = 0;
  friend bool operator==(const MailboxIndex&, const MailboxIndex&) = default;
};

// Nothing, or kPacketMetadataRefused.
brisel::Result<void, std::string> check_packet_metadata(std::uint64_t sequence, std::uint64_t created_at_unix,
                                                        std::uint64_t expires_at_unix, std::size_t payload_length);
// SHA-256 over the whole packet as read from its slot.
Digest32 packet_digest(brisel::ByteView packet);

brisel::Result<brisel::Bytes, std::string> seal_message_packet(brisel::ByteView payload, const PacketMetadata& metadata,
                                                               const brisel::SecretBytes& packet_key);
brisel::Result<OpenedPacket, std::string> open_message_packet(brisel::ByteView packet,
                                                              const brisel::SecretBytes& packet_key,
                                                              std::uint64_t now_unix);

brisel::Result<brisel::Bytes, std::string> seal_ack_packet(const DeliveryAck& ack, const brisel::SecretBytes& packet_key);
brisel::Result<DeliveryAck, std::string> open_ack_packet(brisel::ByteView value, const brisel::SecretBytes& packet_key);

brisel::Result<brisel::Bytes, std::string> seal_mailbox_index(std::uint64_t generation, std::uint64_t active_slots,
                                                              const brisel::SecretBytes& packet_key);
brisel::Result<MailboxIndex, std::string> open_mailbox_index(brisel::ByteView value,
                                                             const brisel::SecretBytes& packet_key);

// Identity, sequence and digest match, and the status is the one the packet's state calls for.
bool ack_matches_packet(const DeliveryAck& ack, const OpenedPacket& packet, brisel::ByteView packet_bytes);
// The same comparisons without the status.
bool ack_covers_packet(const DeliveryAck& ack, const PacketMetadata& metadata, brisel::ByteView packet_bytes);
// Whether the acknowledgement already in a slot equals the one about to be written; an
// unopenable slot is "The existing mailbox acknowledgement is malformed.".
brisel::Result<bool, std::string> existing_ack_matches(brisel::ByteView existing, const DeliveryAck& ack,
                                                       const brisel::SecretBytes& packet_key);

// Sequence, then the message ID's canonical text bytewise.
std::pair<std::uint64_t, std::string> packet_sort_key(const OpenedPacket& packet);

// Sealing with a given nonce, for the cross-implementation tests; production code uses the
// functions above, which draw a fresh nonce every time.
namespace fixed_nonce {
brisel::Result<brisel::Bytes, std::string> seal_message_packet(brisel::ByteView payload, const PacketMetadata& metadata,
                                                               const brisel::SecretBytes& packet_key,
                                                               const Nonce24& nonce);
brisel::Result<brisel::Bytes, std::string> seal_ack_packet(const DeliveryAck& ack, const brisel::SecretBytes& packet_key,
                                                           const Nonce24& nonce);
brisel::Result<brisel::Bytes, std::string> seal_mailbox_index(std::uint64_t generation, std::uint64_t active_slots,
                                                              const brisel::SecretBytes& packet_key,
                                                              const Nonce24& nonce);
}  // namespace fixed_nonce

}  // namespace zantle::mailbox
