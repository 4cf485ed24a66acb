#include "src/conversations/groups/group_journal.hpp"

#include <fmt/format.h>

#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/send_checks.hpp"
#include "src/records/record_json.hpp"

namespace zantle::groups {

using brisel::Err;

namespace {
secure_store::LocalContext journal_local(const AddressBook& book) { return {book.identity_id, book.device_id}; }
}  // namespace

std::string membership_operation_record_id(std::string_view group_id, std::uint64_t epoch) {
  return fmt::format("membership-operation-{}-{}", group_id, epoch);
}

GroupResult<SavedContact> resolve_group_recipient(const AddressBook& book, const Recipient& recipient) {
  for (const auto& c : book.contacts) {
    if (c.zantle_address != recipient.identity_id) continue;
    auto scoped = device_scoped_contact(book, c, recipient.device_id);
    if (scoped) return std::move(*scoped);
  }
  return Err(std::string("A group recipient is no longer the selected verified device; the original audience was held."));
}

GroupResult<void> record_group_operation(ExtensionUpdateBatch& batch, const AddressBook& book,
                                         const GroupOperation& operation) {
  for (const auto& r : operation.audience) {
    auto contact = resolve_group_recipient(book, r);
    if (!contact) return Err(contact.error());
    if (auto c = check_rich_event_sendable(book, *contact, batch.store(), operation.event); !c) return Err(c.error());
  }
  const std::string scope = fanout_scope(book.identity_id, book.device_id);
  auto bytes = batch.read(scope, "index");
  if (!bytes) return Err(bytes.error());
  GroupOperationIndex index;
  if (*bytes) {
    auto decoded = records::decode_record_json<GroupOperationIndex>((*bytes)->view());
    if (!decoded) return Err(std::string(text::kOperationMalformed));
    index = std::move(*decoded);
  }
  if (auto c = check_group_operation_index(index); !c) return c;
  if (auto c = check_record_operation(index, operation.operation_id); !c) return c;
  index.operations.push_back(operation.operation_id);
  auto encoded = encode_group_operation(operation);
  if (!encoded) return Err(encoded.error());
  if (const auto* m = std::get_if<RichEvent::GroupMembership>(&operation.event.value)) {
    secure_store::StagedUpdates pointer;
    const std::string id = membership_operation_record_id(operation.group_id, m->membership.body.epoch);
    if (auto s = secure_store::stage_membership_operation(pointer, scope, id, operation.operation_id); !s) {
      return Err(s.error());
    }
    for (auto& [key, value] : pointer) batch.stage_upsert(key.first, key.second, std::move(value));
  }
  batch.stage_upsert(scope, operation_record_id(operation.operation_id), brisel::SecretBytes(encoded->bytes()));
  auto encoded_index = encode_group_operation_index(index);
  if (!encoded_index) return Err(encoded_index.error());
  batch.stage_upsert(scope, "index", brisel::SecretBytes(encoded_index->bytes()));
  return {};
}

GroupResult<ImmutableAction> check_immutable_group_action(secure_store::SecureStore& store, const AddressBook& book,
                                                          std::string_view operation_id,
                                                          std::string_view request_hash) {
  auto saved = load_journal_operation(store, book, operation_id);
  if (!saved) return Err(saved.error());
  if (!*saved) return ImmutableAction::New;
  if (auto c = check_saved_request_hash(**saved, request_hash); !c) return Err(c.error());
  return ImmutableAction::AlreadyRecorded;
}

GroupResult<std::vector<std::string>> load_journal_index(secure_store::SecureStore& store, const AddressBook& book) {
  auto index = secure_store::load_group_operation_index(store, journal_local(book));
  if (!index) return Err(index.error());
  return std::move(*index);
}

GroupResult<std::optional<GroupOperation>> load_journal_operation(secure_store::SecureStore& store,
                                                                  const AddressBook& book,
                                                                  std::string_view operation_id) {
  auto op = secure_store::load_group_operation(store, journal_local(book), operation_id,
                                               identity_credential_verifier());
  if (!op) return Err(op.error());
  return std::move(*op);
}

}  // namespace zantle::groups
