#pragma once
// What the one-to-one conversation pane reads of the rich state: whether any of a conversation's
// projection is stored, the visible events with the session's readiness and the peer's typing
// state, and the visible events the group code lists; and the own share card a linked device keeps
// to share the identity's rich contact code. Readers only, apart from the card's import.
#include <string>
#include <vector>

#include "src/conversations/conversation_receiver.hpp"
#include "src/rich/history_view.hpp"

namespace zantle {

inline constexpr std::size_t kConversationViewRows = 100;

struct RichConversationView {
  std::vector<rich::RichHistoryRow> rows;
  bool session_ready = false;
  bool peer_typing = false;
};

// Uses the contact's saved conversation ID, so it answers even when the pair's context cannot be
// resolved any more.
EventResult<bool> rich_projection_exists(const AddressBook& book, const SavedContact& contact,
                                         secure_store::SecureStore& store);
// The stored session as it is (never re-derived here), the newest 100 visible events. When both
// rosters only moved on since the negotiation (a device was paired to either identity; the two
// devices, the conversation and the sync epochs unchanged) the events still show, the session not
// ready.
EventResult<RichConversationView> load_rich_conversation_view(const AddressBook& book, const SavedContact& contact,
                                                              secure_store::SecureStore& store);
// The newest 512 visible events, without the offer check and typing state.
EventResult<std::vector<rich::RichHistoryRow>> load_rich_history_events(const AddressBook& book,
                                                                        const SavedContact& contact,
                                                                        secure_store::SecureStore& store);

// Keeps the administrator's own-device share code on a linked device ("own-card").
EventResult<void> import_own_share_card(const AddressBook& book, secure_store::SecureStore& store,
                                        const ContactShareCard& card);
EventResult<ContactShareCard> load_own_share_card(const AddressBook& book, secure_store::SecureStore& store);

}  // namespace zantle
