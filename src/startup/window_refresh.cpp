/*
 * Fills the window from the address book and, when one is open, the secure store. Contacts,
 * identity with roster, and the conversation pane each have their own refresh, and both the
 * contact and the identity refresh rebuild the roster rows through the same builder. The pane
 * refresh also carries state between calls, the last shown contact, which separates a switch from
 * a repeated refresh. Lookups that fail mostly show as off or not available, so the window does
 * not claim more than could be established.
 */
#include "src/startup/window_refresh.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "src/address_book/row_texts.hpp"
#include "src/address_book/safety_number.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/rich_pump.hpp"
#include "src/device_history/private_history.hpp"
#include "src/identity/device_roster.hpp"

namespace zantle {

using window::ContactEntry;
using window::MainWindowPort;
using window::RosterEntry;

namespace {

// The local credential is listed, unrevoked, with the same encryption key, in a roster that verifies.
bool this_device_authorized(const AddressBook& book) {
  // Both the credential and the roster are needed before anything can be compared. A roster check
  // that fails to run counts the same as one that answers no.
  if (!book.device_credential || !book.device_roster) return false;
  auto valid = verify_signed_device_roster(book.identity_id, *book.device_roster);
  if (!valid || !*valid) return false;
  const auto& local = *book.device_credential;
  return std::any_of(book.device_roster->body.devices.begin(), book.device_roster->body.devices.end(),
                     [&](const DeviceRosterEntry& e) {
                       // An entry with any revision in `revoked_at_revision` is out, whatever that
                       // revision is. The encryption key is compared besides the credential, so an
                       // entry carrying another key does not authorize this device.
                       return !e.revoked_at_revision && e.credential == local &&
                              e.credential.body.encryption_public_key == local.body.encryption_public_key;
                     });
}

// The session test takes the store pointer as it is, null included, while the verified mark is
// worked out from the identity and the contact alone.
ContactEntry contact_row(const AddressBook& book, const SavedContact& c, secure_store::SecureStore* store) {
  return ContactEntry{c.id,
                      c.name,
                      c.phone,
                      c.email,
                      c.zantle_address,
                      safety_number(book.identity_id, c.zantle_address),
                      contact_has_active_session(book, c, store),
                      contact_is_verified(book.identity_id, c)};
}

}  // namespace

std::vector<RosterEntry> build_roster_rows(const AddressBook& book, secure_store::SecureStore* store) {
  std::vector<RosterEntry> rows;
  if (!book.device_roster) return rows;
  std::vector<RosterDeviceRow> devices;
  devices.reserve(book.device_roster->body.devices.size());
  roster_device_rows(book.device_roster->body.devices, book, devices);
  rows.reserve(devices.size());
  for (auto& d : devices) {
    // The roster model's first flag is the device's history-sharing switch: it shows the consent
    // this device gave that device.
    bool sharing = d.first_flag;
    // With a store, its answer replaces the flag from the roster row, and a consent that cannot be
    // read shows as off. Without a store the row's own flag stands.
    if (store) {
      auto enabled = device_history::private_history_consent_enabled(*store, book, d.device_id);
      sharing = enabled && *enabled;
    }
    // The device ID is moved out only here, because the consent lookup above still reads it.
    rows.push_back(RosterEntry{std::move(d.device_id), std::move(d.text), sharing, d.this_device, d.revoked});
  }
  return rows;
}

void refresh_contacts_view(MainWindowPort& window, const AddressBook& book, secure_store::SecureStore* store,
                           const ConversationViews& views) {
  // The contact rows and the group list's chat rows show the same session tests; nothing here
  // writes the book or the store, so each contact's is worked out once.
  const ActiveSessionScope sessions;
  std::vector<ContactEntry> rows;
  rows.reserve(book.contacts.size());
  for (const auto& c : book.contacts) rows.push_back(contact_row(book, c, store));
  window.set_contact_rows(std::move(rows));
  // Called even without a store, and while `sessions` is still in scope, so the group list can use
  // the session tests already made for the contact rows.
  if (views.refresh_group_list) views.refresh_group_list(window, book, store);
  if (!store) return;  // the roster rows keep their last marks
  if (views.refresh_group_conversation) views.refresh_group_conversation(window, book, store);
  window.set_roster_rows(build_roster_rows(book, store));
}

void refresh_identity_view(MainWindowPort& window, const AddressBook& book, secure_store::SecureStore* store,
                           const RootKeyPlatform& root_keys) {
  window.set_local_storage_locked(book.storage_locked);
  window.set_profile_name(book.profile.name);
  window.set_profile_phone(book.profile.phone);
  window.set_profile_email(book.profile.email);
  window.set_local_identity_id(book.identity_id);
  window.set_local_device_id(book.device_id);
  window.set_legacy_identity_warning(book.identity_may_be_shared
                                         ? "This identity used a legacy sync code that included its root key. Rotate "
                                           "it before trusting it for secure messaging."
                                         : "");
  // The privacy choices belong to this identity and device: after another account is created,
  // paired or recovered the window shows that account's stored choices, not the ones it held.
  if (store) {
    // When the settings cannot be loaded the three controls keep what they showed before.
    if (auto privacy = load_privacy_settings(book, *store)) {
      window.set_read_receipts_enabled(privacy->read_receipts);
      window.set_typing_indicators_enabled(privacy->typing_indicators);
      // Whole days, rounded down: 604800 seconds show as 7, 90000 as 1, and 3600 as 0, the same as
      // when no retention is set.
      window.set_retention_days(static_cast<std::int32_t>(privacy->retention_seconds.value_or(0) / 86400));
    }
  }
  // Without a roster every roster-dependent field is reset before returning, so nothing from an
  // identity shown earlier remains in the panel.
  if (!book.device_roster) {
    window.set_roster_status("No signed device roster is available.");
    window.set_local_device_authorized(false);
    window.set_root_key_available(false);
    window.set_roster_rows({});
    return;
  }
  const auto& devices = book.device_roster->body.devices;
  // Counts the unrevoked entries for the status line: with three devices, one of them revoked, it
  // reads "2/3 active". Whether this device is among them is decided separately by
  // `this_device_authorized`.
  const auto active =
      std::count_if(devices.begin(), devices.end(), [](const DeviceRosterEntry& e) { return !e.revoked_at_revision; });
  const bool authorized = this_device_authorized(book);
  auto stored = root_key_is_stored(book.identity_id, root_keys);
  window.set_local_device_authorized(authorized);
  // A lookup that fails is shown as no root key available, the same as a key that is not stored.
  window.set_root_key_available(stored && *stored);
  window.set_roster_status(fmt::format("Revision {} · {}/{} active · this device {}", book.device_roster->body.revision,
                                       active, devices.size(), authorized ? "is authorized" : "is revoked or unlisted"));
  // The sharing marks are read again, so a refresh never shows sharing as off while it is on.
  window.set_roster_rows(build_roster_rows(book, store));
}

void show_selected_contact(MainWindowPort& window, ContactPaneState& pane, const AddressBook& book,
                           const SavedContact* contact, secure_store::SecureStore* store,
                           const ConversationViews& views) {
  // No contact is -1, which is also the pane's starting value, so a first call without a contact
  // is not a switch and leaves the composer and the conversation status alone.
  const std::int32_t next = contact ? contact->id : -1;
  const bool changed = pane.shown_contact_id != next;
  pane.shown_contact_id = next;
  // Only a switch clears the composer and the selected message; a refresh of the same contact must
  // not throw away what the user is typing.
  if (changed) {
    window.set_composer_text("");
    window.set_selected_message_id("");
  }
  bool verified = false;
  bool session = false;
  window.set_current_contact_id(next);
  if (contact) {
    verified = contact_id_is_verified(book, contact->id);
    session = contact_has_active_session(book, *contact, store);
    window.set_selected_contact_name(contact->name);
    window.set_selected_contact_phone(contact->phone);
    window.set_selected_contact_email(contact->email);
    window.set_selected_contact_address(contact->zantle_address);
    window.set_selected_contact_safety_number(safety_number(book.identity_id, contact->zantle_address));
  } else {
    // The fields are emptied one by one, since the previous contact's details would otherwise stay
    // on screen with nobody selected.
    window.set_selected_contact_name("");
    window.set_selected_contact_phone("");
    window.set_selected_contact_email("");
    window.set_selected_contact_address("");
    window.set_selected_contact_safety_number("");
  }
  window.set_contact_verified(verified);
  window.set_secure_session_active(session);
  // The message list is rebuilt on every call, switch or not, so new messages appear in a
  // conversation that is already open.
  if (views.build_message_rows) views.build_message_rows(window, book, store, contact);
  if (!changed) return;
  // An active session takes precedence over the verified mark. With no contact both flags are
  // false, so switching to none shows the last text.
  window.set_conversation_status(session    ? "Brisel end-to-end session is active."
                                 : verified ? "Messages are saved locally while encryption connects automatically."
                                            : "Compare and verify this contact's safety number before messaging.");
}

// Kinds 3 and 4 write the same roster status line as `refresh_identity_view`, so a message shown
// before that refresh is replaced by the revision summary; to stay visible it has to be shown
// afterwards.
void show_root_operation_message(MainWindowPort& window, std::uint8_t reply_kind, std::string text) {
  switch (reply_kind) {
    case 0:
      window.set_identity_status(std::move(text));
      return;
    case 1:
      window.set_status_text(std::move(text));
      return;
    case 2:
    case 9:
      window.set_pairing_status(std::move(text));
      return;
    case 3:
    case 4:
      window.set_roster_status(std::move(text));
      return;
    case 6:
      window.set_profile_status(std::move(text));
      return;
    default:
      window.set_recovery_status(std::move(text));
  }
}

}  // namespace zantle
