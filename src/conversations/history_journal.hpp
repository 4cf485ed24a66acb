#pragma once
// The own-device history journal: every rich event this device sends to or accepts from a contact
// device is written down in a bounded journal, so a linked device of the same identity can be
// given the history later. Staging only: the caller commits the changes with its event.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/records/attachments.hpp"
#include "src/records/contacts.hpp"
#include "src/records/rich_envelope.hpp"
#include "src/secure_store/extension_records.hpp"

namespace zantle {

// None when the event's kind is not journaled; an update without writes when it was journaled
// before with the same content.
brisel::Result<std::optional<secure_store::ExtensionUpdate>, std::string> stage_history_entry(
    const AddressBook& book, const attachments::TransferContext& context, secure_store::SecureStore& store,
    const RichEnvelopeV3& envelope, HistoryDirection direction, std::uint64_t observed_at_unix);

}  // namespace zantle
