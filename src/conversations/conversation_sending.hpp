#pragma once
// Where a one-to-one conversation first produces traffic: starting the pair's MLS group from a key
// package the contact device published (an invitation packet carrying the Welcome), sending a
// message written before the session existed, and turning a saved rich intent into exactly one
// sealed packet. Each ends in one store transaction with the displayed message, the MLS state and
// the outbox delivery; the caller queues the mailbox send from the returned pair context.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/pairwise_mls.hpp"
#include "src/records/attachments.hpp"
#include "src/records/delivery.hpp"
#include "src/records/rich_state.hpp"
#include "src/secure_store/delivery.hpp"
#include "src/secure_store/extension_records.hpp"

namespace zantle {

inline constexpr std::uint64_t kPacketLifetimeSeconds = 604800;
inline constexpr std::string_view kInvitationText = "Secure conversation invitation sent";
inline constexpr std::string_view kAwaitingPeerInvitation =
    "Waiting for the contact's device to start the secure conversation.";

struct ConversationInvitation {
  DevicePairContext pair;
  secure_store::QueuedOutgoingDelivery delivery;
  brisel::Bytes key_package;
  std::string conversation_id;
  std::uint16_t key_package_slot = 0;
};

struct PendingSend {
  DevicePairContext pair;
  secure_store::QueuedOutgoingDelivery delivery;
};

// A packet's sequence from a nanosecond reading: never 0.
std::uint64_t packet_sequence_from_nanos(std::uint64_t nanos);
// The wall clock in nanoseconds, strictly above every sequence this process handed out before: a
// coarse clock must not give two packets of one tick the same sequence, which the receiving device
// would refuse as a replay while the first one waits in its inbox.
TargetResult<std::uint64_t> next_packet_sequence();
// created_at + 604800, saturating.
std::uint64_t packet_expiry(std::uint64_t created_at);

// Only the device whose (identity, device) pair sorts first invites: when both invited, each would
// keep its own group and neither could read the other.
bool local_device_invites(std::string_view local_identity_id, std::string_view local_device_id,
                          std::string_view peer_identity_id, std::string_view peer_device_id);

TargetResult<ConversationInvitation> send_conversation_invitation(const AddressBook& book,
                                                                  const SavedContact& contact,
                                                                  secure_store::SecureStore& store,
                                                                  std::vector<PeerKeyPackage> key_packages);

TargetResult<PendingSend> send_pending_message(const AddressBook& book, const SavedContact& contact,
                                               secure_store::SecureStore& store, const PendingMessage& message);

// ---- rich intents ----
// The line a rich event shows in the conversation; none for kinds that show none.
std::optional<LocalMessage> rich_display_message(const RichEnvelopeV3& envelope, MessageDirection direction);

// Seals the envelope for the pair and commits it with the session as it must be stored, its packet
// receipt and the caller's staged rich updates in one transaction.
TargetResult<secure_store::QueuedOutgoingDelivery> promote_rich_intent(
    const AddressBook& book, const SavedContact& contact, secure_store::SecureStore& store,
    const attachments::TransferContext& context, const rich::Session& session, const RichEnvelopeV3& envelope,
    std::vector<secure_store::ExtensionWrite> updates, std::vector<std::string> removals,
    const CredentialVerifier& verify);

}  // namespace zantle
