/*
 * Takes one opened packet from its durable record to the acknowledgement for the sender. The inner
 * function is a ladder of early returns: a packet that is expired, already processed or an
 * attachment chunk is settled before the MLS provider is loaded. What remains either joins the
 * conversation's group or is decrypted in it, which changes the provider in memory, and the
 * encoded provider then travels with the event to be committed. The public function runs this,
 * completes the processed mark with the packet's expiry and attaches the message ID to a failure.
 */
#include "src/secure_store/packet_receive.hpp"

#include <algorithm>
#include <limits>

#include "src/secure_store/conversation_state.hpp"
#include "src/secure_store/mls_conversation.hpp"
#include "src/secure_store/mls_provider.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "src/secure_store/rich_delivery_checks.hpp"

namespace zantle::secure_store {

namespace {

// The header's expiry is unsigned and the store's is signed, so larger values are clamped. An
// expiry of 2^64 - 1 becomes 9223372036854775807; a bare cast would make it -1, a time long past.
std::int64_t packet_expiry(const mailbox::PacketMetadata& meta) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(meta.expires_at_unix, kMax));
}

StoreResult<MailboxAcknowledgement> receive(const LocalIdentityState& local, const ConversationRoute& target,
                                            SecureStore& store, const ReceivedPacket& packet,
                                            const DeviceCredential& contact_credential,
                                            ConversationReceiver& receiver, const CredentialVerifier& verify,
                                            std::int64_t now) {
  using brisel::Err;
  const auto& meta = packet.opened.metadata;
  // Comes before the first write, so a packet of another conversation is not recorded in this
  // one's inbox.
  if (uuid_text(meta.conversation_id) != target.conversation_id) {
    return Err(std::string("The authenticated Brisel packet belongs to another conversation."));
  }
  auto recorded = accept_incoming_delivery(store, target.contact_device_id, target.conversation_id, packet.sealed,
                                           packet.opened, now);
  if (!recorded) return Err(recorded.error());
  MailboxAcknowledgement ack{meta.message_id, meta.conversation_id, meta.sequence, mailbox::packet_digest(packet.sealed),
                             mailbox::kAckDelivered};
  // An expired packet is recorded but not decrypted. It still gets an acknowledgement, with the
  // status changed from delivered to expired.
  if (!packet.opened.current()) {
    ack.status = mailbox::kAckExpired;
    return ack;
  }
  const std::string message_id = uuid_text(meta.message_id);
  auto processed = is_event_processed(store, target.conversation_id, message_id);
  if (!processed) return Err(processed.error());
  // A repeat gets the same delivered acknowledgement without touching the group. MLS deletes
  // message keys once they are used, so decrypting the same message again would fail.
  if (*processed) return ack;
  const auto& payload = packet.opened.payload;
  // The length test comes first so that a payload under four bytes is not read past its end.
  // Chunks take this road without loading the MLS provider.
  if (payload.size() >= 4 && std::equal(payload.begin(), payload.begin() + 4, "BATT")) {
    if (auto r = receiver.receive_attachment_chunk(local, target, store, payload); !r) return Err(r.error());
    // A stored chunk leaves the inbox, or a peer's file traffic would fill its queue for good.
    if (auto r = record_processed_packet(store, target.conversation_id, message_id, packet_expiry(meta)); !r) {
      return Err(r.error());
    }
    return ack;
  }
  if (!local.device_credential) return Err(std::string("This device has no root-signed Zantle credential."));
  auto provider = load_mls_provider(store, local.identity_id, local.device_id, local.device_keypair_text.view());
  if (!provider) return Err(provider.error());
  auto exists = has_mls_conversation(*provider, target.conversation_id);
  if (!exists) return Err(exists.error());
  const Bytes marker(target.conversation_id.begin(), target.conversation_id.end());
  // The provider is stored with the message it carried, and stays with this connection when that
  // commit seals it, so the next message does not decode the row again.
  auto commit = [&](const LocalMessage& message) -> StoreResult<void> {
    // Moves the provider out, so commit can run only once for a packet and nothing may read the
    // provider after it. Until this point the join or decryption exists in memory alone, and an
    // earlier error leaves the saved row as it was.
    auto state = encode_mls_provider_to_keep(store, std::move(*provider));
    if (!state) return Err(state.error());
    auto r = accept_conversation_event(store, target.conversation_id, message_id, message, marker,
                                       ByteView(state->view()), std::nullopt, std::nullopt, std::nullopt);
    if (!r) return Err(r.error());
    return {};
  };
  // Without a group the payload can only be tried as the Welcome. The join is stored as a system
  // message under the packet's own message ID, so a repeat of the Welcome is caught by the
  // processed check above.
  if (!*exists) {
    if (auto r = join_mls_conversation(*provider, target.conversation_id, target.contact_identity_id,
                                       target.contact_device_id, contact_credential, *local.device_credential, payload);
        !r) {
      return Err(r.error());
    }
    if (auto r = commit({message_id, MessageDirection::System, meta.created_at_unix, std::string(kConversationEstablished)});
        !r) {
      return Err(r.error());
    }
    return ack;
  }
  auto message = process_mls_message(*provider, target.conversation_id, target.contact_identity_id,
                                     target.contact_device_id, contact_credential, payload, verify);
  if (!message) return Err(message.error());
  const bool own_device = receiver.is_own_device_target(target);
  if (auto* plain = std::get_if<PlainMessage>(&*message)) {
    if (own_device) return Err(std::string("Ordinary text is outside the explicitly scoped own-device history profile."));
    // The ID inside the encryption must equal the one in the header, because the header's ID is
    // what the message is stored and marked under.
    if (plain->message_id != message_id) {
      return Err(std::string("The encrypted message ID does not match its authenticated delivery header."));
    }
    if (auto r = commit({message_id, MessageDirection::Incoming, meta.created_at_unix, std::move(plain->text)}); !r) {
      return Err(r.error());
    }
    return ack;
  }
  const auto& rich = std::get<RichEnvelopeV3>(*message);
  if (auto c = check_rich_delivery_sender(rich, message_id, target.contact_identity_id, target.contact_device_id, verify);
      !c) {
    return Err(c.error());
  }
  const bool history_control = std::holds_alternative<RichEvent::HistoryRequest>(rich.event.value) ||
                               std::holds_alternative<RichEvent::HistoryRelay>(rich.event.value);
  // Only the contact side is filtered here. From an own device each rich envelope goes to the
  // history method, whatever its event kind, so that method has to judge the kind itself.
  if (!own_device && history_control) {
    return Err(std::string("Own-device history controls cannot be received from an ordinary contact."));
  }
  // Stays after the sender and history checks, since it gives the provider away. The receiver gets
  // the encoded bytes, and the acknowledgement is returned only if it reports success.
  auto state = encode_mls_provider_to_keep(store, std::move(*provider));
  if (!state) return Err(state.error());
  auto r = own_device ? receiver.receive_own_device_history_control(local, target, store, rich, *state)
                      : receiver.accept_rich_event(local, target, store, rich, *state);
  if (!r) return Err(r.error());
  return ack;
}

}  // namespace

brisel::Result<MailboxAcknowledgement, PacketFailure> receive_conversation_packet(
    const LocalIdentityState& local, const ConversationRoute& target, SecureStore& store, const ReceivedPacket& packet,
    const DeviceCredential& contact_credential, ConversationReceiver& receiver, const CredentialVerifier& verify,
    std::int64_t now) {
  auto ack = receive(local, target, store, packet, contact_credential, receiver, verify, now);
  // The event's commit made its processed mark without the packet's expiry, which only this road
  // knows: it is added now, whatever the outcome (a mark made before a later step failed too), so
  // the mark goes once the packet has expired. A mark with an expiry is left as it is; one this
  // cannot reach keeps no expiry and is kept, as every mark was before.
  if (packet.opened.current()) {
    const auto& meta = packet.opened.metadata;
    (void)note_processed_expiry(store, target.conversation_id, uuid_text(meta.message_id), packet_expiry(meta));
  }
  if (!ack) return brisel::Err(PacketFailure{uuid_text(packet.opened.metadata.message_id), std::move(ack.error())});
  return *ack;
}

}  // namespace zantle::secure_store
