#pragma once
// Delivery evidence of sent rich messages: a peer's acknowledgement of a mailbox slot turns the
// saved packet receipt into "stored" (final) or "expired", and the status the window shows for an
// outgoing message is read from its receipt or, before one exists, from its intent.
#include <string>
#include <string_view>

#include "src/mailbox/packets.hpp"
#include "src/records/contacts.hpp"
#include "src/secure_store/store.hpp"

namespace zantle {

brisel::Result<void, std::string> apply_rich_acknowledgement(const AddressBook& book, const SavedContact& contact,
                                                             secure_store::SecureStore& store,
                                                             const mailbox::DeliveryAck& ack);

// "queued", "submitted", "delivered", "expired" or "canceled" for an outgoing message;
// `default_status` when neither receipt nor intent is saved.
brisel::Result<std::string, std::string> outgoing_message_status(const AddressBook& book,
                                                                 secure_store::SecureStore& store,
                                                                 std::string_view message_id,
                                                                 std::string_view default_status);

}  // namespace zantle
