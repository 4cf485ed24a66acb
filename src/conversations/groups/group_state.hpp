#pragma once
// The protected state of private groups on this device: the signed membership snapshots and their
// participant checks, the group records with their index, the batch in which one group action
// stages every write so it commits in one transaction, and the state machine of one group
// (invitation, active, held, removed, left).
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/conversations/conversation_receiver.hpp"
#include "src/records/group.hpp"
#include "src/records/group_ops.hpp"
#include "src/records/rich_envelope.hpp"
#include "src/secure_store/extension_records.hpp"
#include "src/secure_store/group_stores.hpp"

namespace zantle::groups {

template <class T>
using GroupResult = brisel::Result<T, std::string>;

inline constexpr std::size_t kMaxLocalGroups = 128;
// Invitations one administrator (a contact identity) may hold in the local index before the user
// accepts one of them: the index is never emptied, so without a share per inviter a single contact
// could fill it with invitations and no group could be created or joined again.
inline constexpr std::size_t kMaxWaitingInvitationsPerAdministrator = 8;

// Peer devices whose current pairwise rich session confirmed the groups capability.
using DevicePair = std::pair<std::string, std::string>;
using GroupDirectory = std::set<DevicePair>;

// The writes of one group action, collected before anything is stored: reads see the staged
// values first; a later staging of one key replaces (and wipes) the earlier one.
class ExtensionUpdateBatch {
 public:
  explicit ExtensionUpdateBatch(secure_store::SecureStore& store) : store_(&store) {}
  GroupResult<std::optional<brisel::SecretBytes>> read(std::string_view scope, std::string_view id) const;
  void stage_upsert(std::string_view scope, std::string_view id, brisel::SecretBytes bytes);
  void stage_delete(std::string_view scope, std::string_view id);
  secure_store::SecureStore& store() const { return *store_; }
  bool empty() const { return staged_.empty(); }
  std::size_t size() const { return staged_.size(); }

 private:
  friend std::vector<secure_store::ExtensionUpdate> group_updates_by_scope(ExtensionUpdateBatch& batch);
  secure_store::SecureStore* store_;
  std::map<std::pair<std::string, std::string>, std::optional<brisel::SecretBytes>> staged_;
};

// Scopes ascending, record ids ascending; the batch is emptied.
std::vector<secure_store::ExtensionUpdate> group_updates_by_scope(ExtensionUpdateBatch& batch);
GroupResult<void> commit_group_updates(secure_store::SecureStore& store,
                                       std::vector<secure_store::ExtensionUpdate>& updates);

// Where a group operation reads and writes: the store itself (each write one transaction) or a
// batch (writes staged for the caller's commit).
class GroupSource {
 public:
  GroupSource(secure_store::SecureStore& store) : store_(&store) {}       // NOLINT(google-explicit-constructor)
  GroupSource(ExtensionUpdateBatch& batch) : store_(&batch.store()), batch_(&batch) {}  // NOLINT
  GroupResult<std::optional<brisel::SecretBytes>> read(std::string_view scope, std::string_view id) const;
  GroupResult<void> write(std::string_view scope, std::vector<secure_store::ExtensionWrite> writes) const;
  secure_store::SecureStore& store() const { return *store_; }
  bool staged() const { return batch_ != nullptr; }

 private:
  secure_store::SecureStore* store_;
  ExtensionUpdateBatch* batch_ = nullptr;
};

// ---- membership snapshots ----
GroupMember member_from_credential(const DeviceCredential& credential);
GroupResult<void> check_group_participants(const SignedGroupMembership& m, const AddressBook& book,
                                           const GroupDirectory& capable);
GroupResult<SignedGroupMembership> sign_group_membership(const AddressBook& book, std::string_view group_id,
                                                         std::uint64_t epoch, std::string_view title,
                                                         std::vector<GroupMember> members,
                                                         const GroupDirectory& capable);
GroupResult<std::string> group_membership_digest(const SignedGroupMembership& m);

// ---- records ----
GroupResult<std::string> group_owner_tag(const AddressBook& book);
GroupResult<std::string> group_index_record_id(const AddressBook& book);
GroupResult<std::string> group_state_record_id(const AddressBook& book, std::string_view group_id);

GroupResult<GroupIndex> load_group_index(GroupSource source, const AddressBook& book);
GroupResult<std::optional<GroupRecord>> load_group_state(GroupSource source, const AddressBook& book,
                                                         std::string_view group_id);
GroupResult<GroupRecord> require_group_state(GroupSource source, const AddressBook& book, std::string_view group_id);
GroupResult<void> save_group_state(GroupSource source, const AddressBook& book, const GroupRecord& record);

enum class GroupMembershipOutcome : std::uint8_t { InvitationStored, NewerEpochApplied, Unchanged, ConflictHeld };

GroupResult<SignedGroupMembership> create_group_state(ExtensionUpdateBatch& batch, const AddressBook& book,
                                                      std::string_view group_id, std::string_view title,
                                                      std::vector<GroupMember> members, const GroupDirectory& capable);
GroupResult<GroupMembershipOutcome> receive_group_membership(GroupSource source, const AddressBook& book,
                                                             const SignedGroupMembership& snapshot,
                                                             const GroupDirectory& capable);
GroupResult<void> join_group_state(secure_store::SecureStore& store, const AddressBook& book,
                                   std::string_view group_id, const GroupDirectory& capable);
GroupResult<SignedGroupMembership> update_group_membership(ExtensionUpdateBatch& batch, const AddressBook& book,
                                                           std::string_view group_id, std::string_view title,
                                                           std::vector<GroupMember> members,
                                                           const GroupDirectory& capable);
GroupResult<void> authorize_group_event(GroupSource source, const AddressBook& book, std::string_view group_id,
                                        std::uint64_t epoch, std::string_view digest,
                                        std::string_view sender_identity_id, std::string_view sender_device_id,
                                        const GroupDirectory& capable);
GroupResult<void> check_group_copy_target(GroupSource source, const AddressBook& book, std::string_view group_id,
                                          std::uint64_t epoch, std::string_view digest,
                                          std::string_view target_identity_id, std::string_view target_device_id,
                                          const GroupDirectory& capable);
GroupResult<std::vector<GroupMember>> group_send_recipients(GroupSource source, const AddressBook& book,
                                                            std::string_view group_id, const GroupDirectory& capable);
GroupResult<SignedGroupMembership> current_group_membership(GroupSource source, const AddressBook& book,
                                                            std::string_view group_id);

// What the group list shows of one group.
struct GroupSummary {
  std::string group_id;
  std::string membership_digest;
  std::string title;
  std::string admin_identity_id;
  std::string admin_device_id;
  std::vector<DevicePair> members;
  std::uint64_t epoch = 0;
  bool joined = false;
  std::optional<GroupFreezeReason> frozen;
};
GroupResult<GroupSummary> group_summary(secure_store::SecureStore& store, const AddressBook& book,
                                        std::string_view group_id);
// Each summary is kept while its group's state record stays as it was.
GroupResult<std::vector<GroupSummary>> list_groups(secure_store::SecureStore& store, const AddressBook& book);
// How many times a group's state had to be opened for the list (a miss), since start.
std::uint64_t group_summary_opens();

GroupResult<RichEnvelopeV3> build_rich_envelope(std::string_view message_id, std::string_view identity_id,
                                                std::string_view device_id, std::uint64_t generation,
                                                std::uint64_t sequence, std::uint64_t created_at_unix,
                                                RichEvent event);
GroupResult<void> delete_extension_record(secure_store::SecureStore& store, std::string_view scope,
                                          std::string_view record_id);

struct GroupRowStatus {
  std::string text;
  bool active = false;
};
GroupRowStatus group_row_status(bool joined, bool held_for_review);

namespace text {
inline constexpr std::string_view kNoState = "This group has no accepted local state.";
inline constexpr std::string_view kNotAccepted = "The group is not accepted or is held for review.";
inline constexpr std::string_view kEventMismatch = "The event does not match the current group epoch or authorized sender.";
inline constexpr std::string_view kAuthorizationLost =
    "A group device or capability is no longer authorized; update membership before sending.";
inline constexpr std::string_view kHeldForReview = "Conflicting group membership is held for explicit review.";
inline constexpr std::string_view kLimitReached = "The local group limit has been reached.";
inline constexpr std::string_view kInviterLimitReached =
    "Too many group invitations from this administrator are waiting to be accepted.";
}  // namespace text

}  // namespace zantle::groups
