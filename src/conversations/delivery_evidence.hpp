#pragma once
// Delivery evidence of sent rich messages: a peer's acknowledgement of a mailbox slot turns the
// saved packet receipt into "stored" (final) or "expired", and the status the window shows for an
// outgoing message is read from its receipt or, before one exists, from its intent.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/conversations/conversation_receiver.hpp"
#include "src/mailbox/packets.hpp"
#include "src/records/record_json.hpp"
#include "src/rich/history_view.hpp"
#include "src/records/contacts.hpp"
#include "src/secure_store/store.hpp"

namespace zantle {

brisel::Result<void, std::string> apply_rich_acknowledgement(const AddressBook& book, const SavedContact& contact,
                                                             secure_store::SecureStore& store,
                                                             const mailbox::DeliveryAck& ack,
                                                             AttachmentServices& attachments);

// "queued", "submitted", "delivered", "expired" or "canceled" for an outgoing message;
// `default_status` when neither receipt nor intent is saved.
brisel::Result<std::string, std::string> outgoing_message_status(const AddressBook& book,
                                                                 secure_store::SecureStore& store,
                                                                 std::string_view message_id,
                                                                 std::string_view default_status);

struct MessageViewAttachment {
  std::string id;
  records::WipedText name;
  records::WipedText mime;
  std::uint64_t size = 0;
  bool complete = false;
  std::uint32_t received_chunks = 0;
  std::uint32_t total_chunks = 0;
  friend bool operator==(const MessageViewAttachment&, const MessageViewAttachment&) = default;
};

struct MessageViewReaction {
  records::WipedText value;
  std::uint64_t count = 0;
  bool mine = false;
  friend bool operator==(const MessageViewReaction&, const MessageViewReaction&) = default;
};

// One message as the message list reads it. Its texts (message, quote, reactions, file name and
// type) are decrypted history: every copy wipes them, as the history rows it is made from do.
struct MessageView {
  std::string id;
  std::string direction;  // "outgoing" or "incoming"
  std::uint64_t created_at_unix = 0;
  records::WipedText text;
  std::string status;
  std::string kind;  // "attachment", "reply" or "text"
  std::optional<MessageViewAttachment> attachment;
  bool edited = false;
  bool deleted = false;
  bool expired = false;
  bool read = false;
  std::optional<std::string> reply_to;
  std::optional<records::WipedText> reply_preview;
  std::vector<MessageViewReaction> reactions;  // ascending by value
};

// The row's direction, display status (an incoming message is "stored"), attachment progress from
// the attachments and its reactions counted per text.
brisel::Result<MessageView, std::string> message_delivery_state(const AddressBook& book, const SavedContact& contact,
                                                                secure_store::SecureStore& store,
                                                                const rich::RichHistoryRow& row,
                                                                std::string_view default_status,
                                                                AttachmentServices& attachments);

// The view as a compact JSON object with its keys in the order above.
brisel::Result<records::EncodedRecord, std::string> message_view_json(const MessageView& view);

}  // namespace zantle
