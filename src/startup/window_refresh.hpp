#pragma once
// Filling the window from the address book (and the secure-state store where it matters): the
// contact list, the identity and roster panel, and the conversation pane of one contact. The
// routines read and never write the book or the store; they replace whole models.
#include <cstdint>
#include <functional>
#include <vector>

#include "src/records/contacts.hpp"
#include "src/root_key/root_key_store.hpp"
#include "src/secure_store/store.hpp"
#include "src/startup/message_rows.hpp"
#include "src/window/main_window_port.hpp"

namespace zantle {

// What the conversation features show beside the contact list; each may be empty. The one-to-one
// message list is built from the store unless a caller puts its own in.
struct ConversationViews {
  using StoreView = std::function<void(window::MainWindowPort&, const AddressBook&, secure_store::SecureStore*)>;
  StoreView refresh_group_list;
  StoreView refresh_group_conversation;
  std::function<void(window::MainWindowPort&, const AddressBook&, secure_store::SecureStore*, const SavedContact*)>
      build_message_rows = [](window::MainWindowPort& window, const AddressBook& book,
                              secure_store::SecureStore* store,
                              const SavedContact* contact) { zantle::build_message_rows(window, book, store, contact); };
};

// The contact whose conversation the pane last showed. The window's own selected id is not enough:
// a contact row writes it before the pane is filled, and a switch would then look like none.
struct ContactPaneState {
  std::int32_t shown_contact_id = -1;
};

// One row per roster entry, in roster order; sharing marks read from the store (none without one).
std::vector<window::RosterEntry> build_roster_rows(const AddressBook& book, secure_store::SecureStore* store);

void refresh_contacts_view(window::MainWindowPort& window, const AddressBook& book, secure_store::SecureStore* store,
                           const ConversationViews& views = {});
void refresh_identity_view(window::MainWindowPort& window, const AddressBook& book, secure_store::SecureStore* store,
                           const RootKeyPlatform& root_keys = system_root_key_platform());
void show_selected_contact(window::MainWindowPort& window, ContactPaneState& pane, const AddressBook& book,
                           const SavedContact* contact, secure_store::SecureStore* store,
                           const ConversationViews& views = {});

// A root operation's message in the window text of its reply kind: 0 identity (unlock), 1 the
// status line, 2 and 9 pairing, 3 and 4 roster, 6 profile, any other the recovery dialog.
void show_root_operation_message(window::MainWindowPort& window, std::uint8_t reply_kind, std::string text);

}  // namespace zantle
