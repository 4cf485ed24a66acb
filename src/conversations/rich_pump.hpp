#pragma once
// Rich intents and their pump: a user action becomes a saved intent of the pair's rich state, and
// the delivery timer's pump turns the pending negotiation frame and up to 8 intents per tick into
// sealed packets, each committed once with the session and its receipt.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/conversations/conversation_receiver.hpp"
#include "src/records/delivery.hpp"
#include "src/records/rich_state.hpp"

namespace zantle {

inline constexpr std::size_t kMaxIntentsPerPump = 8;

// The "privacy" record of the rich scope; both switches off and retention kept when absent.
EventResult<Privacy> load_privacy_settings(const AddressBook& book, secure_store::SecureStore& store);
EventResult<void> save_privacy_settings(const AddressBook& book, secure_store::SecureStore& store,
                                        const Privacy& privacy);

// The message ID the event is queued under (for a repeated read receipt, the earlier receipt's).
// Group events are queued only by the private groups, which pass themselves to authorize the copy;
// attachment events only with the attachments, which mark the staged upload accepted by the
// message in the same commit.
EventResult<std::string> queue_rich_intent(const AddressBook& book, const SavedContact& contact,
                                           secure_store::SecureStore& store, std::string_view message_id,
                                           RichEvent event, GroupEvents* groups = nullptr,
                                           AttachmentServices* attachments = nullptr);

// Cancels queued read receipts while they are off, typing indicators while they are off or
// expired, with their queued packets.
EventResult<void> retire_stale_indicator_intents(const AddressBook& book, secure_store::SecureStore& store,
                                                 bool read_receipts, bool typing_indicators);

// What one pass of the pump over every contact reads once for all of them: the privacy settings,
// under which the stale indicators (which are the scope's, not a pair's) were retired as the pass
// began. A pass lasts one timer tick, while nothing else writes the store; the next tick begins
// its own, so settings saved between two ticks are what the next one reads.
struct RichPumpPass {
  Privacy privacy;
};
EventResult<RichPumpPass> begin_rich_pump_pass(const AddressBook& book, secure_store::SecureStore& store);

// One tick for one contact: at most one negotiation frame and 8 intents, then its chunk packets.
// Without a pass, the contact's step begins a pass of its own.
EventResult<void> pump_rich_session(const AddressBook& book, const SavedContact& contact,
                                    secure_store::SecureStore& store, GroupEvents& groups,
                                    AttachmentServices& attachments);
EventResult<void> pump_rich_session(const AddressBook& book, const SavedContact& contact,
                                    secure_store::SecureStore& store, GroupEvents& groups,
                                    AttachmentServices& attachments, const RichPumpPass& pass);

inline constexpr std::string_view kConversationsLogTarget = "conversations";

// The delivery timer's pass over every verified contact, begun once for all; a contact's failure
// (every contact's, when the pass cannot begin) is logged at WARN (its id and the message, never
// key material) and the pass goes on. The number of failures.
std::size_t pump_rich_sessions(const AddressBook& book, secure_store::SecureStore& store, GroupEvents& groups,
                               AttachmentServices& attachments);

}  // namespace zantle
