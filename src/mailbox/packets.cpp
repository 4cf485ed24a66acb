/*
 * Builds and reads the message packets, acknowledgements and active-slot index of a mailbox
 * record. Sealing writes a header, binds it as associated data and appends ciphertext and tag;
 * opening checks the layout, authenticates, and only then hands the fields on. Opening a message
 * also sorts it into current or expired by the caller's clock, and that state decides which
 * acknowledgement status matches it. Acknowledgements are tied to a packet by a digest of its
 * sealed bytes, so the comparison functions need the packet exactly as it was read.
 */
#include "src/mailbox/packets.hpp"

#include <algorithm>
#include <limits>

#include <sodium.h>

#include "src/mailbox/sealing.hpp"

namespace zantle::mailbox {
namespace {

using brisel::Bytes;
using brisel::ByteView;
using brisel::Err;
using brisel::SecretBytes;
using namespace sealing;

// Part of the index's associated data but not stored in the value, so sealer and opener must use
// the same text or every index fails authentication.
constexpr std::string_view kIndexLabel = "Zantle mailbox active-slot index v1";
// Version at 4, message ID 5, conversation ID 21, sequence 37, digest 45, status 77 and nonce 78
// end at 102; the tag makes 118.
constexpr std::size_t kAckHeaderBytes = 102;
constexpr std::size_t kIndexHeaderBytes = 28;

std::string packets_text(std::string_view s) { return std::string(s); }

template <std::size_t N>
std::array<std::uint8_t, N> read_array(ByteView in, std::size_t at) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

// Reads at fixed offsets without checking the size or the values; the caller checks both, and the
// fields are unauthenticated until the packet has been opened.
PacketMetadata read_metadata(ByteView in) {
  PacketMetadata m;
  m.message_id = read_array<16>(in, 5);
  m.conversation_id = read_array<16>(in, 21);
  m.sequence = get_u64(in, 37);
  m.created_at_unix = get_u64(in, 45);
  m.expires_at_unix = get_u64(in, 53);
  return m;
}

bool same_identity(const DeliveryAck& ack, const PacketMetadata& m, ByteView packet_bytes) {
  // The digest comes last so that a packet is hashed only when its IDs and sequence already match.
  return ack.message_id == m.message_id && ack.conversation_id == m.conversation_id && ack.sequence == m.sequence &&
         ack.digest == packet_digest(packet_bytes);
}

Bytes index_associated_data(ByteView header) {
  Bytes ad;
  ad.reserve(kIndexLabel.size() + header.size());
  put(ad, ByteView(reinterpret_cast<const std::uint8_t*>(kIndexLabel.data()), kIndexLabel.size()));
  put(ad, header);
  return ad;
}

}  // namespace

brisel::Result<void, std::string> check_packet_metadata(std::uint64_t sequence, std::uint64_t created_at_unix,
                                                        std::uint64_t expires_at_unix, std::size_t payload_length) {
  // `created < expires` is tested before the subtraction, which would otherwise wrap around. With
  // creation at 1000, an expiry of 605800 is the latest accepted, exactly 604800 seconds on.
  const bool ok = payload_length >= 1 && payload_length <= kMaxMessagePayloadBytes &&
                  created_at_unix < expires_at_unix &&
                  expires_at_unix - created_at_unix <= kMaxPacketLifetimeSeconds && created_at_unix != 0 &&
                  sequence != 0;
  if (!ok) return Err(packets_text(kPacketMetadataRefused));
  return {};
}

Digest32 packet_digest(ByteView packet) { return sha256(packet); }

namespace fixed_nonce {

brisel::Result<Bytes, std::string> seal_message_packet(ByteView payload, const PacketMetadata& metadata,
                                                       const SecretBytes& packet_key, const Nonce24& nonce) {
  auto checked =
      check_packet_metadata(metadata.sequence, metadata.created_at_unix, metadata.expires_at_unix, payload.size());
  if (!checked) return Err(checked.error());
  // The nonce lands at 61 and the payload length at 85, so the header ends at 89; a payload of
  // 32663 bytes plus 105 of header and tag gives the 32768 maximum.
  Bytes out;
  out.reserve(kMessageOverheadBytes + payload.size());
  put(out, ByteView(reinterpret_cast<const std::uint8_t*>("BMSG"), 4));
  out.push_back(1);
  put(out, metadata.message_id);
  put(out, metadata.conversation_id);
  put_u64(out, metadata.sequence);
  put_u64(out, metadata.created_at_unix);
  put_u64(out, metadata.expires_at_unix);
  put(out, nonce);
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  const Bytes header(out.begin(), out.end());
  if (!seal_append(out, payload, header, nonce, packet_key)) return Err(packets_text("Could not encrypt the Brisel message packet."));
  return out;
}

brisel::Result<Bytes, std::string> seal_ack_packet(const DeliveryAck& ack, const SecretBytes& packet_key,
                                                   const Nonce24& nonce) {
  // The status is written as given, while open_ack_packet accepts only 1 or 2, so the caller must
  // set one of those.
  if (ack.sequence == 0) return Err(packets_text("A delivery acknowledgement requires a nonzero sequence."));
  Bytes out;
  out.reserve(kAckPacketBytes);
  put(out, ByteView(reinterpret_cast<const std::uint8_t*>("BACK"), 4));
  out.push_back(1);
  put(out, ack.message_id);
  put(out, ack.conversation_id);
  put_u64(out, ack.sequence);
  put(out, ack.digest);
  out.push_back(ack.status);
  put(out, nonce);
  const Bytes header(out.begin(), out.end());
  if (!seal_append(out, {}, header, nonce, packet_key)) return Err(packets_text("Could not authenticate the Brisel acknowledgement."));
  return out;
}

brisel::Result<Bytes, std::string> seal_mailbox_index(std::uint64_t generation, std::uint64_t active_slots,
                                                      const SecretBytes& packet_key, const Nonce24& nonce) {
  Bytes out;
  out.reserve(kMailboxIndexBytes);
  put(out, ByteView(reinterpret_cast<const std::uint8_t*>("BMBI"), 4));
  put(out, nonce);
  Bytes plain;
  put_u64(plain, generation);
  put_u64(plain, active_slots);
  // Taken while `out` holds just the magic and nonce, the 28 bytes the opener takes as header.
  // Generation and active slots are in the encrypted part, unlike the fields of a message or
  // acknowledgement.
  const Bytes ad = index_associated_data(out);
  const bool sealed = seal_append(out, plain, ad, nonce, packet_key);
  // Wiped before the result is looked at, so the plaintext is cleared on failure too.
  brisel::secure_wipe(plain.data(), plain.size());
  if (!sealed) return Err(packets_text("Could not encrypt the mailbox index."));
  return out;
}

}  // namespace fixed_nonce

brisel::Result<Bytes, std::string> seal_message_packet(ByteView payload, const PacketMetadata& metadata,
                                                       const SecretBytes& packet_key) {
  auto nonce = fresh_nonce();
  auto out = fixed_nonce::seal_message_packet(payload, metadata, packet_key, nonce);
  // The opener reads the nonce from the packet's header, so this local copy has no further use.
  brisel::secure_wipe(nonce.data(), nonce.size());
  return out;
}

brisel::Result<OpenedPacket, std::string> open_message_packet(ByteView packet, const SecretBytes& packet_key,
                                                              std::uint64_t now_unix) {
  if (packet.size() < kMessageOverheadBytes || packet.size() > kMaxMessagePacketBytes || !has_magic(packet, "BMSG") ||
      packet[4] != 1) {
    return Err(packets_text("The Brisel message packet has an invalid format or size."));
  }
  const PacketMetadata metadata = read_metadata(packet);
  const std::uint32_t length = get_u32(packet, 85);
  // The same limits as when sealing, applied to the header before any decryption. They also keep
  // `length` at 32663 or less, so the sum below cannot overflow.
  auto checked = check_packet_metadata(metadata.sequence, metadata.created_at_unix, metadata.expires_at_unix, length);
  if (!checked) return Err(checked.error());
  if (packet.size() != std::size_t{length} + kMessageOverheadBytes) {
    return Err(packets_text("The Brisel message packet length does not match its header."));
  }
  // The payload is an MLS ciphertext: not secret itself, so it is opened straight into the bytes
  // the caller gets.
  OpenedPacket opened;
  // Opened before the clock is consulted, so an Expired result, which leads to an acknowledgement,
  // is given only for a packet that authenticates.
  if (!open_public_into(opened.payload, packet.subspan(kMessageHeaderBytes), packet.first(kMessageHeaderBytes),
                        packet.subspan(61, kNonceBytes), packet_key)) {
    return Err(packets_text("The Brisel message packet failed authentication."));
  }
  opened.metadata = metadata;
  // A packet is still current in the second it expires: with an expiry of 2000 it is current at
  // 2000 and expired at 2001. An expired one needs no check against the future, as its creation
  // time lies before its expiry.
  if (now_unix > metadata.expires_at_unix) {
    // Only an expired packet is answered by its digest (a current one is acknowledged once
    // stored, from the stored bytes).
    opened.state = OpenedPacket::State::Expired;
    opened.payload.clear();
    opened.digest = packet_digest(packet);
    return opened;
  }
  // Saturates instead of wrapping when the clock is within 300 seconds of the largest value.
  // Normally, at 1000, a creation time of 1300 passes and 1301 is refused.
  const std::uint64_t horizon = now_unix > std::numeric_limits<std::uint64_t>::max() - kMaxClockAheadSeconds
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : now_unix + kMaxClockAheadSeconds;
  if (metadata.created_at_unix > horizon) return Err(packets_text("The authenticated message timestamp is too far in the future."));
  opened.state = OpenedPacket::State::Current;
  return opened;
}

brisel::Result<Bytes, std::string> seal_ack_packet(const DeliveryAck& ack, const SecretBytes& packet_key) {
  auto nonce = fresh_nonce();
  auto out = fixed_nonce::seal_ack_packet(ack, packet_key, nonce);
  brisel::secure_wipe(nonce.data(), nonce.size());
  return out;
}

brisel::Result<DeliveryAck, std::string> open_ack_packet(ByteView value, const SecretBytes& packet_key) {
  if (value.size() != kAckPacketBytes || !has_magic(value, "BACK") || value[4] != 1) {
    return Err(packets_text("The Brisel acknowledgement has an invalid format or size."));
  }
  DeliveryAck ack;
  ack.message_id = read_array<16>(value, 5);
  ack.conversation_id = read_array<16>(value, 21);
  ack.sequence = get_u64(value, 37);
  ack.digest = read_array<32>(value, 45);
  ack.status = value[77];
  // These two refusals read fields that are not yet authenticated; that only rejects sooner, since
  // `ack` is returned after the tag has been verified.
  if (ack.sequence == 0) return Err(packets_text("The acknowledgement sequence is invalid."));
  if (ack.status != kAckDelivered && ack.status != kAckExpired) return Err(packets_text("The acknowledgement status is unsupported."));
  SecretBytes empty;
  // An acknowledgement has no ciphertext, so this verifies the tag over the header and leaves
  // `empty` without content.
  if (!open_into(empty, value.subspan(kAckHeaderBytes), value.first(kAckHeaderBytes), value.subspan(78, kNonceBytes),
                 packet_key)) {
    return Err(packets_text("The Brisel acknowledgement failed authentication."));
  }
  return ack;
}

brisel::Result<Bytes, std::string> seal_mailbox_index(std::uint64_t generation, std::uint64_t active_slots,
                                                      const SecretBytes& packet_key) {
  auto nonce = fresh_nonce();
  auto out = fixed_nonce::seal_mailbox_index(generation, active_slots, packet_key, nonce);
  brisel::secure_wipe(nonce.data(), nonce.size());
  return out;
}

brisel::Result<MailboxIndex, std::string> open_mailbox_index(ByteView value, const SecretBytes& packet_key) {
  if (value.size() != kMailboxIndexBytes || !has_magic(value, "BMBI")) {
    return Err(packets_text("The encrypted mailbox index has an invalid format or size."));
  }
  const Bytes ad = index_associated_data(value.first(kIndexHeaderBytes));
  SecretBytes plain;
  if (!open_into(plain, value.subspan(kIndexHeaderBytes), ad, value.subspan(4, kNonceBytes), packet_key)) {
    return Err(packets_text("The mailbox index failed authentication."));
  }
  // The plaintext is two 8-byte integers: 60 bytes less 28 of header and 16 of tag leave 16.
  // Generation 0 is refused, so a sealer must start from 1.
  MailboxIndex index{get_u64(plain.view(), 0), get_u64(plain.view(), 8)};
  if (index.generation == 0) return Err(packets_text("The mailbox index generation is invalid."));
  return index;
}

bool ack_matches_packet(const DeliveryAck& ack, const OpenedPacket& packet, ByteView packet_bytes) {
  // The state was fixed by the time passed to open_message_packet. A packet acknowledged as
  // delivered and opened again after its expiry no longer matches here, though ack_covers_packet
  // still accepts it.
  const std::uint8_t wanted = packet.current() ? kAckDelivered : kAckExpired;
  return ack.status == wanted && same_identity(ack, packet.metadata, packet_bytes);
}

bool ack_covers_packet(const DeliveryAck& ack, const PacketMetadata& metadata, ByteView packet_bytes) {
  return same_identity(ack, metadata, packet_bytes);
}

brisel::Result<bool, std::string> existing_ack_matches(ByteView existing, const DeliveryAck& ack,
                                                       const SecretBytes& packet_key) {
  auto opened = open_ack_packet(existing, packet_key);
  if (!opened) return Err(packets_text("The existing mailbox acknowledgement is malformed."));
  // Compares opened fields, not sealed bytes: with a fresh nonce each time, two sealings of the
  // same acknowledgement differ.
  return *opened == ack;
}

std::pair<std::uint64_t, std::string> packet_sort_key(const OpenedPacket& packet) {
  // Pairs compare by first element, then second, so the ID text matters only between packets with
  // equal sequence and gives them a stable order.
  return {packet.metadata.sequence, uuid_text(packet.metadata.message_id)};
}

}  // namespace zantle::mailbox
