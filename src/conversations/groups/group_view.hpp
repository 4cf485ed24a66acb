#pragma once
// The group conversations as the group pane shows them: the group texts received over every
// group-capable pairwise channel and the own texts of the journal, one row per logical message.
#include <optional>
#include <string>
#include <vector>

#include "src/conversations/groups/group_state.hpp"
#include "src/rich/history_view.hpp"

namespace zantle::groups {

inline constexpr std::size_t kMaxGroupViewRows = 512;
inline constexpr std::string_view kConflictingCopies =
    "Conflicting authenticated copies of one logical group message were held.";

struct GroupMessageRow {
  std::string message_id;  // the logical message ID
  std::string sender_identity_id;
  std::string sender_device_id;
  std::string text;
  std::vector<rich::RowReaction> entries;
  std::optional<std::string> group_id;
  std::optional<std::string> logical_message_id;
  std::optional<RichAttachment> attachment;
  std::optional<std::string> reply_to;
  std::optional<std::string> quoted_text;
  std::uint64_t time = 0;
  bool edited = false;
  bool deleted = false;
  bool expired = false;
  bool read = false;

  // A row holds a message text, its quote and reactions and an attachment's file key: every copy
  // wipes them when it goes or is overwritten (the view copies rows between its maps and lists on
  // every refresh).
  GroupMessageRow() = default;
  GroupMessageRow(const GroupMessageRow&) = default;
  GroupMessageRow(GroupMessageRow&&) noexcept = default;
  GroupMessageRow& operator=(const GroupMessageRow& other);
  GroupMessageRow& operator=(GroupMessageRow&& other) noexcept;
  ~GroupMessageRow();
  // Overwrites the text, the quote, the reactions and the attachment's texts (the row keeps its shape).
  void wipe_secrets() noexcept;
  friend bool operator==(const GroupMessageRow&, const GroupMessageRow&) = default;
};

struct GroupConversation {
  GroupSummary group;
  std::vector<GroupMessageRow> rows;
  // Set when two authenticated copies of one of its messages differ: the group shows no rows and
  // this text as its status, the other groups are not affected.
  std::optional<std::string> held;
};

// Each pairwise channel's group rows are kept between calls while its stored records and both
// rosters stay as they were.
GroupResult<std::vector<GroupConversation>> build_group_conversations(const AddressBook& book,
                                                                      secure_store::SecureStore& store);
// How many times a channel's history was opened for the group view (a cache miss), since start.
std::uint64_t group_channel_history_loads();
// Drops (and wipes) what the view keeps of a pairwise conversation, once it is deleted.
void forget_group_channel(std::string_view conversation_id);
// How many channel results of the conversation the view keeps.
std::size_t kept_group_channels(std::string_view conversation_id);

}  // namespace zantle::groups
