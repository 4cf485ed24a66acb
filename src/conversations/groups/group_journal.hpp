#pragma once
// The journal of group operations on this device: each group action that reaches other devices is
// recorded once, with its event, its exact audience and the hash of the request, in the same
// transaction as its group state; the fan-out later turns it into one rich intent per device.
#include <optional>
#include <string>
#include <string_view>

#include "src/conversations/groups/group_state.hpp"

namespace zantle::groups {

std::string membership_operation_record_id(std::string_view group_id, std::uint64_t epoch);

// The saved contact narrowed to the recipient's device, or the held-audience text.
GroupResult<SavedContact> resolve_group_recipient(const AddressBook& book, const Recipient& recipient);

// Stages the operation, its membership pointer (for a snapshot) and the grown index; the caller
// commits the batch only on success.
GroupResult<void> record_group_operation(ExtensionUpdateBatch& batch, const AddressBook& book,
                                         const GroupOperation& operation);

// The stored index text with `operation_id` appended, when that text is exactly the encoder's form
// of a valid index with room for the new, canonical and unrecorded ID; none otherwise (the caller
// decodes and checks the index then, for the fault's own text).
std::optional<brisel::SecretBytes> append_to_operation_index(brisel::ByteView stored, std::string_view operation_id);

enum class ImmutableAction : std::uint8_t { New, AlreadyRecorded };
GroupResult<ImmutableAction> check_immutable_group_action(secure_store::SecureStore& store, const AddressBook& book,
                                                          std::string_view operation_id,
                                                          std::string_view request_hash);

GroupResult<std::vector<std::string>> load_journal_index(secure_store::SecureStore& store, const AddressBook& book);
// A verified operation is kept while its record stays as it was (a write seals it afresh and misses).
GroupResult<std::optional<GroupOperation>> load_journal_operation(secure_store::SecureStore& store,
                                                                  const AddressBook& book,
                                                                  std::string_view operation_id);
// How many times an operation had to be opened and verified (a miss), since start.
std::uint64_t journal_operation_opens();

}  // namespace zantle::groups
