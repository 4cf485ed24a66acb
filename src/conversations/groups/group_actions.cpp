/*
 * Turns group requests (create a group, change its members or title, send a text) into journaled
 * operations, and changes the local joined state on leaving or accepting. The three queueing calls
 * share one path: check the IDs, hash the request, ask whether the operation ID is already
 * recorded, then stage the change in an ExtensionUpdateBatch and commit it together with a
 * GroupOperation naming the event and its recipient devices. The operation ID makes a repeated
 * request harmless, so a caller must reuse it when retrying. Errors come back as text and stop the
 * path before the commit step.
 */
#include "src/conversations/groups/group_actions.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "src/address_book/contacts.hpp"
#include "src/conversations/groups/group_view.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/record_json.hpp"
#include "src/records/rich_checks.hpp"
#include "src/records/text_forms.hpp"

namespace zantle::groups {

using brisel::Err;

namespace {

// Merges the member lists into one recipient list. The set removes a device named in several lists
// and orders the result by identity, then device, so neither list order nor overlap affects it.
std::vector<Recipient> audience_of(const AddressBook& book, const std::vector<const std::vector<GroupMember>*>& lists) {
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto* list : lists) {
    for (const auto& m : *list) {
      // Both parts must match: only this very device is left out, while another device of the same
      // identity stays in the audience and receives the event too.
      if (m.identity_id == book.identity_id && m.device_id == book.device_id) continue;
      pairs.emplace(m.identity_id, m.device_id);
    }
  }
  std::vector<Recipient> out;
  for (auto& [identity, device] : pairs) out.push_back({identity, device});
  return out;
}

// The operation is recorded into the batch before the updates are collected, so the staged group
// state and its journal entry go to commit_group_updates in the same call. Collecting first would
// leave the entry out.
GroupResult<void> record_and_commit(ExtensionUpdateBatch& batch, const AddressBook& book, const GroupOperation& op) {
  if (auto r = record_group_operation(batch, book, op); !r) return r;
  auto updates = group_updates_by_scope(batch);
  return commit_group_updates(batch.store(), updates);
}

// Journals a membership already staged in the batch and returns the operation ID. The previous
// list is null for a new group, which has no earlier members to tell.
GroupResult<std::string> journal_membership(const AddressBook& book, ExtensionUpdateBatch& batch,
                                            std::string_view operation_id, std::string_view group_id,
                                            const std::string& request_hash, const SignedGroupMembership& next,
                                            const std::vector<GroupMember>* previous) {
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  // Earlier members are added so that a removed device also gets the new membership. For example,
  // on device A1, going from {A1, B1} to {A1, C1} gives the audience {B1, C1}.
  std::vector<const std::vector<GroupMember>*> lists{&next.body.members};
  if (previous) lists.push_back(previous);
  GroupOperation op{1,
                    book.identity_id,
                    book.device_id,
                    std::string(operation_id),
                    std::string(group_id),
                    request_hash,
                    *now,
                    RichEvent{RichEvent::GroupMembership{next}},
                    audience_of(book, lists),
                    {}};
  if (auto r = record_and_commit(batch, book, op); !r) return Err(r.error());
  return std::string(operation_id);
}

}  // namespace

// Expands the chosen contacts into member devices, failing the whole selection at the first
// contact or device that does not qualify. The limit of seven counts contacts, not devices: a
// contact with two devices in the current membership yields two members. This device is not added
// here.
GroupResult<std::vector<GroupMember>> resolve_selected_group_members(
    const AddressBook& book, secure_store::SecureStore& store, std::span<const std::int32_t> contact_ids,
    const std::optional<SignedGroupMembership>& current) {
  if (contact_ids.empty() || contact_ids.size() > 7) {
    return Err(std::string("Choose one to seven verified contacts for this group."));
  }
  std::set<std::int32_t> seen;
  std::vector<GroupMember> members;
  for (const std::int32_t id : contact_ids) {
    if (!seen.insert(id).second) return Err(std::string("The group contains a repeated contact."));
    const SavedContact* contact = nullptr;
    for (const auto& c : book.contacts) {
      if (c.id == id) contact = &c;
    }
    // Zero and negative IDs are refused even if a saved contact carries one.
    if (!contact || id < 1) return Err(std::string("A selected group contact is unavailable."));
    std::vector<SavedContact> devices;
    // On an update, a contact already in the group keeps each device listed there, rather than
    // being reduced to the single device of its saved entry.
    if (current) {
      for (const auto& m : current->body.members) {
        if (m.identity_id != contact->zantle_address) continue;
        auto scoped = device_scoped_contact(book, *contact, m.device_id);
        if (!scoped) return Err(scoped.error());
        devices.push_back(std::move(*scoped));
      }
    }
    // Reached for a new group, or for a contact with no device in the current membership: the
    // saved contact itself then supplies the one device.
    if (devices.empty()) devices.push_back(copy_contact(*contact));
    for (const auto& device : devices) {
      if (!contact_supports_capability(book, device, store, RichCapability::Groups)) {
        return Err(std::string("Every selected contact must finish the current group-capability exchange."));
      }
      auto target = messaging_target_for_contact(book, device);
      if (!target) return Err(target.error());
      members.push_back(member_from_credential(target->peer_device));
    }
  }
  // Sorting makes the list independent of the order of selection, which matters because
  // bind_group_request hashes it: choosing contacts 3 then 1 gives the same hash as 1 then 3.
  std::stable_sort(members.begin(), members.end(), [](const GroupMember& a, const GroupMember& b) {
    return std::tie(a.identity_id, a.device_id) < std::tie(b.identity_id, b.device_id);
  });
  return members;
}

// Hashes the action word, group ID, title and members as one array, so each value keeps its own
// place. The action word keeps a creation and an update with otherwise equal values from sharing a
// hash.
GroupResult<std::string> bind_group_request(std::string_view action, std::string_view group_id,
                                            std::string_view title, const std::vector<GroupMember>& members) {
  records::RecordWriter w;
  w.begin_array();
  w.string(action);
  w.string(group_id);
  w.string(title);
  records::write_value(w, members);
  w.end_array();
  if (w.failed()) return Err(std::string("Could not bind the group request."));
  return sha256_base64url(w.take().bytes());
}

// The group ID doubles as the operation ID, so repeating a creation that is already recorded
// returns the same ID and stages nothing. The hash must be taken before the members are moved into
// create_group_state.
GroupResult<std::string> queue_group_creation(const AddressBook& book, secure_store::SecureStore& store,
                                              std::string_view group_id, std::string_view title,
                                              std::span<const std::int32_t> contact_ids) {
  if (auto c = check_group_operation_id(group_id); !c) return Err(c.error());
  auto members = resolve_selected_group_members(book, store, contact_ids, std::nullopt);
  if (!members) return Err(members.error());
  auto hash = bind_group_request("create", group_id, title, *members);
  if (!hash) return Err(hash.error());
  auto action = check_immutable_group_action(store, book, group_id, *hash);
  if (!action) return Err(action.error());
  if (*action == ImmutableAction::AlreadyRecorded) return std::string(group_id);
  const GroupDirectory directory = group_capable_contact_devices(book, store);
  ExtensionUpdateBatch batch(store);
  auto created = create_group_state(batch, book, group_id, title, std::move(*members), directory);
  if (!created) return Err(created.error());
  return journal_membership(book, batch, group_id, group_id, *hash, *created, nullptr);
}

// The current membership is read first because it serves twice: it supplies the devices of
// contacts already in the group, and later the previous members for the audience. It is a separate
// value from the staged result, so it still holds the old list when the operation is journaled.
GroupResult<std::string> queue_group_membership_update(const AddressBook& book, secure_store::SecureStore& store,
                                                       std::string_view operation_id, std::string_view group_id,
                                                       std::string_view title,
                                                       std::span<const std::int32_t> contact_ids) {
  if (auto c = check_group_operation_id(operation_id); !c) return Err(c.error());
  if (auto c = check_group_operation_id(group_id); !c) return Err(c.error());
  auto current = current_group_membership(store, book, group_id);
  if (!current) return Err(current.error());
  auto members = resolve_selected_group_members(book, store, contact_ids, *current);
  if (!members) return Err(members.error());
  auto hash = bind_group_request("update", group_id, title, *members);
  if (!hash) return Err(hash.error());
  auto action = check_immutable_group_action(store, book, operation_id, *hash);
  if (!action) return Err(action.error());
  if (*action == ImmutableAction::AlreadyRecorded) return std::string(operation_id);
  const GroupDirectory directory = group_capable_contact_devices(book, store);
  ExtensionUpdateBatch batch(store);
  auto next = update_group_membership(batch, book, group_id, title, std::move(*members), directory);
  if (!next) return Err(next.error());
  return journal_membership(book, batch, operation_id, group_id, *hash, *next, &current->body.members);
}

// Queues one text under its logical message ID, which is also the operation ID. The epoch and
// membership hash are those the caller composed against, and they must match the current
// membership for a message not yet recorded.
GroupResult<std::string> queue_group_text(const AddressBook& book, secure_store::SecureStore& store,
                                          std::string_view group_id, std::string_view logical_message_id,
                                          std::string_view text, std::uint64_t epoch,
                                          std::string_view membership_hash,
                                          const std::optional<std::string>& reply_to) {
  const Draft draft{std::string(logical_message_id), std::string(text), epoch, std::string(membership_hash), reply_to};
  if (auto c = check_draft_ids(group_id, draft); !c) return Err(c.error());
  auto hash = group_text_request_hash(group_id, draft);
  if (!hash) return Err(std::string("Could not bind the group request."));
  auto action = check_immutable_group_action(store, book, logical_message_id, *hash);
  if (!action) return Err(action.error());
  // This comes before the membership check on purpose of order: a retry of a recorded message
  // still succeeds after the group has moved to another epoch.
  if (*action == ImmutableAction::AlreadyRecorded) return std::string(logical_message_id);
  auto current = current_group_membership(store, book, group_id);
  if (!current) return Err(current.error());
  auto digest = group_membership_digest(*current);
  if (!digest) return Err(digest.error());
  if (auto c = check_draft_membership(draft, current->body.epoch, *digest); !c) return Err(c.error());
  // A quote must point to a row of this same group that is neither deleted nor expired. The
  // conversations are built only when there is a quote, so a plain text skips that work.
  if (reply_to) {
    auto conversations = build_group_conversations(book, store);
    if (!conversations) return Err(conversations.error());
    const auto found = std::find_if(conversations->begin(), conversations->end(),
                                    [&](const GroupConversation& g) { return g.group.group_id == group_id; });
    if (found == conversations->end()) return Err(std::string("The quoted group is unavailable."));
    const bool quotable = std::any_of(found->rows.begin(), found->rows.end(), [&](const GroupMessageRow& r) {
      return r.logical_message_id == reply_to && !r.deleted && !r.expired;
    });
    if (!quotable) return Err(std::string("The quoted message is unavailable in this group."));
  }
  const GroupDirectory directory = group_capable_contact_devices(book, store);
  ExtensionUpdateBatch batch(store);
  auto recipients = group_send_recipients(batch, book, group_id, directory);
  if (!recipients) return Err(recipients.error());
  // One clock reading serves the event, the envelope and the operation, so their times agree.
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  RichEvent event{RichEvent::GroupText{std::string(logical_message_id), *now, std::string(group_id), epoch,
                                       std::string(membership_hash), std::string(text), reply_to}};
  // The envelope is a trial: it is built and encoded only to find errors, and the result is
  // dropped. The operation stores the event itself, so an event that cannot be encoded is refused
  // before it is journaled.
  auto envelope = build_rich_envelope(logical_message_id, book.identity_id, book.device_id, 1, 4, *now, event);
  if (!envelope) return Err(envelope.error());
  if (auto e = encode_rich_envelope(*envelope, identity_credential_verifier()); !e) return Err(e.error());
  GroupOperation op{1,
                    book.identity_id,
                    book.device_id,
                    std::string(logical_message_id),
                    std::string(group_id),
                    *hash,
                    *now,
                    std::move(event),
                    audience_of(book, {&*recipients}),
                    {}};
  if (auto r = record_and_commit(batch, book, op); !r) return Err(r.error());
  return std::string(logical_message_id);
}

// Changes only this device's saved state. No operation is journaled, so this call queues no notice
// to the other members.
GroupResult<void> leave_group_locally(const AddressBook& book, secure_store::SecureStore& store,
                                      std::string_view group_id) {
  auto record = require_group_state(store, book, group_id);
  if (!record) return Err(record.error());
  record->joined = false;
  // An equivocation freeze outranks leaving: overwriting it with LeftLocally would lose the record
  // of why the group was frozen.
  if (record->frozen != GroupFreezeReason::Equivocation) record->frozen = GroupFreezeReason::LeftLocally;
  return save_group_state(store, book, *record);
}

// Joins against the group-capable devices of the address book as it stands at the moment of
// acceptance, not as it was when the invitation arrived.
GroupResult<void> accept_group_invitation(const AddressBook& book, secure_store::SecureStore& store,
                                          std::string_view group_id) {
  return join_group_state(store, book, group_id, group_capable_contact_devices(book, store));
}

}  // namespace zantle::groups
