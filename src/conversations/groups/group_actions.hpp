#pragma once
// The group actions the window calls: create a group, change its membership, send a group text
// (each bound to a request hash, refused when an identifier is reused for other content, and
// journalled with its group state in one transaction), accept an invitation and leave locally.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/conversations/groups/group_fanout.hpp"

namespace zantle::groups {

GroupResult<std::vector<GroupMember>> resolve_selected_group_members(
    const AddressBook& book, secure_store::SecureStore& store, std::span<const std::int32_t> contact_ids,
    const std::optional<SignedGroupMembership>& current);

// SHA-256, unpadded base64url, of [action, group, title, members] (no label).
GroupResult<std::string> bind_group_request(std::string_view action, std::string_view group_id,
                                            std::string_view title, const std::vector<GroupMember>& members);

GroupResult<std::string> queue_group_creation(const AddressBook& book, secure_store::SecureStore& store,
                                              std::string_view group_id, std::string_view title,
                                              std::span<const std::int32_t> contact_ids);
GroupResult<std::string> queue_group_membership_update(const AddressBook& book, secure_store::SecureStore& store,
                                                       std::string_view operation_id, std::string_view group_id,
                                                       std::string_view title,
                                                       std::span<const std::int32_t> contact_ids);
GroupResult<std::string> queue_group_text(const AddressBook& book, secure_store::SecureStore& store,
                                          std::string_view group_id, std::string_view logical_message_id,
                                          std::string_view text, std::uint64_t epoch,
                                          std::string_view membership_hash,
                                          const std::optional<std::string>& reply_to);
GroupResult<void> leave_group_locally(const AddressBook& book, secure_store::SecureStore& store,
                                      std::string_view group_id);
GroupResult<void> accept_group_invitation(const AddressBook& book, secure_store::SecureStore& store,
                                          std::string_view group_id);

}  // namespace zantle::groups
