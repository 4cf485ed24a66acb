#pragma once
// Receiving one opened mailbox packet of a one-to-one conversation: it is made durable first, then
// recognised as a repeat, routed as an attachment chunk, joined as the conversation's Welcome or
// decrypted as a message from the verified peer, and committed. The result is the acknowledgement
// to publish. The conversation layer's own steps (attachment chunks, rich events, own-device
// history controls) are reached through `ConversationReceiver`.
#include <optional>
#include <string>
#include <string_view>

#include "brisel-tools/src/secret.hpp"
#include "src/records/identity.hpp"
#include "src/records/rich_checks.hpp"
#include "src/records/rich_envelope.hpp"
#include "src/secure_store/delivery.hpp"
#include "src/secure_store/local_identity.hpp"

namespace zantle::secure_store {

inline constexpr std::string_view kConversationEstablished = "Secure Brisel conversation established";

struct ConversationRoute {
  std::string conversation_id;
  std::string contact_identity_id;
  std::string contact_device_id;
};

// What the rich-session and attachment code does with a received packet's content.
class ConversationReceiver {
 public:
  virtual ~ConversationReceiver() = default;
  virtual bool is_own_device_target(const ConversationRoute& target) = 0;
  virtual StoreResult<void> receive_attachment_chunk(const LocalIdentityState& local, const ConversationRoute& target,
                                                     SecureStore& store, ByteView payload) = 0;
  virtual StoreResult<void> accept_rich_event(const LocalIdentityState& local, const ConversationRoute& target,
                                              SecureStore& store, const RichEnvelopeV3& envelope,
                                              const SecretBytes& provider_state) = 0;
  virtual StoreResult<void> receive_own_device_history_control(const LocalIdentityState& local,
                                                               const ConversationRoute& target, SecureStore& store,
                                                               const RichEnvelopeV3& envelope,
                                                               const SecretBytes& provider_state) = 0;
};

struct ReceivedPacket {
  mailbox::OpenedPacket opened;
  Bytes sealed;
};

// A failure names the packet's message ID, so a packet that keeps failing (and is therefore never
// acknowledged, its inbox row kept) can be told apart from the others.
struct PacketFailure {
  std::string message_id;
  std::string error;
};

brisel::Result<MailboxAcknowledgement, PacketFailure> receive_conversation_packet(
    const LocalIdentityState& local, const ConversationRoute& target, SecureStore& store, const ReceivedPacket& packet,
    const DeviceCredential& contact_credential, ConversationReceiver& receiver, const CredentialVerifier& verify,
    std::int64_t now);

}  // namespace zantle::secure_store
