#pragma once
// Deleting a one-to-one conversation on this device only: the pair's rich intents, packets,
// receipts, projection and read targets, its attachment state and file draft, its messages,
// queues, deliveries and history rows, in one transaction; the contact is hidden from own-device
// history sharing. Nothing is sent to the peer.
#include <functional>
#include <optional>
#include <vector>

#include "src/conversations/conversation_receiver.hpp"
#include "src/secure_store/extension_records.hpp"

namespace zantle {

inline constexpr std::string_view kFileDraftsScope = "m7-windows-drafts-v1";

// The attachments' deletions of one pair's transfers; none until the attachments bind it.
using AttachmentDeletions = std::function<EventResult<std::vector<secure_store::ExtensionUpdate>>(
    secure_store::SecureStore&, const attachments::TransferContext&)>;

// "<identity>:<device>:<contact id>", the record of a contact's staged file.
std::string contact_record_key(const AddressBook& book, std::int32_t contact_id);

EventResult<void> delete_conversation_locally(const AddressBook& book, const SavedContact& contact,
                                              secure_store::SecureStore& store,
                                              std::optional<brisel::ByteView> provider_state,
                                              const AttachmentDeletions& attachment_deletions = {});

}  // namespace zantle
