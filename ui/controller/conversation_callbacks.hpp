#pragma once
// The conversation pane's actions: sending stores the message on this device (as a rich intent when
// the pair's rich session is ready, else in the pending queue) and answers at once; opening a chat
// fills the pane; starting or enabling secure messaging queues a refresh of the contact's signed
// roster and records the step that follows it; deleting removes the local conversation.
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/controller/controller_state.hpp"
#include "ui/controller/messaging_services.hpp"
#include "ui/controller/reporting_guard.hpp"

namespace zantle::ui {

inline constexpr std::size_t kMaxComposerBytes = 16384;

inline constexpr std::string_view kDraftKeptDuringProtectedUpdate =
    "A protected update is being saved. Your draft is unchanged; retry shortly.";
inline constexpr std::string_view kMessageTooLong = "Enter a message under 16 KB.";
inline constexpr std::string_view kContactNotVerified = "The contact identity is not verified.";
inline constexpr std::string_view kCreateOrPairFirst = "Create or pair this device before messaging.";
inline constexpr std::string_view kNoSignedCredential = "This device has no signed credential.";
inline constexpr std::string_view kDeviceRevokedNothingQueued = "This device has been revoked; no message was queued.";
inline constexpr std::string_view kEnterMessageOrFile = "Enter a message or choose a file.";
inline constexpr std::string_view kMessageSaved =
    "Message saved on this device. Encryption and delivery will continue automatically when connected.";
inline constexpr std::string_view kSessionActive = "Brisel end-to-end session is active.";
inline constexpr std::string_view kSavedWhileConnecting =
    "Messages are saved locally while encryption connects automatically.";
inline constexpr std::string_view kVerifyBeforeMessaging =
    "Compare and verify this contact's safety number before messaging.";
inline constexpr std::string_view kMissingRosterKey =
    "This contact card is missing its signed roster lookup key. Ask them to share an updated card.";
inline constexpr std::string_view kConversationDeleted =
    "Conversation and its local MLS state were deleted from this PC.";

// The leading and trailing Unicode white space removed.
std::string_view trim_unicode_space(std::string_view text);

void send_message(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                  std::int32_t contact_id, const std::string& text);
void open_chat(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
               std::int32_t contact_id);
// `step` is Start for start_secure_conversation, Keys for enable_secure_messaging.
void request_contact_roster_refresh(const ControllerState& state, const WindowRef& ref, std::int32_t contact_id,
                                    DispatchStep step);
void delete_conversation(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                         std::int32_t contact_id);

// Removes the contact's conversation, with its pairwise MLS group, rich state, attachment
// transfers and file draft, from this device.
TextResult<void> delete_conversation_state(const AddressBook& book, const SavedContact& contact,
                                           secure_store::SecureStore& store, AttachmentServices& attachments);

}  // namespace zantle::ui
