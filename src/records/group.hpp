#pragma once
// Group records: the administrator-signed membership with its members, the device's local record
// of each group and the group index; and the record-level checks of a membership.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/records/identity.hpp"

namespace zantle {

struct GroupMember {
  std::string identity_id;
  std::string device_id;
  DeviceCredential credential;
  friend bool operator==(const GroupMember&, const GroupMember&) = default;
};

struct GroupMembershipBody {
  std::uint8_t version = 0;
  std::string group_id;
  std::uint64_t epoch = 0;
  std::string title;
  std::string admin_identity_id;
  std::string admin_device_id;
  DeviceCredential admin_credential;
  std::vector<GroupMember> members;
  friend bool operator==(const GroupMembershipBody&, const GroupMembershipBody&) = default;
};

struct SignedGroupMembership {
  GroupMembershipBody body;
  std::string signature;
  friend bool operator==(const SignedGroupMembership&, const SignedGroupMembership&) = default;
};

enum class GroupFreezeReason : std::uint8_t { Equivocation, Authorization, Removed, LeftLocally };

struct GroupRecord {
  std::uint8_t version = 0;
  std::string local_identity_id;
  std::string local_device_id;
  SignedGroupMembership membership;
  bool joined = false;
  std::optional<GroupFreezeReason> frozen;
  records::U64Map<std::string> seen_epochs;
  friend bool operator==(const GroupRecord&, const GroupRecord&) = default;
};

struct GroupIndex {
  std::uint8_t version = 0;
  std::vector<std::string> groups;
  friend bool operator==(const GroupIndex&, const GroupIndex&) = default;
};

// Writers (compact only).
brisel::Result<records::EncodedRecord, std::string> encode_group_membership_body(const GroupMembershipBody& body);
brisel::Result<records::EncodedRecord, std::string> encode_signed_group_membership(const SignedGroupMembership& m);
brisel::Result<records::EncodedRecord, std::string> encode_group_record(const GroupRecord& record);
brisel::Result<records::EncodedRecord, std::string> encode_group_index(const GroupIndex& index);

// The root-signature check of a device credential for an identity (the identity layer's
// `verify_device_credential`): true when valid, false when not, or an error text.
using CredentialVerifier = std::function<brisel::Result<bool, std::string>(const DeviceCredential&, std::string_view)>;

inline constexpr std::size_t kMaxSignedGroupMembershipBytes = 16384;
inline constexpr std::string_view kGroupMembershipLabel = "ZANTLE-GROUP-MEMBERSHIP-V1";

brisel::Result<void, std::string> validate_group_id(std::string_view text);
brisel::Result<void, std::string> check_group_member(const GroupMember& member, const CredentialVerifier& verify);
// True when b's (identity, device) pair is not before a's, bytewise.
bool compare_member_pairs(const GroupMember& a, const GroupMember& b);
brisel::Result<void, std::string> validate_group_membership(const SignedGroupMembership& m, const CredentialVerifier& verify);
// SHA-256 of the canonical body bytes, unpadded base64url.
brisel::Result<std::string, std::string> membership_digest(const SignedGroupMembership& m, const CredentialVerifier& verify);
// The title rule: 1 to 128 bytes, trimmed, free of control and bidirectional-control characters.
bool group_title_allowed(std::string_view title);

}  // namespace zantle

namespace zantle::records {

template <>
struct EnumNames<GroupFreezeReason> {
  static constexpr std::string_view names[] = {"equivocation", "authorization", "removed", "left_locally"};
};

template <>
struct RecordFields<GroupMember> {
  using T = GroupMember;
  static constexpr std::string_view name = "GroupMember";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(field("identity_id", &T::identity_id),
                                                 field("device_id", &T::device_id), field("credential", &T::credential));
};

template <>
struct RecordFields<GroupMembershipBody> {
  using T = GroupMembershipBody;
  static constexpr std::string_view name = "GroupMembershipBody";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version), field("group_id", &T::group_id), field("epoch", &T::epoch),
      field("title", &T::title), field("admin_identity_id", &T::admin_identity_id),
      field("admin_device_id", &T::admin_device_id), field("admin_credential", &T::admin_credential),
      field("members", &T::members));
};

template <>
struct RecordFields<SignedGroupMembership> {
  using T = SignedGroupMembership;
  static constexpr std::string_view name = "SignedGroupMembership";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(field("body", &T::body), field("signature", &T::signature));
};

template <>
struct RecordFields<GroupRecord> {
  using T = GroupRecord;
  static constexpr std::string_view name = "GroupRecord";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version), field("local_identity_id", &T::local_identity_id),
      field("local_device_id", &T::local_device_id), field("membership", &T::membership), field("joined", &T::joined),
      field("frozen", &T::frozen, Presence::Optional), field("seen_epochs", &T::seen_epochs));
};

template <>
struct RecordFields<GroupIndex> {
  using T = GroupIndex;
  static constexpr std::string_view name = "GroupIndex";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr auto fields = std::make_tuple(field("version", &T::version), field("groups", &T::groups));
};

}  // namespace zantle::records
