#pragma once
// What the conversation handlers, the delivery timers and their result handlers use beyond the
// conversations' and the store's own functions: the window fill, the address-book save, the clock,
// and the few conversation steps that are not built yet (file drafts, the group fan-out pump), each
// a narrow function with a default. Also the small glue those handlers share: the delivery context
// of a device pair and its check when a result arrives, the key-package scope, and the handing of
// one polled mailbox item to the store's receive path.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"
#include "src/conversations/conversation_receiver.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/mailbox/poll_job.hpp"
#include "src/records/contacts.hpp"
#include "src/secure_store/local_identity.hpp"
#include "src/secure_store/packet_receive.hpp"
#include "src/secure_store/store.hpp"
#include "src/window/main_window_port.hpp"
#include "ui/controller/messaging_state.hpp"

namespace zantle::ui {

class DeliveryPlanner;

template <class T>
using TextResult = brisel::Result<T, std::string>;

struct MessagingServices {
  using StoreView = std::function<void(window::MainWindowPort&, const AddressBook&, secure_store::SecureStore*)>;
  using ContactView =
      std::function<void(window::MainWindowPort&, const AddressBook&, secure_store::SecureStore*, const SavedContact*)>;
  // The window fill; empty members draw nothing.
  StoreView refresh_contact_lists;
  ContactView open_contact;
  ContactView build_message_rows;
  // Empty: the address-book file in its usual place.
  std::function<TextResult<void>(const AddressBook&)> save;
  // Empty: the system clock.
  std::function<TextResult<std::uint64_t>()> unix_now;
  // Sends the contact's saved file draft with the caption: true when one was sent. Empty: the
  // composer's private file drafts over `attachments`.
  std::function<TextResult<bool>(const AddressBook&, const SavedContact&, secure_store::SecureStore&,
                                 std::string_view caption)>
      send_file_draft;
  // Advances the saved group fan-out operations (its result is ignored). Empty: nothing to do.
  std::function<void(const AddressBook&, secure_store::SecureStore&)> pump_group_operations;
  // What received group events and attachment chunks reach; none: group events refused, attachments
  // in the device's protected attachment store.
  std::shared_ptr<GroupEvents> groups;
  std::shared_ptr<AttachmentServices> attachments;
  // Where the pump's outbox pass runs; none: on the pump's own (UI) thread, within the tick.
  std::shared_ptr<DeliveryPlanner> delivery_planner;
  // Wakes the window's thread to run run_deferred_window_fills after the current body. Set: the
  // session check's and a received poll's list refresh and conversation redraw wait for that
  // body, each a body of its own; empty: they run within the body that asks for them.
  std::function<void()> wake_window_fills;
};

// Fills the empty members with the landed defaults.
MessagingServices with_messaging_defaults(MessagingServices services);

// The contact's key-package scope: unpadded base64url of SHA-256 over the compact JSON array
// [own identity, own device, the contact's identity, own credential or null, the credential of the
// contact's messaging target or null]. Never fails.
std::string key_package_scope(const AddressBook& book, const SavedContact& contact);

// The delivery context of the contact's chosen device pair, with its messaging target.
TargetResult<DeliveryContext> resolve_delivery_route(const AddressBook& book, const SavedContact& contact);

// The contact (as seen for the recorded device) while the context still belongs to this device,
// the contact and the conversation.
TargetResult<SavedContact> check_delivery_context(const DeliveryContext& context, const AddressBook& book);

// The address book's view of this device, as the store's receive path reads it.
secure_store::LocalIdentityState local_identity_state(const AddressBook& book);

// What one polled item asks for: an acknowledgement of that status (1 received, 2 expired).
using MailboxItemOutcome = std::optional<mailbox::DeliveryAck>;

// Records the item in the inbox and applies it (Welcome, message, rich event, chunk); the
// acknowledgement to publish, or the item's error (the item is then left for a later poll).
TextResult<MailboxItemOutcome> process_mailbox_item(const AddressBook& book, const SavedContact& contact,
                                                    secure_store::SecureStore& store,
                                                    const mailbox::ReceivedMailboxPacket& item,
                                                    const MessagingTarget& target, const MessagingServices& services,
                                                    std::uint64_t now_unix);

const SavedContact* find_contact_by_id(const AddressBook& book, std::int32_t contact_id);

}  // namespace zantle::ui
