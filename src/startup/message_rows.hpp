#pragma once
// The conversation pane's message list of one contact: the stored messages of the conversation
// (oldest first, those the rich history shows left to it), the queued ones, the rich history and
// what linked devices shared, in that order, each with its local time, with the pane's privacy
// switches, file-draft label and rich-view flags. Reads only; every source that fails adds
// nothing, except a private history that must be held, which empties the list.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "src/conversations/conversation_receiver.hpp"
#include "src/records/contacts.hpp"
#include "src/secure_store/store.hpp"
#include "src/window/main_window_port.hpp"

namespace zantle {

inline constexpr std::string_view kHistoryHeld =
    "Private history is held until its current contact context can be validated. Existing data was kept.";

// The saved file draft's label of a contact's conversation; none, or a text on failure.
using FileDraftLoader = std::function<EventResult<std::string>(const AddressBook&, secure_store::SecureStore&,
                                                               std::int32_t contact_id)>;

struct MessageRowSources {
  AttachmentServices* attachments = nullptr;  // the protected attachment store when none
  FileDraftLoader load_file_draft;            // no draft when unbound
};

// The time line of a message row: the local date and time ("2026-12-18 11:04"), which a reader
// can read where a bare count of Unix seconds says nothing; a time that does not convert (0, or
// past what the C library takes) as its decimal number.
std::string message_time_text(std::uint64_t unix_seconds);

void build_message_rows(window::MainWindowPort& window, const AddressBook& book, secure_store::SecureStore* store,
                        const SavedContact* contact, const MessageRowSources& sources = {});

}  // namespace zantle
