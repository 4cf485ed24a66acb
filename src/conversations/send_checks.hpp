#pragma once
// The two gates on a rich event's way to the network: whether the pair's current session can carry
// an event at all (and its envelope fits), checked before it is queued; and whether an already
// sealed delivery still belongs to the current session, offers, privacy settings and a live
// intent, checked each time it is about to go out. Both only read.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/conversations/conversation_receiver.hpp"
#include "src/records/delivery.hpp"
#include "src/records/rich_envelope.hpp"

namespace zantle {

inline constexpr std::string_view kProbeMessageId = "ffffffff-ffff-ffff-ffff-ffffffffffff";
inline constexpr std::uint64_t kProbeCounter = 18446744073709551614ull;

// validate_rich_attachment, then the 6,144-byte network layout.
EventResult<void> require_network_attachment_layout(const RichAttachment& descriptor);

// check_rich_contact_sendable, then check_rich_event_fits.
EventResult<void> check_rich_event_sendable(const AddressBook& book, const SavedContact& contact,
                                            secure_store::SecureStore& store, const RichEvent& event);
// Its two halves, for a caller sending one event to many contacts: what depends on the pair (its
// session, rosters and negotiated capabilities) for each contact, and what depends only on the
// event and this device (the attachment layout, the envelope's size) once.
EventResult<void> check_rich_contact_sendable(const AddressBook& book, const SavedContact& contact,
                                              secure_store::SecureStore& store, const RichEvent& event);
EventResult<void> check_rich_event_fits(const AddressBook& book, const RichEvent& event);

// Whether the pair's rich session can carry events needing `capability`, by the session alone: an
// event too large for it is the queueing's own refusal, not a reason to send outside the session.
// False on a read failure too.
bool rich_session_ready(const AddressBook& book, const SavedContact& contact, secure_store::SecureStore& store,
                        RichCapability capability);

// False for every delivery shown stale; a message only for a read failure, a missing session or
// roster, a malformed privacy record or the clock.
EventResult<bool> delivery_still_eligible(const AddressBook& book, const SavedContact& contact,
                                          secure_store::SecureStore& store, const StoredOutgoingDelivery& delivery,
                                          AttachmentServices& attachments, GroupEvents& groups);

// The same check over many deliveries of one contact while the store does not change (one timer
// tick): what the deliveries share (the pair's context, rich session, peer offer and privacy
// settings) is read and checked once, when the first delivery needs it, and a delivery checked
// again (the same stored delivery, byte for byte) gets its first answer. Answers as
// delivery_still_eligible would for each delivery. Made anew for every tick: nothing it keeps
// follows a later change of the store, the book or the contact.
class DeliveryEligibility {
 public:
  // `privacy`, when given: the settings the caller read for this tick (the same for every contact),
  // used in place of a read of its own.
  DeliveryEligibility(const AddressBook& book, const SavedContact& contact, secure_store::SecureStore& store,
                      AttachmentServices& attachments, GroupEvents& groups, const Privacy* privacy = nullptr);
  ~DeliveryEligibility();
  DeliveryEligibility(DeliveryEligibility&&) noexcept;
  DeliveryEligibility& operator=(DeliveryEligibility&&) = delete;

  EventResult<bool> delivery_still_eligible(const StoredOutgoingDelivery& delivery);

 private:
  EventResult<bool> check_once(const StoredOutgoingDelivery& delivery);
  struct Shared;
  const AddressBook& book_;
  const SavedContact& contact_;
  secure_store::SecureStore& store_;
  AttachmentServices& attachments_;
  GroupEvents& groups_;
  std::unique_ptr<Shared> shared_;
};

// The message ID of the intent whose attachment event announced the attachment, or none.
EventResult<std::optional<std::string>> attachment_intent_for(const AddressBook& book,
                                                              secure_store::SecureStore& store,
                                                              std::string_view attachment_id);

}  // namespace zantle
