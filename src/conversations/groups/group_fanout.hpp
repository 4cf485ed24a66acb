#pragma once
// How group events travel: the directory of group-capable peer devices, the authorization of each
// outgoing copy, the fan-out pump that turns journalled operations into one rich intent per
// recipient device, the dispatch of a received group event, and the groups' binding of the
// one-to-one channel's `GroupEvents` seam.
#include <cstddef>
#include <string_view>

#include "src/conversations/groups/group_journal.hpp"

namespace zantle::groups {

inline constexpr std::size_t kMaxCopiesPerFanout = 16;

GroupDirectory group_capable_contact_devices(const AddressBook& book, secure_store::SecureStore& store);

GroupResult<void> authorize_group_copy(const AddressBook& book, const SavedContact& target,
                                       secure_store::SecureStore& store, const RichEvent& event);
// The same with the directory already worked out (group_capable_contact_devices over the store as
// it is now).
GroupResult<void> authorize_group_copy(const AddressBook& book, const SavedContact& target,
                                       secure_store::SecureStore& store, const RichEvent& event,
                                       const GroupDirectory& directory);

// Queues at most 16 copies; per-recipient failures are left for the next run. The number queued.
GroupResult<std::size_t> pump_group_fanout(const AddressBook& book, secure_store::SecureStore& store);
// The delivery timer's form: a stopped run is logged at WARN and retried at the next tick.
void run_group_fanout(const AddressBook& book, secure_store::SecureStore& store);

// Stages what the event changes (an invitation, a newer epoch, a conflict hold) into `batch`; the
// caller commits it.
GroupResult<void> accept_authenticated_group_event(const AddressBook& book, ExtensionUpdateBatch& batch,
                                                   std::string_view sender_identity_id,
                                                   std::string_view sender_device_id, const RichEvent& event);

// The private groups behind the one-to-one channel.
class PrivateGroupEvents final : public GroupEvents {
 public:
  EventResult<void> authorize_copy_out(const AddressBook& book, const SavedContact& contact,
                                       secure_store::SecureStore& store, const RichEnvelopeV3& envelope) override;
  EventResult<std::vector<secure_store::ExtensionUpdate>> accept_copy_in(const AddressBook& book,
                                                                         const SavedContact& contact,
                                                                         secure_store::SecureStore& store,
                                                                         const RichEnvelopeV3& envelope) override;
};

}  // namespace zantle::groups
